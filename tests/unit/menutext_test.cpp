// SPDX-License-Identifier: GPL-3.0-or-later
// The text menu and the entry editor on test screens: the page geometry, the
// drawing of entries, selection, scrolling and countdown through the menu
// loop, and the editor's keys, wrapping, scrolling, completion listing and
// running of the edited text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/fake_screen.h"
#include "unit/harness.h"

#include <vorn/command.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mod/normal.h>

namespace {

using vorn_test::fake_keyboard;
using vorn_test::fake_screen;
using vorn_test::terminals_scope;

// The Unicode up, down and right arrows. The first two appear in the last column when entries are
// hidden above or below the window; the third marks the place where a long title was cut.
constexpr uint32_t UP_MARK = 0x2191, DOWN_MARK = 0x2193, RIGHT_MARK = 0x2192;

// Does nothing and reports success. It only gives the commands registered below something to point
// at, since the completion test needs their names and not their effect.
vorn_err_t nothing(vorn_command_t, int, char **) { return VORN_ERR_NONE; }

class MenuText : public ::testing::Test {
 protected:
  // The static flag matters when the suite is run more than once in a process, as with gtest's
  // repeat option: booting and registering the two commands must happen a single time. The names
  // share the prefix "zzq-", which the completion test relies on.
  static void SetUpTestSuite() {
    static bool booted = false;
    if (booted)
      return;
    booted = true;
    vorn_test::boot();
    vorn_register_command("zzq-alpha", nothing, nullptr, nullptr);
    vorn_register_command("zzq-beta", nothing, nullptr, nullptr);
  }
  // These variables are global to the process and several tests leave them set, such as the two
  // colours. Clearing them first keeps a test independent of which one ran before it.
  void SetUp() override {
    vorn_errno = VORN_ERR_NONE;
    vorn_env_unset("timeout");
    vorn_env_unset("default");
    vorn_env_unset("menu_color_normal");
    vorn_env_unset("menu_color_highlight");
  }
};

// A menu of entries owned by the test.
struct test_menu {
  std::vector<std::string> titles;
  std::vector<vorn_menu_entry> entries;
  vorn_menu menu = {};
  // Each entry holds bare pointers into titles, and next points into entries, so neither vector
  // may be resized afterwards and the object must not be copied. The member order counts too:
  // titles is declared first, so it is already filled when entries takes its size.
  explicit test_menu(std::vector<std::string> t) : titles(std::move(t)), entries(titles.size()) {
    for (size_t i = 0; i < titles.size(); i++) {
      entries[i] = {};
      entries[i].title = titles[i].c_str();
      entries[i].id = titles[i].c_str();
      entries[i].sourcecode = "true\n";
      // The last entry gets a null link, which ends the list.
      entries[i].next = i + 1 < titles.size() ? &entries[i + 1] : nullptr;
    }
    menu.size = (int)titles.size();
    // An empty vector has no element 0 to take the address of.
    menu.entry_list = titles.empty() ? nullptr : &entries[0];
  }
};

// Titles count from 0, so a title's number equals its index in the menu.
std::vector<std::string> numbered(int n) {
  std::vector<std::string> t;
  for (int i = 0; i < n; i++)
    t.push_back("Entry " + std::to_string(i));
  return t;
}

// The screen before each key, as the keyboard hands it out.
struct snapshot {
  std::vector<std::string> rows;
  // Drawing on each screen row since the previous snapshot, not since the start, because the
  // counters are reset after every copy.
  std::vector<long> writes;
  // One value per screen position, row by row: column x of row y is at y * width + x. Unlike rows,
  // this includes the last column; colors is indexed the same way.
  std::vector<uint32_t> cells;
  std::vector<int> colors;
  int x, y;
  std::string row(int r) const { return rows[r]; }
};

// Installs a hook that copies the screen just before a key is handed out. Snapshot 0 is therefore
// the first drawing, and snapshot k shows the result of the first k keys. The hook keeps
// references, so the keyboard, the screen and the vector must stay in place while keys are read.
void record_snapshots(fake_keyboard &kb, fake_screen &s, std::vector<snapshot> &out) {
  kb.before_key = [&kb, &s, &out](int) {
    snapshot sn;
    for (int r = 0; r < s.h; r++)
      sn.rows.push_back(s.row(r, s.w - 1));  // the last column holds the scroll marks
    sn.writes = s.row_writes;
    sn.cells = s.cells;
    sn.colors = s.colors;
    sn.x = s.x;
    sn.y = s.y;
    out.push_back(sn);
    // Comes after the copy, so that the next snapshot counts only what the coming key causes to be
    // drawn.
    s.reset_writes();
  };
}

TEST_F(MenuText, PageGeometry) {
  // On 80x24 the entries take rows 3 to 17, row 18 stays free, the two help lines are rows 19 and
  // 20, and the countdown takes rows 21 and 22. With three help lines the entries lose a row and
  // the countdown stays where it was. A screen that reports 0x0 is expected to be laid out as
  // 80x24.
  struct {
    int w, h, nested, edit;
    vorn_term_screen_geometry want;  // entries, first y, first x, width, timeout y/lines, border, margin
  } cases[] = {
      // 24 rows, two lines of help: 17 - 2 entry rows.
      {80, 24, 0, 0, {15, 3, 0, 78, 21, 2, 0, 1}},
      {80, 25, 0, 0, {16, 3, 0, 78, 22, 2, 0, 1}},
      {0, 0, 0, 0, {15, 3, 0, 78, 21, 2, 0, 1}},
      // The nested help and the editor's help take three lines.
      {80, 24, 1, 0, {14, 3, 0, 78, 21, 2, 0, 1}},
      {80, 24, 0, 1, {14, 3, 0, 78, 21, 2, 0, 1}},
      // Small: the area grows up and left, but not past the screen's edge.
      {40, 12, 0, 0, {4, 1, 0, 38, 10, 2, 0, 1}},
      // Tiny: no help text, one countdown line, still on the screen.
      {20, 6, 0, 0, {5, 0, 0, 19, 5, 1, 0, 0}},
  };
  for (const auto &c : cases) {
    fake_screen s(c.w, c.h);
    terminals_scope scope({&s}, nullptr);
    vorn_term_screen_geometry g = {};
    vorn_menu_init_page(c.nested, c.edit, &g, &s.out);
    std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) +
                       (c.nested ? " nested" : "") + (c.edit ? " edit" : "");
    EXPECT_EQ(g.num_entries, c.want.num_entries) << what;
    EXPECT_EQ(g.first_entry_y, c.want.first_entry_y) << what;
    EXPECT_EQ(g.first_entry_x, c.want.first_entry_x) << what;
    EXPECT_EQ(g.entry_width, c.want.entry_width) << what;
    EXPECT_EQ(g.timeout_y, c.want.timeout_y) << what;
    EXPECT_EQ(g.timeout_lines, c.want.timeout_lines) << what;
    EXPECT_EQ(g.border, c.want.border) << what;
    EXPECT_EQ(g.right_margin, c.want.right_margin) << what;
    EXPECT_GE(g.first_entry_x, 0) << what;
    // The countdown must end on the screen; for the 0x0 case the height to keep within is the
    // assumed 24.
    EXPECT_LE(g.timeout_y + g.timeout_lines, c.h ? c.h : 24) << what;
    // Narrower pages may wrap or drop the help and the editor has its own text, so its position is
    // checked only on the 80-column menu pages.
    if (c.w == 80 && !c.edit) {
      int help = s.find_row("Use the");
      EXPECT_EQ(help, g.first_entry_y + g.num_entries + 1) << what;
      // The check above does not stop the test when it fails, so a missing help text must not be
      // used as a row number here.
      if (help >= 0) {
        EXPECT_EQ(s.row(help).find("Use the"), 6u) << what;
      }
    }
  }
}

