// SPDX-License-Identifier: GPL-3.0-or-later
// test, [, true and false: string, number and version comparisons, the
// logic of !, -a, -o and parentheses, and file tests on a GPT disk made by
// sgdisk with a FAT partition (mkfs.vfat, mtools), an ext2 partition
// (mkfs.ext2 -d, for modification times) and a partition with no filesystem.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/command.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/misc.h>

namespace {

using vorn_test::sh;

const vorn_err_t T = VORN_ERR_NONE;
const vorn_err_t F = VORN_ERR_TEST_FAILURE;

struct result {
  vorn_err_t err;
  std::string msg;
  vorn_err_t left;  // vorn_errno after the command
};

// Runs a command with these words, exactly (no shell splitting in between).
result call(const std::vector<std::string> &words) {
  result r = {};
  vorn_command_t cmd = vorn_command_find(words.at(0).c_str());
  if (!cmd) {
    ADD_FAILURE() << words[0] << " is not registered";
    return r;
  }
  std::vector<std::string> copy(words.begin() + 1, words.end());
  std::vector<char *> argv;
  for (std::string &w : copy)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  vorn_errno = VORN_ERR_NONE;
  r.err = cmd->func(cmd, (int)copy.size(), argv.data());
  r.left = vorn_errno;
  r.msg = r.err ? vorn_errmsg : "";
  vorn_errno = VORN_ERR_NONE;
  return r;
}

std::string show(const std::vector<std::string> &words) {
  std::string s;
  for (const std::string &w : words)
    s += (s.empty() ? "" : " ") + (w.empty() ? std::string("''") : w);
  return s;
}

struct expr_case {
  std::vector<std::string> expr;  // the words after "test"
  vorn_err_t expect;
};

// Checks each expression with test and with [ ... ]. A false result is the
// quiet failure with the message "false", and a true one leaves no error.
void check(const expr_case *cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const expr_case &c = cases[i];
    std::vector<std::string> with_test = {"test"}, with_bracket = {"["};
    with_test.insert(with_test.end(), c.expr.begin(), c.expr.end());
    with_bracket.insert(with_bracket.end(), c.expr.begin(), c.expr.end());
    with_bracket.push_back("]");
    for (const auto &words : {with_test, with_bracket}) {
      result r = call(words);
      EXPECT_EQ(r.err, c.expect) << show(words) << ": " << r.msg;
      if (r.err == F) {
        EXPECT_TRUE(vorn_test::ends_with(r.msg, "false")) << show(words) << ": " << r.msg;
      }
      if (r.err == T) {
        EXPECT_EQ(r.left, VORN_ERR_NONE) << show(words) << " left an error behind";
      }
    }
  }
}
#define CHECK_CASES(cases) check(cases, sizeof(cases) / sizeof(cases[0]))

// ---- the disk --------------------------------------------------------------------

// hd0, GPT: gpt1 FAT  /hello.txt ("hi\n") /empty.txt /a)b.txt /dir/inner.cfg
//           gpt2 ext2 /old.txt /new.txt (100 s newer) /Case.txt /sub/
//           gpt3 zeros
bool make_machine() {
  for (const char *tool : {"mkfs.vfat", "mcopy", "mmd", "sgdisk", "mkfs.ext2"})
    if (!vorn_test::have_tool(tool))
      return false;
  const std::string s = vorn_test::scratch_dir();
  const std::string img = s + "/disk.img", ext = s + "/ext.img", tree = s + "/tree";
  bool good =
      sh("truncate -s 16M '" + img + "'") &&
      sh("sgdisk -o -n 1:2048:+4M -n 2:10240:+4M -n 3:18432:+2M '" + img + "'") &&
      sh("mkfs.vfat --offset=2048 '" + img + "' 4096") &&
      sh("cd '" + s + "' && printf 'hi\\n' > hello.txt && : > empty.txt && : > 'a)b.txt' && "
         "printf 'x\\n' > inner.cfg") &&
      sh("cd '" + s + "' && mcopy -i disk.img@@1M hello.txt empty.txt 'a)b.txt' ::/ && "
         "mmd -i disk.img@@1M ::/dir && mcopy -i disk.img@@1M inner.cfg ::/dir/") &&
      sh("mkdir -p '" + tree + "/sub' && printf old > '" + tree + "/old.txt' && printf new > '" +
         tree + "/new.txt' && printf c > '" + tree + "/Case.txt'") &&
      sh("TZ=UTC touch -d '2001-01-01 00:00:00' '" + tree + "/old.txt' && "
         "TZ=UTC touch -d '2001-01-01 00:01:40' '" + tree + "/new.txt'") &&
      sh("mkfs.ext2 -q -F -b 1024 -d '" + tree + "' '" + ext + "' 4096") &&
      sh("dd if='" + ext + "' of='" + img + "' bs=512 seek=10240 conv=notrunc");
  if (!good)
    return false;
  vorn_test::boot({.disks = {img}});
  vorn_test::init_module("test");
  return vorn_env_set("root", "hd0,gpt1") == VORN_ERR_NONE;
}

