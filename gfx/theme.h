// SPDX-License-Identifier: GPL-3.0-or-later
// The theme file of the graphical menu, read into a tree before anything is
// built from it: global properties ("name: "value""), and components
// ("+type { name = value ... }") with their children. Every property keeps
// its line and column, so that errors found while the theme is applied still
// point into the file. Internal to the picmenu module (and its tests).
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>

namespace picmenu {

// The component types a theme may name, and whether they hold children.
enum class node_type : uint8_t {
  label,
  image,
  vbox,
  hbox,
  canvas,
  progress_bar,
  circular_progress,
  boot_menu,
};
bool node_type_is_container(node_type t);
const char *node_type_name(node_type t);

struct theme_prop {
  theme_prop *next;
  char *name;
  char *value;
  uint32_t line, col;  // where the name starts, from 1
};

struct theme_node {
  theme_node *next;      // next sibling
  theme_node *children;  // in file order
  theme_prop *props;     // in file order
  node_type type;
  uint32_t line, col;  // the "+"
};

struct theme_doc {
  theme_prop *globals;  // in file order
  theme_node *roots;    // components at top level, in file order
  char *file;           // the name used in messages
};

// Nesting limit of components: deeper files are refused, so that building
// and painting the tree never recurse without bound.
constexpr int max_depth = 32;

// Reads text (size bytes, NULs refused) of the theme file named file into a
// new document in *out. Syntax errors are VORN_ERR_IO with the message
// "FILE:LINE:COL ..."; *out is null after a failure.
[[nodiscard]] vorn_err_t parse_theme(const char *text, vorn_size_t size, const char *file,
                                     theme_doc **out);
void free_theme(theme_doc *doc);

// A dimension request: absolute pixels and a fraction of the parent's size in
// 1/65536 units.
struct dimension {
  int32_t absolute;
  int32_t fraction;
};
// Reads "50%-100", "(100% - 20)", "0x10": terms of signs, a number (automatic
// base) and an optional "%". Anything else, or a sum beyond 32 bits, is
// VORN_ERR_BAD_ARGUMENT.
[[nodiscard]] vorn_err_t parse_dimension(const char *text, dimension *out);
// absolute + fraction * size / 65536, kept within 32 bits.
int32_t resolve_dimension(dimension d, int32_t size);

// A signed decimal number of a component property; outside 64 bits it is
// clamped and "overflow is detected" (VORN_ERR_OUT_OF_RANGE) is returned.
// The result is then clamped to lo..hi for storage.
[[nodiscard]] vorn_err_t parse_number(const char *text, int64_t lo, int64_t hi, int64_t *out);

// An angle of the circular progress: a signed number of 1/256 turns, or of
// degrees when followed by "deg" or the degree sign (n * 64 / 90, rounded
// half away from zero).
[[nodiscard]] vorn_err_t parse_angle(const char *text, int *out);

}  // namespace picmenu
