// SPDX-License-Identifier: GPL-3.0-or-later
// vorn-editenv: makes, lists and changes the environment block file that the
// boot loader's load_env and save_env read and rewrite ("vornenv" in the
// prefix). It edits the block with the loader's own block code
// (lib/envblk.cpp, built for the host with the few kernel functions it needs
// below), so both sides agree on every byte. The block never grows: a change
// that does not fit fails and leaves the file as it was. The new contents go
// to a temporary file beside the old one, which replaces it only when complete.

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <vorn/envblk.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

// The kernel functions the block code calls, on the C library.
vorn_err_t vorn_errno;
char vorn_errmsg[VORN_MAX_ERRMSG];
extern "C" vorn_err_t(vorn_error)(vorn_err_t n, const char *, int, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(vorn_errmsg, sizeof(vorn_errmsg), fmt, ap);
  va_end(ap);
  vorn_errno = n;
  return n;
}
extern "C" void *vorn_malloc(vorn_size_t size) {
  void *p = malloc(size ? size : 1);
  if (!p)
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, "out of memory");
  return p;
}
extern "C" void vorn_free(void *p) { free(p); }
extern "C" void *vorn_memmove(void *d, const void *s, vorn_size_t n) { return memmove(d, s, n); }
extern "C" void *vorn_memset(void *d, int c, vorn_size_t n) { return memset(d, c, n); }
extern "C" int vorn_memcmp(const void *a, const void *b, vorn_size_t n) { return memcmp(a, b, n); }
extern "C" vorn_size_t vorn_strlen(const char *s) { return strlen(s); }

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;  // the file could not be read, changed or written
constexpr int exit_usage = 2;    // bad command or argument

// The conventional size of a new block: the signature, then "#" padding.
constexpr size_t new_block_size = 1024;
// Blocks are small; a file much larger than this is not one.
constexpr size_t max_block_size = 1 << 20;

const char *program = "vorn-editenv";

void usage(FILE *out) {
  fprintf(out,
          "Usage: %s FILE COMMAND [ARG]...\n"
          "Make, list or change an environment block file, the file that the boot\n"
          "loader's load_env reads and save_env rewrites in place (\"vornenv\" in the\n"
          "prefix folder, for example /boot/efi/EFI/korvel/vornenv).\n"
          "\n"
          "Commands:\n"
          "  create               make FILE as an empty %zu-byte block; an existing\n"
          "                       valid block is kept as it is\n"
          "  list                 print every variable as NAME=VALUE\n"
          "  set NAME=VALUE...    set variables (a value may hold any text)\n"
          "  unset NAME...        remove variables (absent ones are no error)\n"
          "\n"
          "Options:\n"
          "  -h, --help           show this help and exit\n"
          "\n"
          "The block keeps its size: a change that does not fit fails and leaves the\n"
          "file unchanged, because the boot loader can only rewrite the file's\n"
          "existing sectors. A changed file is written to a temporary name beside it\n"
          "and renamed over it when complete.\n"
          "\n"
          "Exit status: 0 on success, 1 when the file could not be read, changed or\n"
          "written, 2 on a usage error.\n",
          program, new_block_size);
}

int fail(const std::string &what) {
  fprintf(stderr, "%s: %s\n", program, what.c_str());
  return exit_failure;
}

int usage_error(const std::string &what) {
  fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, what.c_str(),
          program);
  return exit_usage;
}

// Names the loader's set command also refuses: they would break the line
// format or read back as another variable.
bool valid_name(const std::string &name) {
  return !name.empty() && name[0] != '#' && name.find_first_of("=\n") == std::string::npos;
}


// Reads FILE as a block; null with a message on standard error.
vorn_envblk *read_block(const char *path) {
  FILE *f = fopen(path, "rb");
  if (!f) {
    fail(std::string("cannot open ") + path + ": " + strerror(errno));
    return nullptr;
  }
  std::vector<char> data;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) {
    data.insert(data.end(), chunk, chunk + n);
    if (data.size() > max_block_size) {
      fclose(f);
      fail(std::string(path) + ": not an environment block (larger than 1 MiB)");
      return nullptr;
    }
  }
  bool read_error = ferror(f);
  fclose(f);
  if (read_error) {
    fail(std::string("cannot read ") + path);
    return nullptr;
  }
  char *buf = (char *)malloc(data.size() ? data.size() : 1);
  if (!buf) {
    fail("out of memory");
    return nullptr;
  }
  memcpy(buf, data.data(), data.size());
  vorn_envblk *b = vorn_envblk_open(buf, data.size());
  if (!b) {
    free(buf);
    fail(std::string(path) + ": invalid environment block");
  }
  return b;
}

