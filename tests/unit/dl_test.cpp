// SPDX-License-Identifier: GPL-3.0-or-later
// The module loader on real module files: the small test modules of
// tests/unit/mods (built into testmods/), modules of the firmware set, damaged
// copies made here, and module files read from a FAT volume through the prefix.

#include <gtest/gtest.h>

#include <elf.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"
#include "kern/kern.h"

#include <vorn/command.h>
#include <vorn/dl.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

namespace {

using vorn_test::bytes_t;
using vorn_test::read_host;

// Module paths are built below this directory: testmods/ for the small test modules and
// x86_64-efi/ for the firmware set. Without VORN_BUILD_DIR the tests must be started from the
// build directory itself.
std::string build_dir() {
  const char *d = getenv("VORN_BUILD_DIR");
  return d ? d : ".";
}

bool host_exists(const std::string &path) { return access(path.c_str(), R_OK) == 0; }

// EXPECT is used because the function returns a value, and gtest's ASSERT macros work only in
// functions returning void. After a failed read the caller therefore goes on with an empty vector.
bytes_t test_module(const char *name) {
  bytes_t b = read_host(build_dir() + "/testmods/" + name + ".mod");
  EXPECT_FALSE(b.empty()) << "test module " << name << " not built";
  return b;
}

// Free heap bytes, from the region free rings: equal before and after an
// operation that released everything it took. The disk cache is emptied
// first, since file reads fill it. The heap keeps free headers poisoned in
// sanitizer builds, so this walk is not instrumented.
__attribute__((no_sanitize("address"))) uint64_t free_cells() {
  uint64_t total = 0;
  for (vorn_mm_region_t r = vorn_mm_base; r; r = r->next) {
    // A region whose first header is missing or does not carry the free magic adds nothing to the
    // total. Following next from such a header would walk something other than the free ring.
    vorn_mm_header_t first = r->first;
    if (!first || first->magic != VORN_MM_FREE_MAGIC)
      continue;
    vorn_mm_header_t p = first;
    // The ring is circular, so the first header is counted before the comparison with it ends the
    // walk. A ring of one block points back to itself and is counted exactly once.
    do {
      total += p->size;
      p = p->next;
    } while (p && p != first);
  }
  return total;
}
// The sizes in the free headers are in units of VORN_MM_ALIGN, hence the multiplication. Only the
// total is compared, so free space split differently but adding up to the same sum counts as
// unchanged.
uint64_t heap_free() {
  vorn_disk_cache_invalidate_all();
  return free_cells() * VORN_MM_ALIGN;
}

// The test modules append to this variable: "+base" when dltest_base is initialised and "-base"
// when it is finalised. The string thus records both which hooks ran and their order, and an unset
// variable reads as "nothing ran".
std::string log_text() {
  const char *l = vorn_env_get("dltest_log");
  return l ? l : "";
}

// Copies the global message buffer, so the result can be searched with find and does not change
// when a later error overwrites the buffer.
std::string errmsg() { return vorn_errmsg; }

// Edits of a module file in place, by section and symbol name.
struct elf_edit {
  // A reference, so edits land in the caller's vector. The pointers returned by the methods below
  // point into it and become invalid if the vector is resized.
  bytes_t &b;
  Elf64_Ehdr *eh() { return (Elf64_Ehdr *)b.data(); }
  // Steps by sizeof(Elf64_Shdr) and ignores e_shentsize, and nothing here is bounds-checked. Look
  // sections up while the headers are still intact, before damaging the fields used for the
  // lookup.
  Elf64_Shdr *sh(unsigned i) { return (Elf64_Shdr *)(b.data() + eh()->e_shoff) + i; }
  const char *secname(unsigned i) {
    return (const char *)b.data() + sh(eh()->e_shstrndx)->sh_offset + sh(i)->sh_name;
  }
  // On a miss this records a non-fatal failure and returns 0, the index of the ELF null section,
  // so the caller keeps running with a valid index although the test has already failed.
  unsigned find(const char *name) {
    for (unsigned i = 0; i < eh()->e_shnum; i++)
      if (strcmp(secname(i), name) == 0)
        return i;
    ADD_FAILURE() << "no section " << name;
    return 0;
  }
  unsigned find_type(uint32_t type) {
    for (unsigned i = 0; i < eh()->e_shnum; i++)
      if (sh(i)->sh_type == type)
        return i;
    ADD_FAILURE() << "no section of type " << type;
    return 0;
  }
  // Meaningful only for sections that have bytes in the file. For a section such as .bss,
  // sh_offset does not lead to data of its own.
  uint8_t *contents(unsigned i) { return b.data() + sh(i)->sh_offset; }
  // Names are resolved through the string table that the symbol table's sh_link selects, not
  // through the section name table used by secname.
  Elf64_Sym *sym(const char *name) {
    unsigned st = find_type(SHT_SYMTAB);
    Elf64_Shdr *s = sh(st);
    const char *strs = (const char *)b.data() + sh(s->sh_link)->sh_offset;
    for (uint64_t i = 0; i < s->sh_size / sizeof(Elf64_Sym); i++) {
      Elf64_Sym *y = (Elf64_Sym *)contents(st) + i;
      if (strcmp(strs + y->st_name, name) == 0)
        return y;
    }
    ADD_FAILURE() << "no symbol " << name;
    return nullptr;
  }
  // The first relocation that applies to the named section.
  Elf64_Rela *rela_for(const char *target) {
    // In a relocation section sh_info holds the index of the section being patched, which is how
    // the target is matched. Empty relocation sections are skipped so that the returned pointer
    // refers to a real entry.
    unsigned t = find(target);
    for (unsigned i = 0; i < eh()->e_shnum; i++)
      if (sh(i)->sh_type == SHT_RELA && sh(i)->sh_info == t && sh(i)->sh_size)
        return (Elf64_Rela *)contents(i);
    ADD_FAILURE() << "no relocations for " << target;
    return nullptr;
  }
  // Overwrites a NUL-terminated string somewhere in the file with one of the same length.
  void replace_string(const char *from, const char *to) {
    size_t n = strlen(from);
    // The lengths must match because other tables refer to strings by offset; a longer or shorter
    // name would shift whatever follows it.
    ASSERT_EQ(n, strlen(to));
    // The comparison covers n + 1 bytes, so the terminating NUL must match too and a longer name
    // with the same beginning is passed over. The byte before must be NUL, so the tail of a longer
    // string does not match either. The bound i + n < size keeps that extra byte inside the file.
    for (size_t i = 0; i + n < b.size(); i++)
      if (memcmp(&b[i], from, n + 1) == 0 && (i == 0 || b[i - 1] == 0)) {
        memcpy(&b[i], to, n);
        return;
      }
    ADD_FAILURE() << "string " << from << " not in the file";
  }
  void set_contents(const char *section, const std::string &text) {
    unsigned i = find(section);
    // The section keeps its size, so the new text has to fit into the space already there.
    ASSERT_LE(text.size(), sh(i)->sh_size);
    // Clearing the whole section first removes the end of the old text when the new one is
    // shorter. The copy goes by size(), so NULs inside the text are kept.
    memset(contents(i), 0, sh(i)->sh_size);
    memcpy(contents(i), text.data(), text.size());
  }
};

// The machine: a FAT volume holding module folders for the prefix tests, and
// only the storage modules initialised (the modules loaded here register the
// rest themselves).
class DlTest : public ::testing::Test {
 protected:
  // Builds the FAT image on the host and then boots with it as a disk. The damaged files must be
  // written before the shell command runs, because mcopy picks them up from the scratch directory
  // by relative name.
  static void SetUpTestSuite() {
    // gtest runs the suite set-up again when tests are repeated with --gtest_repeat; the flag
    // keeps the image from being built and the machine from being booted a second time.
    static bool booted;
    if (booted)
      return;
    booted = true;
    std::string dir = vorn_test::scratch_dir(), img = dir + "/mods.img";
    std::string mods = build_dir() + "/testmods/";
    auto write = [&](const std::string &name, const bytes_t &b) {
      vorn_test::write_host(dir + "/" + name, b);
    };
    bytes_t user = test_module("dltest_user");
    bytes_t self = user;
    // The module now names itself as its dependency. The explicit length 12 is the 11 letters plus
    // the NUL; without it the std::string constructor would stop before the NUL.
    elf_edit{self}.set_contents(".moddeps", std::string("dltest_user\0", 12));
    write("self.mod", self);
    bytes_t bad = user;
    {
      elf_edit e{bad};
      Elf64_Rela *r = e.rela_for(".text");
      // Only the type of the first .text relocation changes, its symbol stays. The file passes the
      // earlier checks and fails while relocating, by which time its dependency has been loaded.
      r->r_info = ELF64_R_INFO(ELF64_R_SYM(r->r_info), 0x99);
    }
    write("baduser.mod", bad);
    // 200 bytes keep the 64-byte ELF header whole but lose the section table, so the load gets
    // past the header size check and stops at the section bounds.
    write("truncated.mod", bytes_t(user.begin(), user.begin() + 200));
    // Three prefixes are prepared. mods holds the good modules, dltest_base again under the name
    // renamed.mod, and two damaged files; loop holds the self-dependent module under the name
    // dltest_user.mod; missing holds dltest_user without its base. With "set -e" the first failing
    // step fails the whole command.
    std::string cmd =
        "set -e; cd " + dir + "; mkfs.vfat -C " + img + " 8192 >/dev/null; " +
        "mmd -i " + img + " ::mods ::mods/x86_64-efi ::loop ::loop/x86_64-efi ::missing "
        "::missing/x86_64-efi; " +
        "mcopy -i " + img + " " + mods + "dltest_base.mod " + mods + "dltest_user.mod " + mods +
        "dltest_shadow.mod ::mods/x86_64-efi/; " +
        "mcopy -i " + img + " " + mods + "dltest_base.mod ::mods/x86_64-efi/renamed.mod; " +
        "mcopy -i " + img + " truncated.mod baduser.mod ::mods/x86_64-efi/; " +
        "mcopy -i " + img + " self.mod ::loop/x86_64-efi/dltest_user.mod; " +
        "mcopy -i " + img + " " + mods + "dltest_user.mod ::missing/x86_64-efi/";
    ASSERT_TRUE(vorn_test::sh(cmd)) << cmd;

    vorn_test::machine_options o;
    o.disks = {img};
    o.init_all_modules = false;
    vorn_test::boot(o);
    vorn_test::init_module("fat");
  }

