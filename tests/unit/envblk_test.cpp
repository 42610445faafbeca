// SPDX-License-Identifier: GPL-3.0-or-later
// The environment block: reading, writing and deleting lines in a block of
// fixed size, and staying inside malformed blocks.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <vorn/envblk.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include "kern/kern.h"

namespace {

// The allocator gets this static 4 MiB region (4 << 20 is 4194304 bytes) as its memory, apart from
// the host heap that holds the bytes of a host_block.
alignas(32) unsigned char heap[4 << 20];

class Machine : public ::testing::Environment {
  void SetUp() override { vorn_mm_init_region(heap, sizeof(heap)); }
};
// Initialising this constant registers the environment before the tests run. gtest owns the object
// from then on and calls SetUp ahead of the first test, so vorn_malloc has its region in time.
const auto *machine = ::testing::AddGlobalTestEnvironment(new Machine);

const std::string SIG = VORN_ENVBLK_SIGNATURE;

// A block over host memory of exactly the text's size, so that the address
// sanitizer sees any access past its end. Never closed: the memory is ours.
struct host_block {
  std::vector<char> bytes;
  vorn_envblk blk;
  // blk.buf points into bytes, so the vector must keep its size and storage while the block is in
  // use, and a copy of the struct would still edit the original's bytes.
  explicit host_block(const std::string &text) : bytes(text.begin(), text.end()) {
    blk.buf = bytes.data();
    blk.size = bytes.size();
  }
  std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};

// The lines must fit: size - s.size() is unsigned and would wrap if they did not. With the 25-byte
// signature, padded("") is 25 bytes plus 999 "#", 1024 in all.
std::string padded(const std::string &lines, size_t size = 1024) {
  std::string s = SIG + lines;
  return s + std::string(size - s.size(), '#');
}

using pairs = std::vector<std::pair<std::string, std::string>>;

pairs all_vars(vorn_envblk_t blk) {
  pairs out;
  // A lambda without captures converts to the plain function pointer that the iterator takes, so
  // the result vector travels through the data pointer. Returning 0 asks for the next variable.
  vorn_envblk_iterate(blk, &out, [](const char *name, const char *value, void *data) {
    ((pairs *)data)->emplace_back(name, value);
    return 0;
  });
  return out;
}

TEST(EnvblkOpen, ChecksSizeAndSignature) {
  // The wrong signature has the right length, 25 bytes with 4 more behind it, so that case can
  // fail on the text alone. The first two cases are the boundary: 25 bytes are refused, 26
  // accepted.
  struct {
    const char *what;
    std::string text;
    bool valid;
  } cases[] = {
      {"signature only", SIG, false},
      {"signature and one byte", SIG + "#", true},
      {"wrong signature", "# XORN Environment Block\n####", false},
      {"conventional block", padded(""), true},
  };
  for (const auto &c : cases) {
    // Ownership depends on the result: after a successful open the block is released through
    // vorn_envblk_close, while a refused buffer still belongs to the caller, who frees it.
    char *buf = (char *)vorn_malloc(c.text.size());
    memcpy(buf, c.text.data(), c.text.size());
    vorn_errno = VORN_ERR_NONE;
    vorn_envblk_t blk = vorn_envblk_open(buf, c.text.size());
    EXPECT_EQ(blk != nullptr, c.valid) << c.what;
    if (blk) {
      EXPECT_EQ(blk->size, c.text.size());
      vorn_envblk_close(blk);
    } else {
      EXPECT_EQ(vorn_errno, VORN_ERR_BAD_FILE_TYPE) << c.what;
      EXPECT_NE(strstr(vorn_errmsg, "invalid environment block"), nullptr);
      vorn_free(buf);
    }
  }
  vorn_errno = VORN_ERR_NONE;
}

TEST(Envblk, SetStoresEscapedTextAndGetRestoresIt) {
  host_block b(padded(""));
  ASSERT_EQ(vorn_envblk_set(&b.blk, "saved_entry", "Linux"), 1);
  ASSERT_EQ(vorn_envblk_set(&b.blk, "msg", "two\nlines \\ end"), 1);
  // The newline is stored as a backslash and a newline, the backslash as two, so the 15 characters
  // of msg take 17 bytes.
  EXPECT_EQ(b.text(), padded("saved_entry=Linux\nmsg=two\\\nlines \\\\ end\n"));

  char *v = nullptr;
  ASSERT_EQ(vorn_envblk_get(&b.blk, "msg", &v), VORN_ERR_NONE);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "two\nlines \\ end");
  vorn_free(v);
  // v still holds the freed pointer here, so the null check proves that get clears the result for
  // an absent name, which is not an error.
  ASSERT_EQ(vorn_envblk_get(&b.blk, "absent", &v), VORN_ERR_NONE);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(all_vars(&b.blk), (pairs{{"saved_entry", "Linux"}, {"msg", "two\nlines \\ end"}}));
}

