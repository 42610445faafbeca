// SPDX-License-Identifier: GPL-3.0-or-later
// Unicode-aware terminal output: code types, tabs and newlines, word wrap
// within margins, menu titles cut with a continuation mark, cursor position
// saving, and the pager, on fake terminals that record what they are sent and
// on the simulated firmware console.

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <vorn/err.h>
#include <vorn/list.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/normal.h>
#include <vorn/term.h>

#include "unit/harness.h"

namespace {

// Keys the firmware console types for the pager test: Enter, then Space for
// each further page.
const char kConsoleKeys[] = "\r    ";

class machine : public ::testing::Environment {
 public:
  void SetUp() override {
    vorn_test::machine_options opt;
    opt.input = kConsoleKeys;
    opt.init_all_modules = false;
    vorn_test::boot(opt);
  }
};
const ::testing::Environment *const g_machine = ::testing::AddGlobalTestEnvironment(new machine);

struct sent_glyph {
  uint32_t base;
  uint8_t attributes;
  std::vector<uint32_t> marks;
};

// An output terminal that keeps every glyph and a screen of what it shows.
struct fake_term {
  struct vorn_term_output out = {};
  uint16_t w = 80, h = 25;
  uint16_t x = 0, y = 0;
  std::vector<sent_glyph> sent;
  std::vector<std::u32string> screen;
  std::vector<int> states;
  std::map<uint32_t, vorn_size_t> widths;  // glyph widths other than 1

  explicit fake_term(uint32_t code_type, const char *name = "fake", bool xy = true) {
    out.name = name;
    out.putchar = put;
    out.getcharwidth = width;
    out.getwh = getwh;
    if (xy) {
      out.getxy = getxy;
      out.gotoxy = gotoxy;
    }
    out.setcolorstate = setcolorstate;
    out.flags = code_type;
    out.data = this;
  }
  static fake_term *of(struct vorn_term_output *t) { return (fake_term *)t->data; }

  static void put(struct vorn_term_output *t, const struct vorn_unicode_glyph *g) {
    fake_term *f = of(t);
    sent_glyph s{g->base, g->attributes, {}};
    const uint32_t *m = vorn_unicode_glyph_combining(g);
    for (unsigned i = 0; i < g->ncomb; i++)
      s.marks.push_back(m[i]);
    f->sent.push_back(s);
    if (g->base == '\n') {
      f->y++;
    } else if (g->base == '\r') {
      f->x = 0;
    } else {
      if (f->screen.size() <= f->y)
        f->screen.resize(f->y + 1);
      std::u32string &row = f->screen[f->y];
      if (row.size() <= f->x)
        row.resize(f->x + 1, U' ');
      row[f->x] = g->base;
      vorn_size_t wd = width(t, g);
      f->x += (uint16_t)(wd ? wd : 1);
      if (f->x >= f->w) {
        f->x = 0;
        f->y++;
      }
    }
  }
  static vorn_size_t width(struct vorn_term_output *t, const struct vorn_unicode_glyph *g) {
    auto it = of(t)->widths.find(g->base);
    return it == of(t)->widths.end() ? 1 : it->second;
  }
  static struct vorn_term_coordinate getwh(struct vorn_term_output *t) {
    return {of(t)->w, of(t)->h};
  }
  static struct vorn_term_coordinate getxy(struct vorn_term_output *t) {
    return {of(t)->x, of(t)->y};
  }
  static void gotoxy(struct vorn_term_output *t, struct vorn_term_coordinate p) {
    of(t)->x = p.x;
    of(t)->y = p.y;
  }
  static void setcolorstate(struct vorn_term_output *t, vorn_term_color_state_t s) {
    of(t)->states.push_back(s);
  }

