// SPDX-License-Identifier: GPL-3.0-or-later
// vorn-mkfont: turns a TrueType, OpenType or other FreeType-readable font into
// a PF2 bitmap font for the boot loader's graphical terminal and menus.

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_SYNTHESIS_H

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int EXIT_USAGE = 2;

struct range {
  uint32_t from, to;
};

struct options {
  std::string output;
  std::string name;
  std::vector<range> ranges;
  int pixels = 16;
  int points = 0;  // when set, pixels = points * dpi / 72
  int dpi = 96;
  long face_index = 0;
  bool bold = false;
  bool antialias = false;
  bool hinting = true;
  bool verbose = false;
};

struct glyph {
  uint32_t code;
  uint16_t width, height;
  int16_t offset_x, offset_y, device_width;
  std::vector<uint8_t> bits;  // packed rows, no fill at row ends, MSB first
};

void usage(FILE *out) {
  fprintf(out,
          "Usage: vorn-mkfont [OPTION]... -o OUTPUT FONT\n"
          "Make a PF2 bitmap font from FONT (TrueType, OpenType, or any format FreeType reads).\n"
          "\n"
          "  -o, --output=FILE        write the PF2 font to FILE (required)\n"
          "  -s, --size=PIXELS        pixel size (the em height) to render at (default 16)\n"
          "  -p, --points=POINTS      size in points instead, at --dpi dots per inch\n"
          "      --dpi=DPI            resolution for --points (default 96)\n"
          "  -r, --range=FROM-TO[,FROM-TO...]\n"
          "                           characters to include (hexadecimal code points, such as\n"
          "                           0x20-0x7e or U+0400-U+04FF; a single code is allowed);\n"
          "                           may be repeated; default: every character of the font\n"
          "  -b, --bold               embolden the glyphs\n"
          "  -a, --antialias          render anti-aliased and keep pixels of half coverage or\n"
          "                           more (default: FreeType's monochrome rendering)\n"
          "      --mono               monochrome rendering (the default)\n"
          "      --no-hinting         render without hinting\n"
          "  -n, --name=NAME          font name (default: family, style and size,\n"
          "                           such as \"DejaVu Sans Regular 16\")\n"
          "  -i, --index=N            face N of a font collection (default 0)\n"
          "  -v, --verbose            report what is written\n"
          "  -h, --help               show this help and exit\n"
          "  -V, --version            show the version and exit\n"
          "\n"
          "Exit status: 0 on success, 1 when the font cannot be read or the output\n"
          "cannot be written, 2 for a usage error.\n");
}

[[noreturn]] void die_usage(const char *fmt, const char *arg) {
  fprintf(stderr, "vorn-mkfont: ");
  fprintf(stderr, fmt, arg);
  fprintf(stderr, "\nTry 'vorn-mkfont --help' for more information.\n");
  exit(EXIT_USAGE);
}

bool parse_number(const char *s, long min, long max, long *out) {
  char *end;
  errno = 0;
  long v = strtol(s, &end, 0);
  if (errno || end == s || *end || v < min || v > max)
    return false;
  *out = v;
  return true;
}

bool parse_code(const std::string &s, uint32_t *out) {
  std::string t = s;
  if (t.size() > 2 && (t[0] == 'U' || t[0] == 'u') && t[1] == '+')
    t = "0x" + t.substr(2);
  else if (t.size() < 2 || t[0] != '0' || (t[1] != 'x' && t[1] != 'X'))
    t = "0x" + t;
  char *end;
  errno = 0;
  unsigned long v = strtoul(t.c_str(), &end, 16);
  if (errno || *end || end == t.c_str() || v > 0x10ffff)
    return false;
  *out = (uint32_t)v;
  return true;
}

