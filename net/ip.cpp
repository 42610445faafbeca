// SPDX-License-Identifier: GPL-3.0-or-later
// IPv4 (RFC 791): sending with fragmentation to the card's MTU, receiving
// with reassembly, the Internet checksum, and the dispatch of received
// datagrams of both IP versions to their transport.

#include "net/netcore.h"

#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/priority_queue.h>
#include <vorn/time.h>

using namespace net;

namespace {

constexpr uint16_t more_fragments = 0x2000;
constexpr uint16_t offset_mask = 0x1fff;
constexpr uint64_t reassembly_timeout_ms = 90000;
// Fragments held per datagram and datagrams under reassembly: enough for
// any real datagram (at most 65535 bytes), bounded against floods.
constexpr vorn_size_t max_fragments = 256;
constexpr int max_reassemblies = 32;
constexpr vorn_size_t max_total_fragments = 1024;
vorn_size_t total_fragments;
constexpr vorn_size_t fragment_headroom = 96;

uint16_t ident;

// The one's-complement sum of big-endian 16-bit words, folded to 16 bits.
// Eight bytes at a time into a 64-bit accumulator (a packet's worth of
// carries cannot overflow it), folded once at the end: every received
// segment is summed, so this loop is on the download path.
uint32_t sum_bytes(const uint8_t *p, vorn_size_t len, uint32_t start) {
  uint64_t sum = start;
  for (; len >= 8; p += 8, len -= 8)
    sum += (uint64_t)(p[0] << 8 | p[1]) + (uint64_t)(p[2] << 8 | p[3]) +
           (uint64_t)(p[4] << 8 | p[5]) + (uint64_t)(p[6] << 8 | p[7]);
  for (; len >= 2; p += 2, len -= 2)
    sum += (uint64_t)(p[0] << 8 | p[1]);
  if (len)
    sum += (uint64_t)p[0] << 8;
  while (sum > 0xffff)
    sum = (sum & 0xffff) + (sum >> 16);
  return (uint32_t)sum;
}

// ---- reassembly ----

struct fragment {
  vorn_netbuff_t nb;  // payload only
  uint32_t offset;    // in bytes
};

int fragment_cmp(const void *a, const void *b) {
  uint32_t x = ((const fragment *)a)->offset, y = ((const fragment *)b)->offset;
  return x < y ? -1 : x > y ? 1 : 0;
}

struct reassembly {
  reassembly *next;
  addr_t src, dst;
  uint16_t id;
  uint8_t proto;
  uint8_t ttl;
  vorn_priority_queue_t pq;
  vorn_netbuff_t asm_buf;  // null until the last fragment is known
  vorn_size_t total;
  vorn_size_t assembled;
  vorn_size_t max_end;  // the furthest end of any fragment seen
  uint64_t last_time;
};
reassembly *reassemblies;

void free_reassembly(reassembly *rsm) {
  if (rsm->pq) {
    while (fragment *f = (fragment *)vorn_priority_queue_top(rsm->pq)) {
      nb_drop(f->nb);
      vorn_priority_queue_pop(rsm->pq);
      total_fragments--;
    }
    vorn_priority_queue_destroy(rsm->pq);
  }
  if (rsm->asm_buf)
    nb_drop(rsm->asm_buf);
  vorn_free(rsm);
}

void unlink_reassembly(reassembly *rsm) {
  for (reassembly **p = &reassemblies; *p; p = &(*p)->next)
    if (*p == rsm) {
      *p = rsm->next;
      return;
    }
}

void expire_reassemblies(uint64_t now) {
  reassembly **p = &reassemblies;
  while (*p) {
    reassembly *r = *p;
    if (now - r->last_time > reassembly_timeout_ms) {
      *p = r->next;
      free_reassembly(r);
    } else {
      p = &r->next;
    }
  }
}

vorn_err_t reassemble(vorn_netbuff_t nb, const ip_meta &m, uint8_t proto, uint16_t id,
                      uint32_t offset, bool more) {
  nb_owner own(nb);
  uint64_t now = vorn_get_time_ms();
  expire_reassemblies(now);
  vorn_size_t len = nb_len(nb);
  vorn_size_t end = offset + len;
  // A datagram is at most 65535 bytes with its header; a fragment past that
  // (or an empty middle fragment) is nonsense.
  if (end > 65535 - 20 || (more && len == 0))
    return VORN_ERR_NONE;

  reassembly *rsm = reassemblies;
  int count = 0;
  for (; rsm; rsm = rsm->next, count++)
    if (rsm->id == id && rsm->proto == proto && same_addr(rsm->src, m.src) &&
        same_addr(rsm->dst, m.dst))
      break;
  if (!rsm) {
    if (count >= max_reassemblies)
      return VORN_ERR_NONE;
    rsm = (reassembly *)vorn_zalloc(sizeof(*rsm));
    if (!rsm)
      return vorn_errno;
    rsm->src = m.src;
    rsm->dst = m.dst;
    rsm->id = id;
    rsm->proto = proto;
    rsm->ttl = 0xff;
    rsm->pq = vorn_priority_queue_new(sizeof(fragment), fragment_cmp);
    if (!rsm->pq) {
      vorn_free(rsm);
      return vorn_errno;
    }
    rsm->next = reassemblies;
    reassemblies = rsm;
  }
  if (m.ttl < rsm->ttl)
    rsm->ttl = m.ttl;
  rsm->last_time = now;

  // A fragment that does not fit the datagram's length (past the end the
  // last fragment fixed, or a second last fragment with another end) makes
  // the whole datagram unusable: it is dropped.
  bool misfit = rsm->asm_buf ? end > rsm->total || (!more && end != rsm->total)
                             : !more && rsm->max_end > end;
  if (misfit) {
    unlink_reassembly(rsm);
    free_reassembly(rsm);
    return VORN_ERR_NONE;
  }
  if (end > rsm->max_end)
    rsm->max_end = end;
  if (!more && rsm->asm_buf)
    return VORN_ERR_NONE;  // the last fragment again
  if (!more) {
    rsm->total = end;
    rsm->asm_buf = vorn_netbuff_alloc(end + fragment_headroom);
    if (!rsm->asm_buf)
      return vorn_errno;
    if (vorn_netbuff_reserve(rsm->asm_buf, fragment_headroom) != VORN_ERR_NONE ||
        vorn_netbuff_put(rsm->asm_buf, end) != VORN_ERR_NONE)
      return vorn_errno;
  }
  if (vorn_priority_queue_size(rsm->pq) >= max_fragments || total_fragments >= max_total_fragments)
    return VORN_ERR_NONE;
  fragment f = {nb, offset};
  VORN_TRY(vorn_priority_queue_push(rsm->pq, &f));
  own.release();
  total_fragments++;

  if (!rsm->asm_buf)
    return VORN_ERR_NONE;
  while (fragment *top = (fragment *)vorn_priority_queue_top(rsm->pq)) {
    if (top->offset > rsm->assembled)
      break;
    vorn_size_t flen = nb_len(top->nb);
    if (top->offset + flen > rsm->total) {
      // Cannot happen after the checks above; never write past the buffer.
      unlink_reassembly(rsm);
      free_reassembly(rsm);
      return VORN_ERR_NONE;
    }
    vorn_memmove(rsm->asm_buf->data + top->offset, top->nb->data, flen);
    if (top->offset + flen > rsm->assembled)
      rsm->assembled = top->offset + flen;
    nb_drop(top->nb);
    vorn_priority_queue_pop(rsm->pq);
    total_fragments--;
  }
  if (rsm->assembled < rsm->total)
    return VORN_ERR_NONE;
  unlink_reassembly(rsm);
  vorn_netbuff_t whole = rsm->asm_buf;
  rsm->asm_buf = nullptr;
  ip_meta mm = m;
  mm.ttl = rsm->ttl;
  uint8_t p = rsm->proto;
  free_reassembly(rsm);
  return ip_dispatch(whole, mm, p);
}

vorn_err_t ip4_receive(vorn_netbuff_t nb, vorn_net_card_t card, const hwaddr_t &ll_dst,
                       const hwaddr_t &ll_src, uint16_t vlantag) {
  nb_owner own(nb);
  const ip4_header *h = nb_bytes(nb).at<ip4_header>(0);
  if (!h)
    return VORN_ERR_NONE;
  vorn_size_t hlen = (vorn_size_t)(h->verhdrlen & 0xf) * 4;
  if (hlen < 20) {
    vorn_dprintf("net", "IP header too short: %d\n", (int)hlen);
    return VORN_ERR_NONE;
  }
  if (nb_len(nb) < hlen) {
    vorn_dprintf("net", "IP packet too short: %ld\n", (long)nb_len(nb));
    return VORN_ERR_NONE;
  }
  if (vorn_net_ip_chksum(nb->data, hlen) != 0)
    return VORN_ERR_NONE;
  vorn_size_t total = h->len;
  if (total < hlen)
    return VORN_ERR_NONE;
  if (nb_len(nb) > total)
    VORN_TRY(vorn_netbuff_unput(nb, nb_len(nb) - total));
  if (nb_len(nb) < total) {
    vorn_dprintf("net", "Cut IP packet actual: %lu, expected %lu\n", (unsigned long)nb_len(nb),
                 (unsigned long)total);
    return VORN_ERR_NONE;
  }
  ip_meta m = {};
  m.card = card;
  m.src = make_ipv4(h->src);
  m.dst = make_ipv4(h->dst);
  m.ll_dst = ll_dst;
  m.ll_src = ll_src;
  m.vlantag = vlantag;
  m.ttl = h->ttl;
  uint8_t proto = h->protocol;
  uint16_t frags = h->frags, id = h->ident;
  VORN_TRY(vorn_netbuff_pull(nb, hlen));
  if (!(frags & more_fragments) && (frags & offset_mask) == 0)
    return ip_dispatch(own.release(), m, proto);
  return reassemble(own.release(), m, proto, id, (uint32_t)(frags & offset_mask) * 8,
                    (frags & more_fragments) != 0);
}

vorn_err_t push_ip4_header(vorn_net_interface_t inf, vorn_netbuff_t nb, const addr_t &target,
                           uint8_t proto, uint16_t id, uint16_t frags) {
  VORN_TRY(vorn_netbuff_push(nb, sizeof(ip4_header)));
  ip4_header *h = (ip4_header *)nb->data;
  h->verhdrlen = 0x45;
  h->service = 0;
  h->len.set((uint16_t)nb_len(nb));
  h->ident.set(id);
  h->frags.set(frags);
  h->ttl = 0xff;
  h->protocol = proto;
  h->chksum.set(0);
  vorn_memmove(h->src, inf->address.bytes, 4);
  vorn_memmove(h->dst, target.bytes, 4);
  h->chksum.set(vorn_net_ip_chksum(h, sizeof(*h)));
  return VORN_ERR_NONE;
}

vorn_err_t ip4_send(vorn_net_interface_t inf, const addr_t &target, const hwaddr_t &ll,
                    vorn_netbuff_t nb, uint8_t proto) {
  vorn_size_t mtu = inf->card->mtu ? inf->card->mtu : 1500;
  vorn_size_t len = nb_len(nb);
  if (mtu >= len + 20) {
    uint8_t *start = nb->data;
    vorn_err_t err = push_ip4_header(inf, nb, target, proto, ++ident, 0);
    if (err == VORN_ERR_NONE)
      err = vorn_net_send_ethernet_packet(inf, nb, &ll, VORN_NET_ETHERTYPE_IP);
    nb->data = start;
    return err;
  }
  if (mtu < 28)
    return vorn_error(VORN_ERR_NET_PACKET_TOO_BIG, N_("packet too big"));
  vorn_size_t per = (mtu - 20) & ~(vorn_size_t)7;
  if (len > 65535 - 20)
    return vorn_error(VORN_ERR_NET_PACKET_TOO_BIG, N_("packet too big"));
  uint16_t id = ++ident;
  for (vorn_size_t off = 0; off < len; off += per) {
    vorn_size_t n = len - off < per ? len - off : per;
    vorn_netbuff_t f = vorn_netbuff_alloc(n + fragment_headroom + 20);
    if (!f)
      return vorn_errno;
    nb_owner own(f);
    VORN_TRY(vorn_netbuff_reserve(f, fragment_headroom + 20));
    VORN_TRY(vorn_netbuff_put(f, n));
    vorn_memmove(f->data, nb->data + off, n);
    uint16_t frags = (uint16_t)(off / 8) | (off + n < len ? more_fragments : 0);
    VORN_TRY(push_ip4_header(inf, f, target, proto, id, frags));
    VORN_TRY(vorn_net_send_ethernet_packet(inf, f, &ll, VORN_NET_ETHERTYPE_IP));
  }
  return VORN_ERR_NONE;
}

bool is_all_nodes(const addr_t &a) {
  static const uint8_t all_nodes[16] = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.type == ipv6 && vorn_memcmp(a.bytes, all_nodes, 16) == 0;
}

// UDP to a DHCP client port: checksum checked, header pulled; false to drop.
bool pull_udp(vorn_netbuff_t nb, const ip_meta &m) {
  if (nb_len(nb) < sizeof(udp_header) || !udp_checksum_ok(nb, m.src, m.dst))
    return false;
  return vorn_netbuff_pull(nb, sizeof(udp_header)) == VORN_ERR_NONE;
}

}  // namespace

