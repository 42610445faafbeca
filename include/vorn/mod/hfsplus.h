// SPDX-License-Identifier: GPL-3.0-or-later
// What the HFS+ driver ("hfsplus") exports: its mount and file records, its
// B-tree search and file reader, and two hooks through which a decompression
// extension can take over compressed files. No module sets the hooks today, so
// compressed files read as their plain data fork.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/disk.h>
#include <vorn/file.h>

#define VORN_HFSPLUS_FORK_EXTENTS 8

// One run of allocation blocks, in host byte order.
struct vorn_hfsplus_extent {
  uint32_t start;
  uint32_t count;
};

struct vorn_hfsplus_data;

// A file or folder of a mount; also the node type of the path walk. Nodes are
// freed with vorn_free, so they own no other memory except the extension's
// buffers of the open file, which close frees.
struct vorn_hfsplus_file {
  struct vorn_hfsplus_data *data;
  struct vorn_hfsplus_extent extents[VORN_HFSPLUS_FORK_EXTENTS];           // data fork
  struct vorn_hfsplus_extent resource_extents[VORN_HFSPLUS_FORK_EXTENTS];  // resource fork
  uint64_t size;           // data fork bytes
  uint64_t resource_size;  // resource fork bytes
  uint32_t file_id;        // catalog node identifier
  int32_t mtime;           // content modification, Unix seconds
  // Set by the open hook: blocks then map through the resource fork and reads
  // go to the read hook.
  int compressed;
  // State of the decompression extension; the two buffers are freed at close.
  char *cbuf;
  void *compress_index;
  uint32_t cbuf_block;
  uint32_t compress_index_size;
  // The driver's own: the last extents-overflow record used, so that reading a
  // fragmented file front to back searches each record once.
  int overflow_cached;
  uint32_t overflow_first;  // fork block where the cached record begins
  struct vorn_hfsplus_extent overflow[VORN_HFSPLUS_FORK_EXTENTS];
};

// A B-tree of the volume: its file, root node and node size (0: empty tree).
struct vorn_hfsplus_btree {
  struct vorn_hfsplus_file file;
  uint32_t root;
  uint32_t nodesize;
};

// One mount: made afresh for each operation; an open file keeps its own.
struct vorn_hfsplus_data {
  uint8_t volume_header[512];  // as stored (big-endian)
  vorn_disk_t disk;
  unsigned log2blksize;                // log2 of the allocation block size in bytes
  vorn_disk_addr_t embedded_offset;    // 512-byte sectors before the volume (HFS wrapper)
  int case_sensitive;                  // HFSX with binary name comparison
  struct vorn_hfsplus_btree catalog_tree;
  struct vorn_hfsplus_btree extoverflow_tree;
  struct vorn_hfsplus_btree attr_tree;
  struct vorn_hfsplus_file dirroot;
  struct vorn_hfsplus_file opened_file;
  vorn_file_t file;
};

// Orders a record's key (as stored, key_size bytes from its length field on)
// against a search key: *order is negative, zero or positive. A key too short
// for its tree is an error (the search then fails with it), never an order.
typedef vorn_err_t (*vorn_hfsplus_compare_t)(const uint8_t *record_key, vorn_size_t key_size,
                                             const void *search_key, int *order);

// Finds the leaf record that compares equal to key. On a match *node is a heap
// copy of the leaf (tree->nodesize bytes, the caller frees it) and *record its
// index; no match leaves *node null and is no error.
VORN_API vorn_err_t vorn_hfsplus_btree_search(struct vorn_hfsplus_btree *tree, const void *key,
                                              vorn_hfsplus_compare_t compare, uint8_t **node,
                                              unsigned *record);
// Reads len bytes at pos of the node's fork (holes as zeros); len or -1.
VORN_API vorn_ssize_t vorn_hfsplus_read_file(struct vorn_hfsplus_file *node,
                                             vorn_disk_read_hook_t read_hook,
                                             void *read_hook_data, vorn_off_t pos,
                                             vorn_size_t len, char *buf);
// Called by open with the found file when set; an error fails the open. It
// may set node->compressed.
VORN_API vorn_err_t (*vorn_hfsplus_open_compressed)(struct vorn_hfsplus_file *node);
// Called by read for a compressed open file when set: bytes read or -1.
VORN_API vorn_ssize_t (*vorn_hfsplus_read_compressed)(struct vorn_hfsplus_file *node,
                                                      vorn_off_t pos, vorn_size_t len,
                                                      char *buf);
