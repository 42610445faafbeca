// SPDX-License-Identifier: GPL-3.0-or-later
// UTF-8 decoding and encoding, the generated Unicode property tables against
// the Unicode Character Database, combining marks, mirroring, Arabic forms,
// the bidirectional layout and line breaking, and output when memory runs out.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <vorn/err.h>
#include <vorn/list.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/normal.h>
#include <vorn/term.h>
#include "kern/kern.h"

namespace {

// The out-of-memory test takes its string length from this constant. Text of half this size,
// decoded at four bytes a character, needs twice the heap, so that test keeps working if the value
// changes.
constexpr vorn_size_t HEAP_SIZE = 4 << 20;
// The tests of this suite allocate from this one array, so a block that a test fails to free stays
// lost to the tests after it.
alignas(32) unsigned char heap[HEAP_SIZE];

// Tests share the heap but not the error state: a test may end with vorn_errno set, as the
// out-of-memory test does, and SetUp clears it for the next one.
class Unicode : public ::testing::Test {
 protected:
  // Done for the suite and not for each test, because handing the same array over again would lay
  // new allocator headers across blocks still in use.
  static void SetUpTestSuite() { vorn_mm_init_region(heap, sizeof(heap)); }
  void SetUp() override { vorn_errno = VORN_ERR_NONE; }
};

// Decodes with room for one character per byte, which is enough because a decoded character uses
// up at least one byte. The extra element keeps the buffer non-empty for empty input. The result
// is cut to the returned count: C3 A9 gets three slots and keeps one.
std::vector<uint32_t> decode(const std::string &s, vorn_size_t len) {
  std::vector<uint32_t> out(s.size() + 1);
  vorn_size_t n = vorn_utf8_to_ucs4(out.data(), out.size(), (const uint8_t *)s.data(), len,
                                    nullptr);
  out.resize(n);
  return out;
}

// ---- UTF-8 ----

struct decode_case {
  const char *name;
  // A std::string rather than a C string, so that a case can hold a NUL by giving its length.
  std::string in;
  std::vector<uint32_t> out;
};

TEST_F(Unicode, DecodingRules) {
  // What the decoder puts in place of bad bytes. No input below holds a real question mark, so
  // finding Q in an expected result means that the input is invalid; the validity check in the
  // loop relies on this.
  const uint32_t Q = '?';
  // The cases fix how many marks a bad sequence yields. A byte that can never lead, such as C0,
  // gives one by itself, and the 80 after it gives another. E0 80 AF has the right shape but is
  // overlong, so it gives one for all three bytes. In E2 82 41 C3 the 41 breaks the sequence: one
  // mark for E2 82, then A, then one for the unfinished C3.
  const decode_case cases[] = {
      {"ascii", "Ab", {'A', 'b'}},
      {"two bytes", "\xc3\xa9", {0xe9}},
      {"three bytes", "\xe2\x82\xac", {0x20ac}},
      {"four bytes", "\xf0\x9f\x98\x80", {0x1f600}},
      {"highest", "\xf4\x8f\xbf\xbf", {0x10ffff}},
      {"lead C0 is invalid", "\xc0\x80", {Q, Q}},
      {"lead C1 is invalid", "\xc1\xbfx", {Q, Q, 'x'}},
      {"overlong three bytes", "\xe0\x80\xafx", {Q, 'x'}},
      {"overlong four bytes", "\xf0\x80\x80\xaf", {Q}},
      {"surrogate", "\xed\xa0\x80z", {Q, 'z'}},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", {Q}},
      {"five-byte lead", "\xf8\x88", {Q, Q}},
      {"stray continuation", "\x80" "a", {Q, 'a'}},
      {"broken sequence resumes at the breaking byte", "\xe2\x82" "A\xc3", {Q, 'A', Q}},
      {"sequence broken by a lead", "\xe2\xc3\xa9", {Q, 0xe9}},
      {"NUL ends the text", std::string("ab\0cd", 5), {'a', 'b'}},
      {"NUL inside a sequence", std::string("\xe2\0x", 3), {Q}},
  };
  for (const decode_case &c : cases) {
    EXPECT_EQ(decode(c.in, c.in.size()), c.out) << c.name;
    // Without a length the NUL bounds it the same way.
    std::string z = c.in + std::string(1, '\0');
    // The cast turns -1 into the largest size, which stands for no length; only the NUL then stops
    // the decoder.
    EXPECT_EQ(decode(z, (vorn_size_t)-1), c.out) << c.name << " (unbounded)";
    EXPECT_EQ(vorn_is_valid_utf8((const uint8_t *)c.in.data(), c.in.size()) != 0,
              std::find(c.out.begin(), c.out.end(), Q) == c.out.end())
        << c.name;
  }
}

TEST_F(Unicode, DecodingStopsAtCapacityAndReportsWhere) {
  uint32_t out[2];
  const uint8_t *end = nullptr;
  const char *in = "a\xc3\xa9z";
  // Two characters fill the output after three of the four bytes, so end must point at the z,
  // where a caller would resume.
  EXPECT_EQ(vorn_utf8_to_ucs4(out, 2, (const uint8_t *)in, 4, &end), 2u);
  EXPECT_EQ(out[1], 0xe9u);
  EXPECT_EQ(end, (const uint8_t *)in + 3);
  // Length cuts a sequence: it is one bad sequence.
  EXPECT_EQ(vorn_utf8_to_ucs4(out, 2, (const uint8_t *)in, 2, &end), 2u);
  EXPECT_EQ(out[1], (uint32_t)'?');
  EXPECT_EQ(end, (const uint8_t *)in + 2);

  uint32_t *u, *last;
  EXPECT_EQ(vorn_utf8_to_ucs4_alloc("x\xe2\x86\x92y", &u, &last), 3);
  ASSERT_NE(u, nullptr);
  // The second pointer is one past the last character, so the two form a range, which the round
  // trip test uses to build a vector.
  EXPECT_EQ(last - u, 3);
  EXPECT_EQ(u[1], 0x2192u);
  vorn_free(u);
}

struct encode_case {
  uint32_t code;
  // The number of bytes written, or -1 for a code that has no UTF-8 form.
  int result;
  std::string bytes;
};

TEST_F(Unicode, EncodingOneCharacter) {
  // The codes sit on both sides of each change in length from two bytes up: 7FF is the last of two
  // bytes and 800 the first of three, FFFF the last of three and 10000 the first of four.
  const encode_case cases[] = {
      {'A', 1, "A"},
      {0xe9, 2, "\xc3\xa9"},
      {0x7ff, 2, "\xdf\xbf"},
      {0x800, 3, "\xe0\xa0\x80"},
      {0xffff, 3, "\xef\xbf\xbf"},
      {0x10000, 4, "\xf0\x90\x80\x80"},
      {0x10ffff, 4, "\xf4\x8f\xbf\xbf"},
      {0xd800, -1, ""},
      {0xdfff, -1, ""},
      {0x110000, -1, ""},
  };
  for (const encode_case &c : cases) {
    uint8_t buf[8] = {};
    // The second argument is the end of the buffer, not its length.
    EXPECT_EQ(vorn_encode_utf8_character(buf, buf + sizeof buf, c.code), c.result) << c.code;
    if (c.result > 0) {
      EXPECT_EQ(std::string((char *)buf, (size_t)c.result), c.bytes) << c.code;
      // One byte short: it does not fit, nothing is written past the end.
      uint8_t small[8];
      // No encoding in the table ends in 55, so a last byte written past the limit would show.
      memset(small, 0x55, sizeof small);
      // Lack of room gives -2, distinct from the -1 of an invalid code. For the letter A the room
      // is zero bytes.
      EXPECT_EQ(vorn_encode_utf8_character(small, small + c.result - 1, c.code), -2);
      EXPECT_EQ(small[c.result - 1], 0x55);
    }
  }
}

TEST_F(Unicode, EncodingStrings) {
  const uint32_t in[] = {'a', 0xd800, 0x1f600, 0xe9, 0xdfff};
  // Each surrogate counts one byte, for the question mark that replaces it: 1 + 1 + 4 + 2 + 1 = 9.
  // The count leaves out the final NUL.
  EXPECT_EQ(vorn_get_num_of_utf8_bytes(in, 5), 1u + 1 + 4 + 2 + 1);
  char *s = vorn_ucs4_to_utf8_alloc(in, 5);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "a?\xf0\x9f\x98\x80\xc3\xa9?");
  vorn_free(s);
  // Stops before a character that does not fit; always NUL-terminated.
  uint8_t buf[5];
  // After two bytes the four-byte character does not fit in the five. The two-byte one behind it
  // would fit with the NUL, but encoding stops at the first that does not and never skips ahead.
  EXPECT_EQ(vorn_ucs4_to_utf8(in, 5, buf, sizeof buf), 2u);
  EXPECT_STREQ((char *)buf, "a?");
  EXPECT_EQ(vorn_ucs4_to_utf8(in, 5, buf, 1), 0u);
  EXPECT_EQ(buf[0], 0);
}

