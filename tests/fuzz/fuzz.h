// SPDX-License-Identifier: GPL-3.0-or-later
// Shared pieces of the fuzz targets: the simulated machine brought up once,
// fuzz input served as a memory disk, a bounded walk over a filesystem, and a
// per-input wrapper that leaves the kernel as it found it (errors cleared, disk
// cache emptied, console output dropped) and stops on kernel heap leaks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <vorn/device.h>
#include <vorn/err.h>
#include <vorn/file.h>

// Defines LLVMFuzzerTestOneInput for a target: inputs longer than max are
// skipped (scripts/fuzz.sh reads the same number for -max_len), the rest run
// through vorn_fuzz::run. Use as
//   VORN_FUZZ_TARGET(1 << 20) { ... data, size ... }
#define VORN_FUZZ_TARGET(max)                                                 \
  static void vorn_fuzz_one(const uint8_t *data, size_t size);                \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {   \
    if (size > (size_t)(max))                                                 \
      return 0;                                                               \
    vorn_fuzz::run(vorn_fuzz_one, data, size);                                \
    return 0;                                                                 \
  }                                                                           \
  static void vorn_fuzz_one(const uint8_t *data, size_t size)

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace vorn_fuzz {

// Brings the simulated machine up once, every module initialised, with the
// memory-disk driver registered. Idempotent.
void boot();

// Runs one input: fn(data, size), then cleanup(). When the kernel heap holds
// more after the input than before, the input runs again; growing a second
// time is a leak, reported and aborted on (the first growth may be a cache or
// table filled once).
void run(void (*fn)(const uint8_t *, size_t), const uint8_t *data, size_t size);

// Clears the error state and the error stack, empties the disk cache and
// drops captured console output.
void cleanup();

// Bytes of the kernel heap in use (headers included).
size_t heap_in_use();

// Serves bytes as the memory disk "mem:NAME" with sectors of 1 << log_sector_size
// bytes (a partial last sector is dropped); returns the disk name.
std::string put_disk(const uint8_t *data, size_t size, unsigned log_sector_size = 9,
                     const std::string &name = "fuzz");

// Drops a result that the caller has no use for (a cast to void does not
// silence warn_unused_result with GCC).
template <typename T> inline void ignore(T) {}

// The input as text (cut at the first NUL by C-string consumers).
std::string text(const uint8_t *data, size_t size);

// Limits of walk_fs: a crafted volume may list endless or deeply nested
// entries, and files may claim gigabytes.
struct walk_limits {
  unsigned max_entries = 256;       // directory entries looked at in all
  unsigned max_depth = 8;
  size_t max_read = 64 << 10;       // bytes read per file
  size_t max_total_read = 1 << 20;  // bytes read in all
  // Every listed name (unique regardless of ASCII case, without "/") must
  // open again as what the listing says it is: a lookup that cannot find a
  // listed entry is a fault.
  bool check_lookup = false;
};

// Lists the filesystem on a device ("mem:fuzz", no parentheses) recursively,
// opens and reads every file (whole, then again from its middle), and asks for
// label, uuid and modification time. fs_name picks one driver by name (so a
// target tests only its own driver); null probes like a file open does.
// Aborts when check_lookup is set and a listed name is not found.
void walk_fs(const std::string &device, const char *fs_name, const walk_limits &limits = {});

}  // namespace vorn_fuzz