void parse_ranges(const char *arg, std::vector<range> *out) {
  std::string s = arg;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t dash = item.find('-');
    range r;
    if (item.empty() || !parse_code(item.substr(0, dash), &r.from) ||
        (dash != std::string::npos && !parse_code(item.substr(dash + 1), &r.to)))
      die_usage("invalid character range '%s'", arg);
    if (dash == std::string::npos)
      r.to = r.from;
    if (r.to < r.from)
      die_usage("invalid character range '%s' (end before start)", arg);
    out->push_back(r);
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
}

const char *ft_error(FT_Error e) {
  const char *s = FT_Error_String(e);
  return s ? s : "not a font FreeType can read, or a damaged one";
}

// Renders one character; false when the font has no glyph for it.
bool render(FT_Face face, uint32_t code, const options &o, glyph *g) {
  FT_UInt index = FT_Get_Char_Index(face, code);
  if (index == 0)
    return false;
  FT_Int32 flags = FT_LOAD_DEFAULT;
  if (!o.hinting)
    flags |= FT_LOAD_NO_HINTING;
  else if (!o.antialias)
    flags |= FT_LOAD_TARGET_MONO;
  if (FT_Load_Glyph(face, index, flags) != 0)
    return false;
  FT_GlyphSlot slot = face->glyph;
  if (o.bold)
    FT_GlyphSlot_Embolden(slot);
  if (FT_Render_Glyph(slot, o.antialias ? FT_RENDER_MODE_NORMAL : FT_RENDER_MODE_MONO) != 0)
    return false;
  const FT_Bitmap &bm = slot->bitmap;
  if (bm.width > 0xffff || bm.rows > 0xffff)
    return false;
  g->code = code;
  g->width = (uint16_t)bm.width;
  g->height = (uint16_t)bm.rows;
  g->offset_x = (int16_t)slot->bitmap_left;
  g->offset_y = (int16_t)(slot->bitmap_top - (int)bm.rows);
  g->device_width = (int16_t)((slot->advance.x + 32) >> 6);
  g->bits.assign(((size_t)g->width * g->height + 7) / 8, 0);
  size_t n = 0;
  for (unsigned y = 0; y < bm.rows; y++) {
    const unsigned char *row = bm.buffer + (ptrdiff_t)y * bm.pitch;
    for (unsigned x = 0; x < bm.width; x++, n++) {
      bool on = bm.pixel_mode == FT_PIXEL_MODE_MONO ? (row[x / 8] >> (7 - x % 8)) & 1
                                                   : row[x] >= 128;
      if (on)
        g->bits[n / 8] |= (uint8_t)(0x80 >> (n % 8));
    }
  }
  return true;
}

void put_be16(std::string *s, uint16_t v) {
  s->push_back((char)(v >> 8));
  s->push_back((char)v);
}
void put_be32(std::string *s, uint32_t v) {
  for (int i = 3; i >= 0; i--)
    s->push_back((char)(v >> (8 * i)));
}
void section(std::string *s, const char *tag, const std::string &data) {
  s->append(tag, 4);
  put_be32(s, (uint32_t)data.size());
  s->append(data);
}
std::string be16s(uint16_t v) {
  std::string s;
  put_be16(&s, v);
  return s;
}

// FreeType's library and face, released on every way out.
struct freetype {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  ~freetype() {
    if (face)
      FT_Done_Face(face);
    if (lib)
      FT_Done_FreeType(lib);
  }
};

}  // namespace

