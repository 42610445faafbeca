// SPDX-License-Identifier: GPL-3.0-or-later
// Shared by the menu and normal-mode tests: a keyboard that types a queue of
// keys, a clock that moves on by itself (so that countdowns and waits end at
// once), captured output, a "mark" command that records what entries ran, a
// loader whose boot fails or succeeds as the test says, and scripts or
// configuration disks made at test time.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <deque>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/command.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/mod/loader.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/normal.h>
#include <vorn/term.h>
#include "kern/kern.h"

namespace menu_test {

// ---- Keys, clock, output ----

inline std::deque<int> &keys() {
  static std::deque<int> k;
  return k;
}
inline std::string &out() {
  static std::string s;
  return s;
}
// Empty polls in a row; a test that waits for a key it was never given
// would spin for ever, so it is stopped instead.
inline unsigned &empty_polls() {
  static unsigned n;
  return n;
}
constexpr unsigned MAX_EMPTY_POLLS = 200000;

inline int read_key(vorn_term_input_t) {
  if (keys().empty()) {
    if (++empty_polls() > MAX_EMPTY_POLLS) {
      fprintf(stderr, "menu_test: waiting for a key that the test did not type\n");
      abort();
    }
    return 0;
  }
  empty_polls() = 0;
  int k = keys().front();
  keys().pop_front();
  return k;
}

inline void type(std::initializer_list<int> ks) {
  for (int k : ks)
    keys().push_back(k);
}
inline void type_text(const std::string &s) {
  for (unsigned char c : s)
    keys().push_back(c);
}

// Every reading moves the clock on by 50 ms.
inline uint64_t &now_ms() {
  static uint64_t t = 1000000;
  return t;
}
inline uint64_t fake_clock() { return now_ms() += 50; }

inline void capture(const char *s) {
  if (s)
    out() += s;
}

inline std::string var(const char *name) {
  const char *v = vorn_env_get(name);
  return v ? v : "<unset>";
}

// ---- What entries did ----

inline std::vector<std::string> &marks() {
  static std::vector<std::string> m;
  return m;
}

// mark WORD...: records its arguments joined by "|".
inline vorn_err_t cmd_mark(vorn_command_t, int argc, char **argv) {
  std::string s;
  for (int i = 0; i < argc; i++)
    s += (i ? "|" : "") + std::string(argv[i]);
  marks().push_back(s);
  return VORN_ERR_NONE;
}

// The fake system's boot: fails unless boot_succeeds; a success ends normal
// mode as a started system would.
inline bool &boot_succeeds() {
  static bool b;
  return b;
}
inline std::string &loaded_name() {
  static std::string s;
  return s;
}
inline vorn_err_t fake_boot(void) {
  marks().push_back("boot " + loaded_name());
  if (boot_succeeds()) {
    vorn_normal_exit_level++;
    return VORN_ERR_NONE;
  }
  // A failed system is gone, so that later entries boot only what they load.
  vorn_loader_unset();
  return vorn_error(VORN_ERR_BAD_OS, "cannot start %s", loaded_name().c_str());
}
// fakeload NAME: loads a system named NAME.
inline vorn_err_t cmd_fakeload(vorn_command_t, int argc, char **argv) {
  loaded_name() = argc ? argv[0] : "";
  vorn_loader_set(fake_boot, nullptr, 0);
  return VORN_ERR_NONE;
}

// ---- Scripts ----

struct text_lines {
  std::vector<std::string> lines;
  size_t next = 0;
};
inline vorn_err_t text_getline(char **line, int, void *data) {
  text_lines *t = (text_lines *)data;
  *line = nullptr;
  if (t->next >= t->lines.size())
    return VORN_ERR_NONE;
  *line = vorn_strdup(t->lines[t->next++].c_str());
  return *line ? VORN_ERR_NONE : vorn_errno;
}

// Runs text line by line as a configuration file is run: errors are
// printed before the next line.
inline void run_script(const std::string &text) {
  text_lines t;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos)
      nl = text.size();
    t.lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  for (;;) {
    vorn_print_error();
    vorn_errno = VORN_ERR_NONE;
    char *line = nullptr;
    if (text_getline(&line, 0, &t) != VORN_ERR_NONE || !line)
      break;
    // A line's error is printed before the next one, as in a configuration.
    (void)vorn_normal_parse_line(line, text_getline, &t);
    vorn_free(line);
  }
  vorn_print_error();
  vorn_errno = VORN_ERR_NONE;
}

