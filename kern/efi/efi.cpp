// SPDX-License-Identifier: GPL-3.0-or-later
// Firmware services as the kernel exports them: protocol lookup, variables,
// the secure-boot state and device paths (copy, compare, last node, file name,
// text form).
//
// Device paths come from the firmware and are walked node by node through their
// length fields. A node shorter than its own 4-byte header cannot be stepped
// over, so every walk treats such a node as the end of the path: a malformed
// path never loops and is never read past its last well-formed node.

#include <vorn/cxx/utf16.h>
#include <vorn/cxx/cpp.h>
#include <vorn/efi/efi.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

vorn_efi_handle_t vorn_efi_image_handle;
vorn_efi_system_table_t *vorn_efi_system_table;
void (*vorn_efi_net_config)(vorn_efi_handle_t hnd, char **device, char **path);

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

const vorn_size_t utf8_per_unit = vorn::utf8_per_utf16_unit;

// Appends the UTF-8 form of n little-endian UTF-16 code units at p (which may be
// unaligned). Unpaired surrogates become '?'. Returns the end of the output.
char *ucs2_to_utf8(char *out, const uint8_t *p, vorn_size_t n) {
  auto unit = [p](vorn_size_t i) { return p[2 * i] | (uint32_t)p[2 * i + 1] << 8; };
  return vorn::utf16_to_utf8(out, n, unit);
}

// ---- Device-path nodes ----

inline uint16_t node_length(const vorn_efi_device_path_t *dp) {
  return VORN_EFI_DEVICE_PATH_LENGTH(dp);
}

// A node that cannot be stepped over ends every walk.
inline bool node_malformed(const vorn_efi_device_path_t *dp) { return node_length(dp) < 4; }

inline const vorn_efi_device_path_t *node_next(const vorn_efi_device_path_t *dp) {
  return (const vorn_efi_device_path_t *)((const uint8_t *)dp + node_length(dp));
}

// True for a media file-path node.
inline bool node_is_file(const vorn_efi_device_path_t *dp) {
  return VORN_EFI_DEVICE_PATH_TYPE(dp) == VORN_EFI_MEDIA_DEVICE_PATH_TYPE &&
         dp->subtype == VORN_EFI_FILE_PATH_DEVICE_PATH_SUBTYPE;
}

// The UTF-16 code units of a file-path node's name, without trailing NULs.
vorn_size_t file_node_units(const vorn_efi_device_path_t *dp, const uint8_t **name) {
  const uint8_t *p = (const uint8_t *)dp + 4;
  vorn_size_t n = (node_length(dp) - 4) / 2;
  while (n > 0 && p[2 * n - 2] == 0 && p[2 * n - 1] == 0) n--;
  *name = p;
  return n;
}

// Fields of one node read through a bounds-checked view: a node too short for
// its kind reads as zeros past its end instead of reading beyond it.
struct node_fields {
  vorn::bytes b;
  explicit node_fields(const vorn_efi_device_path_t *dp) : b(dp, node_length(dp)) {}
  uint8_t u8(vorn_size_t off) const { return b[off]; }
  uint16_t u16(vorn_size_t off) const { return (uint16_t)(b[off] | b[off + 1] << 8); }
  uint32_t u32(vorn_size_t off) const { return u16(off) | (uint32_t)u16(off + 2) << 16; }
  unsigned long long u64(vorn_size_t off) const {
    return u32(off) | (unsigned long long)u32(off + 4) << 32;
  }
  // Big-endian 16-bit group, as IPv6 addresses are written.
  unsigned be16(vorn_size_t off) const { return (unsigned)(b[off] << 8 | b[off + 1]); }
  // Heap copy of the NUL-terminated string at off, cut at the end of the node;
  // *next is the offset after its NUL.
  char *str(vorn_size_t off, vorn_size_t *next = nullptr) const {
    vorn_size_t n = 0;
    while (off + n < b.size() && b[off + n]) n++;
    if (next) *next = off + n + 1;
    if (off >= b.size()) return vorn_strdup("");
    return vorn_strndup((const char *)b.data() + off, n);
  }
};

