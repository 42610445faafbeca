// SPDX-License-Identifier: GPL-3.0-or-later
// Finding a device by its filesystem's UUID ("findbyuuid"): the exported
// search and the plain command `search.fs_uuid`. UUIDs compare without regard
// to ASCII case, as tools print them either way.
#include <vorn/module.h>
#include <vorn/mod/search.h>

#include "commands/findby.h"

namespace {

bool same_uuid(const char *a, const char *b) { return vorn_strcasecmp(a, b) == 0; }

bool test_uuid(const char *name, const char *key) {
  vorn::unique_device dev;
  vorn_fs_t fs = probe_fs(name, &dev);
  if (!fs || !fs->fs_uuid)
    return false;
  char *raw = nullptr;
  if (fs->fs_uuid(dev.get(), &raw) != VORN_ERR_NONE) {
    vorn_free(raw);
    return false;
  }
  vorn::heap_ptr<char> uuid(raw);
  return uuid && same_uuid(uuid.get(), key);
}

const findby_kind kind = {
    // The device's filesystem reports this UUID.
    .test = test_uuid,
    // Case-insensitive.
    .same_key = same_uuid,
};

vorn_err_t cmd_search_uuid(vorn_command_t, int argc, char **argv) {
  return findby_command(kind, argc, argv);
}

vorn_command_t cmd;

}  // namespace

// Searches devices by filesystem UUID.
vorn_err_t vorn_findbyuuid(const char *key, const char *var, int no_floppy,
                           const char *const *hints, int nhints) {
  return findby(kind, key, var, no_floppy, hints, nhints);
}

VORN_MOD_INIT(findbyuuid) {
  cmd = vorn_register_command(
      "search.fs_uuid", cmd_search_uuid, N_("NAME [VARIABLE] [HINTS]"),
      N_("Search devices by UUID. If VARIABLE is specified, the first device found is set to a "
         "variable."));
}

VORN_MOD_FINI(findbyuuid) {
  if (cmd)
    vorn_unregister_command(cmd);
  cmd = nullptr;
  cache_clear();
}
