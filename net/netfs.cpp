// SPDX-License-Identifier: GPL-3.0-or-later
// Network locations as devices: "(tftp,SERVER)" and "(http,[ADDR]:PORT)"
// name a server and an application protocol, and files on them are fetched
// by the protocol into a packet queue that the network filesystem reads.

#include "net/netcore.h"

#include <vorn/cxx/cpp.h>
#include <vorn/dl.h>
#include <vorn/env.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/readahead.h>

namespace {

using location = vorn_net_location;

// Largest number of empty polls in a row before a read gives up.
constexpr int max_empty_polls = 41;
// Read-ahead size that netfs_open gives to the wrapper around each file it opens.
constexpr vorn_size_t network_readahead = 32768;

// Gives null for a file that has no network device, which the filesystem functions below test
// before touching the location.
location *location_of(vorn_file_t file) {
  return file->device && file->device->net ? vorn_net_location_of(file->device->net) : nullptr;
}

void clear_queue(location *loc) {
  while (loc->packs.first) {
    vorn_net_packet *p = loc->packs.first;
    vorn_netbuff_t nb = p->nb;
    vorn_net_remove_packet(p);
    (void)vorn_netbuff_free(nb);  // freeing cannot fail
  }
}

// Counts the unread bytes that can be reached without asking the protocol for more; seek_to
// compares a forward jump with this sum. Packets whose tail is not beyond data add nothing, which
// also avoids a wrapped difference.
vorn_size_t queued_bytes(location *loc) {
  vorn_size_t n = 0;
  for (vorn_net_packet *p = loc->packs.first; p; p = p->next)
    if (p->nb->tail > p->nb->data)
      n += (vorn_size_t)(p->nb->tail - p->nb->data);
  return n;
}

// Takes a length because name is usually the front of a longer text such as "tftp,SERVER".
// Comparing lengths first keeps a shorter name from matching as a prefix.
vorn_net_app_level_t find_protocol(const char *name, vorn_size_t len) {
  vorn_net_app_level_t p;
  FOR_LIST_ELEMENTS(p, vorn_net_app_level_list) {
    if (vorn_strlen(p->name) == len && vorn_strncmp(p->name, name, len) == 0)
      return p;
  }
  return nullptr;
}

// The protocol of the device "prefix" (or "root") is on; loading that
// protocol's module from there could need the protocol itself.
bool prefix_uses(const char *proto, vorn_size_t len) {
  vorn::heap_ptr<char> dev;
  const char *prefix = vorn_env_get("prefix");
  // A prefix that begins with "(" names its own device; without one, the device in "root" is used
  // instead.
  if (prefix && prefix[0] == '(') {
    dev.reset(vorn_file_get_device_name(prefix));
  } else {
    const char *root = vorn_env_get("root");
    if (root)
      dev.reset(vorn_strdup(root));
  }
  // A failure while working out the device counts as "no device" and must not leak into the
  // caller's error state.
  vorn_errno = VORN_ERR_NONE;
  if (!dev)
    return false;
  const char *d = dev.get();
  vorn_size_t dlen;
  // Both "pxe" spellings stand for tftp here, in step with the way net_open_location reads them.
  if (vorn_strcmp(d, "pxe") == 0 || vorn_strncmp(d, "pxe:", 4) == 0) {
    d = "tftp";
    dlen = 4;
  } else {
    dlen = (vorn_size_t)(vorn_strchrnul(d, ',') - d);
  }
  return dlen == len && vorn_strncmp(d, proto, len) == 0;
}

// The port after a ":" (decimal); false when it is not a number up to 65535.
bool parse_port(const char *s, uint16_t *port) {
  if (!vorn_isdigit((unsigned char)*s))
    return false;
  unsigned long v = 0;
  for (; vorn_isdigit((unsigned char)*s); s++) {
    v = v * 10 + (unsigned long)(*s - '0');
    // Testing after each digit keeps v from overflowing on long input: "65535" passes, while
    // "65536" fails at its last digit.
    if (v > 65535)
      return false;
  }
  if (*s)
    return false;
  *port = (uint16_t)v;
  return true;
}

// Splits the server text into host (heap, IPv6 literals in brackets) and port.
vorn_err_t split_server(const char *server, char **host, uint16_t *port) {
  *port = 0;
  // Without a colon the whole text is the host. The port stays 0 whenever the text gives none.
  const char *colon = vorn_strchr(server, ':');
  if (!colon) {
    *host = vorn_strdup(server);
    return *host ? VORN_ERR_NONE : vorn_errno;
  }
  if (server[0] != '[') {
    // A second colon outside brackets means a bare IPv6 address, so "fe80::1" becomes "[fe80::1]"
    // with port 0, while "host:8080" is cut into "host" and 8080.
    if (vorn_strchr(colon + 1, ':')) {
      *host = vorn_xasprintf("[%s]", server);
      return *host ? VORN_ERR_NONE : vorn_errno;
    }
    if (!parse_port(colon + 1, port))
      return vorn_error(VORN_ERR_NET_BAD_ADDRESS, N_("bad port number"));
    *host = vorn_strndup(server, (vorn_size_t)(colon - server));
    return *host ? VORN_ERR_NONE : vorn_errno;
  }
  const char *close = vorn_strchr(server, ']');
  if (!close)
    return vorn_error(VORN_ERR_NET_BAD_ADDRESS, N_("mismatched [ in address"));
  // After the bracket only the end of the text or a ":" with a port may follow: "[fe80::1]:80"
  // gives the host "[fe80::1]", brackets kept, and port 80.
  if (close[1] == ':') {
    if (!parse_port(close + 2, port))
      return vorn_error(VORN_ERR_NET_BAD_ADDRESS, N_("bad port number"));
  } else if (close[1]) {
    return vorn_error(VORN_ERR_NET_BAD_ADDRESS, N_("bad port number"));
  }
  *host = vorn_strndup(server, (vorn_size_t)(close + 1 - server));
  return *host ? VORN_ERR_NONE : vorn_errno;
}

// Starts the file from its beginning. loc->name must already be set, and the queue is emptied
// before the protocol's open so that packets queued during the open survive.
vorn_err_t open_protocol(vorn_file_t file, location *loc) {
  clear_queue(loc);
  loc->offset = 0;
  loc->eof = 0;
  loc->stall = 0;
  return loc->protocol->open(file, loc->name);
}

// Takes up to len bytes from the queue, polling the cards while it is empty.
vorn_ssize_t read_queue(vorn_file_t file, location *loc, char *buf, vorn_size_t len) {
  vorn_size_t done = 0;
  int tries = 0;
  while (done < len) {
    if (!loc->packs.first) {
      if (loc->protocol->packets_pulled)
        (void)loc->protocol->packets_pulled(file);
      if (loc->eof)
        break;
      if (tries >= max_empty_polls) {
        vorn_set_error(VORN_ERR_TIMEOUT, N_("timeout reading `%s'"), loc->name);
        return -1;
      }
      tries++;
      vorn_net_poll_cards(400 + 20 * (unsigned)tries, &loc->stall);
      continue;
    }
    tries = 0;
    vorn_net_packet *p = loc->packs.first;
    vorn_netbuff_t nb = p->nb;
    vorn_size_t avail = nb->tail > nb->data ? (vorn_size_t)(nb->tail - nb->data) : 0;
    vorn_size_t n = avail < len - done ? avail : len - done;
    if (buf)
      vorn_memmove(buf + done, nb->data, n);
    done += n;
    loc->offset += n;
    if (n == avail) {
      vorn_net_remove_packet(p);
      (void)vorn_netbuff_free(nb);  // freeing cannot fail
    } else {
      (void)vorn_netbuff_pull(nb, n);
    }
  }
  if (loc->protocol->packets_pulled)
    (void)loc->protocol->packets_pulled(file);
  return (vorn_ssize_t)done;
}

// Skips forward to offset by reading and discarding.
vorn_err_t skip_to(vorn_file_t file, location *loc, vorn_off_t offset) {
  while (loc->offset < offset) {
    vorn_off_t want = offset - loc->offset;
    // The skip goes in steps of at most 65536 bytes, so a distance too large for vorn_size_t is
    // never cast.
    vorn_ssize_t n = read_queue(file, loc, nullptr, want > 65536 ? 65536 : (vorn_size_t)want);
    if (n < 0)
      return vorn_errno;
    // Zero bytes mean the file ended before the target was reached.
    if (n == 0)
      return vorn_error(VORN_ERR_OUT_OF_RANGE, N_("attempt to seek outside of the file"));
  }
  return VORN_ERR_NONE;
}

vorn_err_t seek_to(vorn_file_t file, location *loc, vorn_off_t offset) {
  // With loc->offset at 1000 and 500 bytes queued, a target of 1200 just drops 200 queued bytes. A
  // target of 5000 uses the protocol's seek if it has one and otherwise reads its way forward. A
  // target of 0 without a seek closes and reopens the file.
  bool backwards = offset < loc->offset;
  bool past_queue = !backwards && offset - loc->offset > queued_bytes(loc);
  if (backwards || past_queue) {
    if (loc->protocol->seek) {
      // Old packets go before the protocol seeks, because their bytes would otherwise be read as
      // data from the new position, and clearing later could drop new packets.
      clear_queue(loc);
      loc->eof = 0;
      VORN_TRY(loc->protocol->seek(file, offset));
      loc->offset = offset;
      return VORN_ERR_NONE;
    }
    if (backwards) {
      (void)loc->protocol->close(file);
      VORN_TRY(open_protocol(file, loc));
    }
  }
  return skip_to(file, loc, offset);
}

// The hook is never called, so a listing succeeds without reporting any names.
vorn_err_t netfs_dir(vorn_device_t device, const char *, vorn_fs_dir_hook_t, void *) {
  if (!device->net)
    return vorn_error(VORN_ERR_BUG, N_("invalid net device"));
  return VORN_ERR_NONE;
}

vorn_err_t netfs_open(vorn_file_t file, const char *path) {
  location *loc = location_of(file);
  if (!loc)
    return vorn_error(VORN_ERR_BUG, N_("invalid net device"));
  // The protocol works on its own copy of the record; the caller's record
  // becomes the read-ahead wrapper around it.
  vorn_file_t inner = (vorn_file_t)vorn_malloc(sizeof(*inner));
  if (!inner)
    return vorn_errno;
  *inner = *file;
  // Set before open_protocol, which hands the name to the protocol. netfs_close also takes a
  // non-null name as the sign that a protocol file is open.
  loc->name = vorn_strdup(path);
  if (!loc->name) {
    vorn_free(inner);
    return vorn_errno;
  }
  vorn_err_t err = open_protocol(inner, loc);
  if (err) {
    // The open may have queued packets before it failed, so the queue is emptied here as well. The
    // protocol's close is not called for an open that failed.
    clear_queue(loc);
    vorn_free(loc->name);
    loc->name = nullptr;
    vorn_free(inner);
    return err;
  }
  vorn_file_t wrap = vorn_readahead_open(inner, network_readahead);
  if (!wrap) {
    vorn::error_guard keep;
    (void)loc->protocol->close(inner);
    clear_queue(loc);
    vorn_free(loc->name);
    loc->name = nullptr;
    vorn_free(inner);
    return vorn_errno;
  }
  *file = *wrap;
  // Only the emptied shell is freed: its contents now live in the caller's record, and inner stays
  // allocated because the wrapper was opened on it.
  vorn_free(wrap);
  return VORN_ERR_NONE;
}

vorn_ssize_t netfs_read(vorn_file_t file, char *buf, vorn_size_t len) {
  location *loc = location_of(file);
  if (!loc) {
    vorn_set_error(VORN_ERR_BUG, N_("invalid net device"));
    return -1;
  }
  if (file->offset != loc->offset && seek_to(file, loc, file->offset) != VORN_ERR_NONE)
    return -1;
  return read_queue(file, loc, buf, len);
}

vorn_err_t netfs_close(vorn_file_t file) {
  location *loc = location_of(file);
  if (!loc)
    return VORN_ERR_NONE;
  clear_queue(loc);
  if (loc->protocol && loc->name)
    (void)loc->protocol->close(file);
  // Clearing the name makes a second close skip the protocol.
  vorn_free(loc->name);
  loc->name = nullptr;
  return VORN_ERR_NONE;
}

}  // namespace

