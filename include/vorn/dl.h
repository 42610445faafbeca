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

// Whether user names dep among the modules it depends on.
static inline bool vorn_dl_depends_on(vorn_dl_t user, vorn_dl_t dep) {
  for (vorn_dl_dep_t d = user->dep; d; d = d->next)
    if (d->mod == dep)
      return true;
  return false;
}

#define FOR_DL_MODULES(var) FOR_LIST_ELEMENTS((var), vorn_dl_head)

namespace vorn {

// Holds one reference on a module (null holds nothing), so that the module
// cannot be unloaded while its code runs: for a scope, such as one
// filesystem operation, or handed over with release() to a record that keeps
// it, such as an open file or disk that drops it in its close function.
//
//   vorn::module_ref ref(my_mod);
//   VORN_TRY(mount(...));   // a failure drops the reference
//   (void)ref.release();    // the open file holds it now
class module_ref {
 public:
  module_ref() : mod_(nullptr) {}
  explicit module_ref(vorn_dl_t mod) : mod_(mod) { vorn_dl_ref(mod_); }
  ~module_ref() { reset(); }
  module_ref(const module_ref &) = delete;
  module_ref &operator=(const module_ref &) = delete;
  module_ref(module_ref &&o) : mod_(o.release()) {}
  module_ref &operator=(module_ref &&o) {
    if (this != &o) {
      reset();
      mod_ = o.release();
    }
    return *this;
  }

  vorn_dl_t get() const { return mod_; }
  explicit operator bool() const { return mod_ != nullptr; }
  // Gives the reference up to the caller, who must drop it with vorn_dl_unref.
  [[nodiscard]] vorn_dl_t release() {
    vorn_dl_t m = mod_;
    mod_ = nullptr;
    return m;
  }
  // Drops the reference now.
  void reset() {
    vorn_dl_unref(mod_);
    mod_ = nullptr;
  }

 private:
  vorn_dl_t mod_;
};

}  // namespace vorn
