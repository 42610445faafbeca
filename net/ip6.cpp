// SPDX-License-Identifier: GPL-3.0-or-later
// IPv6 (RFC 8200) without fragmentation: one header out, one header in.

#include "net/netcore.h"

#include <vorn/misc.h>

using namespace net;

namespace net {

vorn_err_t ip6_send(vorn_net_interface_t inf, const addr_t &target, const hwaddr_t &ll,
                    vorn_netbuff_t nb, uint8_t proto) {
  vorn_size_t mtu = inf->card->mtu ? inf->card->mtu : 1500;
  vorn_size_t len = nb_len(nb);
  if (len + sizeof(ip6_header) > mtu || len > 0xffff)
    return vorn_error(VORN_ERR_NET_PACKET_TOO_BIG, N_("packet too big"));
  uint8_t *start = nb->data;
  VORN_TRY(vorn_netbuff_push(nb, sizeof(ip6_header)));
  ip6_header *h = (ip6_header *)nb->data;
  h->version_class_flow.set(6u << 28);
  h->len.set((uint16_t)len);
  h->protocol = proto;
  h->ttl = 255;
  vorn_memmove(h->src, inf->address.bytes, 16);
  vorn_memmove(h->dst, target.bytes, 16);
  vorn_err_t err = vorn_net_send_ethernet_packet(inf, nb, &ll, VORN_NET_ETHERTYPE_IP6);
  nb->data = start;
  return err;
}

vorn_err_t ip6_receive(vorn_netbuff_t nb, vorn_net_card_t card, const hwaddr_t &ll_dst,
                       const hwaddr_t &ll_src, uint16_t vlantag) {
  nb_owner own(nb);
  const ip6_header *h = nb_bytes(nb).at<ip6_header>(0);
  if (!h) {
    vorn_dprintf("net", "IP packet too short: %ld\n", (long)nb_len(nb));
    return VORN_ERR_NONE;
  }
  ip_meta m = {};
  m.card = card;
  m.src = make_ipv6(h->src);
  m.dst = make_ipv6(h->dst);
  m.ll_dst = ll_dst;
  m.ll_src = ll_src;
  m.vlantag = vlantag;
  m.ttl = h->ttl;
  uint8_t proto = h->protocol;
  vorn_size_t plen = h->len;
  VORN_TRY(vorn_netbuff_pull(nb, sizeof(ip6_header)));
  if (nb_len(nb) > plen)
    VORN_TRY(vorn_netbuff_unput(nb, nb_len(nb) - plen));
  if (nb_len(nb) < plen) {
    vorn_dprintf("net", "Cut IP packet actual: %lu, expected %lu\n", (unsigned long)nb_len(nb),
                 (unsigned long)plen);
    return VORN_ERR_NONE;
  }
  return ip_dispatch(own.release(), m, proto);
}

addr_t solicited_node(const addr_t &a) {
  addr_t s = {};
  s.type = ipv6;
  s.bytes[0] = 0xff;
  s.bytes[1] = 0x02;
  s.bytes[11] = 0x01;
  s.bytes[12] = 0xff;
  s.bytes[13] = a.bytes[13];
  s.bytes[14] = a.bytes[14];
  s.bytes[15] = a.bytes[15];
  return s;
}

}  // namespace net
