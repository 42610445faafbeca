// SPDX-License-Identifier: GPL-3.0-or-later
// The formatting engine, the printf family, number conversion and the string
// and memory utilities.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <vorn/misc.h>
#include <vorn/mm.h>
#include "kern/kern.h"

namespace {

// Runs the library's formatting, number, string and memory routines on fixed inputs and compares
// the results with expected tables or with the C library. A global test environment gives the
// allocator its heap and points vorn_xputs at capture before the first test, so printed text
// gathers in output until a test clears it. vorn_errno, vorn_errmsg and vorn_langcat are shared by
// the tests too, so a test that provokes an error sets vorn_errno back to VORN_ERR_NONE.
std::string output;
// Appends, so the text is the same whether the printer calls the hook once or in several pieces.
void capture(const char *s) { output += s; }

// A heap of its own, small enough that a request beyond it fails.
constexpr vorn_size_t HEAP_SIZE = 8 << 20;
alignas(32) unsigned char heap[HEAP_SIZE];

// GoogleTest calls SetUp once before the first test, which puts the heap in place before anything
// allocates from it.
class Machine : public ::testing::Environment {
  void SetUp() override {
    vorn_mm_init_region(heap, sizeof(heap));
    vorn_xputs = capture;
  }
};
// Initialising a global registers the environment before main runs. GoogleTest takes ownership of
// the object, so it must not be deleted here.
const auto *machine = ::testing::AddGlobalTestEnvironment(new Machine);

// Formats through vorn_vsnprintf into a roomy buffer and checks that the
// return value is the length stored.
std::string fmt(const char *format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  int n = vorn_vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  // A formatted NUL byte would make strlen fall short of n, so no case may produce one.
  EXPECT_EQ((size_t)n, strlen(buf)) << format;
  return buf;
}

// No terminator: a precision must keep the engine inside the array.
const char unterminated[3] = {'x', 'y', 'z'};

// Each row passes arguments of other types, so the call is wrapped in a function and not stored as
// data.
struct format_case {
  const char *what;
  std::string (*run)();
  const char *expect;
};
// The lambda captures nothing, which lets it convert to a plain function pointer; its arguments
// must be constants or globals. Formatting happens when the test calls run, not while the table is
// initialised.
#define F(...) [] { return fmt(__VA_ARGS__); }

// Fill goes in front of the finished number: "-42" at width 5 becomes "00-42", and "%08p" pads the
// digits to 8 after the "0x". A plain conversion takes the argument after the last one used, so
// "%2$d %d %1$d" with 1, 2, 3 gives "2 3 1". In "[%q%d]" the unknown conversion uses up position
// 1, which leaves %d without an argument, and it prints nothing.
const format_case format_cases[] = {
    {"null string", F("%s", (char *)nullptr), "(null)"},
    {"precision cuts a string", F("%.3s", "abcdef"), "abc"},
    {"precision reads no further", F("%.3s", unterminated), "xyz"},
    {"left-aligned string", F("[%-6s]", "ab"), "[ab    ]"},
    {"right-aligned string", F("[%6s]", "ab"), "[    ab]"},
    {"width below the length", F("[%2s]", "abcd"), "[abcd]"},
    {"plain decimal", F("%d %d", 42, -7), "42 -7"},
    {"most negative int", F("%d", INT_MIN), "-2147483648"},
    {"most negative long long", F("%lld", LLONG_MIN), "-9223372036854775808"},
    {"long", F("%ld", -5L), "-5"},
    {"largest unsigned long long", F("%llu", ULLONG_MAX), "18446744073709551615"},
    {"unsigned int is zero-extended", F("%u", -1), "4294967295"},
    {"hex of -1 as int", F("%x", -1), "ffffffff"},
    {"upper-case hex", F("%X", 0xabcU), "ABC"},
    {"long hex", F("%lx", 0xdeadbeefcafeUL), "deadbeefcafe"},
    {"zero fill goes before the sign", F("%05d", -42), "00-42"},
    {"space fill", F("[%5d]", 42), "[   42]"},
    {"left alignment", F("[%-5d]", 42), "[42   ]"},
    {"left alignment keeps the fill character", F("[%-05d]", 42), "[42000]"},
    {"zero fill of hex", F("%08x", 0x1234U), "00001234"},
    {"pointer", F("%p", (void *)0x1234), "0x1234"},
    {"pointer width applies to the digits", F("%08p", (void *)0x1234), "0x00001234"},
    {"char is the low byte", F("%c%c", 'A' + 256, 'b'), "Ab"},
    {"UTF-8 one byte", F("%C", 0x41), "A"},
    {"UTF-8 two bytes", F("%C", 0xe9), "\xc3\xa9"},
    {"UTF-8 three bytes", F("%C", 0x20ac), "\xe2\x82\xac"},
    {"UTF-8 four bytes", F("%C", 0x1f600), "\xf0\x9f\x98\x80"},
    {"largest code point", F("%C", 0x10ffff), "\xf4\x8f\xbf\xbf"},
    {"beyond Unicode", F("%C", 0x110000), "?"},
    {"negative code point", F("%C", -1), "?"},
    {"percent", F("100%% %d%%", 5), "100% 5%"},
    {"positions", F("%2$s %1$s", "a", "b"), "b a"},
    {"flags after a position", F("[%2$-5s][%1$03d]", 7, "ab"), "[ab   ][007]"},
    {"a plain conversion follows the last position", F("%2$d %d %1$d", 1, 2, 3), "2 3 1"},
    {"unknown conversion prints itself", F("%q!"), "q!"},
    {"unknown conversion occupies a position", F("[%q%d]", 5), "[q]"},
    {"position beyond the fetched arguments", F("[%3$d]", 1), "[]"},
    {"position zero", F("[%0$d]", 1), "[]"},
    {"lone percent at the end", F("abc%"), "abc"},
    {"modifier at the end", F("abc%l"), "abc"},
};

TEST(Format, Cases) {
  for (const auto &c : format_cases)
    EXPECT_EQ(c.run(), c.expect) << c.what;
}

TEST(Format, MoreThan32Arguments) {
  // Built without the formatter under test. The loop bound, the conversions and the arguments must
  // agree on 40.
  std::string expect;
  for (int i = 0; i < 40; i++)
    expect += std::to_string(i) + ",";
  EXPECT_EQ(fmt("%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,"
                "%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,",
                0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39),
            expect);
}

// The return value is the length stored, unlike the C library's snprintf, which reports the length
// needed: "hello" with size 4 stores "hel" and returns 3.
TEST(Snprintf, SizesAndReturnValues) {
  struct {
    size_t size;
    const char *text;
    const char *stored;
  } cases[] = {
      {1, "hello", ""}, {4, "hello", "hel"}, {5, "hello", "hell"},
      {6, "hello", "hello"}, {100, "hello", "hello"},
  };
  for (const auto &c : cases) {
    // Eight bytes beyond the stated size catch an overrun.
    std::vector<char> buf(c.size + 8, 'X');
    int n = vorn_snprintf(buf.data(), c.size, "%s", c.text);
    EXPECT_EQ(n, (int)strlen(c.stored)) << c.size;
    EXPECT_STREQ(buf.data(), c.stored) << c.size;
    // Everything behind the terminator must be untouched, including unused room within the size:
    // for size 100 that is bytes 6 to 107.
    for (size_t i = strlen(c.stored) + 1; i < buf.size(); i++)
      ASSERT_EQ(buf[i], 'X') << "byte " << i << " written for size " << c.size;
  }
  char untouched = 'X';
  // With size 0 there is no room even for a terminator, so nothing may be written.
  EXPECT_EQ(vorn_snprintf(&untouched, 0, "%s", "hello"), 0);
  EXPECT_EQ(untouched, 'X');
}

TEST(Printf, ShortAndLongTextReachTheOutputWhole) {
  output.clear();
  EXPECT_EQ(vorn_printf("%s=%d\n", "x", 5), 4);
  EXPECT_EQ(output, "x=5\n");

  std::string longtext(1000, 'a');
  // The distinct tail shows whether the end of the text arrived, not just the right number of
  // characters.
  longtext += "END";
  output.clear();
  EXPECT_EQ(vorn_printf("%s", longtext.c_str()), (int)longtext.size());
  EXPECT_EQ(output, longtext);
}

TEST(Printf, TextBeyondMemoryIsCutWithDotsAndLeavesNoError) {
  std::string huge(HEAP_SIZE + 4096, 'b');
  vorn_set_error(VORN_ERR_BAD_NUMBER, "earlier error");
  std::string before = vorn_errmsg;
  output.clear();
  EXPECT_EQ(vorn_printf("%s", huge.c_str()), (int)huge.size());
  EXPECT_EQ(output, std::string(252, 'b') + "...");
  EXPECT_EQ(vorn_errno, VORN_ERR_BAD_NUMBER);
  EXPECT_EQ(std::string(vorn_errmsg), before);
  vorn_errno = VORN_ERR_NONE;
}

// The lookup sees the format before the arguments are put in, so the key is "hello %s" and not
// "hello you". Unknown text comes back as the same pointer.
const char *bracket(const char *s) {
  if (strcmp(s, "hello %s") == 0)
    return "bonjour %s";
  if (strcmp(s, "bye") == 0)
    return "salut";
  return s;
}

TEST(Printf, TranslatedVariants) {
  vorn_langcat = bracket;
  output.clear();
  vorn_printf_("hello %s", "you");
  vorn_puts_("bye");
  vorn_printf("hello %s", "raw");
  // Puts back an identity translation so that later tests see their text unchanged.
  vorn_langcat = [](const char *s) { return s; };
  // Only vorn_puts_ adds a newline, and plain vorn_printf skips the translation.
  EXPECT_EQ(output, "bonjour yousalut\nhello raw");
}

TEST(Xasprintf, ShortLongAndOutOfMemory) {
  char *s = vorn_xasprintf("%s-%d", "ab", 12);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "ab-12");
  vorn_free(s);

