// SPDX-License-Identifier: GPL-3.0-or-later
// The small utility commands: cat (both), increment/decrement, rmmod/lsmod,
// help, dump, sleep, version and exit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "unit/harness.h"
#include "unit/testutil.h"
#include "kern/kern.h"

#include <vorn/command.h>
#include <vorn/disk.h>
#include <vorn/dl.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/term.h>

namespace {

// Files for cat: a test disk "utdisk" with a filesystem serving them.
vorn_test::memfs fs("utdisk", "utestfs", 98);

// Output as the commands wrote it, with colour changes marked: [H] for the
// highlight colour and [N] for the normal one.
std::string captured;
// Output hook that was installed before the test. capture_xputs passes text on to it, so it has to
// be set before capture_xputs takes over.
void (*saved_xputs)(const char *);
void capture_xputs(const char *s) {
  captured += s;
  saved_xputs(s);
}
// Appends to the same string as capture_xputs, so a marker lands between the pieces of text
// exactly where the colour changed. A state other than highlight or normal shows up as [S].
void mark_colour(struct vorn_term_output *, vorn_term_color_state_t state) {
  captured += state == VORN_TERM_COLOR_HIGHLIGHT ? "[H]" : state == VORN_TERM_COLOR_NORMAL ? "[N]"
                                                                                          : "[S]";
}
// capture_xputs already records the text, so glyphs sent to this terminal are dropped. Recording
// them here too could make text appear twice in captured.
void ignore_char(struct vorn_term_output *, const struct vorn_unicode_glyph *) {}
struct vorn_term_output marker_term = {
    .name = "colour-marker",
    .putchar = ignore_char,
    .setcolorstate = mark_colour,
};

// Builds the expected form of one escaped byte: hl("d") is "[H]<d>[N]". The hex is lower case
// without a leading zero, so byte 0x01 is written hl("1").
std::string hl(const char *hex) { return std::string("[H]<") + hex + ">[N]"; }

class UtilCmdsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn_test::boot();
    // basiccmds and cat each supply a command named cat. Both are loaded so that the tests can
    // compare the shadowed one with the active one.
    for (const char *m : {"basiccmds", "cat", "sleep", "version", "increment"})
      vorn_test::init_module(m);
    fs.register_all();
  }
  static void TearDownTestSuite() {
    fs.unregister_all();
  }
  void SetUp() override {
    vorn_errno = VORN_ERR_NONE;
    // The old hook is read before it is replaced. In the other order saved_xputs would point to
    // capture_xputs, which would then call itself without end.
    saved_xputs = vorn_xputs;
    vorn_xputs = capture_xputs;
    vorn_list_push_t(&vorn_term_outputs, &marker_term);
    captured.clear();
  }
  void TearDown() override {
    // marker_term is a single static list node that SetUp pushes again for the next test, so it
    // has to leave the list here or it would be linked twice.
    vorn_list_remove_t(&marker_term);
    vorn_xputs = saved_xputs;
    vorn_errno = VORN_ERR_NONE;
  }
  // Runs LINE and returns what it printed.
  std::string run(const std::string &line, vorn_err_t expect = VORN_ERR_NONE) {
    captured.clear();
    vorn_errno = VORN_ERR_NONE;
    vorn_err_t err = vorn_test::run(line.c_str());
    // An EXPECT is used because gtest's fatal ASSERT macros only compile in functions returning
    // void, and this one returns the output.
    EXPECT_EQ(err, expect) << line << ": " << vorn_errmsg;
    std::string out = captured;
    captured.clear();
    return out;
  }
  // Looks for TEXT anywhere in the last error message. run() resets vorn_errno but not the
  // message, so check this together with the error code and before running another command.
  static bool message_has(const std::string &text) {
    return std::string(vorn_errmsg).find(text) != std::string::npos;
  }
};

struct cat_case {
  const char *what;
  // A std::string rather than a C string, because one case contains a zero byte.
  std::string contents;
  bool dos;
  std::string expect;
};

