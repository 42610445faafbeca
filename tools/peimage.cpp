// SPDX-License-Identifier: GPL-3.0-or-later
// Module area, ELF-to-PE32+ conversion and PE reading for the image tool and
// the hosted runner. The input files are read as untrusted bytes: every offset
// and size is checked before it is used.

#include "tools/peimage.h"

#include <elf.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <sys/stat.h>

namespace vorn_pe {
namespace {

// Returning false lets a caller report and leave in one statement, return fail(err, ...). A null
// err drops the message but not the failure.
bool fail(std::string *err, const std::string &msg) {
  if (err)
    *err = msg;
  return false;
}

std::string hex(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof(buf), "0x%llx", (unsigned long long)v);
  return buf;
}

// The subtraction runs only once off <= size holds, so it cannot wrap, while off + len could. With
// off 8, len 2^64 - 4 and size 16 the sum would wrap to 4 and pass; here len is compared with 8
// and rejected. A zero length at the very end is accepted.
bool range_ok(uint64_t off, uint64_t len, uint64_t size) { return off <= size && len <= size - off; }

// Copies a structure out of the buffer (the buffer has no alignment guarantee).
template <typename T> bool get(const uint8_t *data, size_t size, uint64_t off, T *out) {
  // On failure *out is left untouched, so a caller that ignores the result must have checked the
  // range beforehand.
  if (!range_ok(off, sizeof(T), size))
    return false;
  memcpy(out, data + off, sizeof(T));
  return true;
}

// The mask works only when a is a power of two. With a = 0x1000, 0x1001 becomes 0x2000 and 0x1000
// stays as it is. A v within a - 1 of 2^64 would wrap, so callers pass values already bounded.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// The put functions store little-endian bytes whatever the host order. They do not grow the
// vector: the bytes at off must already exist.
void put16(std::vector<uint8_t> &b, size_t off, uint16_t v) {
  b[off] = (uint8_t)v;
  b[off + 1] = (uint8_t)(v >> 8);
}
void put32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++)
    b[off + i] = (uint8_t)(v >> (8 * i));
}
void put64(std::vector<uint8_t> &b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; i++)
    b[off + i] = (uint8_t)(v >> (8 * i));
}
// The rd functions assemble little-endian values byte by byte, so p needs no alignment. They check
// no bounds; the caller must have established that the bytes are there.
uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
uint64_t rd64(const uint8_t *p) { return rd32(p) | (uint64_t)rd32(p + 4) << 32; }

// ---------------------------------------------------------------------------
// ELF64 reading.

struct elf_file {
  // Borrowed from the caller of open(), so that buffer must outlive this object. The header and
  // section table below are copies.
  const uint8_t *data = nullptr;
  size_t size = 0;
  Elf64_Ehdr eh{};
  std::vector<Elf64_Shdr> sh;

  // Reads the header and the section table and checks every section's file
  // range; executable chooses between a linked image and a relocatable object.
  bool open(const uint8_t *d, size_t n, bool executable, std::string *err) {
    data = d;
    size = n;
    if (!get(d, n, 0, &eh))
      return fail(err, "not an ELF file (too short)");
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
      return fail(err, "not an ELF file");
    // The structures are copied out of the file as they stand, so only the class and byte order
    // they describe can be accepted.
    if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
        eh.e_machine != EM_X86_64)
      return fail(err, "not a 64-bit little-endian x86-64 ELF file");
    if (executable ? eh.e_type != ET_EXEC && eh.e_type != ET_DYN : eh.e_type != ET_REL)
      return fail(err, executable ? "not an ELF executable" : "not a relocatable ELF object");
    // Entries may be larger than the structure, since e_shentsize is used as the stride below, but
    // a smaller one would make reads run into the next entry.
    if (eh.e_shnum && eh.e_shentsize < sizeof(Elf64_Shdr))
      return fail(err, "bad ELF section header size");
    // Both factors are 16-bit fields, so the 64-bit product cannot overflow.
    uint64_t table = (uint64_t)eh.e_shnum * eh.e_shentsize;
    if (!range_ok(eh.e_shoff, table, n))
      return fail(err, "ELF section table outside the file");
    if (eh.e_shnum && eh.e_shstrndx >= eh.e_shnum)
      return fail(err, "bad ELF section name table index");
    sh.resize(eh.e_shnum);
    for (unsigned i = 0; i < eh.e_shnum; i++) {
      get(d, n, eh.e_shoff + (uint64_t)i * eh.e_shentsize, &sh[i]);
      // A NOBITS section occupies no file bytes, so its offset and size say nothing about the file
      // and are not checked. Code that reads contents must therefore test for NOBITS first.
      if (sh[i].sh_type != SHT_NOBITS && !range_ok(sh[i].sh_offset, sh[i].sh_size, n))
        return fail(err, "ELF section " + std::to_string(i) + " outside the file");
    }
    return true;
  }
  // A NUL-terminated string inside section strsec, or null.
  const char *str(unsigned strsec, uint64_t off) const {
    // Both the section type and the offset are tested before any pointer is formed, because open()
    // vouches only for sections that have file bytes.
    if (strsec >= sh.size() || sh[strsec].sh_type == SHT_NOBITS || off >= sh[strsec].sh_size)
      return nullptr;
    const char *p = (const char *)data + sh[strsec].sh_offset;
    // The terminator must lie inside the section itself; otherwise a reader of the string would
    // run on into whatever follows it.
    if (!memchr(p + off, 0, sh[strsec].sh_size - off))
      return nullptr;
    return p + off;
  }
  std::string name(unsigned i) const {
    // An unreadable name becomes an empty string, which lets error messages be built without a
    // further check.
    const char *n = str(eh.e_shstrndx, sh[i].sh_name);
    return n ? n : "";
  }
  // Gives the first section of that name, or -1. Duplicates after the first are not seen.
  int find(const std::string &n) const {
    for (unsigned i = 0; i < sh.size(); i++)
      if (name(i) == n)
        return (int)i;
    return -1;
  }
  // No checks here: i must be a valid index and the section must not be NOBITS, as open() has
  // verified the file range of the other types only.
  const uint8_t *contents(unsigned i) const { return data + sh[i].sh_offset; }
};

