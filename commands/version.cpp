// SPDX-License-Identifier: GPL-3.0-or-later
// version: the release, the platform and the compiler this build came from.

#include <vorn/command.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/module.h>

namespace {

const char release[] = "2.04";
// Set by distribution builds that package the loader; empty here.
const char package_version[] = "";
const char compiler[] = "GCC " __VERSION__;

vorn_err_t cmd_version(vorn_command_t, int argc, char **) {
  if (argc != 0)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("no arguments expected"));
  vorn_printf_(N_("QEL VORN  version %s\n"), release);
  vorn_printf_(N_("Platform %s-%s\n"), "x86_64", "efi");
  if (package_version[0])
    vorn_printf_(N_("Package version %s\n"), package_version);
  vorn_printf_(N_("Compiler version %s\n"), compiler);
  return VORN_ERR_NONE;
}

vorn_command_t cmd;

}  // namespace

VORN_MOD_INIT(version) {
  cmd = vorn_register_command("version", cmd_version, nullptr,
                              N_("Print version and build information."));
}

VORN_MOD_FINI(version) {
  if (cmd)
    vorn_unregister_command(cmd);
  cmd = nullptr;
}