TEST_F(Unicode, EveryCodePointSurvivesTheRoundTrip) {
  std::vector<uint32_t> all;
  // Starts at 1 because a zero would end the text early. Each code below 3000 hex is tried, then
  // one in 61. Surrogates are left out since they would come back as question marks.
  for (uint32_t c = 1; c <= 0x10ffff; c += (c < 0x3000 ? 1 : 61))
    if (c < 0xd800 || c > 0xdfff)
      all.push_back(c);
  char *s = vorn_ucs4_to_utf8_alloc(all.data(), all.size());
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(vorn_is_valid_utf8((const uint8_t *)s, (vorn_size_t)-1));
  uint32_t *back, *last;
  ASSERT_EQ(vorn_utf8_to_ucs4_alloc(s, &back, &last), (vorn_ssize_t)all.size());
  EXPECT_EQ(std::vector<uint32_t>(back, last), all);
  vorn_free(back);
  vorn_free(s);
}

// ---- Character data ----

std::vector<std::string> fields(const std::string &line) {
  // Empty fields between separators are kept, so column numbers stay right, but an empty field
  // after the last separator is not: "a;;b" gives three fields and "a;" gives one.
  std::vector<std::string> f;
  std::stringstream ss(line);
  std::string x;
  while (std::getline(ss, x, ';'))
    f.push_back(x);
  return f;
}