// ---------------------------------------------------------------------------
// PE32+ layout constants.

constexpr uint32_t PE_OFFSET = 0x80;                // e_lfanew
// The COFF header follows the four signature bytes.
constexpr uint32_t COFF_OFFSET = PE_OFFSET + 4;
constexpr uint32_t OPT_OFFSET = COFF_OFFSET + 20;   // 0x98
// 112 bytes of fixed fields and 16 directories of 8 bytes each give 240 (0xf0), which puts the
// section table at 0x98 + 0xf0 = 0x188.
constexpr uint32_t OPT_SIZE = 112 + 16 * 8;         // PE32+ with 16 directories
constexpr uint32_t SECTION_TABLE = OPT_OFFSET + OPT_SIZE;
constexpr uint32_t SECTION_ENTRY = 40;
constexpr uint32_t SECTION_ALIGN = 0x1000;
constexpr uint32_t FILE_ALIGN = 0x200;
constexpr uint16_t MACHINE_X86_64 = 0x8664;
constexpr uint16_t SUBSYSTEM_EFI_APPLICATION = 10;
constexpr uint16_t BASE_REL_DIR64 = 10;
constexpr unsigned DIR_BASERELOC = 5;
// Far above any real kernel; keeps a damaged file from asking for gigabytes.
constexpr uint64_t MAX_IMAGE = 1ull << 30;

constexpr uint32_t SCN_CNT_CODE = 0x20;
constexpr uint32_t SCN_CNT_INITIALIZED_DATA = 0x40;
constexpr uint32_t SCN_MEM_DISCARDABLE = 0x02000000;
constexpr uint32_t SCN_MEM_EXECUTE = 0x20000000;
constexpr uint32_t SCN_MEM_READ = 0x40000000;
constexpr uint32_t SCN_MEM_WRITE = 0x80000000;

// One PE section being built: its address range and its file bytes.
struct out_section {
  out_section(const char *n, uint32_t c) : name(n), characteristics(c) {}
  const char *name;
  uint32_t characteristics;
  uint64_t va = 0;
  // May exceed raw.size(); the loader zero-fills the difference, which is how trailing NOBITS
  // sections take no room in the file.
  uint64_t vsize = 0;
  std::vector<uint8_t> raw;
};

