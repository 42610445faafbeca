// SPDX-License-Identifier: GPL-3.0-or-later
// The commands built into the kernel, so that the rescue shell can inspect
// variables and devices and load modules by itself: set, unset, ls, insmod.

#include <vorn/command.h>
#include <vorn/cxx/storage.h>
#include <vorn/device.h>
#include <vorn/dl.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/term.h>
#include "kern/kern.h"

namespace {

// set [NAME=VALUE]: lists the variables, or sets one.
vorn_err_t cmd_set(vorn_command_t cmd, int argc, char **argv) {
  (void)cmd;
  if (argc < 1) {
    vorn_env_var_t var;
    FOR_SORTED_ENV(var) {
      // A read hook may have no value to give (the network's defaults before
      // any interface is up): that is an empty value, not "(null)".
      const char *value = vorn_env_get(var->name);
      vorn_printf("%s=%s\n", var->name, value ? value : "");
    }
    return VORN_ERR_NONE;
  }

  const char *eq = vorn_strchr(argv[0], '=');
  if (!eq)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("not an assignment"));
  char *name = vorn_strndup(argv[0], (vorn_size_t)(eq - argv[0]));
  if (!name)
    return vorn_errno;
  // A write hook that refuses the value leaves its error, which is returned.
  vorn_err_t err = vorn_env_set(name, eq + 1);
  vorn_free(name);
  return err;
}

// unset NAME
vorn_err_t cmd_unset(vorn_command_t cmd, int argc, char **argv) {
  (void)cmd;
  if (argc < 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("one argument expected"));
  vorn_env_unset(argv[0]);
  return VORN_ERR_NONE;
}

int print_device_name(const char *name, void *data) {
  (void)data;
  vorn_printf("(%s) ", name);
  return 0;
}

int print_dir_entry(const char *filename, const struct vorn_dirhook_info *info, void *data) {
  (void)data;
  vorn_printf("%s%s ", filename, info->dir ? "/" : "");
  return 0;
}

// ls [ARG]: the devices, a device's filesystem, or a directory.
vorn_err_t cmd_ls(vorn_command_t cmd, int argc, char **argv) {
  (void)cmd;
  if (argc < 1) {
    vorn_device_iterate(print_device_name, nullptr);
    vorn_xputs("\n");
    vorn_refresh();
    return VORN_ERR_NONE;
  }

  const char *arg = argv[0];
  vorn::heap_ptr<char> device_name(vorn_file_get_device_name(arg));
  // A name that has a device part but gave none back failed to parse.
  if (!device_name && arg[0] == '(')
    return vorn_errno;
  vorn::unique_device dev(vorn_device_open(device_name.get()));
  if (!dev)
    return vorn_errno;

  vorn_fs_t fs = vorn_fs_probe(dev.get());
  const char *path = vorn_strchr(arg, ')');
  path = path ? path + 1 : arg;

  if (!*path && !device_name) {
    vorn_set_error(VORN_ERR_BAD_ARGUMENT, N_("invalid argument"));
  } else if (!*path) {
    if (vorn_errno == VORN_ERR_UNKNOWN_FS)
      vorn_errno = VORN_ERR_NONE;
    vorn_printf("(%s): Filesystem is %s.\n", device_name.get(), fs ? fs->name : "unknown");
  } else if (fs) {
    // A listing that fails part-way leaves its error set: the command's result.
    (void)fs->fs_dir(dev.get(), path, print_dir_entry, nullptr);
    vorn_xputs("\n");
    vorn_refresh();
  }
  return vorn_errno;
}

// insmod MODULE: a path ("/", "+" or "(" first) or a module name.
vorn_err_t cmd_insmod(vorn_command_t cmd, int argc, char **argv) {
  (void)cmd;
  if (argc < 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("one argument expected"));

  vorn_dl_t mod;
  char c = argv[0][0];
  if (c == '/' || c == '+' || c == '(')
    mod = vorn_dl_load_file(argv[0]);
  else
    mod = vorn_dl_load(argv[0]);
  if (mod)
    vorn_dl_ref(mod);
  // A failed load is reported, not swallowed. Under secure boot module files
  // are refused without an error of their own; the command still fails.
  if (!mod && vorn_errno == VORN_ERR_NONE)
    return vorn_error(VORN_ERR_ACCESS_DENIED, N_("secure boot forbids loading module from %s"),
                      argv[0]);
  return vorn_errno;
}

}  // namespace

// Registers set, unset, ls and insmod.
void vorn_register_core_commands(void) {
  vorn_command_t cmd = vorn_register_command("set", cmd_set, N_("[ENVVAR=VALUE]"),
                                             N_("Set an environment variable."));
  if (cmd)
    cmd->flags |= VORN_COMMAND_FLAG_EXTRACTOR;
  vorn_register_command("unset", cmd_unset, N_("ENVVAR"), N_("Remove an environment variable."));
  vorn_register_command("ls", cmd_ls, N_("[ARG]"), N_("List devices or files."));
  vorn_register_command("insmod", cmd_insmod, N_("MODULE"), N_("Insert a module."));
}
