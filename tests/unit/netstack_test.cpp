// SPDX-License-Identifier: GPL-3.0-or-later
// The protocol stack of the network module, through a test card: frames the
// stack sends are captured, and a scripted peer on the other end of the wire
// answers ARP, DHCP, DNS and TCP the way real servers do. Damaged frames of
// every layer are fed in and must be dropped without harm.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"

#include "kern/kern.h"
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mod/net.h>

namespace {

using bytes = std::vector<uint8_t>;
using addr_t = vorn_net_network_level_address_t;
using hwaddr_t = vorn_net_link_level_address_t;

std::string printed;
void capture(const char *s) { printed += s; }

uint64_t clock_ms = 1000000;
uint64_t test_clock() { return ++clock_ms; }

const bytes our_mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const bytes peer_mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const bytes bcast_mac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const bytes our_ip = {10, 0, 0, 2};
const bytes peer_ip = {10, 0, 0, 1};

// ---- wire helpers of the test's own (independent of the stack's) ----

void put16(bytes &b, unsigned v) {
  b.push_back((uint8_t)(v >> 8));
  b.push_back((uint8_t)v);
}
void put32(bytes &b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xffff);
}
unsigned get16(const bytes &b, size_t off) { return (unsigned)(b.at(off) << 8 | b.at(off + 1)); }
uint32_t get32(const bytes &b, size_t off) { return (uint32_t)get16(b, off) << 16 | get16(b, off + 2); }
void append(bytes &b, const bytes &x) { b.insert(b.end(), x.begin(), x.end()); }

uint16_t checksum(const bytes &data, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < data.size(); i += 2)
    sum += (uint32_t)(data[i] << 8 | data[i + 1]);
  if (data.size() % 2)
    sum += (uint32_t)data.back() << 8;
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return (uint16_t)~sum;
}
uint16_t pseudo_checksum(const bytes &src, const bytes &dst, uint8_t proto, const bytes &seg) {
  bytes p;
  append(p, src);
  append(p, dst);
  if (src.size() == 16) {
    put32(p, (uint32_t)seg.size());
    put32(p, proto);
  } else {
    p.push_back(0);
    p.push_back(proto);
    put16(p, (unsigned)seg.size());
  }
  append(p, seg);
  return checksum(p);
}

bytes eth(const bytes &dst, const bytes &src, unsigned type, const bytes &payload) {
  bytes f = dst;
  append(f, src);
  put16(f, type);
  append(f, payload);
  return f;
}
bytes ip4(const bytes &src, const bytes &dst, uint8_t proto, const bytes &payload, unsigned id = 7,
          unsigned frags = 0) {
  bytes h = {0x45, 0};
  put16(h, (unsigned)(20 + payload.size()));
  put16(h, id);
  put16(h, frags);
  h.push_back(64);
  h.push_back(proto);
  put16(h, 0);
  append(h, src);
  append(h, dst);
  uint16_t c = checksum(h);
  h[10] = (uint8_t)(c >> 8);
  h[11] = (uint8_t)c;
  append(h, payload);
  return h;
}
bytes udp(const bytes &src, const bytes &dst, unsigned sport, unsigned dport, const bytes &payload) {
  bytes u;
  put16(u, sport);
  put16(u, dport);
  put16(u, (unsigned)(8 + payload.size()));
  put16(u, 0);
  append(u, payload);
  uint16_t c = pseudo_checksum(src, dst, 17, u);
  u[6] = (uint8_t)(c >> 8);
  u[7] = (uint8_t)c;
  return u;
}
bytes udp4_frame(const bytes &src, const bytes &dst, unsigned sport, unsigned dport,
                 const bytes &payload, const bytes &dst_mac = our_mac) {
  return eth(dst_mac, peer_mac, 0x0800, ip4(src, dst, 17, udp(src, dst, sport, dport, payload)));
}
constexpr unsigned FIN = 1, SYN = 2, RST = 4, PSH = 8, ACK = 16;
bytes tcp(const bytes &src, const bytes &dst, unsigned sport, unsigned dport, uint32_t seq,
          uint32_t ackn, unsigned flags, const bytes &payload, const bytes &options = {}) {
  bytes t;
  put16(t, sport);
  put16(t, dport);
  put32(t, seq);
  put32(t, ackn);
  put16(t, (unsigned)((20 + options.size()) / 4) << 12 | flags);
  put16(t, 65535);
  put16(t, 0);
  put16(t, 0);
  append(t, options);
  append(t, payload);
  uint16_t c = pseudo_checksum(src, dst, 6, t);
  t[16] = (uint8_t)(c >> 8);
  t[17] = (uint8_t)c;
  return t;
}
bytes tcp4_frame(unsigned sport, unsigned dport, uint32_t seq, uint32_t ackn, unsigned flags,
                 const bytes &payload, const bytes &options = {}) {
  return eth(our_mac, peer_mac, 0x0800,
             ip4(peer_ip, our_ip, 6, tcp(peer_ip, our_ip, sport, dport, seq, ackn, flags, payload,
                                         options)));
}
bytes text_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }

// A sent IPv4 frame taken apart.
struct ip_view {
  bool ok = false;
  unsigned proto = 0, id = 0, frags = 0;
  bytes src, dst, payload;
};
ip_view parse_ip4(const bytes &f) {
  ip_view v;
  if (f.size() < 34 || get16(f, 12) != 0x0800)
    return v;
  size_t hl = (size_t)(f[14] & 15) * 4;
  size_t total = get16(f, 16);
  if (f.size() < 14 + total)
    return v;
  EXPECT_EQ(checksum(bytes(f.begin() + 14, f.begin() + 14 + (long)hl)), 0) << "IP header checksum";
  v.ok = true;
  v.id = get16(f, 18);
  v.frags = get16(f, 20);
  v.proto = f[23];
  v.src.assign(f.begin() + 26, f.begin() + 30);
  v.dst.assign(f.begin() + 30, f.begin() + 34);
  v.payload.assign(f.begin() + 14 + (long)hl, f.begin() + 14 + (long)total);
  return v;
}

// ---- the test card and the peer behind it ----

std::deque<bytes> rx;     // frames the card will receive
std::vector<bytes> sent;  // frames the stack sent
std::function<void(const bytes &)> peer;  // sees every sent frame; may queue answers
bool peer_answers_arp = true;

vorn_err_t card_send(vorn_net_card_t, vorn_netbuff_t nb) {
  bytes f(nb->data, nb->tail);
  sent.push_back(f);
  if (peer_answers_arp && f.size() >= 42 && get16(f, 12) == 0x0806 && get16(f, 20) == 1 &&
      bytes(f.begin() + 38, f.begin() + 42) == peer_ip) {
    bytes arp = {0, 1, 8, 0, 6, 4, 0, 2};
    append(arp, peer_mac);
    append(arp, peer_ip);
    append(arp, bytes(f.begin() + 22, f.begin() + 28));
    append(arp, bytes(f.begin() + 28, f.begin() + 32));
    rx.push_back(eth(bytes(f.begin() + 6, f.begin() + 12), peer_mac, 0x0806, arp));
  }
  if (peer)
    peer(f);
  return VORN_ERR_NONE;
}
vorn_netbuff_t card_recv(vorn_net_card_t) {
  if (rx.empty())
    return nullptr;
  bytes f = rx.front();
  rx.pop_front();
  vorn_netbuff_t nb = vorn_netbuff_alloc(f.size() + 2);
  EXPECT_NE(nb, nullptr);
  EXPECT_EQ(vorn_netbuff_reserve(nb, 2), VORN_ERR_NONE);
  EXPECT_EQ(vorn_netbuff_put(nb, f.size()), VORN_ERR_NONE);
  if (!f.empty())
    memcpy(nb->data, f.data(), f.size());
  return nb;
}
vorn_net_card_driver driver = {nullptr, nullptr, "testnet", nullptr, nullptr, card_send, card_recv};
vorn_net_card card0;

hwaddr_t mac_of(const bytes &b) {
  hwaddr_t h = {};
  h.type = VORN_NET_LINK_LEVEL_PROTOCOL_ETHERNET;
  h.len = (uint8_t)b.size();
  std::copy(b.begin(), b.end(), h.mac);
  return h;
}
addr_t ip_of(const bytes &b) {
  addr_t a = {};
  a.type = b.size() == 4 ? VORN_NET_NETWORK_LEVEL_PROTOCOL_IPV4 : VORN_NET_NETWORK_LEVEL_PROTOCOL_IPV6;
  std::copy(b.begin(), b.end(), a.bytes);
  return a;
}
std::string var(const std::string &name) {
  const char *v = vorn_env_get(name.c_str());
  return v ? v : "<unset>";
}
void poll(unsigned ms = 5) { vorn_net_poll_cards(ms, nullptr); }

