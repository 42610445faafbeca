// SPDX-License-Identifier: GPL-3.0-or-later
// chainloader: starts another EFI application (a boot manager, a unified
// kernel image, a firmware shell, a memory tester) through the firmware's
// LoadImage and StartImage, with the device path of the file on its partition
// and the given arguments as its load options. fwsetup: restarts into the
// firmware's setup screen through the OsIndications variable.

#include <vorn/command.h>
#include <vorn/cxx/cpp.h>
#include <vorn/cxx/storage.h>
#include <vorn/device.h>
#include <vorn/dl.h>
#include <vorn/efi/disk.h>
#include <vorn/efi/efi.h>
#include <vorn/file.h>
#include <vorn/kernel.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/loader.h>
#include <vorn/module.h>

namespace {

// The purpose of the image's open for the verifiers: an EFI application that
// is about to run, checked like a kernel.
constexpr vorn_file_type_t FILE_TYPE_EFI_IMAGE = 9;
// The firmware's own limit on what LoadImage takes is its memory; this bound
// keeps a damaged size field from asking the heap for terabytes.
constexpr vorn_off_t MAX_IMAGE_SIZE = (vorn_off_t)1 << 32;

// OsIndications and OsIndicationsSupported bit: boot into the setup screen.
constexpr uint64_t OS_INDICATIONS_BOOT_TO_FW_UI = 1;

// The image loaded and not yet started, and the load options it points at
// (firmware keeps only the pointer, so they live until the image is gone).
struct chain_state {
  vorn_efi_handle_t image;
  uint16_t *options;
};

chain_state cur;
vorn_dl_t my_mod;
vorn_command_t cmd_chain_reg, cmd_fwsetup_reg;

// Decodes one UTF-8 sequence at *p (advancing it); U+FFFD for a malformed one.
uint32_t next_code_point(const unsigned char **p) {
  const unsigned char *s = *p;
  uint32_t c = *s++;
  int extra = 0;
  uint32_t min = 0;
  if (c >= 0xf0 && c < 0xf8) {
    extra = 3;
    c &= 0x07;
    min = 0x10000;
  } else if (c >= 0xe0) {
    extra = c < 0xf0 ? 2 : -1;
    c &= 0x0f;
    min = 0x800;
  } else if (c >= 0xc0) {
    extra = 1;
    c &= 0x1f;
    min = 0x80;
  } else if (c >= 0x80) {
    extra = -1;
  }
  if (extra < 0) {
    *p = s;
    return 0xfffd;
  }
  for (int i = 0; i < extra; i++) {
    if ((*s & 0xc0) != 0x80) {
      *p = s;
      return 0xfffd;
    }
    c = c << 6 | (*s++ & 0x3f);
  }
  *p = s;
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c < 0xe000))
    return 0xfffd;
  return c;
}

// The arguments joined by single spaces as NUL-terminated UTF-16 (heap), and
// its size in bytes with the terminator; null with an error when out of memory.
uint16_t *join_ucs2(int argc, char **argv, uint32_t *size_out) {
  vorn_size_t units = 1;
  for (int i = 0; i < argc; i++) {
    // At most one unit per byte (a 4-byte sequence makes a surrogate pair),
    // and one for the separator or the terminator.
    vorn_size_t len = vorn_strlen(argv[i]);
    if (!vorn::add_ok(units, len + 1, &units)) {
      vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
      return nullptr;
    }
  }
  if (units > 0x7fffffff / 2) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("load options too long"));
    return nullptr;
  }
  uint16_t *buf = vorn::zalloc_array<uint16_t>(units);
  if (!buf)
    return nullptr;
  uint16_t *out = buf;
  for (int i = 0; i < argc; i++) {
    if (i > 0)
      *out++ = ' ';
    const unsigned char *s = (const unsigned char *)argv[i];
    while (*s) {
      uint32_t c = next_code_point(&s);
      if (c >= 0x10000) {
        c -= 0x10000;
        *out++ = (uint16_t)(0xd800 + (c >> 10));
        *out++ = (uint16_t)(0xdc00 + (c & 0x3ff));
      } else {
        *out++ = (uint16_t)c;
      }
    }
  }
  *out++ = 0;
  *size_out = (uint32_t)((vorn_size_t)(out - buf) * 2);
  return buf;
}

