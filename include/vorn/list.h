// SPDX-License-Identifier: GPL-3.0-or-later
// Intrusive lists used by every registry: items begin with next and prev,
// where prev points at the link that points at the item.
#pragma once

#include <vorn/types.h>

struct vorn_list {
  struct vorn_list *next;
  struct vorn_list **prev;
};
typedef struct vorn_list *vorn_list_t;

struct vorn_named_list {
  struct vorn_named_list *next;
  struct vorn_named_list **prev;
  char *name;
};
typedef struct vorn_named_list *vorn_named_list_t;

// Inserts item at the head of the list.
VORN_API void vorn_list_push(vorn_list_t *head, vorn_list_t item);
// Unlinks item if linked and clears both links; removing twice is harmless.
VORN_API void vorn_list_remove(vorn_list_t item);
// First item whose name equals name (vorn_strcmp), or null.
VORN_API void *vorn_named_list_find(vorn_named_list_t head, const char *name);

// Typed views for records that begin with next and prev links.
#define VORN_AS_LIST(p) ((vorn_list_t)(p))
#define VORN_AS_LIST_P(pp) ((vorn_list_t *)(pp))
#define VORN_AS_NAMED_LIST(p) ((vorn_named_list_t)(p))

template <typename T> static inline void vorn_list_push_t(T **head, T *item) {
  vorn_list_push(VORN_AS_LIST_P(head), VORN_AS_LIST(item));
}
template <typename T> static inline void vorn_list_remove_t(T *item) {
  vorn_list_remove(VORN_AS_LIST(item));
}
template <typename T> static inline T *vorn_named_list_find_t(T *head, const char *name) {
  return (T *)vorn_named_list_find(VORN_AS_NAMED_LIST(head), name);
}
#define FOR_LIST_ELEMENTS(var, list) for ((var) = (list); (var); (var) = (var)->next)
#define FOR_LIST_ELEMENTS_SAFE(var, nxt, list) \
  for ((var) = (list), (nxt) = ((var) ? (var)->next : 0); (var); (var) = (nxt), ((nxt) = (var) ? (var)->next : 0))
