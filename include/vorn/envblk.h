// SPDX-License-Identifier: GPL-3.0-or-later
// The environment block: a fixed-size text buffer of NAME=VALUE lines.
// Every deliverable that needs it carries its own copy (hidden symbols).
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>

#define VORN_ENVBLK_SIGNATURE "# VORN Environment Block\n"
#define VORN_ENVBLK_SIGNATURE_LEN 25

struct vorn_envblk {
  char *buf;
  vorn_size_t size;
};
typedef struct vorn_envblk *vorn_envblk_t;

// Takes ownership of buf on success; VORN_ERR_BAD_FILE_TYPE "invalid environment block".
vorn_envblk_t vorn_envblk_open(char *buf, vorn_size_t size);
void vorn_envblk_close(vorn_envblk_t envblk);
// Calls func for every variable line in order; non-zero from func stops.
void vorn_envblk_iterate(vorn_envblk_t envblk, void *data,
                         int (*func)(const char *name, const char *value, void *data));
// Copy of the first value of name in *value (null when absent).
vorn_err_t vorn_envblk_get(vorn_envblk_t envblk, const char *name, char **value);
// 1 on success, 0 when the block is broken or has too little room.
int vorn_envblk_set(vorn_envblk_t envblk, const char *name, const char *value);
void vorn_envblk_delete(vorn_envblk_t envblk, const char *name);
