// SPDX-License-Identifier: GPL-3.0-or-later
// The Linux loader's services for other loaders ("linux"): the kernel
// command-line builder and the initrd assembler, which lays several files out
// back to back and can give a file a name inside a cpio "newc" archive.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/mod/verify.h>

// The parameter block (zero page) of the kernel loaded last; null while none is.
VORN_API void *vorn_linux_params;

// Bytes needed for the command line joined from argv, its terminator included;
// never less than 1.
VORN_API unsigned int vorn_loader_cmdline_size(int argc, char *argv[]);
// Joins argv into buf (at most size bytes with the terminator), quoting and
// escaping as the kernel's parser expects, dropping whole trailing arguments
// that do not fit, and hands the result to the verifiers as the given kind.
VORN_API vorn_err_t vorn_create_loader_cmdline(int argc, char *argv[], char *buf, vorn_size_t size,
                                               vorn_verify_string_type_t type);

// 1 when the shim lock protocol verified the image, 0 when it may be used
// unverified (no shim, no firmware secure boot), -1 when it must be refused.
VORN_API int vorn_linuxefi_secure_validate(void *data, uint32_t size);
// Enters a loaded kernel at its 64-bit handover entry; returns only if the
// kernel does, with VORN_ERR_BUG.
VORN_API vorn_err_t vorn_efi_linux_boot(void *kernel_addr, uint32_t handover_offset,
                                        void *kernel_params);

// One file of an initrd being assembled.
struct vorn_initrd_component {
  vorn_file_t file;
  char *newc_name;  // owned; set when the file is named inside a newc archive
  vorn_off_t size;
};

struct vorn_initrd_context {
  int nfiles;  // files opened so far
  struct vorn_initrd_component *components;
  vorn_size_t size;  // total bytes of the assembled initrd
};

// A directory already given a header in the current run of named entries.
struct vorn_initrd_dir {
  char *name;  // owned: one path component
  struct vorn_initrd_dir *next;
  struct vorn_initrd_dir *child;
};

// Opens every argument ("newc:NAME:FILE" names FILE inside an archive) and
// computes the layout; on failure everything opened is closed again.
VORN_API vorn_err_t vorn_initrd_init(int argc, char *argv[], struct vorn_initrd_context *ctx);
// Bytes that vorn_initrd_load writes.
VORN_API vorn_size_t vorn_get_initrd_size(struct vorn_initrd_context *ctx);
// Writes the layout into target, which holds vorn_get_initrd_size() bytes;
// argv (as given to init) names the files in error messages.
VORN_API vorn_err_t vorn_initrd_load(struct vorn_initrd_context *ctx, char *argv[], void *target);
// Closes the files and frees the names.
VORN_API void vorn_initrd_close(struct vorn_initrd_context *ctx);