uint16_t vorn_net_ip_chksum(const void *data, vorn_size_t len) {
  return (uint16_t)~sum_bytes((const uint8_t *)data, len, 0);
}

uint16_t vorn_net_ip_transport_checksum(vorn_netbuff_t nb, uint16_t proto, const addr_t *src,
                                        const addr_t *dst) {
  uint32_t sum = 0;
  vorn_size_t len = nb_len(nb);
  if (src->type == ipv6) {
    sum = sum_bytes(src->bytes, 16, sum);
    sum = sum_bytes(dst->bytes, 16, sum);
    uint8_t tail[8] = {(uint8_t)(len >> 24), (uint8_t)(len >> 16), (uint8_t)(len >> 8),
                       (uint8_t)len, 0, 0, 0, (uint8_t)proto};
    sum = sum_bytes(tail, 8, sum);
  } else {
    sum = sum_bytes(src->bytes, 4, sum);
    sum = sum_bytes(dst->bytes, 4, sum);
    uint8_t tail[4] = {0, (uint8_t)proto, (uint8_t)(len >> 8), (uint8_t)len};
    sum = sum_bytes(tail, 4, sum);
  }
  return (uint16_t)~sum_bytes(nb->data, len, sum);
}

vorn_err_t vorn_net_send_ip_packet(vorn_net_interface_t inf, const addr_t *target,
                                   const hwaddr_t *ll_target, vorn_netbuff_t nb,
                                   vorn_net_ip_protocol_t proto) {
  if (target->type == ipv4)
    return ip4_send(inf, *target, *ll_target, nb, (uint8_t)proto);
  if (target->type == ipv6)
    return ip6_send(inf, *target, *ll_target, nb, (uint8_t)proto);
  return vorn_error(VORN_ERR_BUG, N_("not an IP"));
}

