// SPDX-License-Identifier: GPL-3.0-or-later
// The acpi command's table-file reader and the tables it builds: the input is
// one option byte and up to two table files (a 16-bit big-endian length, then
// the first file; the rest is the second), served by a one-disk filesystem.
// The option byte picks -1, -2, an exclude or load-only list and whether the
// extended BIOS data area is left alone. After each input the firmware's
// root pointers are put back, so every input starts from the same tables.
#include "fuzz/fuzz.h"

#include <string.h>

#include <string>
#include <vector>

#include <vorn/acpi.h>
#include <vorn/command.h>
#include <vorn/efi/efi.h>

namespace {

const char table_disk[] = "acpitables";
const uint8_t *file_bytes[2];
size_t file_size[2];

bool our_device(vorn_device_t device) {
  return device && device->disk && strcmp(device->disk->name, "mem:acpitables") == 0;
}

vorn_err_t tables_dir(vorn_device_t device, const char *, vorn_fs_dir_hook_t, void *) {
  if (!our_device(device))
    return vorn_error(VORN_ERR_BAD_FS, "not the table disk");
  return VORN_ERR_NONE;
}

vorn_err_t tables_open(vorn_file_t file, const char *path) {
  if (!our_device(file->device) || (strcmp(path, "/a") != 0 && strcmp(path, "/b") != 0))
    return vorn_error(VORN_ERR_FILE_NOT_FOUND, "file `%s' not found", path);
  int i = path[1] == 'b';
  file->size = file_size[i];
  file->data = (void *)(uintptr_t)(i + 1);
  return VORN_ERR_NONE;
}

vorn_ssize_t tables_read(vorn_file_t file, char *buf, vorn_size_t len) {
  int i = (int)(uintptr_t)file->data - 1;
  if (file->offset > file_size[i] || len > file_size[i] - file->offset)
    abort();  // the file layer never asks for more than remains
  memcpy(buf, file_bytes[i] + file->offset, len);
  return (vorn_ssize_t)len;
}

struct vorn_fs tables_fs = {
    .name = "acpitablefs",
    .fs_dir = tables_dir,
    .fs_open = tables_open,
    .fs_read = tables_read,
};

void *firmware_rsdp20, *firmware_rsdp10;

void put_back(vorn_efi_guid_t guid, void *table) {
  (void)vorn_efi_call(vorn_efi_bs()->install_configuration_table, &guid, table);  // a known GUID
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  vorn_fs_register(&tables_fs);
  static const uint8_t sector[512] = {};
  vorn_fuzz::put_disk(sector, sizeof(sector), 9, table_disk);
  firmware_rsdp20 = vorn_machine_acpi_get_rsdpv2();
  firmware_rsdp10 = vorn_machine_acpi_get_rsdpv1();
  return 0;
}

VORN_FUZZ_TARGET(1 << 18) {
  if (size < 3)
    return;
  uint8_t opts = data[0];
  size_t alen = ((size_t)data[1] << 8) | data[2];
  if (alen > size - 3)
    alen = size - 3;
  file_bytes[0] = data + 3;
  file_size[0] = alen;
  file_bytes[1] = data + 3 + alen;
  file_size[1] = size - 3 - alen;

  std::vector<std::string> args;
  if (opts & 1)
    args.push_back("-1");
  if (opts & 2)
    args.push_back("-2");
  static const char *const lists[] = {"", "--exclude=dsdt,ssdt", "--exclude=FACP",
                                      "--load-only=facp", "--load-only=apic,hpet",
                                      "--oemid=ABCDEFGH", "--oemtablerev=0x7fffffff", ""};
  if (*lists[(opts >> 2) & 7])
    args.push_back(lists[(opts >> 2) & 7]);
  // The simulated firmware has no BIOS data area; the step still runs
  // (and finds none) unless told not to.
  if (opts & 0x20)
    args.push_back("--no-ebda");
  args.push_back("(mem:acpitables)/a");
  if (opts & 0x40)
    args.push_back("(mem:acpitables)/b");

  vorn_command_t cmd = vorn_command_find("acpi");
  if (!cmd)
    abort();
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  vorn_fuzz::ignore(cmd->func(cmd, (int)argv.size(), argv.data()));

  // What was published must be consistent tables: root pointer checksums.
  auto *v2 = vorn_machine_acpi_get_rsdpv2();
  if (v2 && v2 != firmware_rsdp20 &&
      (vorn_byte_checksum(v2, 20) != 0 || vorn_byte_checksum(v2, sizeof(*v2)) != 0))
    abort();
  auto *v1 = vorn_machine_acpi_get_rsdpv1();
  if (v1 && v1 != firmware_rsdp10 && vorn_byte_checksum(v1, sizeof(*v1)) != 0)
    abort();
  put_back(VORN_EFI_ACPI_20_TABLE_GUID, firmware_rsdp20);
  put_back(VORN_EFI_ACPI_TABLE_GUID, firmware_rsdp10);
}
