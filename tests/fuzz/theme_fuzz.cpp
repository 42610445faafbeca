// SPDX-License-Identifier: GPL-3.0-or-later
// Theme files of the graphical menu: the input read as a theme, and every
// property value of the tree it gives read as a dimension and as a number,
// as building the components does. Every input ends in a tree or a
// positioned error, never past the input's end.
#include "fuzz/fuzz.h"

#include <vorn/err.h>

#include "gfx/theme.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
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
}
