// SPDX-License-Identifier: GPL-3.0-or-later
// Directory listing and file lookup for archive-like filesystems: a flat
// sequence of named entries scanned from the start, with directories implied
// by the names and symbolic links followed by rewriting the path.
#include <vorn/mod/archwalk.h>
#include <vorn/cxx/cpp.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>

namespace {

// Path rewrites by links in one operation before it is taken for a loop.
constexpr int MAX_SYMLINK_NEST = 8;

// In place: drops leading, trailing and repeated "/" and "." components; ".."
// removes the component before it (and is dropped at the start).
void canonicalise(char *s) {
  char *out = s;
  const char *in = s;
  while (*in) {
    while (*in == '/')
      in++;
    if (!*in)
      break;
    const char *comp = in;
    while (*in && *in != '/')
      in++;
    vorn_size_t n = (vorn_size_t)(in - comp);
    if (n == 1 && comp[0] == '.')
      continue;
    if (n == 2 && comp[0] == '.' && comp[1] == '.') {
      while (out > s && out[-1] != '/')
        out--;
      if (out > s)
        out--;
      continue;
    }
    // out never passes comp: every kept component is followed by at least one
    // "/" in the input before the next one begins.
    if (out > s)
      *out++ = '/';
    vorn_memmove(out, comp, n);
    out += n;
  }
  *out = 0;
}

bool is_link(uint32_t mode) {
  return (mode & VORN_ARCHWALK_MODE_MASK) == VORN_ARCHWALK_MODE_SYMLINK;
}

// When entry f is a link on the way to *path (equal to it or above it),
// replaces *path by the path through the link's target and sets *rewrote.
vorn_err_t follow_link(vorn_archwalk_data *data, const vorn_archwalk_ops *ops, const char *f,
                       char **path, uint32_t mode, bool *rewrote) {
  *rewrote = false;
  if (!is_link(mode) || !ops->get_link_target)
    return VORN_ERR_NONE;
  vorn_size_t flen = vorn_strlen(f);
  const char *p = *path;
  if (flen == 0 || vorn_strncmp(p, f, flen) != 0 || (p[flen] != 0 && p[flen] != '/'))
    return VORN_ERR_NONE;
  const char *rest = p + flen;
  while (*rest == '/')
    rest++;
  const char *slash = vorn_strrchr(f, '/');
  vorn_size_t prefix_len = slash ? (vorn_size_t)(slash - f + 1) : 0;

  vorn::heap_ptr<char> target(ops->get_link_target(data));
  if (!target)
    return vorn_errno;
  if (!target[0])
    return VORN_ERR_NONE;
  // New path: [directory of the link] target "/" rest; an absolute target
  // starts from the top instead.
  if (target[0] == '/')
    prefix_len = 0;
  vorn_size_t tlen = vorn_strlen(target.get()), rlen = vorn_strlen(rest), size;
  if (!vorn::add_ok(prefix_len, tlen, &size) || !vorn::add_ok(size, rlen + 2, &size))
    return vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
  char *np = (char *)vorn_malloc(size);
  if (!np)
    return vorn_errno;
  vorn_memmove(np, f, prefix_len);
  vorn_memmove(np + prefix_len, target.get(), tlen);
  np[prefix_len + tlen] = '/';
  vorn_memmove(np + prefix_len + tlen + 1, rest, rlen + 1);
  vorn_dprintf("archwalk", "symlink redirected %s to %s\n", p, np);
  canonicalise(np);
  vorn_free(*path);
  *path = np;
  *rewrote = true;
  return VORN_ERR_NONE;
}

// Counts one more rewrite of the path and restarts the scan.
vorn_err_t restart(vorn_archwalk_data *data, const vorn_archwalk_ops *ops, int *nest) {
  if (++*nest >= MAX_SYMLINK_NEST)
    return vorn_error(VORN_ERR_SYMLINK_LOOP, N_("too deep nesting of symlinks"));
  ops->rewind(data);
  return VORN_ERR_NONE;
}

}  // namespace

