// SPDX-License-Identifier: GPL-3.0-or-later
// ACPI tables of the simulated machine: a root pointer (revision 2, listed
// under both the ACPI 1.0 and the 2.0 GUID, as real firmware does) with an
// RSDT and an XSDT naming a FADT, an APIC, an HPET and an SSDT; the FADT names
// a DSDT and a FACS. The FADT gives no power-management timer, so the kernel's
// clock calibration takes the same path as without tables.
//
// With VORN_EMU_ACPI_DUMP=DIR in the environment, the tables that the
// configuration table reaches when the run ends are written to DIR, so that
// tests can check what the boot loader published: each table as
// SIG-ADDRESS.dat and an index "tables.txt" with the lines
//   rsdp20 ADDRESS | rsdp10 ADDRESS     (the configuration table's entries)
//   table ADDRESS LENGTH FILE TYPE      (every table reached, once, and the
//                                        memory type of the range holding it)
// Addresses are hexadecimal with 0x.
#include "simfw_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>

namespace {

const vorn_efi_guid_t kAcpi10Guid = VORN_EFI_ACPI_TABLE_GUID;
const vorn_efi_guid_t kAcpi20Guid = VORN_EFI_ACPI_20_TABLE_GUID;

void put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++)
    p[i] = (uint8_t)(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++)
    p[i] = (uint8_t)(v >> (8 * i));
}
uint32_t get32(const uint8_t *p) {
  return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint64_t get64(const uint8_t *p) { return get32(p) | (uint64_t)get32(p + 4) << 32; }

uint8_t checksum_of(const uint8_t *p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; i++)
    s = (uint8_t)(s + p[i]);
  return (uint8_t)(0 - s);
}

// A description header at t: signature, length, revision, OEM fields.
void header(uint8_t *t, const char *sig, uint32_t length, uint8_t revision) {
  memcpy(t, sig, 4);
  put32(t + 4, length);
  t[8] = revision;
  memcpy(t + 10, "VORNEM", 6);
  memcpy(t + 16, "VORNEMU ", 8);
  put32(t + 24, 1);
  memcpy(t + 28, "VEMU", 4);
  put32(t + 32, 0x20260101);
}

void seal(uint8_t *t) {
  t[9] = 0;
  t[9] = checksum_of(t, get32(t + 4));
}

bool in_memory(simfw *fw, uint64_t addr, uint64_t len) {
  return addr >= fw->mem_base && addr - fw->mem_base <= fw->mem_size &&
         len <= fw->mem_size - (addr - fw->mem_base);
}

void *config_entry(simfw *fw, const vorn_efi_guid_t &guid) {
  for (auto &t : fw->config_tables)
    if (simfw_guid_equal(t.vendor_guid, guid))
      return t.vendor_table;
  return nullptr;
}

// The memory type of the range holding addr, or -1.
int memory_type(simfw *fw, uint64_t addr) {
  for (const simfw_range &r : fw->ranges)
    if (addr >= r.start && addr - r.start < r.pages * 4096)
      return (int)r.type;
  return -1;
}

struct dumper {
  simfw *fw;
  std::string dir;
  FILE *index;
  std::set<uint64_t> seen;

  // Writes length bytes at addr as one table file, once.
  void table(uint64_t addr, uint64_t length, const char *what) {
    if (!addr || seen.count(addr) || !in_memory(fw, addr, length))
      return;
    seen.insert(addr);
    char name[64];
    snprintf(name, sizeof name, "%s-%llx.dat", what, (unsigned long long)addr);
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
      return;
    fwrite((const void *)(uintptr_t)addr, 1, length, f);
    fclose(f);
    fprintf(index, "table 0x%llx %llu %s %d\n", (unsigned long long)addr,
            (unsigned long long)length, name, memory_type(fw, addr));
  }

  // A table with a description header (or the FACS, whose length is at the same place).
  void described(uint64_t addr) {
    if (!addr || !in_memory(fw, addr, 36))
      return;
    const uint8_t *t = (const uint8_t *)(uintptr_t)addr;
    uint32_t length = get32(t + 4);
    if (length < 8 || !in_memory(fw, addr, length))
      return;
    char sig[5];
    for (int i = 0; i < 4; i++) {
      char c = (char)t[i];
      sig[i] = c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c >= '0' && c <= '9' ? c : '_';
    }
    sig[4] = 0;
    bool fresh = !seen.count(addr);
    table(addr, length, sig);
    if (!fresh)
      return;
    if (memcmp(t, "RSDT", 4) == 0 || memcmp(t, "XSDT", 4) == 0) {
      unsigned size = t[0] == 'R' ? 4 : 8;
      for (uint32_t off = 36; off + size <= length; off += size)
        described(size == 4 ? get32(t + off) : get64(t + off));
    } else if (memcmp(t, "FACP", 4) == 0 && length >= 44) {
      described(get32(t + 36));
      described(get32(t + 40));
      if (length >= 148) {
        described(get64(t + 132));
        described(get64(t + 140));
      }
    }
  }