// Received datagrams of a UDP socket.
std::vector<bytes> udp_got;
vorn_err_t udp_hook(vorn_net_udp_socket_t, vorn_netbuff_t nb, void *) {
  udp_got.emplace_back(nb->data, nb->tail);
  return vorn_netbuff_free(nb);
}

// The local port of a socket: the source port of a datagram it sends.
unsigned local_port(vorn_net_udp_socket_t sock) {
  vorn_netbuff_t nb = vorn_netbuff_make_pkt(1);
  nb->data[0] = 'x';
  EXPECT_EQ(vorn_net_send_udp_packet(sock, nb), VORN_ERR_NONE);
  EXPECT_EQ(vorn_netbuff_free(nb), VORN_ERR_NONE);
  ip_view v = parse_ip4(sent.back());
  return v.ok ? get16(v.payload, 0) : 0;
}

class NetStackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn_test::boot();
    vorn_install_get_time_ms(test_clock);
    card0.name = "card0";
    card0.driver = &driver;
    card0.default_address = mac_of(our_mac);
    card0.mtu = 1500;
    vorn_net_card_register(&card0);
  }
  void SetUp() override {
    printed.clear();
    saved_xputs_ = vorn_xputs;
    vorn_xputs = capture;
    vorn_errno = VORN_ERR_NONE;
    rx.clear();
    sent.clear();
    peer = nullptr;
    peer_answers_arp = true;
    udp_got.clear();
    card0.mtu = 1500;
  }
  void TearDown() override {
    vorn_xputs = saved_xputs_;
    peer = nullptr;
    while (vorn_net_network_level_interfaces)
      vorn_net_del_addr(vorn_net_network_level_interfaces);
    while (vorn_net_routes)
      EXPECT_EQ(vorn_test::run((std::string("net_del_route ") + vorn_net_routes->name).c_str()),
                VORN_ERR_NONE);
    // The link-layer cache starts empty for the next test.
    if (card0.link_layer_table)
      memset(card0.link_layer_table, 0,
             sizeof(vorn_net_link_layer_entry) * VORN_NET_LINK_LAYER_TABLE_SIZE);
    vorn_env_unset("debug");
    vorn_errno = VORN_ERR_NONE;
  }
  // An interface 10.0.0.2/8 on the card.
  static void add_static() {
    ASSERT_EQ(vorn_test::run("net_add_addr eth0 card0 10.0.0.2"), VORN_ERR_NONE) << vorn_errmsg;
  }
  void (*saved_xputs_)(const char *) = nullptr;
};

// ---- bad input: every layer's length fields ----

