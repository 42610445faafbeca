// SPDX-License-Identifier: GPL-3.0-or-later
// The menu model and loop on a simulated machine: menuentry and submenu with
// their options and errors, the setparams prefix, hotkeys, resolving
// "default" and "fallback", the countdown styles, keys in the menu, "chosen",
// contexts and extractors. Entries record what they ran with the test's
// "mark" command; boots go to a fake loader.

#include "unit/menu_helpers.h"

#include <vorn/mod/optcmd.h>

namespace {

using namespace menu_test;
using vorn_test::ends_with;

// Feeds menu scripts, keys and environment variables to the menu code and checks what comes out:
// the words that entries recorded with mark, the captured text and the variables left behind. Most
// tests define entries with run_script, then either run one entry directly or call vorn_show_menu,
// whose last two arguments make the menu nested and start its default by itself. A nested menu can
// be left with Escape; a top-level one ends by autostart or by a raised vorn_normal_exit_level.
// Typed keys must match exactly what the code reads: a missing key ends in an abort once the empty
// polls run out, and a leftover one fails the teardown.
constexpr int KEY_ENTER = '\r';
constexpr int KEY_ESC = VORN_TERM_ESC;

// Output piles up until out() is cleared, so a loop over cases has to clear it first or a message
// from an earlier case would match.
bool printed(const std::string &text) { return out().find(text) != std::string::npos; }

// ---- menuentry and submenu ----

TEST_F(MenuTest, MenuentryErrors) {
  // A braced block and --source each count as one definition, so having both is too many and
  // having neither is too few. An option's value is not a title: --id only-an-id still leaves the
  // entry without one.
  struct {
    const char *script;
    const char *message;
  } cases[] = {
      {"menuentry", "missing arguments."},
      {"submenu", "missing arguments."},
      {"menuentry 'Title'", "no menuentry definition."},
      {"menuentry 'Title' --class x", "no menuentry definition."},
      {"menuentry 'Title' --source 'mark a' { mark b }", "multiple menuentry definitions."},
      {"menuentry { mark a }", "menuentry is missing title."},
      {"menuentry --id only-an-id { mark a }", "menuentry is missing title."},
  };
  for (const auto &c : cases) {
    vorn_menu_t menu = fresh_menu();
    out().clear();
    run_script(c.script);
    EXPECT_TRUE(printed(std::string("error: ")) && printed(c.message))
        << c.script << " printed: " << out();
    // A refused definition must not leave a half-made entry in the menu.
    EXPECT_EQ(menu->size, 0) << c.script;
  }
}

TEST_F(MenuTest, MenuentryWithoutMenuContext) {
  fresh_menu();
  // Freeing the current menu also makes the environment forget it, which gives this test its state
  // without a menu.
  vorn_normal_free_menu(vorn_env_get_menu());
  ASSERT_EQ(vorn_env_get_menu(), nullptr);
  const char *args[] = {"T", nullptr};
  EXPECT_EQ(vorn_normal_add_menu_entry(1, args, nullptr, nullptr, nullptr, nullptr, nullptr, "x", 0,
                                       nullptr, nullptr),
            VORN_ERR_MENU);
  EXPECT_TRUE(ends_with(vorn_errmsg, "no menu context"));
  vorn_errno = VORN_ERR_NONE;
}

TEST_F(MenuTest, MenuentryOptions) {
  vorn_menu_t menu = fresh_menu();
  // These become entries 0 to 6 in this order, and the checks below fetch them by that position.
  // The submenu counts as one entry, since its body is kept as text until it is run.
  run_script(
      "menuentry 'Debian GNU/Linux' --class debian --class gnu-linux --class os "
      "--id 'gnulinux-simple-1234' --hotkey f5 --users alice,bob { mark one }\n"
      "menuentry 'Open' --unrestricted { mark two }\n"
      "menuentry 'Superusers' { mark three }\n"
      "menuentry 'Bare users' --source 'mark four' --users\n"
      "menuentry 'Sourced' --source 'mark five' --id src\n"
      "submenu 'Advanced options' --id adv { menuentry inner { mark six } }\n"
      "menuentry 'Dashes' --foo -x extra { mark seven }\n");
  // Stops here on a wrong count, because the lookups below would return null for a missing entry
  // and then be dereferenced.
  ASSERT_EQ(menu->size, 7) << out();
  EXPECT_EQ(titles(menu), (std::vector<std::string>{"Debian GNU/Linux", "Open", "Superusers",
                                                     "Bare users", "Sourced", "Advanced options",
                                                     "Dashes"}));

  vorn_menu_entry_t e = vorn_menu_get_entry(menu, 0);
  EXPECT_STREQ(e->id, "gnulinux-simple-1234");
  // f1 has the code 0x3b and the function keys up to f10 follow it, so f5 is 0x3b + 4 = 0x3f,
  // combined with the flag for extended keys.
  EXPECT_EQ(e->hotkey, VORN_TERM_EXTENDED | 0x3f);
  EXPECT_EQ(e->restricted, 1);
  EXPECT_STREQ(e->users, "alice,bob");
  // The classes form a linked list, which has to keep the order in which they were written.
  std::vector<std::string> classes;
  for (struct vorn_menu_entry_class *c = e->classes; c; c = c->next)
    classes.push_back(c->name);
  EXPECT_EQ(classes, (std::vector<std::string>{"debian", "gnu-linux", "os"}));
  EXPECT_EQ(e->submenu, 0);

  e = vorn_menu_get_entry(menu, 1);
  EXPECT_STREQ(e->id, "Open") << "the id defaults to the title";
  EXPECT_EQ(e->restricted, 0);
  // A null user list belongs to an unrestricted entry, while an empty string on a restricted one
  // means that no user is named besides the superusers.
  EXPECT_EQ(e->users, nullptr);
  EXPECT_EQ(e->classes, nullptr);

  e = vorn_menu_get_entry(menu, 2);
  EXPECT_EQ(e->restricted, 1) << "no --users and no --unrestricted: superusers only";
  EXPECT_STREQ(e->users, "");

  e = vorn_menu_get_entry(menu, 3);
  EXPECT_EQ(e->restricted, 1) << "a bare --users admits superusers only";
  EXPECT_STREQ(e->users, "");

  e = vorn_menu_get_entry(menu, 4);
  EXPECT_STREQ(e->sourcecode, "mark five") << "--source has no setparams prefix";
  // Options known to menuentry are taken out together with their values, so the title alone is
  // left.
  EXPECT_EQ(e->argc, 1);

  e = vorn_menu_get_entry(menu, 5);
  EXPECT_EQ(e->submenu, 1);
  EXPECT_STREQ(e->id, "adv");

  e = vorn_menu_get_entry(menu, 6);
  ASSERT_EQ(e->argc, 4) << "unknown dash words are arguments";
  EXPECT_STREQ(e->args[1], "--foo");
  EXPECT_STREQ(e->args[2], "-x");
  EXPECT_STREQ(e->args[3], "extra");
  // The argument array ends with a null pointer, just like the one passed in.
  EXPECT_STREQ(e->args[4], nullptr);
  // An index past the end or below zero gives null instead of a neighbouring entry.
  EXPECT_EQ(vorn_menu_get_entry(menu, 7), nullptr);
  EXPECT_EQ(vorn_menu_get_entry(menu, -1), nullptr);
}

TEST_F(MenuTest, SetparamsPrefixQuotesArguments) {
  vorn_menu_t menu = fresh_menu();
  // After the script's own unquoting the three arguments are: it's "q", then x y, then an empty
  // one.
  run_script("menuentry \"it's \\\"q\\\"\" 'x y' '' { mark \"$1\" \"$2\" \"$3\" \"$#\" }");
  ASSERT_EQ(menu->size, 1) << out();
  vorn_menu_entry_t e = menu->entry_list;
  EXPECT_STREQ(e->title, "it's \"q\"");
  // Each argument is put in single quotes. A single quote inside closes the string, adds an
  // escaped quote and opens it again, so it's becomes 'it'\''s'. The empty argument is written as
  // '' because it would otherwise disappear when the line is parsed again.
  std::string prefix = "setparams 'it'\\''s \"q\"' 'x y' ''\n";
  EXPECT_EQ(std::string(e->sourcecode).substr(0, prefix.size()), prefix) << e->sourcecode;
  ASSERT_EQ(e->argc, 3);
  // Running the source executes the setparams line first, so the body sees the arguments as $1 to
  // $3. The count of 3 and the empty field between the bars show that the empty argument survived.
  vorn_menu_execute_entry(e, 0);
  EXPECT_EQ(marks(), (std::vector<std::string>{"it's \"q\"|x y||3"})) << out();
}

TEST_F(MenuTest, HotkeyNames) {
  // Names are matched with their case, and a name that is not known stands for its first
  // character: xyz gives x and F1 gives a capital F, not the function key. The codes jump from
  // 0x44 for f10 to 0x57 for f11, so they cannot be counted on from f1.
  struct {
    const char *name;
    int key;
  } cases[] = {
      {"backspace", 0x08},    {"tab", 0x09},          {"delete", 0x800053}, {"insert", 0x800052},
      {"f1", 0x80003b},       {"f2", 0x80003c},       {"f9", 0x800043},     {"f10", 0x800044},
      {"f11", 0x800057},      {"f12", 0x800058},      {"x", 'x'},           {"xyz", 'x'},
      {"F1", 'F'},            {"Tab", 'T'},
  };
  for (const auto &c : cases) {
    // With a new menu for each name, entry_list is the entry just added.
    vorn_menu_t menu = fresh_menu();
    const char *args[] = {"T", nullptr};
    ASSERT_EQ(vorn_normal_add_menu_entry(1, args, nullptr, nullptr, nullptr, c.name, nullptr, "",
                                         0, nullptr, nullptr),
              VORN_ERR_NONE);
    EXPECT_EQ(menu->entry_list->hotkey, c.key) << c.name;
  }
}

TEST_F(MenuTest, AddMenuEntryCopiesAndReportsIndex) {
  vorn_menu_t menu = fresh_menu();
  std::string title = "Title", cls = "cls";
  char *classes[] = {cls.data(), nullptr};
  const char *args[] = {title.c_str(), "extra", nullptr};
  int index = -1;
  // After the count and arguments come classes, id, users, hotkey, prefix, source, the submenu
  // flag, where to store the index, and the snippet. Many of these may be null, as the second call
  // shows.
  ASSERT_EQ(vorn_normal_add_menu_entry(2, args, classes, "the-id", "u1", nullptr, "pre\n", "body",
                                       0, &index, nullptr),
            VORN_ERR_NONE);
  EXPECT_EQ(index, 0);
  ASSERT_EQ(vorn_normal_add_menu_entry(1, args, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, 1, &index, nullptr),
            VORN_ERR_NONE);
  EXPECT_EQ(index, 1);
  // Changing the caller's strings after the call shows that the entry holds copies and does not
  // depend on how long the originals live.
  title = "changed";
  cls = "changed";
  vorn_menu_entry_t e = menu->entry_list;
  EXPECT_STREQ(e->title, "Title");
  EXPECT_STREQ(e->classes->name, "cls");
  EXPECT_EQ(e->classes->next, nullptr);
  // The prefix and the body are joined as they are, so the line break between them has to come
  // from the prefix.
  EXPECT_STREQ(e->sourcecode, "pre\nbody");
  EXPECT_STREQ(e->args[1], "extra");
  // A null source is stored as an empty string.
  EXPECT_STREQ(e->next->sourcecode, "");
  EXPECT_EQ(menu->size, 2);
}

TEST_F(MenuTest, FreeingAMenuGivesBackItsSnippets) {
  vorn_menu_t menu = fresh_menu();
  struct vorn_bls_entry bls = {};
  // Set by hand as if the snippet were already on display, so that the reset by the freeing can be
  // seen.
  bls.shown = 1;
  const char *args[] = {"From a snippet", nullptr};
  // The entry only points to the snippet, which is on this test's stack and still belongs to it
  // after the menu is freed.
  ASSERT_EQ(vorn_normal_add_menu_entry(1, args, nullptr, nullptr, nullptr, nullptr, nullptr, "",
                                       0, nullptr, &bls),
            VORN_ERR_NONE);
  EXPECT_EQ(menu->entry_list->bls, &bls);
  vorn_normal_free_menu(menu);
  EXPECT_EQ(bls.shown, 0);
  EXPECT_EQ(vorn_env_get_menu(), nullptr);
}

// ---- Resolving entry specifications ----

class Resolve : public MenuTest {
 protected:
  // Borrowed from the environment, which keeps it as the current menu; the base teardown frees it.
  vorn_menu_t menu = nullptr;
  // The base setup has to run first, since it clears the variables and output and installs a menu
  // that this one replaces. The entries are 0 first, 1 second, 2 a>b and 3 sub. The inner ones
  // record $default to show what part of a path their menu was given.
  void SetUp() override {
    MenuTest::SetUp();
    menu = fresh_menu();
    run_script(
        "menuentry 'First' --id first { mark first }\n"
        "menuentry 'Second Entry' --id second { mark second }\n"
        "menuentry 'Third' --id 'a>b' { mark third }\n"
        "submenu 'Advanced' --id sub { menuentry 'Inner 1' --id in1 { mark in1 \"$default\" }\n"
        "menuentry 'Inner 2' --id in2 { mark in2 \"$default\" } }\n");
    ASSERT_EQ(menu->size, 4) << out();
  }
};

// One > ends a path component and >> stands for a real one, so a>>b finds the id a>b while a>b
// looks for a plain a and fails. A specification matches a whole id or title, or else is a number
// ended by a blank, > or the end: 2x is none. 9 is returned although the menu has four entries, so
// a caller must check the range. The rest begins at the blank after the whole path: sub>in2 1
// gives 3 and " 1".
TEST_F(Resolve, EntryNumber) {
  struct {
    const char *spec;
    int index;
    const char *rest;  // null: no rest
  } cases[] = {
      {"second", 1, ""},
      {"second rest", 1, " rest"},
      {"Second Entry", 1, ""},
      {"Second", -1, nullptr},
      {"2", 2, ""},
      {"2 ", 2, " "},
      {"0x3", 3, ""},
      {"9", 9, ""},
      {"2x", -1, nullptr},
      {"-1", -1, nullptr},
      {"a>>b", 2, ""},
      {"a>b", -1, nullptr},
      {"sub>in2", 3, ""},
      {"sub>in2 1", 3, " 1"},
      {"first>", 0, ""},
      {"", -1, nullptr},
      {"nonsense", -1, nullptr},
      {"99999999999999999999", -1, nullptr},
  };
  for (const auto &c : cases) {
    vorn_errno = VORN_ERR_NONE;
    // Starting from null shows that a match really sets the pointer, even when the rest is empty.
    const char *rest = nullptr;
    EXPECT_EQ(vorn_menu_entry_number(menu, c.spec, &rest), c.index) << c.spec;
    if (c.rest) {
      ASSERT_NE(rest, nullptr) << c.spec;
      EXPECT_STREQ(rest, c.rest) << c.spec;
    }
    EXPECT_EQ(vorn_errno, VORN_ERR_NONE) << c.spec << ": parse errors are not left behind";
  }
}

TEST_F(Resolve, ParseErrorsDoNotClearTheCallersError) {
  vorn_set_error(VORN_ERR_BAD_DEVICE, "the caller's");
  EXPECT_EQ(vorn_menu_entry_number(menu, "nonsense", nullptr), -1);
  EXPECT_EQ(vorn_errno, VORN_ERR_BAD_DEVICE);
  vorn_errno = VORN_ERR_NONE;
}

TEST_F(Resolve, DefaultEntry) {
  struct {
    const char *def;  // null: unset
    const char *ran;
  } cases[] = {
      {nullptr, "first"},     {"second", "second"},    {"Second Entry", "second"},
      {"2", "third"},         {"2 ", "first"},         {"9", "first"},
      {"nonsense", "first"},  {"0x1", "second"},       {"a>>b", "third"},
      {"second junk", "first"},
  };
  for (const auto &c : cases) {
    marks().clear();
    if (c.def)
      EXPECT_EQ(vorn_env_set("default", c.def), VORN_ERR_NONE);
    else
      vorn_env_unset("default");
    EXPECT_EQ(vorn_env_set("timeout", "0"), VORN_ERR_NONE);
    EXPECT_EQ(vorn_show_menu(menu, 0, 1), VORN_ERR_NONE);
    EXPECT_EQ(marks(), (std::vector<std::string>{c.ran})) << (c.def ? c.def : "<unset>");
    EXPECT_EQ(var("default"), c.def ? c.def : "<unset>") << "default is kept";
    EXPECT_EQ(var("timeout"), "<unset>");
  }
}

TEST_F(Resolve, DefaultPathIntoSubmenu) {
  EXPECT_EQ(vorn_env_set("default", "sub>in2"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_set("timeout", "0"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_show_menu(menu, 0, 1), VORN_ERR_NONE);
  EXPECT_EQ(marks(), (std::vector<std::string>{"in2|in2"}))
      << "the submenu's default is the rest of the path; " << out();
  EXPECT_EQ(var("default"), "sub>in2");
  EXPECT_EQ(var("chosen"), "<unset>");
}

TEST_F(Resolve, FallbackChain) {
  run_script(
      "menuentry 'Fails A' --id fa { mark fa \"$fallback\"; fakeload A }\n"
      "menuentry 'Fails B' --id fb { mark fb \"$fallback\"; fakeload B }\n");
  // Entries: 0 first, 1 second, 2 third, 3 sub, 4 fa, 5 fb.
  EXPECT_EQ(vorn_env_set("default", "fa"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_set("fallback", "5 second"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_set("timeout", "0"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_show_menu(menu, 0, 1), VORN_ERR_NONE);
  EXPECT_EQ(marks(), (std::vector<std::string>{"fa|5 second", "boot A", "fb|second", "boot B",
                                                "second"}))
      << out();
  EXPECT_TRUE(printed("Falling back to `Fails B'")) << out();
  EXPECT_TRUE(printed("Falling back to `Second Entry'")) << out();
  EXPECT_TRUE(printed("cannot start A")) << "the failed boot's error is printed; " << out();
  EXPECT_EQ(var("fallback"), "<unset>");
  EXPECT_FALSE(printed("Failed to boot both default and fallback entries."));
}

TEST_F(Resolve, FallbacksExhausted) {
  run_script(
      "menuentry 'Fails A' --id fa { mark fa \"$fallback\"; fakeload A }\n"
      "menuentry 'Fails B' --id fb { mark fb \"$fallback\"; fakeload B }\n"
      "menuentry 'Fails C' --id fc { mark fc \"$fallback\"; fakeload C }\n");
  struct {
    const char *fallback;
    int autoboot;
    std::vector<std::string> ran;
    bool failure_message;
  } cases[] = {
      {"fb fc", 1, {"fa|fb fc", "boot A", "fb|fc", "boot B", "fc|", "boot C"}, false},
      {"5 6", 0, {"fa|5 6", "boot A", "fb|6", "boot B", "fc|", "boot C"}, true},
      {"17", 1, {"fa|17", "boot A"}, false},
      {"fbx", 1, {"fa|fbx", "boot A"}, false},
      {nullptr, 0, {"fa|", "boot A"}, true},
  };
  for (const auto &c : cases) {
    marks().clear();
    out().clear();
    EXPECT_EQ(vorn_env_set("default", "fa"), VORN_ERR_NONE);
    if (c.fallback)
      EXPECT_EQ(vorn_env_set("fallback", c.fallback), VORN_ERR_NONE);
    else
      vorn_env_unset("fallback");
    EXPECT_EQ(vorn_env_set("timeout", "0"), VORN_ERR_NONE);
    if (!c.autoboot)
      // A key for the failure message, then Escape leaves the (nested) menu.
      type({'x', KEY_ESC});
    EXPECT_EQ(vorn_show_menu(menu, 1, c.autoboot), VORN_ERR_NONE);
    EXPECT_EQ(marks(), c.ran) << (c.fallback ? c.fallback : "<unset>") << "\n" << out();
    EXPECT_EQ(printed("Failed to boot both default and fallback entries.\n"), c.failure_message)
        << (c.fallback ? c.fallback : "<unset>");
    EXPECT_TRUE(keys().empty());
    keys().clear();
  }
}

// ---- Countdown and keys ----

TEST_F(Resolve, TimeoutZeroHiddenStartsDefaultWithoutMenu) {
  EXPECT_EQ(vorn_env_set("timeout", "0"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_set("timeout_style", "hidden"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_set("default", "second"), VORN_ERR_NONE);
  type({'z'});  // polled once, then the default starts
  EXPECT_EQ(vorn_show_menu(menu, 0, 1), VORN_ERR_NONE);
  EXPECT_EQ(marks(), (std::vector<std::string>{"second"}));
  EXPECT_EQ(var("timeout"), "<unset>");
  EXPECT_EQ(var("timeout_style"), "<unset>");
}

TEST_F(Resolve, CountdownExpires) {
  for (const char *style : {"countdown", "hidden", "menu", "unknown-style"}) {
    marks().clear();
    out().clear();
    EXPECT_EQ(vorn_env_set("timeout", "3"), VORN_ERR_NONE);
    EXPECT_EQ(vorn_env_set("timeout_style", style), VORN_ERR_NONE);
    EXPECT_EQ(vorn_env_set("default", "Third"), VORN_ERR_NONE);
    EXPECT_EQ(vorn_show_menu(menu, 0, 1), VORN_ERR_NONE);
    EXPECT_EQ(marks(), (std::vector<std::string>{"third"})) << style;
    EXPECT_EQ(var("timeout"), "<unset>") << style;
    if (std::string(style) == "countdown") {
      EXPECT_TRUE(printed("3    ") && printed("2    ") && printed("1    ")) << out();
    }
  }
}

TEST_F(Resolve, HotkeyDuringHiddenCountdown) {
  run_script("menuentry 'Hot' --hotkey h { mark hot \"$timeout\" }\n");
  EXPECT_EQ(vorn_env_set("timeout", "5"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_set("timeout_style", "hidden"), VORN_ERR_NONE);
  type({'h'});
  EXPECT_EQ(vorn_show_menu(menu, 0, 1), VORN_ERR_NONE);
  EXPECT_EQ(marks(), (std::vector<std::string>{"hot|"}));
  EXPECT_EQ(var("timeout_style"), "<unset>");
}

TEST_F(Resolve, InterruptKeyStopsHiddenCountdown) {
  EXPECT_EQ(vorn_env_set("timeout", "5"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_set("timeout_style", "hidden"), VORN_ERR_NONE);
  // Escape ends the hidden wait and shows the menu; Down and Enter run the
  // second entry; the nested menu is then left with Escape.
  type({KEY_ESC, VORN_TERM_KEY_DOWN, KEY_ENTER, KEY_ESC});
  EXPECT_EQ(vorn_show_menu(menu, 1, 0), VORN_ERR_NONE);
  EXPECT_EQ(marks(), (std::vector<std::string>{"second"}));
}

TEST_F(Resolve, KeyDuringCountdownForgetsTimeoutAndFallback) {
  run_script("menuentry 'Show' --id show { mark show \"$timeout\" \"$fallback\" }\n");
  EXPECT_EQ(vorn_env_set("timeout", "30"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_set("fallback", "1"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_set("default", "show"), VORN_ERR_NONE);
  type({'z', KEY_ENTER, KEY_ESC});
  EXPECT_EQ(vorn_show_menu(menu, 1, 0), VORN_ERR_NONE);
  EXPECT_EQ(marks(), (std::vector<std::string>{"show||"})) << out();
  EXPECT_EQ(var("timeout"), "<unset>");
  EXPECT_EQ(var("fallback"), "<unset>");
}

TEST_F(Resolve, MenuKeys) {
  struct {
    std::vector<int> keys;
    const char *ran;
  } cases[] = {
      {{VORN_TERM_KEY_DOWN, KEY_ENTER}, "second"},
      {{'v', 'v', '\n'}, "third"},
      {{VORN_TERM_CTRL | 'n', VORN_TERM_KEY_RIGHT}, "second"},
      {{VORN_TERM_KEY_END, VORN_TERM_KEY_UP, VORN_TERM_CTRL | 'f'}, "third"},
      {{VORN_TERM_CTRL | 'e', '^', VORN_TERM_CTRL | 'p', KEY_ENTER}, "second"},
      {{VORN_TERM_KEY_UP, VORN_TERM_KEY_UP, KEY_ENTER}, "first"},
      {{VORN_TERM_KEY_NPAGE, VORN_TERM_CTRL | 'a', KEY_ENTER}, "first"},
      {{VORN_TERM_CTRL | 'c', VORN_TERM_CTRL | 'g', VORN_TERM_KEY_DOWN, KEY_ENTER}, "second"},
      {{VORN_TERM_KEY_END, VORN_TERM_KEY_HOME, VORN_TERM_KEY_DOWN, KEY_ENTER}, "second"},
      {{VORN_TERM_KEY_NPAGE, VORN_TERM_KEY_PPAGE, VORN_TERM_KEY_DOWN, VORN_TERM_KEY_DOWN,
        KEY_ENTER},
       "third"},
  };
  for (const auto &c : cases) {
    marks().clear();
    for (int k : c.keys)
      keys().push_back(k);
    keys().push_back(KEY_ESC);
    EXPECT_EQ(vorn_show_menu(menu, 1, 0), VORN_ERR_NONE);
    EXPECT_EQ(marks(), (std::vector<std::string>{c.ran})) << c.keys.size() << " keys";
    EXPECT_TRUE(keys().empty());
    keys().clear();
  }
}

TEST_F(Resolve, EscapeAtTopLevelIsIgnored) {
  // Escape does not leave the top-level menu; the entry then ends normal
  // mode (the fake system starts).
  run_script("menuentry 'Boots' --id boots { mark boots; fakeload OK }\n");
  boot_succeeds() = true;
  EXPECT_EQ(vorn_env_set("default", "boots"), VORN_ERR_NONE);
  type({KEY_ESC, KEY_ENTER});
  EXPECT_EQ(vorn_show_menu(menu, 0, 0), VORN_ERR_NONE);
  EXPECT_EQ(marks(), (std::vector<std::string>{"boots", "boot OK"}));
}

TEST_F(Resolve, HotkeyInMenu) {
  run_script(
      "menuentry 'Hot c' --hotkey c { mark not-this }\n"
      "menuentry 'Hot x' --hotkey x { mark hot-x }\n"
      "menuentry 'Hot x too' --hotkey x { mark second-x }\n");
  // 'c' keeps its meaning (the command line, left at once with Escape);
  // 'x' runs the first entry with that hotkey.
  type({'c', KEY_ESC, 'x', KEY_ESC});
  EXPECT_EQ(vorn_show_menu(menu, 1, 0), VORN_ERR_NONE);
  EXPECT_EQ(marks(), (std::vector<std::string>{"hot-x"})) << out();
}

TEST_F(Resolve, NormalExitLeavesTheMenu) {
  run_script("menuentry 'Leave' --id leave { mark leave; menu-test-leave }\n");
  vorn_command_t leave = vorn_register_command(
      "menu-test-leave",
      [](vorn_command_t, int, char **) {
        vorn_normal_exit_level++;
        return VORN_ERR_NONE;
      },
      nullptr, nullptr);
  EXPECT_EQ(vorn_env_set("default", "leave"), VORN_ERR_NONE);
  type({KEY_ENTER});
  EXPECT_EQ(vorn_show_menu(menu, 0, 0), VORN_ERR_NONE);
  EXPECT_EQ(marks(), (std::vector<std::string>{"leave"}));
  vorn_unregister_command(leave);
}

TEST_F(MenuTest, EmptyMenuWithTimeoutZeroDoesNotSpin) {
  vorn_menu_t menu = fresh_menu();
  EXPECT_EQ(vorn_env_set("timeout", "0"), VORN_ERR_NONE);
  // Nothing to start: the menu waits for keys, and Escape leaves it.
  type({KEY_ESC});
  EXPECT_EQ(vorn_show_menu(menu, 1, 0), VORN_ERR_NONE);
  EXPECT_EQ(var("timeout"), "<unset>");
  EXPECT_TRUE(marks().empty());
}

TEST_F(MenuTest, TimeoutValues) {
  struct {
    const char *value;
    int timeout;
    bool kept;
  } cases[] = {
      {"5", 5, true},   {"0", 0, true},          {"0x10", 16, true},
      {"7s", 7, true},  {"", -1, false},         {"soon", -1, false},
      {"-3", -1, false}, {"99999999999", INT32_MAX, true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(vorn_env_set("timeout", c.value), VORN_ERR_NONE);
    vorn_set_error(VORN_ERR_BAD_DEVICE, "the caller's");
    EXPECT_EQ(vorn_menu_get_timeout(), c.timeout) << c.value;
    EXPECT_EQ(vorn_errno, VORN_ERR_BAD_DEVICE) << c.value;
    vorn_errno = VORN_ERR_NONE;
    EXPECT_EQ(var("timeout"), c.kept ? c.value : "<unset>") << c.value;
  }
  vorn_env_unset("timeout");
  EXPECT_EQ(vorn_menu_get_timeout(), -1);
  vorn_menu_set_timeout(0);
  EXPECT_EQ(var("timeout"), "<unset>");
  vorn_menu_set_timeout(12);
  EXPECT_EQ(var("timeout"), "12");
  vorn_menu_set_timeout(-4);
  EXPECT_EQ(var("timeout"), "12");
  vorn_env_unset("timeout");
}

TEST_F(MenuTest, WaitAfterMessage) {
  type({'k'});
  vorn_wait_after_message();
  EXPECT_EQ(out(), "\nPress any key to continue...\n");
  EXPECT_TRUE(keys().empty()) << "the key is taken";
  out().clear();
  // Without a key the wait ends after ten seconds.
  uint64_t before = now_ms();
  vorn_wait_after_message();
  // now_ms() itself does not move the clock, so the difference comes from the wait's own readings:
  // ten seconds are 200 of them at 50 ms each.
  EXPECT_GE(now_ms() - before, 10000u);
}

// ---- chosen, default and contexts ----

TEST_F(MenuTest, ChosenIsThePathOfIds) {
  vorn_menu_t menu = fresh_menu();
  run_script(
      "submenu 'Outer' --id 'out>er' { submenu 'Middle' --id mid {\n"
      "menuentry 'Leaf' --id leaf { mark \"$chosen\" } } }\n");
  ASSERT_EQ(menu->size, 1);
  EXPECT_EQ(vorn_env_set("timeout", "0"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_show_menu(menu, 0, 1), VORN_ERR_NONE);
  EXPECT_EQ(marks(), (std::vector<std::string>{"out>>er>mid>leaf"})) << out();
  EXPECT_EQ(var("chosen"), "<unset>");

  EXPECT_EQ(vorn_env_set("chosen", "before"), VORN_ERR_NONE);
  vorn_menu_execute_entry(menu->entry_list, 1);
  EXPECT_EQ(marks().back(), "before>out>>er>mid>leaf");
  EXPECT_EQ(var("chosen"), "before");
  vorn_env_unset("chosen");
}

TEST_F(MenuTest, ChosenIsExported) {
  // "exported NAME" records whether the variable is exported right now.
  vorn_command_t exported = vorn_register_command(
      "exported",
      [](vorn_command_t, int argc, char **argv) {
        vorn_env_var_t v;
        // Walks all variables because the exported mark is kept on the variable itself and cannot
        // be seen in its value. It decides whether an extractor without the copy-all flag gets to
        // see the variable.
        FOR_SORTED_ENV(v)
        if (argc && std::string(v->name) == argv[0])
          marks().push_back(std::string(argv[0]) + (v->global ? " exported" : " not exported"));
        return VORN_ERR_NONE;
      },
      nullptr, nullptr);
  vorn_menu_t menu = fresh_menu();
  run_script("menuentry 'E' --id e { mark \"$chosen\"; exported chosen }\n");
  vorn_menu_execute_entry(menu->entry_list, 0);
  EXPECT_EQ(marks(), (std::vector<std::string>{"e", "chosen exported"}));
  EXPECT_EQ(var("chosen"), "<unset>");
  vorn_unregister_command(exported);
}

TEST_F(MenuTest, SubmenuVariablesVanishOnLeaving) {
  vorn_menu_t menu = fresh_menu();
  EXPECT_EQ(vorn_env_set("outer_var", "outer"), VORN_ERR_NONE);
  run_script(
      "submenu 'Sub' { set inner_var=inner; set outer_var=changed\n"
      "menuentry 'In' { mark \"$inner_var\" \"$outer_var\" } }\n");
  vorn_menu_execute_entry(menu->entry_list, 1);
  EXPECT_EQ(marks(), (std::vector<std::string>{"inner|changed"})) << out();
  EXPECT_EQ(var("inner_var"), "<unset>");
  EXPECT_EQ(var("outer_var"), "outer");
  EXPECT_EQ(vorn_env_get_menu(), menu) << "the outer menu is current again";
  vorn_env_unset("outer_var");
}

TEST_F(MenuTest, ContextOpenAndClose) {
  vorn_menu_t outer_menu = vorn_env_get_menu();
  EXPECT_EQ(vorn_env_set("ctx_plain", "p"), VORN_ERR_NONE);
  ASSERT_EQ(vorn_env_context_open(), VORN_ERR_NONE);
  EXPECT_EQ(var("ctx_plain"), "p") << "a context starts with a copy of every variable";
  EXPECT_EQ(vorn_env_get_menu(), nullptr) << "and no menu";
  EXPECT_EQ(vorn_env_set("ctx_plain", "inner"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_set("ctx_new", "n"), VORN_ERR_NONE);
  // Hooks come along: the colour hook still refuses a bad value.
  std::string before = var("color_normal");
  EXPECT_EQ(vorn_env_set("color_normal", "white"), VORN_ERR_NONE);
  EXPECT_EQ(var("color_normal"), before);
  EXPECT_TRUE(printed("Warning: syntax error (missing slash) in `white'"));
  vorn_menu_t inner = fresh_menu();
  run_script("menuentry 'Inner' { true }");
  EXPECT_EQ(inner->size, 1);
  ASSERT_EQ(vorn_env_context_close(), VORN_ERR_NONE);
  EXPECT_EQ(var("ctx_plain"), "p");
  EXPECT_EQ(var("ctx_new"), "<unset>");
  EXPECT_EQ(vorn_env_get_menu(), outer_menu);
  vorn_env_unset("ctx_plain");
}

TEST_F(MenuTest, InitialContextCannotBeClosed) {
  // There must be a context left to fall back to, so the close is refused before anything is
  // changed.
  EXPECT_EQ(vorn_env_context_close(), VORN_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(ends_with(vorn_errmsg, "cannot close the initial context"));
  vorn_errno = VORN_ERR_NONE;
  EXPECT_NE(vorn_env_get_menu(), nullptr) << "the menu stays";
}

TEST_F(MenuTest, ExtractorCopiesOnlyExportedVariables) {
  EXPECT_EQ(vorn_env_set("ex_plain", "p"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_set("ex_exported", "e"), VORN_ERR_NONE);
  run_script("export ex_exported\nexport");
  EXPECT_TRUE(printed("one argument expected")) << out();
  ASSERT_EQ(vorn_env_extractor_open(0), VORN_ERR_NONE);
  EXPECT_EQ(vorn_extractor_level, 1);
  EXPECT_EQ(var("ex_plain"), "<unset>");
  EXPECT_EQ(var("ex_exported"), "e");
  ASSERT_EQ(vorn_env_extractor_close(0), VORN_ERR_NONE);
  EXPECT_EQ(vorn_extractor_level, 0);

  ASSERT_EQ(vorn_env_extractor_open(1), VORN_ERR_NONE);
  EXPECT_EQ(var("ex_plain"), "p") << "the copy-all flag copies everything";
  ASSERT_EQ(vorn_env_extractor_close(0), VORN_ERR_NONE);
  vorn_env_unset("ex_plain");
  vorn_env_unset("ex_exported");
}

TEST_F(MenuTest, ExtractorRestrictsCommands) {
  vorn_menu_t outer = fresh_menu();
  run_script("menuentry 'Outer' { true }");
  ASSERT_EQ(vorn_env_extractor_open(0), VORN_ERR_NONE);
  fresh_menu();
  out().clear();
  run_script(
      "mark not-allowed\n"
      "menuentry 'Extracted 1' { mark e1 }\n"
      "submenu 'Extracted 2' { true }\n");
  EXPECT_TRUE(printed("mark isn't allowed to execute in an extractor")) << out();
  EXPECT_TRUE(marks().empty());
  ASSERT_EQ(vorn_env_extractor_close(1), VORN_ERR_NONE);
  EXPECT_EQ(vorn_extractor_level, 0);
  EXPECT_EQ(vorn_env_get_menu(), outer);
  EXPECT_EQ(titles(outer), (std::vector<std::string>{"Outer", "Extracted 1", "Extracted 2"}));
  EXPECT_EQ(outer->size, 3);
  // The menu's last entry is now the last moved one: appending goes on after it.
  const char *args[] = {"After"};
  int index = -1;
  ASSERT_EQ(vorn_normal_add_menu_entry(1, args, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       "true", 0, &index, nullptr),
            VORN_ERR_NONE);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(titles(outer).back(), "After");
  run_script("mark allowed-again");
  EXPECT_EQ(marks(), (std::vector<std::string>{"allowed-again"}));
}

TEST_F(MenuTest, ExtractorKeepingItsMenuWhenTheOuterHasNone) {
  vorn_normal_free_menu(vorn_env_get_menu());
  ASSERT_EQ(vorn_env_extractor_open(1), VORN_ERR_NONE);
  fresh_menu();
  run_script("menuentry 'Only' { true }");
  // With no outer menu to append to, the extractor's own menu becomes the current one.
  ASSERT_EQ(vorn_env_extractor_close(1), VORN_ERR_NONE);
  ASSERT_NE(vorn_env_get_menu(), nullptr);
  EXPECT_EQ(titles(vorn_env_get_menu()), (std::vector<std::string>{"Only"}));
}

TEST_F(MenuTest, ExtractorCloseWithoutOpenKeepsTheMenu) {
  vorn_menu_t menu = fresh_menu();
  run_script("menuentry 'Stays' { true }");
  // The flag asks for a merge, but without an open extractor the current menu would be joined to
  // itself. The call has to fail first, leaving one entry and a level of 0.
  EXPECT_EQ(vorn_env_extractor_close(1), VORN_ERR_BAD_ARGUMENT);
  vorn_errno = VORN_ERR_NONE;
  EXPECT_EQ(vorn_env_get_menu(), menu);
  EXPECT_EQ(menu->size, 1);
  EXPECT_EQ(vorn_extractor_level, 0);
}

// A function that defines a submenu which calls the function again, started
// automatically: every level opens the next one.
TEST_F(MenuTest, RecursiveSubmenusEndWithAnError) {
  vorn_menu_t menu = fresh_menu();
  run_script("function again {\n  submenu 'Again' { mark level; again }\n}\nagain\n");
  ASSERT_EQ(menu->size, 1) << out();
  EXPECT_EQ(vorn_env_set("timeout", "0"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_show_menu(menu, 0, 1), VORN_ERR_NONE);
  EXPECT_EQ(marks().size(), 32u);
  EXPECT_TRUE(printed("submenus are nested too deeply")) << out().substr(0, 2000);
  EXPECT_EQ(vorn_env_get_menu(), menu) << "every level's context is closed again";
  EXPECT_EQ(var("chosen"), "<unset>");
}

// ---- Restricted entries ----

TEST_F(MenuTest, RestrictedEntryNeedsALogin) {
  vorn_menu_t menu = fresh_menu();
  run_script(
      "menuentry 'Locked' { mark locked }\n"
      "menuentry 'Open' --unrestricted { mark open }\n");
  EXPECT_EQ(vorn_env_set("superusers", "root"), VORN_ERR_NONE);
  // Escape at the user name prompt abandons the login.
  type({KEY_ESC});
  EXPECT_EQ(vorn_menu_execute_entry(vorn_menu_get_entry(menu, 0), 0), 0);
  EXPECT_TRUE(printed("Enter username:")) << out();
  EXPECT_TRUE(printed("access denied")) << out();
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
  vorn_menu_execute_entry(vorn_menu_get_entry(menu, 1), 0);
  EXPECT_EQ(marks(), (std::vector<std::string>{"open"}));
  vorn_env_unset("superusers");
  vorn_menu_execute_entry(vorn_menu_get_entry(menu, 0), 0);
  EXPECT_EQ(marks(), (std::vector<std::string>{"open", "locked"}));
}

// ---- Running entries and booting ----

TEST_F(MenuTest, EntryBootsWhenALoaderIsLoaded) {
  vorn_menu_t menu = fresh_menu();
  run_script("menuentry 'Linux' { fakeload L }\n");
  // The entry's body just loads the system; the boot follows when the body has finished. A failed
  // one gives a nonzero result, which a menu can use to try its fallbacks.
  EXPECT_NE(vorn_menu_execute_entry(menu->entry_list, 1), 0) << "the boot came back";
  EXPECT_EQ(marks(), (std::vector<std::string>{"boot L"}));
  // The failed boot leaves its error set, which must not carry over into the second run.
  vorn_errno = VORN_ERR_NONE;
  marks().clear();
  boot_succeeds() = true;
  EXPECT_EQ(vorn_menu_execute_entry(menu->entry_list, 1), 0);
  EXPECT_EQ(marks(), (std::vector<std::string>{"boot L"}));
  // The successful boot raised the level, and a menu shown after that would end at once.
  vorn_normal_exit_level = 0;
}

TEST_F(MenuTest, ErrorsOfAnEntryPauseForTheUser) {
  vorn_menu_t menu = fresh_menu();
  run_script("menuentry 'Broken' { no-such-command-here }\n");
  // Answers the pause that follows the printed error. The result is still 0, since no system was
  // loaded and so no boot failed.
  type({'k'});
  EXPECT_EQ(vorn_menu_execute_entry(menu->entry_list, 0), 0);
  EXPECT_TRUE(printed("Press any key to continue...")) << out();
}

}  // namespace
