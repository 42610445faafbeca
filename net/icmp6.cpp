// SPDX-License-Identifier: GPL-3.0-or-later
// ICMPv6 (RFC 4443) with neighbour discovery (RFC 4861) and stateless
// address autoconfiguration from router advertisements (RFC 4862).

#include "net/netcore.h"

#include <vorn/misc.h>
#include <vorn/mm.h>

using namespace net;

namespace {

constexpr uint8_t router_solicit = 133;
constexpr uint8_t router_advert = 134;
constexpr uint8_t neighbour_solicit = 135;
constexpr uint8_t neighbour_advert = 136;
constexpr uint8_t echo_request = 128;
constexpr uint8_t echo_reply = 129;

constexpr uint8_t opt_source_ll = 1;
constexpr uint8_t opt_target_ll = 2;
constexpr uint8_t opt_prefix = 3;

constexpr vorn_size_t headroom = 128;

struct ll_option {
  uint8_t type;
  uint8_t len;  // in 8-byte units
  uint8_t mac[6];
};
static_assert(sizeof(ll_option) == 8, "link-layer address option");

struct prefix_option {
  uint8_t type;
  uint8_t len;
  uint8_t prefixlen;
  uint8_t flags;
  be32 valid_lifetime;
  be32 preferred_lifetime;
  be32 reserved;
  uint8_t prefix[16];
};
static_assert(sizeof(prefix_option) == 32, "prefix information option");

struct ra_header {
  uint8_t hop_limit;
  uint8_t flags;
  be16 router_lifetime;
  be32 reachable;
  be32 retrans;
};
static_assert(sizeof(ra_header) == 12, "router advertisement");

// The modified EUI-64 interface identifier of an Ethernet address.
void eui64(const hwaddr_t &hw, uint8_t out[8]) {
  out[0] = hw.mac[0] ^ 2;
  out[1] = hw.mac[1];
  out[2] = hw.mac[2];
  out[3] = 0xff;
  out[4] = 0xfe;
  out[5] = hw.mac[3];
  out[6] = hw.mac[4];
  out[7] = hw.mac[5];
}

// Fills in the checksum of the ICMPv6 message in nb and sends it.
vorn_err_t send_icmp6(vorn_net_interface_t inf, vorn_netbuff_t nb, const addr_t &dst,
                      const hwaddr_t &ll) {
  icmp_header *h = (icmp_header *)nb->data;
  h->chksum.set(0);
  h->chksum.set(vorn_net_ip_transport_checksum(nb, VORN_NET_IP_ICMPV6, &inf->address, &dst));
  return vorn_net_send_ip_packet(inf, &dst, &ll, nb, VORN_NET_IP_ICMPV6);
}

// A new message of len bytes (zeroed) with room for the lower headers.
vorn_netbuff_t new_message(vorn_size_t len) {
  vorn_netbuff_t nb = vorn_netbuff_alloc(len + headroom);
  if (!nb)
    return nullptr;
  if (vorn_netbuff_reserve(nb, headroom) != VORN_ERR_NONE ||
      vorn_netbuff_put(nb, len) != VORN_ERR_NONE) {
    nb_drop(nb);
    return nullptr;
  }
  vorn_memset(nb->data, 0, len);
  return nb;
}

vorn_err_t send_solicit(vorn_net_interface_t inf, const addr_t &target) {
  vorn_netbuff_t nb = new_message(4 + 4 + 16 + sizeof(ll_option));
  if (!nb)
    return vorn_errno;
  nb_owner own(nb);
  nb->data[0] = neighbour_solicit;
  vorn_memmove(nb->data + 8, target.bytes, 16);
  ll_option *o = (ll_option *)(nb->data + 24);
  o->type = opt_source_ll;
  o->len = 1;
  vorn_memmove(o->mac, inf->hwaddress.mac, 6);
  addr_t dst = solicited_node(target);
  hwaddr_t ll;
  VORN_TRY(vorn_net_link_layer_resolve(inf, &dst, &ll));
  return send_icmp6(inf, nb, dst, ll);
}

bool route_via(const addr_t &router) {
  vorn_net_route_t r;
  FOR_NET_ROUTES(r) {
    if (r->is_gateway && same_addr(r->gw, router))
      return true;
  }
  return false;
}

// A router advertisement: prefixes become SLAAC interfaces, the router a
// default route.
vorn_err_t router_advertisement(vorn_net_card_t card, vorn_net_interface_t inf, const ip_meta &m,
                                vorn::reader &r) {
  const ra_header *ra = r.read<ra_header>();
  if (!ra)
    return VORN_ERR_NONE;
  bool want_default = ra->router_lifetime != 0 && !route_via(m.src);
  vorn_net_interface_t route_inf = nullptr;
  while (r.remaining() >= 2) {
    vorn_size_t at = r.pos();
    uint8_t type, len;
    if (!r.u8(&type) || !r.u8(&len) || len == 0 || !r.seek(at))
      break;
    vorn::bytes opt;
    if (!r.take((vorn_size_t)len * 8, &opt))
      break;
    if (type == opt_source_ll && len == 1) {
      hwaddr_t hw = make_mac(opt.data() + 2);
      vorn_net_link_layer_add_address(card, &m.src, &hw, 0);
    } else if (type == opt_prefix && len == 4) {
      const prefix_option *p = opt.at<prefix_option>(0);
      bool autonomous = p->flags & 0x40;
      bool link_local = p->prefix[0] == 0xfe && (p->prefix[1] & 0xc0) == 0x80;
      bool lifetimes = p->preferred_lifetime <= p->valid_lifetime;
      bool len64 = p->prefixlen == 64;
      if (!autonomous || link_local || !lifetimes || !len64) {
        vorn_dprintf("net", "discarded prefix: %d, %d, %d, %d\n", !autonomous, link_local,
                     !lifetimes, !len64);
        continue;
      }
      for (vorn_net_slaac_mac_list *s = card->slaac_list; s; s = s->next) {
        if (s->address.type != VORN_NET_LINK_LEVEL_PROTOCOL_ETHERNET || s->address.len != 6)
          continue;
        uint8_t a16[16];
        vorn_memmove(a16, p->prefix, 8);
        eui64(s->address, a16 + 8);
        addr_t a = make_ipv6(a16);
        vorn_net_interface_t have = nullptr, i;
        FOR_NET_NETWORK_LEVEL_INTERFACES(i) {
          if (i->card == card && same_addr(i->address, a)) {
            have = i;
            break;
          }
        }
        if (have) {
          route_inf = have;
          continue;
        }
        vorn_dprintf("net", "creating slaac\n");
        vorn::heap_ptr<char> name(vorn_xasprintf("%s:%d", s->name, s->slaac_counter++));
        if (!name)
          return vorn_errno;
        vorn_net_interface_t ni = vorn_net_add_addr(name.get(), card, &a, &s->address, 0);
        if (!ni)
          return vorn_errno;
        netaddr_t target = {};
        target.type = ipv6;
        vorn_memmove(&target.ipv6.base, p->prefix, 8);
        target.ipv6.masksize = 64;
        VORN_TRY(vorn_net_add_route(name.get(), target, ni));
        route_inf = ni;
      }
    }
  }
  if (!want_default)
    return VORN_ERR_NONE;
  if (!route_inf) {
    const hwaddr_t &hw = inf ? inf->hwaddress : card->default_address;
    vorn_net_interface_t i;
    FOR_NET_NETWORK_LEVEL_INTERFACES(i) {
      if (i->card == card && i != inf && i->address.type == ipv6 &&
          vorn_net_hwaddr_cmp(&i->hwaddress, &hw) == 0) {
        route_inf = i;
        break;
      }
    }
  }
  if (!route_inf)
    return VORN_ERR_NONE;
  vorn::heap_ptr<char> name(vorn_xasprintf("%s:ra:default6", card->name));
  if (!name)
    return vorn_errno;
  netaddr_t any = {};
  any.type = ipv6;
  return vorn_net_add_route_gw(name.get(), any, m.src, route_inf);
}

}  // namespace

