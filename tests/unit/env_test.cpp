// SPDX-License-Identifier: GPL-3.0-or-later
// The variable store: set, get, unset, hooks, export and sorted iteration.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include "kern/kern.h"

namespace {

// Exercises the environment store on a private 4 MiB heap that is set up once, before the first
// test. The Env fixture swaps in an empty context for each test, and its teardown removes every
// variable and checks that all buckets are empty, so a record left linked fails the test that
// caused it. Most tests go through the public calls, while the hash test reads the buckets and
// their links directly. EnvStart uses no fixture and looks at the context that the program starts
// with.
constexpr vorn_size_t HEAP_SIZE = 4 << 20;
alignas(32) unsigned char heap[HEAP_SIZE];

class Machine : public ::testing::Environment {
  // Runs before any test, as storing a variable takes memory from this heap.
  void SetUp() override { vorn_mm_init_region(heap, sizeof(heap)); }
};
// The variable exists only so that the registration happens during static initialisation, ahead of
// the test run. GoogleTest takes ownership of the object.
const auto *machine = ::testing::AddGlobalTestEnvironment(new Machine);

// Every test works in a context of its own, as normal mode would open one.
class Env : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = vorn_current_context;
    // make_unique value-initialises the context, so all its buckets start out null.
    ctx = std::make_unique<vorn_env_context>();
    vorn_current_context = ctx.get();
    vorn_errno = VORN_ERR_NONE;
  }
  // Empties the context again (hooks dropped first, so unset frees the records).
  void TearDown() override {
    // Works on a list of copied names, because unset frees records and with them the names they
    // hold.
    for (const std::string &name : sorted_names()) {
      for (vorn_env_var_t v = vorn_env_update_get_sorted(); v; v = v->sorted_next)
        if (name == v->name) {
          // A variable with a hook outlives unset with an empty value, so without this step its
          // bucket would not be empty below.
          v->read_hook = nullptr;
          v->write_hook = nullptr;
        }
      vorn_env_unset(name.c_str());
    }
    for (vorn_env_var_t bucket : ctx->vars)
      EXPECT_EQ(bucket, nullptr);
    // Put back before ctx is destroyed, so the current context never points to freed memory.
    vorn_current_context = saved;
  }

  std::vector<std::string> sorted_names() {
    std::vector<std::string> names;
    vorn_env_var_t var;
    FOR_SORTED_ENV(var)
    names.push_back(var->name);
    return names;
  }

  vorn_env_context_t saved;
  std::unique_ptr<vorn_env_context> ctx;
};

// Returns a fresh string and leaves val alone. The loop condition also covers a failed
// vorn_strdup, whose null is passed on.
char *upper_hook(vorn_env_var_t, const char *val) {
  char *v = vorn_strdup(val);
  for (char *p = v; p && *p; p++)
    *p = (char)vorn_toupper(*p);
  return v;
}

char *refuse_hook(vorn_env_var_t, const char *val) {
  vorn_set_error(VORN_ERR_BAD_ARGUMENT, "refused %s", val);
  return nullptr;
}

std::string read_hook_arg;
const char *bracket_read_hook(vorn_env_var_t, const char *val) {
  read_hook_arg = val;
  // Static, so the returned pointer stays valid after the hook returns; the next read through the
  // hook overwrites it.
  static std::string shown;
  shown = "<" + std::string(val) + ">";
  return shown.c_str();
}

TEST_F(Env, SetGetReplaceUnset) {
  // An unknown name yields null, not an empty string. Removing one is no error either, as the
  // check of vorn_errno shows.
  EXPECT_EQ(vorn_env_get("a"), nullptr);
  EXPECT_EQ(vorn_env_set("a", "1"), VORN_ERR_NONE);
  EXPECT_STREQ(vorn_env_get("a"), "1");
  EXPECT_EQ(vorn_env_set("a", "two"), VORN_ERR_NONE);
  EXPECT_STREQ(vorn_env_get("a"), "two");
  vorn_env_unset("a");
  EXPECT_EQ(vorn_env_get("a"), nullptr);
  vorn_env_unset("never-set");
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
  EXPECT_TRUE(sorted_names().empty());
}

TEST_F(Env, ValuesAreCopies) {
  char buf[] = "value";
  EXPECT_EQ(vorn_env_set("v", buf), VORN_ERR_NONE);
  buf[0] = 'X';
  EXPECT_STREQ(vorn_env_get("v"), "value");
}

