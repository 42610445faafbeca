// SPDX-License-Identifier: GPL-3.0-or-later
// Finding a device by a file on it ("findbyfile"): the exported search and the
// plain command `search.file`. A device matches when the file opens there;
// file names compare exactly.
#include <vorn/module.h>
#include <vorn/mod/search.h>

#include "commands/findby.h"

namespace {

bool same_file(const char *a, const char *b) { return vorn_strcmp(a, b) == 0; }

bool test_file(const char *name, const char *key) {
  vorn::heap_ptr<char> full(vorn_xasprintf("(%s)%s", name, key));
  if (!full)
    return false;
  // Opened as stored: finding the file is the point, not its contents.
  vorn::unique_file file(
      vorn_file_open(full.get(), VORN_FILE_TYPE_FS_SEARCH | VORN_FILE_TYPE_NO_DECOMPRESS));
  return (bool)file;
}

const findby_kind kind = {
    // The file opens on the device.
    .test = test_file,
    // Exact.
    .same_key = same_file,
};

vorn_err_t cmd_search_file(vorn_command_t, int argc, char **argv) {
  return findby_command(kind, argc, argv);
}

vorn_command_t cmd;

}  // namespace

// Searches devices by a file on them.
vorn_err_t vorn_findbyfile(const char *key, const char *var, int no_floppy,
                           const char *const *hints, int nhints) {
  return findby(kind, key, var, no_floppy, hints, nhints);
}

VORN_MOD_INIT(findbyfile) {
  cmd = vorn_register_command(
      "search.file", cmd_search_file, N_("NAME [VARIABLE] [HINTS]"),
      N_("Search devices by file. If VARIABLE is specified, the first device found is set to a "
         "variable."));
}

VORN_MOD_FINI(findbyfile) {
  if (cmd)
    vorn_unregister_command(cmd);
  cmd = nullptr;
  cache_clear();
}
