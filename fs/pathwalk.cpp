// SPDX-License-Identifier: GPL-3.0-or-later
// Path resolution and block-wise file reading shared by the filesystem drivers.
// A driver supplies directory iteration (or direct lookup), link reading and
// block mapping; the walk handles ".", "..", symbolic links and case folding.
#include <vorn/cxx/cpp.h>
#include <vorn/cxx/storage.h>
#include <vorn/disk.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/mod/pathwalk.h>

namespace {

// Links followed in one lookup before it is taken for a loop.
constexpr int MAX_SYMLINK_NEST = 8;

// One step of the path from the root down to the current node.
struct stack_elem {
  stack_elem *parent;
  vorn_pathwalk_node_t node;
  vorn_pathwalk_filetype_t type;
};

struct walk_ctx {
  const char *path;  // as requested, for messages
  vorn_pathwalk_node_t root;
  int symlinknest;
  stack_elem *top;  // current node; the bottom element holds the root
  vorn_pathwalk_iterate_dir_t iterate_dir;
  vorn_pathwalk_lookup_file_t lookup_file;
  vorn_pathwalk_read_symlink_t read_symlink;
};

void free_node(walk_ctx *ctx, vorn_pathwalk_node_t node) {
  if (node != ctx->root)
    vorn_free(node);
}

// Goes up one level; the root is its own parent.
void pop(walk_ctx *ctx) {
  stack_elem *e = ctx->top;
  if (!e->parent)
    return;
  ctx->top = e->parent;
  free_node(ctx, e->node);
  vorn_free(e);
}

void pop_to_root(walk_ctx *ctx) {
  while (ctx->top->parent)
    pop(ctx);
}

void free_stack(walk_ctx *ctx) {
  while (ctx->top) {
    stack_elem *e = ctx->top;
    ctx->top = e->parent;
    free_node(ctx, e->node);
    vorn_free(e);
  }
}

// Takes ownership of node, also when it fails.
vorn_err_t push(walk_ctx *ctx, vorn_pathwalk_node_t node, vorn_pathwalk_filetype_t type) {
  stack_elem *e = (stack_elem *)vorn_malloc(sizeof(*e));
  if (!e) {
    free_node(ctx, node);
    return vorn_errno;
  }
  e->parent = ctx->top;
  e->node = node;
  e->type = (vorn_pathwalk_filetype_t)(type & ~PATHWALK_CASE_INSENSITIVE);
  ctx->top = e;
  return VORN_ERR_NONE;
}

// Names compared exactly, or with ASCII letters folded when the entry says so.
bool name_matches(const char *entry, const char *wanted, bool fold) {
  if (!fold)
    return vorn_strcmp(entry, wanted) == 0;
  for (;; entry++, wanted++) {
    if (vorn_tolower((unsigned char)*entry) != vorn_tolower((unsigned char)*wanted))
      return false;
    if (!*entry)
      return true;
  }
}

struct find_state {
  const char *name;
  vorn_pathwalk_node_t found;
  vorn_pathwalk_filetype_t type;
};

int find_hook(const char *filename, vorn_pathwalk_filetype_t filetype, vorn_pathwalk_node_t node,
              void *data) {
  find_state *st = (find_state *)data;
  unsigned base = filetype & ~PATHWALK_CASE_INSENSITIVE;
  if (base == PATHWALK_TYPE_UNKNOWN ||
      !name_matches(filename, st->name, (filetype & PATHWALK_CASE_INSENSITIVE) != 0)) {
    vorn_free(node);
    return 0;
  }
  st->found = node;
  st->type = filetype;
  return 1;
}

// Looks name up in the current directory; *found stays null when it is absent.
vorn_err_t lookup(walk_ctx *ctx, const char *name, vorn_pathwalk_node_t *found,
                  vorn_pathwalk_filetype_t *type) {
  *found = nullptr;
  if (ctx->lookup_file) {
    vorn_pathwalk_filetype_t t = PATHWALK_TYPE_UNKNOWN;
    vorn_err_t err = ctx->lookup_file(ctx->top->node, name, found, &t);
    if (err) {
      if (*found)
        free_node(ctx, *found);
      *found = nullptr;
      return err;
    }
    *type = t;
    return VORN_ERR_NONE;
  }
  find_state st = {name, nullptr, PATHWALK_TYPE_UNKNOWN};
  const int r = ctx->iterate_dir(ctx->top->node, find_hook, &st);
  // A negative result is the driver's error. Drivers that still answer 0
  // after an error leave only the error slot to tell.
  if (r < 0 || vorn_errno) {
    if (st.found)
      free_node(ctx, st.found);
    if (!vorn_errno)
      return vorn_error(VORN_ERR_BAD_FS, N_("cannot read directory"));
    return vorn_errno;
  }
  *found = st.found;
  *type = st.type;
  return VORN_ERR_NONE;
}

vorn_err_t walk(walk_ctx *ctx, const char *path);

// The link now on top of the stack: resolves its target in place of it.
vorn_err_t follow_link(walk_ctx *ctx) {
  if (++ctx->symlinknest >= MAX_SYMLINK_NEST)
    return vorn_error(VORN_ERR_SYMLINK_LOOP, N_("too deep nesting of symlinks"));
  if (!ctx->read_symlink)
    return vorn_error(VORN_ERR_BAD_FILE_TYPE, N_("symbolic links are not supported"));
  vorn::heap_ptr<char> target(ctx->read_symlink(ctx->top->node));
  if (!target) {
    if (!vorn_errno)
      return vorn_error(VORN_ERR_BAD_FS, N_("cannot read symbolic link"));
    return vorn_errno;
  }
  if (target[0] == '/')
    pop_to_root(ctx);
  else
    pop(ctx);
  return walk(ctx, target.get());
}

// Resolves path from the current top of the stack. Recursion happens only
// through links, so its depth is bounded by MAX_SYMLINK_NEST.
vorn_err_t walk(walk_ctx *ctx, const char *path) {
  vorn::heap_ptr<char> copy(vorn_strdup(path));
  if (!copy)
    return vorn_errno;
  char *p = copy.get();
  for (;;) {
    while (*p == '/')
      p++;
    if (!*p)
      return VORN_ERR_NONE;
    char *end = p;
    while (*end && *end != '/')
      end++;
    char saved = *end;
    *end = 0;

    if (ctx->top->type != PATHWALK_TYPE_DIRECTORY)
      return vorn_error(VORN_ERR_BAD_FILE_TYPE, N_("not a directory"));

    if (vorn_strcmp(p, ".") == 0) {
      // stays where it is
    } else if (vorn_strcmp(p, "..") == 0) {
      pop(ctx);
    } else {
      vorn_pathwalk_node_t found;
      vorn_pathwalk_filetype_t type = PATHWALK_TYPE_UNKNOWN;
      VORN_TRY(lookup(ctx, p, &found, &type));
      if (!found)
        return vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("file `%s' not found"), ctx->path);
      VORN_TRY(push(ctx, found, type));
      if (ctx->top->type == PATHWALK_TYPE_SYMLINK)
        VORN_TRY(follow_link(ctx));
    }

    *end = saved;
    p = end;
  }
}

