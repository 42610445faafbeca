// SPDX-License-Identifier: GPL-3.0-or-later
// Internal interfaces between the parts of the network module.
#pragma once

#include <vorn/mod/net.h>

// The protocol stack below the application protocols (stack.cpp).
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
