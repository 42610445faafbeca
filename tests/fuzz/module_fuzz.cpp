// SPDX-License-Identifier: GPL-3.0-or-later
// The module loader on the input as a module file: linked against the
// kernel's symbols and the linked-in modules, then unloaded. The module's own
// code never runs: its init is not called and its fini is dropped before the
// unload, but a module the loader accepts must have them inside its own
// loaded segments. The input stays read-only (libFuzzer checks that it is
// unchanged).
#include "fuzz/fuzz.h"

#include <vorn/dl.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  return 0;
}

namespace {

// Whether addr lies inside one of the module's loaded segments.
bool in_segment(vorn_dl_t mod, const void *addr) {
  for (vorn_dl_segment_t s = mod->segment; s; s = s->next)
    if ((const uint8_t *)addr >= (const uint8_t *)s->addr &&
        (const uint8_t *)addr < (const uint8_t *)s->addr + s->size)
      return true;
  return false;
}

}  // namespace

VORN_FUZZ_TARGET(256 << 10) {
  vorn_dl_t mod = vorn_dl_load_core_noinit((void *)data, size);
  if (!mod)
    return;
  // What the loader accepts, it would call: init and fini must be the
  // module's own loaded code, never an address in the file or elsewhere.
  if ((mod->init && !in_segment(mod, (const void *)mod->init)) ||
      (mod->fini && !in_segment(mod, (const void *)mod->fini)))
    __builtin_trap();
  mod->init = nullptr;
  mod->fini = nullptr;
  vorn_dl_unref(mod);
  vorn_dl_unload(mod);
}