vorn_err_t vorn_net_recv_ip_packets(vorn_netbuff_t nb, vorn_net_card_t card, const hwaddr_t *ll_dst,
                                    const hwaddr_t *ll_src, uint16_t vlantag) {
  if (nb_len(nb) < 1) {
    nb_drop(nb);
    return VORN_ERR_NONE;
  }
  int version = nb->data[0] >> 4;
  if (version == 4)
    return ip4_receive(nb, card, *ll_dst, *ll_src, vlantag);
  if (version == 6)
    return ip6_receive(nb, card, *ll_dst, *ll_src, vlantag);
  vorn_dprintf("net", "Bad IP version: %d\n", version);
  nb_drop(nb);
  return VORN_ERR_NONE;
}

namespace net {

vorn_err_t ip_dispatch(vorn_netbuff_t nb, const ip_meta &m, uint8_t proto) {
  nb_owner own(nb);
  if (proto == VORN_NET_IP_UDP && nb_len(nb) >= sizeof(udp_header)) {
    uint16_t port = ((const udp_header *)nb->data)->dst;
    if (port == udp_dhcp6_client) {
      if (!pull_udp(nb, m))
        return VORN_ERR_NONE;
      return vorn_net_process_dhcp6(own.release(), m.card);
    }
    if (port == udp_dhcp_client) {
      if (!pull_udp(nb, m))
        return VORN_ERR_NONE;
      const vorn_net_bootp_packet *bp = nb_bytes(nb).at<vorn_net_bootp_packet>(0);
      if (!bp)
        return VORN_ERR_NONE;
      vorn_net_interface_t inf;
      FOR_NET_NETWORK_LEVEL_INTERFACES(inf) {
        if (inf->card != m.card || inf->address.type != temporary ||
            inf->hwaddress.type != VORN_NET_LINK_LEVEL_PROTOCOL_ETHERNET)
          continue;
        unsigned hl = bp->hw_len > 16 ? 16 : bp->hw_len;
        // The stated length of the client address (the address bytes are
        // zero beyond the interface's own length, as in the message).
        if (hl == 0 || vorn_memcmp(inf->hwaddress.mac, bp->mac_addr, hl) == 0)
          return vorn_net_process_dhcp(own.release(), inf);
      }
      return VORN_ERR_NONE;
    }
  }

  vorn_net_interface_t target = nullptr;
  bool multicast = false;
  vorn_net_interface_t inf;
  FOR_NET_NETWORK_LEVEL_INTERFACES(inf) {
    if (inf->card != m.card)
      continue;
    if (inf->vlantag != m.vlantag) {
      vorn_dprintf("net", "invalid vlantag! %x != %x\n", inf->vlantag, m.vlantag);
      return VORN_ERR_NONE;
    }
    if (same_addr(inf->address, m.dst) && vorn_net_hwaddr_cmp(&inf->hwaddress, &m.ll_dst) == 0) {
      target = inf;
      break;
    }
    if (inf->address.type == ipv6 && m.dst.type == ipv6) {
      addr_t sn = solicited_node(inf->address);
      if (same_addr(sn, m.dst) && m.ll_dst.len == 6 && m.ll_dst.mac[0] == 0x33 &&
          m.ll_dst.mac[1] == 0x33 && m.ll_dst.mac[2] == 0xff &&
          vorn_memcmp(m.ll_dst.mac + 3, inf->address.bytes + 13, 3) == 0) {
        multicast = true;
        break;
      }
    }
  }
  if (!target && !multicast) {
    if (!is_all_nodes(m.dst))
      return VORN_ERR_NONE;
    multicast = true;
  }
  switch (proto) {
    case VORN_NET_IP_UDP:
      if (!target)
        return VORN_ERR_NONE;
      return vorn_net_recv_udp_packet(own.release(), target, &m.src);
    case VORN_NET_IP_TCP:
      if (!target)
        return VORN_ERR_NONE;
      return vorn_net_recv_tcp_packet(own.release(), target, &m.src);
    case VORN_NET_IP_ICMP:
      return icmp_receive(own.release(), target, m);
    case VORN_NET_IP_ICMPV6:
      return icmp6_receive(own.release(), m.card, target, m);
    default:
      return VORN_ERR_NONE;
  }
}

void ip_fini() {
  while (reassemblies) {
    reassembly *r = reassemblies;
    reassemblies = r->next;
    free_reassembly(r);
  }
}

}  // namespace net