TEST_F(Unicode, PropertiesMatchTheCharacterDatabase) {
  std::ifstream in("/usr/share/unicode/UnicodeData.txt");
  if (!in)
    GTEST_SKIP() << "no Unicode Character Database";
  // Indexed by the value vorn_unicode_get_bidi_type returns, so the order must follow that
  // enumeration.
  const char *names[] = {"L", "LRE", "LRO", "R", "AL", "RLE", "RLO", "PDF", "EN", "ES",
                         "ET", "AN", "CS", "NSM", "BN", "B", "S", "WS", "ON"};
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f = fields(line);
    ASSERT_GE(f.size(), 10u);
    // These rows only mark the two ends of a range whose characters are not listed one by one.
    if (f[1].find(", First>") != std::string::npos || f[1].find(", Last>") != std::string::npos)
      continue;
    uint32_t c = (uint32_t)strtoul(f[0].c_str(), nullptr, 16);
    std::string bidi = f[4];
    // The table of names has no isolate types; the property data is expected to report these
    // characters as other neutrals.
    if (bidi == "LRI" || bidi == "RLI" || bidi == "FSI" || bidi == "PDI")
      bidi = "ON";
    // An assertion, so that a shifted table stops at its first wrong character instead of
    // reporting thousands.
    ASSERT_EQ(names[vorn_unicode_get_bidi_type(c)], bidi) << std::hex << c;
    ASSERT_EQ(vorn_unicode_get_comb_type(c), atoi(f[3].c_str())) << std::hex << c;
    checked++;
  }
  // Guards against passing on an empty or cut-off database, where the loop would have compared
  // little or nothing.
  EXPECT_GT(checked, 30000);
  // Not in the database: left-to-right, no class.
  EXPECT_EQ(vorn_unicode_get_bidi_type(0x10fffd + 1), VORN_BIDI_TYPE_L);
}