// Collects the ELF's loaded sections into the PE sections .text and .data.
bool place_sections(const elf_file &elf, out_section *text, out_section *data, std::string *err) {
  std::vector<unsigned> loaded;
  // Empty sections are left out, since they contribute no bytes and could otherwise share an
  // address with a neighbour and disturb the order checks.
  for (unsigned i = 0; i < elf.sh.size(); i++)
    if ((elf.sh[i].sh_flags & SHF_ALLOC) && elf.sh[i].sh_size)
      loaded.push_back(i);
  // Address order is what the overlap test, the code-before-data test and the use of front() and
  // back() in fill all depend on.
  std::sort(loaded.begin(), loaded.end(),
            [&](unsigned a, unsigned b) { return elf.sh[a].sh_addr < elf.sh[b].sh_addr; });

  uint64_t prev_end = SECTION_ALIGN;  // the first page holds the PE headers
  bool in_data = false;
  std::vector<unsigned> code, rest;
  for (unsigned i : loaded) {
    const Elf64_Shdr &s = elf.sh[i];
    uint64_t end;
    // The overflow test comes first because a wrapped end would look small and pass the limit.
    if (__builtin_add_overflow(s.sh_addr, s.sh_size, &end) || end > MAX_IMAGE)
      return fail(err, "section " + elf.name(i) + " lies beyond 1 GiB");
    if (s.sh_addr < prev_end)
      return fail(err, "section " + elf.name(i) + " at " + hex(s.sh_addr) +
                           " overlaps the headers or the previous section");
    bool exec = s.sh_flags & SHF_EXECINSTR;
    // There is a single code section and a single data section, so all executable input must
    // precede the rest. Read-only data counts as data here: anything without SHF_EXECINSTR goes to
    // .data.
    if (exec && in_data)
      return fail(err, "executable section " + elf.name(i) + " follows data sections");
    if (!exec)
      in_data = true;
    (exec ? code : rest).push_back(i);
    prev_end = end;
  }
  if (code.empty())
    return fail(err, "no executable sections");
  if (rest.empty())
    return fail(err, "no data sections");

  auto fill = [&](out_section *o, const std::vector<unsigned> &idx) {
    // PE sections start on a page, so the start is rounded down. A first ELF section at 0x3010
    // gives va 0x3000, and its bytes then begin 0x10 into raw.
    o->va = elf.sh[idx.front()].sh_addr & ~(uint64_t)(SECTION_ALIGN - 1);
    const Elf64_Shdr &last = elf.sh[idx.back()];
    // The sections are sorted and do not overlap, so the last one also has the highest end.
    o->vsize = last.sh_addr + last.sh_size - o->va;
    // Ends at the last section that has file bytes. A NOBITS section before that point is stored
    // as zeros; those after it appear in vsize alone.
    uint64_t raw_end = 0;
    for (unsigned i : idx)
      if (elf.sh[i].sh_type != SHT_NOBITS)
        raw_end = elf.sh[i].sh_addr + elf.sh[i].sh_size - o->va;
    // Zero-filling first gives the gaps between input sections a defined content.
    o->raw.assign(raw_end, 0);
    for (unsigned i : idx)
      if (elf.sh[i].sh_type != SHT_NOBITS)
        memcpy(o->raw.data() + (elf.sh[i].sh_addr - o->va), elf.contents(i), elf.sh[i].sh_size);
  };
  fill(text, code);
  fill(data, rest);
  // Rounding the data start down can pull it into the code's last page, and one page cannot belong
  // to both. Code ending at 0x2345 with data at 0x2400 gives data->va 0x2000 and is refused.
  if (data->va < text->va + text->vsize)
    return fail(err, "data sections start in the last page of the code");
  // Sections must be adjacent in the image: the code section covers any gap.
  text->vsize = data->va - text->va;
  return true;
}

// The value of these relocations is a distance within the image or a symbol's size. Both stay the
// same when the whole image moves, so no base relocation is needed.
bool is_pc_relative(uint32_t type) {
  switch (type) {
    case R_X86_64_PC8:
    case R_X86_64_PC16:
    case R_X86_64_PC32:
    case R_X86_64_PLT32:
    case R_X86_64_PC64:
    case R_X86_64_GOTPCREL:
    case R_X86_64_GOTPCRELX:
    case R_X86_64_REX_GOTPCRELX:
    case R_X86_64_GOTPCREL64:
    case R_X86_64_GOTPC32:
    case R_X86_64_GOTPC64:
    case R_X86_64_GOTOFF64:
    case R_X86_64_SIZE32:
    case R_X86_64_SIZE64:
      return true;
    default:
      return false;
  }
}

