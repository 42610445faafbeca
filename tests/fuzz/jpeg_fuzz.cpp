// SPDX-License-Identifier: GPL-3.0-or-later
// The JPEG reader: the input served as a .jpg file and loaded as a bitmap;
// a picture that loads is scaled both ways, so its layout must be sound.
#include "fuzz/fuzz.h"
#include "fuzz/picture.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  vorn_fuzz::picture_setup();
  return 0;
}

VORN_FUZZ_TARGET(1 << 20) {
  vorn_fuzz::load_picture("fuzz.jpg", data, size);
}