TEST_F(NetStackTest, DamagedFramesAreDropped) {
  add_static();
  addr_t p = ip_of(peer_ip);
  vorn_net_udp_socket_t sock = vorn_net_udp_open(69, udp_hook, nullptr, &p);
  ASSERT_NE(sock, nullptr) << vorn_errmsg;
  unsigned port = local_port(sock);
  sent.clear();
  bytes good_udp = udp(peer_ip, our_ip, 69, port, text_bytes("hello"));
  bytes good_ip = ip4(peer_ip, our_ip, 17, good_udp);
  auto with = [](bytes b, size_t off, uint8_t v) {
    b.at(off) = v;
    return b;
  };
  auto cut = [](bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  struct tcase {
    const char *what;
    bytes frame;
  } cases[] = {
      {"empty frame", {}},
      {"half an Ethernet header", bytes(our_mac.begin(), our_mac.end())},
      {"VLAN tag cut", cut(eth(our_mac, peer_mac, 0x8100, {}), 15)},
      {"802.3 frame without SNAP", eth(our_mac, peer_mac, 40, bytes(40, 0x42))},
      {"802.3 SNAP cut", eth(our_mac, peer_mac, 40, {0xaa, 0xaa, 3, 0})},
      {"ARP cut", cut(eth(bcast_mac, peer_mac, 0x0806, bytes(28, 0)), 14 + 20)},
      {"ARP with long addresses", eth(bcast_mac, peer_mac, 0x0806,
                                      {0, 1, 8, 0, 200, 4, 0, 1, 1, 2, 3})},
      {"IP version 5", eth(our_mac, peer_mac, 0x0800, with(good_ip, 0, 0x55))},
      {"IP header length 4 words", eth(our_mac, peer_mac, 0x0800, with(good_ip, 0, 0x44))},
      {"IP header length past the packet", eth(our_mac, peer_mac, 0x0800, with(good_ip, 0, 0x4f))},
      {"IP total length past the frame", eth(our_mac, peer_mac, 0x0800, with(good_ip, 2, 0x7f))},
      {"IP total length below the header", eth(our_mac, peer_mac, 0x0800, with(good_ip, 3, 4))},
      {"IP header checksum wrong", eth(our_mac, peer_mac, 0x0800, with(good_ip, 10, 0))},
      {"IP cut to 10 bytes", eth(our_mac, peer_mac, 0x0800, cut(good_ip, 10))},
      {"UDP length past the datagram",
       eth(our_mac, peer_mac, 0x0800, ip4(peer_ip, our_ip, 17, with(good_udp, 5, 200)))},
      {"UDP length below its header",
       eth(our_mac, peer_mac, 0x0800, ip4(peer_ip, our_ip, 17, with(good_udp, 5, 3)))},
      {"UDP checksum wrong",
       eth(our_mac, peer_mac, 0x0800, ip4(peer_ip, our_ip, 17, with(good_udp, 7, good_udp[7] ^ 1)))},
      {"UDP cut to 6 bytes", eth(our_mac, peer_mac, 0x0800, ip4(peer_ip, our_ip, 17, cut(good_udp, 6)))},
      {"TCP data offset 2 words",
       eth(our_mac, peer_mac, 0x0800,
           ip4(peer_ip, our_ip, 6, with(tcp(peer_ip, our_ip, 80, 21550, 1, 1, ACK, {}), 12, 0x20)))},
      {"TCP data offset past the segment",
       eth(our_mac, peer_mac, 0x0800,
           ip4(peer_ip, our_ip, 6, with(tcp(peer_ip, our_ip, 80, 21550, 1, 1, ACK, {}), 12, 0xf0)))},
      {"TCP cut to 12 bytes",
       eth(our_mac, peer_mac, 0x0800, ip4(peer_ip, our_ip, 6, cut(tcp(peer_ip, our_ip, 80, 1, 1, 1, ACK, {}), 12)))},
      {"ICMP cut to 2 bytes", eth(our_mac, peer_mac, 0x0800, ip4(peer_ip, our_ip, 1, {8, 0}))},
      {"ICMP echo with a wrong checksum",
       eth(our_mac, peer_mac, 0x0800, ip4(peer_ip, our_ip, 1, {8, 0, 0, 0, 0, 1, 0, 1}))},
      {"IPv6 cut to 30 bytes", eth(our_mac, peer_mac, 0x86dd, bytes(30, 0x60))},
      {"IPv6 payload length past the frame",
       eth(our_mac, peer_mac, 0x86dd, [] {
         bytes b(40, 0);
         b[0] = 0x60;
         b[4] = 0x10;
         b[6] = 58;
         b[7] = 255;
         return b;
       }())},
      {"fragment past 64 KiB",
       eth(our_mac, peer_mac, 0x0800, ip4(peer_ip, our_ip, 17, bytes(16, 1), 9, 0x2000 | 8190))},
      {"DHCP reply cut inside its header",
       udp4_frame(peer_ip, {255, 255, 255, 255}, 67, 68, bytes(100, 2), bcast_mac)},
      {"DHCPv6 message of 2 bytes",
       eth(our_mac, peer_mac, 0x86dd, [] {
         bytes src(16, 0), dst(16, 0);
         src[0] = dst[0] = 0xfe;
         src[1] = dst[1] = 0x80;
         src[15] = 1;
         dst[15] = 2;
         bytes u = udp(src, dst, 547, 546, {7, 0});
         bytes h = {0x60, 0, 0, 0};
         put16(h, (unsigned)u.size());
         h.push_back(17);
         h.push_back(255);
         append(h, src);
         append(h, dst);
         append(h, u);
         return h;
       }())},
  };
  for (const tcase &c : cases) {
    rx.push_back(c.frame);
    poll();
    vorn_errno = VORN_ERR_NONE;
    EXPECT_TRUE(udp_got.empty()) << c.what;
    udp_got.clear();
  }
  // Nothing of it was answered, and the good datagram still arrives.
  EXPECT_TRUE(sent.empty());
  rx.push_back(eth(our_mac, peer_mac, 0x0800, good_ip));
  poll();
  ASSERT_EQ(udp_got.size(), 1u);
  EXPECT_EQ(udp_got[0], text_bytes("hello"));
  vorn_net_udp_close(sock);
}

// ---- ARP and ICMP ----

TEST_F(NetStackTest, ArpRequestsAreAnsweredAndResolved) {
  add_static();
  bytes req = {0, 1, 8, 0, 6, 4, 0, 1};
  append(req, peer_mac);
  append(req, peer_ip);
  append(req, bytes(6, 0));
  append(req, our_ip);
  rx.push_back(eth(bcast_mac, peer_mac, 0x0806, req));
  poll();
  ASSERT_EQ(sent.size(), 1u);
  const bytes &r = sent[0];
  EXPECT_EQ(bytes(r.begin(), r.begin() + 6), peer_mac);
  EXPECT_EQ(get16(r, 12), 0x0806u);
  EXPECT_EQ(get16(r, 20), 2u);  // reply
  EXPECT_EQ(bytes(r.begin() + 22, r.begin() + 28), our_mac);
  EXPECT_EQ(bytes(r.begin() + 28, r.begin() + 32), our_ip);
  EXPECT_EQ(bytes(r.begin() + 32, r.begin() + 38), peer_mac);
  // The requester was cached on the way.
  addr_t p = ip_of(peer_ip);
  EXPECT_TRUE(vorn_net_link_layer_resolve_check(vorn_net_network_level_interfaces, &p));

  // An address that never answers: 40 requests, then the resolver gives up.
  sent.clear();
  addr_t silent = ip_of({10, 0, 0, 99});
  hwaddr_t hw;
  EXPECT_EQ(vorn_net_link_layer_resolve(vorn_net_network_level_interfaces, &silent, &hw),
            VORN_ERR_TIMEOUT);
  EXPECT_EQ(sent.size(), 41u);
}

TEST_F(NetStackTest, PingIsAnswered) {
  add_static();
  bytes echo = {8, 0, 0, 0, 0x12, 0x34, 0, 7};
  append(echo, text_bytes("ping data"));
  uint16_t c = checksum(echo);
  echo[2] = (uint8_t)(c >> 8);
  echo[3] = (uint8_t)c;
  rx.push_back(eth(our_mac, peer_mac, 0x0800, ip4(peer_ip, our_ip, 1, echo)));
  poll(2000);
  // The peer's address was asked for first (and answered), then the reply.
  ASSERT_FALSE(sent.empty());
  ip_view v = parse_ip4(sent.back());
  ASSERT_TRUE(v.ok);
  EXPECT_EQ(v.proto, 1u);
  EXPECT_EQ(v.dst, peer_ip);
  ASSERT_EQ(v.payload.size(), echo.size());
  EXPECT_EQ(v.payload[0], 0);  // echo reply
  EXPECT_EQ(checksum(v.payload), 0);
  EXPECT_EQ(bytes(v.payload.begin() + 4, v.payload.end()), bytes(echo.begin() + 4, echo.end()));
}

// ---- IPv4 fragments ----

TEST_F(NetStackTest, LargeDatagramsLeaveAsFragments) {
  add_static();
  addr_t p = ip_of(peer_ip);
  hwaddr_t hw = mac_of(peer_mac);
  vorn_net_link_layer_add_address(&card0, &p, &hw, 1);
  vorn_netbuff_t nb = vorn_netbuff_alloc(3000 + 256);
  ASSERT_EQ(vorn_netbuff_reserve(nb, 128), VORN_ERR_NONE);
  ASSERT_EQ(vorn_netbuff_put(nb, 3000), VORN_ERR_NONE);
  for (int i = 0; i < 3000; i++)
    nb->data[i] = (uint8_t)(i * 7);
  ASSERT_EQ(vorn_net_send_ip_packet(vorn_net_network_level_interfaces, &p, &hw, nb, VORN_NET_IP_UDP),
            VORN_ERR_NONE);
  ASSERT_EQ(sent.size(), 3u);
  size_t sizes[] = {1480, 1480, 40};
  unsigned offsets[] = {0, 185, 370};
  bytes whole;
  for (int i = 0; i < 3; i++) {
    ip_view v = parse_ip4(sent[i]);
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(v.payload.size(), sizes[i]);
    EXPECT_EQ(v.frags & 0x1fff, offsets[i]);
    EXPECT_EQ((v.frags & 0x2000) != 0, i < 2);
    EXPECT_EQ(v.id, parse_ip4(sent[0]).id);
    append(whole, v.payload);
  }
  EXPECT_EQ(whole, bytes(nb->data, nb->tail));
  // The caller's buffer is as it was.
  EXPECT_EQ(nb->tail - nb->data, 3000);
  ASSERT_EQ(vorn_netbuff_free(nb), VORN_ERR_NONE);
}

TEST_F(NetStackTest, FragmentsArrivingLastFirstAreReassembled) {
  add_static();
  addr_t p = ip_of(peer_ip);
  vorn_net_udp_socket_t sock = vorn_net_udp_open(69, udp_hook, nullptr, &p);
  ASSERT_NE(sock, nullptr) << vorn_errmsg;
  bytes payload(2500);
  for (size_t i = 0; i < payload.size(); i++)
    payload[i] = (uint8_t)(i * 13 + 1);
  bytes dgram = udp(peer_ip, our_ip, 69, local_port(sock), payload);
  auto frag = [&](size_t off, size_t len, bool more, unsigned id) {
    return eth(our_mac, peer_mac, 0x0800,
               ip4(peer_ip, our_ip, 17, bytes(dgram.begin() + (long)off, dgram.begin() + (long)(off + len)),
                   id, (unsigned)(off / 8) | (more ? 0x2000 : 0)));
  };
  // Last, then a duplicate of the middle, then the first: complete.
  rx.push_back(frag(2000, dgram.size() - 2000, false, 21));
  rx.push_back(frag(1000, 1000, true, 21));
  rx.push_back(frag(1000, 1000, true, 21));
  poll();
  EXPECT_TRUE(udp_got.empty());
  rx.push_back(frag(0, 1000, true, 21));
  poll();
  ASSERT_EQ(udp_got.size(), 1u);
  EXPECT_EQ(udp_got[0], payload);

  // A reassembly idle for more than 90 seconds is forgotten.
  udp_got.clear();
  rx.push_back(frag(0, 1000, true, 22));
  poll();
  clock_ms += 91000;
  rx.push_back(frag(1000, dgram.size() - 1000, false, 22));
  poll();
  EXPECT_TRUE(udp_got.empty());
  vorn_net_udp_close(sock);
}

// ---- UDP ----

TEST_F(NetStackTest, UdpAnswersFromAnotherPortAreAccepted) {
  add_static();
  addr_t p = ip_of(peer_ip);
  vorn_net_udp_socket_t sock = vorn_net_udp_open(69, udp_hook, nullptr, &p);
  ASSERT_NE(sock, nullptr) << vorn_errmsg;
  sent.clear();
  vorn_netbuff_t nb = vorn_netbuff_make_pkt(4);
  memcpy(nb->data, "ping", 4);
  ASSERT_EQ(vorn_net_send_udp_packet(sock, nb), VORN_ERR_NONE);
  ASSERT_EQ(vorn_netbuff_free(nb), VORN_ERR_NONE);
  ASSERT_EQ(sent.size(), 1u);
  ip_view v = parse_ip4(sent[0]);
  ASSERT_TRUE(v.ok);
  EXPECT_EQ(v.proto, 17u);
  unsigned sport = get16(v.payload, 0);
  EXPECT_EQ(get16(v.payload, 2), 69u);
  EXPECT_EQ(pseudo_checksum(our_ip, peer_ip, 17, v.payload), 0);
  EXPECT_EQ(bytes(v.payload.begin() + 8, v.payload.end()), text_bytes("ping"));

  // The first answer fixes the peer's port; later ones must come from it.
  rx.push_back(udp4_frame(peer_ip, our_ip, 3333, sport, text_bytes("one")));
  rx.push_back(udp4_frame(peer_ip, our_ip, 4444, sport, text_bytes("other port")));
  rx.push_back(udp4_frame({10, 0, 0, 9}, our_ip, 3333, sport, text_bytes("other host")));
  rx.push_back(udp4_frame(peer_ip, our_ip, 3333, sport, text_bytes("two")));
  poll();
  ASSERT_EQ(udp_got.size(), 2u);
  EXPECT_EQ(udp_got[0], text_bytes("one"));
  EXPECT_EQ(udp_got[1], text_bytes("two"));
  vorn_net_udp_close(sock);
}

// ---- TCP ----

struct tcp_peer {
  uint32_t iss = 5000;     // the peer's first sequence number
  uint32_t client_isn = 0;
  unsigned client_port = 0;
  bool refuse = false;
  std::vector<bytes> segments;  // every TCP segment the stack sent
};
tcp_peer tp;
std::string tcp_data;
int fin_calls, error_calls;
vorn_err_t tcp_recv(vorn_net_tcp_socket_t, vorn_netbuff_t nb, void *) {
  tcp_data.append((const char *)nb->data, (size_t)(nb->tail - nb->data));
  return vorn_netbuff_free(nb);
}
void tcp_error(vorn_net_tcp_socket_t, void *) { error_calls++; }
void tcp_fin(vorn_net_tcp_socket_t, void *) { fin_calls++; }

void tcp_peer_fn(const bytes &f) {
  ip_view v = parse_ip4(f);
  if (!v.ok || v.proto != 6)
    return;
  EXPECT_EQ(pseudo_checksum(our_ip, peer_ip, 6, v.payload), 0) << "TCP checksum";
  tp.segments.push_back(v.payload);
  unsigned flags = get16(v.payload, 12) & 0x3f;
  if (flags & SYN) {
    tp.client_port = get16(v.payload, 0);
    tp.client_isn = get32(v.payload, 4);
    unsigned port = get16(v.payload, 2);
    if (tp.refuse)
      rx.push_back(tcp4_frame(port, tp.client_port, 0, tp.client_isn + 1, RST | ACK, {}));
    else
      rx.push_back(tcp4_frame(port, tp.client_port, tp.iss, tp.client_isn + 1, SYN | ACK, {},
                              {3, 3, 7, 0}));
  }
}
uint32_t last_ack() {
  for (auto it = tp.segments.rbegin(); it != tp.segments.rend(); ++it)
    if (get16(*it, 12) & ACK)
      return get32(*it, 8);
  return 0;
}

TEST_F(NetStackTest, TcpDeliversInOrderAcrossLossAndReordering) {
  add_static();
  tp = tcp_peer{};
  tcp_data.clear();
  fin_calls = error_calls = 0;
  peer = tcp_peer_fn;
  vorn_net_tcp_socket_t s = vorn_net_tcp_open("10.0.0.1", 80, tcp_recv, tcp_error, tcp_fin, nullptr);
  ASSERT_NE(s, nullptr) << vorn_errmsg;
  // The SYN carried the window scale option; the handshake was acknowledged.
  ASSERT_GE(tp.segments.size(), 2u);
  const bytes &syn = tp.segments[0];
  EXPECT_EQ(get16(syn, 12) >> 12, 6u);
  EXPECT_EQ(bytes(syn.begin() + 20, syn.begin() + 24), bytes({3, 3, 5, 0}));
  EXPECT_EQ(last_ack(), tp.iss + 1);

  // The request goes out with PSH and stays queued until acknowledged.
  vorn_netbuff_t req = vorn_netbuff_alloc(VORN_NET_TCP_HEADROOM + 16);
  ASSERT_EQ(vorn_netbuff_reserve(req, VORN_NET_TCP_HEADROOM), VORN_ERR_NONE);
  ASSERT_EQ(vorn_netbuff_put(req, 3), VORN_ERR_NONE);
  memcpy(req->data, "GET", 3);
  ASSERT_EQ(vorn_net_send_tcp_packet(s, req, 1), VORN_ERR_NONE);
  const bytes &r = tp.segments.back();
  EXPECT_EQ(get16(r, 12) & (PSH | ACK), PSH | ACK);
  EXPECT_EQ(get32(r, 4), tp.client_isn + 1);
  EXPECT_EQ(bytes(r.begin() + 20, r.end()), text_bytes("GET"));
  size_t before = tp.segments.size();
  clock_ms += 500;
  vorn_net_tcp_retransmit();
  EXPECT_EQ(tp.segments.size(), before + 1) << "unacknowledged data is sent again";

  uint32_t seq = tp.iss + 1;
  uint32_t ackn = tp.client_isn + 4;
  // Segment 2 arrives before segment 1: queued, and a duplicate ACK says
  // where the gap is.
  rx.push_back(tcp4_frame(80, tp.client_port, seq + 5, ackn, ACK, text_bytes("world")));
  poll();
  EXPECT_EQ(tcp_data, "");
  EXPECT_EQ(last_ack(), seq);
  // Segment 1, then a duplicate of it, and a retransmission that overlaps
  // what was delivered.
  rx.push_back(tcp4_frame(80, tp.client_port, seq, ackn, ACK, text_bytes("hello")));
  rx.push_back(tcp4_frame(80, tp.client_port, seq, ackn, ACK, text_bytes("hello")));
  rx.push_back(tcp4_frame(80, tp.client_port, seq + 5, ackn, ACK, text_bytes("world!!")));
  poll();
  EXPECT_EQ(tcp_data, "helloworld!!");
  EXPECT_EQ(last_ack(), seq + 12);
  // Our data was acknowledged: nothing more is resent.
  before = tp.segments.size();
  clock_ms += 500;
  vorn_net_tcp_retransmit();
  EXPECT_EQ(tp.segments.size(), before);

  // A reset with a sequence far outside the window is not believed.
  rx.push_back(tcp4_frame(80, tp.client_port, seq + 5000000, 0, RST, {}));
  poll();
  EXPECT_EQ(error_calls, 0);

  // The peer closes: FIN counted, fin hook called; ours follows.
  rx.push_back(tcp4_frame(80, tp.client_port, seq + 12, ackn, FIN | ACK, {}));
  poll();
  EXPECT_EQ(fin_calls, 1);
  EXPECT_EQ(last_ack(), seq + 13);
  vorn_net_tcp_close(s, VORN_NET_TCP_DISCARD);
  const bytes &fin = tp.segments.back();
  EXPECT_EQ(get16(fin, 12) & (FIN | ACK), FIN | ACK);
  rx.push_back(tcp4_frame(80, tp.client_port, seq + 13, ackn + 1, ACK, {}));
  poll();
  vorn_net_tcp_retransmit();  // the finished connection is released here
  EXPECT_EQ(error_calls, 0);
}

TEST_F(NetStackTest, TcpConnectionRefused) {
  add_static();
  tp = tcp_peer{};
  tp.refuse = true;
  peer = tcp_peer_fn;
  vorn_net_tcp_socket_t s = vorn_net_tcp_open("10.0.0.1", 81, tcp_recv, tcp_error, tcp_fin, nullptr);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(vorn_errno, VORN_ERR_NET_PORT_CLOSED);
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "connection refused")) << vorn_errmsg;
}

