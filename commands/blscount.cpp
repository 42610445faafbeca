// SPDX-License-Identifier: GPL-3.0-or-later
// Boot counting of snippets: a snippet file named "NAME+LEFT.conf" or
// "NAME+LEFT-DONE.conf" (LEFT and DONE decimal) has LEFT tries left and DONE
// tries used. Its id is NAME, so that "default" and the one-shot entry keep
// naming it while the counter changes; a snippet with no tries left sorts
// after all others.
//
// Right before its kernel is loaded the entry runs "bls_count_down FILE",
// which renames the file to LEFT-1 / DONE+1. The loader's own filesystem
// drivers only read, so the rename goes through the firmware's file
// protocol on the partition's handle; the ESP and other FAT partitions have
// one. Where there is none the count stays and a message says so: a failed
// rename never stops the boot.
#include <vorn/command.h>
#include <vorn/cxx/cpp.h>
#include <vorn/cxx/storage.h>
#include <vorn/device.h>
#include <vorn/disk.h>
#include <vorn/efi/disk.h>
#include <vorn/efi/efi.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

extern "C" {
// Whether the file name (without directory and without ".conf") carries a
// counter; then *stem_len is the length of NAME and *left, *done the counts
// (done 0 when absent).
VORN_API int vorn_bls_count_parse(const char *name, vorn_size_t len, vorn_size_t *stem_len,
                                  uint32_t *left, uint32_t *done, int *has_done);
void vorn_bls_count_init(void);
void vorn_bls_count_fini(void);
}

namespace {

// A decimal number of at most 32 bits from s[*i..n); false without digits
// or when it is larger.
bool parse_count(const char *s, vorn_size_t n, vorn_size_t *i, uint32_t *out) {
  vorn_size_t start = *i;
  uint64_t v = 0;
  while (*i < n && vorn_isdigit(s[*i])) {
    v = v * 10 + (uint64_t)(s[*i] - '0');
    if (v > 0xffffffffULL)
      return false;
    (*i)++;
  }
  if (*i == start)
    return false;
  *out = (uint32_t)v;
  return true;
}

// Appends the decimal text of v to buf at *pos (room checked by the caller).
void put_count(char *buf, vorn_size_t *pos, uint32_t v) {
  char tmp[11];
  int n = 0;
  do {
    tmp[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n)
    buf[(*pos)++] = tmp[--n];
}

vorn_efi_guid_t simple_fs_guid = VORN_EFI_SIMPLE_FILE_SYSTEM_GUID;
vorn_efi_guid_t file_info_guid = VORN_EFI_FILE_INFO_GUID;

// A firmware file closed at the end of its scope.
class efi_file {
 public:
  efi_file() = default;
  efi_file(const efi_file &) = delete;
  efi_file &operator=(const efi_file &) = delete;
  ~efi_file() {
    if (f_)
      (void)vorn_efi_call(f_->close, f_);  // nothing is left to do when closing fails
  }
  vorn_efi_file_protocol_t **out() { return &f_; }
  vorn_efi_file_protocol_t *get() const { return f_; }

 private:
  vorn_efi_file_protocol_t *f_ = nullptr;
};

// The name as the firmware takes it: UCS-2, "/" as "\". Names outside ASCII
// are refused (kernel-install writes only ASCII names).
vorn_efi_char16_t *to_ucs2(const char *s) {
  vorn_size_t n = vorn_strlen(s);
  vorn_size_t count;
  if (!vorn::add_ok(n, (vorn_size_t)1, &count))
    return nullptr;
  auto *w = vorn::zalloc_array<vorn_efi_char16_t>(count);
  if (!w)
    return nullptr;
  for (vorn_size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)s[i];
    if (c >= 0x80 || c < 0x20) {
      vorn_free(w);
      vorn_set_error(VORN_ERR_BAD_FILENAME, N_("file name is not plain ASCII"));
      return nullptr;
    }
    w[i] = c == '/' ? '\\' : c;
  }
  return w;
}

// Renames the file at path (on the partition of disk) to the name newname in
// its own folder.
vorn_err_t firmware_rename(vorn_disk_t disk, const char *path, const char *newname) {
  vorn_efi_handle_t h = vorn_efidisk_get_device_handle(disk);
  auto *sfs = h ? (vorn_efi_simple_file_system_t *)vorn_efi_open_protocol(
                      h, &simple_fs_guid, VORN_EFI_OPEN_PROTOCOL_GET_PROTOCOL)
                : nullptr;
  if (!sfs)
    return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET,
                      N_("the partition offers no firmware file protocol"));
  vorn::heap_ptr<vorn_efi_char16_t> wpath(to_ucs2(path));
  vorn::heap_ptr<vorn_efi_char16_t> wname(to_ucs2(newname));
  if (!wpath || !wname)
    return vorn_errno;

