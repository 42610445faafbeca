// SPDX-License-Identifier: GPL-3.0-or-later
// The variable store: one hash table per context, read and write hooks, the
// export flag and iteration in name order. Normal mode opens and closes
// nested contexts by working on these structures directly.

#include <vorn/env.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

namespace {

// The outermost context, empty at start.
vorn_env_context initial_context;

// Sum of 5 times each byte taken as signed, modulo the table size. The signed
// reading is part of the layout that normal mode shares.
unsigned hash_name(const char *name) {
  uint32_t sum = 0;
  for (const char *p = name; *p; p++)
    sum += (uint32_t)(5 * (int32_t)(int8_t)*p);
  return sum % VORN_ENV_HASHSIZE;
}

vorn_env_var_t find_var(const char *name) {
  for (vorn_env_var_t var = vorn_current_context->vars[hash_name(name)]; var; var = var->next)
    if (vorn_strcmp(var->name, name) == 0)
      return var;
  return nullptr;
}

void link_var(vorn_env_var_t var) {
  vorn_env_var_t *bucket = &vorn_current_context->vars[hash_name(var->name)];
  var->next = *bucket;
  if (*bucket)
    (*bucket)->prevp = &var->next;
  var->prevp = bucket;
  *bucket = var;
}

void unlink_var(vorn_env_var_t var) {
  *var->prevp = var->next;
  if (var->next)
    var->next->prevp = var->prevp;
}

}  // namespace

// The context every operation uses; normal mode replaces it when it opens
// and closes nested contexts.
vorn_env_context_t vorn_current_context = &initial_context;

// An existing variable takes the write hook's result (or a copy of val); a
// new one is created without hooks. On failure the store is unchanged and the
// error of the hook or the allocator is returned.
vorn_err_t vorn_env_set(const char *name, const char *val) {
  vorn_env_var_t var = find_var(name);
  if (var) {
    char *value = var->write_hook ? var->write_hook(var, val) : vorn_strdup(val);
    if (!value)
      return vorn_errno;
    if (value != var->value)
      vorn_free(var->value);
    var->value = value;
    return VORN_ERR_NONE;
  }

  var = (vorn_env_var_t)vorn_zalloc(sizeof(*var));
  if (!var)
    return vorn_errno;
  var->name = vorn_strdup(name);
  if (!var->name) {
    vorn_free(var);
    return vorn_errno;
  }
  var->value = vorn_strdup(val);
  if (!var->value) {
    vorn_free(var->name);
    vorn_free(var);
    return vorn_errno;
  }
  link_var(var);
  return VORN_ERR_NONE;
}

// The stored value (not a copy) or what the read hook makes of it; null
// when the name is not in the current context.
const char *vorn_env_get(const char *name) {
  vorn_env_var_t var = find_var(name);
  if (!var)
    return nullptr;
  if (var->read_hook)
    return var->read_hook(var, var->value);
  return var->value;
}

// A hooked variable stays defined, with the empty string, so its hooks survive.
void vorn_env_unset(const char *name) {
  vorn_env_var_t var = find_var(name);
  if (!var)
    return;
  if (var->read_hook || var->write_hook) {
    vorn_env_set(name, "");
    return;
  }
  unlink_var(var);
  vorn_free(var->name);
  vorn_free(var->value);
  vorn_free(var);
}

// Creates the variable with the empty string when absent; the write hook is
// not applied to the value already stored.
vorn_err_t vorn_register_variable_hook(const char *name, vorn_env_read_hook_t read_hook,
                                       vorn_env_write_hook_t write_hook) {
  vorn_env_var_t var = find_var(name);
  if (!var) {
    VORN_TRY(vorn_env_set(name, ""));
    var = find_var(name);
  }
  var->read_hook = read_hook;
  var->write_hook = write_hook;
  return VORN_ERR_NONE;
}

// Marks the variable (created empty when absent) to be copied into new contexts.
vorn_err_t vorn_env_export(const char *name) {
  vorn_env_var_t var = find_var(name);
  if (!var) {
    VORN_TRY(vorn_env_set(name, ""));
    var = find_var(name);
  }
  var->global = 1;
  return VORN_ERR_NONE;
}

// Insertion sort onto sorted_next: each record goes before the first one
// whose name compares greater, so equal names keep their visiting order.
vorn_env_var_t vorn_env_update_get_sorted(void) {
  vorn_env_var_t sorted = nullptr;
  for (unsigned i = 0; i < VORN_ENV_HASHSIZE; i++)
    for (vorn_env_var_t var = vorn_current_context->vars[i]; var; var = var->next) {
      vorn_env_var_t *link = &sorted;
      while (*link && vorn_strcmp((*link)->name, var->name) <= 0)
        link = &(*link)->sorted_next;
      var->sorted_next = *link;
      *link = var;
    }
  return sorted;
}
