// SPDX-License-Identifier: GPL-3.0-or-later
// A loader of the boot tests only: `initrd_newc ARG...` assembles its arguments
// with the initrd assembler ("newc:NAME:FILE" names FILE inside a cpio newc
// archive) and hands the result to the kernel loaded by `linux` as its ramdisk,
// so that a booted kernel shows what the assembler made.

#include <vorn/mod/linux.h>
#include <vorn/command.h>
#include <vorn/efi/efi.h>
#include <vorn/misc.h>
#include <vorn/module.h>

namespace {

uint8_t *ramdisk;
vorn_efi_uintn_t ramdisk_pages;
vorn_command_t cmd;

void put32(uint8_t *p, vorn_size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++)
    p[off + i] = (uint8_t)(v >> (8 * i));
}

void release(void) {
  if (ramdisk)
    vorn_efi_free_pages((vorn_efi_physical_address_t)(vorn_addr_t)ramdisk, ramdisk_pages);
  ramdisk = nullptr;
  ramdisk_pages = 0;
}

vorn_err_t cmd_initrd_newc(vorn_command_t, int argc, char **argv) {
  if (argc == 0)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("filename expected"));
  uint8_t *params = (uint8_t *)vorn_linux_params;
  if (!params)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("you need to load the kernel first"));
  struct vorn_initrd_context ctx;
  VORN_TRY(vorn_initrd_init(argc, argv, &ctx));
  vorn_size_t size = vorn_get_initrd_size(&ctx);
  release();
  ramdisk_pages = size / 4096 + 1;
  ramdisk = (uint8_t *)vorn_efi_allocate_pages_real(0x7fffffff, ramdisk_pages,
                                                    VORN_EFI_ALLOCATE_MAX_ADDRESS,
                                                    VORN_EFI_LOADER_DATA);
  if (!ramdisk) {
    vorn_initrd_close(&ctx);
    ramdisk_pages = 0;
    return vorn_errno;
  }
  vorn_err_t err = vorn_initrd_load(&ctx, argv, ramdisk);
  if (err != VORN_ERR_NONE) {
    release();
    return err;
  }
  vorn_initrd_close(&ctx);
  put32(params, 0x218, (uint32_t)(vorn_addr_t)ramdisk);
  put32(params, 0x21c, (uint32_t)size);
  put32(params, 0x0c0, 0);
  put32(params, 0x0c4, 0);
  return VORN_ERR_NONE;
}

}  // namespace

VORN_MOD_INIT(newctest) {
  cmd = vorn_register_command("initrd_newc", cmd_initrd_newc, nullptr,
                              N_("Load an initrd made by the initrd assembler."));
}

VORN_MOD_FINI(newctest) {
  if (cmd)
    vorn_unregister_command(cmd);
  cmd = nullptr;
  release();
}
