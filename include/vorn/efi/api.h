// SPDX-License-Identifier: GPL-3.0-or-later
// The UEFI interfaces this system uses, written from the UEFI specification.
// Only the firmware-facing folders include this header.
#pragma once

#include <vorn/types.h>

// Describes the binary interface between x86-64 UEFI firmware and this program: tables of function
// pointers, protocol structures, device-path nodes and the constants they use. Control starts at
// the system table, which leads to the console interfaces, boot services, runtime services and an
// array of configuration tables. Protocols are then found by GUID through boot services, and each
// call passes the interface itself as its first argument. Field order and width are fixed by the
// firmware, so the static assertions pin sizes and offsets. Firmware entry points carry this
// Microsoft calling convention, because System V would put the arguments in other registers.
#define VORN_EFIAPI __attribute__((ms_abi))

// The top bit marks failure, so a status must stay 64 bits wide; cut to 32 bits, a not-found error
// would become plain 14 and lose its error mark.
typedef uint64_t vorn_efi_status_t;
typedef void *vorn_efi_handle_t;
typedef void *vorn_efi_event_t;
// Native machine word of the firmware, fixed at 64 bits here, so these layouts fit 64-bit firmware
// and not a 32-bit one.
typedef uint64_t vorn_efi_uintn_t;
typedef int64_t vorn_efi_intn_t;
// A plain 16-bit integer, which in C++ is a different type from char16_t and wchar_t, so a u"" or
// L"" literal does not convert to a pointer to it.
typedef uint16_t vorn_efi_char16_t;
// One byte wide, unlike a C int. The structures below depend on this width for their offsets.
typedef uint8_t vorn_efi_boolean_t;
typedef uint64_t vorn_efi_physical_address_t;
typedef uint64_t vorn_efi_virtual_address_t;
typedef uint64_t vorn_efi_lba_t;
typedef uint32_t vorn_efi_uint32_t;

// Bit 63 separates errors from success and warnings. A warning is a small non-zero number without
// this bit, so a test against success alone also catches warnings.
#define VORN_EFI_ERROR_BIT 0x8000000000000000ULL
// The ULL in the error bit makes the result 64 bits wide: code 14 becomes 0x800000000000000E.
#define VORN_EFI_ERROR_CODE(n) (VORN_EFI_ERROR_BIT | (n))
#define VORN_EFI_SUCCESS 0ULL
#define VORN_EFI_LOAD_ERROR VORN_EFI_ERROR_CODE(1)
#define VORN_EFI_INVALID_PARAMETER VORN_EFI_ERROR_CODE(2)
#define VORN_EFI_UNSUPPORTED VORN_EFI_ERROR_CODE(3)
#define VORN_EFI_BAD_BUFFER_SIZE VORN_EFI_ERROR_CODE(4)
// The usual answer to a sizing call. The services that take an in-out size store the size needed
// there, so the caller can allocate and call again.
#define VORN_EFI_BUFFER_TOO_SMALL VORN_EFI_ERROR_CODE(5)
#define VORN_EFI_NOT_READY VORN_EFI_ERROR_CODE(6)
#define VORN_EFI_DEVICE_ERROR VORN_EFI_ERROR_CODE(7)
#define VORN_EFI_WRITE_PROTECTED VORN_EFI_ERROR_CODE(8)
#define VORN_EFI_OUT_OF_RESOURCES VORN_EFI_ERROR_CODE(9)
#define VORN_EFI_NO_MEDIA VORN_EFI_ERROR_CODE(12)
// Returned by block I/O when the media ID passed in no longer matches the disk in the drive; the
// media structure has to be read again before a retry.
#define VORN_EFI_MEDIA_CHANGED VORN_EFI_ERROR_CODE(13)
#define VORN_EFI_NOT_FOUND VORN_EFI_ERROR_CODE(14)
#define VORN_EFI_ACCESS_DENIED VORN_EFI_ERROR_CODE(15)
#define VORN_EFI_TIMEOUT VORN_EFI_ERROR_CODE(18)
#define VORN_EFI_ABORTED VORN_EFI_ERROR_CODE(21)
#define VORN_EFI_SECURITY_VIOLATION VORN_EFI_ERROR_CODE(26)

// The first three fields are stored little-endian and the last eight bytes in written order. A
// data1 of 0x5b1b31a1 therefore lies in memory as a1 31 1b 5b, which matters when a GUID is
// compared with raw bytes or printed.
struct vorn_efi_guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
typedef struct vorn_efi_guid vorn_efi_guid_t;
static_assert(sizeof(vorn_efi_guid_t) == 16, "GUID");

// The GUID macros expand to brace initialisers, not to objects. Each has to initialise a variable
// first, since the services take a GUID by address.
#define VORN_EFI_LOADED_IMAGE_GUID \
  {0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}}
#define VORN_EFI_DEVICE_PATH_GUID \
  {0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}}
#define VORN_EFI_SIMPLE_TEXT_INPUT_EX_GUID \
  {0xdd9e7534, 0x7762, 0x4698, {0x8c, 0x14, 0xf5, 0x85, 0x17, 0xa6, 0x25, 0xaa}}
#define VORN_EFI_CONSOLE_CONTROL_GUID \
  {0xf42f7782, 0x012e, 0x4c12, {0x99, 0x56, 0x49, 0xf9, 0x43, 0x04, 0xf7, 0x21}}
// Vendor namespace of the variables the UEFI specification defines, such as the boot order. A
// variable is identified by name and GUID together, so the same name under another GUID is a
// different variable.
#define VORN_EFI_GLOBAL_VARIABLE_GUID \
  {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}}
// Key of the ACPI 1.0 root pointer in the configuration table. Firmware may publish this entry
// beside the 2.0 one, so a search that stops at the first ACPI match can miss the newer table.
#define VORN_EFI_ACPI_TABLE_GUID \
  {0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}}
#define VORN_EFI_ACPI_20_TABLE_GUID \
  {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}}
// Namespace for this system's own variables, kept apart from the global one so that names cannot
// collide.
#define VORN_EFI_VORN_VARIABLE_GUID \
  {0x91376aff, 0xcba6, 0x42be, {0x94, 0x9d, 0x06, 0xfd, 0xe8, 0x11, 0x28, 0xe8}}
