// SPDX-License-Identifier: GPL-3.0-or-later
// The configuration language: lexing, the grammar's accepted and refused
// inputs, expansion, control flow, functions and their messages, block
// arguments, limits on nesting and recursion, and configuration files shaped
// like the ones installers write.

#include <gtest/gtest.h>

#include <ctype.h>
#include <string.h>
#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/command.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/normal.h>
#include <vorn/mod/optcmd.h>
#include <vorn/mod/script.h>

namespace {

std::string captured;
void (*saved_xputs)(const char *);
void capture_xputs(const char *s) { captured += s; }

// Error lines carry the reporting source file and line; tests compare the text.
std::string normalise(const std::string &s) {
  std::string out;
  const std::string tag = "error: ";
  size_t i = 0;
  while (i < s.size()) {
    size_t e = s.find(tag, i);
    if (e == std::string::npos) {
      out += s.substr(i);
      break;
    }
    out += s.substr(i, e - i) + tag;
    size_t p = e + tag.size(), q = p;
    while (q < s.size() && (isalnum((unsigned char)s[q]) || strchr("_./-", s[q])))
      q++;
    size_t d = q + 1;
    while (d < s.size() && isdigit((unsigned char)s[d]))
      d++;
    // "FILE:LINE:" right after the tag is dropped.
    if (q > p && q < s.size() && s[q] == ':' && d > q + 1 && d < s.size() && s[d] == ':')
      p = d + 1;
    i = p;
  }
  return out;
}

// Commands the configuration calls, recorded as "name arg arg...".
std::vector<std::string> calls;

vorn_err_t record_cmd(vorn_command_t cmd, int argc, char **argv) {
  std::string line = cmd->name;
  for (int i = 0; i < argc; i++)
    line += std::string(" ") + argv[i];
  calls.push_back(line);
  // search --set=VAR sets the variable to the partition found.
  if (std::string(cmd->name) == "search")
    for (int i = 0; i < argc; i++)
      if (std::string(argv[i]).rfind("--set=", 0) == 0) {
        EXPECT_EQ(vorn_env_set(argv[i] + 6, "hd0,gpt2"), VORN_ERR_NONE);
      }
  return VORN_ERR_NONE;
}

// A block-taking command with options, shaped like menuentry: records the
// title, classes, id and body, and keeps the body for running it later.
struct entry {
  std::string title, classes, id, body;
  std::vector<std::string> args;
  bool had_script;
};
std::vector<entry> entries;

const struct vorn_arg_option entry_options[] = {
    {"class", 1, VORN_ARG_OPTION_REPEATABLE, "Class.", "STRING", ARG_TYPE_STRING},
    {"id", 2, 0, "Id.", "STRING", ARG_TYPE_STRING},
    {"users", 3, 0, "Users.", "USERNAME", ARG_TYPE_STRING},
    {"unrestricted", 4, 0, "Anyone.", nullptr, ARG_TYPE_NONE},
    {nullptr, 0, 0, nullptr, nullptr, ARG_TYPE_NONE},
};

vorn_err_t entry_cmd(vorn_optcmd_context_t ctxt, int argc, char **argv) {
  entry e;
  e.had_script = ctxt->scripts != nullptr;
  if (argc < 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, "no block");
  std::string block = argv[argc - 1];
  if (block.size() < 2 || block.front() != '{' || block.back() != '}')
    return vorn_error(VORN_ERR_BAD_ARGUMENT, "no block");
  e.body = block.substr(1, block.size() - 2);
  for (int i = 0; i + 1 < argc; i++)
    e.args.push_back(argv[i]);
  e.title = argc > 1 ? argv[0] : "";
  if (ctxt->state[0].set)
    for (char **c = ctxt->state[0].args; *c; c++)
      e.classes += std::string(e.classes.empty() ? "" : ",") + *c;
  if (ctxt->state[1].set)
    e.id = ctxt->state[1].arg;
  entries.push_back(e);
  return VORN_ERR_NONE;
}

// Runs its block's script twice (a block is also a parsed script).
vorn_err_t twice_cmd(vorn_optcmd_context_t ctxt, int, char **) {
  if (!ctxt->scripts)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, "no block");
  (void)vorn_script_execute(ctxt->scripts);  // the second run's status is the command's
  return vorn_script_execute(ctxt->scripts);
}

using vorn_test::heap_in_use;

class ScriptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn_test::machine_options opt;
    opt.init_all_modules = false;
    vorn_test::boot(opt);
    vorn_test::init_module("echo");
    vorn_test::init_module("test");
    vorn_script_init();
    for (const char *name : {"insmod", "search", "load_env", "save_env", "linux", "initrd",
                             "export", "rec"})
      vorn_register_command_prio(name, record_cmd, "", "", 50);
    const unsigned block_flags =
        VORN_COMMAND_FLAG_BLOCKS | VORN_COMMAND_ACCEPT_DASH | VORN_COMMAND_FLAG_EXTRACTOR;
    vorn_register_optcmd("menuentry", entry_cmd, block_flags, "BLOCK", "Entry.", entry_options);
    vorn_register_optcmd("submenu", entry_cmd, block_flags, "BLOCK", "Submenu.", entry_options);
    vorn_register_optcmd("twice", twice_cmd, VORN_COMMAND_FLAG_BLOCKS, "BLOCK", "Twice.",
                         nullptr);
  }
  void SetUp() override {
    vorn_errno = VORN_ERR_NONE;
    saved_xputs = vorn_xputs;
    vorn_xputs = capture_xputs;
    captured.clear();
    calls.clear();
    entries.clear();
  }
  void TearDown() override {
    vorn_xputs = saved_xputs;
    vorn_errno = VORN_ERR_NONE;
  }

  // Runs source text as menu entries and configuration files are run;
  // returns what it printed.
  static std::string run(const std::string &text, vorn_err_t *status = nullptr) {
    captured.clear();
    vorn_err_t err = vorn_script_execute_sourcecode(text.c_str());
    vorn_print_error();
    if (status)
      *status = err;
    std::string out = normalise(captured);
    captured.clear();
    return out;
  }
  static std::string var(const char *name) {
    const char *v = vorn_env_get(name);
    return v ? v : "<unset>";
  }
};

