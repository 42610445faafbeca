// SPDX-License-Identifier: GPL-3.0-or-later
// UDP (RFC 768) sockets: a local port per socket, datagrams handed to the
// socket's hook as they arrive.

#include "net/netcore.h"

#include <vorn/misc.h>
#include <vorn/mm.h>

using namespace net;

struct vorn_net_udp_socket {
  vorn_net_udp_socket *next;
  vorn_net_udp_socket **prev;
  bool x_out_port_known;
  uint16_t in_port;
  uint16_t out_port;
  vorn_net_udp_recv_hook_t recv_hook;
  void *recv_hook_data;
  addr_t out_nla;
  hwaddr_t ll_target_addr;
  vorn_net_interface_t inf;
};

namespace {

vorn_net_udp_socket *sockets;
uint16_t next_port = 25300;

}  // namespace

namespace net {

bool udp_checksum_ok(vorn_netbuff_t nb, const addr_t &src, const addr_t &dst) {
  const udp_header *h = (const udp_header *)nb->data;
  uint16_t stored = h->chksum;
  if (stored == 0)
    return true;
  uint16_t sum = vorn_net_ip_transport_checksum(nb, VORN_NET_IP_UDP, &src, &dst);
  if (sum != 0) {
    vorn_dprintf("net", "Invalid UDP checksum. Expected %x, got %x\n", (unsigned)stored,
                 (unsigned)sum);
    return false;
  }
  return true;
}

void udp_forget_interface(vorn_net_interface_t inf) {
  for (vorn_net_udp_socket *s = sockets; s; s = s->next)
    if (s->inf == inf)
      s->inf = nullptr;
}

void udp_fini() {
  while (sockets)
    vorn_net_udp_close(sockets);
  next_port = 25300;
}

}  // namespace net

vorn_net_udp_socket_t vorn_net_udp_open(uint16_t port, vorn_net_udp_recv_hook_t hook,
                                        void *hook_data, const addr_t *addr) {
  if (addr->type != ipv4 && addr->type != ipv6) {
    vorn_set_error(VORN_ERR_BUG, N_("not an IP address"));
    return nullptr;
  }
  addr_t gw;
  vorn_net_interface_t inf = nullptr;
  if (vorn_net_route_address(*addr, &gw, &inf) != VORN_ERR_NONE)
    return nullptr;
  hwaddr_t ll;
  if (vorn_net_link_layer_resolve(inf, &gw, &ll) != VORN_ERR_NONE)
    return nullptr;
  vorn_net_udp_socket *s = (vorn_net_udp_socket *)vorn_zalloc(sizeof(*s));
  if (!s)
    return nullptr;
  s->in_port = next_port++;
  s->out_port = port;
  s->recv_hook = hook;
  s->recv_hook_data = hook_data;
  s->out_nla = *addr;
  s->ll_target_addr = ll;
  s->inf = inf;
  vorn_list_push_t(&sockets, s);
  return s;
}

void vorn_net_udp_close(vorn_net_udp_socket_t sock) {
  if (!sock)
    return;
  vorn_list_remove_t(sock);
  vorn_free(sock);
}

vorn_err_t vorn_net_send_udp_packet(vorn_net_udp_socket_t sock, vorn_netbuff_t nb) {
  if (!sock->inf)
    return vorn_error(VORN_ERR_NET_NO_ROUTE, N_("destination unreachable"));
  uint8_t *start = nb->data;
  vorn_size_t len = nb_len(nb) + sizeof(udp_header);
  if (len > 0xffff)
    return vorn_error(VORN_ERR_NET_PACKET_TOO_BIG, N_("packet too big"));
  VORN_TRY(vorn_netbuff_push(nb, sizeof(udp_header)));
  udp_header *h = (udp_header *)nb->data;
  h->src.set(sock->in_port);
  h->dst.set(sock->out_port);
  h->len.set((uint16_t)len);
  h->chksum.set(0);
  uint16_t sum =
      vorn_net_ip_transport_checksum(nb, VORN_NET_IP_UDP, &sock->inf->address, &sock->out_nla);
  // A computed 0 goes out as all ones: 0 means "no checksum" (RFC 768).
  h->chksum.set(sum ? sum : 0xffff);
  vorn_err_t err = vorn_net_send_ip_packet(sock->inf, &sock->out_nla, &sock->ll_target_addr, nb,
                                           VORN_NET_IP_UDP);
  nb->data = start;
  return err;
}

vorn_err_t vorn_net_recv_udp_packet(vorn_netbuff_t nb, vorn_net_interface_t inf, const addr_t *src) {
  nb_owner own(nb);
  if (!inf)
    return VORN_ERR_NONE;
  if (nb_len(nb) < sizeof(udp_header)) {
    vorn_dprintf("net", "UDP packet too short: %lu\n", (unsigned long)nb_len(nb));
    return VORN_ERR_NONE;
  }
  const udp_header *h = (const udp_header *)nb->data;
  // The length field must cover the header and fit the datagram; extra bytes
  // (Ethernet padding) are cut.
  vorn_size_t len = h->len;
  if (len < sizeof(udp_header) || len > nb_len(nb))
    return VORN_ERR_NONE;
  VORN_TRY(vorn_netbuff_unput(nb, nb_len(nb) - len));
  uint16_t sport = h->src, dport = h->dst;
  for (vorn_net_udp_socket *s = sockets; s; s = s->next) {
    if (s->in_port != dport || s->inf != inf || !same_addr(s->out_nla, *src) ||
        (s->x_out_port_known && s->out_port != sport))
      continue;
    if (!udp_checksum_ok(nb, *src, inf->address))
      return VORN_ERR_NONE;
    if (!s->x_out_port_known) {
      s->out_port = sport;
      s->x_out_port_known = true;
    }
    VORN_TRY(vorn_netbuff_pull(nb, sizeof(udp_header)));
    if (!s->recv_hook)
      return VORN_ERR_NONE;
    return s->recv_hook(s, own.release(), s->recv_hook_data);
  }
  return VORN_ERR_NONE;
}
