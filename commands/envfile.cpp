// SPDX-License-Identifier: GPL-3.0-or-later
// The environment block file ("envfile"): load_env, list_env and save_env.
// The block (conventionally 1024 bytes, "vornenv" in the prefix) keeps
// variables across boots. Saving never allocates or moves file blocks: the
// file's own sectors, found by watching the disk reads of the file, are
// checked against what was read and rewritten in place, so the file keeps its
// size and its place on the disk.
#include <vorn/cxx/cpp.h>
#include <vorn/cxx/storage.h>
#include <vorn/disk.h>
#include <vorn/env.h>
#include <vorn/envblk.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/optcmd.h>
#include <vorn/module.h>
#include <vorn/partition.h>

namespace {

const struct vorn_arg_option options[] = {
    {"file", 'f', 0, N_("Specify filename."), nullptr, ARG_TYPE_PATHNAME},
    {"skip-sig", 's', 0, N_("Skip signature-checking of the environment file."), nullptr,
     ARG_TYPE_NONE},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

enum { OPT_FILE, OPT_SKIP_SIG };

void close_envblk(vorn_envblk *b) { vorn_envblk_close(b); }
using unique_envblk = vorn::scoped<vorn_envblk, close_envblk>;

// Opens the block file: --file, else "$prefix/vornenv".
vorn_file_t open_envfile(vorn_optcmd_context_t ctxt, unsigned type) {
  if (ctxt->state[OPT_FILE].set)
    return vorn_file_open(ctxt->state[OPT_FILE].arg, (vorn_file_type_t)type);
  const char *prefix = vorn_env_get("prefix");
  if (!prefix) {
    vorn_set_error(VORN_ERR_FILE_NOT_FOUND, N_("variable `%s' isn't set"), "prefix");
    return nullptr;
  }
  vorn::heap_ptr<char> name(vorn_xasprintf("%s/vornenv", prefix));
  if (!name)
    return nullptr;
  return vorn_file_open(name.get(), (vorn_file_type_t)type);
}

// Reads the whole file and opens it as a block; null with the error set.
vorn_envblk_t read_envblk(vorn_file_t file) {
  vorn_off_t size = vorn_file_size(file);
  // An unknown size (all ones: a network file) or one beyond the address space
  // cannot be read into one buffer.
  if ((uint64_t)size > (vorn_size_t)-1 / 2) {
    vorn_set_error(VORN_ERR_BAD_FILE_TYPE, N_("invalid environment block"));
    return nullptr;
  }
  vorn::heap_ptr<char> buf((char *)vorn_malloc(size ? (vorn_size_t)size : 1));
  if (!buf)
    return nullptr;
  vorn_ssize_t n = vorn_file_read(file, buf.get(), (vorn_size_t)size);
  if (n != (vorn_ssize_t)size) {
    if (n >= 0)
      vorn_set_error(VORN_ERR_FILE_READ_ERROR, N_("premature end of file %s"), file->name);
    return nullptr;
  }
  vorn_envblk_t envblk = vorn_envblk_open(buf.get(), (vorn_size_t)size);
  if (envblk)
    (void)buf.release();  // the block owns the buffer now
  return envblk;
}

// Opens, reads and closes the block file; null with the error set.
vorn_envblk_t load_block(vorn_optcmd_context_t ctxt, unsigned type) {
  vorn::unique_file file(open_envfile(ctxt, type));
  return file ? read_envblk(file.get()) : nullptr;
}

// Variables that decide who may use the loader and whether files must be
// signed: a block read without its signature check (--skip-sig) is outside
// input nobody vouched for, so it must not switch either off.
const char *const protected_vars[] = {"superusers", "check_signatures"};

struct load_state {
  int argc;
  char **argv;
  bool unverified;
  bool failed;
};

bool listed(const char *name, int argc, char **argv) {
  for (int i = 0; i < argc; i++)
    if (vorn_strcmp(name, argv[i]) == 0)
      return true;
  return false;
}

int load_variable(const char *name, const char *value, void *data) {
  load_state *s = (load_state *)data;
  if (s->argc > 0 && !listed(name, s->argc, s->argv))
    return 0;
  if (s->unverified) {
    for (const char *p : protected_vars)
      if (vorn_strcmp(name, p) == 0) {
        s->failed = true;
        vorn_set_error(VORN_ERR_ACCESS_DENIED,
                       N_("variable `%s' is not loaded from an unverified environment block"),
                       name);
        return 0;
      }
  }
  // A variable that cannot be set (a write hook refused it) leaves its error
  // pending; the others still load.
  if (vorn_env_set(name, value) != VORN_ERR_NONE)
    s->failed = true;
  return 0;
}

vorn_err_t cmd_load_env(vorn_optcmd_context_t ctxt, int argc, char **argv) {
  unsigned type = VORN_FILE_TYPE_ENV_LOAD;
  bool skip_sig = ctxt->state[OPT_SKIP_SIG].set;
  if (skip_sig)
    type |= VORN_FILE_TYPE_SKIP_SIGNATURE;
  unique_envblk envblk(load_block(ctxt, type));
  if (!envblk)
    return vorn_errno;
  load_state s = {argc, argv, skip_sig, false};
  vorn_envblk_iterate(envblk.get(), &s, load_variable);
  return s.failed ? vorn_errno : VORN_ERR_NONE;
}

int list_variable(const char *name, const char *value, void *) {
  vorn_printf("%s=%s\n", name, value);
  return 0;
}

vorn_err_t cmd_list_env(vorn_optcmd_context_t ctxt, int, char **) {
  unique_envblk envblk(load_block(ctxt, VORN_FILE_TYPE_ENV_LOAD));
  if (!envblk)
    return vorn_errno;
  vorn_envblk_iterate(envblk.get(), nullptr, list_variable);
  return VORN_ERR_NONE;
}

// One piece of the file as the disk layer read it: absolute sector, byte
// offset in it, length.
struct piece {
  vorn_disk_addr_t sector;
  unsigned offset;
  unsigned length;
};

// The pieces of a file in read order, recorded by a disk read hook.
struct piece_list {
  piece *items = nullptr;
  vorn_size_t count = 0;
  vorn_size_t capacity = 0;
  bool out_of_memory = false;
  ~piece_list() { vorn_free(items); }
};

void record_piece(vorn_disk_addr_t sector, unsigned offset, unsigned length, void *data) {
  piece_list *list = (piece_list *)data;
  if (list->out_of_memory)
    return;
  if (list->count == list->capacity) {
    vorn_size_t cap = list->capacity ? list->capacity * 2 : 8;
    piece *grown = vorn::zalloc_array<piece>(cap);
    if (!grown) {
      list->out_of_memory = true;
      return;
    }
    if (list->count)
      memcpy(grown, list->items, list->count * sizeof(piece));
    vorn_free(list->items);
    list->items = grown;
    list->capacity = cap;
  }
  list->items[list->count++] = {sector, offset, length};
}

// The 512-byte sectors a piece covers, [first, end).
vorn_disk_addr_t piece_end(const piece &p) {
  return p.sector + (((uint64_t)p.offset + p.length + VORN_DISK_SECTOR_SIZE - 1) >>
                     VORN_DISK_SECTOR_BITS);
}

// True when two pieces share a sector. The pieces are sorted by sector on a
// copy (a shell sort: the list is short, and the order matters only here).
bool pieces_overlap(const piece_list &list) {
  vorn::heap_ptr<piece> sorted(vorn::zalloc_array<piece>(list.count));
  if (!sorted)
    return true;
  memcpy(sorted.get(), list.items, list.count * sizeof(piece));
  piece *a = sorted.get();
  for (vorn_size_t gap = list.count / 2; gap > 0; gap /= 2)
    for (vorn_size_t i = gap; i < list.count; i++) {
      piece t = a[i];
      vorn_size_t j = i;
      for (; j >= gap && a[j - gap].sector > t.sector; j -= gap)
        a[j] = a[j - gap];
      a[j] = t;
    }
  for (vorn_size_t i = 1; i < list.count; i++)
    if (a[i].sector < piece_end(a[i - 1]))
      return true;
  return false;
}

// The absolute sector as an address inside the disk's partition.
vorn_disk_addr_t relative_sector(vorn_disk_t disk, vorn_disk_addr_t sector) {
  return sector - vorn_partition_get_start(disk->partition);
}

// Reads every piece again straight from the disk and compares it with what the
// file read gave: only then is it sure that writing the pieces back rewrites
// this file and nothing else.
vorn_err_t check_pieces(vorn_disk_t disk, const piece_list &list, const char *buf) {
  vorn::heap_ptr<char> tmp;
  vorn_size_t tmp_size = 0;
  vorn_size_t pos = 0;
  for (vorn_size_t i = 0; i < list.count; i++) {
    const piece &p = list.items[i];
    if (p.length > tmp_size) {
      tmp.reset((char *)vorn_malloc(p.length));
      if (!tmp)
        return vorn_errno;
      tmp_size = p.length;
    }
    VORN_TRY(vorn_disk_read(disk, relative_sector(disk, p.sector), p.offset, p.length, tmp.get()));
    if (vorn_memcmp(tmp.get(), buf + pos, p.length) != 0)
      return vorn_error(VORN_ERR_FILE_READ_ERROR, N_("invalid blocklist"));
    pos += p.length;
  }
  return VORN_ERR_NONE;
}

// Filesystems whose file data carries checksums: a block rewritten in place
// behind their back would read as damaged from then on.
bool checksums_file_data(vorn_file_t file) {
  return file->fs && vorn_strcmp(file->fs->name, "btrfs") == 0;
}

vorn_err_t cmd_save_env(vorn_optcmd_context_t ctxt, int argc, char **argv) {
  if (argc == 0)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("no variable is specified"));

  vorn::unique_file file(
      open_envfile(ctxt, VORN_FILE_TYPE_ENV_SAVE | VORN_FILE_TYPE_SKIP_SIGNATURE));
  if (!file)
    return vorn_errno;
  if (!file->device || !file->device->disk)
    return vorn_error(VORN_ERR_BAD_DEVICE, N_("disk device required"));
  if (checksums_file_data(file.get()))
    return vorn_error(VORN_ERR_BAD_FS, N_("cannot rewrite `%s' in place: %s checksums its data"),
                      file->name, file->fs->name);
  vorn_disk_t disk = file->device->disk;

  piece_list pieces;
  file->read_hook = record_piece;
  file->read_hook_data = &pieces;
  unique_envblk envblk(read_envblk(file.get()));
  file->read_hook = nullptr;
  file->read_hook_data = nullptr;
  if (!envblk)
    return vorn_errno;
  if (pieces.out_of_memory)
    return vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));

  if (pieces_overlap(pieces))
    return vorn_error(VORN_ERR_BAD_FS, N_("malformed file"));
  uint64_t total = 0;
  for (vorn_size_t i = 0; i < pieces.count; i++)
    total += pieces.items[i].length;
  if (total != envblk->size)
    return vorn_error(VORN_ERR_BAD_FILE_TYPE, N_("sparse file not allowed"));
  VORN_TRY(check_pieces(disk, pieces, envblk->buf));

  for (int i = 0; i < argc; i++) {
    const char *value = vorn_env_get(argv[i]);
    if (!value)
      vorn_envblk_delete(envblk.get(), argv[i]);
    else if (!vorn_envblk_set(envblk.get(), argv[i], value))
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("environment block too small"));
  }

  vorn_size_t pos = 0;
  for (vorn_size_t i = 0; i < pieces.count; i++) {
    const piece &p = pieces.items[i];
    VORN_TRY(vorn_disk_write(disk, relative_sector(disk, p.sector), p.offset, p.length,
                             envblk->buf + pos));
    pos += p.length;
  }
  return VORN_ERR_NONE;
}

vorn_optcmd_t cmd_load, cmd_list, cmd_save;

}  // namespace

VORN_MOD_INIT(envfile) {
  cmd_load = vorn_register_optcmd("load_env", cmd_load_env, 0,
                                  N_("[-f FILE] [-s|--skip-sig] [variable_name_to_whitelist] [...]"),
                                  N_("Load variables from environment block file."), options);
  cmd_list = vorn_register_optcmd("list_env", cmd_list_env, 0, N_("[-f FILE]"),
                                  N_("List variables from environment block file."), options);
  cmd_save = vorn_register_optcmd("save_env", cmd_save_env, 0, N_("[-f FILE] variable_name [...]"),
                                  N_("Save variables to environment block file."), options);
}

VORN_MOD_FINI(envfile) {
  vorn_unregister_optcmd(cmd_load);
  vorn_unregister_optcmd(cmd_list);
  vorn_unregister_optcmd(cmd_save);
}