#define VORN_EFI_BLOCK_IO_GUID \
  {0x964e5b21, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}}
#define VORN_EFI_SHIM_LOCK_GUID \
  {0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}}
// The vendor media node that marks a firmware-exposed duplicate of a disk.
#define VORN_EFI_VENDOR_APPLE_GUID \
  {0x2b0585eb, 0xd8b8, 0x49a9, {0x8b, 0x8c, 0xe2, 0x1b, 0x01, 0xae, 0xf2, 0xb7}}

// Starts the system, boot and runtime tables. Its 24 bytes are the base of the offset checks
// further down.
struct vorn_efi_table_header {
  uint64_t signature;
  uint32_t revision;
  uint32_t header_size;
  uint32_t crc32;
  uint32_t reserved;
};
static_assert(sizeof(vorn_efi_table_header) == 24, "table header");

// Memory.
typedef enum vorn_efi_allocate_type {
  // The type decides how allocate_pages reads its in-out address: ignored here, the highest
  // acceptable address for the next value, and the exact start wanted for the last. On success the
  // address receives the start of the block in all three cases.
  VORN_EFI_ALLOCATE_ANY_PAGES = 0,
  VORN_EFI_ALLOCATE_MAX_ADDRESS = 1,
  VORN_EFI_ALLOCATE_ADDRESS = 2,
} vorn_efi_allocate_type_t;

// The numbers appear both in allocation requests and in the type field of memory descriptors, so
// they cannot be renumbered. Boot-services memory becomes free for the system after boot services
// end, while runtime-services memory has to be preserved.
typedef enum vorn_efi_memory_type {
  VORN_EFI_RESERVED_MEMORY_TYPE = 0,
  VORN_EFI_LOADER_CODE = 1,
  VORN_EFI_LOADER_DATA = 2,
  VORN_EFI_BOOT_SERVICES_CODE = 3,
  VORN_EFI_BOOT_SERVICES_DATA = 4,
  VORN_EFI_RUNTIME_SERVICES_CODE = 5,
  VORN_EFI_RUNTIME_SERVICES_DATA = 6,
  VORN_EFI_CONVENTIONAL_MEMORY = 7,
  VORN_EFI_UNUSABLE_MEMORY = 8,
  VORN_EFI_ACPI_RECLAIM_MEMORY = 9,
  VORN_EFI_ACPI_MEMORY_NVS = 10,
  VORN_EFI_MEMORY_MAPPED_IO = 11,
  VORN_EFI_MEMORY_MAPPED_IO_PORT_SPACE = 12,
  VORN_EFI_PAL_CODE = 13,
  VORN_EFI_PERSISTENT_MEMORY = 14,
  // Bound of the standard types, not a type itself. Firmware may report larger vendor-defined
  // values, so a table indexed by type needs a range check.
  VORN_EFI_MAX_MEMORY_TYPE = 15,
} vorn_efi_memory_type_t;

// Firmware may use a larger descriptor than these 40 bytes. A walk over the map has to step by the
// descriptor_size that get_memory_map returns: with a size of 48, entry 2 starts at byte 96, not
// at 80.
struct vorn_efi_memory_descriptor {
  uint32_t type;
  // Spells out the gap that alignment would leave before the 64-bit address, keeping
  // physical_start at offset 8.
  uint32_t padding;
  vorn_efi_physical_address_t physical_start;
  vorn_efi_virtual_address_t virtual_start;
  uint64_t num_pages;
  uint64_t attribute;
};
static_assert(sizeof(vorn_efi_memory_descriptor) == 40, "memory descriptor");

// Shift and size describe the same page and must agree. Rounding up 10000 bytes gives (10000 +
// 4095) >> 12 = 3 pages, which is 12288 bytes.
#define VORN_EFI_PAGE_SHIFT 12
#define VORN_EFI_PAGE_SIZE 4096

typedef enum vorn_efi_locate_search_type {
  VORN_EFI_ALL_HANDLES = 0,
  VORN_EFI_BY_REGISTER_NOTIFY = 1,
  VORN_EFI_BY_PROTOCOL = 2,
} vorn_efi_locate_search_type_t;

#define VORN_EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL 0x01
#define VORN_EFI_OPEN_PROTOCOL_GET_PROTOCOL 0x02

typedef enum vorn_efi_reset_type {
  VORN_EFI_RESET_COLD = 0,
  VORN_EFI_RESET_WARM = 1,
  VORN_EFI_RESET_SHUTDOWN = 2,
} vorn_efi_reset_type_t;

// Attributes combine as bits. A variable that survives a reset and stays visible to the running
// system needs all three, 0x7, because runtime access is valid only together with boot-service
// access.
#define VORN_EFI_VARIABLE_NON_VOLATILE 0x1
#define VORN_EFI_VARIABLE_BOOTSERVICE_ACCESS 0x2
#define VORN_EFI_VARIABLE_RUNTIME_ACCESS 0x4

// The explicit pad bytes keep nanosecond at offset 8 and the whole at 16 bytes. time_zone is
// signed and counts minutes, with one special value for an unspecified zone defined near the end.
struct vorn_efi_time {
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint8_t pad1;
  uint32_t nanosecond;
  int16_t time_zone;
  uint8_t daylight;
  uint8_t pad2;
};
static_assert(sizeof(vorn_efi_time) == 16, "EFI_TIME");

struct vorn_efi_time_capabilities {
  uint32_t resolution;
  uint32_t accuracy;
  vorn_efi_boolean_t sets_to_zero;
};

// Device paths.
struct vorn_efi_device_path {
  uint8_t type;
  uint8_t subtype;
  uint8_t length[2];
};
typedef struct vorn_efi_device_path vorn_efi_device_path_t;

// Masks off the top bit, so an end node written with type 0xff is recognised as 0x7f as well.
#define VORN_EFI_DEVICE_PATH_TYPE(dp) ((dp)->type & 0x7f)
#define VORN_EFI_DEVICE_PATH_SUBTYPE(dp) ((dp)->subtype)
// Joins the bytes low first: 0x04 and 0x01 give 260. The length includes the four-byte header. The
// argument is evaluated twice, so it must have no side effects.
#define VORN_EFI_DEVICE_PATH_LENGTH(dp) ((uint16_t)((dp)->length[0] | ((dp)->length[1] << 8)))

