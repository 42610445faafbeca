// SPDX-License-Identifier: GPL-3.0-or-later
// A DNS stub resolver (RFC 1035, AAAA records of RFC 3596) with a cache, the
// list of name servers, and the commands that use and manage them.

#include "net/netcore.h"

#include <vorn/command.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/time.h>

using namespace net;

namespace {

struct dns_header {
  be16 id;
  uint8_t flags;     // QR, opcode, AA, TC, RD
  uint8_t ra_rcode;  // RA, Z, RCODE
  be16 qdcount;
  be16 ancount;
  be16 nscount;
  be16 arcount;
};
static_assert(sizeof(dns_header) == 12, "DNS header");

struct rr_fixed {
  be16 type;
  be16 cls;
  be32 ttl;
  be16 rdlength;
};
static_assert(sizeof(rr_fixed) == 10, "resource record");

constexpr uint16_t type_a = 1;
constexpr uint16_t type_cname = 5;
constexpr uint16_t type_aaaa = 28;
constexpr uint16_t class_in = 1;
constexpr vorn_size_t max_name = 255;
// Compression pointers followed while reading one name, and CNAME links
// followed for one lookup: enough for any real answer, and a loop ends.
constexpr int max_pointers = 32;
constexpr int max_cnames = 16;
constexpr vorn_size_t max_addresses = 64;
constexpr vorn_size_t cache_slots = 1021;

// ---- the server list ----

addr_t *servers;
vorn_size_t n_servers, cap_servers;

// ---- the cache ----

struct cache_entry {
  char *name;
  addr_t *addresses;
  vorn_size_t count;
  uint64_t limit_time;
};
cache_entry *cache;

unsigned hash_name(const char *name) {
  unsigned sum = 0, weight = 1;
  vorn_size_t n = 0;
  for (const char *p = name; *p; p++) {
    sum += (unsigned)(unsigned char)*p * weight;
    weight = weight * 423 % cache_slots;
    if (++n % 1024 == 0)
      sum %= cache_slots;
  }
  return sum % cache_slots;
}

void clear_entry(cache_entry *e) {
  vorn_free(e->name);
  vorn_free(e->addresses);
  *e = cache_entry{};
}

// ---- names ----

char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

bool same_name(const char *a, const char *b) {
  for (; *a && *b; a++, b++)
    if (lower(*a) != lower(*b))
      return false;
  // A trailing dot on the name asked for means the same name.
  if (*a == '.' && a[1] == 0)
    a++;
  if (*b == '.' && b[1] == 0)
    b++;
  return *a == *b;
}

// Reads the (possibly compressed) name at *pos of msg into out (dotted, at
// most max_name characters); *pos moves past the name's bytes in place.
bool read_name(vorn::bytes msg, vorn_size_t *pos, char out[max_name + 1]) {
  vorn_size_t p = *pos, len = 0;
  bool jumped = false;
  int pointers = 0;
  for (;;) {
    if (!msg.has(p, 1))
      return false;
    uint8_t l = msg.data()[p];
    if ((l & 0xc0) == 0xc0) {
      if (!msg.has(p, 2) || ++pointers > max_pointers)
        return false;
      vorn_size_t target = (vorn_size_t)(l & 0x3f) << 8 | msg.data()[p + 1];
      if (!jumped)
        *pos = p + 2;
      jumped = true;
      p = target;
      continue;
    }
    if (l & 0xc0)
      return false;  // the reserved label types
    if (l == 0) {
      if (!jumped)
        *pos = p + 1;
      out[len] = 0;
      return true;
    }
    if (!msg.has(p + 1, l) || len + l + (len ? 1 : 0) > max_name)
      return false;
    if (len)
      out[len++] = '.';
    for (unsigned i = 0; i < l; i++) {
      char c = (char)msg.data()[p + 1 + i];
      if (c == 0 || c == '.')
        return false;  // a label that would read as another name
      out[len++] = c;
    }
    p += 1 + (vorn_size_t)l;
  }
}

// ---- one lookup ----

struct lookup {
  uint16_t id;
  char query[max_name + 1];   // the name asked for
  char sought[max_name + 1];  // the name whose records count (after CNAMEs)
  int cnames;
  addr_t *addresses;
  vorn_size_t count;
  uint32_t ttl;
  bool any_reply;
  bool stored;
  int stop;
};

void store_address(lookup *lk, const addr_t &a) {
  if (lk->count >= max_addresses)
    return;
  if (!lk->addresses) {
    lk->addresses = vorn::zalloc_array<addr_t>(max_addresses);
    if (!lk->addresses) {
      vorn_errno = VORN_ERR_NONE;
      return;
    }
  }
  lk->addresses[lk->count++] = a;
  lk->stored = true;
  lk->stop = 1;
}

void parse_reply(lookup *lk, vorn::bytes msg) {
  const dns_header *h = msg.at<dns_header>(0);
  if (!h || h->id != lk->id)
    return;
  lk->any_reply = true;
  // A response (QR), standard query (opcode 0), no error.
  if (!(h->flags & 0x80) || (h->flags & 0x78) || (h->ra_rcode & 0x0f))
    return;
  vorn_size_t pos = sizeof(dns_header);
  char name[max_name + 1];
  // The answer must be to our question: a reply that names another one is
  // not ours to believe.
  if (h->qdcount != 1)
    return;
  if (!read_name(msg, &pos, name) || !same_name(name, lk->query) || !msg.has(pos, 4))
    return;
  pos += 4;
  for (unsigned i = 0; i < h->ancount; i++) {
    if (!read_name(msg, &pos, name))
      return;
    const rr_fixed *rr = msg.at<rr_fixed>(pos);
    if (!rr)
      return;
    pos += sizeof(rr_fixed);
    vorn_size_t rdlen = rr->rdlength;
    if (!msg.has(pos, rdlen))
      return;
    vorn_size_t data = pos;
    pos += rdlen;
    if (rr->cls != class_in || !same_name(name, lk->sought))
      continue;
    uint32_t ttl = rr->ttl;
    bool used = false;
    if (rr->type == type_a && rdlen == 4) {
      store_address(lk, make_ipv4(msg.data() + data));
      used = true;
    } else if (rr->type == type_aaaa && rdlen == 16) {
      store_address(lk, make_ipv6(msg.data() + data));
      used = true;
    } else if (rr->type == type_cname) {
      vorn_size_t p = data;
      char target[max_name + 1];
      if (++lk->cnames > max_cnames || !read_name(msg, &p, target) || p > data + rdlen)
        return;
      vorn_dprintf("dns", "CNAME %s\n", target);
      vorn_memmove(lk->sought, target, sizeof target);
      used = true;
    }
    if (used && ttl < lk->ttl)
      lk->ttl = ttl;
  }
}

vorn_err_t recv_hook(vorn_net_udp_socket_t, vorn_netbuff_t nb, void *data) {
  nb_owner own(nb);
  parse_reply((lookup *)data, nb_bytes(nb));
  return VORN_ERR_NONE;
}

vorn_err_t send_query(vorn_net_udp_socket_t sock, const lookup &lk, uint16_t qtype) {
  vorn_size_t namelen = vorn_strlen(lk.query);
  vorn_size_t len = sizeof(dns_header) + namelen + 2 + 4;
  vorn_netbuff_t nb = vorn_netbuff_alloc(len + VORN_NET_UDP_HEADROOM);
  if (!nb)
    return vorn_errno;
  nb_owner own(nb);
  VORN_TRY(vorn_netbuff_reserve(nb, VORN_NET_UDP_HEADROOM));
  VORN_TRY(vorn_netbuff_put(nb, len));
  vorn_memset(nb->data, 0, len);
  dns_header *h = (dns_header *)nb->data;
  h->id.set(lk.id);
  h->flags = 0x01;  // recursion desired
  h->qdcount.set(1);
  uint8_t *p = nb->data + sizeof(dns_header);
  const char *s = lk.query;
  vorn_size_t used = 0;
  while (*s) {
    const char *dot = vorn_strchrnul(s, '.');
    vorn_size_t l = (vorn_size_t)(dot - s);
    if (l > 63)
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("domain name component is too long"));
    if (l == 0)
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("empty domain name component"));
    *p++ = (uint8_t)l;
    vorn_memmove(p, s, l);
    p += l;
    used += l + 1;
    s = *dot ? dot + 1 : dot;
  }
  *p++ = 0;
  used++;
  // A name that ended with a dot takes one byte less than was put.
  VORN_TRY(vorn_netbuff_unput(nb, namelen + 2 - used));
  p[0] = 0;
  p[1] = (uint8_t)qtype;
  p[2] = 0;
  p[3] = class_in;
  vorn_dprintf("dns", "QTYPE: %u QNAME: %s\n", qtype, lk.query);
  return vorn_net_send_udp_packet(sock, nb);
}