// Lists directory path of the archive: every entry right below it once, with
// intermediate directories revealed by deeper entries.
vorn_err_t vorn_archwalk_dir(vorn_archwalk_data *data, const vorn_archwalk_ops *ops,
                             const char *path, vorn_fs_dir_hook_t hook, void *hook_data) {
  char *cpath = vorn_strdup(path);
  if (!cpath)
    return vorn_errno;
  canonicalise(cpath);
  vorn_size_t plen = vorn_strlen(cpath);
  char *prev = nullptr;  // the name reported last
  int nest = 0;
  vorn_err_t err = VORN_ERR_NONE;

  for (;;) {
    char *name = nullptr;
    int32_t mtime = 0;
    uint32_t mode = 0;
    err = ops->find_file(data, &name, &mtime, &mode);
    if (err || mode == VORN_ARCHWALK_MODE_END) {
      vorn_free(name);
      break;
    }
    if (!name)
      continue;
    canonicalise(name);
    if (plen != 0 && (vorn_strncmp(name, cpath, plen) != 0 ||
                      (name[plen] != 0 && name[plen] != '/'))) {
      vorn_free(name);
      continue;
    }
    char *below = name + plen;
    while (*below == '/')
      below++;
    char *cut = vorn_strchr(below, '/');
    if (cut)
      *cut = 0;

    if (*below && (!prev || vorn_strcmp(prev, below) != 0)) {
      vorn_dirhook_info info = {};
      info.dir = cut || (mode & VORN_ARCHWALK_MODE_MASK) == VORN_ARCHWALK_MODE_DIR;
      info.mtimeset = !(mode & VORN_ARCHWALK_MODE_NOTIME);
      if (info.mtimeset)
        info.mtime = mtime;
      int stop = hook(below, &info, hook_data);
      vorn_free(prev);
      prev = vorn_strdup(below);
      vorn_free(name);
      if (stop)
        break;
      if (!prev) {
        err = vorn_errno;
        break;
      }
      continue;
    }

    // The path itself (or a repeat of the last name): a link there leads on.
    if (cut)
      *cut = '/';
    bool rewrote = false;
    err = follow_link(data, ops, name, &cpath, mode, &rewrote);
    vorn_free(name);
    if (err)
      break;
    if (rewrote) {
      err = restart(data, ops, &nest);
      if (err)
        break;
      plen = vorn_strlen(cpath);
      vorn_free(prev);
      prev = nullptr;
    }
  }
  vorn_free(prev);
  vorn_free(cpath);
  return err;
}

// Positions the archive on the entry of path (the last one find_file returned).
vorn_err_t vorn_archwalk_open(vorn_archwalk_data *data, const vorn_archwalk_ops *ops,
                              const char *path) {
  char *cpath = vorn_strdup(path);
  if (!cpath)
    return vorn_errno;
  canonicalise(cpath);
  int nest = 0;
  vorn_err_t err;

  for (;;) {
    char *name = nullptr;
    int32_t mtime = 0;
    uint32_t mode = 0;
    err = ops->find_file(data, &name, &mtime, &mode);
    if (err)
      break;
    if (mode == VORN_ARCHWALK_MODE_END) {
      vorn_free(name);
      err = vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("file `%s' not found"), path);
      break;
    }
    if (!name)
      continue;
    canonicalise(name);
    bool rewrote = false;
    err = follow_link(data, ops, name, &cpath, mode, &rewrote);
    if (err) {
      vorn_free(name);
      break;
    }
    if (rewrote) {
      vorn_free(name);
      err = restart(data, ops, &nest);
      if (err)
        break;
      continue;
    }
    bool match = vorn_strcmp(name, cpath) == 0;
    vorn_free(name);
    if (match)
      break;
  }
  vorn_free(cpath);
  return err;
}

VORN_MOD_INIT(archwalk) {}

VORN_MOD_FINI(archwalk) {}
