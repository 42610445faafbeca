// SPDX-License-Identifier: GPL-3.0-or-later
// hostio: commands that talk to the program running the boot loader on the
// simulated firmware, through its host-I/O protocol. vorn-fstest embeds this
// module with the one configuration line "hostrun": the request comes from the
// host as words, so paths reach the command without passing the script parser,
// and file bytes leave through the host channel, not the console.
//
//   hostrun [COMMAND ARGS...]  runs COMMAND (default: the host's request),
//                              reports its status and message, and ends the run
//   hostdump [-d] FILE         streams the file's stored bytes to the host
//                              (with -d: through the decompressing filters)
//   hostls [PATH]              lists a directory (or the devices) to the host,
//                              one name a line, "/" after directories

#include <vorn/command.h>
#include <vorn/cxx/cpp.h>
#include <vorn/device.h>
#include <vorn/efi/api.h>
#include <vorn/efi/efi.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/cxx/storage.h>

namespace {

// Bytes asked of the file per read: large, so that the filesystem driver can
// read whole extents in few disk requests, as when loading a kernel.
const vorn_size_t kChunk = 1024 * 1024;
const vorn_efi_uintn_t kMaxRequestWords = 256;
const vorn_efi_uintn_t kMaxWordSize = 64 * 1024;

vorn_efi_host_io_t *host_io(void) {
  vorn_efi_guid_t guid = VORN_EFI_HOST_IO_GUID;
  auto *io = (vorn_efi_host_io_t *)vorn_efi_locate_protocol(&guid, nullptr);
  if (!io)
    vorn_set_error(VORN_ERR_IO, N_("no host channel (not running on the hosted firmware)"));
  return io;
}

vorn_err_t host_write(vorn_efi_host_io_t *io, const void *data, vorn_size_t size) {
  if (vorn_efi_call(io->write, io, data, size) != VORN_EFI_SUCCESS)
    return vorn_error(VORN_ERR_WRITE_ERROR, N_("the host refused the data"));
  return VORN_ERR_NONE;
}

// The host's request as an argument vector in one heap block per word.
struct request {
  char **words = nullptr;
  vorn_efi_uintn_t count = 0;
  ~request() {
    for (vorn_efi_uintn_t i = 0; words && i < count; i++)
      vorn_free(words[i]);
    vorn_free(words);
  }
};

vorn_err_t fetch_request(vorn_efi_host_io_t *io, request *req) {
  vorn_efi_uintn_t count = 0;
  if (vorn_efi_call(io->get_request, io, &count) != VORN_EFI_SUCCESS || count == 0)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("the host made no request"));
  if (count > kMaxRequestWords)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("the host's request is too long"));
  req->words = vorn::zalloc_array<char *>(count + 1);
  if (!req->words)
    return vorn_errno;
  req->count = count;
  for (vorn_efi_uintn_t i = 0; i < count; i++) {
    vorn_efi_uintn_t size = 0;
    if (vorn_efi_call(io->get_word, io, i, nullptr, &size) != VORN_EFI_BUFFER_TOO_SMALL ||
        size == 0 || size > kMaxWordSize)
      return vorn_error(VORN_ERR_IO, N_("cannot read word %u of the host's request"),
                        (unsigned)i);
    char *w = (char *)vorn_malloc(size);
    if (!w)
      return vorn_errno;
    req->words[i] = w;
    if (vorn_efi_call(io->get_word, io, i, w, &size) != VORN_EFI_SUCCESS)
      return vorn_error(VORN_ERR_IO, N_("cannot read word %u of the host's request"),
                        (unsigned)i);
    w[size - 1] = '\0';
  }
  return VORN_ERR_NONE;
}

vorn_err_t cmd_hostrun(vorn_command_t, int argc, char **argv) {
  vorn_efi_host_io_t *io = host_io();
  if (!io)
    return vorn_errno;
  request req;
  vorn_err_t err = VORN_ERR_NONE;
  if (argc == 0) {
    err = fetch_request(io, &req);
    argc = (int)req.count;
    argv = req.words;
  }
  if (err == VORN_ERR_NONE) {
    vorn_command_t cmd = vorn_command_find(argv[0]);
    if (!cmd) {
      err = vorn_error(VORN_ERR_UNKNOWN_COMMAND, N_("can't find command `%s'"), argv[0]);
    } else {
      vorn_efi_call(io->begin, io);
      vorn_errno = VORN_ERR_NONE;
      err = cmd->func(cmd, argc - 1, argv + 1);
      if (err == VORN_ERR_NONE)
        err = vorn_errno;
    }
  }
  // The host ends the run here; the call returns only when nobody waits for it.
  vorn_efi_call(io->finish, io, (int64_t)err, err ? vorn_errmsg : "");
  return err;
}

