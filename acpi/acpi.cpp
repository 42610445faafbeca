// SPDX-License-Identifier: GPL-3.0-or-later
// acpi: rebuilds the ACPI tables the operating system will see. The firmware's
// tables are copied (some dropped or kept by signature), tables read from files
// are added (a DSDT file replaces the firmware's DSDT), and a fresh RSDT, XSDT
// and root pointers are written into memory reserved as ACPI reclaimable. The
// new root pointers replace the firmware's in its configuration table and, on
// machines with a BIOS extended data area, in that area too.

#include <vorn/acpi.h>
#include <vorn/cxx/cpp.h>
#include <vorn/cxx/storage.h>
#include <vorn/efi/efi.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mod/optcmd.h>
#include <vorn/module.h>

#include "acpi/mmap.h"

namespace {

const struct vorn_arg_option options[] = {
    {"exclude", 'x', 0, N_("Don't load host tables specified by comma-separated list."),
     nullptr, ARG_TYPE_STRING},
    {"load-only", 'n', 0, N_("Load only tables specified by comma-separated list."), nullptr,
     ARG_TYPE_STRING},
    {"v1", '1', 0, N_("Export version 1 tables to the OS."), nullptr, ARG_TYPE_NONE},
    {"v2", '2', 0, N_("Export version 2 and version 3 tables to the OS."), nullptr,
     ARG_TYPE_NONE},
    {"oemid", 'o', 0, N_("Set OEMID of RSDP, XSDT and RSDT."), nullptr, ARG_TYPE_STRING},
    {"oemtable", 't', 0, N_("Set OEMTABLE ID of RSDP, XSDT and RSDT."), nullptr,
     ARG_TYPE_STRING},
    {"oemtablerev", 'r', 0, N_("Set OEMTABLE revision of RSDP, XSDT and RSDT."), nullptr,
     ARG_TYPE_INT},
    {"oemtablecreator", 'c', 0, N_("Set creator field of RSDP, XSDT and RSDT."), nullptr,
     ARG_TYPE_STRING},
    {"oemtablecreatorrev", 'd', 0, N_("Set creator revision of RSDP, XSDT and RSDT."), nullptr,
     ARG_TYPE_INT},
    {"no-ebda", 'e', 0,
     N_("Don't update EBDA. May fix failures or hangs on some BIOSes but makes it ineffective "
        "with OS not receiving RSDP from VORN."),
     nullptr, ARG_TYPE_NONE},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

enum {
  OPT_EXCLUDE,
  OPT_LOAD_ONLY,
  OPT_V1,
  OPT_V2,
  OPT_OEMID,
  OPT_OEMTABLE,
  OPT_OEMTABLEREV,
  OPT_OEMTABLECREATOR,
  OPT_OEMTABLECREATORREV,
  OPT_NO_EBDA,
};

constexpr uint32_t header_size = sizeof(struct vorn_acpi_table_header);
static_assert(__builtin_offsetof(vorn_acpi_table_header, oemid) == 10, "OEM ID");
static_assert(__builtin_offsetof(vorn_acpi_table_header, oemtable) == 16, "OEM table ID");
static_assert(__builtin_offsetof(vorn_acpi_table_header, oemrev) == 24, "OEM revision");
static_assert(__builtin_offsetof(vorn_acpi_table_header, creator_id) == 28, "creator ID");
static_assert(__builtin_offsetof(vorn_acpi_table_header, creator_rev) == 32, "creator revision");
static_assert(sizeof(vorn_acpi_rsdp_v10) == 20 && sizeof(vorn_acpi_rsdp_v20) == 36, "RSDP");
static_assert(__builtin_offsetof(vorn_acpi_rsdp_v20, xsdt_addr) == 24, "XSDT address");

// Offsets in the FADT ("FACP").
constexpr uint32_t fadt_facs = 36;     // FIRMWARE_CTRL, 32 bits
constexpr uint32_t fadt_dsdt = 40;     // DSDT, 32 bits
constexpr uint32_t fadt_x_facs = 132;  // X_FIRMWARE_CTRL, 64 bits (revision 3 and later)
constexpr uint32_t fadt_x_dsdt = 140;  // X_DSDT, 64 bits

// A table file larger than this is refused before it is read: the largest
// DSDTs of real machines are a few hundred KiB.
constexpr vorn_off_t max_table_file = 16 << 20;

// Each piece of the new block starts on a 16-byte boundary, where the legacy
// root-pointer search looks and where every table is naturally aligned.
constexpr uint64_t piece_align = 16;

uint32_t get32(const uint8_t *p) { return ((const vorn::le32 *)p)->get(); }
uint64_t get64(const uint8_t *p) { return ((const vorn::le64 *)p)->get(); }
void put32(uint8_t *p, uint32_t v) { ((vorn::le32 *)p)->set(v); }
void put64(uint8_t *p, uint64_t v) { ((vorn::le64 *)p)->set(v); }

bool signature_is(const uint8_t *table, const char *sig) {
  return vorn_memcmp(table, sig, 4) == 0;
}

void fix_checksum(uint8_t *base, vorn_size_t size, uint8_t *field) {
  *field = 0;
  *field = (uint8_t)(0 - vorn_byte_checksum(base, size));
}

struct table {
  table *next;
  uint8_t *data;  // heap copy
  uint32_t size;
};

// Everything the command collects before it writes the new block.
struct state {
  table *tables = nullptr;  // newest first
  vorn::heap_ptr<uint8_t> dsdt;
  uint32_t dsdt_size = 0;
  bool dsdt_dropped = false;  // the firmware's DSDT is left out, and no file replaces it
  uint32_t count = 0;
  uint64_t facs = 0;
  uint8_t oemid[6] = {'V', 'O', 'R', 'N', ' ', ' '};
  uint8_t oemtable[8] = {'V', 'O', 'R', 'N', ' ', ' ', ' ', ' '};
  uint32_t oemrev = 1;
  uint8_t creator_id[4] = {'V', 'O', 'R', 'N'};
  uint32_t creator_rev = 1;
  bool rev1 = true;  // write a version-1 root pointer
  int rev2 = 3;      // revision of the version-2 root pointer, 0 for none

  state() = default;
  state(const state &) = delete;
  state &operator=(const state &) = delete;
  ~state() {
    while (tables) {
      table *t = tables;
      tables = t->next;
      vorn_free(t->data);
      vorn_free(t);
    }
  }

  // Takes ownership of data (size bytes, a table of at least a header).
  [[nodiscard]] vorn_err_t add(uint8_t *data, uint32_t size) {
    vorn::heap_ptr<uint8_t> owned(data);
    if (signature_is(data, "DSDT")) {
      dsdt.reset(owned.release());
      dsdt_size = size;
      return VORN_ERR_NONE;
    }
    auto *t = (table *)vorn_zalloc(sizeof(table));
    if (!t)
      return vorn_errno;
    t->data = owned.release();
    t->size = size;
    t->next = tables;
    tables = t;
    count++;
    return VORN_ERR_NONE;
  }
};

// A heap copy of size bytes at addr, or null (error set).
uint8_t *copy_memory(vorn_addr_t addr, uint32_t size) {
  auto *copy = (uint8_t *)vorn_malloc(size);
  if (copy)
    vorn_memmove(copy, (const void *)addr, size);
  return copy;
}

// "dsdt" and the like from a table signature, for list matching.
void lower_signature(const uint8_t *table, char out[5]) {
  for (int i = 0; i < 4; i++)
    out[i] = (char)vorn_tolower(table[i]);
  out[4] = '\0';
}

void lower_string(char *s) {
  for (; s && *s; s++)
    *s = (char)vorn_tolower((unsigned char)*s);
}

// True when the firmware table with this (lower-case) signature is dropped.
bool excluded(const char *sig, const char *exclude, const char *load_only) {
  if (exclude && vorn_strword(exclude, sig))
    return true;
  return load_only && !vorn_strword(load_only, sig);
}

// The firmware's root table: the RSDT when there is one, else the XSDT (a
// firmware of ACPI 2.0 or later may leave the RSDT address 0). Sets the root
// table's address and the size of its entries; false when there is neither.
bool firmware_root(const vorn_acpi_rsdp_v20 *rsdp, vorn_addr_t *root, unsigned *entry_size) {
  const auto *hdr = (const vorn_acpi_table_header *)(vorn_addr_t)rsdp->rsdpv1.rsdt_addr;
  if (hdr && signature_is(hdr->signature, "RSDT") && hdr->length >= header_size) {
    *root = (vorn_addr_t)hdr;
    *entry_size = 4;
    return true;
  }
  if (rsdp->rsdpv1.revision < 2)
    return false;
  hdr = (const vorn_acpi_table_header *)(vorn_addr_t)rsdp->xsdt_addr;
  if (hdr && signature_is(hdr->signature, "XSDT") && hdr->length >= header_size) {
    *root = (vorn_addr_t)hdr;
    *entry_size = 8;
    return true;
  }
  return false;
}

// Step 2: the firmware's tables, filtered by the lists, and its FADT's OEM
// fields as the header defaults.
[[nodiscard]] vorn_err_t collect_firmware(state *st, const vorn_acpi_rsdp_v20 *rsdp,
                                          const char *exclude, const char *load_only) {
  vorn_addr_t root_addr;
  unsigned entry_size;
  if (!firmware_root(rsdp, &root_addr, &entry_size)) {
    vorn_dprintf("acpi", "no firmware root table\n");
    return VORN_ERR_NONE;
  }
  const auto *root = (const vorn_acpi_table_header *)root_addr;
  const uint8_t *entries = (const uint8_t *)root + header_size;
  uint32_t n = (root->length - header_size) / entry_size;
  for (uint32_t i = 0; i < n; i++) {
    vorn_addr_t addr = entry_size == 4 ? get32(entries + 4 * i)
                                       : (vorn_addr_t)get64(entries + 8 * i);
    if (!addr)
      continue;
    const auto *t = (const uint8_t *)addr;
    const auto *hdr = (const vorn_acpi_table_header *)addr;
    char sig[5];
    lower_signature(t, sig);
    if (vorn_strcmp(sig, "facp") == 0 && hdr->length >= fadt_dsdt + 4) {
      vorn_memmove(st->oemid, hdr->oemid, sizeof(st->oemid));
      vorn_memmove(st->oemtable, hdr->oemtable, sizeof(st->oemtable));
      st->oemrev = hdr->oemrev;
      vorn_memmove(st->creator_id, hdr->creator_id, sizeof(st->creator_id));
      st->creator_rev = hdr->creator_rev;
      st->facs = get32(t + fadt_facs);
      // A FACS above 4 GiB is named only by the 64-bit field.
      if (!st->facs && hdr->revision > 2 && hdr->length >= fadt_x_facs + 8)
        st->facs = get64(t + fadt_x_facs);
      uint64_t dsdt_addr = get32(t + fadt_dsdt);
      if (hdr->revision > 2 && hdr->length >= fadt_x_dsdt + 8 && get64(t + fadt_x_dsdt))
        dsdt_addr = get64(t + fadt_x_dsdt);
      const auto *dsdt = (const vorn_acpi_table_header *)(vorn_addr_t)dsdt_addr;
      if (dsdt && excluded("dsdt", exclude, load_only))
        st->dsdt_dropped = true;
      if (dsdt && !excluded("dsdt", exclude, load_only) && dsdt->length >= header_size) {
        uint8_t *copy = copy_memory((vorn_addr_t)dsdt, dsdt->length);
        if (!copy)
          return vorn_errno;
        st->dsdt.reset(copy);
        st->dsdt_size = dsdt->length;
      }
    }
    if (excluded(sig, exclude, load_only) || hdr->length < header_size)
      continue;
    // A DSDT listed in the root table is the FADT's business, not an entry.
    if (vorn_strcmp(sig, "dsdt") == 0)
      continue;
    uint8_t *copy = copy_memory(addr, hdr->length);
    if (!copy)
      return vorn_errno;
    VORN_TRY(st->add(copy, hdr->length));
  }
  return VORN_ERR_NONE;
}

// Step 4: one table file, read whole and checked: a header, a length that
// is the file's size, and a checksum that makes the byte sum 0.
[[nodiscard]] vorn_err_t load_file(state *st, const char *name) {
  vorn::unique_file file(vorn_file_open(name, VORN_FILE_TYPE_ACPI_TABLE));
  if (!file)
    return vorn_errno;
  vorn_off_t size = file->size;
  if (size < (vorn_off_t)header_size)
    return vorn_error(VORN_ERR_BAD_OS, N_("premature end of file %s"), name);
  if (size > max_table_file)
    return vorn_error(VORN_ERR_BAD_OS, N_("ACPI table %s is too large"), name);
  vorn::heap_ptr<uint8_t> buf((uint8_t *)vorn_malloc((vorn_size_t)size));
  if (!buf)
    return vorn_errno;
  vorn_size_t got = 0;
  while (got < (vorn_size_t)size) {
    vorn_ssize_t r = vorn_file_read(file.get(), buf.get() + got, (vorn_size_t)size - got);
    if (r < 0)
      return vorn_errno;
    if (r == 0)
      return vorn_error(VORN_ERR_BAD_OS, N_("premature end of file %s"), name);
    got += (vorn_size_t)r;
  }
  vorn::reader rd(vorn::bytes(buf.get(), got));
  const auto *hdr = rd.read<vorn_acpi_table_header>();
  if (!hdr)
    return vorn_error(VORN_ERR_BAD_OS, N_("premature end of file %s"), name);
  uint32_t length = get32(buf.get() + 4);
  if (length < header_size || length > got)
    return vorn_error(VORN_ERR_BAD_OS, N_("premature end of file %s"), name);
  if (length != got)
    return vorn_error(VORN_ERR_BAD_OS, N_("ACPI table %s: length %u but file size %llu"), name,
                      (unsigned)length, (unsigned long long)got);
  if (vorn_byte_checksum(buf.get(), length) != 0)
    return vorn_error(VORN_ERR_BAD_OS, N_("ACPI table %s has a bad checksum"), name);
  return st->add(buf.release(), length);
}

// A number option that must fit the 32-bit header field.
[[nodiscard]] vorn_err_t number_option(const char *arg, uint32_t *out) {
  auto parsed = vorn::capture_error([arg] { return vorn_strtoull(arg, nullptr, 0); });
  if (!parsed.ok() || parsed.value() > 0xffffffffULL)
    return vorn_error(VORN_ERR_OUT_OF_RANGE, N_("number %s out of range"), arg);
  *out = (uint32_t)parsed.value();
  return VORN_ERR_NONE;
}

// Copies text into a fixed field, zero-padded, cut at the field's size.
void set_field(uint8_t *field, vorn_size_t size, const char *text) {
  vorn_size_t n = vorn_strlen(text);
  if (n > size)
    n = size;
  vorn_memset(field, 0, size);
  vorn_memmove(field, text, n);
}

// Points a FADT at the new DSDT (or at none, when the firmware's was dropped)
// and at the FACS where there is one, and fixes its checksum. A FADT from a
// file on a machine without such tables keeps its own. Only the fields that
// the table's length holds are written.
void patch_fadt(uint8_t *t, uint32_t size, uint64_t dsdt, bool dsdt_dropped, uint64_t facs) {
  uint8_t revision = t[8];
  if (facs) {
    if (size >= fadt_facs + 4)
      put32(t + fadt_facs, facs <= 0xffffffffULL ? (uint32_t)facs : 0);
    if (revision > 2 && size >= fadt_x_facs + 8)
      put64(t + fadt_x_facs, facs);
  }
  if (dsdt || dsdt_dropped) {
    if (size >= fadt_dsdt + 4)
      put32(t + fadt_dsdt, (uint32_t)dsdt);
    if (revision > 2 && size >= fadt_x_dsdt + 8)
      put64(t + fadt_x_dsdt, dsdt);
  }
  fix_checksum(t, size, t + 9);
}

void fill_header(const state &st, uint8_t *t, const char *sig, uint32_t length) {
  auto *hdr = (vorn_acpi_table_header *)t;
  vorn_memmove(hdr->signature, sig, 4);
  hdr->length = length;
  hdr->revision = 1;
  vorn_memmove(hdr->oemid, st.oemid, sizeof(hdr->oemid));
  vorn_memmove(hdr->oemtable, st.oemtable, sizeof(hdr->oemtable));
  hdr->oemrev = st.oemrev;
  vorn_memmove(hdr->creator_id, st.creator_id, sizeof(hdr->creator_id));
  hdr->creator_rev = st.creator_rev;
}

// What was published last: the block, and whether the extended BIOS data area
// holds root pointers that point into it.
int published_handle;
bool published_in_ebda;

// The BIOS data area's word with the extended data area's segment.
constexpr vorn_addr_t bda_ebda_segment = 0x40e;
constexpr vorn_addr_t ebda_min = 0x80000, ebda_end = 0xa0000;

// A fixed low address as a pointer. The compiler is kept from seeing the
// constant, which it would take for a null pointer plus an offset.
template <typename T> volatile T *low_memory(vorn_addr_t addr) {
  asm("" : "+r"(addr));
  return (volatile T *)addr;
}

// True when [start, start + len) lies inside one range of the firmware's
// memory map. Low memory is only touched where the firmware says there is
// memory (the simulated firmware of the hosted build has none there).
bool in_memory_map(uint64_t start, uint64_t len) {
  vorn_efi_uintn_t map_size = vorn_efi_find_mmap_size();
  if (!map_size)
    return false;
  vorn::heap_ptr<uint8_t> map((uint8_t *)vorn_malloc(map_size));
  if (!map)
    return false;
  vorn_efi_uintn_t key, desc_size;
  uint32_t desc_version;
  if (vorn_efi_get_memory_map(&map_size, (struct vorn_efi_memory_descriptor *)map.get(), &key,
                              &desc_size, &desc_version) != 1 ||
      desc_size < sizeof(vorn_efi_memory_descriptor))
    return false;
  for (vorn_efi_uintn_t off = 0; off + desc_size <= map_size; off += desc_size) {
    auto *d = (const vorn_efi_memory_descriptor *)(map.get() + off);
    uint64_t end;
    if (!vorn::mul_ok(d->num_pages, (uint64_t)4096, &end) ||
        !vorn::add_ok(end, d->physical_start, &end))
      continue;
    if (d->physical_start <= start && len <= end - start && start < end)
      return true;
  }
  return false;
}

// Puts a copy of the root pointer (size bytes, revision test) into the area:
// over an old root pointer of the same kind, else into a zero-filled spot.
bool place_rsdp(uint8_t *area, uint32_t area_size, const void *rsdp, uint32_t size, bool v2,
                const char *what) {
  vorn_dprintf("acpi", "Scanning EBDA for old %s\n", what);
  uint8_t *spot = nullptr;
  for (uint32_t off = 0; off + size <= area_size && !spot; off += 16) {
    uint8_t *p = area + off;
    if (vorn_memcmp(p, "RSD PTR ", 8) == 0 && (p[15] >= 2) == v2)
      spot = p;
  }
  if (!spot) {
    vorn_dprintf("acpi", "Scanning EBDA for block of zeros\n");
    for (uint32_t off = 16; off + size <= area_size && !spot; off += 16) {
      uint32_t i = 0;
      while (i < size && area[off + i] == 0)
        i++;
      if (i == size)
        spot = area + off;
    }
  }
  if (!spot)
    return false;
  vorn_dprintf("acpi", "Copying %s to %p\n", what, spot);
  vorn_memmove(spot, rsdp, size);
  return true;
}

// Rebuilds the extended BIOS data area with copies of the new root pointers.
// Sets *updated when it did; a machine without such an area (UEFI firmware
// without a compatibility module) is left alone.
[[nodiscard]] vorn_err_t create_ebda(const void *v1, const void *v2, bool *updated) {
  *updated = false;
  if (!in_memory_map(0, 0x500)) {
    vorn_dprintf("acpi", "no BIOS data area\n");
    return VORN_ERR_NONE;
  }
  vorn_addr_t old = (vorn_addr_t)(*low_memory<uint16_t>(bda_ebda_segment)) << 4;
  vorn_dprintf("acpi", "EBDA @%p\n", (void *)old);
  if (old < ebda_min || old >= ebda_end || !in_memory_map(old, 1)) {
    vorn_dprintf("acpi", "no EBDA\n");
    return VORN_ERR_NONE;
  }
  uint32_t old_size = (uint32_t)(*(volatile uint8_t *)old) * 1024;
  vorn_dprintf("acpi", "EBDA length 0x%x\n", old_size);
  if (old_size == 0 || old + old_size > ebda_end || !in_memory_map(old, old_size)) {
    vorn_dprintf("acpi", "no EBDA\n");
    return VORN_ERR_NONE;
  }
  // One KiB more than the old area, zero-filled, so that there is room for
  // the root pointers even where the old area had none.
  uint32_t size = old_size + 1024;
  if (size > 255 * 1024)
    size = old_size;
  int handle;
  auto *area = (uint8_t *)vorn_mmap_malign_below_and_register(ebda_end - 1, 1024, size, &handle,
                                                              VORN_MEMORY_RESERVED);
  if (!area)
    return vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("couldn't find space for the new EBDA"));
  vorn_dprintf("acpi", "creating ebda @%llx\n", (unsigned long long)(vorn_addr_t)area);
  vorn_memset(area, 0, size);
  vorn_memmove(area, (const void *)old, old_size);
  area[0] = (uint8_t)(size / 1024);
  if ((v2 && !place_rsdp(area, size, v2, sizeof(vorn_acpi_rsdp_v20), true, "rsdpv2")) ||
      (v1 && !place_rsdp(area, size, v1, sizeof(vorn_acpi_rsdp_v10), false, "rsdpv1"))) {
    (void)vorn_mmap_free_and_unregister(handle);  // the handle was just made
    return vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("couldn't find suitable spot in EBDA"));
  }
  vorn_dprintf("acpi", "Switching EBDA\n");
  *low_memory<uint16_t>(bda_ebda_segment) = (uint16_t)((vorn_addr_t)area >> 4);
  vorn_dprintf("acpi", "EBDA switched\n");
  *updated = true;
  return VORN_ERR_NONE;
}

