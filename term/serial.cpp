// SPDX-License-Identifier: GPL-3.0-or-later
// Serial ports as terminals: the port registry, the 16550-compatible driver
// (port I/O), the firmware Serial I/O driver, the "serial_NAME" terminal
// pair of each port, the "serial" terminals bound to the port configured
// last, and the serial command.

#include <vorn/module.h>
#include <vorn/mod/serial.h>
#include <vorn/mod/terminfo.h>
#include <vorn/mod/optcmd.h>
#include <vorn/efi/efi.h>
#include <vorn/cxx/cpp.h>
#include <vorn/err.h>
#include <vorn/list.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/term.h>
#include <vorn/time.h>

#include <vorn/pci.h>

namespace {

vorn_serial_port *ports;

// ---- Terminals ----

// What a serial terminal's data points at: the terminfo state first, so that
// terminfo reaches its own part, then the port the bytes go to.
struct out_data {
  vorn_terminfo_output_state ti;
  vorn_serial_port *port;
};
struct in_data {
  vorn_terminfo_input_state ti;
  vorn_serial_port *port;
};

void claim_from_firmware(vorn_serial_port *port);

// A port not configured yet is programmed with its current (default)
// configuration before its first byte.
bool ready(vorn_serial_port *port) {
  if (!port)
    return false;
  if (!port->claimed)
    claim_from_firmware(port);
  if (!port->configured) {
    vorn_serial_config config = port->config;
    // Output on the way must not find a failure of this in the error slot.
    vorn_error_push();
    if (port->driver->configure(port, &config) == VORN_ERR_NONE)
      port->config = config;
    else
      port->broken++;
    (void)vorn_error_pop();  // restores the caller's error state
    port->configured = 1;  // tried once; a failing port is not retried on every byte
  }
  return true;
}

void term_put(vorn_term_output *term, int c) {
  vorn_serial_port *port = ((out_data *)term->data)->port;
  if (ready(port))
    port->driver->put(port, c);
}

int term_fetch(vorn_term_input *term) {
  vorn_serial_port *port = ((in_data *)term->data)->port;
  if (!ready(port))
    return -1;
  return port->driver->fetch(port);
}

vorn_size_t term_charwidth(vorn_term_output *, const vorn_unicode_glyph *) { return 1; }

// The fields of a serial terminal's records, all but the name and the data
// being the terminfo operations.
#define SERIAL_OUTPUT_FIELDS(NAME, DATA)                                          \
  .next = nullptr, .prev = nullptr, .name = NAME, .init = vorn_terminfo_output_init, \
  .fini = nullptr, .putchar = vorn_terminfo_putchar, .getcharwidth = term_charwidth, \
  .getwh = vorn_terminfo_getwh, .getxy = vorn_terminfo_getxy,                      \
  .gotoxy = vorn_terminfo_gotoxy, .cls = vorn_terminfo_cls,                        \
  .setcolorstate = vorn_terminfo_setcolorstate, .setcursor = vorn_terminfo_setcursor, \
  .refresh = nullptr, .fullscreen = nullptr, .flags = VORN_TERM_CODE_TYPE_ASCII,   \
  .progress_update_divisor = 0, .progress_update_counter = 0, .data = DATA
#define SERIAL_INPUT_FIELDS(NAME, DATA)                                             \
  .next = nullptr, .prev = nullptr, .name = NAME, .init = vorn_terminfo_input_init,  \
  .fini = nullptr, .getkey = vorn_terminfo_getkey, .getkeystatus = nullptr, .data = DATA

// The "serial" terminals: registered on the first successful configuration
// by the serial command, then bound to whichever port it configured last.
out_data serial_out_data;
in_data serial_in_data;
vorn_term_output serial_output = {SERIAL_OUTPUT_FIELDS("serial", &serial_out_data)};
vorn_term_input serial_input = {SERIAL_INPUT_FIELDS("serial", &serial_in_data)};
bool serial_registered;

void init_serial_terms(void) {
  serial_output = {SERIAL_OUTPUT_FIELDS("serial", &serial_out_data)};
  serial_input = {SERIAL_INPUT_FIELDS("serial", &serial_in_data)};
  serial_out_data = {};
  serial_out_data.ti.put = term_put;
  serial_in_data = {};
  serial_in_data.ti.readkey = term_fetch;
  serial_in_data.ti.wait_ms = VORN_TERMINFO_SEQUENCE_WAIT_MS;
}

void bind_serial_terms(vorn_serial_port *port) {
  serial_out_data.port = port;
  serial_in_data.port = port;
  if (serial_registered)
    return;
  init_serial_terms();
  serial_out_data.port = port;
  serial_in_data.port = port;
  (void)vorn_terminfo_output_register(&serial_output, "vt100");  // a known type
  vorn_term_register_input(&serial_input);
  vorn_term_register_output(&serial_output);
  serial_registered = true;
}

void unregister_serial_terms(void) {
  if (!serial_registered)
    return;
  vorn_term_unregister_input(&serial_input);
  vorn_term_unregister_output(&serial_output);
  (void)vorn_terminfo_output_unregister(&serial_output);  // only forgets the type
  serial_registered = false;
}

// The terminal pair of one port, in one allocation.
struct port_terms {
  vorn_term_output out;
  vorn_term_input in;
  out_data od;
  in_data id;
  char name[32];
};

}  // namespace

