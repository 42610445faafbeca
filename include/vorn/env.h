// SPDX-License-Identifier: GPL-3.0-or-later
// Environment variables: one hash table per context, hooks, export flag.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>

struct vorn_env_var;
// Called on every get with the stored value; its result is what get returns.
typedef const char *(*vorn_env_read_hook_t)(struct vorn_env_var *var, const char *val);
// Called on every set of an existing record; returns a new heap string to store,
// or null to refuse (after setting its own error).
typedef char *(*vorn_env_write_hook_t)(struct vorn_env_var *var, const char *val);

struct vorn_env_var {
  char *name;
  char *value;
  vorn_env_read_hook_t read_hook;
  vorn_env_write_hook_t write_hook;
  struct vorn_env_var *next;
  struct vorn_env_var **prevp;
  struct vorn_env_var *sorted_next;
  int global;
};
typedef struct vorn_env_var *vorn_env_var_t;

#define VORN_ENV_HASHSIZE 13

// The store's own name index over the records of one context (kernel-private).
struct vorn_env_index;

struct vorn_env_context {
  struct vorn_env_var *vars[VORN_ENV_HASHSIZE];
  struct vorn_env_context *prev;
  // Finds a record without walking a chain (13 chains grow linearly with the
  // number of variables). Kept by the store; null while the context is empty.
  // It is one allocation: whoever discards a context frees it with vorn_free.
  struct vorn_env_index *index;
};
typedef struct vorn_env_context *vorn_env_context_t;

VORN_API vorn_env_context_t vorn_current_context;

VORN_API vorn_err_t vorn_env_set(const char *name, const char *val);
// The stored value (not a copy) or the read hook's result; null when unset.
VORN_API const char *vorn_env_get(const char *name);
VORN_API void vorn_env_unset(const char *name);
VORN_API vorn_err_t vorn_env_export(const char *name);
// Threads the current context on sorted_next in name order; first record.
VORN_API vorn_env_var_t vorn_env_update_get_sorted(void);
VORN_API vorn_err_t vorn_register_variable_hook(const char *name, vorn_env_read_hook_t read_hook,
                                                vorn_env_write_hook_t write_hook);

#define FOR_SORTED_ENV(var) for (var = vorn_env_update_get_sorted(); var; var = var->sorted_next)
