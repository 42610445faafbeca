// SPDX-License-Identifier: GPL-3.0-or-later
// HTTP client: a file on (http,SERVER[:PORT]) is fetched with GET over TCP,
// its body (plain or chunked) queued on the network location as it arrives.
// A seek asks again with a Range from the new offset. The flow stalls while
// the reader is behind: the location first, then the TCP window.

#include <vorn/module.h>
#include <vorn/mod/net.h>
#include <vorn/cxx/cpp.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

#include "netboot/http_proto.h"
#include "netboot/progress.h"

namespace {

// Queued packets at which the location stalls, and at which TCP stalls too.
constexpr vorn_size_t stall_location = 20;
constexpr vorn_size_t stall_tcp = 100;
constexpr int open_polls = 100;
constexpr unsigned open_poll_ms = 300;

struct transfer {
  vorn_http::response resp;
  vorn_net_tcp_socket_t sock;
  vorn_file_t file;
  int tcp_stalled;
  int ended;  // the connection is gone (closed, reset or given up)
  int first;  // the first request of the file: its size counts
  vorn_netboot::progress prog;
};

vorn_net_location *location(vorn_file_t file) { return vorn_net_location_of(file->device->net); }
transfer *state(vorn_file_t file) { return (transfer *)file->data; }

void drop_connection(transfer *t) {
  if (t->sock) {
    vorn_net_tcp_close(t->sock, VORN_NET_TCP_ABORT);
    t->sock = nullptr;
  }
  t->tcp_stalled = 0;
}

// The body is over (or failed): the reader gets the end of the file.
void finish(transfer *t) {
  vorn_net_location *loc = location(t->file);
  loc->eof = 1;
  loc->stall = 1;
  if (t->resp.done() && t->first && t->file->size == (vorn_off_t)vorn_http::unknown)
    t->file->size = (vorn_off_t)t->resp.delivered();
  t->prog.end(loc->net.server, loc->name, (uint64_t)t->file->size);
}

// Queues a copy of [p, p + n).
vorn_err_t queue_copy(vorn_net_location *loc, const uint8_t *p, vorn_size_t n) {
  vorn_netbuff_t nb = vorn_netbuff_alloc(n);
  if (!nb)
    return vorn_errno;
  vorn_err_t err = vorn_netbuff_put(nb, n);
  if (!err) {
    vorn_memmove(nb->data, p, n);
    err = vorn_net_put_packet(&loc->packs, nb);
  }
  if (err)
    (void)vorn_netbuff_free(nb);  // freeing cannot fail
  return err;
}

void flow_control(transfer *t) {
  vorn_net_location *loc = location(t->file);
  if (loc->packs.count >= stall_location)
    loc->stall = 1;
  if (loc->packs.count >= stall_tcp && t->sock && !t->tcp_stalled) {
    vorn_net_tcp_stall(t->sock);
    t->tcp_stalled = 1;
  }
}

vorn_err_t http_receive(vorn_net_tcp_socket_t, vorn_netbuff_t nb, void *data) {
  transfer *t = (transfer *)data;
  vorn_net_location *loc = location(t->file);
  if (t->ended || t->resp.done() || t->resp.error()) {
    (void)vorn_netbuff_free(nb);  // bytes after the response belong to nothing
    return VORN_ERR_NONE;
  }
  const uint8_t *p = nb->data;
  vorn_size_t n = (vorn_size_t)(nb->tail - nb->data);
  // The whole packet is body: queue it as it is. Otherwise copy each span.
  bool whole = false;
  vorn_err_t err = VORN_ERR_NONE;
  t->resp.feed(p, n, [&](const uint8_t *b, vorn_size_t len) {
    if (err)
      return;
    t->prog.add(loc->net.server, loc->name, len, (uint64_t)t->file->size);
    if (b == p && len == n) {
      whole = true;
      return;
    }
    err = queue_copy(loc, b, len);
  });
  if (whole) {
    err = vorn_net_put_packet(&loc->packs, nb);
    if (err)
      (void)vorn_netbuff_free(nb);  // freeing cannot fail
  } else {
    (void)vorn_netbuff_free(nb);  // freeing cannot fail
  }
  if (t->resp.error() && t->resp.headers_done()) {
    // A broken body ends the file with the reason printed.
    (void)vorn_error(t->resp.error(), N_("%s:%s: %s"), loc->net.server, loc->name,
                     t->resp.message());
    drop_connection(t);
    finish(t);
    return vorn_errno;
  }
  if (t->resp.done()) {
    // The whole response is here; the connection is not needed any more.
    drop_connection(t);
    finish(t);
  } else {
    flow_control(t);
  }
  return err;
}

// The connection was reset or gave up (the socket is gone after this).
void http_error(vorn_net_tcp_socket_t, void *data) {
  transfer *t = (transfer *)data;
  t->sock = nullptr;
  t->ended = 1;
  t->resp.end_of_connection();
  if (!t->resp.headers_done())
    return;  // the open reports it
  if (t->resp.error()) {
    vorn_net_location *loc = location(t->file);
    vorn_set_error(t->resp.error(), N_("%s:%s: %s"), loc->net.server, loc->name,
                   t->resp.message());
  }
  finish(t);
}

// The server closed its side: the end of a body that runs to the close, or
// a transfer cut short.
void http_fin(vorn_net_tcp_socket_t sock, void *data) {
  transfer *t = (transfer *)data;
  if (t->resp.done())
    return;
  drop_connection(t);
  http_error(sock, data);
}

vorn_err_t establish(vorn_file_t file, transfer *t, uint64_t offset, bool first) {
  vorn_net_location *loc = location(file);
  char req[2048];
  vorn_size_t len = vorn_http::build_request(req, sizeof req, loc->name, loc->net.server,
                                             loc->port, !first, offset);
  if (!len)
    return vorn_error(VORN_ERR_BAD_FILENAME, N_("HTTP path `%s' is too long"), loc->name);
  unsigned port = loc->port ? loc->port : 80;
  vorn_dprintf("http", "opening path %s on host %s TCP port %d\n", loc->name, loc->net.server,
               (int)port);
  t->resp.start(!first, offset);
  t->ended = 0;
  t->first = first;
  t->sock = vorn_net_tcp_open(loc->net.server, (uint16_t)port, http_receive, http_error,
                              http_fin, t);
  if (!t->sock)
    return vorn_errno ? vorn_errno : VORN_ERR_NET_NO_ANSWER;
  vorn_netbuff_t nb = vorn_netbuff_alloc(VORN_NET_TCP_HEADROOM + len);
  if (!nb) {
    drop_connection(t);
    return vorn_errno;
  }
  vorn_err_t err = vorn_netbuff_reserve(nb, VORN_NET_TCP_HEADROOM);
  if (!err)
    err = vorn_netbuff_put(nb, len);
  if (err) {
    (void)vorn_netbuff_free(nb);  // freeing cannot fail
    drop_connection(t);
    return err;
  }
  vorn_memmove(nb->data, req, len);
  err = vorn_net_send_tcp_packet(t->sock, nb, 1);  // the socket takes the buffer
  if (err) {
    drop_connection(t);
    return err;
  }
  t->prog.begin();
  for (int i = 0; i < open_polls && !t->resp.headers_done() && !t->resp.error() && !t->ended;
       i++) {
    vorn_net_tcp_retransmit();
    int stop = 0;
    for (uint64_t until = vorn_get_time_ms() + open_poll_ms;
         vorn_get_time_ms() < until && !t->resp.headers_done() && !t->resp.error() &&
         !t->ended;)
      vorn_net_poll_cards(20, &stop);
  }
  if (t->resp.error() || !t->resp.headers_done()) {
    drop_connection(t);
    if (t->resp.error() == VORN_ERR_FILE_NOT_FOUND)
      return vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("file `%s' not found"), loc->name);
    if (t->resp.error())
      return vorn_error(t->resp.error(), "%s", t->resp.message());
    if (t->ended)
      return vorn_error(VORN_ERR_NET_UNKNOWN_ERROR,
                        N_("connection to %s closed before the answer for `%s'"),
                        loc->net.server, loc->name);
    return vorn_error(VORN_ERR_TIMEOUT, N_("time out opening `%s'"), loc->name);
  }
  if (first && t->resp.file_size() != vorn_http::unknown)
    file->size = (vorn_off_t)t->resp.file_size();
  if (t->resp.done() || t->ended)
    finish(t);
  return VORN_ERR_NONE;
}