struct run_case {
  std::string script;
  std::string output;
};

const char SYNTAX[] = "error: syntax error.\nerror: Incorrect command.\nerror: syntax error.\n";

TEST_F(ScriptTest, LexerSeparatesWordsOperatorsCommentsAndQuotes) {
  const std::string syntax = SYNTAX;
  const run_case cases[] = {
      {"echo a#b #c", "a#b\n"},
      {"echo a#b#c;#comment", "a#b#c\n"},
      {"echo if then fi else do done", "if then fi else do done\n"},
      {"x=1; echo ${x}b $x", "1b 1\n"},
      {"x=1; echo a${x}b a$x", "a1b a1\n"},
      // "a{b}" is a name and a block.
      {"echo a{b}", "a {b}\n"},
      {"echo \"\\$x\" '\\$x' \\$x", "$x \\$x $x\n"},
      {"echo '\\n' \"a\\qb\" \\a\\\\b", "\\n a\\qb a\\b\n"},
      {"echo \"a\"b'c'\"\"", "abc\n"},
      {"echo \"it's\" 'say \"hi\"'", "it's say \"hi\"\n"},
      // "$1_" is parameter 1 followed by "_"; without a scope it is empty.
      {"echo $1_", "_\n"},
      {"iffy=yes; echo $iffy", "yes\n"},
      {"echo \xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9\n"},
      // An open quote or a trailing backslash continues on the next line.
      {"echo \"a\nb\"", "a\nb\n"},
      {"echo 'a\n\nb'", "a\n\nb\n"},
      {"echo ab\\\ncd", "abcd\n"},
      {"echo ab \\\ncd", "ab cd\n"},
      {"echo \"a\\\nb\"", "ab\n"},
      // A "$" that starts no variable reference.
      {"echo $", "error: $.\n" + std::string(SYNTAX)},
      {"echo ${a-b}", "error: $.\n" + std::string(SYNTAX)},
      {"echo $ab$", "error: $.\n" + std::string(SYNTAX)},
      {"echo \"cost $\"", SYNTAX},
  };
  for (const run_case &c : cases) {
    vorn_env_unset("x");
    EXPECT_EQ(run(c.script), c.output) << "script: " << c.script;
  }
}

// The typed pieces of one word, as "KIND:text" with T text, V variable,
// Q quoted variable, D double-quoted, S single-quoted, R translated.
std::string pieces_of(const char *word) {
  std::string text = std::string("cmd ") + word;
  struct vorn_script *s = vorn_script_parse(text.c_str(), nullptr, nullptr);
  if (!s)
    return "<refused>";
  auto *list = (struct vorn_script_cmdlist *)s->cmd;
  auto *line = (struct vorn_script_cmdline *)list->list;
  std::string out;
  for (struct vorn_script_arg *a = line->arglist->next->arg; a; a = a->next) {
    const char kinds[] = "VTRQDSB";
    out += std::string(out.empty() ? "" : " ") + kinds[a->type] + ":" + a->str;
  }
  vorn_script_free(s);
  return out;
}

TEST_F(ScriptTest, WordsSplitIntoTypedPieces) {
  const run_case cases[] = {
      {"x${y}z", "T:x V:y T:z"},
      {"foo", "T:foo"},
      {"a=b", "T:a=b"},
      {"123", "T:123"},
      {"\"a\"", "T: D:a T:"},
      {"'a\\b'", "T: S:a\\b T:"},
      {"\"x$y\"", "T: D:x Q:y D: T:"},
      {"\"${y}\\$\\\\\\\"\"", "T: D: Q:y D:$\\\" T:"},
      {"$12", "T: V:12 T:"},
      {"$1_", "T: V:1 T:_"},
      {"$?$#$*$@", "T: V:? T: V:# T: V:* T: V:@ T:"},
      {"ab$\"hi\\\\ $x\"", "R:ab R:hi\\\\ $x T:"},
      {"a\\ b", "T:a\\ b"},
      {"if", "T:if"},
  };
  for (const run_case &c : cases)
    EXPECT_EQ(pieces_of(c.script.c_str()), c.output) << c.script;
  // Every piece reaches the debug log of the lexer.
  EXPECT_EQ(vorn_env_set("debug", "lexer"), VORN_ERR_NONE);
  captured.clear();
  vorn_script_free(vorn_script_parse("echo x${y}z", nullptr, nullptr));
  vorn_env_unset("debug");
  for (const char *line : {"token 288 text [echo]", "token 289 text [x]", "token 289 text [y]",
                           "token 289 text [z]", "token 259 text [\n]"})
    EXPECT_NE(captured.find(line), std::string::npos) << line << "\n" << captured;
}

