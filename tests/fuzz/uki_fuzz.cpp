// SPDX-License-Identifier: GPL-3.0-or-later
// Unified kernel images: the input read as a PE image for its .osrel and
// .uname sections. Whatever it holds, an image that gives an entry has a
// title and its file name as id, and the entry's script runs chainloader on
// the image path, as one argument, and nothing else: a section that turned
// into script would show up as another command or a changed argument.
#include "fuzz/fuzz.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <vorn/command.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/menu.h>
#include <vorn/mod/script.h>

// The blsentries module's own interface.
extern "C" {
void vorn_bls_entry_free(struct vorn_bls_entry *entry);
char *vorn_bls_entry_script(const struct vorn_bls_entry *entry);
struct vorn_bls_entry *vorn_bls_uki_parse(const void *image, vorn_size_t size, const char *path);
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

// Commands the script might reach, every one recorded instead of run.
const char *const recorded[] = {"chainloader", "linux", "initrd", "insmod", "echo", "reboot",
                                "halt", "exit", "normal", "source", "configfile", "boot"};

// A path that the script language would read as more than text.
const char path[] = "(hd0,gpt1)/EFI/Linux/f';echo $root {x}.efi";

void fail(const char *what, const std::string &detail) {
  fprintf(stderr, "uki_fuzz: %s: %s\n", what, detail.c_str());
  abort();
}

void check(const vorn_bls_entry *e) {
  if (strcmp(e->id, "f';echo $root {x}.efi") != 0)
    fail("the id is not the file name", e->id);
  bool titled = false;
  for (int i = 0; i < e->nkeyvals; i++)
    if (strcmp(e->keyvals[i].key, "title") == 0)
      titled = true;
  if (!titled)
    fail("an entry without title", e->id);
  char *script = vorn_bls_entry_script(e);
  if (!script) {
    if (vorn_errno != VORN_ERR_OUT_OF_MEMORY)
      fail("no script for an image", e->id);
    return;
  }
  calls.clear();
  (void)vorn_script_execute_sourcecode(script);
  std::string text = script;
  vorn_free(script);
  if (calls != std::vector<words>{{"chainloader", path}})
    fail("the script is not chainloader on the image", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  for (const char *n : recorded)
    vorn_register_command_prio(n, record, nullptr, nullptr, 50);
  return 0;
}

// Headers, a section table and sections past a 64 KiB .osrel, so that the
// refusal of a larger one is reached.
VORN_FUZZ_TARGET(1 << 18) {
  vorn_bls_entry *e = vorn_bls_uki_parse(data, size, path);
  if (!e)
    return;
  check(e);
  vorn_bls_entry_free(e);
}