  // Remembers the list head and clears what an earlier test may have left. The message buffer is
  // emptied as well as the error code, so a stale message cannot satisfy a text check.
  void SetUp() override {
    head_ = vorn_dl_head;
    vorn_env_unset("dltest_log");
    vorn_env_unset("dltest_seen");
    vorn_env_unset("prefix");
    vorn_errno = VORN_ERR_NONE;
    vorn_errmsg[0] = 0;
  }
  void TearDown() override {
    // New modules go to the front of the list, so an unchanged head means that what the test
    // loaded has been unloaded again.
    EXPECT_EQ(vorn_dl_head, head_) << "a test left modules loaded";
    // Repeated here because a failed ASSERT returns from the debug test before it reaches its own
    // unset, which would leave debug output on for the tests that follow.
    vorn_env_unset("debug");
  }

  // Drops one reference and unloads the module when nothing holds it any more,
  // as the rmmod command does.
  static void release(vorn_dl_t mod) {
    // Expects a reference to drop. A module loaded from memory starts with ref_count 1 and can be
    // passed directly; one loaded by name starts at 0 and needs vorn_dl_ref first. The pointer
    // must not be used after the module has been unloaded.
    vorn_dl_unref(mod);
    if (mod->ref_count < 1) {
      EXPECT_EQ(vorn_dl_unload(mod), 1);
    }
  }
  // Looks the function up on each call, so it reaches whichever definition is current at that
  // moment. The -1 for a missing symbol differs from the results the tests expect.
  static int call(const char *symbol) {
    void *f = vorn_resolve_symbol(symbol);
    EXPECT_NE(f, nullptr) << symbol;
    return f ? ((int (*)(void))f)() : -1;
  }

