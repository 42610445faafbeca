// SPDX-License-Identifier: GPL-3.0-or-later
// The glue between the network core and the protocol stack: frames in,
// link-level lookups, the retransmission pass, name lookups for the address
// parser, and the stack's set-up and tear-down.

#include "net/netcore.h"

#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/datetime.h>

namespace net {

bool unix_time(uint32_t *out) {
  vorn_datetime dt;
  {
    vorn::error_guard guard;
    if (vorn_get_datetime(&dt) != VORN_ERR_NONE)
      return false;
  }
  // Days since 1970-01-01 from the civil date (proleptic Gregorian calendar).
  int y = dt.year, m = dt.month, d = dt.day;
  if (m < 1 || m > 12 || d < 1 || d > 31)
    return false;
  y -= m <= 2;
  int era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = (unsigned)(y - era * 400);
  unsigned doy = (153u * (unsigned)(m > 2 ? m - 3 : m + 9) + 2) / 5 + (unsigned)d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = (int64_t)era * 146097 + (int64_t)doe - 719468;
  int64_t secs = days * 86400 + dt.hour * 3600 + dt.minute * 60 + dt.second;
  *out = (uint32_t)secs;
  return true;
}

}  // namespace net

vorn_err_t net_recv_frame(vorn_netbuff_t nb, vorn_net_card_t card) {
  return vorn_net_recv_ethernet_packet(nb, card);
}

namespace {
// A lookup polls the cards while it waits, and what they deliver could start
// another lookup inside it; one wait at a time keeps the nesting (and the
// stack it takes) bounded whatever arrives. The inner lookup then finds
// nothing cached and fails like one that timed out.
bool link_request_waiting;
}  // namespace

vorn_err_t net_link_request(vorn_net_interface_t inf, const vorn_net_network_level_address_t *addr) {
  if (addr->type != net::ipv4 && addr->type != net::ipv6)
    return vorn_error(VORN_ERR_BUG, N_("unsupported address family"));
  if (link_request_waiting)
    return VORN_ERR_NONE;
  link_request_waiting = true;
  vorn_err_t err = addr->type == net::ipv4 ? vorn_net_arp_send_request(inf, addr)
                                           : vorn_net_icmp6_send_request(inf, addr);
  link_request_waiting = false;
  return err;
}

void net_tcp_retransmit(void) { vorn_net_tcp_retransmit(); }

vorn_err_t net_dns_lookup(const char *name, vorn_net_network_level_address_t *addr) {
  vorn_size_t n = 0;
  vorn_net_network_level_address_t *found = nullptr;
  VORN_TRY(vorn_net_dns_lookup(name, nullptr, 0, &n, &found, 1));
  vorn::heap_ptr<vorn_net_network_level_address_t> owner(found);
  if (n == 0)
    return vorn_error(VORN_ERR_NET_BAD_ADDRESS, N_("unresolvable address %s"), name);
  *addr = found[0];
  return VORN_ERR_NONE;
}

void net_stack_init(void) {
  net::bootp_init();
  net::dns_init();
}

void net_stack_fini(void) {
  net::bootp_fini();
  net::dhcp6_fini();
  net::dns_fini();
  net::tcp_fini();
  net::udp_fini();
  net::ip_fini();
}
