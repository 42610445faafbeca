// SPDX-License-Identifier: GPL-3.0-or-later
// Internal interfaces between the parts of the network module.
#pragma once

#include <vorn/mod/net.h>
#include <vorn/cxx/cpp.h>

// ---- wire formats -------------------------------------------------------------

namespace net {

using vorn::be16;
using vorn::be32;
using addr_t = vorn_net_network_level_address_t;
using hwaddr_t = vorn_net_link_level_address_t;
using netaddr_t = vorn_net_network_level_netaddress_t;

constexpr uint32_t ipv4 = VORN_NET_NETWORK_LEVEL_PROTOCOL_IPV4;
constexpr uint32_t ipv6 = VORN_NET_NETWORK_LEVEL_PROTOCOL_IPV6;
constexpr uint32_t temporary = VORN_NET_NETWORK_LEVEL_PROTOCOL_DHCP_RECV;

struct eth_header {
  uint8_t dst[6];
  uint8_t src[6];
  be16 type;
};
static_assert(sizeof(eth_header) == 14, "Ethernet header");

struct ip4_header {
  uint8_t verhdrlen;
  uint8_t service;
  be16 len;
  be16 ident;
  be16 frags;
  uint8_t ttl;
  uint8_t protocol;
  be16 chksum;
  uint8_t src[4];
  uint8_t dst[4];
};
static_assert(sizeof(ip4_header) == 20, "IPv4 header");

struct ip6_header {
  be32 version_class_flow;
  be16 len;
  uint8_t protocol;
  uint8_t ttl;
  uint8_t src[16];
  uint8_t dst[16];
};
static_assert(sizeof(ip6_header) == 40, "IPv6 header");

struct udp_header {
  be16 src;
  be16 dst;
  be16 len;
  be16 chksum;
};
static_assert(sizeof(udp_header) == 8, "UDP header");

struct tcp_header {
  be16 src;
  be16 dst;
  be32 seqnr;
  be32 ack;
  be16 flags;  // data offset in the top 4 bits
  be16 window;
  be16 chksum;
  be16 urgent;
};
static_assert(sizeof(tcp_header) == 20, "TCP header");

struct icmp_header {
  uint8_t type;
  uint8_t code;
  be16 chksum;
};
static_assert(sizeof(icmp_header) == 4, "ICMP header");

constexpr uint16_t udp_dhcp_client = 68;
constexpr uint16_t udp_dhcp_server = 67;
constexpr uint16_t udp_dhcp6_client = 546;
constexpr uint16_t udp_dhcp6_server = 547;

inline vorn_size_t nb_len(vorn_netbuff_t nb) { return (vorn_size_t)(nb->tail - nb->data); }
inline vorn::bytes nb_bytes(vorn_netbuff_t nb) { return vorn::bytes(nb->data, nb_len(nb)); }
inline void nb_drop(vorn_netbuff_t nb) { (void)vorn_netbuff_free(nb); }  // freeing cannot fail

// Frees a network buffer when it leaves scope, unless released.
struct nb_owner {
  vorn_netbuff_t nb;
  explicit nb_owner(vorn_netbuff_t b) : nb(b) {}
  nb_owner(const nb_owner &) = delete;
  nb_owner &operator=(const nb_owner &) = delete;
  ~nb_owner() {
    if (nb)
      nb_drop(nb);
  }
  vorn_netbuff_t release() {
    vorn_netbuff_t b = nb;
    nb = nullptr;
    return b;
  }
};

inline addr_t make_ipv4(const uint8_t b[4]) {
  addr_t a = {};
  a.type = ipv4;
  for (int i = 0; i < 4; i++)
    a.bytes[i] = b[i];
  return a;
}
inline addr_t make_ipv6(const uint8_t b[16]) {
  addr_t a = {};
  a.type = ipv6;
  for (int i = 0; i < 16; i++)
    a.bytes[i] = b[i];
  return a;
}
inline hwaddr_t make_mac(const uint8_t b[6]) {
  hwaddr_t h = {};
  h.type = VORN_NET_LINK_LEVEL_PROTOCOL_ETHERNET;
  h.len = 6;
  for (int i = 0; i < 6; i++)
    h.mac[i] = b[i];
  return h;
}
inline bool same_addr(const addr_t &a, const addr_t &b) { return vorn_net_addr_cmp(&a, &b) == 0; }

// Unix time from the firmware clock; false when the clock cannot be read.
bool unix_time(uint32_t *out);

// ---- the layers -----------------------------------------------------------------

// Everything a received datagram carries up from the IP layer.
struct ip_meta {
  vorn_net_card_t card;
  addr_t src, dst;
  hwaddr_t ll_src, ll_dst;
  uint16_t vlantag;
  uint8_t ttl;
};

// IP (ip.cpp): hands a datagram (IP header pulled) to its transport; consumed.
vorn_err_t ip_dispatch(vorn_netbuff_t nb, const ip_meta &m, uint8_t proto);
// IPv6 (ip6.cpp).
vorn_err_t ip6_send(vorn_net_interface_t inf, const addr_t &target, const hwaddr_t &ll,
                    vorn_netbuff_t nb, uint8_t proto);
vorn_err_t ip6_receive(vorn_netbuff_t nb, vorn_net_card_t card, const hwaddr_t &ll_dst,
                       const hwaddr_t &ll_src, uint16_t vlantag);
void ip_fini();
// ARP (arp.cpp).
vorn_err_t arp_receive(vorn_netbuff_t nb, vorn_net_card_t card, uint16_t vlantag);
// ICMP (icmp.cpp, icmp6.cpp); inf is null for a multicast receipt.
vorn_err_t icmp_receive(vorn_netbuff_t nb, vorn_net_interface_t inf, const ip_meta &m);
vorn_err_t icmp6_receive(vorn_netbuff_t nb, vorn_net_card_t card, vorn_net_interface_t inf,
                         const ip_meta &m);
// The solicited-node multicast group of an IPv6 address.
addr_t solicited_node(const addr_t &a);
// UDP and TCP (udp.cpp, tcp.cpp).
bool udp_checksum_ok(vorn_netbuff_t nb, const addr_t &src, const addr_t &dst);
void udp_fini();
void tcp_fini();
// An interface is going away: sockets on it can no longer send (UDP) or are
// reset (TCP, their error hooks hear it); listeners on it stop matching.
void udp_forget_interface(vorn_net_interface_t inf);
void tcp_forget_interface(vorn_net_interface_t inf);
// DHCP and DNS (dhcp.cpp, dhcp6.cpp, dns.cpp).
void bootp_init();
void bootp_fini();
void dhcp6_init();
void dhcp6_fini();
void dns_init();
void dns_fini();

}  // namespace net

// Processes one received frame; the buffer is consumed.
vorn_err_t net_recv_frame(vorn_netbuff_t nb, vorn_net_card_t card);
// Asks the network for the link-level address of addr (ARP or neighbour
// solicitation) and waits for the answer, which lands in the card's table.
vorn_err_t net_link_request(vorn_net_interface_t inf, const vorn_net_network_level_address_t *addr);
// Resends unacknowledged TCP segments whose time has come.
void net_tcp_retransmit(void);
// First address a name lookup answers for name.
vorn_err_t net_dns_lookup(const char *name, vorn_net_network_level_address_t *addr);
void net_stack_init(void);
void net_stack_fini(void);

// Network locations and their files (netfs.cpp).
struct vorn_net *net_open_location(const char *name);
void net_netfs_fini(void);
extern struct vorn_fs net_netfs;

// Cards (net.cpp).
void net_card_close(vorn_net_card_t card);
// The text of an interface name for variable names (":" become "_"), heap.
char *net_var_name(const char *intername, const char *suffix);
// The card of that name, or null.
vorn_net_card_t net_find_card(const char *name);
// The interface of that name, or null.
vorn_net_interface_t net_find_interface(const char *name);
