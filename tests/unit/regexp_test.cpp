// SPDX-License-Identifier: GPL-3.0-or-later
// regexp: matching, sub-matches stored by --set, argument and format errors
// with the library's messages; and wildcard expansion of script words against
// a FAT volume made by mkfs.vfat and mtools and against device names, with the
// cases that must leave a word as written (no match, quoting, escapes).

#include <gtest/gtest.h>
#include <regex.h>

#include <algorithm>
#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/command.h>
#include <vorn/dl.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mod/script.h>

extern "C" struct vorn_script_wildcard_translator vorn_filename_translator;
extern "C" void vorn_mod_init_regexp(vorn_dl_t);
extern "C" void vorn_mod_fini_regexp(void);

namespace {

using vorn_test::sh;

struct fixture {
  bool ready = false;
  std::string fat, gpt;
};
fixture fx;

// hd0: a FAT volume without a partition table; hd1: GPT, two empty partitions.
void make_disks() {
  for (const char *t : {"mkfs.vfat", "mcopy", "mmd", "sgdisk"})
    if (!vorn_test::have_tool(t))
      return;
  const std::string &d = vorn_test::scratch_dir();
  fx.fat = d + "/fat.img";
  fx.gpt = d + "/gpt.img";
  std::string img = "'" + fx.fat + "'";
  std::string f = "'" + d + "/f'";
  std::string cp = "mcopy -i " + img + " " + f + " ";
  // Files are copied in the order the listing must show them.
  fx.ready = sh("printf 'x\\n' > " + f) && sh("mkfs.vfat -C " + img + " 4096") &&
             sh("export MTOOLS_SKIP_CHECK=1 && mmd -i " + img + " ::boot ::boot/efi ::boot/korvel") &&
             sh(cp + "::boot/vmlinuz-6.1 && " + cp + "::boot/vmlinuz-6.2 && " + cp +
                "::boot/initrd.img-6.1 && " + cp + "::boot/korvel/main.cfg && " + cp +
                "::boot/efi/boot.efi") &&
             sh(cp + "::a1 && " + cp + "::b2 && " + cp + "::d4 && " + cp + "'::[a-c]x' && " +
                cp + "::x.y && " + cp + "::xzy && " + cp + "::q+1 && " + cp + "'::my file.txt'") &&
             // A folder listed after files, which are no folders to look in.
             sh("export MTOOLS_SKIP_CHECK=1 && mmd -i " + img + " ::zlate && " + cp +
                "::zlate/main.cfg") &&
             sh("truncate -s 4M '" + fx.gpt + "'") &&
             sh("sgdisk -n 1:2048:+1M -n 2:0:+1M '" + fx.gpt + "'");
}

// Arguments of the last "args" command line, as the command received them.
std::vector<std::string> got;
vorn_err_t record_args(vorn_command_t, int argc, char **argv) {
  got.assign(argv, argv + argc);
  return VORN_ERR_NONE;
}

std::string captured;
void (*saved_xputs)(const char *);
void capture_xputs(const char *s) { captured += s; }

class RegexpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    make_disks();
    vorn_test::machine_options o;
    if (fx.ready)
      o.disks = {fx.fat, fx.gpt};
    vorn_test::boot(o);
    vorn_test::init_module("regexp");
    vorn_register_command("args", record_args, nullptr, nullptr);
    EXPECT_EQ(vorn_env_set("root", "hd0"), VORN_ERR_NONE);
  }
  void SetUp() override {
    vorn_errno = VORN_ERR_NONE;
    saved_xputs = vorn_xputs;
    vorn_xputs = capture_xputs;
    captured.clear();
  }
  void TearDown() override {
    vorn_xputs = saved_xputs;
    vorn_errno = VORN_ERR_NONE;
  }

  // Runs regexp with these words (no script expansion in between).
  static vorn_err_t regexp(std::vector<std::string> words) {
    vorn_command_t cmd = vorn_command_find("regexp");
    if (!cmd) {
      ADD_FAILURE() << "regexp is not registered";
      return VORN_ERR_BUG;
    }
    std::vector<char *> argv;
    for (std::string &w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    vorn_errno = VORN_ERR_NONE;
    return cmd->func(cmd, (int)words.size(), argv.data());
  }

  // The arguments "args WORDS" reaches its command with, run as a script line.
  static std::vector<std::string> expand(const std::string &words) {
    got = {"<not run>"};
    captured.clear();
    (void)vorn_script_execute_sourcecode(("args " + words).c_str());
    EXPECT_EQ(captured.find("error"), std::string::npos) << words << ": " << captured;
    const char *status = vorn_env_get("?");
    EXPECT_STREQ(status ? status : "", "0") << words;
    return got;
  }
};

