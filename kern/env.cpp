// SPDX-License-Identifier: GPL-3.0-or-later
// The variable store: one hash table per context, read and write hooks, the
// export flag and iteration in name order. Normal mode opens and closes
// nested contexts by working on these structures directly.

#include <vorn/cxx/cpp.h>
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

}  // namespace

// Open addressing with linear probing over the record pointers, keyed by a
// 32-bit hash of the whole name; at most three quarters full. Removal shifts
// the following entries back, so there are no tombstones.
struct vorn_env_index {
  uint32_t mask;   // slot count - 1, a power of two
  uint32_t count;  // records indexed
  struct slot {
    uint32_t hash;
    vorn_env_var_t var;  // null: free
  } slots[];
};

namespace {

constexpr uint32_t INDEX_INITIAL_SLOTS = 16;

// FNV-1a: every byte of the name reaches every bit of the key.
uint32_t index_hash(const char *name) {
  uint32_t h = 2166136261u;
  for (const unsigned char *p = (const unsigned char *)name; *p; p++)
    h = (h ^ *p) * 16777619u;
  return h;
}

vorn_env_index *index_alloc(uint32_t slots) {
  vorn_size_t bytes;
  if (!vorn::mul_ok((vorn_size_t)slots, sizeof(vorn_env_index::slot), &bytes) ||
      !vorn::add_ok(bytes, sizeof(vorn_env_index), &bytes)) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return nullptr;
  }
  vorn_env_index *index = (vorn_env_index *)vorn_zalloc(bytes);
  if (index)
    index->mask = slots - 1;
  return index;
}

void index_put(vorn_env_index *index, uint32_t hash, vorn_env_var_t var) {
  uint32_t i = hash & index->mask;
  while (index->slots[i].var)
    i = (i + 1) & index->mask;
  index->slots[i].hash = hash;
  index->slots[i].var = var;
  index->count++;
}

// Room for one more record in the current context's index: made on first
// use (taking in records linked before it existed), doubled when it would
// pass three quarters full. False (with the allocator's error) when it cannot
// grow; the index is then unchanged.
bool index_reserve(void) {
  vorn_env_context_t ctx = vorn_current_context;
  vorn_env_index *old = ctx->index;
  uint32_t wanted = 0;
  if (!old) {
    uint32_t records = 0;
    for (unsigned i = 0; i < VORN_ENV_HASHSIZE; i++)
      for (vorn_env_var_t var = ctx->vars[i]; var; var = var->next)
        records++;
    wanted = INDEX_INITIAL_SLOTS;
    while ((uint64_t)(records + 1) * 4 > (uint64_t)wanted * 3)
      wanted *= 2;
  } else if ((uint64_t)(old->count + 1) * 4 > ((uint64_t)old->mask + 1) * 3) {
    if (old->mask >= 0x7fffffffu) {
      vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
      return false;
    }
    wanted = (old->mask + 1) * 2;
  } else {
    return true;
  }

  vorn_env_index *index = index_alloc(wanted);
  if (!index)
    return false;
  if (old) {
    for (uint32_t i = 0; i <= old->mask; i++)
      if (old->slots[i].var)
        index_put(index, old->slots[i].hash, old->slots[i].var);
    vorn_free(old);
  } else {
    for (unsigned i = 0; i < VORN_ENV_HASHSIZE; i++)
      for (vorn_env_var_t var = ctx->vars[i]; var; var = var->next)
        index_put(index, index_hash(var->name), var);
  }
  ctx->index = index;
  return true;
}

