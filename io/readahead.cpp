// SPDX-License-Identifier: GPL-3.0-or-later
// Read-ahead wrapper: large aligned reads behind small ones. Fonts, pictures,
// configuration files and network files are read in many small pieces; the
// wrapper reads the inner file one aligned block at a time and serves the
// pieces from its buffer.

#include <vorn/module.h>
#include <vorn/mod/readahead.h>
#include <vorn/cxx/cpp.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/cxx/storage.h>

namespace {

constexpr vorn_size_t default_block = 8192;
constexpr vorn_size_t max_block = 1048576;

struct readahead {
  vorn_file_t file;      // the inner file, owned
  vorn_size_t block;     // a power of two
  vorn_size_t buf_len;   // valid bytes in buf
  vorn_off_t buf_off;    // file offset of buf[0]
  char *buf;             // block bytes
};

// The smallest power of two not below n (n at most max_block).
vorn_size_t round_pow2(vorn_size_t n) {
  vorn_size_t p = 1;
  while (p < n)
    p <<= 1;
  return p;
}

// Keeps the last (up to one block of) bytes of a direct read as the buffer, so
// that a following read of the same region does not go to the file again.
void keep_tail(readahead *ra, const char *data, vorn_off_t data_off, vorn_size_t n) {
  vorn_size_t keep = n < ra->block ? n : ra->block;
  vorn_memmove(ra->buf, data + (n - keep), keep);
  ra->buf_off = data_off + (n - keep);
  ra->buf_len = keep;
}

vorn_ssize_t ra_read(vorn_file_t file, char *out, vorn_size_t len) {
  readahead *ra = (readahead *)file->data;
  vorn_off_t offset = file->offset;

  // The inner file may learn its size only while it is read (network files).
  if (file->size == (vorn_off_t)-1)
    file->size = ra->file->size;

  vorn_size_t done = 0;
  // Bytes already in the buffer.
  if (ra->buf_len && offset >= ra->buf_off && offset - ra->buf_off < ra->buf_len) {
    vorn_size_t in = (vorn_size_t)(offset - ra->buf_off);
    vorn_size_t n = ra->buf_len - in;
    if (n > len)
      n = len;
    vorn_memmove(out, ra->buf + in, n);
    done = n;
  }
  if (done == len)
    return (vorn_ssize_t)done;

  vorn_off_t pos = offset + done, last;
  vorn_size_t remaining = len - done;
  if (!vorn::add_ok<vorn_off_t>(pos, remaining - 1, &last)) {
    vorn_set_error(VORN_ERR_OUT_OF_RANGE, N_("attempt to read past the end of file"));
    return -1;
  }
  // The block that holds the last wanted byte goes through the buffer; the
  // part before it is read straight into the caller's memory.
  vorn_off_t next = last & ~(vorn_off_t)(ra->block - 1);
  if (pos < next) {
    vorn_size_t direct = (vorn_size_t)(next - pos);
    if (vorn_file_seek(ra->file, pos) == (vorn_off_t)-1)
      return -1;
    vorn_ssize_t got = vorn_file_read(ra->file, out + done, direct);
    if (got < 0)
      return -1;
    if ((vorn_size_t)got < direct) {
      if (got > 0)
        keep_tail(ra, out + done, pos, (vorn_size_t)got);
      return (vorn_ssize_t)(done + (vorn_size_t)got);
    }
    done += (vorn_size_t)got;
    pos = next;
    remaining = len - done;
  }

  if (vorn_file_seek(ra->file, next) == (vorn_off_t)-1)
    return -1;
  vorn_ssize_t got = vorn_file_read(ra->file, ra->buf, ra->block);
  if (got < 0) {
    ra->buf_len = 0;
    return -1;
  }
  ra->buf_off = next;
  ra->buf_len = (vorn_size_t)got;
  vorn_size_t in = (vorn_size_t)(pos - next);
  if (in < ra->buf_len) {
    vorn_size_t n = ra->buf_len - in;
    if (n > remaining)
      n = remaining;
    vorn_memmove(out + done, ra->buf + in, n);
    done += n;
  } else if (done == 0) {
    // The block came back short before the wanted bytes (an inner file that
    // returns less than asked). Returning nothing would look like the end of
    // the file, so the bytes are read straight from where they are.
    if (vorn_file_seek(ra->file, pos) == (vorn_off_t)-1)
      return -1;
    vorn_ssize_t direct = vorn_file_read(ra->file, out, remaining);
    if (direct < 0)
      return -1;
    done = (vorn_size_t)direct;
  }
  return (vorn_ssize_t)done;
}

vorn_err_t ra_close(vorn_file_t file) {
  readahead *ra = (readahead *)file->data;
  if (ra) {
    (void)vorn_file_close(ra->file);
    vorn_free(ra->buf);
    vorn_free(ra);
  }
  // The device belonged to the inner file and is closed with it.
  file->device = nullptr;
  file->data = nullptr;
  return VORN_ERR_NONE;
}

struct vorn_fs readahead_fs = {
    .name = "readahead",
    .fs_read = ra_read,
    .fs_close = ra_close,
};

}  // namespace

// Wraps file in a read-ahead file; on failure the file stays open and the
// caller keeps it.
vorn_file_t vorn_readahead_open(vorn_file_t file, vorn_off_t size) {
  if (!file)
    return nullptr;
  vorn_off_t want = size == 0 ? default_block : size;
  if (want > max_block)
    want = max_block;
  if (want > file->size)
    want = file->size;
  vorn_size_t block = round_pow2(want ? (vorn_size_t)want : 1);

  vorn::heap_ptr<readahead> ra((readahead *)vorn_zalloc(sizeof(readahead)));
  if (!ra)
    return nullptr;
  vorn::heap_ptr<char> buf((char *)vorn_malloc(block));
  if (!buf)
    return nullptr;
  vorn_file_t wrap = (vorn_file_t)vorn_zalloc(sizeof(*wrap));
  if (!wrap)
    return nullptr;
  ra->file = file;
  ra->block = block;
  ra->buf = buf.release();
  wrap->device = file->device;
  wrap->fs = &readahead_fs;
  wrap->size = file->size;
  wrap->not_easily_seekable = file->not_easily_seekable;
  wrap->data = ra.release();
  return wrap;
}

// Opens name with the given file type and wraps it; the file is closed when
// the wrapping fails.
vorn_file_t vorn_buffile_open(const char *name, vorn_file_type_t type, vorn_size_t size) {
  vorn_file_t file = vorn_file_open(name, type);
  if (!file)
    return nullptr;
  vorn_file_t wrap = vorn_readahead_open(file, size);
  if (!wrap) {
    vorn::error_guard keep;
    (void)vorn_file_close(file);
    return nullptr;
  }
  // The wrapper answers to the same name as the file it reads.
  wrap->name = vorn_strdup(name);
  if (!wrap->name)
    vorn_errno = VORN_ERR_NONE;
  return wrap;
}

VORN_MOD_INIT(readahead) {}

VORN_MOD_FINI(readahead) {}