  vorn_dl_t head_ = nullptr;
};

// ---- linking and running --------------------------------------------------

TEST_F(DlTest, LinksModuleExportsSymbolsAndRunsInit) {
  bytes_t base = test_module("dltest_base");
  vorn_dl_t mod = vorn_dl_load_core(base.data(), base.size());
  ASSERT_NE(mod, nullptr) << errmsg();
  EXPECT_STREQ(mod->name, "dltest_base");
  // The load itself leaves one reference, which is why the unload further down is refused until
  // release has dropped it.
  EXPECT_EQ(mod->ref_count, 1);
  EXPECT_EQ(vorn_dl_head, mod);
  EXPECT_NE(mod->init, nullptr);
  EXPECT_NE(mod->fini, nullptr);
  EXPECT_EQ(mod->symtab, nullptr) << "the symbol table is only valid while linking";
  EXPECT_EQ(log_text(), "+base");

  // Data and bss relocated: the initialiser raised the exported counter.
  int *counter = (int *)vorn_resolve_symbol("vorn_dltest_counter");
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(*counter, 42);
  // The function returns 3 and then 4, so its state lives in the module's own data and survives
  // between calls. A fresh load starts again at 3, which other tests rely on.
  EXPECT_EQ(call("vorn_dltest_base_value"), 3);
  EXPECT_EQ(call("vorn_dltest_base_value"), 4);

  // Every symbol lies inside one of the module's segments.
  void *fn = vorn_resolve_symbol("vorn_dltest_base_value");
  // Segments are half-open ranges: an address equal to addr + size is already outside.
  bool inside = false;
  for (vorn_dl_segment_t s = mod->segment; s; s = s->next)
    inside |= (uint8_t *)fn >= (uint8_t *)s->addr && (uint8_t *)fn < (uint8_t *)s->addr + s->size;
  EXPECT_TRUE(inside);
  EXPECT_STREQ(vorn_get_symbol_by_addr(fn, 1), "vorn_dltest_base_value");
  // One byte into the function still yields its name, so the lookup accepts addresses inside a
  // symbol and not just its start. The second argument is 1 for the function and 0 for the
  // variable below.
  EXPECT_STREQ(vorn_get_symbol_by_addr((uint8_t *)fn + 1, 1), "vorn_dltest_base_value");
  EXPECT_STREQ(vorn_get_symbol_by_addr(counter, 0), "vorn_dltest_counter");

  // A refused unload returns 0 and changes nothing: the module stays at the head of the list and
  // its finaliser has not run.
  EXPECT_EQ(vorn_dl_unload(mod), 0) << "a module with ref_count 1 stays";
  EXPECT_EQ(vorn_dl_head, mod);
  release(mod);
  EXPECT_EQ(log_text(), "+base-base");
  EXPECT_EQ(vorn_resolve_symbol("vorn_dltest_base_value"), nullptr);
  EXPECT_EQ(vorn_resolve_symbol("vorn_dltest_counter"), nullptr);
}

// Modules of the firmware set, if they are built: linked, their command run
// from the module's code, and gone again after unloading.
TEST_F(DlTest, RealModulesRegisterAndUnregisterTheirCommands) {
  // A null line means the command is checked for registration but not run.
  struct {
    const char *module, *command, *line;
  } cases[] = {{"version", "version", "version"}, {"increment", "increment", nullptr}};
  int tried = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.module);
    std::string path = build_dir() + "/x86_64-efi/" + c.module + ".mod";
    if (!host_exists(path))
      continue;
    tried++;
    bytes_t file = read_host(path);
    ASSERT_EQ(vorn_command_find(c.command), nullptr) << "the static copy must not be initialised";
    vorn_dl_t mod = vorn_dl_load_core(file.data(), file.size());
    ASSERT_NE(mod, nullptr) << errmsg();
    EXPECT_STREQ(mod->name, c.module);
    ASSERT_NE(vorn_command_find(c.command), nullptr);
    if (c.line) {
      // Discards earlier output, so the non-empty check below can only be met by the command
      // itself.
      vorn_test::take_output();
      EXPECT_EQ(vorn_test::run(c.line), VORN_ERR_NONE) << errmsg();
      EXPECT_NE(vorn_test::take_output(), "");
    }
    release(mod);
    EXPECT_EQ(vorn_command_find(c.command), nullptr);
  }
  // One built module is enough for the test to count; it is skipped only when neither file exists.
  if (!tried)
    GTEST_SKIP() << "no firmware modules built";
}

TEST_F(DlTest, DebugLinesForModulesAndDebugger) {
  bytes_t base = test_module("dltest_base");
  ASSERT_EQ(vorn_env_set("debug", "modules,gdb"), VORN_ERR_NONE);
  vorn_test::take_output();
  vorn_dl_t mod = vorn_dl_load_core(base.data(), base.size());
  ASSERT_NE(mod, nullptr) << errmsg();
  vorn_env_unset("debug");
  std::string out = vorn_test::take_output();
  EXPECT_NE(out.find("module name: dltest_base\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Resolving symbols for \"dltest_base\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("add-symbol-file \\\n/usr/lib/debug/usr/lib/vorn/x86_64-efi/dltest_base.debug \\\n"),
            std::string::npos)
      << out;
  release(mod);
}

// ---- dependencies, references, unloading -----------------------------------

TEST_F(DlTest, DependencyReferencesAndUnloadOrder) {
  bytes_t base = test_module("dltest_base"), user = test_module("dltest_user");
  vorn_dl_t b = vorn_dl_load_core(base.data(), base.size());
  ASSERT_NE(b, nullptr) << errmsg();
  vorn_dl_t u = vorn_dl_load_core(user.data(), user.size());
  ASSERT_NE(u, nullptr) << errmsg();
  EXPECT_EQ(vorn_dl_head, u);
  EXPECT_EQ(u->next, b);
  ASSERT_NE(u->dep, nullptr);
  EXPECT_EQ(u->dep->mod, b);
  EXPECT_EQ(u->dep->next, nullptr);
  // One reference from the base's own load and one taken when dltest_user was linked against it.
  EXPECT_EQ(b->ref_count, 2);
  // Written by the user's initialiser: 3 from its first call into the base, 42 from the exported
  // counter and 100 from the shadowed function.
  EXPECT_STREQ(vorn_env_get("dltest_seen"), "3 42 100");

  // References go down the dependency chain.
  EXPECT_EQ(vorn_dl_ref(u), 2);
  EXPECT_EQ(b->ref_count, 3);
  EXPECT_EQ(vorn_dl_unref(u), 1);
  EXPECT_EQ(b->ref_count, 2);
  EXPECT_EQ(vorn_dl_ref(nullptr), 0);
  EXPECT_EQ(vorn_dl_unref(nullptr), 0);

  // The user goes first; the base, still held by its own reference, stays.
  release(u);
  EXPECT_EQ(log_text(), "+base+user-user");
  EXPECT_EQ(vorn_dl_head, b);
  EXPECT_EQ(b->ref_count, 1);
  release(b);
  EXPECT_EQ(log_text(), "+base+user-user-base");
}

TEST_F(DlTest, DependencyLoadedForAModuleIsUnloadedWithIt) {
  bytes_t user = test_module("dltest_user");
  ASSERT_EQ(vorn_env_set("prefix", "(hd0)/mods"), VORN_ERR_NONE);
  vorn_dl_t u = vorn_dl_load_core(user.data(), user.size());
  ASSERT_NE(u, nullptr) << errmsg();
  vorn_dl_t b = vorn_dl_get("dltest_base");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->ref_count, 1) << "loaded from a file (0) and held by its dependant";
  release(u);
  EXPECT_EQ(log_text(), "+base+user-user-base");
  EXPECT_EQ(vorn_dl_get("dltest_base"), nullptr);
}

