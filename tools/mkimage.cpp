// SPDX-License-Identifier: GPL-3.0-or-later
// vorn-mkimage: makes the bootable EFI application: the firmware kernel turned
// into PE32+, with the modules (in dependency order), an optional start-up
// configuration, public keys and the prefix embedded in its "mods" section.

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tools/peimage.h"

#ifndef VORN_VERSION
// Fallback for a build that doesn't define the macro; it is the text that -V prints.
#define VORN_VERSION "unknown"
#endif

namespace {

const char *program = "vorn-mkimage";

// EXIT_USAGE is set only through usage_error; failures after the command line is accepted go
// through error and give EXIT_ERROR.
enum exit_code { EXIT_OK = 0, EXIT_ERROR = 1, EXIT_USAGE = 2 };

void usage(FILE *out) {
  fprintf(out,
          "Usage: %s -o FILE [OPTION]... [MODULE]...\n"
          "Make a bootable vorn image for x86-64 UEFI: the kernel with the MODULEs\n"
          "embedded, each after the modules it needs, then the configuration script,\n"
          "the public keys and the prefix.\n"
          "\n"
          "  -o, --output=FILE      write the image to FILE (required)\n"
          "  -p, --prefix=DIR       configuration directory looked up at start-up\n"
          "                         (default \"%s\"; \"(DEVICE)DIR\" names a device too)\n"
          "  -c, --config=FILE      embed FILE as a script run before normal mode\n"
          "  -k, --pubkey=FILE      embed the OpenPGP public key in FILE (may be repeated)\n"
          "  -d, --directory=DIR    take kernel.exec and the NAME.mod files from DIR\n"
          "  -v, --verbose          list what is embedded, in image order\n"
          "  -h, --help             show this help and exit\n"
          "  -V, --version          show the version and exit\n"
          "\n"
          "Without MODULE names every module listed in DIR/modules.lst is embedded,\n"
          "in that order, with the dependencies each one names pulled in before it.\n"
          "Without -d, DIR is the first of these that exists:\n"
          "  DIR_OF_THIS_PROGRAM/%s              (the build tree)\n"
          "  DIR_OF_THIS_PROGRAM/../lib/vorn/%s  (an installation)\n"
          "\n"
          "Exit status: 0 on success, 1 on an error, 2 on a usage error.\n",
          program, vorn_pe::DEFAULT_PREFIX, vorn_pe::PLATFORM, vorn_pe::PLATFORM);
}

// The fmt string must hold exactly one %s, which takes arg. It ends the process through exit, so
// callers need no break or return after it, and the destructors of run's locals don't run.
[[noreturn]] void usage_error(const char *fmt, const char *arg) {
  fprintf(stderr, "%s: ", program);
  fprintf(stderr, fmt, arg);
  fprintf(stderr, "\nTry `%s --help' for more information.\n", program);
  exit(EXIT_USAGE);
}

// Returns the exit status as well as printing, so run can report and stop in one statement: return
// error(...).
int error(const std::string &msg) {
  fprintf(stderr, "%s: %s\n", program, msg.c_str());
  return EXIT_ERROR;
}

// stat follows symbolic links, so a link to a directory counts. Any stat failure, such as a
// missing path, gives false.
bool is_dir(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The module directory next to this program: the build tree keeps the tool
// beside x86_64-efi/, an installation keeps the modules in lib/vorn/.
std::string default_module_dir() {
  char self[PATH_MAX];
  // readlink adds no terminating zero, so one byte of the buffer is kept back for the one stored
  // below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0)
    return "";
  self[n] = 0;
  std::string dir(self);
  // Cuts the last slash and the program name: /opt/b/tool becomes /opt/b. For /tool the result is
  // empty, and the candidates below still start with a slash.
  dir.erase(dir.find_last_of('/') == std::string::npos ? 0 : dir.find_last_of('/'));
  for (const std::string &c : {dir + "/" + vorn_pe::PLATFORM,
                               dir + "/../lib/vorn/" + vorn_pe::PLATFORM})
    if (is_dir(c))
      return c;
  return "";
}

// Writes through a temporary file in the same directory, so that a failed run
// never leaves a partial image under the requested name.
bool write_file(const std::string &path, const std::vector<uint8_t> &bytes, std::string *err) {
  // The temporary name extends the target path so that both lie in one directory; rename can't
  // move a file across file systems.
  std::string tmp = path + ".XXXXXX";
  // mkstemp overwrites the X characters in place, so it needs a writable, zero-terminated copy;
  // the result is the name used by unlink and rename.
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back(0);
  int fd = mkstemp(name.data());
  if (fd < 0) {
    *err = path + ": " + strerror(errno);
    return false;
  }
  // The mask can only be read by setting it, so it is cleared and put back at once. This is
  // process-wide state.
  mode_t mask = umask(0);
  umask(mask);
  // mkstemp creates the file with mode 0600. This gives it the mode of an ordinarily created file:
  // with mask 022, 0666 becomes 0644.
  fchmod(fd, 0666 & ~mask);
  size_t done = 0;
  // write may accept fewer bytes than asked. With 10000 bytes and a first write of 4096, the next
  // pass starts at offset 4096 with 5904 left.
  while (done < bytes.size()) {
    ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR)
      continue;
    // A return of 0 doesn't set errno, so EIO is reported in its place; otherwise the loop could
    // spin without progress.
    if (w <= 0) {
      *err = path + ": " + strerror(w < 0 ? errno : EIO);
      close(fd);
      unlink(name.data());
      return false;
    }
    done += (size_t)w;
  }
  // close comes first because it can still report a write error; in that case rename is not tried
  // and an existing file at path stays as it was.
  if (close(fd) != 0 || rename(name.data(), path.c_str()) != 0) {
    *err = path + ": " + strerror(errno);
    unlink(name.data());
    return false;
  }
  return true;
}

}  // namespace