  efi_file root, file;
  vorn_efi_status_t st = vorn_efi_call(sfs->open_volume, sfs, root.out());
  if (st != VORN_EFI_SUCCESS)
    return vorn_error(VORN_ERR_IO, N_("cannot open the volume (firmware status 0x%llx)"),
                      (unsigned long long)st);
  st = vorn_efi_call(root.get()->open, root.get(), file.out(), wpath.get(),
                     VORN_EFI_FILE_MODE_READ | VORN_EFI_FILE_MODE_WRITE, (uint64_t)0);
  if (st != VORN_EFI_SUCCESS)
    return vorn_error(VORN_ERR_IO, N_("cannot open the file (firmware status 0x%llx)"),
                      (unsigned long long)st);

  // The file's information with the new name in place of the old.
  vorn_efi_uintn_t size = 0;
  st = vorn_efi_call(file.get()->get_info, file.get(), &file_info_guid, &size, nullptr);
  if (st != VORN_EFI_BUFFER_TOO_SMALL || size < sizeof(vorn_efi_file_info_t) || size > 4096)
    return vorn_error(VORN_ERR_IO, N_("cannot read the file's information"));
  vorn::heap_ptr<vorn_efi_file_info_t> old((vorn_efi_file_info_t *)vorn_zalloc(size));
  if (!old)
    return vorn_errno;
  st = vorn_efi_call(file.get()->get_info, file.get(), &file_info_guid, &size, old.get());
  if (st != VORN_EFI_SUCCESS)
    return vorn_error(VORN_ERR_IO, N_("cannot read the file's information"));

  vorn_size_t nlen = vorn_strlen(newname), info_size;
  if (!vorn::mul_ok(nlen + 1, sizeof(vorn_efi_char16_t), &info_size) ||
      !vorn::add_ok(info_size, sizeof(vorn_efi_file_info_t), &info_size))
    return vorn_error(VORN_ERR_OUT_OF_RANGE, N_("file name too long"));
  vorn::heap_ptr<vorn_efi_file_info_t> info((vorn_efi_file_info_t *)vorn_zalloc(info_size));
  if (!info)
    return vorn_errno;
  vorn_memmove(info.get(), old.get(), sizeof(vorn_efi_file_info_t));
  info->size = info_size;
  vorn_memmove(info->file_name, wname.get(), (nlen + 1) * sizeof(vorn_efi_char16_t));
  st = vorn_efi_call(file.get()->set_info, file.get(), &file_info_guid,
                     (vorn_efi_uintn_t)info_size, info.get());
  if (st != VORN_EFI_SUCCESS)
    return vorn_error(VORN_ERR_IO, N_("the firmware refused the new name (status 0x%llx)"),
                      (unsigned long long)st);
  st = vorn_efi_call(file.get()->flush, file.get());
  if (st != VORN_EFI_SUCCESS)
    return vorn_error(VORN_ERR_IO, N_("cannot flush the renamed file (status 0x%llx)"),
                      (unsigned long long)st);
  return VORN_ERR_NONE;
}