// ---- The port registry ----

vorn_err_t vorn_serial_register(struct vorn_serial_port *port) {
  if (vorn_serial_find(port->name))
    return vorn_error(VORN_ERR_BAD_ARGUMENT, "serial port `%s' exists already", port->name);
  auto *t = (port_terms *)vorn_zalloc(sizeof(port_terms));
  if (!t)
    return vorn_errno;
  vorn_snprintf(t->name, sizeof t->name, "serial_%s", port->name);
  t->out = {SERIAL_OUTPUT_FIELDS(t->name, &t->od)};
  t->od.ti.put = term_put;
  t->od.port = port;
  t->in = {SERIAL_INPUT_FIELDS(t->name, &t->id)};
  t->id.ti.readkey = term_fetch;
  t->id.ti.wait_ms = VORN_TERMINFO_SEQUENCE_WAIT_MS;
  t->id.port = port;
  vorn_err_t err = vorn_terminfo_output_register(&t->out, "vt100");
  if (err) {
    vorn_free(t);
    return err;
  }
  port->term_out = &t->out;
  port->term_in = &t->in;
  vorn_list_push_t(&ports, port);
  vorn_term_register_input(&t->in);
  vorn_term_register_output(&t->out);
  return VORN_ERR_NONE;
}

void vorn_serial_unregister(struct vorn_serial_port *port) {
  if (serial_out_data.port == port) {
    unregister_serial_terms();
    serial_out_data.port = nullptr;
    serial_in_data.port = nullptr;
  }
  if (port->term_in)
    vorn_term_unregister_input(port->term_in);
  if (port->term_out) {
    vorn_term_unregister_output(port->term_out);
    (void)vorn_terminfo_output_unregister(port->term_out);  // only forgets the type
  }
  vorn_free(port->term_out);  // the start of its port_terms allocation
  vorn_list_remove_t(port);
  if (port->driver->fini)
    port->driver->fini(port);
  vorn_free(port->name);
  vorn_free(port);
}

void vorn_serial_unregister_driver(const struct vorn_serial_driver *driver) {
  vorn_serial_port *p, *next;
  FOR_LIST_ELEMENTS_SAFE(p, next, ports)
  if (p->driver == driver)
    vorn_serial_unregister(p);
}

struct vorn_serial_port *vorn_serial_find(const char *name) {
  for (vorn_serial_port *p = ports; p; p = p->next)
    if (vorn_strcmp(p->name, name) == 0)
      return p;
  return nullptr;
}