// A subtype means something only with its type. Number 4 is a vendor node under hardware, 1394
// under messaging and a file path under media, so both fields have to be compared.
#define VORN_EFI_HARDWARE_DEVICE_PATH_TYPE 1
#define VORN_EFI_PCI_DEVICE_PATH_SUBTYPE 1
#define VORN_EFI_PCCARD_DEVICE_PATH_SUBTYPE 2
#define VORN_EFI_MEMORY_MAPPED_DEVICE_PATH_SUBTYPE 3
#define VORN_EFI_VENDOR_DEVICE_PATH_SUBTYPE 4
#define VORN_EFI_CONTROLLER_DEVICE_PATH_SUBTYPE 5

#define VORN_EFI_ACPI_DEVICE_PATH_TYPE 2
#define VORN_EFI_ACPI_DEVICE_PATH_SUBTYPE 1
#define VORN_EFI_EXPANDED_ACPI_DEVICE_PATH_SUBTYPE 2

#define VORN_EFI_MESSAGING_DEVICE_PATH_TYPE 3
#define VORN_EFI_ATAPI_DEVICE_PATH_SUBTYPE 1
#define VORN_EFI_SCSI_DEVICE_PATH_SUBTYPE 2
#define VORN_EFI_FIBRE_CHANNEL_DEVICE_PATH_SUBTYPE 3
#define VORN_EFI_1394_DEVICE_PATH_SUBTYPE 4
#define VORN_EFI_USB_DEVICE_PATH_SUBTYPE 5
#define VORN_EFI_I2O_DEVICE_PATH_SUBTYPE 6
#define VORN_EFI_INFINIBAND_DEVICE_PATH_SUBTYPE 9
#define VORN_EFI_VENDOR_MESSAGING_DEVICE_PATH_SUBTYPE 10
#define VORN_EFI_MAC_ADDRESS_DEVICE_PATH_SUBTYPE 11
#define VORN_EFI_IPV4_DEVICE_PATH_SUBTYPE 12
#define VORN_EFI_IPV6_DEVICE_PATH_SUBTYPE 13
#define VORN_EFI_UART_DEVICE_PATH_SUBTYPE 14
#define VORN_EFI_USB_CLASS_DEVICE_PATH_SUBTYPE 15
#define VORN_EFI_SATA_DEVICE_PATH_SUBTYPE 18
#define VORN_EFI_URI_DEVICE_PATH_SUBTYPE 24
#define VORN_EFI_DNS_DEVICE_PATH_SUBTYPE 31

#define VORN_EFI_MEDIA_DEVICE_PATH_TYPE 4
#define VORN_EFI_HARD_DRIVE_DEVICE_PATH_SUBTYPE 1
#define VORN_EFI_CDROM_DEVICE_PATH_SUBTYPE 2
#define VORN_EFI_VENDOR_MEDIA_DEVICE_PATH_SUBTYPE 3
#define VORN_EFI_FILE_PATH_DEVICE_PATH_SUBTYPE 4
#define VORN_EFI_PROTOCOL_DEVICE_PATH_SUBTYPE 5

#define VORN_EFI_BIOS_DEVICE_PATH_TYPE 5
#define VORN_EFI_BIOS_DEVICE_PATH_SUBTYPE 1

#define VORN_EFI_END_DEVICE_PATH_TYPE 0x7f
#define VORN_EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE 0xff
// Ends one instance of a path that lists several devices; another instance follows it. Only the
// 0xff subtype ends the whole path.
#define VORN_EFI_END_THIS_DEVICE_PATH_SUBTYPE 0x01

// Tests type and subtype together, so a walk passes over the end of a single instance and stops at
// the final node. Code that copies a path has to include this node's four bytes too.
#define VORN_EFI_END_ENTIRE_DEVICE_PATH(dp) \
  (VORN_EFI_DEVICE_PATH_TYPE(dp) == VORN_EFI_END_DEVICE_PATH_TYPE && \
   (dp)->subtype == VORN_EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE)
// Steps by the node's own length. A length of zero gives the same pointer back and a length below
// four lands inside the header, so a walk over untested data needs its own length check. The
// result must not be followed past the final end node.
#define VORN_EFI_NEXT_DEVICE_PATH(dp) \
  ((vorn_efi_device_path_t *)((char *)(dp) + VORN_EFI_DEVICE_PATH_LENGTH(dp)))

// Media hard drive node (subtype 1).
struct vorn_efi_hard_drive_device_path {
  vorn_efi_device_path_t header;
  // Start and size below count sectors of the disk's own block size: start 2048 is 1 MiB on a
  // 512-byte disk and 8 MiB on a 4096-byte one.
  uint32_t partition_number;
  uint64_t partition_start;  // device sectors
  uint64_t partition_size;   // device sectors
  // How much of this is used depends on signature_type: an MBR disk signature fills the first four
  // bytes, a GPT partition GUID all sixteen.
  uint8_t partition_signature[16];
  uint8_t partmap_type;
  uint8_t signature_type;
} VORN_PACKED;
// Holds only because of packing. The 64-bit fields would otherwise round the size up to 48, and
// the next node would be looked for six bytes too far on.
static_assert(sizeof(vorn_efi_hard_drive_device_path) == 42, "hard drive node");

// Media CD-ROM node (subtype 2).
struct vorn_efi_cdrom_device_path {
  vorn_efi_device_path_t header;
  uint32_t boot_entry;
  uint64_t boot_start;
  uint64_t boot_size;
} VORN_PACKED;
static_assert(sizeof(vorn_efi_cdrom_device_path) == 24, "CD-ROM node");

// One layout serves the vendor nodes of three types, whose subtypes differ: 4 under hardware, 10
// under messaging and 3 under media. The GUID tells which vendor format the data has.
struct vorn_efi_vendor_device_path {
  vorn_efi_device_path_t header;
  vorn_efi_guid_t vendor_guid;
  // Takes no room in sizeof, so the data length is the node length minus 20; a node of length 20
  // has none.
  uint8_t vendor_defined_data[0];
} VORN_PACKED;

