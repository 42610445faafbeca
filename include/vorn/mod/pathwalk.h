// SPDX-License-Identifier: GPL-3.0-or-later
// Path resolution and block-wise file reads for filesystem drivers ("pathwalk").
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/disk.h>

typedef enum vorn_pathwalk_filetype {
  PATHWALK_TYPE_UNKNOWN = 0,
  PATHWALK_TYPE_REGULAR = 1,
  PATHWALK_TYPE_DIRECTORY = 2,
  PATHWALK_TYPE_SYMLINK = 3,
  // Or-ed into the type of an entry whose name matches regardless of ASCII case.
  PATHWALK_CASE_INSENSITIVE = 0x100,
} vorn_pathwalk_filetype_t;

// Nodes are the driver's own objects, allocated by it and freed by the walk
// with vorn_free (except the root node it was given).
struct vorn_pathwalk_node;
typedef struct vorn_pathwalk_node *vorn_pathwalk_node_t;

// hook(name, type, node, data): the hook owns node; non-zero stops the iteration.
typedef int (*vorn_pathwalk_iterate_dir_hook_t)(const char *filename,
                                                vorn_pathwalk_filetype_t filetype,
                                                vorn_pathwalk_node_t node, void *data);
// Calls hook for each entry of dir: 1 when the hook stopped the listing, 0 at
// its end, a negative value on an error (with its message recorded).
typedef int (*vorn_pathwalk_iterate_dir_t)(vorn_pathwalk_node_t dir,
                                           vorn_pathwalk_iterate_dir_hook_t hook, void *hook_data);
// Direct lookup; *foundnode stays null when nothing was found (not an error).
typedef vorn_err_t (*vorn_pathwalk_lookup_file_t)(vorn_pathwalk_node_t dir, const char *name,
                                                  vorn_pathwalk_node_t *foundnode,
                                                  vorn_pathwalk_filetype_t *foundtype);
// Owned link target, or null with the error set.
typedef char *(*vorn_pathwalk_read_symlink_t)(vorn_pathwalk_node_t node);
// Filesystem block of file block n; 0 is a hole; errors through vorn_errno.
typedef vorn_disk_addr_t (*vorn_pathwalk_get_block_t)(vorn_pathwalk_node_t node,
                                                      vorn_disk_addr_t block);

VORN_API vorn_err_t vorn_pathwalk_find_file(const char *path, vorn_pathwalk_node_t rootnode,
                                            vorn_pathwalk_node_t *foundnode,
                                            vorn_pathwalk_iterate_dir_t iterate_dir,
                                            vorn_pathwalk_read_symlink_t read_symlink,
                                            vorn_pathwalk_filetype_t expecttype);
VORN_API vorn_err_t vorn_pathwalk_find_file_lookup(const char *path, vorn_pathwalk_node_t rootnode,
                                                   vorn_pathwalk_node_t *foundnode,
                                                   vorn_pathwalk_lookup_file_t lookup_file,
                                                   vorn_pathwalk_read_symlink_t read_symlink,
                                                   vorn_pathwalk_filetype_t expecttype);
// Reads len bytes at pos; holes read as zeros. log2blocksize is in 512-byte sectors;
// blocks_start is the 512-unit sector of block 0. Returns len or -1.
VORN_API vorn_ssize_t vorn_pathwalk_read_file(vorn_disk_t disk, vorn_pathwalk_node_t node,
                                              vorn_disk_read_hook_t read_hook,
                                              void *read_hook_data, vorn_off_t pos,
                                              vorn_size_t len, char *buf,
                                              vorn_pathwalk_get_block_t get_block,
                                              vorn_off_t filesize, int log2blocksize,
                                              vorn_disk_addr_t blocks_start);

// File blocks from the one asked for on that either read as zeros (zero set:
// a hole, an unwritten extent) or lie at `count` consecutive disk blocks from
// `block` on.
struct vorn_pathwalk_run {
  vorn_disk_addr_t block;
  uint64_t count;  // at least 1
  int zero;
};
// The run that starts at file block n, or an error.
typedef vorn_err_t (*vorn_pathwalk_map_run_t)(vorn_pathwalk_node_t node, uint64_t n,
                                              struct vorn_pathwalk_run *run);
// Reads exactly len bytes at byte pos of a file (the caller keeps them inside
// it) whose blocks of 2^log2bytes bytes map_run maps; disk block b lies at
// byte b << log2bytes of the disk. Runs that follow each other on the disk go
// out as one request, with the read hook installed; zero runs read as zeros.
VORN_API vorn_err_t vorn_pathwalk_read_runs(vorn_disk_t disk, vorn_pathwalk_node_t node,
                                            vorn_disk_read_hook_t read_hook, void *read_hook_data,
                                            uint64_t pos, vorn_size_t len, char *buf,
                                            vorn_pathwalk_map_run_t map_run, unsigned log2bytes);
