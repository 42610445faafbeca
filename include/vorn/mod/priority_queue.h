// SPDX-License-Identifier: GPL-3.0-or-later
// A binary-heap priority queue ("priority_queue"), used by the network stack to
// order segments and retransmissions.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>

struct vorn_priority_queue;
typedef struct vorn_priority_queue *vorn_priority_queue_t;
// Negative, zero or positive as a orders before, with or after b; the element
// ordering first is the top.
typedef int (*vorn_comparator_t)(const void *a, const void *b);

// A new empty queue of elements of elsize bytes, or null (out of memory).
VORN_API vorn_priority_queue_t vorn_priority_queue_new(vorn_size_t elsize, vorn_comparator_t cmp);
// Frees the queue and its elements (null is allowed).
VORN_API void vorn_priority_queue_destroy(vorn_priority_queue_t pq);
// Copies the element in; VORN_ERR_OUT_OF_MEMORY when the queue cannot grow.
VORN_API vorn_err_t vorn_priority_queue_push(vorn_priority_queue_t pq, const void *el);
// The top element (inside the queue, valid until the next change), or null.
VORN_API void *vorn_priority_queue_top(vorn_priority_queue_t pq);
// Removes the top element; nothing when the queue is empty.
VORN_API void vorn_priority_queue_pop(vorn_priority_queue_t pq);
// Number of elements held.
VORN_API vorn_size_t vorn_priority_queue_size(vorn_priority_queue_t pq);
