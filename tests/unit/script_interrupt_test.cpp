// SPDX-License-Identifier: GPL-3.0-or-later
// An endless while loop in a script is stopped by an interrupt key (Escape),
// and short loops leave typed-ahead keys alone. Its own process, since the
// keys are typed at the console from start-up.

#include <gtest/gtest.h>

#include <string>

#include "unit/harness.h"

#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mod/script.h>
#include <vorn/term.h>

namespace {

std::string captured;
void capture_xputs(const char *s) { captured += s; }

TEST(ScriptInterruptTest, EscapeEndsAnEndlessLoop) {
  vorn_test::machine_options opt;
  opt.init_all_modules = false;
  opt.input = "\x1b";
  vorn_test::boot(opt);
  vorn_test::init_module("test");
  vorn_test::init_module("echo");
  vorn_script_init();
  void (*saved)(const char *) = vorn_xputs;
  vorn_xputs = capture_xputs;
  // A short loop reads no keys.
  // The status is the last condition's (false); what is looked at is that
  // nothing was printed.
  (void)vorn_script_execute_sourcecode("for i in a b c; do true; done\nx=; while [ \"$x\" != xxx ]; "
                                       "do x=${x}x; done\n");
  EXPECT_EQ(captured, "");
  // The Escape typed at start-up is still waiting; it ends the endless
  // loops and the rest of their line, and the next line runs.
  vorn_err_t err = vorn_script_execute_sourcecode(
      "while true; do while true; do true; done; done; echo never\necho after\n");
  vorn_xputs = saved;
  EXPECT_EQ(err, VORN_ERR_NONE);
  EXPECT_NE(captured.find("error: "), std::string::npos) << captured;
  EXPECT_NE(captured.find("loop interrupted.\n"), std::string::npos) << captured;
  EXPECT_EQ(captured.find("never"), std::string::npos) << captured;
  EXPECT_EQ(captured.substr(captured.size() - 6), "after\n");
}

}  // namespace
