// SPDX-License-Identifier: GPL-3.0-or-later
// Finding a device by its filesystem's UUID or label, or by a file on it
// (modules findbyuuid, findbylabel, findbyfile; the `search` command uses them).
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>

// Each looks for devices matching key: hints (device names; one ending in ","
// also stands for its partitions) are tried first, then every device. With var
// the first match is stored in that variable and the search stops there;
// without, every match is printed as " NAME". no_floppy skips floppy drives.
// No match: VORN_ERR_FILE_NOT_FOUND, "no such device: KEY".
VORN_API vorn_err_t vorn_findbyuuid(const char *key, const char *var, int no_floppy,
                                    const char *const *hints, int nhints);
VORN_API vorn_err_t vorn_findbylabel(const char *key, const char *var, int no_floppy,
                                     const char *const *hints, int nhints);
VORN_API vorn_err_t vorn_findbyfile(const char *key, const char *var, int no_floppy,
                                    const char *const *hints, int nhints);