TEST_F(Unicode, JoiningMirroringAndForms) {
  EXPECT_EQ(vorn_unicode_get_join_type(0x0628), VORN_JOIN_TYPE_DUAL);
  EXPECT_EQ(vorn_unicode_get_join_type(0x0627), VORN_JOIN_TYPE_RIGHT);
  EXPECT_EQ(vorn_unicode_get_join_type(0x0640), VORN_JOIN_TYPE_CAUSING);
  EXPECT_EQ(vorn_unicode_get_join_type('a'), VORN_JOIN_TYPE_NONE);

  const uint32_t pairs[][2] = {{'(', ')'}, {')', '('}, {'<', '>'}, {'[', ']'}, {'a', 'a'},
                               {0x2264, 0x2265}};
  for (auto &p : pairs)
    EXPECT_EQ(vorn_unicode_mirror_code(p[0]), p[1]) << p[0];

  // The two flags combine to select a form: none is isolated, P final, N initial, both medial. For
  // 0628 these are FE8F, FE90, FE91 and FE92. A letter lacking a form falls back to one it has,
  // and a code without forms comes back unchanged.
  const uint8_t P = VORN_UNICODE_GLYPH_ATTRIBUTE_JOIN_PREV, N = VORN_UNICODE_GLYPH_ATTRIBUTE_JOIN_NEXT;
  struct {
    uint32_t code;
    uint8_t attr;
    uint32_t form;
  } forms[] = {
      {0x0628, 0, 0xfe8f},      {0x0628, P, 0xfe90},      {0x0628, N, 0xfe91},
      {0x0628, P | N, 0xfe92},  {0x0622, 0, 0xfe81},      {0x0622, P, 0xfe82},
      // Alef madda has no initial or medial form.
      {0x0622, N, 0xfe81},      {0x0622, P | N, 0xfe82},  {'a', P | N, 'a'},
      {0x06a9, N, 0xfb90},  // keheh, from the presentation forms A
  };
  for (auto &f : forms)
    EXPECT_EQ(vorn_unicode_shape_code(f.code, f.attr), f.form) << std::hex << f.code;
}