struct vorn_fs net_netfs = {
    .name = "netfs",
    .fs_dir = netfs_dir,
    .fs_open = netfs_open,
    .fs_read = netfs_read,
    .fs_close = netfs_close,
};

// Appends at the end, so read_queue sees packets in the order they were put and protocols must put
// them in file order. The queue owns nb only on success; on failure the caller still has it.
vorn_err_t vorn_net_put_packet(struct vorn_net_packets *pkts, vorn_netbuff_t nb) {
  vorn_net_packet *p = (vorn_net_packet *)vorn_zalloc(sizeof(*p));
  if (!p)
    return vorn_errno;
  p->nb = nb;
  p->up = pkts;
  p->prev = pkts->last;
  if (pkts->last)
    pkts->last->next = p;
  else
    pkts->first = p;
  pkts->last = p;
  pkts->count++;
  return VORN_ERR_NONE;
}

// Frees only the packet record. The caller must fetch the buffer beforehand and free it itself.
void vorn_net_remove_packet(struct vorn_net_packet *p) {
  vorn_net_packets *up = p->up;
  if (p->prev)
    p->prev->next = p->next;
  else
    up->first = p->next;
  if (p->next)
    p->next->prev = p->prev;
  else
    up->last = p->prev;
  up->count--;
  vorn_free(p);
}