TEST_F(ScriptTest, KeywordsAreKeywordsOnlyAsWholeTokens) {
  vorn_script_function_remove("do_it");
  EXPECT_EQ(run("do_it"), "error: can't find command `do_it'.\n");
  EXPECT_EQ(run("if;"), SYNTAX);
  EXPECT_EQ(run("function do_it { echo done it; }\ndo_it"), "done it\n");
  vorn_script_function_remove("do_it");
  EXPECT_EQ(run("case1=x; echo $case1"), "x\n");
}

TEST_F(ScriptTest, UnfinishedInputWithoutMoreLinesFails) {
  const char *cases[] = {"echo \"abc", "echo 'abc", "echo $\"abc", "echo abc\\\n",
                         "if true; then echo", "while true; do", "menuentry x {", "function f {"};
  for (const char *c : cases) {
    captured.clear();
    struct vorn_script *s = vorn_script_parse(c, nullptr, nullptr);
    EXPECT_EQ(s, nullptr) << c;
    vorn_script_free(s);
    EXPECT_NE(normalise(captured).find("error: unexpected end of file.\n"), std::string::npos)
        << c << ": " << captured;
  }
  // From a text, the end of the text ends the open construct the same way.
  EXPECT_NE(run("if true; then\necho a\n").find("error: "), std::string::npos);
}

TEST_F(ScriptTest, OverlongTokenIsRefused) {
  std::string word(9000, 'w');
  std::string out = run("echo " + word);
  EXPECT_EQ(out.rfind("fatal error: token too large, exceeds YYLMAX\n", 0), 0u) << out.substr(0, 200);
  // Just below the limit a word passes whole.
  std::string fits(8000, 'f');
  EXPECT_EQ(run("echo " + fits), fits + "\n");
  // An unclosed quote stops growing at the limit instead of swallowing the text.
  std::string many = "echo \"open\n";
  for (int i = 0; i < 2000; i++)
    many += "line of text\n";
  out = run(many);
  EXPECT_NE(out.find("token too large"), std::string::npos);
}

TEST_F(ScriptTest, GrammarAcceptsAndRefuses) {
  struct grammar_case {
    const char *text;
    bool accepted;
  };
  const grammar_case cases[] = {
      {"", true},
      {"\n\n\n", true},
      {"echo a", true},
      {"echo a;", true},
      {"echo a; echo b", true},
      {"echo a;\n\n echo b\n", true},
      {"echo a;;", false},
      {"echo a; ;", false},
      {";", false},
      {"rec A { echo }", true},
      {"rec A { echo; }", true},
      {"rec A {\n echo\n\n}", true},
      {"rec A { }", false},
      {"rec A { x } B", false},
      {"rec A { x } { y }", false},
      {"function f { echo }", false},
      {"function f { echo; }", true},
      {"function f\n{ echo; }", true},
      {"function f;\n\n{\n echo\n}", true},
      {"function f; ; { echo; }", false},
      {"function 1f { echo; }", false},
      {"if true; then echo; fi", true},
      {"if true\nthen\n echo\nfi", true},
      {"if true; then; echo; fi", false},
      {"if true; then fi", false},
      {"if true; then echo; else fi", false},
      {"if true; then echo a; elif false; then echo b; else echo c; fi", true},
      {"if true; then function f { echo; }; fi", false},
      {"rec { function f { echo; }; }", false},
      {"while true; do echo; done", true},
      {"while true; do; echo; done", false},
      {"until true; do echo; done", true},
      {"for x in; do echo; done", true},
      {"for x in a b c; do echo $x; done", true},
      {"for x in a b c\ndo\necho $x\ndone", true},
      {"for x 1 2; do echo; done", false},
      {"for 1 in a; do echo; done", false},
      {"for x in a b do echo; done", false},
      {"a && b", false},
      {"a || b", false},
      {"a | b", false},
      {"a > f", false},
      {"a < f", false},
      {"a & b", false},
      {"[[ a ]]", false},
      {"echo [[a]] [ a ]", true},
      {"then", false},
      {"fi", false},
      {"{ echo; }", false},
      {"if true; then if true; then echo; fi; fi", true},
  };
  for (const grammar_case &c : cases) {
    captured.clear();
    struct vorn_script *s = vorn_script_parse(c.text, nullptr, nullptr);
    EXPECT_EQ(s != nullptr, c.accepted) << "text: " << c.text << "\n" << captured;
    if (!c.accepted) {
      EXPECT_EQ(normalise(captured).find("error: syntax error.\n"), 0u) << c.text << captured;
    }
    vorn_script_free(s);
    vorn_script_function_remove("f");
  }
  struct vorn_script *empty = vorn_script_parse("\n\n", nullptr, nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->cmd, nullptr);
  vorn_script_free(empty);
}

TEST_F(ScriptTest, ExpansionQuotingAndWordSplitting) {
  // Argument boundaries are made visible by running each as a loop value.
  const char *show = "function show { for a in \"$@\"; do echo -n \"[$a]\"; done; echo; }\n";
  const run_case cases[] = {
      {"show $empty x", "[x]\n"},
      {"show \"$empty\" x", "[][x]\n"},
      {"show '' x", "[][x]\n"},
      {"v='a b'; show $v", "[a][b]\n"},
      {"v='a b'; show \"$v\"", "[a b]\n"},
      {"v=' 1 2 '; show a${v}b", "[a1][2b]\n"},
      {"v='   '; show a${v}b", "[ab]\n"},
      {"show \\x41 '\\x41' \"\\x41\"", "[\\x41][\\x41][\\x41]\n"},
      {"show a\\ b 'c d'", "[a b][c d]\n"},
      {"v='a\\*b'; show $v \"$v\"", "[a\\*b][a\\*b]\n"},
      {"show *.cfg \"?\"", "[*.cfg][?]\n"},
      {"x=1; show $?", "[0]\n"},
  };
  vorn_err_t st;
  run(show, &st);
  for (const run_case &c : cases) {
    vorn_env_unset("v");
    EXPECT_EQ(run(c.script), c.output) << "script: " << c.script;
  }
  vorn_script_function_remove("show");
}