// Writes size bytes to a temporary file beside path, flushes it to the disk
// and renames it over path; the old file stays untouched on any failure.
int write_file(const char *path, const char *buf, size_t size) {
  std::string tmp = std::string(path) + ".new-XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0)
    return fail(std::string("cannot write beside ") + path + ": " + strerror(errno));
  struct stat st;
  if (stat(path, &st) == 0)
    (void)fchmod(fd, st.st_mode & 07777);
  else
    (void)fchmod(fd, 0644);
  size_t done = 0;
  while (done < size) {
    ssize_t k = write(fd, buf + done, size - done);
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0) {
      int e = errno;
      close(fd);
      unlink(name.data());
      return fail(std::string("cannot write ") + name.data() + ": " + strerror(e));
    }
    done += (size_t)k;
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    int e = errno;
    unlink(name.data());
    return fail(std::string("cannot write ") + name.data() + ": " + strerror(e));
  }
  if (rename(name.data(), path) != 0) {
    int e = errno;
    unlink(name.data());
    return fail(std::string("cannot replace ") + path + ": " + strerror(e));
  }
  return exit_ok;
}

int cmd_create(const char *path) {
  if (access(path, F_OK) == 0) {
    vorn_envblk *b = read_block(path);
    if (!b)
      return fail(std::string(path) + " exists and is not an environment block; not replaced");
    vorn_envblk_close(b);
    return exit_ok;
  }
  std::string block(VORN_ENVBLK_SIGNATURE);
  block.resize(new_block_size, '#');
  return write_file(path, block.data(), block.size());
}

int print_variable(const char *name, const char *value, void *) {
  printf("%s=%s\n", name, value);
  return 0;
}

int cmd_list(const char *path) {
  vorn_envblk *b = read_block(path);
  if (!b)
    return exit_failure;
  vorn_envblk_iterate(b, nullptr, print_variable);
  vorn_envblk_close(b);
  return fflush(stdout) == 0 ? exit_ok : fail("cannot write to standard output");
}

int cmd_change(const char *path, bool set, int argc, char **argv) {
  if (argc == 0)
    return usage_error(set ? "set needs NAME=VALUE" : "unset needs NAME");
  // Every argument is checked before anything changes.
  for (int i = 0; i < argc; i++) {
    std::string arg = argv[i];
    std::string name = set ? arg.substr(0, arg.find('=')) : arg;
    if (set && arg.find('=') == std::string::npos)
      return usage_error("'" + arg + "' is not NAME=VALUE");
    if (!valid_name(name))
      return usage_error("invalid variable name '" + name + "'");
  }
  vorn_envblk *b = read_block(path);
  if (!b)
    return exit_failure;
  for (int i = 0; i < argc; i++) {
    std::string arg = argv[i];
    if (!set) {
      vorn_envblk_delete(b, arg.c_str());
      continue;
    }
    size_t eq = arg.find('=');
    std::string name = arg.substr(0, eq), value = arg.substr(eq + 1);
    if (!vorn_envblk_set(b, name.c_str(), value.c_str())) {
      vorn_envblk_close(b);
      return fail(std::string(path) + ": environment block too small for " + name +
                  " (the block never grows); nothing changed");
    }
  }
  int status = write_file(path, b->buf, b->size);
  vorn_envblk_close(b);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      usage(stdout);
      return exit_ok;
    }
  if (argc < 3)
    return usage_error(argc < 2 ? "missing FILE" : "missing COMMAND");
  const char *path = argv[1];
  std::string cmd = argv[2];
  if (cmd == "create" || cmd == "list") {
    if (argc != 3)
      return usage_error(cmd + " takes no arguments");
    return cmd == "create" ? cmd_create(path) : cmd_list(path);
  }
  if (cmd == "set" || cmd == "unset")
    return cmd_change(path, cmd == "set", argc - 3, argv + 3);
  return usage_error("unknown command '" + cmd + "'");
}