TEST_F(UtilCmdsTest, CatShowsTextAndHighlightsTheRest) {
  // Every expected text ends with one newline more than the contents give. For "\r\r\n" with
  // --dos, the first CR has no LF after it and is shown as <d>, the second CR and its LF become
  // one newline, and the last newline closes the output. Bytes that do not form an accepted
  // character are highlighted one by one, so "\xe2(" gives <e2> and then a plain parenthesis.
  const cat_case cases[] = {
      {"dos line ends", "a\r\nb\r", true, "a\nb" + hl("d") + "\n"},
      {"dos lone CR then CR LF", "\r\r\n", true, hl("d") + "\n\n"},
      {"CR kept without --dos", "a\r\nb", false, "a\r\nb\n"},
      {"two-byte UTF-8", "caf\xc3\xa9", false, "caf\xc3\xa9\n"},
      {"three-byte UTF-8", "\xe2\x82\xac", false, "\xe2\x82\xac\n"},
      {"four-byte UTF-8", "\xf0\x9f\x98\x80", false, "\xf0\x9f\x98\x80\n"},
      {"overlong two-byte lead", "\xc0\xaf", false, hl("c0") + hl("af") + "\n"},
      {"overlong three-byte", "\xe0\x80\xaf", false, hl("e0") + hl("80") + hl("af") + "\n"},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", false,
       hl("f0") + hl("8f") + hl("bf") + hl("bf") + "\n"},
      {"sequence cut by ASCII", "\xe2(", false, hl("e2") + "(\n"},
      {"sequence cut by end of file", "x\xe2\x82", false, "x" + hl("e2") + hl("82") + "\n"},
      {"stray bytes", "\x80\xff", false, hl("80") + hl("ff") + "\n"},
      {"control characters", std::string("\x01\t\x7f\x00", 4), false,
       hl("1") + "\t" + hl("7f") + hl("0") + "\n"},
      {"C1 control and no-break space", "\xc2\x85\xc2\xa0\xc2\xa1", false,
       hl("c2") + hl("85") + hl("c2") + hl("a0") + "\xc2\xa1\n"},
      // The CR held back at the end of one 512-byte block meets its LF in the next.
      {"CR LF across blocks", std::string(511, 'x') + "\r\ny", true, std::string(511, 'x') + "\ny\n"},
  };
  for (const cat_case &c : cases) {
    SCOPED_TRACE(c.what);
    fs.put("/cat.txt", c.contents);
    EXPECT_EQ(run(std::string("cat ") + (c.dos ? "--dos " : "") + "(utdisk)/cat.txt"), c.expect);
  }
}

TEST_F(UtilCmdsTest, CatArgumentErrors) {
  fs.put("/x", "x");
  // /x exists, so the line with two names can only fail because of their number. An option alone
  // does not count as a file name.
  for (const char *line : {"cat", "cat --dos", "cat (utdisk)/x (utdisk)/x"}) {
    run(line, VORN_ERR_BAD_ARGUMENT);
    EXPECT_TRUE(message_has("filename expected")) << line;
  }
  run("cat (utdisk)/missing", VORN_ERR_FILE_NOT_FOUND);
}

