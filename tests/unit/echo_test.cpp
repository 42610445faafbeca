// SPDX-License-Identifier: GPL-3.0-or-later
// echo: words, -n, the escapes of -e, \c, and dashed words that are not
// options.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/harness.h"

#include <vorn/command.h>
#include <vorn/err.h>
#include <vorn/misc.h>

namespace {

// Everything printed, exactly as it reached the output hook.
std::string captured;
void (*saved_xputs)(const char *);
void capture_xputs(const char *s) {
  captured += s;
  saved_xputs(s);
}

class EchoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn_test::boot();
    vorn_test::init_module("echo");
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
  // Runs echo with these words (no shell splitting in between) and returns
  // what it printed.
  static std::string echo(const std::vector<std::string> &words) {
    vorn_command_t cmd = vorn_command_find("echo");
    if (!cmd) {
      ADD_FAILURE() << "echo is not registered";
      return "";
    }
    std::vector<std::string> copy = words;
    std::vector<char *> argv;
    for (std::string &w : copy)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    captured.clear();
    vorn_err_t err = cmd->func(cmd, (int)words.size(), argv.data());
    EXPECT_EQ(err, VORN_ERR_NONE) << vorn_errmsg;
    EXPECT_EQ(vorn_errno, VORN_ERR_NONE) << vorn_errmsg;
    std::string out = captured;
    captured.clear();
    return out;
  }
};

struct echo_case {
  std::vector<std::string> words;
  std::string expect;
};

TEST_F(EchoTest, JoinsWordsAndHonoursNewlineAndEscapeOptions) {
  const echo_case cases[] = {
      {{"hello"}, "hello\n"},
      {{"a", "b", "c"}, "a b c\n"},
      {{}, "\n"},
      {{""}, "\n"},
      {{"", ""}, " \n"},
      {{"-n", "x"}, "x"},
      {{"-n"}, ""},
      {{"-n", "a", "b"}, "a b"},
      // Without -e a backslash is plain text.
      {{"a\\nb"}, "a\\nb\n"},
      {{"-e", "a\\nb"}, "a\nb\n"},
      {{"-e", "\\\\"}, "\\\n"},
      {{"-e", "\\a\\b\\e\\f\\r\\t\\v"}, "\a\b\033\f\r\t\v\n"},
      {{"-e", "\\0101\\0102"}, "AB\n"},
      {{"-e", "\\01012"}, "A2\n"},  // at most three octal digits after the 0
      {{"-e", "\\08"}, "8\n"},      // \0 with no digits is a NUL, which cannot be printed
      {{"-e", "\\x41\\x4a2"}, "AJ2\n"},  // at most two hex digits
      {{"-e", "\\x9z"}, "\tz\n"},
      {{"-e", "\\xZ"}, "\\xZ\n"},
      {{"-e", "\\q"}, "\\q\n"},
      {{"-e", "end\\"}, "end\\\n"},
      {{"-e", "a", "b\\tc"}, "a b\tc\n"},
      // Options combine and may come in either order.
      {{"-ne", "x\\ty"}, "x\ty"},
      {{"-en", "x"}, "x"},
      {{"-n", "-e", "a\\tb"}, "a\tb"},
      {{"-e", "-n", "a"}, "a"},
  };
  for (const echo_case &c : cases) {
    std::string what;
    for (const std::string &w : c.words)
      what += "[" + w + "]";
    EXPECT_EQ(echo(c.words), c.expect) << what;
  }
}

TEST_F(EchoTest, BackslashCStopsAllOutputAndTheNewline) {
  const echo_case cases[] = {
      {{"-e", "a\\cb"}, "a"},
      {{"-e", "a\\c", "b", "c"}, "a"},
      {{"-e", "one", "two\\cthree", "four"}, "one two"},
      {{"-e", "\\c"}, ""},
      // Without -e, \c is text.
      {{"a\\cb"}, "a\\cb\n"},
  };
  for (const echo_case &c : cases)
    EXPECT_EQ(echo(c.words), c.expect) << c.words.back();
}

TEST_F(EchoTest, DashedWordsThatAreNotOptionsArePrinted) {
  const echo_case cases[] = {
      {{"-x"}, "-x\n"},
      {{"-nx", "y"}, "-nx y\n"},
      {{"-"}, "-\n"},
      {{"--foo"}, "--foo\n"},
      {{"--foo=bar", "baz"}, "--foo=bar baz\n"},
      // Options are read before the first word only.
      {{"a", "-n"}, "a -n\n"},
      {{"a", "-e", "\\t"}, "a -e \\t\n"},
      {{"-n", "x", "-e"}, "x -e"},
  };
  for (const echo_case &c : cases)
    EXPECT_EQ(echo(c.words), c.expect) << c.words.front();
}

TEST_F(EchoTest, LongTextComesOutWhole) {
  std::string word(1000, 'w');
  std::string escaped;
  for (int i = 0; i < 600; i++)
    escaped += "\\t";
  EXPECT_EQ(echo({word, word}), word + " " + word + "\n");
  EXPECT_EQ(echo({"-e", escaped}), std::string(600, '\t') + "\n");
}

TEST_F(EchoTest, RunsFromTheCommandLine) {
  vorn_errno = VORN_ERR_NONE;
  captured.clear();
  EXPECT_EQ(vorn_test::run("echo -n \"a  b\" c"), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_EQ(captured, "a  b c");
}

}  // namespace
