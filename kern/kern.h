// SPDX-License-Identifier: GPL-3.0-or-later
// Kernel-internal interfaces: what the kernel's parts call in each other and
// does not export to modules.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/dl.h>
#include <vorn/file.h>
#include <vorn/parser.h>

// Start-up (kern/main.cpp, kern/efi/init.cpp).
extern "C" void vorn_main(void) VORN_NORETURN;
void vorn_machine_init(void);
// Where the kernel image was loaded from; both outputs heap strings or null.
void vorn_machine_get_bootlocation(char **device, char **path);
// Address of the image section of that name (see the "mods" rules), or null.
void *vorn_efi_section_addr(const char *section);
// The embedded configuration captured at start-up, or null.
extern char *vorn_kernel_embedded_config;
// Start-up steps of kern/main.cpp, separate so that they can be tested.
// Heap copy of the first embedded configuration record, NUL-terminated (null: none).
vorn_err_t vorn_kernel_copy_embedded_config(char **config);
// Heap copy of the last embedded prefix record's string (null: none).
vorn_err_t vorn_kernel_prefix_record(char **prefix);
// "fw_path" for a firmware device and path (heap string).
char *vorn_kernel_make_fw_path(const char *device, const char *path);
// Prefix and root from the prefix record and the firmware's device and path
// (each may be null): heap strings, both null when no device is known.
vorn_err_t vorn_kernel_choose_prefix(const char *record, const char *fwdevice, const char *fwpath,
                                     char **prefix, char **root);
// The write hook of "root" that stores "(dev)" as "dev".
vorn_err_t vorn_kernel_register_root_hook(void);
// Imports the firmware variable "VORN_ENV" (kern/efi/init.cpp); silent on failure.
void vorn_efi_import_env(void);

// Export table (kern/exports.cpp): registers every kernel symbol modules may use.
void vorn_register_exported_symbols(void);
struct vorn_kernel_export {
  const char *name;
  void *addr;
  int isfunc;
};
// The table, in registration order.
extern const struct vorn_kernel_export vorn_kernel_exports[];
extern const vorn_size_t vorn_kernel_exports_count;

// Module loader (kern/dl.cpp).
vorn_err_t vorn_dl_register_symbol(const char *name, void *addr, int isfunc, vorn_dl_t mod);
// Links and initialises a module and puts it on vorn_dl_head.
vorn_dl_t vorn_dl_load_core(void *addr, vorn_size_t size);
// Loads a module file; null without an error under firmware secure boot.
vorn_dl_t vorn_dl_load_file(const char *filename);
// Applies one module relocation of the given ELF type (kern/x86_64/dl.cpp): the
// field at offset inside [seg, seg + seg_size) gets symbol value s and addend a.
vorn_err_t vorn_arch_dl_relocate(uint8_t *seg, vorn_size_t seg_size, uint64_t offset,
                                 uint32_t type, uint64_t s, int64_t a);

// Backtraces (kern/err.cpp): prints the callers recorded in the frame-pointer
// chain that starts at frame, leaving out the first skip + 1 frames.
void vorn_backtrace_pointer(void *frame, int skip);

// Memory (kern/mm.cpp, kern/efi/mm.cpp).
void vorn_mm_init_region(void *addr, vorn_size_t size);
void vorn_efi_mm_init(void);
// Returns every tracked page allocation to the firmware (most recent first).
void vorn_efi_memory_fini(void);

// Commands and the rescue shell (kern/command.cpp, kern/rescue.cpp, kern/corecmd.cpp).
void vorn_register_core_commands(void);
extern "C" void vorn_rescue_run(void) VORN_NORETURN;
// Runs a text line by line with the rescue parser, printing errors after each line.
vorn_err_t vorn_rescue_execute_text(const char *source);
// Splits and runs one rescue line (continuations through getline).
vorn_err_t vorn_rescue_parse_line(char *line, vorn_reader_getline_t getline, void *getline_data);
// Reads one rescue line from the keyboard (prompt "> " when cont is set).
vorn_err_t vorn_rescue_read_line(char **line, int cont, void *data);

// Terminal core and the firmware console (kern/term.cpp, kern/efi/console.cpp).
void vorn_console_init(void);
void vorn_console_fini(void);

// Firmware disks (disk/efi/efidisk.cpp).
void vorn_efidisk_init(void);
void vorn_efidisk_fini(void);

// Disk cache (kern/disk.cpp): frees every unlocked cache block.
void vorn_disk_cache_invalidate_all(void);

// Time source (kern/time.cpp, kern/x86_64/tsc.cpp).
void vorn_tsc_init(void);
void vorn_install_get_time_ms(uint64_t (*get_time_ms)(void));

// The built-in block-list reader (kern/fs.cpp).
extern struct vorn_fs vorn_fs_blocklist;

#ifdef VORN_HOSTED
// The hosted runner may resolve symbols the kernel does not export (the
// sanitizer runtime of instrumented test builds); null when it does not.
extern "C" void *vorn_hosted_resolve_fallback(const char *name) __attribute__((weak));
#endif