  std::string longtext(700, 'z');
  s = vorn_xasprintf("<%s>", longtext.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s), "<" + longtext + ">");
  vorn_free(s);

  std::string huge(HEAP_SIZE + 4096, 'c');
  vorn_errno = VORN_ERR_NONE;
  // Unlike vorn_printf, which falls back to cut text, this returns null and reports the error.
  EXPECT_EQ(vorn_xasprintf("%s", huge.c_str()), nullptr);
  EXPECT_EQ(vorn_errno, VORN_ERR_OUT_OF_MEMORY);
  vorn_errno = VORN_ERR_NONE;
}

TEST(Strtoull, Cases) {
  const unsigned long long MAX = ULLONG_MAX;
  // Base 0 lets the prefix decide: "010" is octal 8, but "08" is read as decimal 8 because 8 is no
  // octal digit. Base 16 also accepts "0x", while base 10 stops at the x with value 0. One past
  // the largest value returns that largest value with VORN_ERR_OUT_OF_RANGE.
  struct {
    const char *text;
    int base;
    unsigned long long value;
    vorn_err_t err;
    int end;  // offset of the stop position; -1: end not set
  } cases[] = {
      {"0x1F", 0, 31, VORN_ERR_NONE, 4},
      {"010", 0, 8, VORN_ERR_NONE, 3},
      {"08", 0, 8, VORN_ERR_NONE, 2},
      {"0", 0, 0, VORN_ERR_NONE, 1},
      {"0x", 0, 0, VORN_ERR_BAD_NUMBER, -1},
      {"", 10, 0, VORN_ERR_BAD_NUMBER, -1},
      {"-1", 0, 0, VORN_ERR_BAD_NUMBER, -1},
      {"  \t42abc", 0, 42, VORN_ERR_NONE, 5},
      {"ff", 16, 255, VORN_ERR_NONE, 2},
      {"FfG", 16, 255, VORN_ERR_NONE, 2},
      {"0x10", 16, 16, VORN_ERR_NONE, 4},
      {"0x10", 10, 0, VORN_ERR_NONE, 1},
      {"12", 2, 1, VORN_ERR_NONE, 1},
      {"z", 36, 35, VORN_ERR_NONE, 1},
      {"18446744073709551615", 0, MAX, VORN_ERR_NONE, 20},
      {"0xffffffffffffffff", 0, MAX, VORN_ERR_NONE, 18},
      {"18446744073709551616", 0, MAX, VORN_ERR_OUT_OF_RANGE, -1},
      {"0x10000000000000000", 0, MAX, VORN_ERR_OUT_OF_RANGE, -1},
  };
  for (const auto &c : cases) {
    vorn_errno = VORN_ERR_NONE;
    strcpy(vorn_errmsg, "untouched");
    const char *sentinel = "sentinel";
    // Both kinds of error must leave end alone, which a pointer to unrelated text makes visible.
    const char *end = sentinel;
    unsigned long long v = vorn_strtoull(c.text, &end, c.base);
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_EQ(vorn_errno, c.err) << c.text;
    const char *want = c.end < 0 ? sentinel : c.text + c.end;
    EXPECT_EQ(end, want) << c.text;
    // A bad number sets vorn_errno but leaves the message as it was; an overflow writes one.
    if (c.err == VORN_ERR_BAD_NUMBER) {
      EXPECT_STREQ(vorn_errmsg, "untouched") << c.text;
    }
    if (c.err == VORN_ERR_OUT_OF_RANGE) {
      EXPECT_NE(strstr(vorn_errmsg, "overflow is detected"), nullptr) << c.text;
    }
  }
  vorn_errno = VORN_ERR_NONE;
  EXPECT_EQ(vorn_strtoul("077", nullptr, 0), 63UL);
}