TEST(Envblk, ReplacingMovesTheRestAndKeepsTheSize) {
  host_block b(padded("a=1\nb=middle\nc=3\n"));
  // The value grows from 6 to 19 characters, so the line of c moves up 13 bytes and 13 "#" vanish.
  // Shrinking it to one character afterwards must bring back 18 "#".
  ASSERT_EQ(vorn_envblk_set(&b.blk, "b", "a much longer value"), 1);
  EXPECT_EQ(b.text(), padded("a=1\nb=a much longer value\nc=3\n"));
  ASSERT_EQ(vorn_envblk_set(&b.blk, "b", "s"), 1);
  EXPECT_EQ(b.text(), padded("a=1\nb=s\nc=3\n"));
  ASSERT_EQ(vorn_envblk_set(&b.blk, "b", "s"), 1);
  EXPECT_EQ(b.text(), padded("a=1\nb=s\nc=3\n"));
  // An empty value keeps its line; setting is not a way to delete.
  ASSERT_EQ(vorn_envblk_set(&b.blk, "c", ""), 1);
  EXPECT_EQ(b.text(), padded("a=1\nb=s\nc=\n"));
}

TEST(Envblk, RoomIsThePadding) {
  // 1024 bytes: signature and 999 "#": a line of 999 bytes fits, 1000 do not.
  host_block b(padded(""));
  // The name, "=" and newline take 3 bytes, so 996 characters fill the padding to its last byte
  // and 997 need one byte too many.
  std::string fits(999 - 3, 'v');
  ASSERT_EQ(vorn_envblk_set(&b.blk, "n", fits.c_str()), 1);
  EXPECT_EQ(b.text(), SIG + "n=" + fits + "\n");

  host_block c(padded(""));
  std::string too_long(999 - 2, 'v');
  EXPECT_EQ(vorn_envblk_set(&c.blk, "n", too_long.c_str()), 0);
  EXPECT_EQ(c.text(), padded(""));

  // Escapes count twice.
  host_block d(padded(""));
  // 499 newlines would fit unescaped, but they become 998 bytes, and with the 3 others that makes
  // 1001 against 999.
  std::string escaped(999 / 2, '\n');
  EXPECT_EQ(vorn_envblk_set(&d.blk, "n", escaped.c_str()), 0);
  EXPECT_EQ(d.text(), padded(""));

  // Growing an existing value needs only the growth.
  host_block e(padded("x=" + std::string(990, 'a') + "\n"));
  ASSERT_EQ(e.bytes.size() - (SIG.size() + 993), 6u);
  // 6 bytes of padding are left: going from 990 to 997 characters needs 7 and fails, going to 996
  // needs exactly 6 and leaves no "#" at all.
  EXPECT_EQ(vorn_envblk_set(&e.blk, "x", std::string(997, 'b').c_str()), 0);
  ASSERT_EQ(vorn_envblk_set(&e.blk, "x", std::string(996, 'b').c_str()), 1);
  EXPECT_EQ(e.text(), SIG + "x=" + std::string(996, 'b') + "\n");
}

TEST(Envblk, DeleteRemovesTheFirstLineOnly) {
  host_block b(padded("a=1\nb=2\na=3\n"));
  vorn_envblk_delete(&b.blk, "a");
  EXPECT_EQ(b.text(), padded("b=2\na=3\n"));
  vorn_envblk_delete(&b.blk, "absent");
  EXPECT_EQ(b.text(), padded("b=2\na=3\n"));
  // The second delete of the same name reaches the later a=3, which the first had left in place.
  vorn_envblk_delete(&b.blk, "a");
  vorn_envblk_delete(&b.blk, "b");
  EXPECT_EQ(b.text(), padded(""));
}

