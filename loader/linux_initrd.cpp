// SPDX-License-Identifier: GPL-3.0-or-later
// The initrd assembler: several files back to back in one memory area, each at
// a multiple of 4 bytes, where an argument "newc:NAME:FILE" wraps FILE into a
// cpio "newc" archive entry called NAME (with entries for its directories), so
// that the kernel unpacks it under that name.

#include <vorn/mod/linux.h>
#include <vorn/cxx/cpp.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

namespace {

constexpr const char NEWC_PREFIX[] = "newc:";
constexpr vorn_size_t NEWC_PREFIX_LEN = sizeof(NEWC_PREFIX) - 1;
constexpr vorn_size_t NEWC_HEADER_SIZE = 110;
constexpr const char TRAILER[] = "TRAILER!!!";
constexpr uint32_t MODE_DIR = 040777;
constexpr uint32_t MODE_FILE = 0100777;

// Writes the layout into target, or with no target only measures it. Every
// step checks its size, so a layout that cannot exist ends in an error.
class writer {
 public:
  explicit writer(uint8_t *target) : target_(target), pos_(0), ok_(true) {}
  bool ok() const { return ok_; }
  uint64_t pos() const { return pos_; }
  uint8_t *here() const { return target_ + pos_; }
  bool measuring() const { return target_ == nullptr; }

  void put(const void *src, vorn_size_t n) {
    if (target_ && ok_)
      memcpy(target_ + pos_, src, n);
    advance(n);
  }
  void zero(vorn_size_t n) {
    if (target_ && ok_)
      memset(target_ + pos_, 0, n);
    advance(n);
  }
  void align4() { zero((vorn_size_t)((4 - (pos_ & 3)) & 3)); }
  void advance(uint64_t n) {
    if (ok_ && !vorn::add_ok(pos_, n, &pos_))
      ok_ = false;
  }

  // One newc header with its name, padded to a multiple of 4 bytes.
  void header(const char *name, vorn_size_t namelen, uint32_t mode, uint32_t filesize) {
    const uint32_t fields[13] = {0, mode, 0, 0, 1, 0, filesize, 0, 0, 0, 0,
                                 (uint32_t)namelen + 1, 0};
    char hdr[NEWC_HEADER_SIZE];
    memcpy(hdr, "070701", 6);
    static const char digits[] = "0123456789abcdef";
    for (unsigned f = 0; f < 13; f++)
      for (unsigned d = 0; d < 8; d++)
        hdr[6 + f * 8 + d] = digits[(fields[f] >> (28 - 4 * d)) & 0xf];
    put(hdr, sizeof hdr);
    put(name, namelen);
    zero(1);
    align4();
  }

 private:
  uint8_t *target_;
  uint64_t pos_;
  bool ok_;
};

void free_dirs(vorn_initrd_dir *d) {
  while (d) {
    vorn_initrd_dir *next = d->next;
    free_dirs(d->child);
    vorn_free(d->name);
    vorn_free(d);
    d = next;
  }
}

// Emits a header for each directory of name not yet emitted in this run.
vorn_err_t add_directories(writer *w, vorn_initrd_dir **root, const char *name) {
  vorn_initrd_dir **level = root;
  const char *comp = name;
  for (const char *slash = vorn_strchr(comp, '/'); slash; slash = vorn_strchr(comp, '/')) {
    vorn_size_t len = (vorn_size_t)(slash - comp);
    vorn_initrd_dir *d = *level;
    while (d && !(vorn_strlen(d->name) == len && vorn_strncmp(d->name, comp, len) == 0))
      d = d->next;
    if (!d) {
      d = (vorn_initrd_dir *)vorn_zalloc(sizeof *d);
      if (!d || !(d->name = vorn_strndup(comp, len))) {
        vorn_free(d);
        return vorn_errno ? vorn_errno : VORN_ERR_OUT_OF_MEMORY;
      }
      d->next = *level;
      *level = d;
      vorn_size_t prefix = (vorn_size_t)(slash - name);
      if (!w->measuring()) {
        char *dir = vorn_strndup(name, prefix);
        vorn_dprintf("linux", "Creating directory %s, %s\n", dir ? dir : "", name);
        vorn_free(dir);
      }
      w->header(name, prefix, MODE_DIR, 0);
    }
    level = &d->child;
    comp = slash + 1;
  }
  return VORN_ERR_NONE;
}

// Reads a whole component at the writer's position.
vorn_err_t read_component(writer *w, vorn_initrd_component *c, const char *arg) {
  uint8_t *dest = w->here();
  vorn_size_t len = (vorn_size_t)c->size, done = 0;
  while (done < len) {
    vorn_ssize_t n = vorn_file_read(c->file, dest + done, len - done);
    if (n <= 0)
      break;
    done += (vorn_size_t)n;
  }
  if (done != len) {
    if (vorn_errno == VORN_ERR_NONE)
      vorn_set_error(VORN_ERR_FILE_READ_ERROR, N_("premature end of file %s"), arg);
    return vorn_errno;
  }
  w->advance(len);
  return VORN_ERR_NONE;
}

// The one description of the layout, used to measure it and to write it.
vorn_err_t lay_out(vorn_initrd_context *ctx, char *argv[], writer *w) {
  vorn_initrd_dir *dirs = nullptr;
  bool run_open = false;
  vorn_err_t err = VORN_ERR_NONE;
  for (int i = 0; i < ctx->nfiles && err == VORN_ERR_NONE; i++) {
    vorn_initrd_component *c = &ctx->components[i];
    w->align4();
    if (c->newc_name) {
      err = add_directories(w, &dirs, c->newc_name);
      if (err != VORN_ERR_NONE)
        break;
      w->header(c->newc_name, vorn_strlen(c->newc_name), MODE_FILE, (uint32_t)c->size);
      run_open = true;
    } else if (run_open) {
      w->header(TRAILER, sizeof(TRAILER) - 1, 0, 0);
      free_dirs(dirs);
      dirs = nullptr;
      run_open = false;
    }
    if (!w->ok())
      break;
    if (w->measuring()) {
      w->advance(c->size);
    } else {
      err = read_component(w, c, argv[i]);
      if (err != VORN_ERR_NONE)
        break;
    }
  }
  if (err == VORN_ERR_NONE) {
    w->align4();
    if (run_open) {
      w->header(TRAILER, sizeof(TRAILER) - 1, 0, 0);
    }
  }
  free_dirs(dirs);
  if (err == VORN_ERR_NONE && !w->ok())
    err = vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
  return err;
}

}  // namespace

