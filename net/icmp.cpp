// SPDX-License-Identifier: GPL-3.0-or-later
// ICMP for IPv4 (RFC 792): echo requests to our addresses are answered.

#include "net/netcore.h"

#include <vorn/misc.h>

using namespace net;

namespace {

constexpr uint8_t echo_request = 8;
constexpr uint8_t echo_reply = 0;

}  // namespace

namespace net {

vorn_err_t icmp_receive(vorn_netbuff_t nb, vorn_net_interface_t inf, const ip_meta &m) {
  nb_owner own(nb);
  if (!inf || nb_len(nb) < sizeof(icmp_header))
    return VORN_ERR_NONE;
  if (vorn_net_ip_chksum(nb->data, nb_len(nb)) != 0)
    return VORN_ERR_NONE;
  icmp_header *h = (icmp_header *)nb->data;
  if (h->type != echo_request || h->code != 0)
    return VORN_ERR_NONE;
  // The reply goes back to the frame's sender: no lookup (and no wait for
  // one) inside the receive path.
  hwaddr_t ll = m.ll_src;
  addr_t src = m.src;
  // The reply is the request with a new type and checksum: identifier,
  // sequence and data stay. The received buffer has room for the headers
  // it arrived with.
  h->type = echo_reply;
  h->chksum.set(0);
  h->chksum.set(vorn_net_ip_chksum(nb->data, nb_len(nb)));
  return vorn_net_send_ip_packet(inf, &src, &ll, nb, VORN_NET_IP_ICMP);
}

}  // namespace net
