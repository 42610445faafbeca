// SPDX-License-Identifier: GPL-3.0-or-later
// What the simulated firmware offers a boot loader that starts an operating
// system: the shim loader's lock protocol (accepting or refusing the buffers it
// is given), the firmware's secure-boot state, and the hand-over recorder that
// takes the place of the jump into the system, so that a hosted boot loader
// never runs a Linux kernel's code.
#include "simfw_internal.h"

#include <stdio.h>
#include <string.h>

namespace {

// Installs the shim lock and hand-over protocols and sets the secure-boot variables at start-up,
// then records and reports what a boot loader hands over. When the loader calls handover_enter,
// the addresses it passes are stored in fw->handovers, given to the on_handover callback if there
// is one, and control returns to the loader. simfw_report_linux_handover later reads the Linux
// parameter block at the recorded address and follows its pointers to the command line, initrd and
// kernel. It reads through simfw_read_memory, so that memory must still be mapped and unchanged
// when the report is made.
const vorn_efi_guid_t kShimLockGuid = VORN_EFI_SHIM_LOCK_GUID;
const vorn_efi_guid_t kHandoverGuid = VORN_EFI_HOSTED_HANDOVER_GUID;
const vorn_efi_guid_t kGlobalGuid = VORN_EFI_GLOBAL_VARIABLE_GUID;

// The shim's verify takes the platform's ordinary calling convention.
vorn_efi_status_t shim_verify(void *buffer, uint32_t size) {
  simfw *fw = simfw_current;
  if (!fw || !buffer)
    return VORN_EFI_INVALID_PARAMETER;
  simfw_check_boot_services(fw, "shim lock verify");
  switch (fw->options.shim) {
    case simfw_shim_mode::accept:
      return VORN_EFI_SUCCESS;
    // A buffer passes only if it equals one of the listed images in length and in every byte; a
    // matching beginning is not enough.
    case simfw_shim_mode::trusted:
      for (const std::vector<uint8_t> &t : fw->options.shim_trusted)
        if (t.size() == size && memcmp(t.data(), buffer, size) == 0)
          return VORN_EFI_SUCCESS;
      return VORN_EFI_SECURITY_VIOLATION;
    // Every other mode refuses each buffer. With mode none the protocol is not installed at all.
    default:
      return VORN_EFI_SECURITY_VIOLATION;
  }
}

SIMFW_API vorn_efi_status_t handover_enter(vorn_efi_hosted_handover_t *self, void *entry,
                                           vorn_efi_handle_t image_handle,
                                           vorn_efi_system_table_t *system_table, void *params) {
  simfw *fw = simfw_current;
  simfw_check_boot_services(fw, "hand-over");
  simfw_handover h;
  h.entry = (uint64_t)(uintptr_t)entry;
  h.image_handle = (uint64_t)(uintptr_t)image_handle;
  h.system_table = (uint64_t)(uintptr_t)system_table;
  h.params = (uint64_t)(uintptr_t)params;
  // Taken from the firmware's own loaded-image record, not from the caller's arguments.
  h.image_base = (uint64_t)(uintptr_t)fw->loaded_image.image_base;
  // Stored before the callback runs, so simfw_handovers called from inside it already includes
  // this one.
  fw->handovers.push_back(h);
  if (fw->options.on_handover)
    fw->options.on_handover(h);
  return VORN_EFI_SUCCESS;
}

// Reads a little-endian value at any alignment: 78 56 34 12 gives 0x12345678. The casts come
// before the shifts because a byte would otherwise be promoted to signed int, which a shift by 24
// can overflow. The caller ensures that off + 4 lies within b.
uint32_t le32(const std::vector<uint8_t> &b, size_t off) {
  return (uint32_t)b[off] | (uint32_t)b[off + 1] << 8 | (uint32_t)b[off + 2] << 16 |
         (uint32_t)b[off + 3] << 24;
}

bool write_file(simfw *fw, const std::string &path, const std::vector<uint8_t> &data) {
  FILE *f = fopen(path.c_str(), "wb");
  bool ok = f && (data.empty() || fwrite(data.data(), 1, data.size(), f) == data.size());
  // Buffered data may reach the disk only on closing, so a failing fclose counts as a failed
  // write.
  if (f && fclose(f) != 0)
    ok = false;
  if (!ok)
    simfw_note(fw, "cannot write %s", path.c_str());
  return ok;
}

}  // namespace

bool simfw_osload_init(simfw *fw, std::string *error) {
  // With mode none, a loader that looks for the protocol does not find this one.
  if (fw->options.shim != simfw_shim_mode::none) {
    fw->shim_lock.verify = shim_verify;
    simfw_add_protocol(simfw_new_handle(fw, "shim lock"), kShimLockGuid, &fw->shim_lock);
  }
  fw->handover_proto.revision = VORN_EFI_HOSTED_HANDOVER_REVISION;
  fw->handover_proto.enter = handover_enter;
  simfw_add_protocol(simfw_new_handle(fw, "hand-over"), kHandoverGuid, &fw->handover_proto);
  if (fw->options.secure_boot) {
    const uint32_t volatile_attrs =
        VORN_EFI_VARIABLE_BOOTSERVICE_ACCESS | VORN_EFI_VARIABLE_RUNTIME_ACCESS;
    // SecureBoot 1 with SetupMode 0 is how firmware reports that secure boot is enforced. The
    // attributes leave out the non-volatile bit, as these describe the running firmware and are
    // set anew at each start.
    if (!simfw_set_variable(fw, kGlobalGuid, "SecureBoot", {1}, volatile_attrs, error) ||
        !simfw_set_variable(fw, kGlobalGuid, "SetupMode", {0}, volatile_attrs, error))
      return false;
  }
  return true;
}

