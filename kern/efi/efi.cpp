// SPDX-License-Identifier: GPL-3.0-or-later
// Firmware services as the kernel exports them: protocol lookup, variables,
// the secure-boot state and device paths (copy, compare, last node, file name;
// the text form is in devpath_print.cpp).
// Every walk over a path stops at a malformed node (see devpath.h).

#include <vorn/cxx/utf16.h>
#include <vorn/cxx/cpp.h>
#include <vorn/efi/efi.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include "kern/efi/devpath.h"

vorn_efi_handle_t vorn_efi_image_handle;
vorn_efi_system_table_t *vorn_efi_system_table;
void (*vorn_efi_net_config)(vorn_efi_handle_t hnd, char **device, char **path);

using namespace vorn::devpath;

namespace {

vorn_efi_guid_t loaded_image_guid = VORN_EFI_LOADED_IMAGE_GUID;
vorn_efi_guid_t device_path_guid = VORN_EFI_DEVICE_PATH_GUID;
vorn_efi_guid_t console_control_guid = VORN_EFI_CONSOLE_CONTROL_GUID;
const vorn_efi_guid_t global_variable_guid = VORN_EFI_GLOBAL_VARIABLE_GUID;

// ---- Text conversion ----

// UTF-8 to a NUL-terminated UTF-16 heap string (the firmware's UCS-2 names).
// Malformed sequences become '?'; code points above the BMP become surrogate
// pairs, so the result never has more code units than the input has bytes.
vorn_efi_char16_t *utf8_to_ucs2(const char *s) {
  vorn_size_t len = vorn_strlen(s), units;
  if (!vorn::add_ok(len, (vorn_size_t)1, &units) ||
      !vorn::mul_ok(units, (vorn_size_t)sizeof(vorn_efi_char16_t), &units)) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return nullptr;
  }
  vorn_efi_char16_t *out = (vorn_efi_char16_t *)vorn_malloc(units);
  if (!out) return nullptr;
  const uint8_t *p = (const uint8_t *)s, *end = p + len;
  vorn_efi_char16_t *o = out;
  while (p < end) {
    uint32_t c = *p;
    unsigned n;
    if (c < 0x80)
      n = 0;
    else if ((c & 0xe0) == 0xc0)
      n = 1, c &= 0x1f;
    else if ((c & 0xf0) == 0xe0)
      n = 2, c &= 0x0f;
    else if ((c & 0xf8) == 0xf0)
      n = 3, c &= 0x07;
    else {
      *o++ = '?';
      p++;
      continue;
    }
    if ((vorn_size_t)(end - p) <= n) {
      *o++ = '?';
      break;
    }
    bool ok = true;
    for (unsigned i = 1; i <= n; i++) {
      if ((p[i] & 0xc0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (p[i] & 0x3f);
    }
    if (!ok || c > 0x10ffff || (c >= 0xd800 && c < 0xe000)) {
      *o++ = '?';
      p++;
      continue;
    }
    p += n + 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      *o++ = (vorn_efi_char16_t)(0xd800 | (c >> 10));
      *o++ = (vorn_efi_char16_t)(0xdc00 | (c & 0x3ff));
    } else {
      *o++ = (vorn_efi_char16_t)c;
    }
  }
  *o = 0;
  return out;
}

}  // namespace

// ---- Protocols and handles ----

// Boot-services LocateProtocol; the interface or null.
void *vorn_efi_locate_protocol(vorn_efi_guid_t *protocol, void *registration) {
  void *interface = nullptr;
  vorn_efi_status_t status =
      vorn_efi_call(vorn_efi_bs()->locate_protocol, protocol, registration, &interface);
  if (status != VORN_EFI_SUCCESS) return nullptr;
  return interface;
}