struct vorn_efi_file_path_device_path {
  vorn_efi_device_path_t header;
  // The number of 16-bit units is (length - 4) / 2, so a node of length 26 holds 11, any
  // terminator included. The node may lie at an odd address, and an ordinary 16-bit pointer to
  // this field would lose the unaligned access that packing provides.
  vorn_efi_char16_t path_name[0];
} VORN_PACKED;

struct vorn_efi_acpi_device_path {
  vorn_efi_device_path_t header;
  uint32_t hid;
  uint32_t uid;
} VORN_PACKED;

// Text console.
struct vorn_efi_input_key {
  uint16_t scan_code;
  vorn_efi_char16_t unicode_char;
};

struct vorn_efi_simple_input_interface {
  vorn_efi_status_t (VORN_EFIAPI *reset)(struct vorn_efi_simple_input_interface *self,
                                         vorn_efi_boolean_t extended);
  // Does not wait: with no key pending it returns the not-ready status, which is a normal result
  // when polling.
  vorn_efi_status_t (VORN_EFIAPI *read_key_stroke)(struct vorn_efi_simple_input_interface *self,
                                                   struct vorn_efi_input_key *key);
  vorn_efi_event_t wait_for_key;
};

// Guards the whole shift state: without this bit the other bits say nothing. Left shift with left
// control reads as 0x8000000A.
#define VORN_EFI_SHIFT_STATE_VALID 0x80000000
#define VORN_EFI_RIGHT_SHIFT_PRESSED 0x00000001
#define VORN_EFI_LEFT_SHIFT_PRESSED 0x00000002
#define VORN_EFI_RIGHT_CONTROL_PRESSED 0x00000004
#define VORN_EFI_LEFT_CONTROL_PRESSED 0x00000008
#define VORN_EFI_RIGHT_ALT_PRESSED 0x00000010
#define VORN_EFI_LEFT_ALT_PRESSED 0x00000020

struct vorn_efi_key_state {
  uint32_t key_shift_state;
  // Has its own valid bit, 0x80, separate from the one in the shift state.
  uint8_t key_toggle_state;
};

struct vorn_efi_key_data {
  struct vorn_efi_input_key key;
  struct vorn_efi_key_state key_state;
};

// Extends the simple input protocol with modifier and toggle state. It is a separate interface
// found by its own GUID, not a larger form of the structure that con_in points to.
struct vorn_efi_simple_text_input_ex_interface {
  vorn_efi_status_t (VORN_EFIAPI *reset)(struct vorn_efi_simple_text_input_ex_interface *self,
                                         vorn_efi_boolean_t extended);
  vorn_efi_status_t (VORN_EFIAPI *read_key_stroke)(
      struct vorn_efi_simple_text_input_ex_interface *self, struct vorn_efi_key_data *key);
  vorn_efi_event_t wait_for_key;
  vorn_efi_status_t (VORN_EFIAPI *set_state)(struct vorn_efi_simple_text_input_ex_interface *self,
                                             uint8_t *toggle);
  // This slot and the next are untyped because they only hold their places in the interface. A
  // call needs a proper function type with the firmware's calling convention first.
  void *register_key_notify;
  void *unregister_key_notify;
};

struct vorn_efi_simple_text_output_mode {
  // A count, not the highest number: with max_mode 3 the modes to query are 0, 1 and 2.
  int32_t max_mode;
  int32_t mode;
  int32_t attribute;
  int32_t cursor_column;
  int32_t cursor_row;
  vorn_efi_boolean_t cursor_visible;
};

struct vorn_efi_simple_text_output_interface {
  vorn_efi_status_t (VORN_EFIAPI *reset)(struct vorn_efi_simple_text_output_interface *self,
                                         vorn_efi_boolean_t extended);
  // Takes 16-bit text ending in a zero unit, so narrow strings have to be converted first. A line
  // feed does not return to column zero by itself; a new line needs carriage return and line feed.
  vorn_efi_status_t (VORN_EFIAPI *output_string)(struct vorn_efi_simple_text_output_interface *self,
                                                 vorn_efi_char16_t *string);
  vorn_efi_status_t (VORN_EFIAPI *test_string)(struct vorn_efi_simple_text_output_interface *self,
                                               vorn_efi_char16_t *string);
  // Columns come before rows, both here and in the cursor call. A mode number below max_mode can
  // still be unsupported, so the status has to be checked before the outputs are used.
  vorn_efi_status_t (VORN_EFIAPI *query_mode)(struct vorn_efi_simple_text_output_interface *self,
                                              vorn_efi_uintn_t mode_number,
                                              vorn_efi_uintn_t *columns, vorn_efi_uintn_t *rows);
  vorn_efi_status_t (VORN_EFIAPI *set_mode)(struct vorn_efi_simple_text_output_interface *self,
                                            vorn_efi_uintn_t mode_number);
  vorn_efi_status_t (VORN_EFIAPI *set_attributes)(struct vorn_efi_simple_text_output_interface *self,
                                                  vorn_efi_uintn_t attribute);
  vorn_efi_status_t (VORN_EFIAPI *clear_screen)(struct vorn_efi_simple_text_output_interface *self);
  vorn_efi_status_t (VORN_EFIAPI *set_cursor_position)(
      struct vorn_efi_simple_text_output_interface *self, vorn_efi_uintn_t column,
      vorn_efi_uintn_t row);
  vorn_efi_status_t (VORN_EFIAPI *enable_cursor)(struct vorn_efi_simple_text_output_interface *self,
                                                 vorn_efi_boolean_t visible);
  // Owned and updated by the firmware. Callers read the cursor position and current mode from it
  // and change them through the functions above.
  struct vorn_efi_simple_text_output_mode *mode;
};

typedef enum vorn_efi_screen_mode {
  VORN_EFI_SCREEN_TEXT = 0,
  VORN_EFI_SCREEN_GRAPHICS = 1,
  // Bound of the enumeration, not a mode to set.
  VORN_EFI_SCREEN_TEXT_MAX_VALUE = 2,
} vorn_efi_screen_mode_t;

