// SPDX-License-Identifier: GPL-3.0-or-later
// Option parsing of commands registered through optcmd: which words become
// options and which plain arguments, the errors, and the help layout.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/command.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mod/optcmd.h>

namespace {

// Checks an option parser by feeding it word lists and comparing text. The fixture registers a
// command with a shared option table, the dispatcher parses the words and calls a callback, and
// the callback renders what it received into a string that the tests compare. That string and a
// flag telling whether the callback ran are globals, because the callback is a plain function, so
// a test must reset the flag before it dispatches again. Parse errors are checked through the
// return code and the tail of the library's message; help and usage are compared as captured
// output.
enum { O_ALL, O_BEE, O_COUNT, O_NAME, O_OPT, O_INC, O_REP };

// The callback walks this table in order, so results follow table order and not the order on the
// command line: "--opt -a" gives "all opt |". Reordering the rows changes the expected strings.
const struct vorn_arg_option test_options[] = {
    {"all", 'a', 0, "All.", nullptr, ARG_TYPE_NONE},
    {"bee", 'b', 0, "Bee.", nullptr, ARG_TYPE_NONE},
    {"count", 'c', 0, "Count.", "N", ARG_TYPE_INT},
    {"name", 'n', 0, "Name.", "NAME", ARG_TYPE_STRING},
    {"opt", 'o', VORN_ARG_OPTION_OPTIONAL, "Optional.", "V", ARG_TYPE_STRING},
    {"inc", 'I', VORN_ARG_OPTION_REPEATABLE, "Include.", "DIR", ARG_TYPE_STRING},
    {"rep", 'r', VORN_ARG_OPTION_REPEATABLE, "Repeat.", nullptr, ARG_TYPE_NONE},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

// What the command saw, rendered as text: the options that were set (in
// table order) and then the plain arguments.
std::string seen;
// Separates "rejected before the callback" from "ran and saw nothing", which the text alone can't
// do.
bool ran;

std::string show(const char *s) { return s ? s : "(null)"; }

// Returns success, so an error from a dispatch to this callback comes from the parsing before it.
// It needs a command with an option table, and a long name on each option that can be set, because
// that name is appended as text.
vorn_err_t record(vorn_optcmd_context_t ctxt, int argc, char **argv) {
  ran = true;
  seen.clear();
  const struct vorn_arg_option *opts = ctxt->optcmd->options;
  // The table ends at the entry with a null doc. A null long name can't mark the end, since
  // short-only options have one too.
  for (int i = 0; opts[i].doc; i++) {
    const struct vorn_arg_list &st = ctxt->state[i];
    if (!st.set)
      continue;
    seen += opts[i].longarg;
    // For a repeatable option, set is the number of occurrences and the values are in args. "-I x
    // -I y --inc=z" leaves set at 3 and renders as "inc#3[x,y,z]".
    if (opts[i].flags & VORN_ARG_OPTION_REPEATABLE) {
      seen += "#" + std::to_string(st.set) + "[";
      for (int k = 0; k < st.set; k++)
        seen += (k ? "," : "") + show(st.args[k]);
      // The slot after the last value must be null. A reader can't find the end by looking for the
      // first null, though, because a repeatable switch stores null for each occurrence; the count
      // decides.
      seen += st.args[st.set] == nullptr ? "]" : "]unterminated";
    } else if (st.arg) {
      // The value is the raw word, so "0x10" stays "0x10" even for an integer option. An empty
      // value is not null: "--name=" gives "name=", while "--opt" without a value gives just
      // "opt".
      seen += "=" + std::string(st.arg);
    }
    seen += " ";
  }
  seen += "|";
  for (int i = 0; i < argc; i++)
    seen += " " + std::string(argv[i]);
  if (argv && argv[argc] != nullptr)
    seen += " unterminated";
  return VORN_ERR_NONE;
}

// Runs of spaces, also at either end, produce no empty words, and quotes have no meaning here. An
// empty string gives an empty list.
std::vector<std::string> split(const std::string &s) {
  std::vector<std::string> words;
  std::string cur;
  bool in = false;
  for (char c : s) {
    if (c == ' ') {
      if (in)
        words.push_back(cur);
      cur.clear();
      in = false;
    } else {
      cur += c;
      in = true;
    }
  }
  if (in)
    words.push_back(cur);
  return words;
}

// Carriage returns are dropped so that the expected texts can use bare newlines.
std::string output() {
  std::string s = vorn_test::take_output();
  std::string r;
  for (char c : s)
    if (c != '\r')
      r += c;
  return r;
}

bool message_ends_with(const std::string &tail) { return vorn_test::ends_with(vorn_errmsg, tail); }

class OptcmdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn_test::boot();
    vorn_test::init_module("optcmd");
  }
  void SetUp() override {
    rec = vorn_register_optcmd("optcmd-test", record, 0, "[OPTIONS] FILE", "Testing options.",
                               test_options);
    ASSERT_NE(rec, nullptr);
    vorn_errno = VORN_ERR_NONE;
    ran = false;
    seen.clear();
    // Discards text captured earlier, so that a test's exact comparison starts from nothing.
    output();
  }
  void TearDown() override {
    vorn_unregister_optcmd(rec);
    vorn_errno = VORN_ERR_NONE;
  }

