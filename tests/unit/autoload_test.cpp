// SPDX-License-Identifier: GPL-3.0-or-later
// The autoload lists of normal mode, read from a prefix on a FAT volume made
// by mkfs.vfat and mtools that also holds real module files: a command whose
// module is not loaded runs on first use, a filesystem module is loaded when
// a volume needs it (an ext2 volume made by mke2fs), algorithm and terminal
// lists, and lists that cannot be read.

#include <gtest/gtest.h>

#include <string>

#include "unit/harness.h"
#include "unit/testutil.h"

#include "kern/kern.h"
#include "normal/autoload.h"
#include <vorn/mod/pathwalk.h>
#include <vorn/command.h>
#include <vorn/mod/crypto.h>
#include <vorn/dl.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mod/termlist.h>

namespace {

using vorn_test::sh;

std::string build_dir() {
  const char *b = getenv("VORN_BUILD_DIR");
  return b ? b : ".";
}

const char *const command_lst =
    "increment: increment\n"
    "*decrement: increment\n"
    "  *ls: lsmodule\n"
    "lsfat: fat\n"  // fat is loaded: not listed
    "nosuch: nosuchmodule\n"
    "ghost: version\n"
    "no colon here\n"
    ":nothing\n"
    " \t\n"
    "broken:\n"
    "crlf: increment\r\n";
const char *const fs_lst = "x\n  ext2  \n\n";
const char *const crypto_lst = "TestAlg: reboot\nnocolon\n  other:\tnosuchmodule\n";
const char *const terminal_lst =
    "iserial_*: serial\nofoo: foomod\nxbar: baz\n ogfxterm:\tgfxterm\nnocolon\n";

class AutoloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool done;
    if (done)
      return;
    done = true;
    if (!vorn_test::have_tool("mcopy") || !vorn_test::have_tool("mke2fs"))
      return;
    std::string d = vorn_test::scratch_dir(), img = d + "/prefix.img", ext = d + "/ext2.img",
                blank = d + "/blank.img";
    std::string mods = build_dir() + "/x86_64-efi/";
    auto put = [&](const std::string &name, const char *text) {
      FILE *f = fopen((d + "/" + name).c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs(text, f);
      fclose(f);
    };
    put("command.lst", command_lst);
    put("fs.lst", fs_lst);
    put("crypto.lst", crypto_lst);
    put("terminal.lst", terminal_lst);
    put("other.lst", "version: version\n");
    put("fsfail.lst", "nosuchfs\next2\n");
    ASSERT_TRUE(sh("truncate -s 1M " + blank));
    ASSERT_TRUE(sh("mkdir -p " + d + "/extsrc && echo 'on ext2' > " + d + "/extsrc/hello.txt"));
    ASSERT_TRUE(sh("mke2fs -q -F -t ext2 -d " + d + "/extsrc " + ext + " 2048"));
    ASSERT_TRUE(sh("cd " + d + " && mkfs.vfat -C " + img + " 8192 && export MTOOLS_SKIP_CHECK=1 && "
                   "mmd -i " + img + " ::boot ::boot/x86_64-efi ::other ::other/x86_64-efi "
                   "::fsfail ::fsfail/x86_64-efi && "
                   "mcopy -i " + img + " fsfail.lst ::fsfail/x86_64-efi/fs.lst && "
                   "mcopy -i " + img + " command.lst fs.lst crypto.lst terminal.lst " + mods +
                   "increment.mod " + mods + "version.mod " + mods + "reboot.mod " + mods +
                   "ext2.mod " + mods + "crc32c.mod ::boot/x86_64-efi/ && "
                   "mcopy -i " + img + " other.lst ::other/x86_64-efi/command.lst && "
                   "mcopy -i " + img + " " + mods + "version.mod ::other/x86_64-efi/"));
    vorn_test::machine_options o;
    o.disks = {img, ext, blank};
    o.init_all_modules = false;
    vorn_test::boot(o);
    for (const char *m : {"fat", "optcmd", "terminal", "crypto"})
      vorn_test::init_module(m);
    // The path helpers are linked in, not loaded from a file: publish their
    // symbols as the module loader would, for the filesystem modules that
    // the tests load from the prefix.
    vorn_dl_t pw = vorn_dl_get("pathwalk");
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(vorn_dl_register_symbol("vorn_pathwalk_find_file", (void *)&vorn_pathwalk_find_file,
                                      1, pw),
              VORN_ERR_NONE);
    ASSERT_EQ(vorn_dl_register_symbol("vorn_pathwalk_find_file_lookup",
                                      (void *)&vorn_pathwalk_find_file_lookup, 1, pw),
              VORN_ERR_NONE);
    ASSERT_EQ(vorn_dl_register_symbol("vorn_pathwalk_read_file", (void *)&vorn_pathwalk_read_file,
                                      1, pw),
              VORN_ERR_NONE);
    ASSERT_EQ(vorn_dl_register_symbol("vorn_pathwalk_read_runs", (void *)&vorn_pathwalk_read_runs,
                                      1, pw),
              VORN_ERR_NONE);
    ready = true;
  }
  void SetUp() override {
    if (!ready)
      GTEST_SKIP() << "mtools or mke2fs missing";
    EXPECT_EQ(vorn_env_set("prefix", "(hd0)/boot"), VORN_ERR_NONE);
    vorn_errno = VORN_ERR_NONE;
  }
  static bool ready;
};
bool AutoloadTest::ready;

