// SPDX-License-Identifier: GPL-3.0-or-later
// The command registry: name order, priorities and the active flag.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vorn/command.h>
#include <vorn/err.h>
#include <vorn/mm.h>
#include "kern/kern.h"

namespace {

// One MiB of static memory serves as the kernel heap, because these tests run without booting a
// machine. It has to stay valid for the whole program, since the region is handed over once and
// reused.
alignas(32) unsigned char heap[1 << 20];

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // vorn_mm_base is set after the first test, so later tests do not hand over the same memory
    // again.
    if (!vorn_mm_base)
      vorn_mm_init_region(heap, sizeof(heap));
  }
  void TearDown() override {
    // Removing the head until the list is empty drops the records of a test. The table test also
    // calls this between its rows.
    while (vorn_command_list)
      vorn_unregister_command(vorn_command_list);
  }
};

vorn_err_t dummy(vorn_command_t, int, char **) { return VORN_ERR_NONE; }

// "name/prio" for each record, with "*" on the active ones; also checks that
// every back link points at the link that points at the record.
std::string listing() {
  // The back link holds the address of the pointer that leads to the record: vorn_command_list for
  // the first one, the next field of the previous record after that. link follows along one step
  // behind c.
  std::string s;
  vorn_command_t *link = &vorn_command_list;
  for (vorn_command_t c = vorn_command_list; c; link = &c->next, c = c->next) {
    EXPECT_EQ(c->prev, link) << c->name;
    if (!s.empty())
      s += " ";
    s += std::string(c->name) + "/" + std::to_string(c->prio & VORN_COMMAND_PRIO_MASK);
    if (c->prio & VORN_COMMAND_FLAG_ACTIVE)
      s += "*";
  }
  return s;
}

struct reg {
  const char *name;
  int prio;
};

// Records are sorted by name and then by falling priority, and only the first of each name is
// active. Priorities 1, 3 and 2 for x become 3, 2, 1; removing the 3 makes the 2 active. 0x1ff is
// cut to 0xff, which is 255.
TEST_F(Registry, OrderAndActiveFlag) {
  struct {
    const char *what;
    std::vector<reg> registrations;
    std::vector<int> unregister;  // indices into registrations, in this order
    const char *expected;
  } cases[] = {
      {"sorted by name", {{"set", 0}, {"cat", 0}, {"ls", 0}, {"echo", 0}}, {},
       "cat/0* echo/0* ls/0* set/0*"},
      {"same name, highest priority first",
       {{"ls", 0}, {"ls", 5}, {"ls", 2}, {"cat", 0}, {"set", 0}}, {},
       "cat/0* ls/5* ls/2 ls/0 set/0*"},
      {"lower priority does not shadow", {{"x", 5}, {"x", 0}}, {}, "x/5* x/0"},
      {"equal priority: the newest is active", {{"x", 0}, {"x", 0}, {"x", 0}}, {}, "x/0* x/0 x/0"},
      {"unregistering the active one activates the next", {{"x", 1}, {"x", 3}, {"x", 2}}, {1},
       "x/2* x/1"},
      {"unregistering an inactive one changes nothing", {{"x", 1}, {"x", 3}, {"x", 2}}, {0},
       "x/3* x/2"},
      {"the last one of a name", {{"a", 0}, {"x", 0}, {"z", 0}}, {1}, "a/0* z/0*"},
      {"priority keeps its low byte", {{"x", 0x1ff}}, {}, "x/255*"},
  };
  for (const auto &c : cases) {
    std::vector<vorn_command_t> cmds;
    for (const reg &r : c.registrations) {
      cmds.push_back(vorn_register_command_prio(r.name, dummy, nullptr, nullptr, r.prio));
      ASSERT_NE(cmds.back(), nullptr);
    }
    for (int i : c.unregister)
      vorn_unregister_command(cmds[i]);
    EXPECT_EQ(listing(), c.expected) << c.what;
    TearDown();
  }
}

// With equal priorities the newer record takes over, and removing it has to hand the active flag
// back to the older one.
TEST_F(Registry, FindReturnsTheActiveNewestCommand) {
  vorn_command_t old = vorn_register_command("x", dummy, "S", "D");
  vorn_command_t newer = vorn_register_command("x", dummy, nullptr, nullptr);
  EXPECT_EQ(vorn_command_find("x"), newer);
  vorn_unregister_command(newer);
  EXPECT_EQ(vorn_command_find("x"), old);
  EXPECT_TRUE(old->prio & VORN_COMMAND_FLAG_ACTIVE);
  EXPECT_EQ(vorn_command_find("y"), nullptr);
}

TEST_F(Registry, NewRecordFields) {
  vorn_command_t c = vorn_register_command_prio("x", dummy, nullptr, "D", 3);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->name, "x");
  EXPECT_EQ(c->func, dummy);
  EXPECT_STREQ(c->summary, "") << "no summary becomes the empty string";
  EXPECT_STREQ(c->description, "D");
  EXPECT_EQ(c->flags, 0u);
  EXPECT_EQ(c->data, nullptr);
  // Priority and active flag share one integer, so a comparison with 3 alone would fail.
  EXPECT_EQ(c->prio, 3 | VORN_COMMAND_FLAG_ACTIVE);
}

TEST_F(Registry, OutOfMemoryRegistersNothing) {
  vorn_register_command("a", dummy, nullptr, nullptr);
  vorn_mm_region_t saved = vorn_mm_base;
  // Without a region every allocation fails. The pointer must be put back before the next use of
  // the heap, TearDown included.
  vorn_mm_base = nullptr;
  EXPECT_EQ(vorn_register_command("b", dummy, nullptr, nullptr), nullptr);
  EXPECT_EQ(vorn_errno, VORN_ERR_OUT_OF_MEMORY);
  vorn_mm_base = saved;
  EXPECT_EQ(listing(), "a/0*");
  vorn_unregister_command(nullptr);  // harmless
}

}  // namespace
