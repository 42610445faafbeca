// SPDX-License-Identifier: GPL-3.0-or-later
// A TCP client (RFC 793, window scaling of RFC 7323) with a listening mode:
// connections, segmentation to the MTU, retransmission of unacknowledged
// segments, and in-order delivery of what arrives out of order.

#include "net/netcore.h"

#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/priority_queue.h>
#include <vorn/time.h>

using namespace net;

namespace {

constexpr uint16_t tcp_fin = 0x01;
constexpr uint16_t tcp_syn = 0x02;
constexpr uint16_t tcp_rst = 0x04;
constexpr uint16_t tcp_push = 0x08;
constexpr uint16_t tcp_ack = 0x10;

constexpr unsigned retransmit_ms = 400;
constexpr unsigned max_transmissions = 40;
constexpr uint16_t default_window = 32768;
constexpr uint8_t window_shift = 5;
// Out-of-order segments held per connection: beyond this the newest are
// dropped (the peer sends them again).
constexpr vorn_size_t max_queued = 512;
// Segments further ahead than the window we offered are not ours to keep.
constexpr uint32_t max_ahead = (uint32_t)default_window << window_shift;

bool seq_lt(uint32_t a, uint32_t b) { return (int32_t)(a - b) < 0; }
bool seq_le(uint32_t a, uint32_t b) { return (int32_t)(a - b) <= 0; }

struct unacked {
  unacked *next;
  vorn_netbuff_t nb;  // starts with the TCP header
  uint64_t last_try;
  unsigned try_count;
};

struct queued_segment {
  vorn_netbuff_t nb;  // starts with the TCP header
  uint32_t seq;
};

int segment_cmp(const void *a, const void *b) {
  uint32_t x = ((const queued_segment *)a)->seq, y = ((const queued_segment *)b)->seq;
  return seq_lt(x, y) ? -1 : x == y ? 0 : 1;
}

struct delivery {
  delivery *next;
  vorn_netbuff_t nb;
};

}  // namespace

struct vorn_net_tcp_socket {
  vorn_net_tcp_socket *next;
  vorn_net_tcp_socket **prev;
  bool established;
  bool syn_received;  // a listener's connection before it was accepted
  bool i_closed;
  bool they_closed;
  bool i_reseted;
  bool reseted;
  bool i_stall;
  bool listed;
  bool connecting;  // vorn_net_tcp_open is waiting on it: it frees the socket
  int connect_stop;  // ends the opener's poll: set on establishment or reset
  uint16_t in_port;
  uint16_t out_port;
  uint32_t my_start_seq;
  uint32_t my_cur_seq;
  uint32_t their_start_seq;
  uint32_t their_cur_seq;
  uint16_t my_window;
  vorn_net_tcp_recv_hook_t recv_hook;
  vorn_net_tcp_error_hook_t error_hook;
  vorn_net_tcp_fin_hook_t fin_hook;
  void *hook_data;
  addr_t out_nla;
  hwaddr_t ll_target_addr;
  vorn_net_interface_t inf;
  unacked *unack_first;
  unacked **unack_last;
  vorn_priority_queue_t pq;
};

struct vorn_net_tcp_listen {
  vorn_net_tcp_listen *next;
  vorn_net_tcp_listen **prev;
  bool gone;  // its interface was deleted
  uint16_t port;
  vorn_net_interface_t inf;
  vorn_net_tcp_listen_hook_t hook;
  void *hook_data;
};