vorn_err_t send_questions(vorn_net_udp_socket_t sock, const lookup &lk, vorn_dns_option_t opt) {
  switch (opt) {
    case VORN_DNS_OPTION_IPV4:
      return send_query(sock, lk, type_a);
    case VORN_DNS_OPTION_IPV6:
      return send_query(sock, lk, type_aaaa);
    case VORN_DNS_OPTION_PREFER_IPV6:
      VORN_TRY(send_query(sock, lk, type_aaaa));
      return send_query(sock, lk, type_a);
    case VORN_DNS_OPTION_PREFER_IPV4:
    default:
      VORN_TRY(send_query(sock, lk, type_a));
      return send_query(sock, lk, type_aaaa);
  }
}

uint16_t query_id;

// ---- commands ----

const char *option_text(vorn_dns_option_t o) {
  switch (o) {
    case VORN_DNS_OPTION_IPV4:
      return "only ipv4";
    case VORN_DNS_OPTION_IPV6:
      return "only ipv6";
    case VORN_DNS_OPTION_PREFER_IPV6:
      return "prefer ipv6";
    default:
      return "prefer ipv4";
  }
}

vorn_err_t cmd_nslookup(vorn_command_t, int argc, char **argv) {
  if (argc != 1 && argc != 2)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("two arguments expected"));
  addr_t server;
  bool given = argc == 2;
  if (given) {
    VORN_TRY(vorn_net_resolve_address(argv[1], &server));
    server.option = VORN_DNS_OPTION_PREFER_IPV4;
  }
  vorn_size_t n = 0;
  addr_t *found = nullptr;
  VORN_TRY(vorn_net_dns_lookup(argv[0], given ? &server : nullptr, given ? 1 : 0, &n, &found, 0));
  vorn::heap_ptr<addr_t> owner(found);
  if (n == 0)
    return vorn_error(VORN_ERR_NET_NO_DOMAIN, N_("no DNS record found"));
  for (vorn_size_t i = 0; i < n; i++) {
    char buf[VORN_NET_MAX_STR_ADDR_LEN];
    vorn_net_addr_to_str(&found[i], buf);
    vorn_printf("%s\n", buf);
  }
  return VORN_ERR_NONE;
}