// A media file-path node for path ("/EFI/x.efi" written "\EFI\x.efi"),
// appended to the device path of dev (or alone when dev is null), with the
// end node: a heap copy, or null with an error.
vorn_efi_device_path_t *file_device_path(const vorn_efi_device_path_t *dev, const char *path) {
  vorn_size_t dev_len = 0;
  if (dev) {
    const vorn_efi_device_path_t *p = dev;
    // A bound on the nodes, so that a damaged path cannot loop.
    for (unsigned n = 0; n < 256; n++) {
      uint16_t len = (uint16_t)(p->length[0] | p->length[1] << 8);
      if (len < 4) {
        dev_len = 0;
        break;
      }
      if (VORN_EFI_DEVICE_PATH_TYPE(p) == VORN_EFI_END_DEVICE_PATH_TYPE)
        break;
      dev_len += len;
      p = (const vorn_efi_device_path_t *)((const uint8_t *)p + len);
    }
  }
  vorn_size_t chars = 0;
  for (const unsigned char *s = (const unsigned char *)path; *s;) {
    chars += next_code_point(&s) >= 0x10000 ? 2 : 1;
  }
  vorn_size_t node_len = 4 + (chars + 1) * 2;
  if (node_len > 0xffff) {
    vorn_set_error(VORN_ERR_BAD_FILENAME, N_("file name too long for a device path"));
    return nullptr;
  }
  uint8_t *buf = (uint8_t *)vorn_zalloc(dev_len + node_len + 4);
  if (!buf)
    return nullptr;
  if (dev_len)
    memcpy(buf, dev, dev_len);
  uint8_t *node = buf + dev_len;
  node[0] = VORN_EFI_MEDIA_DEVICE_PATH_TYPE;
  node[1] = VORN_EFI_FILE_PATH_DEVICE_PATH_SUBTYPE;
  node[2] = (uint8_t)node_len;
  node[3] = (uint8_t)(node_len >> 8);
  uint8_t *out = node + 4;
  for (const unsigned char *s = (const unsigned char *)path; *s;) {
    uint32_t c = next_code_point(&s);
    if (c == '/')
      c = '\\';
    uint16_t u[2] = {(uint16_t)c, 0};
    int n = 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      u[0] = (uint16_t)(0xd800 + (c >> 10));
      u[1] = (uint16_t)(0xdc00 + (c & 0x3ff));
      n = 2;
    }
    for (int i = 0; i < n; i++) {
      *out++ = (uint8_t)u[i];
      *out++ = (uint8_t)(u[i] >> 8);
    }
  }
  out += 2;  // the terminating NUL, already zero
  out[0] = VORN_EFI_END_DEVICE_PATH_TYPE;
  out[1] = VORN_EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE;
  out[2] = 4;
  out[3] = 0;
  return (vorn_efi_device_path_t *)buf;
}

// The device path the image is loaded from: the partition (or disk) the file
// lies on as the firmware names it, followed by the file's path. A file that
// is not on a firmware disk (a network or memory device) gets the file path
// alone.
vorn_efi_device_path_t *image_device_path(const char *name) {
  vorn::heap_ptr<char> devname;
  const char *path = name;
  if (name[0] == '(') {
    const char *close = vorn_strchr(name, ')');
    if (!close) {
      vorn_set_error(VORN_ERR_BAD_FILENAME, N_("missing `%c' symbol"), ')');
      return nullptr;
    }
    devname.reset(vorn_strndup(name + 1, (vorn_size_t)(close - name - 1)));
    if (!devname)
      return nullptr;
    path = close + 1;
  }
  vorn_efi_device_path_t *dev = nullptr;
  {
    vorn::error_guard keep;  // a device without a firmware path is no error
    vorn::unique_device device(vorn_device_open(devname.get()));
    if (device && device->disk) {
      vorn_efi_handle_t h = vorn_efidisk_get_device_handle(device->disk);
      if (h)
        dev = vorn_efi_get_device_path(h);
    }
  }
  return file_device_path(dev, path);
}