namespace {

vorn_net_tcp_socket *sockets;
struct vorn_net_tcp_listen *listeners;
// Local ports of connections: 0 until the first one, then counted up through
// the dynamic range (49152-65535). The start is vorn_net_tcp_first_port or
// comes from the time-stamp counter, so that a rebooted machine does not
// connect from the port of its previous run, which the server may still hold
// half-closed.
uint16_t next_port;

uint16_t take_port() {
  constexpr uint32_t first = 49152, count = 65536 - first;
  if (!next_port)
    next_port = vorn_net_tcp_first_port
                    ? vorn_net_tcp_first_port
                    : (uint16_t)(first + __builtin_ia32_rdtsc() % count);
  uint16_t port = next_port;
  next_port = port == 65535 ? (uint16_t)first : (uint16_t)(port + 1);
  return port;
}

using sock_t = vorn_net_tcp_socket *;

uint16_t data_offset(const tcp_header *h) { return (uint16_t)(((uint16_t)h->flags >> 12) * 4); }

// A new buffer with room for the lower headers and a TCP header of hdrlen bytes.
vorn_netbuff_t new_segment(vorn_size_t hdrlen, vorn_size_t payload) {
  vorn_netbuff_t nb = vorn_netbuff_alloc(VORN_NET_TCP_HEADROOM + payload);
  if (!nb)
    return nullptr;
  if (vorn_netbuff_reserve(nb, VORN_NET_TCP_HEADROOM - hdrlen) != VORN_ERR_NONE) {
    nb_drop(nb);
    return nullptr;
  }
  return nb;
}

void fill_checksum(sock_t s, vorn_netbuff_t nb) {
  tcp_header *h = (tcp_header *)nb->data;
  h->chksum.set(0);
  h->chksum.set(vorn_net_ip_transport_checksum(nb, VORN_NET_IP_TCP, &s->inf->address, &s->out_nla));
}

// Pushes a header in front of [data, tail) with the socket's ports and
// sequence numbers.
vorn_err_t push_header(sock_t s, vorn_netbuff_t nb, uint16_t flags, uint32_t seq, uint32_t ack,
                       uint16_t window) {
  VORN_TRY(vorn_netbuff_push(nb, sizeof(tcp_header)));
  tcp_header *h = (tcp_header *)nb->data;
  h->src.set(s->in_port);
  h->dst.set(s->out_port);
  h->seqnr.set(seq);
  h->ack.set(ack);
  h->flags.set((uint16_t)((sizeof(tcp_header) / 4) << 12 | flags));
  h->window.set(window);
  h->urgent.set(0);
  fill_checksum(s, nb);
  return VORN_ERR_NONE;
}

vorn_err_t transmit(sock_t s, vorn_netbuff_t nb) {
  return vorn_net_send_ip_packet(s->inf, &s->out_nla, &s->ll_target_addr, nb, VORN_NET_IP_TCP);
}

// Sends a header-only segment (ACK, RST) that takes no sequence space.
vorn_err_t send_bare(sock_t s, uint16_t flags, uint32_t ack, uint16_t window) {
  vorn_netbuff_t nb = new_segment(sizeof(tcp_header), 0);
  if (!nb)
    return vorn_errno;
  nb_owner own(nb);
  VORN_TRY(push_header(s, nb, flags, s->my_cur_seq, ack, window));
  return transmit(s, nb);
}

void ack(sock_t s) {
  vorn::error_guard guard;
  vorn_err_t err;
  if (s->i_reseted)
    err = send_bare(s, tcp_rst, 0, 0);
  else
    err = send_bare(s, tcp_ack, s->their_cur_seq, s->i_stall ? 0 : s->my_window);
  if (err != VORN_ERR_NONE)
    vorn_dprintf("net", "error acking socket\n");
}

// Sends a segment built in nb (header pushed) and keeps it until it is
// acknowledged when it takes sequence space.
vorn_err_t send_and_queue(sock_t s, vorn_netbuff_t nb, bool keep) {
  nb_owner own(nb);
  vorn_err_t err = transmit(s, nb);
  if (!keep)
    return err;
  unacked *u = (unacked *)vorn_zalloc(sizeof(*u));
  if (!u)
    return vorn_errno;
  u->nb = own.release();
  u->last_try = vorn_get_time_ms();
  u->try_count = 1;
  *s->unack_last = u;
  s->unack_last = &u->next;
  // A failed first transmission is repeated by the retransmission pass.
  if (err != VORN_ERR_NONE)
    vorn_errno = VORN_ERR_NONE;
  return VORN_ERR_NONE;
}

void free_queues(sock_t s) {
  while (unacked *u = s->unack_first) {
    s->unack_first = u->next;
    nb_drop(u->nb);
    vorn_free(u);
  }
  s->unack_last = &s->unack_first;
  if (s->pq) {
    while (queued_segment *q = (queued_segment *)vorn_priority_queue_top(s->pq)) {
      nb_drop(q->nb);
      vorn_priority_queue_pop(s->pq);
    }
    vorn_priority_queue_destroy(s->pq);
    s->pq = nullptr;
  }
}

void free_socket(sock_t s) {
  if (s->listed)
    vorn_list_remove_t(s);
  free_queues(s);
  vorn_free(s);
}

// The connection is gone (reset or given up): the error hook hears it, then
// the socket is freed.
void destroy(sock_t s) {
  s->reseted = true;
  if (s->connecting) {
    s->connect_stop = 1;
    // The opener sees the reset and fails; it frees the socket.
    if (s->listed)
      vorn_list_remove_t(s);
    s->listed = false;
    return;
  }
  vorn_net_tcp_error_hook_t hook = s->error_hook;
  s->recv_hook = nullptr;
  s->error_hook = nullptr;
  s->fin_hook = nullptr;
  if (hook)
    hook(s, s->hook_data);
  free_socket(s);
}

sock_t new_socket(const addr_t &addr, uint16_t port) {
  addr_t gw;
  vorn_net_interface_t inf = nullptr;
  if (vorn_net_route_address(addr, &gw, &inf) != VORN_ERR_NONE)
    return nullptr;
  hwaddr_t ll;
  if (vorn_net_link_layer_resolve(inf, &gw, &ll) != VORN_ERR_NONE)
    return nullptr;
  sock_t s = (sock_t)vorn_zalloc(sizeof(*s));
  if (!s)
    return nullptr;
  s->pq = vorn_priority_queue_new(sizeof(queued_segment), segment_cmp);
  if (!s->pq) {
    vorn_free(s);
    return nullptr;
  }
  s->unack_last = &s->unack_first;
  s->out_port = port;
  s->out_nla = addr;
  s->ll_target_addr = ll;
  s->inf = inf;
  return s;
}

void list_socket(sock_t s) {
  vorn_list_push_t(&sockets, s);
  s->listed = true;
}

// The SYN (client) or SYN+ACK (listener), with the window scale option.
vorn_err_t send_syn(sock_t s, uint16_t flags, uint32_t ack) {
  vorn_netbuff_t nb = new_segment(sizeof(tcp_header) + 4, 0);
  if (!nb)
    return vorn_errno;
  nb_owner own(nb);
  VORN_TRY(vorn_netbuff_push(nb, 4));
  nb->data[0] = 3;  // window scale, length 3, shift
  nb->data[1] = 3;
  nb->data[2] = window_shift;
  nb->data[3] = 0;  // end of options
  VORN_TRY(vorn_netbuff_push(nb, sizeof(tcp_header)));
  tcp_header *h = (tcp_header *)nb->data;
  h->src.set(s->in_port);
  h->dst.set(s->out_port);
  h->seqnr.set(s->my_start_seq);
  h->ack.set(ack);
  h->flags.set((uint16_t)(6u << 12 | flags));
  h->window.set(s->my_window);
  h->urgent.set(0);
  fill_checksum(s, nb);
  return transmit(s, nb);
}

// Drops every unacknowledged segment the acknowledgement covers.
void acknowledged(sock_t s, uint32_t ackn) {
  // An acknowledgement of what we never sent says nothing.
  if (seq_lt(s->my_cur_seq, ackn))
    return;
  while (unacked *u = s->unack_first) {
    const tcp_header *h = (const tcp_header *)u->nb->data;
    uint32_t len = (uint32_t)(nb_len(u->nb) - data_offset(h));
    if ((uint16_t)h->flags & (tcp_fin | tcp_syn))
      len++;
    if (!seq_le((uint32_t)h->seqnr + len, ackn))
      break;
    s->unack_first = u->next;
    if (!s->unack_first)
      s->unack_last = &s->unack_first;
    nb_drop(u->nb);
    vorn_free(u);
  }
}

// Is an RST believable: its sequence inside what we expect (RFC 793), or,
// while connecting, acknowledging our SYN.
bool rst_acceptable(sock_t s, const tcp_header *h) {
  if (!s->established)
    return ((uint16_t)h->flags & tcp_ack) && (uint32_t)h->ack == s->my_start_seq + 1;
  uint32_t seq = h->seqnr;
  return seq_le(s->their_cur_seq, seq) && seq_lt(seq, s->their_cur_seq + max_ahead);
}

vorn_err_t listen_syn(vorn_netbuff_t nb, vorn_net_interface_t inf, const addr_t &src,
                      const tcp_header *h) {
  uint16_t port = h->dst;
  struct vorn_net_tcp_listen *l;
  for (l = listeners; l; l = l->next)
    if (l->port == port && !l->gone && (!l->inf || l->inf == inf))
      break;
  if (!l)
    return VORN_ERR_NONE;
  sock_t s = (sock_t)vorn_zalloc(sizeof(*s));
  if (!s)
    return vorn_errno;
  s->pq = vorn_priority_queue_new(sizeof(queued_segment), segment_cmp);
  if (!s->pq) {
    vorn_free(s);
    return vorn_errno;
  }
  s->unack_last = &s->unack_first;
  s->syn_received = true;
  s->in_port = port;
  s->out_port = h->src;
  s->out_nla = src;
  s->inf = inf;
  s->their_start_seq = h->seqnr;
  s->their_cur_seq = s->their_start_seq + 1;
  s->my_window = 8192;
  s->my_start_seq = (uint32_t)vorn_get_time_ms();
  s->my_cur_seq = s->my_start_seq;
  (void)nb;
  vorn_err_t err = l->hook(l, s, l->hook_data);
  // A connection the hook did not take is forgotten.
  if (!s->listed)
    free_socket(s);
  return err;
}

// Takes every queued segment that continues the stream; true when any was.
bool take_in_order(sock_t s, delivery **out_first, bool *fin) {
  bool took = false;
  delivery **tail = out_first;
  while (queued_segment *q = (queued_segment *)vorn_priority_queue_top(s->pq)) {
    if (seq_lt(q->seq, s->their_cur_seq)) {
      // Already delivered by an earlier copy.
      nb_drop(q->nb);
      vorn_priority_queue_pop(s->pq);
      continue;
    }
    if (q->seq != s->their_cur_seq)
      break;
    vorn_netbuff_t nb = q->nb;
    vorn_priority_queue_pop(s->pq);
    const tcp_header *h = (const tcp_header *)nb->data;
    bool is_fin = (uint16_t)h->flags & tcp_fin;
    if (vorn_netbuff_pull(nb, data_offset(h)) != VORN_ERR_NONE) {
      nb_drop(nb);
      continue;
    }
    took = true;
    s->their_cur_seq += (uint32_t)nb_len(nb);
    if (is_fin && !s->they_closed) {
      s->their_cur_seq++;
      s->they_closed = true;
      *fin = true;
    }
    if (nb_len(nb)) {
      delivery *d = (delivery *)vorn_zalloc(sizeof(*d));
      if (!d) {
        nb_drop(nb);
        continue;
      }
      d->nb = nb;
      *tail = d;
      tail = &d->next;
    } else {
      nb_drop(nb);
    }
    if (s->they_closed)
      break;
  }
  return took;
}

}  // namespace