  // Runs the command on the words of LINE (split at spaces) with FLAGS.
  vorn_err_t dispatch(const std::string &line, unsigned flags = 0) {
    // Overwrites the flags on each call, so a flag from one table row can't leak into the next.
    // The optcmd bit has to be put back because the assignment replaces all bits.
    rec->cmd->flags = flags | VORN_COMMAND_FLAG_OPTCMD;
    // The strings are kept in a member because argv points into their buffers. Replacing them
    // invalidates the old pointers, so argv is rebuilt right after.
    words = split(line);
    argv.clear();
    for (auto &w : words)
      argv.push_back(w.data());
    // The closing null is not counted: the dispatcher is given the number of words, one less than
    // the size of argv.
    argv.push_back(nullptr);
    return vorn_optcmd_dispatcher(rec->cmd, (int)words.size(), argv.data(), nullptr);
  }

  vorn_optcmd_t rec = nullptr;
  std::vector<std::string> words;
  std::vector<char *> argv;
};

// Each row sets exactly one of expect and error; a null expect selects the failure checks.
struct parse_case {
  const char *line;
  unsigned flags;
  const char *expect;  // what the command saw; null: it must not run
  const char *error;   // tail of the error message when it did not run
};

// Some neighbouring rows differ on purpose. "--name -a" fails, but "-abn -x" takes "-x" as the
// name, because a short option with a mandatory value accepts a following word with a dash. An
// optional value does not: "-o -a" sets both options, though a lone "-" counts as a value. With
// VORN_COMMAND_ACCEPT_DASH, one unknown letter turns the whole cluster into a plain word, so "-aq
// x" leaves all unset.
const parse_case parse_cases[] = {
    // Plain words, "-" and "--".
    {"file", 0, "| file", nullptr},
    {"-", 0, "| -", nullptr},
    {"-a -- -b x", 0, "all | -b x", nullptr},
    {"--", 0, "|", nullptr},
    // Options at start only: after the first plain word, options are words.
    {"file -a", VORN_COMMAND_OPTIONS_AT_START, "| file -a", nullptr},
    {"-a file -b", VORN_COMMAND_OPTIONS_AT_START, "all | file -b", nullptr},
    {"file -a", 0, "all | file", nullptr},
    // Long options.
    {"--count=12", 0, "count=12 |", nullptr},
    {"--count 0x10 x", 0, "count=0x10 | x", nullptr},
    {"--name=a=b", 0, "name=a=b |", nullptr},
    {"--name=", 0, "name= |", nullptr},
    {"--all x", 0, "all | x", nullptr},
    {"--opt", 0, "opt |", nullptr},
    {"--opt -a", 0, "all opt |", nullptr},
    {"--opt=v", 0, "opt=v |", nullptr},
    {"--name a --name b", 0, "name=b |", nullptr},
    {"--count=12x", 0, nullptr, "the argument `--count=12x' requires an integer"},
    {"--count=", 0, nullptr, "the argument `--count=' requires an integer"},
    {"--name -a", 0, nullptr, "missing mandatory option for `name'"},
    {"--name", 0, nullptr, "missing mandatory option for `name'"},
    {"--all=yes", 0, nullptr,
     "a value was assigned to the argument `--all=yes' while it doesn't require an argument"},
    {"--bogus", 0, nullptr, "unknown argument `--bogus'"},
    {"--bogus=1 x", 0, nullptr, "unknown argument `--bogus=1'"},
    {"--al", 0, nullptr, "unknown argument `--al'"},
    // Short options and clusters.
    {"-ab", 0, "all bee |", nullptr},
    {"-abn -x", 0, "all bee name=-x |", nullptr},
    {"-n -", 0, "name=- |", nullptr},
    {"-c 7 rest", 0, "count=7 | rest", nullptr},
    {"-c 7x", 0, nullptr, "the argument `-c' requires an integer"},
    {"-na x", 0, nullptr, "missing mandatory option for `name'"},
    {"-n", 0, nullptr, "missing mandatory option for `name'"},
    {"-o -a", 0, "all opt |", nullptr},
    {"-o -", 0, "opt=- |", nullptr},
    {"-o val", 0, "opt=val |", nullptr},
    {"-a x", 0, "all | x", nullptr},
    {"-q", 0, nullptr, "unknown argument `-q'"},
    {"-aq", 0, nullptr, "unknown argument `-q'"},
    // Repeatable options collect every value in order.
    {"-I x -I y --inc=z", 0, "inc#3[x,y,z] |", nullptr},
    {"-r -r", 0, "rep#2[(null),(null)] |", nullptr},
    // Unknown dashes passed on as plain words.
    {"-q", VORN_COMMAND_ACCEPT_DASH, "| -q", nullptr},
    {"-aq x", VORN_COMMAND_ACCEPT_DASH, "| -aq x", nullptr},
    {"--quiet=1 -a", VORN_COMMAND_ACCEPT_DASH, "all | --quiet=1", nullptr},
    {"--quiet x", VORN_COMMAND_ACCEPT_DASH, "| --quiet x", nullptr},
};