vorn_err_t find_file(const char *path, vorn_pathwalk_node_t rootnode,
                     vorn_pathwalk_node_t *foundnode, vorn_pathwalk_iterate_dir_t iterate_dir,
                     vorn_pathwalk_lookup_file_t lookup_file,
                     vorn_pathwalk_read_symlink_t read_symlink,
                     vorn_pathwalk_filetype_t expecttype) {
  if (!path || path[0] != '/')
    return vorn_error(VORN_ERR_BAD_FILENAME, N_("invalid file name `%s'"), path ? path : "");

  walk_ctx ctx = {path, rootnode, 0, nullptr, iterate_dir, lookup_file, read_symlink};
  VORN_TRY(push(&ctx, rootnode, PATHWALK_TYPE_DIRECTORY));

  vorn_err_t err = walk(&ctx, path);
  if (!err) {
    vorn_pathwalk_filetype_t type = ctx.top->type;
    if (expecttype == PATHWALK_TYPE_REGULAR && type != PATHWALK_TYPE_REGULAR)
      err = vorn_error(VORN_ERR_BAD_FILE_TYPE, N_("not a regular file"));
    else if (expecttype == PATHWALK_TYPE_DIRECTORY && type != PATHWALK_TYPE_DIRECTORY)
      err = vorn_error(VORN_ERR_BAD_FILE_TYPE, N_("not a directory"));
  }
  if (err) {
    free_stack(&ctx);
    return err;
  }
  // The result leaves the stack before the rest of it is freed.
  *foundnode = ctx.top->node;
  ctx.top->node = rootnode;
  free_stack(&ctx);
  return VORN_ERR_NONE;
}

}  // namespace