namespace net {

void tcp_forget_interface(vorn_net_interface_t inf) {
  for (struct vorn_net_tcp_listen *l = listeners; l; l = l->next)
    if (l->inf == inf) {
      l->gone = true;
      l->inf = nullptr;
    }
  vorn_net_tcp_socket *s = sockets, *next;
  for (; s; s = next) {
    next = s->next;
    if (s->inf == inf)
      destroy(s);
  }
}

void tcp_fini() {
  while (sockets)
    free_socket(sockets);
  next_port = 0;
  while (listeners) {
    struct vorn_net_tcp_listen *l = listeners;
    vorn_list_remove_t(l);
    vorn_free(l);
  }
}

}  // namespace net

vorn_net_tcp_socket_t vorn_net_tcp_open(const char *server, uint16_t port,
                                        vorn_net_tcp_recv_hook_t recv_hook,
                                        vorn_net_tcp_error_hook_t error_hook,
                                        vorn_net_tcp_fin_hook_t fin_hook, void *hook_data) {
  addr_t addr;
  if (vorn_net_resolve_address(server, &addr) != VORN_ERR_NONE)
    return nullptr;
  if (addr.type != ipv4 && addr.type != ipv6) {
    vorn_set_error(VORN_ERR_BUG, N_("not an IP address"));
    return nullptr;
  }
  sock_t s = new_socket(addr, port);
  if (!s)
    return nullptr;
  s->in_port = take_port();
  s->recv_hook = recv_hook;
  s->error_hook = error_hook;
  s->fin_hook = fin_hook;
  s->hook_data = hook_data;
  s->my_start_seq = (uint32_t)vorn_get_time_ms();
  s->my_cur_seq = s->my_start_seq + 1;
  s->my_window = default_window;
  s->connecting = true;
  list_socket(s);
  for (int i = 0; i < 40 && !s->established && !s->reseted; i++) {
    {
      vorn::error_guard guard;
      (void)send_syn(s, tcp_syn, 0);  // a lost or failed SYN is sent again
    }
    for (int j = 0; j < 8 && !s->established && !s->reseted; j++)
      vorn_net_poll_cards(50, &s->connect_stop);
  }
  s->connecting = false;
  if (s->established && !s->reseted)
    return s;
  bool refused = s->reseted;
  free_socket(s);
  if (refused)
    vorn_set_error(VORN_ERR_NET_PORT_CLOSED, N_("connection refused"));
  else
    vorn_set_error(VORN_ERR_NET_NO_ANSWER, N_("connection timeout"));
  return nullptr;
}