vorn_err_t vorn_net_icmp6_send_request(vorn_net_interface_t inf, const addr_t *proto_addr) {
  if (proto_addr->type != ipv6)
    return vorn_error(VORN_ERR_BUG, N_("unsupported address family"));
  VORN_TRY(send_solicit(inf, *proto_addr));
  for (unsigned wait = 400; wait < 1200; wait += 20) {
    if (vorn_net_link_layer_resolve_check(inf, proto_addr))
      return VORN_ERR_NONE;
    vorn_net_poll_cards(wait, nullptr);
    if (vorn_net_link_layer_resolve_check(inf, proto_addr))
      return VORN_ERR_NONE;
    VORN_TRY(send_solicit(inf, *proto_addr));
  }
  return VORN_ERR_NONE;
}

vorn_err_t vorn_net_icmp6_send_router_solicit(vorn_net_interface_t inf) {
  vorn_netbuff_t nb = new_message(8 + sizeof(ll_option));
  if (!nb)
    return vorn_errno;
  nb_owner own(nb);
  nb->data[0] = router_solicit;
  ll_option *o = (ll_option *)(nb->data + 8);
  o->type = opt_source_ll;
  o->len = 1;
  vorn_memmove(o->mac, inf->hwaddress.mac, 6);
  static const uint8_t all_routers[16] = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  addr_t dst = make_ipv6(all_routers);
  hwaddr_t ll;
  VORN_TRY(vorn_net_link_layer_resolve(inf, &dst, &ll));
  return send_icmp6(inf, nb, dst, ll);
}

