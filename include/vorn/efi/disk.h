// SPDX-License-Identifier: GPL-3.0-or-later
// The firmware block-device driver "efidisk".
#pragma once

#include <vorn/types.h>
#include <vorn/disk.h>
#include <vorn/efi/api.h>

// Owned device name ("hd0,gpt1") of a firmware handle, or null.
VORN_API char *vorn_efidisk_get_device_name(vorn_efi_handle_t handle);
// The firmware handle behind an open efidisk disk (or its partition), or null.
VORN_API vorn_efi_handle_t vorn_efidisk_get_device_handle(vorn_disk_t disk);