TEST(Memory, MoveHandlesOverlapInBothDirections) {
  // Lengths and offsets around the word size exercise head, body and tail.
  for (size_t len : {0, 1, 7, 8, 9, 31, 64, 100})
    for (size_t shift : {1, 3, 8, 13}) {
      // The 32 spare bytes leave room for the largest shift, 13.
      std::vector<unsigned char> ref(len + 32), buf;
      for (size_t i = 0; i < ref.size(); i++)
        ref[i] = (unsigned char)(i * 7 + 1);
      buf = ref;
      vorn_memmove(buf.data() + shift, buf.data(), len);
      // The C library's memmove on an identical buffer supplies the expected result, and comparing
      // whole buffers also catches writes outside the range.
      memmove(ref.data() + shift, ref.data(), len);
      EXPECT_EQ(buf, ref) << "forward overlap " << len << "/" << shift;
      buf = ref;
      vorn_memmove(buf.data(), buf.data() + shift, len);
      memmove(ref.data(), ref.data() + shift, len);
      EXPECT_EQ(buf, ref) << "backward overlap " << len << "/" << shift;
    }
  unsigned char b[37];
  memset(b, 1, sizeof(b));
  // Fills b[1] to b[35] from an odd offset, leaving one guard byte at each end.
  vorn_memset(b + 1, 0xab, 35);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 0xab);
  EXPECT_EQ(b[35], 0xab);
  EXPECT_EQ(b[36], 1);
}