// Base relocations: the addresses of every 64-bit word that holds an absolute
// address of the image, from the relocations the link kept (-q) and from the
// position-independent link's own R_X86_64_RELATIVE entries.
bool collect_relocations(const elf_file &elf, const out_section &text, const out_section &data,
                         std::set<uint64_t> *dir64, std::string *err) {
  // The whole word must fit in one section; a start address inside is not enough. With len 8, an
  // address 4 bytes before the section's end is refused.
  auto loaded = [&](uint64_t addr, uint64_t len) {
    for (const out_section *o : {&text, &data})
      if (addr >= o->va && range_ok(addr - o->va, len, o->vsize))
        return true;
    return false;
  };
  for (unsigned i = 0; i < elf.sh.size(); i++) {
    const Elf64_Shdr &rs = elf.sh[i];
    // A REL section aimed at loaded contents stops the conversion, while one for a section that is
    // not loaded, such as debug information, is passed over.
    if (rs.sh_type == SHT_REL) {
      if (rs.sh_info && rs.sh_info < elf.sh.size() && (elf.sh[rs.sh_info].sh_flags & SHF_ALLOC))
        return fail(err, "REL relocation section " + elf.name(i) + " is not supported");
      continue;
    }
    if (rs.sh_type != SHT_RELA)
      continue;
    // The lower bound also keeps the division by sh_entsize below from dividing by zero.
    if (rs.sh_entsize < sizeof(Elf64_Rela))
      return fail(err, "bad relocation entry size in " + elf.name(i));
    // Dynamic relocations apply to the whole image; kept ones to one section.
    bool dynamic = rs.sh_info == 0;
    if (!dynamic) {
      if (rs.sh_info >= elf.sh.size())
        return fail(err, "relocation section " + elf.name(i) + " names no section");
      if (!(elf.sh[rs.sh_info].sh_flags & SHF_ALLOC))
        continue;  // debug information
    }
    const Elf64_Shdr *symtab = nullptr;
    // Kept relocations are judged by their symbol, so they need a symbol table; the RELATIVE type
    // accepted from dynamic sections has none to look up.
    if (!dynamic) {
      if (rs.sh_link >= elf.sh.size() || elf.sh[rs.sh_link].sh_type != SHT_SYMTAB ||
          elf.sh[rs.sh_link].sh_entsize < sizeof(Elf64_Sym))
        return fail(err, "relocation section " + elf.name(i) + " has no symbol table");
      symtab = &elf.sh[rs.sh_link];
    }
    // The division drops a partial entry at the end, so every entry read in the loop lies within
    // the range that open() checked.
    uint64_t count = rs.sh_size / rs.sh_entsize;
    for (uint64_t k = 0; k < count; k++) {
      Elf64_Rela r;
      get(elf.data, elf.size, rs.sh_offset + k * rs.sh_entsize, &r);
      uint32_t type = ELF64_R_TYPE(r.r_info);
      uint64_t symi = ELF64_R_SYM(r.r_info);
      if (type == R_X86_64_NONE || (!dynamic && is_pc_relative(type)))
        continue;
      if (dynamic) {
        if (type != R_X86_64_RELATIVE)
          return fail(err, "dynamic relocation type " + std::to_string(type) + " at " +
                               hex(r.r_offset) + " is not supported");
      } else {
        // A symbol that is undefined (weak, resolving to 0) or absolute has
        // the same value wherever the image is loaded.
        Elf64_Sym sym{};
        // Index 0 means no symbol: sym stays zeroed and the value counts as fixed below.
        if (symi) {
          if (symi >= symtab->sh_size / symtab->sh_entsize ||
              !get(elf.data, elf.size, symtab->sh_offset + symi * symtab->sh_entsize, &sym))
            return fail(err, "relocation at " + hex(r.r_offset) + " names a bad symbol");
        }
        bool fixed = symi == 0 || sym.st_shndx == SHN_UNDEF || sym.st_shndx == SHN_ABS;
        // The base relocations written here patch 64-bit words only, so a narrower field holding
        // an image address could not be adjusted at load time. With a fixed symbol nothing needs
        // adjusting.
        if (type == R_X86_64_32 || type == R_X86_64_32S || type == R_X86_64_16 ||
            type == R_X86_64_8) {
          if (fixed)
            continue;
          return fail(err, "absolute 32-bit relocation (type " + std::to_string(type) + ") at " +
                               hex(r.r_offset) + " in " + elf.name(rs.sh_info) +
                               " cannot be rebased; build the kernel position independent");
        }
        if (type != R_X86_64_64)
          return fail(err, "relocation type " + std::to_string(type) + " at " + hex(r.r_offset) +
                               " is not supported");
        if (fixed)
          continue;
      }
      // r_offset is an address in the linked image, and as that is linked at 0 it serves directly
      // as the offset from the load base.
      if (!loaded(r.r_offset, 8))
        return fail(err, "relocation at " + hex(r.r_offset) + " lies outside the loaded sections");
      // The same word may be listed by a kept R_X86_64_64 and by a RELATIVE entry. The set keeps
      // it once; two entries would make the loader add the base twice.
      dir64->insert(r.r_offset);
    }
  }
  return true;
}

// Writes one block per 4 KiB page: page address, block size, then 16-bit entries. The set's
// ascending order puts the addresses of a page side by side, so one pass is enough. A lone address
// 0x3008 gives page 0x3000, entry 0xa008, one padding entry and block size 12.
std::vector<uint8_t> base_relocation_table(const std::set<uint64_t> &dir64) {
  std::vector<uint8_t> out;
  auto it = dir64.begin();
  while (it != dir64.end()) {
    uint64_t page = *it & ~(uint64_t)0xfff;
    std::vector<uint16_t> entries;
    for (; it != dir64.end() && (*it & ~(uint64_t)0xfff) == page; ++it)
      entries.push_back((uint16_t)(BASE_REL_DIR64 << 12 | (*it & 0xfff)));
    if (entries.size() % 2)
      entries.push_back(0);  // an absolute (no-op) entry keeps blocks 32-bit aligned
    // Offsets rather than pointers are kept, because the resize may move the buffer.
    size_t at = out.size();
    out.resize(at + 8 + 2 * entries.size());
    put32(out, at, (uint32_t)page);
    put32(out, at + 4, (uint32_t)(8 + 2 * entries.size()));
    for (size_t k = 0; k < entries.size(); k++)
      put16(out, at + 8 + 2 * k, entries[k]);
  }
  if (out.empty()) {
    // An image without absolute addresses still gets a valid, empty block.
    out.assign(12, 0);
    // The block size covers its own 8-byte header and two no-op entries, 8 + 2 * 2 = 12.
    put32(out, 4, 12);
  }
  return out;
}