// Asks the shim loader's lock protocol about the image: 1 verified, 0 no
// shim (the firmware's own LoadImage checks the image under secure boot),
// -1 refused.
int shim_verify(void *data, uint32_t size) {
  vorn_efi_guid_t guid = VORN_EFI_SHIM_LOCK_GUID;
  auto *shim_lock = (vorn_efi_shim_lock_protocol_t *)vorn_efi_locate_protocol(&guid, nullptr);
  vorn_dprintf("secureboot", "shim_lock: %p\n", shim_lock);
  if (!shim_lock)
    return 0;
  vorn_efi_status_t status = shim_lock->verify(data, size);
  vorn_dprintf("secureboot", "shim_lock->verify(): %ld\n", (long)status);
  return status == VORN_EFI_SUCCESS ? 1 : -1;
}

void unload_image(vorn_efi_handle_t image) {
  if (image)
    (void)vorn_efi_call(vorn_efi_bs()->unload_image, image);  // nothing to do if it fails
}

// The release routine: drops an image that was loaded and not started.
vorn_err_t chain_unload(void) {
  unload_image(cur.image);
  cur.image = nullptr;
  vorn_free(cur.options);
  cur.options = nullptr;
  if (my_mod)
    vorn_dl_unref(my_mod);
  return VORN_ERR_NONE;
}

// The boot routine: runs the image. An application that returns has been
// unloaded by the firmware, so the handle is forgotten; another boot needs
// another chainloader command.
vorn_err_t chain_boot(void) {
  if (!cur.image)
    return vorn_error(VORN_ERR_BAD_OS, N_("the chainloaded image has already run; load it again"));
  vorn_efi_handle_t image = cur.image;
  cur.image = nullptr;
  vorn_efi_uintn_t exit_size = 0;
  vorn_efi_char16_t *exit_data = nullptr;
  vorn_efi_status_t status =
      vorn_efi_call(vorn_efi_bs()->start_image, image, &exit_size, &exit_data);
  if (exit_data)
    (void)vorn_efi_call(vorn_efi_bs()->free_pool, exit_data);  // the firmware's pool
  if (status != VORN_EFI_SUCCESS)
    return vorn_error(VORN_ERR_BAD_OS, N_("the chainloaded image ended with status 0x%lx"),
                      (unsigned long)status);
  return VORN_ERR_NONE;
}

vorn_err_t load_image(int argc, char **argv, chain_state *s) {
  const char *name = argv[0];
  vorn::unique_file file(vorn_file_open(name, FILE_TYPE_EFI_IMAGE | VORN_FILE_TYPE_NO_DECOMPRESS));
  if (!file)
    return vorn_errno ? vorn_errno
                      : vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("file `%s' not found"), name);
  vorn_off_t fsize = vorn_file_size(file.get());
  if (fsize == 0 || fsize >= MAX_IMAGE_SIZE)
    return vorn_error(VORN_ERR_BAD_OS, N_("%s is not an EFI application of a usable size"), name);
  vorn_size_t size = (vorn_size_t)fsize;
  vorn::heap_ptr<uint8_t> buf((uint8_t *)vorn_malloc(size));
  if (!buf)
    return vorn_errno;
  vorn_size_t done = 0;
  while (done < size) {
    vorn_ssize_t n = vorn_file_read(file.get(), buf.get() + done, size - done);
    if (n < 0)
      return vorn_errno;
    if (n == 0)
      return vorn_error(VORN_ERR_FILE_READ_ERROR, N_("premature end of file %s"), name);
    done += (vorn_size_t)n;
  }
  // Only PE images go to the firmware: anything else is refused here with a
  // clear message instead of whatever status the firmware chooses.
  if (size < 0x40 || buf[0] != 'M' || buf[1] != 'Z')
    return vorn_error(VORN_ERR_BAD_OS, N_("%s is not an EFI application"), name);

  if (shim_verify(buf.get(), (uint32_t)size) < 0)
    return vorn_error(VORN_ERR_INVALID_COMMAND, N_("%s has invalid signature"), name);

  vorn::heap_ptr<vorn_efi_device_path_t> dp(image_device_path(name));
  if (!dp)
    return vorn_errno;
  vorn_efi_handle_t image = nullptr;
  vorn_efi_status_t status = vorn_efi_call(vorn_efi_bs()->load_image, (vorn_efi_boolean_t)0,
                                           vorn_efi_image_handle, dp.get(), buf.get(),
                                           (vorn_efi_uintn_t)size, &image);
  if (status == VORN_EFI_SECURITY_VIOLATION || status == VORN_EFI_ACCESS_DENIED) {
    // Loaded but not allowed to run: the firmware's secure boot refused it.
    unload_image(image);
    return vorn_error(VORN_ERR_INVALID_COMMAND, N_("%s has invalid signature"), name);
  }
  if (status != VORN_EFI_SUCCESS || !image)
    return vorn_error(VORN_ERR_BAD_OS, N_("cannot load image %s (status 0x%lx)"), name,
                      (unsigned long)status);
  s->image = image;

  if (argc > 1) {
    vorn_efi_loaded_image_t *li = vorn_efi_get_loaded_image(image);
    if (!li)
      return vorn_error(VORN_ERR_BAD_OS, N_("no loaded image protocol on %s"), name);
    uint32_t opt_size = 0;
    s->options = join_ucs2(argc - 1, argv + 1, &opt_size);
    if (!s->options)
      return vorn_errno;
    li->load_options = s->options;
    li->load_options_size = opt_size;
  }
  return VORN_ERR_NONE;
}