namespace {

const vorn_serial_config default_config = {
    .speed = 9600,
    .word_len = 8,
    .parity = VORN_SERIAL_PARITY_NONE,
    .stop_bits = VORN_SERIAL_STOP_BITS_1,
    .base_clock = 0,
    .rtscts = 1,
};

// A new port record with a heap name; null with an error.
vorn_serial_port *new_port(const char *name, const vorn_serial_driver *driver) {
  auto *p = (vorn_serial_port *)vorn_zalloc(sizeof(vorn_serial_port));
  if (!p)
    return nullptr;
  p->name = vorn_strdup(name);
  if (!p->name) {
    vorn_free(p);
    return nullptr;
  }
  p->driver = driver;
  p->config = default_config;
  return p;
}

// ---- 16550-compatible UARTs ----

enum : uint16_t {
  UART_RBR = 0,  // receive buffer / transmit holding / divisor low
  UART_IER = 1,  // interrupt enable / divisor high
  UART_FCR = 2,
  UART_LCR = 3,
  UART_MCR = 4,
  UART_LSR = 5,
  UART_SCR = 7,
};
constexpr uint8_t LSR_DATA_READY = 0x01;
constexpr uint8_t LSR_THR_EMPTY = 0x20;
constexpr uint8_t LCR_DLAB = 0x80;

const uint16_t standard_ports[4] = {0x3f8, 0x2f8, 0x3e8, 0x2e8};
bool standard_present[4];

// Module code reaches the I/O ports directly, so on a host that runs the
// boot loader as a process (where the kernel's own port reads give all ones
// and a port instruction would fault) it must not touch them. The kernel's
// PCI scan goes through those reads: a machine on which it finds no device at
// all (every x86 PC has at least a host bridge) has no I/O ports to probe.
int count_device(vorn_pci_device_t, vorn_pci_id_t, void *data) {
  *(bool *)data = true;
  return 1;  // one is enough
}
bool io_ports_live(void) {
  static int live = -1;
  if (live < 0) {
    bool found = false;
    vorn_pci_iterate(count_device, &found);
    live = found;
  }
  return live == 1;
}

// A UART answers when its scratch register keeps what is written to it.
bool uart_present(uint16_t base) {
  if (!io_ports_live())
    return false;
  vorn_outb(0x5a, (uint16_t)(base + UART_SCR));
  if (vorn_inb((uint16_t)(base + UART_SCR)) != 0x5a)
    return false;
  vorn_outb(0xa5, (uint16_t)(base + UART_SCR));
  return vorn_inb((uint16_t)(base + UART_SCR)) == 0xa5;
}

vorn_err_t ns8250_configure(vorn_serial_port *port, vorn_serial_config *config) {
  uint64_t base = config->base_clock ? config->base_clock / 16 : 115200;
  if (config->speed == 0 || base == 0)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unsupported serial port speed"));
  uint64_t divisor = (base + config->speed / 2) / config->speed;
  if (divisor < 1 || divisor > 0xffff)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unsupported serial port speed"));
  uint64_t actual = base / divisor;
  uint64_t diff = actual > config->speed ? actual - config->speed : config->speed - actual;
  if (diff > config->speed / 30 + 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unsupported serial port speed"));
  if (config->word_len < 5 || config->word_len > 8)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unsupported serial port word length"));
  uint8_t lcr = (uint8_t)(config->word_len - 5);
  switch (config->parity) {
    case VORN_SERIAL_PARITY_NONE: break;
    case VORN_SERIAL_PARITY_ODD: lcr |= 0x08; break;
    case VORN_SERIAL_PARITY_EVEN: lcr |= 0x18; break;
    default: return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unsupported serial port parity"));
  }
  switch (config->stop_bits) {
    case VORN_SERIAL_STOP_BITS_1: break;
    case VORN_SERIAL_STOP_BITS_2: lcr |= 0x04; break;
    default:
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unsupported serial port stop bits number"));
  }

  uint16_t io = port->io_port;
  vorn_outb(0, (uint16_t)(io + UART_IER));
  vorn_outb(LCR_DLAB, (uint16_t)(io + UART_LCR));
  vorn_outb((uint8_t)(divisor & 0xff), (uint16_t)(io + UART_RBR));
  vorn_outb((uint8_t)(divisor >> 8), (uint16_t)(io + UART_IER));
  vorn_outb(lcr, (uint16_t)(io + UART_LCR));
  vorn_outb(config->rtscts ? 0x07 : 0xc7, (uint16_t)(io + UART_FCR));
  vorn_outb(config->rtscts ? 0x03 : 0x0b, (uint16_t)(io + UART_MCR));

  // Whatever arrived before is not input for us; a line that keeps
  // delivering is marked broken rather than drained for ever.
  uint64_t start = vorn_get_time_ms();
  while (vorn_inb((uint16_t)(io + UART_LSR)) & LSR_DATA_READY) {
    (void)vorn_inb((uint16_t)(io + UART_RBR));  // discarded on purpose
    if (vorn_get_time_ms() - start > 1000) {
      port->broken = 1;
      break;
    }
  }
  port->configured = 1;
  return VORN_ERR_NONE;
}

int ns8250_fetch(vorn_serial_port *port) {
  if (vorn_inb((uint16_t)(port->io_port + UART_LSR)) & LSR_DATA_READY)
    return vorn_inb((uint16_t)(port->io_port + UART_RBR));
  return -1;
}

void ns8250_put(vorn_serial_port *port, int c) {
  // A line that lost bytes before is waited for less, so that a dead port
  // does not slow every character down.
  uint64_t limit = port->broken <= 1 ? 200 : port->broken <= 5 ? 50 : 0;
  if (limit) {
    uint64_t start = vorn_get_time_ms();
    while (!(vorn_inb((uint16_t)(port->io_port + UART_LSR)) & LSR_THR_EMPTY)) {
      if (vorn_get_time_ms() - start > limit) {
        port->broken++;
        return;
      }
    }
  } else if (!(vorn_inb((uint16_t)(port->io_port + UART_LSR)) & LSR_THR_EMPTY)) {
    return;
  }
  vorn_outb((uint8_t)c, (uint16_t)(port->io_port + UART_RBR));
  if (port->broken > 0)
    port->broken--;
}

const vorn_serial_driver ns8250_driver = {
    .configure = ns8250_configure,
    .fetch = ns8250_fetch,
    .put = ns8250_put,
    .fini = nullptr,
};

// The firmware may drive the same UART for its own console through its
// Serial I/O driver: OVMF's terminal reads the line every 20 ms and would
// take keys typed for us, and a half-read escape sequence is garbage to both.
// A port taken into use is therefore released by the firmware: the drivers
// above its Serial I/O handle (for a standard 16550 port, the handle of the
// ACPI node PNP0501 whose UID is the unit number) are disconnected. Its console then no longer
// reaches this line, which is what the serial terminal is there for.
constexpr uint32_t PNP0501 = 0x050141d0;  // EISA id of a 16550-compatible UART

bool is_uart_unit(vorn_efi_device_path_t *dp, uint32_t unit) {
  // A bounded walk: a firmware path longer than this is not a serial port's.
  for (int n = 0; n < 64 && dp; n++) {
    uint16_t len = VORN_EFI_DEVICE_PATH_LENGTH(dp);
    if (len < 4 || VORN_EFI_END_ENTIRE_DEVICE_PATH(dp))
      return false;
    if (VORN_EFI_DEVICE_PATH_TYPE(dp) == VORN_EFI_ACPI_DEVICE_PATH_TYPE &&
        dp->subtype == VORN_EFI_ACPI_DEVICE_PATH_SUBTYPE && len >= 12) {
      uint32_t hid, uid;
      vorn_memmove(&hid, (uint8_t *)dp + 4, 4);
      vorn_memmove(&uid, (uint8_t *)dp + 8, 4);
      if (hid == PNP0501 && uid == unit)
        return true;
    }
    dp = VORN_EFI_NEXT_DEVICE_PATH(dp);
  }
  return false;
}

void claim_from_firmware(vorn_serial_port *port) {
  port->claimed = 1;
  if (vorn_efi_is_finished)
    return;
  if (port->driver != &ns8250_driver) {
    // A firmware port: its own handle. Refused or not, the port stays usable.
    if (port->handle)
      (void)vorn_efi_call(vorn_efi_bs()->disconnect_controller, port->handle, nullptr, nullptr);
    return;
  }
  uint32_t unit = 4;
  for (uint32_t i = 0; i < 4; i++)
    if (standard_ports[i] == port->io_port)
      unit = i;
  if (unit == 4)
    return;
  vorn_efi_guid_t guid = VORN_EFI_SERIAL_IO_GUID;
  vorn_efi_uintn_t n = 0;
  vorn_error_push();
  vorn_efi_handle_t *handles = vorn_efi_locate_handle(VORN_EFI_BY_PROTOCOL, &guid, nullptr, &n);
  for (vorn_efi_uintn_t i = 0; handles && i < n; i++)
    if (is_uart_unit(vorn_efi_get_device_path(handles[i]), unit))
      // Nothing to do when the firmware keeps its drivers: the line is
      // still ours to use, only shared.
      (void)vorn_efi_call(vorn_efi_bs()->disconnect_controller, handles[i], nullptr, nullptr);
  vorn_free(handles);
  (void)vorn_error_pop();  // a firmware without Serial I/O handles is not an error
}

vorn_err_t add_ns8250(const char *name, uint16_t io) {
  vorn_serial_port *p = new_port(name, &ns8250_driver);
  if (!p)
    return vorn_errno;
  p->io_port = io;
  vorn_err_t err = vorn_serial_register(p);
  if (err) {
    vorn_free(p->name);
    vorn_free(p);
  }
  return err;
}

// ---- Firmware Serial I/O ports ----

vorn_efi_serial_io *serial_io(vorn_serial_port *port) {
  return (vorn_efi_serial_io *)port->interface;
}

vorn_err_t efi_configure(vorn_serial_port *port, vorn_serial_config *config) {
  if (vorn_efi_is_finished)
    return vorn_error(VORN_ERR_BAD_DEVICE, "firmware serial port `%s' is gone", port->name);
  uint32_t parity;
  switch (config->parity) {
    case VORN_SERIAL_PARITY_NONE: parity = VORN_EFI_SERIAL_PARITY_NONE; break;
    case VORN_SERIAL_PARITY_ODD: parity = VORN_EFI_SERIAL_PARITY_ODD; break;
    case VORN_SERIAL_PARITY_EVEN: parity = VORN_EFI_SERIAL_PARITY_EVEN; break;
    default: return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unsupported serial port parity"));
  }
  uint32_t stop;
  switch (config->stop_bits) {
    case VORN_SERIAL_STOP_BITS_1: stop = VORN_EFI_SERIAL_STOP_BITS_1; break;
    case VORN_SERIAL_STOP_BITS_1_5: stop = VORN_EFI_SERIAL_STOP_BITS_1_5; break;
    case VORN_SERIAL_STOP_BITS_2: stop = VORN_EFI_SERIAL_STOP_BITS_2; break;
    default:
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unsupported serial port stop bits number"));
  }
  if (config->speed == 0)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unsupported serial port speed"));
  if (config->word_len < 5 || config->word_len > 8)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unsupported serial port word length"));
  vorn_efi_serial_io *io = serial_io(port);
  vorn_efi_status_t st =
      vorn_efi_call(io->set_attributes, io, (uint64_t)config->speed, (uint32_t)0, (uint32_t)0,
                    parity, (uint8_t)config->word_len, stop);
  if (st != VORN_EFI_SUCCESS) {
    port->broken = 1;
    return vorn_error(VORN_ERR_IO, "firmware serial port `%s' refused the configuration",
                      port->name);
  }
  uint32_t control = VORN_EFI_SERIAL_REQUEST_TO_SEND;
  if (config->rtscts)
    control |= VORN_EFI_SERIAL_HARDWARE_FLOW_CONTROL_ENABLE;
  if (vorn_efi_call(io->set_control, io, control) != VORN_EFI_SUCCESS)
    port->broken = 1;
  else
    port->broken = 0;
  port->configured = 1;
  return VORN_ERR_NONE;
}

int efi_fetch(vorn_serial_port *port) {
  if (vorn_efi_is_finished)
    return -1;
  vorn_efi_serial_io *io = serial_io(port);
  // Read waits for the port's time-out when nothing came; ask first.
  uint32_t control = 0;
  if (vorn_efi_call(io->get_control, io, &control) == VORN_EFI_SUCCESS &&
      (control & VORN_EFI_SERIAL_INPUT_BUFFER_EMPTY))
    return -1;
  uint8_t c;
  vorn_efi_uintn_t n = 1;
  if (vorn_efi_call(io->read, io, &n, &c) != VORN_EFI_SUCCESS || n != 1)
    return -1;
  return c;
}

void efi_put(vorn_serial_port *port, int c) {
  if (vorn_efi_is_finished)
    return;
  vorn_efi_serial_io *io = serial_io(port);
  uint8_t b = (uint8_t)c;
  vorn_efi_uintn_t n = 1;
  (void)vorn_efi_call(io->write, io, &n, &b);  // a byte the line does not take is dropped
}

const vorn_serial_driver efi_driver = {
    .configure = efi_configure,
    .fetch = efi_fetch,
    .put = efi_put,
    .fini = nullptr,
};

// ---- The serial command ----

enum { OPT_UNIT, OPT_PORT, OPT_SPEED, OPT_WORD, OPT_PARITY, OPT_STOP, OPT_BASE_CLOCK, OPT_RTSCTS };

const struct vorn_arg_option options[] = {
    {"unit", 'u', 0, N_("Set the serial unit."), nullptr, ARG_TYPE_INT},
    {"port", 'p', 0, N_("Set the serial port address."), nullptr, ARG_TYPE_STRING},
    {"speed", 's', 0, N_("Set the serial port speed."), nullptr, ARG_TYPE_INT},
    {"word", 'w', 0, N_("Set the serial port word length."), nullptr, ARG_TYPE_INT},
    {"parity", 'r', 0, N_("Set the serial port parity."), nullptr, ARG_TYPE_STRING},
    {"stop", 't', 0, N_("Set the serial port stop bits."), nullptr, ARG_TYPE_INT},
    {"base-clock", 'b', 0, N_("Set the base frequency."), nullptr, ARG_TYPE_STRING},
    {"rtscts", 'f', 0, N_("Enable/disable RTS/CTS."), "on|off", ARG_TYPE_STRING},
    {nullptr, 0, 0, nullptr, nullptr, ARG_TYPE_NONE},
};

// A whole number in any base the number reader knows; *end after it.
bool read_number(const char *s, const char **end, unsigned long long *v) {
  const char *e = nullptr;
  auto r = vorn::capture_error([&] { return vorn_strtoull(s, &e, 0); });
  if (!r.ok() || !e)
    return false;
  *v = r.take();
  *end = e;
  return true;
}

bool whole_number(const char *s, unsigned long long *v) {
  const char *end;
  return read_number(s, &end, v) && *end == 0;
}

vorn_err_t cmd_serial(vorn_optcmd_context_t ctxt, int argc, char **argv) {
  vorn_arg_list *state = ctxt->state;
  char name[32];
  unsigned long long v;
  if (state[OPT_UNIT].set) {
    if (!whole_number(state[OPT_UNIT].arg, &v))
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unrecognized number"));
    vorn_snprintf(name, sizeof name, "com%llu", v);
  } else if (state[OPT_PORT].set) {
    if (!whole_number(state[OPT_PORT].arg, &v) || v > 0xffff)
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unrecognized number"));
    const char *added = vorn_serial_ns8250_add_port((vorn_addr_t)v);
    if (!added)
      return vorn_errno;
    vorn_snprintf(name, sizeof name, "%s", added);
  } else if (argc > 0) {
    vorn_snprintf(name, sizeof name, "%s", argv[0]);
  } else {
    vorn_snprintf(name, sizeof name, "com0");
  }
  vorn_serial_port *port = vorn_serial_find(name);
  if (!port)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("serial port `%s' isn't found"),
                      argc > 0 && !state[OPT_UNIT].set && !state[OPT_PORT].set ? argv[0] : name);

  vorn_serial_config config = port->config;
  if (state[OPT_SPEED].set) {
    if (!whole_number(state[OPT_SPEED].arg, &v) || v == 0 || v > 0xffffffffULL)
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unsupported serial port speed"));
    config.speed = (unsigned)v;
  }
  if (config.speed == 0)
    config.speed = 9600;
  if (state[OPT_WORD].set) {
    if (!whole_number(state[OPT_WORD].arg, &v) || v > 64)
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unsupported serial port word length"));
    config.word_len = (int)v;
  }
  if (state[OPT_PARITY].set) {
    const char *p = state[OPT_PARITY].arg;
    if (vorn_strcmp(p, "no") == 0)
      config.parity = VORN_SERIAL_PARITY_NONE;
    else if (vorn_strcmp(p, "odd") == 0)
      config.parity = VORN_SERIAL_PARITY_ODD;
    else if (vorn_strcmp(p, "even") == 0)
      config.parity = VORN_SERIAL_PARITY_EVEN;
    else
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unsupported serial port parity"));
  }
  if (state[OPT_STOP].set) {
    const char *s = state[OPT_STOP].arg;
    if (vorn_strcmp(s, "1") == 0)
      config.stop_bits = VORN_SERIAL_STOP_BITS_1;
    else if (vorn_strcmp(s, "2") == 0)
      config.stop_bits = VORN_SERIAL_STOP_BITS_2;
    else if (vorn_strcmp(s, "1.5") == 0)
      config.stop_bits = VORN_SERIAL_STOP_BITS_1_5;
    else
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unsupported serial port stop bits number"));
  }
  if (state[OPT_BASE_CLOCK].set) {
    const char *end;
    unsigned long long clock, scale = 1;
    if (!read_number(state[OPT_BASE_CLOCK].arg, &end, &clock))
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unrecognized number"));
    if (*end == 'M')
      scale = 1000000, end++;
    else if (*end == 'K' || *end == 'k')
      scale = 1000, end++;
    if (*end || !vorn::mul_ok(clock, scale, &clock))
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unrecognized number"));
    config.base_clock = clock;
  }
  if (state[OPT_RTSCTS].set) {
    const char *f = state[OPT_RTSCTS].arg;
    if (vorn_strcmp(f, "on") == 0)
      config.rtscts = 1;
    else if (vorn_strcmp(f, "off") == 0)
      config.rtscts = 0;
    else
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unsupported serial port flow control"));
  }

  VORN_TRY(port->driver->configure(port, &config));
  port->config = config;
  bind_serial_terms(port);
  return VORN_ERR_NONE;
}

vorn_optcmd_t cmd;

}  // namespace

