// SPDX-License-Identifier: GPL-3.0-or-later
// A binary-heap priority queue for the network stack: elements of a fixed size
// kept in one growing array, the top at index 0.

#include <vorn/module.h>
#include <vorn/mod/priority_queue.h>
#include <vorn/cxx/cpp.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

struct vorn_priority_queue {
  vorn_size_t elsize;
  vorn_size_t used;
  vorn_size_t allocated;
  char *els;
  vorn_comparator_t cmp;
};

namespace {

char *element(vorn_priority_queue_t pq, vorn_size_t k) { return pq->els + k * pq->elsize; }

// Exchanges two elements byte by byte (elements have no alignment promise).
void swap(vorn_priority_queue_t pq, vorn_size_t a, vorn_size_t b) {
  char *x = element(pq, a), *y = element(pq, b);
  for (vorn_size_t i = 0; i < pq->elsize; i++) {
    char t = x[i];
    x[i] = y[i];
    y[i] = t;
  }
}

}  // namespace

vorn_priority_queue_t vorn_priority_queue_new(vorn_size_t elsize, vorn_comparator_t cmp) {
  if (elsize == 0 || !cmp) {
    vorn_set_error(VORN_ERR_BUG, N_("invalid priority queue"));
    return nullptr;
  }
  vorn_priority_queue_t pq = (vorn_priority_queue_t)vorn_zalloc(sizeof(*pq));
  if (!pq)
    return nullptr;
  pq->elsize = elsize;
  pq->cmp = cmp;
  return pq;
}

void vorn_priority_queue_destroy(vorn_priority_queue_t pq) {
  if (!pq)
    return;
  vorn_free(pq->els);
  vorn_free(pq);
}

vorn_size_t vorn_priority_queue_size(vorn_priority_queue_t pq) { return pq ? pq->used : 0; }

void *vorn_priority_queue_top(vorn_priority_queue_t pq) {
  return pq && pq->used ? element(pq, 0) : nullptr;
}

vorn_err_t vorn_priority_queue_push(vorn_priority_queue_t pq, const void *el) {
  if (pq->used == pq->allocated) {
    vorn_size_t n, bytes;
    if (!vorn::mul_ok<vorn_size_t>(pq->allocated ? pq->allocated : 4, 2, &n) ||
        !vorn::mul_ok(n, pq->elsize, &bytes))
      return vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    char *els = (char *)vorn_realloc(pq->els, bytes);
    if (!els)
      return vorn_errno;
    pq->els = els;
    pq->allocated = n;
  }
  vorn_size_t k = pq->used++;
  vorn_memmove(element(pq, k), el, pq->elsize);
  // Sift up: the new element rises while it orders before its parent.
  while (k > 0) {
    vorn_size_t parent = (k - 1) / 2;
    if (pq->cmp(element(pq, k), element(pq, parent)) >= 0)
      break;
    swap(pq, k, parent);
    k = parent;
  }
  return VORN_ERR_NONE;
}

void vorn_priority_queue_pop(vorn_priority_queue_t pq) {
  if (!pq || pq->used == 0)
    return;
  pq->used--;
  if (pq->used == 0)
    return;
  vorn_memmove(element(pq, 0), element(pq, pq->used), pq->elsize);
  // Sift down: the moved element sinks below the child that orders first.
  vorn_size_t k = 0;
  for (;;) {
    vorn_size_t l = 2 * k + 1, r = l + 1, best = k;
    if (l < pq->used && pq->cmp(element(pq, l), element(pq, best)) < 0)
      best = l;
    if (r < pq->used && pq->cmp(element(pq, r), element(pq, best)) < 0)
      best = r;
    if (best == k)
      break;
    swap(pq, k, best);
    k = best;
  }
}

VORN_MOD_INIT(priority_queue) {}

VORN_MOD_FINI(priority_queue) {}