// 0x80 is 128 as an unsigned byte but negative as a signed char, which would reverse the first
// three results.
TEST(Strings, CompareAsUnsignedBytes) {
  EXPECT_GT(vorn_memcmp("\x80", "\x01", 1), 0);
  EXPECT_GT(vorn_strcmp("\x80", "\x01"), 0);
  EXPECT_GT(vorn_strncmp("a\x80", "a\x01", 2), 0);
  EXPECT_LT(vorn_strcmp("ab", "abc"), 0);
  EXPECT_EQ(vorn_strncmp("abcX", "abcY", 3), 0);
  EXPECT_EQ(vorn_strncmp("ab", "ab", 10), 0);
  EXPECT_EQ(vorn_memcmp("ab", "ac", 0), 0);
}

TEST(Strings, SearchAndCopy) {
  const char *s = "a/b/c";
  EXPECT_EQ(vorn_strchr(s, '/'), s + 1);
  EXPECT_EQ(vorn_strrchr(s, '/'), s + 3);
  // The terminator counts as part of the string, so searching for it gives offset 5 and not null.
  EXPECT_EQ(vorn_strchr(s, '\0'), s + 5);
  EXPECT_EQ(vorn_strrchr(s, '\0'), s + 5);
  EXPECT_EQ(vorn_strchr(s, 'x'), nullptr);
  EXPECT_EQ(vorn_strrchr(s, 'x'), nullptr);
  EXPECT_EQ(vorn_strchrnul(s, 'x'), s + 5);
  EXPECT_EQ(vorn_strchrnul(s, 'b'), s + 2);

  // strndup reads no further than n: the source here has no terminator.
  std::vector<char> raw = {'a', 'b', 'c'};
  char *d = vorn_strndup(raw.data(), raw.size());
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d, "abc");
  vorn_free(d);
  d = vorn_strndup("abcdef", 2);
  EXPECT_STREQ(d, "ab");
  vorn_free(d);
  // Adding one for the terminator to this limit would wrap to 0, so the size has to come from the
  // text itself.
  d = vorn_strndup("ab", (size_t)-1);
  EXPECT_STREQ(d, "ab");
  vorn_free(d);
}

TEST(Strings, WordsAndSpaces) {
  // A word matches only as a whole, so "disk" is found in neither "disks" nor "xdisk". The empty
  // word is not found between adjacent separators.
  struct {
    const char *list, *word;
    int found;
  } cases[] = {
      {"fs disk", "disk", 1}, {"fs,disk;net|x&y", "net", 1}, {"fs\tdisk\r\nnet", "net", 1},
      {"disks", "disk", 0},   {"disk", "disks", 0},          {"", "disk", 0},
      {",,,", "", 0},         {"xdisk", "disk", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(vorn_strword(c.list, c.word), c.found) << c.list << " / " << c.word;
  // Covers each byte value; vertical tab and form feed do not count as space here, though C's
  // isspace accepts them.
  for (int c = 0; c < 256; c++)
    EXPECT_EQ(vorn_isspace(c) != 0, c == ' ' || c == '\t' || c == '\n' || c == '\r') << c;
}

TEST(Divmod64, QuotientRemainderAndZeroDivisor) {
  uint64_t r = 0;
  EXPECT_EQ(vorn_divmod64(1000000000007ULL, 1000, &r), 1000000000ULL);
  EXPECT_EQ(r, 7u);
  EXPECT_EQ(vorn_divmod64(5, 10, nullptr), 0u);
  vorn_errno = VORN_ERR_NONE;
  // A zero divisor gives quotient 0, hands the dividend back as the remainder and sets
  // VORN_ERR_BUG.
  EXPECT_EQ(vorn_divmod64(42, 0, &r), 0u);
  EXPECT_EQ(r, 42u);
  EXPECT_EQ(vorn_errno, VORN_ERR_BUG);
  vorn_errno = VORN_ERR_NONE;
}

}  // namespace
