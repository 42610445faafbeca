// SPDX-License-Identifier: GPL-3.0-or-later
// Network cards of the simulated firmware: one Simple Network Protocol handle
// per card, whose frames go to and come from a TAP device of the host, with
// the device path a PCI network card has (PCI root, PCI function, MAC node).
//
// Faults for bad-link tests are drawn from a generator seeded on the command
// line, one draw sequence per direction, so the same frames meet the same
// fate on every run: a frame may be lost, cut short, delivered twice or held
// back and delivered after the next one.
//
// A card marked as the boot device plays a PXE client: before the boot loader
// starts, the card does a DHCPv4 exchange (DISCOVER, OFFER, REQUEST, ACK) with
// the server on its link, and the acknowledgement is offered in the PXE base
// code protocol's mode on the card's handle, which becomes the loaded image's
// device, as firmware that loaded the image over the network does.
#include "simfw_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include <vorn/efi/api.h>

#include "netboot/efinet.h"
#include "options.h"

namespace {

const vorn_efi_guid_t kSnpGuid = VORN_EFI_SIMPLE_NETWORK_GUID;
const vorn_efi_guid_t kPxeGuid = VORN_EFI_PXE_BASE_CODE_GUID;
const vorn_efi_guid_t kDevicePathGuid = VORN_EFI_DEVICE_PATH_GUID;
const uint32_t kAcpiPciRootHid = 0x0a0341d0;  // EISA "PNP0A03"
const vorn_efi_status_t kNotStarted = VORN_EFI_ERROR_CODE(19);
const vorn_efi_status_t kAlreadyStarted = VORN_EFI_ERROR_CODE(20);
const size_t kMtu = 1500, kHeader = 14, kMaxFrame = kMtu + kHeader;
// Frames held back for reordering wait at most this long for a successor.
const double kHoldSeconds = 0.02;

// xorshift64*: small, fast and the same everywhere.
struct rng {
  uint64_t s;
  explicit rng(uint64_t seed = 1) : s(seed ? seed : 0x9e3779b97f4a7c15ULL) {}
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545f4914f6cdd1dULL;
  }
  // True with probability p.
  bool chance(double p) { return p > 0 && (double)(next() >> 11) / (double)(1ULL << 53) < p; }
};

// The faults of one direction.
struct faulty_link {
  rng r;
  std::vector<uint8_t> held;
  double held_since = 0;
  bool holding = false;
  uint64_t lost = 0, cut = 0, doubled = 0, reordered = 0;

  // Passes frame through the faults; appends the frames to deliver now, in order.
  void pass(const simfw_net_card &c, std::vector<uint8_t> frame,
            std::vector<std::vector<uint8_t>> *out) {
    if (c.loss > 0 && r.chance(c.loss)) {
      lost++;
      return;
    }
    if (c.truncate > 0 && frame.size() > 1 && r.chance(c.truncate)) {
      frame.resize(1 + r.next() % (frame.size() - 1));
      cut++;
    }
    bool twice = c.dup > 0 && r.chance(c.dup);
    if (twice)
      doubled++;
    if (c.reorder > 0 && !holding && r.chance(c.reorder)) {
      reordered++;
      if (twice)
        out->push_back(frame);
      held = std::move(frame);
      holding = true;
      held_since = simfw_now();
      return;
    }
    out->push_back(frame);
    if (twice)
      out->push_back(frame);
    if (holding) {
      out->push_back(std::move(held));
      holding = false;
    }
  }
  // A held frame whose successor did not come in time goes out alone.
  void expire(std::vector<std::vector<uint8_t>> *out) {
    if (holding && simfw_now() - held_since >= kHoldSeconds) {
      out->push_back(std::move(held));
      holding = false;
    }
  }
};

struct card {
  vorn_efi_simple_network proto;  // first, so the self pointer finds the card
  vorn_efi_simple_network_mode mode;
  vorn_efi_pxe_base_code pxe;
  vorn_efi_pxe_base_code_mode *pxe_mode = nullptr;  // allocated: large and aligned
  simfw_net_card spec;
  unsigned index = 0;
  int fd = -1;
  std::vector<uint8_t> device_path;
  simfw_handle *handle = nullptr;
  std::deque<std::vector<uint8_t>> rx;  // received, filtered, not yet taken
  std::deque<void *> recycled;          // sent buffers GetStatus hands back
  faulty_link in, out;
  unsigned empty_polls = 0;
  uint64_t sent = 0, received = 0, refused = 0;
};

std::vector<std::unique_ptr<card>> cards;