class TestCmd : public ::testing::Test {
 protected:
  static bool have_disk() {
    static bool ok = make_machine();
    return ok;
  }
  void SetUp() override {
    if (!have_disk())
      GTEST_SKIP() << "mkfs.vfat, mtools, sgdisk and mkfs.ext2 are needed";
    vorn_errno = VORN_ERR_NONE;
  }
};

// ---- strings and numbers -----------------------------------------------------------

TEST_F(TestCmd, ComparesStrings) {
  const expr_case cases[] = {
      {{"a", "=", "a"}, T},
      {{"a", "=", "b"}, F},
      {{"a", "==", "a"}, T},
      {{"a", "!=", "b"}, T},
      {{"a", "!=", "a"}, F},
      {{"", "=", ""}, T},
      {{"a", "<", "b"}, T},
      {{"b", "<", "a"}, F},
      {{"ab", "<", "abc"}, T},
      {{"b", "<=", "b"}, T},
      {{"c", "<=", "b"}, F},
      {{"b", ">", "a"}, T},
      {{"a", ">=", "b"}, F},
      {{"b", ">=", "b"}, T},
      // Bytewise: bytes above 0x7f sort after ASCII.
      {{"\xc3\xa9", ">", "z"}, T},
      {{"z", "<", "\xc3\xa9"}, T},
      {{"-z", ""}, T},
      {{"-z", "a"}, F},
      {{"-n", "a"}, T},
      {{"-n", ""}, F},
      // A lone word is true when it is not empty.
      {{"word"}, T},
      {{""}, F},
      // An operator short of operands is a plain word.
      {{"-n"}, T},
      {{"-z"}, T},
      {{"-e"}, T},
      {{"="}, T},
  };
  CHECK_CASES(cases);
}

TEST_F(TestCmd, ComparesNumbersAsSigned32Bit) {
  const expr_case cases[] = {
      {{"1", "-eq", "1"}, T},
      {{"1", "-eq", "2"}, F},
      {{"1", "-ne", "2"}, T},
      {{"3", "-lt", "3"}, F},
      {{"2", "-lt", "3"}, T},
      {{"3", "-le", "3"}, T},
      {{"4", "-le", "3"}, F},
      {{"4", "-gt", "3"}, T},
      {{"3", "-gt", "3"}, F},
      {{"3", "-ge", "3"}, T},
      {{"2", "-ge", "3"}, F},
      {{"-1", "-lt", "0"}, T},
      {{"-5", "-lt", "-4"}, T},
      {{"0xff", "-eq", "255"}, T},
      {{"010", "-eq", "8"}, T},
      {{"-0x10", "-eq", "-16"}, T},
      // Only the low 32 bits count, as signed values.
      {{"4294967296", "-eq", "0"}, T},
      {{"4294967295", "-eq", "-1"}, T},
      {{"2147483648", "-lt", "0"}, T},
      {{"-2147483648", "-eq", "2147483648"}, T},
      // Numbers are not compared as strings.
      {{"10", "-gt", "9"}, T},
  };
  CHECK_CASES(cases);
}