// Resolves an absolute path by scanning directories with iterate_dir.
vorn_err_t vorn_pathwalk_find_file(const char *path, vorn_pathwalk_node_t rootnode,
                                   vorn_pathwalk_node_t *foundnode,
                                   vorn_pathwalk_iterate_dir_t iterate_dir,
                                   vorn_pathwalk_read_symlink_t read_symlink,
                                   vorn_pathwalk_filetype_t expecttype) {
  return find_file(path, rootnode, foundnode, iterate_dir, nullptr, read_symlink, expecttype);
}

// Resolves an absolute path with the driver's direct lookup.
vorn_err_t vorn_pathwalk_find_file_lookup(const char *path, vorn_pathwalk_node_t rootnode,
                                          vorn_pathwalk_node_t *foundnode,
                                          vorn_pathwalk_lookup_file_t lookup_file,
                                          vorn_pathwalk_read_symlink_t read_symlink,
                                          vorn_pathwalk_filetype_t expecttype) {
  return find_file(path, rootnode, foundnode, nullptr, lookup_file, read_symlink, expecttype);
}

// Reads len bytes at pos of a file whose blocks get_block maps; holes read as zeros.
vorn_ssize_t vorn_pathwalk_read_file(vorn_disk_t disk, vorn_pathwalk_node_t node,
                                     vorn_disk_read_hook_t read_hook, void *read_hook_data,
                                     vorn_off_t pos, vorn_size_t len, char *buf,
                                     vorn_pathwalk_get_block_t get_block, vorn_off_t filesize,
                                     int log2blocksize, vorn_disk_addr_t blocks_start) {
  if (pos > filesize) {
    vorn_set_error(VORN_ERR_OUT_OF_RANGE, N_("attempt to read past the end of file"));
    return -1;
  }
  if (len > filesize - pos)
    len = filesize - pos;
  if (len == 0)
    return 0;
  if (log2blocksize < 0 || log2blocksize > 63 - VORN_DISK_SECTOR_BITS) {
    vorn_set_error(VORN_ERR_BAD_ARGUMENT, N_("invalid block size"));
    return -1;
  }

  const unsigned log2bytes = (unsigned)log2blocksize + VORN_DISK_SECTOR_BITS;
  const uint64_t blocksize = (uint64_t)1 << log2bytes;
  const uint64_t first = pos >> log2bytes;
  const uint64_t last = (pos + len - 1) >> log2bytes;  // pos + len <= filesize
  vorn_size_t done = 0;

  for (uint64_t i = first; i <= last; i++) {
    vorn_disk_addr_t blk = get_block(node, i);
    if (vorn_errno)
      return -1;
    uint64_t skip = (i == first) ? (pos & (blocksize - 1)) : 0;
    uint64_t end = blocksize;
    if (i == last && ((pos + len) & (blocksize - 1)) != 0)
      end = (pos + len) & (blocksize - 1);
    vorn_size_t piece = (vorn_size_t)(end - skip);

    if (blk == 0) {
      vorn_memset(buf + done, 0, piece);
    } else {
      vorn_disk_addr_t sector;
      if (blk > (UINT64_MAX >> log2blocksize) ||
          !vorn::add_ok<vorn_disk_addr_t>(blk << log2blocksize, blocks_start, &sector)) {
        vorn_set_error(VORN_ERR_OUT_OF_RANGE, N_("block %llu out of range"), (unsigned long long)blk);
        return -1;
      }
      vorn_err_t err =
          vorn::disk_read_hooked(disk, read_hook, read_hook_data, sector, skip, piece, buf + done);
      if (err)
        return -1;
    }
    done += piece;
  }
  return (vorn_ssize_t)len;
}

