// SPDX-License-Identifier: GPL-3.0-or-later
// Btrfs names and paths: directory items hashed with CRC-32C, path walks
// through symbolic links and into subvolumes, the subvolume that paths start
// from (the default one, or the one btrfs_subvol / btrfs_subvolid select),
// mount points of subvolumes, and directory listings.
#include <vorn/env.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/crc32c.h>
#include <vorn/partition.h>

#include "fs/btrfs/btrfs.h"

namespace btrfs {
namespace {

// The key offset of a directory item: the raw CRC-32C register after the name,
// started from ~1.
uint64_t name_hash(const char *name, vorn_size_t len) {
  return (uint64_t)(uint32_t)~vorn_getcrc32c(1, name, len);
}

}  // namespace

mount_point *mount_points;
char *selected_subvol;
uint64_t selected_subvolid;

vorn_err_t lookup_entry(vorn_btrfs_data *d, const tree &t, uint64_t dir, const char *name,
                        vorn_size_t len, entry *out, bool *found) {
  *found = false;
  vorn::heap_ptr<uint8_t> item;
  vorn_size_t size;
  bool have;
  VORN_TRY(find_item(d, t, key{dir, KEY_DIR_ITEM, name_hash(name, len)}, false, &item, &size,
                     &have));
  if (!have)
    return VORN_ERR_NONE;
  // Names with the same hash share the item, one entry after the other.
  vorn::bytes b(item.get(), size);
  for (vorn_size_t pos = 0; pos < b.size();) {
    const dir_item *di = b.at<dir_item>(pos);
    vorn_size_t nl = di ? di->name_len.get() : 0, dl = di ? di->data_len.get() : 0;
    if (!di || !b.has(pos + sizeof(dir_item), nl + dl))
      return vorn_error(VORN_ERR_BAD_FS, N_("invalid directory item"));
    if (nl == len && vorn_memcmp(b.data() + pos + sizeof(dir_item), name, len) == 0) {
      out->location = make_key(di->location);
      out->type = di->type;
      *found = true;
      return VORN_ERR_NONE;
    }
    pos += sizeof(dir_item) + nl + dl;
  }
  return VORN_ERR_NONE;
}

vorn_err_t read_inode(vorn_btrfs_data *d, const tree &t, uint64_t ino, inode_item *out) {
  vorn::heap_ptr<uint8_t> item;
  vorn_size_t size;
  bool found;
  VORN_TRY(find_item(d, t, key{ino, KEY_INODE_ITEM, 0}, false, &item, &size, &found));
  const inode_item *ii = found ? vorn::bytes(item.get(), size).at<inode_item>(0) : nullptr;
  if (!ii)
    return vorn_error(VORN_ERR_BAD_FS, N_("inode not found"));
  vorn_memmove(out, ii, sizeof(*out));
  return VORN_ERR_NONE;
}

namespace {

// The default subvolume: the root tree's "default" entry.
vorn_err_t default_root(vorn_btrfs_data *d, fs_pos *out) {
  entry e;
  bool found;
  VORN_TRY(lookup_entry(d, root_tree(d), d->sb.root_dir_objectid, "default", 7, &e, &found));
  if (!found)
    return vorn_error(VORN_ERR_BAD_FS, N_("no root"));
  VORN_TRY(subvol_tree(d, e.location.objectid, &out->t, &found));
  if (!found)
    return vorn_error(VORN_ERR_BAD_FS, N_("no root"));
  out->objectid = FIRST_FREE_OBJECTID;
  return VORN_ERR_NONE;
}

vorn_err_t top_level_root(vorn_btrfs_data *d, fs_pos *out) {
  bool found;
  VORN_TRY(subvol_tree(d, FS_TREE_ID, &out->t, &found));
  if (!found)
    return vorn_error(VORN_ERR_BAD_FS, N_("no root"));
  out->objectid = FIRST_FREE_OBJECTID;
  return VORN_ERR_NONE;
}

// Directory (tree, object) stack of a path walk: ".." steps back along it.
struct pos_stack {
  fs_pos *v = nullptr;
  vorn_size_t n = 0, cap = 0;
  ~pos_stack() { vorn_free(v); }
  vorn_err_t push(const fs_pos &p) {
    if (n == cap) {
      vorn_size_t c = cap ? cap * 2 : 16, bytes;
      if (!vorn::mul_ok(c, (vorn_size_t)sizeof(fs_pos), &bytes))
        return vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
      fs_pos *nv = (fs_pos *)vorn_realloc(v, bytes);
      if (!nv)
        return vorn_errno;
      v = nv;
      cap = c;
    }
    v[n++] = p;
    return VORN_ERR_NONE;
  }
  const fs_pos &top() const { return v[n - 1]; }
};

// Reads the target of symbolic link (t, ino) into a new string.
char *read_symlink(vorn_btrfs_data *d, const tree &t, uint64_t ino) {
  inode_item ii;
  if (read_inode(d, t, ino, &ii))
    return nullptr;
  uint64_t size = ii.size;
  if (size >= MAX_SYMLINK_SIZE) {
    vorn_set_error(VORN_ERR_BAD_FS, N_("symlink too long"));
    return nullptr;
  }
  vorn::heap_ptr<char> target((char *)vorn_malloc((vorn_size_t)size + 1));
  if (!target)
    return nullptr;
  vorn_ssize_t n = read_file(d, t, ino, size, 0, target.get(), (vorn_size_t)size, nullptr, nullptr,
                             !(ii.flags & INODE_NODATASUM));
  if (n < 0)
    return nullptr;
  target[n] = 0;
  return target.release();
}

// Resolves path from root; *type is the dir item type of what was found
// (FT_DIR for a subvolume or the root). `shown` is the path for messages.
vorn_err_t find_path(vorn_btrfs_data *d, const char *path, const fs_pos &root, const char *shown,
                     fs_pos *out, uint8_t *type) {
  pos_stack stack;
  VORN_TRY(stack.push(root));
  uint8_t cur_type = FT_DIR;
  vorn::heap_ptr<char> work(vorn_strdup(path));
  if (!work)
    return vorn_errno;
  const char *p = work.get();
  unsigned links = 0;
  for (;;) {
    while (*p == '/')
      p++;
    if (!*p)
      break;
    const char *q = p;
    while (*q && *q != '/')
      q++;
    vorn_size_t len = (vorn_size_t)(q - p);
    if (cur_type != FT_DIR)
      return vorn_error(VORN_ERR_BAD_FILE_TYPE, N_("not a directory"));
    if (len == 1 && p[0] == '.') {
      p = q;
      continue;
    }
    if (len == 2 && p[0] == '.' && p[1] == '.') {
      // The root's parent is the root.
      if (stack.n > 1)
        stack.n--;
      p = q;
      continue;
    }
    const fs_pos here = stack.top();
    entry e;
    bool found;
    VORN_TRY(lookup_entry(d, here.t, here.objectid, p, len, &e, &found));
    if (!found)
      return vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("file `%s' not found"), shown);
    fs_pos next;
    uint8_t next_type = e.type;
    if (e.location.type == KEY_ROOT_ITEM) {
      bool have;
      VORN_TRY(subvol_tree(d, e.location.objectid, &next.t, &have));
      if (!have)
        return vorn_error(VORN_ERR_BAD_FS, N_("can't find fs root for subvol %lu"),
                          e.location.objectid);
      next.objectid = FIRST_FREE_OBJECTID;
      next_type = FT_DIR;
    } else if (e.location.type == KEY_INODE_ITEM) {
      next.t = here.t;
      next.objectid = e.location.objectid;
    } else {
      return vorn_error(VORN_ERR_BAD_FS, N_("invalid directory entry"));
    }
    if (next_type == FT_SYMLINK) {
      if (++links >= MAX_SYMLINKS)
        return vorn_error(VORN_ERR_SYMLINK_LOOP, N_("too deep nesting of symlinks"));
      vorn::heap_ptr<char> target(read_symlink(d, next.t, next.objectid));
      if (!target)
        return vorn_errno;
      // The link is replaced by its target, followed by the rest of the path.
      char *joined = vorn_xasprintf("%s/%s", target.get(), q);
      if (!joined)
        return vorn_errno;
      if (target[0] == '/')
        stack.n = 1;
      work.reset(joined);
      p = work.get();
      cur_type = FT_DIR;
      continue;
    }
    VORN_TRY(stack.push(next));
    cur_type = next_type;
    p = q;
  }
  *out = stack.top();
  *type = cur_type;
  return VORN_ERR_NONE;
}

bool relative_paths() {
  const char *v = vorn_env_get("btrfs_relative_path");
  return v && (v[0] == '1' || v[0] == 'y');
}

struct dir_ctx {
  vorn_btrfs_data *data;
  tree t;
  vorn_fs_dir_hook_t hook;
  void *hook_data;
};

// Calls the hook for each entry of one directory item; true when it asked to stop.
vorn_err_t list_item(dir_ctx *ctx, vorn::bytes b, bool *stop) {
  *stop = false;
  for (vorn_size_t pos = 0; pos < b.size();) {
    const dir_item *di = b.at<dir_item>(pos);
    vorn_size_t nl = di ? di->name_len.get() : 0, dl = di ? di->data_len.get() : 0;
    if (!di || !b.has(pos + sizeof(dir_item), nl + dl))
      return vorn_error(VORN_ERR_BAD_FS, N_("invalid directory item"));
    vorn::heap_ptr<char> name(vorn_strndup((const char *)b.data() + pos + sizeof(dir_item), nl));
    if (!name)
      return vorn_errno;
    vorn_dirhook_info info = {};
    info.dir = di->type == FT_DIR;
    // The modification time comes from the entry's inode; an entry whose inode
    // cannot be read is listed without one.
    {
      vorn::error_guard guard;
      key loc = make_key(di->location);
      tree t = ctx->t;
      uint64_t ino = loc.objectid;
      bool ok = true;
      if (loc.type == KEY_ROOT_ITEM) {
        bool found;
        ok = subvol_tree(ctx->data, loc.objectid, &t, &found) == VORN_ERR_NONE && found;
        ino = FIRST_FREE_OBJECTID;
      } else if (loc.type != KEY_INODE_ITEM) {
        ok = false;
      }
      inode_item ii;
      if (ok && read_inode(ctx->data, t, ino, &ii) == VORN_ERR_NONE) {
        info.mtimeset = 1;
        info.mtime = (int32_t)ii.mtime.sec.get();
      }
      vorn_errno = VORN_ERR_NONE;
    }
    if (ctx->hook(name.get(), &info, ctx->hook_data)) {
      *stop = true;
      return VORN_ERR_NONE;
    }
    pos += sizeof(dir_item) + nl + dl;
  }
  return VORN_ERR_NONE;
}

}  // namespace

