// SPDX-License-Identifier: GPL-3.0-or-later
// The loader record and the preboot hooks of the boot module.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/harness.h"

#include <vorn/err.h>
#include <vorn/mod/loader.h>
#include <vorn/misc.h>

namespace {

// Everything the hooks and loader routines do is appended here, in order.
std::string trace;
int passed_flags;
vorn_err_t restore_error_a;
vorn_err_t boot_result;

// Appends step to the trace; answers err (with message why) when one is set.
vorn_err_t note(const char *step, vorn_err_t err = VORN_ERR_NONE, const char *why = "") {
  trace += step;
  trace += ' ';
  return err ? vorn_error(err, "%s", why) : VORN_ERR_NONE;
}

vorn_err_t pre_a(int flags) {
  passed_flags = flags;
  return note("preA");
}
vorn_err_t pre_b(int) { return note("preB"); }
vorn_err_t pre_c(int) { return note("preC"); }
vorn_err_t rest_a() { return note("restA", restore_error_a, "restore failed"); }
vorn_err_t rest_b() { return note("restB"); }
vorn_err_t rest_c() { return note("restC"); }

vorn_err_t boot_one() { return note("boot1", boot_result, "the system returned"); }
vorn_err_t release_one() { return note("release1"); }
vorn_err_t boot_two() { return note("boot2"); }
vorn_err_t release_two() {
  (void)note("release2");  // only the step is recorded; the result below is the point
  return VORN_ERR_BAD_OS;  // ignored by the callers
}

class BootTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn_test::boot();
    vorn_test::init_module("boot");
  }
  void SetUp() override {
    trace.clear();
    passed_flags = -1;
    restore_error_a = VORN_ERR_NONE;
    boot_result = VORN_ERR_NONE;
    vorn_errno = VORN_ERR_NONE;
  }
  void TearDown() override {
    for (vorn_preboot_hook_t h : hooks)
      vorn_loader_unregister_preboot_hook(h);
    hooks.clear();
    vorn_loader_unset();
    vorn_errno = VORN_ERR_NONE;
  }
  void add(vorn_err_t (*pre)(int), vorn_err_t (*rest)(), uint32_t prio) {
    vorn_preboot_hook_t h = vorn_loader_register_preboot_hook(pre, rest, prio);
    ASSERT_NE(h, nullptr);
    hooks.push_back(h);
  }
  // Hooks A 300, B 400, C 300, registered in that order.
  void add_three() {
    add(pre_a, rest_a, 300);
    add(pre_b, rest_b, 400);
    add(pre_c, rest_c, 300);
  }
  std::vector<vorn_preboot_hook_t> hooks;
};

// Flag bit 0 is not used here: it would shut the simulated machine down.
const int test_flags = 0x2;

TEST_F(BootTest, HooksRunByPriorityNewestFirstAndRestoreInReverse) {
  add_three();
  vorn_loader_set(boot_one, release_one, test_flags);
  EXPECT_EQ(vorn_loader_boot(), VORN_ERR_NONE);
  EXPECT_EQ(trace, "preB preC preA boot1 restA restC restB ");
  EXPECT_EQ(passed_flags, test_flags);
  // The loader stays set when the system returns.
  EXPECT_EQ(vorn_loader_is_loaded(), 1);
}

// In run order B, C, A: when C fails only B, which ran before it, is undone.
TEST_F(BootTest, FailingMiddleHookRestoresOnlyTheFirst) {
  struct failing {
    static vorn_err_t pre(int) { return note("preC", VORN_ERR_IO, "device busy"); }
  };
  add(pre_a, rest_a, 300);
  add(pre_b, rest_b, 400);
  add(failing::pre, rest_c, 300);
  vorn_loader_set(boot_one, release_one, test_flags);
  EXPECT_EQ(vorn_loader_boot(), VORN_ERR_IO);
  EXPECT_EQ(trace, "preB preC restB ");
  // Nothing was undone of the loader: boot can be tried again.
  EXPECT_EQ(vorn_loader_is_loaded(), 1);
}

TEST_F(BootTest, BootErrorWinsOverRestoreErrors) {
  add_three();
  struct { vorn_err_t boot, restore, expect; } cases[] = {
      {VORN_ERR_NONE, VORN_ERR_NONE, VORN_ERR_NONE},
      {VORN_ERR_BAD_OS, VORN_ERR_IO, VORN_ERR_BAD_OS},
      {VORN_ERR_NONE, VORN_ERR_IO, VORN_ERR_IO},
  };
  vorn_loader_set(boot_one, nullptr, test_flags);
  for (auto &c : cases) {
    boot_result = c.boot;
    restore_error_a = c.restore;
    trace.clear();
    EXPECT_EQ(vorn_loader_boot(), c.expect);
    // Every restore runs even after one failed.
    EXPECT_EQ(trace, "preB preC preA boot1 restA restC restB ");
  }
}

TEST_F(BootTest, SetTwiceReleasesTheFirstLoaderOnce) {
  vorn_loader_set(boot_one, release_one, test_flags);
  vorn_loader_set(boot_two, release_two, test_flags);
  EXPECT_EQ(trace, "release1 ");
  EXPECT_EQ(vorn_loader_boot(), VORN_ERR_NONE);
  EXPECT_EQ(trace, "release1 boot2 ");
  vorn_loader_unset();
  EXPECT_EQ(trace, "release1 boot2 release2 ");
  EXPECT_EQ(vorn_loader_is_loaded(), 0);
  vorn_loader_unset();
  EXPECT_EQ(trace, "release1 boot2 release2 ");
}

TEST_F(BootTest, BootCommandWithoutKernel) {
  EXPECT_EQ(vorn_loader_is_loaded(), 0);
  EXPECT_EQ(vorn_test::run("boot"), VORN_ERR_NO_KERNEL);
  std::string m = vorn_errmsg;
  EXPECT_NE(m.find("you need to load the kernel first"), std::string::npos) << m;
}

TEST_F(BootTest, BootCommandStartsTheLoader) {
  vorn_loader_set(boot_one, release_one, test_flags);
  boot_result = VORN_ERR_BAD_OS;
  EXPECT_EQ(vorn_test::run("boot ignored words"), VORN_ERR_BAD_OS);
  EXPECT_EQ(trace, "boot1 ");
}

TEST_F(BootTest, UnregisteredHooksNoLongerRun) {
  EXPECT_EQ(vorn_loader_register_preboot_hook(nullptr, nullptr, 10), nullptr);
  add_three();
  // Drop B (the head) and C (inside), keep A (the tail).
  vorn_loader_unregister_preboot_hook(hooks[1]);
  vorn_loader_unregister_preboot_hook(hooks[2]);
  hooks.resize(1);
  add(nullptr, rest_c, 500);  // restore only: skipped by the preboot walk
  vorn_loader_set(boot_one, nullptr, test_flags);
  EXPECT_EQ(vorn_loader_boot(), VORN_ERR_NONE);
  EXPECT_EQ(trace, "preA boot1 restA restC ");
}

}  // namespace
