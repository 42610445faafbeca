// SPDX-License-Identifier: GPL-3.0-or-later
// PCI configuration space (mechanism 1).
#pragma once

#include <vorn/types.h>
#include <kern/x86_64/io.h>

struct vorn_pci_device {
  int bus;
  int device;
  int function;
};
typedef struct vorn_pci_device vorn_pci_device_t;
typedef uint32_t vorn_pci_id_t;
typedef uint32_t vorn_pci_address_t;

typedef int (*vorn_pci_iteratefunc_t)(vorn_pci_device_t dev, vorn_pci_id_t pciid, void *data);

// Configuration registers used by the kernel.
#define VORN_PCI_REG_PCI_ID 0x00
#define VORN_PCI_REG_COMMAND 0x04
#define VORN_PCI_REG_CLASS 0x08
#define VORN_PCI_REG_CACHELINE 0x0c  // header type in bits 16-23
#define VORN_PCI_REG_CAP_POINTER 0x34

#define VORN_PCI_CONFIG_ADDRESS 0xcf8
#define VORN_PCI_CONFIG_DATA 0xcfc

VORN_API vorn_pci_address_t vorn_pci_make_address(vorn_pci_device_t dev, int reg);
VORN_API void vorn_pci_iterate(vorn_pci_iteratefunc_t hook, void *hook_data);
VORN_API uint8_t vorn_pci_find_capability(vorn_pci_device_t dev, uint8_t cap);

// Configuration reads and writes at an address from vorn_pci_make_address:
// the dword address goes to 0xCF8, the data through 0xCFC plus the register's
// low two bits.
static inline uint32_t vorn_pci_read(vorn_pci_address_t addr) {
  vorn_outl(addr & ~3u, VORN_PCI_CONFIG_ADDRESS);
  return vorn_inl(VORN_PCI_CONFIG_DATA);
}
static inline uint16_t vorn_pci_read_word(vorn_pci_address_t addr) {
  vorn_outl(addr & ~3u, VORN_PCI_CONFIG_ADDRESS);
  return vorn_inw((uint16_t)(VORN_PCI_CONFIG_DATA + (addr & 3)));
}
static inline uint8_t vorn_pci_read_byte(vorn_pci_address_t addr) {
  vorn_outl(addr & ~3u, VORN_PCI_CONFIG_ADDRESS);
  return vorn_inb((uint16_t)(VORN_PCI_CONFIG_DATA + (addr & 3)));
}
static inline void vorn_pci_write(vorn_pci_address_t addr, uint32_t data) {
  vorn_outl(addr & ~3u, VORN_PCI_CONFIG_ADDRESS);
  vorn_outl(data, VORN_PCI_CONFIG_DATA);
}
static inline void vorn_pci_write_word(vorn_pci_address_t addr, uint16_t data) {
  vorn_outl(addr & ~3u, VORN_PCI_CONFIG_ADDRESS);
  vorn_outw(data, (uint16_t)(VORN_PCI_CONFIG_DATA + (addr & 3)));
}
static inline void vorn_pci_write_byte(vorn_pci_address_t addr, uint8_t data) {
  vorn_outl(addr & ~3u, VORN_PCI_CONFIG_ADDRESS);
  vorn_outb(data, (uint16_t)(VORN_PCI_CONFIG_DATA + (addr & 3)));
}
