// SPDX-License-Identifier: GPL-3.0-or-later
// The rescue shell and the built-in commands on a simulated machine: rescue
// lines (assignments, unknown commands, continuations), reading keys at the
// prompt, running a text line by line, and set, unset, ls and insmod, the
// latter two on a FAT volume made by mkfs.vfat and mtools.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <algorithm>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/command.h>
#include <vorn/dl.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/term.h>
#include "kern/kern.h"

namespace {

// ---- Fixtures made at test time ----

using vorn_test::sh;

// The flag stays false when a tool is missing or a command fails; tests that need the disks then
// skip themselves through NEED_VOLUMES.
struct volumes {
  bool ready = false;
  std::string dir, fat, blank;
};
volumes vol;

// Builds the two disk images the suite boots with. Returning early leaves vol.ready false and the
// paths empty, so the machine starts without disks.
void make_volumes() {
  for (const char *t : {"mkfs.vfat", "mcopy", "mmd"})
    if (!vorn_test::have_tool(t))
      return;
  vol.dir = vorn_test::scratch_dir();
  vol.fat = vol.dir + "/fat.img";
  vol.blank = vol.dir + "/blank.img";
  // These streams are temporaries, closed at the end of their statements, so the contents are on
  // disk before mcopy reads them.
  std::ofstream(vol.dir + "/hello.txt") << "hello\n";
  std::ofstream(vol.dir + "/inner.txt") << "inner\n";
  std::ofstream(vol.dir + "/notamod.mod") << "this is not a module\n";
  std::string img = "'" + vol.fat + "'";
  // The steps are chained because the later copies need the image and its folders to exist, and
  // one failure must leave ready false. The same non-module file is stored twice: at the root to
  // be loaded by path, and as x86_64-efi/junk.mod to be found by name through prefix. The blank
  // image is 1 MiB of zeros and has no filesystem to recognise.
  vol.ready = sh("mkfs.vfat -C " + img + " 2048") &&
              sh("mcopy -i " + img + " '" + vol.dir + "/hello.txt' ::hello.txt") &&
              sh("mmd -i " + img + " ::sub ::x86_64-efi") &&
              sh("mcopy -i " + img + " '" + vol.dir + "/inner.txt' ::sub/inner.txt") &&
              sh("mcopy -i " + img + " '" + vol.dir + "/notamod.mod' ::notamod.mod") &&
              sh("mcopy -i " + img + " '" + vol.dir + "/notamod.mod' ::x86_64-efi/junk.mod") &&
              sh("truncate -s 1M '" + vol.blank + "'");
}

// ---- Keys typed at the prompt, and everything printed ----

std::deque<int> typed;
std::string printed;
void capture(const char *s) { printed += s; }

// Returns 0 for no key once the queue is empty. Tests therefore queue their whole input, with the
// newline that ends it, before they start reading.
int typed_key(vorn_term_input_t) {
  if (typed.empty())
    return 0;
  int k = typed.front();
  typed.pop_front();
  return k;
}
// Static because the terminal layer's input list links to this object while a test runs.
struct vorn_term_input keyboard = {};

// Going through unsigned char keeps bytes above 0x7f positive; as plain char they could become
// negative key codes.
void type(const std::string &s) {
  for (unsigned char c : s)
    typed.push_back(c);
}

// The marker separates a missing variable from one that is set to an empty string, a difference
// the refused-write test relies on.
std::string var(const char *name) {
  const char *v = vorn_env_get(name);
  return v ? v : "<unset>";
}

// The hint about help is printed when such a command exists, so the expected text asks the
// registry and does not assume which modules are present.
std::string unknown(const std::string &name) {
  std::string s = "Unknown command `" + name + "'.\n";
  if (vorn_command_find("help"))
    s += "Try `help' for usage\n";
  return s;
}

// Calls the command's function directly, so the words reach it without being parsed or split. The
// name is not part of the arguments, and the closing null is not counted: {"novalue"} gives argc
// 1. A missing command is reported as a test failure, and VORN_ERR_BUG keeps the caller going.
vorn_err_t command(const char *name, std::vector<const char *> args) {
  vorn_command_t cmd = vorn_command_find(name);
  EXPECT_NE(cmd, nullptr) << name;
  if (!cmd)
    return VORN_ERR_BUG;
  std::vector<char *> argv;
  for (const char *a : args)
    argv.push_back(const_cast<char *>(a));
  argv.push_back(nullptr);
  // As the rescue shell does before every line.
  vorn_errno = VORN_ERR_NONE;
  return cmd->func(cmd, (int)args.size(), argv.data());
}

class Rescue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GoogleTest runs this again when tests are repeated in one process, but the machine can keep
    // the disks and state of the first boot.
    static bool booted = false;
    if (booted)
      return;
    booted = true;
    make_volumes();
    vorn_test::machine_options options;
    // The order fixes the names used below: hd0 is the FAT volume and hd1 the blank one.
    if (vol.ready)
      options.disks = {vol.fat, vol.blank};
    vorn_test::boot(options);
    keyboard.name = "keyboard";
    keyboard.getkey = typed_key;
  }

  void (*saved_xputs)(const char *) = nullptr;

  // Installs the keyboard and the output capture for one test. The old output function must be
  // saved before it is replaced, or TearDown would have nothing to restore.
  void SetUp() override {
    vorn_list_push_t(&vorn_term_inputs, &keyboard);
    saved_xputs = vorn_xputs;
    vorn_xputs = capture;
    printed.clear();
    typed.clear();
    vorn_errno = VORN_ERR_NONE;
  }
  // Undoes SetUp in full. If the keyboard stayed linked, the next SetUp would push the same object
  // into the list a second time.
  void TearDown() override {
    vorn_xputs = saved_xputs;
    vorn_term_unregister_input(&keyboard);
    vorn_errno = VORN_ERR_NONE;
  }
};