void print_guid(const node_fields &f, vorn_size_t off) {
  vorn_printf("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", f.u32(off), f.u16(off + 4),
              f.u16(off + 6), f.u8(off + 8), f.u8(off + 9), f.u8(off + 10), f.u8(off + 11),
              f.u8(off + 12), f.u8(off + 13), f.u8(off + 14), f.u8(off + 15));
}

void print_vendor(const char *kind, const node_fields &f) {
  vorn_size_t len = f.b.size() > 20 ? f.b.size() - 20 : 0;
  vorn_printf("/%sVendor(", kind);
  print_guid(f, 4);
  vorn_printf(")[%x: ", (unsigned)len);
  for (vorn_size_t i = 0; i < len; i++) vorn_printf("%02x ", f.u8(20 + i));
  vorn_printf("]");
}

// Prints "<head><text>)" and frees the heap text (null: memory ran out).
void print_owned(const char *head, char *text) {
  vorn_printf("%s%s)", head, text ? text : "(null)");
  vorn_free(text);
}

void print_ipv4(const node_fields &f, vorn_size_t off) {
  vorn_printf("%u.%u.%u.%u", f.u8(off), f.u8(off + 1), f.u8(off + 2), f.u8(off + 3));
}

void print_ipv6(const node_fields &f, vorn_size_t off) {
  vorn_printf("%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x", f.be16(off), f.be16(off + 2),
              f.be16(off + 4), f.be16(off + 6), f.be16(off + 8), f.be16(off + 10), f.be16(off + 12),
              f.be16(off + 14));
}

void print_hardware(const vorn_efi_device_path_t *dp, const node_fields &f) {
  switch (dp->subtype) {
    case VORN_EFI_PCI_DEVICE_PATH_SUBTYPE:
      vorn_printf("/PCI(%x,%x)", f.u8(4), f.u8(5));
      break;
    case VORN_EFI_PCCARD_DEVICE_PATH_SUBTYPE:
      vorn_printf("/PCCARD(%x)", f.u8(4));
      break;
    case VORN_EFI_MEMORY_MAPPED_DEVICE_PATH_SUBTYPE:
      vorn_printf("/MMap(%x,%llx,%llx)", f.u32(4), f.u64(8), f.u64(16));
      break;
    case VORN_EFI_VENDOR_DEVICE_PATH_SUBTYPE:
      print_vendor("Hardware", f);
      break;
    case VORN_EFI_CONTROLLER_DEVICE_PATH_SUBTYPE:
      vorn_printf("/Ctrl(%x)", f.u32(4));
      break;
    default:
      vorn_printf("/UnknownHW(%x)", dp->subtype);
      break;
  }
}

void print_acpi(const vorn_efi_device_path_t *dp, const node_fields &f) {
  switch (dp->subtype) {
    case VORN_EFI_ACPI_DEVICE_PATH_SUBTYPE:
      vorn_printf("/ACPI(%x,%x)", f.u32(4), f.u32(8));
      break;
    case VORN_EFI_EXPANDED_ACPI_DEVICE_PATH_SUBTYPE: {
      // HID, UID and CID as numbers, each replaced by its string when the
      // string that follows the numbers is not empty.
      vorn_size_t off = 16;
      vorn_printf("/ACPI(");
      for (int i = 0; i < 3; i++) {
        const char *sep = i < 2 ? "," : ")";
        char *s = f.str(off, &off);
        if (s && s[0])
          vorn_printf("%s%s", s, sep);
        else
          vorn_printf("%x%s", f.u32(4 + 4 * i), sep);
        vorn_free(s);
      }
      break;
    }
    default:
      vorn_printf("/UnknownACPI(%x)", dp->subtype);
      break;
  }
}

