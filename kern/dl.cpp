// SPDX-License-Identifier: GPL-3.0-or-later
// The module loader: links ELF64 relocatable modules into the heap, keeps the
// kernel-wide symbol table, and tracks dependencies and references.
//
// A module file comes from a disk or from the image and is outside data: every
// offset, size and index read from it is checked against the file before use,
// so a damaged file ends in an error and never in a read past the image.

#include <vorn/dl.h>
#include <vorn/cxx/cpp.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/cxx/storage.h>
#include <vorn/efi/efi.h>

#include "kern/kern.h"

vorn_dl_t vorn_dl_head = nullptr;

namespace {

// ELF64 structures as they appear in the file (little-endian, any alignment).
struct elf_ehdr {
  uint8_t ident[16];
  vorn::le16 type;
  vorn::le16 machine;
  vorn::le32 version;
  vorn::le64 entry;
  vorn::le64 phoff;
  vorn::le64 shoff;
  vorn::le32 flags;
  vorn::le16 ehsize;
  vorn::le16 phentsize;
  vorn::le16 phnum;
  vorn::le16 shentsize;
  vorn::le16 shnum;
  vorn::le16 shstrndx;
};
static_assert(sizeof(elf_ehdr) == 64, "ELF header");

struct elf_shdr {
  vorn::le32 name;
  vorn::le32 type;
  vorn::le64 flags;
  vorn::le64 addr;
  vorn::le64 offset;
  vorn::le64 size;
  vorn::le32 link;
  vorn::le32 info;
  vorn::le64 addralign;
  vorn::le64 entsize;
};
static_assert(sizeof(elf_shdr) == 64, "ELF section header");

struct elf_sym {
  vorn::le32 name;
  uint8_t info;
  uint8_t other;
  vorn::le16 shndx;
  vorn::le64 value;
  vorn::le64 size;
};
static_assert(sizeof(elf_sym) == 24, "ELF symbol");

struct elf_rela {
  vorn::le64 offset;
  vorn::le64 info;
  vorn::le64 addend;  // signed
};
static_assert(sizeof(elf_rela) == 24, "ELF relocation with addend");

struct elf_rel {
  vorn::le64 offset;
  vorn::le64 info;
};
static_assert(sizeof(elf_rel) == 16, "ELF relocation");

constexpr uint8_t ELFCLASS64 = 2;
constexpr uint8_t ELFDATA2LSB = 1;
constexpr uint16_t ET_REL = 1;
constexpr uint16_t EM_X86_64 = 0x3e;

constexpr uint32_t SHT_NULL = 0;
constexpr uint32_t SHT_PROGBITS = 1;
constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint32_t SHT_STRTAB = 3;
constexpr uint32_t SHT_RELA = 4;
constexpr uint32_t SHT_NOTE = 7;
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint32_t SHT_REL = 9;
constexpr uint32_t SHT_GROUP = 17;
constexpr uint64_t SHF_ALLOC = 0x2;
constexpr uint64_t SHF_EXECINSTR = 0x4;

constexpr unsigned STT_NOTYPE = 0;
constexpr unsigned STT_OBJECT = 1;
constexpr unsigned STT_FUNC = 2;
constexpr unsigned STT_SECTION = 3;
constexpr unsigned STT_FILE = 4;
constexpr uint16_t SHN_UNDEF = 0;
constexpr uint16_t SHN_LORESERVE = 0xff00;
constexpr uint16_t SHN_ABS = 0xfff1;

constexpr unsigned SYMTAB_SIZE = 509;

struct dl_symbol {
  dl_symbol *next;
  const char *name;
  void *addr;
  int isfunc;
  vorn_dl_t mod;  // null for the kernel
};

dl_symbol *symtab[SYMTAB_SIZE];

// Modules asked for by name and still being linked, innermost first: a module
// file that (directly or through others) depends on itself would otherwise
// recurse until the stack runs out.
struct loading_name {
  const char *name;
  loading_name *up;
};
loading_name *loading_top;
unsigned loading_depth;
// Far deeper than any real dependency chain, small enough for a firmware stack.
constexpr unsigned MAX_LOAD_DEPTH = 32;

unsigned symbol_hash(const char *s) {
  uint32_t h = 0;
  for (; *s; s++)
    h = h * 0x1003f + (uint32_t)(int32_t)(signed char)*s;
  return (h + (h >> 5)) % SYMTAB_SIZE;
}

dl_symbol *symbol_find(const char *name) {
  for (dl_symbol *s = symtab[symbol_hash(name)]; s; s = s->next)
    if (vorn_strcmp(s->name, name) == 0)
      return s;
  return nullptr;
}

void unregister_symbols(vorn_dl_t mod) {
  for (unsigned i = 0; i < SYMTAB_SIZE; i++) {
    dl_symbol **link = &symtab[i];
    while (*link) {
      dl_symbol *s = *link;
      if (s->mod == mod) {
        *link = s->next;
        vorn_free((void *)s->name);
        vorn_free(s);
      } else {
        link = &s->next;
      }
    }
  }
}

// The module file as the loader sees it: the header checks have passed, so the
// section table and every section's file range lie inside the file.
struct module_file {
  vorn::bytes file;
  const elf_ehdr *ehdr;
  uint64_t shoff;
  uint64_t shentsize;
  unsigned shnum;

