// SPDX-License-Identifier: GPL-3.0-or-later
// Unicode character data, glyphs and the bidirectional line layout.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/term.h>

// Unicode character data, generated from the Unicode Character Database.
// Property ranges: 6-byte little-endian records, bit-packed as start code
// point (21 bits), length (9), bidirectional class (5, enum below), canonical
// combining class (8), mirrored flag (1), joining type (3); ended by an
// all-zero record. Code points not covered are L, class 0, not joining.
struct vorn_unicode_compact_range {
  uint8_t bytes[6];
};
VORN_API const struct vorn_unicode_compact_range vorn_unicode_compact[];
// Mirrored pairs, sorted by code; ended by a zero code.
struct vorn_unicode_bidi_pair {
  uint32_t code;
  uint32_t mirror_code;
};
VORN_API const struct vorn_unicode_bidi_pair vorn_unicode_bidi_pairs[];
// Presentation forms of Arabic letters (0 where a form does not exist),
// sorted by code; ended by a zero code.
enum vorn_unicode_arabic_form {
  VORN_UNICODE_ARABIC_ISOLATED = 0,
  VORN_UNICODE_ARABIC_FINAL = 1,
  VORN_UNICODE_ARABIC_INITIAL = 2,
  VORN_UNICODE_ARABIC_MEDIAL = 3,
};
struct vorn_unicode_arabic_shape {
  uint32_t code;
  uint32_t forms[4];  // indexed by vorn_unicode_arabic_form
};
VORN_API const struct vorn_unicode_arabic_shape vorn_unicode_arabic_shapes[];

// Bidirectional classes, in the order of the property table.
enum vorn_bidi_type {
  VORN_BIDI_TYPE_L = 0,
  VORN_BIDI_TYPE_LRE,
  VORN_BIDI_TYPE_LRO,
  VORN_BIDI_TYPE_R,
  VORN_BIDI_TYPE_AL,
  VORN_BIDI_TYPE_RLE,
  VORN_BIDI_TYPE_RLO,
  VORN_BIDI_TYPE_PDF,
  VORN_BIDI_TYPE_EN,
  VORN_BIDI_TYPE_ES,
  VORN_BIDI_TYPE_ET,
  VORN_BIDI_TYPE_AN,
  VORN_BIDI_TYPE_CS,
  VORN_BIDI_TYPE_NSM,
  VORN_BIDI_TYPE_BN,
  VORN_BIDI_TYPE_B,
  VORN_BIDI_TYPE_S,
  VORN_BIDI_TYPE_WS,
  VORN_BIDI_TYPE_ON,
};
// Joining types of Arabic-script letters.
enum vorn_join_type {
  VORN_JOIN_TYPE_NONE = 0,
  VORN_JOIN_TYPE_LEFT = 1,
  VORN_JOIN_TYPE_RIGHT = 2,
  VORN_JOIN_TYPE_DUAL = 3,
  VORN_JOIN_TYPE_CAUSING = 4,
  VORN_JOIN_TYPE_TRANSPARENT = 5,
};

// Glyph attribute bits: mirror the base (it stands at a right-to-left
// level), and the Arabic joins that select its presentation form.
#define VORN_UNICODE_GLYPH_ATTRIBUTE_MIRROR 0x01
#define VORN_UNICODE_GLYPH_ATTRIBUTE_JOIN_PREV 0x02  // joins the letter before it
#define VORN_UNICODE_GLYPH_ATTRIBUTE_JOIN_NEXT 0x04  // joins the letter after it

// Directional formatting characters repeated on continuation lines.
#define VORN_UNICODE_LRE 0x202a
#define VORN_UNICODE_RLE 0x202b
#define VORN_UNICODE_PDF 0x202c
#define VORN_UNICODE_LRO 0x202d
#define VORN_UNICODE_RLO 0x202e
#define VORN_UNICODE_RIGHTARROW 0x2192
// Deepest explicit embedding level.
#define VORN_BIDI_MAX_EXPLICIT_LEVEL 61