// GTEST_SKIP returns from the function it stands in, so this has to be used in the test body
// itself, not in a helper.
#define NEED_VOLUMES()                                         \
  do {                                                         \
    if (!vol.ready)                                            \
      GTEST_SKIP() << "mkfs.vfat and mtools are needed";       \
  } while (0)

// The rows share one environment and depend on their order: "unset rx" removes what "rx=1" stored.
// An assignment is split at its first equals sign, so rz becomes "a=b".
TEST_F(Rescue, Lines) {
  struct {
    const char *line;
    vorn_err_t code;
    const char *var_name;
    const char *var_value;
    bool unknown_command;
  } cases[] = {
      {"rx=1", VORN_ERR_NONE, "rx", "1", false},
      {"ry=1 y", VORN_ERR_NONE, "ry", "<unset>", true},
      {"rz=a=b", VORN_ERR_NONE, "rz", "a=b", false},
      {"   \t ", VORN_ERR_NONE, nullptr, nullptr, false},
      {"", VORN_ERR_NONE, nullptr, nullptr, false},
      {"set rw=2 ignored", VORN_ERR_NONE, "rw", "2", false},
      {"set rq", VORN_ERR_BAD_ARGUMENT, "rq", "<unset>", false},
      {"unset", VORN_ERR_BAD_ARGUMENT, nullptr, nullptr, false},
      {"unset rx", VORN_ERR_NONE, "rx", "<unset>", false},
      {"insmod", VORN_ERR_BAD_ARGUMENT, nullptr, nullptr, false},
      {"no-such-command a b", VORN_ERR_NONE, nullptr, nullptr, true},
  };
  for (const auto &c : cases) {
    printed.clear();
    vorn_errno = VORN_ERR_NONE;
    // The parser takes a writable buffer, so it gets a copy and not the string literal.
    std::string line = c.line;
    EXPECT_EQ(vorn_rescue_parse_line(line.data(), nullptr, nullptr), c.code) << c.line;
    if (c.var_name) {
      EXPECT_EQ(var(c.var_name), c.var_value) << c.line;
    }
    if (c.unknown_command) {
      // For "ry=1 y" the expected name is "ry=1": with a second word on the line, the first is
      // looked up as a command and nothing is assigned.
      std::string first = line.substr(0, line.find_first_of(" "));
      EXPECT_EQ(printed, unknown(first)) << c.line;
      EXPECT_EQ(vorn_errno, VORN_ERR_NONE) << "an unknown command is text only";
    } else if (c.code == VORN_ERR_NONE && std::string(c.line).rfind("set", 0) != 0) {
      EXPECT_EQ(printed, "") << c.line;
    }
  }
}

