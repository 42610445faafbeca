// SPDX-License-Identifier: GPL-3.0-or-later
// The main driver: from the firmware's call to normal mode or the rescue shell.
// It loads the modules embedded in the image, works out the prefix (the
// configuration directory) and the root device, and runs the embedded
// configuration.

#include <kern/kern.h>
#include <vorn/command.h>
#include <vorn/cxx/cpp.h>
#include <vorn/dl.h>
#include <vorn/env.h>
#include <vorn/kernel.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

char *vorn_kernel_embedded_config;

namespace {

// Platform directory that a firmware path may end in; the prefix is above it.
const char platform_dir[] = "x86_64-efi";
const vorn_size_t platform_dir_len = sizeof(platform_dir) - 1;

// "root" holds a device name; "(hd0)" is accepted and stored as "hd0".
char *root_write_hook(struct vorn_env_var *var, const char *val) {
  (void)var;
  vorn_size_t len = vorn_strlen(val);
  if (len >= 2 && val[0] == '(' && val[len - 1] == ')') return vorn_strndup(val + 1, len - 2);
  return vorn_strdup(val);
}

// Length of the disk part of a firmware device name: up to its first comma
// that is not escaped by a backslash, or all of it.
vorn_size_t disk_part_length(const char *device) {
  vorn_size_t i = 0;
  while (device[i]) {
    if (device[i] == '\\' && device[i + 1] == ',') {
      i += 2;
      continue;
    }
    if (device[i] == ',') break;
    i++;
  }
  return i;
}

}  // namespace

// Copies the first embedded configuration record into a NUL-terminated heap
// string (*config stays null without one).
vorn_err_t vorn_kernel_copy_embedded_config(char **config) {
  *config = nullptr;
  struct vorn_module_header *header;
  FOR_MODULE_RECORDS(header) {
    if (header->type != VORN_MODULE_CONFIG) continue;
    vorn_size_t len = header->size - sizeof(*header);
    char *copy = (char *)vorn_malloc(len + 1);
    if (!copy) return vorn_errno;
    vorn_memmove(copy, header + 1, len);
    copy[len] = '\0';
    *config = copy;
    return VORN_ERR_NONE;
  }
  return VORN_ERR_NONE;
}

// Copies the string of the last embedded prefix record (*prefix stays null
// without one). The copy stops at the end of the record even when the string
// has no terminating NUL there.
vorn_err_t vorn_kernel_prefix_record(char **prefix) {
  *prefix = nullptr;
  struct vorn_module_header *header, *last = nullptr;
  FOR_MODULE_RECORDS(header) {
    if (header->type == VORN_MODULE_PREFIX) last = header;
  }
  if (!last) return VORN_ERR_NONE;
  *prefix = vorn_strndup((const char *)(last + 1), last->size - sizeof(*last));
  return *prefix ? VORN_ERR_NONE : vorn_errno;
}

// "fw_path" for the firmware device and path: a relative path on an http
// device needs a "/" after the device.
char *vorn_kernel_make_fw_path(const char *device, const char *path) {
  const char *separator = (vorn_strncmp(device, "http", 4) == 0 && path[0] != '/') ? ")/" : ")";
  return vorn_xasprintf("(%s%s%s", device, separator, path);
}

// Chooses the prefix and the root device from the prefix record (record) and
// the firmware's device and path (fwdevice, fwpath); any of them may be null.
// A record "(dev)path" names its device; a device part that is empty or begins
// with "," names a partition of the firmware's disk. Without a device neither
// result is set.
vorn_err_t vorn_kernel_choose_prefix(const char *record, const char *fwdevice, const char *fwpath,
                                     char **prefix, char **root) {
  *prefix = nullptr;
  *root = nullptr;

  const char *device_part = nullptr;
  vorn_size_t device_len = 0;
  const char *path_part = record;
  if (record && record[0] == '(') {
    const char *close = vorn_strrchr(record, ')');
    if (close) {
      device_part = record + 1;
      device_len = (vorn_size_t)(close - device_part);
      path_part = close + 1;
    }
  }
  if (path_part && !path_part[0]) path_part = nullptr;

  vorn::heap_ptr<char> device;
  if (!device_part) {
    if (!fwdevice) return VORN_ERR_NONE;
    device.reset(vorn_strdup(fwdevice));
  } else if ((device_len == 0 || device_part[0] == ',') && fwdevice) {
    vorn_size_t disk_len = disk_part_length(fwdevice);
    device.reset((char *)vorn_malloc(disk_len + device_len + 1));
    if (device) {
      vorn_memmove(device.get(), fwdevice, disk_len);
      vorn_memmove(device.get() + disk_len, device_part, device_len);
      device[disk_len + device_len] = '\0';
    }
  } else {
    device.reset(vorn_strndup(device_part, device_len));
  }
  if (!device) return vorn_errno;

  vorn::heap_ptr<char> path;
  if (path_part) {
    path.reset(vorn_strdup(path_part));
    if (!path) return vorn_errno;
  } else if (fwpath) {
    vorn_size_t len = vorn_strlen(fwpath);
    while (len > 1 && fwpath[len - 1] == '/') len--;
    if (len >= platform_dir_len &&
        vorn_memcmp(fwpath + len - platform_dir_len, platform_dir, platform_dir_len) == 0)
      len -= platform_dir_len;
    path.reset(vorn_strndup(fwpath, len));
    if (!path) return vorn_errno;
  }

  *prefix = vorn_xasprintf("(%s)%s", device.get(), path ? path.get() : "");
  if (!*prefix) return vorn_errno;
  *root = device.release();
  return VORN_ERR_NONE;
}