TEST_F(ScriptTest, AssignmentsAndUnknownCommands) {
  EXPECT_EQ(run("x=1"), "");
  EXPECT_EQ(var("x"), "1");
  EXPECT_EQ(run("x=2 y"), "");
  EXPECT_EQ(var("x"), "2");
  EXPECT_EQ(run("x=a=b"), "");
  EXPECT_EQ(var("x"), "a=b");
  EXPECT_EQ(run("1x=2"), "error: invalid variable name `1x'.\n");
  EXPECT_EQ(var("1x"), "<unset>");
  EXPECT_EQ(run("*=2"), "error: invalid variable name `*'.\n");
  EXPECT_EQ(run("nosuchcommand a b; echo $?"), "error: can't find command `nosuchcommand'.\n0\n");
  // The name in the message is cut at 20 bytes, never inside a UTF-8 sequence.
  EXPECT_EQ(run("aaaaaaaaaaaaaaaaaaa\xc3\xa9xyz"), "error: can't find command `aaaaaaaaaaaaaaaaaaa'.\n");
  EXPECT_EQ(run("aaaaaaaaaaaaaaaaaa\xc3\xa9xyz"),
            "error: can't find command `aaaaaaaaaaaaaaaaaa\xc3\xa9'.\n");
}

TEST_F(ScriptTest, StatusInversionAndTestFailures) {
  const run_case cases[] = {
      {"false; echo $?", "1\n"},
      {"true; echo $?", "0\n"},
      {"! false; echo $?", "0\n"},
      {"! true; echo $?", "1\n"},
      {"!", "error: no command is specified.\n"},
      {"! nosuch; echo $?", "error: can't find command `nosuch'.\n0\n"},
      {"if ! [ a = b ]; then echo differ; fi", "differ\n"},
      {"if [ a = a ]; then echo same; else echo differ; fi", "same\n"},
      {"if false; then echo 1; elif [ x = x ]; then echo 2; else echo 3; fi", "2\n"},
      {"if false; then echo 1; elif false; then echo 2; else echo 3; fi", "3\n"},
  };
  for (const run_case &c : cases)
    EXPECT_EQ(run(c.script), c.output) << "script: " << c.script;
}

TEST_F(ScriptTest, LoopsBreakAndContinue) {
  const run_case cases[] = {
      {"for i in a b c; do echo -n $i; done; echo", "abc\n"},
      {"for i in; do echo never; done; echo ok", "ok\n"},
      {"for i in a b c; do if [ $i = b ]; then break; fi; echo -n $i; done; echo", "a\n"},
      {"for i in a b c; do if [ $i = b ]; then continue; fi; echo -n $i; done; echo", "ac\n"},
      {"for i in 1 2; do for j in a b; do if [ $j = b ]; then break 2; fi; echo -n $i$j; done; "
       "done; echo", "1a\n"},
      {"for i in 1 2; do for j in a b; do if [ $j = b ]; then continue 2; fi; echo -n $i$j; "
       "done; echo -n never; done; echo", "1a2a\n"},
      {"for i in 1 2; do for j in a b; do break 5; done; echo -n never; done; echo -n $i; echo",
       "1\n"},
      {"break; echo after", "after\n"},
      {"continue 3; echo after", "after\n"},
      {"function f { break; }; for i in 1 2 3; do f; echo -n $i; done; echo", "123\n"},
      {"x=; until [ \"$x\" = aaa ]; do x=${x}a; done; echo $x", "aaa\n"},
      {"while true; do echo once; break; done", "once\n"},
      {"x=; while [ \"$x\" != xxx ]; do x=${x}x; if [ $x = xx ]; then continue; fi; echo $x; "
       "done", "x\nxxx\n"},
      {"for i in 1 2; do while true; do break 2; done; echo never; done; echo -n $i; echo", "1\n"},
      {"break 0", "error: can't break 0 loops.\n"},
      {"break 1 2", "error: one argument expected.\n"},
      {"break 1x", "error: unrecognized number.\n"},
      {"break x", "error: unrecognized number.\n"},
      {"for i in 1 2 3; do echo -n $i; done; echo $i", "1233\n"},
  };
  for (const run_case &c : cases) {
    vorn_env_unset("x");
    EXPECT_EQ(run(c.script), c.output) << "script: " << c.script;
  }
}

