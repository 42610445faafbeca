// SPDX-License-Identifier: GPL-3.0-or-later
// reboot and reset: restart the machine through the firmware.

#include <vorn/command.h>
#include <vorn/err.h>
#include <vorn/kernel.h>
#include <vorn/module.h>

namespace {

// Binds two command names to one handler that ignores its arguments. The handler has no return
// statement, so it relies on vorn_reboot not coming back.
vorn_err_t cmd_reboot(vorn_command_t, int, char **) { vorn_reboot(); }

// Each name keeps its own handle, so unloading can remove either one even if the other failed to
// register.
vorn_command_t cmd_reboot_rec;
vorn_command_t cmd_reset_rec;

}  // namespace

VORN_MOD_INIT(reboot) {
  cmd_reboot_rec = vorn_register_command("reboot", cmd_reboot, nullptr, N_("Reboot the computer."));
  cmd_reset_rec = vorn_register_command("reset", cmd_reboot, nullptr, N_("Reboot the computer."));
}

VORN_MOD_FINI(reboot) {
  if (cmd_reboot_rec)
    vorn_unregister_command(cmd_reboot_rec);
  if (cmd_reset_rec)
    vorn_unregister_command(cmd_reset_rec);
  cmd_reboot_rec = cmd_reset_rec = nullptr;
}
