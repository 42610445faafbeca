// SPDX-License-Identifier: GPL-3.0-or-later
// The PF2 font reader: the input loaded as a font; a font that loads has its
// glyphs looked up (direct index, binary search, contextual forms), composed
// with combining marks and measured, and is unloaded again.
#include "fuzz/fuzz.h"
#include "fuzz/picture.h"

#include <vorn/mod/font.h>
#include <vorn/term.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  vorn_fuzz::picture_setup();
  return 0;
}

VORN_FUZZ_TARGET(1 << 20) {
  std::string path = vorn_fuzz::serve("fuzz.pf2", data, size);
  vorn_font_t f = vorn_font_load(path.c_str());
  if (!f)
    return;
  const uint32_t codes[] = {0,    ' ',   'A',        'i',        0x131,      0x300, 0x301,
                            0x316, 0xffff, 0x10000, 0x1f600, 0x40000628, 0xc0000041};
  for (uint32_t c : codes)
    vorn_fuzz::ignore(vorn_font_get_glyph(f, c));
  vorn_unicode_glyph id = {};
  id.base = 'i';
  id.ncomb = 2;
  id.combining_inline[0] = 0x301;
  id.combining_inline[1] = 0x316;
  vorn_fuzz::ignore(vorn_font_construct_glyph(f, &id));
  id.attributes = 1;  // mirrored
  vorn_fuzz::ignore(vorn_font_get_constructed_device_width(f, &id));
  vorn_fuzz::ignore(vorn_font_get_string_width(f, "Ax\xc3\xa9"));
  vorn_font_unload(f);
}
