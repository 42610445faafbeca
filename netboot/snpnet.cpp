// SPDX-License-Identifier: GPL-3.0-or-later
// Firmware network cards: every Simple Network Protocol instance of the
// firmware becomes a card of the network core ("snpnet0", "snpnet1", ... in
// handle order), whose raw Ethernet frames the native stack sends and
// receives. The module also installs the boot-location hook: when the boot
// image came from the network, the boot interface is configured from the
// DHCP (or DHCPv6) exchange the firmware already did, which yields the boot
// device and directory.

#include <vorn/module.h>
#include <vorn/mod/net.h>
#include <vorn/efi/efi.h>
#include <vorn/cxx/cpp.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/time.h>

#include "netboot/efinet.h"

namespace {

vorn_efi_guid_t snp_guid = VORN_EFI_SIMPLE_NETWORK_GUID;
vorn_efi_guid_t pxe_guid = VORN_EFI_PXE_BASE_CODE_GUID;
vorn_efi_guid_t ip4_config2_guid = {
    0x5b446ed1, 0xe30b, 0x4faa, {0x87, 0x1a, 0x36, 0x54, 0xec, 0xa3, 0x60, 0x80}};
vorn_efi_guid_t ip6_config_guid = {
    0x937fe521, 0x95ae, 0x4d1a, {0x89, 0x29, 0x48, 0xbc, 0xd9, 0x0a, 0xd3, 0x1a}};

// The IP4 Config2 and IP6 Config protocols share this shape; only GetData is used.
struct ip_config_protocol {
  void *set_data;
  void *get_data;  // (self, data type, size in/out, data)
  void *register_notify;
  void *unregister_notify;
};
const uint32_t kIp4DnsServers = 4;  // EFI_IP4_CONFIG2_DATA_TYPE DnsServer
const uint32_t kIp6DnsServers = 6;  // EFI_IP6_CONFIG_DATA_TYPE DnsServer

const uint64_t kSendTimeoutMs = 4000;

// The firmware side of a card: the card record first, so the driver finds
// this from the card it is handed.
struct snp_card {
  vorn_net_card card;
  vorn_efi_simple_network_t *net;
  vorn_efi_handle_t handle;
  uint8_t *txbuf;
  int txbusy;
  vorn_size_t last_pkt_size;
  uint8_t *rxbuf;
  vorn_size_t rxbufsize;
  int exclusive;  // opened exclusively (and so closed again)
  char name[16];
};

snp_card *of(vorn_net_card_t card) { return (snp_card *)card; }

// n rounded up to a multiple of 64.
vorn_size_t round64(vorn_size_t n) { return (n + 63) & ~(vorn_size_t)63; }

vorn_err_t send_frame(vorn_net_card_t card, vorn_netbuff_t pack) {
  snp_card *c = of(card);
  vorn_efi_simple_network_t *net = c->net;
  if (c->txbusy) {
    // The previous frame must have left before its buffer is used again.
    uint64_t start = vorn_get_time_ms();
    for (;;) {
      void *txbuf = nullptr;
      vorn_efi_status_t st = vorn_efi_call(net->get_status, net, nullptr, &txbuf);
      if (st != VORN_EFI_SUCCESS)
        return vorn_error(VORN_ERR_IO, N_("couldn't send network packet"));
      if (txbuf) {
        c->txbusy = 0;
        break;
      }
      if (vorn_get_time_ms() - start > kSendTimeoutMs)
        return vorn_error(VORN_ERR_TIMEOUT, N_("couldn't send network packet"));
    }
  }
  vorn_size_t len = (vorn_size_t)(pack->tail - pack->data);
  if (len > card->mtu)
    len = card->mtu;
  vorn_memmove(c->txbuf, pack->data, len);
  c->last_pkt_size = len;
  vorn_efi_status_t st = vorn_efi_call(net->transmit, net, (vorn_efi_uintn_t)0,
                                       (vorn_efi_uintn_t)len, c->txbuf, nullptr, nullptr, nullptr);
  if (st != VORN_EFI_SUCCESS) {
    vorn_dprintf("snpnet", "transmit: status 0x%llx\n", (unsigned long long)st);
    return vorn_error(VORN_ERR_IO, N_("couldn't send network packet"));
  }
  // The transmit is pending unless the buffer came back at once.
  void *txbuf = nullptr;
  st = vorn_efi_call(net->get_status, net, nullptr, &txbuf);
  c->txbusy = !(st == VORN_EFI_SUCCESS && txbuf);
  return VORN_ERR_NONE;
}

vorn_netbuff_t recv_frame(vorn_net_card_t card) {
  snp_card *c = of(card);
  vorn_efi_simple_network_t *net = c->net;
  if (!c->rxbuf) {
    c->rxbufsize = round64(card->mtu) + 256;
    c->rxbuf = (uint8_t *)vorn_malloc(c->rxbufsize);
    if (!c->rxbuf)
      return nullptr;
  }
  vorn_efi_uintn_t size = c->rxbufsize;
  vorn_efi_status_t st = vorn_efi_call(net->receive, net, nullptr, &size, c->rxbuf, nullptr,
                                       nullptr, nullptr);
  if (st == VORN_EFI_BUFFER_TOO_SMALL) {
    // Twice the larger of what we have and what the frame needs.
    vorn_size_t want = size > c->rxbufsize ? (vorn_size_t)size : c->rxbufsize;
    vorn_size_t grown;
    if (__builtin_mul_overflow(want, (vorn_size_t)2, &grown) || grown > (1u << 24))
      return nullptr;
    uint8_t *nbuf = (uint8_t *)vorn_malloc(round64(grown));
    if (!nbuf)
      return nullptr;
    vorn_free(c->rxbuf);
    c->rxbuf = nbuf;
    c->rxbufsize = round64(grown);
    size = c->rxbufsize;
    st = vorn_efi_call(net->receive, net, nullptr, &size, c->rxbuf, nullptr, nullptr, nullptr);
  }
  if (st != VORN_EFI_SUCCESS || size > c->rxbufsize)
    return nullptr;
  // Two bytes of room put the IP header after the 14-byte Ethernet header on
  // a 4-byte boundary.
  vorn_netbuff_t nb = vorn_netbuff_alloc((vorn_size_t)size + 2);
  if (!nb)
    return nullptr;
  if (vorn_netbuff_reserve(nb, 2) != VORN_ERR_NONE ||
      vorn_netbuff_put(nb, (vorn_size_t)size) != VORN_ERR_NONE) {
    (void)vorn_netbuff_free(nb);  // freeing cannot fail
    return nullptr;
  }
  vorn_memmove(nb->data, c->rxbuf, (vorn_size_t)size);
  return nb;
}

// Starts the card for the stack: exclusive access (closing competing users
// such as the firmware's managed network), started and initialised, and the
// receive filters the stack needs.
vorn_err_t open_card(vorn_net_card_t card) {
  snp_card *c = of(card);
  // Exclusive access names the card's own handle as the controller; the
  // firmware refuses it without one.
  vorn_efi_simple_network_t *net = nullptr;
  vorn_efi_status_t st = vorn_efi_call(
      vorn_efi_bs()->open_protocol, c->handle, &snp_guid, (void **)&net, vorn_efi_image_handle,
      c->handle, (uint32_t)(VORN_EFI_OPEN_PROTOCOL_BY_DRIVER | VORN_EFI_OPEN_PROTOCOL_EXCLUSIVE));
  if (st != VORN_EFI_SUCCESS || !net) {
    vorn_dprintf("snpnet", "%s: no exclusive access (status 0x%llx)\n", card->name,
                 (unsigned long long)st);
    net = c->net;  // go on with what we have
  } else {
    c->exclusive = 1;
  }
  if (net->mode->state == VORN_EFI_SNP_STOPPED &&
      vorn_efi_call(net->start, net) != VORN_EFI_SUCCESS)
    return vorn_error(VORN_ERR_NET_NO_CARD, N_("%s: net start failed"), card->name);
  if (net->mode->state == VORN_EFI_SNP_STOPPED)
    return vorn_error(VORN_ERR_NET_NO_CARD, N_("%s: card stopped"), card->name);
  if (net->mode->state == VORN_EFI_SNP_STARTED &&
      vorn_efi_call(net->initialize, net, (vorn_efi_uintn_t)0, (vorn_efi_uintn_t)0) !=
          VORN_EFI_SUCCESS)
    return vorn_error(VORN_ERR_NET_NO_CARD, N_("%s: net initialize failed"), card->name);
  uint32_t mask = net->mode->receive_filter_mask;
  if (mask) {
    uint32_t want = mask & (VORN_EFI_SNP_RECEIVE_UNICAST | VORN_EFI_SNP_RECEIVE_BROADCAST |
                            VORN_EFI_SNP_RECEIVE_PROMISCUOUS_MULTICAST);
    // Without promiscuous multicast, neighbour discovery needs promiscuous.
    if (!(mask & VORN_EFI_SNP_RECEIVE_PROMISCUOUS_MULTICAST))
      want |= mask & VORN_EFI_SNP_RECEIVE_PROMISCUOUS;
    (void)vorn_efi_call(net->receive_filters, net, want, (uint32_t)0, (vorn_efi_boolean_t)0,
                        (vorn_efi_uintn_t)0, nullptr);  // a card without filters still works
  }
  c->net = net;
  c->txbusy = 0;
  return VORN_ERR_NONE;
}

void close_card(vorn_net_card_t card) {
  snp_card *c = of(card);
  // Handing the card back to the firmware; nothing to do when that fails.
  (void)vorn_efi_call(c->net->shutdown, c->net);
  (void)vorn_efi_call(c->net->stop, c->net);
  if (c->exclusive)
    (void)vorn_efi_call(vorn_efi_bs()->close_protocol, c->handle, &snp_guid,
                        vorn_efi_image_handle, c->handle);
  c->exclusive = 0;
}

vorn_net_card_driver driver = {
    .next = nullptr,
    .prev = nullptr,
    .name = "snpnet",
    .open = open_card,
    .close = close_card,
    .send = send_frame,
    .recv = recv_frame,
};

// Whether a device path ends with an IPv4 or IPv6 node right after a MAC
// node: the firmware's IP children of a card, which carry SNP too.
bool is_ip_child(vorn_efi_device_path_t *dp) {
  vorn_efi_device_path_t *prev = nullptr;
  for (; dp && !VORN_EFI_END_ENTIRE_DEVICE_PATH(dp); dp = VORN_EFI_NEXT_DEVICE_PATH(dp)) {
    if (VORN_EFI_DEVICE_PATH_LENGTH(dp) < 4)
      return false;
    vorn_efi_device_path_t *next = VORN_EFI_NEXT_DEVICE_PATH(dp);
    if (prev && VORN_EFI_END_ENTIRE_DEVICE_PATH(next) &&
        VORN_EFI_DEVICE_PATH_TYPE(dp) == VORN_EFI_MESSAGING_DEVICE_PATH_TYPE &&
        (dp->subtype == VORN_EFI_IPV4_DEVICE_PATH_SUBTYPE ||
         dp->subtype == VORN_EFI_IPV6_DEVICE_PATH_SUBTYPE) &&
        VORN_EFI_DEVICE_PATH_TYPE(prev) == VORN_EFI_MESSAGING_DEVICE_PATH_TYPE &&
        prev->subtype == VORN_EFI_MAC_ADDRESS_DEVICE_PATH_SUBTYPE)
      return true;
    prev = dp;
  }
  return false;
}

void find_cards(void) {
  vorn_efi_uintn_t n = 0;
  vorn_efi_handle_t *handles = vorn_efi_locate_handle(VORN_EFI_BY_PROTOCOL, &snp_guid, nullptr, &n);
  if (!handles)
    return;
  int index = 0;
  for (vorn_efi_uintn_t i = 0; i < n; i++) {
    vorn_efi_device_path_t *dp = vorn_efi_get_device_path(handles[i]);
    if (dp && is_ip_child(dp))
      continue;
    auto *net = (vorn_efi_simple_network_t *)vorn_efi_open_protocol(
        handles[i], &snp_guid, VORN_EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    if (!net || !net->mode || net->mode->hw_address_size > VORN_NET_MAX_LINK_ADDRESS_SIZE)
      continue;
    if (net->mode->state == VORN_EFI_SNP_STOPPED &&
        vorn_efi_call(net->start, net) != VORN_EFI_SUCCESS)
      continue;
    if (net->mode->state == VORN_EFI_SNP_STARTED &&
        vorn_efi_call(net->initialize, net, (vorn_efi_uintn_t)0, (vorn_efi_uintn_t)0) !=
            VORN_EFI_SUCCESS)
      continue;
    auto *c = (snp_card *)vorn_zalloc(sizeof(snp_card));
    if (!c)
      break;
    vorn_size_t mtu = net->mode->max_packet_size;
    c->txbuf = (uint8_t *)vorn_zalloc(round64(mtu) + 256);
    if (!c->txbuf) {
      vorn_free(c);
      break;
    }
    vorn_snprintf(c->name, sizeof c->name, "snpnet%d", index++);
    c->net = net;
    c->handle = handles[i];
    vorn_net_card_t card = &c->card;
    card->name = c->name;
    card->driver = &driver;
    card->mtu = mtu;
    card->flags = 0;
    card->idle_poll_delay_ms = 0;
    card->default_address.type = net->mode->if_type;
    card->default_address.len = (uint8_t)net->mode->hw_address_size;
    vorn_memmove(card->default_address.mac, net->mode->current_address,
                net->mode->hw_address_size);
    card->data = c;
    vorn_net_card_register(card);
  }
  vorn_free(handles);
}

// ---- the boot location ----------------------------------------------------------

vorn_size_t path_size(vorn_efi_device_path_t *dp) {
  vorn_size_t n = 0;
  for (; !VORN_EFI_END_ENTIRE_DEVICE_PATH(dp); dp = VORN_EFI_NEXT_DEVICE_PATH(dp)) {
    if (VORN_EFI_DEVICE_PATH_LENGTH(dp) < 4)
      return 0;
    n += VORN_EFI_DEVICE_PATH_LENGTH(dp);
  }
  return n + 4;
}

// The last node before the end, or null for an empty path.
vorn_efi_device_path_t *last_node(vorn_efi_device_path_t *dp) {
  vorn_efi_device_path_t *last = nullptr;
  for (; !VORN_EFI_END_ENTIRE_DEVICE_PATH(dp); dp = VORN_EFI_NEXT_DEVICE_PATH(dp)) {
    if (VORN_EFI_DEVICE_PATH_LENGTH(dp) < 4)
      return nullptr;
    last = dp;
  }
  return last;
}

bool is_messaging(vorn_efi_device_path_t *dp, uint8_t subtype) {
  return dp && VORN_EFI_DEVICE_PATH_TYPE(dp) == VORN_EFI_MESSAGING_DEVICE_PATH_TYPE &&
         dp->subtype == subtype;
}

// A copy of dp whose last node is replaced by the end node (heap), or null.
vorn_efi_device_path_t *without_last(vorn_efi_device_path_t *dp) {
  vorn_efi_device_path_t *last = last_node(dp);
  if (!last)
    return nullptr;
  vorn_size_t keep = (vorn_size_t)((char *)last - (char *)dp);
  auto *copy = (vorn_efi_device_path_t *)vorn_malloc(keep + 4);
  if (!copy)
    return nullptr;
  vorn_memmove(copy, dp, keep);
  auto *end = (vorn_efi_device_path_t *)((char *)copy + keep);
  end->type = VORN_EFI_END_DEVICE_PATH_TYPE;
  end->subtype = VORN_EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE;
  end->length[0] = 4;
  end->length[1] = 0;
  return copy;
}

snp_card *card_with_path(vorn_efi_device_path_t *dp) {
  vorn_net_card_t card;
  FOR_NET_CARDS(card) {
    if (card->driver != &driver)
      continue;
    vorn_efi_device_path_t *cdp = vorn_efi_get_device_path(of(card)->handle);
    if (cdp && vorn_efi_compare_device_paths(cdp, dp) == 0)
      return of(card);
  }
  return nullptr;
}

// The card the boot path belongs to: the same path, or, for a path ending in
// an IP, URI or DNS node, the path with a trailing URI node, then a trailing
// DNS node, then the last node removed.
snp_card *boot_card(vorn_efi_device_path_t *dp) {
  snp_card *c = card_with_path(dp);
  if (c)
    return c;
  vorn_efi_device_path_t *last = last_node(dp);
  if (!(is_messaging(last, VORN_EFI_IPV4_DEVICE_PATH_SUBTYPE) ||
        is_messaging(last, VORN_EFI_IPV6_DEVICE_PATH_SUBTYPE) ||
        is_messaging(last, VORN_EFI_URI_DEVICE_PATH_SUBTYPE) ||
        is_messaging(last, VORN_EFI_DNS_DEVICE_PATH_SUBTYPE)))
    return nullptr;
  vorn_efi_device_path_t *cur = vorn_efi_duplicate_device_path(dp);
  for (int step = 0; cur && step < 3 && !c; step++) {
    vorn_efi_device_path_t *l = last_node(cur);
    bool strip = step == 0   ? is_messaging(l, VORN_EFI_URI_DEVICE_PATH_SUBTYPE)
                 : step == 1 ? is_messaging(l, VORN_EFI_DNS_DEVICE_PATH_SUBTYPE)
                             : l != nullptr;
    if (!strip)
      continue;
    vorn_efi_device_path_t *shorter = without_last(cur);
    vorn_free(cur);
    cur = shorter;
    if (cur)
      c = card_with_path(cur);
  }
  vorn_free(cur);
  return c;
}

// DNS servers of a firmware IP configuration protocol (data type dtype,
// entries of unit bytes), heap; *size is a multiple of unit.
void *dns_servers(vorn_efi_handle_t handle, vorn_efi_guid_t *guid, uint32_t dtype,
                  vorn_size_t unit, vorn_size_t *size) {
  *size = 0;
  auto *conf = (ip_config_protocol *)vorn_efi_open_protocol(handle, guid,
                                                            VORN_EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (!conf)
    return nullptr;
  vorn_efi_uintn_t n = 0;
  vorn_efi_status_t st = vorn_efi_call(conf->get_data, conf, dtype, &n, nullptr);
  if (st != VORN_EFI_BUFFER_TOO_SMALL || n == 0 || n > 4096)
    return nullptr;
  void *data = vorn_malloc((vorn_size_t)n);
  if (!data)
    return nullptr;
  if (vorn_efi_call(conf->get_data, conf, dtype, &n, data) != VORN_EFI_SUCCESS) {
    vorn_free(data);
    return nullptr;
  }
  *size = (vorn_size_t)n / unit * unit;
  return data;
}

// The BOOTP reply an HTTP boot over IPv4 stands for: our and the server's
// addresses, the URI as the boot file, mask, gateway, "HTTPClient" and the
// firmware's DNS servers. Heap, *size bytes; null when it cannot be made.
uint8_t *bootp_from_path(snp_card *c, vorn_efi_device_path_t *dp, vorn_size_t *size) {
  vorn_efi_device_path_t *uri = last_node(dp), *ip = nullptr, *mac = nullptr;
  for (vorn_efi_device_path_t *p = dp; p != uri; p = VORN_EFI_NEXT_DEVICE_PATH(p)) {
    mac = ip;
    ip = p;
  }
  if (!is_messaging(uri, VORN_EFI_URI_DEVICE_PATH_SUBTYPE) ||
      !is_messaging(ip, VORN_EFI_IPV4_DEVICE_PATH_SUBTYPE) ||
      VORN_EFI_DEVICE_PATH_LENGTH(ip) < sizeof(vorn_efi_ipv4_device_path))
    return nullptr;
  vorn_size_t urilen = VORN_EFI_DEVICE_PATH_LENGTH(uri) - 4;
  if (urilen > 128)
    return nullptr;
  vorn_size_t dns_size = 0;
  void *dns = dns_servers(c->handle, &ip4_config2_guid, kIp4DnsServers, 4, &dns_size);
  if (dns_size > 252)
    dns_size = 252;
  vorn_size_t total = 240 + 6 + 6 + 12 + (dns_size ? 2 + dns_size : 0) + 1;
  auto *pkt = (uint8_t *)vorn_zalloc(total);
  if (!pkt) {
    vorn_free(dns);
    return nullptr;
  }
  auto *ipn = (vorn_efi_ipv4_device_path *)ip;
  auto *bp = (vorn_net_bootp_packet *)pkt;
  bp->opcode = 2;
  vorn_memmove(&bp->your_ip, ipn->local_ip_address, 4);
  vorn_memmove(&bp->server_ip, ipn->remote_ip_address, 4);
  vorn_memmove(bp->boot_file, ((vorn_efi_uri_device_path *)uri)->uri, urilen);
  if (is_messaging(mac, VORN_EFI_MAC_ADDRESS_DEVICE_PATH_SUBTYPE) &&
      VORN_EFI_DEVICE_PATH_LENGTH(mac) >= sizeof(vorn_efi_mac_address_device_path)) {
    auto *m = (vorn_efi_mac_address_device_path *)mac;
    bp->hw_type = m->if_type;
    bp->hw_len = 16;
    vorn_memmove(bp->mac_addr, m->mac_address, 16);
  }
  uint8_t *o = pkt + 236;
  *o++ = 99;
  *o++ = 130;
  *o++ = 83;
  *o++ = 99;
  *o++ = 1;
  *o++ = 4;
  vorn_memmove(o, ipn->subnet_mask, 4);
  o += 4;
  *o++ = 3;
  *o++ = 4;
  vorn_memmove(o, ipn->gateway_ip_address, 4);
  o += 4;
  *o++ = 60;
  *o++ = 10;
  vorn_memmove(o, "HTTPClient", 10);
  o += 10;
  if (dns_size) {
    *o++ = 6;
    *o++ = (uint8_t)dns_size;
    vorn_memmove(o, dns, dns_size);
    o += dns_size;
  }
  *o++ = 255;
  vorn_free(dns);
  *size = (vorn_size_t)(o - pkt);
  return pkt;
}

// The DHCPv6 Reply an HTTP boot over IPv6 stands for: IA_NA with our
// address, the URI as BOOTFILE_URL and the firmware's DNS servers.
uint8_t *dhcpv6_from_path(snp_card *c, vorn_efi_device_path_t *dp, vorn_size_t *size) {
  vorn_efi_device_path_t *uri = last_node(dp), *ip = nullptr;
  for (vorn_efi_device_path_t *p = dp; p != uri; p = VORN_EFI_NEXT_DEVICE_PATH(p))
    ip = p;
  if (!is_messaging(uri, VORN_EFI_URI_DEVICE_PATH_SUBTYPE) ||
      !is_messaging(ip, VORN_EFI_IPV6_DEVICE_PATH_SUBTYPE) ||
      VORN_EFI_DEVICE_PATH_LENGTH(ip) < sizeof(vorn_efi_ipv6_device_path))
    return nullptr;
  vorn_size_t urilen = VORN_EFI_DEVICE_PATH_LENGTH(uri) - 4;
  vorn_size_t dns_size = 0;
  void *dns = dns_servers(c->handle, &ip6_config_guid, kIp6DnsServers, 16, &dns_size);
  vorn_size_t total = 4 + 44 + 4 + urilen + (dns_size ? 4 + dns_size : 0);
  auto *pkt = (uint8_t *)vorn_zalloc(total);
  if (!pkt) {
    vorn_free(dns);
    return nullptr;
  }
  auto *ipn = (vorn_efi_ipv6_device_path *)ip;
  uint8_t *o = pkt;
  *o++ = 7;  // Reply
  o += 3;    // transaction id 0
  // IA_NA (3), length 40: IAID, T1, T2, then IAADDR (5), length 24.
  *o++ = 0;
  *o++ = 3;
  *o++ = 0;
  *o++ = 40;
  o += 12;
  *o++ = 0;
  *o++ = 5;
  *o++ = 0;
  *o++ = 24;
  vorn_memmove(o, ipn->local_ip_address, 16);
  o += 16 + 8;  // lifetimes 0
  *o++ = 0;
  *o++ = 59;  // BOOTFILE_URL
  *o++ = (uint8_t)(urilen >> 8);
  *o++ = (uint8_t)urilen;
  vorn_memmove(o, ((vorn_efi_uri_device_path *)uri)->uri, urilen);
  o += urilen;
  if (dns_size) {
    *o++ = 0;
    *o++ = 23;  // DNS_SERVERS
    *o++ = (uint8_t)(dns_size >> 8);
    *o++ = (uint8_t)dns_size;
    vorn_memmove(o, dns, dns_size);
    o += dns_size;
  }
  vorn_free(dns);
  *size = (vorn_size_t)(o - pkt);
  return pkt;
}

void configure(snp_card *c, bool v6, const void *pkt, vorn_size_t size, char **device,
               char **path) {
  vorn_net_interface_t inf =
      v6 ? vorn_net_configure_by_dhcpv6_reply(c->name, &c->card, 0, pkt, size, 1, device, path)
         : vorn_net_configure_by_dhcp_ack(c->name, &c->card, 0, pkt, size, 1, device, path);
  if (!inf) {
    vorn_print_error();
    return;
  }
  vorn_dprintf("snpnet", "device: `%s' path: `%s'\n", *device ? *device : "",
               *path ? *path : "");
}

// The boot-location hook: the boot interface configured from what the
// firmware's own DHCP found; errors are printed, not returned.
void net_config(vorn_efi_handle_t hnd, char **device, char **path) {
  vorn_efi_device_path_t *dp = vorn_efi_get_device_path(hnd);
  if (!dp || !path_size(dp))
    return;
  snp_card *c = boot_card(dp);
  if (!c)
    return;
  auto *pxe = (vorn_efi_pxe_base_code_t *)vorn_efi_open_protocol(
      hnd, &pxe_guid, VORN_EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (pxe && pxe->mode) {
    vorn_efi_pxe_base_code_mode *m = pxe->mode;
    if (!m->using_ipv6) {
      vorn_dprintf("snpnet", "using ipv4 and dhcp\n");
      configure(c, false, m->dhcp_ack, VORN_EFI_PXE_PACKET_SIZE, device, path);
    } else {
      vorn_dprintf("snpnet", "using ipv6 and dhcpv6\n");
      vorn_dprintf("snpnet", "dhcp_ack_received: %s%s\n", m->dhcp_ack_received ? "yes" : "no",
                   m->dhcp_ack_received ? "" : " cannot continue");
      if (m->dhcp_ack_received)
        configure(c, true, m->dhcp_ack, VORN_EFI_PXE_PACKET_SIZE, device, path);
    }
    return;
  }
  // HTTP boot: the firmware left no DHCP packet, only the path it booted.
  vorn_size_t size = 0;
  uint8_t *pkt = bootp_from_path(c, dp, &size);
  bool v6 = false;
  if (!pkt) {
    pkt = dhcpv6_from_path(c, dp, &size);
    v6 = true;
  }
  if (!pkt)
    return;
  configure(c, v6, pkt, size, device, path);
  vorn_free(pkt);
}

}  // namespace

VORN_MOD_INIT(snpnet) {
  find_cards();
  vorn_efi_net_config = net_config;
}

VORN_MOD_FINI(snpnet) {
  vorn_net_card_t card, next;
  FOR_LIST_ELEMENTS_SAFE(card, next, vorn_net_cards) {
    if (card->driver != &driver)
      continue;
    snp_card *c = of(card);
    vorn_net_card_unregister(card);
    vorn_free(c->txbuf);
    vorn_free(c->rxbuf);
    vorn_free(c);
  }
  if (vorn_efi_net_config == net_config)
    vorn_efi_net_config = nullptr;
}