  // The bases sent, in order.
  std::u32string stream() const {
    std::u32string s;
    for (const sent_glyph &g : sent)
      s += (char32_t)g.base;
    return s;
  }
  // Screen rows with trailing spaces kept.
  std::u32string row(size_t r) const { return r < screen.size() ? screen[r] : U""; }
};

// Makes the given fakes the only active outputs (and optionally the given
// input the only active input) for the scope.
class only_terms {
 public:
  explicit only_terms(std::initializer_list<fake_term *> terms,
                      struct vorn_term_input *input = nullptr)
      : outputs_(vorn_term_outputs), inputs_(vorn_term_inputs) {
    vorn_term_outputs = nullptr;
    std::vector<fake_term *> v(terms);
    // Pushed in reverse so that the list is in the given order.
    for (auto it = v.rbegin(); it != v.rend(); ++it)
      vorn_list_push_t(&vorn_term_outputs, &(*it)->out);
    if (input) {
      vorn_term_inputs = nullptr;
      vorn_list_push_t(&vorn_term_inputs, input);
    }
  }
  ~only_terms() {
    vorn_term_outputs = outputs_;
    vorn_term_inputs = inputs_;
  }

 private:
  vorn_term_output_t outputs_;
  vorn_term_input_t inputs_;
};

// An input terminal that types the given keys, then Escape for ever.
struct fake_keys {
  struct vorn_term_input in = {};
  std::deque<int> keys;
  explicit fake_keys(std::initializer_list<int> k) : keys(k) {
    in.name = "fake";
    in.getkey = getkey;
    in.data = this;
  }
  static int getkey(struct vorn_term_input *t) {
    fake_keys *f = (fake_keys *)t->data;
    if (f->keys.empty())
      return VORN_TERM_ESC;
    int k = f->keys.front();
    f->keys.pop_front();
    return k;
  }
};

std::vector<uint32_t> ucs4(const std::u32string &s) {
  return std::vector<uint32_t>(s.begin(), s.end());
}

void print(const std::u32string &s, fake_term &t, int ml = 0, int mr = 0) {
  std::vector<uint32_t> u = ucs4(s);
  vorn_print_ucs4(u.data(), u.data() + u.size(), ml, mr, &t.out);
}

// ---- Code types ----

struct code_type_case {
  const char *name;
  uint32_t type;
  const char *text;      // UTF-8
  std::u32string shown;  // the bases the terminal receives
};

TEST(TermOutput, EachCodeTypeGetsItsOwnForm) {
  const code_type_case cases[] = {
      {"ascii arrows", VORN_TERM_CODE_TYPE_ASCII, "\u2190\u2191\u2192\u2193", U"<^>v"},
      {"ascii boxes", VORN_TERM_CODE_TYPE_ASCII, "\u2501\u2503\u250f\u2513\u2517\u251b\u2502",
       U"-|++++?"},
      {"ascii other", VORN_TERM_CODE_TYPE_ASCII, "a\u00e9\u2195", U"a??"},
      {"ascii mark dropped", VORN_TERM_CODE_TYPE_ASCII, "e\u0301x", U"ex"},
      {"cp437", VORN_TERM_CODE_TYPE_CP437,
       "\u2190\u2191\u2192\u2193\u2195\u2501\u2503\u250f\u2513\u2517\u251b\u00e9",
       {27, 24, 26, 25, 18, 196, 179, 218, 191, 192, 217, '?'}},
      {"utf-8 bytes", VORN_TERM_CODE_TYPE_UTF8_LOGICAL, "\u00e9\u20ac",
       {0xc3, 0xa9, 0xe2, 0x82, 0xac}},
      {"utf-8 marks after base", VORN_TERM_CODE_TYPE_UTF8_LOGICAL, "e\u0301", {'e', 0xcc, 0x81}},
      {"utf-8 logical keeps order", VORN_TERM_CODE_TYPE_UTF8_LOGICAL, "\u05d0(",
       {0xd7, 0x90, '('}},
      // Right-to-left paragraph: reversed, the brackets mirrored back.
      {"utf-8 visual mirrors", VORN_TERM_CODE_TYPE_UTF8_VISUAL, "\u05d0 (\u05d1)",
       {'(', 0xd7, 0x91, ')', ' ', 0xd7, 0x90}},
      // Two behs: the second (shown first) final, the first initial.
      {"utf-8 visual shapes", VORN_TERM_CODE_TYPE_UTF8_VISUAL, "\u0628\u0628",
       {0xef, 0xba, 0x90, 0xef, 0xba, 0x91}},
  };
  for (const code_type_case &c : cases) {
    fake_term t(c.type);
    only_terms only({&t});
    vorn_puts_terminal(c.text, &t.out);
    EXPECT_EQ(t.stream(), c.shown) << c.name;
  }
}

TEST(TermOutput, GlyphTerminalsGetWholeGlyphs) {
  fake_term t(VORN_TERM_CODE_TYPE_VISUAL_GLYPHS);
  only_terms only({&t});
  vorn_puts_terminal("e\u0301\u0302\u0303\u0304x", &t.out);
  ASSERT_EQ(t.sent.size(), 2u);
  EXPECT_EQ(t.sent[0].base, U'e');
  EXPECT_EQ(t.sent[0].marks, (std::vector<uint32_t>{0x301, 0x302, 0x303, 0x304}));
  EXPECT_EQ(t.sent[1].base, U'x');
}

TEST(TermOutput, CombiningMarkAlonePrintsNothing) {
  fake_term t(VORN_TERM_CODE_TYPE_UTF8_LOGICAL);
  vorn_putcode(0x301, &t.out);
  EXPECT_TRUE(t.sent.empty());
  vorn_putcode(0x2192, &t.out);
  EXPECT_EQ(t.stream(), (std::u32string{0xe2, 0x86, 0x92}));
}

TEST(TermOutput, TabsAndNewlines) {
  {
    fake_term t(VORN_TERM_CODE_TYPE_ASCII);
    only_terms only({&t});
    vorn_puts_terminal("a\tb\n\tc", &t.out);
    EXPECT_EQ(t.row(0), U"a       b");
    EXPECT_EQ(t.row(1), U"        c");
    // The newline is followed by a carriage return.
    EXPECT_NE(t.stream().find(U"\n\r"), std::u32string::npos);
  }
  {
    // Without a cursor position a tab is 8 spaces.
    fake_term t(VORN_TERM_CODE_TYPE_ASCII, "fixed", false);
    only_terms only({&t});
    vorn_puts_terminal("ab\tc", &t.out);
    EXPECT_EQ(t.stream(), U"ab        c");
  }
}

// ---- Word wrap ----

struct wrap_case {
  const char *name;
  uint16_t width;
  int ml, mr;
  std::u32string text;
  std::vector<std::u32string> rows;
};

TEST(TermOutput, WordWrapWithinMargins) {
  const wrap_case cases[] = {
      // 20 columns, margins 2 + 2: 15 columns of text.
      {"last fitting space", 20, 2, 2, U"aaaa bbbb cccc dddd eeee",
       {U"  aaaa bbbb cccc", U"  dddd eeee"}},
      {"exact fit", 20, 0, 0, U"aaaaaaaaa bbbbbbbbb c", {U"aaaaaaaaa bbbbbbbbb", U"c"}},
      {"long word broken", 10, 0, 0, U"abcdefghijklmnopqrstu", {U"abcdefghi", U"jklmnopqr",
                                                                 U"stu"}},
      {"newline ends the line", 20, 3, 0, U"ab\ncd", {U"   ab", U"   cd"}},
      {"spaces kept inside", 20, 0, 0, U"a  b", {U"a  b"}},
      {"margins wider than the screen", 6, 4, 4, U"abc", {U"    a", U"b", U"c"}},
  };
  for (const wrap_case &c : cases) {
    fake_term t(VORN_TERM_CODE_TYPE_ASCII);
    t.w = c.width;
    only_terms only({&t});
    print(c.text, t, c.ml, c.mr);
    std::vector<std::u32string> rows;
    for (size_t r = 0; r < t.screen.size(); r++)
      rows.push_back(t.row(r));
    if (c.ml + c.mr < c.width) {
      EXPECT_EQ(rows, c.rows) << c.name;
    } else {
      // Nothing fits: one glyph a line, and the layout still ends.
      EXPECT_EQ(rows.size(), 3u) << c.name;
    }
    std::vector<uint32_t> u = ucs4(c.text);
    t.x = t.y = 0;
    EXPECT_EQ(vorn_ucs4_count_lines(u.data(), u.data() + u.size(), c.ml, c.mr, &t.out),
              (int)rows.size())
        << c.name;
  }
}

TEST(TermOutput, WrapContinuesFromTheCursorColumn) {
  fake_term t(VORN_TERM_CODE_TYPE_ASCII);
  t.w = 20;
  only_terms only({&t});
  t.x = 12;
  print(U"hello world", t);
  EXPECT_EQ(t.row(0), U"            hello");
  EXPECT_EQ(t.row(1), U"world");
}

TEST(TermOutput, MessageIndentedShowsInvalidBytesAsQuestionMarks) {
  fake_term t(VORN_TERM_CODE_TYPE_UTF8_LOGICAL);
  only_terms only({&t});
  vorn_print_message_indented("ab\xff" "c", 2, 2, &t.out);
  EXPECT_EQ(t.row(0), U"  ab?c");
}

// ---- Menu titles ----

TEST(TermOutput, LongTitleIsCutOnOneRowWithTheMark) {
  std::u32string title;
  for (int k = 0; title.size() < 200; k++)
    title += U"word" + std::u32string(1, U'a' + k % 26) + U" ";
  title.resize(200);
  for (uint32_t type : {VORN_TERM_CODE_TYPE_VISUAL_GLYPHS, VORN_TERM_CODE_TYPE_ASCII}) {
    fake_term t(type);
    t.w = 60;
    only_terms only({&t});
    std::vector<uint32_t> u = ucs4(title);
    std::vector<struct vorn_term_pos> pos(u.size());
    t.x = 6;
    int shown = vorn_print_ucs4_menu(u.data(), u.data() + u.size(), 6, 2, &t.out, 0, 1,
                                     VORN_UNICODE_RIGHTARROW, 1, pos.data());
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(t.stream().find(U'\n'), std::u32string::npos);
    ASSERT_EQ(t.screen.size(), 1u);
    std::u32string row = t.row(0);
    // Filled to the right margin, the mark in the last column before it.
    ASSERT_EQ(row.size(), 60u - 2 - 1 + 1);
    EXPECT_EQ(row.back(), type == VORN_TERM_CODE_TYPE_ASCII ? U'>' : U'\u2192');
    EXPECT_EQ(row.substr(6, 5), U"worda");
    EXPECT_TRUE(pos[0].valid);
    EXPECT_EQ(pos[0].x, 6u);
    EXPECT_FALSE(pos[199].valid);
  }
}

TEST(TermOutput, MenuSkipsLinesAndFills) {
  fake_term t(VORN_TERM_CODE_TYPE_ASCII);
  t.w = 12;
  only_terms only({&t});
  std::vector<uint32_t> u = ucs4(U"one\ntwo\nthree");
  // The second line only, filled, cut with the mark as a third follows.
  int shown = vorn_print_ucs4_menu(u.data(), u.data() + u.size(), 1, 1, &t.out, 1, 1, '$', 1,
                                   nullptr);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(t.stream(), U" two      $");
  // All lines of a text that fits: no mark, the last line filled too.
  fake_term t2(VORN_TERM_CODE_TYPE_ASCII);
  t2.w = 12;
  only_terms only2({&t2});
  shown = vorn_print_ucs4_menu(u.data(), u.data() + u.size(), 0, 0, &t2.out, 0, 3, '$', 1,
                               nullptr);
  EXPECT_EQ(shown, 3);
  EXPECT_EQ(t2.row(2), U"three      ");
  EXPECT_EQ(t2.stream().find(U'$'), std::u32string::npos);
}

TEST(TermOutput, EmptyMenuRowIsFilled) {
  fake_term t(VORN_TERM_CODE_TYPE_ASCII);
  t.w = 12;
  only_terms only({&t});
  uint32_t none = 0;
  EXPECT_EQ(vorn_print_ucs4_menu(&none, &none, 2, 1, &t.out, 0, 1, '$', 1, nullptr), 1);
  EXPECT_EQ(t.stream(), std::u32string(12 - 1 - 1, U' '));
}

TEST(TermOutput, ControlCharactersReachVisualTerminals) {
  // Erasing a typed character: backspace, space, backspace.
  for (uint32_t type : {VORN_TERM_CODE_TYPE_VISUAL_GLYPHS, VORN_TERM_CODE_TYPE_UTF8_VISUAL}) {
    fake_term t(type);
    only_terms only({&t});
    vorn_xputs_normal("ab\b \b");
    EXPECT_EQ(t.stream(), U"ab\b \b");
  }
}

TEST(TermOutput, StringWidthCountsGlyphColumns) {
  fake_term t(VORN_TERM_CODE_TYPE_VISUAL_GLYPHS);
  t.widths[0x4e2d] = 2;
  std::vector<uint32_t> u = ucs4(U"a\u4e2de\u0301");
  EXPECT_EQ(vorn_getstringwidth(u.data(), u.data() + u.size(), &t.out), 4u);
  fake_term a(VORN_TERM_CODE_TYPE_ASCII);
  EXPECT_EQ(vorn_getstringwidth(u.data(), u.data() + u.size(), &a.out), 3u);
}

// ---- Right-to-left text on a glyph terminal ----

TEST(TermOutput, HebrewWordRightToLeftWithMirroredParentheses) {
  fake_term t(VORN_TERM_CODE_TYPE_VISUAL_GLYPHS);
  only_terms only({&t});
  // "see (shalom) here": the Hebrew word and its brackets form one
  // right-to-left run inside the left-to-right line.
  vorn_puts_terminal("see \u05e9\u05dc\u05d5\u05dd (\u05e2\u05d5\u05dc\u05dd)!\n", &t.out);
  std::u32string shown = t.stream();
  // ")" is at the end of the run before "!" (the neutral between R and the
  // paragraph's L end), the rest reversed.
  EXPECT_EQ(shown.substr(0, 4), U"see ");
  std::u32string run = shown.substr(4, 10);
  EXPECT_EQ(run, U"\u05dd\u05dc\u05d5\u05e2( \u05dd\u05d5\u05dc\u05e9");
  // The "(" stands at a right-to-left level: shown mirrored.
  EXPECT_TRUE(t.sent[4 + 4].attributes & VORN_UNICODE_GLYPH_ATTRIBUTE_MIRROR);
  EXPECT_FALSE(t.sent[0].attributes & VORN_UNICODE_GLYPH_ATTRIBUTE_MIRROR);
}

TEST(TermOutput, HebrewParagraphMirrorsBothParentheses) {
  fake_term t(VORN_TERM_CODE_TYPE_VISUAL_GLYPHS);
  only_terms only({&t});
  vorn_puts_terminal("\u05e9\u05dc\u05d5\u05dd (\u05e2\u05d5\u05dc\u05dd)", &t.out);
  EXPECT_EQ(t.stream(), U")\u05dd\u05dc\u05d5\u05e2( \u05dd\u05d5\u05dc\u05e9");
  EXPECT_TRUE(t.sent[0].attributes & VORN_UNICODE_GLYPH_ATTRIBUTE_MIRROR);
  EXPECT_TRUE(t.sent[5].attributes & VORN_UNICODE_GLYPH_ATTRIBUTE_MIRROR);
  EXPECT_FALSE(t.sent[1].attributes & VORN_UNICODE_GLYPH_ATTRIBUTE_MIRROR);
}

TEST(TermOutput, RandomInputOnEveryCodeTypeStaysInBounds) {
  const uint32_t types[] = {VORN_TERM_CODE_TYPE_ASCII, VORN_TERM_CODE_TYPE_CP437,
                            VORN_TERM_CODE_TYPE_UTF8_LOGICAL, VORN_TERM_CODE_TYPE_UTF8_VISUAL,
                            VORN_TERM_CODE_TYPE_VISUAL_GLYPHS, 7 << VORN_TERM_CODE_TYPE_SHIFT};
  const char *pieces[] = {"a", " ", "\n", "\t", "\b", "(", "\xd7\x90", "\xd8\xa8", "\xcc\x81",
                          "\xe2\x80\xab", "\xe2\x80\xac", "\xe2\x86\x92", "\xff", "\xe2\x82",
                          "\xf0\x9f\x98\x80", "\xed\xa0\x80"};
  std::mt19937 rng(7);
  for (int round = 0; round < 200; round++) {
    std::string text;
    for (unsigned k = rng() % 120; k > 0; k--)
      text += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
    fake_term t(types[rng() % (sizeof types / sizeof types[0])], "random", rng() % 2);
    t.w = (uint16_t)(rng() % 30);
    t.h = (uint16_t)(rng() % 30);
    only_terms only({&t});
    vorn_puts_terminal(text.c_str(), &t.out);
    uint32_t *u, *uend;
    ASSERT_GE(vorn_utf8_to_ucs4_alloc(text.c_str(), &u, &uend), 0);
    std::vector<struct vorn_term_pos> pos(uend - u + 1);
    int ml = (int)(rng() % 12) - 2, mr = (int)(rng() % 12) - 2;
    int shown = vorn_print_ucs4_menu(u, uend, ml, mr, &t.out, (int)(rng() % 3),
                                     (int)(rng() % 4) - 1, VORN_UNICODE_RIGHTARROW,
                                     (int)(rng() % 2), pos.data());
    EXPECT_GE(shown, 0);
    EXPECT_GE(vorn_ucs4_count_lines(u, uend, ml, mr, &t.out), 0);
    vorn_free(u);
  }
}

// ---- Cursor positions ----

TEST(TermOutput, SaveAndRestorePositions) {
  fake_term a(VORN_TERM_CODE_TYPE_ASCII, "a"), b(VORN_TERM_CODE_TYPE_ASCII, "b");
  only_terms only({&a, &b});
  a.x = 3, a.y = 4, b.x = 7, b.y = 1;
  struct vorn_term_coordinate *pos = vorn_term_save_pos();
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(pos[0].x, 3);
  EXPECT_EQ(pos[1].x, 7);
  a.x = a.y = b.x = b.y = 0;
  // A third output that was not saved is left where it is.
  fake_term c(VORN_TERM_CODE_TYPE_ASCII, "c");
  c.x = 9;
  vorn_list_push_t(&b.out.next, &c.out);
  vorn_term_restore_pos(pos);
  EXPECT_EQ(a.x, 3);
  EXPECT_EQ(a.y, 4);
  EXPECT_EQ(b.x, 7);
  EXPECT_EQ(b.y, 1);
  EXPECT_EQ(c.x, 9);
  vorn_free(pos);
  vorn_term_restore_pos(nullptr);
}

// ---- Errors ----

TEST(TermOutput, PrintingKeepsTheErrorState) {
  fake_term t(VORN_TERM_CODE_TYPE_VISUAL_GLYPHS);
  only_terms only({&t});
  vorn_set_error(VORN_ERR_FILE_NOT_FOUND, "kept %d", 1);
  std::string msg = vorn_errmsg;
  vorn_xputs_normal("text \u05d0\u05d1\n");
  vorn_puts_terminal("\xc0\x80", &t.out);
  vorn_print_message_indented("x", 1, 1, &t.out);
  EXPECT_EQ(vorn_errno, VORN_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(msg, vorn_errmsg);
  vorn_errno = VORN_ERR_NONE;
}

// ---- The pager ----

std::vector<int> page_lengths(const std::u32string &shown, const std::u32string &prompt) {
  std::vector<int> lengths;
  size_t at = 0;
  for (;;) {
    size_t next = shown.find(prompt, at);
    std::u32string part = shown.substr(at, next == std::u32string::npos ? next : next - at);
    int lines = 0;
    for (char32_t c : part)
      lines += c == U'\n';
    lengths.push_back(lines);
    if (next == std::u32string::npos)
      return lengths;
    at = next + prompt.size();
  }
}

TEST(TermOutput, PagerOnTheFirmwareConsole) {
  // The simulated console has 25 rows: 23 lines a page. Enter shows one more
  // line, Space a new page.
  vorn_test::take_output();
  vorn_set_more(1);
  for (int k = 1; k <= 100; k++) {
    char line[32];
    vorn_snprintf(line, sizeof line, "line %d\n", k);
    vorn_xputs_normal(line);
  }
  vorn_set_more(0);
  std::string out = vorn_test::take_output();
  std::vector<int> pages;
  size_t at = 0;
  for (;;) {
    size_t next = out.find("--MORE--", at);
    std::string part = out.substr(at, next == std::string::npos ? next : next - at);
    int lines = 0;
    for (char c : part)
      lines += c == '\n';
    pages.push_back(lines);
    if (next == std::string::npos)
      break;
    at = next + 8;
    // The prompt is erased with eight spaces.
    EXPECT_EQ(out.substr(at, 8), "        ");
  }
  EXPECT_EQ(pages, (std::vector<int>{23, 1, 23, 23, 23, 7}));
  EXPECT_NE(out.find("line 100\n"), std::string::npos);
}

TEST(TermOutput, PagerCountsLinesPerTerminal) {
  // A 10-row and a 25-row terminal: the short one pauses every 8 lines, and
  // each pause shows the prompt on both.
  fake_term small(VORN_TERM_CODE_TYPE_ASCII, "small"), big(VORN_TERM_CODE_TYPE_ASCII, "big");
  small.h = 10;
  fake_keys keys({' ', ' ', ' '});
  only_terms only({&small, &big}, &keys.in);
  vorn_set_more(1);
  std::string text;
  for (int k = 1; k <= 20; k++)
    text += "l" + std::to_string(k) + "\n";
  vorn_xputs_normal(text.c_str());
  vorn_set_more(0);
  EXPECT_EQ(page_lengths(small.stream(), U"--MORE--"), (std::vector<int>{8, 8, 4}));
  // The big terminal got all lines, interrupted by the same two prompts.
  EXPECT_EQ(page_lengths(big.stream(), U"--MORE--").size(), 3u);
  EXPECT_NE(big.stream().find(U"l20\n"), std::u32string::npos);
  EXPECT_EQ(keys.keys.size(), 1u);
  // The prompt is in the highlight colour, then back to normal.
  ASSERT_GE(small.states.size(), 2u);
  EXPECT_EQ(small.states[0], VORN_TERM_COLOR_HIGHLIGHT);
  EXPECT_EQ(small.states[1], VORN_TERM_COLOR_NORMAL);
}

TEST(TermOutput, PagerResetAndOff) {
  fake_term t(VORN_TERM_CODE_TYPE_ASCII);
  t.h = 5;  // 3 lines a page
  fake_keys keys({});
  only_terms only({&t}, &keys.in);
  vorn_set_more(1);
  vorn_xputs_normal("1\n2\n");
  // A command-line read starts a new page.
  vorn_normal_reset_more();
  vorn_xputs_normal("3\n4\n5\n");
  EXPECT_EQ(t.stream().find(U"--MORE--"), std::u32string::npos);
  vorn_set_more(0);
  vorn_xputs_normal("6\n7\n8\n9\n");
  EXPECT_EQ(t.stream().find(U"--MORE--"), std::u32string::npos);
}

TEST(TermOutput, PagerOnTinyTerminalStillMovesOn) {
  // A 1-row terminal still shows a line per key.
  fake_term t(VORN_TERM_CODE_TYPE_ASCII);
  t.h = 1;
  fake_keys keys({'\r', '\n', '\r'});
  only_terms only({&t}, &keys.in);
  vorn_set_more(1);
  vorn_xputs_normal("a\nb\nc\nd\n");
  vorn_set_more(0);
  EXPECT_EQ(page_lengths(t.stream(), U"--MORE--"), (std::vector<int>{1, 1, 1, 1}));
}

}  // namespace