vorn_err_t cmd_add_dns(vorn_command_t, int argc, char **argv) {
  if (argc != 1 && argc != 2)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("one argument expected"));
  vorn_dns_option_t opt = VORN_DNS_OPTION_PREFER_IPV4;
  if (argc == 2) {
    if (vorn_strcmp(argv[1], "--only-ipv4") == 0)
      opt = VORN_DNS_OPTION_IPV4;
    else if (vorn_strcmp(argv[1], "--only-ipv6") == 0)
      opt = VORN_DNS_OPTION_IPV6;
    else if (vorn_strcmp(argv[1], "--prefer-ipv4") == 0)
      opt = VORN_DNS_OPTION_PREFER_IPV4;
    else if (vorn_strcmp(argv[1], "--prefer-ipv6") == 0)
      opt = VORN_DNS_OPTION_PREFER_IPV6;
    else
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("invalid argument"));
  }
  addr_t server;
  VORN_TRY(vorn_net_resolve_address(argv[0], &server));
  server.option = opt;
  return vorn_net_add_dns_server(&server);
}

vorn_err_t cmd_del_dns(vorn_command_t, int argc, char **argv) {
  if (argc != 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("one argument expected"));
  addr_t server;
  VORN_TRY(vorn_net_resolve_address(argv[0], &server));
  vorn_net_remove_dns_server(&server);
  return VORN_ERR_NONE;
}

