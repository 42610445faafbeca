// SPDX-License-Identifier: GPL-3.0-or-later
// Inside the simulated firmware: the instance record and what its parts (core,
// memory, console, disks, variables) share. Not for users of the library.
#pragma once

#include <stdint.h>
#include <termios.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "simfw.h"

#define SIMFW_API __attribute__((ms_abi))

// A firmware handle: the protocols installed on it, in installation order.
struct simfw_handle {
  uint64_t magic;  // SIMFW_HANDLE_MAGIC while the handle exists
  std::string what;  // for messages: "disk 0", "console in", ...
  struct protocol {
    vorn_efi_guid_t guid;
    void *interface;
  };
  std::vector<protocol> protocols;
};
#define SIMFW_HANDLE_MAGIC 0x6c646e6877666d73ULL  // "smfwhndl"

// A range of simulated physical memory and what it is used for.
struct simfw_range {
  uint64_t start;
  uint64_t pages;
  uint32_t type;  // vorn_efi_memory_type_t
};

// One key as the input protocols deliver it.
struct simfw_key {
  uint16_t scan;
  uint16_t ch;
  uint32_t shift;  // VORN_EFI_*_PRESSED bits (without the valid bit)
};

// Decodes terminal or pipe bytes into keys: Enter ("\r", "\n" or "\r\n") as a
// carriage return, DEL as backspace, UTF-8 as UCS-2, and the escape sequences of
// common terminals as scan codes with their modifiers. With alt_prefix, ESC before
// another key means Alt. Stops before an incomplete sequence unless final is set;
// returns the number of bytes consumed.
size_t simfw_decode_keys(const uint8_t *bytes, size_t n, bool final, bool alt_prefix,
                         std::vector<simfw_key> *out);

// UCS-2 (with surrogate pairs) to UTF-8; lone surrogates become U+FFFD.
std::string simfw_utf16_to_utf8(const uint16_t *s, size_t n);
std::u16string simfw_utf8_to_utf16(const std::string &s);
// The IEEE CRC-32 that GPT headers and firmware tables use.
uint32_t simfw_crc32(const void *data, size_t n, uint32_t crc = 0);

// A console output device (the console or standard error).
struct simfw_output {
  vorn_efi_simple_text_output_interface proto;
  vorn_efi_simple_text_output_mode mode;
  int fd = -1;
  bool tty = false;
  bool capture = false;
  uint32_t columns = 80, rows = 25;
  std::string pending;  // not yet written to fd
  double last_flush = 0;
};

struct simfw_input {
  vorn_efi_simple_input_interface proto;
  vorn_efi_simple_text_input_ex_interface proto_ex;
  int fd = -1;
  bool tty = false;
  bool text_mode = false;
  std::string text;
  size_t text_pos = 0;
  bool raw_active = false;
  struct termios saved_termios;
  std::string bytes;  // read, not yet decoded
  double bytes_since = 0;
  bool eof = false;
  double eof_since = 0;
  double last_key = 0;
  unsigned idle_polls = 0;  // key polls since the last key, output or disk access
  bool hold_line = false;   // an Enter was delivered: the next line waits
  std::deque<simfw_key> keys;
};

// An open image file shared by a disk and its partitions.
struct simfw_image_file {
  std::string path;
  int fd = -1;
  uint64_t size = 0;
};

// A Block I/O device: a whole disk or a partition of one.
struct simfw_blockdev {
  struct box {
    vorn_efi_block_io_t proto;  // first, so the self pointer finds the box
    simfw_blockdev *owner;
  } box;
  vorn_efi_block_io_media media;
  std::shared_ptr<simfw_image_file> file;
  uint64_t first_block = 0;  // in device blocks, from the start of the image
  std::vector<uint8_t> device_path;
  simfw_handle *handle = nullptr;
  bool container = false;  // an extended partition: holds logical partitions
  bool partition = false;
};

struct simfw_var {
  vorn_efi_guid_t guid;
  std::u16string name;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

struct simfw_host_io {
  vorn_efi_host_io_t proto;
};

struct simfw {
  simfw_options options;