vorn_err_t http_open(vorn_file_t file, const char *) {
  transfer *t = (transfer *)vorn_zalloc(sizeof *t);
  if (!t)
    return vorn_errno;
  t->file = file;
  file->data = t;
  file->size = (vorn_off_t)vorn_http::unknown;
  file->not_easily_seekable = 0;
  vorn_err_t err = establish(file, t, 0, true);
  if (err) {
    vorn_free(t);
    file->data = nullptr;
  }
  return err;
}

vorn_err_t http_seek(vorn_file_t file, vorn_off_t offset) {
  transfer *t = state(file);
  vorn_net_location *loc = location(file);
  drop_connection(t);
  while (loc->packs.first) {
    vorn_net_packet *p = loc->packs.first;
    vorn_netbuff_t nb = p->nb;
    vorn_net_remove_packet(p);
    (void)vorn_netbuff_free(nb);  // freeing cannot fail
  }
  loc->eof = 0;
  loc->stall = 0;
  loc->offset = offset;
  if (file->size != (vorn_off_t)vorn_http::unknown && offset >= file->size) {
    // Nothing is left to ask for: the reader is at the end.
    loc->eof = 1;
    loc->stall = 1;
    return VORN_ERR_NONE;
  }
  return establish(file, t, (uint64_t)offset, false);
}

vorn_err_t http_packets_pulled(vorn_file_t file) {
  transfer *t = state(file);
  vorn_net_location *loc = location(file);
  if (!t || loc->packs.count >= stall_location)
    return VORN_ERR_NONE;
  if (!loc->eof)
    loc->stall = 0;
  if (t->sock && t->tcp_stalled) {
    vorn_net_tcp_unstall(t->sock);
    t->tcp_stalled = 0;
  }
  return VORN_ERR_NONE;
}

vorn_err_t http_close(vorn_file_t file) {
  transfer *t = state(file);
  if (!t)
    return VORN_ERR_NONE;
  drop_connection(t);
  vorn_free(t);
  file->data = nullptr;
  return VORN_ERR_NONE;
}

vorn_net_app_protocol http_protocol = {
    .next = nullptr,
    .prev = nullptr,
    .name = "http",
    .dir = nullptr,
    .open = http_open,
    .seek = http_seek,
    .close = http_close,
    .packets_pulled = http_packets_pulled,
};

}  // namespace

VORN_MOD_INIT(http) { vorn_net_app_level_register(&http_protocol); }

VORN_MOD_FINI(http) { vorn_net_app_level_unregister(&http_protocol); }