card *card_of(vorn_efi_simple_network *self) {
  simfw_check_boot_services(simfw_current, "SimpleNetwork");
  for (auto &c : cards)
    if (&c->proto == self)
      return c.get();
  return nullptr;
}

bool is_broadcast(const uint8_t *dst) {
  static const uint8_t all[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  return memcmp(dst, all, 6) == 0;
}

// Whether the card's receive filters let a frame for dst in.
bool accepted(const card &c, const uint8_t *dst) {
  uint32_t f = c.mode.receive_filter_setting;
  if (f & VORN_EFI_SNP_RECEIVE_PROMISCUOUS)
    return true;
  if (is_broadcast(dst))
    return f & VORN_EFI_SNP_RECEIVE_BROADCAST;
  if (dst[0] & 1) {
    if (f & VORN_EFI_SNP_RECEIVE_PROMISCUOUS_MULTICAST)
      return true;
    if (!(f & VORN_EFI_SNP_RECEIVE_MULTICAST))
      return false;
    for (uint32_t i = 0; i < c.mode.mcast_filter_count; i++)
      if (memcmp(c.mode.mcast_filter[i], dst, 6) == 0)
        return true;
    return false;
  }
  return (f & VORN_EFI_SNP_RECEIVE_UNICAST) && memcmp(dst, c.mode.current_address, 6) == 0;
}

void deliver(card &c, std::vector<std::vector<uint8_t>> &frames) {
  for (auto &f : frames) {
    // A frame cut before its destination address is delivered as it is: the
    // boot loader must cope with it.
    if (f.size() >= 6 && !accepted(c, f.data())) {
      c.refused++;
      continue;
    }
    c.rx.push_back(std::move(f));
    // A transfer in progress is not the end of input (as with serial input):
    // the run ends only once the network, too, has been quiet that long.
    if (simfw_current)
      simfw_current->con_in.last_key = simfw_now();
  }
  frames.clear();
}

// Takes what the TAP device has into the receive queue (through the faults);
// waits up to wait_ms for the first frame when none is there.
void fill(card &c, int wait_ms) {
  std::vector<std::vector<uint8_t>> frames;
  for (int round = 0; c.rx.size() < 4096; round++) {
    uint8_t buf[65536];
    ssize_t k = read(c.fd, buf, sizeof buf);
    if (k < 0 && errno == EAGAIN && round == 0 && wait_ms > 0 && c.rx.empty()) {
      struct pollfd pfd = {c.fd, POLLIN, 0};
      if (poll(&pfd, 1, wait_ms) > 0)
        continue;
    }
    if (k <= 0)
      break;
    c.received++;
    // Frames arriving before the card is initialized are lost, as on a card
    // whose receiver is off.
    if (c.mode.state != VORN_EFI_SNP_INITIALIZED)
      continue;
    c.in.pass(c.spec, std::vector<uint8_t>(buf, buf + k), &frames);
  }
  c.in.expire(&frames);
  deliver(c, frames);
}

void send_frame(card &c, std::vector<uint8_t> frame) {
  std::vector<std::vector<uint8_t>> frames;
  c.out.pass(c.spec, std::move(frame), &frames);
  c.out.expire(&frames);
  for (auto &f : frames) {
    // A TAP write takes the whole frame or fails; a full queue loses it, as a
    // busy link would.
    if (write(c.fd, f.data(), f.size()) == (ssize_t)f.size())
      c.sent++;
  }
}

SIMFW_API vorn_efi_status_t snp_start(vorn_efi_simple_network *self) {
  card *c = card_of(self);
  if (!c)
    return VORN_EFI_INVALID_PARAMETER;
  if (c->mode.state != VORN_EFI_SNP_STOPPED)
    return kAlreadyStarted;
  c->mode.state = VORN_EFI_SNP_STARTED;
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t snp_stop(vorn_efi_simple_network *self) {
  card *c = card_of(self);
  if (!c)
    return VORN_EFI_INVALID_PARAMETER;
  if (c->mode.state == VORN_EFI_SNP_STOPPED)
    return kNotStarted;
  c->mode.state = VORN_EFI_SNP_STOPPED;
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t snp_initialize(vorn_efi_simple_network *self, vorn_efi_uintn_t,
                                           vorn_efi_uintn_t) {
  card *c = card_of(self);
  if (!c)
    return VORN_EFI_INVALID_PARAMETER;
  if (c->mode.state == VORN_EFI_SNP_STOPPED)
    return kNotStarted;
  c->mode.state = VORN_EFI_SNP_INITIALIZED;
  c->mode.receive_filter_setting = 0;
  c->mode.mcast_filter_count = 0;
  c->rx.clear();
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t snp_reset(vorn_efi_simple_network *self, vorn_efi_boolean_t) {
  card *c = card_of(self);
  if (!c)
    return VORN_EFI_INVALID_PARAMETER;
  if (c->mode.state != VORN_EFI_SNP_INITIALIZED)
    return kNotStarted;
  c->rx.clear();
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t snp_shutdown(vorn_efi_simple_network *self) {
  card *c = card_of(self);
  if (!c)
    return VORN_EFI_INVALID_PARAMETER;
  if (c->mode.state != VORN_EFI_SNP_INITIALIZED)
    return kNotStarted;
  c->mode.state = VORN_EFI_SNP_STARTED;
  c->mode.receive_filter_setting = 0;
  c->rx.clear();
  c->recycled.clear();
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t snp_receive_filters(vorn_efi_simple_network *self, uint32_t enable,
                                                uint32_t disable, vorn_efi_boolean_t reset_mcast,
                                                vorn_efi_uintn_t mcast_count,
                                                vorn_efi_mac_address_t *mcast) {
  card *c = card_of(self);
  if (!c)
    return VORN_EFI_INVALID_PARAMETER;
  if (c->mode.state != VORN_EFI_SNP_INITIALIZED)
    return kNotStarted;
  if (((enable | disable) & ~c->mode.receive_filter_mask) ||
      mcast_count > c->mode.max_mcast_filter_count || (mcast_count && !mcast))
    return VORN_EFI_INVALID_PARAMETER;
  c->mode.receive_filter_setting = (c->mode.receive_filter_setting | enable) & ~disable;
  if (reset_mcast) {
    c->mode.mcast_filter_count = 0;
  } else if (mcast_count) {
    for (vorn_efi_uintn_t i = 0; i < mcast_count; i++)
      memcpy(c->mode.mcast_filter[i], mcast[i], sizeof(vorn_efi_mac_address_t));
    c->mode.mcast_filter_count = (uint32_t)mcast_count;
  }
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t snp_station_address(vorn_efi_simple_network *self,
                                                vorn_efi_boolean_t reset,
                                                vorn_efi_mac_address_t *address) {
  card *c = card_of(self);
  if (!c)
    return VORN_EFI_INVALID_PARAMETER;
  if (c->mode.state != VORN_EFI_SNP_INITIALIZED)
    return kNotStarted;
  if (reset)
    memcpy(c->mode.current_address, c->mode.permanent_address, sizeof c->mode.current_address);
  else if (!address)
    return VORN_EFI_INVALID_PARAMETER;
  else
    memcpy(c->mode.current_address, *address, sizeof c->mode.current_address);
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t snp_unsupported() { return VORN_EFI_UNSUPPORTED; }

SIMFW_API vorn_efi_status_t snp_mcast_ip_to_mac(vorn_efi_simple_network *self,
                                                vorn_efi_boolean_t ipv6,
                                                vorn_efi_ip_address_t *ip,
                                                vorn_efi_mac_address_t *mac) {
  card *c = card_of(self);
  if (!c || !ip || !mac)
    return VORN_EFI_INVALID_PARAMETER;
  memset(*mac, 0, sizeof *mac);
  uint8_t *m = *mac;
  if (ipv6) {
    m[0] = m[1] = 0x33;
    memcpy(m + 2, ip->v6 + 12, 4);
  } else {
    m[0] = 0x01;
    m[1] = 0x00;
    m[2] = 0x5e;
    m[3] = ip->v4[1] & 0x7f;
    m[4] = ip->v4[2];
    m[5] = ip->v4[3];
  }
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t snp_get_status(vorn_efi_simple_network *self, uint32_t *interrupts,
                                           void **tx_buf) {
  card *c = card_of(self);
  if (!c)
    return VORN_EFI_INVALID_PARAMETER;
  if (c->mode.state != VORN_EFI_SNP_INITIALIZED)
    return kNotStarted;
  if (interrupts) {
    fill(*c, 0);
    *interrupts = (c->rx.empty() ? 0 : VORN_EFI_SNP_RECEIVE_INTERRUPT) |
                  (c->recycled.empty() ? 0 : VORN_EFI_SNP_TRANSMIT_INTERRUPT);
  }
  if (tx_buf) {
    *tx_buf = nullptr;
    if (!c->recycled.empty()) {
      *tx_buf = c->recycled.front();
      c->recycled.pop_front();
    }
  }
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t snp_transmit(vorn_efi_simple_network *self, vorn_efi_uintn_t header,
                                         vorn_efi_uintn_t size, void *buffer,
                                         vorn_efi_mac_address_t *src, vorn_efi_mac_address_t *dst,
                                         uint16_t *protocol) {
  card *c = card_of(self);
  if (!c)
    return VORN_EFI_INVALID_PARAMETER;
  if (c->mode.state != VORN_EFI_SNP_INITIALIZED)
    return kNotStarted;
  if (size > kMaxFrame)
    return VORN_EFI_BUFFER_TOO_SMALL;
  if (!buffer || size < kHeader)
    return VORN_EFI_INVALID_PARAMETER;
  uint8_t *b = (uint8_t *)buffer;
  if (header) {
    // The firmware writes the media header: destination, source, protocol.
    if (header != kHeader || !dst || !protocol)
      return VORN_EFI_INVALID_PARAMETER;
    memcpy(b, *dst, 6);
    memcpy(b + 6, src ? *src : c->mode.current_address, 6);
    b[12] = (uint8_t)(*protocol >> 8);
    b[13] = (uint8_t)*protocol;
  }
  send_frame(*c, std::vector<uint8_t>(b, b + size));
  // The frame is on its way at once: the buffer is handed back by GetStatus.
  if (c->recycled.size() < 64)
    c->recycled.push_back(buffer);
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t snp_receive(vorn_efi_simple_network *self, vorn_efi_uintn_t *header,
                                        vorn_efi_uintn_t *size, void *buffer,
                                        vorn_efi_mac_address_t *src, vorn_efi_mac_address_t *dst,
                                        uint16_t *protocol) {
  card *c = card_of(self);
  if (!c)
    return VORN_EFI_INVALID_PARAMETER;
  if (c->mode.state != VORN_EFI_SNP_INITIALIZED)
    return kNotStarted;
  if (!size || !buffer)
    return VORN_EFI_INVALID_PARAMETER;
  // A boot loader that polls without pause gives the processor back to the
  // host now and then; the wait ends as soon as a frame comes.
  fill(*c, c->empty_polls >= 64 ? 1 : 0);
  if (c->rx.empty()) {
    c->empty_polls++;
    return VORN_EFI_NOT_READY;
  }
  c->empty_polls = 0;
  std::vector<uint8_t> &f = c->rx.front();
  if (*size < f.size()) {
    *size = f.size();
    return VORN_EFI_BUFFER_TOO_SMALL;
  }
  memcpy(buffer, f.data(), f.size());
  *size = f.size();
  if (header)
    *header = kHeader;
  if (f.size() >= kHeader) {
    if (dst) {
      memset(*dst, 0, sizeof *dst);
      memcpy(*dst, f.data(), 6);
    }
    if (src) {
      memset(*src, 0, sizeof *src);
      memcpy(*src, f.data() + 6, 6);
    }
    if (protocol)
      *protocol = (uint16_t)(f[12] << 8 | f[13]);
  }
  c->rx.pop_front();
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t pxe_unsupported() { return VORN_EFI_UNSUPPORTED; }

bool open_tap(card &c, std::string *error) {
  c.fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (c.fd < 0) {
    *error = "network card " + std::to_string(c.index) + ": /dev/net/tun: " + strerror(errno);
    return false;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  strncpy(ifr.ifr_name, c.spec.tap.c_str(), IFNAMSIZ - 1);
  if (ioctl(c.fd, TUNSETIFF, &ifr) < 0) {
    *error = "network card " + std::to_string(c.index) + ": TAP device " + c.spec.tap + ": " +
             strerror(errno);
    return false;
  }
  return true;
}

void append_node(std::vector<uint8_t> &dp, uint8_t type, uint8_t subtype, const void *payload,
                 size_t n) {
  size_t len = 4 + n;
  dp.push_back(type);
  dp.push_back(subtype);
  dp.push_back((uint8_t)len);
  dp.push_back((uint8_t)(len >> 8));
  dp.insert(dp.end(), (const uint8_t *)payload, (const uint8_t *)payload + n);
}

// PCI root, the card's PCI function (device 3 upwards, where QEMU places its
// first network card), the MAC node with interface type 1 (Ethernet).
std::vector<uint8_t> card_path(const card &c) {
  std::vector<uint8_t> dp;
  uint8_t acpi[8];
  uint32_t hid = kAcpiPciRootHid, uid = 0;
  memcpy(acpi, &hid, 4);
  memcpy(acpi + 4, &uid, 4);
  append_node(dp, VORN_EFI_ACPI_DEVICE_PATH_TYPE, VORN_EFI_ACPI_DEVICE_PATH_SUBTYPE, acpi, 8);
  uint8_t pci[2] = {0, (uint8_t)(3 + c.index)};
  append_node(dp, VORN_EFI_HARDWARE_DEVICE_PATH_TYPE, VORN_EFI_PCI_DEVICE_PATH_SUBTYPE, pci, 2);
  uint8_t mac[33] = {};
  memcpy(mac, c.spec.mac, 6);
  mac[32] = 1;
  append_node(dp, VORN_EFI_MESSAGING_DEVICE_PATH_TYPE, VORN_EFI_MAC_ADDRESS_DEVICE_PATH_SUBTYPE,
              mac, sizeof mac);
  append_node(dp, VORN_EFI_END_DEVICE_PATH_TYPE, VORN_EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr,
              0);
  return dp;
}

// ---- the PXE client's DHCPv4 exchange ------------------------------------

uint16_t ip_checksum(const uint8_t *p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2)
    sum += (uint32_t)(p[i] << 8 | p[i + 1]);
  if (n & 1)
    sum += (uint32_t)p[n - 1] << 8;
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return (uint16_t)~sum;
}

// A broadcast DHCP message from 0.0.0.0:68 to 255.255.255.255:67, as a PXE
// client sends it (its BOOTP part in *bootp_out).
std::vector<uint8_t> dhcp_frame(const card &c, uint32_t xid, uint8_t type, const uint8_t *want_ip,
                                const uint8_t *server_id, std::vector<uint8_t> *bootp_out) {
  std::vector<uint8_t> bootp(240, 0);
  bootp[0] = 1;  // request
  bootp[1] = 1;  // Ethernet
  bootp[2] = 6;
  memcpy(&bootp[4], &xid, 4);
  bootp[10] = 0x80;  // broadcast replies: the client has no address yet
  memcpy(&bootp[28], c.spec.mac, 6);
  const uint8_t magic[4] = {99, 130, 83, 99};
  memcpy(&bootp[236], magic, 4);
  auto opt = [&](uint8_t code, std::vector<uint8_t> v) {
    bootp.push_back(code);
    bootp.push_back((uint8_t)v.size());
    bootp.insert(bootp.end(), v.begin(), v.end());
  };
  opt(53, {type});
  if (want_ip)
    opt(50, {want_ip[0], want_ip[1], want_ip[2], want_ip[3]});
  if (server_id)
    opt(54, {server_id[0], server_id[1], server_id[2], server_id[3]});
  opt(55, {1, 3, 6, 12, 15, 17, 66, 67});
  opt(57, {0x05, 0xc0});  // largest message: 1472
  opt(93, {0, 7});        // client architecture: x86-64 UEFI
  opt(94, {1, 3, 0});     // network interface: UNDI 3.0
  std::string vc = "PXEClient:Arch:00007:UNDI:003000";
  opt(60, std::vector<uint8_t>(vc.begin(), vc.end()));
  bootp.push_back(255);
  while (bootp.size() < 300)
    bootp.push_back(0);
  *bootp_out = bootp;

  std::vector<uint8_t> f(kHeader + 20 + 8, 0);
  memset(&f[0], 0xff, 6);
  memcpy(&f[6], c.spec.mac, 6);
  f[12] = 0x08;
  f[13] = 0x00;
  uint8_t *ip = &f[kHeader];
  size_t total = 20 + 8 + bootp.size();
  ip[0] = 0x45;
  ip[2] = (uint8_t)(total >> 8);
  ip[3] = (uint8_t)total;
  ip[8] = 64;
  ip[9] = 17;
  memset(ip + 16, 0xff, 4);
  uint16_t sum = ip_checksum(ip, 20);
  ip[10] = (uint8_t)(sum >> 8);
  ip[11] = (uint8_t)sum;
  uint8_t *udp = ip + 20;
  udp[1] = 68;
  udp[3] = 67;
  size_t ulen = 8 + bootp.size();
  udp[4] = (uint8_t)(ulen >> 8);
  udp[5] = (uint8_t)ulen;  // checksum 0: none
  f.insert(f.end(), bootp.begin(), bootp.end());
  return f;
}

// The DHCP message type and server identifier of a BOOTP reply for xid;
// false when it is not one.
bool bootp_reply_info(const std::vector<uint8_t> &bootp, uint32_t xid, uint8_t *type,
                      uint8_t server_id[4]) {
  uint32_t got;
  if (bootp.size() < 240)
    return false;
  memcpy(&got, &bootp[4], 4);
  if (bootp[0] != 2 || got != xid || bootp[236] != 99 || bootp[237] != 130 ||
      bootp[238] != 83 || bootp[239] != 99)
    return false;
  *type = 0;
  for (size_t i = 240; i < bootp.size() && bootp[i] != 255;) {
    if (bootp[i] == 0) {
      i++;
      continue;
    }
    if (i + 2 > bootp.size() || i + 2 + bootp[i + 1] > bootp.size())
      break;
    if (bootp[i] == 53 && bootp[i + 1] == 1)
      *type = bootp[i + 2];
    if (bootp[i] == 54 && bootp[i + 1] == 4)
      memcpy(server_id, &bootp[i + 2], 4);
    i += 2 + bootp[i + 1];
  }
  return true;
}

// The UDP payload of an IPv4 frame from port 67 to port 68, or empty.
std::vector<uint8_t> dhcp_payload(const uint8_t *f, size_t n) {
  if (n < kHeader + 20 + 8 || f[12] != 0x08 || f[13] != 0x00)
    return {};
  const uint8_t *ip = f + kHeader;
  size_t ihl = (size_t)(ip[0] & 15) * 4;
  if ((ip[0] >> 4) != 4 || ihl < 20 || ip[9] != 17 || n < kHeader + ihl + 8)
    return {};
  const uint8_t *udp = ip + ihl;
  if (udp[0] != 0 || udp[1] != 67 || udp[2] != 0 || udp[3] != 68)
    return {};
  size_t ulen = (size_t)(udp[4] << 8 | udp[5]);
  if (ulen < 8 || ulen > n - kHeader - ihl)
    return {};
  return std::vector<uint8_t>(udp + 8, udp + ulen);
}

// Sends a DHCP message and waits for the reply of the wanted type, sending
// again every second, 8 times at most.
bool dhcp_ask(card &c, uint32_t xid, uint8_t type, uint8_t want, const uint8_t *req_ip,
              const uint8_t *server, std::vector<uint8_t> *sent, std::vector<uint8_t> *reply,
              uint8_t server_id[4]) {
  for (int attempt = 0; attempt < 8; attempt++) {
    std::vector<uint8_t> frame = dhcp_frame(c, xid, type, req_ip, server, sent);
    (void)!write(c.fd, frame.data(), frame.size());  // a lost message is sent again
    double until = simfw_now() + 1.0;
    while (simfw_now() < until) {
      struct pollfd pfd = {c.fd, POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0)
        continue;
      uint8_t buf[65536];
      ssize_t k = read(c.fd, buf, sizeof buf);
      if (k <= 0)
        continue;
      std::vector<uint8_t> r = dhcp_payload(buf, (size_t)k);
      uint8_t got = 0;
      if (bootp_reply_info(r, xid, &got, server_id) && got == want) {
        *reply = r;
        return true;
      }
    }
  }
  return false;
}

bool read_file(const std::string &path, std::vector<uint8_t> *out, std::string *error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  out->clear();
  uint8_t buf[4096];
  ssize_t k;
  while ((k = read(fd, buf, sizeof buf)) > 0)
    out->insert(out->end(), buf, buf + k);
  close(fd);
  if (k < 0) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  return true;
}

// The firmware's boot-time DHCP exchange (or a stored acknowledgement), kept
// in a PXE base code protocol on the card's handle.
bool boot_from(simfw *fw, card &c, std::string *error) {
  std::vector<uint8_t> discover, ack;
  std::string name = "network card " + std::to_string(c.index);
  if (c.spec.boot == "dhcp") {
    uint32_t xid = 0x766f726e ^ (uint32_t)getpid();
    std::vector<uint8_t> offer, request;
    uint8_t server[4] = {}, ack_server[4] = {};
    if (!dhcp_ask(c, xid, 1, 2, nullptr, nullptr, &discover, &offer, server)) {
      *error = name + ": no DHCP offer on " + c.spec.tap;
      return false;
    }
    uint8_t yiaddr[4];
    memcpy(yiaddr, &offer[16], 4);
    if (!dhcp_ask(c, xid, 3, 5, yiaddr, server, &request, &ack, ack_server)) {
      *error = name + ": no DHCP acknowledgement on " + c.spec.tap;
      return false;
    }
  } else if (!read_file(c.spec.boot, &ack, error)) {
    return false;
  }
  if (ack.size() < 240) {
    *error = name + ": the DHCP acknowledgement is shorter than a BOOTP message";
    return false;
  }
  void *mem = nullptr;
  size_t size = sizeof(vorn_efi_pxe_base_code_mode) + 4096;  // room for the rest of the record
  if (posix_memalign(&mem, 64, size) != 0) {
    *error = "out of memory";
    return false;
  }
  memset(mem, 0, size);
  c.pxe_mode = (vorn_efi_pxe_base_code_mode *)mem;
  vorn_efi_pxe_base_code_mode &m = *c.pxe_mode;
  m.started = 1;
  m.dhcp_discover_valid = !discover.empty();
  m.dhcp_ack_received = 1;
  m.ttl = 64;
  memcpy(m.station_ip.v4, &ack[16], 4);
  memcpy(m.dhcp_discover, discover.data(), std::min(discover.size(), sizeof m.dhcp_discover));
  memcpy(m.dhcp_ack, ack.data(), std::min(ack.size(), sizeof m.dhcp_ack));
  for (size_t i = 240; i + 2 <= ack.size() && ack[i] != 255;) {
    if (ack[i] == 0) {
      i++;
      continue;
    }
    if (ack[i] == 1 && ack[i + 1] == 4 && i + 6 <= ack.size())
      memcpy(m.subnet_mask.v4, &ack[i + 2], 4);
    i += 2 + ack[i + 1];
  }
  vorn_efi_pxe_base_code &p = c.pxe;
  p.revision = 0x00010000;
  void *u = (void *)pxe_unsupported;
  p.start = p.stop = p.dhcp = p.discover = p.mtftp = p.udp_write = p.udp_read = u;
  p.set_ip_filter = p.arp = p.set_parameters = p.set_station_ip = p.set_packets = u;
  p.mode = c.pxe_mode;
  simfw_add_protocol(c.handle, kPxeGuid, &c.pxe);
  fw->loaded_image.device_handle = c.handle;
  simfw_note(fw, "network card %u: booted with address %u.%u.%u.%u", c.index, ack[16], ack[17],
             ack[18], ack[19]);
  return true;
}

bool parse_mac(const std::string &s, uint8_t mac[6]) {
  unsigned v[6];
  char tail;
  if (sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) !=
      6)
    return false;
  for (int i = 0; i < 6; i++) {
    if (v[i] > 255)
      return false;
    mac[i] = (uint8_t)v[i];
  }
  return !(mac[0] & 1);  // a card's own address is never a group address
}

}  // namespace

bool simfw_net_parse_option(const char *program, int argc, char **argv, int *i,
                            simfw_net_options *opt) {
  std::string v;
  if (!emu_option(program, argc, argv, i, "--net", &v))
    return false;
  if (v.compare(0, 4, "tap:") != 0)
    emu_usage_error(program, "--net needs tap:NAME[,OPTION...], not `" + v + "'");
  simfw_net_card c;
  // Each card gets its own address unless one is given.
  c.mac[5] = (uint8_t)(0x56 + opt->cards.size());
  size_t pos = 4;
  bool first = true;
  while (pos <= v.size()) {
    size_t comma = v.find(',', pos);
    std::string item = v.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? v.size() + 1 : comma + 1;
    if (first) {
      if (item.empty() || item.size() >= IFNAMSIZ)
        emu_usage_error(program, "--net: bad TAP device name `" + item + "'");
      c.tap = item;
      first = false;
      continue;
    }
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq), val = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (key == "mac") {
      if (!parse_mac(val, c.mac))
        emu_usage_error(program, "--net: bad MAC address `" + val + "'");
    } else if (key == "loss") {
      c.loss = emu_number(program, "--net loss", val, 0, 1);
    } else if (key == "dup") {
      c.dup = emu_number(program, "--net dup", val, 0, 1);
    } else if (key == "reorder") {
      c.reorder = emu_number(program, "--net reorder", val, 0, 1);
    } else if (key == "truncate") {
      c.truncate = emu_number(program, "--net truncate", val, 0, 1);
    } else if (key == "seed") {
      c.seed = (uint64_t)emu_number(program, "--net seed", val, 0, 4294967295.0);
    } else if (key == "boot") {
      c.boot = val.empty() ? "dhcp" : val;
    } else {
      emu_usage_error(program, "--net: unknown card option `" + item + "'");
    }
  }
  opt->cards.push_back(c);
  return true;
}

const char *simfw_net_usage(void) {
  return "  --net tap:NAME[,OPTION...]\n"
         "                       a network card on the host's TAP device NAME (made when\n"
         "                       it does not exist); options: mac=52:54:00:12:34:56,\n"
         "                       loss=P, dup=P, reorder=P, truncate=P (probabilities per\n"
         "                       frame in both directions, drawn from seed=N), boot (the\n"
         "                       firmware did DHCP on this card and loaded the image\n"
         "                       from it) or boot=FILE (that DHCP acknowledgement)\n";
}

bool simfw_net_init(simfw *fw, std::string *error) {
  bool booted = false;
  for (const simfw_net_card &spec : fw->options.net.cards) {
    auto c = std::make_unique<card>();
    c->spec = spec;
    c->index = (unsigned)cards.size();
    c->in.r = rng(spec.seed);
    c->out.r = rng(spec.seed * 0x9e3779b97f4a7c15ULL + 1);
    if (!open_tap(*c, error)) {
      if (c->fd >= 0)
        close(c->fd);
      simfw_net_fini(fw);
      return false;
    }
    vorn_efi_simple_network_mode &m = c->mode;
    memset(&m, 0, sizeof m);
    m.state = VORN_EFI_SNP_STOPPED;
    m.hw_address_size = 6;
    m.media_header_size = kHeader;
    m.max_packet_size = kMtu;
    m.receive_filter_mask = VORN_EFI_SNP_RECEIVE_UNICAST | VORN_EFI_SNP_RECEIVE_MULTICAST |
                            VORN_EFI_SNP_RECEIVE_BROADCAST | VORN_EFI_SNP_RECEIVE_PROMISCUOUS |
                            VORN_EFI_SNP_RECEIVE_PROMISCUOUS_MULTICAST;
    m.max_mcast_filter_count = VORN_EFI_SNP_MAX_MCAST_FILTER_CNT;
    memcpy(m.current_address, spec.mac, 6);
    memcpy(m.permanent_address, spec.mac, 6);
    memset(m.broadcast_address, 0xff, 6);
    m.if_type = 1;
    m.mac_address_changeable = 1;
    m.media_present_supported = 1;
    m.media_present = 1;
    vorn_efi_simple_network &p = c->proto;
    p.revision = 0x00010000;
    p.start = (void *)snp_start;
    p.stop = (void *)snp_stop;
    p.initialize = (void *)snp_initialize;
    p.reset = (void *)snp_reset;
    p.shutdown = (void *)snp_shutdown;
    p.receive_filters = (void *)snp_receive_filters;
    p.station_address = (void *)snp_station_address;
    p.statistics = (void *)snp_unsupported;
    p.mcast_ip_to_mac = (void *)snp_mcast_ip_to_mac;
    p.nvdata = (void *)snp_unsupported;
    p.get_status = (void *)snp_get_status;
    p.transmit = (void *)snp_transmit;
    p.receive = (void *)snp_receive;
    p.wait_for_packet = nullptr;
    p.mode = &c->mode;
    c->device_path = card_path(*c);
    c->handle = simfw_new_handle(fw, "network card " + std::to_string(c->index));
    simfw_add_protocol(c->handle, kDevicePathGuid, c->device_path.data());
    simfw_add_protocol(c->handle, kSnpGuid, &c->proto);
    card &ref = *c;
    cards.push_back(std::move(c));
    if (!spec.boot.empty()) {
      if (booted) {
        *error = "only one network card can be the boot device";
        simfw_net_fini(fw);
        return false;
      }
      booted = true;
      if (!boot_from(fw, ref, error)) {
        simfw_net_fini(fw);
        return false;
      }
    }
  }
  return true;
}

void simfw_net_fini(simfw *fw) {
  for (auto &c : cards) {
    if (fw && fw->options.io_stats)
      fprintf(stderr,
              "%s: net %u: %llu frames sent, %llu read, %llu refused by the filters; "
              "faults in/out: lost %llu/%llu, cut %llu/%llu, doubled %llu/%llu, "
              "reordered %llu/%llu\n",
              fw->options.program.c_str(), c->index, (unsigned long long)c->sent,
              (unsigned long long)c->received, (unsigned long long)c->refused,
              (unsigned long long)c->in.lost, (unsigned long long)c->out.lost,
              (unsigned long long)c->in.cut, (unsigned long long)c->out.cut,
              (unsigned long long)c->in.doubled, (unsigned long long)c->out.doubled,
              (unsigned long long)c->in.reordered, (unsigned long long)c->out.reordered);
    if (c->fd >= 0)
      close(c->fd);
    c->fd = -1;
    free(c->pxe_mode);
    c->pxe_mode = nullptr;
  }
  cards.clear();
}