const char *vorn_serial_ns8250_add_port(vorn_addr_t io_port) {
  for (unsigned i = 0; i < 4; i++)
    if (standard_ports[i] == io_port && standard_present[i]) {
      static char names[4][8];
      vorn_snprintf(names[i], sizeof names[i], "com%u", i);
      return names[i];
    }
  for (vorn_serial_port *p = ports; p; p = p->next)
    if (p->driver == &ns8250_driver && p->io_port == io_port)
      return p->name;
  if (io_port > 0xfff8) {
    vorn_set_error(VORN_ERR_BAD_ARGUMENT, N_("serial port `%lx' isn't found"),
                   (unsigned long)io_port);
    return nullptr;
  }
  if (!uart_present((uint16_t)io_port)) {
    vorn_set_error(VORN_ERR_BAD_ARGUMENT, N_("serial port `%lx' isn't found"),
                   (unsigned long)io_port);
    return nullptr;
  }
  char name[32];
  vorn_snprintf(name, sizeof name, "port%lx", (unsigned long)io_port);
  if (add_ns8250(name, (uint16_t)io_port))
    return nullptr;
  vorn_serial_port *p = vorn_serial_find(name);
  return p ? p->name : nullptr;
}

void vorn_ns8250_init(void) {
  for (unsigned i = 0; i < 4; i++) {
    standard_present[i] = uart_present(standard_ports[i]);
    if (!standard_present[i])
      continue;
    char name[8];
    vorn_snprintf(name, sizeof name, "com%u", i);
    if (add_ns8250(name, standard_ports[i]))
      standard_present[i] = false;
  }
}

