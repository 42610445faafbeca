// SPDX-License-Identifier: GPL-3.0-or-later
// A file whose bytes are the fuzz input, for the file filters: the filters
// take an open file and wrap it, so the input needs no filesystem around it.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vorn/file.h>
#include <vorn/mm.h>

#include "fuzz/fuzz.h"

namespace vorn_fuzz {

struct memfile_data {
  const uint8_t *bytes;
  size_t size;
};

inline vorn_ssize_t memfile_read(vorn_file_t file, char *buf, vorn_size_t len) {
  auto *m = (memfile_data *)file->data;
  // The file layer never asks for more than remains.
  if (file->offset > m->size || len > m->size - file->offset)
    abort();
  memcpy(buf, m->bytes + file->offset, len);
  return (vorn_ssize_t)len;
}

inline vorn_err_t memfile_close(vorn_file_t file) {
  vorn_free(file->data);
  file->data = nullptr;
  return VORN_ERR_NONE;
}

inline struct vorn_fs memfile_fs = {
    .name = "fuzzmem",
    .fs_read = memfile_read,
    .fs_close = memfile_close,
};

// An open file reading data[0, size); closed with vorn_file_close.
inline vorn_file_t memfile_open(const uint8_t *data, size_t size) {
  vorn_file_t f = (vorn_file_t)vorn_zalloc(sizeof(*f));
  auto *m = (memfile_data *)vorn_zalloc(sizeof(memfile_data));
  if (!f || !m)
    abort();
  m->bytes = data;
  m->size = size;
  f->fs = &memfile_fs;
  f->size = size;
  f->data = m;
  return f;
}

// Passes the file through a filter slot as a file open does, reads the result
// whole in pieces and again from a few places, and closes it. Returns the
// bytes read in all.
inline size_t filter_and_read(vorn_file_filter_id_t slot, const uint8_t *data, size_t size,
                              size_t max_read) {
  vorn_file_t in = memfile_open(data, size);
  vorn_file_t f = vorn_file_filters[slot] ? vorn_file_filters[slot](in, VORN_FILE_TYPE_CAT) : in;
  if (!f) {
    (void)vorn_file_close(in);
    return 0;
  }
  static char buf[65536];
  size_t total = 0;
  for (;;) {
    vorn_ssize_t n = vorn_file_read(f, buf, (total % 3) ? 65536 : 4099);
    if (n <= 0)
      break;
    total += (size_t)n;
    if (total >= max_read)
      break;
  }
  vorn_errno = VORN_ERR_NONE;
  const vorn_off_t fsize = f->size;
  const vorn_off_t places[] = {fsize / 2, 1, fsize > 40000 ? fsize - 40000 : 0, fsize};
  for (vorn_off_t p : places) {
    if (p > fsize || p > (vorn_off_t)max_read)
      continue;
    if (vorn_file_seek(f, p) != (vorn_off_t)-1)
      vorn_fuzz::ignore(vorn_file_read(f, buf, 1000));
    vorn_errno = VORN_ERR_NONE;
  }
  (void)vorn_file_close(f);
  return total;
}

}  // namespace vorn_fuzz