// Lowers the counter of "(DEVICE)/PATH/NAME+LEFT[-DONE].conf".
vorn_err_t count_down(const char *arg) {
  if (arg[0] != '(')
    return vorn_error(VORN_ERR_BAD_FILENAME, N_("no device in `%s'"), arg);
  const char *close = vorn_strchr(arg, ')');
  if (!close)
    return vorn_error(VORN_ERR_BAD_FILENAME, N_("missing `%c' symbol"), ')');
  const char *path = close + 1;
  const char *slash = vorn_strrchr(path, '/');
  if (!slash)
    return vorn_error(VORN_ERR_BAD_FILENAME, N_("no folder in `%s'"), arg);
  const char *base = slash + 1;
  vorn_size_t blen = vorn_strlen(base), stem;
  uint32_t left, done;
  int has_done;
  if (blen < 5 || vorn_memcmp(base + blen - 5, ".conf", 5) != 0 ||
      !vorn_bls_count_parse(base, blen - 5, &stem, &left, &done, &has_done))
    return vorn_error(VORN_ERR_BAD_FILENAME, N_("`%s' has no boot counter"), arg);
  if (left == 0) {
    vorn_dprintf("blsentries", "%s: no tries left, the name stays\n", arg);
    return VORN_ERR_NONE;
  }
  // The new name: NAME+LEFT-1-DONE+1.conf (DONE stays at its largest value).
  vorn_size_t cap;
  if (!vorn::add_ok(stem, (vorn_size_t)(1 + 10 + 1 + 10 + 5 + 1), &cap))
    return vorn_error(VORN_ERR_OUT_OF_RANGE, N_("file name too long"));
  vorn::heap_ptr<char> name((char *)vorn_malloc(cap));
  if (!name)
    return vorn_errno;
  vorn_size_t pos = stem;
  vorn_memmove(name.get(), base, stem);
  name.get()[pos++] = '+';
  put_count(name.get(), &pos, left - 1);
  name.get()[pos++] = '-';
  put_count(name.get(), &pos, done == 0xffffffffU ? done : done + 1);
  vorn_memmove(name.get() + pos, ".conf", 6);

  vorn::heap_ptr<char> devname(vorn_strndup(arg + 1, (vorn_size_t)(close - arg - 1)));
  if (!devname)
    return vorn_errno;
  vorn::unique_device dev(vorn_device_open(devname.get()));
  if (!dev)
    return vorn_errno;
  if (!dev->disk)
    return vorn_error(VORN_ERR_BAD_DEVICE, N_("`%s' is not a disk"), devname.get());
  VORN_TRY(firmware_rename(dev->disk, path, name.get()));
  vorn_dprintf("blsentries", "%s renamed to %s\n", arg, name.get());
  return VORN_ERR_NONE;
}

// bls_count_down FILE: never fails the entry; a rename that cannot be done
// is reported and the boot goes on.
vorn_err_t cmd_count_down(vorn_command_t, int argc, char **argv) {
  if (argc != 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("one argument expected"));
  if (count_down(argv[0]) != VORN_ERR_NONE) {
    vorn_printf("boot counting: the tries left of %s are not lowered: %s\n", argv[0], vorn_errmsg);
    vorn_errno = VORN_ERR_NONE;
  }
  return VORN_ERR_NONE;
}

vorn_command_t cmd_count;

}  // namespace

int vorn_bls_count_parse(const char *name, vorn_size_t len, vorn_size_t *stem_len,
                         uint32_t *left, uint32_t *done, int *has_done) {
  vorn_size_t plus = len;
  for (vorn_size_t i = len; i-- > 0;)
    if (name[i] == '+') {
      plus = i;
      break;
    }
  // No "+", or nothing before it: no counter.
  if (plus == len || plus == 0)
    return 0;
  vorn_size_t i = plus + 1;
  uint32_t l = 0, d = 0;
  if (!parse_count(name, len, &i, &l))
    return 0;
  bool with_done = false;
  if (i < len && name[i] == '-') {
    i++;
    if (!parse_count(name, len, &i, &d))
      return 0;
    with_done = true;
  }
  if (i != len)
    return 0;
  *stem_len = plus;
  *left = l;
  *done = d;
  *has_done = with_done;
  return 1;
}

void vorn_bls_count_init(void) {
  cmd_count = vorn_register_command("bls_count_down", cmd_count_down, N_("FILE"),
                                    N_("Lower the tries left of a counted snippet."));
}

void vorn_bls_count_fini(void) { vorn_unregister_command(cmd_count); }
