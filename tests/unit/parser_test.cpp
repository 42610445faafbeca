// SPDX-License-Identifier: GPL-3.0-or-later
// The command-line splitter: words, quotes, escapes, variables, continuation
// lines and input longer than the initial buffers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/parser.h>
#include "kern/kern.h"

namespace {

constexpr vorn_size_t HEAP_SIZE = 8 << 20;
alignas(32) unsigned char heap[HEAP_SIZE];

class Machine : public ::testing::Environment {
  void SetUp() override { vorn_mm_init_region(heap, sizeof(heap)); }
};
const auto *machine = ::testing::AddGlobalTestEnvironment(new Machine);

using words = std::vector<std::string>;

// Continuation lines handed out in order, then none.
struct line_source {
  std::vector<std::string> lines;
  size_t next = 0;
  int calls = 0;
};

vorn_err_t next_line(char **line, int cont, void *data) {
  auto *src = (line_source *)data;
  EXPECT_EQ(cont, 1);
  src->calls++;
  *line = src->next < src->lines.size() ? vorn_strdup(src->lines[src->next++].c_str()) : nullptr;
  return VORN_ERR_NONE;
}

// Splits and checks the shape of the result: argc words and a null, all in
// the one block that argv[0] points into.
words split(const std::string &line, line_source *src = nullptr) {
  int argc = -1;
  char **argv = nullptr;
  vorn_err_t err =
      vorn_parser_split_cmdline(line.c_str(), src ? next_line : nullptr, src, &argc, &argv);
  EXPECT_EQ(err, VORN_ERR_NONE) << line;
  if (err)
    return {"<error>"};
  words out;
  EXPECT_EQ(argv[argc], nullptr);
  for (int i = 0; i < argc; i++) {
    if (i > 0) {
      EXPECT_EQ(argv[i], argv[i - 1] + strlen(argv[i - 1]) + 1) << line;
    }
    out.push_back(argv[i]);
  }
  vorn_free(argv[0]);
  vorn_free(argv);
  return out;
}

class Split : public ::testing::Test {
 protected:
  void SetUp() override {
    EXPECT_EQ(vorn_env_set("a", "x"), VORN_ERR_NONE);
    EXPECT_EQ(vorn_env_set("sp", "1 2"), VORN_ERR_NONE);
    EXPECT_EQ(vorn_env_set("a b", "braced"), VORN_ERR_NONE);
    vorn_env_unset("unset");
  }
};

TEST_F(Split, Lines) {
  struct {
    const char *line;
    words expect;
  } cases[] = {
      {"", {}},
      {"  \t  ", {}},
      {"echo hello world", {"echo", "hello", "world"}},
      {"  a   b\t\tc  ", {"a", "b", "c"}},
      {"x=1", {"x=1"}},
      {"x=1 y", {"x=1", "y"}},
      {"'a b'", {"a b"}},
      {"\"a\"'b'c", {"abc"}},
      {"'a\"b' \"c'd\"", {"a\"b", "c'd"}},
      {"a\\ b", {"a b"}},
      {"\\'x\\\"", {"'x\""}},
      {"\\$a", {"$a"}},
      {"'$a'", {"$a"}},
      {"$a", {"x"}},
      {"echo $sp", {"echo", "1 2"}},
      {"$a,b", {"x,b"}},
      {"${a}b", {"xb"}},
      {"\"$a b\"", {"x b"}},
      {"\"${a}b\"", {"xb"}},
      {"\"$a\"", {"x"}},
      {"${a b}", {"braced"}},
      {"pre$a", {"prex"}},
      {"$a_b", {}},
      {"x$unset y", {"x", "y"}},
      {"$unset", {}},
      {"$a\t$a", {"x", "x"}},
      // Regression: DollarOrQuoteAfterNameTakenLiterally. The character that
      // ends a name is read as text again, so it may open a variable or a quote.
      {"c=$a$a\"q r\"'s'\\ t \"$a$a\"", {"c=xxq rs t", "xx"}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(split(c.line), c.expect) << c.line;
}

TEST_F(Split, ContinuationLines) {
  struct {
    const char *line;
    std::vector<std::string> more;
    words expect;
    int calls;
  } cases[] = {
      // An open quote asks for more; the line break itself is not kept.
      {"echo 'a", {"b'"}, {"echo", "ab"}, 1},
      {"echo \"a", {"b", "c\" d"}, {"echo", "abc", "d"}, 2},
      // A final backslash continues the word; the next first character is literal.
      {"echo a\\", {"bc"}, {"echo", "abc"}, 1},
      {"echo a\\", {" b"}, {"echo", "a b"}, 1},
      {"x ${a", {"}y"}, {"x", "xy"}, 1},
      // No more lines: the words read so far stand.
      {"echo 'a", {}, {"echo", "a"}, 1},
      // A complete line reads nothing more.
      {"echo hi", {"never"}, {"echo", "hi"}, 0},
      {"$a", {"never"}, {"x"}, 0},
      // An empty line asks for one right away.
      {"", {"late words"}, {"late", "words"}, 1},
  };
  for (const auto &c : cases) {
    line_source src;
    src.lines = c.more;
    EXPECT_EQ(split(c.line, &src), c.expect) << c.line;
    EXPECT_EQ(src.calls, c.calls) << c.line;
  }
}

TEST_F(Split, OpenQuoteWithoutLineSource) {
  EXPECT_EQ(split("echo 'a b"), (words{"echo", "a b"}));
}

TEST_F(Split, LongInputGrowsTheBuffers) {
  std::string word(5000, 'w');
  std::string name(300, 'n');
  std::string value(3000, 'v');
  EXPECT_EQ(vorn_env_set(name.c_str(), value.c_str()), VORN_ERR_NONE);
  std::string line = "cmd " + word + " $" + name + " \"${" + name + "}\"" + word;
  EXPECT_EQ(split(line), (words{"cmd", word, value, value + word}));
  vorn_env_unset(name.c_str());
}

TEST_F(Split, LineBeyondMemoryFailsCleanly) {
  std::string huge(HEAP_SIZE + 4096, 'h');
  int argc = -1;
  char **argv = (char **)&argc;
  EXPECT_EQ(vorn_parser_split_cmdline(huge.c_str(), nullptr, nullptr, &argc, &argv),
            VORN_ERR_OUT_OF_MEMORY);
  EXPECT_EQ(argc, 0);
  EXPECT_EQ(argv, nullptr);
  vorn_errno = VORN_ERR_NONE;
  // The heap is whole afterwards.
  EXPECT_EQ(split("still works"), (words{"still", "works"}));
}

// Blank rows of the variable-name states also end a name at any character
// that cannot belong to one.
TEST(ParserState, BlankRowsMatchNonNameCharacters) {
  struct {
    vorn_parser_state_t from;
    char c;
    vorn_parser_state_t to;
    char kept;
  } cases[] = {
      {VORN_PARSER_STATE_VARNAME, ',', VORN_PARSER_STATE_TEXT, ','},
      {VORN_PARSER_STATE_VARNAME, ' ', VORN_PARSER_STATE_TEXT, ' '},
      {VORN_PARSER_STATE_VARNAME, '_', VORN_PARSER_STATE_VARNAME, '_'},
      {VORN_PARSER_STATE_VARNAME, '7', VORN_PARSER_STATE_VARNAME, '7'},
      {VORN_PARSER_STATE_QVARNAME, '"', VORN_PARSER_STATE_TEXT, '\0'},
      {VORN_PARSER_STATE_QVARNAME, '-', VORN_PARSER_STATE_DQUOTE, '-'},
      {VORN_PARSER_STATE_VARNAME2, ' ', VORN_PARSER_STATE_VARNAME2, ' '},
      {VORN_PARSER_STATE_TEXT, ' ', VORN_PARSER_STATE_TEXT, ' '},
      {VORN_PARSER_STATE_QUOTE, '"', VORN_PARSER_STATE_QUOTE, '"'},
      {VORN_PARSER_STATE_DQUOTE, '$', VORN_PARSER_STATE_QVAR, '\0'},
      {VORN_PARSER_STATE_ESC, '\'', VORN_PARSER_STATE_TEXT, '\''},
      {VORN_PARSER_STATE_VAR, '{', VORN_PARSER_STATE_VARNAME2, '\0'},
  };
  for (const auto &c : cases) {
    char kept = 'Z';
    EXPECT_EQ(vorn_parser_cmdline_state(c.from, c.c, &kept), c.to) << c.from << " " << c.c;
    EXPECT_EQ(kept, c.kept) << c.from << " " << c.c;
  }
}

}  // namespace