// The plain cat of basiccmds, shadowed by the cat module's: found by priority.
TEST_F(UtilCmdsTest, BasicCatShowsBytes) {
  vorn_command_t basic = nullptr, cmd;
  FOR_COMMANDS(cmd) {
    // The mask removes the bits of prio that are not part of the priority, so the comparison with
    // 0 is not upset by flags.
    if (strcmp(cmd->name, "cat") == 0 && (cmd->prio & VORN_COMMAND_PRIO_MASK) == 0)
      basic = cmd;
  }
  // Fatal, because basic is called through its pointer below.
  ASSERT_NE(basic, nullptr);

  // This cat knows no UTF-8: c3 and a9 are highlighted separately, where the cat module prints the
  // pair as one character. Tab and LF pass unchanged, while 0x01 and CR are escaped.
  fs.put("/basic.txt", std::string("a\tb\x01\r\n\xc3\xa9"));
  // A writable array, since argv takes char pointers that are not const.
  char name[] = "(utdisk)/basic.txt";
  char *argv[] = {name, nullptr};
  // Calling func directly bypasses run(), so the capture is cleared by hand.
  captured.clear();
  EXPECT_EQ(basic->func(basic, 1, argv), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_EQ(captured, "a\tb" + hl("1") + hl("d") + "\n" + hl("c3") + hl("a9") + "\n");

  // argv still holds a name here; the count of 0 alone causes the refusal.
  EXPECT_EQ(basic->func(basic, 0, argv), VORN_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(message_has("filename expected"));
}

TEST_F(UtilCmdsTest, IncrementAndDecrement) {
  // The prefix selects the base and the result is stored in decimal: "0x10" is 16 and steps down
  // to 15, "010" is octal 8 and steps up to 9. Leading spaces are skipped and text after the
  // number is dropped, so "7 apples" becomes 8.
  struct {
    const char *value, *command, *expect;
    vorn_err_t err;
  } cases[] = {
      {"-5", "increment", "-4", VORN_ERR_NONE},
      {"0x10", "decrement", "15", VORN_ERR_NONE},
      {"0", "decrement", "-1", VORN_ERR_NONE},
      {"  41", "increment", "42", VORN_ERR_NONE},
      {"010", "increment", "9", VORN_ERR_NONE},
      {"-0x10", "increment", "-15", VORN_ERR_NONE},
      {"7 apples", "increment", "8", VORN_ERR_NONE},
      {"-9223372036854775808", "increment", "-9223372036854775807", VORN_ERR_NONE},
      {"9223372036854775806", "increment", "9223372036854775807", VORN_ERR_NONE},
      // Magnitudes beyond the signed range clamp to the limit, then step.
      {"9223372036854775808", "decrement", "9223372036854775806", VORN_ERR_OUT_OF_RANGE},
      {"99999999999999999999", "decrement", "9223372036854775806", VORN_ERR_OUT_OF_RANGE},
      {"-9223372036854775809", "increment", "-9223372036854775807", VORN_ERR_OUT_OF_RANGE},
      // Stepping past a limit stays there instead of wrapping round.
      {"9223372036854775807", "increment", "9223372036854775807", VORN_ERR_OUT_OF_RANGE},
      {"-9223372036854775808", "decrement", "-9223372036854775808", VORN_ERR_OUT_OF_RANGE},
      // Not a number: an error, and the variable keeps its value.
      {"apples", "increment", "apples", VORN_ERR_BAD_NUMBER},
      {"", "decrement", "", VORN_ERR_BAD_NUMBER},
      {"--5", "increment", "--5", VORN_ERR_BAD_NUMBER},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.command) + " on \"" + c.value + "\"");
    // Set afresh for each case, so that no case starts from the result of the one before.
    ASSERT_EQ(vorn_env_set("counter", c.value), VORN_ERR_NONE);
    run(std::string(c.command) + " counter", c.err);
    // Out of range is reported although the variable is still updated: 9223372036854775808 clamps
    // to 9223372036854775807 and the decrement stores 9223372036854775806.
    if (c.err == VORN_ERR_OUT_OF_RANGE) {
      EXPECT_TRUE(message_has("overflow is detected")) << vorn_errmsg;
    }
    const char *now = vorn_env_get("counter");
    ASSERT_NE(now, nullptr);
    EXPECT_STREQ(now, c.expect);
  }
  vorn_env_unset("counter");
}

TEST_F(UtilCmdsTest, IncrementArgumentErrors) {
  // Makes sure the last case fails because the variable is absent.
  vorn_env_unset("nosuch");
  struct {
    const char *line, *message;
  } cases[] = {
      {"increment", "no variable specified"},
      {"decrement a b", "too many arguments"},
      {"increment nosuch", "No such variable \"nosuch\""},
  };
  for (auto &c : cases) {
    run(c.line, VORN_ERR_BAD_ARGUMENT);
    EXPECT_TRUE(message_has(c.message)) << c.line << ": " << vorn_errmsg;
  }
}

// Hand-made module records: alpha depends on beta; gamma is persistent.
int alpha_finis, beta_finis;
void alpha_fini() { alpha_finis++; }
void beta_fini() { beta_finis++; }

