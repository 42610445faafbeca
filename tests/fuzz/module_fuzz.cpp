// SPDX-License-Identifier: GPL-3.0-or-later
// The module loader on the input as a module file: linked against the
// kernel's symbols and the linked-in modules, then unloaded. The module's own
// code never runs: its init is not called and its fini is dropped before the
// unload. The input stays read-only (libFuzzer checks that it is unchanged).
#include "fuzz/fuzz.h"

#include <vorn/dl.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  return 0;
}

VORN_FUZZ_TARGET(256 << 10) {
  vorn_dl_t mod = vorn_dl_load_core_noinit((void *)data, size);
  if (!mod)
    return;
  mod->init = nullptr;
  mod->fini = nullptr;
  vorn_dl_unref(mod);
  vorn_dl_unload(mod);
}