vorn_err_t cmd_hostdump(vorn_command_t, int argc, char **argv) {
  vorn_file_type_t type = VORN_FILE_TYPE_CAT | VORN_FILE_TYPE_NO_DECOMPRESS;
  if (argc == 2 && vorn_strcmp(argv[0], "-d") == 0) {
    type = VORN_FILE_TYPE_CAT;
    argc--;
    argv++;
  }
  if (argc != 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("one argument expected"));
  vorn_efi_host_io_t *io = host_io();
  if (!io)
    return vorn_errno;
  // The stored bytes, as the boot loader reads them: no decompression unless asked.
  vorn::unique_file file(vorn_file_open(argv[0], type));
  if (!file)
    return vorn_errno;
  vorn::heap_ptr<char> buf((char *)vorn_malloc(kChunk));
  if (!buf)
    return vorn_errno;
  vorn_off_t total = 0;
  for (;;) {
    vorn_ssize_t n = vorn_file_read(file.get(), buf.get(), kChunk);
    if (n < 0)
      return vorn_errno ? vorn_errno
                        : vorn_error(VORN_ERR_FILE_READ_ERROR, N_("cannot read `%s'"), argv[0]);
    if (n == 0)
      break;
    VORN_TRY(host_write(io, buf.get(), (vorn_size_t)n));
    total += (vorn_off_t)n;
  }
  vorn_off_t size = vorn_file_size(file.get());
  if (size != (vorn_off_t)-1 && total != size)
    return vorn_error(VORN_ERR_FILE_READ_ERROR, N_("premature end of file %s"), argv[0]);
  return VORN_ERR_NONE;
}

struct listing {
  vorn_efi_host_io_t *io;
  vorn_err_t err;
};

int put_line(listing *l, const char *name, const char *suffix) {
  char *line = vorn_xasprintf("%s%s\n", name, suffix);
  if (!line) {
    l->err = vorn_errno;
    return 1;
  }
  l->err = host_write(l->io, line, vorn_strlen(line));
  vorn_free(line);
  return l->err != VORN_ERR_NONE;
}

int list_device(const char *name, void *data) { return put_line((listing *)data, name, ""); }

int list_entry(const char *name, const struct vorn_dirhook_info *info, void *data) {
  return put_line((listing *)data, name, info->dir ? "/" : "");
}

vorn_err_t cmd_hostls(vorn_command_t, int argc, char **argv) {
  if (argc > 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("at most one argument expected"));
  listing l = {host_io(), VORN_ERR_NONE};
  if (!l.io)
    return vorn_errno;
  if (argc == 0) {
    vorn_device_iterate(list_device, &l);
    return l.err;
  }
  // "(DEVICE)PATH", or a path on the default device.
  const char *arg = argv[0];
  const char *path = arg;
  vorn::heap_ptr<char> devname;
  if (arg[0] == '(') {
    const char *close = vorn_strchr(arg, ')');
    if (!close)
      return vorn_error(VORN_ERR_BAD_FILENAME, N_("missing `%c' symbol"), ')');
    devname.reset(vorn_file_get_device_name(arg));
    if (!devname)
      return vorn_errno;
    path = close + 1;
  }
  if (!*path)
    path = "/";
  vorn::unique_device dev(vorn_device_open(devname.get()));
  if (!dev)
    return vorn_errno;
  vorn_fs_t fs = vorn_fs_probe(dev.get());
  if (!fs)
    return vorn_errno;
  vorn_err_t err = fs->fs_dir(dev.get(), path, list_entry, &l);
  return err ? err : l.err;
}

vorn_command_t cmd_run, cmd_dump, cmd_ls;

}  // namespace

VORN_MOD_INIT(hostio) {
  cmd_run = vorn_register_command("hostrun", cmd_hostrun, N_("[COMMAND ARGS...]"),
                                  N_("Run a command for the host program and report to it."));
  cmd_dump = vorn_register_command("hostdump", cmd_hostdump, N_("[-d] FILE"),
                                   N_("Send a file's bytes to the host program."));
  cmd_ls = vorn_register_command("hostls", cmd_hostls, N_("[PATH]"),
                                 N_("List a directory or the devices to the host program."));
}

VORN_MOD_FINI(hostio) {
  vorn_unregister_command(cmd_run);
  vorn_unregister_command(cmd_dump);
  vorn_unregister_command(cmd_ls);
}
