// SPDX-License-Identifier: GPL-3.0-or-later
// terminal_input and terminal_output: listing, selecting, appending and
// removing terminals, names offered by the autoload lists, and the errors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/list.h>
#include <vorn/misc.h>
#include <vorn/term.h>
#include <vorn/mod/termlist.h>

namespace {

// Runs the terminal_output and terminal_input commands by name and checks what they do to the
// global terminal lists, to the printed text and to the order of driver calls. The fixture parks
// three fake outputs on the disabled list and redirects vorn_xputs into a buffer; the fakes' init
// and fini hooks write to a shared log that the cases compare. The machine is booted once for the
// whole suite, so each test must hand back the lists and hooks, which TearDown does.
std::string printed;
void capture(const char *s) { printed += s; }

// Test outputs that log their init and fini calls; "broken" fails to start.
std::string events;
// The call is logged before the failure is raised, so a failed start still shows up as "init
// broken;".
vorn_err_t out_init(vorn_term_output_t t) {
  events += std::string("init ") + t->name + ";";
  if (vorn_strcmp(t->name, "broken") == 0)
    return vorn_error(VORN_ERR_IO, "cannot start %s", t->name);
  return VORN_ERR_NONE;
}
vorn_err_t out_fini(vorn_term_output_t t) {
  events += std::string("fini ") + t->name + ";";
  return VORN_ERR_NONE;
}
void out_putchar(vorn_term_output_t, const struct vorn_unicode_glyph *) {}
// The lists link these objects themselves through their next fields, so they need static storage.
vorn_term_output out_a = {.name = "tta", .init = out_init, .fini = out_fini, .putchar = out_putchar};
vorn_term_output out_b = {.name = "ttb", .init = out_init, .fini = out_fini, .putchar = out_putchar};
vorn_term_output out_broken = {.name = "broken", .init = out_init, .fini = out_fini,
                               .putchar = out_putchar};
vorn_term_input in_usb = {.name = "serial_usb0"};

// Names of a terminal list, in order.
template <typename T> std::vector<std::string> names(T *list) {
  // A null list gives an empty vector.
  std::vector<std::string> v;
  for (T *t = list; t; t = t->next)
    v.push_back(t->name);
  return v;
}

// Taking the next node as an argument lets nested calls spell a list from head to tail. The
// strings come from strdup and the node from new, which clear_autoload_lists matches with free and
// delete.
vorn_term_autoload *autoload(const char *name, const char *mod, vorn_term_autoload *next) {
  auto *a = new vorn_term_autoload{next, strdup(name), strdup(mod)};
  return a;
}

void clear_autoload_lists() {
  for (vorn_term_autoload **list : {&vorn_term_output_autoload, &vorn_term_input_autoload})
    while (vorn_term_autoload *a = *list) {
      *list = a->next;
      free(a->name);
      free(a->modname);
      delete a;
    }
}

class TerminalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vorn_test::boot(); }
  void SetUp() override {
    // Only the console active; the test outputs waiting.
    for (vorn_term_output *t : {&out_a, &out_b, &out_broken}) {
      // Unlinked first because an earlier test may have left it on a list, and pushing a linked
      // node would corrupt that list.
      vorn_list_remove_t(t);
      // Each push goes to the head, so the waiting order becomes broken, ttb, tta, as the listing
      // test expects.
      vorn_list_push_t(&vorn_term_outputs_disabled, t);
    }
    saved_outputs_ = names(vorn_term_outputs);
    ASSERT_EQ(saved_outputs_, std::vector<std::string>{"console"});
    events.clear();
    printed.clear();
    saved_xputs_ = vorn_xputs;
    vorn_xputs = capture;
  }
  void TearDown() override {
    vorn_xputs = saved_xputs_;
    // Back to the console alone.
    vorn_err_t err = vorn_test::run("terminal_output console");
    // EXPECT rather than ASSERT, so that the cleanup below still runs when the command fails.
    EXPECT_EQ(err, VORN_ERR_NONE) << vorn_errmsg;
    clear_autoload_lists();
    vorn_term_poll_usb = nullptr;
    vorn_list_remove_t(&in_usb);
  }
  std::vector<std::string> saved_outputs_;
  void (*saved_xputs_)(const char *) = nullptr;
};