vorn_err_t cmd_ls_dns(vorn_command_t, int, char **) {
  for (vorn_size_t i = 0; i < n_servers; i++) {
    char buf[VORN_NET_MAX_STR_ADDR_LEN];
    vorn_net_addr_to_str(&servers[i], buf);
    vorn_printf("%s (%s)\n", buf, option_text(servers[i].option));
  }
  return VORN_ERR_NONE;
}

vorn_command_t commands[4];

}  // namespace

vorn_err_t vorn_net_add_dns_server(const addr_t *s) {
  // The same server twice would only be asked twice.
  for (vorn_size_t i = 0; i < n_servers; i++)
    if (same_addr(servers[i], *s)) {
      servers[i].option = s->option;
      return VORN_ERR_NONE;
    }
  if (n_servers == cap_servers) {
    vorn_size_t cap = cap_servers ? cap_servers * 2 : 8;
    vorn_size_t bytes;
    if (!vorn::mul_ok(cap, (vorn_size_t)sizeof(addr_t), &bytes))
      return vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    addr_t *n = (addr_t *)vorn_realloc(servers, bytes);
    if (!n)
      return vorn_errno;
    servers = n;
    cap_servers = cap;
  }
  servers[n_servers++] = *s;
  return VORN_ERR_NONE;
}

void vorn_net_remove_dns_server(const addr_t *s) {
  for (vorn_size_t i = 0; i < n_servers; i++)
    if (same_addr(servers[i], *s)) {
      servers[i] = servers[--n_servers];
      return;
    }
}