// The console-control protocol (not in the UEFI specification; some firmware has it).
struct vorn_efi_console_control_protocol {
  vorn_efi_status_t (VORN_EFIAPI *get_mode)(struct vorn_efi_console_control_protocol *self,
                                            vorn_efi_screen_mode_t *mode,
                                            vorn_efi_boolean_t *uga_exists,
                                            vorn_efi_boolean_t *std_in_locked);
  vorn_efi_status_t (VORN_EFIAPI *set_mode)(struct vorn_efi_console_control_protocol *self,
                                            vorn_efi_screen_mode_t mode);
  vorn_efi_status_t (VORN_EFIAPI *lock_std_in)(struct vorn_efi_console_control_protocol *self,
                                               vorn_efi_char16_t *password);
};

// Boot services, in the table order of the UEFI specification.
struct vorn_efi_boot_services {
  // The pointers after this header are found by position alone. Unused services stay as void
  // pointers so that later ones keep their offsets; removing one would make each later call reach
  // the wrong function.
  struct vorn_efi_table_header hdr;
  void *raise_tpl;
  void *restore_tpl;
  // Counts 4096-byte pages, not bytes. The address is read as well as written for two of the three
  // allocation types, so it must be set before those calls.
  vorn_efi_status_t (VORN_EFIAPI *allocate_pages)(vorn_efi_allocate_type_t type,
                                                  vorn_efi_memory_type_t memory_type,
                                                  vorn_efi_uintn_t pages,
                                                  vorn_efi_physical_address_t *memory);
  vorn_efi_status_t (VORN_EFIAPI *free_pages)(vorn_efi_physical_address_t memory,
                                              vorn_efi_uintn_t pages);
  // The size is in bytes and goes both ways. Allocating the buffer can itself add map entries, so
  // a buffer of exactly the reported size may be too small on the second call; some spare
  // descriptors avoid that.
  vorn_efi_status_t (VORN_EFIAPI *get_memory_map)(vorn_efi_uintn_t *memory_map_size,
                                                  struct vorn_efi_memory_descriptor *memory_map,
                                                  vorn_efi_uintn_t *map_key,
                                                  vorn_efi_uintn_t *descriptor_size,
                                                  uint32_t *descriptor_version);
  vorn_efi_status_t (VORN_EFIAPI *allocate_pool)(vorn_efi_memory_type_t pool_type,
                                                 vorn_efi_uintn_t size, void **buffer);
  vorn_efi_status_t (VORN_EFIAPI *free_pool)(void *buffer);
  void *create_event;
  void *set_timer;
  void *wait_for_event;
  void *signal_event;
  void *close_event;
  void *check_event;
  void *install_protocol_interface;
  void *reinstall_protocol_interface;
  void *uninstall_protocol_interface;
  vorn_efi_status_t (VORN_EFIAPI *handle_protocol)(vorn_efi_handle_t handle,
                                                   vorn_efi_guid_t *protocol, void **interface);
  void *reserved;
  void *register_protocol_notify;
  // buffer_size counts bytes, not handles: five handles need 40. The protocol argument is used
  // when searching by protocol, the search key when searching by notification.
  vorn_efi_status_t (VORN_EFIAPI *locate_handle)(vorn_efi_locate_search_type_t search_type,
                                                 vorn_efi_guid_t *protocol, void *search_key,
                                                 vorn_efi_uintn_t *buffer_size,
                                                 vorn_efi_handle_t *buffer);
  // Finds the handle whose path matches the longest leading part of the one given, and moves
  // *device_path on to the part left over. Pass a copy of the pointer when the start is still
  // needed.
  vorn_efi_status_t (VORN_EFIAPI *locate_device_path)(vorn_efi_guid_t *protocol,
                                                      vorn_efi_device_path_t **device_path,
                                                      vorn_efi_handle_t *device);
  void *install_configuration_table;
  // With a source buffer the image comes from memory and file_path only describes its origin; with
  // a null buffer the firmware reads it from file_path. Loading does not run the image, which
  // start_image does separately.
  vorn_efi_status_t (VORN_EFIAPI *load_image)(vorn_efi_boolean_t boot_policy,
                                              vorn_efi_handle_t parent_image_handle,
                                              vorn_efi_device_path_t *file_path,
                                              void *source_buffer, vorn_efi_uintn_t source_size,
                                              vorn_efi_handle_t *image_handle);
  vorn_efi_status_t (VORN_EFIAPI *start_image)(vorn_efi_handle_t image_handle,
                                               vorn_efi_uintn_t *exit_data_size,
                                               vorn_efi_char16_t **exit_data);
  vorn_efi_status_t (VORN_EFIAPI *exit)(vorn_efi_handle_t image_handle,
                                        vorn_efi_status_t exit_status,
                                        vorn_efi_uintn_t exit_data_size,
                                        vorn_efi_char16_t *exit_data);
  vorn_efi_status_t (VORN_EFIAPI *unload_image)(vorn_efi_handle_t image_handle);
  // Accepts only the key of the current memory map. An allocation after get_memory_map can change
  // the map and make the key stale, so on failure the map is fetched again and the call repeated.
  // After success, boot services and the console interfaces must not be used.
  vorn_efi_status_t (VORN_EFIAPI *exit_boot_services)(vorn_efi_handle_t image_handle,
                                                      vorn_efi_uintn_t map_key);
  void *get_next_monotonic_count;
  // Microseconds here, but seconds in the watchdog call below, where a timeout of zero turns the
  // timer off.
  vorn_efi_status_t (VORN_EFIAPI *stall)(vorn_efi_uintn_t microseconds);
  vorn_efi_status_t (VORN_EFIAPI *set_watchdog_timer)(vorn_efi_uintn_t timeout,
                                                      uint64_t watchdog_code,
                                                      vorn_efi_uintn_t data_size,
                                                      vorn_efi_char16_t *watchdog_data);
  void *connect_controller;
  void *disconnect_controller;
  vorn_efi_status_t (VORN_EFIAPI *open_protocol)(vorn_efi_handle_t handle,
                                                 vorn_efi_guid_t *protocol, void **interface,
                                                 vorn_efi_handle_t agent_handle,
                                                 vorn_efi_handle_t controller_handle,
                                                 uint32_t attributes);
  vorn_efi_status_t (VORN_EFIAPI *close_protocol)(vorn_efi_handle_t handle,
                                                  vorn_efi_guid_t *protocol,
                                                  vorn_efi_handle_t agent_handle,
                                                  vorn_efi_handle_t controller_handle);
  void *open_protocol_information;
  void *protocols_per_handle;
  void *locate_handle_buffer;
  // Returns one interface, the first found when registration is null. When several devices carry
  // the protocol, locate_handle followed by open_protocol reaches each of them.
  vorn_efi_status_t (VORN_EFIAPI *locate_protocol)(vorn_efi_guid_t *protocol, void *registration,
                                                   void **interface);
  void *install_multiple_protocol_interfaces;
  void *uninstall_multiple_protocol_interfaces;
  void *calculate_crc32;
  void *copy_mem;
  void *set_mem;
  void *create_event_ex;
};