namespace net {

vorn_err_t icmp6_receive(vorn_netbuff_t nb, vorn_net_card_t card, vorn_net_interface_t inf,
                         const ip_meta &m) {
  nb_owner own(nb);
  if (nb_len(nb) < sizeof(icmp_header))
    return VORN_ERR_NONE;
  uint16_t sum = vorn_net_ip_transport_checksum(nb, VORN_NET_IP_ICMPV6, &m.src, &m.dst);
  icmp_header *h = (icmp_header *)nb->data;
  if (sum != 0) {
    vorn_dprintf("net", "invalid ICMPv6 checksum: %04x instead of %04x\n", (unsigned)h->chksum,
                 (unsigned)sum);
    return VORN_ERR_NONE;
  }
  vorn_dprintf("net", "ICMPv6 message: %02x, %02x\n", h->type, h->code);
  if (h->code != 0)
    return VORN_ERR_NONE;
  vorn::reader r(nb_bytes(nb));
  if (!r.skip(sizeof(icmp_header)))
    return VORN_ERR_NONE;

  switch (h->type) {
    case echo_request: {
      if (!inf)
        return VORN_ERR_NONE;
      h->type = echo_reply;
      return send_icmp6(inf, nb, m.src, m.ll_src);
    }
    case neighbour_solicit: {
      vorn::bytes target;
      if (m.ttl != 255 || !r.skip(4) || !r.take(16, &target))
        return VORN_ERR_NONE;
      addr_t t = make_ipv6(target.data());
      while (r.remaining() >= 8) {
        vorn::bytes opt;
        uint8_t len = nb->data[r.pos() + 1];
        if (len == 0 || !r.take((vorn_size_t)len * 8, &opt))
          return VORN_ERR_NONE;
        if (opt.data()[0] == opt_source_ll && len == 1) {
          hwaddr_t hw = make_mac(opt.data() + 2);
          vorn_net_link_layer_add_address(card, &m.src, &hw, 0);
        }
      }
      vorn_net_interface_t i;
      FOR_NET_NETWORK_LEVEL_INTERFACES(i) {
        if (i->card != card || i->address.type != ipv6 || !same_addr(i->address, t))
          continue;
        vorn_netbuff_t na = new_message(4 + 4 + 16 + sizeof(ll_option));
        if (!na)
          return vorn_errno;
        nb_owner own_na(na);
        na->data[0] = neighbour_advert;
        na->data[4] = 0x60;  // solicited, override
        vorn_memmove(na->data + 8, t.bytes, 16);
        ll_option *o = (ll_option *)(na->data + 24);
        o->type = opt_target_ll;
        o->len = 1;
        vorn_memmove(o->mac, i->hwaddress.mac, 6);
        return send_icmp6(i, na, m.src, m.ll_src);
      }
      return VORN_ERR_NONE;
    }
    case neighbour_advert: {
      vorn::bytes target;
      if (m.ttl != 255 || !r.skip(4) || !r.take(16, &target))
        return VORN_ERR_NONE;
      addr_t t = make_ipv6(target.data());
      while (r.remaining() >= 8) {
        vorn::bytes opt;
        uint8_t len = nb->data[r.pos() + 1];
        if (len == 0 || !r.take((vorn_size_t)len * 8, &opt))
          return VORN_ERR_NONE;
        if (opt.data()[0] == opt_target_ll && len == 1) {
          hwaddr_t hw = make_mac(opt.data() + 2);
          vorn_net_link_layer_add_address(card, &t, &hw, 1);
        }
      }
      return VORN_ERR_NONE;
    }
    case router_advert:
      // Neighbour discovery comes only from the link itself (RFC 4861).
      if (m.ttl != 255)
        return VORN_ERR_NONE;
      return router_advertisement(card, inf, m, r);
    default:
      return VORN_ERR_NONE;
  }
}

}  // namespace net