// A command that fails without recording an error still fails the line.
TEST_F(Rescue, LineOfACommandFailingQuietlyReportsItsCode) {
  // The function returns a code without calling vorn_error, so vorn_errno stays clear. Both ways
  // of running the line must pass on the returned value and not rely on the recorded error.
  vorn_command_t quiet = vorn_register_command(
      "rescue-quiet-failure", [](vorn_command_t, int, char **) { return VORN_ERR_TEST_FAILURE; },
      nullptr, nullptr);
  ASSERT_NE(quiet, nullptr);
  std::string line = "rescue-quiet-failure";
  EXPECT_EQ(vorn_rescue_parse_line(line.data(), nullptr, nullptr), VORN_ERR_TEST_FAILURE);
  EXPECT_EQ(vorn_rescue_execute_text("rescue-quiet-failure"), VORN_ERR_TEST_FAILURE);
  vorn_unregister_command(quiet);
}

TEST_F(Rescue, ErrorMessagesOfTheBuiltInCommands) {
  struct {
    const char *name;
    std::vector<const char *> args;
    vorn_err_t code;
    const char *message;
  } cases[] = {
      {"set", {"novalue"}, VORN_ERR_BAD_ARGUMENT, "not an assignment"},
      {"unset", {}, VORN_ERR_BAD_ARGUMENT, "one argument expected"},
      {"insmod", {}, VORN_ERR_BAD_ARGUMENT, "one argument expected"},
  };
  for (const auto &c : cases) {
    vorn_errno = VORN_ERR_NONE;
    EXPECT_EQ(command(c.name, c.args), c.code) << c.name;
    EXPECT_NE(strstr(vorn_errmsg, c.message), nullptr) << c.name << ": " << vorn_errmsg;
  }
}

TEST_F(Rescue, BuiltInCommandRecords) {
  struct {
    const char *name, *summary, *description;
  } cases[] = {
      {"set", "[ENVVAR=VALUE]", "Set an environment variable."},
      {"unset", "ENVVAR", "Remove an environment variable."},
      {"ls", "[ARG]", "List devices or files."},
      {"insmod", "MODULE", "Insert a module."},
  };
  for (const auto &c : cases) {
    vorn_command_t cmd = vorn_command_find(c.name);
    ASSERT_NE(cmd, nullptr) << c.name;
    // A module may shadow the kernel's command; look for the kernel's own.
    while (cmd && std::string(cmd->summary) != c.summary && cmd->next &&
           std::string(cmd->next->name) == c.name)
      cmd = cmd->next;
    // If no record of that name has the expected summary, the loop stops at the last one it
    // reached and this comparison shows what was found instead.
    EXPECT_STREQ(cmd->summary, c.summary);
    EXPECT_STREQ(cmd->description, c.description);
  }
  // Walks to the last of the neighbouring records named "set", stepping past any that shadow it.
  vorn_command_t set = vorn_command_find("set");
  while (set->next && std::string(set->next->name) == "set")
    set = set->next;
  EXPECT_TRUE(set->flags & VORN_COMMAND_FLAG_EXTRACTOR);
}

// Regression: SetListsUnsetHookedValueAsNull. A read hook with nothing to
// give (the network's defaults before an interface is up) lists as empty.
TEST_F(Rescue, SetWithoutArgumentsListsVariablesInOrder) {
  ASSERT_EQ(vorn_env_set("rescue_b", "2"), VORN_ERR_NONE);
  ASSERT_EQ(vorn_env_set("rescue_a", "1"), VORN_ERR_NONE);
  vorn_env_read_hook_t no_value = [](struct vorn_env_var *, const char *) -> const char * {
    return nullptr;
  };
  ASSERT_EQ(vorn_register_variable_hook("rescue_c", no_value, nullptr), VORN_ERR_NONE);
  EXPECT_EQ(command("set", {}), VORN_ERR_NONE);
  std::vector<std::string> lines;
  std::istringstream in(printed);
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end())) << printed;
  auto a = std::find(lines.begin(), lines.end(), "rescue_a=1");
  auto b = std::find(lines.begin(), lines.end(), "rescue_b=2");
  ASSERT_NE(a, lines.end()) << printed;
  ASSERT_NE(b, lines.end()) << printed;
  EXPECT_EQ(b - a, 1);
  ASSERT_NE(b + 1, lines.end()) << printed;
  EXPECT_EQ(b[1], "rescue_c=") << printed;
  vorn_env_unset("rescue_a");
  vorn_env_unset("rescue_b");
  ASSERT_EQ(vorn_register_variable_hook("rescue_c", nullptr, nullptr), VORN_ERR_NONE);
  vorn_env_unset("rescue_c");
}

