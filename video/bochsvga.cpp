// SPDX-License-Identifier: GPL-3.0-or-later
// bochsvga ("Bochs PCI Video Driver"): the display card of Bochs and of
// QEMU's "-vga std" (PCI 1234:1111), programmed directly through its DISPI
// registers (index port 0x1CE, data port 0x1CF). The linear frame buffer is
// PCI BAR 0; QEMU's card shows its display's EDID at the start of the
// memory-mapped register BAR 2, whose preferred mode "auto" chooses. Modes are 32 bits per pixel of any size the card takes; with
// video memory for two screens the renderer flips pages through the
// vertical display offset. The firmware's own mode is saved at init and
// restored at fini, so that the firmware's console keeps working.

#include <vorn/mod/framebuf.h>
#include <vorn/mod/video.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/module.h>
#include <vorn/pci.h>

namespace {

constexpr uint16_t kIndexPort = 0x1ce, kDataPort = 0x1cf;
enum dispi_reg : uint16_t {
  DISPI_ID = 0,
  DISPI_XRES = 1,
  DISPI_YRES = 2,
  DISPI_BPP = 3,
  DISPI_ENABLE = 4,
  DISPI_BANK = 5,
  DISPI_VIRT_WIDTH = 6,
  DISPI_VIRT_HEIGHT = 7,
  DISPI_X_OFFSET = 8,
  DISPI_Y_OFFSET = 9,
  DISPI_VIDEO_MEMORY_64K = 10,
  DISPI_REGS = 11,
};
constexpr uint16_t kEnabled = 0x01, kLinearFrameBuffer = 0x40;
constexpr uint16_t kIdFirst = 0xb0c0, kIdLast = 0xb0c5;
constexpr unsigned kMaxWidth = 2560, kMaxHeight = 1600;
constexpr vorn_pci_id_t kPciId = 0x11111234;  // device 1111, vendor 1234

struct bochs_state {
  bool found;
  vorn_pci_device_t dev;
  uint8_t *fb;           // BAR 0
  const uint8_t *mmio;   // BAR 2, or null
  vorn_size_t vram;      // bytes
  uint16_t saved[DISPI_REGS];
  bool have_saved;
  struct vorn_video_mode_info mode_info;
};
bochs_state bs;

uint16_t dispi_read(uint16_t reg) {
  vorn_outw(reg, kIndexPort);
  return vorn_inw(kDataPort);
}

void dispi_write(uint16_t reg, uint16_t v) {
  vorn_outw(reg, kIndexPort);
  vorn_outw(v, kDataPort);
}

int find_card(vorn_pci_device_t dev, vorn_pci_id_t id, void *) {
  if (id != kPciId)
    return 0;
  uint32_t cls = vorn_pci_read(vorn_pci_make_address(dev, VORN_PCI_REG_CLASS));
  if ((cls >> 16) != 0x0300)  // a VGA-compatible display controller
    return 0;
  uint32_t bar = vorn_pci_read(vorn_pci_make_address(dev, 0x10));
  if (bar & 1)  // an I/O BAR: not the frame buffer
    return 0;
  uint64_t base = bar & ~0xfull;
  if ((bar & 0x6) == 0x4)
    base |= (uint64_t)vorn_pci_read(vorn_pci_make_address(dev, 0x14)) << 32;
  if (!base)
    return 0;
  bs.dev = dev;
  bs.fb = (uint8_t *)(uintptr_t)base;
  uint32_t bar2 = vorn_pci_read(vorn_pci_make_address(dev, 0x18));
  if (!(bar2 & 1) && (bar2 & 0x6) == 0 && (bar2 & ~0xfu))
    bs.mmio = (const uint8_t *)(uintptr_t)(bar2 & ~0xfu);
  bs.found = true;
  return 1;
}

vorn_err_t bochs_init(void) {
  uint16_t id = dispi_read(DISPI_ID);
  if (id < kIdFirst || id > kIdLast)
    return vorn_error(VORN_ERR_IO, "no Bochs display interface (id %x)", id);
  bs.vram = (vorn_size_t)dispi_read(DISPI_VIDEO_MEMORY_64K) * 65536;
  if (bs.vram == 0)
    bs.vram = 4 << 20;  // older cards do not say: they have 4 MiB
  if (!bs.have_saved) {
    for (uint16_t r = 0; r < DISPI_REGS; r++)
      bs.saved[r] = dispi_read(r);
    bs.have_saved = true;
  }
  // Memory and I/O decoding on.
  vorn_pci_address_t cmd = vorn_pci_make_address(bs.dev, VORN_PCI_REG_COMMAND);
  vorn_pci_write_word(cmd, (uint16_t)(vorn_pci_read_word(cmd) | 0x3));
  return vorn_framebuf_init();
}

void restore_firmware_mode(void) {
  if (!bs.have_saved)
    return;
  dispi_write(DISPI_ENABLE, 0);
  static const uint16_t order[] = {DISPI_XRES,       DISPI_YRES,        DISPI_BPP,
                                   DISPI_VIRT_WIDTH, DISPI_VIRT_HEIGHT, DISPI_X_OFFSET,
                                   DISPI_Y_OFFSET,   DISPI_BANK};
  for (uint16_t r : order)
    dispi_write(r, bs.saved[r]);
  dispi_write(DISPI_ENABLE, bs.saved[DISPI_ENABLE]);
  bs.have_saved = false;
}

vorn_err_t bochs_fini(void) {
  vorn_err_t err = vorn_framebuf_fini();
  restore_firmware_mode();
  return err;
}

unsigned height_now;

vorn_err_t bochs_set_page(int page) {
  dispi_write(DISPI_Y_OFFSET, (uint16_t)(page ? height_now : 0));
  return VORN_ERR_NONE;
}

vorn_err_t bochs_get_edid(struct vorn_video_edid_info *edid_info) {
  if (!bs.mmio)
    return vorn_error(VORN_ERR_BAD_DEVICE, "EDID information not available");
  const volatile uint8_t *src = bs.mmio;
  auto *dst = (uint8_t *)edid_info;
  for (unsigned i = 0; i < sizeof(*edid_info); i++)
    dst[i] = src[i];
  return vorn_video_edid_checksum(edid_info);
}

vorn_err_t bochs_setup(unsigned width, unsigned height, uint32_t mode_type, uint32_t mode_mask) {
  unsigned depth = 32;
  if (mode_mask & VORN_VIDEO_MODE_TYPE_DEPTH_MASK) {
    depth = (mode_type & VORN_VIDEO_MODE_TYPE_DEPTH_MASK) >> VORN_VIDEO_MODE_TYPE_DEPTH_POS;
    if (depth != 32)
      return vorn_error(VORN_ERR_UNKNOWN_DEVICE, "no matching mode found");
  }
  if (width == 0 && height == 0) {
    // The display's preferred mode when the card knows it and it fits.
    width = 1024;
    height = 768;
    struct vorn_video_edid_info edid;
    unsigned pw, ph;
    if (bochs_get_edid(&edid) == VORN_ERR_NONE &&
        vorn_video_edid_preferred_mode(&edid, &pw, &ph) == VORN_ERR_NONE && pw <= kMaxWidth &&
        ph <= kMaxHeight && (uint64_t)pw * ph * 4 <= bs.vram) {
      width = pw;
      height = ph;
    }
    vorn_errno = VORN_ERR_NONE;
  }
  uint64_t screen = (uint64_t)width * height * 4;
  if (width == 0 || height == 0 || width > kMaxWidth || height > kMaxHeight || screen > bs.vram)
    return vorn_error(VORN_ERR_UNKNOWN_DEVICE, "no matching mode found");
  bool two_pages = screen * 2 <= bs.vram && height * 2 <= 0xffff;

  dispi_write(DISPI_ENABLE, 0);
  dispi_write(DISPI_BANK, 0);
  dispi_write(DISPI_BPP, 32);
  dispi_write(DISPI_XRES, (uint16_t)width);
  dispi_write(DISPI_YRES, (uint16_t)height);
  dispi_write(DISPI_VIRT_WIDTH, (uint16_t)width);
  dispi_write(DISPI_VIRT_HEIGHT, (uint16_t)(two_pages ? height * 2 : height));
  dispi_write(DISPI_X_OFFSET, 0);
  dispi_write(DISPI_Y_OFFSET, 0);
  dispi_write(DISPI_ENABLE, kEnabled | kLinearFrameBuffer);
  if (dispi_read(DISPI_XRES) != width || dispi_read(DISPI_YRES) != height ||
      dispi_read(DISPI_BPP) != 32)
    return vorn_error(VORN_ERR_UNKNOWN_DEVICE, "the card refused %ux%u", width, height);
  // Attribute controller: palette from the registers, display on.
  (void)vorn_inb(0x3da);
  vorn_outb(0x20, 0x3c0);
  height_now = height;

  struct vorn_video_mode_info &mi = bs.mode_info;
  mi = {};
  mi.width = width;
  mi.height = height;
  mi.mode_type = VORN_VIDEO_MODE_TYPE_RGB | (32u << VORN_VIDEO_MODE_TYPE_DEPTH_POS);
  mi.bpp = 32;
  mi.bytes_per_pixel = 4;
  mi.pitch = width * 4;
  mi.number_of_colors = 256;
  mi.red_mask_size = mi.green_mask_size = mi.blue_mask_size = 8;
  mi.reserved_mask_size = 8;
  mi.red_field_pos = 16;
  mi.green_field_pos = 8;
  mi.blue_field_pos = 0;
  mi.reserved_field_pos = 24;
  mi.blit_format = vorn_video_get_blit_format(&mi);
  VORN_TRY(vorn_framebuf_setup(mode_type, mode_mask, &mi, bs.fb,
                               two_pages ? bochs_set_page : nullptr,
                               two_pages ? bs.fb + screen : nullptr));
  VORN_TRY(vorn_framebuf_set_palette(0, VORN_FRAMEBUF_CONSOLE_COLORS, vorn_framebufstd_colors));
  return VORN_ERR_NONE;
}

void bochs_iterate(int (*hook)(const struct vorn_video_mode_info *info, void *hook_arg),
                   void *hook_arg) {
  static const uint16_t sizes[][2] = {{640, 480},   {800, 600},   {1024, 768}, {1280, 720},
                                      {1280, 1024}, {1600, 1200}, {1920, 1080}, {2560, 1600}};
  unsigned n = 0;
  for (const auto &s : sizes) {
    if ((uint64_t)s[0] * s[1] * 4 > bs.vram)
      continue;
    struct vorn_video_mode_info mi = {};
    mi.width = s[0];
    mi.height = s[1];
    mi.mode_type = VORN_VIDEO_MODE_TYPE_RGB;
    mi.bpp = 32;
    mi.bytes_per_pixel = 4;
    mi.pitch = s[0] * 4u;
    mi.red_mask_size = mi.green_mask_size = mi.blue_mask_size = mi.reserved_mask_size = 8;
    mi.red_field_pos = 16;
    mi.green_field_pos = 8;
    mi.reserved_field_pos = 24;
    mi.blit_format = vorn_video_get_blit_format(&mi);
    mi.mode_number = n++;
    if (hook(&mi, hook_arg))
      return;
  }
}

struct vorn_video_adapter bochs_adapter = {
    .next = nullptr,
    .prev = nullptr,
    .name = "Bochs PCI Video Driver",
    .id = VORN_VIDEO_DRIVER_BOCHS,
    .priority = 5,
    .init = bochs_init,
    .fini = bochs_fini,
    .setup = bochs_setup,
    .get_info = vorn_framebuf_get_info,
    .get_info_and_fini = vorn_framebuf_get_info_and_fini,
    .set_palette = vorn_framebuf_set_palette,
    .get_palette = vorn_framebuf_get_palette,
    .set_viewport = vorn_framebuf_set_viewport,
    .get_viewport = vorn_framebuf_get_viewport,
    .set_region = vorn_framebuf_set_region,
    .get_region = vorn_framebuf_get_region,
    .set_area_status = vorn_framebuf_set_area_status,
    .get_area_status = vorn_framebuf_get_area_status,
    .map_color = vorn_framebuf_map_color,
    .map_rgb = vorn_framebuf_map_rgb,
    .map_rgba = vorn_framebuf_map_rgba,
    .unmap_color = vorn_framebuf_unmap_color,
    .fill_rect = vorn_framebuf_fill_rect,
    .blit_bitmap = vorn_framebuf_blit_bitmap,
    .blit_render_target = vorn_framebuf_blit_render_target,
    .scroll = vorn_framebuf_scroll,
    .swap_buffers = vorn_framebuf_swap_buffers,
    .create_render_target = vorn_framebuf_create_render_target,
    .delete_render_target = vorn_framebuf_delete_render_target,
    .set_active_render_target = vorn_framebuf_set_active_render_target,
    .get_active_render_target = vorn_framebuf_get_active_render_target,
    .get_edid = bochs_get_edid,
    .iterate = bochs_iterate,
};

bool registered;

}  // namespace

VORN_MOD_INIT(bochsvga) {
  bs = bochs_state{};
  vorn_pci_iterate(find_card, nullptr);
  // The ports are touched only once the PCI scan found the card.
  if (!bs.found)
    return;
  uint16_t id = dispi_read(DISPI_ID);
  if (id < kIdFirst || id > kIdLast)
    return;
  vorn_video_register(&bochs_adapter);
  registered = true;
}

VORN_MOD_FINI(bochsvga) {
  if (registered)
    vorn_video_unregister(&bochs_adapter);
  registered = false;
}
