// SPDX-License-Identifier: GPL-3.0-or-later
// Theme files of the graphical menu: the input read as a theme, every
// property value of the tree it gives read as a dimension, a number and an
// angle; then the input as a theme file applied to a view of a 1024x768
// screen (global properties, the component tree and its layout). Every input
// ends in a view or a positioned error, never past the input's end.
#include "fuzz/fuzz.h"
#include "unit/testutil.h"

#include <string>

#include <vorn/err.h>
#include <vorn/mod/picmenu.h>

#include "gfx/theme.h"

namespace {
vorn_test::memfs fs("fuzztheme", "fuzzthemefs", 4715);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  fs.register_all();
  return 0;
}

namespace {

void values(const picmenu::theme_prop *p) {
  for (; p; p = p->next) {
    picmenu::dimension d;
    if (picmenu::parse_dimension(p->value, &d) == VORN_ERR_NONE)
      (void)picmenu::resolve_dimension(d, 1920);  // only that it stays in range
    int64_t n;
    (void)picmenu::parse_number(p->value, -65536, 65536, &n);  // errors are expected here
    int a;
    (void)picmenu::parse_angle(p->value, &a);  // likewise
  }
}

void walk(const picmenu::theme_node *n) {
  for (; n; n = n->next) {
    values(n->props);
    walk(n->children);
  }
}

}  // namespace

VORN_FUZZ_TARGET(1 << 16) {
  picmenu::theme_doc *doc = nullptr;
  // The input is the file, NULs and all: the reader takes a size.
  if (picmenu::parse_theme((const char *)data, size, "fuzz/theme.txt", &doc) != VORN_ERR_NONE)
    return;
  values(doc->globals);
  walk(doc->roots);
  picmenu::free_theme(doc);
  // The same file applied to a view (no fonts or pictures: those parts stay empty).
  fs.put("/theme.txt", std::string((const char *)data, size));
  vorn_picmenu_view_destroy(vorn_picmenu_view_new(fs.path("/theme.txt").c_str(), 1024, 768));
}
