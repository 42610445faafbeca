// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated firmware: a UEFI system table for the hosted kernel, whose
// services are ms_abi functions backed by this process's memory, the terminal (or
// a pipe, or a string), disk image files and a variable-store file.
//
// One instance per process: the firmware's services have no instance argument,
// just as on a real machine, so they reach the instance through a global.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <vorn/efi/api.h>

#include "simfw_gop.h"
#include "simfw_net.h"

// A serial line (a Serial I/O handle). With out_path empty, path is opened
// for reading and writing (a terminal or pseudo-terminal, put in raw mode);
// otherwise the line's input is read from path (a file or fifo) and its
// output written to out_path (created or truncated).
struct simfw_serial {
  std::string path;
  std::string out_path;
};

struct simfw_disk {
  std::string path;
  bool cdrom = false;       // read-only CD-ROM drive with 2048-byte blocks
  bool read_only = false;   // refuse writes (WriteBlocks answers write-protected)
  uint32_t block_size = 0;  // 0: 512 for disks, 2048 for CD-ROMs
};

// What the boot loader handed to an operating system in place of the jump.
struct simfw_handover {
  uint64_t entry = 0;
  uint64_t image_handle = 0;
  uint64_t system_table = 0;
  uint64_t params = 0;      // the Linux zero page
  uint64_t image_base = 0;  // the loaded image's base at that moment
};

// The shim loader's lock protocol of the simulated firmware: absent, accepting
// every buffer, refusing every buffer, or accepting exactly the buffers equal
// to one of the trusted images.
enum class simfw_shim_mode { none, accept, refuse, trusted };

struct simfw_options {
  // One firmware disk per entry, in this order (their controller port numbers).
  std::vector<simfw_disk> disks;
  // Serial ports, in this order (the boot loader's efi0, efi1, ...).
  std::vector<simfw_serial> serials;
  // Variable store file; read at creation, rewritten on every change of a
  // non-volatile variable. Empty: variables live only in memory.
  std::string vars_file;
  // The PE file whose layout the loaded-image protocol shows (the kernel finds its
  // "mods" section there). Empty: a minimal image without sections.
  std::vector<uint8_t> image;
  // The file path the loaded-image protocol reports.
  std::string image_path = "\\EFI\\BOOT\\BOOTX64.EFI";
  // Simulated physical memory, mapped at a fixed address below 2 GiB.
  size_t memory_mib = 512;

  // Console input: a file descriptor (a terminal is put in raw mode; from a pipe
  // or file each line after the first waits until the kernel polls for keys
  // with nothing else in between), or the given text when use_input_text is set
  // (typed ahead as given, for tests that call the kernel directly).
  int input_fd = 0;
  bool use_input_text = false;
  std::string input_text;
  // After the end of input, this many seconds without a key end the run (status 3).
  double eof_timeout_s = 1.0;
  // Console output: written to output_fd, or kept for simfw_take_output().
  bool capture_output = false;
  int output_fd = 1;

  // Prefix of the firmware's own messages on standard error.
  std::string program = "vorn-emu";
  // When above 0, simfw_run ends the process after this many seconds (status 4).
  double time_limit_s = 0;
  // At the end of the run, print the number of Block I/O reads and their bytes
  // on standard error ("PROGRAM: blockio: N reads, M bytes, largest L bytes"),
  // so that benchmarks can see how large the boot loader's disk requests are.
  bool io_stats = false;

  // Host-I/O protocol: the request words handed to the boot loader and the
  // callbacks that receive its output channel, its start mark and its result.
  std::vector<std::string> host_request;
  std::function<bool(const void *data, size_t size)> host_write;
  std::function<void()> host_begin;
  std::function<void(int32_t status, const std::string &message)> host_finish;

  // Secure boot: the shim lock protocol and the firmware's own secure-boot
  // state (SecureBoot 1 and SetupMode 0, as volatile global variables).
  simfw_shim_mode shim = simfw_shim_mode::none;
  std::vector<std::vector<uint8_t>> shim_trusted;
  bool secure_boot = false;

  // Called when the boot loader hands over to an operating system; it may end
  // the process. Without it the hand-over is only recorded and the boot
  // loader's call returns, as if the system had come back.
  std::function<void(const simfw_handover &handover)> on_handover;