char *device_name(vorn_device_t device) {
  vorn_disk_t disk = device->disk;
  if (!disk->partition)
    return vorn_strdup(disk->name);
  vorn::heap_ptr<char> part(vorn_partition_get_name(disk->partition));
  if (!part)
    return nullptr;
  return vorn_xasprintf("%s,%s", disk->name, part.get());
}

// The path with runs of "/" folded and no "/" at the end.
char *normalize_path(const char *path) {
  char *out = (char *)vorn_malloc(vorn_strlen(path) + 2);
  if (!out)
    return nullptr;
  char *o = out;
  *o++ = '/';
  for (const char *p = path; *p; p++) {
    if (*p == '/' && o[-1] == '/')
      continue;
    *o++ = *p;
  }
  if (o > out + 1 && o[-1] == '/')
    o--;
  *o = 0;
  return out;
}

vorn_err_t find_subvol(vorn_btrfs_data *d, const char *path, fs_pos *out) {
  fs_pos start;
  VORN_TRY(default_root(d, &start));
  uint8_t type;
  vorn_err_t err = find_path(d, path, start, path, out, &type);
  if (err == VORN_ERR_FILE_NOT_FOUND) {
    vorn_errno = VORN_ERR_NONE;
    VORN_TRY(top_level_root(d, &start));
    err = find_path(d, path, start, path, out, &type);
    if (err == VORN_ERR_FILE_NOT_FOUND) {
      vorn_errno = VORN_ERR_NONE;
      return vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("couldn't locate %s\n"), path);
    }
  }
  VORN_TRY(err);
  if (type != FT_DIR || out->objectid != FIRST_FREE_OBJECTID)
    return vorn_error(VORN_ERR_BAD_FILE_TYPE, N_("%s: not a subvolume\n"), path);
  return VORN_ERR_NONE;
}