TEST_F(DlTest, LaterDefinitionShadowsEarlierUntilUnloaded) {
  bytes_t base = test_module("dltest_base"), shadow = test_module("dltest_shadow"),
          user = test_module("dltest_user");
  vorn_dl_t b = vorn_dl_load_core(base.data(), base.size());
  ASSERT_NE(b, nullptr) << errmsg();
  EXPECT_EQ(call("vorn_dltest_shadowed"), 100);
  vorn_dl_t s = vorn_dl_load_core(shadow.data(), shadow.size());
  ASSERT_NE(s, nullptr) << errmsg();
  EXPECT_EQ(call("vorn_dltest_shadowed"), 200);

  // A module linked now binds to the newer definition.
  vorn_dl_t u = vorn_dl_load_core(user.data(), user.size());
  ASSERT_NE(u, nullptr) << errmsg();
  // Only the shadowed value differs from the usual "3 42 100"; the other two symbols still come
  // from the base.
  EXPECT_STREQ(vorn_env_get("dltest_seen"), "3 42 200");
  // The user has to go before the shadow module, because its code is bound to the shadow's
  // function, which disappears with release(s).
  release(u);

  release(s);
  EXPECT_EQ(call("vorn_dltest_shadowed"), 100);
  u = vorn_dl_load_core(user.data(), user.size());
  ASSERT_NE(u, nullptr) << errmsg();
  EXPECT_STREQ(vorn_env_get("dltest_seen"), "4 42 100") << "the second call into the base";
  release(u);
  release(b);
}

TEST_F(DlTest, SameModuleTwiceIsAlreadyLoaded) {
  bytes_t base = test_module("dltest_base");
  vorn_dl_t b = vorn_dl_load_core(base.data(), base.size());
  ASSERT_NE(b, nullptr) << errmsg();
  void *fn = vorn_resolve_symbol("vorn_dltest_base_value");
  uint64_t before = heap_free();

  EXPECT_EQ(vorn_dl_load_core(base.data(), base.size()), nullptr);
  EXPECT_EQ(vorn_errno, VORN_ERR_BAD_MODULE);
  EXPECT_NE(errmsg().find("`dltest_base' is already loaded"), std::string::npos) << errmsg();
  EXPECT_EQ(vorn_dl_head, b);
  EXPECT_EQ(vorn_resolve_symbol("vorn_dltest_base_value"), fn) << "the copy's symbols are gone";
  EXPECT_EQ(heap_free(), before);
  EXPECT_EQ(log_text(), "+base");

  // By name the loaded module is returned without reading anything.
  ASSERT_EQ(vorn_env_set("prefix", "(nosuchdisk)/nowhere"), VORN_ERR_NONE);
  vorn_errno = VORN_ERR_NONE;
  EXPECT_EQ(vorn_dl_load("dltest_base"), b);
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
  release(b);
}

// ---- loading files from the prefix ---------------------------------------------

TEST_F(DlTest, LoadByNameFromPrefixWithDependencies) {
  ASSERT_EQ(vorn_env_set("prefix", "(hd0)/mods"), VORN_ERR_NONE);
  vorn_dl_t u = vorn_dl_load("dltest_user");
  ASSERT_NE(u, nullptr) << errmsg();
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE) << errmsg();
  vorn_dl_t b = vorn_dl_get("dltest_base");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(u->ref_count, 0) << "nobody holds a module just loaded from a file";
  EXPECT_EQ(b->ref_count, 1);
  EXPECT_EQ(log_text(), "+base+user");
  EXPECT_EQ(vorn_dl_load("dltest_user"), u);

  // As insmod and rmmod would: take a reference, drop it, unload.
  vorn_dl_ref(u);
  release(u);
  EXPECT_EQ(vorn_dl_get("dltest_user"), nullptr);
  // The reference taken while linking keeps the dependency.
  ASSERT_EQ(vorn_dl_get("dltest_base"), b);
  release(b);
}

TEST_F(DlTest, FileWithAnotherModulesNameIsMismatched) {
  ASSERT_EQ(vorn_env_set("prefix", "(hd0)/mods"), VORN_ERR_NONE);
  vorn_dl_t m = vorn_dl_load("renamed");
  ASSERT_NE(m, nullptr) << errmsg();
  EXPECT_STREQ(m->name, "dltest_base");
  EXPECT_EQ(vorn_errno, VORN_ERR_BAD_MODULE);
  EXPECT_NE(errmsg().find("mismatched names"), std::string::npos) << errmsg();

  // Not found under the requested name, so the file is read again and refused.
  vorn_errno = VORN_ERR_NONE;
  EXPECT_EQ(vorn_dl_load("renamed"), nullptr);
  EXPECT_NE(errmsg().find("`dltest_base' is already loaded"), std::string::npos) << errmsg();
  EXPECT_EQ(vorn_dl_head, m);
  vorn_dl_ref(m);
  release(m);
}

