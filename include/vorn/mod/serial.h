// SPDX-License-Identifier: GPL-3.0-or-later
// Serial ports ("serial"): 16550-compatible UARTs reached by port I/O and the
// firmware's Serial I/O ports, each registered as a terminal pair
// "serial_NAME" that speaks through terminfo; the "serial" terminals follow
// the port that the serial command configured last.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/term.h>
#include <vorn/efi/api.h>

typedef enum vorn_serial_parity {
  VORN_SERIAL_PARITY_NONE,
  VORN_SERIAL_PARITY_ODD,
  VORN_SERIAL_PARITY_EVEN,
} vorn_serial_parity_t;

typedef enum vorn_serial_stop_bits {
  VORN_SERIAL_STOP_BITS_1,
  VORN_SERIAL_STOP_BITS_1_5,
  VORN_SERIAL_STOP_BITS_2,
} vorn_serial_stop_bits_t;

struct vorn_serial_config {
  unsigned speed;       // bits per second
  int word_len;         // data bits, 5 to 8
  vorn_serial_parity_t parity;
  vorn_serial_stop_bits_t stop_bits;
  uint64_t base_clock;  // UART input clock in Hz; 0: the PC's 1.8432 MHz
  int rtscts;           // RTS/CTS flow control on
};

struct vorn_serial_port;

struct vorn_serial_driver {
  // Validates a configuration and programs the port with it; the port keeps
  // its previous configuration when this fails.
  vorn_err_t (*configure)(struct vorn_serial_port *port, struct vorn_serial_config *config);
  // One received byte, or -1 when none is waiting.
  int (*fetch)(struct vorn_serial_port *port);
  // Sends one byte (dropped when the line does not take it in time).
  void (*put)(struct vorn_serial_port *port, int c);
  // Releases the driver's hold on the port.
  void (*fini)(struct vorn_serial_port *port);
};

struct vorn_serial_port {
  struct vorn_serial_port *next;
  struct vorn_serial_port **prev;
  char *name;  // owned: "com0", "port2f8", "efi0"
  const struct vorn_serial_driver *driver;
  struct vorn_serial_config config;
  int configured;  // the hardware has been programmed with config
  int broken;      // failed transfers: the 16550 driver waits less for a broken line
  int claimed;     // the firmware's own drivers of this UART have been asked to let go
  uint16_t io_port;  // 16550-compatible ports
  void *interface;   // firmware ports: the Serial I/O protocol
  void *handle;      // firmware ports: the handle it is on
  // The "serial_NAME" terminals (owned by the serial module).
  struct vorn_term_output *term_out;
  struct vorn_term_input *term_in;
};

// Adds a port and its "serial_NAME" terminals; the port record then belongs
// to the serial module, which frees it (and its name) when it is unregistered.
VORN_API vorn_err_t vorn_serial_register(struct vorn_serial_port *port);
VORN_API void vorn_serial_unregister(struct vorn_serial_port *port);
// Unregisters every port of a driver.
VORN_API void vorn_serial_unregister_driver(const struct vorn_serial_driver *driver);
VORN_API struct vorn_serial_port *vorn_serial_find(const char *name);
// Registers a 16550-compatible port at an I/O address as "port%lx" when it
// answers; its name (or the name it already has), or null with an error.
VORN_API const char *vorn_serial_ns8250_add_port(vorn_addr_t io_port);
// Probes and registers the standard ports com0 to com3.
VORN_API void vorn_ns8250_init(void);
// The I/O address of com UNIT, 0 when that port is absent.
VORN_API uint16_t vorn_ns8250_hw_get_port(unsigned unit);
// Registers the firmware's Serial I/O ports as efi0, efi1, ...
VORN_API void vorn_efiserial_init(void);

// The firmware's Serial I/O protocol (UEFI specification, "Serial I/O Protocol").
#define VORN_EFI_SERIAL_IO_GUID \
  {0xbb25cf6f, 0xf1d4, 0x11d2, {0x9a, 0x0c, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0xfd}}

// Parity and stop-bit codes of SetAttributes.
#define VORN_EFI_SERIAL_PARITY_DEFAULT 0
#define VORN_EFI_SERIAL_PARITY_NONE 1
#define VORN_EFI_SERIAL_PARITY_EVEN 2
#define VORN_EFI_SERIAL_PARITY_ODD 3
#define VORN_EFI_SERIAL_STOP_BITS_DEFAULT 0
#define VORN_EFI_SERIAL_STOP_BITS_1 1
#define VORN_EFI_SERIAL_STOP_BITS_1_5 2
#define VORN_EFI_SERIAL_STOP_BITS_2 3
// Control bits.
#define VORN_EFI_SERIAL_REQUEST_TO_SEND 0x0002
#define VORN_EFI_SERIAL_INPUT_BUFFER_EMPTY 0x0100
#define VORN_EFI_SERIAL_HARDWARE_FLOW_CONTROL_ENABLE 0x4000

struct vorn_efi_serial_io_mode {
  uint32_t control_mask;
  uint32_t timeout;
  uint64_t baud_rate;
  uint32_t receive_fifo_depth;
  uint32_t data_bits;
  uint32_t parity;
  uint32_t stop_bits;
};

struct vorn_efi_serial_io {
  uint32_t revision;
  vorn_efi_status_t (VORN_EFIAPI *reset)(struct vorn_efi_serial_io *self);
  vorn_efi_status_t (VORN_EFIAPI *set_attributes)(struct vorn_efi_serial_io *self,
                                                  uint64_t baud_rate, uint32_t fifo_depth,
                                                  uint32_t timeout, uint32_t parity,
                                                  uint8_t data_bits, uint32_t stop_bits);
  vorn_efi_status_t (VORN_EFIAPI *set_control)(struct vorn_efi_serial_io *self, uint32_t control);
  vorn_efi_status_t (VORN_EFIAPI *get_control)(struct vorn_efi_serial_io *self,
                                               uint32_t *control);
  vorn_efi_status_t (VORN_EFIAPI *write)(struct vorn_efi_serial_io *self,
                                         vorn_efi_uintn_t *size, void *buffer);
  vorn_efi_status_t (VORN_EFIAPI *read)(struct vorn_efi_serial_io *self, vorn_efi_uintn_t *size,
                                        void *buffer);
  struct vorn_efi_serial_io_mode *mode;
};