// ---- DHCP ----

struct dhcp_server {
  bool plain_bootp = false;  // answer without DHCP message types
  int xid_offset = 0;        // answer with another transaction identifier
  bool nak_first = false;
  int discovers = 0, requests = 0;
  bytes extra_options;
};
dhcp_server ds;

bytes dhcp_reply(uint32_t xid, int type, const bytes &options) {
  bytes b(236, 0);
  b[0] = 2;
  b[1] = 1;
  b[2] = 6;
  b[4] = (uint8_t)(xid >> 24);
  b[5] = (uint8_t)(xid >> 16);
  b[6] = (uint8_t)(xid >> 8);
  b[7] = (uint8_t)xid;
  std::copy(our_ip.begin(), our_ip.end(), b.begin() + 16);   // yiaddr
  std::copy(peer_ip.begin(), peer_ip.end(), b.begin() + 20); // siaddr
  std::copy(our_mac.begin(), our_mac.end(), b.begin() + 28);
  std::string file = "/boot/vorn/x86_64-efi/core.efi";
  std::copy(file.begin(), file.end(), b.begin() + 108);
  append(b, {99, 130, 83, 99});
  if (type > 0)
    append(b, {53, 1, (uint8_t)type});
  append(b, {54, 4, 10, 0, 0, 1, 1, 4, 255, 255, 255, 0, 3, 4, 10, 0, 0, 254, 6, 4, 10, 0, 0, 53,
             51, 4, 0, 1, 0x51, 0x80, 12, 4, 'h', 'o', 's', 't'});
  append(b, options);
  b.push_back(255);
  return b;
}