// Boot-services LocateHandle into a heap array, retried once with the size the
// firmware asks for.
vorn_efi_handle_t *vorn_efi_locate_handle(vorn_efi_locate_search_type_t search_type,
                                          vorn_efi_guid_t *protocol, void *search_key,
                                          vorn_efi_uintn_t *num_handles) {
  if (num_handles) *num_handles = 0;
  vorn_efi_uintn_t buffer_size = 8 * sizeof(vorn_efi_handle_t);
  vorn_efi_handle_t *buffer = (vorn_efi_handle_t *)vorn_malloc(buffer_size);
  if (!buffer) return nullptr;
  vorn_efi_status_t status = vorn_efi_call(vorn_efi_bs()->locate_handle, search_type, protocol,
                                           search_key, &buffer_size, buffer);
  if (status == VORN_EFI_BUFFER_TOO_SMALL) {
    vorn_free(buffer);
    if (buffer_size == 0) return nullptr;
    buffer = (vorn_efi_handle_t *)vorn_malloc(buffer_size);
    if (!buffer) return nullptr;
    status = vorn_efi_call(vorn_efi_bs()->locate_handle, search_type, protocol, search_key,
                           &buffer_size, buffer);
  }
  if (status != VORN_EFI_SUCCESS) {
    vorn_free(buffer);
    return nullptr;
  }
  if (num_handles) *num_handles = buffer_size / sizeof(vorn_efi_handle_t);
  return buffer;
}

// Boot-services OpenProtocol with the kernel as agent and no controller.
void *vorn_efi_open_protocol(vorn_efi_handle_t handle, vorn_efi_guid_t *protocol,
                             uint32_t attributes) {
  void *interface = nullptr;
  vorn_efi_status_t status = vorn_efi_call(vorn_efi_bs()->open_protocol, handle, protocol,
                                           &interface, vorn_efi_image_handle, nullptr, attributes);
  if (status != VORN_EFI_SUCCESS) return nullptr;
  return interface;
}

// The loaded-image protocol of an image handle, or null.
vorn_efi_loaded_image_t *vorn_efi_get_loaded_image(vorn_efi_handle_t image_handle) {
  return (vorn_efi_loaded_image_t *)vorn_efi_open_protocol(image_handle, &loaded_image_guid,
                                                           VORN_EFI_OPEN_PROTOCOL_GET_PROTOCOL);
}

// The device path of a handle, or null.
vorn_efi_device_path_t *vorn_efi_get_device_path(vorn_efi_handle_t handle) {
  return (vorn_efi_device_path_t *)vorn_efi_open_protocol(handle, &device_path_guid,
                                                          VORN_EFI_OPEN_PROTOCOL_GET_PROTOCOL);
}

// Boot-services Stall.
vorn_efi_status_t vorn_efi_stall(vorn_efi_uintn_t microseconds) {
  return vorn_efi_call(vorn_efi_bs()->stall, microseconds);
}

// Switches the console-control screen mode when that protocol exists.
int vorn_efi_set_text_mode(int on) {
  auto *control = (struct vorn_efi_console_control_protocol *)vorn_efi_locate_protocol(
      &console_control_guid, nullptr);
  if (!control) return 1;
  vorn_efi_screen_mode_t mode = VORN_EFI_SCREEN_TEXT;
  vorn_efi_screen_mode_t wanted = on ? VORN_EFI_SCREEN_TEXT : VORN_EFI_SCREEN_GRAPHICS;
  if (vorn_efi_call(control->get_mode, control, &mode, nullptr, nullptr) != VORN_EFI_SUCCESS)
    return 0;
  if (mode == wanted) return 1;
  return vorn_efi_call(control->set_mode, control, wanted) == VORN_EFI_SUCCESS;
}

// ---- Variables ----