void index_remove(vorn_env_var_t var) {
  vorn_env_context_t ctx = vorn_current_context;
  vorn_env_index *index = ctx->index;
  if (!index)
    return;
  uint32_t i = index_hash(var->name) & index->mask;
  while (index->slots[i].var && index->slots[i].var != var)
    i = (i + 1) & index->mask;
  if (!index->slots[i].var)
    return;
  index->slots[i].var = nullptr;
  index->count--;
  // Moves back every following entry that may no longer be reached past the
  // hole: one whose home slot does not lie cyclically in (hole, j].
  uint32_t hole = i;
  for (uint32_t j = (i + 1) & index->mask; index->slots[j].var; j = (j + 1) & index->mask) {
    uint32_t home = index->slots[j].hash & index->mask;
    bool reachable = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (reachable)
      continue;
    index->slots[hole] = index->slots[j];
    index->slots[j].var = nullptr;
    hole = j;
  }
  if (index->count == 0) {
    vorn_free(index);
    ctx->index = nullptr;
  }
}

vorn_env_var_t find_var(const char *name) {
  vorn_env_index *index = vorn_current_context->index;
  if (!index) {
    // Empty, or chains linked before any index existed.
    for (vorn_env_var_t var = vorn_current_context->vars[hash_name(name)]; var; var = var->next)
      if (vorn_strcmp(var->name, name) == 0)
        return var;
    return nullptr;
  }
  uint32_t hash = index_hash(name);
  for (uint32_t i = hash & index->mask; index->slots[i].var; i = (i + 1) & index->mask)
    if (index->slots[i].hash == hash && vorn_strcmp(index->slots[i].var->name, name) == 0)
      return index->slots[i].var;
  return nullptr;
}

// Callers reserve room in the index first.
void link_var(vorn_env_var_t var) {
  vorn_env_var_t *bucket = &vorn_current_context->vars[hash_name(var->name)];
  var->next = *bucket;
  if (*bucket)
    (*bucket)->prevp = &var->next;
  var->prevp = bucket;
  *bucket = var;
  index_put(vorn_current_context->index, index_hash(var->name), var);
}

void unlink_var(vorn_env_var_t var) {
  index_remove(var);
  *var->prevp = var->next;
  if (var->next)
    var->next->prevp = var->prevp;
}

// Merges two chains sorted on sorted_next; on equal names a's record comes
// first, which keeps the sort stable.
vorn_env_var_t merge_sorted(vorn_env_var_t a, vorn_env_var_t b) {
  vorn_env_var_t head = nullptr;
  vorn_env_var_t *tail = &head;
  while (a && b) {
    if (vorn_strcmp(a->name, b->name) <= 0) {
      *tail = a;
      a = a->sorted_next;
    } else {
      *tail = b;
      b = b->sorted_next;
    }
    tail = &(*tail)->sorted_next;
  }
  *tail = a ? a : b;
  return head;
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

  if (!index_reserve())
    return vorn_errno;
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
    // A write hook that refuses the empty string keeps the old value.
    (void)vorn_env_set(name, "");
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

// Threads the records on sorted_next in name order, stable in the visiting
// order (buckets 0 to 12, chains front to back): equal names keep that order,
// as an insertion sort would give. A bottom-up merge sort over runs of
// doubling length: N log N, where inserting one by one is quadratic.
vorn_env_var_t vorn_env_update_get_sorted(void) {
  // runs[k] holds a sorted chain of 2^k records (or none), as in a binary counter.
  constexpr unsigned MAX_RUNS = 64;
  vorn_env_var_t runs[MAX_RUNS] = {};
  for (unsigned i = 0; i < VORN_ENV_HASHSIZE; i++)
    for (vorn_env_var_t var = vorn_current_context->vars[i]; var; var = var->next) {
      var->sorted_next = nullptr;
      vorn_env_var_t carry = var;
      unsigned k = 0;
      // Earlier records are in runs[k], so they go first.
      for (; k < MAX_RUNS - 1 && runs[k]; k++) {
        carry = merge_sorted(runs[k], carry);
        runs[k] = nullptr;
      }
      runs[k] = merge_sorted(runs[k], carry);
    }
  vorn_env_var_t sorted = nullptr;
  for (unsigned k = 0; k < MAX_RUNS; k++)
    if (runs[k])
      sorted = merge_sorted(runs[k], sorted);
  return sorted;
}