void dhcp_peer_fn(const bytes &f) {
  ip_view v = parse_ip4(f);
  if (!v.ok || v.proto != 17 || get16(v.payload, 2) != 67)
    return;
  EXPECT_EQ(bytes(f.begin(), f.begin() + 6), bcast_mac);
  EXPECT_EQ(v.src, bytes(4, 0));
  bytes msg(v.payload.begin() + 8, v.payload.end());
  EXPECT_EQ(msg.size(), 300u);
  uint32_t xid = get32(msg, 4) + (uint32_t)ds.xid_offset;
  int type = msg.at(242);
  bytes reply;
  if (ds.plain_bootp) {
    reply = dhcp_reply(xid, 0, ds.extra_options);
  } else if (type == 1) {
    ds.discovers++;
    reply = dhcp_reply(xid, 2, {});
  } else if (type == 3) {
    ds.requests++;
    // The request names the server and the offered address.
    bytes server_id = {54, 4, 10, 0, 0, 1};
    EXPECT_NE(std::search(msg.begin(), msg.end(), server_id.begin(), server_id.end()), msg.end());
    reply = dhcp_reply(xid, ds.nak_first && ds.requests == 1 ? 6 : 5, ds.extra_options);
  }
  rx.push_back(udp4_frame(peer_ip, {255, 255, 255, 255}, 67, 68, reply, bcast_mac));
}

