// SPDX-License-Identifier: GPL-3.0-or-later
// Network cards, interfaces, addresses and routes: their registries, the text
// forms of addresses, routing, the link-layer cache, the variables that
// publish interfaces, polling, the configuration-file search and the
// commands that manage all this.

#include <vorn/module.h>
#include <vorn/mod/net.h>
#include <vorn/command.h>
#include <vorn/cxx/cpp.h>
#include <vorn/env.h>
#include <vorn/mod/loader.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/cxx/storage.h>
#include <vorn/term.h>
#include <vorn/time.h>

#include "net/netcore.h"

vorn_net_card_t vorn_net_cards;
vorn_net_interface_t vorn_net_network_level_interfaces;
vorn_net_route_t vorn_net_routes;
vorn_net_app_level_t vorn_net_app_level_list;
char *vorn_net_default_server;
uint16_t vorn_net_tcp_first_port;

namespace {

using addr_t = vorn_net_network_level_address_t;
using hwaddr_t = vorn_net_link_level_address_t;
using netaddr_t = vorn_net_network_level_netaddress_t;

constexpr int ipv4 = VORN_NET_NETWORK_LEVEL_PROTOCOL_IPV4;
constexpr int ipv6 = VORN_NET_NETWORK_LEVEL_PROTOCOL_IPV6;
// This type carries no address bytes that are compared or printed: it prints as "temporary",
// resolves to the broadcast hardware address, and two such addresses compare equal.
constexpr int temporary = VORN_NET_NETWORK_LEVEL_PROTOCOL_DHCP_RECV;

// Swapping bytes is its own inverse, so the same helpers also turn host order back into network
// order, as the local-route functions do.
uint32_t be32_to_host(uint32_t v) { return __builtin_bswap32(v); }
uint64_t be64_to_host(uint64_t v) { return __builtin_bswap64(v); }

// ---- read-only variables ----------------------------------------------------

char *refuse_write(vorn_env_var_t var, const char *) {
  vorn_set_error(VORN_ERR_ACCESS_DENIED, N_("variable `%s' is read-only"), var->name);
  return nullptr;
}

// The variables this module made read-only: their hook is the module's
// code, so it must go when the module does.
struct readonly_var {
  readonly_var *next;
  char *name;
};
readonly_var *readonly_vars;

// Records each name once, so republishing a variable adds no second entry. The name is copied
// because callers free theirs afterwards.
vorn_err_t remember_readonly(const char *name) {
  for (readonly_var *v = readonly_vars; v; v = v->next)
    if (vorn_strcmp(v->name, name) == 0)
      return VORN_ERR_NONE;
  readonly_var *v = (readonly_var *)vorn_zalloc(sizeof(*v));
  if (!v)
    return vorn_errno;
  v->name = vorn_strdup(name);
  if (!v->name) {
    vorn_free(v);
    return vorn_errno;
  }
  v->next = readonly_vars;
  readonly_vars = v;
  return VORN_ERR_NONE;
}

void release_readonly_vars() {
  while (readonly_vars) {
    readonly_var *v = readonly_vars;
    readonly_vars = v->next;
    // Dropping the hooks of an existing variable allocates nothing.
    if (vorn_env_get(v->name))
      (void)vorn_register_variable_hook(v->name, nullptr, nullptr);
    vorn_free(v->name);
    vorn_free(v);
  }
}

// Sets name to value, then makes it read-only and exported.
vorn_err_t set_readonly(const char *name, const char *value) {
  VORN_TRY(remember_readonly(name));
  // Lifts an earlier refusal so the value can be set; a failure here shows in
  // the assignment that follows.
  (void)vorn_register_variable_hook(name, nullptr, nullptr);
  VORN_TRY(vorn_env_set(name, value));
  VORN_TRY(vorn_register_variable_hook(name, nullptr, refuse_write));
  return vorn_env_export(name);
}

// ---- parsing ----------------------------------------------------------------

// A C-style unsigned number (decimal, 0x hexadecimal, 0 octal) that starts
// with a digit; the pending error is left as it was.
bool c_number(const char *s, const char **end, unsigned long *value) {
  // Requiring a digit keeps out the signs and leading blanks that a strtoul-style parser accepts.
  if (!vorn_isdigit((unsigned char)*s))
    return false;
  vorn_err_t saved = vorn_errno;
  // The error must be cleared first, since it is the only sign of overflow, and an older pending
  // error would look like one.
  vorn_errno = VORN_ERR_NONE;
  *value = vorn_strtoul(s, end, 0);
  bool ok = vorn_errno == VORN_ERR_NONE && *end != s;
  vorn_errno = saved;
  return ok;
}

// Reads four numbers of 0 to 255 separated by dots. Each may use any base c_number knows, so
// "0x0a.0.0.010" gives 10.0.0.8. On failure out may be partly written, which is why parse_literal
// passes a scratch buffer. Text after the fourth number is left for the caller to judge through
// rest.
bool parse_ipv4(const char *s, uint8_t out[4], const char **rest) {
  for (int i = 0; i < 4; i++) {
    unsigned long v;
    const char *end;
    if (!c_number(s, &end, &v) || v > 255)
      return false;
    out[i] = (uint8_t)v;
    s = end;
    if (i < 3) {
      if (*s != '.')
        return false;
      s++;
    }
  }
  *rest = s;
  return true;
}

// Returns 0 to 15, or -1 for anything that is not a hexadecimal digit, including the terminating
// zero, which is what ends the loops in parse_ipv6.
int hexval(int c) {
  if (vorn_isdigit(c))
    return c - '0';
  c = vorn_tolower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Hexadecimal groups separated by ":", at most one "::", optionally in
// square brackets.
bool parse_ipv6(const char *s, uint8_t out[16], const char **rest) {
  bool bracket = *s == '[';
  if (bracket)
    s++;
  uint16_t groups[8];
  // gap is the index of the group before which "::" stood, or -1 if there was none. For "fe80::1"
  // the loop ends with n = 2 and gap = 1.
  int n = 0, gap = -1;
  // A leading "::" needs its own case because the loop only looks for colons after a group.
  if (s[0] == ':' && s[1] == ':') {
    gap = 0;
    s += 2;
  }
  for (;;) {
    if (hexval((unsigned char)*s) < 0)
      break;
    uint32_t v = 0;
    while (hexval((unsigned char)*s) >= 0) {
      v = v * 16 + (uint32_t)hexval((unsigned char)*s++);
      // Checking after every digit limits the value, not the digit count: extra leading zeros
      // pass, and v cannot overflow however long the run is.
      if (v > 0xffff)
        return false;
    }
    // The check comes before the store, so a ninth group cannot write past the array.
    if (n == 8)
      return false;
    groups[n++] = (uint16_t)v;
    if (*s != ':')
      break;
    s++;
    if (*s == ':') {
      // With two gaps there would be no telling how many zero groups each one stands for.
      if (gap >= 0)
        return false;
      gap = n;
      s++;
    } else if (hexval((unsigned char)*s) < 0) {
      return false;  // a single ":" must be followed by a group
    }
  }
  // Without "::" all eight groups must be present; with it at most seven may be, so the gap stands
  // for at least one zero group.
  if (gap < 0 ? n != 8 : n > 7)
    return false;
  if (bracket) {
    if (*s != ']')
      return false;
    s++;
  }
  // Expands the gap while writing in network order. For "fe80::1", fill is 6: output group 0 is
  // fe80, groups 1 to 6 are zero and group 7 is 1. Without a gap, fill is 0 and the groups are
  // copied straight through.
  int fill = 8 - n;
  int k = 0;
  for (int i = 0; i < 8; i++) {
    uint16_t g;
    if (gap >= 0 && i >= gap && i < gap + fill)
      g = 0;
    else
      g = groups[k++];
    out[2 * i] = (uint8_t)(g >> 8);
    out[2 * i + 1] = (uint8_t)g;
  }
  *rest = s;
  return true;
}

// A literal address at the start of s; rest gets what follows.
bool parse_literal(const char *s, addr_t *addr, const char **rest) {
  uint8_t b[16];
  const char *r;
  if (parse_ipv4(s, b, &r)) {
    *addr = addr_t{};
    addr->type = ipv4;
    vorn_memmove(addr->bytes, b, 4);
    *rest = r;
    return true;
  }
  if (parse_ipv6(s, b, &r)) {
    *addr = addr_t{};
    addr->type = ipv6;
    vorn_memmove(addr->bytes, b, 16);
    *rest = r;
    return true;
  }
  return false;
}

// ---- routes -----------------------------------------------------------------

bool prefix_contains(const netaddr_t &target, const addr_t &a) {
  if (target.type == ipv4) {
    int m = target.ipv4.masksize;
    if (m <= 0)
      return true;
    if (m > 32)
      m = 32;
    // Shifting a 32-bit value by 32 is undefined, so the full mask is a case of its own. For /24
    // the shift leaves 0xff and the mask is 0xffffff00.
    uint32_t mask = m == 32 ? 0xffffffffu : ~(0xffffffffu >> m);
    return ((be32_to_host(target.ipv4.base) ^ be32_to_host(a.ipv4)) & mask) == 0;
  }
  if (target.type == ipv6) {
    int m = target.ipv6.masksize;
    if (m <= 0)
      return true;
    if (m > 128)
      m = 128;
    // The prefix is spent 64 bits at a time: for /80 the first word is compared whole and the
    // second only in its top 16 bits. A prefix of 64 or less leaves nothing for the second word,
    // and the loop ends early.
    for (int i = 0; i < 2; i++) {
      int bits = m > 64 ? 64 : m;
      m -= bits;
      if (bits == 0)
        break;
      uint64_t mask = bits == 64 ? ~0ull : ~(~0ull >> bits);
      if ((be64_to_host(target.ipv6.base[i]) ^ be64_to_host(a.ipv6[i])) & mask)
        return false;
    }
    return true;
  }
  return false;
}

int masksize(const netaddr_t &t) { return t.type == ipv4 ? t.ipv4.masksize : t.ipv6.masksize; }

// The route must leave the list before its memory goes. Callers that walk the list therefore use
// the safe iterator, which has already fetched the next element.
void free_route(vorn_net_route_t r) {
  vorn_list_remove_t(r);
  vorn_free(r->name);
  vorn_free(r);
}

// Shared by both kinds of route. The name and gateway are copied, while the interface is only
// pointed to, so vorn_net_del_addr has to remove the routes that use it. For a gateway route inter
// may be null, and the interface is then found when routing. Names are not checked for duplicates.
vorn_err_t add_route_record(const char *name, netaddr_t target, int is_gateway, const addr_t *gw,
                            vorn_net_interface_t inter) {
  vorn_net_route_t r = (vorn_net_route_t)vorn_zalloc(sizeof(*r));
  if (!r)
    return vorn_errno;
  r->name = vorn_strdup(name);
  if (!r->name) {
    vorn_free(r);
    return vorn_errno;
  }
  r->target = target;
  r->is_gateway = is_gateway;
  if (gw)
    r->gw = *gw;
  r->interface = inter;
  vorn_list_push_t(&vorn_net_routes, r);
  return VORN_ERR_NONE;
}

// ---- interfaces -------------------------------------------------------------

vorn_net_interface_t find_interface_named(const char *name) {
  return vorn_named_list_find_t(vorn_net_network_level_interfaces, name);
}

// Exports the interface's hardware and network address as read-only variables, such as
// net_eth0_mac and net_eth0_ip for an interface named eth0.
vorn_err_t publish_interface(vorn_net_interface_t inf) {
  char buf[VORN_NET_MAX_STR_HWADDR_LEN];
  vorn_net_hwaddr_to_str(&inf->hwaddress, buf);
  VORN_TRY(vorn_env_set_net_property(inf->name, "mac", buf, vorn_strlen(buf)));
  char abuf[VORN_NET_MAX_STR_ADDR_LEN];
  vorn_net_addr_to_str(&inf->address, abuf);
  return vorn_env_set_net_property(inf->name, "ip", abuf, vorn_strlen(abuf));
}

// ---- cards and polling --------------------------------------------------------

void receive(vorn_net_card_t card, int *stop) {
  if (!card->num_ifaces)
    return;
  if (!card->opened) {
    if (card->driver->open && card->driver->open(card) != VORN_ERR_NONE) {
      // A card that fails to open is passed over quietly; opened stays 0, so the next poll tries
      // again.
      vorn_errno = VORN_ERR_NONE;
      return;
    }
    card->opened = 1;
  }
  for (int i = 0; i < 100; i++) {
    // The stop flag is ignored for the first 11 frames, so even a caller whose flag is already set
    // drains part of the queue.
    if (i > 10 && stop && *stop)
      break;
    vorn_netbuff_t nb = card->driver->recv(card);
    if (!nb) {
      // The time is noted only when the card has run dry. A card that used up its 100 frames keeps
      // its old time, so poll_idle considers it due again sooner.
      card->last_poll = vorn_get_time_ms();
      break;
    }
    // An error from one frame is printed here and the loop goes on, so it does not end the polling
    // or reach the caller.
    if (net_recv_frame(nb, card) != VORN_ERR_NONE || vorn_errno)
      vorn_print_error();
  }
}

// The idle hook: reads each card no more often than its own delay asks for once it has run dry. A
// clock that has moved backwards counts as due.
void poll_idle() {
  uint64_t now = vorn_get_time_ms();
  vorn_net_card_t card;
  FOR_NET_CARDS(card) {
    if (now < card->last_poll || now - card->last_poll >= card->idle_poll_delay_ms)
      receive(card, nullptr);
  }
  net_tcp_retransmit();
}

// Used both as the preboot hook and by module teardown; its argument is ignored. Cards already
// closed are skipped by net_card_close.
vorn_err_t close_all_cards(int) {
  vorn_net_card_t card;
  FOR_NET_CARDS(card)
  net_card_close(card);
  return VORN_ERR_NONE;
}
// Nothing needs restoring after a boot that did not happen, because receive reopens a closed card
// at the next poll.
vorn_err_t restore_nothing(void) { return VORN_ERR_NONE; }

// ---- the configuration search --------------------------------------------------

// Writes suffix after the path's "-" when it fits and tries to open the
// result; true when it opened.
bool try_suffix(char *buf, vorn_size_t size, vorn_size_t dash, const char *suffix) {
  vorn_size_t n = vorn_strlen(suffix);
  // The suffix and its terminating zero must fit after the dash. With size 32 and dash 12, 18
  // characters fit, filling index 13 to 30 with the zero at 31. The caller guarantees dash + 3 <=
  // size, so the unsigned subtraction cannot wrap.
  if (n >= size - dash - 1) {
    vorn_dprintf("net", "skipping %s: name too long\n", suffix);
    return false;
  }
  vorn_memmove(buf + dash + 1, suffix, n + 1);
  vorn_dprintf("net", "probe %s\n", buf);
  vorn_file_t f = vorn_file_open(buf, VORN_FILE_TYPE_CONFIG);
  if (f) {
    (void)vorn_file_close(f);
    vorn_dprintf("net", "found!\n");
    vorn_errno = VORN_ERR_NONE;
    return true;
  }
  // A missing file is the normal case here, and its error must not leak into the next probe.
  vorn_errno = VORN_ERR_NONE;
  return false;
}

// The client UUID comes from the network (DHCP); only the letters, digits
// and dashes of a UUID may go into the file name, so that it cannot reach
// another directory on the server.
bool safe_uuid(const char *uuid) {
  if (!*uuid)
    return false;
  for (const char *p = uuid; *p; p++)
    if (!vorn_isdigit((unsigned char)*p) && !vorn_isalpha((unsigned char)*p) && *p != '-')
      return false;
  return true;
}

// Tries the names for one interface from most to least specific: client UUID, hardware address,
// then network address. On success buf holds the name that opened; otherwise it holds the last
// suffix tried, and vorn_net_search_cfgsource cuts it off again.
bool search_interface(vorn_net_interface_t inf, char *buf, vorn_size_t size, vorn_size_t dash) {
  vorn::heap_ptr<char> uuidvar(net_var_name(inf->name, "clientuuid"));
  if (uuidvar) {
    const char *uuid = vorn_env_get(uuidvar.get());
    if (uuid && safe_uuid(uuid) && try_suffix(buf, size, dash, uuid))
      return true;
  }
  vorn_errno = VORN_ERR_NONE;

  char text[4 + VORN_NET_MAX_STR_HWADDR_LEN];
  // The prefix is fixed, whatever the card's link type. With the colons replaced,
  // 52:54:00:12:34:56 becomes "01-52-54-00-12-34-56".
  vorn_memmove(text, "01-", 3);
  vorn_net_hwaddr_to_str(&inf->hwaddress, text + 3);
  for (char *p = text; *p; p++)
    if (*p == ':')
      *p = '-';
  if (try_suffix(buf, size, dash, text))
    return true;

  if (inf->address.type == ipv4) {
    const uint8_t *b = inf->address.bytes;
    vorn_snprintf(text, sizeof text, "%02X%02X%02X%02X", b[0], b[1], b[2], b[3]);
    for (int cut = 0; cut < 8; cut++) {
      text[8 - cut] = 0;
      if (try_suffix(buf, size, dash, text))
        return true;
    }
  } else if (inf->address.type == ipv6) {
    vorn_net_addr_to_str(&inf->address, text);
    for (char *p = text; *p; p++)
      if (*p == ':')
        *p = '-';
    if (try_suffix(buf, size, dash, text))
      return true;
  }
  return false;
}

// ---- commands ---------------------------------------------------------------

vorn_net_card_t find_card_named(const char *name) {
  vorn_net_card_t card;
  FOR_NET_CARDS(card) {
    if (vorn_strcmp(card->name, name) == 0)
      return card;
  }
  return nullptr;
}

vorn_err_t cmd_add_addr(vorn_command_t, int argc, char **argv) {
  if (argc != 3)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("three arguments expected"));
  vorn_net_card_t card = find_card_named(argv[1]);
  if (!card)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("card not found"));
  addr_t addr;
  VORN_TRY(vorn_net_resolve_address(argv[2], &addr));
  if (card->flags & VORN_NET_CARD_NO_MANUAL_INTERFACES)
    return vorn_error(VORN_ERR_IO, N_("this card doesn't support address addition"));
  vorn_net_interface_t inf = vorn_net_add_addr(argv[0], card, &addr, &card->default_address,
                                               card->flags & VORN_NET_CARD_HWADDRESS_IMMUTABLE);
  if (!inf)
    return vorn_errno;
  return vorn_net_add_ipv4_local(inf, -1);
}