TEST_F(DlTest, LoadFailuresLeaveNothingBehind) {
  struct {
    const char *name, *prefix, *module;
    vorn_err_t code;
    const char *message, *log;
  } cases[] = {
      {"prefix unset", nullptr, "dltest_user", VORN_ERR_FILE_NOT_FOUND,
       "variable `prefix' isn't set", ""},
      {"no such file", "(hd0)/mods", "nosuchmodule", VORN_ERR_FILE_NOT_FOUND, "", ""},
      {"missing dependency", "(hd0)/missing", "dltest_user", VORN_ERR_FILE_NOT_FOUND, "", ""},
      {"truncated file", "(hd0)/mods", "truncated", VORN_ERR_BAD_OS, "ELF sections outside core",
       ""},
      {"module depends on itself", "(hd0)/loop", "dltest_user", VORN_ERR_BAD_MODULE,
       "module `dltest_user' depends on itself", ""},
      // The dependency loaded for it is unloaded again when the dependant fails.
      {"failing module after its dependency", "(hd0)/mods", "baduser",
       VORN_ERR_NOT_IMPLEMENTED_YET, "relocation 0x99 is not implemented yet", "+base-base"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prefix)
      ASSERT_EQ(vorn_env_set("prefix", c.prefix), VORN_ERR_NONE);
    else
      vorn_env_unset("prefix");
    uint64_t before = heap_free();
    vorn_errno = VORN_ERR_NONE;
    EXPECT_EQ(vorn_dl_load(c.module), nullptr);
    EXPECT_EQ(vorn_errno, c.code) << errmsg();
    EXPECT_NE(errmsg().find(c.message), std::string::npos) << errmsg();
    EXPECT_EQ(vorn_dl_head, head_);
    EXPECT_EQ(vorn_resolve_symbol("vorn_dltest_base_value"), nullptr);
    EXPECT_EQ(vorn_dl_get("dltest_base"), nullptr);
    EXPECT_EQ(log_text(), c.log);
    vorn_env_unset("dltest_log");  // the log itself takes heap memory
    EXPECT_EQ(heap_free(), before);
  }
}

// ---- damaged module files ------------------------------------------------------

struct damage {
  // One edit of a good module file and the outcome it should have. The message is searched for as
  // a substring. EdgeCasesThatLoad reuses the type but reads only name and edit.
  const char *name;
  std::function<void(bytes_t &)> edit;
  vorn_err_t code;
  const char *message;
};