TEST_F(TestCmd, BadNumbersAreReportedNotComparedAsZero) {
  const struct {
    std::vector<std::string> expr;
    vorn_err_t expect;
  } cases[] = {
      {{"abc", "-eq", "0"}, VORN_ERR_BAD_NUMBER},
      {{"", "-eq", "0"}, VORN_ERR_BAD_NUMBER},
      {{"0", "-ne", ""}, VORN_ERR_BAD_NUMBER},
      {{"5", "-gt", "-"}, VORN_ERR_BAD_NUMBER},
      {{"0x", "-lt", "1"}, VORN_ERR_BAD_NUMBER},
      {{"99999999999999999999", "-eq", "0"}, VORN_ERR_OUT_OF_RANGE},
      // The bad operand is found even when an earlier alternative is true.
      {{"a", "-o", "x", "-le", "1"}, VORN_ERR_BAD_NUMBER},
  };
  for (const auto &c : cases) {
    std::vector<std::string> words = {"test"};
    words.insert(words.end(), c.expr.begin(), c.expr.end());
    result r = call(words);
    EXPECT_EQ(r.err, c.expect) << show(words) << ": " << r.msg;
  }
  result r = call({"test", "abc", "-eq", "0"});
  EXPECT_NE(r.msg.find("`abc' is not a number"), std::string::npos) << r.msg;
}

TEST_F(TestCmd, ComparesByTheNumberAfterACommonPrefix) {
  const expr_case cases[] = {
      {{"vmlinuz-5.10", "-pgt", "vmlinuz-5.9"}, T},
      {{"vmlinuz-5.9", "-pgt", "vmlinuz-5.10"}, F},
      {{"vmlinuz-5.9", "-plt", "vmlinuz-5.10"}, T},
      {{"vmlinuz-5.10", "-plt", "vmlinuz-5.9"}, F},
      // The digit run holding the difference is read whole.
      {{"foo-19", "-plt", "foo-110"}, T},
      {{"foo-110", "-pgt", "foo-19"}, T},
      {{"abc1", "-plt", "abc12"}, T},
      {{"6.1.0-13", "-pgt", "6.1.0-9"}, T},
      {{"vmlinuz-5.10", "-pgt", "vmlinuz-5.10"}, F},
      {{"vmlinuz-5.10", "-plt", "vmlinuz-5.10"}, F},
      // Without digits there is nothing to compare.
      {{"a", "-pgt", "b"}, F},
      {{"b", "-plt", "a"}, F},
      {{"10", "-pgt", "9"}, T},
  };
  CHECK_CASES(cases);
}

// ---- logic -----------------------------------------------------------------------

TEST_F(TestCmd, CombinesTermsWithNotAndOrAndParentheses) {
  const expr_case cases[] = {
      {{}, T},
      {{"a", "=", "b", "-o", "x"}, T},
      {{"x", "-o", "a", "=", "b"}, T},
      {{"a", "=", "b", "-o", ""}, F},
      {{"!", "a", "=", "a"}, F},
      {{"!", "a", "=", "b"}, T},
      {{"!", "!", "a"}, T},
      {{"!", ""}, T},
      {{"(", "a", "=", "b", ")", "-o", "c"}, T},
      {{"(", "a", "=", "b", ")", "-a", "c"}, F},
      {{"!", "(", "a", "=", "b", ")"}, T},
      {{"(", "(", "x", ")", ")"}, T},
      {{"(", "", "-o", "x", ")", "-a", "(", "y", ")"}, T},
      {{"a", "-a", "b"}, T},
      {{"a", "-a", ""}, F},
      {{"a", "=", "a", "b", "=", "c"}, F},  // juxtaposed terms are joined by "and"
      {{"", "-o", "", "-o", "x"}, T},
      {{"x", "-o", "", "-a", "y"}, T},
      {{"", "-a", "y", "-o", "z"}, T},
      // An unclosed "(" ends with the words.
      {{"(", "a", "=", "b"}, F},
      {{"(", "a", "=", "a"}, T},
      {{"!", "(", "a", "-o", "b"}, F},
      // A ")" with nothing open ends the expression; the rest is not read.
      {{"x", ")", ""}, T},
      {{"", ")", "x"}, F},
  };
  CHECK_CASES(cases);
}

