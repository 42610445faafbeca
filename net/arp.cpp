// SPDX-License-Identifier: GPL-3.0-or-later
// ARP (RFC 826) for IPv4 over the card's hardware type: requests that wait
// for the answer, the cache fed by every packet seen, and replies for our own
// addresses.

#include "net/netcore.h"

#include <vorn/misc.h>

using namespace net;

namespace {

struct arp_header {
  be16 hrd;
  be16 pro;
  uint8_t hln;
  uint8_t pln;
  be16 op;
};
static_assert(sizeof(arp_header) == 8, "ARP header");

constexpr uint16_t arp_request = 1;
constexpr uint16_t arp_reply = 2;
constexpr vorn_size_t arp_headroom = 128;

// The address a request is waiting for, and the flag that ends its poll.
addr_t pending;
bool pending_set;
int pending_stop;

vorn_err_t send_arp(vorn_net_interface_t inf, uint16_t op, const uint8_t *target_hw,
                    const addr_t &target, const hwaddr_t &dest) {
  // A small packet: room for the Ethernet and VLAN headers in front.
  alignas(8) uint8_t storage[arp_headroom + 64 + sizeof(vorn_net_buff)];
  vorn_net_buff nb;
  nb.head = storage;
  nb.end = storage + sizeof storage;
  nb.data = nb.tail = storage + arp_headroom;
  uint8_t hlen = inf->card->default_address.len;
  if (hlen > 16)
    return vorn_error(VORN_ERR_BUG, N_("unsupported address family"));
  vorn_size_t len = sizeof(arp_header) + 2u * hlen + 8u;
  VORN_TRY(vorn_netbuff_put(&nb, len));
  vorn_memset(nb.data, 0, len);
  arp_header *h = (arp_header *)nb.data;
  h->hrd.set((uint16_t)inf->card->default_address.type);
  h->pro.set(VORN_NET_ETHERTYPE_IP);
  h->hln = hlen;
  h->pln = 4;
  h->op.set(op);
  uint8_t *p = nb.data + sizeof(arp_header);
  vorn_memmove(p, inf->hwaddress.mac, hlen);
  p += hlen;
  vorn_memmove(p, inf->address.bytes, 4);
  p += 4;
  if (target_hw)
    vorn_memmove(p, target_hw, hlen);
  p += hlen;
  vorn_memmove(p, target.bytes, 4);
  return vorn_net_send_ethernet_packet(inf, &nb, &dest, VORN_NET_ETHERTYPE_ARP);
}

}  // namespace

vorn_err_t vorn_net_arp_send_request(vorn_net_interface_t inf, const addr_t *proto_addr) {
  if (proto_addr->type != ipv4)
    return vorn_error(VORN_ERR_BUG, N_("unsupported address family"));
  hwaddr_t bcast = {};
  bcast.type = inf->card->default_address.type;
  bcast.len = inf->card->default_address.len;
  vorn_memset(bcast.mac, 0xff, sizeof bcast.mac);
  VORN_TRY(send_arp(inf, arp_request, nullptr, *proto_addr, bcast));
  for (unsigned wait = 400; wait < 1200; wait += 20) {
    if (vorn_net_link_layer_resolve_check(inf, proto_addr))
      return VORN_ERR_NONE;
    pending = *proto_addr;
    pending_set = true;
    pending_stop = 0;
    vorn_net_poll_cards(wait, &pending_stop);
    pending_set = false;
    if (vorn_net_link_layer_resolve_check(inf, proto_addr))
      return VORN_ERR_NONE;
    VORN_TRY(send_arp(inf, arp_request, nullptr, *proto_addr, bcast));
  }
  return VORN_ERR_NONE;
}

namespace net {

vorn_err_t arp_receive(vorn_netbuff_t nb, vorn_net_card_t card, uint16_t vlantag) {
  nb_owner own(nb);
  vorn::reader r(nb_bytes(nb));
  const arp_header *h = r.read<arp_header>();
  if (!h || h->pro != VORN_NET_ETHERTYPE_IP || h->hrd != card->default_address.type ||
      h->hln != card->default_address.len || h->pln != 4 || h->hln > 16)
    return VORN_ERR_NONE;
  vorn::bytes sender_hw, sender_ip, target_hw, target_ip;
  if (!r.take(h->hln, &sender_hw) || !r.take(4, &sender_ip) || !r.take(h->hln, &target_hw) ||
      !r.take(4, &target_ip))
    return VORN_ERR_NONE;
  addr_t sender = make_ipv4(sender_ip.data());
  addr_t target = make_ipv4(target_ip.data());
  hwaddr_t sender_mac = {};
  sender_mac.type = card->default_address.type;
  sender_mac.len = h->hln;
  vorn_memmove(sender_mac.mac, sender_hw.data(), h->hln);
  vorn_net_link_layer_add_address(card, &sender, &sender_mac, 1);
  if (pending_set && same_addr(pending, sender))
    pending_stop = 1;

  vorn_net_interface_t inf;
  FOR_NET_NETWORK_LEVEL_INTERFACES(inf) {
    if (inf->card != card)
      continue;
    if (inf->vlantag != vlantag) {
      vorn_dprintf("net", "invalid vlantag! %x != %x\n", inf->vlantag, vlantag);
      break;
    }
    if (inf->address.type == ipv4 && same_addr(inf->address, target) && h->op == arp_request)
      return send_arp(inf, arp_reply, sender_hw.data(), sender, sender_mac);
  }
  return VORN_ERR_NONE;
}

}  // namespace net