TEST_F(DlTest, DamagedFilesAreRefusedAndLeaveNothingRegistered) {
  const bytes_t good = test_module("dltest_base");
  ASSERT_GT(good.size(), 1024u);
  const Elf64_Ehdr *geh = (const Elf64_Ehdr *)good.data();
  uint64_t table_end = geh->e_shoff + (uint64_t)geh->e_shnum * geh->e_shentsize;
  auto cut = [](size_t n) { return [n](bytes_t &b) { b.resize(n); }; };
  auto hdr = [](std::function<void(Elf64_Ehdr *)> f) {
    return [f](bytes_t &b) { f((Elf64_Ehdr *)b.data()); };
  };
  auto sec = [](const char *name, std::function<void(Elf64_Shdr *)> f) {
    return [name, f](bytes_t &b) {
      elf_edit e{b};
      f(e.sh(e.find(name)));
    };
  };
  auto symtab = [](std::function<void(Elf64_Shdr *)> f) {
    return [f](bytes_t &b) {
      elf_edit e{b};
      f(e.sh(e.find_type(SHT_SYMTAB)));
    };
  };
  auto rela = [](std::function<void(Elf64_Rela *, uint64_t text_size)> f) {
    return [f](bytes_t &b) {
      elf_edit e{b};
      f(e.rela_for(".text"), e.sh(e.find(".text"))->sh_size);
    };
  };
  auto relasec = [](std::function<void(Elf64_Shdr *)> f) {
    return [f](bytes_t &b) {
      elf_edit e{b};
      for (unsigned i = 0; i < e.eh()->e_shnum; i++)
        if (e.sh(i)->sh_type == SHT_RELA && e.sh(i)->sh_info == e.find(".text"))
          f(e.sh(i));
    };
  };
  auto symbol = [](const char *name, std::function<void(Elf64_Sym *)> f) {
    return [name, f](bytes_t &b) { f(elf_edit{b}.sym(name)); };
  };
  auto text = [](const char *from, const char *to) {
    return [from, to](bytes_t &b) { elf_edit{b}.replace_string(from, to); };
  };
  auto license = [](std::string l) {
    return [l](bytes_t &b) { elf_edit{b}.set_contents(".module_license", l); };
  };

  const damage cases[] = {
      // Truncated at the boundaries the checks look at.
      {"empty", cut(0), VORN_ERR_BAD_OS, "ELF header smaller than expected"},
      {"63 bytes", cut(63), VORN_ERR_BAD_OS, "ELF header smaller than expected"},
      {"header only", cut(64), VORN_ERR_BAD_OS, "ELF sections outside core"},
      {"cut at the section table", cut(geh->e_shoff), VORN_ERR_BAD_OS, "ELF sections outside core"},
      {"cut inside the section table", cut(table_end - 1), VORN_ERR_BAD_OS,
       "ELF sections outside core"},
      {"cut in half", cut(good.size() / 2), VORN_ERR_BAD_OS, "ELF sections outside core"},
      // Identification and header.
      {"bad magic", [](bytes_t &b) { b[1] = 'X'; }, VORN_ERR_BAD_OS,
       "invalid arch-independent ELF magic"},
      {"bad ident version", [](bytes_t &b) { b[EI_VERSION] = 2; }, VORN_ERR_BAD_OS,
       "invalid arch-independent ELF magic"},
      {"bad e_version", hdr([](Elf64_Ehdr *e) { e->e_version = 0; }), VORN_ERR_BAD_OS,
       "invalid arch-independent ELF magic"},
      {"32-bit class", [](bytes_t &b) { b[EI_CLASS] = ELFCLASS32; }, VORN_ERR_BAD_OS,
       "invalid arch-dependent ELF magic"},
      {"big-endian", [](bytes_t &b) { b[EI_DATA] = ELFDATA2MSB; }, VORN_ERR_BAD_OS,
       "invalid arch-dependent ELF magic"},
      {"i386 machine", hdr([](Elf64_Ehdr *e) { e->e_machine = EM_386; }), VORN_ERR_BAD_OS,
       "invalid arch-dependent ELF magic"},
      {"executable", hdr([](Elf64_Ehdr *e) { e->e_type = ET_EXEC; }), VORN_ERR_BAD_MODULE,
       "this ELF file is not of the right type"},
      {"shared object", hdr([](Elf64_Ehdr *e) { e->e_type = ET_DYN; }), VORN_ERR_BAD_MODULE,
       "this ELF file is not of the right type"},
      // Section table.
      {"section table past the end", hdr([](Elf64_Ehdr *e) { e->e_shoff += 4096; }),
       VORN_ERR_BAD_OS, "ELF sections outside core"},
      {"section table offset wraps", hdr([](Elf64_Ehdr *e) { e->e_shoff = ~(uint64_t)63; }),
       VORN_ERR_BAD_OS, "ELF sections outside core"},
      {"huge e_shnum", hdr([](Elf64_Ehdr *e) { e->e_shnum = 0xffff; }), VORN_ERR_BAD_OS,
       "ELF sections outside core"},
      {"short section entries", hdr([](Elf64_Ehdr *e) { e->e_shentsize = 16; }), VORN_ERR_BAD_OS,
       "ELF sections outside core"},
      {"name table index out of range", hdr([](Elf64_Ehdr *e) { e->e_shstrndx = e->e_shnum; }),
       VORN_ERR_BAD_OS, "ELF sections outside core"},
      {"section data past the end", sec(".text", [](Elf64_Shdr *s) { s->sh_offset = 1 << 30; }),
       VORN_ERR_BAD_OS, "ELF sections outside core"},
      {"section size wraps", sec(".text", [](Elf64_Shdr *s) { s->sh_size = ~(uint64_t)0; }),
       VORN_ERR_BAD_OS, "ELF sections outside core"},
      // Special sections.
      {"other licence", license("LICENSE=MIT"), VORN_ERR_BAD_MODULE, "incompatible license"},
      {"licence with a suffix", license("LICENSE=GPLv3+x"), VORN_ERR_BAD_MODULE,
       "incompatible license"},
      {"licence in the second string", license(std::string("BSD\0LICENSE=GPL", 15)),
       VORN_ERR_BAD_MODULE, "incompatible license"},
      {"no licence section", text(".module_license", ".module_lizense"), VORN_ERR_BAD_MODULE,
       "incompatible license"},
      {"no module name", text(".modname", ".modnam_"), VORN_ERR_BAD_MODULE,
       "no module name found"},
      {"bad section alignment", sec(".text", [](Elf64_Shdr *s) { s->sh_addralign = 24; }),
       VORN_ERR_BAD_MODULE, "invalid section alignment"},
      {"huge bss", sec(".bss", [](Elf64_Shdr *s) { s->sh_size = 1ull << 50; }),
       VORN_ERR_OUT_OF_MEMORY, "out of memory"},
      // Symbols.
      {"undefined symbol not exported", text("vorn_strlen", "vorn_strlex"), VORN_ERR_BAD_MODULE,
       "symbol `vorn_strlex' not found"},
      {"unknown symbol type", symbol("vorn_dltest_shadowed",
                                     [](Elf64_Sym *s) { s->st_info = ELF64_ST_INFO(STB_GLOBAL, STT_TLS); }),
       VORN_ERR_BAD_MODULE, "unknown symbol type `6'"},
      {"symbol name outside the strings",
       symbol("vorn_dltest_shadowed", [](Elf64_Sym *s) { s->st_name = 0x7fffffff; }),
       VORN_ERR_BAD_MODULE, "symbol name outside the string table"},
      {"symbol entry size 0", symtab([](Elf64_Shdr *s) { s->sh_entsize = 0; }),
       VORN_ERR_BAD_MODULE, "invalid symbol table entry size 0"},
      {"symbol strings index out of range", symtab([](Elf64_Shdr *s) { s->sh_link = 0xfff0; }),
       VORN_ERR_BAD_MODULE, "symbol table without string table"},
      {"relocations but no symbol table", symtab([](Elf64_Shdr *s) { s->sh_type = SHT_PROGBITS; }),
       VORN_ERR_BAD_MODULE, "relocation without symbol table"},
      // Relocations.
      {"relocation at the segment end",
       rela([](Elf64_Rela *r, uint64_t size) { r->r_offset = size; }), VORN_ERR_BAD_MODULE,
       "reloc offset is out of the segment"},
      {"64-bit field across the segment end",
       rela([](Elf64_Rela *r, uint64_t size) {
         r->r_offset = size - 4;
         r->r_info = ELF64_R_INFO(ELF64_R_SYM(r->r_info), R_X86_64_64);
       }),
       VORN_ERR_BAD_MODULE, "reloc offset is out of the segment"},
      {"relocation offset wraps", rela([](Elf64_Rela *r, uint64_t) { r->r_offset = ~(uint64_t)3; }),
       VORN_ERR_BAD_MODULE, "reloc offset is out of the segment"},
      {"relocation symbol index out of range",
       rela([](Elf64_Rela *r, uint64_t) {
         r->r_info = ELF64_R_INFO(0xffffff, ELF64_R_TYPE(r->r_info));
       }),
       VORN_ERR_BAD_MODULE, "relocation symbol index 16777215 out of range"},
      {"relocation type 0",
       rela([](Elf64_Rela *r, uint64_t) { r->r_info = ELF64_R_INFO(ELF64_R_SYM(r->r_info), 0); }),
       VORN_ERR_NOT_IMPLEMENTED_YET, "relocation 0x0 is not implemented yet"},
      {"unknown relocation type",
       rela([](Elf64_Rela *r, uint64_t) { r->r_info = ELF64_R_INFO(ELF64_R_SYM(r->r_info), 0x99); }),
       VORN_ERR_NOT_IMPLEMENTED_YET, "relocation 0x99 is not implemented yet"},
      {"relocation entry size 0", relasec([](Elf64_Shdr *s) { s->sh_entsize = 0; }),
       VORN_ERR_BAD_MODULE, "invalid relocation entry size 0"},
      {"relocation entries too short", relasec([](Elf64_Shdr *s) { s->sh_entsize = 16; }),
       VORN_ERR_BAD_MODULE, "invalid relocation entry size 16"},
      // The loader's rules for sections, symbols and relocations.
      // Regression: init was called at an address that no segment covers.
      {"init function in a section without the allocate flag",
       [](bytes_t &b) {
         elf_edit e{b};
         e.sh(e.sym("vorn_mod_init")->st_shndx)->sh_flags &= ~(uint64_t)SHF_ALLOC;
       },
       VORN_ERR_BAD_MODULE, "is in a section that is not loaded"},
      // Regression: the relocations were skipped and init called through null.
      {"relocation section of an unknown type",
       relasec([](Elf64_Shdr *s) { s->sh_type = 0x60000001; }), VORN_ERR_BAD_MODULE,
       "unsupported section type 0x60000001"},
      {"allocated section of another type", sec(".text", [](Elf64_Shdr *s) { s->sh_type = SHT_NOTE; }),
       VORN_ERR_BAD_MODULE, "allocated section"},
      {"section names not in a string table",
       [](bytes_t &b) {
         elf_edit e{b};
         e.sh(e.eh()->e_shstrndx)->sh_type = SHT_PROGBITS;
       },
       VORN_ERR_BAD_MODULE, "section names are not in a string table"},
      {"function in a data section",
       [](bytes_t &b) {
         elf_edit e{b};
         e.sym("vorn_mod_init")->st_shndx = (uint16_t)e.find(".data");
       },
       VORN_ERR_BAD_MODULE, "function `vorn_mod_init' is not in an executable section"},
      {"function past its section's end",
       [](bytes_t &b) {
         elf_edit e{b};
         Elf64_Sym *s = e.sym("vorn_mod_fini");
         s->st_value = e.sh(s->st_shndx)->sh_size;
       },
       VORN_ERR_BAD_MODULE, "symbol `vorn_mod_fini' lies outside its section"},
      {"undefined function",
       symbol("vorn_mod_init", [](Elf64_Sym *s) { s->st_shndx = SHN_UNDEF; }), VORN_ERR_BAD_MODULE,
       "symbol `vorn_mod_init' has an invalid section index 0x0"},
      {"common symbol",
       symbol("vorn_dltest_counter", [](Elf64_Sym *s) { s->st_shndx = SHN_COMMON; }),
       VORN_ERR_BAD_MODULE, "symbol `vorn_dltest_counter' has an invalid section index 0xfff2"},
      {"symbol section index out of range",
       symbol("vorn_dltest_counter", [](Elf64_Sym *s) { s->st_shndx = 0xfe00; }),
       VORN_ERR_BAD_MODULE, "invalid section index 0xfe00"},
      {"global data in a section that is not loaded",
       [](bytes_t &b) {
         elf_edit e{b};
         e.sym("vorn_dltest_counter")->st_shndx = (uint16_t)e.find(".modname");
       },
       VORN_ERR_BAD_MODULE, "symbol `vorn_dltest_counter' is in a section that is not loaded"},
      {"symbol value past its section",
       [](bytes_t &b) {
         elf_edit e{b};
         Elf64_Sym *s = e.sym("vorn_dltest_counter");
         s->st_value = e.sh(s->st_shndx)->sh_size + 1;
       },
       VORN_ERR_BAD_MODULE, "symbol `vorn_dltest_counter' lies outside its section"},
      {"symbol table ends inside an entry", symtab([](Elf64_Shdr *s) { s->sh_size -= 1; }),
       VORN_ERR_BAD_MODULE, "symbol table ends inside an entry"},
      {"relocations for a section that does not exist",
       relasec([](Elf64_Shdr *s) { s->sh_info = 0xfff0; }), VORN_ERR_BAD_MODULE,
       "applies to section 65520, which does not exist"},
      {"relocations with another symbol table", relasec([](Elf64_Shdr *s) { s->sh_link = 0; }),
       VORN_ERR_BAD_MODULE, "does not use the symbol table"},
      {"relocation section ends inside an entry", relasec([](Elf64_Shdr *s) { s->sh_size -= 1; }),
       VORN_ERR_BAD_MODULE, "relocation section ends inside an entry"},
      {"relocation against a section that is not loaded",
       [](bytes_t &b) {
         elf_edit e{b};
         unsigned st = e.find_type(SHT_SYMTAB);
         Elf64_Sym *y = (Elf64_Sym *)e.contents(st) + ELF64_R_SYM(e.rela_for(".text")->r_info);
         y->st_info = ELF64_ST_INFO(STB_LOCAL, STT_SECTION);
         y->st_shndx = (uint16_t)e.find(".modname");
       },
       VORN_ERR_BAD_MODULE, "which has no address"},
  };

  for (const damage &c : cases) {
    SCOPED_TRACE(c.name);
    bytes_t b = good;
    c.edit(b);
    if (::testing::Test::HasFatalFailure())
      return;
    uint64_t before = heap_free();
    vorn_errno = VORN_ERR_NONE;
    EXPECT_EQ(vorn_dl_load_core(b.data(), b.size()), nullptr);
    EXPECT_EQ(vorn_errno, c.code) << errmsg();
    EXPECT_NE(errmsg().find(c.message), std::string::npos) << errmsg();
    EXPECT_EQ(vorn_dl_head, head_);
    EXPECT_EQ(vorn_resolve_symbol("vorn_dltest_base_value"), nullptr);
    EXPECT_EQ(vorn_resolve_symbol("vorn_dltest_counter"), nullptr);
    EXPECT_EQ(heap_free(), before);
    EXPECT_EQ(log_text(), "");
  }
}

