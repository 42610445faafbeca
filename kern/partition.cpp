// SPDX-License-Identifier: GPL-3.0-or-later
// The partition layer: the partition-map registry, resolving partition
// names such as "gpt2" or "msdos1,bsd3", and walking every partition
// of a disk, nested tables included.
#include <vorn/cxx/cpp.h>
#include <vorn/disk.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/partition.h>

vorn_partition_map_t vorn_partition_map_list;

namespace {

// Nested tables are searched at most this deep. Each level lies strictly
// inside the one above, but a crafted disk could still nest one table per
// sector and run the walk out of stack.
constexpr unsigned MAX_NESTING = 16;
// Partitions searched for nested tables in one walk (later ones are still
// reported). Depth alone does not bound the walk: nested tables whose entries
// all describe the same smaller region multiply at every level (four entries
// over sixteen levels are four billion partitions). Real disks, nested tables
// included, have far fewer partitions.
constexpr uint64_t MAX_SEARCHED = 4096;

// False (after a debug message) when p, reported inside the disk's current
// partition, ends after it.
bool contained(vorn_disk_t disk, const vorn_partition *p) {
  const vorn_partition *parent = disk->partition;
  if (!parent)
    return true;
  uint64_t end;
  if (vorn::add_ok(p->start, p->len, &end) && end <= parent->len)
    return true;
  char *pname = vorn_partition_get_name((vorn_partition_t)parent);
  vorn_dprintf("partition", "sub-partition %s%d of (%s,%s) ends after parent.\n",
               p->partmap ? p->partmap->name : "", p->number + 1, disk->name,
               pname ? pname : "");
  vorn_free(pname);
  return false;
}

// Reads an unsigned number (automatic base) at s. False when there is no
// number or it overflows; an error pending before the call is left as it was.
bool parse_number(const char *s, const char **end, unsigned long *value) {
  vorn_err_t saved = vorn_errno;
  vorn_errno = VORN_ERR_NONE;
  *end = s;
  *value = vorn_strtoul(s, end, 0);
  bool ok = vorn_errno == VORN_ERR_NONE && *end != s;
  vorn_errno = saved;
  return ok;
}

struct find_ctx {
  unsigned long wanted;  // the number as written (number + 1)
  vorn_partition_t found;
};

int find_hook(vorn_disk_t disk, const vorn_partition_t p, void *data) {
  find_ctx *ctx = (find_ctx *)data;
  if (p->number < 0 || (unsigned long)p->number + 1 != ctx->wanted || !contained(disk, p))
    return 0;
  vorn_partition_t copy = (vorn_partition_t)vorn_malloc(sizeof(*copy));
  if (!copy)
    return 1;  // stops the walk; the allocation error stays pending
  *copy = *p;
  ctx->found = copy;
  return 1;
}

struct iterate_ctx {
  vorn_partition_iterate_hook_t hook;
  void *hook_data;
  int stopped;
  unsigned depth;
  uint64_t searched;
};

int iterate_step(vorn_disk_t disk, const vorn_partition_t p, void *data);

// Runs every map over the disk's current partition (or the whole disk); map
// errors only mean that table is not there.
void iterate_maps(vorn_disk_t disk, iterate_ctx *ctx) {
  vorn_partition_map_t map;
  FOR_PARTITION_MAPS(map) {
    if (map->iterate(disk, iterate_step, ctx) != VORN_ERR_NONE)
      vorn_errno = VORN_ERR_NONE;
    if (ctx->stopped)
      return;
  }
}

int iterate_step(vorn_disk_t disk, const vorn_partition_t p, void *data) {
  iterate_ctx *ctx = (iterate_ctx *)data;
  if (!contained(disk, p))
    return 0;

  vorn_partition_t parent = disk->partition;
  vorn_partition copy = *p;
  copy.parent = parent;
  disk->partition = nullptr;
  if (ctx->hook(disk, &copy, ctx->hook_data)) {
    ctx->stopped = 1;
    disk->partition = parent;
    return 1;
  }

  // A whole-disk entry (start 0) would only find the same table again.
  if (p->start != 0 && ctx->depth < MAX_NESTING && ctx->searched < MAX_SEARCHED) {
    disk->partition = &copy;
    ctx->searched++;
    ctx->depth++;
    iterate_maps(disk, ctx);
    ctx->depth--;
  }
  disk->partition = parent;
  return ctx->stopped;
}

}  // namespace

// Resolves the partition part of a name (after the disk name), level by level
// from the disk's current chain (normally none). Returns the innermost record
// of a newly allocated chain, or null.
vorn_partition_t vorn_partition_probe(vorn_disk_t disk, const char *str) {
  vorn_partition_t const base = disk->partition;
  vorn_partition_t chain = base;
  const char *s = str;

  for (;;) {
    const char *map_name = s;
    while (vorn_isalpha((unsigned char)*s))
      s++;
    vorn_size_t map_len = (vorn_size_t)(s - map_name);

    const char *end;
    unsigned long num;
    bool have_number = parse_number(s, &end, &num);
    s = end;

    find_ctx ctx = {num, nullptr};
    if (have_number) {
      disk->partition = chain;
      vorn_partition_map_t map;
      FOR_PARTITION_MAPS(map) {
        if (map_len && (vorn_strncmp(map->name, map_name, map_len) != 0 ||
                        map->name[map_len] != '\0'))
          continue;
        vorn_err_t err = map->iterate(disk, find_hook, &ctx);
        if (ctx.found)
          break;
        if (err == VORN_ERR_BAD_PART_TABLE) {
          vorn_errno = VORN_ERR_NONE;
          continue;
        }
        break;
      }
      disk->partition = base;
    }

    if (!ctx.found) {
      while (chain != base) {
        vorn_partition_t parent = chain->parent;
        vorn_free(chain);
        chain = parent;
      }
      return nullptr;
    }
    ctx.found->parent = chain;
    chain = ctx.found;
    if (*s != ',')
      return chain;
    s++;
  }
}

// Calls hook(disk, partition, data) for every partition of every map, nested
// tables included; the records handed to the hook live only during the call.
int vorn_partition_iterate(vorn_disk_t disk, vorn_partition_iterate_hook_t hook, void *data) {
  iterate_ctx ctx = {hook, data, 0, 0, 0};
  iterate_maps(disk, &ctx);
  return ctx.stopped;
}

// "gpt2", "msdos1,bsd3": the chain from the outermost partition inward.
char *vorn_partition_get_name(const vorn_partition_t partition) {
  if (!partition)
    return vorn_strdup("");
  char *name = nullptr;
  for (vorn_partition_t p = partition; p; p = p->parent) {
    const char *map = p->partmap ? p->partmap->name : "";
    char *next = name ? vorn_xasprintf("%s%d,%s", map, p->number + 1, name)
                      : vorn_xasprintf("%s%d", map, p->number + 1);
    vorn_free(name);
    if (!next)
      return nullptr;
    name = next;
  }
  return name;
}