// The name becomes part of a path, so a separator or a dot name would lead out of the module
// directory, and a NUL would cut the path short.
bool plain_module_name(const std::string &n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
         n.find('\0') == std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------------------
// Module area.

std::vector<uint8_t> prefix_payload(const std::string &prefix) {
  std::vector<uint8_t> p(prefix.begin(), prefix.end());
  // The terminator is added before rounding, so at least one NUL is present even when the text
  // length is a multiple of 8. "/EFI/korvel" is 11 characters, 12 with its NUL, and 16 after
  // padding.
  p.push_back(0);
  p.resize(align_up(p.size(), 8), 0);
  return p;
}

bool build_module_area(const std::vector<record> &records, std::vector<uint8_t> *out,
                       std::string *err) {
  // The header's bytes 4 to 7 stay zero. As 24 is a multiple of 8, the first record starts
  // aligned.
  std::vector<uint8_t> a(24, 0);
  put32(a, 0, MODULE_AREA_MAGIC);
  put64(a, 8, 24);
  for (const record &r : records) {
    // The record's size field has 32 bits and also counts its 8-byte header, so the payload limit
    // is lowered by 8.
    if (r.payload.size() > 0xffffffffull - 8)
      return fail(err, "record of " + std::to_string(r.payload.size()) + " bytes is too large");
    size_t at = a.size();
    a.resize(at + 8);
    put32(a, at, r.type);
    // The size excludes the alignment padding. A 5-byte payload is recorded as 13 and occupies 16
    // bytes, and the parser repeats the same rounding to find the next record.
    put32(a, at + 4, (uint32_t)(8 + r.payload.size()));
    a.insert(a.end(), r.payload.begin(), r.payload.end());
    a.resize(align_up(a.size(), 8), 0);
  }
  if (a.size() > 0xffffffffull - SECTION_ALIGN)
    return fail(err, "module area of " + std::to_string(a.size()) + " bytes is too large");
  // The total is known only now, and includes the padding after the last record.
  put64(a, 16, a.size());
  *out = std::move(a);
  return true;
}

bool parse_module_area(const uint8_t *data, size_t size, std::vector<record> *out,
                       std::string *err) {
  // Records are appended as they are read, so after a failure *out may hold those that came before
  // the bad one.
  out->clear();
  if (size < 24 || rd32(data) != MODULE_AREA_MAGIC)
    return fail(err, "no module area (bad magic)");
  uint64_t first = rd64(data + 8), total = rd64(data + 16);
  // Once total fits in the buffer, the loop can measure each record against total alone.
  if (total > size)
    return fail(err, "module area size " + hex(total) + " exceeds its section");
  uint64_t at = first;
  // A first offset at or beyond total gives no records and still succeeds.
  while (at < total) {
    if (total - at < 8)
      return fail(err, "truncated record header at " + hex(at));
    record r;
    r.type = rd32(data + at);
    uint32_t rsize = rd32(data + at + 4);
    // A size below 8 could not cover the record's own header, and a size of 0 would keep the walk
    // at the same place for ever.
    if (rsize < 8 || rsize > total - at)
      return fail(err, "record at " + hex(at) + " has a bad size " + hex(rsize));
    r.payload.assign(data + at + 8, data + at + rsize);
    out->push_back(std::move(r));
    // The rounded step may pass total when the last record has no padding; the loop condition then
    // ends the walk before anything is read there.
    at += align_up(rsize, 8);
  }
  return true;
}

// ---------------------------------------------------------------------------
// ELF to PE32+.

bool make_image(const std::vector<uint8_t> &kernel_elf, const std::vector<uint8_t> &module_area,
                std::vector<uint8_t> *out, std::string *err) {
  elf_file elf;
  if (!elf.open(kernel_elf.data(), kernel_elf.size(), true, err))
    return false;

  out_section text{".text", SCN_CNT_CODE | SCN_MEM_EXECUTE | SCN_MEM_READ};
  out_section data{".data", SCN_CNT_INITIALIZED_DATA | SCN_MEM_READ | SCN_MEM_WRITE};
  out_section mods{MODULE_SECTION, SCN_CNT_INITIALIZED_DATA | SCN_MEM_READ | SCN_MEM_WRITE};
  out_section reloc{".reloc", SCN_CNT_INITIALIZED_DATA | SCN_MEM_READ | SCN_MEM_DISCARDABLE};
  if (!place_sections(elf, &text, &data, err))
    return false;
  // Compared with the file bytes and not with vsize, which place_sections has stretched over the
  // gap up to the data.
  if (elf.eh.e_entry < text.va || elf.eh.e_entry >= text.va + text.raw.size())
    return fail(err, "entry point " + hex(elf.eh.e_entry) + " is not in the code");

  // The sections must be placed first, because each relocated word is checked against their final
  // ranges.
  std::set<uint64_t> dir64;
  if (!collect_relocations(elf, text, data, &dir64, err))
    return false;

  mods.raw = module_area;
  mods.vsize = module_area.size();
  // Addresses follow one another by page. With data at 0x3000 and vsize 0x1234, mods lands at
  // 0x5000; a 0x20-byte area then puts .reloc at 0x6000, and a 12-byte table gives an image size
  // of 0x7000.
  mods.va = align_up(data.va + data.vsize, SECTION_ALIGN);
  reloc.raw = base_relocation_table(dir64);
  reloc.vsize = reloc.raw.size();
  // Counting at least one byte gives an empty module area a page of its own, so that .reloc does
  // not share its address.
  reloc.va = align_up(mods.va + std::max<uint64_t>(mods.vsize, 1), SECTION_ALIGN);
  uint64_t image_size = align_up(reloc.va + reloc.vsize, SECTION_ALIGN);
  // This comes before the headers are filled in because the casts to 32 bits there rely on the
  // limit.
  if (image_size > MAX_IMAGE)
    return fail(err, "image larger than 1 GiB");

  out_section *secs[] = {&text, &data, &mods, &reloc};
  const unsigned nsec = 4;
  // 0x188 + 4 * 40 = 0x228, rounded up to 0x400. That stays below 0x1000, the lowest address
  // place_sections accepts.
  uint32_t headers = (uint32_t)align_up(SECTION_TABLE + nsec * SECTION_ENTRY, FILE_ALIGN);
  std::vector<uint8_t> pe(headers, 0);

  // DOS header: only "MZ" and e_lfanew matter to the firmware.
  pe[0] = 'M';
  pe[1] = 'Z';
  put32(pe, 0x3c, PE_OFFSET);
  memcpy(&pe[PE_OFFSET], "PE\0\0", 4);

  uint32_t file_off = headers;
  uint64_t code_size = 0, idata_size = 0;
  for (unsigned i = 0; i < nsec; i++) {
    out_section *s = secs[i];
    // The file size is rounded up to the file alignment while the virtual size stays exact: a
    // module area of 0x1234 bytes takes 0x1400 in the file.
    uint32_t raw_size = (uint32_t)align_up(s->raw.size(), FILE_ALIGN);
    size_t e = SECTION_TABLE + i * SECTION_ENTRY;
    // The name field is 8 bytes; strncpy fills the remainder with NULs.
    strncpy((char *)&pe[e], s->name, 8);
    put32(pe, e + 8, (uint32_t)s->vsize);
    put32(pe, e + 12, (uint32_t)s->va);
    put32(pe, e + 16, raw_size);
    put32(pe, e + 20, raw_size ? file_off : 0);
    put32(pe, e + 36, s->characteristics);
    if (s->characteristics & SCN_CNT_CODE)
      code_size += raw_size;
    else
      idata_size += raw_size;
    // file_off foretells where the copying loop at the end will put each section, so both loops
    // must use the same order and the same rounding.
    file_off += raw_size;
  }

  // COFF file header.
  put16(pe, COFF_OFFSET, MACHINE_X86_64);
  put16(pe, COFF_OFFSET + 2, nsec);
  put16(pe, COFF_OFFSET + 16, OPT_SIZE);
  // Executable, line numbers and local symbols stripped, large addresses, no debug data.
  put16(pe, COFF_OFFSET + 18, 0x0002 | 0x0004 | 0x0008 | 0x0020 | 0x0200);

  // PE32+ optional header.
  size_t o = OPT_OFFSET;
  put16(pe, o, 0x20b);
  put32(pe, o + 4, (uint32_t)code_size);
  put32(pe, o + 8, (uint32_t)idata_size);
  // Header addresses are relative to the image base, and with a base of 0 the ELF addresses can be
  // stored unchanged.
  put32(pe, o + 16, (uint32_t)elf.eh.e_entry);
  put32(pe, o + 20, (uint32_t)text.va);
  put64(pe, o + 24, 0);  // linked at 0; the firmware rebases through .reloc
  put32(pe, o + 32, SECTION_ALIGN);
  put32(pe, o + 36, FILE_ALIGN);
  put32(pe, o + 56, (uint32_t)image_size);
  put32(pe, o + 60, headers);
  put16(pe, o + 68, SUBSYSTEM_EFI_APPLICATION);
  put64(pe, o + 72, 0x100000);  // stack reserve and commit, heap reserve and commit
  put64(pe, o + 80, 0x1000);
  put64(pe, o + 88, 0x100000);
  put64(pe, o + 96, 0x1000);
  // All 16 directories are declared; apart from the base relocation entry they stay zero, meaning
  // absent.
  put32(pe, o + 108, 16);
  put32(pe, o + 112 + DIR_BASERELOC * 8, (uint32_t)reloc.va);
  put32(pe, o + 112 + DIR_BASERELOC * 8 + 4, (uint32_t)reloc.vsize);

  // The buffer still ends at the header size here, so the first section lands at the file offset
  // given in its table entry.
  for (out_section *s : secs) {
    size_t at = pe.size();
    pe.resize(at + align_up(s->raw.size(), FILE_ALIGN), 0);
    std::copy(s->raw.begin(), s->raw.end(), pe.begin() + at);
  }
  *out = std::move(pe);
  return true;
}

// ---------------------------------------------------------------------------
// Reading PE32+ images.

bool parse_image(const uint8_t *data, size_t size, image_info *info, std::string *err) {
  *info = image_info();
  // 0x40 bytes are needed so that the 4-byte field at 0x3c can be read.
  if (size < 0x40 || data[0] != 'M' || data[1] != 'Z')
    return fail(err, "not a PE image (no MZ header)");
  uint32_t pe = rd32(data + 0x3c);
  // 24 bytes cover the 4-byte signature and the 20-byte COFF header read next.
  if (!range_ok(pe, 24, size) || memcmp(data + pe, "PE\0\0", 4) != 0)
    return fail(err, "not a PE image (no PE signature)");
  info->pe_offset = pe;
  const uint8_t *coff = data + pe + 4;
  info->machine = rd16(coff);
  unsigned nsec = rd16(coff + 2);
  unsigned optsize = rd16(coff + 16);
  uint64_t opt = (uint64_t)pe + 24;
  // 112 is the size of the fields before the directories, so the fixed reads below, the last of
  // them at 108, stay in bounds.
  if (optsize < 112 || !range_ok(opt, optsize, size))
    return fail(err, "PE optional header outside the file");
  const uint8_t *oh = data + opt;
  if (rd16(oh) != 0x20b)
    return fail(err, "not a PE32+ image");
  info->entry = rd32(oh + 16);
  info->image_base = rd64(oh + 24);
  info->section_alignment = rd32(oh + 32);
  info->file_alignment = rd32(oh + 36);
  info->size_of_image = rd32(oh + 56);
  info->size_of_headers = rd32(oh + 60);
  info->subsystem = rd16(oh + 68);
  uint32_t ndirs = rd32(oh + 108);
  // The count claimed by the header and the bytes present must both reach this directory;
  // otherwise the address and size stay 0.
  if (ndirs > DIR_BASERELOC && optsize >= 112 + (DIR_BASERELOC + 1) * 8) {
    info->reloc_rva = rd32(oh + 112 + DIR_BASERELOC * 8);
    info->reloc_size = rd32(oh + 112 + DIR_BASERELOC * 8 + 4);
  }
  // The table follows the optional header at its stated size, which may differ from the OPT_SIZE
  // that make_image writes.
  uint64_t table = opt + optsize;
  if (!range_ok(table, (uint64_t)nsec * SECTION_ENTRY, size))
    return fail(err, "PE section table outside the file");
  // layout_image copies the headers from the file into a buffer of size_of_image bytes, so their
  // size must fit in both.
  if (info->size_of_headers > info->size_of_image || info->size_of_headers > size)
    return fail(err, "bad PE header size");
  if (info->size_of_image > MAX_IMAGE)
    return fail(err, "PE image larger than 1 GiB");
  for (unsigned i = 0; i < nsec; i++) {
    const uint8_t *e = data + table + i * SECTION_ENTRY;
    section_info s;
    // A name of exactly 8 characters has no terminator, hence the bounded length.
    s.name.assign((const char *)e, strnlen((const char *)e, 8));
    s.virtual_size = rd32(e + 8);
    s.virtual_address = rd32(e + 12);
    s.raw_size = rd32(e + 16);
    s.raw_offset = rd32(e + 20);
    s.characteristics = rd32(e + 36);
    // The offset of a section without file bytes is not checked, since it refers to nothing.
    if (s.raw_size && !range_ok(s.raw_offset, s.raw_size, size))
      return fail(err, "PE section " + s.name + " outside the file");
    // This bounds each virtual size by the image size, and so by 1 GiB, before read_section
    // allocates that much.
    if (!range_ok(s.virtual_address, s.virtual_size, info->size_of_image))
      return fail(err, "PE section " + s.name + " outside the image");
    info->sections.push_back(s);
  }
  return true;
}

bool read_section(const uint8_t *data, size_t size, const std::string &name,
                  std::vector<uint8_t> *out, std::string *err) {
  image_info info;
  if (!parse_image(data, size, &info, err))
    return false;
  for (const section_info &s : info.sections)
    if (s.name == name) {
      out->assign(s.virtual_size, 0);
      // The file size includes alignment padding, so it can exceed the virtual size: with 0x20
      // virtual and 0x200 raw, just 0x20 bytes are copied. In the opposite case the rest stays
      // zero.
      std::copy(data + s.raw_offset, data + s.raw_offset + std::min(s.raw_size, s.virtual_size),
                out->begin());
      return true;
    }
  return fail(err, "no section " + name + " in the image");
}

bool layout_image(const uint8_t *data, size_t size, std::vector<uint8_t> *out, std::string *err) {
  image_info info;
  if (!parse_image(data, size, &info, err))
    return false;
  // The zeros show through between sections and past their file data. parse_image has checked that
  // every copy below ends inside this buffer.
  out->assign(info.size_of_image, 0);
  std::copy(data, data + info.size_of_headers, out->begin());
  for (const section_info &s : info.sections)
    std::copy(data + s.raw_offset, data + s.raw_offset + std::min(s.raw_size, s.virtual_size),
              out->begin() + s.virtual_address);
  return true;
}

bool read_module_records(const uint8_t *data, size_t size, std::vector<record> *out,
                         std::string *err) {
  std::vector<uint8_t> sec;
  // The section comes back at its virtual size, which make_image sets to the exact area size, so
  // the file padding does not reach the parser.
  if (!read_section(data, size, MODULE_SECTION, &sec, err))
    return false;
  return parse_module_area(sec.data(), sec.size(), out, err);
}

// ---------------------------------------------------------------------------
// Module files.

bool read_module_info(const uint8_t *data, size_t size, module_info *info, std::string *err) {
  *info = module_info();
  elf_file elf;
  if (!elf.open(data, size, false, err))
    return false;
  int n = elf.find(".modname");
  if (n < 0 || elf.sh[n].sh_type == SHT_NOBITS)
    return fail(err, "no .modname section");
  const char *p = (const char *)elf.contents(n);
  // The length is bounded by the section because the name may lack a terminator.
  info->name.assign(p, strnlen(p, elf.sh[n].sh_size));
  int d = elf.find(".moddeps");
  if (d >= 0 && elf.sh[d].sh_type != SHT_NOBITS) {
    const char *q = (const char *)elf.contents(d);
    uint64_t len = elf.sh[d].sh_size;
    // The names lie one after another, each ended by a NUL. "disk", NUL, "fs", NUL has length 8:
    // the first name is read at 0, the second at 5, and off then reaches 8. An empty name, such as
    // padding, ends the list early.
    for (uint64_t off = 0; off < len;) {
      size_t l = strnlen(q + off, len - off);
      if (l == 0)
        break;
      info->deps.emplace_back(q + off, l);
      off += l + 1;
    }
  }
  return true;
}

bool read_file(const std::string &path, std::vector<uint8_t> *out, std::string *err) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
    return fail(err, path + ": " + strerror(errno));
  out->clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
    out->insert(out->end(), buf, buf + n);
  // fread returns 0 both at the end of the file and on an error, so the stream has to be asked
  // which it was.
  bool bad = ferror(f);
  // Saved before fclose, which may overwrite errno.
  int e = errno;
  fclose(f);
  if (bad)
    return fail(err, path + ": " + strerror(e));
  return true;
}