char *refuse_write(struct vorn_env_var *, const char *) {
  vorn_set_error(VORN_ERR_ACCESS_DENIED, "read-only variable");
  return nullptr;
}

// A write hook's refusal is the command's result, not only a pending error.
TEST_F(Rescue, SetReturnsTheErrorOfARefusedWrite) {
  ASSERT_EQ(vorn_register_variable_hook("rescue_locked", nullptr, refuse_write), VORN_ERR_NONE);
  EXPECT_EQ(command("set", {"rescue_locked=1"}), VORN_ERR_ACCESS_DENIED);
  // Registering the hook leaves the variable present but empty, so a refused write shows as "" and
  // not as "<unset>".
  EXPECT_EQ(var("rescue_locked"), "");
  std::string line = "rescue_locked=2";
  EXPECT_EQ(vorn_rescue_parse_line(line.data(), nullptr, nullptr), VORN_ERR_ACCESS_DENIED);
  EXPECT_EQ(var("rescue_locked"), "");
}

// A module that cannot be loaded makes insmod fail, by path and by name.
TEST_F(Rescue, InsmodReturnsTheLoadError) {
  NEED_VOLUMES();
  std::string saved_prefix = var("prefix");
  ASSERT_EQ(vorn_env_set("prefix", "(hd0)"), VORN_ERR_NONE);
  const char *cases[] = {"(hd0)/notamod.mod", "(hd0)/missing.mod", "junk", "missing"};
  for (const char *arg : cases) {
    vorn_errno = VORN_ERR_NONE;
    vorn_err_t err = command("insmod", {arg});
    EXPECT_NE(err, VORN_ERR_NONE) << arg;
    EXPECT_EQ(err, vorn_errno) << arg;
    EXPECT_EQ(vorn_dl_get("junk"), nullptr);
  }
  if (saved_prefix == "<unset>")
    vorn_env_unset("prefix");
  else
    EXPECT_EQ(vorn_env_set("prefix", saved_prefix.c_str()), VORN_ERR_NONE);
}

TEST_F(Rescue, InsmodByNameOfALoadedModuleTakesAReference) {
  vorn_dl_t mod = vorn_dl_head;
  if (!mod)
    GTEST_SKIP() << "no module is listed as loaded";
  int refs = mod->ref_count;
  EXPECT_EQ(command("insmod", {mod->name}), VORN_ERR_NONE);
  EXPECT_EQ(mod->ref_count, refs + 1);
  // Gives back the reference insmod took, so the module's count is the same for later tests.
  vorn_dl_unref(mod);
}

TEST_F(Rescue, InsmodWithoutAPrefixNamesTheVariable) {
  std::string saved_prefix = var("prefix");
  vorn_env_unset("prefix");
  EXPECT_EQ(command("insmod", {"surely-not-loaded"}), VORN_ERR_FILE_NOT_FOUND);
  EXPECT_NE(strstr(vorn_errmsg, "prefix"), nullptr) << vorn_errmsg;
  if (saved_prefix != "<unset>") {
    EXPECT_EQ(vorn_env_set("prefix", saved_prefix.c_str()), VORN_ERR_NONE);
  }
}