// What the checks must still accept: the first licence string alone counts,
// and a module with neither symbols nor relocations links (and has no init).
TEST_F(DlTest, EdgeCasesThatLoad) {
  const bytes_t good = test_module("dltest_base");
  const damage cases[] = {
      {"licence followed by a second string",
       [](bytes_t &b) { elf_edit{b}.set_contents(".module_license", std::string("LICENSE=GPLv3\0X", 15)); },
       VORN_ERR_NONE, ""},
      {"no symbols and no relocations",
       [](bytes_t &b) {
         elf_edit e{b};
         // Retyping hides both kinds of section while leaving the table's size and indexes alone.
         // Removing just the symbol table is refused, as the damage case with relocations left
         // over shows; removing both is accepted.
         for (unsigned i = 0; i < e.eh()->e_shnum; i++)
           if (e.sh(i)->sh_type == SHT_SYMTAB || e.sh(i)->sh_type == SHT_RELA)
             e.sh(i)->sh_type = SHT_PROGBITS;
       },
       VORN_ERR_NONE, ""},
  };
  for (const damage &c : cases) {
    SCOPED_TRACE(c.name);
    bytes_t b = good;
    c.edit(b);
    // Cleared in each round, because releasing the module of the previous round may have added its
    // finaliser's entry.
    vorn_env_unset("dltest_log");
    vorn_dl_t m = vorn_dl_load_core_noinit(b.data(), b.size());
    ASSERT_NE(m, nullptr) << errmsg();
    EXPECT_STREQ(m->name, "dltest_base");
    EXPECT_EQ(vorn_dl_head, head_) << "noinit does not list the module";
    EXPECT_EQ(log_text(), "") << "noinit runs no initialiser";
    release(m);
  }
}