vorn_err_t cmd_del_addr(vorn_command_t, int argc, char **argv) {
  if (argc != 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("one argument expected"));
  vorn_net_interface_t inf = find_interface_named(argv[0]);
  if (!inf)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("address not found"));
  if (inf->flags & VORN_NET_INTERFACE_PERMANENT)
    return vorn_error(VORN_ERR_IO, N_("you can't delete this address"));
  vorn_net_del_addr(inf);
  return VORN_ERR_NONE;
}

vorn_err_t cmd_add_route(vorn_command_t, int argc, char **argv) {
  if (argc < 3)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("three arguments expected"));
  netaddr_t target;
  VORN_TRY(vorn_net_resolve_net_address(argv[1], &target));
  if (vorn_strcmp(argv[2], "gw") == 0 && argc >= 4) {
    addr_t gw;
    VORN_TRY(vorn_net_resolve_address(argv[3], &gw));
    return vorn_net_add_route_gw(argv[0], target, gw, nullptr);
  }
  vorn_net_interface_t inf = find_interface_named(argv[2]);
  if (!inf)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unrecognised network interface `%s'"), argv[2]);
  return vorn_net_add_route(argv[0], target, inf);
}

// Removes every route with the given name, as names need not be unique. Finding none is not an
// error.
vorn_err_t cmd_del_route(vorn_command_t, int argc, char **argv) {
  if (argc != 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("one argument expected"));
  vorn_net_route_t r, next;
  FOR_LIST_ELEMENTS_SAFE(r, next, vorn_net_routes) {
    if (vorn_strcmp(r->name, argv[0]) == 0)
      free_route(r);
  }
  return VORN_ERR_NONE;
}

// The SLAAC record of a card for a link-level address, created when missing.
vorn_net_slaac_mac_list *slaac_record(vorn_net_card_t card, const hwaddr_t *hw) {
  for (vorn_net_slaac_mac_list *s = card->slaac_list; s; s = s->next)
    if (vorn_net_hwaddr_cmp(&s->address, hw) == 0)
      return s;
  vorn_net_slaac_mac_list *s = (vorn_net_slaac_mac_list *)vorn_zalloc(sizeof(*s));
  if (!s)
    return nullptr;
  char text[VORN_NET_MAX_STR_HWADDR_LEN];
  vorn_net_hwaddr_to_str(hw, text);
  s->name = vorn_net_hwaddr_cmp(hw, &card->default_address) == 0
                ? vorn_xasprintf("%s:slaac", card->name)
                : vorn_xasprintf("%s:%s:slaac", card->name, text);
  if (!s->name) {
    vorn_free(s);
    return nullptr;
  }
  s->address = *hw;
  vorn_list_push_t(&card->slaac_list, s);
  return s;
}

void free_slaac(vorn_net_card_t card) {
  while (vorn_net_slaac_mac_list *s = card->slaac_list) {
    vorn_list_remove_t(s);
    vorn_free(s->name);
    vorn_free(s);
  }
}

vorn_err_t cmd_ipv6_autoconf(vorn_command_t, int argc, char **argv) {
  struct chosen {
    vorn_net_card_t card;
    vorn_net_interface_t link_local;
    vorn_net_slaac_mac_list *slaac;
  };
  vorn_size_t n = 0;
  vorn_net_card_t card;
  FOR_NET_CARDS(card) n++;
  vorn::heap_ptr<chosen> list(vorn::zalloc_array<chosen>(n ? n : 1));
  if (!list)
    return vorn_errno;
  vorn_size_t k = 0;
  FOR_NET_CARDS(card) {
    if (argc > 0 && vorn_strcmp(card->name, argv[0]) != 0)
      continue;
    chosen &c = list[k++];
    c.card = card;
    c.link_local = vorn_net_ipv6_get_link_local(card, &card->default_address);
    if (!c.link_local)
      return vorn_errno;
    c.slaac = slaac_record(card, &card->default_address);
    if (!c.slaac)
      return vorn_errno;
  }
  if (argc > 0 && k == 0)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("card not found"));
  unsigned wait = 200;
  for (int round = 0; round < 6; round++, wait *= 2) {
    bool left = false;
    for (vorn_size_t i = 0; i < k; i++) {
      if (list[i].slaac->slaac_counter)
        continue;
      left = true;
      if (vorn_net_icmp6_send_router_solicit(list[i].link_local) != VORN_ERR_NONE)
        vorn_print_error();
    }
    if (!left)
      break;
    vorn_net_poll_cards(wait, nullptr);
  }
  vorn_err_t err = VORN_ERR_NONE;
  for (vorn_size_t i = 0; i < k; i++)
    if (!list[i].slaac->slaac_counter)
      err = vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("couldn't autoconfigure %s"),
                       list[i].card->name);
  return err;
}

vorn_err_t cmd_ls_cards(vorn_command_t, int, char **) {
  vorn_net_card_t card;
  FOR_NET_CARDS(card) {
    char buf[VORN_NET_MAX_STR_HWADDR_LEN];
    vorn_net_hwaddr_to_str(&card->default_address, buf);
    vorn_printf("%s %s\n", card->name, buf);
  }
  return VORN_ERR_NONE;
}

vorn_err_t cmd_ls_addr(vorn_command_t, int, char **) {
  vorn_net_interface_t inf;
  FOR_NET_NETWORK_LEVEL_INTERFACES(inf) {
    char hw[VORN_NET_MAX_STR_HWADDR_LEN], ad[VORN_NET_MAX_STR_ADDR_LEN];
    vorn_net_hwaddr_to_str(&inf->hwaddress, hw);
    vorn_net_addr_to_str(&inf->address, ad);
    vorn_printf("%s %s %s\n", inf->name, hw, ad);
  }
  return VORN_ERR_NONE;
}

vorn_err_t cmd_ls_routes(vorn_command_t, int, char **) {
  vorn_net_route_t r;
  FOR_NET_ROUTES(r) {
    vorn_printf("%s ", r->name);
    if (r->target.type == ipv4) {
      // The base is kept in network order, so its bytes print from first to last without
      // conversion.
      const uint8_t *b = (const uint8_t *)&r->target.ipv4.base;
      vorn_printf("%d.%d.%d.%d/%d ", b[0], b[1], b[2], b[3], r->target.ipv4.masksize);
    } else if (r->target.type == ipv6) {
      // The route holds only a prefix, so it is wrapped in a full address to reuse the common text
      // conversion.
      addr_t a = {};
      a.type = ipv6;
      a.ipv6[0] = r->target.ipv6.base[0];
      a.ipv6[1] = r->target.ipv6.base[1];
      char buf[VORN_NET_MAX_STR_ADDR_LEN];
      vorn_net_addr_to_str(&a, buf);
      vorn_printf("%s/%d ", buf, r->target.ipv6.masksize);
    }
    if (r->is_gateway) {
      char buf[VORN_NET_MAX_STR_ADDR_LEN];
      vorn_net_addr_to_str(&r->gw, buf);
      vorn_printf("gw %s", buf);
    } else {
      vorn_printf("%s", r->interface ? r->interface->name : "");
    }
    vorn_printf("\n");
  }
  return VORN_ERR_NONE;
}

// ---- the default server and default interface variables -------------------------

const char *read_default_server(vorn_env_var_t, const char *) {
  return vorn_net_default_server ? vorn_net_default_server : "";
}
char *write_default_server(vorn_env_var_t, const char *val) {
  // One copy becomes the module's own and the other is returned as the variable's value. Both are
  // made before the old string is freed, so running out of memory keeps the old server, and val
  // may even be that old string.
  char *copy = vorn_strdup(val);
  char *stored = vorn_strdup(val);
  if (!copy || !stored) {
    vorn_free(copy);
    vorn_free(stored);
    return nullptr;
  }
  vorn_free(vorn_net_default_server);
  vorn_net_default_server = copy;
  return stored;
}

// The variable "net_IFACE_suffix" of the default interface (heap name), or null.
char *default_interface_var(const char *suffix) {
  const char *inf = vorn_env_get("net_default_interface");
  if (!inf)
    return nullptr;
  // The caller owns the name. Null here means memory ran out, while null above means no default
  // interface is set.
  return net_var_name(inf, suffix);
}
// Looks the value up afresh each time, so it follows a change of net_default_interface. The name
// is freed on return, but the value belongs to the environment. An allocation failure just reads
// as an unset variable.
const char *read_default(const char *suffix) {
  vorn::heap_ptr<char> name(default_interface_var(suffix));
  vorn_errno = VORN_ERR_NONE;
  return name ? vorn_env_get(name.get()) : nullptr;
}
// Passes the write on to the default interface's own variable, where that variable's hook applies.
// Without a default interface the value is dropped.
char *write_default(const char *suffix, const char *val) {
  vorn::heap_ptr<char> name(default_interface_var(suffix));
  if (name && vorn_env_set(name.get(), val) != VORN_ERR_NONE)
    return nullptr;
  // Nothing is kept under the default name itself.
  return vorn_strdup("");
}
const char *read_default_ip(vorn_env_var_t, const char *) { return read_default("ip"); }
const char *read_default_mac(vorn_env_var_t, const char *) { return read_default("mac"); }
char *write_default_ip(vorn_env_var_t, const char *val) { return write_default("ip", val); }
char *write_default_mac(vorn_env_var_t, const char *val) { return write_default("mac", val); }

vorn_command_t registered[8];
vorn_preboot_hook_t preboot;
// 0: not set up, 1: the module's own stack.
int mode;

}  // namespace

// ---- exported functions ------------------------------------------------------

char *net_var_name(const char *intername, const char *suffix) {
  char *name = vorn_xasprintf("net_%s_%s", intername, suffix);
  if (!name)
    return nullptr;
  for (char *p = name + 4; *p; p++)
    if (*p == ':')
      *p = '_';
  return name;
}

// Does nothing for a card that is not open, so it may be called repeatedly. The flag is cleared
// even when the driver has no close method, which lets receive open the card again.
void net_card_close(vorn_net_card_t card) {
  if (!card->opened)
    return;
  if (card->driver && card->driver->close)
    card->driver->close(card);
  card->opened = 0;
}

// The buffer must hold VORN_NET_MAX_STR_ADDR_LEN bytes. IPv6 is written as eight groups without
// leading zeros, and runs of zero groups are not shortened to "::", so fe80::1 prints as
// fe80:0:0:0:0:0:0:1.
void vorn_net_addr_to_str(const addr_t *target, char *buf) {
  switch (target->type) {
    case temporary:
      vorn_strcpy(buf, "temporary");
      return;
    case ipv4: {
      const uint8_t *b = target->bytes;
      vorn_snprintf(buf, VORN_NET_MAX_STR_ADDR_LEN, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
      return;
    }
    case ipv6: {
      char *p = buf;
      for (int i = 0; i < 8; i++) {
        unsigned long g = (unsigned long)target->bytes[2 * i] << 8 | target->bytes[2 * i + 1];
        p += vorn_snprintf(p, (vorn_size_t)(buf + VORN_NET_MAX_STR_ADDR_LEN - p), i ? ":%lx" : "%lx", g);
      }
      return;
    }
    default:
      vorn_snprintf(buf, VORN_NET_MAX_STR_ADDR_LEN, "Unknown address type %d", (int)target->type);
  }
}

void vorn_net_hwaddr_to_str(const hwaddr_t *addr, char *str) {
  // Makes the result an empty string both for an address of length zero and for one too long to
  // print.
  str[0] = 0;
  if (addr->len > VORN_NET_MAX_LINK_ADDRESS_SIZE) {
    vorn_printf(_("Unsupported hw address type %d len %d\n"), (int)addr->type, (int)addr->len);
    return;
  }
  char *p = str;
  for (unsigned i = 0; i < addr->len; i++)
    p += vorn_snprintf(p, (vorn_size_t)(str + VORN_NET_MAX_STR_HWADDR_LEN - p), i ? ":%02x" : "%02x",
                       addr->mac[i]);
}

// Orders by type, then length, then bytes; zero means equal. The length is capped so that the
// comparison stays inside the mac array.
int vorn_net_hwaddr_cmp(const hwaddr_t *a, const hwaddr_t *b) {
  if (a->type != b->type)
    return a->type < b->type ? -1 : 1;
  if (a->len != b->len)
    return a->len < b->len ? -1 : 1;
  unsigned n = a->len > VORN_NET_MAX_LINK_ADDRESS_SIZE ? VORN_NET_MAX_LINK_ADDRESS_SIZE : a->len;
  return vorn_memcmp(a->mac, b->mac, n);
}

int vorn_net_addr_cmp(const addr_t *a, const addr_t *b) {
  if (a->type != b->type)
    return a->type < b->type ? -1 : 1;
  if (a->type == ipv4)
    return vorn_memcmp(a->bytes, b->bytes, 4);
  if (a->type == ipv6)
    return vorn_memcmp(a->bytes, b->bytes, 16);
  // For the remaining types no bytes are compared: the same type is enough to be equal.
  return 0;
}

vorn_err_t vorn_net_resolve_address(const char *name, addr_t *addr) {
  const char *rest;
  if (parse_literal(name, addr, &rest) && *rest == 0)
    return VORN_ERR_NONE;
  vorn_errno = VORN_ERR_NONE;
  if (net_dns_lookup(name, addr) == VORN_ERR_NONE)
    return VORN_ERR_NONE;
  return vorn_error(VORN_ERR_NET_BAD_ADDRESS, N_("unresolvable address %s"), name);
}

vorn_err_t vorn_net_resolve_net_address(const char *name, netaddr_t *out) {
  addr_t a;
  const char *rest;
  if (parse_literal(name, &a, &rest)) {
    unsigned long mask = a.type == ipv4 ? 32 : 128;
    bool ok = true;
    if (*rest == '/') {
      const char *end;
      ok = c_number(rest + 1, &end, &mask) && *end == 0 && mask <= (a.type == ipv4 ? 32u : 128u);
    } else {
      ok = *rest == 0;
    }
    if (ok) {
      *out = netaddr_t{};
      out->type = a.type;
      if (a.type == ipv4) {
        out->ipv4.base = a.ipv4;
        out->ipv4.masksize = (int)mask;
      } else {
        out->ipv6.base[0] = a.ipv6[0];
        out->ipv6.base[1] = a.ipv6[1];
        out->ipv6.masksize = (int)mask;
      }
      return VORN_ERR_NONE;
    }
  }
  return vorn_error(VORN_ERR_NET_BAD_ADDRESS, N_("unrecognised network address `%s'"), name);
}