bool read_module_list(const std::string &dir, std::vector<std::string> *names, std::string *err) {
  std::string path = dir + "/modules.lst";
  std::vector<uint8_t> bytes;
  // The names are passed on without validation; order_modules checks each one before using it in a
  // path.
  if (!read_file(path, &bytes, err))
    return false;
  names->clear();
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::string line;
  while (std::getline(in, line)) {
    // Removes trailing blanks and the carriage return left by CRLF line ends, which would
    // otherwise become part of the name.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#')
      continue;
    names->push_back(line.substr(start));
  }
  return true;
}

bool order_modules(const std::string &dir, const std::vector<std::string> &names,
                   std::vector<std::string> *ordered, std::vector<std::vector<uint8_t>> *files,
                   std::string *err) {
  ordered->clear();
  files->clear();
  enum state { VISITING, DONE };
  // A name that is absent has not been visited. VISITING means its dependencies are still being
  // placed, DONE that it is already in *ordered.
  std::map<std::string, state> seen;
  std::vector<std::string> path;  // the chain being visited, for cycle messages

  // Depth-first: a module's dependencies are placed before it. The recursion
  // is bounded by the number of distinct names, since a name seen again while
  // still being visited is a cycle.
  std::function<bool(const std::string &, const std::string &)> visit =
      [&](const std::string &name, const std::string &needed_by) -> bool {
    auto it = seen.find(name);
    if (it != seen.end()) {
      if (it->second == DONE)
        return true;
      std::string cycle;
      // The chain may begin before the cycle does, so the message starts at the repeated name. If
      // x needs a, a needs b and b needs a, it reads a -> b -> a.
      auto from = std::find(path.begin(), path.end(), name);
      for (; from != path.end(); ++from)
        cycle += *from + " -> ";
      return fail(err, "dependency cycle: " + cycle + name);
    }
    if (!plain_module_name(name))
      return fail(err, "invalid module name `" + name + "'" +
                           (needed_by.empty() ? "" : " (needed by `" + needed_by + "')"));
    std::string file = dir + "/" + name + ".mod";
    struct stat st;
    // A missing file alone gets this message, which can name the module that needs it. Other
    // errors fall through to read_file, which reports them with the path.
    if (stat(file.c_str(), &st) != 0 && errno == ENOENT)
      return fail(err, "module `" + name + "' not found in " + dir +
                           (needed_by.empty() ? "" : " (needed by `" + needed_by + "')"));
    std::vector<uint8_t> bytes;
    std::string ferr;
    if (!read_file(file, &bytes, &ferr))
      return fail(err, ferr);
    module_info mi;
    if (!read_module_info(bytes.data(), bytes.size(), &mi, &ferr))
      return fail(err, file + ": " + ferr);
    // Dependencies are looked up by file name, so a file that declares another name would break
    // the link between the two.
    if (mi.name != name)
      return fail(err, file + ": module name `" + mi.name + "' does not match the file name");
    // Must be set before the dependencies are visited, or a cycle would recurse without end.
    seen[name] = VISITING;
    path.push_back(name);
    for (const std::string &dep : mi.deps)
      if (!visit(dep, name))
        return false;
    path.pop_back();
    seen[name] = DONE;
    // Appended after the dependencies. If a needs b and the list is a, c, the result is b, a, c.
    ordered->push_back(name);
    // Pushed together with the name so that both vectors keep matching indexes. The bytes are
    // those the dependencies were read from, so the file is not read again.
    files->push_back(std::move(bytes));
    return true;
  };
  // A name listed twice, or already pulled in as a dependency, is found DONE and adds nothing.
  for (const std::string &n : names)
    if (!visit(n, ""))
      return false;
  return true;
}

}  // namespace vorn_pe
