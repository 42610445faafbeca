// SPDX-License-Identifier: GPL-3.0-or-later
// Ethernet II framing (with IEEE 802.1Q tags and 802.3 LLC/SNAP frames on
// receipt): the lowest layer between the cards and IP/ARP.

#include "net/netcore.h"

#include <vorn/misc.h>

using namespace net;

namespace {

struct vlan_tag {
  be16 tci;
  be16 type;
};
static_assert(sizeof(vlan_tag) == 4, "802.1Q tag");

struct llc_snap {
  uint8_t dsap, ssap, control;
  uint8_t oui[3];
  be16 type;
};
static_assert(sizeof(llc_snap) == 8, "LLC/SNAP header");

vorn_err_t open_card(vorn_net_card_t card) {
  if (card->opened)
    return VORN_ERR_NONE;
  if (card->driver->open)
    VORN_TRY(card->driver->open(card));
  card->opened = 1;
  return VORN_ERR_NONE;
}

}  // namespace

vorn_err_t vorn_net_send_ethernet_packet(vorn_net_interface_t inf, vorn_netbuff_t nb,
                                         const vorn_net_link_level_address_t *target,
                                         uint16_t ethertype) {
  uint8_t *start = nb->data;
  if (inf->vlantag) {
    VORN_TRY(vorn_netbuff_push(nb, sizeof(vlan_tag)));
    vlan_tag *t = (vlan_tag *)nb->data;
    t->tci.set(inf->vlantag);
    t->type.set(ethertype);
    ethertype = VORN_NET_ETHERTYPE_VLAN;
  }
  if (vorn_netbuff_push(nb, sizeof(eth_header)) != VORN_ERR_NONE) {
    nb->data = start;
    return vorn_errno;
  }
  eth_header *h = (eth_header *)nb->data;
  vorn_memmove(h->dst, target->mac, 6);
  vorn_memmove(h->src, inf->hwaddress.mac, 6);
  h->type.set(ethertype);
  vorn_err_t err = open_card(inf->card);
  if (err == VORN_ERR_NONE)
    err = inf->card->driver->send(inf->card, nb);
  // The caller gets its buffer back as it handed it over.
  nb->data = start;
  return err;
}

vorn_err_t vorn_net_recv_ethernet_packet(vorn_netbuff_t nb, vorn_net_card_t card) {
  nb_owner own(nb);
  vorn::reader r(nb_bytes(nb));
  const eth_header *h = r.read<eth_header>();
  if (!h)
    return VORN_ERR_NONE;
  hwaddr_t dst = make_mac(h->dst), src = make_mac(h->src);
  uint16_t type = h->type;
  uint16_t vlantag = 0;
  if (type == VORN_NET_ETHERTYPE_VLAN) {
    const vlan_tag *t = r.read<vlan_tag>();
    if (!t)
      return VORN_ERR_NONE;
    vlantag = t->tci;
    type = t->type;
  }
  if (type <= 1500) {
    // IEEE 802.3 with a length field: only LLC/SNAP carries a protocol.
    const llc_snap *s = r.read<llc_snap>();
    if (!s || s->dsap != 0xaa || s->ssap != 0xaa || s->control != 3)
      return VORN_ERR_NONE;
    type = s->type;
  }
  VORN_TRY(vorn_netbuff_pull(nb, r.pos()));
  switch (type) {
    case VORN_NET_ETHERTYPE_IP:
    case VORN_NET_ETHERTYPE_IP6:
      return vorn_net_recv_ip_packets(own.release(), card, &dst, &src, vlantag);
    case VORN_NET_ETHERTYPE_ARP:
      return arp_receive(own.release(), card, vlantag);
    default:
      return VORN_ERR_NONE;
  }
}