void vorn_net_tcp_close(vorn_net_tcp_socket_t s, vorn_net_tcp_close_mode_t mode) {
  if (!s)
    return;
  if (mode != VORN_NET_TCP_CONTINUE_RECEIVING) {
    s->recv_hook = nullptr;
    s->error_hook = nullptr;
    s->fin_hook = nullptr;
  }
  if (mode == VORN_NET_TCP_ABORT)
    s->i_reseted = true;
  // A reset connection (an error hook closing it) has nothing left to send.
  if (s->i_closed || s->reseted)
    return;
  s->i_closed = true;
  vorn::error_guard guard;
  vorn_netbuff_t nb = new_segment(sizeof(tcp_header), 0);
  vorn_err_t err = nb ? push_header(s, nb, tcp_fin | tcp_ack, s->my_cur_seq, s->their_cur_seq, 0)
                      : vorn_errno;
  if (err == VORN_ERR_NONE) {
    s->my_cur_seq++;
    err = send_and_queue(s, nb, true);
    nb = nullptr;
  }
  if (nb)
    nb_drop(nb);
  if (err != VORN_ERR_NONE)
    vorn_dprintf("net", "error closing socket\n");
}

vorn_err_t vorn_net_send_tcp_packet(vorn_net_tcp_socket_t s, vorn_netbuff_t nb, int push) {
  nb_owner own(nb);
  vorn_size_t mtu = s->inf->card->mtu ? s->inf->card->mtu : 1500;
  vorn_size_t seg = s->out_nla.type == ipv6 ? 1240 : (mtu > 80 ? mtu - 40 : 40);
  uint16_t window = s->i_stall ? 0 : s->my_window;
  while (nb_len(nb) > seg) {
    vorn_netbuff_t part = new_segment(sizeof(tcp_header), seg);
    if (!part)
      return vorn_errno;
    nb_owner own_part(part);
    VORN_TRY(vorn_netbuff_put(part, seg));
    vorn_memmove(part->data, nb->data, seg);
    VORN_TRY(vorn_netbuff_pull(nb, seg));
    VORN_TRY(push_header(s, part, tcp_ack, s->my_cur_seq, s->their_cur_seq, window));
    s->my_cur_seq += (uint32_t)seg;
    VORN_TRY(send_and_queue(s, own_part.release(), true));
  }
  vorn_size_t len = nb_len(nb);
  VORN_TRY(push_header(s, nb, push ? (tcp_push | tcp_ack) : tcp_ack, s->my_cur_seq,
                       s->their_cur_seq, window));
  s->my_cur_seq += (uint32_t)len;
  return send_and_queue(s, own.release(), len != 0);
}