TEST_F(ScriptTest, FunctionsParametersShiftAndReturn) {
  const run_case cases[] = {
      {"function f { echo $# $1 $2 $3; }; f a b c", "3 a b c\n"},
      {"function f { shift 2; echo $# $1; }; f a b c", "1 c\n"},
      {"function f { shift; echo $1; }; f a b", "b\n"},
      {"function f { shift 5; echo $?; echo $1; }; f a", "18\na\n"},
      {"function f { shift x; echo $?; }; f a", "18\n"},
      {"function f { for p in \"$@\"; do echo -n \"[$p]\"; done; echo; }; f 'a b' c", "[a b][c]\n"},
      {"function f { for p in $@; do echo -n \"[$p]\"; done; echo; }; f 'a b' c", "[a][b][c]\n"},
      {"function f { for p in \"$*\"; do echo -n \"[$p]\"; done; echo; }; f 'a b' c", "[a b c]\n"},
      {"function f { for p in $*; do echo -n \"[$p]\"; done; echo; }; f 'a b' c", "[a][b][c]\n"},
      {"function f { echo \"[$0][$4]\"; }; f a", "[][]\n"},
      {"function f { return 3; echo never; }; f; echo $?", "error: false.\n3\n"},
      {"function f { return 0; echo never; }; f; echo $?", "0\n"},
      {"function f { false; return; }; f; echo $?", "1\n"},
      {"function f { for i in 1 2 3; do if [ $i = 2 ]; then return 0; fi; echo $i; done; "
       "echo never; }; f; echo after", "1\nafter\n"},
      {"function f { return 1x; }; f", "error: unrecognized number.\n"},
      {"function f { return 1 2; }; f", "error: not in function body.\n"},
      {"return", "error: not in function body.\n"},
      {"function f { setparams x y; echo $1 $#; }; f a", "x 2\n"},
      {"function f { setparams; echo $#; shift; }; f a", "0\n"},
      {"setparams a; echo $?", "17\n"},
      {"shift; echo $?", "0\n"},
      {"function f { echo $1; }; function f { echo new $1; }; f a", "new a\n"},
      {"function g { echo g$1; }; function f { g $1$1; }; f x", "gxx\n"},
  };
  for (const run_case &c : cases) {
    EXPECT_EQ(run(c.script), c.output) << "script: " << c.script;
    vorn_script_function_remove("f");
    vorn_script_function_remove("g");
  }
}

TEST_F(ScriptTest, FunctionListStaysSortedAndReplacesInPlace) {
  run("function zz { echo; }\nfunction aa { echo; }\nfunction mm { echo; }\nfunction aa { true; }");
  std::vector<std::string> names;
  for (struct vorn_script_function *f = vorn_script_function_list; f; f = f->next)
    names.push_back(f->name);
  EXPECT_EQ(names, (std::vector<std::string>{"aa", "mm", "zz"}));
  for (const char *n : {"aa", "mm", "zz"})
    vorn_script_function_remove(n);
  EXPECT_EQ(vorn_script_function_list, nullptr);
}

// A function that redefines itself while it runs must finish on the nodes it
// started with.
TEST_F(ScriptTest, FunctionRedefinedWhileRunningKeepsItsBody) {
  vorn_command_t src = vorn_register_command_prio(
      "src", [](vorn_command_t, int argc, char **argv) -> vorn_err_t {
        return argc ? vorn_script_execute_sourcecode(argv[0]) : VORN_ERR_NONE;
      }, "", "", 0);
  EXPECT_EQ(vorn_env_set("redefine", "function f { echo second; }"), VORN_ERR_NONE);
  EXPECT_EQ(run("function f { src \"$redefine\"; echo after $1; rec a b c; echo end; }\nf 1\nf"),
            "after 1\nend\nsecond\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"rec a b c"}));
  vorn_unregister_command(src);
  vorn_script_function_remove("f");
  vorn_env_unset("redefine");
}

TEST_F(ScriptTest, BlockArgumentsReachBlockTakingCommands) {
  EXPECT_EQ(run("twice { echo hi }"), "hi\nhi\n");
  EXPECT_EQ(run("twice {\n  echo a\n  echo b\n}"), "a\nb\na\nb\n");
  EXPECT_EQ(run("menuentry 'Title here' --class a --class b --id x-1 {\n  echo \"$1\" # c\n}"), "");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].title, "Title here");
  EXPECT_EQ(entries[0].classes, "a,b");
  EXPECT_EQ(entries[0].id, "x-1");
  EXPECT_TRUE(entries[0].had_script);
  // The body is the source text between the braces, comments included.
  EXPECT_EQ(entries[0].body, "\n  echo \"$1\" # c\n");
  // Nested blocks keep their own text inside the outer one's.
  entries.clear();
  EXPECT_EQ(run("submenu S { menuentry I { echo in } }"), "");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].body, " menuentry I { echo in } ");
  // Wildcard and backslash characters in a block come through unchanged.
  entries.clear();
  run("menuentry T { echo * ? \\x41 \\\\ }");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].body, " echo * ? \\x41 \\\\ ");
  // The body runs in a scope of its own with the entry's arguments; the
  // parameters setparams made are released with it.
  size_t before = heap_in_use();
  EXPECT_EQ(normalise([] {
              captured.clear();
              char a0[] = "first", a1[] = "second";
              char *args[] = {a0, a1, nullptr};
              EXPECT_EQ(vorn_script_execute_new_scope(
                            "echo $# $1 $2\nsetparams z\necho $1\nreturn 0\necho never", 2, args),
                        VORN_ERR_NONE);
              return captured;
            }()),
            "2 first second\nz\n");
  EXPECT_EQ(heap_in_use(), before);
  // A return in an entry body ends only that body.
  EXPECT_EQ(run("echo a; echo b"), "a\nb\n");
}

