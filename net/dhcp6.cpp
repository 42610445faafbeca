// SPDX-License-Identifier: GPL-3.0-or-later
// DHCPv6 (RFC 8415): the Solicit/Advertise/Request/Reply exchange of
// net_bootp6 and the configuration of an interface from a Reply (ours or the
// firmware's).

#include "net/netcore.h"

#include <vorn/command.h>
#include <vorn/env.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/time.h>

using namespace net;

namespace {

enum : uint8_t {
  msg_solicit = 1,
  msg_advertise = 2,
  msg_request = 3,
  msg_reply = 7,
};

enum : uint16_t {
  opt_clientid = 1,
  opt_serverid = 2,
  opt_ia_na = 3,
  opt_iaaddr = 5,
  opt_oro = 6,
  opt_elapsed_time = 8,
  opt_dns_servers = 23,
  opt_bootfile_url = 59,
};

constexpr vorn_size_t duid_len = 10;
constexpr vorn_size_t max_dns = 8;

struct parsed {
  vorn::bytes client_id, server_id;
  bool have_ia;
  uint32_t iaid, t1, t2;
  bool have_addr;
  uint8_t addr[16];
  uint32_t preferred, valid;
  addr_t dns[max_dns];
  vorn_size_t n_dns;
  // From the boot file URL: heap strings or null.
  vorn::heap_ptr<char> proto, host, path;
};

uint32_t get32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Splits PROTO://HOST/PATH; the host loses its square brackets.
void split_url(vorn::bytes url, parsed *out) {
  vorn::heap_ptr<char> u(vorn_strndup((const char *)url.data(), url.size()));
  if (!u)
    return;
  const char *sep = vorn_strstr(u.get(), "://");
  if (!sep) {
    vorn_dprintf("bootp", "url: %s is not valid, protocol not found\n", u.get());
    return;
  }
  const char *host = sep + 3;
  const char *slash = vorn_strchr(host, '/');
  if (!slash || slash == host) {
    vorn_dprintf("bootp", "url: %s is not valid, host/path not found\n", u.get());
    return;
  }
  const char *hend = slash;
  if (*host == '[' && hend[-1] == ']') {
    host++;
    hend--;
  }
  out->proto.reset(vorn_strndup(u.get(), (vorn_size_t)(sep - u.get())));
  out->host.reset(vorn_strndup(host, (vorn_size_t)(hend - host)));
  out->path.reset(vorn_strdup(slash));
}

// Walks options (code and length, both 16-bit big-endian).
void walk(vorn::bytes b, parsed *out, bool in_ia) {
  vorn_size_t pos = 0;
  while (pos < b.size()) {
    if (!b.has(pos, 4)) {
      vorn_dprintf("bootp", "DHCPv6: Options stopped with remaining size %lx\n",
                   (unsigned long)(b.size() - pos));
      return;
    }
    uint16_t code = (uint16_t)(b.data()[pos] << 8 | b.data()[pos + 1]);
    uint16_t len = (uint16_t)(b.data()[pos + 2] << 8 | b.data()[pos + 3]);
    pos += 4;
    if (!b.has(pos, len)) {
      vorn_dprintf("bootp", "DHCPv6: Options stopped at out of bound length %u for option %u\n",
                   len, code);
      return;
    }
    if (len == 0) {
      vorn_dprintf("bootp", "DHCPv6: Options stopped at zero length option %u\n", code);
      return;
    }
    vorn::bytes v = b.sub(pos, len);
    pos += len;
    switch (code) {
      case opt_clientid:
        if (!out->client_id.empty() || in_ia)
          vorn_dprintf("bootp", "Skipped DHCPv6 CLIENTID with length %u\n", len);
        else
          out->client_id = v;
        break;
      case opt_serverid:
        if (!out->server_id.empty() || in_ia)
          vorn_dprintf("bootp", "Skipped DHCPv6 SERVERID with length %u\n", len);
        else
          out->server_id = v;
        break;
      case opt_ia_na:
        if (out->have_ia || len < 12 || in_ia) {
          vorn_dprintf("bootp", "Skipped DHCPv6 IA_NA with length %u\n", len);
          break;
        }
        out->have_ia = true;
        out->iaid = get32(v.data());
        out->t1 = get32(v.data() + 4);
        out->t2 = get32(v.data() + 8);
        walk(v.from(12), out, true);
        break;
      case opt_iaaddr:
        if (!in_ia || len < 24) {
          vorn_dprintf("bootp", "DHCPv6: code %u with insufficient length %u\n", code, len);
          break;
        }
        if (!out->have_addr) {
          out->have_addr = true;
          vorn_memmove(out->addr, v.data(), 16);
          out->preferred = get32(v.data() + 16);
          out->valid = get32(v.data() + 20);
        }
        break;
      case opt_dns_servers:
        if (len % 16 != 0) {
          vorn_dprintf("bootp", "Skip invalid length DHCPv6 DNS_SERVERS \n");
          break;
        }
        for (vorn_size_t i = 0; i < len && out->n_dns < max_dns; i += 16) {
          out->dns[out->n_dns] = make_ipv6(v.data() + i);
          out->dns[out->n_dns].option = VORN_DNS_OPTION_PREFER_IPV6;
          out->n_dns++;
        }
        break;
      case opt_bootfile_url:
        if (!out->path)
          split_url(v, out);
        break;
      default:
        break;
    }
  }
}

vorn_err_t parse(vorn::bytes msg, parsed *out) {
  if (msg.size() < 4)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("DHCPv6 packet size too small"));
  walk(msg.from(4), out, false);
  return VORN_ERR_NONE;
}