  const elf_shdr *section(unsigned i) const {
    return file.at<elf_shdr>(shoff + (uint64_t)i * shentsize);
  }
  // The section's bytes in the file; empty for sections without any.
  vorn::bytes contents(const elf_shdr *s) const {
    if (s->type == SHT_NOBITS)
      return vorn::bytes();
    return file.sub(s->offset, s->size);
  }
  // A NUL-terminated string at offset off of section index strsec, or null
  // when the offset or the string runs outside that section.
  const char *string_at(unsigned strsec, uint64_t off) const {
    if (strsec >= shnum)
      return nullptr;
    vorn::bytes strs = contents(section(strsec));
    if (off >= strs.size())
      return nullptr;
    const char *p = (const char *)strs.data() + off;
    for (vorn_size_t i = off; i < strs.size(); i++)
      if (strs.data()[i] == 0)
        return p;
    return nullptr;
  }
  const char *section_name(unsigned i) const {
    return string_at(ehdr->shstrndx, section(i)->name);
  }
  const elf_shdr *find_section(const char *name) const {
    for (unsigned i = 0; i < shnum; i++) {
      const char *n = section_name(i);
      if (n && vorn_strcmp(n, name) == 0)
        return section(i);
    }
    return nullptr;
  }
};

vorn_err_t check_header(module_file &mf, const void *addr, vorn_size_t size) {
  mf.file = vorn::bytes(addr, size);
  const elf_ehdr *e = mf.file.at<elf_ehdr>(0);
  if (!e)
    return vorn_error(VORN_ERR_BAD_OS, N_("ELF header smaller than expected"));
  if (e->ident[0] != 0x7f || e->ident[1] != 'E' || e->ident[2] != 'L' || e->ident[3] != 'F' ||
      e->ident[6] != 1 || e->version != 1)
    return vorn_error(VORN_ERR_BAD_OS, N_("invalid arch-independent ELF magic"));
  if (e->ident[4] != ELFCLASS64 || e->ident[5] != ELFDATA2LSB || e->machine != EM_X86_64)
    return vorn_error(VORN_ERR_BAD_OS, N_("invalid arch-dependent ELF magic"));
  if (e->type != ET_REL)
    return vorn_error(VORN_ERR_BAD_MODULE, N_("this ELF file is not of the right type"));

  mf.ehdr = e;
  mf.shoff = e->shoff;
  mf.shentsize = e->shentsize;
  mf.shnum = e->shnum;
  uint64_t table;
  // Entries shorter than a section header would be read past their end.
  if ((mf.shnum && mf.shentsize < sizeof(elf_shdr)) ||
      !vorn::mul_ok<uint64_t>(mf.shnum, mf.shentsize, &table) ||
      !vorn::range_ok(mf.shoff, table, size) || (mf.shnum && e->shstrndx >= mf.shnum))
    return vorn_error(VORN_ERR_BAD_OS, N_("ELF sections outside core"));
  for (unsigned i = 0; i < mf.shnum; i++) {
    const elf_shdr *s = mf.section(i);
    if (s->type != SHT_NOBITS && !vorn::range_ok(s->offset, s->size, size))
      return vorn_error(VORN_ERR_BAD_OS, N_("ELF sections outside core"));
  }
  return VORN_ERR_NONE;
}

vorn_err_t check_license(const module_file &mf) {
  static const char *const accepted[] = {"LICENSE=GPLv3", "LICENSE=GPLv3+", "LICENSE=GPLv2+"};
  const elf_shdr *s = mf.find_section(".module_license");
  if (s) {
    vorn::bytes text = mf.contents(s);
    for (const char *lic : accepted) {
      vorn_size_t n = vorn_strlen(lic) + 1;  // the NUL ends the first string
      if (text.size() >= n && vorn_memcmp(text.data(), lic, n) == 0)
        return VORN_ERR_NONE;
    }
  }
  return vorn_error(VORN_ERR_BAD_MODULE, N_("incompatible license"));
}

// The section table against the loader's rules, before anything is loaded for
// the module: only kinds of section the loader knows (a relocation section of
// another kind would be skipped and leave its fields unrelocated), allocated
// sections only of the kinds it places, at most one symbol table with a string
// table beside it, and relocation sections for sections that exist. Returns
// the index of the symbol table, 0 without one.
vorn_err_t check_sections(const module_file &mf, unsigned *symtab_index) {
  *symtab_index = 0;
  if (mf.shnum && mf.section(mf.ehdr->shstrndx)->type != SHT_STRTAB)
    return vorn_error(VORN_ERR_BAD_MODULE, N_("section names are not in a string table"));
  for (unsigned i = 0; i < mf.shnum; i++) {
    const elf_shdr *s = mf.section(i);
    switch (s->type) {
      case SHT_NULL:
      case SHT_PROGBITS:
      case SHT_STRTAB:
      case SHT_NOTE:
      case SHT_NOBITS:
      case SHT_GROUP:
        break;
      case SHT_SYMTAB:
        if (*symtab_index)
          return vorn_error(VORN_ERR_BAD_MODULE, N_("more than one symbol table"));
        if (s->link >= mf.shnum || mf.section(s->link)->type != SHT_STRTAB)
          return vorn_error(VORN_ERR_BAD_MODULE, N_("symbol table without string table"));
        *symtab_index = i;
        break;
      case SHT_RELA:
      case SHT_REL:
        if (s->info >= mf.shnum)
          return vorn_error(VORN_ERR_BAD_MODULE,
                            N_("relocation section %u applies to section %u, which does not exist"),
                            i, (unsigned)s->info);
        break;
      default:
        return vorn_error(VORN_ERR_BAD_MODULE, N_("unsupported section type 0x%x in section %u"),
                          (unsigned)s->type, i);
    }
    // Placing copies PROGBITS and zeroes NOBITS; anything else allocated
    // would be left as uninitialised memory.
    if ((s->flags & SHF_ALLOC) && s->type != SHT_PROGBITS && s->type != SHT_NOBITS)
      return vorn_error(VORN_ERR_BAD_MODULE, N_("allocated section %u of type 0x%x"), i,
                        (unsigned)s->type);
  }
  return VORN_ERR_NONE;
}

// A name from .modname or .moddeps: up to its NUL or to the end of the section.
vorn_size_t name_length(vorn::bytes text, vorn_size_t off) {
  vorn_size_t n = 0;
  while (off + n < text.size() && text.data()[off + n])
    n++;
  return n;
}

vorn_err_t read_name(vorn_dl_t mod, const module_file &mf) {
  const elf_shdr *s = mf.find_section(".modname");
  if (!s)
    return vorn_error(VORN_ERR_BAD_MODULE, N_("no module name found"));
  vorn::bytes text = mf.contents(s);
  mod->name = vorn_strndup((const char *)text.data(), name_length(text, 0));
  return mod->name ? VORN_ERR_NONE : vorn_errno;
}

vorn_err_t resolve_dependencies(vorn_dl_t mod, const module_file &mf) {
  const elf_shdr *s = mf.find_section(".moddeps");
  if (!s)
    return VORN_ERR_NONE;
  vorn::bytes text = mf.contents(s);
  for (vorn_size_t off = 0; off < text.size();) {
    vorn_size_t n = name_length(text, off);
    if (n == 0)
      break;
    vorn::heap_ptr<char> name(vorn_strndup((const char *)text.data() + off, n));
    if (!name)
      return vorn_errno;
    vorn::heap_ptr<vorn_dl_dep> dep((vorn_dl_dep *)vorn_zalloc(sizeof(vorn_dl_dep)));
    if (!dep)
      return vorn_errno;
    vorn_dl_t m = vorn_dl_load(name.get());
    if (!m) {
      // Secure boot refuses module files without an error; the dependant
      // still has to say why it cannot be linked.
      if (vorn_errno == VORN_ERR_NONE)
        return vorn_error(VORN_ERR_ACCESS_DENIED, N_("module `%s' cannot be loaded"), name.get());
      return vorn_errno;
    }
    vorn_dl_ref(m);
    dep->mod = m;
    dep->next = mod->dep;
    mod->dep = dep.release();
    off += n + 1;
  }
  return VORN_ERR_NONE;
}

vorn_dl_segment_t find_segment(vorn_dl_t mod, unsigned index) {
  for (vorn_dl_segment_t seg = mod->segment; seg; seg = seg->next)
    if (seg->section == index)
      return seg;
  return nullptr;
}

vorn_err_t section_align(const elf_shdr *s, uint64_t *align) {
  uint64_t a = s->addralign;
  if (a == 0)
    a = 1;
  if (a & (a - 1))
    return vorn_error(VORN_ERR_BAD_MODULE, N_("invalid section alignment 0x%llx"),
                      (unsigned long long)a);
  *align = a;
  return VORN_ERR_NONE;
}

bool align_up(uint64_t v, uint64_t align, uint64_t *r) {
  uint64_t t;
  if (!vorn::add_ok(v, align - 1, &t))
    return false;
  *r = t & ~(align - 1);
  return true;
}

// Lays the sections out in one block and copies the allocated ones into it.
vorn_err_t load_segments(vorn_dl_t mod, const module_file &mf) {
  uint64_t tsize = 0, talign = 1;
  for (unsigned i = 0; i < mf.shnum; i++) {
    const elf_shdr *s = mf.section(i);
    uint64_t align;
    VORN_TRY(section_align(s, &align));
    if (!align_up(tsize, align, &tsize) || !vorn::add_ok<uint64_t>(tsize, s->size, &tsize) ||
        tsize > (vorn_size_t)-1)
      return vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    if (align > talign)
      talign = align;
  }
  // An empty module still gets a block, so that a null base always means failure.
  mod->base = vorn_memalign(talign, tsize ? tsize : 1);
  if (!mod->base)
    return vorn_errno;
  mod->size = tsize;

  // Placement follows the layout rule over a subset of the sections and from
  // an address aligned to the largest alignment, so it stays inside the block.
  uint64_t off = 0;
  for (unsigned i = 0; i < mf.shnum; i++) {
    const elf_shdr *s = mf.section(i);
    if (!(s->flags & SHF_ALLOC))
      continue;
    vorn_dl_segment_t seg = (vorn_dl_segment_t)vorn_zalloc(sizeof(*seg));
    if (!seg)
      return vorn_errno;
    if (s->size) {
      uint64_t align;
      VORN_TRY(section_align(s, &align));
      if (!align_up(off, align, &off) || !vorn::range_ok(off, s->size, tsize)) {
        vorn_free(seg);
        return vorn_error(VORN_ERR_BUG, N_("module section outside its block"));
      }
      uint8_t *addr = (uint8_t *)mod->base + off;
      if (s->type == SHT_PROGBITS)
        memcpy(addr, mf.contents(s).data(), s->size);
      else if (s->type == SHT_NOBITS)
        vorn_memset(addr, 0, s->size);
      seg->addr = addr;
      off += s->size;
    }
    seg->size = s->size;
    seg->section = i;
    seg->next = mod->segment;
    mod->segment = seg;
  }
  return VORN_ERR_NONE;
}

// The symbol table and the linked values of its entries (kept apart from the
// file so that the image itself is never written to).
struct symbols {
  const elf_shdr *sec = nullptr;
  unsigned index = 0;  // of the symbol table section
  unsigned strsec = 0;
  vorn::bytes entries;
  uint64_t entsize = 0;
  uint64_t count = 0;
  vorn::heap_ptr<uint64_t> values;
  // Non-zero for symbols with an address in memory; zero for those of
  // sections that were not loaded (debug information, say), which nothing
  // loaded may be relocated against.
  vorn::heap_ptr<uint8_t> placed;