void print_messaging(const vorn_efi_device_path_t *dp, const node_fields &f) {
  switch (dp->subtype) {
    case VORN_EFI_ATAPI_DEVICE_PATH_SUBTYPE:
      vorn_printf("/ATAPI(%x,%x,%x)", f.u8(4), f.u8(5), f.u16(6));
      break;
    case VORN_EFI_SCSI_DEVICE_PATH_SUBTYPE:
      vorn_printf("/SCSI(%x,%x)", f.u16(4), f.u16(6));
      break;
    case VORN_EFI_FIBRE_CHANNEL_DEVICE_PATH_SUBTYPE:
      vorn_printf("/FibreChannel(%llx,%llx)", f.u64(8), f.u64(16));
      break;
    case VORN_EFI_1394_DEVICE_PATH_SUBTYPE:
      vorn_printf("/1394(%llx)", f.u64(8));
      break;
    case VORN_EFI_USB_DEVICE_PATH_SUBTYPE:
      vorn_printf("/USB(%x,%x)", f.u8(4), f.u8(5));
      break;
    case VORN_EFI_USB_CLASS_DEVICE_PATH_SUBTYPE:
      vorn_printf("/USBClass(%x,%x,%x,%x,%x)", f.u16(4), f.u16(6), f.u8(8), f.u8(9), f.u8(10));
      break;
    case VORN_EFI_I2O_DEVICE_PATH_SUBTYPE:
      vorn_printf("/I2O(%x)", f.u32(4));
      break;
    case VORN_EFI_MAC_ADDRESS_DEVICE_PATH_SUBTYPE:
      vorn_printf("/MacAddr(%02x:%02x:%02x:%02x:%02x:%02x,%x)", f.u8(4), f.u8(5), f.u8(6), f.u8(7),
                  f.u8(8), f.u8(9), f.u8(36));
      break;
    case VORN_EFI_IPV4_DEVICE_PATH_SUBTYPE:
      // Local and remote address, ports, protocol, static flag; the longer
      // form adds the gateway and the subnet mask.
      vorn_printf("/IPv4(");
      print_ipv4(f, 4);
      vorn_printf(",");
      print_ipv4(f, 8);
      vorn_printf(",%u,%u,%x,%x", f.u16(12), f.u16(14), f.u16(16), f.u8(18));
      if (f.b.size() >= 27) {
        vorn_printf(",");
        print_ipv4(f, 19);
        vorn_printf(",");
        print_ipv4(f, 23);
      }
      vorn_printf(")");
      break;
    case VORN_EFI_IPV6_DEVICE_PATH_SUBTYPE:
      // Local and remote address, ports, protocol, origin; the longer form
      // adds the prefix length and the gateway.
      vorn_printf("/IPv6(");
      print_ipv6(f, 4);
      vorn_printf(",");
      print_ipv6(f, 20);
      vorn_printf(",%u,%u,%x,%x", f.u16(36), f.u16(38), f.u16(40), f.u8(42));
      if (f.b.size() >= 60) {
        vorn_printf(",%u,", f.u8(43));
        print_ipv6(f, 44);
      }
      vorn_printf(")");
      break;
    case VORN_EFI_INFINIBAND_DEVICE_PATH_SUBTYPE:
      // Resource flags, IOC GUID or service ID, target port ID, device ID.
      vorn_printf("/InfiniBand(%x,%llx,%llx,%llx)", f.u32(4), f.u64(24), f.u64(32), f.u64(40));
      break;
    case VORN_EFI_UART_DEVICE_PATH_SUBTYPE:
      vorn_printf("/UART(%llu,%u,%x,%x)", f.u64(8), f.u8(16), f.u8(17), f.u8(18));
      break;
    case VORN_EFI_VENDOR_MESSAGING_DEVICE_PATH_SUBTYPE:
      print_vendor("Messaging", f);
      break;
    case VORN_EFI_SATA_DEVICE_PATH_SUBTYPE:
      vorn_printf("/Sata(%x,%x,%x)", f.u16(4), f.u16(6), f.u16(8));
      break;
    case VORN_EFI_URI_DEVICE_PATH_SUBTYPE:
      // The URI fills the node and carries no NUL of its own.
      print_owned("/URI(", vorn_strndup((const char *)f.b.data() + 4, f.b.size() - 4));
      break;
    case VORN_EFI_DNS_DEVICE_PATH_SUBTYPE:
      // An IPv6 flag byte followed by the server addresses; the first is shown.
      if (f.u8(4))
        vorn_printf("/DNS(%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x)", f.be16(5), f.be16(7),
                    f.be16(9), f.be16(11), f.be16(13), f.be16(15), f.be16(17), f.be16(19));
      else
        vorn_printf("/DNS(%d.%d.%d.%d)", f.u8(5), f.u8(6), f.u8(7), f.u8(8));
      break;
    default:
      vorn_printf("/UnknownMessaging(%x)", dp->subtype);
      break;
  }
}

