// SPDX-License-Identifier: GPL-3.0-or-later
// Platform start-up and the ways out: image sections, machine initialisation,
// firmware-stored variables, the boot location, exit and reboot.

#include <kern/kern.h>
#include <vorn/cxx/cpp.h>
#include <vorn/efi/disk.h>
#include <vorn/efi/efi.h>
#include <vorn/env.h>
#include <vorn/envblk.h>
#include <vorn/kernel.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

vorn_addr_t vorn_modbase;

namespace {

// The PE header sits at a fixed offset from the image base (the image tool
// writes it there); the section table follows the optional header.
const vorn_size_t pe_header_offset = 0x80;
const vorn_size_t pe_section_count_offset = pe_header_offset + 6;
const vorn_size_t pe_optional_size_offset = pe_header_offset + 20;
const vorn_size_t pe_section_table_offset = pe_header_offset + 24;
const vorn_size_t pe_section_entry_size = 40;
const vorn_size_t pe_section_va_offset = 12;

// The 8-byte name field of a section entry as a string: NUL-padded, not
// terminated when all 8 bytes are used.
bool section_name_is(const uint8_t *field, const char *name) {
  vorn_size_t i;
  for (i = 0; i < 8 && field[i]; i++)
    if (name[i] != (char)field[i]) return false;
  return name[i] == '\0';
}

const vorn_efi_guid_t vorn_variable_guid = VORN_EFI_VORN_VARIABLE_GUID;

// Variables that decide who may use the loader and whether files must be
// signed. The firmware variable is writable by the running operating system,
// so it must not preset any of them: an empty "superusers" alone would lock
// the menu editor and the command line behind a login nobody can give.
const char *const protected_vars[] = {"superusers", "check_signatures"};

bool protected_var(const char *name) {
  for (const char *p : protected_vars)
    if (vorn_strcmp(name, p) == 0)
      return true;
  return false;
}

int import_env_var(const char *name, const char *value, void *data) {
  (void)data;
  if (protected_var(name))
    return 0;
  // The import is silent: a refused or failed assignment leaves that
  // variable as it was and the next one is still imported.
  (void)vorn_env_set(name, value);
  return 0;
}

}  // namespace

// Address of the section of that name inside the loaded kernel image, or null.
// Sections whose names do not begin with "." must begin with the module-image
// magic.
void *vorn_efi_section_addr(const char *section) {
  vorn_efi_loaded_image_t *image = vorn_efi_get_loaded_image(vorn_efi_image_handle);
  if (!image || !image->image_base) return nullptr;
  vorn::bytes img(image->image_base, image->image_size);
  const vorn::le16 *count = img.at<vorn::le16>(pe_section_count_offset);
  const vorn::le16 *optional_size = img.at<vorn::le16>(pe_optional_size_offset);
  if (!count || !optional_size) return nullptr;
  vorn_size_t table = pe_section_table_offset + optional_size->get();
  unsigned n = count->get(), i;
  const uint8_t *entry = nullptr;
  for (i = 0; i < n; i++) {
    vorn_size_t off = table + i * pe_section_entry_size;
    if (!img.has(off, pe_section_entry_size)) {
      i = n;
      break;
    }
    if (section_name_is(img.data() + off, section)) {
      entry = img.data() + off;
      break;
    }
  }
  if (!entry) {
    vorn_dprintf("sections", "section %d is last section; invalid.\n", i);
    return nullptr;
  }
  uint32_t va = ((const vorn::le32 *)(entry + pe_section_va_offset))->get();
  if (section[0] != '.') {
    const vorn::le32 *magic = img.at<vorn::le32>(va);
    uint32_t m = magic ? magic->get() : 0;
    if (m != VORN_MODULE_MAGIC) {
      vorn_dprintf("sections", "section %d has bad magic %08x, should be %08x\n", i, m,
                   VORN_MODULE_MAGIC);
      return nullptr;
    }
  }
  vorn_dprintf("sections", "returning section info for section %d: \"%s\"\n", i, section);
  return (uint8_t *)image->image_base + va;
}