vorn_err_t configure(const char *name, vorn_net_card_t card, unsigned flags, const parsed &p,
                     int is_default, char **device, char **path, vorn_net_interface_t *out) {
  *out = nullptr;
  if (!p.have_addr)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("Bad DHCPv6 Packet"));
  addr_t a = make_ipv6(p.addr);
  vorn_net_interface_t old = net_find_interface(name);
  if (old && old->card == card && !(old->flags & VORN_NET_INTERFACE_PERMANENT))
    vorn_net_del_addr(old);
  vorn_net_interface_t inf = vorn_net_add_addr(name, card, &a, &card->default_address, flags);
  if (!inf)
    return vorn_errno;
  *out = inf;
  netaddr_t net64 = {};
  net64.type = ipv6;
  vorn_memmove(&net64.ipv6.base, p.addr, 8);
  net64.ipv6.masksize = 64;
  VORN_TRY(vorn_net_add_route(name, net64, inf));
  for (vorn_size_t i = 0; i < p.n_dns; i++)
    VORN_TRY(vorn_net_add_dns_server(&p.dns[i]));
  if (p.path)
    VORN_TRY(vorn_env_set_net_property(name, "boot_file", p.path.get(), vorn_strlen(p.path.get())));
  if (is_default && p.host) {
    char *copy = vorn_strdup(p.host.get());
    if (!copy)
      return vorn_errno;
    vorn_free(vorn_net_default_server);
    vorn_net_default_server = copy;
    VORN_TRY(vorn_env_set("net_default_interface", name));
    VORN_TRY(vorn_env_export("net_default_interface"));
  }
  if (device && p.proto && p.host) {
    *device = vorn_xasprintf("%s,%s", p.proto.get(), p.host.get());
    if (!*device)
      return vorn_errno;
  }
  if (path && p.path) {
    const char *slash = vorn_strrchr(p.path.get(), '/');
    *path = vorn_strndup(p.path.get(), (vorn_size_t)(slash - p.path.get()));
    if (!*path)
      return vorn_errno;
  }
  return vorn_net_add_ipv6_local(inf, -1);
}

// ---- the exchange of net_bootp6 ----

struct session {
  session *next;
  uint32_t iaid;
  uint32_t xid;
  uint64_t start_time;
  uint8_t duid[duid_len];
  vorn_net_interface_t link_local;
  uint8_t *advertise;  // the kept Advertise (heap), or null
  vorn_size_t advertise_len;
  bool done;
};
session *sessions;

void free_session(session *s) {
  vorn_free(s->advertise);
  vorn_free(s);
}

uint8_t *put_option(uint8_t *p, uint16_t code, uint16_t len) {
  p[0] = (uint8_t)(code >> 8);
  p[1] = (uint8_t)code;
  p[2] = (uint8_t)(len >> 8);
  p[3] = (uint8_t)len;
  return p + 4;
}

uint8_t *put32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
  return p + 4;
}

// Sends a message of len bytes in nb (payload only) from the link-local
// interface to all DHCP servers and relays (ff02::1:2).
vorn_err_t send_to_servers(session *s, vorn_netbuff_t nb) {
  VORN_TRY(vorn_netbuff_push(nb, sizeof(udp_header)));
  udp_header *u = (udp_header *)nb->data;
  u->src.set(udp_dhcp6_client);
  u->dst.set(udp_dhcp6_server);
  u->len.set((uint16_t)nb_len(nb));
  u->chksum.set(0);
  static const uint8_t servers[16] = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2};
  addr_t dst = make_ipv6(servers);
  uint16_t sum = vorn_net_ip_transport_checksum(nb, VORN_NET_IP_UDP, &s->link_local->address, &dst);
  u->chksum.set(sum ? sum : 0xffff);
  hwaddr_t ll;
  VORN_TRY(vorn_net_link_layer_resolve(s->link_local, &dst, &ll));
  return vorn_net_send_ip_packet(s->link_local, &dst, &ll, nb, VORN_NET_IP_UDP);
}