// UTF-8 name of a file-path node (heap), or null when memory runs out.
char *file_node_name(const vorn_efi_device_path_t *dp) {
  const uint8_t *name;
  vorn_size_t n = file_node_units(dp, &name);
  char *out = (char *)vorn_malloc(n * utf8_per_unit + 1);
  if (!out) return nullptr;
  *ucs2_to_utf8(out, name, n) = '\0';
  return out;
}

void print_media(const vorn_efi_device_path_t *dp, const node_fields &f) {
  switch (dp->subtype) {
    case VORN_EFI_HARD_DRIVE_DEVICE_PATH_SUBTYPE:
      vorn_printf("/HD(%u,%llx,%llx,%02x%02x%02x%02x%02x%02x%02x%02x,%x,%x)", f.u32(4), f.u64(8),
                  f.u64(16), f.u8(24), f.u8(25), f.u8(26), f.u8(27), f.u8(28), f.u8(29), f.u8(30),
                  f.u8(31), f.u8(40), f.u8(41));
      break;
    case VORN_EFI_CDROM_DEVICE_PATH_SUBTYPE:
      vorn_printf("/CD(%u,%llx,%llx)", f.u32(4), f.u64(8), f.u64(16));
      break;
    case VORN_EFI_VENDOR_MEDIA_DEVICE_PATH_SUBTYPE:
      print_vendor("Media", f);
      break;
    case VORN_EFI_FILE_PATH_DEVICE_PATH_SUBTYPE:
      print_owned("/File(", file_node_name(dp));
      break;
    case VORN_EFI_PROTOCOL_DEVICE_PATH_SUBTYPE:
      vorn_printf("/Protocol(");
      print_guid(f, 4);
      vorn_printf(")");
      break;
    default:
      vorn_printf("/UnknownMedia(%x)", dp->subtype);
      break;
  }
}

void print_bios(const vorn_efi_device_path_t *dp, const node_fields &f) {
  if (dp->subtype != VORN_EFI_BIOS_DEVICE_PATH_SUBTYPE) {
    vorn_printf("/UnknownBIOS(%x)", dp->subtype);
    return;
  }
  char *desc = f.str(8);
  vorn_printf("/BIOS(%x,%x,%s)", f.u16(4), f.u16(6), desc ? desc : "(null)");
  vorn_free(desc);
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

// Prints the path as text, one piece per node, up to its first end node.
void vorn_efi_print_device_path(vorn_efi_device_path_t *dp) {
  for (; dp; dp = (vorn_efi_device_path_t *)node_next(dp)) {
    if (node_malformed(dp)) {
      vorn_printf("\n");
      return;
    }
    node_fields f(dp);
    uint8_t type = VORN_EFI_DEVICE_PATH_TYPE(dp);
    switch (type) {
      case VORN_EFI_END_DEVICE_PATH_TYPE:
        if (dp->subtype == VORN_EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE)
          vorn_printf("/EndEntire\n");
        else if (dp->subtype == VORN_EFI_END_THIS_DEVICE_PATH_SUBTYPE)
          vorn_printf("/EndThis\n");
        else
          vorn_printf("/EndUnknown(%x)\n", dp->subtype);
        return;
      case VORN_EFI_HARDWARE_DEVICE_PATH_TYPE:
        print_hardware(dp, f);
        break;
      case VORN_EFI_ACPI_DEVICE_PATH_TYPE:
        print_acpi(dp, f);
        break;
      case VORN_EFI_MESSAGING_DEVICE_PATH_TYPE:
        print_messaging(dp, f);
        break;
      case VORN_EFI_MEDIA_DEVICE_PATH_TYPE:
        print_media(dp, f);
        break;
      case VORN_EFI_BIOS_DEVICE_PATH_TYPE:
        print_bios(dp, f);
        break;
      default:
        vorn_printf("/UnknownType(%x,%x)\n", type, dp->subtype);
        return;
    }
  }
}
