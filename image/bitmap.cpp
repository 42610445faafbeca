// SPDX-License-Identifier: GPL-3.0-or-later
// Bitmaps: creation in the three layouts pictures use, and the registry of
// picture readers chosen by the end of the file name.

#include <vorn/mod/bitmap.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/cxx/cpp.h>

namespace {

vorn_video_bitmap_reader_t readers;

// Sets the layout of one of the formats bitmaps are made in; false for others.
bool set_layout(vorn_video_mode_info *mi, enum vorn_video_blit_format format) {
  switch (format) {
    case VORN_VIDEO_BLIT_FORMAT_RGBA_8888:
      mi->mode_type = VORN_VIDEO_MODE_TYPE_RGB | VORN_VIDEO_MODE_TYPE_ALPHA;
      mi->bpp = 32;
      mi->bytes_per_pixel = 4;
      mi->red_mask_size = mi->green_mask_size = mi->blue_mask_size = 8;
      mi->reserved_mask_size = 8;
      mi->red_field_pos = 0;
      mi->green_field_pos = 8;
      mi->blue_field_pos = 16;
      mi->reserved_field_pos = 24;
      return true;
    case VORN_VIDEO_BLIT_FORMAT_RGB_888:
      mi->mode_type = VORN_VIDEO_MODE_TYPE_RGB;
      mi->bpp = 24;
      mi->bytes_per_pixel = 3;
      mi->red_mask_size = mi->green_mask_size = mi->blue_mask_size = 8;
      mi->red_field_pos = 0;
      mi->green_field_pos = 8;
      mi->blue_field_pos = 16;
      return true;
    case VORN_VIDEO_BLIT_FORMAT_INDEXCOLOR:
      mi->mode_type = VORN_VIDEO_MODE_TYPE_INDEX_COLOR;
      mi->bpp = 8;
      mi->bytes_per_pixel = 1;
      return true;
    default:
      return false;
  }
}

}  // namespace

VORN_API void vorn_video_bitmap_reader_register(vorn_video_bitmap_reader_t reader) {
  reader->next = readers;
  readers = reader;
}

VORN_API void vorn_video_bitmap_reader_unregister(vorn_video_bitmap_reader_t reader) {
  for (vorn_video_bitmap_reader_t *p = &readers; *p; p = &(*p)->next) {
    if (*p == reader) {
      *p = reader->next;
      reader->next = nullptr;
      return;
    }
  }
}

VORN_API vorn_err_t vorn_video_bitmap_create(struct vorn_video_bitmap **bitmap, unsigned int width,
                                             unsigned int height,
                                             enum vorn_video_blit_format blit_format) {
  if (!bitmap)
    return vorn_error(VORN_ERR_BUG, N_("invalid argument"));
  *bitmap = nullptr;
  if (width == 0 || height == 0)
    return vorn_error(VORN_ERR_BUG, N_("invalid argument"));
  vorn_video_mode_info mi = {};
  if (!set_layout(&mi, blit_format))
    return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("unsupported bitmap format"));
  mi.width = width;
  mi.height = height;
  mi.blit_format = blit_format;
  mi.number_of_colors = 256;
  // The pixel buffer's size comes from picture headers: refuse sizes whose
  // pitch or whole buffer do not fit before allocating anything.
  uint32_t pitch;
  vorn_size_t size;
  if (!vorn::mul_ok<uint32_t>(width, mi.bytes_per_pixel, &pitch) ||
      !vorn::mul_ok<vorn_size_t>(pitch, height, &size))
    return vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("bitmap of %ux%u pixels is too large"), width,
                      height);
  mi.pitch = pitch;
  vorn::heap_ptr<vorn_video_bitmap> b((vorn_video_bitmap *)vorn_zalloc(sizeof(vorn_video_bitmap)));
  if (!b)
    return vorn_errno;
  b->mode_info = mi;
  b->data = vorn_zalloc(size);
  if (!b->data)
    return vorn_errno;
  *bitmap = b.release();
  return VORN_ERR_NONE;
}

VORN_API void vorn_video_bitmap_destroy(struct vorn_video_bitmap *bitmap) {
  if (!bitmap)
    return;
  vorn_free(bitmap->data);
  vorn_free(bitmap);
}

VORN_API vorn_err_t vorn_video_bitmap_load(struct vorn_video_bitmap **bitmap, const char *filename) {
  if (!bitmap)
    return vorn_error(VORN_ERR_BUG, N_("invalid argument"));
  *bitmap = nullptr;
  vorn_size_t namelen = filename ? vorn_strlen(filename) : 0;
  for (vorn_video_bitmap_reader_t r = readers; r; r = r->next) {
    vorn_size_t extlen = r->extension ? vorn_strlen(r->extension) : 0;
    if (namelen == 0 || extlen == 0 || namelen < extlen)
      continue;
    if (vorn_strcasecmp(filename + namelen - extlen, r->extension) == 0) {
      vorn_err_t err = r->reader(bitmap, filename);
      if (err != VORN_ERR_NONE) {
        // A reader must not leave a bitmap behind on failure; make sure.
        vorn_video_bitmap_destroy(*bitmap);
        *bitmap = nullptr;
      }
      return err;
    }
  }
  return vorn_error(VORN_ERR_BAD_FILE_TYPE, N_("bitmap file `%s' is of unsupported format"),
                    filename ? filename : "");
}

VORN_API void vorn_video_bitmap_get_mode_info(const struct vorn_video_bitmap *bitmap,
                                              struct vorn_video_mode_info *mode_info) {
  if (bitmap && mode_info)
    *mode_info = bitmap->mode_info;
}

VORN_API void *vorn_video_bitmap_get_data(struct vorn_video_bitmap *bitmap) {
  return bitmap ? bitmap->data : nullptr;
}

VORN_MOD_INIT(bitmap) {}
VORN_MOD_FINI(bitmap) {}
