// SPDX-License-Identifier: GPL-3.0-or-later
// DHCPv4 and BOOTP (RFC 951, RFC 2131, options of RFC 2132): the exchange
// of net_bootp, the configuration of an interface from an acknowledgement
// (ours or the firmware's), and net_get_dhcp_option.

#include "net/netcore.h"

#include <vorn/command.h>
#include <vorn/env.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/time.h>

using namespace net;

namespace {

constexpr uint8_t magic[4] = {99, 130, 83, 99};
constexpr vorn_size_t magic_offset = 236;
constexpr vorn_size_t options_offset = 240;

enum : uint8_t {
  opt_pad = 0,
  opt_netmask = 1,
  opt_router = 3,
  opt_dns = 6,
  opt_hostname = 12,
  opt_domain = 15,
  opt_rootpath = 17,
  opt_extensionspath = 18,
  opt_requested_ip = 50,
  opt_overload = 52,
  opt_message_type = 53,
  opt_server_id = 54,
  opt_parameter_list = 55,
  opt_vendor_class = 60,
  opt_client_id = 61,
  opt_tftp_server = 66,
  opt_boot_file = 67,
  opt_client_uuid = 97,
  opt_end = 255,
};

enum : uint8_t {
  dhcp_discover = 1,
  dhcp_offer = 2,
  dhcp_request = 3,
  dhcp_ack = 5,
  dhcp_nak = 6,
};

constexpr vorn_size_t file_offset = 108, file_size = 128;
constexpr vorn_size_t sname_offset = 44, sname_size = 64;

// ---- option search ----

struct option_area {
  vorn_size_t start, end;
};

// Walks one area; returns the option when found, sets *overload when an
// overload option is seen, and stops at the end marker or a truncated option.
const uint8_t *search_area(const uint8_t *p, option_area a, uint8_t code, uint8_t *len,
                           int *overload) {
  vorn_size_t i = a.start;
  while (i < a.end) {
    uint8_t c = p[i];
    if (c == opt_pad) {
      i++;
      continue;
    }
    if (c == opt_end)
      return nullptr;
    if (i + 1 >= a.end)
      return nullptr;
    uint8_t l = p[i + 1];
    if (i + 2 + l > a.end)
      return nullptr;
    vorn_dprintf("net", "DHCP option %u (0x%02x) found with length %u.\n", c, c, l);
    if (c == opt_overload && l == 1)
      *overload = p[i + 2];
    if (c == code) {
      *len = l;
      return p + i + 2;
    }
    i += 2 + (vorn_size_t)l;
  }
  return nullptr;
}

// Whether the packet carries an overload option, and its value.
int overload_of(const void *packet, vorn_size_t size) {
  uint8_t len;
  const uint8_t *v = vorn_net_dhcp_find_option(packet, size, opt_overload, &len);
  return v && len == 1 ? v[0] : -1;
}

// ---- the configuration from an acknowledgement ----

// A fixed-size text field of the BOOTP header, up to its first zero.
vorn::heap_ptr<char> field_text(const uint8_t *p, vorn_size_t size, vorn_size_t off,
                                vorn_size_t len) {
  if (off + len > size)
    return vorn::heap_ptr<char>();
  vorn_size_t n = 0;
  while (n < len && p[off + n])
    n++;
  if (n == 0)
    return vorn::heap_ptr<char>();
  return vorn::heap_ptr<char>(vorn_strndup((const char *)p + off, n));
}

vorn::heap_ptr<char> option_text(const void *packet, vorn_size_t size, uint8_t code) {
  uint8_t len;
  const uint8_t *v = vorn_net_dhcp_find_option(packet, size, code, &len);
  if (!v || len == 0)
    return vorn::heap_ptr<char>();
  return vorn::heap_ptr<char>(vorn_strndup((const char *)v, len));
}

vorn_err_t set_option_property(const char *name, const void *packet, vorn_size_t size,
                               uint8_t code, const char *property) {
  uint8_t len;
  const uint8_t *v = vorn_net_dhcp_find_option(packet, size, code, &len);
  if (!v)
    return VORN_ERR_NONE;
  return vorn_env_set_net_property(name, property, (const char *)v, len);
}

vorn_err_t set_default_server(const char *server) {
  char *copy = nullptr;
  if (server) {
    copy = vorn_strdup(server);
    if (!copy)
      return vorn_errno;
  }
  vorn_free(vorn_net_default_server);
  vorn_net_default_server = copy;
  return VORN_ERR_NONE;
}

vorn_err_t set_default_interface(const char *name) {
  VORN_TRY(vorn_env_set("net_default_interface", name));
  return vorn_env_export("net_default_interface");
}

// The directory part of a boot file (up to its last "/"), heap.
char *dirname_of(const char *file) {
  const char *slash = vorn_strrchr(file, '/');
  return slash ? vorn_strndup(file, (vorn_size_t)(slash - file)) : vorn_strdup("");
}

// The HTTP boot case: the file field holds a URL.
// The URL is the boot file as found above (option 67, else the file field):
// servers such as dnsmasq send it as option 67, firmware in the file field.
vorn_err_t configure_http(vorn_net_interface_t inf, const char *name, const char *url,
                          int is_default, char **device, char **path) {
  const char *u = url ? url : "";
  const char *sep = vorn_strstr(u, "://");
  if (!sep) {
    vorn_dprintf("bootp", "url: %s is not valid, protocol not found\n", u);
    return VORN_ERR_NONE;
  }
  const char *host = sep + 3;
  const char *slash = vorn_strchr(host, '/');
  if (!slash || slash == host) {
    vorn_dprintf("bootp", "url: %s is not valid, host/path not found\n", u);
    return VORN_ERR_NONE;
  }
  vorn::heap_ptr<char> proto(vorn_strndup(u, (vorn_size_t)(sep - u)));
  const char *hend = slash;
  if (*host == '[' && hend[-1] == ']') {
    host++;
    hend--;
  }
  vorn::heap_ptr<char> h(vorn_strndup(host, (vorn_size_t)(hend - host)));
  if (!proto || !h)
    return vorn_errno;
  VORN_TRY(vorn_env_set_net_property(name, "boot_file", slash, vorn_strlen(slash)));
  if (is_default) {
    VORN_TRY(set_default_server(h.get()));
    VORN_TRY(set_default_interface(name));
  }
  if (device) {
    *device = vorn_xasprintf("%s,%s", proto.get(), h.get());
    if (!*device)
      return vorn_errno;
  }
  if (path) {
    *path = dirname_of(slash);
    if (!*path)
      return vorn_errno;
  }
  return vorn_net_add_ipv4_local(inf, -1);
}

vorn_err_t configure(vorn_net_interface_t inf, const char *name, const uint8_t *p,
                     vorn_size_t size, int is_default, char **device, char **path) {
  const vorn_net_bootp_packet *bp = (const vorn_net_bootp_packet *)p;
  int overload = overload_of(p, size);

  vorn::heap_ptr<char> server_name(option_text(p, size, opt_tftp_server));
  if (!server_name && (overload < 0 || !(overload & 2)))
    server_name = field_text(p, size, sname_offset, sname_size);
  vorn::heap_ptr<char> boot_file(option_text(p, size, opt_boot_file));
  if (!boot_file && overload < 0)
    boot_file = field_text(p, size, file_offset, file_size);

  char next_server[VORN_NET_MAX_STR_ADDR_LEN] = "";
  uint8_t siaddr[4];
  vorn_memmove(siaddr, &bp->server_ip, 4);
  if (siaddr[0] | siaddr[1] | siaddr[2] | siaddr[3]) {
    addr_t a = make_ipv4(siaddr);
    vorn_net_addr_to_str(&a, next_server);
    VORN_TRY(vorn_env_set_net_property(name, "next_server", next_server,
                                       vorn_strlen(next_server)));
  }
  if (is_default) {
    VORN_TRY(set_default_server(next_server[0] ? next_server : nullptr));
    VORN_TRY(set_default_interface(name));
  }
  if (device && (next_server[0] || server_name)) {
    *device = vorn_xasprintf("tftp,%s", next_server[0] ? next_server : server_name.get());
    if (!*device)
      return vorn_errno;
  }
  if (server_name) {
    VORN_TRY(vorn_env_set_net_property(name, "dhcp_server_name", server_name.get(),
                                       vorn_strlen(server_name.get())));
    if (is_default && !vorn_net_default_server)
      VORN_TRY(set_default_server(server_name.get()));
  }
  if (boot_file) {
    VORN_TRY(vorn_env_set_net_property(name, "boot_file", boot_file.get(),
                                       vorn_strlen(boot_file.get())));
    if (path) {
      *path = dirname_of(boot_file.get());
      if (!*path)
        return vorn_errno;
    }
  }

  uint8_t len;
  const uint8_t *v = vorn_net_dhcp_find_option(p, size, opt_netmask, &len);
  int mask = -1;
  if (v && len == 4) {
    uint32_t m = (uint32_t)v[0] << 24 | (uint32_t)v[1] << 16 | (uint32_t)v[2] << 8 | v[3];
    mask = m == 0xffffffffu ? 32 : __builtin_clz(~m);
  }
  VORN_TRY(vorn_net_add_ipv4_local(inf, mask));

  VORN_TRY(set_option_property(name, p, size, opt_client_id, "clientid"));
  v = vorn_net_dhcp_find_option(p, size, opt_client_uuid, &len);
  if (v && len == 17) {
    vorn::heap_ptr<char> uuid(vorn::format_uuid(v + 1));
    if (!uuid)
      return vorn_errno;
    VORN_TRY(vorn_env_set_net_property(name, "clientuuid", uuid.get(), vorn_strlen(uuid.get())));
  }
  v = vorn_net_dhcp_find_option(p, size, opt_router, &len);
  if (v && len && len % 4 == 0) {
    vorn::heap_ptr<char> rname(vorn_xasprintf("%s:default", name));
    if (!rname)
      return vorn_errno;
    netaddr_t any = {};
    any.type = ipv4;
    VORN_TRY(vorn_net_add_route_gw(rname.get(), any, make_ipv4(v), nullptr));
  }
  v = vorn_net_dhcp_find_option(p, size, opt_dns, &len);
  if (v && len && len % 4 == 0) {
    for (unsigned i = 0; i < len; i += 4) {
      addr_t a = make_ipv4(v + i);
      a.option = VORN_DNS_OPTION_PREFER_IPV4;
      VORN_TRY(vorn_net_add_dns_server(&a));
    }
  }
  VORN_TRY(set_option_property(name, p, size, opt_hostname, "hostname"));
  VORN_TRY(set_option_property(name, p, size, opt_domain, "domain"));
  VORN_TRY(set_option_property(name, p, size, opt_rootpath, "rootpath"));
  v = vorn_net_dhcp_find_option(p, size, opt_vendor_class, &len);
  if (v) {
    VORN_TRY(vorn_env_set_net_property(name, "vendor_class_identifier", (const char *)v, len));
    if (len == 10 && vorn_memcmp(v, "HTTPClient", 10) == 0) {
      if (device) {
        vorn_free(*device);
        *device = nullptr;
      }
      if (path) {
        vorn_free(*path);
        *path = nullptr;
      }
      return configure_http(inf, name, boot_file.get(), is_default, device, path);
    }
  }
  return set_option_property(name, p, size, opt_extensionspath, "extensionspath");
}

// ---- the exchange of net_bootp ----

struct session {
  session *next;
  vorn_net_interface_t inf;
  uint32_t xid;
  bool xid_chosen;
  uint32_t server_id;  // 0: no offer yet
  uint32_t offered;
  uint32_t countdown;
  uint32_t interval;
  bool done;
};
session *sessions;

session *session_of(vorn_net_interface_t inf) {
  for (session *s = sessions; s; s = s->next)
    if (s->inf == inf)
      return s;
  return nullptr;
}

void end_session(session *s, bool remove_interface) {
  for (session **p = &sessions; *p; p = &(*p)->next)
    if (*p == s) {
      *p = s->next;
      break;
    }
  if (remove_interface && s->inf)
    vorn_net_del_addr(s->inf);
  vorn_free(s);
}

vorn_err_t send_dhcp(session *s) {
  vorn_net_interface_t inf = s->inf;
  constexpr vorn_size_t len = sizeof(vorn_net_bootp_packet) + 64;
  vorn_netbuff_t nb = vorn_netbuff_alloc(len + VORN_NET_UDP_HEADROOM);
  if (!nb)
    return vorn_errno;
  nb_owner own(nb);
  VORN_TRY(vorn_netbuff_reserve(nb, VORN_NET_UDP_HEADROOM));
  VORN_TRY(vorn_netbuff_put(nb, len));
  vorn_memset(nb->data, 0, len);
  vorn_net_bootp_packet *bp = (vorn_net_bootp_packet *)nb->data;
  uint32_t now = 0;
  bool have_time = unix_time(&now);
  if (!s->xid_chosen) {
    s->xid = now;
    s->xid_chosen = true;
  }
  bp->opcode = 1;
  bp->hw_type = 1;
  uint8_t hl = inf->card->default_address.len;
  bp->hw_len = hl > 16 ? 0 : hl;
  bp->ident = __builtin_bswap32(s->xid);
  uint16_t secs = have_time ? (uint16_t)now : 0;
  bp->seconds = __builtin_bswap16(secs);
  vorn_memmove(bp->mac_addr, inf->hwaddress.mac, hl > 16 ? 16 : hl);
  uint8_t *o = nb->data + sizeof(vorn_net_bootp_packet);
  vorn_memmove(o, magic, 4);
  o += 4;
  if (!s->server_id) {
    *o++ = opt_message_type;
    *o++ = 1;
    *o++ = dhcp_discover;
  } else {
    *o++ = opt_message_type;
    *o++ = 1;
    *o++ = dhcp_request;
    *o++ = opt_server_id;
    *o++ = 4;
    vorn_memmove(o, &s->server_id, 4);
    o += 4;
    *o++ = opt_requested_ip;
    *o++ = 4;
    vorn_memmove(o, &s->offered, 4);
    o += 4;
    static const uint8_t wanted[] = {1, 3, 6, 15, 12, 17, 18};
    *o++ = opt_parameter_list;
    *o++ = sizeof wanted;
    vorn_memmove(o, wanted, sizeof wanted);
    o += sizeof wanted;
  }
  *o = opt_end;

  // UDP from port 68 to 67 with the header written here: the client has no
  // address and no socket yet.
  VORN_TRY(vorn_netbuff_push(nb, sizeof(udp_header)));
  udp_header *u = (udp_header *)nb->data;
  u->src.set(udp_dhcp_client);
  u->dst.set(udp_dhcp_server);
  u->len.set((uint16_t)nb_len(nb));
  u->chksum.set(0);
  addr_t bcast = {};
  bcast.type = ipv4;
  bcast.ipv4 = 0xffffffffu;
  addr_t zero = {};
  zero.type = ipv4;
  uint16_t sum = vorn_net_ip_transport_checksum(nb, VORN_NET_IP_UDP, &zero, &bcast);
  u->chksum.set(sum ? sum : 0xffff);
  hwaddr_t ll;
  VORN_TRY(vorn_net_link_layer_resolve(inf, &bcast, &ll));
  return vorn_net_send_ip_packet(inf, &bcast, &ll, nb, VORN_NET_IP_UDP);
}

vorn_err_t cmd_bootp(vorn_command_t, int argc, char **argv) {
  vorn_net_card_t card;
  int cards = 0;
  FOR_NET_CARDS(card) {
    if (argc > 0 && vorn_strcmp(card->name, argv[0]) != 0)
      continue;
    cards++;
    vorn::heap_ptr<char> name(vorn_xasprintf("%s:dhcp_tmp", card->name));
    if (!name)
      return vorn_errno;
    addr_t tmp = {};
    tmp.type = temporary;
    session *s = (session *)vorn_zalloc(sizeof(*s));
    if (!s)
      return vorn_errno;
    s->inf = vorn_net_add_addr(name.get(), card, &tmp, &card->default_address, 0);
    if (!s->inf) {
      vorn_free(s);
      return vorn_errno;
    }
    s->countdown = 1;
    s->interval = 1;
    s->next = sessions;
    sessions = s;
  }
  if (!cards)
    return vorn_error(VORN_ERR_NET_NO_CARD, N_("no network card found"));

  for (int round = 0; round < 128; round++) {
    bool waiting = false;
    for (session *s = sessions, *next; s; s = next) {
      next = s->next;
      if (s->done || s->interval > 32)
        continue;
      if (--s->countdown == 0) {
        s->interval *= 2;
        if (s->interval <= 32) {
          if (send_dhcp(s) != VORN_ERR_NONE) {
            vorn_print_error();
            s->interval = 64;  // given up
            continue;
          }
          s->countdown = s->interval;
        }
      }
      if (s->interval <= 32)
        waiting = true;
    }
    if (!waiting)
      break;
    vorn_net_poll_cards(200, nullptr);
  }

  vorn_err_t err = VORN_ERR_NONE;
  while (sessions) {
    session *s = sessions;
    if (!s->done) {
      err = vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("couldn't autoconfigure %s"),
                       s->inf->card->name);
      vorn_error_push();
    }
    end_session(s, !s->done);
  }
  if (err != VORN_ERR_NONE)
    vorn_error_pop();
  return err;
}

