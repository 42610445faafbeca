// SPDX-License-Identifier: GPL-3.0-or-later
// Test helper (not installed): prints FreeType's own rendering of characters,
// for the font tests to compare with the glyphs read back from a PF2 file.
//   vorn-mkfont-ftref FONT PIXELS [mono|aa] CODE...
// One line per code: code width height left top advance bits, bits as 0/1
// row after row ("-" when the font has no glyph).

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: vorn-mkfont-ftref FONT PIXELS mono|aa CODE...\n");
    return 2;
  }
  FT_Library lib;
  FT_Face face;
  if (FT_Init_FreeType(&lib) || FT_New_Face(lib, argv[1], 0, &face) ||
      FT_Set_Pixel_Sizes(face, 0, (FT_UInt)atoi(argv[2]))) {
    fprintf(stderr, "vorn-mkfont-ftref: cannot load %s\n", argv[1]);
    return 1;
  }
  bool aa = strcmp(argv[3], "aa") == 0;
  for (int i = 4; i < argc; i++) {
    unsigned long code = strtoul(argv[i], nullptr, 0);
    if (FT_Get_Char_Index(face, code) == 0 ||
        FT_Load_Char(face, code, aa ? FT_LOAD_DEFAULT : FT_LOAD_DEFAULT | FT_LOAD_TARGET_MONO) ||
        FT_Render_Glyph(face->glyph, aa ? FT_RENDER_MODE_NORMAL : FT_RENDER_MODE_MONO)) {
      printf("%lu -\n", code);
      continue;
    }
    const FT_Bitmap &bm = face->glyph->bitmap;
    printf("%lu %u %u %d %d %ld ", code, bm.width, bm.rows, face->glyph->bitmap_left,
           face->glyph->bitmap_top, (face->glyph->advance.x + 32) >> 6);
    for (unsigned y = 0; y < bm.rows; y++)
      for (unsigned x = 0; x < bm.width; x++) {
        const unsigned char *row = bm.buffer + (long)y * bm.pitch;
        bool on = bm.pixel_mode == FT_PIXEL_MODE_MONO ? (row[x / 8] >> (7 - x % 8)) & 1 : row[x] >= 128;
        putchar(on ? '1' : '0');
      }
    putchar('\n');
  }
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
  return 0;
}
