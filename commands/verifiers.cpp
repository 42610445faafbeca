// SPDX-License-Identifier: GPL-3.0-or-later
// The verifier registry and the verification filter: a file that a verifier
// wants checked is read whole into memory, shown to the verifiers, and handed
// out as an in-memory copy only once they accept it.

#include <vorn/mod/verify.h>
#include <vorn/cxx/cpp.h>
#include <vorn/disk.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>

// Registered verifiers, most recently registered first.
vorn_file_verifier_t vorn_file_verifiers = nullptr;

namespace {

// What a verified file keeps behind its data pointer.
struct verified {
  vorn_file_t file;  // the underlying open file, owned
  char *buf;         // the whole file contents, owned
};

void verified_free(struct verified *v) {
  if (!v)
    return;
  vorn_free(v->buf);
  vorn_free(v);
}

vorn_ssize_t verified_read(vorn_file_t file, char *buf, vorn_size_t len) {
  struct verified *v = (struct verified *)file->data;
  if (file->offset > file->size)
    return 0;
  vorn_off_t left = file->size - file->offset;
  if (len > left)
    len = (vorn_size_t)left;
  vorn_memmove(buf, v->buf + file->offset, len);
  return (vorn_ssize_t)len;
}

vorn_err_t verified_close(vorn_file_t file) {
  struct verified *v = (struct verified *)file->data;
  // The copy shares the device, and possibly the name, with the underlying
  // file, which frees them; a name the opener gave the copy stays its own.
  if (file->name == v->file->name)
    file->name = nullptr;
  file->device = nullptr;
  // Closing the underlying file leaves its error set: the result below.
  (void)vorn_file_close(v->file);
  verified_free(v);
  file->data = nullptr;
  return vorn_errno;
}

// The pseudo filesystem of verified copies: reads come from memory.
const struct vorn_fs verified_fs = {
    .name = "verified_read",
    .fs_read = verified_read,
    .fs_close = verified_close,
};

bool on_memory_disk(vorn_file_t io) {
  if (!io->device || !io->device->disk || !io->device->disk->dev)
    return false;
  uint32_t id = io->device->disk->dev->id;
  return id == VORN_DISK_DEVICE_MEMDISK_ID || id == VORN_DISK_DEVICE_PROCFS_ID;
}

// Feeds the whole contents to one verifier and asks for its verdict. The
// context is closed here whatever the outcome.
vorn_err_t run_verifier(vorn_file_verifier_t ver, void *context, char *buf, vorn_size_t size) {
  vorn_err_t err = ver->write(context, buf, size);
  if (err == VORN_ERR_NONE && ver->fini)
    err = ver->fini(context);
  if (ver->close)
    ver->close(context);
  return err;
}

// The filter of slot 0. Returns the file unchanged when nobody wants it
// checked, a verified copy when the verifiers accept it, or null with the
// error pending (the caller then closes IO).
vorn_file_t vorn_verifiers_open(vorn_file_t io, vorn_file_type_t type) {
  vorn_dprintf("verify", "file: %s type: %d\n", io->name, (int)type);

  vorn_file_type_t purpose = type & VORN_FILE_TYPE_MASK;
  if (purpose == VORN_FILE_TYPE_SIGNATURE || purpose == VORN_FILE_TYPE_VERIFY_SIGNATURE ||
      (type & VORN_FILE_TYPE_SKIP_SIGNATURE) || on_memory_disk(io))
    return io;

  vorn_file_verifier_t ver;
  vorn_file_verifier_t chosen = nullptr;
  vorn_file_verifier_t deferred = nullptr;
  void *context = nullptr;
  FOR_LIST_ELEMENTS(ver, vorn_file_verifiers) {
    uint32_t flags = 0;
    void *ctx = nullptr;
    vorn_err_t err = ver->init(io, type, &ctx, &flags);
    if (err != VORN_ERR_NONE)
      return nullptr;
    if (flags & VORN_VERIFY_FLAGS_DEFER_AUTH) {
      deferred = ver;
      continue;
    }
    if (flags & VORN_VERIFY_FLAGS_SKIP_VERIFICATION)
      continue;
    chosen = ver;
    context = ctx;
    break;
  }

  if (!chosen) {
    if (deferred) {
      vorn_set_error(VORN_ERR_ACCESS_DENIED, N_("verification requested but nobody cares: %s"),
                 io->name);
      return nullptr;
    }
    return io;
  }

  // From here on the chosen verifier holds a context that must be closed
  // exactly once, on success and on failure alike.
  auto abandon = [&]() {
    if (chosen->close)
      chosen->close(context);
    return (vorn_file_t) nullptr;
  };

  // The whole file goes into one heap block; the top bit also covers the
  // unknown size (all ones).
  if (io->size & (1ULL << 63)) {
    vorn_set_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("big file signature isn't implemented yet"));
    return abandon();
  }
  if (io->size > (vorn_off_t)(vorn_size_t)-1) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return abandon();
  }
  vorn_size_t size = (vorn_size_t)io->size;

  vorn::heap_ptr<struct vorn_file> ret((struct vorn_file *)vorn_malloc(sizeof(struct vorn_file)));
  if (!ret)
    return abandon();
  *ret = *io;
  ret->fs = const_cast<vorn_fs_t>(&verified_fs);
  ret->not_easily_seekable = 0;

  vorn::heap_ptr<struct verified> v((struct verified *)vorn_zalloc(sizeof(struct verified)));
  if (!v)
    return abandon();
  // One byte more keeps an empty file from asking the heap for nothing.
  v->buf = (char *)vorn_malloc(size ? size : 1);
  if (!v->buf)
    return abandon();
  vorn::heap_ptr<char> buf_owner(v->buf);

  vorn_size_t got = 0;
  while (got < size) {
    vorn_ssize_t r = vorn_file_read(io, v->buf + got, size - got);
    if (r <= 0)
      break;
    got += (vorn_size_t)r;
  }
  if (got != size) {
    if (vorn_errno == VORN_ERR_NONE)
      vorn_set_error(VORN_ERR_FILE_READ_ERROR, N_("premature end of file %s"), io->name);
    return abandon();
  }

  vorn_err_t err = run_verifier(chosen, context, v->buf, size);
  if (err != VORN_ERR_NONE)
    return nullptr;

  // Every later verifier that wants the file sees it as well.
  for (ver = chosen->next; ver; ver = ver->next) {
    uint32_t flags = 0;
    void *ctx = nullptr;
    err = ver->init(io, type, &ctx, &flags);
    if (err != VORN_ERR_NONE)
      return nullptr;
    if (flags & (VORN_VERIFY_FLAGS_SKIP_VERIFICATION | VORN_VERIFY_FLAGS_DEFER_AUTH))
      continue;
    err = run_verifier(ver, ctx, v->buf, size);
    if (err != VORN_ERR_NONE)
      return nullptr;
  }

  buf_owner.release();
  v->file = io;
  ret->data = v.release();
  return ret.release();
}

}  // namespace

// Passes a string (a kernel command line, a script command) to every verifier
// that checks strings; the first refusal is the result.
VORN_API vorn_err_t vorn_verify_string(char *str, vorn_verify_string_type_t type) {
  vorn_file_verifier_t ver;
  FOR_LIST_ELEMENTS(ver, vorn_file_verifiers) {
    if (!ver->verify_string)
      continue;
    vorn_err_t err = ver->verify_string(str, type);
    if (err != VORN_ERR_NONE)
      return err;
  }
  return VORN_ERR_NONE;
}

VORN_MOD_INIT(verifiers) { vorn_file_filter_register(VORN_FILE_FILTER_VERIFY, vorn_verifiers_open); }

VORN_MOD_FINI(verifiers) { vorn_file_filter_unregister(VORN_FILE_FILTER_VERIFY); }