void vorn_net_tcp_retransmit(void) {
  uint64_t now = vorn_get_time_ms();
  vorn_net_tcp_socket *s = sockets, *next;
  for (; s; s = next) {
    next = s->next;
    // A connection closed on both sides whose FIN was acknowledged is done,
    // once its owner has let it go (closed it discarding or aborting).
    if (s->i_closed && s->they_closed && !s->unack_first && !s->recv_hook && !s->error_hook &&
        !s->fin_hook) {
      free_socket(s);
      continue;
    }
    for (unacked *u = s->unack_first; u; u = u->next) {
      if (now - u->last_try < retransmit_ms)
        continue;
      if (u->try_count > max_transmissions) {
        destroy(s);
        break;
      }
      tcp_header *h = (tcp_header *)u->nb->data;
      if ((uint32_t)h->ack != s->their_cur_seq) {
        h->ack.set(s->their_cur_seq);
        fill_checksum(s, u->nb);
      }
      u->last_try = now;
      u->try_count++;
      if (transmit(s, u->nb) != VORN_ERR_NONE) {
        vorn_dprintf("net", "TCP retransmit failed: %s\n", vorn_errmsg);
        vorn_errno = VORN_ERR_NONE;
      }
    }
  }
}

void vorn_net_tcp_stall(vorn_net_tcp_socket_t s) {
  if (s->i_stall)
    return;
  s->i_stall = true;
  ack(s);
}