// Opens the files of the arguments in order and measures the layout.
VORN_API vorn_err_t vorn_initrd_init(int argc, char *argv[], struct vorn_initrd_context *ctx) {
  ctx->nfiles = 0;
  ctx->size = 0;
  ctx->components = nullptr;
  if (argc <= 0)
    return VORN_ERR_NONE;
  ctx->components = vorn::zalloc_array<vorn_initrd_component>((vorn_size_t)argc);
  if (!ctx->components)
    return vorn_errno;

  for (int i = 0; i < argc; i++) {
    vorn_initrd_component *c = &ctx->components[i];
    const char *fname = argv[i];
    if (vorn_strncmp(argv[i], NEWC_PREFIX, NEWC_PREFIX_LEN) == 0) {
      const char *name = argv[i] + NEWC_PREFIX_LEN;
      while (*name == '/')
        name++;
      const char *colon = vorn_strchr(name, ':');
      if (colon) {
        c->newc_name = vorn_strndup(name, (vorn_size_t)(colon - name));
        if (!c->newc_name) {
          vorn_initrd_close(ctx);
          return vorn_errno;
        }
        fname = colon + 1;
      }
    }
    c->file = vorn_file_open(fname, VORN_FILE_TYPE_LINUX_INITRD | VORN_FILE_TYPE_NO_DECOMPRESS);
    if (!c->file) {
      vorn_err_t err = vorn_errno ? vorn_errno : VORN_ERR_FILE_NOT_FOUND;
      vorn_free(c->newc_name);
      c->newc_name = nullptr;
      vorn_initrd_close(ctx);
      return err;
    }
    ctx->nfiles++;
    c->size = vorn_file_size(c->file);
    // A newc header holds the size in 32 bits; a larger file would be cut.
    if (c->newc_name && c->size > 0xffffffffu) {
      vorn_err_t err =
          vorn_error(VORN_ERR_OUT_OF_RANGE, N_("%s is too large for a cpio archive"), argv[i]);
      vorn_initrd_close(ctx);
      return err;
    }
  }

  writer w(nullptr);
  vorn_err_t err = lay_out(ctx, argv, &w);
  if (err == VORN_ERR_NONE && w.pos() > (vorn_size_t)-1)
    err = vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
  if (err != VORN_ERR_NONE) {
    vorn_initrd_close(ctx);
    return err;
  }
  ctx->size = (vorn_size_t)w.pos();
  return VORN_ERR_NONE;
}

// The size measured by vorn_initrd_init.
VORN_API vorn_size_t vorn_get_initrd_size(struct vorn_initrd_context *ctx) { return ctx->size; }

// Writes the archive headers and the file contents at target.
VORN_API vorn_err_t vorn_initrd_load(struct vorn_initrd_context *ctx, char *argv[], void *target) {
  writer w((uint8_t *)target);
  vorn_err_t err = lay_out(ctx, argv, &w);
  if (err != VORN_ERR_NONE)
    vorn_initrd_close(ctx);
  return err;
}

// Closes every opened file and frees the names.
VORN_API void vorn_initrd_close(struct vorn_initrd_context *ctx) {
  if (!ctx->components)
    return;
  for (int i = 0; i < ctx->nfiles; i++) {
    vorn_free(ctx->components[i].newc_name);
    if (ctx->components[i].file)
      (void)vorn_file_close(ctx->components[i].file);
  }
  vorn_free(ctx->components);
  ctx->components = nullptr;
  ctx->nfiles = 0;
}
