// SPDX-License-Identifier: GPL-3.0-or-later
// cirrusvga ("Cirrus CLGD 5446 PCI Video Driver"): the Cirrus Logic GD5446
// that QEMU's "-vga cirrus" emulates (PCI 1013:00B8), programmed directly
// through its VGA registers and their Cirrus extensions. Modes are 32 bits
// per pixel; the linear frame buffer is PCI BAR 0 and the card's 4 MiB
// hold one screen of up to 1024x768, drawn through the renderer's copy
// double buffering. The registers the driver changes are saved at init and
// restored at fini.

#include <vorn/mod/framebuf.h>
#include <vorn/mod/video.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/module.h>
#include <vorn/pci.h>

namespace {

constexpr vorn_pci_id_t kPciId = 0x00b81013;  // device 00B8, vendor 1013
constexpr vorn_size_t kVram = 4 << 20;

// VGA register ports (colour addressing).
constexpr uint16_t kMiscWrite = 0x3c2, kMiscRead = 0x3cc;
constexpr uint16_t kSeqIndex = 0x3c4, kSeqData = 0x3c5;
constexpr uint16_t kGrIndex = 0x3ce, kGrData = 0x3cf;
constexpr uint16_t kCrIndex = 0x3d4, kCrData = 0x3d5;
constexpr uint16_t kAttr = 0x3c0, kAttrRead = 0x3c1, kInputStatus = 0x3da;

constexpr unsigned kSeqRegs = 0x20, kGrRegs = 0x10, kCrRegs = 0x20, kAttrRegs = 0x15;

struct cirrus_state {
  bool found;
  vorn_pci_device_t dev;
  uint8_t *fb;
  bool have_saved;
  uint8_t misc;
  uint8_t seq[kSeqRegs], gr[kGrRegs], cr[kCrRegs], attr[kAttrRegs];
  struct vorn_video_mode_info mode_info;
};
cirrus_state cs;

uint8_t seq_read(uint8_t i) { vorn_outb(i, kSeqIndex); return vorn_inb(kSeqData); }
void seq_write(uint8_t i, uint8_t v) { vorn_outb(i, kSeqIndex); vorn_outb(v, kSeqData); }
uint8_t gr_read(uint8_t i) { vorn_outb(i, kGrIndex); return vorn_inb(kGrData); }
void gr_write(uint8_t i, uint8_t v) { vorn_outb(i, kGrIndex); vorn_outb(v, kGrData); }
uint8_t cr_read(uint8_t i) { vorn_outb(i, kCrIndex); return vorn_inb(kCrData); }
void cr_write(uint8_t i, uint8_t v) { vorn_outb(i, kCrIndex); vorn_outb(v, kCrData); }
// The attribute controller takes index and data on one port; reading the
// input status resets it to expect an index. Bit 5 of the index turns the
// display on (palette from the registers).
uint8_t attr_read(uint8_t i) {
  (void)vorn_inb(kInputStatus);
  vorn_outb(i, kAttr);
  uint8_t v = vorn_inb(kAttrRead);
  (void)vorn_inb(kInputStatus);
  vorn_outb(0x20, kAttr);
  return v;
}
void attr_write(uint8_t i, uint8_t v) {
  (void)vorn_inb(kInputStatus);
  vorn_outb(i, kAttr);
  vorn_outb(v, kAttr);
  vorn_outb(0x20, kAttr);
}

int find_card(vorn_pci_device_t dev, vorn_pci_id_t id, void *) {
  if (id != kPciId)
    return 0;
  uint32_t bar = vorn_pci_read(vorn_pci_make_address(dev, 0x10));
  if (bar & 1)
    return 0;
  uint64_t base = bar & ~0xfull;
  if ((bar & 0x6) == 0x4)
    base |= (uint64_t)vorn_pci_read(vorn_pci_make_address(dev, 0x14)) << 32;
  if (!base)
    return 0;
  cs.dev = dev;
  cs.fb = (uint8_t *)(uintptr_t)base;
  cs.found = true;
  return 1;
}

void save_registers(void) {
  cs.misc = vorn_inb(kMiscRead);
  seq_write(0x06, 0x12);  // unlock the extensions before reading them
  for (unsigned i = 0; i < kSeqRegs; i++)
    cs.seq[i] = seq_read((uint8_t)i);
  for (unsigned i = 0; i < kGrRegs; i++)
    cs.gr[i] = gr_read((uint8_t)i);
  for (unsigned i = 0; i < kCrRegs; i++)
    cs.cr[i] = cr_read((uint8_t)i);
  for (unsigned i = 0x10; i < kAttrRegs; i++)
    cs.attr[i] = attr_read((uint8_t)i);
  cs.have_saved = true;
}

void restore_registers(void) {
  if (!cs.have_saved)
    return;
  vorn_outb(cs.misc, kMiscWrite);
  seq_write(0x06, 0x12);
  for (unsigned i = 1; i < kSeqRegs; i++)
    if (i != 0x06)
      seq_write((uint8_t)i, cs.seq[i]);
  for (unsigned i = 0; i < kGrRegs; i++)
    gr_write((uint8_t)i, cs.gr[i]);
  cr_write(0x11, (uint8_t)(cr_read(0x11) & 0x7f));  // registers 0-7 writable
  for (unsigned i = 0; i < kCrRegs; i++)
    if (i != 0x11)
      cr_write((uint8_t)i, cs.cr[i]);
  cr_write(0x11, cs.cr[0x11]);
  for (unsigned i = 0x10; i < kAttrRegs; i++)
    attr_write((uint8_t)i, cs.attr[i]);
  seq_write(0x06, cs.seq[0x06]);
  cs.have_saved = false;
}

vorn_err_t cirrus_init(void) {
  vorn_pci_address_t cmd = vorn_pci_make_address(cs.dev, VORN_PCI_REG_COMMAND);
  vorn_pci_write_word(cmd, (uint16_t)(vorn_pci_read_word(cmd) | 0x3));
  if (!cs.have_saved)
    save_registers();
  return vorn_framebuf_init();
}

vorn_err_t cirrus_fini(void) {
  vorn_err_t err = vorn_framebuf_fini();
  restore_registers();
  return err;
}

// Programs a 32-bit mode of width x height with rows of pitch bytes. The
// timings are those of a mode of this size with modest blanking; the card
// takes its size from the display-end registers and its layout from the
// extended sequencer mode.
void program_mode(unsigned width, unsigned height, unsigned pitch) {
  unsigned hd = width / 8, htotal = hd + 20, hbs = hd, hbe = htotal - 1, hss = hd + 2,
           hse = hd + 14;
  unsigned vd = height, vtotal = height + 30, vss = height + 2, vse = height + 4,
           vbs = height, vbe = vtotal - 1;
  unsigned offset = pitch / 8;

  vorn_outb(0xe3, kMiscWrite);  // colour addressing, RAM on, both syncs negative
  seq_write(0x06, 0x12);        // unlock the Cirrus extensions
  seq_write(0x00, 0x01);        // synchronous reset while the clocking changes
  seq_write(0x01, 0x01);        // 8-dot characters, screen on
  seq_write(0x02, 0x0f);
  seq_write(0x03, 0x00);
  seq_write(0x04, 0x0e);        // chained, extended memory
  seq_write(0x07, 0x09);        // extended mode, 32 bits per pixel
  seq_write(0x00, 0x03);

  cr_write(0x11, (uint8_t)(cr_read(0x11) & 0x7f));
  cr_write(0x00, (uint8_t)(htotal - 5));
  cr_write(0x01, (uint8_t)(hd - 1));
  cr_write(0x02, (uint8_t)hbs);
  cr_write(0x03, (uint8_t)(0x80 | (hbe & 0x1f)));
  cr_write(0x04, (uint8_t)hss);
  cr_write(0x05, (uint8_t)(((hbe & 0x20) << 2) | (hse & 0x1f)));
  cr_write(0x06, (uint8_t)((vtotal - 2) & 0xff));
  uint8_t overflow = (uint8_t)((((vtotal - 2) >> 8) & 1) | (((vd - 1) >> 7) & 2) |
                               ((vss >> 6) & 4) | ((vbs >> 5) & 8) | 0x10 /* line compare */ |
                               (((vtotal - 2) >> 4) & 0x20) | (((vd - 1) >> 3) & 0x40) |
                               ((vss >> 2) & 0x80));
  cr_write(0x07, overflow);
  cr_write(0x08, 0x00);
  cr_write(0x09, (uint8_t)(0x40 | ((vbs >> 4) & 0x20)));  // one scan line, line compare
  cr_write(0x0a, 0x20);  // no text cursor
  cr_write(0x0b, 0x00);
  cr_write(0x0c, 0x00);  // display start 0
  cr_write(0x0d, 0x00);
  cr_write(0x10, (uint8_t)vss);
  cr_write(0x11, (uint8_t)(vse & 0x0f));
  cr_write(0x12, (uint8_t)((vd - 1) & 0xff));
  cr_write(0x13, (uint8_t)(offset & 0xff));
  cr_write(0x14, 0x00);
  cr_write(0x15, (uint8_t)vbs);
  cr_write(0x16, (uint8_t)vbe);
  cr_write(0x17, 0xc3);  // byte addressing, no CGA or Hercules wrap
  cr_write(0x18, 0xff);
  cr_write(0x1a, 0x00);  // not interlaced
  cr_write(0x1b, (uint8_t)(0x02 | ((offset >> 4) & 0x10)));  // offset bit 8
  cr_write(0x1d, 0x00);

  gr_write(0x00, 0x00);
  gr_write(0x01, 0x00);
  gr_write(0x02, 0x00);
  gr_write(0x03, 0x00);
  gr_write(0x04, 0x00);
  gr_write(0x05, 0x40);  // 256-colour shifting
  gr_write(0x06, 0x05);  // graphics, A0000 for 64 KiB
  gr_write(0x07, 0x0f);
  gr_write(0x08, 0xff);
  gr_write(0x09, 0x00);  // bank offsets 0
  gr_write(0x0a, 0x00);
  gr_write(0x0b, 0x00);  // no extended write modes or offset scaling

  for (uint8_t i = 0; i < 16; i++)
    attr_write(i, i);
  attr_write(0x10, 0x41);  // graphics, 8-bit pixel clocking
  attr_write(0x11, 0x00);
  attr_write(0x12, 0x0f);
  attr_write(0x13, 0x00);
  attr_write(0x14, 0x00);
}

vorn_err_t cirrus_setup(unsigned width, unsigned height, uint32_t mode_type, uint32_t mode_mask) {
  if (mode_mask & VORN_VIDEO_MODE_TYPE_DEPTH_MASK) {
    unsigned depth =
        (mode_type & VORN_VIDEO_MODE_TYPE_DEPTH_MASK) >> VORN_VIDEO_MODE_TYPE_DEPTH_POS;
    if (depth != 32)
      return vorn_error(VORN_ERR_UNKNOWN_DEVICE, "no matching mode found");
  }
  if (width == 0 && height == 0) {
    width = 800;
    height = 600;
  }
  // The display-end and offset registers bound the size: 8-pixel steps,
  // at most 2048 wide (offset of 9 bits in 8-byte units) and 1024 high.
  unsigned pitch = width * 4;
  if (width == 0 || height == 0 || width % 8 || width > 2048 || height > 1024 ||
      (uint64_t)pitch * height > kVram)
    return vorn_error(VORN_ERR_UNKNOWN_DEVICE, "no matching mode found");
  program_mode(width, height, pitch);

  struct vorn_video_mode_info &mi = cs.mode_info;
  mi = {};
  mi.width = width;
  mi.height = height;
  mi.mode_type = VORN_VIDEO_MODE_TYPE_RGB | (32u << VORN_VIDEO_MODE_TYPE_DEPTH_POS);
  mi.bpp = 32;
  mi.bytes_per_pixel = 4;
  mi.pitch = pitch;
  mi.number_of_colors = 256;
  mi.red_mask_size = mi.green_mask_size = mi.blue_mask_size = mi.reserved_mask_size = 8;
  mi.red_field_pos = 16;
  mi.green_field_pos = 8;
  mi.blue_field_pos = 0;
  mi.reserved_field_pos = 24;
  mi.blit_format = vorn_video_get_blit_format(&mi);
  VORN_TRY(vorn_framebuf_setup(mode_type, mode_mask, &mi, cs.fb, nullptr, nullptr));
  VORN_TRY(vorn_framebuf_set_palette(0, VORN_FRAMEBUF_CONSOLE_COLORS, vorn_framebufstd_colors));
  return VORN_ERR_NONE;
}

void cirrus_iterate(int (*hook)(const struct vorn_video_mode_info *info, void *hook_arg),
                    void *hook_arg) {
  static const uint16_t sizes[][2] = {{640, 480}, {800, 600}, {1024, 768}};
  unsigned n = 0;
  for (const auto &s : sizes) {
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

struct vorn_video_adapter cirrus_adapter = {
    .next = nullptr,
    .prev = nullptr,
    .name = "Cirrus CLGD 5446 PCI Video Driver",
    .id = VORN_VIDEO_DRIVER_CIRRUS,
    .priority = 5,
    .init = cirrus_init,
    .fini = cirrus_fini,
    .setup = cirrus_setup,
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
    .get_edid = nullptr,
    .iterate = cirrus_iterate,
};

bool registered;

}  // namespace

VORN_MOD_INIT(cirrusvga) {
  cs = cirrus_state{};
  vorn_pci_iterate(find_card, nullptr);
  if (!cs.found)
    return;
  vorn_video_register(&cirrus_adapter);
  registered = true;
}

VORN_MOD_FINI(cirrusvga) {
  if (registered)
    vorn_video_unregister(&cirrus_adapter);
  registered = false;
}
