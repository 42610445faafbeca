// SPDX-License-Identifier: GPL-3.0-or-later
// Raw frames into the network stack through a card driver, and the packets
// the stack takes apart on its own: DHCP acknowledgements, DHCPv6 replies and
// DNS answers. The first byte picks what the rest is:
//   0: frames, each a 16-bit big-endian length and that many bytes, received
//      with an interface 10.0.0.2/8 (and its IPv6 link-local twin), a UDP
//      socket to 10.0.0.1:69 (local port 25300), a TCP connection to
//      10.0.0.1:80 (local port 21550; the peer's first sequence number 1000)
//      and a TCP listener on port 8080 in place;
//   1: a DHCP acknowledgement configuring an interface;
//   2: a DHCPv6 reply configuring an interface;
//   3: the answer to every DNS query of a lookup (its identifier patched in);
//   4: the answer to every DHCP message of net_bootp (transaction identifier
//      patched in);
//   5: the answer to every DHCPv6 message of net_bootp6 (likewise).
// The network module is set up again for every input, so no state of one
// input reaches the next.
#include <string.h>

#include <deque>
#include <vector>

#include "fuzz/fuzz.h"
#include "unit/harness.h"
#include "kern/kern.h"
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/net.h>

extern "C" void vorn_mod_init_net(vorn_dl_t);
extern "C" void vorn_mod_fini_net(void);

