// SPDX-License-Identifier: GPL-3.0-or-later
// Intrusive lists: every item begins with next and prev, where prev points
// at the link that points at the item (the head or the previous item's next).

#include <vorn/list.h>
#include <vorn/misc.h>

// Inserts item at the head of the list.
void vorn_list_push(vorn_list_t *head, vorn_list_t item) {
  item->next = *head;
  if (*head)
    (*head)->prev = &item->next;
  *head = item;
  item->prev = head;
}

// Unlinks item if it is linked and clears both links, so a second removal
// does nothing.
void vorn_list_remove(vorn_list_t item) {
  if (item->prev) {
    *item->prev = item->next;
    if (item->next)
      item->next->prev = item->prev;
  }
  item->next = nullptr;
  item->prev = nullptr;
}

// The first item whose name equals name, or null.
void *vorn_named_list_find(vorn_named_list_t head, const char *name) {
  for (vorn_named_list_t item = head; item; item = item->next)
    if (vorn_strcmp(item->name, name) == 0)
      return item;
  return nullptr;
}
