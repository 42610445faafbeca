// SPDX-License-Identifier: GPL-3.0-or-later
// Network buffers: one allocation holding the storage and, right after it,
// the record with the four pointers. Packets are built back to front: room
// for the lower headers is reserved first and each layer pushes its header.

#include "net/netcore.h"

#include <vorn/cxx/cpp.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

namespace {

// Must stay a power of two, because vorn_netbuff_alloc rounds by masking with netbuff_align - 1.
constexpr vorn_size_t netbuff_align = 2048;
constexpr vorn_size_t netbuff_min = 64;
// Headroom that vorn_netbuff_make_pkt leaves in front of the payload, to be used up by later
// pushes.
constexpr vorn_size_t lower_headers = 512;

// Moves a pointer by delta (positive or negative) when the result stays in
// [head, end]; false otherwise, leaving it unchanged.
bool move(vorn_netbuff_t nb, uint8_t **p, vorn_size_t n, bool forward) {
  // Comparing n with the room left, instead of forming the moved pointer first, keeps a huge n
  // from wrapping around and passing the check.
  vorn_size_t room = forward ? (vorn_size_t)(nb->end - *p) : (vorn_size_t)(*p - nb->head);
  if (n > room)
    return false;
  *p = forward ? *p + n : *p - n;
  return true;
}

}  // namespace

vorn_err_t vorn_netbuff_put(vorn_netbuff_t nb, vorn_size_t len) {
  if (!move(nb, &nb->tail, len, true))
    return vorn_error(VORN_ERR_BUG, N_("put out of the packet range."));
  return VORN_ERR_NONE;
}

vorn_err_t vorn_netbuff_unput(vorn_netbuff_t nb, vorn_size_t len) {
  // The limit is head, not data, so tail may end up below data. read_queue and queued_bytes count
  // such a buffer as empty.
  if ((vorn_size_t)(nb->tail - nb->head) < len)
    return vorn_error(VORN_ERR_BUG, N_("unput out of the packet range."));
  nb->tail -= len;
  return VORN_ERR_NONE;
}

vorn_err_t vorn_netbuff_push(vorn_netbuff_t nb, vorn_size_t len) {
  if (!move(nb, &nb->data, len, false))
    return vorn_error(VORN_ERR_BUG, N_("push out of the packet range."));
  return VORN_ERR_NONE;
}

vorn_err_t vorn_netbuff_pull(vorn_netbuff_t nb, vorn_size_t len) {
  if ((vorn_size_t)(nb->end - nb->data) < len)
    return vorn_error(VORN_ERR_BUG, N_("pull out of the packet range."));
  nb->data += len;
  return VORN_ERR_NONE;
}

vorn_err_t vorn_netbuff_reserve(vorn_netbuff_t nb, vorn_size_t len) {
  // Both pointers are checked before either moves, so a refused reserve leaves the buffer as it
  // was.
  if ((vorn_size_t)(nb->end - nb->data) < len || (vorn_size_t)(nb->end - nb->tail) < len)
    return vorn_error(VORN_ERR_BUG, N_("reserve out of the packet range."));
  nb->data += len;
  nb->tail += len;
  return VORN_ERR_NONE;
}

vorn_err_t vorn_netbuff_clear(vorn_netbuff_t nb) {
  nb->data = nb->tail = nb->head;
  return VORN_ERR_NONE;
}

vorn_netbuff_t vorn_netbuff_alloc(vorn_size_t len) {
  if (len < netbuff_min)
    len = netbuff_min;
  vorn_size_t rounded, total;
  if (!vorn::add_ok(len, netbuff_align - 1, &rounded) ||
      !vorn::add_ok(rounded & ~(netbuff_align - 1), (vorn_size_t)sizeof(struct vorn_net_buff),
                    &total)) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return nullptr;
  }
  rounded &= ~(netbuff_align - 1);
  uint8_t *data = (uint8_t *)vorn_memalign(netbuff_align, total);
  if (!data)
    return nullptr;
  vorn_netbuff_t nb = (vorn_netbuff_t)(data + rounded);
  nb->head = nb->data = nb->tail = data;
  nb->end = (uint8_t *)nb;
  return nb;
}

vorn_netbuff_t vorn_netbuff_make_pkt(vorn_size_t len) {
  vorn_size_t total;
  if (!vorn::add_ok(len, lower_headers, &total)) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return nullptr;
  }
  vorn_netbuff_t nb = vorn_netbuff_alloc(total);
  if (!nb)
    return nullptr;
  if (vorn_netbuff_reserve(nb, total) || vorn_netbuff_push(nb, len)) {
    (void)vorn_netbuff_free(nb);  // freeing cannot fail
    return nullptr;
  }
  return nb;
}

vorn_err_t vorn_netbuff_free(vorn_netbuff_t nb) {
  // head is the start of the single allocation, so this frees the record too and nb is gone
  // afterwards.
  if (nb)
    vorn_free(nb->head);
  return VORN_ERR_NONE;
}