// Reads a file through the runs map_run gives, gathering runs that follow each
// other on the disk into one request.
vorn_err_t vorn_pathwalk_read_runs(vorn_disk_t disk, vorn_pathwalk_node_t node,
                                   vorn_disk_read_hook_t read_hook, void *read_hook_data,
                                   uint64_t pos, vorn_size_t len, char *buf,
                                   vorn_pathwalk_map_run_t map_run, unsigned log2bytes) {
  if (log2bytes < VORN_DISK_SECTOR_BITS || log2bytes > 63)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("invalid block size"));
  const unsigned shift = log2bytes - VORN_DISK_SECTOR_BITS;
  const uint64_t bs = (uint64_t)1 << log2bytes;

  // The request being gathered: disk blocks [start, start + count) for
  // buf[at, at + bytes), beginning skip bytes into the first block.
  struct {
    uint64_t start = 0, count = 0, skip = 0;
    vorn_size_t at = 0, bytes = 0;
  } req;
  auto flush = [&]() -> vorn_err_t {
    if (!req.count)
      return VORN_ERR_NONE;
    req.count = 0;
    if (req.start > (UINT64_MAX >> shift))
      return vorn_error(VORN_ERR_OUT_OF_RANGE, N_("block %llu out of range"),
                        (unsigned long long)req.start);
    // Only data reads reach the hook, not what map_run reads for the map.
    vorn::read_hook_scope hook(disk, read_hook, read_hook_data);
    return vorn_disk_read(disk, req.start << shift, req.skip, req.bytes, buf + req.at);
  };

  uint64_t f = pos >> log2bytes;
  uint64_t skip = pos & (bs - 1);
  vorn_size_t done = 0;
  while (done < len) {
    vorn_pathwalk_run r = {0, 0, 0};
    VORN_TRY(map_run(node, f, &r));
    if (r.count == 0)
      return vorn_error(VORN_ERR_BUG, N_("empty block run"));
    const uint64_t left = len - done;
    const uint64_t blocks_left = (skip + left + bs - 1) >> log2bytes;
    uint64_t run = r.count < blocks_left ? r.count : blocks_left;
    uint64_t bytes = (run << log2bytes) - skip;
    if (bytes > left)
      bytes = left;
    if (r.zero) {
      VORN_TRY(flush());
      vorn_memset(buf + done, 0, (vorn_size_t)bytes);
    } else if (req.count && req.start + req.count == r.block) {
      req.count += run;
      req.bytes += (vorn_size_t)bytes;
    } else {
      VORN_TRY(flush());
      req.start = r.block;
      req.count = run;
      req.skip = skip;
      req.at = done;
      req.bytes = (vorn_size_t)bytes;
    }
    done += (vorn_size_t)bytes;
    f += run;
    skip = 0;
  }
  return flush();
}

VORN_MOD_INIT(pathwalk) {}

VORN_MOD_FINI(pathwalk) {}
