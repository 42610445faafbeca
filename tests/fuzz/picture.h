// SPDX-License-Identifier: GPL-3.0-or-later
// Shared by the picture and font fuzz targets: the input served as a file of
// a test filesystem ("(fuzzfiles)/NAME"), and a picture load that checks what
// a successful reader hands back.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "unit/testutil.h"

#include <vorn/mod/bitmap.h>

namespace vorn_fuzz {

inline vorn_test::memfs &picture_fs() {
  static vorn_test::memfs *m = new vorn_test::memfs("fuzzfiles", "fuzzfilesfs", 4713);
  return *m;
}

inline void picture_setup() { picture_fs().register_all(); }

// Serves the input as /name; returns the path to open.
inline std::string serve(const char *name, const uint8_t *data, size_t size) {
  picture_fs().put(std::string("/") + name, std::string((const char *)data, size));
  return picture_fs().path(std::string("/") + name);
}

inline void load_picture(const char *name, const uint8_t *data, size_t size) {
  std::string path = serve(name, data, size);
  vorn_video_bitmap *b = (vorn_video_bitmap *)1;
  vorn_err_t err = vorn_video_bitmap_load(&b, path.c_str());
  if (err != VORN_ERR_NONE) {
    if (b) {
      fprintf(stderr, "picture fuzz: a failed load left a bitmap\n");
      abort();
    }
    return;
  }
  const vorn_video_mode_info &m = b->mode_info;
  if (!b->data || m.width == 0 || m.height == 0 || m.pitch != m.width * m.bytes_per_pixel) {
    fprintf(stderr, "picture fuzz: a bitmap of a bad layout\n");
    abort();
  }
  // Every pixel byte is read (by the scalers): an unwritten or short buffer
  // shows under the sanitizers.
  for (int method : {VORN_VIDEO_BITMAP_SCALE_METHOD_NEAREST, VORN_VIDEO_BITMAP_SCALE_METHOD_BILINEAR}) {
    vorn_video_bitmap *s = nullptr;
    if (vorn_video_bitmap_create_scaled(&s, 7, 5, b, (vorn_video_bitmap_scale_method)method) ==
        VORN_ERR_NONE)
      vorn_video_bitmap_destroy(s);
  }
  vorn_video_bitmap *p = nullptr;
  if (vorn_video_imgscale_proportional(&p, 9, 4, b, VORN_VIDEO_BITMAP_SCALE_METHOD_BILINEAR,
                                       VORN_VIDEO_BITMAP_SELECTION_METHOD_CROP,
                                       VORN_VIDEO_BITMAP_V_ALIGN_CENTER,
                                       VORN_VIDEO_BITMAP_H_ALIGN_CENTER) == VORN_ERR_NONE)
    vorn_video_bitmap_destroy(p);
  vorn_video_bitmap_destroy(b);
}

}  // namespace vorn_fuzz