TEST_F(AutoloadTest, CommandRunsOnFirstUse) {
  ASSERT_EQ(vorn_dl_get("increment"), nullptr);
  read_command_list("(hd0)/boot");
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
  struct tcase {
    const char *name;
    bool listed;
    int prio;
  } cases[] = {
      {"increment", true, 0}, {"decrement", true, 1}, {"ls", true, 1},     {"lsfat", false, 0},
      {"nosuch", true, 0},    {"ghost", true, 0},     {"no colon here", false, 0},
      {"broken", false, 0},   {"crlf", true, 0},
  };
  for (const tcase &c : cases) {
    vorn_command_t cmd = vorn_command_find(c.name);
    bool dyn = cmd && (cmd->flags & VORN_COMMAND_FLAG_DYNCMD);
    EXPECT_EQ(dyn, c.listed) << c.name;
    EXPECT_EQ(vorn_command_find(""), nullptr);
    if (dyn) {
      EXPECT_EQ(cmd->prio & VORN_COMMAND_PRIO_MASK, c.prio) << c.name;
      EXPECT_STREQ(cmd->description, "module isn't loaded");
      EXPECT_TRUE(cmd->flags & VORN_COMMAND_FLAG_BLOCKS);
    }
  }
  // The kernel's own ls stays behind the listed one of priority 1.
  vorn_command_t ls = vorn_command_find("ls");
  ASSERT_NE(ls, nullptr);
  ASSERT_NE(ls->next, nullptr);
  EXPECT_STREQ(ls->next->name, "ls");

  EXPECT_EQ(vorn_env_set("counter", "41"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_test::run("increment counter"), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_STREQ(vorn_env_get("counter"), "42");
  ASSERT_NE(vorn_dl_get("increment"), nullptr);
  vorn_command_t inc = vorn_command_find("increment");
  ASSERT_NE(inc, nullptr);
  EXPECT_FALSE(inc->flags & VORN_COMMAND_FLAG_DYNCMD);
  // decrement is still the dynamic command; running it finds the module
  // loaded and hands over to the real command.
  EXPECT_TRUE(vorn_command_find("decrement")->flags & VORN_COMMAND_FLAG_DYNCMD);
  EXPECT_EQ(vorn_test::run("decrement counter"), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_STREQ(vorn_env_get("counter"), "41");
  EXPECT_FALSE(vorn_command_find("decrement")->flags & VORN_COMMAND_FLAG_DYNCMD);
  // The module line ended in CR LF: the module name carries no CR.
  EXPECT_EQ(vorn_test::run("crlf counter"), VORN_ERR_UNKNOWN_COMMAND);
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "can't find command `crlf'")) << vorn_errmsg;
}

// A module that cannot be loaded, or that lacks the command, fails the
// command instead of reporting success.
TEST_F(AutoloadTest, DynamicCommandWithoutRealCommandFails) {
  read_command_list("(hd0)/boot");
  EXPECT_NE(vorn_test::run("nosuch"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_test::run("ghost"), VORN_ERR_UNKNOWN_COMMAND);
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "can't find command `ghost'"));
  EXPECT_NE(vorn_dl_get("version"), nullptr);
}

TEST_F(AutoloadTest, RereadReplacesDynamicCommandsAndKeepsListsItCannotRead) {
  read_command_list("(hd0)/boot");
  ASSERT_NE(vorn_command_find("nosuch"), nullptr);
  // No prefix, or no list there: the previous commands stay.
  read_command_list(nullptr);
  read_command_list("(hd0)/nowhere");
  read_command_list("(nodisk)/boot");
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
  ASSERT_NE(vorn_command_find("nosuch"), nullptr);
  // Through the prefix hook: a new prefix brings its own list.
  normal_prefix_hook_init();
  EXPECT_EQ(vorn_env_set("prefix", "(hd0)/other"), VORN_ERR_NONE);
  EXPECT_STREQ(vorn_env_get("prefix"), "(hd0)/other");
  EXPECT_EQ(vorn_command_find("nosuch"), nullptr);
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
  normal_prefix_hook_fini();
}