TEST_F(TestCmd, ClosingBracketIsDroppedOnlyAtTheEnd) {
  const struct {
    std::vector<std::string> words;
    vorn_err_t expect;
  } cases[] = {
      {{"["}, T},
      {{"[", "]"}, T},
      {{"[", "a", "=", "a", "]"}, T},
      {{"[", "a", "=", "b", "]"}, F},
      // Without "]" every word is evaluated.
      {{"[", "a", "=", "b"}, F},
      {{"[", "a", "=", "a"}, T},
      {{"[", ""}, F},
      // test drops a final "]" too.
      {{"test", "a", "=", "a", "]"}, T},
      {{"test", "]"}, T},
      // Only the last "]" goes: an earlier one is a word.
      {{"[", "]", "=", "]", "]"}, T},
      {{"[", "]", "]"}, T},
      {{"[", "-z", "]", "]"}, F},
  };
  for (const auto &c : cases) {
    result r = call(c.words);
    EXPECT_EQ(r.err, c.expect) << show(c.words) << ": " << r.msg;
  }
}

TEST_F(TestCmd, DeepParenthesesDoNotExhaustTheStack) {
  const int depth = 200000;
  std::vector<std::string> open = {"test"}, closed = {"test"};
  open.insert(open.end(), depth, "(");
  open.push_back("x");
  closed.insert(closed.end(), depth, "(");
  closed.push_back("");
  closed.insert(closed.end(), depth, ")");
  EXPECT_EQ(call(open).err, T);
  EXPECT_EQ(call(closed).err, F);
}

TEST_F(TestCmd, TrueAndFalse) {
  result t = call({"true"}), f = call({"false"});
  EXPECT_EQ(t.err, T);
  EXPECT_EQ(t.left, VORN_ERR_NONE);
  EXPECT_EQ(f.err, F);
  EXPECT_TRUE(vorn_test::ends_with(f.msg, "false")) << f.msg;
  // Arguments change nothing.
  EXPECT_EQ(call({"true", "x"}).err, T);
  EXPECT_EQ(call({"false", "x"}).err, F);
}

TEST_F(TestCmd, CommandsRunWhileMenuEntriesAreExtracted) {
  for (const char *name : {"test", "[", "true", "false"}) {
    vorn_command_t cmd = vorn_command_find(name);
    ASSERT_NE(cmd, nullptr) << name;
    EXPECT_TRUE(cmd->flags & VORN_COMMAND_FLAG_EXTRACTOR) << name;
  }
}

TEST_F(TestCmd, RunsFromTheCommandLine) {
  vorn_test::take_output();
  EXPECT_EQ(vorn_test::run("[ \"a b\" = 'a b' ]"), T) << vorn_errmsg;
  EXPECT_EQ(vorn_test::run("test -z ''"), T) << vorn_errmsg;
  EXPECT_EQ(vorn_test::run("[ -e (hd0,gpt1)/hello.txt ]"), T) << vorn_errmsg;
  EXPECT_EQ(vorn_test::run("[ x = y ]"), F);
  EXPECT_EQ(vorn_test::run("false"), F);
  EXPECT_EQ(vorn_test::take_output(), "");
  vorn_errno = VORN_ERR_NONE;
}

// ---- files -------------------------------------------------------------------------