vorn_err_t cmd_chainloader(vorn_command_t, int argc, char **argv) {
  if (argc == 0)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("filename expected"));
  // What was loaded before goes first: its image and memory are not needed
  // once another system is asked for, also when this load fails.
  vorn_loader_unset();
  if (my_mod)
    vorn_dl_ref(my_mod);
  chain_state ns = {};
  vorn_err_t err = load_image(argc, argv, &ns);
  if (err != VORN_ERR_NONE) {
    unload_image(ns.image);
    vorn_free(ns.options);
    if (my_mod)
      vorn_dl_unref(my_mod);
    return err;
  }
  cur = ns;
  vorn_loader_set(chain_boot, chain_unload, 0);
  return VORN_ERR_NONE;
}

// An 8-byte global variable as a number; false when it is absent or of
// another size.
bool get_u64(const char *name, uint64_t *out) {
  vorn_efi_guid_t global = VORN_EFI_GLOBAL_VARIABLE_GUID;
  vorn_size_t size = 0;
  vorn::heap_ptr<uint8_t> data((uint8_t *)vorn_efi_get_variable(name, &global, &size));
  if (!data || size != 8)
    return false;
  *out = ((const vorn::le64 *)data.get())->get();
  return true;
}

bool fw_ui_supported(void) {
  uint64_t supported = 0;
  return get_u64("OsIndicationsSupported", &supported) &&
         (supported & OS_INDICATIONS_BOOT_TO_FW_UI);
}

// fwsetup [--is-supported]: sets the firmware-setup bit of OsIndications and
// restarts, where the firmware says it honours the bit.
vorn_err_t cmd_fwsetup(vorn_command_t, int argc, char **argv) {
  if (argc == 1 && vorn_strcmp(argv[0], "--is-supported") == 0)
    return fw_ui_supported() ? VORN_ERR_NONE : vorn_error(VORN_ERR_TEST_FAILURE, N_("false"));
  if (argc != 0)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unexpected argument `%s'"), argv[0]);
  if (!fw_ui_supported())
    return vorn_error(VORN_ERR_INVALID_COMMAND,
                      N_("the firmware does not support rebooting into its setup"));
  uint64_t ind = 0;
  (void)get_u64("OsIndications", &ind);  // absent: no other indication is pending
  ind |= OS_INDICATIONS_BOOT_TO_FW_UI;
  vorn::le64 value;
  value.set(ind);
  vorn_efi_guid_t global = VORN_EFI_GLOBAL_VARIABLE_GUID;
  VORN_TRY(vorn_efi_set_variable("OsIndications", &global, &value, sizeof value));
  vorn_reboot();
}

}  // namespace

VORN_MOD_INIT(chainloader) {
  my_mod = mod;
  cmd_chain_reg = vorn_register_command("chainloader", cmd_chainloader, N_("FILE [ARGS...]"),
                                        N_("Load another EFI application."));
  cmd_fwsetup_reg = vorn_register_command("fwsetup", cmd_fwsetup, N_("[--is-supported]"),
                                          N_("Reboot into the firmware setup menu."));
}

VORN_MOD_FINI(chainloader) {
  if (cmd_chain_reg)
    vorn_unregister_command(cmd_chain_reg);
  if (cmd_fwsetup_reg)
    vorn_unregister_command(cmd_fwsetup_reg);
  cmd_chain_reg = cmd_fwsetup_reg = nullptr;
  my_mod = nullptr;
}
