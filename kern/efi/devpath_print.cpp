// SPDX-License-Identifier: GPL-3.0-or-later
// The text form of a firmware device path, one piece per node ("/PCI(1,0)",
// "/HD(...)", "/File(...)"), for the debug output of loaders and drivers.

#include <vorn/cxx/cpp.h>
#include <vorn/efi/efi.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include "kern/efi/devpath.h"

using namespace vorn::devpath;

namespace {

// Fields of one node read through a bounds-checked view: a node too short for
// its kind reads as zeros past its end instead of reading beyond it.
struct node_fields {
  vorn::bytes b;
  explicit node_fields(const vorn_efi_device_path_t *dp) : b(dp, node_length(dp)) {}
  uint8_t u8(vorn_size_t off) const {
    uint8_t v;
    return b.byte_at(off, &v) ? v : 0;
  }
  uint16_t u16(vorn_size_t off) const { return (uint16_t)(u8(off) | u8(off + 1) << 8); }
  uint32_t u32(vorn_size_t off) const { return u16(off) | (uint32_t)u16(off + 2) << 16; }
  unsigned long long u64(vorn_size_t off) const {
    return u32(off) | (unsigned long long)u32(off + 4) << 32;
  }
  // Big-endian 16-bit group, as IPv6 addresses are written.
  unsigned be16(vorn_size_t off) const { return (unsigned)(u8(off) << 8 | u8(off + 1)); }
  // Heap copy of the NUL-terminated string at off, cut at the end of the node;
  // *next is the offset after its NUL.
  char *str(vorn_size_t off, vorn_size_t *next = nullptr) const {
    vorn_size_t n = 0;
    while (off + n < b.size() && b.data()[off + n]) n++;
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
