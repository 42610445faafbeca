// SPDX-License-Identifier: GPL-3.0-or-later
// ACPI root pointers and tables as the firmware hands them over.
#pragma once

#include <vorn/types.h>

struct vorn_acpi_rsdp_v10 {
  uint8_t signature[8];
  uint8_t checksum;
  uint8_t oemid[6];
  uint8_t revision;
  uint32_t rsdt_addr;
} VORN_PACKED;

struct vorn_acpi_rsdp_v20 {
  struct vorn_acpi_rsdp_v10 rsdpv1;
  uint32_t length;
  uint64_t xsdt_addr;
  uint8_t checksum;
  uint8_t reserved[3];
} VORN_PACKED;

struct vorn_acpi_table_header {
  uint8_t signature[4];
  uint32_t length;
  uint8_t revision;
  uint8_t checksum;
  uint8_t oemid[6];
  uint8_t oemtable[8];
  uint32_t oemrev;
  uint8_t creator_id[4];
  uint32_t creator_rev;
} VORN_PACKED;
static_assert(sizeof(vorn_acpi_table_header) == 36, "ACPI table header");

VORN_API struct vorn_acpi_rsdp_v10 *vorn_machine_acpi_get_rsdpv1(void);
VORN_API struct vorn_acpi_rsdp_v20 *vorn_machine_acpi_get_rsdpv2(void);
// The first table with signature "FACP", or null.
VORN_API struct vorn_acpi_table_header *vorn_acpi_find_fadt(void);
// 8-bit sum of the bytes (0 for a valid table).
VORN_API uint8_t vorn_byte_checksum(void *base, vorn_size_t size);
// Counter ticks across the given number of PM-timer ticks, or 0.
VORN_API uint64_t vorn_pmtimer_wait_count_tsc(uint16_t pmtimer, uint16_t num_pm_ticks);
