// SPDX-License-Identifier: GPL-3.0-or-later
// The autoload lists of normal mode (command.lst, fs.lst, crypto.lst,
// terminal.lst below "$prefix/x86_64-efi") and the lookup of a configuration
// file on a network boot server. Internal to the normal module.
#pragma once

#include <vorn/types.h>
#include <vorn/command.h>
#include <vorn/env.h>

// Each reader replaces its list from "%s/x86_64-efi/NAME.lst" for the prefix;
// an unset prefix or a missing file keeps the previous list. Errors are
// cleared.
void read_command_list(const char *prefix);
void read_fs_list(const char *prefix);
void read_crypto_list(const char *prefix);
void read_terminal_list(const char *prefix);

// The four lists and the message catalogue for prefix (null: keep them).
void normal_read_prefix_lists(const char *prefix);
// Registers the write hook on "prefix" that stores the new value and calls
// normal_read_prefix_lists with it; the driver calls this once, when normal
// mode starts not nested. normal_prefix_hook_fini removes the hook.
void normal_prefix_hook_init(void);
void normal_prefix_hook_fini(void);
// Unregisters every dynamic command and frees the lists (module unload).
void normal_autoload_fini(void);

// For a configuration directory on a TFTP device ("(tftp,...)..."): the
// best "vorn.cfg" variant the boot server has for this machine, as a heap
// string, or null (with VORN_ERR_FILE_NOT_FOUND when nothing was found).
char *normal_net_config_file(const char *dir);

// The real command behind a dynamic command: loads and references its module,
// unregisters the dynamic command and returns the command the module
// registered under that name (null with an error when there is none).
VORN_API vorn_command_t vorn_dyncmd_get_cmd(vorn_command_t cmd);