#define NEED_DISKS()                                             \
  do {                                                           \
    if (!fx.ready)                                               \
      GTEST_SKIP() << "sgdisk, mkfs.vfat and mtools are needed"; \
  } while (0)

// The current error message without the "FILE:LINE:" it starts with.
std::string message() {
  std::string m = vorn_errmsg;
  size_t a = m.find(':');
  size_t b = a == std::string::npos ? a : m.find(':', a + 1);
  if (b != std::string::npos && b > a + 1 &&
      m.find_first_not_of("0123456789", a + 1) == b)
    return m.substr(b + 1);
  return m;
}

std::string var(const char *name) {
  const char *v = vorn_env_get(name);
  return v ? v : "<unset>";
}

// The host library's text for the code regcomp gives pattern (the module uses
// the same library interface, so the message must be the library's own).
std::string compile_message(const char *pattern) {
  regex_t re;
  int code = regcomp(&re, pattern, REG_EXTENDED);
  EXPECT_NE(code, 0) << pattern;
  char buf[128];
  regerror(code, &re, buf, sizeof buf);
  return buf;
}

TEST_F(RegexpTest, MatchesAndStoresSubMatches) {
  struct {
    std::vector<std::string> words;
    std::vector<std::pair<const char *, const char *>> vars;  // after the command
  } cases[] = {
      {{"--set=1:v", "a(b)c", "abc"}, {{"v", "b"}}},
      {{"--set", "v", "a(b)c", "xabcx"}, {{"v", "b"}}},
      {{"-s", "0:all", "-s", "1:name", "--set=2:num", "^([a-z]+)-([0-9]+)$", "linux-42"},
       {{"all", "linux-42"}, {"name", "linux"}, {"num", "42"}}},
      // Sub-match 1 did not take part; sub-match 5 does not exist.
      {{"--set=1:first", "--set=2:second", "--set=5:fifth", "(a)|(b)", "b"},
       {{"first", "<unset>"}, {"second", "b"}, {"fifth", "<unset>"}}},
      // A number far past the sub-matches (and past any integer) unsets too.
      {{"--set=99999999999999999999999:big", "(x)", "x"}, {{"big", "<unset>"}}},
      // Leading zeros are still a number.
      {{"--set=01:lead", "(x)(y)", "xy"}, {{"lead", "x"}}},
      // An empty sub-match is a value, not an unset variable.
      {{"--set=1:empty", "a(b*)c", "ac"}, {{"empty", ""}}},
      {{"^ab+c$", "abbbc"}, {}},
  };
  for (auto &c : cases) {
    for (auto &[name, value] : c.vars)
      EXPECT_EQ(vorn_env_set(name, "old"), VORN_ERR_NONE);
    EXPECT_EQ(regexp(c.words), VORN_ERR_NONE) << c.words.back() << ": " << vorn_errmsg;
    for (auto &[name, value] : c.vars)
      EXPECT_EQ(var(name), value) << c.words.back() << " " << name;
  }
}