vorn_netbuff_t new_message(vorn_size_t len) {
  vorn_netbuff_t nb = vorn_netbuff_alloc(len + VORN_NET_UDP_HEADROOM);
  if (!nb)
    return nullptr;
  if (vorn_netbuff_reserve(nb, VORN_NET_UDP_HEADROOM) != VORN_ERR_NONE ||
      vorn_netbuff_put(nb, len) != VORN_ERR_NONE) {
    nb_drop(nb);
    return nullptr;
  }
  vorn_memset(nb->data, 0, len);
  return nb;
}

vorn_err_t send_solicit(session *s) {
  vorn_size_t len = 4 + (4 + 12) + (4 + duid_len) + (4 + 2);
  vorn_netbuff_t nb = new_message(len);
  if (!nb)
    return vorn_errno;
  nb_owner own(nb);
  uint8_t *p = nb->data;
  put32(p, s->xid);
  p[0] = msg_solicit;
  p += 4;
  p = put_option(p, opt_ia_na, 12);
  p = put32(p, s->iaid);
  p = put32(p, 0);
  p = put32(p, 0);
  p = put_option(p, opt_clientid, duid_len);
  vorn_memmove(p, s->duid, duid_len);
  p += duid_len;
  p = put_option(p, opt_elapsed_time, 2);
  return send_to_servers(s, nb);
}

vorn_err_t send_request(session *s) {
  parsed adv{};
  VORN_TRY(parse(vorn::bytes(s->advertise, s->advertise_len), &adv));
  vorn_size_t len = 4 + (4 + 2) + (4 + 4) + (4 + 12 + 4 + 24) + (4 + adv.server_id.size()) +
                    (4 + adv.client_id.size());
  vorn_netbuff_t nb = new_message(len);
  if (!nb)
    return vorn_errno;
  nb_owner own(nb);
  uint8_t *p = nb->data;
  put32(p, s->xid);
  p[0] = msg_request;
  p += 4;
  uint64_t elapsed = (vorn_get_time_ms() - s->start_time) / 10;
  if (elapsed > 0xffff)
    elapsed = 0xffff;
  p = put_option(p, opt_elapsed_time, 2);
  p[0] = (uint8_t)(elapsed >> 8);
  p[1] = (uint8_t)elapsed;
  p += 2;
  p = put_option(p, opt_oro, 4);
  p[0] = 0;
  p[1] = opt_bootfile_url;
  p[2] = 0;
  p[3] = opt_dns_servers;
  p += 4;
  p = put_option(p, opt_ia_na, 12 + 4 + 24);
  p = put32(p, adv.iaid);
  p = put32(p, adv.t1);
  p = put32(p, adv.t2);
  p = put_option(p, opt_iaaddr, 24);
  vorn_memmove(p, adv.addr, 16);
  p += 16;
  p = put32(p, adv.preferred);
  p = put32(p, adv.valid);
  p = put_option(p, opt_serverid, (uint16_t)adv.server_id.size());
  vorn_memmove(p, adv.server_id.data(), adv.server_id.size());
  p += adv.server_id.size();
  p = put_option(p, opt_clientid, (uint16_t)adv.client_id.size());
  vorn_memmove(p, adv.client_id.data(), adv.client_id.size());
  return send_to_servers(s, nb);
}

vorn_err_t cmd_bootp6(vorn_command_t, int argc, char **argv) {
  vorn_net_card_t card;
  uint32_t index = 0;
  uint32_t now = 0;
  (void)unix_time(&now);  // without a clock the identifier is 0
  FOR_NET_CARDS(card) {
    if (argc > 0 && vorn_strcmp(card->name, argv[0]) != 0)
      continue;
    vorn_net_interface_t ll = vorn_net_ipv6_get_link_local(card, &card->default_address);
    if (!ll)
      return vorn_errno;
    session *s = (session *)vorn_zalloc(sizeof(*s));
    if (!s)
      return vorn_errno;
    s->iaid = index++;
    s->xid = now & 0xffffff;
    s->start_time = vorn_get_time_ms();
    s->link_local = ll;
    // DUID-LL: type 3, hardware type 1, the MAC.
    s->duid[1] = 3;
    s->duid[3] = 1;
    vorn_memmove(s->duid + 4, card->default_address.mac, 6);
    s->next = sessions;
    sessions = s;
  }
  if (!sessions)
    return vorn_error(VORN_ERR_NET_NO_CARD, N_("no network card found"));
  for (unsigned wait = 200; wait <= 6400 && sessions; wait *= 2) {
    for (session *s = sessions; s; s = s->next) {
      // A session that has an Advertise asks for its address again: a lost
      // Request would otherwise never be repeated.
      vorn_err_t err = s->advertise ? send_request(s) : send_solicit(s);
      if (err != VORN_ERR_NONE)
        vorn_print_error();
    }
    vorn_net_poll_cards(wait, nullptr);
    for (session **p = &sessions; *p;) {
      session *s = *p;
      if (s->done) {
        *p = s->next;
        free_session(s);
      } else {
        p = &s->next;
      }
    }
  }
  vorn_err_t err = VORN_ERR_NONE;
  while (sessions) {
    session *s = sessions;
    sessions = s->next;
    err = vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("couldn't autoconfigure %s"),
                     s->link_local->card->name);
    vorn_error_push();
    free_session(s);
  }
  if (err != VORN_ERR_NONE)
    vorn_error_pop();
  return err;
}