vorn_err_t vorn_net_route_address(addr_t addr, addr_t *gateway, vorn_net_interface_t *interf) {
  *gateway = addr;
  int count = 0;
  vorn_net_route_t r;
  FOR_NET_ROUTES(r)
  count++;
  addr_t current = addr;
  // A chain that repeats no route has at most count steps, so running out of rounds means gateways
  // lead back to each other.
  for (int depth = 0; depth < count + 2; depth++) {
    vorn_net_route_t best = nullptr;
    FOR_NET_ROUTES(r) {
      if ((int)r->target.type != (int)current.type || !prefix_contains(r->target, current))
        continue;
      // The comparison is strict, so among equally long prefixes the first in the list wins.
      if (!best || masksize(r->target) > masksize(best->target))
        best = r;
    }
    if (!best)
      return vorn_error(VORN_ERR_NET_NO_ROUTE, N_("destination unreachable"));
    if (!best->is_gateway) {
      *interf = best->interface;
      return VORN_ERR_NONE;
    }
    if (depth == 0) {
      *gateway = best->gw;
      if (best->interface) {
        *interf = best->interface;
        return VORN_ERR_NONE;
      }
    }
    current = best->gw;
  }
  return vorn_error(VORN_ERR_NET_ROUTE_LOOP, N_("route loop detected"));
}