// ---- net_get_dhcp_option ----

vorn_err_t cmd_get_dhcp_option(vorn_command_t, int argc, char **argv) {
  if (argc < 4)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("four arguments expected"));
  vorn_net_interface_t inf = net_find_interface(argv[1]);
  if (!inf)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unrecognised network interface `%s'"), argv[1]);
  if (!inf->dhcp_ack)
    return vorn_error(VORN_ERR_IO, N_("no DHCP info found"));
  const uint8_t *p = (const uint8_t *)inf->dhcp_ack;
  if (inf->dhcp_acklen < options_offset || vorn_memcmp(p + magic_offset, magic, 4) != 0)
    return vorn_error(VORN_ERR_IO, N_("no DHCP options found"));
  const char *end;
  vorn_errno = VORN_ERR_NONE;
  unsigned long num = vorn_strtoul(argv[2], &end, 0);
  if (vorn_errno || *end || end == argv[2] || num < 1 || num > 254) {
    vorn_errno = VORN_ERR_NONE;
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("invalid DHCP option code"));
  }
  uint8_t len;
  const uint8_t *v = vorn_net_dhcp_find_option(p, inf->dhcp_acklen, (uint8_t)num, &len);
  if (!v)
    return vorn_error(VORN_ERR_IO, N_("no DHCP option %u found"), (unsigned)num);
  vorn::heap_ptr<char> value;
  bool number = false;
  unsigned long long n = 0;
  if (vorn_strcmp(argv[3], "string") == 0) {
    value.reset(vorn_strndup((const char *)v, len));
  } else if (vorn_strcmp(argv[3], "number") == 0) {
    for (unsigned i = 0; i < len; i++)
      n = n << 8 | v[i];
    number = true;
    value.reset(vorn_xasprintf("%llu", n));
  } else if (vorn_strcmp(argv[3], "hex") == 0) {
    value.reset((char *)vorn_malloc(2 * (vorn_size_t)len + 1));
    if (value) {
      for (unsigned i = 0; i < len; i++)
        vorn_snprintf(value.get() + 2 * i, 3, "%02x", v[i]);
      value.get()[2 * len] = 0;
    }
  } else {
    return vorn_error(VORN_ERR_BAD_ARGUMENT,
                      N_("unrecognised DHCP option format specification `%s'"), argv[3]);
  }
  if (!value)
    return vorn_errno;
  if (vorn_strcmp(argv[0], "-") == 0) {
    if (number)
      vorn_printf("%llu\n", n);
    else
      vorn_printf("%s\n", value.get());
    return VORN_ERR_NONE;
  }
  return vorn_env_set(argv[0], value.get());
}

