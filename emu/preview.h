// SPDX-License-Identifier: GPL-3.0-or-later
// vorn-emu --preview: the installed configuration on this machine's own disks.
#pragma once

#include <string>

struct simfw_options;

struct emu_preview_options {
  bool enabled = false;
  std::string efi_directory;  // "": found from the mounts
  std::string id = "korvel";  // the installation's folder EFI/ID
  std::string prefix;         // "": the partition mounted at efi_directory
};

// Takes a preview option of vorn-emu at argv[*i]; true when it was one.
bool emu_preview_parse_option(const char *program, int argc, char **argv, int *i,
                              emu_preview_options *preview);
// The help text of the preview options ("" when there are none).
const char *emu_preview_usage(void);
// With the preview on: fills in the image, the disks (read-only) and whatever
// else the run needs; false with *error when it cannot be set up.
bool emu_preview_apply(const emu_preview_options &preview, simfw_options *opt,
                       std::string *image_path, std::string *error);