void vorn_net_tcp_unstall(vorn_net_tcp_socket_t s) {
  if (!s->i_stall)
    return;
  s->i_stall = false;
  ack(s);
}

vorn_net_tcp_listen_t vorn_net_tcp_listen(uint16_t port, vorn_net_interface_t inf,
                                          vorn_net_tcp_listen_hook_t hook, void *hook_data) {
  struct vorn_net_tcp_listen *l = (struct vorn_net_tcp_listen *)vorn_zalloc(sizeof(*l));
  if (!l)
    return nullptr;
  l->port = port;
  l->inf = inf;
  l->hook = hook;
  l->hook_data = hook_data;
  vorn_list_push_t(&listeners, l);
  return l;
}

void vorn_net_tcp_stop_listen(vorn_net_tcp_listen_t l) {
  if (!l)
    return;
  vorn_list_remove_t(l);
  vorn_free(l);
}

vorn_err_t vorn_net_tcp_accept(vorn_net_tcp_socket_t s, vorn_net_tcp_recv_hook_t recv_hook,
                               vorn_net_tcp_error_hook_t error_hook,
                               vorn_net_tcp_fin_hook_t fin_hook, void *hook_data) {
  if (!s->syn_received || s->listed)
    return vorn_error(VORN_ERR_BUG, N_("not a connection waiting to be accepted"));
  addr_t gw;
  vorn_net_interface_t inf = nullptr;
  VORN_TRY(vorn_net_route_address(s->out_nla, &gw, &inf));
  VORN_TRY(vorn_net_link_layer_resolve(inf, &gw, &s->ll_target_addr));
  s->inf = inf;
  s->recv_hook = recv_hook;
  s->error_hook = error_hook;
  s->fin_hook = fin_hook;
  s->hook_data = hook_data;
  VORN_TRY(send_syn(s, tcp_syn | tcp_ack, s->their_cur_seq));
  list_socket(s);
  s->my_cur_seq = s->my_start_seq + 1;
  return VORN_ERR_NONE;
}

