// SPDX-License-Identifier: GPL-3.0-or-later
// The themed menu's drawing cost on the simulated firmware's screen: the
// hosted kernel and modules (the unit-test library) draw a theme at WxH
// (default 1920x1080) with the firmware's frame buffer behind the GOP
// adapter's off-screen copy. Timed: a full-screen redraw (every component
// painted over the desktop, then swapped to the screen), one move of the
// highlight (only the boot menus' rectangles painted again, then swapped)
// and one countdown tick. Beside the times, the pixels each operation put
// on the screen: the screen is painted with a colour no theme uses through
// the GOP's own Blt before the operation, and what no longer has it after
// was copied there. Also the pixels whose colour actually changed, the
// least any redraw could copy.
//
//   picmenu_bench [-n RUNS] [-s WxH] [-f FORMAT] [THEME_DIR]
//
// FORMAT is the screen's pixel layout: bgr (default), rgb, bitmask or
// blt-only (no frame buffer: every swap goes through the GOP's Blt).
// THEME_DIR (default $VORN_BUILD_DIR/themes/vorn, the build's default theme)
// is read into a memory disk; its .pf2 files are loaded as fonts.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <vorn/err.h>
#include <vorn/mod/font.h>
#include <vorn/mod/menu.h>
#include <vorn/mod/picmenu.h>
#include <vorn/mod/video.h>

#include "gfx/gui.h"
#include "simfw_internal.h"
#include "unit/harness.h"
#include "unit/testutil.h"
#include "video/efi_graphics.h"

extern "C" void vorn_mod_init_gopvideo(vorn_dl_t);
extern "C" void vorn_mod_fini_gopvideo(void);

namespace {

vorn_test::memfs fs("benchdisk", "benchfs", 4790);

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Every regular file below dir, put on the memory disk below /theme.
void put_tree(const std::string &dir, const std::string &rel, std::vector<std::string> *fonts) {
  DIR *d = opendir(dir.c_str());
  if (!d)
    return;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..")
      continue;
    std::string host = dir + "/" + name, path = rel + "/" + name;
    struct stat st;
    if (stat(host.c_str(), &st) != 0)
      continue;
    if (S_ISDIR(st.st_mode)) {
      put_tree(host, path, fonts);
    } else if (S_ISREG(st.st_mode)) {
      fs.put(path, vorn_test::read_host(host));
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pf2") == 0)
        fonts->push_back(path);
    }
  }
  closedir(d);
}

vorn_efi_gop *find_gop() {
  const vorn_efi_guid_t guid = VORN_EFI_GOP_GUID;
  for (auto &h : simfw_current->handles)
    if (void *p = simfw_find_protocol(h.get(), guid))
      return (vorn_efi_gop *)p;
  return nullptr;
}

// A colour no theme draws with: the screen is painted with it, so that the
// pixels without it afterwards are the ones a swap copied.
const uint8_t mark_r = 0x01, mark_g = 0xfe, mark_b = 0x03;

struct screen_probe {
  vorn_efi_gop *gop;
  uint32_t w = 0, h = 0;

  std::vector<uint8_t> shot() {
    std::vector<uint8_t> px;
    if (!simfw_gop_snapshot(&w, &h, &px))
      px.clear();
    return px;
  }
  // Pixels op copies to the screen: those that lose the mark.
  template <class F>
  uint64_t copied(F op) {
    (void)shot();  // the screen's size
    vorn_efi_gop_blt_pixel p = {};
    p.red = mark_r, p.green = mark_g, p.blue = mark_b;
    if (gop->blt(gop, &p, VORN_EFI_BLT_VIDEO_FILL, 0, 0, 0, 0, w, h, 0) != VORN_EFI_SUCCESS)
      return 0;
    op();
    std::vector<uint8_t> px = shot();
    uint64_t n = 0;
    for (size_t i = 0; i + 2 < px.size(); i += 3)
      n += !(px[i] == mark_r && px[i + 1] == mark_g && px[i + 2] == mark_b);
    return n;
  }
};

// Pixels that differ between two screenshots.
uint64_t differing(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  uint64_t n = 0;
  for (size_t i = 0; i + 2 < a.size() && i + 2 < b.size(); i += 3)
    n += a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2];
  return n;
}

