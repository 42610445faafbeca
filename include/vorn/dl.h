// SPDX-License-Identifier: GPL-3.0-or-later
// Module loader: ELF64 relocatable modules linked by symbol name at run time.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/misc.h>

struct vorn_dl;

struct vorn_dl_dep {
  struct vorn_dl_dep *next;
  struct vorn_dl *mod;
};
typedef struct vorn_dl_dep *vorn_dl_dep_t;

struct vorn_dl_segment {
  struct vorn_dl_segment *next;
  void *addr;
  vorn_size_t size;
  unsigned section;
};
typedef struct vorn_dl_segment *vorn_dl_segment_t;

struct vorn_dl {
  char *name;
  int ref_count;
  int persistent;      // non-zero: never unloaded
  vorn_dl_dep_t dep;
  vorn_dl_segment_t segment;
  void *symtab;        // valid only while linking
  vorn_size_t symsize;
  void (*init)(struct vorn_dl *mod);
  void (*fini)(void);
  void *base;          // block holding every loaded section
  vorn_size_t size;
  struct vorn_dl *next;
};
typedef struct vorn_dl *vorn_dl_t;

// Loaded modules, most recently loaded first.
VORN_API vorn_dl_t vorn_dl_head;

// Loaded module of that name, or loads "%s/x86_64-efi/%s.mod" from the prefix.
VORN_API vorn_dl_t vorn_dl_load(const char *name);
// Links a module from a memory image; not initialised, not listed, ref_count 1.
VORN_API vorn_dl_t vorn_dl_load_core_noinit(void *addr, vorn_size_t size);
// Add or subtract one reference, recursively through dependencies.
VORN_API int vorn_dl_ref(vorn_dl_t mod);
VORN_API int vorn_dl_unref(vorn_dl_t mod);
// 1 when the module was finalised and freed; 0 while it is referenced.
VORN_API int vorn_dl_unload(vorn_dl_t mod);
VORN_API void *vorn_resolve_symbol(const char *name);
VORN_API const char *vorn_get_symbol_by_addr(const void *addr, int isfunc);

// The loaded module of that name, or null.
static inline vorn_dl_t vorn_dl_get(const char *name) {
  for (vorn_dl_t l = vorn_dl_head; l; l = l->next)
    if (vorn_strcmp(name, l->name) == 0)
      return l;
  return nullptr;
}

#define FOR_DL_MODULES(var) FOR_LIST_ELEMENTS((var), vorn_dl_head)

namespace vorn {

// Holds a reference on a module for a scope (one filesystem operation, say),
// so that the module cannot be unloaded while its code runs.
class module_ref {
 public:
  explicit module_ref(vorn_dl_t mod) : mod_(mod) { vorn_dl_ref(mod_); }
  ~module_ref() { vorn_dl_unref(mod_); }
  module_ref(const module_ref &) = delete;
  module_ref &operator=(const module_ref &) = delete;

 private:
  vorn_dl_t mod_;
};

}  // namespace vorn