vorn_err_t vorn_net_recv_tcp_packet(vorn_netbuff_t nb, vorn_net_interface_t inf, const addr_t *src) {
  nb_owner own(nb);
  const tcp_header *h = nb_bytes(nb).at<tcp_header>(0);
  if (!h || !inf)
    return VORN_ERR_NONE;
  uint16_t hlen = data_offset(h);
  if (hlen < sizeof(tcp_header)) {
    vorn_dprintf("net", "TCP header too short: %u\n", (unsigned)hlen);
    return VORN_ERR_NONE;
  }
  if (nb_len(nb) < hlen) {
    vorn_dprintf("net", "TCP packet too short: %lu\n", (unsigned long)nb_len(nb));
    return VORN_ERR_NONE;
  }
  uint16_t flags = h->flags;
  sock_t s;
  for (s = sockets; s; s = s->next)
    if (s->in_port == h->dst && s->out_port == h->src && s->inf == inf && same_addr(s->out_nla, *src))
      break;
  if (h->chksum != 0) {
    uint16_t sum = vorn_net_ip_transport_checksum(nb, VORN_NET_IP_TCP, src, &inf->address);
    if (sum != 0) {
      vorn_dprintf("net", "Invalid TCP checksum. Expected %x, got %x\n", (unsigned)h->chksum,
                   (unsigned)sum);
      return VORN_ERR_NONE;
    }
  }
  if (!s) {
    if ((flags & (tcp_syn | tcp_ack)) == tcp_syn)
      return listen_syn(nb, inf, *src, h);
    return VORN_ERR_NONE;
  }

  // 1. The answer to our SYN.
  if ((flags & (tcp_syn | tcp_ack)) == (tcp_syn | tcp_ack) && !s->established) {
    if ((uint32_t)h->ack != s->my_start_seq + 1)
      return VORN_ERR_NONE;
    s->established = true;
    s->connect_stop = 1;
    s->their_start_seq = h->seqnr;
    s->their_cur_seq = s->their_start_seq + 1;
  }
  // 2. A reset ends the connection.
  if (flags & tcp_rst) {
    if (rst_acceptable(s, h))
      destroy(s);
    return VORN_ERR_NONE;
  }
  if (!s->established && !s->syn_received)
    return VORN_ERR_NONE;
  if (s->syn_received && !s->established) {
    // The listener's connection is up with the first acknowledgement of our SYN.
    if (!(flags & tcp_ack) || (uint32_t)h->ack != s->my_start_seq + 1)
      return VORN_ERR_NONE;
    s->established = true;
  }
  // 3. What the peer acknowledges is not sent again.
  if (flags & tcp_ack)
    acknowledged(s, h->ack);

  uint32_t seq = h->seqnr;
  uint32_t len = (uint32_t)(nb_len(nb) - hlen);
  bool fin = flags & tcp_fin;
  if (flags & tcp_syn)
    seq++;  // the SYN takes one number before the data
  if (len == 0 && !fin) {
    // A bare acknowledgement needs no answer, unless it carries a SYN (ours
    // completes the handshake) or is below what we expect (a probe, or our
    // acknowledgement was lost).
    if ((flags & tcp_syn) || seq_lt(seq, s->their_cur_seq))
      ack(s);
    return VORN_ERR_NONE;
  }
  // 4. Old data is acknowledged again and dropped; data that overlaps the
  // start of what we expect is trimmed to the new part.
  if (seq_lt(seq, s->their_cur_seq)) {
    uint32_t old = s->their_cur_seq - seq;
    if (old >= len + (fin ? 1 : 0)) {
      ack(s);
      return VORN_ERR_NONE;
    }
    // Move the header forward over the old bytes.
    VORN_TRY(vorn_netbuff_pull(nb, old));
    vorn_memmove(nb->data, nb->data - old, hlen);
    seq += old;
    len -= old;
  }
  if (s->i_reseted) {
    // Data after an abort: the peer hears a reset.
    ack(s);
    destroy(s);
    return VORN_ERR_NONE;
  }
  // Beyond the window, or the out-of-order queue full: dropped, except the
  // segment that fills the gap, which the full queue is waiting for.
  if (seq_le(s->their_cur_seq + max_ahead, seq) ||
      (vorn_priority_queue_size(s->pq) >= max_queued && seq != s->their_cur_seq))
    return VORN_ERR_NONE;
  // The header is rewritten to the (possibly trimmed) start, and a SYN's
  // number is not counted again.
  tcp_header *wh = (tcp_header *)nb->data;
  wh->seqnr.set(seq);
  queued_segment q = {nb, seq};
  VORN_TRY(vorn_priority_queue_push(s->pq, &q));
  own.release();

  const queued_segment *top = (const queued_segment *)vorn_priority_queue_top(s->pq);
  while (top && seq_lt(top->seq, s->their_cur_seq)) {
    nb_drop(top->nb);
    vorn_priority_queue_pop(s->pq);
    top = (const queued_segment *)vorn_priority_queue_top(s->pq);
  }
  if (top && top->seq != s->their_cur_seq) {
    // A gap: the duplicate acknowledgement tells the peer where it is.
    ack(s);
    return VORN_ERR_NONE;
  }
  // 5. Everything that continues the stream is taken and acknowledged.
  delivery *first = nullptr;
  bool got_fin = false;
  if (take_in_order(s, &first, &got_fin))
    ack(s);
  // 6. The hooks get the data in order; a hook may close the socket, which
  // then forgets its hooks.
  while (first) {
    delivery *d = first;
    first = d->next;
    vorn_netbuff_t dnb = d->nb;
    vorn_free(d);
    if (s->recv_hook) {
      vorn_err_t err = s->recv_hook(s, dnb, s->hook_data);
      if (err != VORN_ERR_NONE) {
        vorn_print_error();
      }
    } else {
      nb_drop(dnb);
    }
  }
  if (got_fin && s->fin_hook)
    s->fin_hook(s, s->hook_data);
  return VORN_ERR_NONE;
}