// The value need not be zero-terminated; len characters are copied into a terminated string. The
// variable ends up exported and read-only, and calling this again replaces its value.
vorn_err_t vorn_env_set_net_property(const char *intername, const char *suffix, const char *value,
                                     vorn_size_t len) {
  vorn::heap_ptr<char> name(net_var_name(intername, suffix));
  if (!name)
    return vorn_errno;
  vorn::heap_ptr<char> copy(vorn_strndup(value, len));
  if (!copy)
    return vorn_errno;
  return set_readonly(name.get(), copy.get());
}

vorn_net_interface_t vorn_net_add_addr(const char *name, vorn_net_card_t card, const addr_t *addr,
                                       const hwaddr_t *hwaddress, unsigned flags) {
  vorn_net_interface_t inf = (vorn_net_interface_t)vorn_zalloc(sizeof(*inf));
  if (!inf)
    return nullptr;
  inf->name = vorn_strdup(name);
  if (!inf->name) {
    vorn_free(inf);
    return nullptr;
  }
  inf->card = card;
  inf->address = *addr;
  inf->hwaddress = *hwaddress;
  inf->flags = flags;
  // Publishing can fail, so it comes before the interface is counted and listed; undoing it then
  // takes no more than freeing the record.
  if (publish_interface(inf) != VORN_ERR_NONE) {
    vorn_free(inf->name);
    vorn_free(inf);
    return nullptr;
  }
  card->num_ifaces++;
  vorn_list_push_t(&vorn_net_network_level_interfaces, inf);
  return inf;
}

