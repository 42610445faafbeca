// SPDX-License-Identifier: GPL-3.0-or-later
// The firmware's graphics interfaces, written from the UEFI specification:
// the Graphics Output Protocol, the EDID protocols and the older UGA Draw
// protocol. Shared by the firmware display adapters and the simulated
// firmware's screen.
#pragma once

#include <vorn/efi/api.h>

#define VORN_EFI_GOP_GUID \
  {0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}}
#define VORN_EFI_EDID_ACTIVE_GUID \
  {0xbd8c1056, 0x9f36, 0x44ec, {0x92, 0xa8, 0xa6, 0x33, 0x7f, 0x81, 0x79, 0x86}}
#define VORN_EFI_EDID_DISCOVERED_GUID \
  {0x1c0c34f6, 0xd380, 0x41fa, {0xa0, 0x49, 0x8a, 0xd0, 0x6c, 0x1a, 0x66, 0xaa}}
#define VORN_EFI_EDID_OVERRIDE_GUID \
  {0x48ecb431, 0xfb72, 0x45c0, {0xa9, 0x22, 0xf4, 0x58, 0xfe, 0x04, 0x0b, 0xd5}}
#define VORN_EFI_UGA_DRAW_GUID \
  {0x982c298b, 0xf4fa, 0x41cb, {0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39}}
// The vendor namespace of the "agp-internal-edid" variable of Apple firmware.
#define VORN_EFI_APPLE_NVRAM_GUID \
  {0x4d1ede05, 0x38c7, 0x4a6a, {0x9c, 0xc6, 0x4b, 0xcc, 0xa8, 0xb3, 0x8c, 0x14}}

enum vorn_efi_gop_pixel_format {
  VORN_EFI_GOT_RGBA8 = 0,    // red, green, blue, reserved bytes in this order
  VORN_EFI_GOT_BGRA8 = 1,    // blue, green, red, reserved
  VORN_EFI_GOT_BITMASK = 2,  // as the pixel bit masks say
  VORN_EFI_GOT_BLT_ONLY = 3, // no frame buffer: Blt only
};

struct vorn_efi_gop_pixel_bitmask {
  uint32_t r;
  uint32_t g;
  uint32_t b;
  uint32_t a;
};

struct vorn_efi_gop_mode_info {
  uint32_t version;
  uint32_t width;
  uint32_t height;
  uint32_t pixel_format;  // enum vorn_efi_gop_pixel_format
  struct vorn_efi_gop_pixel_bitmask pixel_bitmask;
  uint32_t pixels_per_scanline;
};
static_assert(sizeof(struct vorn_efi_gop_mode_info) == 36, "GOP mode information");

struct vorn_efi_gop_mode {
  uint32_t max_mode;
  uint32_t mode;
  struct vorn_efi_gop_mode_info *info;
  vorn_efi_uintn_t info_size;
  vorn_efi_physical_address_t fb_base;
  vorn_efi_uintn_t fb_size;
};

struct vorn_efi_gop_blt_pixel {
  uint8_t blue;
  uint8_t green;
  uint8_t red;
  uint8_t reserved;
};

enum vorn_efi_gop_blt_operation {
  VORN_EFI_BLT_VIDEO_FILL = 0,
  VORN_EFI_BLT_VIDEO_TO_BLT_BUFFER = 1,
  VORN_EFI_BLT_BUFFER_TO_VIDEO = 2,
  VORN_EFI_BLT_VIDEO_TO_VIDEO = 3,
};

struct vorn_efi_gop {
  vorn_efi_status_t(VORN_EFIAPI *query_mode)(struct vorn_efi_gop *self, uint32_t mode_number,
                                             vorn_efi_uintn_t *size_of_info,
                                             struct vorn_efi_gop_mode_info **info);
  vorn_efi_status_t(VORN_EFIAPI *set_mode)(struct vorn_efi_gop *self, uint32_t mode_number);
  vorn_efi_status_t(VORN_EFIAPI *blt)(struct vorn_efi_gop *self,
                                      struct vorn_efi_gop_blt_pixel *buffer, uint32_t operation,
                                      vorn_efi_uintn_t src_x, vorn_efi_uintn_t src_y,
                                      vorn_efi_uintn_t dest_x, vorn_efi_uintn_t dest_y,
                                      vorn_efi_uintn_t width, vorn_efi_uintn_t height,
                                      vorn_efi_uintn_t delta);
  struct vorn_efi_gop_mode *mode;
};

// EDID Active and Discovered protocols have the same shape.
struct vorn_efi_edid_protocol {
  uint32_t size_of_edid;
  uint8_t *edid;
};

// UGA Draw: a pixel is the same BGRA record as GOP's.
enum vorn_efi_uga_blt_operation {
  VORN_EFI_UGA_VIDEO_FILL = 0,
  VORN_EFI_UGA_VIDEO_TO_BLT_BUFFER = 1,
  VORN_EFI_UGA_BLT_BUFFER_TO_VIDEO = 2,
  VORN_EFI_UGA_VIDEO_TO_VIDEO = 3,
};

struct vorn_efi_uga_draw {
  vorn_efi_status_t(VORN_EFIAPI *get_mode)(struct vorn_efi_uga_draw *self, uint32_t *width,
                                           uint32_t *height, uint32_t *depth,
                                           uint32_t *refresh_rate);
  vorn_efi_status_t(VORN_EFIAPI *set_mode)(struct vorn_efi_uga_draw *self, uint32_t width,
                                           uint32_t height, uint32_t depth,
                                           uint32_t refresh_rate);
  vorn_efi_status_t(VORN_EFIAPI *blt)(struct vorn_efi_uga_draw *self,
                                      struct vorn_efi_gop_blt_pixel *buffer, uint32_t operation,
                                      vorn_efi_uintn_t src_x, vorn_efi_uintn_t src_y,
                                      vorn_efi_uintn_t dest_x, vorn_efi_uintn_t dest_y,
                                      vorn_efi_uintn_t width, vorn_efi_uintn_t height,
                                      vorn_efi_uintn_t delta);
};
