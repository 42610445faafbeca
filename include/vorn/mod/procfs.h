// SPDX-License-Identifier: GPL-3.0-or-later
// Generated files served from memory: the pseudo disk "proc" and its
// filesystem "procdir" (module procdir). A module registers an entry at load
// and unregisters it at unload; the entry then reads as the file
// "(proc)/NAME", its contents made afresh by the entry's function at every open.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>

struct vorn_procfs_entry {
  struct vorn_procfs_entry *next;
  struct vorn_procfs_entry **prev;
  const char *name;  // file name below the root of (proc); not copied
  // The current contents as a new heap buffer (freed by the reader) and their
  // size in *size. Empty contents may be returned as null with *size 0 and no
  // error; null with vorn_errno set is a failure and fails the open.
  char *(*get_contents)(vorn_size_t *size);
};
typedef struct vorn_procfs_entry *vorn_procfs_entry_t;

// Registered entries, most recent first.
VORN_API vorn_procfs_entry_t vorn_procfs_entries;

// Lists entry under name (stored in entry->name). The entry record stays the
// caller's and must stay valid until it is unregistered.
VORN_API void vorn_procfs_register(const char *name, vorn_procfs_entry_t entry);
// Removes entry; files already open keep the contents they were given.
VORN_API void vorn_procfs_unregister(vorn_procfs_entry_t entry);