TEST_F(NetStackTest, DhcpConfiguresTheInterface) {
  ds = dhcp_server{};
  ds.nak_first = true;  // a NAK restarts with a DISCOVER
  peer = dhcp_peer_fn;
  ASSERT_EQ(vorn_test::run("net_bootp"), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_EQ(ds.discovers, 2);
  EXPECT_EQ(ds.requests, 2);
  EXPECT_EQ(var("net_card0_dhcp_ip"), "10.0.0.2");
  EXPECT_EQ(var("net_card0_dhcp_mac"), "52:54:00:12:34:56");
  EXPECT_EQ(var("net_card0_dhcp_next_server"), "10.0.0.1");
  EXPECT_EQ(var("net_card0_dhcp_boot_file"), "/boot/vorn/x86_64-efi/core.efi");
  EXPECT_EQ(var("net_card0_dhcp_hostname"), "host");
  printed.clear();
  ASSERT_EQ(vorn_test::run("net_ls_routes"), VORN_ERR_NONE);
  EXPECT_NE(printed.find("card0:dhcp:local 10.0.0.0/24 card0:dhcp\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("card0:dhcp:default 0.0.0.0/0 gw 10.0.0.254\n"), std::string::npos)
      << printed;
  printed.clear();
  ASSERT_EQ(vorn_test::run("net_ls_dns"), VORN_ERR_NONE);
  EXPECT_EQ(printed, "10.0.0.53 (prefer ipv4)\n");
  ASSERT_EQ(vorn_test::run("net_get_dhcp_option lease card0:dhcp 51 number"), VORN_ERR_NONE);
  EXPECT_EQ(var("lease"), "86400");
  printed.clear();
  ASSERT_EQ(vorn_test::run("net_get_dhcp_option - card0:dhcp 12 hex"), VORN_ERR_NONE);
  EXPECT_EQ(printed, "686f7374\n");
  EXPECT_EQ(vorn_test::run("net_get_dhcp_option - card0:dhcp 99 string"), VORN_ERR_IO);
  EXPECT_EQ(vorn_test::run("net_get_dhcp_option - card0:dhcp 255 string"), VORN_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vorn_test::run("net_del_dns 10.0.0.53"), VORN_ERR_NONE);
  // The temporary interface is gone.
  printed.clear();
  ASSERT_EQ(vorn_test::run("net_ls_addr"), VORN_ERR_NONE);
  EXPECT_EQ(printed, "card0:dhcp 52:54:00:12:34:56 10.0.0.2\n");
}

TEST_F(NetStackTest, PlainBootpReplyConfiguresTheInterface) {
  ds = dhcp_server{};
  ds.plain_bootp = true;
  peer = dhcp_peer_fn;
  ASSERT_EQ(vorn_test::run("net_bootp card0"), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_EQ(var("net_card0_dhcp_ip"), "10.0.0.2");
  EXPECT_EQ(vorn_test::run("net_del_dns 10.0.0.53"), VORN_ERR_NONE);
}

// A reply to another transaction (another client's, or a forgery) must not
// configure the interface.
TEST_F(NetStackTest, DhcpReplyWithAnotherTransactionIsIgnored) {
  ds = dhcp_server{};
  ds.plain_bootp = true;
  ds.xid_offset = 1;
  peer = dhcp_peer_fn;
  EXPECT_EQ(vorn_test::run("net_bootp"), VORN_ERR_FILE_NOT_FOUND);
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "couldn't autoconfigure card0")) << vorn_errmsg;
  EXPECT_EQ(vorn_net_network_level_interfaces, nullptr);
  EXPECT_EQ(vorn_test::run("net_bootp nosuchcard"), VORN_ERR_NET_NO_CARD);
}

TEST_F(NetStackTest, OverloadedOptionsAreFoundInFileAndServerFields) {
  bytes b = dhcp_reply(1, 5, {52, 1, 3});
  // File field: the boot file option; server-name field: the TFTP server.
  std::fill(b.begin() + 44, b.begin() + 236, 0);
  bytes file_opts = {67, 5, '/', 'a', '/', 'b', 'c', 255};
  bytes sname_opts = {66, 4, 'b', 'o', 'o', 't', 255};
  std::copy(file_opts.begin(), file_opts.end(), b.begin() + 108);
  std::copy(sname_opts.begin(), sname_opts.end(), b.begin() + 44);
  char *dev = nullptr, *path = nullptr;
  vorn_net_interface_t inf = vorn_net_configure_by_dhcp_ack("card0", &card0, 0, b.data(), b.size(),
                                                            1, &dev, &path);
  ASSERT_NE(inf, nullptr) << vorn_errmsg;
  EXPECT_STREQ(dev, "tftp,10.0.0.1");
  EXPECT_STREQ(path, "/a");
  EXPECT_EQ(var("net_card0_boot_file"), "/a/bc");
  EXPECT_EQ(var("net_card0_dhcp_server_name"), "boot");
  EXPECT_EQ(var("net_default_server"), "10.0.0.1");
  EXPECT_EQ(var("net_default_interface"), "card0");
  vorn_free(dev);
  vorn_free(path);
  // A packet shorter than its fixed header is refused.
  EXPECT_EQ(vorn_net_configure_by_dhcp_ack("x", &card0, 0, b.data(), 100, 0, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(vorn_test::run("net_del_dns 10.0.0.53"), VORN_ERR_NONE);
}

// ---- DNS ----

struct dns_record {
  std::string name;
  unsigned type;
  bytes data;  // for CNAME: the target name, encoded
  uint32_t ttl;
};
std::map<std::string, std::vector<dns_record>> zone;
int dns_queries;
bool dns_wrong_question, dns_loop;

bytes encode_name(const std::string &n) {
  bytes b;
  size_t start = 0;
  while (start < n.size()) {
    size_t dot = n.find('.', start);
    if (dot == std::string::npos)
      dot = n.size();
    b.push_back((uint8_t)(dot - start));
    append(b, text_bytes(n.substr(start, dot - start)));
    start = dot + 1;
  }
  b.push_back(0);
  return b;
}

void dns_peer_fn(const bytes &f) {
  ip_view v = parse_ip4(f);
  if (!v.ok || v.proto != 17 || get16(v.payload, 2) != 53)
    return;
  dns_queries++;
  bytes q(v.payload.begin() + 8, v.payload.end());
  unsigned sport = get16(v.payload, 0);
  // The question: its name and type.
  std::string name;
  size_t p = 12;
  while (q.at(p)) {
    if (!name.empty())
      name += ".";
    name += std::string(q.begin() + (long)p + 1, q.begin() + (long)p + 1 + q[p]);
    p += 1 + q[p];
  }
  unsigned qtype = get16(q, p + 1);
  bytes r;
  put16(r, get16(q, 0));
  put16(r, 0x8180);
  put16(r, 1);
  std::vector<dns_record> answers;
  for (const dns_record &rec : zone[name])
    if (rec.type == qtype || rec.type == 5)
      answers.push_back(rec);
  for (const dns_record &rec : answers)
    if (rec.type == 5)
      for (const dns_record &t : zone[std::string(rec.data.begin(), rec.data.end())])
        if (t.type == qtype)
          answers.push_back(t);
  put16(r, dns_loop ? 1 : (unsigned)answers.size());
  put16(r, 0);
  put16(r, 0);
  append(r, dns_wrong_question ? encode_name("other.example") : encode_name(name));
  put16(r, qtype);
  put16(r, 1);
  if (dns_loop) {
    // An answer whose name is a compression pointer to itself.
    size_t at = r.size();
    r.push_back((uint8_t)(0xc0 | at >> 8));
    r.push_back((uint8_t)at);
    append(r, {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4});
  }
  for (const dns_record &rec : answers) {
    append(r, encode_name(rec.name));
    put16(r, rec.type);
    put16(r, 1);
    put32(r, rec.ttl);
    bytes data = rec.type == 5 ? encode_name(std::string(rec.data.begin(), rec.data.end())) : rec.data;
    put16(r, (unsigned)data.size());
    append(r, data);
  }
  rx.push_back(udp4_frame(v.dst, our_ip, 53, sport, r));
}

std::vector<std::string> lookup(const char *name, vorn_err_t *err, int cache = 1) {
  vorn_size_t n = 0;
  addr_t *a = nullptr;
  *err = vorn_net_dns_lookup(name, nullptr, 0, &n, &a, cache);
  std::vector<std::string> out;
  for (vorn_size_t i = 0; i < n; i++) {
    char buf[VORN_NET_MAX_STR_ADDR_LEN];
    vorn_net_addr_to_str(&a[i], buf);
    out.push_back(buf);
  }
  vorn_free(a);
  return out;
}

TEST_F(NetStackTest, DnsFollowsCnamesAndCaches) {
  add_static();
  zone.clear();
  dns_queries = 0;
  dns_wrong_question = dns_loop = false;
  zone["boot.example"] = {{"boot.example", 5, text_bytes("srv.example"), 300}};
  zone["srv.example"] = {{"srv.example", 1, {10, 0, 0, 7}, 60}};
  peer = dns_peer_fn;
  vorn_err_t err;
  EXPECT_EQ(lookup("boot.example", &err), std::vector<std::string>()) << "no server yet";
  EXPECT_EQ(err, VORN_ERR_BAD_ARGUMENT);
  ASSERT_EQ(vorn_test::run("net_add_dns 10.0.0.1 --only-ipv4"), VORN_ERR_NONE) << vorn_errmsg;
  printed.clear();
  ASSERT_EQ(vorn_test::run("net_ls_dns"), VORN_ERR_NONE);
  EXPECT_EQ(printed, "10.0.0.1 (only ipv4)\n");

  EXPECT_EQ(lookup("boot.example", &err), std::vector<std::string>({"10.0.0.7"}));
  EXPECT_EQ(err, VORN_ERR_NONE) << vorn_errmsg;
  int asked = dns_queries;
  // From the cache, until the smallest TTL (60 s) has passed.
  EXPECT_EQ(lookup("boot.example", &err), std::vector<std::string>({"10.0.0.7"}));
  EXPECT_EQ(dns_queries, asked);
  clock_ms += 61000;
  EXPECT_EQ(lookup("boot.example", &err), std::vector<std::string>({"10.0.0.7"}));
  EXPECT_GT(dns_queries, asked);

  // Names resolve wherever addresses are taken.
  addr_t a;
  ASSERT_EQ(vorn_net_resolve_address("srv.example", &a), VORN_ERR_NONE);
  printed.clear();
  ASSERT_EQ(vorn_test::run("net_nslookup srv.example 10.0.0.1"), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_EQ(printed, "10.0.0.7\n");

  EXPECT_TRUE(lookup("missing.example", &err, 0).empty());
  EXPECT_EQ(err, VORN_ERR_NET_NO_DOMAIN);
  EXPECT_TRUE(lookup(std::string(64, 'a').append(".example").c_str(), &err, 0).empty());
  EXPECT_EQ(err, VORN_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, ":domain name component is too long"))
      << vorn_errmsg;
  ASSERT_EQ(vorn_test::run("net_del_dns 10.0.0.1"), VORN_ERR_NONE);
}

TEST_F(NetStackTest, DnsAnswersToAnotherQuestionOrWithLoopsAreRejected) {
  add_static();
  zone.clear();
  zone["srv.example"] = {{"srv.example", 1, {10, 0, 0, 7}, 60}};
  peer = dns_peer_fn;
  ASSERT_EQ(vorn_test::run("net_add_dns 10.0.0.1 --only-ipv4"), VORN_ERR_NONE);
  vorn_err_t err;
  dns_wrong_question = true;
  dns_loop = false;
  EXPECT_TRUE(lookup("srv.example", &err, 0).empty());
  EXPECT_EQ(err, VORN_ERR_NET_NO_DOMAIN);
  dns_wrong_question = false;
  dns_loop = true;
  EXPECT_TRUE(lookup("srv.example", &err, 0).empty());
  EXPECT_EQ(err, VORN_ERR_NET_NO_DOMAIN);
  dns_loop = false;
  ASSERT_EQ(vorn_test::run("net_del_dns 10.0.0.1"), VORN_ERR_NONE);
  // A server that never answers: the lookup times out.
  peer = nullptr;
  ASSERT_EQ(vorn_test::run("net_add_dns 10.0.0.1"), VORN_ERR_NONE);
  EXPECT_TRUE(lookup("srv.example", &err, 0).empty());
  EXPECT_EQ(err, VORN_ERR_TIMEOUT);
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "no DNS reply received")) << vorn_errmsg;
  ASSERT_EQ(vorn_test::run("net_del_dns 10.0.0.1"), VORN_ERR_NONE);
}

// ---- IPv6: neighbour discovery and SLAAC ----

bytes ll6(const bytes &mac) {
  bytes a = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, (uint8_t)(mac[0] ^ 2), mac[1], mac[2], 0xff, 0xfe,
             mac[3], mac[4], mac[5]};
  return a;
}
bytes ip6_frame(const bytes &dst_mac, const bytes &src, const bytes &dst, uint8_t proto,
                const bytes &payload, uint8_t hops = 255) {
  bytes h = {0x60, 0, 0, 0};
  put16(h, (unsigned)payload.size());
  h.push_back(proto);
  h.push_back(hops);
  append(h, src);
  append(h, dst);
  append(h, payload);
  return eth(dst_mac, peer_mac, 0x86dd, h);
}
bytes icmp6(const bytes &src, const bytes &dst, bytes msg) {
  uint16_t c = pseudo_checksum(src, dst, 58, msg);
  msg[2] = (uint8_t)(c >> 8);
  msg[3] = (uint8_t)c;
  return msg;
}
bytes router_advert(const bytes &prefix, uint8_t plen) {
  bytes m = {134, 0, 0, 0, 64, 0, 0x07, 0x08, 0, 0, 0, 0, 0, 0, 0, 0};
  append(m, {1, 1});
  append(m, peer_mac);
  bytes pi = {3, 4, plen, 0xc0, 0, 0, 0x0e, 0x10, 0, 0, 0x07, 0x08, 0, 0, 0, 0};
  append(pi, prefix);
  append(m, pi);
  return m;
}

TEST_F(NetStackTest, RouterAdvertisementsConfigureSlaac) {
  bytes router = ll6(peer_mac);
  bytes all_nodes = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bytes all_nodes_mac = {0x33, 0x33, 0, 0, 0, 1};
  bool solicited = false;
  bytes prefix = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  uint8_t plen = 48;
  peer = [&](const bytes &f) {
    if (get16(f, 12) == 0x86dd && f.at(20) == 58 && f.at(54) == 133) {
      solicited = true;
      rx.push_back(ip6_frame(all_nodes_mac, router, all_nodes, 58,
                             icmp6(router, all_nodes, router_advert(prefix, plen))));
    }
  };
  ASSERT_EQ(vorn_env_set("debug", "net"), VORN_ERR_NONE);
  // A /48 prefix is not for SLAAC: nothing is configured.
  EXPECT_EQ(vorn_test::run("net_ipv6_autoconf card0"), VORN_ERR_FILE_NOT_FOUND);
  EXPECT_TRUE(solicited);
  EXPECT_NE(printed.find("discarded prefix: 0, 0, 0, 1\n"), std::string::npos);
  vorn_env_unset("debug");

  plen = 64;
  ASSERT_EQ(vorn_test::run("net_ipv6_autoconf"), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_EQ(var("net_card0_slaac_0_ip"), "2001:db8:1:0:5054:ff:fe12:3456");
  printed.clear();
  ASSERT_EQ(vorn_test::run("net_ls_routes"), VORN_ERR_NONE);
  EXPECT_NE(printed.find("card0:slaac:0 2001:db8:1:0:0:0:0:0/64 card0:slaac:0\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("card0:ra:default6 0:0:0:0:0:0:0:0/0 gw fe80:0:0:0:0:ff:fe00:1\n"),
            std::string::npos)
      << printed;

  // Neighbour solicitations for our address are answered with our MAC.
  sent.clear();
  bytes ours = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0x50, 0x54, 0, 0xff, 0xfe, 0x12, 0x34, 0x56};
  bytes sn = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0x12, 0x34, 0x56};
  bytes ns = {135, 0, 0, 0, 0, 0, 0, 0};
  append(ns, ours);
  append(ns, {1, 1});
  append(ns, peer_mac);
  rx.push_back(ip6_frame({0x33, 0x33, 0xff, 0x12, 0x34, 0x56}, router, sn, 58, icmp6(router, sn, ns)));
  // With a hop limit below 255 it came from off the link: ignored.
  rx.push_back(ip6_frame({0x33, 0x33, 0xff, 0x12, 0x34, 0x56}, router, sn, 58, icmp6(router, sn, ns), 64));
  poll();
  ASSERT_EQ(sent.size(), 1u);
  const bytes &na = sent[0];
  EXPECT_EQ(bytes(na.begin(), na.begin() + 6), peer_mac);
  EXPECT_EQ(na.at(54), 136);
  EXPECT_EQ(na.at(58), 0x60);
  EXPECT_EQ(bytes(na.begin() + 62, na.begin() + 78), ours);
  EXPECT_EQ(bytes(na.end() - 6, na.end()), our_mac);
  bytes src(na.begin() + 22, na.begin() + 38), dst(na.begin() + 38, na.begin() + 54);
  EXPECT_EQ(pseudo_checksum(src, dst, 58, bytes(na.begin() + 54, na.end())), 0);
}

}  // namespace