TEST_F(ScriptTest, ExtractorAllowsOnlyFlaggedCommands) {
  vorn_extractor_level = 1;
  std::string out = run("echo hidden\nmenuentry E { echo }");
  vorn_extractor_level = 0;
  EXPECT_EQ(out, "error: echo isn't allowed to execute in an extractor.\n");
  EXPECT_EQ(entries.size(), 1u);
}

const char *translate_hook(const char *s) {
  // A catalogue answers the empty message with its header.
  if (!*s)
    return "Project-Id-Version: vorn\n";
  if (std::string(s) == "hello $x")
    return "bonjour $x, $x et ${x} $secret \\$x \\\\ \\x41 ${unclosed";
  if (std::string(s) == "count $#")
    return "nombre $#";
  return s;
}

TEST_F(ScriptTest, TranslatedStrings) {
  EXPECT_EQ(vorn_env_set("x", "W"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_set("secret", "S"), VORN_ERR_NONE);
  EXPECT_EQ(run("echo $\"hello $x\""), "hello W\n");
  EXPECT_EQ(run("echo $\"a \\\"q\\\" b\""), "a \"q\" b\n");
  const char *(*saved)(const char *) = vorn_langcat;
  vorn_langcat = translate_hook;
  // References the original names are substituted (as often as the
  // translation repeats them); others are dropped.
  std::string out = run("echo $\"hello $x\"");
  std::string count = run("function f { echo $\"count $#\"; }; f a b");
  std::string top = run("echo $\"count $#\"");
  vorn_langcat = saved;
  EXPECT_EQ(out, "bonjour W, W et W  $x \\ \\x41 \n");
  EXPECT_EQ(count, "nombre 2\n");
  EXPECT_EQ(top, "nombre 0\n");
  vorn_script_function_remove("f");
  vorn_env_unset("secret");
}

// A translation that repeats a reference more often than the original must
// not write past the space reserved for the values.
TEST_F(ScriptTest, TranslationRepeatingAReferenceDoesNotOverrunItsBuffer) {
  EXPECT_EQ(vorn_env_set("x", std::string(500, 'v').c_str()), VORN_ERR_NONE);
  const char *(*saved)(const char *) = vorn_langcat;
  vorn_langcat = [](const char *s) -> const char * {
    return std::string(s) == "$x" ? "$x$x$x$x$x$x$x$x$x$x" : s;
  };
  std::string out = run("echo $\"$x\"");
  vorn_langcat = saved;
  EXPECT_EQ(out, std::string(5000, 'v') + "\n");
  vorn_env_unset("x");
}

// A test wildcard expander: an unescaped "*" in a word expands to two names.
vorn_err_t expand_stub(const char *word, char ***out) {
  *out = nullptr;
  std::string w = word;
  if (w == "fail*")
    return vorn_error(VORN_ERR_BAD_ARGUMENT, "bad pattern");
  for (size_t i = 0; i < w.size(); i++) {
    if (w[i] == '\\') {
      i++;
      continue;
    }
    if (w[i] == '*') {
      char **list = (char **)vorn_zalloc(3 * sizeof(char *));
      list[0] = vorn_strdup("one.cfg");
      list[1] = vorn_strdup("two.cfg");
      *out = list;
      return VORN_ERR_NONE;
    }
  }
  return VORN_ERR_NONE;
}

TEST_F(ScriptTest, WildcardTranslatorSeesEscapedQuotedText) {
  struct vorn_script_wildcard_translator stub = {expand_stub};
  vorn_wildcard_translator = &stub;
  EXPECT_EQ(vorn_env_set("pat", "*.cfg"), VORN_ERR_NONE);
  std::string out = run("echo *.cfg \"*.cfg\" '*' \\* $pat \"$pat\" x\\y");
  std::string failed = run("echo fail*; echo $?");
  vorn_wildcard_translator = nullptr;
  EXPECT_EQ(out, "one.cfg two.cfg *.cfg * * one.cfg two.cfg *.cfg xy\n");
  // The failed line runs nothing; its error is printed after the next line.
  EXPECT_EQ(failed, "18\nerror: bad pattern.\n");
  vorn_env_unset("pat");
}

TEST_F(ScriptTest, InstallerStyleConfiguration) {
  const char *cfg = R"cfg(#
# DO NOT EDIT THIS FILE
#
if [ -s $prefix/vornenv ]; then
  set have_vornenv=1
  load_env
fi
if [ "${next_entry}" ] ; then
   set default="${next_entry}"
   set next_entry=
   save_env next_entry
   set boot_once=true
else
   set default="0"
fi

if [ x"${feature_menuentry_id}" = xy ]; then
  menuentry_id_option="--id"
else
  menuentry_id_option=""
fi

export menuentry_id_option

function savedefault {
  if [ -z "${boot_once}" ]; then
    saved_entry="${chosen}"
    save_env saved_entry
  fi
}
function load_video {
  if [ x$feature_all_video_module = xy ]; then
    insmod all_video
  else
    insmod efi_gop
    insmod efi_uga
  fi
}

insmod part_gpt
insmod ext2
set root='hd0,gpt2'
if [ x$feature_platform_search_hint = xy ]; then
  search --no-floppy --fs-uuid --set=root --hint-bios=hd0,gpt2 --hint-efi=hd0,gpt2  0c5c-7b1f
else
  search --no-floppy --fs-uuid --set=root 0c5c-7b1f
fi
set timeout=5
### END 00_header ###

menuentry 'Debian GNU/Linux' --class debian --class gnu-linux --class gnu --class os $menuentry_id_option 'gnulinux-simple-0c5c' {
	load_video
	insmod gzio
	if [ x$vorn_platform = xxen ]; then insmod xzio; insmod lzopio; fi
	echo	'Loading Linux 6.1.0-13-amd64 ...'
	linux	/boot/vmlinuz-6.1.0-13-amd64 root=UUID=0c5c-7b1f ro  quiet
	echo	'Loading initial ramdisk ...'
	initrd	/boot/initrd.img-6.1.0-13-amd64
}
submenu 'Advanced options for Debian GNU/Linux' $menuentry_id_option 'gnulinux-advanced-0c5c' {
	menuentry 'Debian GNU/Linux, with Linux 6.1.0-13-amd64 (recovery mode)' --class debian $menuentry_id_option 'gnulinux-6.1.0-13-amd64-recovery-0c5c' {
		load_video
		linux	/boot/vmlinuz-6.1.0-13-amd64 root=UUID=0c5c-7b1f ro single
	}
}
)cfg";
  EXPECT_EQ(vorn_env_set("feature_menuentry_id", "y"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_set("feature_platform_search_hint", "y"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_set("feature_all_video_module", "n"), VORN_ERR_NONE);
  vorn_env_unset("next_entry");
  vorn_env_unset("prefix");
  EXPECT_EQ(run(cfg), "");
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "export menuentry_id_option",
                       "insmod part_gpt",
                       "insmod ext2",
                       "search --no-floppy --fs-uuid --set=root --hint-bios=hd0,gpt2 "
                       "--hint-efi=hd0,gpt2 0c5c-7b1f",
                   }));
  EXPECT_EQ(var("default"), "0");
  EXPECT_EQ(var("root"), "hd0,gpt2");
  EXPECT_EQ(var("timeout"), "5");
  EXPECT_EQ(var("menuentry_id_option"), "--id");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].title, "Debian GNU/Linux");
  EXPECT_EQ(entries[0].classes, "debian,gnu-linux,gnu,os");
  EXPECT_EQ(entries[0].id, "gnulinux-simple-0c5c");
  EXPECT_EQ(entries[1].title, "Advanced options for Debian GNU/Linux");

  // Choosing the first entry runs its body with the entry's arguments.
  calls.clear();
  std::vector<std::string> args = entries[0].args;
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  captured.clear();
  EXPECT_EQ(vorn_script_execute_new_scope(entries[0].body.c_str(), (int)args.size(), argv.data()),
            VORN_ERR_NONE);
  EXPECT_EQ(normalise(captured), "Loading Linux 6.1.0-13-amd64 ...\nLoading initial ramdisk ...\n");
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "insmod efi_gop",
                       "insmod efi_uga",
                       "insmod gzio",
                       "linux /boot/vmlinuz-6.1.0-13-amd64 root=UUID=0c5c-7b1f ro quiet",
                       "initrd /boot/initrd.img-6.1.0-13-amd64",
                   }));

  vorn_script_function_remove("savedefault");
  vorn_script_function_remove("load_video");
}