vorn_err_t select_root(vorn_btrfs_data *d) {
  if (relative_paths() && selected_subvol && *selected_subvol) {
    VORN_TRY(find_subvol(d, selected_subvol, &d->root));
  } else if (relative_paths() && selected_subvolid) {
    bool found;
    VORN_TRY(subvol_tree(d, selected_subvolid, &d->root.t, &found));
    if (!found)
      return vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("can't find fs root for subvol %lu\n"),
                        (unsigned long)selected_subvolid);
    d->root.objectid = FIRST_FREE_OBJECTID;
  } else {
    VORN_TRY(default_root(d, &d->root));
  }
  d->have_root = true;
  return VORN_ERR_NONE;
}

vorn_err_t resolve(vorn_btrfs_data *d, vorn_device_t device, const char *path, fs_pos *out,
                   uint8_t *type) {
  if (!path || path[0] != '/')
    return vorn_error(VORN_ERR_BAD_FILENAME, N_("invalid file name `%s'"), path ? path : "");
  fs_pos start = d->root;
  const char *rest = path;
  if (mount_points) {
    vorn::heap_ptr<char> name(device_name(device));
    vorn::heap_ptr<char> norm(normalize_path(path));
    if (!name || !norm)
      return vorn_errno;
    mount_point *best = nullptr;
    vorn_size_t best_len = 0;
    for (mount_point *m = mount_points; m; m = m->next) {
      vorn_size_t l = vorn_strlen(m->dir);
      if (vorn_strcmp(m->device, name.get()) != 0 || vorn_strncmp(norm.get(), m->dir, l) != 0)
        continue;
      if (l > 1 && norm[l] != 0 && norm[l] != '/')
        continue;
      if (!best || l > best_len) {
        best = m;
        best_len = l;
      }
    }
    if (best) {
      bool found;
      VORN_TRY(subvol_tree(d, best->subvol, &start.t, &found));
      if (!found)
        return vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("can't find fs root for subvol %lu\n"),
                          (unsigned long)best->subvol);
      start.objectid = FIRST_FREE_OBJECTID;
      // The rest of the normalised path, looked up inside the subvolume.
      vorn::heap_ptr<char> sub(vorn_strdup(best_len > 1 ? norm.get() + best_len : norm.get()));
      if (!sub)
        return vorn_errno;
      return find_path(d, sub.get(), start, path, out, type);
    }
  }
  return find_path(d, rest, start, path, out, type);
}

vorn_err_t list_dir(vorn_btrfs_data *d, const fs_pos &dir, vorn_fs_dir_hook_t hook,
                    void *hook_data) {
  dir_ctx ctx = {d, dir.t, hook, hook_data};
  cursor c(d, 0);
  bool at;
  VORN_TRY(lower_bound(&c, dir.t, key{dir.objectid, KEY_DIR_ITEM, 0}, &at));
  for (;;) {
    if (at) {
      key k;
      vorn::bytes item;
      VORN_TRY(cursor_item(&c, &k, &item));
      if (k.objectid > dir.objectid || (k.objectid == dir.objectid && k.type > KEY_DIR_ITEM))
        break;
      if (k.objectid == dir.objectid && k.type == KEY_DIR_ITEM) {
        bool stop;
        VORN_TRY(list_item(&ctx, item, &stop));
        if (stop)
          break;
      }
    }
    VORN_TRY(cursor_next(&c, &at));
    if (!at)
      break;
  }
  return VORN_ERR_NONE;
}

}  // namespace btrfs