vorn_command_t commands[3];

}  // namespace

const uint8_t *vorn_net_dhcp_find_option(const void *packet, vorn_size_t size, uint8_t code,
                                         uint8_t *len) {
  const uint8_t *p = (const uint8_t *)packet;
  if (size < options_offset || vorn_memcmp(p + magic_offset, magic, 4) != 0)
    return nullptr;
  int overload = 0;
  const uint8_t *v = search_area(p, {options_offset, size}, code, len, &overload);
  if (v)
    return v;
  if ((overload & 1) && size >= file_offset + file_size) {
    int dummy = 0;
    v = search_area(p, {file_offset, file_offset + file_size}, code, len, &dummy);
    if (v)
      return v;
  }
  if ((overload & 2) && size >= sname_offset + sname_size) {
    int dummy = 0;
    v = search_area(p, {sname_offset, sname_offset + sname_size}, code, len, &dummy);
    if (v)
      return v;
  }
  return nullptr;
}

vorn_net_interface_t vorn_net_configure_by_dhcp_ack(const char *name, vorn_net_card_t card,
                                                    unsigned flags, const void *packet,
                                                    vorn_size_t size, int is_default,
                                                    char **device, char **path) {
  if (device)
    *device = nullptr;
  if (path)
    *path = nullptr;
  if (size < sizeof(vorn_net_bootp_packet)) {
    vorn_set_error(VORN_ERR_BAD_ARGUMENT, N_("DHCP packet too small"));
    return nullptr;
  }
  vorn_dprintf("dhcp", "configuring dhcp for %s\n", name);
  const vorn_net_bootp_packet *bp = (const vorn_net_bootp_packet *)packet;
  uint8_t yiaddr[4];
  vorn_memmove(yiaddr, &bp->your_ip, 4);
  addr_t a = make_ipv4(yiaddr);
  // A second configuration under the same name replaces the first.
  vorn_net_interface_t old = net_find_interface(name);
  if (old && old->card == card && !(old->flags & VORN_NET_INTERFACE_PERMANENT))
    vorn_net_del_addr(old);
  vorn_net_interface_t inf = vorn_net_add_addr(name, card, &a, &card->default_address, flags);
  if (!inf)
    return nullptr;
  vorn_err_t err = configure(inf, name, (const uint8_t *)packet, size, is_default, device, path);
  if (err == VORN_ERR_NONE) {
    inf->dhcp_ack = vorn_malloc(size);
    if (inf->dhcp_ack) {
      vorn_memmove(inf->dhcp_ack, packet, size);
      inf->dhcp_acklen = size;
    } else {
      err = vorn_errno;
    }
  }
  if (err != VORN_ERR_NONE) {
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

vorn_err_t vorn_net_process_dhcp(vorn_netbuff_t nb, vorn_net_interface_t iface) {
  nb_owner own(nb);
  session *s = session_of(iface);
  vorn_size_t size = nb_len(nb);
  const vorn_net_bootp_packet *bp = nb_bytes(nb).at<vorn_net_bootp_packet>(0);
  if (!s || s->done || !bp || bp->opcode != 2)
    return VORN_ERR_NONE;
  // Only an answer to our own transaction counts: a reply to another client
  // (or a forged one) must not configure this interface.
  if (__builtin_bswap32(bp->ident) != s->xid)
    return VORN_ERR_NONE;
  uint8_t len;
  const uint8_t *t = vorn_net_dhcp_find_option(nb->data, size, opt_message_type, &len);
  int type = t && len == 1 ? t[0] : -1;
  const uint8_t *sid = vorn_net_dhcp_find_option(nb->data, size, opt_server_id, &len);
  uint32_t server = 0;
  if (sid && len == 4)
    vorn_memmove(&server, sid, 4);

  if (s->server_id) {
    if (server != s->server_id)
      return VORN_ERR_NONE;
    if (type == dhcp_nak) {
      s->server_id = 0;
      s->offered = 0;
      s->xid_chosen = false;
      s->countdown = 1;
      s->interval = 1;
      return VORN_ERR_NONE;
    }
    if (type != dhcp_ack)
      return VORN_ERR_NONE;
  } else if (type == dhcp_offer) {
    if (!server)
      return VORN_ERR_NONE;
    s->server_id = server;
    vorn_memmove(&s->offered, &bp->your_ip, 4);
    s->countdown = 1;
    s->interval = 1;
    return VORN_ERR_NONE;
  } else if (type != -1) {
    return VORN_ERR_NONE;
  }
  vorn::heap_ptr<char> name(vorn_xasprintf("%s:dhcp", iface->card->name));
  if (!name)
    return vorn_errno;
  vorn_net_interface_t inf =
      vorn_net_configure_by_dhcp_ack(name.get(), iface->card, 0, nb->data, size, 0, nullptr,
                                     nullptr);
  if (!inf)
    return vorn_errno;
  s->done = true;
  vorn_net_del_addr(iface);
  s->inf = nullptr;
  return VORN_ERR_NONE;
}

namespace net {

void bootp_init() {
  commands[0] = vorn_register_command("net_bootp", cmd_bootp, N_("[CARD]"),
                                      N_("perform a bootp autoconfiguration"));
  commands[1] = vorn_register_command("net_dhcp", cmd_bootp, N_("[CARD]"),
                                      N_("perform a DHCP autoconfiguration"));
  commands[2] = vorn_register_command("net_get_dhcp_option", cmd_get_dhcp_option,
                                      N_("VAR INTERFACE NUMBER DESCRIPTION"),
                                      N_("retrieve DHCP option and save it into VAR. If VAR is - "
                                         "then print the value."));
  dhcp6_init();
}

void bootp_fini() {
  while (sessions)
    end_session(sessions, true);
  for (vorn_command_t &c : commands)
    if (c) {
      vorn_unregister_command(c);
      c = nullptr;
    }
}

}  // namespace net