TEST_F(ScriptTest, ContinuationLinesComeFromTheLineSource) {
  struct lines {
    std::vector<std::string> rest;
    size_t next = 0;
    int asked = 0;
  } src;
  src.rest = {"then echo yes", "fi", "echo not part of this parse"};
  auto getline = [](char **line, int cont, void *data) -> vorn_err_t {
    auto *l = (lines *)data;
    EXPECT_EQ(cont, 1);
    l->asked++;
    *line = l->next < l->rest.size() ? vorn_strdup(l->rest[l->next++].c_str()) : nullptr;
    return VORN_ERR_NONE;
  };
  struct vorn_script *s = vorn_script_parse("if true;", getline, &src);
  ASSERT_NE(s, nullptr);
  // The parse stops at the end of the line that closes the if.
  EXPECT_EQ(src.asked, 2);
  captured.clear();
  EXPECT_EQ(vorn_script_execute(s), VORN_ERR_NONE);
  vorn_script_free(s);
  EXPECT_EQ(captured, "yes\n");
  // A line source that runs dry inside an open construct fails the parse.
  src.rest.clear();
  src.next = 0;
  captured.clear();
  EXPECT_EQ(vorn_script_parse("echo \"open", getline, &src), nullptr);
  EXPECT_EQ(normalise(captured), "error: out of memory.\n" + std::string(SYNTAX));
}

TEST_F(ScriptTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // Within the limit nesting works.
  std::string ok;
  for (int i = 0; i < 100; i++)
    ok += "if true; then ";
  ok += "echo deep; ";
  for (int i = 0; i < 100; i++)
    ok += "fi; ";
  EXPECT_EQ(run(ok), "deep\n");
  const std::string kinds[][2] = {
      {"if true; then ", "fi; "},
      {"while true; do ", "done; "},
      {"for x in a; do ", "done; "},
      {"rec {", "}; "},
      {"if true; then echo; elif ", ""},
  };
  for (const auto &k : kinds) {
    std::string deep;
    for (int i = 0; i < 100000; i++)
      deep += k[0];
    deep += "echo never; ";
    for (int i = 0; i < 100000; i++)
      deep += k[1];
    size_t before = heap_in_use();
    std::string out = run(deep);
    EXPECT_EQ(out.find("error: memory exhausted.\n"), 0u) << k[0] << out.substr(0, 200);
    EXPECT_EQ(out.find("never"), std::string::npos);
    EXPECT_EQ(heap_in_use(), before) << k[0];
  }
}