vorn_command_t command;

}  // namespace

vorn_net_interface_t vorn_net_configure_by_dhcpv6_reply(const char *name, vorn_net_card_t card,
                                                        unsigned flags, const void *packet,
                                                        vorn_size_t size, int is_default,
                                                        char **device, char **path) {
  if (device)
    *device = nullptr;
  if (path)
    *path = nullptr;
  parsed p{};
  if (parse(vorn::bytes(packet, size), &p) != VORN_ERR_NONE)
    return nullptr;
  vorn_net_interface_t inf;
  if (configure(name, card, flags, p, is_default, device, path, &inf) != VORN_ERR_NONE) {
    if (device) {
      vorn_free(*device);
      *device = nullptr;
    }
    if (path) {
      vorn_free(*path);
      *path = nullptr;
    }
    return nullptr;
  }
  return inf;
}

vorn_err_t vorn_net_process_dhcp6(vorn_netbuff_t nb, vorn_net_card_t card) {
  nb_owner own(nb);
  vorn::bytes msg = nb_bytes(nb);
  parsed p{};
  VORN_TRY(parse(msg, &p));
  if (p.client_id.empty() || p.server_id.empty() || !p.have_addr)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("Bad DHCPv6 Packet"));
  uint32_t xid = get32(msg.data()) & 0xffffff;
  session *s;
  for (s = sessions; s; s = s->next)
    if (s->link_local->card == card && s->xid == xid && p.client_id.size() == duid_len &&
        vorn_memcmp(p.client_id.data(), s->duid, duid_len) == 0 && p.have_ia && p.iaid == s->iaid)
      break;
  if (!s || s->done) {
    vorn_dprintf("bootp", "DHCPv6 session not found\n");
    return VORN_ERR_NONE;
  }
  uint8_t type = msg.data()[0];
  if (type == msg_advertise) {
    if (s->advertise) {
      vorn_dprintf("bootp", "Skipped DHCPv6 Advertised .. \n");
      return VORN_ERR_NONE;
    }
    s->advertise = (uint8_t *)vorn_malloc(msg.size());
    if (!s->advertise)
      return vorn_errno;
    vorn_memmove(s->advertise, msg.data(), msg.size());
    s->advertise_len = msg.size();
    return send_request(s);
  }
  if (type == msg_reply) {
    if (!s->advertise) {
      vorn_dprintf("bootp", "Skipped DHCPv6 Reply .. \n");
      return VORN_ERR_NONE;
    }
    // The Reply must come from the server we asked.
    parsed adv{};
    VORN_TRY(parse(vorn::bytes(s->advertise, s->advertise_len), &adv));
    if (adv.server_id.size() != p.server_id.size() ||
        vorn_memcmp(adv.server_id.data(), p.server_id.data(), p.server_id.size()) != 0)
      return VORN_ERR_NONE;
    vorn::heap_ptr<char> name(vorn_xasprintf("%s:dhcp6", card->name));
    if (!name)
      return vorn_errno;
    vorn_net_interface_t inf;
    vorn_err_t err = configure(name.get(), card, 0, p, 1, nullptr, nullptr, &inf);
    s->done = true;
    return err;
  }
  return VORN_ERR_NONE;
}

namespace net {

void dhcp6_init() {
  command = vorn_register_command("net_bootp6", cmd_bootp6, N_("[CARD]"),
                                  N_("perform a DHCPv6 autoconfiguration"));
}

void dhcp6_fini() {
  while (sessions) {
    session *s = sessions;
    sessions = s->next;
    free_session(s);
  }
  if (command)
    vorn_unregister_command(command);
  command = nullptr;
}

}  // namespace net