  const elf_sym *sym(uint64_t i) const { return entries.at<elf_sym>(i * entsize); }
};

void *lookup_for_link(const char *name) {
  dl_symbol *s = symbol_find(name);
  if (s)
    return s->addr;
#ifdef VORN_HOSTED
  // Instrumented test builds of modules call into the sanitizer runtime, which
  // only the hosted runner can find.
  if (vorn_hosted_resolve_fallback)
    return vorn_hosted_resolve_fallback(name);
#endif
  return nullptr;
}

// The segment that a defined symbol's address is taken from, after the
// loader's rules: its section index names a section (not one of the reserved
// indices; absolute symbols have none), the symbol lies inside that section,
// a global symbol's section was loaded (other modules will use the address),
// and a function lies inside a loaded executable section, so that neither
// init nor fini nor any exported function can point into the file image,
// into data or past the module's memory. *seg stays null for a local symbol
// of a section that was not loaded.
vorn_err_t defined_symbol_segment(vorn_dl_t mod, const module_file &mf, const elf_sym *sym,
                                  const char *name, unsigned type, unsigned bind,
                                  vorn_dl_segment_t *seg) {
  *seg = nullptr;
  uint16_t shndx = sym->shndx;
  if (shndx == SHN_ABS && type != STT_FUNC)
    return VORN_ERR_NONE;
  if (shndx == SHN_UNDEF || shndx >= SHN_LORESERVE || shndx >= mf.shnum)
    return vorn_error(VORN_ERR_BAD_MODULE, N_("symbol `%s' has an invalid section index 0x%x"),
                      name, (unsigned)shndx);
  *seg = find_segment(mod, shndx);
  if (!*seg) {
    if (type == STT_FUNC || bind != 0)
      return vorn_error(VORN_ERR_BAD_MODULE, N_("symbol `%s' is in a section that is not loaded"),
                        name);
    return VORN_ERR_NONE;
  }
  if (type == STT_FUNC) {
    if (!(mf.section(shndx)->flags & SHF_EXECINSTR))
      return vorn_error(VORN_ERR_BAD_MODULE, N_("function `%s' is not in an executable section"),
                        name);
    if (sym->value >= (*seg)->size)
      return vorn_error(VORN_ERR_BAD_MODULE, N_("symbol `%s' lies outside its section"), name);
  } else if (sym->value > (*seg)->size) {
    // A data symbol may mark the end of its section.
    return vorn_error(VORN_ERR_BAD_MODULE, N_("symbol `%s' lies outside its section"), name);
  }
  return VORN_ERR_NONE;
}

vorn_err_t resolve_symbols(vorn_dl_t mod, const module_file &mf, unsigned symtab_index,
                           symbols &st) {
  if (!symtab_index)
    return VORN_ERR_NONE;
  st.sec = mf.section(symtab_index);
  st.index = symtab_index;

  st.entsize = st.sec->entsize;
  if (st.entsize < sizeof(elf_sym))
    return vorn_error(VORN_ERR_BAD_MODULE, N_("invalid symbol table entry size %llu"),
                      (unsigned long long)st.entsize);
  st.strsec = st.sec->link;
  st.entries = mf.contents(st.sec);
  if (st.entries.size() % st.entsize)
    return vorn_error(VORN_ERR_BAD_MODULE, N_("symbol table ends inside an entry"));
  st.count = st.entries.size() / st.entsize;
  mod->symtab = (void *)st.entries.data();
  mod->symsize = st.entsize;
  st.values.reset(vorn::zalloc_array<uint64_t>(st.count ? st.count : 1));
  if (!st.values)
    return vorn_errno;
  st.placed.reset(vorn::zalloc_array<uint8_t>(st.count ? st.count : 1));
  if (!st.placed)
    return vorn_errno;

  for (uint64_t i = 0; i < st.count; i++) {
    const elf_sym *sym = st.sym(i);
    unsigned type = sym->info & 0xf;
    unsigned bind = sym->info >> 4;
    uint64_t value = sym->value;
    const char *name = "";
    if (sym->name) {
      name = mf.string_at(st.strsec, sym->name);
      if (!name)
        return vorn_error(VORN_ERR_BAD_MODULE, N_("symbol name outside the string table"));
    }

    bool placed = true;
    vorn_dl_segment_t seg;
    switch (type) {
      case STT_SECTION:
        if (sym->shndx >= mf.shnum)
          return vorn_error(VORN_ERR_BAD_MODULE, N_("symbol `%s' has an invalid section index 0x%x"),
                            name, (unsigned)sym->shndx);
        seg = find_segment(mod, sym->shndx);
        value = seg ? (vorn_addr_t)seg->addr : 0;
        placed = seg != nullptr;
        break;
      case STT_NOTYPE:
      case STT_OBJECT:
        if (sym->shndx == SHN_UNDEF) {
          // The null symbol (and any other without a name) stands for 0.
          value = 0;
          if (!*name)
            break;
          // Whether the target is a function does not change how x86-64
          // relocations are applied, so only the address is kept.
          void *addr = lookup_for_link(name);
          if (!addr)
            return vorn_error(VORN_ERR_BAD_MODULE, N_("symbol `%s' not found"), name);
          value = (vorn_addr_t)addr;
        } else {
          VORN_TRY(defined_symbol_segment(mod, mf, sym, name, type, bind, &seg));
          if (seg)
            value += (vorn_addr_t)seg->addr;
          else
            placed = sym->shndx == SHN_ABS;
          if (bind != 0)
            VORN_TRY(vorn_dl_register_symbol(name, (void *)value, 0, mod));
        }
        break;
      case STT_FUNC:
        VORN_TRY(defined_symbol_segment(mod, mf, sym, name, type, bind, &seg));
        value += (vorn_addr_t)seg->addr;
        if (bind != 0)
          VORN_TRY(vorn_dl_register_symbol(name, (void *)value, 1, mod));
        if (vorn_strcmp(name, "vorn_mod_init") == 0)
          mod->init = (void (*)(vorn_dl_t))value;
        else if (vorn_strcmp(name, "vorn_mod_fini") == 0)
          mod->fini = (void (*)(void))value;
        break;
      case STT_FILE:
        value = 0;
        placed = false;
        break;
      default:
        return vorn_error(VORN_ERR_BAD_MODULE, N_("unknown symbol type `%d'"), (int)type);
    }
    st.values[i] = value;
    st.placed[i] = placed;
  }
  return VORN_ERR_NONE;
}

vorn_err_t relocate_section(const module_file &mf, const elf_shdr *rs, vorn_dl_segment_t seg,
                            const symbols &st) {
  bool rela = rs->type == SHT_RELA;
  uint64_t entsize = rs->entsize;
  if (entsize < (rela ? sizeof(elf_rela) : sizeof(elf_rel)))
    return vorn_error(VORN_ERR_BAD_MODULE, N_("invalid relocation entry size %llu"),
                      (unsigned long long)entsize);
  vorn::bytes entries = mf.contents(rs);
  // A partial entry at the end would leave its field unrelocated.
  if (entries.size() % entsize)
    return vorn_error(VORN_ERR_BAD_MODULE, N_("relocation section ends inside an entry"));
  uint64_t count = entries.size() / entsize;
  for (uint64_t i = 0; i < count; i++) {
    uint64_t offset, info;
    int64_t addend = 0;
    if (rela) {
      const elf_rela *r = entries.at<elf_rela>(i * entsize);
      offset = r->offset;
      info = r->info;
      addend = (int64_t)r->addend.get();
    } else {
      const elf_rel *r = entries.at<elf_rel>(i * entsize);
      offset = r->offset;
      info = r->info;
    }
    uint64_t symidx = info >> 32;
    if (symidx >= st.count)
      return vorn_error(VORN_ERR_BAD_MODULE, N_("relocation symbol index %llu out of range"),
                        (unsigned long long)symidx);
    if (!st.placed[symidx])
      return vorn_error(VORN_ERR_BAD_MODULE,
                        N_("relocation against symbol %llu, which has no address"),
                        (unsigned long long)symidx);
    VORN_TRY(vorn_arch_dl_relocate((uint8_t *)seg->addr, seg->size, offset,
                                   (uint32_t)(info & 0xffffffff), st.values[symidx], addend));
  }
  return VORN_ERR_NONE;
}

vorn_err_t relocate(vorn_dl_t mod, const module_file &mf, const symbols &st) {
  for (unsigned i = 0; i < mf.shnum; i++) {
    const elf_shdr *s = mf.section(i);
    if (s->type != SHT_RELA && s->type != SHT_REL)
      continue;
    vorn_dl_segment_t seg = find_segment(mod, s->info);
    if (!seg)
      continue;
    if (!st.sec)
      return vorn_error(VORN_ERR_BAD_MODULE, N_("relocation without symbol table"));
    if (s->link != st.index)
      return vorn_error(VORN_ERR_BAD_MODULE,
                        N_("relocation section %u does not use the symbol table"), i);
    VORN_TRY(relocate_section(mf, s, seg, st));
  }
  return VORN_ERR_NONE;
}

vorn_dl_segment_t find_named_segment(vorn_dl_t mod, const module_file &mf, const char *name) {
  for (vorn_dl_segment_t seg = mod->segment; seg; seg = seg->next) {
    const char *n = mf.section_name(seg->section);
    if (n && vorn_strcmp(n, name) == 0)
      return seg;
  }
  return nullptr;
}

void print_gdb_hint(vorn_dl_t mod, const module_file &mf) {
  vorn_dl_segment_t text = find_named_segment(mod, mf, ".text");
  if (!text)
    return;
  vorn_dl_segment_t data = find_named_segment(mod, mf, ".data");
  vorn_qdprintf("gdb", "add-symbol-file \\\n");
  vorn_qdprintf("gdb", "/usr/lib/debug/usr/lib/vorn/%s-%s/%s.debug \\\n", "x86_64", "efi",
                mod->name);
  if (data)
    vorn_qdprintf("gdb", " %p -s .data %p\n", text->addr, data->addr);
  else
    vorn_qdprintf("gdb", "%p\n", text->addr);
}

vorn_err_t link_module(vorn_dl_t mod, const module_file &mf) {
  VORN_TRY(check_license(mf));
  VORN_TRY(read_name(mod, mf));
  unsigned symtab_index;
  VORN_TRY(check_sections(mf, &symtab_index));
  VORN_TRY(resolve_dependencies(mod, mf));
  VORN_TRY(load_segments(mod, mf));

  vorn_dprintf("modules", "Resolving symbols for \"%s\"\n", mod->name);
  symbols st;
  vorn_err_t err = resolve_symbols(mod, mf, symtab_index, st);
  if (err == VORN_ERR_NONE)
    err = relocate(mod, mf, st);
  mod->symtab = nullptr;
  mod->symsize = 0;
  VORN_TRY(err);

  vorn_dprintf("modules", "flushing 0x%lx bytes at %p\n", (unsigned long)mod->size, mod->base);
  vorn_dprintf("modules", "module name: %s\n", mod->name);
  vorn_dprintf("modules", "init function: %p\n", (void *)mod->init);
  print_gdb_hint(mod, mf);

  if (vorn_dl_get(mod->name))
    return vorn_error(VORN_ERR_BAD_MODULE, N_("`%s' is already loaded"), mod->name);
  return VORN_ERR_NONE;
}

// Undoes a partial link: drops the references taken on dependencies (which
// unloads those that were loaded only for this module) and frees everything,
// keeping the error that stopped the link.
void discard_module(vorn_dl_t mod) {
  vorn::error_guard keep;
  mod->fini = nullptr;
  vorn_dl_unref(mod);
  vorn_dl_unload(mod);
}

// Whether a listed module other than mod names mod among its dependencies.
// A dependant is taken off the list before its dependencies are unloaded.
bool has_dependants(vorn_dl_t mod) {
  for (vorn_dl_t m = vorn_dl_head; m; m = m->next)
    if (m != mod && vorn_dl_depends_on(m, mod))
      return true;
  return false;
}

void remove_from_list(vorn_dl_t mod) {
  for (vorn_dl_t *link = &vorn_dl_head; *link; link = &(*link)->next)
    if (*link == mod) {
      *link = mod->next;
      break;
    }
  mod->next = nullptr;
}

}  // namespace