// A new empty menu as the current one (the old one is freed).
inline vorn_menu_t fresh_menu() {
  if (vorn_env_get_menu())
    vorn_normal_free_menu(vorn_env_get_menu());
  vorn_menu_t m = (vorn_menu_t)vorn_zalloc(sizeof(*m));
  vorn_env_set_menu(m);
  return m;
}

inline std::vector<std::string> titles(vorn_menu_t m) {
  std::vector<std::string> t;
  for (vorn_menu_entry_t e = m ? m->entry_list : nullptr; e; e = e->next)
    t.push_back(e->title);
  return t;
}

// A FAT volume with the given files, made by mkfs.vfat and mtools, served as
// the memory disk "mem:NAME"; empty when the tools are missing.
inline std::string fat_disk(const std::string &name,
                            const std::map<std::string, std::string> &files) {
  for (const char *t : {"mkfs.vfat", "mcopy", "mmd"})
    if (!vorn_test::have_tool(t))
      return "";
  std::string dir = vorn_test::scratch_dir() + "/" + name;
  std::string img = dir + ".img";
  if (!vorn_test::sh("rm -rf '" + dir + "' '" + img + "' && mkdir -p '" + dir + "'") ||
      !vorn_test::sh("mkfs.vfat -C '" + img + "' 1024"))
    return "";
  for (const auto &f : files) {
    std::string host = dir + "/file";
    std::ofstream(host, std::ios::binary) << f.second;
    std::string target = f.first;
    // Each folder on the way, outermost first (mmd makes one level at a time).
    for (size_t slash = target.find('/'); slash != std::string::npos;
         slash = target.find('/', slash + 1))
      vorn_test::sh("MTOOLS_SKIP_CHECK=1 mmd -D s -i '" + img + "' '::" + target.substr(0, slash) +
                    "'");
    if (!vorn_test::sh("MTOOLS_SKIP_CHECK=1 mcopy -o -i '" + img + "' '" + host + "' '::" +
                       target + "'"))
      return "";
  }
  vorn_test::memdisk_register();
  return vorn_test::memdisk_put(name, vorn_test::read_host(img));
}

// ---- The fixture ----

class MenuTest : public ::testing::Test {
 protected:
  static inline struct vorn_term_input keyboard = {};
  static inline vorn_term_input_t firmware_inputs = nullptr;

  static void SetUpTestSuite() {
    static bool booted = false;
    if (booted)
      return;
    booted = true;
    vorn_test::boot();
    vorn_install_get_time_ms(fake_clock);
    vorn_register_command_prio("mark", cmd_mark, nullptr, "Test: record the arguments.", 0);
    vorn_register_command_prio("fakeload", cmd_fakeload, nullptr, "Test: load a system.", 0);
    keyboard.name = "test-keyboard";
    keyboard.getkey = read_key;
  }

  void (*saved_xputs)(const char *) = nullptr;

  void SetUp() override {
    // Only the test's keyboard is read: the firmware console's input would
    // end the process once its (empty) input is used up.
    firmware_inputs = vorn_term_inputs;
    vorn_term_inputs = nullptr;
    vorn_list_push_t(&vorn_term_inputs, &keyboard);
    saved_xputs = vorn_xputs;
    vorn_xputs = capture;
    out().clear();
    keys().clear();
    marks().clear();
    empty_polls() = 0;
    boot_succeeds() = false;
    vorn_normal_exit_level = 0;
    vorn_errno = VORN_ERR_NONE;
    for (const char *v : {"default", "fallback", "timeout", "timeout_style", "chosen", "superusers"})
      vorn_env_unset(v);
    fresh_menu();
  }

  void TearDown() override {
    vorn_loader_unset();
    if (vorn_env_get_menu())
      vorn_normal_free_menu(vorn_env_get_menu());
    vorn_xputs = saved_xputs;
    vorn_term_unregister_input(&keyboard);
    vorn_term_inputs = firmware_inputs;
    vorn_normal_exit_level = 0;
    vorn_errno = VORN_ERR_NONE;
    EXPECT_TRUE(keys().empty()) << keys().size() << " typed keys were not read";
  }
};

}  // namespace menu_test