// Routes that name the interface go with it, so routing never reaches an
// interface that no longer exists.
void vorn_net_del_addr(vorn_net_interface_t inf) {
  net::udp_forget_interface(inf);
  net::tcp_forget_interface(inf);
  vorn_net_route_t r, next;
  FOR_LIST_ELEMENTS_SAFE(r, next, vorn_net_routes) {
    if (r->interface == inf)
      free_route(r);
  }
  vorn_list_remove_t(inf);
  if (inf->card)
    inf->card->num_ifaces--;
  vorn_free(inf->dhcp_ack);
  vorn_free(inf->name);
  vorn_free(inf);
}

vorn_err_t vorn_net_add_ipv4_local(vorn_net_interface_t inf, int mask) {
  if (inf->address.type != ipv4)
    return VORN_ERR_NONE;
  uint8_t first = inf->address.bytes[0];
  if (mask == -1) {
    if (first < 128)
      mask = 8;
    else if (first < 192)
      mask = 16;
    else if (first < 224)
      mask = 24;
    else
      return VORN_ERR_NONE;
  }
  if (mask < 0 || mask > 32)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("invalid mask size %d"), mask);
  uint32_t m = mask == 0 ? 0 : mask == 32 ? 0xffffffffu : ~(0xffffffffu >> mask);
  netaddr_t target = {};
  target.type = ipv4;
  target.ipv4.base = be32_to_host(be32_to_host(inf->address.ipv4) & m);
  target.ipv4.masksize = mask;
  vorn::heap_ptr<char> name(vorn_xasprintf("%s:local", inf->name));
  if (!name)
    return vorn_errno;
  return vorn_net_add_route(name.get(), target, inf);
}