vorn_err_t vorn_dl_register_symbol(const char *name, void *addr, int isfunc, vorn_dl_t mod) {
  dl_symbol *s = (dl_symbol *)vorn_malloc(sizeof(*s));
  if (!s)
    return vorn_errno;
  if (mod) {
    // Module names live in the module file, which may be freed after linking.
    s->name = vorn_strdup(name);
    if (!s->name) {
      vorn_free(s);
      return vorn_errno;
    }
  } else {
    s->name = name;
  }
  s->addr = addr;
  s->isfunc = isfunc;
  s->mod = mod;
  unsigned h = symbol_hash(name);
  s->next = symtab[h];
  symtab[h] = s;
  return VORN_ERR_NONE;
}

void *vorn_resolve_symbol(const char *name) {
  dl_symbol *s = symbol_find(name);
  return s ? s->addr : nullptr;
}

const char *vorn_get_symbol_by_addr(const void *addr, int isfunc) {
  const dl_symbol *best = nullptr;
  bool above = false;
  for (unsigned i = 0; i < SYMTAB_SIZE; i++)
    for (const dl_symbol *s = symtab[i]; s; s = s->next) {
      if ((vorn_addr_t)s->addr > (vorn_addr_t)addr) {
        above = true;
        continue;
      }
      if (!s->isfunc != !isfunc)
        continue;
      if (!best || (vorn_addr_t)s->addr > (vorn_addr_t)best->addr)
        best = s;
    }
  return best && above ? best->name : nullptr;
}