std::vector<simfw_handover> simfw_handovers(void) {
  return simfw_current ? simfw_current->handovers : std::vector<simfw_handover>();
}

bool simfw_read_memory(simfw *fw, uint64_t address, uint64_t size, std::vector<uint8_t> *out) {
  // Tests the offset and then the room left after it, so neither a huge address nor a huge size
  // can wrap around. On failure out is left untouched.
  if (address < fw->mem_base || address - fw->mem_base > fw->mem_size ||
      size > fw->mem_size - (address - fw->mem_base))
    return false;
  // Simulated memory is mapped at its own address, so the number serves directly as a host
  // pointer.
  const uint8_t *p = (const uint8_t *)(uintptr_t)address;
  out->assign(p, p + size);
  return true;
}

void simfw_report_linux_handover(simfw *fw, const simfw_handover &h, const std::string &dump_dir) {
  std::vector<uint8_t> zp;
  if (!simfw_read_memory(fw, h.params, 4096, &zp)) {
    simfw_note(fw, "linux hand-over: entry 0x%llx, parameter block 0x%llx outside memory",
               (unsigned long long)h.entry, (unsigned long long)h.params);
    return;
  }
  // The Linux boot protocol splits these values, with the low 32 bits in the setup header and the
  // high 32 bits in separate fields: low 0x2000 and high 1 give 0x100002000.
  uint64_t cmd_addr = le32(zp, 0x228) | (uint64_t)le32(zp, 0x0c8) << 32;
  uint64_t rd_addr = le32(zp, 0x218) | (uint64_t)le32(zp, 0x0c0) << 32;
  uint64_t rd_size = le32(zp, 0x21c) | (uint64_t)le32(zp, 0x0c4) << 32;
  uint32_t cmdline_size = le32(zp, 0x238), init_size = le32(zp, 0x260);
  uint32_t handover_offset = le32(zp, 0x264);
  // The 64-bit hand-over entry lies 512 bytes past the stated offset from the kernel's start. With
  // entry 0x10200390 and offset 0x190 the kernel starts at 0x10200000.
  uint64_t kernel = h.entry - handover_offset - 512;

  // The command line ends at its terminator, within the kernel's capacity.
  std::vector<uint8_t> cmd;
  std::string cmdline = "(outside memory)";
  // Widened before adding the terminator's byte, so that a size of 0xffffffff does not become 0.
  uint64_t cmd_max = (uint64_t)cmdline_size + 1;
  // The read is cut at the end of memory. Otherwise a short command line near the top would be
  // rejected because its full capacity does not fit.
  uint64_t in_mem = cmd_addr >= fw->mem_base && cmd_addr < fw->mem_base + fw->mem_size
                        ? fw->mem_base + fw->mem_size - cmd_addr
                        : 0;
  if (in_mem && simfw_read_memory(fw, cmd_addr, cmd_max < in_mem ? cmd_max : in_mem, &cmd)) {
    size_t n = 0;
    while (n < cmd.size() && cmd[n])
      n++;
    cmdline.assign((const char *)cmd.data(), n);
    // The dumped file gets the text without its terminator or the bytes behind it.
    cmd.resize(n);
  }
  std::vector<uint8_t> initrd;
  bool have_initrd = rd_size && simfw_read_memory(fw, rd_addr, rd_size, &initrd);
  simfw_note(fw, "linux hand-over: entry 0x%llx, kernel 0x%llx, parameter block 0x%llx",
             (unsigned long long)h.entry, (unsigned long long)kernel,
             (unsigned long long)h.params);
  simfw_note(fw, "linux command line: %s", cmdline.c_str());
  if (have_initrd)
    simfw_note(fw, "linux initrd: 0x%llx, %llu bytes, crc32 0x%08x", (unsigned long long)rd_addr,
               (unsigned long long)rd_size, simfw_crc32(initrd.data(), initrd.size()));
  else
    simfw_note(fw, "linux initrd: none");
  if (dump_dir.empty())
    return;
  std::vector<uint8_t> kmem;
  // Covers init_size, the memory the kernel asks for while starting, which can exceed its file. If
  // that does not lie within memory, kernel.bin is written empty.
  if (!simfw_read_memory(fw, kernel, init_size, &kmem))
    kmem.clear();
  write_file(fw, dump_dir + "/zeropage.bin", zp);
  write_file(fw, dump_dir + "/cmdline.txt", cmd);
  write_file(fw, dump_dir + "/initrd.img", initrd);
  write_file(fw, dump_dir + "/kernel.bin", kmem);
}