// Builds a record and pushes it at the head of the module list, so the newest is listed first.
// REFS is stored as given: naming DEP does not raise the count of that module, so the caller has
// to include such references itself.
vorn_dl_t fake_module(const char *name, int refs, vorn_dl_t dep, void (*fini)()) {
  vorn_dl_t mod = (vorn_dl_t)vorn_zalloc(sizeof(*mod));
  // A heap copy, because drop_module frees the name.
  mod->name = vorn_strdup(name);
  mod->ref_count = refs;
  mod->fini = fini;
  if (dep) {
    mod->dep = (vorn_dl_dep_t)vorn_zalloc(sizeof(*mod->dep));
    mod->dep->mod = dep;
  }
  mod->next = vorn_dl_head;
  vorn_dl_head = mod;
  return mod;
}

// Undoes fake_module without running fini. The record is unlinked before it is freed, so the list
// does not keep a dangling pointer.
void drop_module(vorn_dl_t mod) {
  // P points at the link leading to the current record, so the head and later records are removed
  // by the same assignment.
  for (vorn_dl_t *p = &vorn_dl_head; *p; p = &(*p)->next)
    if (*p == mod) {
      *p = mod->next;
      break;
    }
  vorn_free(mod->dep);
  vorn_free(mod->name);
  vorn_free(mod);
}

TEST_F(UtilCmdsTest, LsmodAndRmmod) {
  alpha_finis = beta_finis = 0;
  vorn_dl_t beta = fake_module("ut-beta", 2, nullptr, beta_fini);
  fake_module("ut-alpha", 1, beta, alpha_fini);

  std::string out = run("lsmod");
  EXPECT_EQ(out.rfind("Name\tRef Count\tDependencies\n"
                      "ut-alpha\t1\t\tut-beta\n"
                      "ut-beta\t2\t\t\n",
                      0),
            0u)
      << out;

  vorn_dl_t gamma = fake_module("ut-gamma", 1, nullptr, nullptr);
  gamma->persistent = 1;
  // A module whose block holds the rescue shell's line parser, which is
  // below rmmod on the call stack: its code is running.
  vorn_dl_t running = fake_module("ut-running", 1, nullptr, nullptr);
  running->base = (void *)(uintptr_t)&vorn_rescue_parse_line;
  running->size = 0x1000;
  struct {
    const char *line, *message;
  } errors[] = {
      {"rmmod", "no module specified"},
      {"rmmod ut-nosuch", "no such module"},
      {"rmmod ut-gamma", "cannot unload persistent module"},
      // Regression: two of these unloaded ut-beta under ut-alpha, whose
      // dependency record then pointed into freed memory.
      {"rmmod ut-beta", "module `ut-beta' is in use by ut-alpha"},
      // Unloading it would free the code the command returns into.
      {"rmmod basiccmds", "module `basiccmds' cannot remove itself"},
      {"rmmod ut-running", "module `ut-running' is running"},
  };
  for (int round = 0; round < 2; round++)
    for (auto &e : errors) {
      run(e.line, VORN_ERR_BAD_ARGUMENT);
      EXPECT_TRUE(message_has(e.message)) << e.line << ": " << vorn_errmsg;
    }
  EXPECT_EQ(gamma->ref_count, 1);
  EXPECT_EQ(beta->ref_count, 2) << "a refused rmmod changes no count";
  EXPECT_EQ(beta_finis, 0);
  ASSERT_NE(vorn_dl_get("basiccmds"), nullptr);
  EXPECT_EQ(running->ref_count, 1);
  drop_module(running);
  drop_module(gamma);

  // Once its dependant is gone the module can be removed.
  run("rmmod ut-alpha");
  EXPECT_EQ(vorn_dl_get("ut-alpha"), nullptr);
  EXPECT_EQ(alpha_finis, 1);
  ASSERT_EQ(vorn_dl_get("ut-beta"), beta);
  EXPECT_EQ(beta->ref_count, 1);
  run("rmmod ut-beta");
  EXPECT_EQ(vorn_dl_get("ut-beta"), nullptr);
  EXPECT_EQ(beta_finis, 1);
}