TEST_F(TerminalTest, ListsActiveAvailableAndAutoloadNames) {
  vorn_term_output_autoload =
      autoload("gfxterm", "gfxterm", autoload("tt*", "ttmod", autoload("serial_*", "serial", nullptr)));
  ASSERT_EQ(vorn_test::run("terminal_output"), VORN_ERR_NONE);
  // "tt*" names registered terminals and is not offered again.
  EXPECT_EQ(printed, "Active output terminals:\nconsole \nAvailable output terminals:\n"
                     "broken ttb tta pixterm gfxterm serial_* \n");
  printed.clear();
  ASSERT_EQ(vorn_test::run("terminal_input"), VORN_ERR_NONE);
  EXPECT_EQ(printed.rfind("Active input terminals:\n", 0), 0u) << printed;
}

// The rows run in order on one state: "ttb tta" logs only "init ttb;" because tta is still active
// from the rows before. A failing row must leave the active list as it was.
TEST_F(TerminalTest, SelectAppendRemove) {
  struct tcase {
    const char *line;
    vorn_err_t err;
    std::vector<std::string> active;
    // The exact log for this row; an empty string means no test output was started or stopped.
    const char *events;
    const char *msg;
  } cases[] = {
      {"terminal_output --append tta", VORN_ERR_NONE, {"tta", "console"}, "init tta;", nullptr},
      {"terminal_output --append tta", VORN_ERR_NONE, {"tta", "console"}, "", nullptr},
      {"terminal_output ttb tta", VORN_ERR_NONE, {"ttb", "tta"}, "init ttb;", nullptr},
      {"terminal_output --remove ttb", VORN_ERR_NONE, {"tta"}, "fini ttb;", nullptr},
      {"terminal_output --remove tta", VORN_ERR_BAD_ARGUMENT, {"tta"}, "",
       "can't remove the last terminal"},
      {"terminal_output ofconsole", VORN_ERR_NONE, {"console"}, "fini tta;", nullptr},
      {"terminal_output --remove console", VORN_ERR_BAD_ARGUMENT, {"console"}, "",
       "can't remove the last terminal"},
      {"terminal_output --append", VORN_ERR_BAD_ARGUMENT, {"console"}, "", "no terminal specified"},
      {"terminal_output --remove", VORN_ERR_BAD_ARGUMENT, {"console"}, "", "no terminal specified"},
      {"terminal_output tta nosuch", VORN_ERR_BAD_ARGUMENT, {"console"}, "",
       "terminal `nosuch' isn't found"},
      {"terminal_output --append broken", VORN_ERR_IO, {"console"}, "init broken;",
       "cannot start broken"},
  };
  for (const tcase &c : cases) {
    events.clear();
    vorn_err_t err = vorn_test::run(c.line);
    EXPECT_EQ(err, c.err) << c.line;
    EXPECT_EQ(names(vorn_term_outputs), c.active) << c.line;
    EXPECT_EQ(events, c.events) << c.line;
    if (c.msg) {
      EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, c.msg)) << c.line << ": " << vorn_errmsg;
    }
  }
}

TEST_F(TerminalTest, AutoloadModuleThatCannotLoad) {
  vorn_term_output_autoload = autoload("fancy*", "nosuchmodule", nullptr);
  vorn_env_unset("prefix");
  // Any error will do here; what matters is that the console stays active.
  EXPECT_NE(vorn_test::run("terminal_output fancy0"), VORN_ERR_NONE);
  EXPECT_EQ(names(vorn_term_outputs), std::vector<std::string>{"console"});
  // A module that loads but provides no such terminal.
  clear_autoload_lists();
  vorn_term_output_autoload = autoload("fancy*", "terminal", nullptr);
  EXPECT_EQ(vorn_test::run("terminal_output fancy0"), VORN_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "terminal `fancy0' isn't found"));
}

TEST_F(TerminalTest, UsbSerialTerminalAppearsAfterPoll) {
  // Static because a lambda without captures is needed to convert to the plain function pointer.
  static int polls;
  polls = 0;
  vorn_term_poll_usb = [](int wait) {
    polls++;
    EXPECT_EQ(wait, 1);
    // The hook may run again while the terminal is already listed, so it is unlinked before each
    // push.
    vorn_list_remove_t(&in_usb);
    vorn_list_push_t(&vorn_term_inputs_disabled, &in_usb);
  };
  EXPECT_EQ(vorn_test::run("terminal_input --append serial_usb0"), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_EQ(polls, 1);
  EXPECT_EQ(names(vorn_term_inputs).front(), "serial_usb0");
  EXPECT_EQ(vorn_test::run("terminal_input --remove serial_usb0"), VORN_ERR_NONE);
  // The hook supplies only serial_usb0, so this name stays unknown even after polling.
  EXPECT_EQ(vorn_test::run("terminal_input --append serial_usb1"), VORN_ERR_BAD_ARGUMENT);
}

}  // namespace