// Finds the lowest set bit, starting with the second word. The mask ffff:ffff:ffff:ffff:: has an
// empty second word and no trailing zeros in the first, giving 64. Only the last one bit counts;
// holes before it are not noticed. The test for zero is needed because __builtin_ctzll is
// undefined for it.
int vorn_ipv6_get_masksize(const uint64_t be_mask[2]) {
  for (int i = 1; i >= 0; i--) {
    uint64_t v = be64_to_host(be_mask[i]);
    if (v)
      return i * 64 + 64 - __builtin_ctzll(v);
  }
  return 0;
}

vorn_err_t vorn_net_add_ipv6_local(vorn_net_interface_t inf, int mask) {
  if (inf->address.type != ipv6)
    return VORN_ERR_NONE;
  if (mask == -1)
    mask = vorn_ipv6_get_masksize(inf->address.ipv6);
  if (mask < 0 || mask > 128)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("invalid mask size %d"), mask);
  netaddr_t target = {};
  target.type = ipv6;
  int m = mask;
  for (int i = 0; i < 2; i++) {
    int bits = m > 64 ? 64 : m;
    m -= bits;
    // Splits the mask over the two words. For 72 the first word is kept whole and the second gets
    // 8 bits, 0xff00000000000000. Zero and 64 are separate cases because a shift by 64 is
    // undefined.
    uint64_t bm = bits == 0 ? 0 : bits == 64 ? ~0ull : ~(~0ull >> bits);
    target.ipv6.base[i] = be64_to_host(be64_to_host(inf->address.ipv6[i]) & bm);
  }
  target.ipv6.masksize = mask;
  vorn::heap_ptr<char> name(vorn_xasprintf("%s:local", inf->name));
  if (!name)
    return vorn_errno;
  return vorn_net_add_route(name.get(), target, inf);
}