// Installs the write hook of "root".
vorn_err_t vorn_kernel_register_root_hook(void) {
  return vorn_register_variable_hook("root", nullptr, root_write_hook);
}

// The main driver; never returns.
void vorn_main(void) {
  vorn_machine_init();

  if (vorn_kernel_copy_embedded_config(&vorn_kernel_embedded_config) != VORN_ERR_NONE)
    vorn_print_error();

  vorn_register_exported_symbols();

  // Embedded modules, in image order (each one's dependencies come first).
  struct vorn_module_header *header;
  FOR_MODULE_RECORDS(header) {
    if (header->type != VORN_MODULE_ELF) continue;
    vorn_dl_t mod = vorn_dl_load_core(header + 1, header->size - sizeof(*header));
    if (!mod) vorn_fatal("%s", vorn_errmsg);
    if (vorn_errno != VORN_ERR_NONE) vorn_print_error();
  }

  // Failures from here to the prefix leave their error pending (and a result
  // unset); it is printed once the prefix is chosen, and start-up goes on.
  char *record;
  (void)vorn_kernel_prefix_record(&record);

  (void)vorn_kernel_register_root_hook();

  char *fwdevice, *fwpath;
  vorn_machine_get_bootlocation(&fwdevice, &fwpath);
  if (fwdevice && fwpath) {
    vorn_dprintf("fw_path", "fwdevice:\"%s\" fwpath:\"%s\"\n", fwdevice, fwpath);
    char *fw_path = vorn_kernel_make_fw_path(fwdevice, fwpath);
    if (fw_path) {
      if (vorn_env_set("fw_path", fw_path) == VORN_ERR_NONE)
        (void)vorn_env_export("fw_path");  // an error stays pending, printed below
      vorn_dprintf("fw_path", "fw_path:\"%s\"\n", fw_path);
      vorn_free(fw_path);
    }
  }

  char *prefix, *root;
  (void)vorn_kernel_choose_prefix(record, fwdevice, fwpath, &prefix, &root);
  if (prefix) {
    // Without a prefix nothing more can be loaded; the error says why.
    if (vorn_env_set("prefix", prefix) == VORN_ERR_NONE)
      (void)vorn_env_set("root", root);  // an error stays pending, printed below
  }
  vorn_free(prefix);
  vorn_free(root);
  vorn_free(record);
  vorn_free(fwdevice);
  vorn_free(fwpath);

  vorn_print_error();
  // An export that fails (out of memory) leaves the variable local to the
  // rescue shell; its error is printed with the next ones.
  (void)vorn_env_export("root");
  // Exporting creates a variable; an unknown prefix must stay unset so that
  // loading modules by name says so.
  if (vorn_env_get("prefix")) (void)vorn_env_export("prefix");

  // The embedded records are not used after this point.
  vorn_modbase = 0;

  vorn_register_core_commands();

  // Each line's error is printed after the line; the result only repeats the last.
  if (vorn_kernel_embedded_config) (void)vorn_rescue_execute_text(vorn_kernel_embedded_config);

  vorn_dl_load("normal");
  vorn_print_error();
  vorn_errno = VORN_ERR_NONE;

  vorn_command_t cmd = vorn_command_find("normal");
  // Normal mode returns only when it gives up; its error stays pending and the
  // rescue shell prints it before the first prompt.
  if (cmd) (void)cmd->func(cmd, 0, nullptr);

  vorn_rescue_run();
}