namespace {

using bytes = std::vector<uint8_t>;

// A clock that moves one millisecond per reading: waits of the stack (ARP,
// retransmission) end after a bounded number of polls.
uint64_t clock_ms;
uint64_t fuzz_clock() { return ++clock_ms; }

const uint8_t our_mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const uint8_t peer_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

std::deque<bytes> rx;
bytes answer;  // modes 3 to 5
bool answer_dns, answer_dhcp, answer_dhcp6;

void put16(bytes &b, unsigned v) {
  b.push_back((uint8_t)(v >> 8));
  b.push_back((uint8_t)v);
}

uint16_t sum16(const uint8_t *p, size_t n, uint32_t s) {
  for (size_t i = 0; i + 1 < n; i += 2)
    s += (uint32_t)(p[i] << 8 | p[i + 1]);
  if (n % 2)
    s += (uint32_t)p[n - 1] << 8;
  while (s >> 16)
    s = (s & 0xffff) + (s >> 16);
  return (uint16_t)s;
}

// An IPv4 frame from the peer 10.0.0.1 to us.
bytes frame_from_peer(uint8_t proto, const bytes &l4) {
  bytes f(our_mac, our_mac + 6);
  f.insert(f.end(), peer_mac, peer_mac + 6);
  put16(f, 0x0800);
  size_t ip = f.size();
  bytes h = {0x45, 0};
  put16(h, (unsigned)(20 + l4.size()));
  h.insert(h.end(), {0, 1, 0, 0, 64, proto, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2});
  uint16_t c = (uint16_t)~sum16(h.data(), h.size(), 0);
  h[10] = (uint8_t)(c >> 8);
  h[11] = (uint8_t)c;
  f.insert(f.end(), h.begin(), h.end());
  (void)ip;
  f.insert(f.end(), l4.begin(), l4.end());
  return f;
}

// Fills in a transport checksum over the pseudo-header of 10.0.0.1 -> 10.0.0.2.
void transport_sum(bytes &l4, uint8_t proto, size_t at) {
  uint8_t pseudo[12] = {10, 0, 0, 1, 10, 0, 0, 2, 0, proto, (uint8_t)(l4.size() >> 8),
                        (uint8_t)l4.size()};
  l4[at] = l4[at + 1] = 0;
  uint16_t c = (uint16_t)~sum16(l4.data(), l4.size(), sum16(pseudo, 12, 0));
  l4[at] = (uint8_t)(c >> 8);
  l4[at + 1] = (uint8_t)c;
}

// The peer's side: ARP replies for 10.0.0.1, SYN+ACK for a SYN to port 80,
// the fuzz input as the answer to DNS queries.
vorn_err_t card_send(vorn_net_card_t, vorn_netbuff_t nb) {
  const uint8_t *f = nb->data;
  size_t n = (size_t)(nb->tail - nb->data);
  if (n >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 1 && f[38] == 10 && f[39] == 0 &&
      f[40] == 0 && f[41] == 1) {
    bytes r(f + 6, f + 12);
    r.insert(r.end(), peer_mac, peer_mac + 6);
    r.insert(r.end(), {8, 6, 0, 1, 8, 0, 6, 4, 0, 2});
    r.insert(r.end(), peer_mac, peer_mac + 6);
    r.insert(r.end(), {10, 0, 0, 1});
    r.insert(r.end(), f + 22, f + 32);
    rx.push_back(r);
  }
  // DHCPv6 to ff02::1:2 from our link-local address: answered to it.
  if (answer_dhcp6 && n >= 62 + 4 && f[12] == 0x86 && f[13] == 0xdd && f[20] == 17 &&
      f[56] == 0x02 && f[57] == 0x23) {
    bytes msg = answer;
    for (size_t i = 1; i < 4 && i < msg.size(); i++)
      msg[i] = f[62 + i];
    bytes u = {0x02, 0x23, 0x02, 0x22, 0, 0, 0, 0};
    u.insert(u.end(), msg.begin(), msg.end());
    u[4] = (uint8_t)(u.size() >> 8);
    u[5] = (uint8_t)u.size();
    bytes fr(our_mac, our_mac + 6);
    fr.insert(fr.end(), peer_mac, peer_mac + 6);
    put16(fr, 0x86dd);
    fr.insert(fr.end(), {0x60, 0, 0, 0});
    put16(fr, (unsigned)u.size());
    fr.insert(fr.end(), {17, 255});
    fr.insert(fr.end(), {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 0, 0, 1});
    fr.insert(fr.end(), f + 22, f + 38);
    fr.insert(fr.end(), u.begin(), u.end());
    rx.push_back(fr);
  }
  if (n < 34 || f[12] != 0x08 || f[13] != 0x00)
    return VORN_ERR_NONE;
  size_t hl = (size_t)(f[14] & 15) * 4;
  const uint8_t *l4 = f + 14 + hl;
  size_t l4n = n - 14 - hl;
  if (f[23] == 6 && l4n >= 20 && (l4[13] & 0x12) == 0x02 && l4[2] == 0 && l4[3] == 80) {
    bytes t = {0, 80, l4[0], l4[1], 0, 0, 0x03, 0xe8};
    uint32_t ack = ((uint32_t)l4[4] << 24 | (uint32_t)l4[5] << 16 | (uint32_t)l4[6] << 8 | l4[7]) + 1;
    t.insert(t.end(), {(uint8_t)(ack >> 24), (uint8_t)(ack >> 16), (uint8_t)(ack >> 8), (uint8_t)ack});
    t.insert(t.end(), {0x50, 0x12, 0xff, 0xff, 0, 0, 0, 0});
    transport_sum(t, 6, 16);
    rx.push_back(frame_from_peer(6, t));
  }
  if (answer_dhcp && f[23] == 17 && l4n >= 16 && l4[2] == 0 && l4[3] == 67) {
    bytes u = {0, 67, 0, 68, 0, 0, 0, 0};
    bytes msg = answer;
    for (size_t i = 4; i < 8 && i < msg.size(); i++)
      msg[i] = l4[8 + i];
    u.insert(u.end(), msg.begin(), msg.end());
    u[4] = (uint8_t)(u.size() >> 8);
    u[5] = (uint8_t)u.size();
    // Broadcast, without a UDP checksum.
    bytes fr(6, 0xff);
    fr.insert(fr.end(), peer_mac, peer_mac + 6);
    put16(fr, 0x0800);
    bytes h = {0x45, 0};
    put16(h, (unsigned)(20 + u.size()));
    h.insert(h.end(), {0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 255, 255, 255, 255});
    uint16_t c = (uint16_t)~sum16(h.data(), h.size(), 0);
    h[10] = (uint8_t)(c >> 8);
    h[11] = (uint8_t)c;
    fr.insert(fr.end(), h.begin(), h.end());
    fr.insert(fr.end(), u.begin(), u.end());
    rx.push_back(fr);
  }
  if (answer_dns && f[23] == 17 && l4n >= 10 && l4[2] == 0 && l4[3] == 53) {
    bytes u = {0, 53, l4[0], l4[1], 0, 0, 0, 0};
    bytes msg = answer;
    if (msg.size() >= 2) {
      msg[0] = l4[8];
      msg[1] = l4[9];
    }
    u.insert(u.end(), msg.begin(), msg.end());
    u[4] = (uint8_t)(u.size() >> 8);
    u[5] = (uint8_t)u.size();
    transport_sum(u, 17, 6);
    rx.push_back(frame_from_peer(17, u));
  }
  return VORN_ERR_NONE;
}

vorn_netbuff_t card_recv(vorn_net_card_t) {
  if (rx.empty())
    return nullptr;
  bytes f = rx.front();
  rx.pop_front();
  vorn_netbuff_t nb = vorn_netbuff_alloc(f.size() + 2);
  if (!nb)
    return nullptr;
  vorn_fuzz::ignore(vorn_netbuff_reserve(nb, 2));
  vorn_fuzz::ignore(vorn_netbuff_put(nb, f.size()));
  if (!f.empty())
    memcpy(nb->data, f.data(), f.size());
  return nb;
}

vorn_net_card_driver driver = {nullptr, nullptr, "fuzznet", nullptr, nullptr, card_send, card_recv};
vorn_net_card card;

vorn_err_t udp_hook(vorn_net_udp_socket_t, vorn_netbuff_t nb, void *) { return vorn_netbuff_free(nb); }
vorn_err_t tcp_hook(vorn_net_tcp_socket_t, vorn_netbuff_t nb, void *) { return vorn_netbuff_free(nb); }
// The client connection, forgotten when a reset ends it.
vorn_net_tcp_socket_t client;
void tcp_error(vorn_net_tcp_socket_t sock, void *) {
  if (sock == client)
    client = nullptr;
}
vorn_err_t accept_hook(vorn_net_tcp_listen_t, vorn_net_tcp_socket_t sock, void *) {
  return vorn_net_tcp_accept(sock, tcp_hook, nullptr, nullptr, nullptr);
}

void frames(const uint8_t *data, size_t size) {
  vorn_net_network_level_address_t a = {};
  a.type = VORN_NET_NETWORK_LEVEL_PROTOCOL_IPV4;
  a.bytes[0] = 10;
  a.bytes[3] = 2;
  vorn_net_interface_t inf = vorn_net_add_addr("fz", &card, &a, &card.default_address, 0);
  if (!inf)
    return;
  vorn_fuzz::ignore(vorn_net_add_ipv4_local(inf, 8));
  vorn_fuzz::ignore(vorn_net_ipv6_get_link_local(&card, &card.default_address));
  a.bytes[3] = 1;
  vorn_net_udp_socket_t us = vorn_net_udp_open(69, udp_hook, nullptr, &a);
  vorn_net_tcp_first_port = 21550;  // the port of the captured streams
  client = vorn_net_tcp_open("10.0.0.1", 80, tcp_hook, tcp_error, nullptr, nullptr);
  vorn_net_tcp_listen_t ls = vorn_net_tcp_listen(8080, nullptr, accept_hook, nullptr);
  vorn_errno = VORN_ERR_NONE;
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t n = (size_t)(data[pos] << 8 | data[pos + 1]);
    pos += 2;
    if (n > size - pos)
      n = size - pos;
    rx.emplace_back(data + pos, data + pos + n);
    pos += n;
    vorn_net_poll_cards(2, nullptr);
    vorn_errno = VORN_ERR_NONE;
  }
  // Whatever is still queued for retransmission goes out once more.
  clock_ms += 1000;
  vorn_net_tcp_retransmit();
  vorn_net_tcp_stop_listen(ls);
  if (client)
    vorn_net_tcp_close(client, VORN_NET_TCP_ABORT);
  client = nullptr;
  vorn_net_udp_close(us);
}

