// SPDX-License-Identifier: GPL-3.0-or-later
// PCI configuration space through mechanism 1 (ports 0xCF8/0xCFC): the
// address of a register, the walk over every function, and the capability
// list walk.

#include <vorn/pci.h>

// The configuration address of a register of a function.
vorn_pci_address_t vorn_pci_make_address(vorn_pci_device_t dev, int reg) {
  return (1u << 31) | ((uint32_t)dev.bus << 16) | ((uint32_t)dev.device << 11) |
         ((uint32_t)dev.function << 8) | (uint32_t)reg;
}

// Calls hook for every present function; a non-zero result stops the walk.
void vorn_pci_iterate(vorn_pci_iteratefunc_t hook, void *hook_data) {
  vorn_pci_device_t dev;
  for (dev.bus = 0; dev.bus < 256; dev.bus++)
    for (dev.device = 0; dev.device < 32; dev.device++)
      for (dev.function = 0; dev.function < 8; dev.function++) {
        vorn_pci_id_t id = vorn_pci_read(vorn_pci_make_address(dev, VORN_PCI_REG_PCI_ID));
        if ((id >> 16) == 0xffff) {
          // Without function 0 there is no device at all.
          if (dev.function == 0) break;
          continue;
        }
        if (hook(dev, id, hook_data)) return;
        // Functions 1-7 exist only on multi-function devices.
        if (dev.function == 0) {
          uint32_t hdr = vorn_pci_read(vorn_pci_make_address(dev, VORN_PCI_REG_CACHELINE));
          if (!(hdr & (1u << 23))) break;
        }
      }
}

// Position of the capability with that ID in the function's list, or 0. The
// walk is bounded so that a looping list ends.
uint8_t vorn_pci_find_capability(vorn_pci_device_t dev, uint8_t cap) {
  uint8_t pos = VORN_PCI_REG_CAP_POINTER;
  for (int steps = 0; steps < 48; steps++) {
    pos = vorn_pci_read_byte(vorn_pci_make_address(dev, pos));
    if (pos < 0x40) return 0;
    pos &= ~3;
    uint8_t id = vorn_pci_read_byte(vorn_pci_make_address(dev, pos));
    if (id == 0xff) return 0;
    if (id == cap) return pos;
    pos++;
  }
  return 0;
}