vorn_err_t vorn_net_dns_lookup(const char *name, const addr_t *given, vorn_size_t n_given,
                               vorn_size_t *naddresses, addr_t **addresses, int use_cache) {
  *naddresses = 0;
  *addresses = nullptr;
  uint16_t id = ++query_id;
  const addr_t *list = given ? given : servers;
  vorn_size_t n = given ? n_given : n_servers;
  if (n == 0)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("no DNS servers configured"));
  vorn_size_t namelen = vorn_strlen(name);
  if (namelen == 0 || namelen > max_name)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("invalid domain name"));

  unsigned slot = hash_name(name);
  if (use_cache && cache && cache[slot].name && vorn_strcmp(cache[slot].name, name) == 0) {
    if (cache[slot].limit_time > vorn_get_time_ms()) {
      vorn_dprintf("dns", "retrieved from cache\n");
      addr_t *copy = vorn::zalloc_array<addr_t>(cache[slot].count);
      if (!copy)
        return vorn_errno;
      vorn_memmove(copy, cache[slot].addresses, cache[slot].count * sizeof(addr_t));
      *addresses = copy;
      *naddresses = cache[slot].count;
      return VORN_ERR_NONE;
    }
    clear_entry(&cache[slot]);
  }

  lookup *lk = (lookup *)vorn_zalloc(sizeof(lookup));
  if (!lk)
    return vorn_errno;
  vorn::heap_ptr<lookup> lk_owner(lk);
  lk->id = id;
  vorn_memmove(lk->query, name, namelen + 1);
  vorn_memmove(lk->sought, name, namelen + 1);
  lk->ttl = 0xffffffffu;

  vorn::heap_ptr<vorn_net_udp_socket_t> socks(vorn::zalloc_array<vorn_net_udp_socket_t>(n));
  vorn::heap_ptr<vorn_dns_option_t> opts(vorn::zalloc_array<vorn_dns_option_t>(n));
  if (!socks || !opts)
    return vorn_errno;
  vorn_size_t open = 0, next_server = 0;
  vorn_err_t send_err = VORN_ERR_NONE;
  char send_msg[VORN_MAX_ERRMSG] = "";
  for (vorn_size_t attempt = 0; attempt < 4 * n && !lk->stored; attempt++) {
    if (attempt % 2 == 0) {
      while (next_server < n) {
        const addr_t &srv = list[next_server++];
        vorn_net_udp_socket_t s = vorn_net_udp_open(53, recv_hook, lk, &srv);
        if (s) {
          socks[open] = s;
          opts[open] = srv.option;
          open++;
          break;
        }
        vorn_errno = VORN_ERR_NONE;  // an unreachable server is skipped
      }
    }
    if (open == 0)
      break;
    for (vorn_size_t i = 0; i < open; i++) {
      if (send_questions(socks[i], *lk, opts[i]) != VORN_ERR_NONE) {
        send_err = vorn_errno;
        vorn_memmove(send_msg, vorn_errmsg, sizeof send_msg);
        vorn_errno = VORN_ERR_NONE;
      }
    }
    lk->stop = 0;
    vorn_net_poll_cards(200, &lk->stop);
  }
  for (vorn_size_t i = 0; i < open; i++)
    vorn_net_udp_close(socks[i]);

  if (lk->count) {
    if (use_cache) {
      if (!cache)
        cache = vorn::zalloc_array<cache_entry>(cache_slots);
      if (cache) {
        vorn_dprintf("dns", "caching for %d seconds\n", (int)lk->ttl);
        cache_entry *e = &cache[slot];
        clear_entry(e);
        e->name = vorn_strdup(name);
        e->addresses = vorn::zalloc_array<addr_t>(lk->count);
        if (e->name && e->addresses) {
          vorn_memmove(e->addresses, lk->addresses, lk->count * sizeof(addr_t));
          e->count = lk->count;
          e->limit_time = vorn_get_time_ms() + (uint64_t)lk->ttl * 1000;
        } else {
          clear_entry(e);
        }
      }
      vorn_errno = VORN_ERR_NONE;  // a lookup without a cache entry still answers
    }
    *addresses = lk->addresses;
    *naddresses = lk->count;
    lk->addresses = nullptr;
    return VORN_ERR_NONE;
  }
  vorn_free(lk->addresses);
  if (!lk->any_reply) {
    if (send_err != VORN_ERR_NONE) {
      // The send failure as it was reported.
      vorn_errno = send_err;
      vorn_memmove(vorn_errmsg, send_msg, sizeof send_msg);
      return send_err;
    }
    return vorn_error(VORN_ERR_TIMEOUT, N_("no DNS reply received"));
  }
  return vorn_error(VORN_ERR_NET_NO_DOMAIN, N_("no DNS record found"));
}

namespace net {

void dns_init() {
  commands[0] = vorn_register_command("net_nslookup", cmd_nslookup, N_("ADDRESS DNSSERVER"),
                                      N_("Perform a DNS lookup"));
  commands[1] = vorn_register_command("net_add_dns", cmd_add_dns, N_("DNSSERVER"),
                                      N_("Add a DNS server"));
  commands[2] = vorn_register_command("net_del_dns", cmd_del_dns, N_("DNSSERVER"),
                                      N_("Remove a DNS server"));
  commands[3] = vorn_register_command("net_ls_dns", cmd_ls_dns, nullptr, N_("List DNS servers"));
}

void dns_fini() {
  for (vorn_command_t &c : commands)
    if (c) {
      vorn_unregister_command(c);
      c = nullptr;
    }
  if (cache) {
    for (vorn_size_t i = 0; i < cache_slots; i++)
      clear_entry(&cache[i]);
    vorn_free(cache);
    cache = nullptr;
  }
  vorn_free(servers);
  servers = nullptr;
  n_servers = cap_servers = 0;
}

}  // namespace net
