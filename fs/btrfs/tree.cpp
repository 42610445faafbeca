// SPDX-License-Identifier: GPL-3.0-or-later
// Btrfs B-trees: reading and checking nodes, the lower-bound search and a
// cursor that walks the items in key order.
#include <vorn/misc.h>
#include <vorn/mm.h>

#include "fs/btrfs/btrfs.h"

namespace btrfs {
namespace {

// Reads the tree block at addr into n and checks its checksum: from the cache
// of blocks already checked, else from the disk (from the other copies when
// the first fails the check).
vorn_err_t read_node(vorn_btrfs_data *d, uint64_t addr, uint8_t *n, unsigned depth) {
  for (node_cache_entry &e : d->nodes)
    if (e.buf && e.addr == addr) {
      vorn_memmove(n, e.buf, d->nodesize);
      return VORN_ERR_NONE;
    }
  VORN_TRY(read_logical(d, addr, n, d->nodesize, depth));
  if (!node_csum_ok(d, n)) {
    // Another copy may be good where the one read is not.
    bool good = false;
    for (int m = 0; !good && m < MAX_COPIES; m++) {
      if (read_logical(d, addr, n, d->nodesize, depth, nullptr, nullptr, m)) {
        vorn_errno = VORN_ERR_NONE;
        continue;
      }
      good = node_csum_ok(d, n);
    }
    if (!good)
      return vorn_error(VORN_ERR_BAD_FS, N_("btrfs tree block checksum mismatch (block %lx)"),
                        (unsigned long)addr);
  }
  node_cache_entry &e = d->nodes[d->next_node_slot];
  if (!e.buf)
    e.buf = (uint8_t *)vorn_malloc(d->nodesize);  // without it, the block is not kept
  if (e.buf) {
    vorn_memmove(e.buf, n, d->nodesize);
    e.addr = addr;
    d->next_node_slot = (d->next_node_slot + 1) % NODE_CACHE_SIZE;
  }
  vorn_errno = VORN_ERR_NONE;
  return VORN_ERR_NONE;
}

// Reads and checks the node at addr, expected at `level`, into the cursor.
vorn_err_t load_node(cursor *c, uint64_t addr, unsigned level) {
  vorn_btrfs_data *d = c->data;
  if (!c->node[level]) {
    c->node[level] = (uint8_t *)vorn_malloc(d->nodesize);
    if (!c->node[level])
      return vorn_errno;
  }
  uint8_t *n = c->node[level];
  VORN_TRY(read_node(d, addr, n, c->depth));
  const node_header *h = (const node_header *)(const void *)n;
  if (h->bytenr != addr)
    return vorn_error(VORN_ERR_BAD_FS, N_("header bytenr is not equal node addr"));
  if (vorn_memcmp(h->fsid, d->header_fsid, 16) != 0)
    return vorn_error(VORN_ERR_BAD_FS, N_("header uuid doesn't match sblock uuid"));
  if (h->level != level)
    return vorn_error(VORN_ERR_BAD_FS, N_("node at %lx has level %u, expected %u"), addr,
                      (unsigned)h->level, level);
  uint32_t n_items = h->nritems;
  vorn_size_t per = level ? sizeof(key_ptr) : sizeof(leaf_item);
  if (n_items > (d->nodesize - sizeof(node_header)) / per)
    return vorn_error(VORN_ERR_BAD_FS, N_("node at %lx has too many items"), addr);
  // Only a tree's root may be empty; elsewhere an empty node would let a walk
  // descend without ever reaching an item.
  if (n_items == 0 && (int)level != c->top)
    return vorn_error(VORN_ERR_BAD_FS, N_("empty node at %lx"), addr);
  c->nitems[level] = n_items;
  return VORN_ERR_NONE;
}

key node_key(const cursor *c, unsigned level, uint32_t slot) {
  const uint8_t *n = c->node[level] + sizeof(node_header);
  if (level)
    return make_key(((const key_ptr *)(const void *)n)[slot].key);
  return make_key(((const leaf_item *)(const void *)n)[slot].key);
}

uint64_t child_addr(const cursor *c, unsigned level, uint32_t slot) {
  const uint8_t *n = c->node[level] + sizeof(node_header);
  return ((const key_ptr *)(const void *)n)[slot].blockptr;
}

// Index of the last entry with a key <= want, or -1.
int last_le(const cursor *c, unsigned level, const key &want) {
  int lo = 0, hi = (int)c->nitems[level] - 1, found = -1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    if (key_cmp(node_key(c, level, (uint32_t)mid), want) <= 0) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

// The key the cursor stands on must follow the one before it.
vorn_err_t check_order(cursor *c) {
  key k = node_key(c, 0, (uint32_t)c->slot[0]);
  if (c->have_last && key_cmp(k, c->last) <= 0)
    return vorn_error(VORN_ERR_BAD_FS, N_("tree keys out of order"));
  c->last = k;
  c->have_last = true;
  return VORN_ERR_NONE;
}

}  // namespace

vorn_err_t lower_bound(cursor *c, const tree &t, const key &want, bool *positioned) {
  *positioned = false;
  if (t.level >= MAX_LEVELS)
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid tree level %u"), (unsigned)t.level);
  c->top = t.level;
  c->have_last = false;
  uint64_t addr = t.addr;
  bool before = false;
  for (int level = t.level; level >= 0; level--) {
    VORN_TRY(load_node(c, addr, (unsigned)level));
    int s = before ? -1 : last_le(c, (unsigned)level, want);
    if (level > 0) {
      if (s < 0) {
        before = true;
        s = 0;
      }
      c->slot[level] = s;
      addr = child_addr(c, (unsigned)level, (uint32_t)s);
    } else {
      c->slot[0] = s;
    }
  }
  if (c->slot[0] < 0)
    return VORN_ERR_NONE;
  VORN_TRY(check_order(c));
  *positioned = true;
  return VORN_ERR_NONE;
}

vorn_err_t cursor_next(cursor *c, bool *more) {
  *more = false;
  if (c->top < 0)
    return VORN_ERR_NONE;
  if (c->slot[0] + 1 < (int)c->nitems[0]) {
    c->slot[0]++;
    VORN_TRY(check_order(c));
    *more = true;
    return VORN_ERR_NONE;
  }
  int level = 1;
  while (level <= c->top && c->slot[level] + 1 >= (int)c->nitems[level])
    level++;
  if (level > c->top)
    return VORN_ERR_NONE;
  c->slot[level]++;
  for (; level > 0; level--) {
    VORN_TRY(load_node(c, child_addr(c, (unsigned)level, (uint32_t)c->slot[level]),
                       (unsigned)level - 1));
    c->slot[level - 1] = 0;
  }
  VORN_TRY(check_order(c));
  *more = true;
  return VORN_ERR_NONE;
}

vorn_err_t cursor_item(cursor *c, key *k, vorn::bytes *data) {
  const uint8_t *n = c->node[0];
  const leaf_item &it = ((const leaf_item *)(const void *)(n + sizeof(node_header)))[c->slot[0]];
  vorn::bytes body(n + sizeof(node_header), c->data->nodesize - sizeof(node_header));
  bool ok;
  *data = body.sub(it.offset, it.size, &ok);
  if (!ok)
    return vorn_error(VORN_ERR_BAD_FS, N_("item data outside of its node"));
  *k = make_key(it.key);
  return VORN_ERR_NONE;
}

vorn_err_t find_item(vorn_btrfs_data *d, const tree &t, const key &want, bool any_offset,
                     vorn::heap_ptr<uint8_t> *out, vorn_size_t *size, bool *found,
                     key *found_key, unsigned depth) {
  *found = false;
  cursor c(d, depth);
  key k = want;
  if (any_offset)
    k.offset = ~(uint64_t)0;
  bool pos;
  VORN_TRY(lower_bound(&c, t, k, &pos));
  if (!pos)
    return VORN_ERR_NONE;
  key got;
  vorn::bytes data;
  VORN_TRY(cursor_item(&c, &got, &data));
  if (got.objectid != want.objectid || got.type != want.type ||
      (!any_offset && got.offset != want.offset))
    return VORN_ERR_NONE;
  uint8_t *copy = (uint8_t *)vorn_malloc(data.size() ? data.size() : 1);
  if (!copy)
    return vorn_errno;
  vorn_memmove(copy, data.data(), data.size());
  out->reset(copy);
  *size = data.size();
  *found = true;
  if (found_key)
    *found_key = got;
  return VORN_ERR_NONE;
}

}  // namespace btrfs