uint16_t vorn_ns8250_hw_get_port(unsigned unit) {
  if (unit >= 4 || !standard_present[unit])
    return 0;
  return standard_ports[unit];
}

void vorn_efiserial_init(void) {
  if (vorn_efi_is_finished)
    return;
  vorn_efi_guid_t guid = VORN_EFI_SERIAL_IO_GUID;
  vorn_efi_uintn_t n = 0;
  // A firmware without serial ports is not an error.
  auto found = vorn::capture_error(
      [&] { return vorn_efi_locate_handle(VORN_EFI_BY_PROTOCOL, &guid, nullptr, &n); });
  if (!found.ok())
    return;
  vorn_efi_handle_t *handles = found.take();
  if (!handles)
    return;
  unsigned index = 0;
  for (vorn_efi_uintn_t i = 0; i < n; i++) {
    auto opened = vorn::capture_error([&] {
      return vorn_efi_open_protocol(handles[i], &guid, VORN_EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    });
    if (!opened.ok())
      continue;
    void *io = opened.take();
    if (!io)
      continue;
    char name[16];
    vorn_snprintf(name, sizeof name, "efi%u", index++);
    vorn_serial_port *p = new_port(name, &efi_driver);
    if (!p)
      break;
    p->interface = io;
    p->handle = handles[i];
    if (vorn_serial_register(p) != VORN_ERR_NONE) {
      vorn_free(p->name);
      vorn_free(p);
    }
  }
  vorn_free(handles);
  vorn_errno = VORN_ERR_NONE;
}

VORN_MOD_INIT(serial) {
  ports = nullptr;
  serial_registered = false;
  vorn_ns8250_init();
  vorn_efiserial_init();
  cmd = vorn_register_optcmd("serial", cmd_serial, 0, N_("[OPTIONS...]"),
                             N_("Configure serial port."), options);
}

VORN_MOD_FINI(serial) {
  vorn_unregister_optcmd(cmd);
  cmd = nullptr;
  unregister_serial_terms();
  vorn_serial_unregister_driver(&ns8250_driver);
  vorn_serial_unregister_driver(&efi_driver);
}