TEST_F(AutoloadTest, FilesystemModuleLoadedOnFirstOpen) {
  vorn_fs_autoload_hook = nullptr;
  vorn_test::read_result r = vorn_test::read_vorn_file("(hd1)/hello.txt");
  EXPECT_EQ(r.err, VORN_ERR_UNKNOWN_FS);
  ASSERT_EQ(vorn_dl_get("ext2"), nullptr);
  read_fs_list("(hd0)/boot");
  EXPECT_NE(vorn_fs_autoload_hook, nullptr);
  r = vorn_test::read_vorn_file("(hd1)/hello.txt");
  EXPECT_EQ(r.err, VORN_ERR_NONE) << r.msg;
  EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "on ext2\n");
  EXPECT_NE(vorn_dl_get("ext2"), nullptr) << vorn_test::take_output();
  // Everything listed is loaded: nothing more to load.
  EXPECT_EQ(vorn_fs_autoload_hook(), 0);
}

// A search that found no filesystem (hd2 is blank) used to use up the list,
// so a filesystem module removed afterwards was never loaded again.
TEST_F(AutoloadTest, FailedSearchKeepsTheFilesystemList) {
  if (vorn_dl_t ext2 = vorn_dl_get("ext2")) {
    while (vorn_dl_unref(ext2) > 0) {
    }
    ASSERT_EQ(vorn_dl_unload(ext2), 1);
  }
  read_fs_list("(hd0)/fsfail");  // nosuchfs (no such module file), then ext2
  vorn_test::take_output();
  EXPECT_EQ(vorn_test::read_vorn_file("(hd2)/x").err, VORN_ERR_UNKNOWN_FS);
  std::string printed = vorn_test::take_output();
  EXPECT_NE(printed.find("nosuchfs"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("nosuchfs"), printed.rfind("nosuchfs")) << "shown once: " << printed;
  vorn_dl_t ext2 = vorn_dl_get("ext2");
  ASSERT_NE(ext2, nullptr);
  while (vorn_dl_unref(ext2) > 0) {
  }
  ASSERT_EQ(vorn_dl_unload(ext2), 1);
  vorn_errno = VORN_ERR_NONE;

  vorn_test::read_result r = vorn_test::read_vorn_file("(hd1)/hello.txt");
  EXPECT_EQ(r.err, VORN_ERR_NONE) << r.msg;
  EXPECT_NE(vorn_dl_get("ext2"), nullptr);
}

TEST_F(AutoloadTest, CryptoListLoadsModulesByAlgorithmName) {
  ASSERT_EQ(vorn_dl_get("reboot"), nullptr);
  read_crypto_list("(hd0)/boot");
  ASSERT_NE(vorn_crypto_autoload_hook, nullptr);
  vorn_crypto_autoload_hook("sha1");
  EXPECT_EQ(vorn_dl_get("reboot"), nullptr);
  vorn_crypto_autoload_hook("other");  // its module is missing: the error is cleared
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
  vorn_crypto_autoload_hook("TESTALG");
  EXPECT_NE(vorn_dl_get("reboot"), nullptr);
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
}

TEST_F(AutoloadTest, TerminalLists) {
  read_terminal_list("(hd0)/boot");
  auto names = [](vorn_term_autoload *l) {
    std::string s;
    for (; l; l = l->next)
      s += std::string(l->name) + "=" + l->modname + ";";
    return s;
  };
  EXPECT_EQ(names(vorn_term_input_autoload), "serial_*=serial;");
  EXPECT_EQ(names(vorn_term_output_autoload), "gfxterm=gfxterm;foo=foomod;");
  read_terminal_list("(hd0)/nowhere");
  EXPECT_EQ(names(vorn_term_output_autoload), "gfxterm=gfxterm;foo=foomod;");
  // terminal_output offers the listed names.
  std::string out;
  vorn_test::take_output();
  EXPECT_EQ(vorn_test::run("terminal_output"), VORN_ERR_NONE);
  out = vorn_test::take_output();
  EXPECT_NE(out.find("gfxterm foo "), std::string::npos) << out;
}

}  // namespace