TEST_F(Unicode, CombiningMarksJoinTheirBase) {
  const uint32_t text[] = {'e', 0x301, 0x302, 'x', 0x301, 0x302, 0x303, 0x304, 'y'};
  struct vorn_unicode_glyph g;
  // The return value is the number of codes used up, base included: e and two marks make 3, and
  // the x begins the next glyph.
  EXPECT_EQ(vorn_unicode_aglomerate_comb(text, 9, &g), 3u);
  EXPECT_EQ(g.ncomb, 2);
  EXPECT_EQ(vorn_unicode_glyph_combining(&g)[1], 0x302u);
  vorn_unicode_destroy_glyph(&g);
  // More marks than fit inline: held in an allocation the glyph owns.
  EXPECT_EQ(vorn_unicode_aglomerate_comb(text + 3, 6, &g), 5u);
  EXPECT_EQ(g.ncomb, 4);
  EXPECT_EQ(vorn_unicode_glyph_combining(&g)[3], 0x304u);
  struct vorn_unicode_glyph copy;
  ASSERT_EQ(vorn_unicode_glyph_copy(&copy, &g), VORN_ERR_NONE);
  // The original is destroyed before the copy is read, so a copy that shared the allocated marks
  // would be caught here.
  vorn_unicode_destroy_glyph(&g);
  EXPECT_EQ(vorn_unicode_glyph_combining(&copy)[0], 0x301u);
  vorn_unicode_destroy_glyph(&copy);
  // The count is bounded by the input.
  EXPECT_EQ(vorn_unicode_aglomerate_comb(text, 2, &g), 2u);
  vorn_unicode_destroy_glyph(&g);
  EXPECT_EQ(vorn_unicode_aglomerate_comb(text, 0, &g), 0u);

  // Steps back over marks to their base, but not past the first argument: with the limit moved to
  // text + 1 the result is that mark itself.
  EXPECT_EQ(vorn_unicode_get_comb_start(text, text + 2), text);
  EXPECT_EQ(vorn_unicode_get_comb_start(text + 1, text + 2), text + 1);
  // The first argument is the end of the text here. From the mark at 4 the run ends at the y at 8;
  // with the end at 6 it stops there.
  EXPECT_EQ(vorn_unicode_get_comb_end(text + 9, text + 4), text + 8);
  EXPECT_EQ(vorn_unicode_get_comb_end(text + 6, text + 4), text + 6);
  EXPECT_TRUE(vorn_unicode_is_combining(0x301));
  EXPECT_FALSE(vorn_unicode_is_combining('a'));
}

TEST_F(Unicode, AThousandMarksMakeSeveralGlyphs) {
  std::vector<uint32_t> text(1 + 1000, 0x301);
  text[0] = 'a';
  struct vorn_unicode_glyph g;
  // One glyph takes the base and 255 marks, 256 codes in all. The other 745 are left for the
  // caller to pass in again.
  EXPECT_EQ(vorn_unicode_aglomerate_comb(text.data(), text.size(), &g), 256u);
  EXPECT_EQ(g.ncomb, 255);
  vorn_unicode_destroy_glyph(&g);
}

// ---- Layout ----

vorn_size_t one_column(const struct vorn_unicode_glyph *, void *) { return 1; }

// lines and attrs run in parallel, one attribute byte for each character of a line. pos is flat
// over the whole text and also has an entry for each line break, so it cannot be indexed by line.
struct laid_out {
  std::vector<std::u32string> lines;
  std::vector<std::vector<uint8_t>> attrs;
  std::vector<int32_t> pos;
};

// Runs either layout and splits the glyphs at newlines. Only base characters are kept, so a
// combining mark does not show up in lines.
laid_out lay(const std::u32string &s, bool visual, vorn_size_t width = 80,
             vorn_size_t start = 0) {
  std::vector<uint32_t> u(s.begin(), s.end());
  struct vorn_unicode_glyph *g;
  int32_t *pos;
  vorn_ssize_t n = visual ? vorn_bidi_logical_to_visual(u.data(), u.size(), &g, one_column,
                                                        nullptr, width, start, &pos)
                          : vorn_unicode_logical_lines(u.data(), u.size(), &g, one_column,
                                                       nullptr, width, start, &pos);
  laid_out r;
  // EXPECT because ASSERT cannot be used in a function that returns a value. A negative count then
  // skips the loop, and is passed on as zero when the glyphs are destroyed.
  EXPECT_GE(n, 0);
  // There is one line even for empty text, so callers may read lines[0].
  r.lines.emplace_back();
  r.attrs.emplace_back();
  for (vorn_ssize_t k = 0; k < n; k++) {
    r.pos.push_back(pos[k]);
    if (g[k].base == '\n') {
      r.lines.emplace_back();
      r.attrs.emplace_back();
      continue;
    }
    r.lines.back() += (char32_t)g[k].base;
    r.attrs.back().push_back(g[k].attributes);
  }
  // A newline at the very end opens a line with nothing in it, which is dropped here; blank lines
  // further up stay.
  if (r.lines.back().empty() && r.lines.size() > 1) {
    r.lines.pop_back();
    r.attrs.pop_back();
  }
  vorn_unicode_destroy_glyphs(g, n > 0 ? (vorn_size_t)n : 0);
  vorn_free(pos);
  return r;
}