// Runtime services, in the table order of the UEFI specification.
struct vorn_efi_runtime_services {
  struct vorn_efi_table_header hdr;
  // Unlike boot services, the runtime services remain usable after exit_boot_services, as long as
  // their memory regions are kept.
  vorn_efi_status_t (VORN_EFIAPI *get_time)(struct vorn_efi_time *time,
                                            struct vorn_efi_time_capabilities *capabilities);
  vorn_efi_status_t (VORN_EFIAPI *set_time)(struct vorn_efi_time *time);
  void *get_wakeup_time;
  void *set_wakeup_time;
  // Can succeed only once per boot, after boot services have ended. From then on the firmware
  // expects calls at the virtual addresses given in the map.
  vorn_efi_status_t (VORN_EFIAPI *set_virtual_address_map)(
      vorn_efi_uintn_t memory_map_size, vorn_efi_uintn_t descriptor_size,
      uint32_t descriptor_version, struct vorn_efi_memory_descriptor *virtual_map);
  void *convert_pointer;
  // data_size is in bytes, goes in as the buffer's size and comes out as the variable's size. The
  // data carries no terminator of its own, so text needs the returned size.
  vorn_efi_status_t (VORN_EFIAPI *get_variable)(vorn_efi_char16_t *variable_name,
                                                const vorn_efi_guid_t *vendor_guid,
                                                uint32_t *attributes, vorn_efi_uintn_t *data_size,
                                                void *data);
  // The name and GUID are inputs as well as outputs: each call passes back the previous result to
  // get the next one, so neither may be altered between calls. The name size is in bytes, twice
  // the number of 16-bit units.
  vorn_efi_status_t (VORN_EFIAPI *get_next_variable_name)(vorn_efi_uintn_t *variable_name_size,
                                                          vorn_efi_char16_t *variable_name,
                                                          vorn_efi_guid_t *vendor_guid);
  // Replaces the whole value. A data size of zero deletes the variable unless the append attribute
  // is set, so an empty value cannot be stored.
  vorn_efi_status_t (VORN_EFIAPI *set_variable)(vorn_efi_char16_t *variable_name,
                                                const vorn_efi_guid_t *vendor_guid,
                                                uint32_t attributes, vorn_efi_uintn_t data_size,
                                                void *data);
  void *get_next_high_monotonic_count;
  void (VORN_EFIAPI *reset_system)(vorn_efi_reset_type_t reset_type, vorn_efi_status_t reset_status,
                                   vorn_efi_uintn_t data_size, vorn_efi_char16_t *reset_data);
  void *update_capsule;
  void *query_capsule_capabilities;
  void *query_variable_info;
};

// An entry of an array of num_table_entries elements, searched by comparing GUIDs. What
// vendor_table points to depends on the GUID alone.
struct vorn_efi_configuration_table {
  vorn_efi_guid_t vendor_guid;
  void *vendor_table;
};

struct vorn_efi_system_table {
  struct vorn_efi_table_header hdr;
  vorn_efi_char16_t *firmware_vendor;
  uint32_t firmware_revision;
  vorn_efi_handle_t console_in_handler;
  struct vorn_efi_simple_input_interface *con_in;
  vorn_efi_handle_t console_out_handler;
  struct vorn_efi_simple_text_output_interface *con_out;
  vorn_efi_handle_t standard_error_handle;
  struct vorn_efi_simple_text_output_interface *std_err;
  struct vorn_efi_runtime_services *runtime_services;
  struct vorn_efi_boot_services *boot_services;
  vorn_efi_uintn_t num_table_entries;
  struct vorn_efi_configuration_table *configuration_table;
};
typedef struct vorn_efi_system_table vorn_efi_system_table_t;
// Guards the natural padding after firmware_revision: that field ends at 36, the next handle
// starts at 40, and seven more pointers bring this one to 96.
static_assert(__builtin_offsetof(vorn_efi_system_table, boot_services) == 96, "system table");
// Counts the pointers before the member after the 24-byte header: 24 of them precede exit, so it
// lies at 216. An added, dropped or swapped-size slot earlier in the table fails the build.
static_assert(__builtin_offsetof(vorn_efi_boot_services, exit) == 24 + 8 * 24, "boot services");
static_assert(__builtin_offsetof(vorn_efi_boot_services, open_protocol) == 24 + 8 * 32, "boot services");
static_assert(__builtin_offsetof(vorn_efi_boot_services, locate_protocol) == 24 + 8 * 37, "boot services");
static_assert(__builtin_offsetof(vorn_efi_runtime_services, reset_system) == 24 + 8 * 10, "runtime services");

struct vorn_efi_loaded_image {
  uint32_t revision;
  vorn_efi_handle_t parent_handle;
  vorn_efi_system_table_t *system_table;
  // The device the image was loaded from. file_path holds the location on that device, so the full
  // path needs this handle's own device path in front of it.
  vorn_efi_handle_t device_handle;
  vorn_efi_device_path_t *file_path;
  void *reserved;
  // Size in bytes of the options below. They are often 16-bit text, but no terminator is promised,
  // so reading stops at this size.
  uint32_t load_options_size;
  void *load_options;
  void *image_base;
  uint64_t image_size;
  vorn_efi_memory_type_t image_code_type;
  vorn_efi_memory_type_t image_data_type;
  vorn_efi_status_t (VORN_EFIAPI *unload)(vorn_efi_handle_t image_handle);
};
typedef struct vorn_efi_loaded_image vorn_efi_loaded_image_t;
static_assert(__builtin_offsetof(vorn_efi_loaded_image, image_base) == 64, "loaded image");