// Canonical combining class of c (0 for base characters).
VORN_API uint8_t vorn_unicode_get_comb_type(uint32_t c);
// Bidirectional class (enum vorn_bidi_type) and joining type of c.
VORN_API uint8_t vorn_unicode_get_bidi_type(uint32_t c);
VORN_API uint8_t vorn_unicode_get_join_type(uint32_t c);
// True for marks drawn on the preceding base (a combining class, or a
// non-spacing mark).
VORN_API int vorn_unicode_is_combining(uint32_t c);
// The mirrored counterpart of in ("(" for ")"), or in itself.
VORN_API uint32_t vorn_unicode_mirror_code(uint32_t in);
// The presentation form of in that the join bits of attr select, or in.
VORN_API uint32_t vorn_unicode_shape_code(uint32_t in, uint8_t attr);
// Builds one glyph from a base and the combining marks after it (at most
// 255); returns the code points consumed (0 only for inlen 0). The glyph's
// marks may be allocated: release them with vorn_unicode_destroy_glyph.
VORN_API vorn_size_t vorn_unicode_aglomerate_comb(const uint32_t *in, vorn_size_t inlen,
                                                  struct vorn_unicode_glyph *out);
// A one-column glyph of one code point, without marks.
VORN_API void vorn_unicode_set_glyph_from_code(struct vorn_unicode_glyph *g, uint32_t code);
// Copies src into dest, duplicating allocated marks; VORN_ERR_OUT_OF_MEMORY
// leaves dest without marks.
VORN_API vorn_err_t vorn_unicode_glyph_copy(struct vorn_unicode_glyph *dest,
                                            const struct vorn_unicode_glyph *src);
// Releases the glyph's allocated marks (the glyph itself is the caller's).
VORN_API void vorn_unicode_destroy_glyph(struct vorn_unicode_glyph *g);
// Releases an array of n glyphs with their marks.
VORN_API void vorn_unicode_destroy_glyphs(struct vorn_unicode_glyph *g, vorn_size_t n);
// From cur, back to the base of its base-plus-marks sequence (not before str).
VORN_API const uint32_t *vorn_unicode_get_comb_start(const uint32_t *str, const uint32_t *cur);
// From cur, forward past combining marks (not beyond end).
VORN_API const uint32_t *vorn_unicode_get_comb_end(const uint32_t *end, const uint32_t *cur);

// Column width of a glyph for the layout (arg is the caller's).
typedef vorn_size_t (*vorn_unicode_width_fn)(const struct vorn_unicode_glyph *g, void *arg);
// Lays the code points out as display lines of glyphs, in visual order:
// combining marks gathered with their base, lines broken to fit max_width
// columns (at the last space that fits, or inside a word longer than a line;
// start_width columns are taken on the first line), each line reordered by
// the bidirectional algorithm with right-to-left mirroring and Arabic forms
// set in the glyph attributes. Lines in *visual_out are separated by
// newline glyphs. When positions is given, *positions receives for every
// output glyph the index of its base in logical, or -1 for inserted ones.
// Returns the number of glyphs, or -1 (VORN_ERR_OUT_OF_MEMORY) with
// nothing allocated. Free with vorn_unicode_destroy_glyphs and vorn_free.
VORN_API vorn_ssize_t vorn_bidi_logical_to_visual(const uint32_t *logical, vorn_size_t logical_len,
                                                  struct vorn_unicode_glyph **visual_out,
                                                  vorn_unicode_width_fn getcharwidth,
                                                  void *width_arg, vorn_size_t max_width,
                                                  vorn_size_t start_width, int32_t **positions);
// The same line breaking in logical order, for terminals that do their own
// reordering: no reordering, mirroring or shaping, and pending directional
// embeddings repeated at the start of each continuation line.
VORN_API vorn_ssize_t vorn_unicode_logical_lines(const uint32_t *logical, vorn_size_t logical_len,
                                                 struct vorn_unicode_glyph **lines_out,
                                                 vorn_unicode_width_fn getcharwidth,
                                                 void *width_arg, vorn_size_t max_width,
                                                 vorn_size_t start_width, int32_t **positions);
