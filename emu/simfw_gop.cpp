// SPDX-License-Identifier: GPL-3.0-or-later
// The screen of the simulated firmware: a Graphics Output Protocol (or, on
// request, the older UGA Draw protocol) on a handle of its own, whose frame buffer is plain memory of this process, in
// the pixel layout chosen on the command line (or none at all: a blit-only
// screen only draws through Blt). An EDID Discovered protocol may announce a
// preferred mode. Screenshots are PNG files, written at the end of the run
// and, for tests that look at a chosen moment, whenever the boot loader waits
// for a key that is not there yet.
#include "simfw_internal.h"

#include <stdio.h>
#include <string.h>

#include <memory>

#include "options.h"
#include "video/efi_graphics.h"

namespace {

const vorn_efi_guid_t kGopGuid = VORN_EFI_GOP_GUID;
const vorn_efi_guid_t kEdidDiscoveredGuid = VORN_EFI_EDID_DISCOVERED_GUID;
const vorn_efi_guid_t kUgaGuid = VORN_EFI_UGA_DRAW_GUID;

struct screen {
  vorn_efi_gop proto;  // first: the protocol pointer is the screen
  vorn_efi_gop_mode mode;
  vorn_efi_gop_mode_info info;
  vorn_efi_edid_protocol edid_proto;
  vorn_efi_uga_draw uga;
  uint8_t edid[128];
  simfw_gop_options opt;
  simfw_handle *handle = nullptr;
  // The visible memory: 4 bytes per pixel, pixels_per_scanline per row.
  std::vector<uint8_t> fb;
  unsigned mode_sets = 0;
  unsigned idle_shots = 0;
  std::vector<uint8_t> last_idle_shot;
};

std::unique_ptr<screen> g_screen;

const uint32_t kBitmaskRed = 0x3ffu << 20, kBitmaskGreen = 0x3ffu << 10, kBitmaskBlue = 0x3ffu;

// Rows padded to a multiple of 32 pixels, as many cards do, so that the
// boot loader's use of the pitch is tested.
uint32_t scanline(uint32_t width) { return (width + 31) & ~31u; }

uint32_t pack(const screen &s, uint8_t r, uint8_t g, uint8_t b) {
  switch (s.opt.format) {
    case simfw_gop_format::rgb:
      return r | (uint32_t)g << 8 | (uint32_t)b << 16;
    case simfw_gop_format::bitmask:
      // 8 to 10 bits: the top bits repeated below.
      return ((uint32_t)r << 2 | r >> 6) << 20 | ((uint32_t)g << 2 | g >> 6) << 10 |
             ((uint32_t)b << 2 | b >> 6);
    default:
      return b | (uint32_t)g << 8 | (uint32_t)r << 16;
  }
}

void unpack(const screen &s, uint32_t v, uint8_t *r, uint8_t *g, uint8_t *b) {
  switch (s.opt.format) {
    case simfw_gop_format::rgb:
      *r = (uint8_t)v, *g = (uint8_t)(v >> 8), *b = (uint8_t)(v >> 16);
      return;
    case simfw_gop_format::bitmask:
      *r = (uint8_t)(v >> 22), *g = (uint8_t)(v >> 12), *b = (uint8_t)(v >> 2);
      return;
    default:
      *b = (uint8_t)v, *g = (uint8_t)(v >> 8), *r = (uint8_t)(v >> 16);
      return;
  }
}

uint32_t *pixel(screen &s, uint64_t x, uint64_t y) {
  return (uint32_t *)s.fb.data() + y * s.info.pixels_per_scanline + x;
}

void set_mode_now(screen &s, uint32_t n) {
  auto [w, h] = s.opt.modes[n];
  s.info.version = 0;
  s.info.width = w;
  s.info.height = h;
  s.info.pixels_per_scanline = scanline(w);
  s.info.pixel_bitmask = {};
  switch (s.opt.format) {
    case simfw_gop_format::bgr: s.info.pixel_format = VORN_EFI_GOT_BGRA8; break;
    case simfw_gop_format::rgb: s.info.pixel_format = VORN_EFI_GOT_RGBA8; break;
    case simfw_gop_format::bitmask:
      s.info.pixel_format = VORN_EFI_GOT_BITMASK;
      s.info.pixel_bitmask = {kBitmaskRed, kBitmaskGreen, kBitmaskBlue, 0};
      break;
    case simfw_gop_format::blt_only: s.info.pixel_format = VORN_EFI_GOT_BLT_ONLY; break;
  }
  s.fb.assign((size_t)s.info.pixels_per_scanline * h * 4, 0);
  s.mode.max_mode = (uint32_t)s.opt.modes.size();
  s.mode.mode = n;
  s.mode.info = &s.info;
  s.mode.info_size = sizeof s.info;
  if (s.opt.format == simfw_gop_format::blt_only) {
    s.mode.fb_base = 0;
    s.mode.fb_size = 0;
  } else {
    s.mode.fb_base = (uint64_t)(uintptr_t)s.fb.data();
    s.mode.fb_size = s.fb.size();
  }
}

screen *self_screen(vorn_efi_gop *self) {
  return g_screen && self == &g_screen->proto ? g_screen.get() : nullptr;
}

screen *uga_screen(vorn_efi_uga_draw *self) {
  return g_screen && self == &g_screen->uga ? g_screen.get() : nullptr;
}

SIMFW_API vorn_efi_status_t gop_query_mode(vorn_efi_gop *self, uint32_t n,
                                           vorn_efi_uintn_t *size, vorn_efi_gop_mode_info **info) {
  simfw *fw = simfw_current;
  simfw_check_boot_services(fw, "GOP.QueryMode");
  screen *s = self_screen(self);
  if (!s || !size || !info || n >= s->opt.modes.size())
    return VORN_EFI_INVALID_PARAMETER;
  void *buf = nullptr;
  if (fw->bs.allocate_pool(VORN_EFI_BOOT_SERVICES_DATA, sizeof(vorn_efi_gop_mode_info), &buf) !=
      VORN_EFI_SUCCESS)
    return VORN_EFI_OUT_OF_RESOURCES;
  vorn_efi_gop_mode_info mi{};
  mi.width = s->opt.modes[n].first;
  mi.height = s->opt.modes[n].second;
  mi.pixels_per_scanline = scanline(mi.width);
  mi.pixel_format = s->info.pixel_format;
  mi.pixel_bitmask = s->info.pixel_bitmask;
  memcpy(buf, &mi, sizeof mi);
  *info = (vorn_efi_gop_mode_info *)buf;
  *size = sizeof mi;
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t gop_set_mode(vorn_efi_gop *self, uint32_t n) {
  simfw_check_boot_services(simfw_current, "GOP.SetMode");
  screen *s = self_screen(self);
  if (!s || n >= s->opt.modes.size())
    return VORN_EFI_UNSUPPORTED;
  set_mode_now(*s, n);
  s->mode_sets++;
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t gop_blt(vorn_efi_gop *self, vorn_efi_gop_blt_pixel *buffer,
                                    uint32_t op, vorn_efi_uintn_t sx, vorn_efi_uintn_t sy,
                                    vorn_efi_uintn_t dx, vorn_efi_uintn_t dy,
                                    vorn_efi_uintn_t w, vorn_efi_uintn_t h,
                                    vorn_efi_uintn_t delta) {
  simfw_check_boot_services(simfw_current, "GOP.Blt");
  screen *s = self_screen(self);
  if (!s || w == 0 || h == 0)
    return s ? VORN_EFI_SUCCESS : VORN_EFI_INVALID_PARAMETER;
  uint64_t W = s->info.width, H = s->info.height;
  auto fits = [&](uint64_t x, uint64_t y) { return x <= W && y <= H && w <= W - x && h <= H - y; };
  if (delta == 0)
    delta = w * sizeof(vorn_efi_gop_blt_pixel);
  auto buf_px = [&](uint64_t x, uint64_t y) {
    return (vorn_efi_gop_blt_pixel *)((uint8_t *)buffer + y * delta) + x;
  };
  switch (op) {
    case VORN_EFI_BLT_VIDEO_FILL:
      if (!buffer || !fits(dx, dy))
        return VORN_EFI_INVALID_PARAMETER;
      for (uint64_t j = 0; j < h; j++)
        for (uint64_t i = 0; i < w; i++)
          *pixel(*s, dx + i, dy + j) = pack(*s, buffer->red, buffer->green, buffer->blue);
      return VORN_EFI_SUCCESS;
    case VORN_EFI_BLT_BUFFER_TO_VIDEO:
      if (!buffer || !fits(dx, dy))
        return VORN_EFI_INVALID_PARAMETER;
      for (uint64_t j = 0; j < h; j++)
        for (uint64_t i = 0; i < w; i++) {
          const vorn_efi_gop_blt_pixel *p = buf_px(sx + i, sy + j);
          *pixel(*s, dx + i, dy + j) = pack(*s, p->red, p->green, p->blue);
        }
      return VORN_EFI_SUCCESS;
    case VORN_EFI_BLT_VIDEO_TO_BLT_BUFFER:
      if (!buffer || !fits(sx, sy))
        return VORN_EFI_INVALID_PARAMETER;
      for (uint64_t j = 0; j < h; j++)
        for (uint64_t i = 0; i < w; i++) {
          vorn_efi_gop_blt_pixel *p = buf_px(dx + i, dy + j);
          unpack(*s, *pixel(*s, sx + i, sy + j), &p->red, &p->green, &p->blue);
          p->reserved = 0;
        }
      return VORN_EFI_SUCCESS;
    case VORN_EFI_BLT_VIDEO_TO_VIDEO: {
      if (!fits(sx, sy) || !fits(dx, dy))
        return VORN_EFI_INVALID_PARAMETER;
      std::vector<uint32_t> tmp(w * h);
      for (uint64_t j = 0; j < h; j++)
        for (uint64_t i = 0; i < w; i++)
          tmp[j * w + i] = *pixel(*s, sx + i, sy + j);
      for (uint64_t j = 0; j < h; j++)
        for (uint64_t i = 0; i < w; i++)
          *pixel(*s, dx + i, dy + j) = tmp[j * w + i];
      return VORN_EFI_SUCCESS;
    }
    default:
      return VORN_EFI_INVALID_PARAMETER;
  }
}

SIMFW_API vorn_efi_status_t uga_get_mode(vorn_efi_uga_draw *self, uint32_t *w, uint32_t *h,
                                         uint32_t *depth, uint32_t *refresh) {
  simfw_check_boot_services(simfw_current, "UGA.GetMode");
  screen *s = uga_screen(self);
  if (!s || !w || !h || !depth || !refresh)
    return VORN_EFI_INVALID_PARAMETER;
  *w = s->info.width;
  *h = s->info.height;
  *depth = 32;
  *refresh = 60;
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t uga_set_mode(vorn_efi_uga_draw *self, uint32_t w, uint32_t h,
                                         uint32_t depth, uint32_t refresh) {
  simfw_check_boot_services(simfw_current, "UGA.SetMode");
  screen *s = uga_screen(self);
  if (!s || depth != 32)
    return VORN_EFI_UNSUPPORTED;
  for (uint32_t n = 0; n < s->opt.modes.size(); n++)
    if (s->opt.modes[n].first == w && s->opt.modes[n].second == h) {
      set_mode_now(*s, n);
      s->mode_sets++;
      return VORN_EFI_SUCCESS;
    }
  return VORN_EFI_UNSUPPORTED;
}

// UGA's Blt has GOP's operations and arguments.
SIMFW_API vorn_efi_status_t uga_blt(vorn_efi_uga_draw *self, vorn_efi_gop_blt_pixel *buffer,
                                    uint32_t op, vorn_efi_uintn_t sx, vorn_efi_uintn_t sy,
                                    vorn_efi_uintn_t dx, vorn_efi_uintn_t dy,
                                    vorn_efi_uintn_t w, vorn_efi_uintn_t h,
                                    vorn_efi_uintn_t delta) {
  screen *s = uga_screen(self);
  if (!s)
    return VORN_EFI_INVALID_PARAMETER;
  return gop_blt(&s->proto, buffer, op, sx, sy, dx, dy, w, h, delta);
}

// An EDID block whose first detailed timing is the preferred w x h.
void make_edid(uint8_t *e, uint32_t w, uint32_t h) {
  static const uint8_t header[8] = {0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0};
  memset(e, 0, 128);
  memcpy(e, header, 8);
  e[18] = 1;  // version 1.4
  e[19] = 4;
  e[24] = 0x02;  // the first detailed timing is the preferred mode
  uint8_t *t = e + 54;
  t[0] = 0x01;  // a pixel clock that is not zero
  t[1] = 0x1d;
  t[2] = (uint8_t)w;
  t[4] = (uint8_t)((w >> 8) << 4);
  t[5] = (uint8_t)h;
  t[7] = (uint8_t)((h >> 8) << 4);
  uint8_t sum = 0;
  for (int i = 0; i < 127; i++)
    sum = (uint8_t)(sum + e[i]);
  e[127] = (uint8_t)(0x100 - sum);
}

// ---- PNG: stored deflate blocks need no compressor. ----

void put32(std::string *s, uint32_t v) {
  for (int i = 3; i >= 0; i--)
    s->push_back((char)(v >> (8 * i)));
}

void chunk(std::string *png, const char *type, const std::string &data) {
  put32(png, (uint32_t)data.size());
  std::string body = std::string(type, 4) + data;
  png->append(body);
  put32(png, simfw_crc32(body.data(), body.size()));
}

std::string png_file(uint32_t w, uint32_t h, const std::vector<uint8_t> &rgb) {
  std::string raw;
  raw.reserve((size_t)(w * 3 + 1) * h);
  for (uint32_t y = 0; y < h; y++) {
    raw.push_back(0);  // filter: none
    raw.append((const char *)rgb.data() + (size_t)y * w * 3, (size_t)w * 3);
  }
  std::string z = "\x78\x01";
  size_t pos = 0;
  do {
    size_t n = std::min<size_t>(65535, raw.size() - pos);
    bool last = pos + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back((char)(n & 0xff));
    z.push_back((char)(n >> 8));
    z.push_back((char)(~n & 0xff));
    z.push_back((char)((~n >> 8) & 0xff));
    z.append(raw, pos, n);
    pos += n;
  } while (pos < raw.size());
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(&z, b << 16 | a);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(&ihdr, w);
  put32(&ihdr, h);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  chunk(&png, "IHDR", ihdr);
  chunk(&png, "IDAT", z);
  chunk(&png, "IEND", "");
  return png;
}

bool write_file(const std::string &path, const std::string &data, std::string *error) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f || fwrite(data.data(), 1, data.size(), f) != data.size()) {
    if (f)
      fclose(f);
    *error = "cannot write `" + path + "': " + strerror(errno);
    return false;
  }
  if (fclose(f) != 0) {
    *error = "cannot write `" + path + "': " + strerror(errno);
    return false;
  }
  return true;
}

bool parse_size(const std::string &t, uint32_t *w, uint32_t *h) {
  unsigned a, b;
  char extra;
  if (sscanf(t.c_str(), "%ux%u%c", &a, &b, &extra) != 2 || a == 0 || b == 0 || a > 8192 ||
      b > 8192)
    return false;
  *w = a;
  *h = b;
  return true;
}

}  // namespace

bool simfw_gop_parse_option(const char *program, int argc, char **argv, int *i,
                            simfw_gop_options *opt) {
  std::string v;
  if (emu_option(program, argc, argv, i, "--gop", &v)) {
    opt->modes.clear();
    size_t pos = 0;
    while (pos <= v.size()) {
      size_t end = v.find(',', pos);
      if (end == std::string::npos)
        end = v.size();
      uint32_t w, h;
      if (!parse_size(v.substr(pos, end - pos), &w, &h))
        emu_usage_error(program, "option `--gop' needs modes WIDTHxHEIGHT[,...], not `" + v +
                                     "'");
      opt->modes.push_back({w, h});
      pos = end + 1;
    }
    return true;
  }
  if (emu_option(program, argc, argv, i, "--gop-format", &v)) {
    if (v == "bgr")
      opt->format = simfw_gop_format::bgr;
    else if (v == "rgb")
      opt->format = simfw_gop_format::rgb;
    else if (v == "bitmask")
      opt->format = simfw_gop_format::bitmask;
    else if (v == "blt-only")
      opt->format = simfw_gop_format::blt_only;
    else
      emu_usage_error(program, "option `--gop-format' needs rgb, bgr, bitmask or blt-only, not `" +
                                   v + "'");
    return true;
  }
  if (std::string(argv[*i]) == "--uga") {
    opt->uga = true;
    return true;
  }
  if (emu_option(program, argc, argv, i, "--gop-edid", &v)) {
    if (!parse_size(v, &opt->edid_width, &opt->edid_height))
      emu_usage_error(program, "option `--gop-edid' needs WIDTHxHEIGHT, not `" + v + "'");
    return true;
  }
  if (emu_option(program, argc, argv, i, "--screenshot", &opt->screenshot))
    return true;
  if (emu_option(program, argc, argv, i, "--screenshot-on-idle", &opt->screenshot_on_idle))
    return true;
  return false;
}

const char *simfw_gop_usage(void) {
  return "Screen:\n"
         "  --gop WxH[,WxH...]     a Graphics Output Protocol with these modes (the first\n"
         "                         is set at start)\n"
         "  --gop-format FORMAT    its pixels: bgr (default), rgb, bitmask (10 bits per\n"
         "                         channel) or blt-only (no frame buffer)\n"
         "  --gop-edid WxH         an EDID that prefers this mode\n"
         "  --uga                  offer the screen as UGA Draw instead of GOP\n"
         "  --screenshot FILE      write the screen as PNG at the end of the run\n"
         "  --screenshot-on-idle PATTERN\n"
         "                         write the screen as PNG whenever the boot loader waits\n"
         "                         for a key with no input ready and the screen changed;\n"
         "                         %d in PATTERN is the number, 1, 2, ...\n";
}

bool simfw_gop_init(simfw *fw, std::string *error) {
  const simfw_gop_options &opt = fw->options.gop;
  if (opt.modes.empty())
    return true;
  if (g_screen && g_screen->handle) {
    // A screen again: the old protocols stay on their handle, but answer no more.
    g_screen->handle->protocols.clear();
  }
  g_screen.reset(new screen());
  screen &s = *g_screen;
  s.opt = opt;
  s.proto.query_mode = gop_query_mode;
  s.proto.set_mode = gop_set_mode;
  s.proto.blt = gop_blt;
  s.proto.mode = &s.mode;
  set_mode_now(s, 0);
  s.handle = simfw_new_handle(fw, "screen");
  if (opt.uga) {
    s.opt.format = simfw_gop_format::bgr;
    s.uga.get_mode = uga_get_mode;
    s.uga.set_mode = uga_set_mode;
    s.uga.blt = uga_blt;
    set_mode_now(s, 0);
    simfw_add_protocol(s.handle, kUgaGuid, &s.uga);
  } else {
    simfw_add_protocol(s.handle, kGopGuid, &s.proto);
  }
  if (opt.edid_width) {
    make_edid(s.edid, opt.edid_width, opt.edid_height);
    s.edid_proto.size_of_edid = 128;
    s.edid_proto.edid = s.edid;
    simfw_add_protocol(s.handle, kEdidDiscoveredGuid, &s.edid_proto);
  }
  (void)error;
  return true;
}

bool simfw_gop_snapshot(uint32_t *width, uint32_t *height, std::vector<uint8_t> *rgb) {
  if (!g_screen)
    return false;
  screen &s = *g_screen;
  *width = s.info.width;
  *height = s.info.height;
  rgb->resize((size_t)s.info.width * s.info.height * 3);
  uint8_t *o = rgb->data();
  for (uint32_t y = 0; y < s.info.height; y++)
    for (uint32_t x = 0; x < s.info.width; x++, o += 3)
      unpack(s, *pixel(s, x, y), &o[0], &o[1], &o[2]);
  return true;
}

bool simfw_gop_write_png(const std::string &path, std::string *error) {
  uint32_t w, h;
  std::vector<uint8_t> rgb;
  if (!simfw_gop_snapshot(&w, &h, &rgb)) {
    *error = "no screen to take";
    return false;
  }
  return write_file(path, png_file(w, h, rgb), error);
}

int simfw_gop_current_mode(void) { return g_screen ? (int)g_screen->mode.mode : -1; }
unsigned simfw_gop_mode_sets(void) { return g_screen ? g_screen->mode_sets : 0; }

void simfw_gop_idle(simfw *fw) {
  if (!g_screen || g_screen->opt.screenshot_on_idle.empty())
    return;
  screen &s = *g_screen;
  uint32_t w, h;
  std::vector<uint8_t> rgb;
  if (!simfw_gop_snapshot(&w, &h, &rgb))
    return;
  rgb.push_back((uint8_t)w);  // a mode change with the same bytes is a change too
  rgb.push_back((uint8_t)h);
  if (rgb == s.last_idle_shot)
    return;
  s.last_idle_shot = rgb;
  rgb.resize(rgb.size() - 2);
  std::string path = s.opt.screenshot_on_idle;
  std::string num = std::to_string(++s.idle_shots);
  size_t at = path.find("%d");
  if (at != std::string::npos)
    path.replace(at, 2, num);
  else if (path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0)
    path.insert(path.size() - 4, "-" + num);
  else
    path += "-" + num + ".png";
  std::string error;
  if (!write_file(path, png_file(w, h, rgb), &error))
    simfw_note(fw, "%s", error.c_str());
}

void simfw_gop_fini(simfw *fw) {
  if (!g_screen)
    return;
  if (!g_screen->opt.screenshot.empty()) {
    std::string error;
    if (!simfw_gop_write_png(g_screen->opt.screenshot, &error))
      simfw_note(fw, "%s", error.c_str());
    g_screen->opt.screenshot.clear();  // once, however the run ends
  }
}
