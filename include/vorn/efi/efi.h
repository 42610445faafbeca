// SPDX-License-Identifier: GPL-3.0-or-later
// Firmware services as the kernel exports them to modules.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/efi/api.h>

// Gives modules their route to the firmware: shared handles and state, a type-flexible call
// wrapper, and helpers for protocols, variables, device paths, pages and the memory map. A call
// usually starts from the system table, through vorn_efi_bs or vorn_efi_rs, which yield the
// service tables holding the function pointers. vorn_efi_call then turns each argument into a
// 64-bit word and passes the words to a fixed-size thunk, whose result comes back as the status.
// The system table pointer must therefore be set before either accessor runs, and boot services
// may be used only until they have ended.
VORN_API vorn_efi_handle_t vorn_efi_image_handle;
VORN_API vorn_efi_system_table_t *vorn_efi_system_table;
// 1 once boot services have ended.
VORN_API int vorn_efi_is_finished;
// Boot-location hook for network boots (firmware device handle, device out, path out).
VORN_API void (*vorn_efi_net_config)(vorn_efi_handle_t hnd, char **device, char **path);

// Call thunks: a firmware function pointer and that many arguments, converted
// to the firmware calling convention. Modules use them for every firmware call.
VORN_API uint64_t efi_wrap_0(void *func);
// The thunks take plain 64-bit words, so a direct caller has to cast pointers itself;
// vorn_efi_call does this through vorn_efi_arg.
VORN_API uint64_t efi_wrap_1(void *func, uint64_t a1);
VORN_API uint64_t efi_wrap_2(void *func, uint64_t a1, uint64_t a2);
VORN_API uint64_t efi_wrap_3(void *func, uint64_t a1, uint64_t a2, uint64_t a3);
VORN_API uint64_t efi_wrap_4(void *func, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4);
VORN_API uint64_t efi_wrap_5(void *func, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                             uint64_t a5);
VORN_API uint64_t efi_wrap_6(void *func, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                             uint64_t a5, uint64_t a6);
VORN_API uint64_t efi_wrap_7(void *func, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                             uint64_t a5, uint64_t a6, uint64_t a7);
// Also serves calls with 8 or 9 arguments, which have no thunk of their own; vorn_efi_call fills
// the unused places with zeros.
VORN_API uint64_t efi_wrap_10(void *func, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                              uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8, uint64_t a9,
                              uint64_t a10);

// vorn_efi_call(bs->stall, 1000): calls a firmware function through the thunk
// that matches its argument count.
template <typename T> static inline uint64_t vorn_efi_arg(T *p) { return (uint64_t)(uintptr_t)p; }
// Takes integers and enums; for pointers the more specialised T * template wins. Signed values are
// sign-extended: an int of -1 becomes 0xffffffffffffffff, while a uint32_t of 0xffffffff stays
// 0xffffffff.
template <typename T> static inline uint64_t vorn_efi_arg(T v) { return (uint64_t)v; }
// A literal nullptr has its own type, from which T * cannot be deduced, so it gets an exact
// overload that passes a zero word.
static inline uint64_t vorn_efi_arg(decltype(nullptr)) { return 0; }
// The argument count is known at compile time and picks the thunk: with bs->stall and 1000, n is
// 1, v[0] is 1000 and efi_wrap_1 is called.
template <typename F, typename... A> static inline vorn_efi_status_t vorn_efi_call(F fn, A... a) {
  // The cast drops the parameter list of fn, so the compiler checks neither the number nor the
  // types of the arguments against it; the caller must match the firmware prototype.
  void *f = (void *)fn;
  constexpr int n = sizeof...(A);
  // An array cannot have zero elements, so a call without arguments still gets one, which is never
  // read.
  uint64_t v[n > 0 ? n : 1] = {vorn_efi_arg(a)...};
  // Being constexpr, the chain instantiates only the matching branch, so v[6] is never compiled
  // for a call with fewer than seven arguments.
  if constexpr (n == 0)
    return efi_wrap_0(f);
  else if constexpr (n == 1)
    return efi_wrap_1(f, v[0]);
  else if constexpr (n == 2)
    return efi_wrap_2(f, v[0], v[1]);
  else if constexpr (n == 3)
    return efi_wrap_3(f, v[0], v[1], v[2]);
  else if constexpr (n == 4)
    return efi_wrap_4(f, v[0], v[1], v[2], v[3]);
  else if constexpr (n == 5)
    return efi_wrap_5(f, v[0], v[1], v[2], v[3], v[4]);
  else if constexpr (n == 6)
    return efi_wrap_6(f, v[0], v[1], v[2], v[3], v[4], v[5]);
  else if constexpr (n == 7)
    return efi_wrap_7(f, v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
  else {
    // Reached only for n of 8 or more; an eleventh argument stops the build here instead of being
    // dropped.
    static_assert(n <= 10, "too many firmware arguments");
    // Zeroed first so that the places past n hold a defined value: with n of 8, w[8] and w[9] stay
    // 0.
    uint64_t w[10] = {};
    for (int i = 0; i < n; i++)
      w[i] = v[i];
    return efi_wrap_10(f, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9]);
  }
}

