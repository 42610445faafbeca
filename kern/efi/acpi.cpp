// SPDX-License-Identifier: GPL-3.0-or-later
// ACPI root pointers from the firmware's configuration table, and the FADT
// (which names the power-management timer used to calibrate the clock).

#include <vorn/acpi.h>
#include <vorn/cxx/cpp.h>
#include <vorn/efi/efi.h>

namespace {

const vorn_efi_guid_t acpi_guid = VORN_EFI_ACPI_TABLE_GUID;
const vorn_efi_guid_t acpi20_guid = VORN_EFI_ACPI_20_TABLE_GUID;

void *find_config_table(const vorn_efi_guid_t *guid) {
  struct vorn_efi_configuration_table *t = vorn_efi_system_table->configuration_table;
  if (!t) return nullptr;
  for (vorn_efi_uintn_t i = 0; i < vorn_efi_system_table->num_table_entries; i++)
    if (vorn_efi_guid_equal(&t[i].vendor_guid, guid)) return t[i].vendor_table;
  return nullptr;
}

bool signature_is(const struct vorn_acpi_table_header *t, const char *sig) {
  return vorn_memcmp(t->signature, sig, 4) == 0;
}

// The first table with signature "FACP" among the root table's entries; the
// root table must carry the expected signature, entries are entry_size bytes
// (4 in the RSDT, 8 in the XSDT) and may be unaligned.
struct vorn_acpi_table_header *find_fadt_in(vorn_addr_t root_addr, const char *root_sig,
                                            unsigned entry_size) {
  auto *root = (struct vorn_acpi_table_header *)root_addr;
  if (!root || !signature_is(root, root_sig) || root->length < sizeof(*root)) return nullptr;
  const uint8_t *entries = (const uint8_t *)(root + 1);
  uint32_t count = (root->length - (uint32_t)sizeof(*root)) / entry_size;
  for (uint32_t i = 0; i < count; i++) {
    vorn_addr_t addr;
    if (entry_size == 4)
      addr = ((const vorn::le32 *)(entries + 4 * i))->get();
    else
      addr = (vorn_addr_t)((const vorn::le64 *)(entries + 8 * i))->get();
    auto *t = (struct vorn_acpi_table_header *)addr;
    if (t && signature_is(t, "FACP")) return t;
  }
  return nullptr;
}

}  // namespace

// The root pointer the firmware lists under the ACPI 1.0 GUID, or null.
struct vorn_acpi_rsdp_v10 *vorn_machine_acpi_get_rsdpv1(void) {
  return (struct vorn_acpi_rsdp_v10 *)find_config_table(&acpi_guid);
}

// The root pointer the firmware lists under the ACPI 2.0 GUID, or null.
struct vorn_acpi_rsdp_v20 *vorn_machine_acpi_get_rsdpv2(void) {
  return (struct vorn_acpi_rsdp_v20 *)find_config_table(&acpi20_guid);
}

// The FADT: RSDT of the 1.0 root pointer, then RSDT and XSDT of the 2.0 one.
struct vorn_acpi_table_header *vorn_acpi_find_fadt(void) {
  struct vorn_acpi_table_header *fadt = nullptr;
  struct vorn_acpi_rsdp_v10 *rsdpv1 = vorn_machine_acpi_get_rsdpv1();
  if (rsdpv1) fadt = find_fadt_in(rsdpv1->rsdt_addr, "RSDT", 4);
  if (fadt) return fadt;
  struct vorn_acpi_rsdp_v20 *rsdpv2 = vorn_machine_acpi_get_rsdpv2();
  if (!rsdpv2) return nullptr;
  fadt = find_fadt_in(rsdpv2->rsdpv1.rsdt_addr, "RSDT", 4);
  if (fadt) return fadt;
  return find_fadt_in((vorn_addr_t)rsdpv2->xsdt_addr, "XSDT", 8);
}

// 8-bit sum of the bytes.
uint8_t vorn_byte_checksum(void *base, vorn_size_t size) {
  const uint8_t *p = (const uint8_t *)base;
  uint8_t sum = 0;
  for (vorn_size_t i = 0; i < size; i++) sum = (uint8_t)(sum + p[i]);
  return sum;
}