  // Called just before the process ends, with the exit status and the reason
  // ("exit", "reset", "end of input", ...); it may end the process itself.
  std::function<void(int status, const std::string &reason)> on_exit;

  // Network cards (simfw_net.cpp) and the screen (simfw_gop.cpp).
  simfw_net_options net;
  simfw_gop_options gop;
};

// Exit statuses of a run.
enum simfw_status {
  SIMFW_EXIT_SUCCESS = 0,       // Exit with EFI_SUCCESS; ResetSystem
  SIMFW_EXIT_LOAD_ERROR = 1,    // Exit with EFI_LOAD_ERROR
  SIMFW_EXIT_OTHER = 2,         // Exit with any other status; host-side setup errors
  SIMFW_EXIT_END_OF_INPUT = 3,  // no key arrived for eof_timeout_s after the input ended
  SIMFW_EXIT_TIME_LIMIT = 4,    // the run's time limit passed
  SIMFW_EXIT_MISUSE = 5,        // a boot service was called after ExitBootServices
  SIMFW_EXIT_HANDOVER = 6,      // the boot loader handed over to an operating system
};

struct simfw;

// Creates the process's firmware instance: maps memory, opens the disks, reads
// the variable store, lays out the image. Null with a message in *error.
simfw *simfw_create(const simfw_options &options, std::string *error);
// Releases the instance (unit tests); the terminal is restored.
void simfw_destroy(simfw *fw);

vorn_efi_system_table_t *simfw_system_table(simfw *fw);
vorn_efi_handle_t simfw_image_handle(simfw *fw);
// Console output captured since the last call (capture_output only).
std::string simfw_take_output(simfw *fw);

// Calls the kernel's entry with the image handle and the system table. The run
// ends through Exit, ResetSystem or the end of input, so this never returns.
[[noreturn]] void simfw_run(simfw *fw);
// Ends the run: saves the variables, restores the terminal, flushes the console,
// calls on_exit and exits the process with status.
[[noreturn]] void simfw_exit(simfw *fw, int status, const std::string &reason);

// Sets a variable as SetVariable would (attributes 7 when 0 is given); false with
// a message in *error.
bool simfw_set_variable(simfw *fw, const vorn_efi_guid_t &guid, const std::string &name,
                        const std::vector<uint8_t> &data, uint32_t attributes,
                        std::string *error);
// Reads a variable; false when it does not exist.
bool simfw_get_variable(simfw *fw, const vorn_efi_guid_t &guid, const std::string &name,
                        std::vector<uint8_t> *data, uint32_t *attributes = nullptr);

// GUID text "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (also "vorn" and "global" for the
// system's own and the global-variable namespace) to a GUID, and back.
bool simfw_parse_guid(const std::string &text, vorn_efi_guid_t *guid);
std::string simfw_format_guid(const vorn_efi_guid_t &guid);

// The hand-overs recorded so far by the process's instance, oldest first.
std::vector<simfw_handover> simfw_handovers(void);
// Copies size bytes of simulated memory at address; false when the range is
// not inside it.
bool simfw_read_memory(simfw *fw, uint64_t address, uint64_t size, std::vector<uint8_t> *out);
// Describes a Linux hand-over on standard error (entry, command line, initrd
// size and CRC-32) and, when dump_dir is not empty, writes the zero page, the
// command line, the initrd and the kernel's memory there as zeropage.bin,
// cmdline.txt, initrd.img and kernel.bin.
void simfw_report_linux_handover(simfw *fw, const simfw_handover &handover,
                                 const std::string &dump_dir);

// Simulated physical memory, for tests.
uint64_t simfw_memory_base(simfw *fw);
uint64_t simfw_memory_size(simfw *fw);

// Serial lines (simfw_serial.cpp): opened and offered as Serial I/O handles
// at creation, closed (terminals restored) at the end of the run.
bool simfw_serial_init(simfw *fw, std::string *error);
void simfw_serial_fini(simfw *fw);

// LoadImage, StartImage and UnloadImage (simfw_image.cpp): PE images laid out
// on handles of their own; starting one records it instead of running it.
void simfw_install_image_services(simfw *fw);

// The kernel's firmware entry (the hosted kernel's _start).
extern "C" __attribute__((ms_abi)) vorn_efi_status_t vorn_hosted_entry(void *image_handle,
                                                                       void *system_table);