// Reads the global on each call and does not check it for null. The result must not be used for
// calls once vorn_efi_is_finished is 1.
static inline struct vorn_efi_boot_services *vorn_efi_bs(void) {
  return vorn_efi_system_table->boot_services;
}
static inline struct vorn_efi_runtime_services *vorn_efi_rs(void) {
  return vorn_efi_system_table->runtime_services;
}

// Protocols and handles.
VORN_API void *vorn_efi_locate_protocol(vorn_efi_guid_t *protocol, void *registration);
// Heap array of handles (caller frees); count in *num_handles; null on failure.
VORN_API vorn_efi_handle_t *vorn_efi_locate_handle(vorn_efi_locate_search_type_t search_type,
                                                   vorn_efi_guid_t *protocol, void *search_key,
                                                   vorn_efi_uintn_t *num_handles);
VORN_API void *vorn_efi_open_protocol(vorn_efi_handle_t handle, vorn_efi_guid_t *protocol,
                                      uint32_t attributes);
VORN_API vorn_efi_loaded_image_t *vorn_efi_get_loaded_image(vorn_efi_handle_t image_handle);
VORN_API vorn_efi_device_path_t *vorn_efi_get_device_path(vorn_efi_handle_t handle);
VORN_API vorn_efi_status_t vorn_efi_stall(vorn_efi_uintn_t microseconds);
// 1 on success.
VORN_API int vorn_efi_set_text_mode(int on);

// Variables: data (caller frees) and its size, or null.
VORN_API void *vorn_efi_get_variable(const char *var, const vorn_efi_guid_t *guid,
                                     vorn_size_t *datasize_out);
VORN_API vorn_err_t vorn_efi_set_variable(const char *var, const vorn_efi_guid_t *guid, void *data,
                                          vorn_size_t datasize);
// descriptor_size is the stride between map entries and can exceed the size of the structure, so
// entries must be stepped by it, not by array indexing.
VORN_API vorn_err_t vorn_efi_set_virtual_address_map(vorn_efi_uintn_t memory_map_size,
                                                     vorn_efi_uintn_t descriptor_size,
                                                     uint32_t descriptor_version,
                                                     struct vorn_efi_memory_descriptor *virtual_map);
// 1 when firmware secure boot is on (SecureBoot set and not in setup mode).
VORN_API int vorn_efi_secure_boot(void);

// Device paths.
VORN_API vorn_efi_device_path_t *vorn_efi_find_last_device_path(const vorn_efi_device_path_t *dp);
VORN_API vorn_efi_device_path_t *vorn_efi_duplicate_device_path(const vorn_efi_device_path_t *dp);
VORN_API int vorn_efi_compare_device_paths(const vorn_efi_device_path_t *dp1,
                                           const vorn_efi_device_path_t *dp2);
// "/dir/file" from the file-path nodes; heap string or null.
VORN_API char *vorn_efi_get_filename(vorn_efi_device_path_t *dp);
VORN_API void vorn_efi_print_device_path(vorn_efi_device_path_t *dp);

// Firmware pages (physical = virtual); 0 on failure.
VORN_API void *vorn_efi_allocate_pages_real(vorn_efi_physical_address_t address,
                                            vorn_efi_uintn_t pages,
                                            vorn_efi_allocate_type_t alloctype,
                                            vorn_efi_memory_type_t memtype);
VORN_API void *vorn_efi_allocate_fixed(vorn_efi_physical_address_t address, vorn_efi_uintn_t pages);
VORN_API void *vorn_efi_allocate_any_pages(vorn_efi_uintn_t pages);
VORN_API void *vorn_efi_allocate_pages_max(vorn_efi_physical_address_t max, vorn_efi_uintn_t pages);
// Takes a count of 4 KiB pages, not bytes: 8192 bytes are 2 pages.
VORN_API void vorn_efi_free_pages(vorn_efi_physical_address_t address, vorn_efi_uintn_t pages);
// 1 success, 0 buffer too small (needed size stored), -1 other failure.
VORN_API int vorn_efi_get_memory_map(vorn_efi_uintn_t *memory_map_size,
                                     struct vorn_efi_memory_descriptor *memory_map,
                                     vorn_efi_uintn_t *map_key, vorn_efi_uintn_t *descriptor_size,
                                     uint32_t *descriptor_version);
VORN_API vorn_efi_uintn_t vorn_efi_find_mmap_size(void);
// The firmware ends boot services only for the key of the current memory map; an allocation made
// after the map was read can make that key stale.
VORN_API vorn_err_t vorn_efi_finish_boot_services(vorn_efi_uintn_t *outbuf_size, void *outbuf,
                                                  vorn_efi_uintn_t *map_key,
                                                  vorn_efi_uintn_t *efi_desc_size,
                                                  uint32_t *efi_desc_version);

// GUID comparison.
static inline int vorn_efi_guid_equal(const vorn_efi_guid_t *a, const vorn_efi_guid_t *b) {
  // Compares the stored bytes, so neither the field layout nor the alignment matters; both
  // pointers must refer to 16 readable bytes.
  const uint8_t *x = (const uint8_t *)a, *y = (const uint8_t *)b;
  for (int i = 0; i < 16; i++)
    if (x[i] != y[i])
      return 0;
  return 1;
}