TEST_F(MenuText, SelectionMovesAndScrollsByOneRow) {
  test_menu m(numbered(20));
  fake_screen s(80, 24);
  fake_keyboard kb;
  std::vector<snapshot> snaps;
  record_snapshots(kb, s, snaps);
  for (int i = 0; i < 15; i++)
    kb.keys.push_back(VORN_TERM_KEY_DOWN);
  kb.keys.push_back(VORN_TERM_KEY_UP);
  kb.keys.push_back(VORN_TERM_ESC);
  {
    terminals_scope scope({&s}, &kb);
    EXPECT_EQ(vorn_show_menu(&m.menu, 1, 0), VORN_ERR_NONE);
  }
  ASSERT_GE(snaps.size(), 17u);
  const int first_y = 3, rows = 14;  // nested: three help lines
  // Start: entries 0-13 shown, the first highlighted, more below.
  const snapshot &a = snaps[0];
  for (int i = 0; i < rows; i++)
    EXPECT_EQ(a.row(first_y + i), "      Entry " + std::to_string(i));
  EXPECT_EQ(a.colors[first_y * 80 + 6], VORN_TERM_COLOR_HIGHLIGHT);
  EXPECT_EQ(a.colors[(first_y + 1) * 80 + 6], VORN_TERM_COLOR_NORMAL);
  EXPECT_EQ(a.cells[first_y * 80 + 79], (uint32_t)' ');
  EXPECT_EQ(a.cells[(first_y + rows - 1) * 80 + 79], DOWN_MARK);
  // Within the window only the old and the new row are drawn again.
  for (int k = 1; k < rows; k++) {
    const snapshot &sn = snaps[k];
    for (int r = 0; r < 24; r++) {
      bool expected = r == first_y + k - 1 || r == first_y + k;
      EXPECT_EQ(sn.writes[r] > 0, expected) << "after Down " << k << ", row " << r;
    }
    EXPECT_EQ(sn.colors[(first_y + k) * 80 + 6], VORN_TERM_COLOR_HIGHLIGHT) << k;
    EXPECT_EQ(sn.colors[(first_y + k - 1) * 80 + 6], VORN_TERM_COLOR_NORMAL) << k;
  }
  // Past the last row: the window moves by exactly one entry.
  const snapshot &b = snaps[rows];
  EXPECT_EQ(b.row(first_y), "      Entry 1");
  EXPECT_EQ(b.row(first_y + rows - 1), "      Entry 14");
  EXPECT_EQ(b.colors[(first_y + rows - 1) * 80 + 6], VORN_TERM_COLOR_HIGHLIGHT);
  EXPECT_EQ(b.cells[first_y * 80 + 79], UP_MARK);
  EXPECT_EQ(b.cells[(first_y + rows - 1) * 80 + 79], DOWN_MARK);
  const snapshot &c = snaps[rows + 1];
  EXPECT_EQ(c.row(first_y), "      Entry 2");
  EXPECT_EQ(c.row(first_y + rows - 1), "      Entry 15");
  // Up within the window: two rows again.
  const snapshot &d = snaps[rows + 2];
  EXPECT_EQ(d.row(first_y), "      Entry 2");
  EXPECT_EQ(d.colors[(first_y + rows - 2) * 80 + 6], VORN_TERM_COLOR_HIGHLIGHT);
  // Leaving clears the screen and turns the cursor on.
  EXPECT_TRUE(s.cursor);
  EXPECT_EQ(s.text(), std::string(24, '\n'));
}