struct bidi_case {
  const char *name;
  std::u32string logical;
  std::u32string visual;
};

TEST_F(Unicode, BidirectionalReordering) {
  // Logical is the stored order, visual the order on screen from left to right. The first strong
  // letter sets the direction: alef, space, 123 is a right-to-left paragraph, so the number moves
  // to the left of the alef while its digits keep their order. Direction controls take effect and
  // then vanish: bcd under the override comes out as dcb.
  const bidi_case cases[] = {
      {"left to right", U"abc def", U"abc def"},
      {"hebrew word in latin", U"abc \u05d0\u05d1\u05d2 def", U"abc \u05d2\u05d1\u05d0 def"},
      {"hebrew paragraph", U"\u05d0\u05d1 \u05d2", U"\u05d2 \u05d1\u05d0"},
      {"numbers keep their order", U"\u05d0 123", U"123 \u05d0"},
      {"number with separator", U"\u05d0 1.5", U"1.5 \u05d0"},
      {"arabic digits", U"\u0627 12", U"12 \u0627"},
      {"override reverses latin", U"a\u202ebcd\u202c e", U"adcb e"},
      {"embedding keeps latin order", U"a\u202bb c\u202c d", U"ab c d"},
      {"left override in hebrew", U"\u05d0\u202d\u05d1\u05d2\u202c", U"\u05d1\u05d2\u05d0"},
      {"unmatched pdf", U"a\u202cb", U"ab"},
      {"lines are paragraphs", U"\u05d0\u05d1\nab", U"\u05d1\u05d0"},
  };
  for (const bidi_case &c : cases)
    EXPECT_EQ(lay(c.logical, true).lines[0], c.visual) << c.name;
  EXPECT_EQ(lay(U"\u05d0\u05d1\nab", true).lines[1], U"ab");
}

TEST_F(Unicode, MirroringAndShapingAttributes) {
  laid_out r = lay(U"\u05d0(\u05d1)", true);
  ASSERT_EQ(r.lines[0], U")\u05d1(\u05d0");
  // The base codes are only reordered, not exchanged; attribute 1 marks the brackets that are to
  // be drawn mirrored.
  EXPECT_EQ(r.attrs[0], (std::vector<uint8_t>{1, 0, 1, 0}));
  // Left-to-right brackets stay as they are.
  EXPECT_EQ(lay(U"(a)", true).attrs[0], (std::vector<uint8_t>{0, 0, 0}));

  // Three behs, then an alef: initial, medial, medial (the alef joins on
  // its right side only), final alef.
  r = lay(U"\u0628\u0628\u0628\u0627 \u0628", true);
  ASSERT_EQ(r.lines[0], U"\u0628 \u0627\u0628\u0628\u0628");
  const uint8_t P = VORN_UNICODE_GLYPH_ATTRIBUTE_JOIN_PREV, N = VORN_UNICODE_GLYPH_ATTRIBUTE_JOIN_NEXT;
  // Previous and next refer to the logical order, so this reads from the right: the first beh
  // joins only its next letter, the alef only its previous one. The beh beyond the space joins
  // nothing.
  EXPECT_EQ(r.attrs[0], (std::vector<uint8_t>{0, 0, P, P | N, P | N, N}));
  // The zero-width joiner makes a letter join although it is not shown.
  r = lay(U"\u0628\u200d", true);
  EXPECT_EQ(r.attrs[0], (std::vector<uint8_t>{N}));
}