// ---- the relocation arithmetic ------------------------------------------------

TEST(DlRelocate, TypesRangesAndBounds) {
  // Calls the relocation function directly on a buffer, without the fixture or a module file. The
  // result is field + s + a, less the address of the field for the PC-relative types. For "PLT32
  // keeps the field" that is 0x100 + 0x40 - 4 - 8 = 0x134, where the segment's address cancels
  // out.
  struct {
    const char *name;
    uint32_t type;
    uint64_t offset;
    uint64_t field;      // little-endian field contents before (8 bytes at offset)
    uint64_t s;          // symbol value; relative to the segment start when pcrel
    int64_t a;
    // The buffer's address differs from run to run, so rows that need a predictable distance give
    // s as an offset from the segment start.
    bool s_is_seg;       // s += segment address
    vorn_err_t err;
    uint64_t want;       // field afterwards (8 bytes), when err is none
  } cases[] = {
      {"64 adds to the field", 1, 0, 5, 0x1122334455667788, 0x10, false, VORN_ERR_NONE,
       0x112233445566779d},
      {"PC32 backwards", 2, 16, 0, 0, -4, true, VORN_ERR_NONE, (uint32_t)-20},
      {"PLT32 keeps the field", 4, 8, 0x100, 0x40, -4, true, VORN_ERR_NONE, 0x134},
      {"PC32 out of range", 2, 0, 0, 1ull << 40, 0, true, VORN_ERR_BAD_MODULE, 0},
      {"32 fits", 10, 0, 1, 0xfffffff0, 0xe, false, VORN_ERR_NONE, 0xffffffff},
      {"32 overflows", 10, 0, 2, 0xfffffff0, 0xe, false, VORN_ERR_BAD_MODULE, 0},
      {"32S negative", 11, 0, 0, 0, -8, false, VORN_ERR_NONE, 0xfffffff8},
      {"32S too large", 11, 0, 0, 0x80000000, 0, false, VORN_ERR_BAD_MODULE, 0},
      {"PC64", 24, 8, 1, 0, 0, true, VORN_ERR_NONE, (uint64_t)-7},
      {"offset at the end", 2, 64, 0, 0, 0, false, VORN_ERR_BAD_MODULE, 0},
      {"32-bit field across the end", 2, 61, 0, 0, 0, false, VORN_ERR_BAD_MODULE, 0},
      {"64-bit field across the end", 1, 57, 0, 0, 0, false, VORN_ERR_BAD_MODULE, 0},
      {"offset wraps", 1, ~(uint64_t)3, 0, 0, 0, false, VORN_ERR_BAD_MODULE, 0},
      {"type 0", 0, 0, 0, 0, 0, false, VORN_ERR_NOT_IMPLEMENTED_YET, 0},
      {"GOTPCREL", 9, 0, 0, 0, 0, false, VORN_ERR_NOT_IMPLEMENTED_YET, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The function is told the segment is 64 bytes long; the 8 bytes behind it are room for the
    // test's own 8-byte accesses. The row with offset 61 reads and writes bytes 61 to 68.
    alignas(8) uint8_t seg[72] = {};
    // Offsets at or beyond 64, including the one that wraps, are not usable as an index into the
    // buffer, so for those rows the field at 0 is set and checked instead.
    uint64_t off = c.offset < 64 ? c.offset : 0;
    // memcpy is used because offsets such as 57 and 61 are not aligned for a 64-bit access.
    memcpy(seg + off, &c.field, 8);
    uint64_t s = c.s + (c.s_is_seg ? (uint64_t)(uintptr_t)seg : 0);
    vorn_errno = VORN_ERR_NONE;
    EXPECT_EQ(vorn_arch_dl_relocate(seg, 64, c.offset, c.type, s, c.a), c.err) << vorn_errmsg;
    uint64_t after;
    memcpy(&after, seg + off, 8);
    if (c.err == VORN_ERR_NONE) {
      // Types 1 and 24 write 8 bytes, the other accepted types 4. For the narrow ones the low half
      // must equal want and the high half must still hold what was there before.
      uint64_t width_mask = (c.type == 1 || c.type == 24) ? ~(uint64_t)0 : 0xffffffff;
      EXPECT_EQ(after & width_mask, c.want & width_mask);
      EXPECT_EQ(after & ~width_mask, c.field & ~width_mask) << "bytes beyond the field kept";
    } else {
      EXPECT_EQ(after, c.field) << "a refused relocation leaves the field alone";
    }
  }
  // Looks at the message left by the last row of the table, GOTPCREL with type 9, so a row added
  // after it would break this check.
  EXPECT_NE(strstr(vorn_errmsg, "relocation 0x9 is not implemented yet"), nullptr);
}

}  // namespace