// Reads a firmware variable. Failures return null and leave the error state as
// it was: callers treat a missing or unreadable variable alike.
void *vorn_efi_get_variable(const char *var, const vorn_efi_guid_t *guid,
                            vorn_size_t *datasize_out) {
  vorn::error_guard keep_errors;
  *datasize_out = 0;
  vorn::heap_ptr<vorn_efi_char16_t> name(utf8_to_ucs2(var));
  if (!name) return nullptr;
  vorn_efi_uintn_t size = 0;
  vorn_efi_status_t status =
      vorn_efi_call(vorn_efi_rs()->get_variable, name.get(), guid, nullptr, &size, nullptr);
  if (status != VORN_EFI_BUFFER_TOO_SMALL || size == 0) return nullptr;
  vorn::heap_ptr<uint8_t> data((uint8_t *)vorn_malloc(size));
  if (!data) return nullptr;
  status = vorn_efi_call(vorn_efi_rs()->get_variable, name.get(), guid, nullptr, &size, data.get());
  if (status != VORN_EFI_SUCCESS) return nullptr;
  *datasize_out = size;
  return data.release();
}

// Writes (or, with size 0, deletes) a non-volatile firmware variable.
vorn_err_t vorn_efi_set_variable(const char *var, const vorn_efi_guid_t *guid, void *data,
                                 vorn_size_t datasize) {
  vorn::heap_ptr<vorn_efi_char16_t> name(utf8_to_ucs2(var));
  if (!name) return vorn_errno;
  uint32_t attributes = VORN_EFI_VARIABLE_NON_VOLATILE | VORN_EFI_VARIABLE_BOOTSERVICE_ACCESS |
                        VORN_EFI_VARIABLE_RUNTIME_ACCESS;
  vorn_efi_status_t status =
      vorn_efi_call(vorn_efi_rs()->set_variable, name.get(), guid, attributes, datasize, data);
  // Deleting a variable that does not exist is not a failure.
  if (status == VORN_EFI_SUCCESS || (status == VORN_EFI_NOT_FOUND && datasize == 0))
    return VORN_ERR_NONE;
  return vorn_error(VORN_ERR_IO, N_("could not set EFI variable `%s'"), var);
}

// Runtime-services SetVirtualAddressMap.
vorn_err_t vorn_efi_set_virtual_address_map(vorn_efi_uintn_t memory_map_size,
                                            vorn_efi_uintn_t descriptor_size,
                                            uint32_t descriptor_version,
                                            struct vorn_efi_memory_descriptor *virtual_map) {
  vorn_efi_status_t status = vorn_efi_call(vorn_efi_rs()->set_virtual_address_map, memory_map_size,
                                           descriptor_size, descriptor_version, virtual_map);
  if (status != VORN_EFI_SUCCESS)
    return vorn_error(VORN_ERR_IO, N_("set_virtual_address_map failed"));
  return VORN_ERR_NONE;
}

// Secure boot is on when "SecureBoot" is a non-zero byte and "SetupMode" a
// zero byte; a variable of any other size counts as absent.
int vorn_efi_secure_boot(void) {
  vorn_size_t size;
  vorn::heap_ptr<uint8_t> secure_boot(
      (uint8_t *)vorn_efi_get_variable("SecureBoot", &global_variable_guid, &size));
  if (!secure_boot || size != 1) {
    vorn_dprintf("secureboot", "No SecureBoot variable\n");
    return 0;
  }
  vorn_dprintf("secureboot", "SecureBoot: %d\n", *secure_boot);
  vorn::heap_ptr<uint8_t> setup_mode(
      (uint8_t *)vorn_efi_get_variable("SetupMode", &global_variable_guid, &size));
  if (!setup_mode || size != 1) {
    vorn_dprintf("secureboot", "No SetupMode variable\n");
    return 0;
  }
  vorn_dprintf("secureboot", "SetupMode: %d\n", *setup_mode);
  return *secure_boot != 0 && *setup_mode == 0;
}

// ---- Device paths ----

// The last node before the end of the path, or null when there is none.
vorn_efi_device_path_t *vorn_efi_find_last_device_path(const vorn_efi_device_path_t *dp) {
  const vorn_efi_device_path_t *last = nullptr;
  for (; dp && !node_malformed(dp) && !VORN_EFI_END_ENTIRE_DEVICE_PATH(dp); dp = node_next(dp))
    last = dp;
  return (vorn_efi_device_path_t *)last;
}