TEST_F(RegexpTest, FailuresCarryTheLibraryTextOrTheCommandsMessage) {
  regex_t re;
  char nomatch[128];
  ASSERT_EQ(regcomp(&re, "x", REG_EXTENDED), 0);
  regerror(REG_NOMATCH, &re, nomatch, sizeof nomatch);
  regfree(&re);

  struct {
    std::vector<std::string> words;
    vorn_err_t err;
    std::string msg;
    bool shown = false;  // printed as an error, too
  } cases[] = {
      {{"x", "y"}, VORN_ERR_TEST_FAILURE, nomatch},
      // Without a match the --set values are not looked at.
      {{"--set=bad:v", "x", "y"}, VORN_ERR_TEST_FAILURE, nomatch},
      // BadPatternSaysWhatWentWrong: a pattern that does not compile is no
      // failed match; the library's text is shown.
      {{"a(", "a"}, VORN_ERR_TEST_FAILURE, compile_message("a("), true},
      {{"[z-a]", "a"}, VORN_ERR_TEST_FAILURE, compile_message("[z-a]"), true},
      {{"x"}, VORN_ERR_BAD_ARGUMENT, "two arguments expected"},
      {{}, VORN_ERR_BAD_ARGUMENT, "two arguments expected"},
      {{"x", "x", "x"}, VORN_ERR_BAD_ARGUMENT, "two arguments expected"},
      {{"--set=1x:v", "(a)", "a"}, VORN_ERR_BAD_ARGUMENT, "invalid variable name format 1x:v"},
      {{"--set=-1:v", "(a)", "a"}, VORN_ERR_BAD_ARGUMENT, "invalid variable name format -1:v"},
      {{"--set=:v", "(a)", "a"}, VORN_ERR_BAD_ARGUMENT, "invalid variable name format :v"},
  };
  for (auto &c : cases) {
    std::string label = c.words.empty() ? "<none>" : c.words[0];
    captured.clear();
    EXPECT_EQ(regexp(c.words), c.err) << label;
    EXPECT_EQ(vorn_errno, c.err) << label;
    EXPECT_EQ(message(), c.msg) << label;
    if (c.shown) {
      EXPECT_EQ(captured.rfind("error: ", 0), 0u) << label << ": " << captured;
      EXPECT_NE(captured.find(c.msg), std::string::npos) << label << ": " << captured;
    } else {
      EXPECT_EQ(captured, "") << label;
    }
  }
}

TEST_F(RegexpTest, SetValuesBeforeABadOneAreStored) {
  EXPECT_EQ(vorn_env_set("early", "old"), VORN_ERR_NONE);
  EXPECT_EQ(regexp({"--set=1:early", "--set=z:late", "(a)", "a"}), VORN_ERR_BAD_ARGUMENT);
  EXPECT_EQ(var("early"), "a");
}

TEST_F(RegexpTest, ExpandsFileWildcards) {
  NEED_DISKS();
  using v = std::vector<std::string>;
  struct {
    const char *words;
    v expect;
  } cases[] = {
      {"/boot/vmlinuz-*", {"/boot/vmlinuz-6.1", "/boot/vmlinuz-6.2"}},
      {"/boot/vmlinuz-6.?", {"/boot/vmlinuz-6.1", "/boot/vmlinuz-6.2"}},
      {"/boot/*linuz-6.1", {"/boot/vmlinuz-6.1"}},
      {"(hd0)/boot/init*", {"(hd0)/boot/initrd.img-6.1"}},
      // Several words, and text around them.
      {"x /boot/init* y", {"x", "/boot/initrd.img-6.1", "y"}},
      // Two wildcard components; then a fixed last component that must exist.
      {"/boot/k*/*.cfg", {"/boot/korvel/main.cfg"}},
      {"/boot/*/main.cfg", {"/boot/korvel/main.cfg"}},
      // FAT names compare without case; the text stays as written.
      {"/boot/*/MAIN.CFG", {"/boot/korvel/MAIN.CFG"}},
      // A trailing slash keeps the directories only.
      {"/boot/*/", {"/boot/efi/", "/boot/korvel/"}},
      // Pattern characters other than * and ? match themselves.
      {"/x.*", {"/x.y"}},
      {"/q+*", {"/q+1"}},
      {"/[a-c]*", {"/[a-c]x"}},
      // CompletedNameWithASpaceNamesTheFile: completion writes a space as
      // "\ "; the word names the file, with or without a wildcard after it.
      {"/my\\ file.txt", {"/my file.txt"}},
      {"/my\\ fi*", {"/my file.txt"}},
      // No wildcard: the word as written.
      {"/boot/vmlinuz-6.1", {"/boot/vmlinuz-6.1"}},
      {"/boot/nothere", {"/boot/nothere"}},
  };
  for (auto &c : cases)
    EXPECT_EQ(expand(c.words), c.expect) << c.words;
}

// Looking for main.cfg "in" the files before the folder fails; each failure
// used to stop every later lookup, so the folder's file was never found.
TEST_F(RegexpTest, FailedLookupDoesNotHideLaterFolders) {
  NEED_DISKS();
  EXPECT_EQ(expand("/*/main.cfg"), std::vector<std::string>{"/zlate/main.cfg"});
  EXPECT_EQ(expand("/*/"), (std::vector<std::string>{"/boot/", "/zlate/"}));
}

