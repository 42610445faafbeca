// SPDX-License-Identifier: GPL-3.0-or-later
// Read-ahead wrapper: serves small reads from large aligned block reads.
#pragma once

#include <vorn/types.h>
#include <vorn/file.h>

// Wraps an open file (owned by the wrapper from then on); block size 8192 when
// size is 0. Null on failure, with the file left open.
VORN_API vorn_file_t vorn_readahead_open(vorn_file_t file, vorn_off_t size);
// Opens and wraps; closes the file when wrapping fails.
VORN_API vorn_file_t vorn_buffile_open(const char *name, vorn_file_type_t type, vorn_size_t size);