TEST_F(MenuText, TitlesAreDrawnOnOneRow) {
  std::string long_title(200, 'x');
  test_menu m({"tab\there", "cr\rlf\nesc\x1b" "bs\bend", long_title, "last"});
  fake_screen s(60, 24);
  fake_keyboard kb;
  std::vector<snapshot> snaps;
  record_snapshots(kb, s, snaps);
  kb.keys.push_back(VORN_TERM_ESC);
  {
    terminals_scope scope({&s}, &kb);
    EXPECT_EQ(vorn_show_menu(&m.menu, 1, 0), VORN_ERR_NONE);
  }
  ASSERT_FALSE(snaps.empty());
  const snapshot &a = snaps[0];
  // The tab stays a tab (drawn up to the next multiple of 8).
  EXPECT_EQ(a.row(3).substr(0, 9), "      tab");
  EXPECT_EQ(a.row(3).find("here"), 16u) << a.row(3);
  EXPECT_EQ(a.row(4), "      cr lf esc bs end");
  // The long title is cut with the continuation mark, within its row.
  EXPECT_EQ(a.row(5).find("\xe2\x86\x92"), 58u) << a.row(5);
  EXPECT_EQ(a.cells[5 * 60 + 58], RIGHT_MARK);
  EXPECT_EQ(a.row(5).substr(6, 52), std::string(52, 'x'));
  EXPECT_EQ(a.row(6), "      last");
}

