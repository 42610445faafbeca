// SPDX-License-Identifier: GPL-3.0-or-later
// Finding a device by its filesystem's label ("findbylabel"): the exported
// search and the plain command `search.fs_label`. Labels compare exactly.
#include <vorn/module.h>
#include <vorn/mod/search.h>

#include "commands/findby.h"

namespace {

bool same_label(const char *a, const char *b) { return vorn_strcmp(a, b) == 0; }

bool test_label(const char *name, const char *key) {
  vorn::unique_device dev;
  vorn_fs_t fs = probe_fs(name, &dev);
  if (!fs || !fs->fs_label)
    return false;
  char *raw = nullptr;
  if (fs->fs_label(dev.get(), &raw) != VORN_ERR_NONE) {
    vorn_free(raw);
    return false;
  }
  vorn::heap_ptr<char> label(raw);
  return label && same_label(label.get(), key);
}

const findby_kind kind = {
    // The device's filesystem has this label.
    .test = test_label,
    // Exact.
    .same_key = same_label,
};

vorn_err_t cmd_search_label(vorn_command_t, int argc, char **argv) {
  return findby_command(kind, argc, argv);
}

vorn_command_t cmd;

}  // namespace

// Searches devices by filesystem label.
vorn_err_t vorn_findbylabel(const char *key, const char *var, int no_floppy,
                            const char *const *hints, int nhints) {
  return findby(kind, key, var, no_floppy, hints, nhints);
}

VORN_MOD_INIT(findbylabel) {
  cmd = vorn_register_command(
      "search.fs_label", cmd_search_label, N_("NAME [VARIABLE] [HINTS]"),
      N_("Search devices by label. If VARIABLE is specified, the first device found is set to a "
         "variable."));
}

VORN_MOD_FINI(findbylabel) {
  if (cmd)
    vorn_unregister_command(cmd);
  cmd = nullptr;
  cache_clear();
}