int main(int argc, char **argv) {
  options o;
  enum { OPT_DPI = 256, OPT_MONO, OPT_NO_HINTING };
  static const struct option longopts[] = {
      {"output", required_argument, nullptr, 'o'},
      {"size", required_argument, nullptr, 's'},
      {"points", required_argument, nullptr, 'p'},
      {"dpi", required_argument, nullptr, OPT_DPI},
      {"range", required_argument, nullptr, 'r'},
      {"bold", no_argument, nullptr, 'b'},
      {"antialias", no_argument, nullptr, 'a'},
      {"mono", no_argument, nullptr, OPT_MONO},
      {"no-hinting", no_argument, nullptr, OPT_NO_HINTING},
      {"name", required_argument, nullptr, 'n'},
      {"index", required_argument, nullptr, 'i'},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  long v;
  while ((c = getopt_long(argc, argv, "o:s:p:r:ban:i:vhV", longopts, nullptr)) != -1) {
    switch (c) {
      case 'o': o.output = optarg; break;
      case 's':
        if (!parse_number(optarg, 1, 1024, &v))
          die_usage("invalid size '%s' (1 to 1024 pixels)", optarg);
        o.pixels = (int)v;
        break;
      case 'p':
        if (!parse_number(optarg, 1, 1024, &v))
          die_usage("invalid point size '%s' (1 to 1024)", optarg);
        o.points = (int)v;
        break;
      case OPT_DPI:
        if (!parse_number(optarg, 1, 2400, &v))
          die_usage("invalid resolution '%s' (1 to 2400)", optarg);
        o.dpi = (int)v;
        break;
      case 'r': parse_ranges(optarg, &o.ranges); break;
      case 'b': o.bold = true; break;
      case 'a': o.antialias = true; break;
      case OPT_MONO: o.antialias = false; break;
      case OPT_NO_HINTING: o.hinting = false; break;
      case 'n': o.name = optarg; break;
      case 'i':
        if (!parse_number(optarg, 0, 65535, &v))
          die_usage("invalid face index '%s'", optarg);
        o.face_index = v;
        break;
      case 'v': o.verbose = true; break;
      case 'h': usage(stdout); return 0;
      case 'V': printf("vorn-mkfont %s\n", VORN_VERSION); return 0;
      default:
        fprintf(stderr, "Try 'vorn-mkfont --help' for more information.\n");
        return EXIT_USAGE;
    }
  }
  if (optind + 1 != argc)
    die_usage("%s", optind == argc ? "no input font given" : "only one input font may be given");
  if (o.output.empty())
    die_usage("%s", "no output file given (-o FILE)");
  const char *input = argv[optind];
  if (o.points)
    o.pixels = std::max(1, (o.points * o.dpi + 36) / 72);

  FILE *probe = fopen(input, "rb");
  if (!probe) {
    fprintf(stderr, "vorn-mkfont: %s: %s\n", input, strerror(errno));
    return 1;
  }
  fclose(probe);
  freetype ft;
  if (FT_Init_FreeType(&ft.lib) != 0) {
    fprintf(stderr, "vorn-mkfont: cannot initialise FreeType\n");
    return 1;
  }
  FT_Error err = FT_New_Face(ft.lib, input, o.face_index, &ft.face);
  if (err != 0) {
    fprintf(stderr, "vorn-mkfont: %s: cannot read the font: %s\n", input, ft_error(err));
    return 1;
  }
  FT_Face face = ft.face;
  if (FT_IS_SCALABLE(face)) {
    err = FT_Set_Pixel_Sizes(face, 0, (FT_UInt)o.pixels);
  } else {
    // A bitmap font: the strike nearest the size asked for.
    int best = 0;
    for (int i = 1; i < face->num_fixed_sizes; i++)
      if (abs(face->available_sizes[i].height - o.pixels) <
          abs(face->available_sizes[best].height - o.pixels))
        best = i;
    err = face->num_fixed_sizes > 0 ? FT_Select_Size(face, best) : FT_Err_Invalid_Pixel_Size;
  }
  if (err != 0) {
    fprintf(stderr, "vorn-mkfont: %s: cannot set size %d: %s\n", input, o.pixels, ft_error(err));
    return 1;
  }

  // The characters: the ranges asked for, or every character of the font.
  std::vector<uint32_t> codes;
  if (o.ranges.empty()) {
    FT_UInt gi;
    for (FT_ULong ch = FT_Get_First_Char(face, &gi); gi != 0; ch = FT_Get_Next_Char(face, ch, &gi))
      if (ch <= 0x10ffff)
        codes.push_back((uint32_t)ch);
  } else {
    for (const range &r : o.ranges)
      for (uint64_t ch = r.from; ch <= r.to; ch++)
        codes.push_back((uint32_t)ch);
  }
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());

  std::vector<glyph> glyphs;
  uint16_t maxw = 0, maxh = 0;
  for (uint32_t ch : codes) {
    glyph g;
    if (!render(face, ch, o, &g))
      continue;
    maxw = std::max(maxw, g.width);
    maxh = std::max(maxh, g.height);
    glyphs.push_back(std::move(g));
  }
  if (glyphs.empty()) {
    fprintf(stderr, "vorn-mkfont: %s: no glyphs for the characters asked for\n", input);
    return 1;
  }

  int ascent = (int)(face->size->metrics.ascender >> 6);
  int descent = (int)(-face->size->metrics.descender >> 6);
  std::string name = o.name;
  if (name.empty()) {
    name = face->family_name ? face->family_name : "Unknown";
    if (face->style_name)
      name += std::string(" ") + face->style_name;
    if (o.bold)
      name += " Bold";
    name += " " + std::to_string(o.pixels);
  }
  bool bold = o.bold || (face->style_flags & FT_STYLE_FLAG_BOLD);

  // The header; the character index points into the glyph data after it.
  std::string head;
  section(&head, "FILE", "PFF2");
  section(&head, "NAME", name);
  section(&head, "FAMI", face->family_name ? face->family_name : "Unknown");
  section(&head, "WEIG", bold ? "bold" : "normal");
  section(&head, "SLAN", (face->style_flags & FT_STYLE_FLAG_ITALIC) ? "italic" : "normal");
  section(&head, "PTSZ", be16s((uint16_t)(o.points ? o.points : o.pixels)));
  section(&head, "MAXW", be16s(std::max<uint16_t>(maxw, 1)));
  section(&head, "MAXH", be16s(std::max<uint16_t>(maxh, 1)));
  section(&head, "ASCE", be16s((uint16_t)std::clamp(ascent, 1, 0xffff)));
  section(&head, "DESC", be16s((uint16_t)std::clamp(descent, 1, 0xffff)));
  size_t chix_len = glyphs.size() * 9;
  uint64_t offset = head.size() + 8 + chix_len + 8;  // CHIX and the DATA header
  std::string chix, data;
  for (const glyph &g : glyphs) {
    if (offset + data.size() > 0xffffffffu) {
      fprintf(stderr, "vorn-mkfont: the font is too large for PF2 (4 GiB)\n");
      return 1;
    }
    put_be32(&chix, g.code);
    chix.push_back(0);  // storage flags: uncompressed bitmap
    put_be32(&chix, (uint32_t)(offset + data.size()));
    put_be16(&data, g.width);
    put_be16(&data, g.height);
    put_be16(&data, (uint16_t)g.offset_x);
    put_be16(&data, (uint16_t)g.offset_y);
    put_be16(&data, (uint16_t)g.device_width);
    data.append((const char *)g.bits.data(), g.bits.size());
  }
  section(&head, "CHIX", chix);
  head.append("DATA");
  put_be32(&head, (uint32_t)data.size());
  head.append(data);

  std::string tmp = o.output + ".tmp";
  FILE *f = fopen(tmp.c_str(), "wb");
  if (!f) {
    fprintf(stderr, "vorn-mkfont: %s: %s\n", tmp.c_str(), strerror(errno));
    return 1;
  }
  bool ok = fwrite(head.data(), 1, head.size(), f) == head.size();
  ok = (fclose(f) == 0) && ok;
  if (!ok || rename(tmp.c_str(), o.output.c_str()) != 0) {
    fprintf(stderr, "vorn-mkfont: %s: %s\n", o.output.c_str(), strerror(errno));
    remove(tmp.c_str());
    return 1;
  }
  if (o.verbose)
    printf("%s: \"%s\", %zu glyphs, %d pixels, ascent %d, descent %d, max %ux%u\n",
           o.output.c_str(), name.c_str(), glyphs.size(), o.pixels, ascent, descent, maxw, maxh);
  return 0;
}