TEST_F(RegexpTest, WordsWithoutAMatchOrWithQuotedPatternsStayAsWritten) {
  NEED_DISKS();
  using v = std::vector<std::string>;
  EXPECT_EQ(vorn_env_set("pat", "/boot/vmlinuz-*"), VORN_ERR_NONE);
  struct {
    const char *words;
    v expect;
  } cases[] = {
      {"/boot/nothing-*", {"/boot/nothing-*"}},
      {"/boot/vmlinuz-*x", {"/boot/vmlinuz-*x"}},
      {"/boot/*/missing.cfg", {"/boot/*/missing.cfg"}},
      // Listing errors (no folder, no device, no filesystem) stay inside.
      {"/nodir/*", {"/nodir/*"}},
      {"(nodev)/boot/*", {"(nodev)/boot/*"}},
      {"(hd1)/*", {"(hd1)/*"}},
      // Quoting and escapes disable the wildcards.
      {"'/boot/vmlinuz-*'", {"/boot/vmlinuz-*"}},
      {"\"/boot/vmlinuz-*\"", {"/boot/vmlinuz-*"}},
      {"/boot/vmlinuz-\\*", {"/boot/vmlinuz-*"}},
      {"\"$pat\"", {"/boot/vmlinuz-*"}},
      // An unquoted variable's wildcards stay active.
      {"$pat", {"/boot/vmlinuz-6.1", "/boot/vmlinuz-6.2"}},
      // Only words that start with "(", "*" or "/" are looked at.
      {"boot/vmlinuz-*", {"boot/vmlinuz-*"}},
      {"a*", {"a*"}},
  };
  for (auto &c : cases)
    EXPECT_EQ(expand(c.words), c.expect) << c.words;
}

TEST_F(RegexpTest, ExpandsDeviceNames) {
  NEED_DISKS();
  using v = std::vector<std::string>;
  // Devices come in the order the device layer lists them.
  auto sorted = [](v list) {
    std::sort(list.begin(), list.end());
    return list;
  };
  EXPECT_EQ(sorted(expand("(hd*)")), (v{"(hd0)", "(hd1)"}));
  EXPECT_EQ(sorted(expand("(hd1,*)")), (v{"(hd1,gpt1)", "(hd1,gpt2)"}));
  EXPECT_EQ(sorted(expand("(hd1,gpt?)")), (v{"(hd1,gpt1)", "(hd1,gpt2)"}));
  EXPECT_EQ(expand("(hd0,*)"), (v{"(hd0,*)"}));
  // Only hd0 has the file.
  EXPECT_EQ(expand("(hd*)/boot/vmlinuz-6.1"), (v{"(hd0)/boot/vmlinuz-6.1"}));
  EXPECT_EQ(expand("(hd*)/boot/vmlinuz-*"),
            (v{"(hd0)/boot/vmlinuz-6.1", "(hd0)/boot/vmlinuz-6.2"}));
  EXPECT_EQ(expand("(nosuch*)"), (v{"(nosuch*)"}));
  // A bare "*" names whole devices only.
  v all = expand("*");
  EXPECT_NE(std::find(all.begin(), all.end(), "(hd0)"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "(hd1)"), all.end());
  for (const std::string &d : all)
    EXPECT_EQ(d.find(','), std::string::npos) << d;
}

TEST_F(RegexpTest, UnloadingStopsExpansion) {
  NEED_DISKS();
  EXPECT_EQ(vorn_wildcard_translator, &vorn_filename_translator);
  vorn_mod_fini_regexp();
  EXPECT_EQ(vorn_wildcard_translator, nullptr);
  EXPECT_EQ(vorn_command_find("regexp"), nullptr);
  EXPECT_EQ(expand("/boot/vmlinuz-*"), std::vector<std::string>{"/boot/vmlinuz-*"});
  vorn_mod_init_regexp(nullptr);
  EXPECT_EQ(expand("/boot/vmlinuz-*"),
            (std::vector<std::string>{"/boot/vmlinuz-6.1", "/boot/vmlinuz-6.2"}));
}

}  // namespace