struct break_case {
  const char *name;
  std::u32string text;
  // Both in columns. Each character counts as one here, save that a tab runs to its next stop;
  // start is the column already reached on the first line.
  vorn_size_t width, start;
  std::vector<std::u32string> lines;
};

TEST_F(Unicode, LineBreaking) {
  // In the tab case the a fills column 0 and the tab runs to column 8, leaving two columns of ten
  // for b and c. With no space to break at, the word is cut there.
  const break_case cases[] = {
      {"at the last space that fits", U"aaaa bbbb cccc", 10, 0, {U"aaaa bbbb", U"cccc"}},
      {"the space at the edge is dropped", U"aaaa bbbbb cc", 10, 0, {U"aaaa bbbbb", U"cc"}},
      {"long word", U"abcdefghijkl", 5, 0, {U"abcde", U"fghij", U"kl"}},
      {"newline", U"ab\n\ncd", 10, 0, {U"ab", U"", U"cd"}},
      {"first line starts late", U"ab cd", 5, 3, {U"ab", U"cd"}},
      {"no room left on the first line", U"abc", 5, 5, {U"", U"abc"}},
      {"zero width still ends", U"abc", 0, 0, {U"a", U"b", U"c"}},
      {"tab stops", U"a\tbcdefghijk", 10, 0, {U"a\tbc", U"defghijk"}},
  };
  for (const break_case &c : cases) {
    EXPECT_EQ(lay(c.text, false, c.width, c.start).lines, c.lines) << c.name;
    // The text is all left to right, so reordering must leave the lines as they are.
    EXPECT_EQ(lay(c.text, true, c.width, c.start).lines, c.lines) << c.name << " (visual)";
  }
  // Each line is reordered on its own.
  EXPECT_EQ(lay(U"\u05d0\u05d1 \u05d2\u05d3", true, 3).lines,
            (std::vector<std::u32string>{U"\u05d1\u05d0", U"\u05d3\u05d2"}));
}

TEST_F(Unicode, EmbeddingsRepeatOnContinuationLines) {
  // In logical order the controls are kept and take a column each. The embedding is still open at
  // the first break, so its control is repeated before cd; it is closed before the second, so ef
  // starts plain.
  laid_out r = lay(U"\u202bab cd\u202c ef gh", false, 4);
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[0], U"\u202bab");
  EXPECT_EQ(r.lines[1], U"\u202bcd\u202c");
  EXPECT_EQ(r.lines[2], U"ef");
  // At most 61 are remembered.
  std::u32string deep(70, U'\u202a');
  deep += U"aaaa bbbb";
  // 70 controls and 9 characters make 79 columns, which fit in 200 but not in 76.
  r = lay(deep, false, 200);
  ASSERT_EQ(r.lines.size(), 1u);
  r = lay(deep, false, 76);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[1], std::u32string(61, U'\u202a') + U"bbbb");
}

TEST_F(Unicode, PositionsMapGlyphsToTheText) {
  laid_out r = lay(U"ab\u0301 cd", false, 3);
  // "ab'" then the inserted break, then "cd": the dropped space has none.
  EXPECT_EQ(r.pos, (std::vector<int32_t>{0, 1, -1, 4, 5}));
  r = lay(U"a\u05d0\u05d1", true);
  EXPECT_EQ(r.pos, (std::vector<int32_t>{0, 2, 1}));
}