struct figure {
  double best, median;
};
template <class F>
figure time_op(int runs, F op) {
  std::vector<double> t;
  for (int i = 0; i < runs; i++) {
    double a = now();
    op();
    t.push_back(now() - a);
  }
  std::sort(t.begin(), t.end());
  return {t.front(), t[t.size() / 2]};
}

}  // namespace

int main(int argc, char **argv) {
  int runs = 20;
  unsigned width = 1920, height = 1080;
  std::string theme_dir;
  std::string format = "bgr";
  simfw_gop_format fmt = simfw_gop_format::bgr;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "-n") && i + 1 < argc) {
      runs = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "-s") && i + 1 < argc) {
      if (sscanf(argv[++i], "%ux%u", &width, &height) != 2 || !width || !height) {
        fprintf(stderr, "picmenu_bench: -s wants WxH, not `%s'\n", argv[i]);
        return 2;
      }
    } else if (!strcmp(argv[i], "-f") && i + 1 < argc) {
      format = argv[++i];
      if (format == "bgr")
        fmt = simfw_gop_format::bgr;
      else if (format == "rgb")
        fmt = simfw_gop_format::rgb;
      else if (format == "bitmask")
        fmt = simfw_gop_format::bitmask;
      else if (format == "blt-only")
        fmt = simfw_gop_format::blt_only;
      else {
        fprintf(stderr, "picmenu_bench: -f wants bgr, rgb, bitmask or blt-only\n");
        return 2;
      }
    } else if (argv[i][0] == '-') {
      fprintf(stderr, "usage: picmenu_bench [-n RUNS] [-s WxH] [-f FORMAT] [THEME_DIR]\n");
      return 2;
    } else {
      theme_dir = argv[i];
    }
  }
  if (runs < 1)
    runs = 1;
  if (theme_dir.empty()) {
    const char *b = getenv("VORN_BUILD_DIR");
    theme_dir = std::string(b ? b : ".") + "/themes/vorn";
  }
  struct stat st;
  if (stat((theme_dir + "/theme.txt").c_str(), &st) != 0) {
    fprintf(stderr, "picmenu_bench: no theme.txt in %s\n", theme_dir.c_str());
    return 2;
  }

  vorn_test::boot();
  fs.register_all();
  std::vector<std::string> fonts;
  put_tree(theme_dir, "/theme", &fonts);
  for (const std::string &f : fonts)
    if (!vorn_font_load(fs.path(f).c_str())) {
      fprintf(stderr, "picmenu_bench: %s: %s\n", f.c_str(), vorn_errmsg);
      return 1;
    }

  // The screen: one mode of the benchmark's size, the GOP adapter on it.
  simfw_current->options.gop.modes = {{width, height}};
  simfw_current->options.gop.format = fmt;
  std::string error;
  if (!simfw_gop_init(simfw_current, &error)) {
    fprintf(stderr, "picmenu_bench: %s\n", error.c_str());
    return 1;
  }
  vorn_mod_fini_gopvideo();
  vorn_video_adapter_list = nullptr;
  vorn_video_adapter_active = nullptr;
  vorn_mod_init_gopvideo(nullptr);
  std::string mode = "set gfxmode=" + std::to_string(width) + "x" + std::to_string(height);
  if (vorn_test::run(mode.c_str()) != VORN_ERR_NONE ||
      vorn_test::run("terminal_output pixterm") != VORN_ERR_NONE) {
    fprintf(stderr, "picmenu_bench: no graphical terminal: %s\n", vorn_errmsg);
    return 1;
  }
  struct vorn_video_mode_info info;
  if (vorn_video_get_info(&info) != VORN_ERR_NONE || info.width != width ||
      info.height != height) {
    fprintf(stderr, "picmenu_bench: the screen is not %ux%u\n", width, height);
    return 1;
  }

  // A menu as a distribution's configuration gives it.
  struct item {
    const char *title;
    std::vector<const char *> classes;
  } items[] = {
      {"Debian GNU/Linux", {"debian", "gnu-linux", "os"}},
      {"Advanced options for Debian GNU/Linux", {"submenu"}},
      {"Windows Boot Manager", {"windows", "os"}},
      {"Memory test", {"memtest"}},
      {"UEFI Firmware Settings", {"efi"}},
  };
  const int n_items = sizeof items / sizeof items[0];
  std::vector<vorn_menu_entry> entries(n_items);
  std::vector<std::vector<vorn_menu_entry_class>> classes(n_items);
  for (int i = 0; i < n_items; i++) {
    for (const char *c : items[i].classes)
      classes[i].push_back({(char *)c, nullptr});
    for (size_t c = 0; c + 1 < classes[i].size(); c++)
      classes[i][c].next = &classes[i][c + 1];
    entries[i] = {};
    entries[i].title = items[i].title;
    entries[i].id = items[i].title;
    entries[i].classes = classes[i].data();
    entries[i].next = i + 1 < n_items ? &entries[i + 1] : nullptr;
  }
  vorn_menu menu = {n_items, entries.data(), &entries[n_items - 1]};

  struct vorn_picmenu_view *v =
      vorn_picmenu_view_new(fs.path("/theme/theme.txt").c_str(), (int)width, (int)height);
  if (!v) {
    fprintf(stderr, "picmenu_bench: the theme does not load: %s\n", vorn_errmsg);
    return 1;
  }
  v->menu = &menu;
  v->selected = 0;
  v->double_buffering = false;
  double t0 = now();
  if (vorn_picmenu_view_draw(v) != VORN_ERR_NONE) {
    fprintf(stderr, "picmenu_bench: drawing failed: %s\n", vorn_errmsg);
    return 1;
  }
  double first = now() - t0;
  vorn_picmenu_print_timeout(10, v);

  auto full = [&] {
    vorn_picmenu_view_redraw(v, 0, 0, (int)width, (int)height);
    (void)vorn_video_swap_buffers();  // the screen is plain memory: no failure
  };
  int sel = 0;
  auto move = [&] {
    sel = (sel + 1) % 2;
    vorn_picmenu_set_chosen_entry(sel, v);
  };
  int seconds = 9;
  auto tick = [&] {
    vorn_picmenu_print_timeout(seconds, v);
    seconds = seconds > 1 ? seconds - 1 : 9;
  };

  screen_probe probe{find_gop()};
  if (!probe.gop) {
    fprintf(stderr, "picmenu_bench: no GOP on the simulated machine\n");
    return 1;
  }
  uint64_t total = (uint64_t)width * height;
  struct result {
    const char *name;
    figure f;
    uint64_t copied, changed;
  } results[3] = {{"full-screen redraw", {}, 0, 0},
                  {"highlight move", {}, 0, 0},
                  {"countdown tick", {}, 0, 0}};
  std::function<void()> ops[3] = {full, move, tick};
  for (int i = 0; i < 3; i++) {
    // What changed: the screen before and after the operation. Then the
    // pixels copied, from the same state (move and tick alternate, so the
    // step back is taken first, and a full redraw clears the mark after).
    full();
    std::vector<uint8_t> pre = probe.shot();
    ops[i]();
    results[i].changed = differing(pre, probe.shot());
    if (i == 1)
      move();
    else if (i == 2)
      seconds = seconds < 9 ? seconds + 1 : 1;
    full();
    results[i].copied = probe.copied(ops[i]);
    full();
    results[i].f = time_op(runs, ops[i]);
  }

  printf("picmenu_bench: theme %s, %ux%u %s, %d entries, %d runs (best / median)\n",
         theme_dir.c_str(), width, height, format.c_str(), n_items, runs);
  printf("  %-20s %9.3f ms (once, with scaling the background)\n", "first draw", first * 1e3);
  for (const result &r : results)
    printf("  %-20s %9.3f ms / %9.3f ms   %9llu pixels to the screen (%5.1f%%), %9llu changed\n",
           r.name, r.f.best * 1e3, r.f.median * 1e3, (unsigned long long)r.copied,
           100.0 * (double)r.copied / (double)total, (unsigned long long)r.changed);
  printf("  full redraw / highlight move: %.1fx the time, %.1fx the pixels\n",
         results[0].f.median / results[1].f.median,
         results[1].copied ? (double)results[0].copied / (double)results[1].copied : 0.0);

  vorn_picmenu_view_destroy(v);
  (void)vorn_test::run("terminal_output console");  // leaving: the result does not matter
  return 0;
}