TEST_F(OptcmdTest, ParsesWordsIntoStateAndPlainArguments) {
  for (const parse_case &c : parse_cases) {
    SCOPED_TRACE(std::string("line: ") + c.line);
    ran = false;
    vorn_errno = VORN_ERR_NONE;
    vorn_err_t err = dispatch(c.line, c.flags);
    if (c.expect) {
      EXPECT_EQ(err, VORN_ERR_NONE) << vorn_errmsg;
      EXPECT_TRUE(ran);
      EXPECT_EQ(seen, c.expect);
    } else {
      // Rejected lines share one error code, so the message tail is what tells an unknown option
      // from a bad or missing value.
      EXPECT_EQ(err, VORN_ERR_BAD_ARGUMENT);
      EXPECT_FALSE(ran);
      EXPECT_TRUE(message_ends_with(c.error)) << vorn_errmsg;
    }
  }
}

// A repeatable switch named several times in one cluster collects more values
// than the line has words; the value array must still hold them all.
TEST_F(OptcmdTest, RepeatedSwitchClusterFitsValueArray) {
  // One word yields eight values here, and the callback also reads the null after them, so nine
  // slots are needed although argc is 1.
  EXPECT_EQ(dispatch("-rrrrrrrr"), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_EQ(seen, "rep#8[(null),(null),(null),(null),(null),(null),(null),(null)] |");
}

// The line "x -h y" shows that help wins even between plain words. The loop compares just the
// start of the output, since help prints more than usage does.
TEST_F(OptcmdTest, HelpAndUsageSucceedWithoutRunning) {
  for (const char *line : {"-h", "--help", "-u", "--usage", "x -h y"}) {
    SCOPED_TRACE(line);
    ran = false;
    EXPECT_EQ(dispatch(line), VORN_ERR_NONE);
    EXPECT_FALSE(ran);
    std::string out = output();
    EXPECT_EQ(out.rfind("Usage: optcmd-test [OPTIONS] FILE\n", 0), 0u) << out;
  }
  // Usage prints the one line and nothing else. The exact match works because the loop has already
  // taken the earlier output.
  EXPECT_EQ(dispatch("--usage"), VORN_ERR_NONE);
  EXPECT_EQ(output(), "Usage: optcmd-test [OPTIONS] FILE\n");
}

// Descriptions start at column 24: "-a, --all" is 9 characters and gets 15 spaces. Option text
// that fills or passes that width is followed by three spaces instead. "    --exactly-eighteen-x"
// is exactly 24 characters, so it tests the boundary, and its description starts at 27.
TEST_F(OptcmdTest, HelpTextLayout) {
  static const struct vorn_arg_option layout_options[] = {
      {"all", 'a', 0, "Do all.", nullptr, ARG_TYPE_NONE},
      {"count", 'c', 0, "Count.", "N", ARG_TYPE_INT},
      {nullptr, 'x', 0, "Only short.", nullptr, ARG_TYPE_NONE},
      {"long-only", 0, 0, "Long only.", nullptr, ARG_TYPE_NONE},
      {"a-very-long-option", 'v', 0, "Long.", "VALUE", ARG_TYPE_STRING},
      {"exactly-eighteen-x", 0, 0, "Exact.", nullptr, ARG_TYPE_NONE},
      {nullptr, 0, 0, nullptr, nullptr, 0},
  };
  vorn_optcmd_t layout = vorn_register_optcmd("layout-test", record, 0, "FILE",
                                              "Shows the layout.", layout_options);
  ASSERT_NE(layout, nullptr);
  vorn_arg_show_help(layout);
  EXPECT_EQ(output(),
            "Usage: layout-test FILE\n"
            "Shows the layout.\n"
            "\n"
            "-a, --all               Do all.\n"
            "-c, --count=N           Count.\n"
            "-x                      Only short.\n"
            "    --long-only         Long only.\n"
            "-v, --a-very-long-option=VALUE   Long.\n"
            "    --exactly-eighteen-x   Exact.\n"
            "-h, --help              Display this help and exit.\n"
            "-u, --usage             Display the usage of this command and exit.\n");
  vorn_unregister_optcmd(layout);
}

// A command that uses -h itself keeps it; help stays reachable as --help.
TEST_F(OptcmdTest, OwnShortHShadowsHelp) {
  static const struct vorn_arg_option own_h[] = {
      {"human", 'h', 0, "Human.", nullptr, ARG_TYPE_NONE},
      {nullptr, 0, 0, nullptr, nullptr, 0},
  };
  // The null summary leaves the space after the command name in the usage line, which the expected
  // text below includes.
  vorn_optcmd_t h = vorn_register_optcmd("own-h-test", record, 0, nullptr, "Own h.", own_h);
  ASSERT_NE(h, nullptr);

  // A writable array is needed because argv holds non-const char pointers, to which a string
  // literal doesn't convert.
  char word[] = "-h";
  char *argv_h[] = {word, nullptr};
  ran = false;
  EXPECT_EQ(vorn_optcmd_dispatcher(h->cmd, 1, argv_h, nullptr), VORN_ERR_NONE);
  EXPECT_TRUE(ran);
  EXPECT_EQ(seen, "human |");

  vorn_arg_show_help(h);
  EXPECT_EQ(output(),
            "Usage: own-h-test \n"
            "Own h.\n"
            "\n"
            "-h, --human             Human.\n"
            "    --help              Display this help and exit.\n"
            "-u, --usage             Display the usage of this command and exit.\n");
  vorn_unregister_optcmd(h);
}

// The plain command is registered after the fixture's one under the same name, yet lookup must
// still return the fixture's, which has priority 1. The plain callback reports a failure if it is
// ever reached.
TEST_F(OptcmdTest, RegistrationShadowsPlainCommandAndRunsByName) {
  auto plain = [](vorn_command_t, int, char **) -> vorn_err_t {
    ADD_FAILURE() << "the plain command ran";
    return VORN_ERR_NONE;
  };
  vorn_command_t older = vorn_register_command("optcmd-test", plain, nullptr, "Plain.");
  ASSERT_NE(older, nullptr);

  vorn_command_t found = vorn_command_find("optcmd-test");
  ASSERT_EQ(found, rec->cmd);
  EXPECT_EQ(found->prio & VORN_COMMAND_PRIO_MASK, 1);
  EXPECT_TRUE(found->flags & VORN_COMMAND_FLAG_OPTCMD);
  EXPECT_EQ(found->data, rec);

  // Sets the same flags as a dispatch with none requested, because this run goes by name and
  // bypasses the fixture's helper.
  rec->cmd->flags = VORN_COMMAND_FLAG_OPTCMD;
  EXPECT_EQ(vorn_test::run("optcmd-test -a --count=3 file"), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_TRUE(ran);
  EXPECT_EQ(seen, "all count=3 | file");
  vorn_unregister_command(older);
}

// With a null option table nothing is parsed, so even "--help" reaches the callback as a word and
// the state is null. The shared callback can't be used here because it walks the table.
TEST_F(OptcmdTest, CommandWithoutTableGetsWordsUnchanged) {
  vorn_optcmd_t bare = vorn_register_optcmd("bare-test", [](vorn_optcmd_context_t ctxt, int argc,
                                                            char **argv) -> vorn_err_t {
    EXPECT_EQ(ctxt->state, nullptr);
    EXPECT_EQ(argc, 2);
    EXPECT_STREQ(argv[0], "--help");
    EXPECT_STREQ(argv[1], "-x");
    ran = true;
    // An unusual code, checked below to show that the dispatcher hands the callback's own result
    // back unchanged.
    return VORN_ERR_BAD_OS;
  }, 0, nullptr, "Bare.", nullptr);
  ASSERT_NE(bare, nullptr);
  char a0[] = "--help", a1[] = "-x";
  char *argv_b[] = {a0, a1, nullptr};
  EXPECT_EQ(vorn_optcmd_dispatcher(bare->cmd, 2, argv_b, nullptr), VORN_ERR_BAD_OS);
  EXPECT_TRUE(ran);
  vorn_unregister_optcmd(bare);
}

}  // namespace