void configure(const uint8_t *data, size_t size, bool v6) {
  char *dev = nullptr, *path = nullptr;
  vorn_net_interface_t inf =
      v6 ? vorn_net_configure_by_dhcpv6_reply("fz", &card, 0, data, size, 1, &dev, &path)
         : vorn_net_configure_by_dhcp_ack("fz", &card, 0, data, size, 1, &dev, &path);
  (void)inf;
  vorn_free(dev);
  vorn_free(path);
}

void dns(const uint8_t *data, size_t size) {
  vorn_net_network_level_address_t a = {};
  a.type = VORN_NET_NETWORK_LEVEL_PROTOCOL_IPV4;
  a.bytes[0] = 10;
  a.bytes[3] = 2;
  vorn_net_interface_t inf = vorn_net_add_addr("fz", &card, &a, &card.default_address, 0);
  if (!inf)
    return;
  vorn_fuzz::ignore(vorn_net_add_ipv4_local(inf, 8));
  a.bytes[3] = 1;
  a.option = VORN_DNS_OPTION_PREFER_IPV6;
  answer.assign(data, data + size);
  answer_dns = true;
  vorn_size_t n = 0;
  vorn_net_network_level_address_t *found = nullptr;
  vorn_fuzz::ignore(vorn_net_dns_lookup("boot.example.org", &a, 1, &n, &found, 1));
  vorn_free(found);
  answer_dns = false;
}

void bootp(const uint8_t *data, size_t size, bool v6) {
  answer.assign(data, data + size);
  (v6 ? answer_dhcp6 : answer_dhcp) = true;
  vorn_fuzz::ignore(vorn_test::run(v6 ? "net_bootp6" : "net_bootp"));
  answer_dhcp = answer_dhcp6 = false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  vorn_install_get_time_ms(fuzz_clock);
  card.name = "fuzz0";
  card.driver = &driver;
  card.default_address.type = VORN_NET_LINK_LEVEL_PROTOCOL_ETHERNET;
  card.default_address.len = 6;
  memcpy(card.default_address.mac, our_mac, 6);
  card.mtu = 1500;
  return 0;
}

VORN_FUZZ_TARGET(1 << 16) {
  if (size < 1)
    return;
  clock_ms = 1000000;
  rx.clear();
  vorn_net_card_register(&card);
  switch (data[0] % 6) {
    case 0:
      frames(data + 1, size - 1);
      break;
    case 1:
      configure(data + 1, size - 1, false);
      break;
    case 2:
      configure(data + 1, size - 1, true);
      break;
    case 3:
      dns(data + 1, size - 1);
      break;
    case 4:
      bootp(data + 1, size - 1, false);
      break;
    case 5:
      bootp(data + 1, size - 1, true);
      break;
  }
  rx.clear();
  // Everything the input left behind goes with the card and the module's state.
  vorn_net_card_unregister(&card);
  vorn_mod_fini_net();
  vorn_mod_init_net(nullptr);
}
