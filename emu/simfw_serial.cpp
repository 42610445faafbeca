// SPDX-License-Identifier: GPL-3.0-or-later
// Serial ports of the simulated firmware: one Serial I/O handle per line,
// whose received bytes come from a file, a fifo or a terminal and whose sent
// bytes go to a file or the same terminal. Input from a file or fifo is paced
// like the console's: after an Enter the next bytes wait until the boot loader
// has asked for input a few times with nothing there, so that each line goes
// to whatever reads after the previous one finished.
#include "simfw_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <vorn/mod/serial.h>

namespace {

const vorn_efi_guid_t kSerialIoGuid = VORN_EFI_SERIAL_IO_GUID;
const unsigned kLineWaitPolls = 16;

struct serial_line {
  vorn_efi_serial_io proto;  // first, so the self pointer finds the line
  vorn_efi_serial_io_mode mode;
  unsigned index = 0;
  int in_fd = -1, out_fd = -1;
  bool own_in = false, own_out = false;
  bool tty = false;
  struct termios saved;
  std::string bytes;  // received, not yet read
  bool eof = false;
  bool hold_line = false;
  unsigned idle_polls = 0;
  double last_byte = 0, eof_since = 0;
};

std::vector<std::unique_ptr<serial_line>> lines;

serial_line *line_of(vorn_efi_serial_io *self) {
  simfw_check_boot_services(simfw_current, "SerialIo");
  for (auto &l : lines)
    if (&l->proto == self)
      return l.get();
  return nullptr;
}

void fill(serial_line &l) {
  while (!l.eof && l.bytes.size() < 65536) {
    struct pollfd pfd = {l.in_fd, POLLIN, 0};
    if (poll(&pfd, 1, 0) <= 0)
      break;
    char buf[4096];
    ssize_t k = read(l.in_fd, buf, sizeof buf);
    if (k > 0) {
      l.bytes.append(buf, (size_t)k);
      continue;
    }
    if (k < 0 && (errno == EINTR || errno == EAGAIN))
      break;
    l.eof = true;
  }
}

// True when a byte may be delivered now; counts an empty poll otherwise and
// ends the run once the input is over and quiet (as the console does).
bool available(simfw *fw, serial_line &l) {
  fill(l);
  double now = simfw_now();
  if (!l.bytes.empty()) {
    // Waiting input is not the end of input, whichever terminal is read.
    fw->con_in.last_key = now;
    if (!l.hold_line || l.idle_polls >= kLineWaitPolls)
      return true;
    l.idle_polls++;
    return false;
  }
  l.idle_polls++;
  if (l.eof && !fw->con_in.tty) {
    if (l.eof_since == 0)
      l.eof_since = now;
    double since = l.eof_since > l.last_byte ? l.eof_since : l.last_byte;
    if (now - since >= fw->options.eof_timeout_s) {
      simfw_note(fw, "end of input");
      simfw_exit(fw, SIMFW_EXIT_END_OF_INPUT, "end of input");
    }
  }
  if (l.idle_polls > 1000) {
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
  }
  return false;
}

SIMFW_API vorn_efi_status_t serial_reset(vorn_efi_serial_io *self) {
  return line_of(self) ? VORN_EFI_SUCCESS : VORN_EFI_INVALID_PARAMETER;
}

SIMFW_API vorn_efi_status_t serial_set_attributes(vorn_efi_serial_io *self, uint64_t baud,
                                                  uint32_t fifo_depth, uint32_t timeout,
                                                  uint32_t parity, uint8_t data_bits,
                                                  uint32_t stop_bits) {
  serial_line *l = line_of(self);
  if (!l || parity > VORN_EFI_SERIAL_PARITY_ODD || stop_bits > VORN_EFI_SERIAL_STOP_BITS_2 ||
      (data_bits != 0 && (data_bits < 5 || data_bits > 8)))
    return VORN_EFI_INVALID_PARAMETER;
  l->mode.baud_rate = baud ? baud : 115200;
  l->mode.receive_fifo_depth = fifo_depth ? fifo_depth : 1;
  l->mode.timeout = timeout ? timeout : 1000000;
  l->mode.parity = parity ? parity : VORN_EFI_SERIAL_PARITY_NONE;
  l->mode.data_bits = data_bits ? data_bits : 8;
  l->mode.stop_bits = stop_bits ? stop_bits : VORN_EFI_SERIAL_STOP_BITS_1;
  static const char *const parities[] = {"", "none", "even", "odd"};
  static const char *const stops[] = {"", "1", "1.5", "2"};
  simfw_note(simfw_current, "serial %u: %llu baud, %u data bits, parity %s, %s stop bits",
             l->index, (unsigned long long)l->mode.baud_rate, l->mode.data_bits,
             parities[l->mode.parity], stops[l->mode.stop_bits]);
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t serial_set_control(vorn_efi_serial_io *self, uint32_t control) {
  serial_line *l = line_of(self);
  const uint32_t settable = 0x0001 | 0x0002 | 0x1000 | 0x2000 |
                            VORN_EFI_SERIAL_HARDWARE_FLOW_CONTROL_ENABLE;
  if (!l || (control & ~settable))
    return VORN_EFI_UNSUPPORTED;
  l->mode.control_mask = control;
  simfw_note(simfw_current, "serial %u: control 0x%x", l->index, control);
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t serial_get_control(vorn_efi_serial_io *self, uint32_t *control) {
  serial_line *l = line_of(self);
  if (!l || !control)
    return VORN_EFI_INVALID_PARAMETER;
  // Clear to send, data set ready and carrier always; the output never fills.
  uint32_t c = (l->mode.control_mask & 0x7003) | 0x0010 | 0x0020 | 0x0080 |
               0x0200;  // output buffer empty
  if (!available(simfw_current, *l))
    c |= VORN_EFI_SERIAL_INPUT_BUFFER_EMPTY;
  *control = c;
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t serial_write(vorn_efi_serial_io *self, vorn_efi_uintn_t *size,
                                         void *buffer) {
  serial_line *l = line_of(self);
  if (!l || !size || (*size && !buffer))
    return VORN_EFI_INVALID_PARAMETER;
  const char *p = (const char *)buffer;
  size_t left = *size;
  while (left > 0) {
    ssize_t k = write(l->out_fd, p, left);
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0) {
      *size -= left;
      return VORN_EFI_DEVICE_ERROR;
    }
    p += k;
    left -= (size_t)k;
  }
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t serial_read(vorn_efi_serial_io *self, vorn_efi_uintn_t *size,
                                        void *buffer) {
  serial_line *l = line_of(self);
  if (!l || !size || (*size && !buffer))
    return VORN_EFI_INVALID_PARAMETER;
  vorn_efi_uintn_t n = 0;
  simfw *fw = simfw_current;
  while (n < *size && available(fw, *l)) {
    char c = l->bytes[0];
    l->bytes.erase(0, 1);
    ((char *)buffer)[n++] = c;
    l->last_byte = simfw_now();
    l->idle_polls = 0;
    l->hold_line = !l->tty && (c == '\r' || c == '\n');
    if (l->hold_line)
      break;
  }
  *size = n;
  return n ? VORN_EFI_SUCCESS : VORN_EFI_TIMEOUT;
}

bool open_line(serial_line &l, const simfw_serial &spec, std::string *error) {
  if (spec.out_path.empty()) {
    l.in_fd = open(spec.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (l.in_fd < 0) {
      *error = "serial line " + spec.path + ": " + strerror(errno);
      return false;
    }
    l.out_fd = l.in_fd;
    l.own_in = true;
    l.tty = isatty(l.in_fd);
    if (l.tty && tcgetattr(l.in_fd, &l.saved) == 0) {
      struct termios raw = l.saved;
      cfmakeraw(&raw);
      tcsetattr(l.in_fd, TCSANOW, &raw);
    } else {
      l.tty = false;
    }
    return true;
  }
  // A fifo opened for reading alone would wait for its writer here.
  l.in_fd = open(spec.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (l.in_fd < 0) {
    *error = "serial input " + spec.path + ": " + strerror(errno);
    return false;
  }
  l.own_in = true;
  l.out_fd = open(spec.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (l.out_fd < 0) {
    *error = "serial output " + spec.out_path + ": " + strerror(errno);
    return false;
  }
  l.own_out = true;
  return true;
}

void close_line(serial_line &l) {
  if (l.tty)
    tcsetattr(l.in_fd, TCSANOW, &l.saved);
  if (l.own_out && l.out_fd >= 0 && l.out_fd != l.in_fd)
    close(l.out_fd);
  if (l.own_in && l.in_fd >= 0)
    close(l.in_fd);
  l.in_fd = l.out_fd = -1;
}

}  // namespace

bool simfw_serial_init(simfw *fw, std::string *error) {
  for (const simfw_serial &spec : fw->options.serials) {
    auto l = std::make_unique<serial_line>();
    l->index = (unsigned)lines.size();
    if (!open_line(*l, spec, error)) {
      close_line(*l);
      simfw_serial_fini(fw);
      return false;
    }
    vorn_efi_serial_io &p = l->proto;
    p.revision = 0x00010000;
    p.reset = serial_reset;
    p.set_attributes = serial_set_attributes;
    p.set_control = serial_set_control;
    p.get_control = serial_get_control;
    p.write = serial_write;
    p.read = serial_read;
    l->mode = {0x7003 | 0x00b0 | 0x0200 | VORN_EFI_SERIAL_INPUT_BUFFER_EMPTY, 1000000, 115200, 1,
               8, VORN_EFI_SERIAL_PARITY_NONE, VORN_EFI_SERIAL_STOP_BITS_1};
    p.mode = &l->mode;
    l->last_byte = simfw_now();
    simfw_handle *h = simfw_new_handle(fw, "serial " + std::to_string(l->index));
    simfw_add_protocol(h, kSerialIoGuid, &l->proto);
    lines.push_back(std::move(l));
  }
  return true;
}

void simfw_serial_fini(simfw *fw) {
  for (auto &l : lines)
    close_line(*l);
  lines.clear();
}