static int run(int argc, char **argv);

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc &) {
    return error("out of memory");
  }
}

static int run(int argc, char **argv) {
  static const struct option options[] = {
      {"output", required_argument, nullptr, 'o'},
      {"prefix", required_argument, nullptr, 'p'},
      {"config", required_argument, nullptr, 'c'},
      {"pubkey", required_argument, nullptr, 'k'},
      {"directory", required_argument, nullptr, 'd'},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  std::string output, config, dir;
  std::string prefix = vorn_pe::DEFAULT_PREFIX;
  std::vector<std::string> pubkeys;
  bool verbose = false;

  // Silences getopt_long's own messages; usage_error prints them instead.
  opterr = 0;
  int c;
  // The leading colon makes a missing argument come back as ':' rather than '?', so the two errors
  // get separate messages.
  while ((c = getopt_long(argc, argv, ":o:p:c:k:d:vhV", options, nullptr)) != -1) {
    switch (c) {
      case 'o':
        // A repeated -o, -p, -c or -d replaces the earlier value, whereas each -k adds a key.
        output = optarg;
        break;
      case 'p':
        prefix = optarg;
        break;
      case 'c':
        config = optarg;
        break;
      case 'k':
        pubkeys.push_back(optarg);
        break;
      case 'd':
        dir = optarg;
        break;
      case 'v':
        verbose = true;
        break;
      case 'h':
        usage(stdout);
        // Returns during parsing, so -h and -V work without -o and ignore whatever follows them.
        return EXIT_OK;
      case 'V':
        printf("%s (vorn) %s\n", program, VORN_VERSION);
        return EXIT_OK;
      case ':':
        usage_error("option `%s' needs an argument", argv[optind - 1]);
      default:
        usage_error("unknown option `%s'", argv[optind - 1]);
    }
  }
  // Also catches an explicitly empty name, as in -o "".
  if (output.empty())
    usage_error("%s", "no output file given (use -o FILE)");
  if (dir.empty()) {
    dir = default_module_dir();
    if (dir.empty())
      return error(std::string("no module directory found next to this program; use -d DIR"));
  }
  if (!is_dir(dir))
    return error(dir + ": not a directory");

  std::string err;
  // getopt_long has moved the operands behind the options, so everything from optind on is a
  // module name.
  std::vector<std::string> names(argv + optind, argv + argc);
  if (names.empty() && !vorn_pe::read_module_list(dir, &names, &err))
    return error(err);

  std::vector<std::string> ordered;
  std::vector<std::vector<uint8_t>> files;
  // ordered and files run in parallel: files[i] holds the contents of ordered[i].
  if (!vorn_pe::order_modules(dir, names, &ordered, &files, &err))
    return error(err);

  std::vector<vorn_pe::record> records;
  for (size_t i = 0; i < ordered.size(); i++) {
    if (verbose)
      fprintf(stderr, "%s: module %s (%zu bytes)\n", program, ordered[i].c_str(), files[i].size());
    // Moving the contents empties files[i], so the verbose line has to read its size first.
    records.push_back({vorn_pe::RECORD_MODULE, std::move(files[i])});
  }
  // Records are appended in image order, so this block must stay after the modules and before the
  // keys and prefix.
  if (!config.empty()) {
    vorn_pe::record r{vorn_pe::RECORD_CONFIG, {}};
    if (!vorn_pe::read_file(config, &r.payload, &err))
      return error(err);
    if (verbose)
      fprintf(stderr, "%s: configuration %s\n", program, config.c_str());
    records.push_back(std::move(r));
  }
  for (const std::string &k : pubkeys) {
    vorn_pe::record r{vorn_pe::RECORD_PUBKEY, {}};
    if (!vorn_pe::read_file(k, &r.payload, &err))
      return error(err);
    // Only key files are refused when empty; an empty configuration file is passed on as an empty
    // record.
    if (r.payload.empty())
      return error(k + ": empty public key file");
    if (verbose)
      fprintf(stderr, "%s: public key %s\n", program, k.c_str());
    records.push_back(std::move(r));
  }
  if (verbose)
    fprintf(stderr, "%s: prefix \"%s\"\n", program, prefix.c_str());
  // Added on every run, with the default prefix when -p is absent, and always as the last record.
  records.push_back({vorn_pe::RECORD_PREFIX, vorn_pe::prefix_payload(prefix)});

  std::vector<uint8_t> area, kernel, image;
  if (!vorn_pe::build_module_area(records, &area, &err))
    return error(err);
  std::string kernel_path = dir + "/kernel.exec";
  if (!vorn_pe::read_file(kernel_path, &kernel, &err))
    return error(err);
  if (!vorn_pe::make_image(kernel, area, &image, &err))
    return error(kernel_path + ": " + err);
  // The output is touched only once the whole image has been built in memory, so any earlier error
  // leaves an existing file unchanged.
  if (!write_file(output, image, &err))
    return error(err);
  return EXIT_OK;
}