// Imports the variables stored in the environment block of the firmware
// variable "VORN_ENV". A missing, short or malformed value is ignored without a
// message, and nothing is read outside the value. The variables that decide
// authentication and signature checking are never taken from it.
void vorn_efi_import_env(void) {
  vorn::error_guard keep_errors;
  vorn_size_t size;
  vorn::heap_ptr<char> data((char *)vorn_efi_get_variable("VORN_ENV", &vorn_variable_guid, &size));
  if (!data) return;
  // Only a value with the block's signature and something after it is a block.
  if (size <= VORN_ENVBLK_SIGNATURE_LEN ||
      vorn_memcmp(data.get(), VORN_ENVBLK_SIGNATURE, VORN_ENVBLK_SIGNATURE_LEN) != 0)
    return;
  struct vorn_envblk block = {data.get(), size};
  vorn_envblk_iterate(&block, nullptr, import_env_var);
}

// Platform initialisation, in the order the rest of the kernel relies on.
void vorn_machine_init(void) {
  vorn_modbase = (vorn_addr_t)vorn_efi_section_addr("mods");
  vorn_console_init();
  vorn_efi_mm_init();
  vorn_efi_call(vorn_efi_bs()->set_watchdog_timer, 0, 0, 0, nullptr);
  vorn_efi_import_env();

  // Where a debugger finds the kernel's sections.
  void *text = vorn_efi_section_addr(".text");
  if (text) {
    void *data = vorn_efi_section_addr(".data");
    if (data)
      vorn_qdprintf(
          "gdb", "add-symbol-file /usr/lib/debug/usr/lib/vorn/%s-%s/kernel.exec %p -s .data %p\n",
          "x86_64", "efi", text, data);
    else
      vorn_qdprintf("gdb", "add-symbol-file /usr/lib/debug/usr/lib/vorn/%s-%s/kernel.exec %p\n",
                    "x86_64", "efi", text);
  }

  vorn_efidisk_init();
  vorn_tsc_init();
}

// With VORN_LOADER_FLAG_NORETURN: releases the firmware disks, the console and
// every tracked page allocation, as the kernel leaves for good.
void vorn_machine_fini(int flags) {
  if (!(flags & VORN_LOADER_FLAG_NORETURN)) return;
  vorn_efidisk_fini();
  vorn_console_fini();
  vorn_efi_memory_fini();
}

// Returns to the firmware with EFI_SUCCESS for 0 and EFI_LOAD_ERROR otherwise.
void vorn_exit(int retval) {
  vorn_machine_fini(VORN_LOADER_FLAG_NORETURN);
  vorn_efi_call(vorn_efi_bs()->exit, vorn_efi_image_handle,
                retval == 0 ? VORN_EFI_SUCCESS : VORN_EFI_LOAD_ERROR, 0, nullptr);
  for (;;)
    ;
}

// Resets the machine (cold reset).
void vorn_reboot(void) {
  vorn_machine_fini(VORN_LOADER_FLAG_NORETURN);
  vorn_efi_call(vorn_efi_rs()->reset_system, VORN_EFI_RESET_COLD, 0, 0, nullptr);
  for (;;)
    ;
}

// The firmware device name and the directory of the kernel image: from the
// firmware disks, else from the network boot-location hook.
void vorn_machine_get_bootlocation(char **device, char **path) {
  *device = nullptr;
  *path = nullptr;
  vorn_efi_loaded_image_t *image = vorn_efi_get_loaded_image(vorn_efi_image_handle);
  if (!image) return;
  *device = vorn_efidisk_get_device_name(image->device_handle);
  if (!*device && vorn_efi_net_config) {
    vorn_efi_net_config(image->device_handle, device, path);
    return;
  }
  *path = vorn_efi_get_filename(image->file_path);
  if (*path) {
    char *slash = vorn_strrchr(*path, '/');
    if (slash) *slash = '\0';
  }
}