namespace {

// The URL comes in the file field (as firmware builds the packet) or in
// option 67 (as dnsmasq sends it), which wins over the file field.
TEST_F(NetStackTest, HttpBootAcknowledgementNamesTheUrl) {
  std::string url = "http://[fd00::9]/efi/x/boot.efi";
  for (bool in_option : {false, true}) {
    SCOPED_TRACE(in_option ? "option 67" : "file field");
    bytes opts = {60, 10, 'H', 'T', 'T', 'P', 'C', 'l', 'i', 'e', 'n', 't'};
    if (in_option) {
      opts.push_back(67);
      opts.push_back((uint8_t)url.size());
      opts.insert(opts.end(), url.begin(), url.end());
    }
    bytes b = dhcp_reply(1, 5, opts);
    std::fill(b.begin() + 108, b.begin() + 236, 0);
    std::string field = in_option ? "pxelinux.0" : url;
    std::copy(field.begin(), field.end(), b.begin() + 108);
    char *dev = nullptr, *path = nullptr;
    vorn_net_interface_t inf =
        vorn_net_configure_by_dhcp_ack("hb", &card0, 0, b.data(), b.size(), 1, &dev, &path);
    ASSERT_NE(inf, nullptr) << vorn_errmsg;
    EXPECT_STREQ(dev, "http,fd00::9");
    EXPECT_STREQ(path, "/efi/x");
    EXPECT_EQ(var("net_hb_boot_file"), "/efi/x/boot.efi");
    EXPECT_EQ(var("net_hb_vendor_class_identifier"), "HTTPClient");
    EXPECT_EQ(var("net_default_server"), "fd00::9");
    vorn_free(dev);
    vorn_free(path);
    EXPECT_EQ(vorn_test::run("net_del_dns 10.0.0.53"), VORN_ERR_NONE);
  }
}

// DHCPv6 options: code, length, data.
void opt6(bytes &b, unsigned code, const bytes &data) {
  put16(b, code);
  put16(b, (unsigned)data.size());
  append(b, data);
}

TEST_F(NetStackTest, Dhcp6ConfiguresTheInterface) {
  bytes server_duid = {0, 3, 0, 1, 2, 0, 0, 0, 0, 1};
  bytes addr = {0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x23};
  bytes dns6 = {0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
  int solicits = 0, requests = 0;
  peer = [&](const bytes &f) {
    if (get16(f, 12) != 0x86dd || f.at(20) != 17 || get16(f, 56) != 547)
      return;
    bytes src(f.begin() + 22, f.begin() + 38);
    EXPECT_EQ(bytes(f.begin() + 38, f.begin() + 54),
              bytes({0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}));
    bytes msg(f.begin() + 62, f.end());
    // Our client identifier and IA_NA, found in the message.
    bytes client_id, iaid;
    for (size_t p = 4; p + 4 <= msg.size();) {
      unsigned code = get16(msg, p), len = get16(msg, p + 2);
      if (code == 1)
        client_id.assign(msg.begin() + (long)p + 4, msg.begin() + (long)(p + 4 + len));
      if (code == 3)
        iaid.assign(msg.begin() + (long)p + 4, msg.begin() + (long)p + 8);
      p += 4 + len;
    }
    EXPECT_EQ(client_id, bytes({0, 3, 0, 1, 0x52, 0x54, 0, 0x12, 0x34, 0x56}));
    bytes r = {(uint8_t)(msg[0] == 1 ? 2 : 7), msg[1], msg[2], msg[3]};
    (msg[0] == 1 ? solicits : requests)++;
    opt6(r, 1, client_id);
    opt6(r, 2, server_duid);
    bytes ia = iaid;
    append(ia, {0, 0, 0x0e, 0x10, 0, 0, 0x15, 0x18});
    bytes iaaddr = addr;
    append(iaaddr, {0, 0, 0x0e, 0x10, 0, 0, 0x1c, 0x20});
    opt6(ia, 5, iaaddr);
    opt6(r, 3, ia);
    opt6(r, 23, dns6);
    opt6(r, 59, text_bytes("tftp://[fd77::1]/boot/vorn/core.efi"));
    bytes u = udp(bytes(16, 0), bytes(16, 0), 547, 546, r);
    u[6] = u[7] = 0;  // no checksum
    bytes h = {0x60, 0, 0, 0};
    put16(h, (unsigned)u.size());
    h.push_back(17);
    h.push_back(255);
    append(h, ll6(peer_mac));
    append(h, src);
    append(h, u);
    rx.push_back(eth(our_mac, peer_mac, 0x86dd, h));
  };
  ASSERT_EQ(vorn_test::run("net_bootp6 card0"), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_EQ(solicits, 1);
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(var("net_card0_dhcp6_ip"), "fd77:0:0:0:0:0:0:123");
  EXPECT_EQ(var("net_card0_dhcp6_boot_file"), "/boot/vorn/core.efi");
  EXPECT_EQ(var("net_default_server"), "fd77::1");
  printed.clear();
  ASSERT_EQ(vorn_test::run("net_ls_dns"), VORN_ERR_NONE);
  EXPECT_EQ(printed, "fd77:0:0:0:0:0:0:53 (prefer ipv6)\n");
  EXPECT_EQ(vorn_test::run("net_del_dns fd77::53"), VORN_ERR_NONE);
}

TEST_F(NetStackTest, TcpListenerAcceptsAConnection) {
  add_static();
  std::vector<vorn_net_tcp_socket_t> accepted;
  struct ctx {
    std::vector<vorn_net_tcp_socket_t> *accepted;
  } c = {&accepted};
  auto hook = [](vorn_net_tcp_listen_t, vorn_net_tcp_socket_t s, void *data) -> vorn_err_t {
    ((ctx *)data)->accepted->push_back(s);
    return vorn_net_tcp_accept(s, tcp_recv, tcp_error, tcp_fin, nullptr);
  };
  vorn_net_tcp_listen_t l = vorn_net_tcp_listen(8080, nullptr, hook, &c);
  ASSERT_NE(l, nullptr);
  tcp_data.clear();
  tp = tcp_peer{};
  // The peer only records what it gets here.
  peer = [](const bytes &f) {
    ip_view v = parse_ip4(f);
    if (v.ok && v.proto == 6)
      tp.segments.push_back(v.payload);
  };
  rx.push_back(tcp4_frame(40000, 8080, 77, 0, SYN, {}, {2, 4, 5, 0xb4}));
  poll(2000);
  ASSERT_EQ(accepted.size(), 1u);
  ASSERT_FALSE(tp.segments.empty());
  const bytes &synack = tp.segments.back();
  EXPECT_EQ(get16(synack, 12) & (SYN | ACK), SYN | ACK);
  EXPECT_EQ(get32(synack, 8), 78u);
  uint32_t isn = get32(synack, 4);
  rx.push_back(tcp4_frame(40000, 8080, 78, isn + 1, ACK, {}));
  rx.push_back(tcp4_frame(40000, 8080, 78, isn + 1, ACK | PSH, text_bytes("hi")));
  poll();
  EXPECT_EQ(tcp_data, "hi");
  EXPECT_EQ(last_ack(), 80u);
  vorn_net_tcp_stop_listen(l);
  vorn_net_tcp_close(accepted[0], VORN_NET_TCP_ABORT);
}

TEST_F(NetStackTest, VlanTagsMustMatchTheInterface) {
  add_static();
  addr_t p = ip_of(peer_ip);
  vorn_net_udp_socket_t sock = vorn_net_udp_open(69, udp_hook, nullptr, &p);
  ASSERT_NE(sock, nullptr) << vorn_errmsg;
  unsigned port = local_port(sock);
  vorn_net_network_level_interfaces->vlantag = 5;
  sent.clear();
  vorn_netbuff_t nb = vorn_netbuff_make_pkt(2);
  memcpy(nb->data, "hi", 2);
  ASSERT_EQ(vorn_net_send_udp_packet(sock, nb), VORN_ERR_NONE);
  ASSERT_EQ(vorn_netbuff_free(nb), VORN_ERR_NONE);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(get16(sent[0], 12), 0x8100u);
  EXPECT_EQ(get16(sent[0], 14), 5u);
  EXPECT_EQ(get16(sent[0], 16), 0x0800u);
  bytes untagged = udp4_frame(peer_ip, our_ip, 69, port, text_bytes("untagged"));
  bytes tagged = untagged;
  tagged.insert(tagged.begin() + 12, {0x81, 0x00, 0, 5});
  bytes other = untagged;
  other.insert(other.begin() + 12, {0x81, 0x00, 0, 6});
  rx.push_back(untagged);
  rx.push_back(other);
  rx.push_back(tagged);
  poll();
  ASSERT_EQ(udp_got.size(), 1u);
  EXPECT_EQ(udp_got[0], text_bytes("untagged"));
  vorn_net_udp_close(sock);
}

}  // namespace

namespace {

TEST_F(NetStackTest, TcpFlowControlAndGivingUp) {
  add_static();
  tp = tcp_peer{};
  tcp_data.clear();
  fin_calls = error_calls = 0;
  peer = tcp_peer_fn;
  vorn_net_tcp_socket_t s = vorn_net_tcp_open("10.0.0.1", 80, tcp_recv, tcp_error, tcp_fin, nullptr);
  ASSERT_NE(s, nullptr) << vorn_errmsg;
  // Stalling closes the window, unstalling opens it again; each says so once.
  size_t before = tp.segments.size();
  vorn_net_tcp_stall(s);
  vorn_net_tcp_stall(s);
  ASSERT_EQ(tp.segments.size(), before + 1);
  EXPECT_EQ(get16(tp.segments.back(), 14), 0u);
  vorn_net_tcp_unstall(s);
  ASSERT_EQ(tp.segments.size(), before + 2);
  EXPECT_EQ(get16(tp.segments.back(), 14), 32768u);

  // Data the peer never acknowledges is sent 40 times, then the connection
  // is given up and the error hook hears it.
  vorn_netbuff_t req = vorn_netbuff_alloc(VORN_NET_TCP_HEADROOM + 16);
  ASSERT_EQ(vorn_netbuff_reserve(req, VORN_NET_TCP_HEADROOM), VORN_ERR_NONE);
  ASSERT_EQ(vorn_netbuff_put(req, 1), VORN_ERR_NONE);
  req->data[0] = 'x';
  ASSERT_EQ(vorn_net_send_tcp_packet(s, req, 1), VORN_ERR_NONE);
  before = tp.segments.size();
  for (int i = 0; i < 45 && !error_calls; i++) {
    clock_ms += 500;
    vorn_net_tcp_retransmit();
  }
  EXPECT_EQ(error_calls, 1);
  EXPECT_EQ(tp.segments.size(), before + 40);
}

TEST_F(NetStackTest, Ipv6DatagramsLargerThanTheMtuAreRefused) {
  bytes ll = ll6(our_mac);
  addr_t a = ip_of(ll);
  hwaddr_t hw = mac_of(our_mac);
  vorn_net_interface_t inf = vorn_net_add_addr("v6", &card0, &a, &hw, 0);
  ASSERT_NE(inf, nullptr);
  addr_t dst = ip_of(ll6(peer_mac));
  hwaddr_t peer_hw = mac_of(peer_mac);
  vorn_netbuff_t nb = vorn_netbuff_alloc(1600 + 128);
  ASSERT_EQ(vorn_netbuff_reserve(nb, 128), VORN_ERR_NONE);
  ASSERT_EQ(vorn_netbuff_put(nb, 1461), VORN_ERR_NONE);
  memset(nb->data, 0, 1461);
  EXPECT_EQ(vorn_net_send_ip_packet(inf, &dst, &peer_hw, nb, VORN_NET_IP_UDP),
            VORN_ERR_NET_PACKET_TOO_BIG);
  ASSERT_EQ(vorn_netbuff_unput(nb, 1), VORN_ERR_NONE);
  EXPECT_EQ(vorn_net_send_ip_packet(inf, &dst, &peer_hw, nb, VORN_NET_IP_UDP), VORN_ERR_NONE);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 14u + 1500u);
  EXPECT_EQ(vorn_netbuff_free(nb), VORN_ERR_NONE);
}

}  // namespace

namespace {

// Sockets kept the interface they were opened on; deleting it left them
// pointing at freed memory, which the next send or retransmission used.
TEST_F(NetStackTest, SocketsOutliveTheirDeletedInterface) {
  add_static();
  tp = tcp_peer{};
  error_calls = 0;
  peer = tcp_peer_fn;
  addr_t p = ip_of(peer_ip);
  vorn_net_udp_socket_t us = vorn_net_udp_open(69, udp_hook, nullptr, &p);
  ASSERT_NE(us, nullptr) << vorn_errmsg;
  vorn_net_tcp_socket_t ts = vorn_net_tcp_open("10.0.0.1", 80, tcp_recv, tcp_error, tcp_fin, nullptr);
  ASSERT_NE(ts, nullptr) << vorn_errmsg;
  vorn_netbuff_t req = vorn_netbuff_alloc(VORN_NET_TCP_HEADROOM + 16);
  ASSERT_EQ(vorn_netbuff_reserve(req, VORN_NET_TCP_HEADROOM), VORN_ERR_NONE);
  ASSERT_EQ(vorn_netbuff_put(req, 1), VORN_ERR_NONE);
  ASSERT_EQ(vorn_net_send_tcp_packet(ts, req, 1), VORN_ERR_NONE);
  ASSERT_EQ(vorn_test::run("net_del_addr eth0"), VORN_ERR_NONE);
  EXPECT_EQ(error_calls, 1) << "the connection is reset with its interface";
  vorn_netbuff_t nb = vorn_netbuff_make_pkt(1);
  EXPECT_EQ(vorn_net_send_udp_packet(us, nb), VORN_ERR_NET_NO_ROUTE);
  EXPECT_EQ(vorn_netbuff_free(nb), VORN_ERR_NONE);
  clock_ms += 1000;
  vorn_net_tcp_retransmit();
  vorn_net_udp_close(us);
}

}  // namespace

namespace {

// Fragments were copied at their offset without a check against the
// datagram's length: one reaching past the end the last fragment fixed
// (sent before or after it) wrote past the reassembly buffer.
TEST_F(NetStackTest, FragmentPastTheDatagramsEndDropsTheDatagram) {
  add_static();
  addr_t p = ip_of(peer_ip);
  vorn_net_udp_socket_t sock = vorn_net_udp_open(69, udp_hook, nullptr, &p);
  ASSERT_NE(sock, nullptr) << vorn_errmsg;
  bytes dgram = udp(peer_ip, our_ip, 69, local_port(sock), bytes(1992, 0x5a));
  auto frag = [&](size_t off, const bytes &data, bool more, unsigned id) {
    return eth(our_mac, peer_mac, 0x0800,
               ip4(peer_ip, our_ip, 17, data, id, (unsigned)(off / 8) | (more ? 0x2000 : 0)));
  };
  bytes first(dgram.begin(), dgram.begin() + 1000), last(dgram.begin() + 1000, dgram.end());
  bytes long_middle(1600, 0x41);
  struct tcase {
    const char *what;
    std::vector<bytes> frames;
  } cases[] = {
      {"past the end, after the last", {frag(1000, last, false, 31), frag(800, long_middle, true, 31),
                                        frag(0, first, true, 31)}},
      {"past the end, before the last", {frag(800, long_middle, true, 32), frag(1000, last, false, 32),
                                         frag(0, first, true, 32)}},
      {"a second last fragment, shorter", {frag(1000, last, false, 33),
                                           frag(1000, bytes(last.begin(), last.begin() + 8), false, 33),
                                           frag(0, first, true, 33)}},
  };
  for (const tcase &c : cases) {
    for (const bytes &f : c.frames)
      rx.push_back(f);
    poll();
    EXPECT_TRUE(udp_got.empty()) << c.what;
    udp_got.clear();
  }
  // The same fragments without the misfit make the datagram.
  rx.push_back(frag(1000, last, false, 34));
  rx.push_back(frag(0, first, true, 34));
  poll();
  EXPECT_EQ(udp_got.size(), 1u);
  vorn_net_udp_close(sock);
}

}  // namespace