TEST_F(Rescue, LsListsDevicesFilesystemsAndDirectories) {
  NEED_VOLUMES();
  auto words = [](const std::string &s) {
    std::vector<std::string> w;
    std::istringstream in(s);
    // The directory's own "." and ".." entries are the filesystem's business.
    for (std::string x; in >> x;)
      if (x != "./" && x != "../")
        w.push_back(x);
    std::sort(w.begin(), w.end());
    return w;
  };
  struct {
    std::vector<const char *> args;
    vorn_err_t code;
    std::string out;  // exact, or the sorted words of a listing when sorted is set
    bool sorted;
  } cases[] = {
      {{"(hd0)"}, VORN_ERR_NONE, "(hd0): Filesystem is fat.\n", false},
      {{"(hd1)"}, VORN_ERR_NONE, "(hd1): Filesystem is unknown.\n", false},
      {{"(hd0)/"}, VORN_ERR_NONE, "hello.txt notamod.mod sub/ x86_64-efi/", true},
      {{"(hd0)/sub"}, VORN_ERR_NONE, "inner.txt", true},
      {{"(hd0)/missing"}, VORN_ERR_FILE_NOT_FOUND, "\n", false},
      {{"(hd1)/"}, VORN_ERR_UNKNOWN_FS, "", false},
      {{"(nosuchdisk)"}, VORN_ERR_UNKNOWN_DEVICE, "", false},
  };
  for (const auto &c : cases) {
    printed.clear();
    vorn_errno = VORN_ERR_NONE;
    EXPECT_EQ(command("ls", c.args), c.code) << c.args[0] << ": " << vorn_errmsg;
    if (c.sorted) {
      EXPECT_EQ(words(printed), words(c.out)) << c.args[0];
      EXPECT_EQ(printed.back(), '\n');
    } else {
      EXPECT_EQ(printed, c.out) << c.args[0];
    }
  }

  printed.clear();
  EXPECT_EQ(command("ls", {}), VORN_ERR_NONE);
  EXPECT_NE(printed.find("(hd0) "), std::string::npos) << printed;
  EXPECT_NE(printed.find("(hd1) "), std::string::npos) << printed;
  EXPECT_EQ(printed.back(), '\n');

  // Nothing but the device part, and no device part: the root device is
  // opened, but there is nothing to show.
  std::string saved_root = var("root");
  ASSERT_EQ(vorn_env_set("root", "hd0"), VORN_ERR_NONE);
  EXPECT_EQ(command("ls", {""}), VORN_ERR_BAD_ARGUMENT);
  EXPECT_NE(strstr(vorn_errmsg, "invalid argument"), nullptr);
  printed.clear();
  EXPECT_EQ(command("ls", {"/sub"}), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_EQ(words(printed), std::vector<std::string>{"inner.txt"});
  if (saved_root == "<unset>")
    vorn_env_unset("root");
  else
    EXPECT_EQ(vorn_env_set("root", saved_root.c_str()), VORN_ERR_NONE);
}

// Erasing a character echoes as "\b \b": step back, overwrite with a space, step back again. A
// backspace on an empty line echoes nothing, and a carriage return echoes as a newline. A nonzero
// cont selects the "> " prompt.
TEST_F(Rescue, ReadingALine) {
  const std::string prompt = "vorn rescue> ";
  struct {
    const char *what;
    std::vector<int> keys;
    int cont;
    std::string line, echo;
  } cases[] = {
      {"plain", {'a', 'b', 'c', '\n'}, 0, "abc", prompt + "abc\n"},
      {"carriage return ends it too", {'x', '\r'}, 0, "x", prompt + "x\n"},
      {"backspace", {'a', 'b', '\b', 'c', '\n'}, 0, "ac", prompt + "ab\b \bc\n"},
      {"backspace on nothing", {'\b', '\b', 'x', '\n'}, 0, "x", prompt + "x\n"},
      {"other keys ignored",
       {VORN_TERM_KEY_UP, VORN_TERM_CTRL | 'c', '\t', 0x7f, 0xe9, VORN_TERM_ESC, 'k', '\n'}, 0, "k",
       prompt + "k\n"},
      {"continuation prompt", {'y', '\n'}, 1, "y", "> y\n"},
      {"empty", {'\n'}, 0, "", prompt + "\n"},
  };
  for (const auto &c : cases) {
    printed.clear();
    typed.assign(c.keys.begin(), c.keys.end());
    char *line = nullptr;
    ASSERT_EQ(vorn_rescue_read_line(&line, c.cont, nullptr), VORN_ERR_NONE) << c.what;
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line), c.line) << c.what;
    EXPECT_EQ(printed, c.echo) << c.what;
    // An ignored key must still be taken from the queue, and so must the key that ends the line.
    EXPECT_TRUE(typed.empty()) << c.what;
    // The line belongs to the caller, who frees it.
    vorn_free(line);
  }
}