  void rsdp(const char *name, void *p) {
    uint64_t addr = (uint64_t)(uintptr_t)p;
    if (!addr || !in_memory(fw, addr, 20))
      return;
    fprintf(index, "%s 0x%llx\n", name, (unsigned long long)addr);
    const uint8_t *r = (const uint8_t *)p;
    bool v2 = r[15] >= 2 && in_memory(fw, addr, 36);
    table(addr, v2 ? 36 : 20, "rsdp");
    described(get32(r + 16));
    if (v2)
      described(get64(r + 24));
  }
};

}  // namespace

// Builds the tables in simulated memory and lists them in the configuration table.
bool simfw_acpi_init(simfw *fw, std::string *error) {
  uint64_t addr = 0;
  if (simfw_allocate_pages(fw, VORN_EFI_ALLOCATE_ANY_PAGES, VORN_EFI_ACPI_RECLAIM_MEMORY, 2,
                           &addr) != VORN_EFI_SUCCESS) {
    *error = "no memory for the ACPI tables";
    return false;
  }
  uint8_t *base = (uint8_t *)(uintptr_t)addr;
  memset(base, 0, 8192);
  // Each table at a fixed offset in the two pages.
  uint8_t *rsdp = base, *rsdt = base + 0x40, *xsdt = base + 0x80, *facs = base + 0x100,
          *facp = base + 0x140, *dsdt = base + 0x280, *apic = base + 0x300,
          *hpet = base + 0x340, *ssdt = base + 0x380;
  auto at = [](const uint8_t *p) { return (uint64_t)(uintptr_t)p; };

  memcpy(facs, "FACS", 4);
  put32(facs + 4, 64);
  facs[32] = 2;  // version

  // DSDT and SSDT: an empty definition block each, a valid AML body.
  header(dsdt, "DSDT", 36, 2);
  seal(dsdt);
  header(ssdt, "SSDT", 36, 2);
  seal(ssdt);

  header(facp, "FACP", 276, 6);
  put32(facp + 36, (uint32_t)at(facs));
  put32(facp + 40, (uint32_t)at(dsdt));
  put64(facp + 140, at(dsdt));
  put16(facp + 109, 1);  // IA-PC boot architecture flags: legacy devices
  seal(facp);

  header(apic, "APIC", 52, 4);
  put32(apic + 36, 0xfee00000);  // local APIC address
  apic[44] = 0;                  // processor local APIC entry
  apic[45] = 8;
  apic[47] = 0;
  put32(apic + 48, 1);  // enabled
  seal(apic);

  header(hpet, "HPET", 56, 1);
  put32(hpet + 36, 0x8086a201);
  put64(hpet + 44, 0xfed00000);
  seal(hpet);

  const uint8_t *entries[] = {facp, apic, hpet, ssdt};
  const unsigned n = sizeof entries / sizeof entries[0];
  header(rsdt, "RSDT", 36 + 4 * n, 1);
  header(xsdt, "XSDT", 36 + 8 * n, 1);
  for (unsigned i = 0; i < n; i++) {
    put32(rsdt + 36 + 4 * i, (uint32_t)at(entries[i]));
    put64(xsdt + 36 + 8 * i, at(entries[i]));
  }
  seal(rsdt);
  seal(xsdt);

  memcpy(rsdp, "RSD PTR ", 8);
  memcpy(rsdp + 9, "VORNEM", 6);
  rsdp[15] = 2;
  put32(rsdp + 16, (uint32_t)at(rsdt));
  put32(rsdp + 20, 36);
  put64(rsdp + 24, at(xsdt));
  rsdp[8] = checksum_of(rsdp, 20);
  rsdp[32] = checksum_of(rsdp, 36);

  fw->config_tables.push_back({kAcpi20Guid, rsdp});
  fw->config_tables.push_back({kAcpi10Guid, rsdp});
  return true;
}

// Writes what the configuration table's ACPI entries reach, when asked to.
void simfw_acpi_dump(simfw *fw) {
  const char *dir = getenv("VORN_EMU_ACPI_DUMP");
  if (!dir || !*dir)
    return;
  std::string index_path = std::string(dir) + "/tables.txt";
  FILE *index = fopen(index_path.c_str(), "w");
  if (!index) {
    simfw_note(fw, "cannot write %s", index_path.c_str());
    return;
  }
  dumper d{fw, dir, index, {}};
  d.rsdp("rsdp20", config_entry(fw, kAcpi20Guid));
  d.rsdp("rsdp10", config_entry(fw, kAcpi10Guid));
  fclose(index);
}
