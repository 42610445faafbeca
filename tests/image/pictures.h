// SPDX-License-Identifier: GPL-3.0-or-later
// Shared by the picture tests: the fixtures that tests/image/mkpictures.py
// makes with Pillow (and a small PNG writer of its own), served to the loader
// from a test filesystem, and reference decodes by the host's libpng and
// libjpeg, opened at run time so that the test binaries need no extra links.
#pragma once

#include <dlfcn.h>
#include <png.h>
#include <stdio.h>
// jpeglib.h needs size_t and FILE first.
#include <jpeglib.h>

#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/err.h>
#include <vorn/mod/bitmap.h>

namespace pictures {

// A decoded picture: width x height pixels of channels bytes (3 RGB, 4 RGBA).
struct image {
  unsigned width = 0, height = 0, channels = 0;
  std::vector<uint8_t> data;
  std::string error;  // empty when decoded
};

inline vorn_test::memfs &fs() {
  static vorn_test::memfs *m = new vorn_test::memfs("picdisk", "pictestfs", 4711);
  return *m;
}

// Boots the machine, registers the test filesystem and makes the fixtures;
// false (with a reason) when the tools are missing.
inline bool setup(std::string *why) {
  vorn_test::boot();
  static bool registered = false;
  if (!registered) {
    fs().register_all();
    registered = true;
  }
  static std::string made;  // "ok" or the reason
  if (made.empty()) {
    std::string dir = vorn_test::scratch_dir() + "/pictures";
    const char *src = getenv("VORN_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/image/mkpictures.py";
    if (!vorn_test::sh("/usr/bin/python3 -c 'import PIL'"))
      made = "Pillow (python3-pil) is not installed";
    else if (!vorn_test::sh("mkdir -p " + dir + " && /usr/bin/python3 " + script + " " + dir))
      made = "mkpictures.py failed";
    else
      made = "ok";
  }
  *why = made;
  return made == "ok";
}

inline std::string fixture(const std::string &name) {
  return vorn_test::scratch_dir() + "/pictures/" + name;
}

// Serves bytes as /NAME of the test filesystem; returns the loader's path.
inline std::string serve(const std::string &name, const vorn_test::bytes_t &data) {
  fs().put("/" + name, data);
  return fs().path("/" + name);
}

// Loads a fixture (or served bytes) through vorn_video_bitmap_load.
inline image load(const std::string &path) {
  image r;
  vorn_errno = VORN_ERR_NONE;
  vorn_video_bitmap *b = nullptr;
  vorn_err_t err = vorn_video_bitmap_load(&b, path.c_str());
  if (err != VORN_ERR_NONE) {
    r.error = vorn_errmsg;
    if (b)
      r.error += " (and a bitmap was left behind)";
    vorn_errno = VORN_ERR_NONE;
    return r;
  }
  r.width = b->mode_info.width;
  r.height = b->mode_info.height;
  r.channels = b->mode_info.bytes_per_pixel;
  const uint8_t *p = (const uint8_t *)b->data;
  r.data.assign(p, p + (size_t)b->mode_info.pitch * r.height);
  vorn_video_bitmap_destroy(b);
  return r;
}

// Loads host file name of the fixtures through the loader.
inline image load_fixture(const std::string &name) {
  return load(serve(name, vorn_test::read_host(fixture(name))));
}

template <typename F> F sym(void *lib, const char *name) {
  return lib ? (F)dlsym(lib, name) : nullptr;
}

// libpng's decode with 16-bit samples cut to their high byte, small depths
// and palettes expanded, grey turned into RGB: what the loader keeps.
inline image libpng_decode(const std::string &path) {
  image r;
  static void *lib = dlopen("libpng16.so.16", RTLD_NOW);
  auto create = sym<decltype(&png_create_read_struct)>(lib, "png_create_read_struct");
  auto create_info = sym<decltype(&png_create_info_struct)>(lib, "png_create_info_struct");
  auto init_io = sym<decltype(&png_init_io)>(lib, "png_init_io");
  auto read_png = sym<decltype(&png_read_png)>(lib, "png_read_png");
  auto get_rows = sym<decltype(&png_get_rows)>(lib, "png_get_rows");
  auto get_width = sym<decltype(&png_get_image_width)>(lib, "png_get_image_width");
  auto get_height = sym<decltype(&png_get_image_height)>(lib, "png_get_image_height");
  auto get_channels = sym<decltype(&png_get_channels)>(lib, "png_get_channels");
  auto destroy = sym<decltype(&png_destroy_read_struct)>(lib, "png_destroy_read_struct");
  auto set_longjmp = sym<decltype(&png_set_longjmp_fn)>(lib, "png_set_longjmp_fn");
  if (!create || !create_info || !init_io || !read_png || !get_rows || !get_width ||
      !get_height || !get_channels || !destroy || !set_longjmp) {
    r.error = "libpng16.so.16 not found";
    return r;
  }
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) {
    r.error = "cannot open " + path;
    return r;
  }
  png_structp png = create(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = create_info(png);
  if (setjmp(*set_longjmp(png, longjmp, sizeof(jmp_buf)))) {
    destroy(&png, &info, nullptr);
    fclose(f);
    r.error = "libpng refused the file";
    return r;
  }
  init_io(png, f);
  read_png(png, info,
           PNG_TRANSFORM_STRIP_16 | PNG_TRANSFORM_PACKING | PNG_TRANSFORM_EXPAND |
               PNG_TRANSFORM_GRAY_TO_RGB,
           nullptr);
  r.width = get_width(png, info);
  r.height = get_height(png, info);
  r.channels = get_channels(png, info);
  png_bytepp rows = get_rows(png, info);
  for (unsigned y = 0; y < r.height; y++)
    r.data.insert(r.data.end(), rows[y], rows[y] + (size_t)r.width * r.channels);
  destroy(&png, &info, nullptr);
  fclose(f);
  return r;
}

// libjpeg's decode with the accurate integer transform and plain (not
// smoothed) chroma upsampling, as RGB.
inline image libjpeg_decode(const std::string &path) {
  image r;
  static void *lib = dlopen("libjpeg.so.62", RTLD_NOW);
  auto std_error = sym<decltype(&jpeg_std_error)>(lib, "jpeg_std_error");
  auto create = sym<decltype(&jpeg_CreateDecompress)>(lib, "jpeg_CreateDecompress");
  auto stdio_src = sym<decltype(&jpeg_stdio_src)>(lib, "jpeg_stdio_src");
  auto read_header = sym<decltype(&jpeg_read_header)>(lib, "jpeg_read_header");
  auto start = sym<decltype(&jpeg_start_decompress)>(lib, "jpeg_start_decompress");
  auto scanlines = sym<decltype(&jpeg_read_scanlines)>(lib, "jpeg_read_scanlines");
  auto finish = sym<decltype(&jpeg_finish_decompress)>(lib, "jpeg_finish_decompress");
  auto destroy = sym<decltype(&jpeg_destroy_decompress)>(lib, "jpeg_destroy_decompress");
  if (!std_error || !create || !stdio_src || !read_header || !start || !scanlines || !finish ||
      !destroy) {
    r.error = "libjpeg.so.62 not found";
    return r;
  }
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) {
    r.error = "cannot open " + path;
    return r;
  }
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = std_error(&jerr);
  create(&cinfo, JPEG_LIB_VERSION, sizeof(cinfo));
  stdio_src(&cinfo, f);
  (void)read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.do_fancy_upsampling = FALSE;
  (void)start(&cinfo);
  r.width = cinfo.output_width;
  r.height = cinfo.output_height;
  r.channels = 3;
  r.data.resize((size_t)r.width * r.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = r.data.data() + (size_t)cinfo.output_scanline * r.width * 3;
    (void)scanlines(&cinfo, &row, 1);
  }
  (void)finish(&cinfo);
  destroy(&cinfo);
  fclose(f);
  return r;
}

// The largest difference of one channel between two decodes of the same
// size and layout, or -1 when sizes or layouts differ.
inline int max_difference(const image &a, const image &b) {
  if (a.width != b.width || a.height != b.height || a.channels != b.channels ||
      a.data.size() != b.data.size())
    return -1;
  int m = 0;
  for (size_t i = 0; i < a.data.size(); i++) {
    int d = a.data[i] > b.data[i] ? a.data[i] - b.data[i] : b.data[i] - a.data[i];
    m = d > m ? d : m;
  }
  return m;
}

}  // namespace pictures