TEST_F(ScriptTest, EndlessRecursionEndsWithAnError) {
  EXPECT_EQ(run("function f { f; }\nf\necho after"),
            "error: maximum recursion depth exceeded.\nafter\n");
  // Two calls per level would take forever if every level went on after the
  // failure below it.
  EXPECT_EQ(run("function g { g; g; echo never; }\ng\necho after"),
            "error: maximum recursion depth exceeded.\nafter\n");
  // Recursion through source text run by a command ends the same way.
  vorn_command_t src = vorn_register_command_prio(
      "src", [](vorn_command_t, int argc, char **argv) -> vorn_err_t {
        return argc ? vorn_script_execute_sourcecode(argv[0]) : VORN_ERR_NONE;
      }, "", "", 0);
  EXPECT_EQ(vorn_env_set("again", "src \"$again\""), VORN_ERR_NONE);
  std::string out = run("src \"$again\"\necho after");
  vorn_unregister_command(src);
  EXPECT_EQ(out, "error: maximum recursion depth exceeded.\nafter\n");
  // Bounded recursion still works.
  EXPECT_EQ(run("function c { if [ \"$1\" != xxxxxxxxxx ]; then c x$1; else echo $1; fi; }\nc"),
            "xxxxxxxxxx\n");
  vorn_script_function_remove("f");
  vorn_script_function_remove("g");
  vorn_script_function_remove("c");
}

// Deterministic pseudo-random bytes.
std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    s[i] = (char)(seed >> 16);
  }
  return s;
}

TEST_F(ScriptTest, HugeAndBinaryInputNeitherCrashesNorLeaks) {
  // Thousands of entries parse and run in one go.
  std::string big;
  for (int i = 0; i < 5000; i++)
    big += "menuentry 'Entry " + std::to_string(i) + "' --id e" + std::to_string(i) +
           " {\n\tlinux /vmlinuz root=/dev/sda1\n\tinitrd /initrd\n}\n";
  EXPECT_EQ(run(big), "");
  EXPECT_EQ(entries.size(), 5000u);
  entries.clear();

  const char *alphabet[] = {"{", "}", "\"", "'", "$", "\\", "\n", ";", " ", "if", "then",
                            "fi", "for", "in", "do", "done", "function", "x", "${", "$\"", "#"};
  for (uint32_t seed = 1; seed <= 40; seed++) {
    std::string text = seed % 2 ? noise(4096, seed) : std::string();
    if (!(seed % 2)) {
      std::string r = noise(2000, seed);
      for (unsigned char c : r)
        text += alphabet[c % VORN_ARRAY_SIZE(alphabet)];
    }
    size_t before = heap_in_use();
    captured.clear();
    struct vorn_script *s = vorn_script_parse(text.c_str(), nullptr, nullptr);
    vorn_script_free(s);
    for (struct vorn_script_function *f = vorn_script_function_list; f;) {
      struct vorn_script_function *next = f->next;
      vorn_script_function_remove(f->name);
      f = next;
    }
    vorn_errno = VORN_ERR_NONE;
    EXPECT_EQ(heap_in_use(), before) << "seed " << seed;
  }
}

TEST_F(ScriptTest, SyntaxErrorStopsTheRestOfTheText) {
  vorn_err_t st;
  EXPECT_EQ(run("echo one\necho two &&\necho three", &st), "one\n" + std::string(SYNTAX));
  EXPECT_NE(st, VORN_ERR_NONE);
  // A failed parse frees what it built, including the blocks and function
  // bodies it was inside.
  size_t before = heap_in_use();
  run("rec a { rec b { echo x; }; function }");
  run("if true; then rec { echo; }; fi &&");
  run("function f { rec { echo; }; echo $ }");
  EXPECT_EQ(heap_in_use(), before);
}

TEST_F(ScriptTest, StatusVariableFollowsEveryCommand) {
  EXPECT_EQ(run("false\necho $?\ntrue\necho $?"), "1\n0\n");
  EXPECT_EQ(run("[ a = b ]; echo $?; [ a = a ]; echo $?"), "1\n0\n");
  EXPECT_EQ(var("?"), "0");
}


// The recursion limit must keep the executor well inside the 128 KiB stack the
// firmware guarantees, with room left for the commands it runs.
uintptr_t stack_low, stack_high;
vorn_err_t stack_probe(vorn_command_t, int, char **) {
  volatile char here;
  uintptr_t a = (uintptr_t)&here;
  if (!stack_low || a < stack_low)
    stack_low = a;
  if (a > stack_high)
    stack_high = a;
  return VORN_ERR_NONE;
}

TEST_F(ScriptTest, RecursionLimitKeepsStackUseSmall) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "sanitizer frames are larger than the firmware build's";
#endif
  vorn_command_t probe = vorn_register_command("probe_stack", stack_probe, "", "");
  const char *scripts[] = {
      "function f { probe_stack; f; }\nf",
      "function f { probe_stack; if true; then for x in a; do while true; do f; done; done; fi; }\nf",
  };
  for (const char *script : scripts) {
    stack_low = stack_high = 0;
    EXPECT_NE(run(script).find("maximum recursion depth exceeded"), std::string::npos);
    EXPECT_LT(stack_high - stack_low, (uintptr_t)(48 << 10)) << script;
  }
  vorn_unregister_command(probe);
  vorn_script_function_remove("f");
}

}  // namespace