TEST_F(TestCmd, FileTestsOnFat) {
  const expr_case cases[] = {
      {{"-e", "(hd0,gpt1)/"}, T},
      {{"-d", "(hd0,gpt1)/"}, T},
      {{"-f", "(hd0,gpt1)/"}, F},
      {{"-e", "(hd0,gpt1)"}, T},
      {{"-d", "(hd0,gpt1)//"}, T},
      {{"-e", "(hd0,gpt1)/hello.txt"}, T},
      {{"-f", "(hd0,gpt1)/hello.txt"}, T},
      {{"-d", "(hd0,gpt1)/hello.txt"}, F},
      {{"-s", "(hd0,gpt1)/hello.txt"}, T},
      {{"-e", "(hd0,gpt1)/empty.txt"}, T},
      {{"-f", "(hd0,gpt1)/empty.txt"}, T},
      {{"-s", "(hd0,gpt1)/empty.txt"}, F},
      {{"-e", "(hd0,gpt1)/dir"}, T},
      {{"-d", "(hd0,gpt1)/dir"}, T},
      {{"-d", "(hd0,gpt1)/dir/"}, T},
      {{"-f", "(hd0,gpt1)/dir"}, F},
      {{"-s", "(hd0,gpt1)/dir"}, F},
      {{"-f", "(hd0,gpt1)/dir/inner.cfg"}, T},
      {{"-s", "(hd0,gpt1)/dir/inner.cfg"}, T},
      {{"-e", "(hd0,gpt1)/dir/missing"}, F},
      {{"-e", "(hd0,gpt1)/missing"}, F},
      {{"-s", "(hd0,gpt1)/missing"}, F},
      {{"-e", "(hd0,gpt1)/nodir/x"}, F},
      {{"-e", "(hd0,gpt1)/hello.txt/x"}, F},
      // FAT names compare without case.
      {{"-f", "(hd0,gpt1)/HELLO.TXT"}, T},
      {{"-d", "(hd0,gpt1)/DIR"}, T},
      {{"-s", "(hd0,gpt1)/Hello.Txt"}, T},
      // No device part: the device in "root".
      {{"-f", "/hello.txt"}, T},
      {{"-d", "/"}, T},
      {{"-e", "/missing"}, F},
      // Names that lead nowhere.
      {{"-e", "hello.txt"}, F},
      {{"-e", ""}, F},
      {{"-d", ""}, F},
      {{"-s", ""}, F},
      {{"-e", "(hd0,gpt1/hello.txt"}, F},
      {{"-e", "(hd0,gpt3)/"}, F},
      {{"-e", "(hd0,gpt3)/x"}, F},
      {{"-s", "(hd0,gpt3)/x"}, F},
      {{"-e", "(hd0,gpt9)/"}, F},
      {{"-e", "(nosuchdisk)/"}, F},
      {{"!", "-e", "(nosuchdisk)/x"}, T},
      {{"-e", "(nosuchdisk)/x", "-o", "-f", "(hd0,gpt1)/hello.txt"}, T},
  };
  CHECK_CASES(cases);
}

TEST_F(TestCmd, FileNameWithParenthesisIsFound) {
  const expr_case cases[] = {
      {{"-f", "(hd0,gpt1)/a)b.txt"}, T},
      {{"-e", "(hd0,gpt1)/b.txt"}, F},
  };
  CHECK_CASES(cases);
}

TEST_F(TestCmd, FileTestsOnExt2AreCaseSensitive) {
  const expr_case cases[] = {
      {{"-e", "(hd0,gpt2)/"}, T},
      {{"-f", "(hd0,gpt2)/Case.txt"}, T},
      {{"-e", "(hd0,gpt2)/case.txt"}, F},
      {{"-d", "(hd0,gpt2)/sub"}, T},
      {{"-s", "(hd0,gpt2)/old.txt"}, T},
  };
  CHECK_CASES(cases);
}

TEST_F(TestCmd, ComparesModificationTimes) {
  const std::string o = "(hd0,gpt2)/old.txt", n = "(hd0,gpt2)/new.txt",
                    m = "(hd0,gpt2)/missing", fat = "(hd0,gpt1)/hello.txt",
                    fat2 = "(hd0,gpt1)/empty.txt";
  const expr_case cases[] = {
      {{n, "-nt", o}, T},
      {{o, "-nt", n}, F},
      {{o, "-ot", n}, T},
      {{n, "-ot", o}, F},
      {{n, "-nt", n}, F},
      {{n, "-ot", n}, F},
      // Existence decides before the times.
      {{n, "-nt", m}, T},
      {{m, "-nt", n}, F},
      {{m, "-ot", n}, T},
      {{n, "-ot", m}, F},
      {{m, "-nt", m}, F},
      {{m, "-ot", m}, F},
      // The bias is added to the first file's time (they are 100 s apart).
      {{n, "-nt-99", o}, T},
      {{n, "-nt-100", o}, F},
      {{o, "-nt100", n}, F},
      {{o, "-nt101", n}, T},
      {{o, "-nt+101", n}, T},
      {{n, "-ot-100", o}, F},
      {{n, "-ot-101", o}, T},
      {{o, "-ot-99999999999999999999", n}, T},
      // A bias that is not a number makes no operator: three plain words.
      {{o, "-ntx", n}, T},
      {{"", "-ot5x", n}, F},
      // FAT keeps no time this driver reports: nothing is newer or older.
      {{fat, "-nt", fat2}, F},
      {{fat, "-ot", fat2}, F},
      {{n, "-nt", fat}, F},
      // The root of the ext2 volume is dated; the root of FAT is not.
      {{"(hd0,gpt2)/", "-nt", fat}, F},
  };
  CHECK_CASES(cases);
}

}  // namespace