vorn_err_t vorn_net_add_route(const char *name, netaddr_t target, vorn_net_interface_t inter) {
  return add_route_record(name, target, 0, nullptr, inter);
}

vorn_err_t vorn_net_add_route_gw(const char *name, netaddr_t target, addr_t gw,
                                 vorn_net_interface_t inter) {
  return add_route_record(name, target, 1, &gw, inter);
}

void vorn_net_link_layer_add_address(vorn_net_card_t card, const addr_t *nl, const hwaddr_t *ll,
                                     int override) {
  // The table is created on first use. Its zeroed entries have avail unset, so they match nothing.
  if (!card->link_layer_table) {
    card->link_layer_table =
        vorn::zalloc_array<vorn_net_link_layer_entry>(VORN_NET_LINK_LAYER_TABLE_SIZE);
    if (!card->link_layer_table)
      return;
  }
  for (unsigned i = 0; i < VORN_NET_LINK_LAYER_TABLE_SIZE; i++) {
    vorn_net_link_layer_entry *e = &card->link_layer_table[i];
    if (e->avail && vorn_net_addr_cmp(&e->nl_address, nl) == 0) {
      // A known address never gets a second entry; its hardware address changes only when the
      // caller asks for that.
      if (override)
        e->ll_address = *ll;
      return;
    }
  }
  // Entries are filled in turn, so once the table is full each new address replaces the oldest
  // entry.
  vorn_net_link_layer_entry *e = &card->link_layer_table[card->new_ll_entry];
  e->avail = 1;
  e->nl_address = *nl;
  e->ll_address = *ll;
  card->new_ll_entry = (card->new_ll_entry + 1) % VORN_NET_LINK_LAYER_TABLE_SIZE;
}

namespace {

bool is_broadcast(const addr_t *a) {
  if (a->type == temporary)
    return true;
  // All bits are set, so the byte order does not matter here.
  if (a->type == ipv4)
    return a->ipv4 == 0xffffffffu;
  if (a->type == ipv6) {
    static const uint8_t all_nodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return vorn_memcmp(a->bytes, all_nodes, 16) == 0;
  }
  return false;
}

// Returns a pointer into the card's table, not a copy. A later insertion may overwrite the entry,
// so use it at once.
const vorn_net_link_layer_entry *cached(vorn_net_card_t card, const addr_t *a) {
  if (!card->link_layer_table)
    return nullptr;
  for (unsigned i = 0; i < VORN_NET_LINK_LAYER_TABLE_SIZE; i++) {
    const vorn_net_link_layer_entry *e = &card->link_layer_table[i];
    if (e->avail && vorn_net_addr_cmp(&e->nl_address, a) == 0)
      return e;
  }
  return nullptr;
}

}  // namespace

// Answers from the address and the cache alone, without sending a request.
int vorn_net_link_layer_resolve_check(vorn_net_interface_t inf, const addr_t *a) {
  return is_broadcast(a) || cached(inf->card, a);
}

vorn_err_t vorn_net_link_layer_resolve(vorn_net_interface_t inf, const addr_t *a, hwaddr_t *hw) {
  if (is_broadcast(a)) {
    *hw = hwaddr_t{};
    hw->type = inf->card->default_address.type;
    hw->len = inf->card->default_address.len;
    // Fills the whole array, of which only the first len bytes count.
    vorn_memset(hw->mac, 0xff, sizeof hw->mac);
    return VORN_ERR_NONE;
  }
  // IPv6 multicast maps directly to an Ethernet address made of 33:33 and the last four address
  // bytes, so no request is needed: ff02::1:ff12:3456 becomes 33:33:ff:12:34:56. The all-nodes
  // address was already handled above as broadcast.
  if (a->type == ipv6 && a->bytes[0] == 0xff) {
    *hw = hwaddr_t{};
    hw->type = VORN_NET_LINK_LEVEL_PROTOCOL_ETHERNET;
    hw->len = 6;
    hw->mac[0] = 0x33;
    hw->mac[1] = 0x33;
    vorn_memmove(hw->mac + 2, a->bytes + 12, 4);
    return VORN_ERR_NONE;
  }
  if (a->type != ipv4 && a->type != ipv6)
    return vorn_error(VORN_ERR_BUG, N_("unsupported address type %d"), (int)a->type);
  const vorn_net_link_layer_entry *e = cached(inf->card, a);
  if (!e) {
    VORN_TRY(net_link_request(inf, a));
    // The request returns no address itself, so the cache is searched again; if it still has no
    // entry, this is reported as a timeout.
    e = cached(inf->card, a);
  }
  if (!e)
    return vorn_error(VORN_ERR_TIMEOUT, N_("timeout: could not resolve hardware address"));
  *hw = e->ll_address;
  return VORN_ERR_NONE;
}

vorn_net_card_t net_find_card(const char *name) { return find_card_named(name); }
vorn_net_interface_t net_find_interface(const char *name) { return find_interface_named(name); }

