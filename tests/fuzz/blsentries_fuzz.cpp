// SPDX-License-Identifier: GPL-3.0-or-later
// Boot Loader Specification snippets: the input read as a snippet, the
// script of its menu entry made and run with recording stand-ins for the
// commands it calls. Whatever the snippet holds, the script must run exactly
// the commands an entry runs, in order, with the kernel and initrd paths as
// the snippet wrote them: a value that turned into script would show up as
// another command or as a changed argument.
#include "fuzz/fuzz.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <vorn/command.h>
#include <vorn/env.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/menu.h>
#include <vorn/mod/script.h>

// The blsentries module's own interface.
extern "C" {
struct vorn_bls_entry *vorn_bls_parse(const char *text, vorn_size_t size, const char *filename);
void vorn_bls_entry_free(struct vorn_bls_entry *entry);
char *vorn_bls_entry_script(const struct vorn_bls_entry *entry);
}

namespace {

using words = std::vector<std::string>;
std::vector<words> calls;

vorn_err_t record(vorn_command_t cmd, int argc, char **argv) {
  words w{cmd->name};
  w.insert(w.end(), argv, argv + argc);
  calls.push_back(w);
  return VORN_ERR_NONE;
}

// Commands the script might reach, every one recorded instead of run (the
// ones an entry must not run too, so that an injected one is seen).
const char *const recorded[] = {"linux", "initrd", "devicetree", "insmod", "savedefault",
                                "echo", "reboot", "halt", "exit", "normal", "source",
                                "cfgsource", "configfile", "boot", "rmmod", "cat"};

void fail(const char *what, const std::string &detail) {
  fprintf(stderr, "blsentries_fuzz: %s: %s\n", what, detail.c_str());
  abort();
}

const char *value(const vorn_bls_entry *e, const char *key, int *index) {
  for (int i = *index + 1; i < e->nkeyvals; i++)
    if (strcmp(e->keyvals[i].key, key) == 0) {
      *index = i;
      return e->keyvals[i].val;
    }
  return nullptr;
}

void check(const vorn_bls_entry *e) {
  char *script = vorn_bls_entry_script(e);
  int idx = -1;
  const char *kernel = value(e, "linux", &idx);
  if (!script) {
    if (kernel && vorn_errno != VORN_ERR_OUT_OF_MEMORY)
      fail("no script for a snippet with a kernel", kernel);
    return;
  }
  calls.clear();
  (void)vorn_script_execute_sourcecode(script);
  std::string text = script;
  vorn_free(script);

  // The root device is the fuzzer's own, "($root)" adds it before every path.
  const char *r = vorn_env_get("root");
  std::string root = std::string("(") + (r ? r : "") + ")";
  size_t at = 0;
  if (at < calls.size() && calls[at][0] == "savedefault")
    at++;
  if (at >= calls.size() || calls[at] != words{"insmod", "gzfilter"})
    fail("insmod gzfilter not run as such", text);
  at++;
  if (at >= calls.size() || calls[at][0] != "linux" || calls[at].size() < 2 ||
      calls[at][1] != root + kernel)
    fail("the kernel path changed", text);
  at++;
  words initrd{"initrd"};
  idx = -1;
  for (const char *v; (v = value(e, "initrd", &idx));)
    initrd.push_back(root + v);
  if (initrd.size() > 1) {
    if (at >= calls.size() || calls[at] != initrd)
      fail("the initrd paths changed", text);
    at++;
  }
  idx = -1;
  if (value(e, "devicetree", &idx) && at < calls.size() && calls[at][0] == "devicetree")
    at++;
  if (at != calls.size())
    fail("the script ran more commands than an entry has", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  for (const char *n : recorded)
    vorn_register_command_prio(n, record, nullptr, nullptr, 50);
  (void)vorn_env_set("root", "hd0,gpt1");
  return 0;
}

// A little more than the largest snippet read, so that the refusal is reached.
VORN_FUZZ_TARGET((64 << 10) + 16) {
  vorn_bls_entry *e = vorn_bls_parse((const char *)data, size, "/loader/entries/fuzz-1.0-1.conf");
  if (!e)
    return;
  check(e);
  vorn_bls_entry_free(e);
}