TEST_F(Unicode, RandomTextNeverBreaksTheLayout) {
  // Mixes direction controls, joiners, marks and wide characters with codes that are not
  // characters, zero, and one beyond the Unicode range.
  const uint32_t pool[] = {'a', ' ', '\n', '\t', '(', ')', '1', '.', 0x301, 0x5d0, 0x627,
                           0x628, 0x640, 0x202a, 0x202b, 0x202c, 0x202d, 0x202e, 0x200d,
                           0x661, 0x4e2d, 0xffff, 0x10ffff, 0, 0x1fffff};
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(20261220);
  for (int round = 0; round < 300; round++) {
    std::vector<uint32_t> u(rng() % 200);
    for (uint32_t &c : u)
      c = pool[rng() % (sizeof pool / sizeof pool[0])];
    for (bool visual : {false, true}) {
      struct vorn_unicode_glyph *g;
      int32_t *pos;
      // From 0 to 11, while the start goes up to 4, so the first line may begin at or past the
      // edge.
      vorn_size_t width = rng() % 12;
      vorn_ssize_t n = visual ? vorn_bidi_logical_to_visual(u.data(), u.size(), &g, one_column,
                                                            nullptr, width, rng() % 5, &pos)
                              : vorn_unicode_logical_lines(u.data(), u.size(), &g, one_column,
                                                           nullptr, width, rng() % 5, &pos);
      ASSERT_GE(n, 0);
      std::set<int32_t> seen;
      for (vorn_ssize_t k = 0; k < n; k++) {
        // Glyphs that the layout inserts have no place in the text. The others must each have
        // their own, though some characters, such as a space dropped at a break, need not appear
        // at all.
        if (pos[k] < 0)
          continue;
        ASSERT_LT((size_t)pos[k], u.size());
        ASSERT_TRUE(seen.insert(pos[k]).second) << "glyph shown twice";
      }
      vorn_unicode_destroy_glyphs(g, (vorn_size_t)n);
      vorn_free(pos);
    }
  }
}

// ---- Output when memory runs out ----

struct byte_term {
  struct vorn_term_output out = {};
  std::string shown;
  byte_term() {
    out.name = "bytes";
    out.putchar = put;
    out.flags = VORN_TERM_CODE_TYPE_UTF8_LOGICAL;
    // The output points back at this object, so it must not be copied or moved once built.
    out.data = this;
  }
  static void put(struct vorn_term_output *t, const struct vorn_unicode_glyph *g) {
    ((byte_term *)t->data)->shown += (char)g->base;
  }
};

TEST_F(Unicode, OutputWithoutMemoryFallsBackToBytes) {
  byte_term t;
  vorn_term_output_t saved = vorn_term_outputs;
  vorn_term_outputs = nullptr;
  vorn_list_push_t(&vorn_term_outputs, &t.out);
  // Decoding this needs four times its size: more than the heap has.
  std::string big(HEAP_SIZE / 2, 'x');
  big[0] = '\xc3', big[1] = '\xa9';
  big.back() = '\n';
  vorn_set_error(VORN_ERR_BAD_ARGUMENT, "kept");
  std::string msg = vorn_errmsg;
  uint32_t *u, *last;
  EXPECT_LT(vorn_utf8_to_ucs4_alloc(big.c_str(), &u, &last), 0);
  EXPECT_EQ(vorn_errno, VORN_ERR_OUT_OF_MEMORY);
  vorn_set_error(VORN_ERR_BAD_ARGUMENT, "kept");
  msg = vorn_errmsg;

  vorn_xputs_normal(big.c_str());
  EXPECT_EQ(t.shown.size(), big.size() + 1);  // two "?" and a carriage return
  EXPECT_EQ(t.shown.substr(0, 3), "??x");
  EXPECT_EQ(t.shown.substr(t.shown.size() - 2), "\n\r");
  t.shown.clear();
  vorn_puts_terminal(big.c_str(), &t.out);
  EXPECT_EQ(t.shown.substr(0, 3), "??x");
  t.shown.clear();
  // Formatted messages print nothing.
  vorn_print_message_indented(big.c_str(), 1, 1, &t.out);
  EXPECT_EQ(t.shown, "");
  EXPECT_EQ(vorn_errno, VORN_ERR_BAD_ARGUMENT);
  EXPECT_EQ(msg, vorn_errmsg);
  vorn_term_outputs = saved;
}

}  // namespace