vorn_dl_t vorn_dl_load_core_noinit(void *addr, vorn_size_t size) {
  vorn_dprintf("modules", "module at %p, size 0x%lx\n", addr, (unsigned long)size);
  module_file mf;
  if (check_header(mf, addr, size) != VORN_ERR_NONE)
    return nullptr;

  vorn_dl_t mod = (vorn_dl_t)vorn_zalloc(sizeof(*mod));
  if (!mod)
    return nullptr;
  mod->ref_count = 1;
  vorn_dprintf("modules", "relocating to %p\n", (void *)mod);

  if (link_module(mod, mf) != VORN_ERR_NONE) {
    discard_module(mod);
    return nullptr;
  }
  return mod;
}

vorn_dl_t vorn_dl_load_core(void *addr, vorn_size_t size) {
  vorn_dl_t mod = vorn_dl_load_core_noinit(addr, size);
  if (!mod)
    return nullptr;
  if (mod->init)
    mod->init(mod);
  mod->next = vorn_dl_head;
  vorn_dl_head = mod;
  return mod;
}

vorn_dl_t vorn_dl_load_file(const char *filename) {
  // Under secure boot only the modules signed into the image may run.
  if (vorn_efi_secure_boot())
    return nullptr;

  vorn::unique_file file(vorn_file_open(filename, VORN_FILE_TYPE_MODULE));
  if (!file)
    return nullptr;
  vorn_off_t fsize = vorn_file_size(file.get());
  if (fsize > (vorn_off_t)((vorn_size_t)-1 >> 1)) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return nullptr;
  }
  vorn_size_t size = (vorn_size_t)fsize;
  vorn::heap_ptr<uint8_t> core((uint8_t *)vorn_malloc(size ? size : 1));
  if (!core)
    return nullptr;
  vorn_ssize_t got = vorn_file_read(file.get(), core.get(), size);
  if (got < 0)
    return nullptr;
  if ((vorn_size_t)got != size) {
    vorn_set_error(VORN_ERR_FILE_READ_ERROR, N_("premature end of file %s"), filename);
    return nullptr;
  }
  file.reset();

  vorn_dl_t mod = vorn_dl_load_core(core.get(), size);
  if (!mod)
    return nullptr;
  // Nobody holds the new module yet: the caller or a dependant takes a reference.
  mod->ref_count--;
  return mod;
}