TEST(Envblk, IterateSkipsCommentsAndStops) {
  host_block b(padded("# comment\na=1\n#x=2\nb=2\nc=3\n"));
  EXPECT_EQ(all_vars(&b.blk), (pairs{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  int seen = 0;
  // The counter rises before the decision to stop: a and b are seen, the nonzero result for b ends
  // the walk, and c is never visited.
  vorn_envblk_iterate(&b.blk, &seen, [](const char *name, const char *, void *data) {
    ++*(int *)data;
    return strcmp(name, "b") == 0 ? 1 : 0;
  });
  EXPECT_EQ(seen, 2);
}

TEST(Envblk, SetFindsTheNameOnlyAtALineStart) {
  host_block b(padded("xa=1\nmsg=say a=2\n"));
  // Both "xa=1" and "say a=2" contain "a=", so a plain text search would overwrite the wrong line.
  // The new variable is appended instead.
  ASSERT_EQ(vorn_envblk_set(&b.blk, "a", "3"), 1);
  EXPECT_EQ(b.text(), padded("xa=1\nmsg=say a=2\na=3\n"));
}

// A value with an escaped newline spans two lines; its second line must not
// be taken for a variable of its own.
TEST(Envblk, EscapedNewlineDoesNotStartALine) {
  host_block b(padded(""));
  ASSERT_EQ(vorn_envblk_set(&b.blk, "m", "x\nsecret=1"), 1);
  ASSERT_EQ(vorn_envblk_set(&b.blk, "secret", "2"), 1);
  EXPECT_EQ(all_vars(&b.blk), (pairs{{"m", "x\nsecret=1"}, {"secret", "2"}}));
}

TEST(Envblk, NamesTheFormatCannotHoldAreRefused) {
  // "=" would end the name early, a newline would split the line and a leading "#" would turn it
  // into a comment.
  for (const char *name : {"a=b", "a\nb", "#a"}) {
    host_block b(padded("k=v\n"));
    EXPECT_EQ(vorn_envblk_set(&b.blk, name, "x"), 0) << name;
    EXPECT_EQ(b.text(), padded("k=v\n")) << name;
  }
}

TEST(Envblk, LineWithoutEqualsDoesNotSwallowTheNextVariable) {
  // Looking for the next "=" without stopping at the newline would give one variable named
  // "junk\nx".
  host_block b(padded("junk\nx=1\n"));
  EXPECT_EQ(all_vars(&b.blk), (pairs{{"x", "1"}}));
  ASSERT_EQ(vorn_envblk_set(&b.blk, "x", "2"), 1);
  EXPECT_EQ(b.text(), padded("junk\nx=2\n"));
}

TEST(Envblk, BrokenEndRefusesChangesButReadsCompleteLines) {
  host_block b(padded("a=1\nb=2\nc=unterminated"));
  std::string before = b.text();
  // The line of a is complete, yet changing it is refused too, since the end of the last line
  // cannot be told from the padding.
  EXPECT_EQ(vorn_envblk_set(&b.blk, "a", "9"), 0);
  EXPECT_EQ(vorn_envblk_set(&b.blk, "d", "4"), 0);
  EXPECT_EQ(b.text(), before);
  EXPECT_EQ(all_vars(&b.blk), (pairs{{"a", "1"}, {"b", "2"}}));
}

// A last value whose final newline is escaped runs into the padding; adding a
// line behind it would merge the new line into that value.
TEST(Envblk, ValueRunningIntoPaddingRefusesChanges) {
  host_block b(padded("a=1\\\n"));
  std::string before = b.text();
  EXPECT_EQ(vorn_envblk_set(&b.blk, "z", "1"), 0);
  EXPECT_EQ(vorn_envblk_set(&b.blk, "a", "2"), 0);
  EXPECT_EQ(b.text(), before);
  EXPECT_TRUE(all_vars(&b.blk).empty());
}

TEST(Envblk, MalformedBlocksStayInsideTheBuffer) {
  // No padding follows these bodies, so the buffer ends with the body's last byte. The last one is
  // given its length because it contains a NUL, where a plain literal would stop.
  const std::string bodies[] = {
      "",         "x",         "a=1",      "a=1\\",     "a=\\",       "=\n",
      "noequals", "#comment",  "a=b\\\\",  "\\",        "a=1\nb",     "a=1\n\\\n",
      "\n\n\n",   "a=\\\nb\\", "#\\\na=1", "==\n=",     "a\\=1\n",   std::string("\xff\0=\n", 4),
  };
  for (const std::string &body : bodies) {
    std::string text = SIG + body;
    host_block b(text);
    // host_block fills in the block without vorn_envblk_open, so even the bare signature, which
    // open refuses, gets here. The results are ignored; what counts is that the accesses stay in
    // bounds.
    all_vars(&b.blk);
    char *v = nullptr;
    for (const char *name : {"a", "", "b", "x"}) {
      EXPECT_EQ(vorn_envblk_get(&b.blk, name, &v), VORN_ERR_NONE);
      vorn_free(v);
    }
    vorn_envblk_set(&b.blk, "a", "longer value than before");
    vorn_envblk_set(&b.blk, "a", "");
    vorn_envblk_delete(&b.blk, "a");
    vorn_envblk_delete(&b.blk, "");
    EXPECT_EQ(b.bytes.size(), text.size());
    EXPECT_EQ(b.text().substr(0, SIG.size()), SIG);
  }
}

}  // namespace