// Puts table into the firmware's configuration table under guid (removes the
// entry when table is null and there is one).
[[nodiscard]] vorn_err_t install_table(vorn_efi_guid_t guid, void *table) {
  vorn_efi_status_t status =
      vorn_efi_call(vorn_efi_bs()->install_configuration_table, &guid, table);
  if (status == VORN_EFI_SUCCESS || (!table && status == VORN_EFI_NOT_FOUND))
    return VORN_ERR_NONE;
  return vorn_error(VORN_ERR_IO, N_("couldn't install the ACPI root pointer"));
}

uint64_t align_up(uint64_t v) { return (v + piece_align - 1) & ~(piece_align - 1); }

vorn_err_t cmd_acpi(vorn_optcmd_context_t ctxt, int argc, char **argv) {
  struct vorn_arg_list *opt = ctxt->state;
  state st;

  // The lists are matched against lower-cased signatures.
  vorn::heap_ptr<char> exclude(opt[OPT_EXCLUDE].set ? vorn_strdup(opt[OPT_EXCLUDE].arg) : nullptr);
  vorn::heap_ptr<char> load_only(opt[OPT_LOAD_ONLY].set ? vorn_strdup(opt[OPT_LOAD_ONLY].arg)
                                                        : nullptr);
  if ((opt[OPT_EXCLUDE].set && !exclude) || (opt[OPT_LOAD_ONLY].set && !load_only))
    return vorn_errno;
  lower_string(exclude.get());
  lower_string(load_only.get());

  auto *rsdp = (vorn_acpi_rsdp_v20 *)vorn_machine_acpi_get_rsdpv2();
  if (!rsdp)
    rsdp = (vorn_acpi_rsdp_v20 *)vorn_machine_acpi_get_rsdpv1();
  vorn_dprintf("acpi", "RSDP @%p\n", rsdp);
  if (rsdp) {
    st.rev1 = rsdp->rsdpv1.revision == 0;
    st.rev2 = rsdp->rsdpv1.revision;
    VORN_TRY(collect_firmware(&st, rsdp, exclude.get(), load_only.get()));
  }

  if (opt[OPT_V1].set || opt[OPT_V2].set) {
    st.rev1 = opt[OPT_V1].set != 0;
    if (!opt[OPT_V2].set)
      st.rev2 = 0;
    else if (st.rev2 == 0)
      st.rev2 = 2;
  }
  if (opt[OPT_OEMID].set)
    set_field(st.oemid, sizeof(st.oemid), opt[OPT_OEMID].arg);
  if (opt[OPT_OEMTABLE].set)
    set_field(st.oemtable, sizeof(st.oemtable), opt[OPT_OEMTABLE].arg);
  if (opt[OPT_OEMTABLECREATOR].set)
    set_field(st.creator_id, sizeof(st.creator_id), opt[OPT_OEMTABLECREATOR].arg);
  if (opt[OPT_OEMTABLEREV].set)
    VORN_TRY(number_option(opt[OPT_OEMTABLEREV].arg, &st.oemrev));
  if (opt[OPT_OEMTABLECREATORREV].set)
    VORN_TRY(number_option(opt[OPT_OEMTABLECREATORREV].arg, &st.creator_rev));

  for (int i = 0; i < argc; i++)
    VORN_TRY(load_file(&st, argv[i]));

  // The block: every piece 16-byte aligned. The RSDT's and XSDT's lengths
  // are 32-bit fields, which bounds the number of tables.
  if (st.count > (0xffffffffU - header_size) / 8)
    return vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("couldn't allocate space for ACPI tables"));
  uint32_t rsdt_size = header_size + 4 * st.count, xsdt_size = header_size + 8 * st.count;
  uint64_t total = align_up(st.dsdt_size) + align_up(rsdt_size) + align_up(xsdt_size) +
                   align_up(sizeof(vorn_acpi_rsdp_v10)) + align_up(sizeof(vorn_acpi_rsdp_v20));
  for (table *t = st.tables; t; t = t->next)
    total += align_up(t->size);
  int handle;
  auto *block = (uint8_t *)vorn_mmap_malign_and_register(piece_align, total, &handle,
                                                         VORN_MEMORY_ACPI);
  if (!block)
    return vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("couldn't allocate space for ACPI tables"));
  vorn_memset(block, 0, total);
  uint8_t *p = block;

  uint64_t dsdt_addr = 0;
  if (st.dsdt) {
    vorn_memmove(p, st.dsdt.get(), st.dsdt_size);
    dsdt_addr = (vorn_addr_t)p;
    p += align_up(st.dsdt_size);
  }
  // The tables in list order, then the RSDT and the XSDT listing them.
  uint8_t *rsdt = p;
  for (table *t = st.tables; t; t = t->next)
    rsdt += align_up(t->size);
  uint8_t *xsdt = rsdt + align_up(rsdt_size);
  uint32_t index = 0;
  for (table *t = st.tables; t; t = t->next, index++) {
    vorn_memmove(p, t->data, t->size);
    if (signature_is(p, "FACP"))
      patch_fadt(p, t->size, dsdt_addr, st.dsdt_dropped, st.facs);
    put32(rsdt + header_size + 4 * index, (uint32_t)(vorn_addr_t)p);
    put64(xsdt + header_size + 8 * index, (vorn_addr_t)p);
    p += align_up(t->size);
  }
  fill_header(st, rsdt, "RSDT", rsdt_size);
  fix_checksum(rsdt, rsdt_size, rsdt + 9);

  vorn_acpi_rsdp_v10 *v1 = nullptr;
  vorn_acpi_rsdp_v20 *v2 = nullptr;
  uint8_t *rsdp_area = xsdt + align_up(xsdt_size);
  if (st.rev1) {
    v1 = (vorn_acpi_rsdp_v10 *)rsdp_area;
    vorn_memmove(v1->signature, "RSD PTR ", 8);
    vorn_memmove(v1->oemid, st.oemid, sizeof(v1->oemid));
    v1->revision = 0;
    v1->rsdt_addr = (uint32_t)(vorn_addr_t)rsdt;
    fix_checksum((uint8_t *)v1, sizeof(*v1), &v1->checksum);
    vorn_dprintf("acpi", "Generated ACPIv1 tables\n");
  }
  if (st.rev2) {
    fill_header(st, xsdt, "XSDT", xsdt_size);
    fix_checksum(xsdt, xsdt_size, xsdt + 9);
    v2 = (vorn_acpi_rsdp_v20 *)(rsdp_area + align_up(sizeof(vorn_acpi_rsdp_v10)));
    vorn_memmove(v2->rsdpv1.signature, "RSD PTR ", 8);
    vorn_memmove(v2->rsdpv1.oemid, st.oemid, sizeof(v2->rsdpv1.oemid));
    v2->rsdpv1.revision = (uint8_t)st.rev2;
    v2->rsdpv1.rsdt_addr = (uint32_t)(vorn_addr_t)rsdt;
    v2->length = sizeof(*v2);
    v2->xsdt_addr = (vorn_addr_t)xsdt;
    fix_checksum((uint8_t *)v2, sizeof(v2->rsdpv1), &v2->rsdpv1.checksum);
    fix_checksum((uint8_t *)v2, sizeof(*v2), &v2->checksum);
    vorn_dprintf("acpi", "Generated ACPIv2 tables\n");
  }

  bool in_ebda = false;
  if (!opt[OPT_NO_EBDA].set) {
    vorn_err_t err = create_ebda(v1, v2, &in_ebda);
    if (err != VORN_ERR_NONE) {
      (void)vorn_mmap_free_and_unregister(handle);  // our own block; the error is err
      return err;
    }
  }

  // The version not generated is removed, so that an operating system that
  // reads it does not find the old tables beside the new ones.
  vorn_err_t err = install_table(VORN_EFI_ACPI_20_TABLE_GUID, v2);
  if (err != VORN_ERR_NONE && !in_ebda) {
    (void)vorn_mmap_free_and_unregister(handle);  // nothing points into it yet
    return err;
  }
  if (err == VORN_ERR_NONE)
    err = install_table(VORN_EFI_ACPI_TABLE_GUID, v1);

  // The block of an earlier run is no longer listed anywhere, unless the
  // extended data area still holds pointers into it; then it stays, and so
  // does this one.
  if (!published_handle || !published_in_ebda || in_ebda) {
    if (published_handle)
      (void)vorn_mmap_free_and_unregister(published_handle);  // a handle we were given
    published_handle = handle;
    published_in_ebda = in_ebda;
  }
  return err;
}

vorn_optcmd_t cmd;

}  // namespace

VORN_MOD_INIT(acpi) {
  cmd = vorn_register_optcmd(
      "acpi", cmd_acpi, 0,
      N_("[-1|-2] [--exclude=TABLE1,TABLE2|--load-only=TABLE1,TABLE2] FILE1 [FILE2] [...]"),
      N_("Load host ACPI tables and tables specified by arguments."), options);
}

VORN_MOD_FINI(acpi) {
  vorn_unregister_optcmd(cmd);
  cmd = nullptr;
}