vorn_dl_t vorn_dl_load(const char *name) {
  vorn_dl_t mod = vorn_dl_get(name);
  if (mod)
    return mod;

  const char *prefix = vorn_env_get("prefix");
  if (!prefix) {
    vorn_set_error(VORN_ERR_FILE_NOT_FOUND, N_("variable `%s' isn't set"), "prefix");
    return nullptr;
  }
  for (loading_name *l = loading_top; l; l = l->up)
    if (vorn_strcmp(l->name, name) == 0) {
      vorn_set_error(VORN_ERR_BAD_MODULE, N_("module `%s' depends on itself"), name);
      return nullptr;
    }
  if (loading_depth >= MAX_LOAD_DEPTH) {
    vorn_set_error(VORN_ERR_BAD_MODULE, N_("module dependencies nested too deeply at `%s'"), name);
    return nullptr;
  }

  vorn::heap_ptr<char> path(vorn_xasprintf("%s/x86_64-efi/%s.mod", prefix, name));
  if (!path)
    return nullptr;
  loading_name self = {name, loading_top};
  loading_top = &self;
  loading_depth++;
  mod = vorn_dl_load_file(path.get());
  loading_depth--;
  loading_top = self.up;
  if (!mod)
    return nullptr;
  if (vorn_strcmp(mod->name, name) != 0)
    vorn_set_error(VORN_ERR_BAD_MODULE, N_("mismatched names"));
  return mod;
}

