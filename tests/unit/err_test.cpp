// SPDX-License-Identifier: GPL-3.0-or-later
// The error slot and stack, the debug switches and the backtrace walk.

#include <gtest/gtest.h>

#include <string>

#include <vorn/cxx/cpp.h>
#include <vorn/dl.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include "kern/kern.h"

namespace {

std::string output;
void capture(const char *s) { output += s; }

alignas(32) unsigned char heap[4 << 20];

class Machine : public ::testing::Environment {
  // The region comes first, then the output hook, which sends everything printed through
  // vorn_xputs to the string that the tests compare.
  void SetUp() override {
    vorn_mm_init_region(heap, sizeof(heap));
    vorn_xputs = capture;
  }
};
const auto *machine = ::testing::AddGlobalTestEnvironment(new Machine);

// Each test starts with an empty slot and stack and no output. Where a test
// records an error only to look at the slot and the stack afterwards, the
// returned code is cast away.
class Errors : public ::testing::Test {
 protected:
  void SetUp() override {
    vorn_errno = VORN_ERR_NONE;
    // Popping stops at 0, which means the stack is empty. The print that follows uses up an
    // overflow notice left by an earlier test, and output is cleared last because that print may
    // write to it.
    while (vorn_error_pop())
      ;
    vorn_print_error();
    output.clear();
  }
};

TEST_F(Errors, MessageCarriesFileAndLineAndIsCut) {
  EXPECT_EQ((vorn_error)(VORN_ERR_BAD_FS, "fs/x.c", 12, "bad %s %d", "thing", 7), VORN_ERR_BAD_FS);
  EXPECT_EQ(vorn_errno, VORN_ERR_BAD_FS);
  EXPECT_STREQ(vorn_errmsg, "fs/x.c:12:bad thing 7");

  std::string longtext(400, 'm');
  (void)(vorn_error)(VORN_ERR_IO, "f.c", 1, "%s", longtext.c_str());
  EXPECT_EQ(vorn_errno, VORN_ERR_IO);
  EXPECT_EQ(strlen(vorn_errmsg), 255u);
  EXPECT_EQ(std::string(vorn_errmsg), "f.c:1:" + longtext.substr(0, 255 - 6));
}

TEST_F(Errors, MessageMayQuoteThePreviousMessage) {
  (void)(vorn_error)(VORN_ERR_READ_ERROR, "a.c", 1, "inner");
  (void)(vorn_error)(VORN_ERR_BAD_FS, "b.c", 2, "outer: %s", vorn_errmsg);
  EXPECT_STREQ(vorn_errmsg, "b.c:2:outer: a.c:1:inner");
}

TEST_F(Errors, PrintWithNothingPendingPrintsNothing) {
  int before = vorn_err_printed_errors;
  vorn_print_error();
  EXPECT_EQ(output, "");
  EXPECT_EQ(vorn_err_printed_errors, before);
}

TEST_F(Errors, PrintShowsCurrentThenStackedNewestFirst) {
  int before = vorn_err_printed_errors;
  (void)(vorn_error)(VORN_ERR_BAD_FS, "f", 1, "first");
  vorn_error_push();
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
  (void)(vorn_error)(VORN_ERR_IO, "f", 2, "second");
  vorn_error_push();
  (void)(vorn_error)(VORN_ERR_BAD_ARGUMENT, "f", 3, "third");
  vorn_print_error();
  EXPECT_EQ(output, "error: f:3:third.\nerror: f:2:second.\nerror: f:1:first.\n");
  EXPECT_EQ(vorn_err_printed_errors, before + 3);
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
  EXPECT_EQ(vorn_error_pop(), 0);
}

TEST_F(Errors, PopRestoresCodeAndMessage) {
  (void)(vorn_error)(VORN_ERR_BAD_FS, "f", 1, "kept");
  vorn_error_push();
  (void)(vorn_error)(VORN_ERR_IO, "f", 2, "probe failure");
  EXPECT_EQ(vorn_error_pop(), 1);
  EXPECT_EQ(vorn_errno, VORN_ERR_BAD_FS);
  EXPECT_STREQ(vorn_errmsg, "f:1:kept");
  EXPECT_EQ(vorn_error_pop(), 0);
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
}

TEST_F(Errors, PushWithoutErrorStacksNothingVisible) {
  vorn_error_push();
  // A push without an error still takes a stack entry, hence the 1 from pop, but printing passes
  // over such an entry.
  EXPECT_EQ(vorn_error_pop(), 1);
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
  vorn_error_push();
  vorn_print_error();
  EXPECT_EQ(output, "");
}

TEST_F(Errors, OverflowLosesExtraErrorsAndSaysSoOnce) {
  for (int i = 0; i < 12; i++) {
    (void)(vorn_error)(VORN_ERR_IO, "f", i, "e%d", i);
    vorn_error_push();
  }
  vorn_print_error();
  std::string expect;
  for (int i = 9; i >= 0; i--)
    expect += "error: f:" + std::to_string(i) + ":e" + std::to_string(i) + ".\n";
  expect += "assert: error stack overflow detected!\n";
  EXPECT_EQ(output, expect);
  output.clear();
  vorn_print_error();
  EXPECT_EQ(output, "");
}

TEST_F(Errors, PrintIsTranslated) {
  vorn_langcat = [](const char *s) { return strcmp(s, "error: %s.\n") == 0 ? "fehler: %s!\n" : s; };
  (void)(vorn_error)(VORN_ERR_IO, "f", 1, "x");
  vorn_print_error();
  vorn_langcat = [](const char *s) { return s; };
  EXPECT_EQ(output, "fehler: f:1:x!\n");
}

TEST(Debug, WordMatching) {
  struct {
    const char *debug;  // null: unset
    const char *condition;
    int enabled;
  } cases[] = {
      {nullptr, "disk", 0},
      {"all,-disk", "disk", 0},
      {"all,-disk", "fs", 1},
      {"-disk all", "disk", 0},
      {"disk", "disk", 1},
      {"disk", "disks", 0},
      {"disks", "disk", 0},
      {"fs;net|disk&x", "net", 1},
      {" \tfs\r\n", "fs", 1},
      {"allx", "fs", 0},
      {"-disk", "disk", 0},
      {"all", "anything", 1},
      {"", "fs", 0},
  };
  for (const auto &c : cases) {
    if (c.debug)
      EXPECT_EQ(vorn_env_set("debug", c.debug), VORN_ERR_NONE);
    else
      vorn_env_unset("debug");
    EXPECT_EQ(vorn_debug_enabled(c.condition), c.enabled)
        << (c.debug ? c.debug : "(unset)") << " / " << c.condition;
  }
  vorn_env_unset("debug");
}

TEST(Debug, DprintfAndQdprintf) {
  EXPECT_EQ(vorn_env_set("debug", "all,-disk"), VORN_ERR_NONE);
  output.clear();
  vorn_real_dprintf("fs/a.c", 7, "fs", "x=%d\n", 5);
  vorn_real_dprintf("disk/b.c", 8, "disk", "hidden\n");
  EXPECT_EQ(output, "fs/a.c:7: x=5\n");

  // The quiet form ignores the "-" word.
  output.clear();
  vorn_qdprintf("disk", "q%d", 1);
  EXPECT_EQ(output, "q1");

  EXPECT_EQ(vorn_env_set("debug", "fs"), VORN_ERR_NONE);
  output.clear();
  vorn_qdprintf("disk", "no");
  vorn_qdprintf("fs", "yes");
  EXPECT_EQ(output, "yes");
  vorn_env_unset("debug");
}

size_t count(const std::string &s, const std::string &what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
    n++;
  return n;
}

// A hand-made frame chain: each frame holds the next frame and a return address.
struct fake_stack {
  // Frames lie 8 slots apart, so the array has room for 8 of them, at rising addresses as on a
  // real stack.
  void *slots[64] = {};
  void **frame(int i) { return &slots[i * 8]; }
  void link(int i, void *next, uintptr_t ret) {
    frame(i)[0] = next;
    frame(i)[1] = (void *)ret;
  }
};

TEST(Backtrace, WalkStopsAtBrokenLinks) {
  struct {
    const char *what;
    int last_link;  // what the third frame points at: 0 null, 1 itself, 2 below, 3 far above
    int skip;
    size_t printed;
  } cases[] = {
      {"null end", 0, 0, 2},
      {"frame pointing at itself", 1, 0, 2},
      {"frame pointing below", 2, 0, 2},
      {"frame too far above", 3, 0, 2},
      {"skip leaves out more", 0, 1, 1},
      {"skip beyond the chain", 0, 5, 0},
  };
  for (const auto &c : cases) {
    fake_stack st;
    // The address printed at each step is that of the frame the link leads to: here 0x2000 and
    // 0x3000, while 0x1000 is never shown. That is why three frames give two lines, and skipping
    // one gives one.
    st.link(0, st.frame(1), 0x1000);
    st.link(1, st.frame(2), 0x2000);
    // The walk has to judge this link by its value. The far one points outside the slots, and
    // following the one below or the one to itself would go round for ever.
    void *last = nullptr;
    if (c.last_link == 1)
      last = st.frame(2);
    else if (c.last_link == 2)
      last = st.frame(0);
    else if (c.last_link == 3)
      last = (char *)st.frame(2) + 0xc8000 + 8;
    st.link(2, last, 0x3000);
    output.clear();
    vorn_backtrace_pointer(st.frame(0), c.skip);
    EXPECT_EQ(count(output, "kernel+"), c.printed) << c.what;
  }
}

TEST(Backtrace, AddressesInsideModulesNameTheSection) {
  static unsigned char code[256];
  vorn_dl_segment seg = {};
  seg.addr = code;
  seg.size = sizeof(code);
  seg.section = 2;
  vorn_dl mod = {};
  mod.name = (char *)"fakemod";
  mod.segment = &seg;
  vorn_dl_t saved = vorn_dl_head;
  // The fake module is the whole list during the walk, and the saved head returns before the
  // check, so later tests never see a module that lived on this stack.
  vorn_dl_head = &mod;

  fake_stack st;
  st.link(0, st.frame(1), 0);
  st.link(1, nullptr, (uintptr_t)(code + 0x10));
  output.clear();
  vorn_backtrace_pointer(st.frame(0), 0);
  vorn_dl_head = saved;
  // rfind with position 0 tests for a prefix. The text is the module name, the section number and
  // the offset in hex: code + 0x10 gives "+10".
  EXPECT_EQ(output.rfind("fakemod.2+10", 0), 0u) << output;
}

TEST(Backtrace, DebugConditionShowsFrames) {
  fake_stack st;
  st.link(0, nullptr, 0x1000);
  EXPECT_EQ(vorn_env_set("debug", "backtrace"), VORN_ERR_NONE);
  output.clear();
  vorn_backtrace_pointer(st.frame(0), 0);
  vorn_env_unset("debug");
  EXPECT_NE(output.find("ebp is 0x"), std::string::npos) << output;
  EXPECT_NE(output.find("next_ebp is 0x0"), std::string::npos) << output;
}

// ---- Typed results ----

vorn::result<unsigned> half(unsigned x) {
  if (x & 1)
    return VORN_ERR_BAD_NUMBER;
  return x / 2;
}

// Propagation returns the first error; a value flows on.
vorn::result<unsigned> quarter(unsigned x) {
  VORN_TRY_RESULT(h, half(x));
  VORN_TRY_RESULT(q, half(h));
  return q;
}

TEST_F(Errors, ResultsCarryAValueOrAnErrorAndPropagate) {
  struct {
    unsigned in;
    vorn_err_t err;
    unsigned value;
  } cases[] = {{8, VORN_ERR_NONE, 2}, {6, VORN_ERR_BAD_NUMBER, 0}, {7, VORN_ERR_BAD_NUMBER, 0}};
  for (const auto &c : cases) {
    vorn::result<unsigned> r = quarter(c.in);
    EXPECT_EQ(r.ok(), c.err == VORN_ERR_NONE) << c.in;
    EXPECT_EQ(r.error(), c.err) << c.in;
    if (r.ok()) {
      EXPECT_EQ(r.value(), c.value) << c.in;
    }
  }
  // Nothing goes through the slot.
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
  // An "error" of none is a mistake, never a value.
  vorn::result<unsigned> none(VORN_ERR_NONE);
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(none.error(), VORN_ERR_BUG);
  // A move-only value is moved out once and freed once (ASan checks both).
  auto owned = []() -> vorn::result<vorn::heap_ptr<char>> {
    return vorn::heap_ptr<char>(vorn_strdup("owned"));
  }();
  ASSERT_TRUE(owned.ok());
  vorn::heap_ptr<char> p = owned.take();
  EXPECT_STREQ(p.get(), "owned");
}

// A probe through a slot-reporting function leaves a pending error, message
// included, exactly as it was, and still learns its own outcome.
TEST_F(Errors, CapturedErrorsLeaveThePendingOneAlone) {
  (void)(vorn_error)(VORN_ERR_BAD_FS, "f", 1, "pending");
  auto bad = vorn::capture_error([] { return vorn_strtoull("zz", nullptr, 0); });
  EXPECT_EQ(bad.error(), VORN_ERR_BAD_NUMBER);
  auto good = vorn::capture_error([] { return vorn_strtoull("0x10", nullptr, 0); });
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 16u);
  EXPECT_EQ(vorn_errno, VORN_ERR_BAD_FS);
  EXPECT_STREQ(vorn_errmsg, "f:1:pending");
}

}  // namespace