// Heap copy of a path up to and including its end node. The copy of a
// malformed path stops before the bad node and gets an end node of its own.
vorn_efi_device_path_t *vorn_efi_duplicate_device_path(const vorn_efi_device_path_t *dp) {
  if (!dp) return nullptr;
  vorn_size_t size = 0;
  const vorn_efi_device_path_t *p;
  for (p = dp; !node_malformed(p); p = node_next(p)) {
    size += node_length(p);
    if (VORN_EFI_END_ENTIRE_DEVICE_PATH(p)) break;
  }
  bool terminated = !node_malformed(p);
  vorn_size_t total = size + (terminated ? 0 : 4);
  uint8_t *copy = (uint8_t *)vorn_malloc(total);
  if (!copy) return nullptr;
  vorn_memmove(copy, dp, size);
  if (!terminated) {
    copy[size] = VORN_EFI_END_DEVICE_PATH_TYPE;
    copy[size + 1] = VORN_EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE;
    copy[size + 2] = 4;
    copy[size + 3] = 0;
  }
  return (vorn_efi_device_path_t *)copy;
}

// 0 when both paths are equal node for node; 1 when either is null; otherwise
// the difference of the first differing type, subtype, length or node bytes.
int vorn_efi_compare_device_paths(const vorn_efi_device_path_t *dp1,
                                  const vorn_efi_device_path_t *dp2) {
  if (!dp1 || !dp2) return 1;
  for (;;) {
    int diff = VORN_EFI_DEVICE_PATH_TYPE(dp1) - VORN_EFI_DEVICE_PATH_TYPE(dp2);
    if (diff) return diff;
    diff = dp1->subtype - dp2->subtype;
    if (diff) return diff;
    uint16_t len = node_length(dp1);
    diff = (int)len - (int)node_length(dp2);
    if (diff) return diff;
    // Both paths end in the same malformed node: equal up to where they end.
    if (len < 4) return 0;
    diff = vorn_memcmp(dp1, dp2, len);
    if (diff) return diff;
    if (VORN_EFI_END_ENTIRE_DEVICE_PATH(dp1)) return 0;
    dp1 = node_next(dp1);
    dp2 = node_next(dp2);
  }
}

// "/dir/file" from every file-path node, separators collapsed to single "/".
char *vorn_efi_get_filename(vorn_efi_device_path_t *dp) {
  if (!dp) return nullptr;
  vorn_size_t size = 1;
  bool found = false;
  const vorn_efi_device_path_t *p;
  for (p = dp; !node_malformed(p) && !VORN_EFI_END_ENTIRE_DEVICE_PATH(p); p = node_next(p)) {
    if (!node_is_file(p)) continue;
    const uint8_t *name;
    vorn_size_t n = file_node_units(p, &name);
    // At most 32 KiB units per node; the sum is checked all the same.
    if (!vorn::add_ok(size, 1 + n * utf8_per_unit, &size)) {
      vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
      return nullptr;
    }
    found = true;
  }
  if (!found) return nullptr;
  char *out = (char *)vorn_malloc(size);
  if (!out) return nullptr;
  char *o = out;
  for (p = dp; !node_malformed(p) && !VORN_EFI_END_ENTIRE_DEVICE_PATH(p); p = node_next(p)) {
    if (!node_is_file(p)) continue;
    const uint8_t *name;
    vorn_size_t n = file_node_units(p, &name);
    *o++ = '/';
    o = ucs2_to_utf8(o, name, n);
  }
  *o = '\0';
  // Collapse runs of "/" and "\" into one "/".
  char *r = out, *w = out;
  while (*r) {
    if (*r == '/' || *r == '\\') {
      while (*r == '/' || *r == '\\') r++;
      *w++ = '/';
    } else {
      *w++ = *r++;
    }
  }
  *w = '\0';
  return out;
}