// Block I/O.
struct vorn_efi_block_io_media {
  // Passed with each read and write, so that a request meant for one disk fails once another has
  // been inserted.
  uint32_t media_id;
  vorn_efi_boolean_t removable_media;
  vorn_efi_boolean_t media_present;
  // Set when the handle stands for a partition and not a whole disk. Firmware exposes both as
  // block devices, so listing disks without this test would list partitions too.
  vorn_efi_boolean_t logical_partition;
  vorn_efi_boolean_t read_only;
  vorn_efi_boolean_t write_caching;
  uint32_t block_size;
  // Required alignment of the transfer buffer in bytes, where 0 and 1 both mean none.
  uint32_t io_align;
  // The last valid address, not a count: a disk of 1000 blocks has 999 here, and its size in bytes
  // is (last_block + 1) * block_size.
  vorn_efi_lba_t last_block;
};
static_assert(__builtin_offsetof(vorn_efi_block_io_media, block_size) == 12, "block io media");
static_assert(__builtin_offsetof(vorn_efi_block_io_media, last_block) == 24, "block io media");

struct vorn_efi_block_io {
  uint64_t revision;
  struct vorn_efi_block_io_media *media;
  vorn_efi_status_t (VORN_EFIAPI *reset)(struct vorn_efi_block_io *self,
                                         vorn_efi_boolean_t extended);
  // The address counts blocks and buffer_size counts bytes, which must be a multiple of the block
  // size. With 4096-byte blocks, 8192 bytes at address 4 read blocks 4 and 5.
  vorn_efi_status_t (VORN_EFIAPI *read_blocks)(struct vorn_efi_block_io *self, uint32_t media_id,
                                               vorn_efi_lba_t lba, vorn_efi_uintn_t buffer_size,
                                               void *buffer);
  vorn_efi_status_t (VORN_EFIAPI *write_blocks)(struct vorn_efi_block_io *self, uint32_t media_id,
                                                vorn_efi_lba_t lba, vorn_efi_uintn_t buffer_size,
                                                void *buffer);
  // Needed after writes when write_caching is set, since the device may still hold the data in its
  // cache.
  vorn_efi_status_t (VORN_EFIAPI *flush_blocks)(struct vorn_efi_block_io *self);
};
typedef struct vorn_efi_block_io vorn_efi_block_io_t;

// The shim loader's lock protocol. Its verify operation uses the platform's
// ordinary (System V) calling convention, not the firmware's.
struct vorn_efi_shim_lock_protocol {
  // Leaving out the convention macro is deliberate: with it, buffer and size would arrive in the
  // wrong registers. The 32-bit size limits one call to an image below 4 GiB.
  vorn_efi_status_t (*verify)(void *buffer, uint32_t size);
};
typedef struct vorn_efi_shim_lock_protocol vorn_efi_shim_lock_protocol_t;

// Our own vendor protocol for the hosted runner's host I/O (not on real firmware).
#define VORN_EFI_HOST_IO_GUID \
  {0x3c1f7b2e, 0x5d6a, 0x4e0b, {0x9a, 0x41, 0x76, 0x6f, 0x72, 0x6e, 0x68, 0x6f}}

// The host-I/O protocol: a channel from the boot loader to the program that runs
// it on the simulated firmware (vorn-fstest), so that requests and file bytes pass
// without going through the console or the script parser.
#define VORN_EFI_HOST_IO_REVISION 0x00010000
// A client asks for the word count, fetches words 0 to count - 1, marks the start of output, sends
// data with write and ends with finish. A word of two ASCII letters needs a three-byte buffer
// because of its terminator.
struct vorn_efi_host_io {
  uint64_t revision;
  // Number of words in the host's request in *count (0: no request).
  vorn_efi_status_t (VORN_EFIAPI *get_request)(struct vorn_efi_host_io *self,
                                               vorn_efi_uintn_t *count);
  // Copies request word index, UTF-8 and NUL-terminated, into buffer. *size holds
  // the buffer's size and receives the size needed (EFI_BUFFER_TOO_SMALL when short).
  vorn_efi_status_t (VORN_EFIAPI *get_word)(struct vorn_efi_host_io *self,
                                            vorn_efi_uintn_t index, char *buffer,
                                            vorn_efi_uintn_t *size);
  // Appends bytes to the host's output channel; an error status means stop.
  vorn_efi_status_t (VORN_EFIAPI *write)(struct vorn_efi_host_io *self, const void *data,
                                         vorn_efi_uintn_t size);
  // Marks where the request's own console output begins.
  vorn_efi_status_t (VORN_EFIAPI *begin)(struct vorn_efi_host_io *self);
  // Reports the request's outcome: 0 or an error code with its message (UTF-8,
  // NUL-terminated, may be null). The host then ends the run; returns only when
  // no host is waiting for a result.
  vorn_efi_status_t (VORN_EFIAPI *finish)(struct vorn_efi_host_io *self, int32_t status,
                                          const char *message);
};
typedef struct vorn_efi_host_io vorn_efi_host_io_t;

// Our own vendor protocol of the hosted runner (not on real firmware): it takes
// the place of the jump into a loaded operating system, so that a hosted boot
// loader records the hand-over instead of running the system's code.
#define VORN_EFI_HOSTED_HANDOVER_GUID \
  {0x3c1f7b2f, 0x5d6a, 0x4e0b, {0x9a, 0x41, 0x76, 0x6f, 0x72, 0x6e, 0x6c, 0x78}}