  // Memory.
  uint8_t *mem = nullptr;
  uint64_t mem_base = 0, mem_size = 0;
  std::vector<simfw_range> ranges;  // sorted, covering the whole area
  uint64_t map_key = 1;
  bool boot_services_exited = false;

  // Tables.
  vorn_efi_system_table_t st;
  vorn_efi_boot_services bs;
  vorn_efi_runtime_services rs;
  std::vector<vorn_efi_configuration_table> config_tables;
  std::u16string vendor;
  uint64_t tpl = 4;  // TPL_APPLICATION
  uint64_t monotonic = 0;

  // Handles, in creation order.
  std::vector<std::unique_ptr<simfw_handle>> handles;
  simfw_handle *image_handle = nullptr;
  vorn_efi_loaded_image_t loaded_image;
  std::vector<uint8_t> image_file_path;
  simfw_handle *con_in_handle = nullptr, *con_out_handle = nullptr, *std_err_handle = nullptr;
  simfw_output con_out, std_err;
  simfw_input con_in;
  std::string captured;

  // Disks.
  std::vector<std::unique_ptr<simfw_blockdev>> blockdevs;
  simfw_handle *boot_device = nullptr;
  // Block I/O reads served (all disks and partitions), for io_stats.
  uint64_t read_requests = 0, read_bytes = 0, read_largest = 0;

  // Variables and time.
  std::vector<simfw_var> vars;
  bool vars_dirty = false;  // a change of a non-volatile variable is not saved yet
  int64_t time_offset = 0;  // seconds added to the host clock by SetTime

  simfw_host_io host_io;
  vorn_efi_shim_lock_protocol_t shim_lock;
  vorn_efi_hosted_handover_t handover_proto;
  std::vector<simfw_handover> handovers;
  std::map<std::string, bool> reported;  // unsupported services already named
};

// The process's one instance.
extern simfw *simfw_current;

// Seconds on a monotonic clock.
double simfw_now(void);
// A message on standard error, prefixed with the program name.
void simfw_note(simfw *fw, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Ends the run when boot services are used after ExitBootServices.
void simfw_check_boot_services(simfw *fw, const char *service);

simfw_handle *simfw_new_handle(simfw *fw, const std::string &what);
void simfw_add_protocol(simfw_handle *h, const vorn_efi_guid_t &guid, void *interface);
// The handle behind an opaque handle value, or null if it is not one of ours.
simfw_handle *simfw_lookup_handle(simfw *fw, vorn_efi_handle_t handle);
void *simfw_find_protocol(simfw_handle *h, const vorn_efi_guid_t &guid);
bool simfw_guid_equal(const vorn_efi_guid_t &a, const vorn_efi_guid_t &b);

// Memory (simfw_memory.cpp).
bool simfw_memory_init(simfw *fw, std::string *error);
void simfw_memory_fini(simfw *fw);
vorn_efi_status_t simfw_allocate_pages(simfw *fw, vorn_efi_allocate_type_t type, uint32_t mtype,
                                       uint64_t pages, uint64_t *address);
vorn_efi_status_t simfw_free_pages(simfw *fw, uint64_t address, uint64_t pages);
void simfw_install_memory_services(simfw *fw);

// Console (simfw_console.cpp).
bool simfw_console_init(simfw *fw, std::string *error);
void simfw_console_fini(simfw *fw);
void simfw_console_flush(simfw *fw);
// Restores the terminal from a signal handler (async-signal-safe).
void simfw_console_emergency_restore(void);

// Disks (simfw_disk.cpp).
bool simfw_disks_init(simfw *fw, std::string *error);
void simfw_disks_fini(simfw *fw);
// The Block I/O read counts on standard error when io_stats is set.
void simfw_disks_report(simfw *fw);

// Protocols for loading operating systems (simfw_osload.cpp): the shim lock
// protocol, the secure-boot variables and the hand-over recorder.
bool simfw_osload_init(simfw *fw, std::string *error);

// Variables and time (simfw_vars.cpp).
bool simfw_vars_load(simfw *fw, std::string *error);
bool simfw_vars_save(simfw *fw, std::string *error);
void simfw_install_runtime_services(simfw *fw);