vorn_net_interface_t vorn_net_ipv6_get_link_local(vorn_net_card_t card, const hwaddr_t *hwaddr) {
  addr_t a = {};
  a.type = ipv6;
  a.bytes[0] = 0xfe;
  a.bytes[1] = 0x80;
  // Modified EUI-64 from a 6-byte link-level address.
  if (hwaddr->len >= 6) {
    // Flips the universal/local bit and puts ff:fe in the middle: 52:54:00:12:34:56 gives
    // fe80::5054:ff:fe12:3456. A shorter hardware address leaves the lower half zero.
    a.bytes[8] = hwaddr->mac[0] ^ 2;
    a.bytes[9] = hwaddr->mac[1];
    a.bytes[10] = hwaddr->mac[2];
    a.bytes[11] = 0xff;
    a.bytes[12] = 0xfe;
    a.bytes[13] = hwaddr->mac[3];
    a.bytes[14] = hwaddr->mac[4];
    a.bytes[15] = hwaddr->mac[5];
  }
  vorn_net_interface_t inf;
  // An interface with the same card and both addresses is reused, so repeated calls do not pile up
  // duplicates.
  FOR_NET_NETWORK_LEVEL_INTERFACES(inf) {
    if (inf->card == card && vorn_net_addr_cmp(&inf->address, &a) == 0 &&
        vorn_net_hwaddr_cmp(&inf->hwaddress, hwaddr) == 0)
      return inf;
  }
  char hw[VORN_NET_MAX_STR_HWADDR_LEN];
  vorn_net_hwaddr_to_str(hwaddr, hw);
  vorn::heap_ptr<char> name(vorn_net_hwaddr_cmp(hwaddr, &card->default_address) == 0
                                ? vorn_xasprintf("%s:link", card->name)
                                : vorn_xasprintf("%s:%s:link", card->name, hw));
  if (!name)
    return nullptr;
  return vorn_net_add_addr(name.get(), card, &a, hwaddr, 0);
}

void vorn_net_card_unregister(vorn_net_card_t card) {
  vorn_net_interface_t inf, next;
  FOR_LIST_ELEMENTS_SAFE(inf, next, vorn_net_network_level_interfaces) {
    if (inf->card == card)
      vorn_net_del_addr(inf);
  }
  net_card_close(card);
  free_slaac(card);
  vorn_free(card->link_layer_table);
  card->link_layer_table = nullptr;
  vorn_list_remove_t(card);
}

// Reads all cards for up to time_ms, ignoring their idle delays, and ends early when stop is set.
// With a time of zero no card is read, but TCP retransmission still runs once.
void vorn_net_poll_cards(unsigned time_ms, int *stop) {
  uint64_t start = vorn_get_time_ms();
  while (vorn_get_time_ms() - start < time_ms && !(stop && *stop)) {
    vorn_net_card_t card;
    FOR_NET_CARDS(card)
    receive(card, stop);
  }
  net_tcp_retransmit();
}

vorn_err_t vorn_net_search_cfgsource(char *buf, vorn_size_t size) {
  vorn_size_t len = 0;
  // The scan is bounded because buf may lack a terminating zero; len then equals size and the
  // check below rejects it.
  while (len < size && buf[len])
    len++;
  // The path itself must be terminated inside the buffer with room for "-x".
  if (len + 3 > size)
    return vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("no configuration file found"));
  buf[len] = '-';
  buf[len + 1] = 0;
  vorn_net_interface_t inf;
  FOR_NET_NETWORK_LEVEL_INTERFACES(inf) {
    if (search_interface(inf, buf, size, len))
      return VORN_ERR_NONE;
  }
  // No candidate opened, so the caller gets its original path back.
  buf[len] = 0;
  return vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("no configuration file found"));
}

VORN_MOD_INIT(net) {
  // The module starts whatever memory allows: a default whose hook could not
  // be registered is a plain variable, and the commands still work.
  (void)vorn_register_variable_hook("net_default_server", read_default_server,
                                    write_default_server);
  (void)vorn_env_export("net_default_server");
  (void)vorn_register_variable_hook("pxe_default_server", read_default_server,
                                    write_default_server);
  (void)vorn_env_export("pxe_default_server");
  (void)vorn_register_variable_hook("net_default_ip", read_default_ip, write_default_ip);
  (void)vorn_env_export("net_default_ip");
  (void)vorn_register_variable_hook("net_default_mac", read_default_mac, write_default_mac);
  (void)vorn_env_export("net_default_mac");
  registered[0] = vorn_register_command("net_add_addr", cmd_add_addr,
                                        N_("SHORTNAME CARD ADDRESS [HWADDRESS]"),
                                        N_("Add a network address."));
  registered[1] = vorn_register_command("net_del_addr", cmd_del_addr, N_("SHORTNAME"),
                                        N_("Delete a network address."));
  registered[2] = vorn_register_command("net_add_route", cmd_add_route,
                                        N_("SHORTNAME NET [INTERFACE| gw GATEWAY]"),
                                        N_("Add a network route."));
  registered[3] = vorn_register_command("net_del_route", cmd_del_route, N_("SHORTNAME"),
                                        N_("Delete a network route."));
  registered[4] = vorn_register_command("net_ls_routes", cmd_ls_routes, "",
                                        N_("list network routes"));
  registered[5] = vorn_register_command("net_ls_cards", cmd_ls_cards, "", N_("list network cards"));
  registered[6] = vorn_register_command("net_ls_addr", cmd_ls_addr, "",
                                        N_("list network addresses"));
  registered[7] = vorn_register_command("net_ipv6_autoconf", cmd_ipv6_autoconf,
                                        N_("[CARD [HWADDRESS]]"),
                                        N_("Perform an IPV6 autoconfiguration"));
  net_stack_init();
  vorn_net_open = net_open_location;
  preboot = vorn_loader_register_preboot_hook(close_all_cards, restore_nothing,
                                              VORN_LOADER_PREBOOT_HOOK_PRIO_NETWORK);
  vorn_net_poll_cards_idle = poll_idle;
  // Without it only the netfs type variable is missing; the error is cleared below.
  (void)set_readonly("vorn_netfs_type", "vorn");
  mode = 1;
  vorn_errno = VORN_ERR_NONE;
}

VORN_MOD_FINI(net) {
  if (mode != 1)
    return;
  static const char *const hooked[] = {"net_default_server", "pxe_default_server",
                                       "net_default_ip", "net_default_mac"};
  // The variables exist (the module created them), so this allocates nothing.
  for (const char *v : hooked)
    (void)vorn_register_variable_hook(v, nullptr, nullptr);
  net_stack_fini();
  // Routes that name no interface (gateways) are the module's alone.
  while (vorn_net_routes)
    free_route(vorn_net_routes);
  for (vorn_command_t &c : registered)
    if (c)
      vorn_unregister_command(c);
  net_netfs_fini();
  vorn_net_open = nullptr;
  vorn_net_poll_cards_idle = nullptr;
  (void)close_all_cards(0);  // it only closes, and reports nothing
  if (preboot)
    vorn_loader_unregister_preboot_hook(preboot);
  preboot = nullptr;
  release_readonly_vars();
  vorn_free(vorn_net_default_server);
  vorn_net_default_server = nullptr;
  mode = 0;
}