#define VORN_EFI_HOSTED_HANDOVER_REVISION 0x00010000
// The whole hand-over is one call, so the receiver sees the entry address and its arguments
// without the entry being executed.
struct vorn_efi_hosted_handover {
  uint64_t revision;
  // Receives what the jump would pass: the entry and its three arguments.
  vorn_efi_status_t (VORN_EFIAPI *enter)(struct vorn_efi_hosted_handover *self, void *entry,
                                         vorn_efi_handle_t image_handle,
                                         struct vorn_efi_system_table *system_table,
                                         void *params);
};
typedef struct vorn_efi_hosted_handover vorn_efi_hosted_handover_t;

// Further definitions used by the simulated firmware.
#define VORN_EFI_OPEN_PROTOCOL_TEST_PROTOCOL 0x04
// These ownership attributes, unlike the get-protocol one, record who uses the interface, so such
// an open is matched by close_protocol with the same agent and controller handles.
#define VORN_EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER 0x08
#define VORN_EFI_OPEN_PROTOCOL_BY_DRIVER 0x10
#define VORN_EFI_OPEN_PROTOCOL_EXCLUSIVE 0x20
// An attribute bit of a memory descriptor, meaning the region can be cached write-back. It states
// a capability and is tested with a mask, as other bits may be set.
#define VORN_EFI_MEMORY_WB 0x0000000000000008ULL
#define VORN_EFI_MEMORY_DESCRIPTOR_VERSION 1
#define VORN_EFI_VARIABLE_APPEND_WRITE 0x40
// 2047 lies outside the valid range of -1440 to 1440 minutes, so it has to be tested for before
// the zone is used in arithmetic.
#define VORN_EFI_UNSPECIFIED_TIMEZONE 0x07ff
#define VORN_EFI_TOGGLE_STATE_VALID 0x80
#define VORN_EFI_SIMPLE_TEXT_INPUT_GUID \
  {0x387477c1, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}}
// Differs from the text-input GUID only in the lowest byte of data1, c2 against c1, so a
// comparison must cover that field in full.
#define VORN_EFI_SIMPLE_TEXT_OUTPUT_GUID \
  {0x387477c2, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}}

// Hardware PCI node (type 1, subtype 1).
struct vorn_efi_pci_device_path {
  vorn_efi_device_path_t header;
  // Function comes before device, the reverse of the usual spoken order. Device 0x1f, function 2
  // is encoded as 01 01 06 00 02 1f.
  uint8_t function;
  uint8_t device;
} VORN_PACKED;
static_assert(sizeof(vorn_efi_pci_device_path) == 6, "PCI node");

// Messaging SATA node (type 3, subtype 18).
struct vorn_efi_sata_device_path {
  vorn_efi_device_path_t header;
  uint16_t hba_port;
  uint16_t port_multiplier_port;  // 0xffff: directly connected
  uint16_t lun;
} VORN_PACKED;
static_assert(sizeof(vorn_efi_sata_device_path) == 10, "SATA node");

// Simple file system and file protocols (the firmware's own FAT driver).
#define VORN_EFI_SIMPLE_FILE_SYSTEM_GUID \
  {0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}}
#define VORN_EFI_FILE_INFO_GUID \
  {0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}}
#define VORN_EFI_FILE_MODE_READ 0x0000000000000001ULL
#define VORN_EFI_FILE_MODE_WRITE 0x0000000000000002ULL
#define VORN_EFI_FILE_MODE_CREATE 0x8000000000000000ULL

struct vorn_efi_file_protocol {
  uint64_t revision;
  vorn_efi_status_t (VORN_EFIAPI *open)(struct vorn_efi_file_protocol *self,
                                        struct vorn_efi_file_protocol **new_handle,
                                        vorn_efi_char16_t *file_name, uint64_t open_mode,
                                        uint64_t attributes);
  vorn_efi_status_t (VORN_EFIAPI *close)(struct vorn_efi_file_protocol *self);
  vorn_efi_status_t (VORN_EFIAPI *delete_file)(struct vorn_efi_file_protocol *self);
  vorn_efi_status_t (VORN_EFIAPI *read)(struct vorn_efi_file_protocol *self,
                                        vorn_efi_uintn_t *buffer_size, void *buffer);
  vorn_efi_status_t (VORN_EFIAPI *write)(struct vorn_efi_file_protocol *self,
                                         vorn_efi_uintn_t *buffer_size, void *buffer);
  vorn_efi_status_t (VORN_EFIAPI *get_position)(struct vorn_efi_file_protocol *self,
                                                uint64_t *position);
  vorn_efi_status_t (VORN_EFIAPI *set_position)(struct vorn_efi_file_protocol *self,
                                                uint64_t position);
  vorn_efi_status_t (VORN_EFIAPI *get_info)(struct vorn_efi_file_protocol *self,
                                            vorn_efi_guid_t *information_type,
                                            vorn_efi_uintn_t *buffer_size, void *buffer);
  vorn_efi_status_t (VORN_EFIAPI *set_info)(struct vorn_efi_file_protocol *self,
                                            vorn_efi_guid_t *information_type,
                                            vorn_efi_uintn_t buffer_size, void *buffer);
  vorn_efi_status_t (VORN_EFIAPI *flush)(struct vorn_efi_file_protocol *self);
};
typedef struct vorn_efi_file_protocol vorn_efi_file_protocol_t;
static_assert(__builtin_offsetof(vorn_efi_file_protocol, flush) == 80, "file protocol");

struct vorn_efi_simple_file_system {
  uint64_t revision;
  vorn_efi_status_t (VORN_EFIAPI *open_volume)(struct vorn_efi_simple_file_system *self,
                                               vorn_efi_file_protocol_t **root);
};
typedef struct vorn_efi_simple_file_system vorn_efi_simple_file_system_t;

// EFI_FILE_INFO: a fixed part, then the NUL-terminated name; size counts both.
struct vorn_efi_file_info {
  uint64_t size;
  uint64_t file_size;
  uint64_t physical_size;
  struct vorn_efi_time create_time;
  struct vorn_efi_time last_access_time;
  struct vorn_efi_time modification_time;
  uint64_t attribute;
  vorn_efi_char16_t file_name[0];
};
typedef struct vorn_efi_file_info vorn_efi_file_info_t;
static_assert(__builtin_offsetof(vorn_efi_file_info, file_name) == 80, "file info");
