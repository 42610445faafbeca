// SPDX-License-Identifier: GPL-3.0-or-later
// TFTP client (RFC 1350 with options: blksize, tsize and windowsize): a file
// on (tftp,SERVER) arrives as DATA blocks over UDP, in order, into the
// network location's packet queue. With a window agreed (RFC 7440) the
// client acknowledges each window's last block, otherwise every block
// (lockstep). The flow stalls while the reader is behind: acknowledgements
// wait, the server retransmits, and the flow resumes as the reader takes data.

#include <vorn/module.h>
#include <vorn/mod/net.h>
#include <vorn/cxx/cpp.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/time.h>

#include "netboot/progress.h"
#include "netboot/tftp_proto.h"

namespace {

using namespace vorn_tftp;

// Queued packets of the location above which acknowledgements wait.
constexpr vorn_size_t stall_packets = 50;
// Received blocks ahead of the next one kept for later, at most.
constexpr unsigned max_ahead = 256;
// A duplicate block is answered with an acknowledgement at most this often,
// so duplicates do not multiply (RFC 1350's "sorcerer's apprentice").
constexpr uint64_t reack_ms = 100;

struct pending {
  pending *next;
  uint16_t block;
  vorn_netbuff_t nb;  // the whole DATA packet
};

struct transfer {
  uint64_t file_size;
  uint64_t block;      // the last block taken, counted without wrap
  uint32_t block_size;
  uint32_t window;     // blocks per acknowledgement: 1 is lockstep
  uint64_t ack_sent;   // the block last acknowledged
  uint64_t ack_time;
  int have_oack;
  int response;
  vorn_err_t error;
  char errmsg[256];
  vorn_net_udp_socket_t sock;
  pending *ahead;      // out-of-order blocks, sorted
  unsigned n_ahead;
  vorn_netboot::progress prog;
};

vorn_net_location *location(vorn_file_t file) { return vorn_net_location_of(file->device->net); }
transfer *state(vorn_file_t file) { return (transfer *)file->data; }

vorn_err_t send_ack(transfer *t, uint64_t block) {
  vorn_netbuff_t nb = vorn_netbuff_alloc(VORN_NET_UDP_HEADROOM + 4);
  if (!nb)
    return vorn_errno;
  vorn_err_t err = vorn_netbuff_reserve(nb, VORN_NET_UDP_HEADROOM);
  if (!err)
    err = vorn_netbuff_put(nb, 4);
  if (!err) {
    nb->data[0] = 0;
    nb->data[1] = ACK;
    nb->data[2] = (uint8_t)(block >> 8);
    nb->data[3] = (uint8_t)block;
    err = vorn_net_send_udp_packet(t->sock, nb);
  }
  (void)vorn_netbuff_free(nb);  // freeing cannot fail
  if (!err) {
    t->ack_sent = block;
    t->ack_time = vorn_get_time_ms();
  }
  return err;
}

// An acknowledgement that may fail: the server sends again and we answer
// then, so a failed send is not an error of the transfer.
void ack(transfer *t, uint64_t block) {
  if (send_ack(t, block) != VORN_ERR_NONE)
    vorn_errno = VORN_ERR_NONE;
}

void send_error(transfer *t, uint16_t code, const char *msg) {
  vorn_size_t len = vorn_strlen(msg);
  vorn_netbuff_t nb = vorn_netbuff_alloc(VORN_NET_UDP_HEADROOM + 5 + len);
  if (!nb) {
    vorn_errno = VORN_ERR_NONE;
    return;
  }
  if (vorn_netbuff_reserve(nb, VORN_NET_UDP_HEADROOM) == VORN_ERR_NONE &&
      vorn_netbuff_put(nb, 5 + len) == VORN_ERR_NONE) {
    nb->data[0] = 0;
    nb->data[1] = ERROR;
    nb->data[2] = (uint8_t)(code >> 8);
    nb->data[3] = (uint8_t)code;
    vorn_memmove(nb->data + 4, msg, len + 1);
    // The server learns we stopped; if this is lost, it gives up on its own.
    (void)vorn_net_send_udp_packet(t->sock, nb);
  }
  (void)vorn_netbuff_free(nb);  // freeing cannot fail
  vorn_errno = VORN_ERR_NONE;
}

void drop_ahead(transfer *t) {
  while (t->ahead) {
    pending *p = t->ahead;
    t->ahead = p->next;
    (void)vorn_netbuff_free(p->nb);  // freeing cannot fail
    vorn_free(p);
  }
  t->n_ahead = 0;
}

void end_transfer(transfer *t) {
  if (t->sock) {
    vorn_net_udp_close(t->sock);
    t->sock = nullptr;
  }
  drop_ahead(t);
}

// Keeps a block that came before its turn (one copy of each).
void keep_ahead(transfer *t, uint16_t block, vorn_netbuff_t nb) {
  pending **pp = &t->ahead;
  while (*pp && block_after(block, (*pp)->block))
    pp = &(*pp)->next;
  if ((*pp && (*pp)->block == block) || t->n_ahead >= max_ahead) {
    (void)vorn_netbuff_free(nb);  // freeing cannot fail
    return;
  }
  pending *p = (pending *)vorn_malloc(sizeof *p);
  if (!p) {
    vorn_errno = VORN_ERR_NONE;  // the server sends it again
    (void)vorn_netbuff_free(nb);
    return;
  }
  p->block = block;
  p->nb = nb;
  p->next = *pp;
  *pp = p;
  t->n_ahead++;
}

// Takes one DATA packet that is the next block: its payload joins the
// location's queue; a short one ends the file.
vorn_err_t take_block(vorn_file_t file, transfer *t, vorn_netbuff_t nb) {
  vorn_net_location *loc = location(file);
  t->block++;
  VORN_TRY(vorn_netbuff_pull(nb, 4));
  vorn_size_t len = (vorn_size_t)(nb->tail - nb->data);
  if (len > t->block_size) {
    VORN_TRY(vorn_netbuff_unput(nb, len - t->block_size));
    len = t->block_size;
  }
  bool last = len < t->block_size;
  t->prog.add(loc->net.server, loc->name, len, (uint64_t)file->size);
  if (last) {
    ack(t, t->block);
    loc->eof = 1;
    loc->stall = 1;
    t->prog.end(loc->net.server, loc->name, (uint64_t)file->size);
    end_transfer(t);
  }
  if (len == 0) {
    (void)vorn_netbuff_free(nb);  // freeing cannot fail
    return VORN_ERR_NONE;
  }
  vorn_err_t err = vorn_net_put_packet(&loc->packs, nb);
  if (err)
    (void)vorn_netbuff_free(nb);  // freeing cannot fail
  return err;
}

// Acknowledges what was taken when the window is full or the file ended, as
// long as the reader keeps up.
void maybe_ack(vorn_file_t file, transfer *t) {
  vorn_net_location *loc = location(file);
  if (!t->sock || t->ack_sent == t->block)
    return;
  if (loc->packs.count >= stall_packets) {
    loc->stall = 1;
    return;
  }
  if (t->block - t->ack_sent >= t->window)
    ack(t, t->block);
}

vorn_err_t on_data(vorn_file_t file, transfer *t, vorn_netbuff_t nb) {
  uint16_t block = (uint16_t)(nb->data[2] << 8 | nb->data[3]);
  uint16_t current = (uint16_t)t->block;
  if (!t->have_oack) {
    // Options were asked for; a server that ignores them is not understood.
    (void)vorn_netbuff_free(nb);  // freeing cannot fail
    return VORN_ERR_NONE;
  }
  if (!block_after(block, current)) {
    // Already taken: the server missed our acknowledgement.
    (void)vorn_netbuff_free(nb);  // freeing cannot fail
    if (vorn_get_time_ms() - t->ack_time >= reack_ms &&
        location(file)->packs.count < stall_packets)
      ack(t, t->block);
    return VORN_ERR_NONE;
  }
  if (block != (uint16_t)(current + 1)) {
    keep_ahead(t, block, nb);
    // A gap: with a window, acknowledging the last block in order makes the
    // server send again from there (RFC 7440) instead of waiting for its timer.
    if (t->window > 1 && vorn_get_time_ms() - t->ack_time >= reack_ms &&
        location(file)->packs.count < stall_packets)
      ack(t, t->block);
    return VORN_ERR_NONE;
  }
  VORN_TRY(take_block(file, t, nb));
  while (t->sock && t->ahead && t->ahead->block == (uint16_t)(t->block + 1)) {
    pending *p = t->ahead;
    t->ahead = p->next;
    t->n_ahead--;
    vorn_netbuff_t next = p->nb;
    vorn_free(p);
    VORN_TRY(take_block(file, t, next));
  }
  maybe_ack(file, t);
  return VORN_ERR_NONE;
}

vorn_err_t on_oack(vorn_file_t file, transfer *t, vorn_netbuff_t nb) {
  t->response = 1;
  if (t->have_oack) {
    // Our acknowledgement of the options was lost: say it again.
    if (t->block == 0)
      ack(t, 0);
    return VORN_ERR_NONE;
  }
  options o;
  char why[96];
  vorn_err_t err = parse_oack(nb->data + 2, (vorn_size_t)(nb->tail - nb->data) - 2, &o, why,
                              sizeof why);
  if (err) {
    t->error = VORN_ERR_IO;
    vorn_snprintf(t->errmsg, sizeof t->errmsg,
                  "TFTP server %s answered the request for `%s' with %s",
                  location(file)->net.server, location(file)->name, why);
    send_error(t, 8, "option negotiation failed");
    end_transfer(t);
    return VORN_ERR_NONE;
  }
  t->have_oack = 1;
  t->block_size = o.blksize;
  t->window = o.windowsize;
  if (o.has_tsize)
    t->file_size = o.tsize;
  vorn_dprintf("tftp", "options: blksize %u, windowsize %u, tsize %llu\n", t->block_size,
               t->window, (unsigned long long)t->file_size);
  t->block = 0;
  ack(t, 0);
  return VORN_ERR_NONE;
}

vorn_err_t on_error(vorn_file_t file, transfer *t, vorn_netbuff_t nb) {
  t->response = 1;
  vorn_size_t n = (vorn_size_t)(nb->tail - nb->data) - 4;
  if ((vorn_size_t)(nb->tail - nb->data) < 4)
    n = 0;
  // The server's own text, cut at its NUL or at the end of the packet.
  char text[200];
  vorn_size_t k = 0;
  for (; k < n && k + 1 < sizeof text && nb->data[4 + k]; k++) {
    uint8_t c = nb->data[4 + k];
    text[k] = (c >= 0x20 && c < 0x7f) ? (char)c : '?';
  }
  text[k] = 0;
  t->error = VORN_ERR_IO;
  vorn_snprintf(t->errmsg, sizeof t->errmsg, "%s", k ? text : "TFTP error without a message");
  end_transfer(t);
  // A failure after the file began ends the read with the server's words.
  vorn_net_location *loc = location(file);
  if (t->have_oack && t->block > 0) {
    loc->eof = 1;
    loc->stall = 1;
    // The reader sees a short file; the server's words say why.
    return vorn_error(VORN_ERR_IO, "%s", t->errmsg);
  }
  return VORN_ERR_NONE;
}

vorn_err_t tftp_receive(vorn_net_udp_socket_t, vorn_netbuff_t nb, void *data) {
  vorn_file_t file = (vorn_file_t)data;
  transfer *t = state(file);
  vorn_size_t len = (vorn_size_t)(nb->tail - nb->data);
  if (len < 2 || !t->sock) {
    vorn_dprintf("tftp", "TFTP packet too small\n");
    (void)vorn_netbuff_free(nb);  // freeing cannot fail
    return VORN_ERR_NONE;
  }
  uint16_t op = (uint16_t)(nb->data[0] << 8 | nb->data[1]);
  vorn_err_t err = VORN_ERR_NONE;
  switch (op) {
    case DATA:
      if (len < 4) {
        vorn_dprintf("tftp", "TFTP packet too small\n");
        break;
      }
      return on_data(file, t, nb);  // takes the buffer
    case OACK:
      err = on_oack(file, t, nb);
      break;
    case ERROR:
      err = on_error(file, t, nb);
      break;
    default:
      break;
  }
  (void)vorn_netbuff_free(nb);  // freeing cannot fail
  return err;
}

vorn_err_t tftp_open(vorn_file_t file, const char *filename) {
  vorn_net_location *loc = location(file);
  transfer *t = (transfer *)vorn_zalloc(sizeof *t);
  if (!t)
    return vorn_errno;
  t->block_size = 512;
  t->window = 1;
  file->data = t;
  file->not_easily_seekable = 1;
  uint8_t req[1024];
  vorn_size_t rlen = build_request(req, sizeof req, filename);
  auto fail = [&](vorn_err_t e) {
    end_transfer(t);
    vorn_free(t);
    file->data = nullptr;
    return e;
  };
  if (!rlen)
    return fail(vorn_error(VORN_ERR_BAD_FILENAME, N_("TFTP file name `%s' is too long"),
                           filename));
  vorn_dprintf("tftp", "resolving address for %s\n", loc->net.server);
  vorn_net_network_level_address_t addr;
  vorn_err_t err = vorn_net_resolve_address(loc->net.server, &addr);
  if (err) {
    vorn_dprintf("tftp", "Address resolution failed: %d\n", err);
    vorn_dprintf("tftp", "file_size is %llu, block_size is %llu\n",
                 (unsigned long long)t->file_size, (unsigned long long)t->block_size);
    return fail(err);
  }
  vorn_dprintf("tftp", "opening connection\n");
  t->sock = vorn_net_udp_open(loc->port ? loc->port : 69, tftp_receive, file, &addr);
  if (!t->sock) {
    vorn_dprintf("tftp", "connection failed\n");
    return fail(vorn_errno ? vorn_errno : VORN_ERR_IO);
  }
  t->prog.begin();
  for (int i = 0; i < 40 && !t->response; i++) {
    vorn_netbuff_t nb = vorn_netbuff_alloc(VORN_NET_UDP_HEADROOM + rlen);
    if (!nb)
      return fail(vorn_errno);
    err = vorn_netbuff_reserve(nb, VORN_NET_UDP_HEADROOM);
    if (!err)
      err = vorn_netbuff_put(nb, rlen);
    if (!err) {
      vorn_memmove(nb->data, req, rlen);
      err = vorn_net_send_udp_packet(t->sock, nb);
    }
    (void)vorn_netbuff_free(nb);  // freeing cannot fail
    if (err)
      return fail(err);
    vorn_net_poll_cards(400 + (unsigned)i * 20, &t->response);
  }
  if (!t->response)
    return fail(vorn_error(VORN_ERR_TIMEOUT, N_("time out opening `%s'"), filename));
  if (t->error) {
    vorn_err_t e = vorn_error(t->error, "%s", t->errmsg);
    return fail(e);
  }
  file->size = (vorn_off_t)t->file_size;
  return VORN_ERR_NONE;
}

vorn_err_t tftp_packets_pulled(vorn_file_t file) {
  transfer *t = state(file);
  vorn_net_location *loc = location(file);
  if (!t || loc->packs.count >= stall_packets)
    return VORN_ERR_NONE;
  if (!loc->eof)
    loc->stall = 0;
  // Only the acknowledgement held back while the reader was behind: with a
  // window, acknowledging a block inside it makes the server start the window
  // again from there (RFC 7440) and send what is already on its way twice.
  if (t->sock && t->block - t->ack_sent >= t->window)
    ack(t, t->block);
  return VORN_ERR_NONE;
}

vorn_err_t tftp_close(vorn_file_t file) {
  transfer *t = state(file);
  if (!t)
    return VORN_ERR_NONE;
  if (t->sock)
    send_error(t, 0, "closed");
  end_transfer(t);
  vorn_free(t);
  file->data = nullptr;
  return VORN_ERR_NONE;
}

vorn_net_app_protocol tftp_protocol = {
    .next = nullptr,
    .prev = nullptr,
    .name = "tftp",
    .dir = nullptr,
    .open = tftp_open,
    .seek = nullptr,
    .close = tftp_close,
    .packets_pulled = tftp_packets_pulled,
};

}  // namespace

VORN_MOD_INIT(tftp) { vorn_net_app_level_register(&tftp_protocol); }

VORN_MOD_FINI(tftp) { vorn_net_app_level_unregister(&tftp_protocol); }
