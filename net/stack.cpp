// SPDX-License-Identifier: GPL-3.0-or-later
// The layers between the cards and the application protocols. Link, IP,
// ICMP, UDP, TCP, DHCP and DNS are not part of this build yet: frames are
// dropped, link-level addresses stay unresolved (the resolver times out),
// and names that are not address literals do not resolve.

#include "net/netcore.h"

#include <vorn/misc.h>

vorn_err_t net_recv_frame(vorn_netbuff_t nb, vorn_net_card_t) {
  (void)vorn_netbuff_free(nb);  // freeing cannot fail
  return VORN_ERR_NONE;
}

vorn_err_t net_link_request(vorn_net_interface_t, const vorn_net_network_level_address_t *) {
  return VORN_ERR_NONE;
}

void net_tcp_retransmit(void) {}

vorn_err_t net_dns_lookup(const char *name, vorn_net_network_level_address_t *) {
  return vorn_error(VORN_ERR_NET_BAD_ADDRESS, N_("unresolvable address %s"), name);
}

void net_stack_init(void) {}
void net_stack_fini(void) {}