struct vorn_net *net_open_location(const char *name) {
  const char *proto, *server;
  vorn_size_t plen;
  if (vorn_strncmp(name, "pxe:", 4) == 0) {
    proto = "tftp";
    plen = 4;
    server = name + 4;
  } else if (vorn_strcmp(name, "pxe") == 0) {
    proto = "tftp";
    plen = 4;
    server = vorn_net_default_server;
  } else {
    const char *comma = vorn_strchr(name, ',');
    proto = name;
    if (comma) {
      plen = (vorn_size_t)(comma - name);
      server = comma + 1;
    } else {
      plen = vorn_strlen(name);
      server = vorn_net_default_server;
    }
  }
  // The device layer asks here after every disk driver refused the name. A
  // name that names no network protocol is no network location: it stays
  // an unknown device with the disk layer's message (for example "no such
  // partition"), which the device layer left in place when it cleared the
  // code before asking.
  bool loadable = plen == 4 && (vorn_strncmp(proto, "http", 4) == 0 ||
                                vorn_strncmp(proto, "tftp", 4) == 0);
  if (!loadable && !find_protocol(proto, plen)) {
    if (vorn_errmsg[0])
      vorn_errno = VORN_ERR_UNKNOWN_DEVICE;
    else
      vorn_set_error(VORN_ERR_UNKNOWN_DEVICE, N_("disk `%s' not found"), name);
    return nullptr;
  }
  if (!server) {
    vorn_set_error(VORN_ERR_NET_BAD_ADDRESS, N_("no server is specified"));
    return nullptr;
  }
  char *host;
  uint16_t port;
  if (split_server(server, &host, &port) != VORN_ERR_NONE)
    return nullptr;
  vorn::heap_ptr<char> host_owner(host);

  vorn_net_app_level_t protocol = find_protocol(proto, plen);
  if (!protocol && !prefix_uses(proto, plen) &&
      ((plen == 4 && vorn_strncmp(proto, "http", 4) == 0) ||
       (plen == 4 && vorn_strncmp(proto, "tftp", 4) == 0))) {
    char modname[5];
    vorn_memmove(modname, proto, 4);
    modname[4] = 0;
    (void)vorn_dl_load(modname);
    vorn_errno = VORN_ERR_NONE;
    protocol = find_protocol(proto, plen);
  }
  if (!protocol) {
    vorn_set_error(VORN_ERR_UNKNOWN_DEVICE, N_("disk `%s' not found"), name);
    return nullptr;
  }
  location *loc = (location *)vorn_zalloc(sizeof(*loc));
  if (!loc)
    return nullptr;
  loc->net.server = host_owner.release();
  loc->net.fs = &net_netfs;
  loc->net.data = loc;
  loc->port = port;
  loc->protocol = protocol;
  return &loc->net;
}

void net_netfs_fini(void) {}