TEST_F(Rescue, CharactersBeyondThe255thAreIgnored) {
  // Of the 300 characters, 255 are kept and echoed and 45 are dropped silently. The backspace
  // removes the 255th, not a dropped one, which leaves 254 and makes room for the "b".
  type(std::string(300, 'a') + "\bb\n");
  char *line = nullptr;
  ASSERT_EQ(vorn_rescue_read_line(&line, 0, nullptr), VORN_ERR_NONE);
  EXPECT_EQ(std::string(line), std::string(254, 'a') + "b");
  EXPECT_EQ(printed, "vorn rescue> " + std::string(255, 'a') + "\b \bb\n");
  vorn_free(line);
}

TEST_F(Rescue, OpenQuoteReadsAContinuationLine) {
  // Queued before parsing, because the parser itself asks for this line when it meets the open
  // quote. The two parts are joined without the newline: 'abc and def' give abcdef.
  type("def'\n");
  std::string line = "set rescue_q='abc";
  EXPECT_EQ(vorn_rescue_parse_line(line.data(), vorn_rescue_read_line, nullptr), VORN_ERR_NONE);
  EXPECT_EQ(printed, "> def'\n");
  EXPECT_EQ(var("rescue_q"), "abcdef");
  vorn_env_unset("rescue_q");
}

TEST_F(Rescue, ExecutingATextRunsEveryLineAndPrintsErrors) {
  // The failing "unset" in the middle must not stop the lines after it. The open quote takes in
  // the next line, so rt_b becomes "xy", and the last line runs although no newline ends it. The
  // result is success because that last line succeeds.
  const char *text =
      "set rt_a=1\n"
      "bogus\n"
      "unset\n"
      "set rt_b='x\n"
      "y'\n"
      "\n"
      "rt_c=3";
  EXPECT_EQ(vorn_rescue_execute_text(text), VORN_ERR_NONE);
  EXPECT_EQ(var("rt_a"), "1");
  EXPECT_EQ(var("rt_b"), "xy");
  EXPECT_EQ(var("rt_c"), "3");
  EXPECT_NE(printed.find(unknown("bogus")), std::string::npos) << printed;
  EXPECT_NE(printed.find("error: "), std::string::npos) << printed;
  EXPECT_NE(printed.find("one argument expected.\n"), std::string::npos) << printed;
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE) << "errors are printed and cleared";

  // The last line's code is the result.
  printed.clear();
  // The newline at the end does not count as another, successful line: the failure of "unset"
  // remains the result.
  EXPECT_EQ(vorn_rescue_execute_text("set rt_d=4\nunset\n"), VORN_ERR_BAD_ARGUMENT);
  EXPECT_EQ(var("rt_d"), "4");
  EXPECT_EQ(vorn_rescue_execute_text(""), VORN_ERR_NONE);
  for (const char *v : {"rt_a", "rt_b", "rt_c", "rt_d"})
    vorn_env_unset(v);
}

// The shell itself never returns; the child process ends when the typed
// keys run out and shows what the session printed.
TEST_F(Rescue, ShellLoopPromptsRunsAndPrintsErrors) {
  // EXPECT_EXIT evaluates this in a child process, so neither the replaced getkey nor the variable
  // rs reaches the tests that follow.
  auto session = [] {
    type("set rs=9\n\n   \nunset\nbogus\n");
    keyboard.getkey = [](vorn_term_input_t t) {
      if (typed.empty()) {
        // The death test matches its pattern against the child's stderr, so the captured output is
        // copied there, with the value of rs to show that the first line took effect.
        fprintf(stderr, "%s[rs=%s]", printed.c_str(), var("rs").c_str());
        fflush(stderr);
        // Ends the child at once, without running exit handlers or static destructors inherited
        // from the test program.
        _exit(0);
      }
      return typed_key(t);
    };
    vorn_rescue_run();
  };
  // The ".*" after "error: " covers the position text in front of the message, and the one after
  // the bogus line covers the optional help hint. The final prompt is there because the shell
  // prints it before asking for the key that is no longer available.
  EXPECT_EXIT(session(), ::testing::ExitedWithCode(0),
              "^Entering rescue mode\\.\\.\\.\n"
              "vorn rescue> set rs=9\n"
              "vorn rescue> \n"
              "vorn rescue>    \n"
              "vorn rescue> unset\n"
              "error: .*one argument expected\\.\n"
              "vorn rescue> bogus\n"
              "Unknown command `bogus'\\.\n.*"
              "vorn rescue> \\[rs=9\\]$");
}

}  // namespace