int vorn_dl_ref(vorn_dl_t mod) {
  if (!mod)
    return 0;
  for (vorn_dl_dep_t dep = mod->dep; dep; dep = dep->next)
    vorn_dl_ref(dep->mod);
  return ++mod->ref_count;
}

int vorn_dl_unref(vorn_dl_t mod) {
  if (!mod)
    return 0;
  for (vorn_dl_dep_t dep = mod->dep; dep; dep = dep->next)
    vorn_dl_unref(dep->mod);
  return --mod->ref_count;
}

int vorn_dl_unload(vorn_dl_t mod) {
  // A module whose dependants are still loaded stays, whatever its count
  // says: their code and records point into it.
  if (!mod || mod->ref_count > 0 || has_dependants(mod))
    return 0;
  if (mod->fini)
    mod->fini();
  remove_from_list(mod);
  unregister_symbols(mod);
  vorn_dl_dep_t dep, next;
  for (dep = mod->dep; dep; dep = next) {
    next = dep->next;
    vorn_dl_unload(dep->mod);
    vorn_free(dep);
  }
  vorn_dl_segment_t seg, snext;
  for (seg = mod->segment; seg; seg = snext) {
    snext = seg->next;
    vorn_free(seg);
  }
  vorn_free(mod->base);
  vorn_free(mod->name);
  vorn_free(mod);
  return 1;
}