TEST_F(MenuText, MenuColoursApplyToEntriesOnly) {
  test_menu m(numbered(2));
  fake_screen s(80, 24);
  fake_keyboard kb;
  std::vector<int> attrs;
  int help = -1;
  kb.before_key = [&](int) {
    attrs = s.attrs;
    help = s.find_row("Use the");
  };
  kb.keys.push_back(VORN_TERM_ESC);
  uint8_t normal = vorn_term_normal_color, highlight = vorn_term_highlight_color;
  EXPECT_EQ(vorn_env_set("menu_color_normal", "white/blue"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_set("menu_color_highlight", "yellow/red"), VORN_ERR_NONE);
  {
    terminals_scope scope({&s}, &kb);
    EXPECT_EQ(vorn_show_menu(&m.menu, 1, 0), VORN_ERR_NONE);
  }
  ASSERT_FALSE(attrs.empty());
  EXPECT_EQ(attrs[3 * 80 + 6], 0x4e) << "highlighted entry: yellow on red";
  EXPECT_EQ(attrs[3 * 80 + 40], 0x4e) << "the row is filled in the same colour";
  EXPECT_EQ(attrs[4 * 80 + 6], 0x1f) << "other entries: white on blue";
  ASSERT_GE(help, 0);
  EXPECT_EQ(attrs[help * 80 + 6], normal) << "the help text keeps the terminal's colour";
  EXPECT_EQ(vorn_term_normal_color, normal) << "the terminal's colours come back";
  EXPECT_EQ(vorn_term_highlight_color, highlight);
}

TEST_F(MenuText, CountdownIsShownAndAKeyClearsIt) {
  test_menu m(numbered(3));
  fake_screen s(80, 24);
  fake_keyboard kb;
  std::vector<snapshot> snaps;
  record_snapshots(kb, s, snaps);
  kb.keys.push_back(VORN_TERM_KEY_DOWN);
  kb.keys.push_back(VORN_TERM_ESC);
  EXPECT_EQ(vorn_env_set("timeout", "30"), VORN_ERR_NONE);
  {
    terminals_scope scope({&s}, &kb);
    EXPECT_EQ(vorn_show_menu(&m.menu, 1, 0), VORN_ERR_NONE);
  }
  ASSERT_GE(snaps.size(), 2u);
  int row = 3 + 14 + 1 + 3;
  EXPECT_EQ(snaps[0].row(row), "   The selected entry will be started automatically in 30s.");
  EXPECT_EQ(snaps[1].row(row), "");
  EXPECT_EQ(vorn_env_get("timeout"), nullptr);
}

TEST_F(MenuText, NarrowTerminalUsesTheShortCountdown) {
  test_menu m(numbered(3));
  fake_screen s(30, 24);
  fake_keyboard kb;
  std::vector<snapshot> snaps;
  record_snapshots(kb, s, snaps);
  kb.keys.push_back(VORN_TERM_ESC);
  EXPECT_EQ(vorn_env_set("timeout", "30"), VORN_ERR_NONE);
  {
    terminals_scope scope({&s}, &kb);
    EXPECT_EQ(vorn_show_menu(&m.menu, 1, 0), VORN_ERR_NONE);
  }
  ASSERT_FALSE(snaps.empty());
  bool found = false;
  for (const auto &r : snaps[0].rows)
    found = found || r == "   30s";
  EXPECT_TRUE(found) << snaps[0].rows[22];
}

TEST_F(MenuText, SmallMenuTakesTheFreedCountdownLine) {
  test_menu m(numbered(6));
  fake_screen s(80, 12);
  fake_keyboard kb;
  std::vector<snapshot> snaps;
  record_snapshots(kb, s, snaps);
  kb.keys.push_back(VORN_TERM_KEY_DOWN);
  kb.exit_after = 1;  // a top-level menu ignores Escape
  EXPECT_EQ(vorn_env_set("timeout", "30"), VORN_ERR_NONE);
  {
    terminals_scope scope({&s}, &kb);
    EXPECT_EQ(vorn_show_menu(&m.menu, 0, 0), VORN_ERR_NONE);
  }
  vorn_normal_exit_level = 0;
  ASSERT_GE(snaps.size(), 2u);
  // 12 rows: 5 - 2 = 3 entry rows, then the help text and the countdown.
  EXPECT_EQ(snaps[0].row(5), "      Entry 2");
  EXPECT_EQ(snaps[0].cells[5 * 80 + 79], DOWN_MARK);
  EXPECT_EQ(snaps[0].row(6), "");
  EXPECT_EQ(snaps[1].row(6), "      Entry 3");
  EXPECT_EQ(snaps[1].cells[5 * 80 + 79], (uint32_t)' ');
  EXPECT_EQ(snaps[1].cells[6 * 80 + 79], DOWN_MARK);
}

TEST_F(MenuText, DumbTerminalGetsTheMenuWithoutCursorControl) {
  test_menu m(numbered(3));
  fake_screen s(80, 24, VORN_TERM_CODE_TYPE_ASCII | VORN_TERM_DUMB);
  fake_keyboard kb;
  kb.keys.push_back(VORN_TERM_KEY_DOWN);
  kb.keys.push_back(VORN_TERM_ESC);
  {
    terminals_scope scope({&s}, &kb);
    EXPECT_EQ(vorn_show_menu(&m.menu, 1, 0), VORN_ERR_NONE);
  }
  EXPECT_NE(s.stream.find("Entry 0"), std::string::npos);
  EXPECT_NE(s.stream.find("Entry 2"), std::string::npos);
  EXPECT_NE(s.stream.find("Use the ^ and v keys"), std::string::npos);
}

// ---- The entry editor ----

struct editor_run {
  fake_screen s{80, 24};
  fake_keyboard kb;
  std::vector<snapshot> snaps;
  vorn_menu_entry entry = {};
  std::string source;

  // The hook refers to this object's own keyboard, screen and snapshots, and the entry points into
  // source, so an editor_run must not be copied or moved.
  explicit editor_run(const std::string &text) : source(text) {
    entry.title = "Edited";
    entry.id = "edited";
    entry.sourcecode = source.c_str();
    record_snapshots(kb, s, snaps);
  }
  void keys(std::initializer_list<int> k) {
    for (int c : k)
      kb.keys.push_back(c);
  }
  void type(const std::string &t) { kb.type(t); }
  // Runs the entry editor over the queued keys, then checks that neither the entry's source
  // pointer nor the text behind it has changed: edits must stay in the editor's own copy.
  void run() {
    const char *before = entry.sourcecode;
    {
      terminals_scope scope({&s}, &kb);
      vorn_menu_entry_run(&entry);
    }
    EXPECT_EQ(entry.sourcecode, before);
    EXPECT_EQ(std::string(entry.sourcecode), source) << "the entry itself never changes";
  }
  // The text rows of the editor in a snapshot (first row 3, 14 rows).
  std::vector<std::string> text(size_t i, int nrows = 3) const {
    // An index past the last snapshot throws from at() and fails the test, where plain indexing
    // would be undefined.
    std::vector<std::string> v;
    for (int r = 3; r < 3 + nrows; r++)
      v.push_back(snaps.at(i).row(r));
    return v;
  }
};

const int CTRL = VORN_TERM_CTRL;

TEST_F(MenuText, EditorShowsTheTextAndEditingKeysWork) {
  // All cases start from "echo one" and "echo two" with the cursor at the start; the third row is
  // the empty line after the final line break. For "ctrl-k twice and ctrl-y", the cuts take "cho
  // one" and then the break, leaving "eecho two". Pasting at the end of that line gives "eecho
  // twocho one" and a new line, with the cursor at column 0 of row 4. In the "starts afresh" case
  // the second cut holds only "o", so two pastes give "twoo"; a buffer that had kept the earlier
  // "e" would show it.
  struct {
    const char *name;
    std::vector<int> keys;
    std::vector<std::string> rows;
    // Screen position after the last key; the first text line is row 3.
    int x, y;  // cursor
  } cases[] = {
      {"nothing", {}, {"echo one", "echo two", ""}, 0, 3},
      {"insert", {'X'}, {"Xecho one", "echo two", ""}, 1, 3},
      {"end", {VORN_TERM_KEY_END, '!'}, {"echo one!", "echo two", ""}, 9, 3},
      {"ctrl-e ctrl-a", {CTRL | 'e', CTRL | 'a', '#'}, {"#echo one", "echo two", ""}, 1, 3},
      {"enter splits", {CTRL | 'f', CTRL | 'f', CTRL | 'f', CTRL | 'f', '\r'},
       {"echo", " one", "echo two"}, 0, 4},
      {"right at the end goes down", {CTRL | 'e', VORN_TERM_KEY_RIGHT, 'Z'},
       {"echo one", "Zecho two", ""}, 1, 4},
      {"left at the start goes up", {VORN_TERM_KEY_DOWN, CTRL | 'a', VORN_TERM_KEY_LEFT, 'Y'},
       {"echo oneY", "echo two", ""}, 9, 3},
      {"up keeps the column", {VORN_TERM_KEY_DOWN, CTRL | 'e', VORN_TERM_KEY_UP, '^'},
       {"echo one^", "echo two", ""}, 9, 3},
      {"up on the first line goes to its start", {CTRL | 'e', VORN_TERM_KEY_UP, '<'},
       {"<echo one", "echo two", ""}, 1, 3},
      {"down on the last line goes to its end",
       {VORN_TERM_KEY_DOWN, VORN_TERM_KEY_DOWN, VORN_TERM_KEY_DOWN, '>'},
       {"echo one", "echo two", ">"}, 1, 5},
      {"backspace joins", {VORN_TERM_KEY_DOWN, '\b'}, {"echo oneecho two", "", ""}, 8, 3},
      {"ctrl-h", {CTRL | 'e', CTRL | 'h'}, {"echo on", "echo two", ""}, 7, 3},
      {"delete joins", {CTRL | 'e', VORN_TERM_KEY_DC}, {"echo oneecho two", "", ""}, 8, 3},
      {"ctrl-d", {CTRL | 'd'}, {"cho one", "echo two", ""}, 0, 3},
      {"ctrl-o opens a line", {CTRL | 'f', CTRL | 'o'}, {"e", "cho one", "echo two"}, 1, 3},
      {"ctrl-k cuts the rest", {CTRL | 'f', CTRL | 'k'}, {"e", "echo two", ""}, 1, 3},
      // Twice: the rest and the line break into one buffer; Ctrl-y brings both.
      {"ctrl-k twice", {CTRL | 'f', CTRL | 'k', CTRL | 'k'}, {"eecho two", "", ""}, 1, 3},
      {"ctrl-k twice and ctrl-y",
       {CTRL | 'f', CTRL | 'k', CTRL | 'k', CTRL | 'e', CTRL | 'y'},
       {"eecho twocho one", "", ""}, 0, 4},
      {"ctrl-k, a move, ctrl-k starts afresh",
       {CTRL | 'e', CTRL | 'b', CTRL | 'k', VORN_TERM_KEY_DOWN, CTRL | 'e', CTRL | 'b',
        CTRL | 'k', CTRL | 'y', CTRL | 'y'},
       {"echo on", "echo twoo", ""}, 9, 4},
      {"ignored keys", {CTRL | 'r', CTRL | 's', CTRL | 't', CTRL | 'u', VORN_TERM_KEY_F12, 0x7f},
       {"echo one", "echo two", ""}, 0, 3},
  };
  for (const auto &c : cases) {
    // A new screen, keyboard and entry for each case, so no text or cursor position carries over.
    editor_run e("echo one\necho two\n");
    for (int k : c.keys)
      e.kb.keys.push_back(k);
    e.run();
    ASSERT_FALSE(e.snaps.empty()) << c.name;
    const snapshot &last = e.snaps.back();  // before the closing Escape
    EXPECT_EQ(e.text(e.snaps.size() - 1), c.rows) << c.name;
    EXPECT_EQ(last.x, c.x) << c.name;
    EXPECT_EQ(last.y, c.y) << c.name;
    EXPECT_NE(e.snaps[0].rows[3 + 14 + 1].find("Press Ctrl-x to start"), std::string::npos)
        << c.name;
    // The key lists contain no Escape, so the editor is closed only after they run out; a count of
    // 1 means that it left at the first attempt.
    EXPECT_EQ(e.kb.drained, 1) << c.name;
  }
}

TEST_F(MenuText, EditorWrapsLongLinesWithABackslash) {
  editor_run e(std::string(100, 'a') + "\nb\n");
  e.run();
  auto rows = e.text(0, 3);
  // The text area is 78 columns wide and the last one is kept for the backslash, so 77 of the 100
  // letters fit and 23 go to the next row.
  EXPECT_EQ(rows[0], std::string(77, 'a') + "\\");
  EXPECT_EQ(rows[1], std::string(23, 'a'));
  EXPECT_EQ(rows[2], "b");
}

TEST_F(MenuText, EditorShowsTabsAsSpacesUpToTheNextStop) {
  editor_run e("\tx\n");
  e.type("y");
  e.run();
  EXPECT_EQ(e.text(0, 1)[0], "        x");
  // The typed y fills column 0 and the tab shrinks from eight columns to seven, so x stays in
  // column 8.
  EXPECT_EQ(e.text(1, 1)[0], "y       x");
}

TEST_F(MenuText, EditorScrollsToTheCursor) {
  std::string src;
  for (int i = 0; i < 30; i++)
    src += "line " + std::to_string(i) + "\n";
  editor_run e(src);
  for (int i = 0; i < 14; i++)
    e.keys({CTRL | 'n'});
  e.keys({VORN_TERM_KEY_HOME});
  for (int i = 0; i < 14; i++)
    e.keys({CTRL | 'p'});
  e.run();
  const int rows = 14;
  // 14 + 1 + 14 keys give 29 snapshots, and one more is taken before the editor closes.
  ASSERT_GE(e.snaps.size(), 30u);
  EXPECT_EQ(e.snaps[0].row(3), "line 0");
  EXPECT_EQ(e.snaps[0].cells[3 * 80 + 79], (uint32_t)' ');
  EXPECT_EQ(e.snaps[0].cells[(3 + rows - 1) * 80 + 79], DOWN_MARK);
  EXPECT_EQ(e.snaps[13].row(3), "line 0");
  EXPECT_EQ(e.snaps[14].row(3), "line 1") << "one row up";
  EXPECT_EQ(e.snaps[14].row(3 + rows - 1), "line 14");
  EXPECT_EQ(e.snaps[14].cells[3 * 80 + 79], UP_MARK);
  EXPECT_EQ(e.snaps[14].y, 3 + rows - 1);
  EXPECT_EQ(e.snaps.back().row(3), "line 0");
  EXPECT_EQ(e.snaps.back().cells[3 * 80 + 79], (uint32_t)' ');
}

TEST_F(MenuText, EditorCompletesAndListsCandidates) {
  editor_run e("zzq\n");
  // Tab extends "zzq" to "zzq-", the part both test commands share, and lists the two because it
  // cannot choose. Snapshot 2 shows this, and snapshot 3 the state after the a.
  e.keys({CTRL | 'e', VORN_TERM_TAB, 'a'});
  e.run();
  ASSERT_GE(e.snaps.size(), 4u);
  int row = 3 + 14 + 1 + 3;
  EXPECT_EQ(e.snaps[2].row(3), "zzq-");
  EXPECT_EQ(e.snaps[2].row(row), "   Possible commands are:");
  EXPECT_EQ(e.snaps[2].row(row + 1), "     zzq-alpha zzq-beta");
  // The next key takes the listing away.
  EXPECT_EQ(e.snaps[3].row(3), "zzq-a");
  EXPECT_EQ(e.snaps[3].row(row), "");
  EXPECT_EQ(e.snaps[3].row(row + 1), "");
}

TEST_F(MenuText, EditorRunsTheEditedTextAndComesBack) {
  vorn_env_unset("edited_var");
  editor_run e("set edited_var=\n");
  e.keys({CTRL | 'e'});
  e.type("changed");
  // Ctrl-x runs the text as it stands at that moment. The Q comes later: it must be missing from
  // the variable but present in the text, which also shows that the cursor is still behind
  // "changed".
  e.keys({CTRL | 'x', 'Q'});
  e.run();
  const char *v = vorn_env_get("edited_var");
  EXPECT_STREQ(v ? v : "<unset>", "changed");
  // Back in the editor, with the same text.
  EXPECT_EQ(e.snaps.back().row(3), "set edited_var=changedQ");
  EXPECT_NE(e.snaps.back().rows[3 + 14 + 1].find("Press Ctrl-x to start"), std::string::npos);
  vorn_env_unset("edited_var");
}

TEST_F(MenuText, EditorOpensTheCommandLine) {
  vorn_env_unset("from_cmdline");
  editor_run e("true\n");
  e.keys({CTRL | 'c'});
  e.type("set from_cmdline=yes\r");
  // Escape closes only the command line. The Q then reaches the editor, where the cursor is still
  // at the start, giving "Qtrue".
  e.keys({VORN_TERM_ESC, 'Q'});
  e.run();
  const char *v = vorn_env_get("from_cmdline");
  EXPECT_STREQ(v ? v : "<unset>", "yes");
  EXPECT_EQ(e.snaps.back().row(3), "Qtrue");
  vorn_env_unset("from_cmdline");
}

// Keys in any order on a small screen: the editor keeps working, draws
// within the screen, and Escape still leaves it.
TEST_F(MenuText, EditorSurvivesRandomKeys) {
  // Escape, Ctrl-x and Ctrl-c are left out on purpose, so no key ends the run early, executes the
  // random text or opens the command line.
  const int keyset[] = {'a', ' ', '\t', '\r', '\b', '{', '"', '\\', VORN_TERM_KEY_UP,
                        VORN_TERM_KEY_DOWN, VORN_TERM_KEY_LEFT, VORN_TERM_KEY_RIGHT,
                        VORN_TERM_KEY_HOME, VORN_TERM_KEY_END, VORN_TERM_KEY_DC, CTRL | 'a',
                        CTRL | 'b', CTRL | 'd', CTRL | 'e', CTRL | 'f', CTRL | 'h', CTRL | 'k',
                        CTRL | 'l', CTRL | 'n', CTRL | 'o', CTRL | 'p', CTRL | 'y', VORN_TERM_TAB};
  for (int w : {80, 20, 12}) {
    // A fixed seed per width repeats the same keys on every run, so a failure can be reproduced.
    uint32_t seed = 12345u + (uint32_t)w;
    // The text covers a tab, a line that wraps at each width, and a two-byte letter followed by a
    // combining accent, which takes no column of its own.
    editor_run e("first line\n\tsecond\n" + std::string(150, 'z') + "\n\xc3\xa9\xcc\x81 end\n");
    e.s = fake_screen(w, w == 80 ? 24 : 7);
    // The assignment copies out.data from the temporary screen, so it must be pointed at the
    // member again. The hook's reference stays good because e.s is still the same object.
    e.s.out.data = &e.s;
    for (int i = 0; i < 3000; i++) {
      seed = seed * 1103515245u + 12345u;
      // The upper bits pick the key, as the low bits of such a generator repeat after short
      // cycles. The unsigned arithmetic wraps by definition.
      e.kb.keys.push_back(keyset[(seed >> 16) % (sizeof(keyset) / sizeof(keyset[0]))]);
    }
    e.run();
    EXPECT_EQ(e.kb.drained, 1) << "width " << w;
    for (const auto &sn : e.snaps) {
      // ASSERT stops at the first bad position; otherwise one error could be reported for
      // thousands of snapshots.
      ASSERT_LT(sn.x, e.s.w);
      ASSERT_LT(sn.y, e.s.h);
    }
  }
}

}  // namespace