TEST_F(UtilCmdsTest, HelpListsEveryCommandWithPriorityAndActiveMark) {
  auto nop = [](vorn_command_t, int, char **) -> vorn_err_t { return VORN_ERR_NONE; };
  // Both registrations share one name and priority 0. The later one becomes active, so help lists
  // it first with a plus and marks the earlier one with a minus.
  vorn_command_t first = vorn_register_command("zz-help-test", nop, nullptr, "First.");
  vorn_command_t second = vorn_register_command("zz-help-test", nop, "X", "Second.");
  std::string out = run("help");
  EXPECT_NE(out.find("zz-help-test (0+)\tSecond.\nzz-help-test (0-)\tFirst.\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("version (0+)\tPrint version and build information.\n"), std::string::npos);
  EXPECT_NE(out.find("cat (1+)\tShow the contents of a file.\n"), std::string::npos);
  EXPECT_NE(out.find("cat (0-)\tShow the contents of a file.\n"), std::string::npos);
  // The command list outlives this test, so both entries are taken out again.
  vorn_unregister_command(second);
  vorn_unregister_command(first);
}

TEST_F(UtilCmdsTest, DumpShowsMemoryBytes) {
  static const unsigned char bytes[] = {0x41, 0x42, 0x00, 0xff, 0x7e};
  char addr[32];
  // The # flag adds the 0x prefix, so that dump reads the digits as hexadecimal.
  snprintf(addr, sizeof(addr), "%#llx", (unsigned long long)(uintptr_t)bytes);
  // Without a count dump shows four bytes, so the fifth, 7e, is absent. An explicit 0 below prints
  // nothing and does not fall back to four.
  EXPECT_EQ(run(std::string("dump ") + addr), "41 42 00 ff ");
  EXPECT_EQ(run(std::string("dump ") + addr + " 5"), "41 42 00 ff 7e ");
  EXPECT_EQ(run(std::string("dump ") + addr + " 0"), "");

  run("dump", VORN_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(message_has("no address specified"));
  run("dump nowhere", VORN_ERR_BAD_NUMBER);
  run(std::string("dump ") + addr + " many", VORN_ERR_BAD_NUMBER);
}

TEST_F(UtilCmdsTest, SleepArguments) {
  // Zero returns at once and leaves the screen alone.
  EXPECT_EQ(run("sleep 0"), "");
  EXPECT_EQ(run("sleep --verbose 0"), "");

  // A null message means that only the error code is checked. 4294967296 is 2 to the power 32, one
  // more than 32 bits can hold, and the last value exceeds even 64 bits.
  struct {
    const char *line;
    vorn_err_t err;
    const char *message;
  } cases[] = {
      {"sleep", VORN_ERR_BAD_ARGUMENT, "one argument expected"},
      {"sleep 1 2", VORN_ERR_BAD_ARGUMENT, "one argument expected"},
      {"sleep --loud 1", VORN_ERR_BAD_ARGUMENT, "unknown argument `--loud'"},
      {"sleep soon", VORN_ERR_BAD_NUMBER, nullptr},
      // A count that does not fit the countdown would wrap round and never end.
      {"sleep 4294967296", VORN_ERR_OUT_OF_RANGE, nullptr},
      {"sleep 99999999999999999999", VORN_ERR_OUT_OF_RANGE, nullptr},
  };
  for (auto &c : cases) {
    EXPECT_EQ(run(c.line, c.err), "") << c.line;
    if (c.message) {
      EXPECT_TRUE(message_has(c.message)) << c.line << ": " << vorn_errmsg;
    }
  }
}

TEST_F(UtilCmdsTest, VersionText) {
  // __VERSION__ is filled in by the compiler building this test, so the comparison holds only if
  // the version module was built with the same one.
  EXPECT_EQ(run("version"),
            "QEL VORN  version 2.04\n"
            "Platform x86_64-efi\n"
            "Compiler version GCC " __VERSION__ "\n");
  run("version now", VORN_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(message_has("no arguments expected"));
}

// Only the refusals: a valid exit would leave the test.
TEST_F(UtilCmdsTest, ExitArgumentErrors) {
  run("exit 1 2", VORN_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(message_has("one argument expected"));
  // A word without digits is refused instead of exiting with success.
  run("exit later", VORN_ERR_BAD_NUMBER);
}

}  // namespace