TEST_F(Env, WriteHookRewritesAndRefuses) {
  // A variable set before its hook keeps its value until the next set.
  EXPECT_EQ(vorn_env_set("w", "early"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_register_variable_hook("w", nullptr, upper_hook), VORN_ERR_NONE);
  EXPECT_STREQ(vorn_env_get("w"), "early");
  EXPECT_EQ(vorn_env_set("w", "late"), VORN_ERR_NONE);
  EXPECT_STREQ(vorn_env_get("w"), "LATE");

  EXPECT_EQ(vorn_register_variable_hook("w", nullptr, refuse_hook), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_set("w", "no"), VORN_ERR_BAD_ARGUMENT);
  EXPECT_NE(strstr(vorn_errmsg, "refused no"), nullptr);
  EXPECT_STREQ(vorn_env_get("w"), "LATE");
}

TEST_F(Env, RegisteringAHookCreatesTheVariable) {
  EXPECT_EQ(vorn_register_variable_hook("h", nullptr, upper_hook), VORN_ERR_NONE);
  EXPECT_STREQ(vorn_env_get("h"), "");
  EXPECT_EQ(vorn_env_set("h", "x"), VORN_ERR_NONE);
  EXPECT_STREQ(vorn_env_get("h"), "X");
}

TEST_F(Env, ReadHookAndUnsetOfHookedVariable) {
  EXPECT_EQ(vorn_register_variable_hook("r", bracket_read_hook, nullptr), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_set("r", "abc"), VORN_ERR_NONE);
  EXPECT_STREQ(vorn_env_get("r"), "<abc>");
  EXPECT_EQ(read_hook_arg, "abc");

  // The record stays, so the hook survives; the stored value is now empty.
  vorn_env_unset("r");
  EXPECT_STREQ(vorn_env_get("r"), "<>");
  EXPECT_EQ(read_hook_arg, "");
  EXPECT_EQ(vorn_env_set("r", "again"), VORN_ERR_NONE);
  EXPECT_STREQ(vorn_env_get("r"), "<again>");
}

TEST_F(Env, UnsetOfWriteHookedVariableGoesThroughTheHook) {
  EXPECT_EQ(vorn_register_variable_hook("u", nullptr, upper_hook), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_set("u", "val"), VORN_ERR_NONE);
  vorn_env_unset("u");
  EXPECT_STREQ(vorn_env_get("u"), "");
  EXPECT_EQ(vorn_env_set("u", "back"), VORN_ERR_NONE);
  EXPECT_STREQ(vorn_env_get("u"), "BACK");
}

TEST_F(Env, ExportMarksAndCreates) {
  EXPECT_EQ(vorn_env_set("e", "kept"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_export("e"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_export("fresh"), VORN_ERR_NONE);
  EXPECT_STREQ(vorn_env_get("e"), "kept");
  EXPECT_STREQ(vorn_env_get("fresh"), "");
  EXPECT_EQ(vorn_env_set("plain", "p"), VORN_ERR_NONE);
  vorn_env_var_t var;
  int exported = 0;
  FOR_SORTED_ENV(var) {
    int want = strcmp(var->name, "plain") == 0 ? 0 : 1;
    EXPECT_EQ(var->global, want) << var->name;
    exported += var->global;
  }
  EXPECT_EQ(exported, 2);
}

TEST_F(Env, SortedIterationIsByteOrder) {
  for (const char *n : {"b", "a", "B", "zz", "_x", "a1", "\xc3\xa9"})
    EXPECT_EQ(vorn_env_set(n, "v"), VORN_ERR_NONE);
  EXPECT_EQ(sorted_names(),
            (std::vector<std::string>{"B", "_x", "a", "a1", "b", "zz", "\xc3\xa9"}));
  vorn_env_unset("a1");
  EXPECT_EQ(sorted_names(), (std::vector<std::string>{"B", "_x", "a", "b", "zz", "\xc3\xa9"}));
}

TEST_F(Env, SortedIterationOfThreeNames) {
  EXPECT_EQ(vorn_env_set("a", "1"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_set("B", "2"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_set("b", "3"), VORN_ERR_NONE);
  EXPECT_EQ(sorted_names(), (std::vector<std::string>{"B", "a", "b"}));
}

// Normal mode walks the buckets directly, so the bucket of a name is part of
// the layout: 5 times each byte read as signed, modulo 13, newest first.
TEST_F(Env, HashReadsBytesAsSigned) {
  // 5 * 97 = 485, 485 mod 13 = 4
  ASSERT_EQ(vorn_env_set("a", "1"), VORN_ERR_NONE);
  // 5 * -1 as unsigned 32-bit, mod 13 = 4 (unsigned bytes: 1)
  ASSERT_EQ(vorn_env_set("\xff", "2"), VORN_ERR_NONE);
  // 5 * -256 as unsigned 32-bit, mod 13 = 3 (unsigned bytes: 6)
  ASSERT_EQ(vorn_env_set("\x80\x80", "3"), VORN_ERR_NONE);
  ASSERT_NE(ctx->vars[4], nullptr);
  EXPECT_STREQ(ctx->vars[4]->name, "\xff");
  ASSERT_NE(ctx->vars[4]->next, nullptr);
  EXPECT_STREQ(ctx->vars[4]->next->name, "a");
  EXPECT_EQ(ctx->vars[4]->next->prevp, &ctx->vars[4]->next);
  EXPECT_EQ(ctx->vars[4]->prevp, &ctx->vars[4]);
  ASSERT_NE(ctx->vars[3], nullptr);
  EXPECT_STREQ(ctx->vars[3]->name, "\x80\x80");
  EXPECT_STREQ(vorn_env_get("\xff"), "2");
  EXPECT_STREQ(vorn_env_get("\x80\x80"), "3");
  vorn_env_unset("\xff");
  EXPECT_EQ(ctx->vars[4]->prevp, &ctx->vars[4]);
  EXPECT_STREQ(vorn_env_get("a"), "1");
}

// Thousands of distinct names (once each took a walk along a chain of a
// thirteenth of them): the name index grows through several doublings and
// loses entries in between, and every record stays findable and in its chain.
TEST_F(Env, ManyNamesStayFindableThroughIndexGrowthAndRemoval) {
  constexpr int n = 3000;
  auto name = [](int i) { return "v" + std::to_string(i); };
  for (int i = 0; i < n; i++)
    ASSERT_EQ(vorn_env_set(name(i).c_str(), std::to_string(i).c_str()), VORN_ERR_NONE);
  for (int i = 0; i < n; i += 2)
    vorn_env_unset(name(i).c_str());
  for (int i = 0; i < n; i++) {
    const char *v = vorn_env_get(name(i).c_str());
    if (i % 2)
      EXPECT_STREQ(v, std::to_string(i).c_str()) << i;
    else
      EXPECT_EQ(v, nullptr) << i;
  }
  int in_chains = 0;
  for (vorn_env_var_t bucket : ctx->vars)
    for (vorn_env_var_t v = bucket; v; v = v->next)
      in_chains++;
  EXPECT_EQ(in_chains, n / 2);
  std::vector<std::string> names = sorted_names();
  EXPECT_EQ(names.size(), (size_t)n / 2);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Names set again after their removal are found once.
  for (int i = 0; i < n; i += 2)
    ASSERT_EQ(vorn_env_set(name(i).c_str(), "again"), VORN_ERR_NONE);
  EXPECT_EQ(sorted_names().size(), (size_t)n);
  EXPECT_STREQ(vorn_env_get("v0"), "again");
  EXPECT_STREQ(vorn_env_get("v2999"), "2999");
}

TEST_F(Env, OutOfMemoryLeavesTheStoreUnchanged) {
  std::string huge(HEAP_SIZE + 4096, 'x');
  EXPECT_EQ(vorn_env_set("old", "value"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_set("old", huge.c_str()), VORN_ERR_OUT_OF_MEMORY);
  EXPECT_STREQ(vorn_env_get("old"), "value");
  EXPECT_EQ(vorn_env_set("new", huge.c_str()), VORN_ERR_OUT_OF_MEMORY);
  EXPECT_EQ(vorn_env_get("new"), nullptr);
  EXPECT_EQ(sorted_names(), (std::vector<std::string>{"old"}));
}

// Holds whether it runs before or after the Env tests, since their teardown puts the outermost
// context back.
TEST(EnvStart, OutermostContextStartsEmpty) {
  ASSERT_NE(vorn_current_context, nullptr);
  EXPECT_EQ(vorn_current_context->prev, nullptr);
  EXPECT_EQ(vorn_env_update_get_sorted(), nullptr);
}

}  // namespace
