// SPDX-License-Identifier: GPL-3.0-or-later
// The image readers the hosted runner and the image tool use: the input as a
// PE32+ image (headers, a section's bytes, the laid-out image, the records of
// its "mods" section), as a bare module area, and as a module file's name and
// dependencies.
#include "fuzz/fuzz.h"

#include <string>
#include <vector>

#include "tools/peimage.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

VORN_FUZZ_TARGET(1 << 20) {
  std::string err;
  vorn_pe::image_info info;
  if (vorn_pe::parse_image(data, size, &info, &err)) {
    std::vector<uint8_t> out;
    (void)vorn_pe::read_section(data, size, ".text", &out, &err);
    // Laying out asks for SizeOfImage bytes (up to 1 GiB): done only for the
    // image sizes real kernels have, so that the fuzzer stays fast.
    if (info.size_of_image <= (16u << 20))
      (void)vorn_pe::layout_image(data, size, &out, &err);
    std::vector<vorn_pe::record> records;
    (void)vorn_pe::read_module_records(data, size, &records, &err);
  }
  std::vector<vorn_pe::record> records;
  (void)vorn_pe::parse_module_area(data, size, &records, &err);
  vorn_pe::module_info mi;
  (void)vorn_pe::read_module_info(data, size, &mi, &err);
}
