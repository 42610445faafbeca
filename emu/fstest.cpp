// SPDX-License-Identifier: GPL-3.0-or-later
// vorn-fstest: reads disk images with the boot loader's own storage stack (the
// hosted kernel and the module files), so installers and tests see exactly what
// the boot loader will see.
//
// It builds an image in memory: every module of the module folder (dependencies
// first), the hosted-only module hostio, and the configuration line "hostrun".
// At start-up the kernel runs that line; hostrun fetches the request from here
// through the host-I/O protocol, runs it, and the bytes and the result come back
// the same way, never through the console.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "options.h"
#include "pe_writer.h"
#include "simfw.h"
#include "tools/peimage.h"

namespace {

// Turns a command line into a request for the simulated boot loader and carries out its effects on
// the host. The function main checks the options, packs the modules with a one-line configuration,
// opens HOSTFILE and hands control to simfw_run. From then on, work happens in callbacks on the
// one global job: host_begin sets the start-up console aside, host_write feeds each block to
// receive, and host_finish calls finish, which picks the exit status. The on_exit callback handles
// a boot loader that stops without answering. HOSTFILE must be open and the job's fw set before
// the run starts, since the callbacks use both.
const char *const kProgram = "vorn-fstest";

void usage(void) {
  printf(
      "Usage: vorn-fstest [OPTION]... COMMAND [ARG]...\n"
      "Read disk images with the boot loader's own storage stack (partition maps,\n"
      "filesystems, file filters), run as a Linux process on the simulated firmware.\n"
      "\n"
      "Commands:\n"
      "  ls [PATH]            list the directory PATH, one name a line, \"/\" after\n"
      "                       directories; without PATH, list the devices\n"
      "  cat PATH             write the file's bytes to standard output\n"
      "  cp PATH HOSTFILE     copy the file to HOSTFILE (replaced only when complete)\n"
      "  cmp PATH HOSTFILE    compare the file with HOSTFILE; report the first\n"
      "                       difference\n"
      "\n"
      "PATH is written as the boot loader writes it, \"(DEVICE)/dir/file\": hd0 is the\n"
      "first disk, hd0,gpt1 or hd0,msdos1 its partitions, cd0 the first CD-ROM. A path\n"
      "without a device is on the first disk's first partition, where the firmware\n"
      "would have found the boot loader. Files are read as stored (not decompressed)\n"
      "unless --decompress is given.\n"
      "\n"
      "Options:\n"
      "  --disk FILE          attach a disk image (read-only); repeatable, in order\n"
      "  --cdrom FILE         attach a CD-ROM image\n"
      "  --block-size N       sector size of the disks attached after it (default 512)\n"
      "  -d, --module-dir DIR the module folder, whose modules.lst names the modules\n"
      "                       (default: x86_64-efi beside this program, or\n"
      "                       ../lib/vorn/x86_64-efi for an installed one)\n"
      "  --hostio FILE        the hostio module (default: hosted/hostio.mod beside this\n"
      "                       program or in ../lib/vorn, else DIR/hostio.mod)\n"
      "  --memory MIB         memory of the simulated machine (default 512)\n"
      "  --decompress         cat, cp, cmp: read files through the decompressing file\n"
      "                       filters (gzip and lzop files as their contents)\n"
      "  -v, --verbose        show the boot loader's console output on standard error\n"
      "  -h, --help           show this help and exit\n"
      "\n"
      "Environment: VORN_EMU_STATS=1 prints the number of disk reads the boot loader\n"
      "made, their bytes and the largest one on standard error at the end\n"
      "(\"vorn-fstest: blockio: N reads, M bytes, largest L bytes\").\n"
      "\n"
      "Exit status: 0 on success (cmp: the files are the same), 1 when the boot loader\n"
      "reported an error (its message on standard error) or cmp found a difference,\n"
      "2 for usage errors and problems on the host side (images, modules, HOSTFILE).\n");
}

// Leaves without touching the job's temporary file, so a caller that has one must run cleanup
// first.
[[noreturn]] void host_error(const std::string &message) {
  fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  exit(2);
}

// What happens to the bytes the boot loader sends.
struct job {
  // The words as typed. hostfile stays empty for ls and cat, which is how finish knows to blame
  // standard output for a failed write.
  std::string command, path, hostfile;
  bool verbose = false;
  simfw *fw = nullptr;
  // cp: the file written (HOSTFILE or what its link names) and, for a regular
  // file, the temporary file renamed over it at the end.
  std::string target, tmp;
  // Descriptor 1 for ls and cat; for cp the temporary file or the device itself; -1 when nothing
  // is open.
  int out_fd = -1;
  // cmp.
  FILE *other = nullptr;
  // Bytes received in earlier blocks, hence the position in the file at which the current block
  // starts.
  uint64_t offset = 0;
  // differ alone means two bytes disagree; with other_ended it means HOSTFILE ran out while the
  // boot loader still had data.
  bool differ = false, other_ended = false;
  uint64_t differ_at = 0;  // offset of the first difference
  bool output_failed = false;
  std::string output_error;
  std::string startup_output;  // the console before the request began

  // Loops because write may accept only part of the data, as pipes often do. The error text is
  // kept at once, since errno may have changed by the time finish reports it.
  bool write_all(int fd, const void *data, size_t size) {
    const uint8_t *p = (const uint8_t *)data;
    while (size) {
      ssize_t k = write(fd, p, size);
      if (k < 0 && errno == EINTR)
        continue;
      // A result of zero counts as failure too; otherwise the loop could spin without progress.
      if (k <= 0) {
        output_failed = true;
        output_error = strerror(errno);
        return false;
      }
      p += k;
      size -= (size_t)k;
    }
    return true;
  }

  // Takes one block from the boot loader; false tells it that the output failed. For cmp the
  // result is true even after a difference, so the boot loader reads on to the end, and a read
  // error found there takes precedence in finish.
  bool receive(const void *data, size_t size) {
    if (command != "cmp") {
      offset += size;
      return write_all(out_fd, data, size);
    }
    const uint8_t *p = (const uint8_t *)data;
    // hostdump sends blocks of up to 1 MiB, so a full one is compared in 16 rounds of this buffer.
    uint8_t buf[65536];
    size_t done = 0;
    while (!differ && done < size) {
      size_t want = size - done < sizeof buf ? size - done : sizeof buf;
      size_t got = fread(buf, 1, want, other);
      for (size_t k = 0; k < got && !differ; k++)
        if (buf[k] != p[done + k]) {
          differ = true;
          // With offset 0, done 65536 and k 3 this is 65539, counted from 0; finish prints it as
          // byte 65540.
          differ_at = offset + done + k;
        }
      if (!differ && got < want) {
        // Tested after the byte loop, so a mismatch before the end of HOSTFILE wins. With offset
        // 1048576, done 65536 and got 100, differ_at becomes 1114212, the number of bytes that
        // matched.
        differ = other_ended = true;
        differ_at = offset + done + got;
      }
      done += got;
    }
    offset += size;
    return true;
  }

  // cp writes a regular file (new, or through a symbolic link) as a temporary
  // file beside it that replaces it only when complete, with the old file's
  // permissions; anything else (a device, a pipe) is written directly.
  void open_target(void) {
    // rename would replace a symbolic link rather than the file behind it, so the link is resolved
    // first and the temporary file is made next to the real one.
    target = hostfile;
    struct stat st;
    char resolved[PATH_MAX];
    if (lstat(hostfile.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
        realpath(hostfile.c_str(), resolved))
      target = resolved;
    bool exists = stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
      // tmp stays empty on this path, which keeps finish from renaming and cleanup from unlinking
      // anything.
      out_fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
      if (out_fd < 0)
        host_error(hostfile + ": " + strerror(errno));
      return;
    }
    // The mask can be read only by setting it, so it is put back at once.
    mode_t mask = umask(0);
    umask(mask);
    // fchmod ignores the umask, so it is applied by hand: with mask 022 a new file gets 0644. An
    // existing file passes on its own bits.
    mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~mask);
    // The same directory means the same filesystem, which rename needs to swap the files in one
    // step. mkstemp overwrites the X's, hence the writable copy below.
    std::string tmpl = target + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    out_fd = mkstemp(name.data());
    if (out_fd < 0)
      host_error(hostfile + ": " + strerror(errno));
    tmp = name.data();
    if (fchmod(out_fd, mode) != 0) {
      // Saved first, because close and unlink in cleanup may change errno.
      int e = errno;
      cleanup();
      host_error(hostfile + ": " + strerror(e));
    }
  }

  // Drops an unfinished cp. It acts only while tmp is set, so it can be called repeatedly, leaves
  // standard output and devices alone, and cannot remove a file already renamed into place.
  void cleanup(void) {
    if (!tmp.empty()) {
      if (out_fd >= 0)
        close(out_fd);
      out_fd = -1;
      unlink(tmp.c_str());
      tmp.clear();
    }
  }

  // The boot loader's answer; ends the run.
  void finish(int32_t status, const std::string &message) {
    // A failed write here stops the boot loader's read too: report the cause.
    if (output_failed) {
      cleanup();
      fprintf(stderr, "%s: %s: %s\n", kProgram,
              hostfile.empty() ? "standard output" : hostfile.c_str(), output_error.c_str());
      end(2);
    }
    if (status != 0) {
      cleanup();
      // Only what the request printed is shown, ahead of the error line.
      show_console(false);
      fprintf(stderr, "%s: error: %s\n", kProgram, message.c_str());
      end(1);
    }
    if (command == "cp" && !tmp.empty()) {
      // The data must reach the disk before the rename; otherwise a crash could leave the new name
      // on an incomplete file.
      if (fsync(out_fd) != 0 || close(out_fd) != 0) {
        int e = errno;
        out_fd = -1;
        cleanup();
        host_error(hostfile + ": " + strerror(e));
      }
      out_fd = -1;
      if (rename(tmp.c_str(), target.c_str()) != 0) {
        int e = errno;
        cleanup();
        host_error(hostfile + ": " + strerror(e));
      }
      tmp.clear();
    }
    if (command == "cmp") {
      uint8_t extra;
      if (differ && !other_ended) {
        // Bytes are counted from 1, as cmp counts them.
        printf("%s %s differ: byte %llu\n", path.c_str(), hostfile.c_str(),
               (unsigned long long)differ_at + 1);
        end(1);
      }
      // HOSTFILE ended first. differ_at is already the count of matching bytes, so nothing is
      // added as it is above.
      if (differ) {
        printf("%s: EOF on %s after byte %llu\n", kProgram, hostfile.c_str(),
               (unsigned long long)differ_at);
        end(1);
      }
      // Everything received matched, but HOSTFILE may be longer; one more byte settles it. An
      // empty file on the boot loader's side sends no block at all, so this read is its whole
      // comparison.
      if (fread(&extra, 1, 1, other) == 1) {
        printf("%s: EOF on %s after byte %llu\n", kProgram, path.c_str(),
               (unsigned long long)offset);
        end(1);
      }
    }
    end(0);
  }

  // Shows what the boot loader printed: what the request printed, or with
  // everything also what start-up printed before it.
  void show_console(bool everything) {
    // With verbose the console was not captured but went straight to standard error, so printing
    // it here would show it twice.
    if (verbose || !fw)
      return;
    std::string out = (everything ? startup_output : "") + simfw_take_output(fw);
    if (!out.empty())
      fprintf(stderr, "%s", out.c_str());
  }

  // The word "finished" must match the test in on_exit, which would otherwise report an early
  // stop.
  [[noreturn]] void end(int status) {
    fflush(stdout);
    simfw_exit(fw, status, "finished");
  }
};

// Global because the callbacks set up in main capture nothing and reach it by name.
job g_job;

}  // namespace

int main(int argc, char **argv) {
  std::vector<simfw_disk> disks;
  std::string module_dir, hostio;
  size_t memory = 512;
  uint32_t block_size = 0;
  bool verbose = false;
  bool decompress = false;
  std::vector<std::string> words;
  int i = 1;
  for (; i < argc; i++) {
    std::string a = argv[i], v;
    if (a == "-h" || a == "--help") {
      usage();
      return 0;
    }
    if (a == "--") {
      i++;
      break;
    }
    if (emu_option(kProgram, argc, argv, &i, "--disk", &v)) {
      disks.push_back({v, false, true, block_size});
    } else if (emu_option(kProgram, argc, argv, &i, "--cdrom", &v)) {
      disks.push_back({v, true, true, 0});
    } else if (emu_option(kProgram, argc, argv, &i, "--block-size", &v)) {
      block_size = (uint32_t)emu_number(kProgram, "--block-size", v, 512, 65536);
      if (block_size & (block_size - 1))
        emu_usage_error(kProgram, "the block size must be a power of two");
    } else if (emu_option(kProgram, argc, argv, &i, "--module-dir", &v) ||
               emu_option(kProgram, argc, argv, &i, "-d", &v)) {
      module_dir = v;
    } else if (emu_option(kProgram, argc, argv, &i, "--hostio", &v)) {
      hostio = v;
    } else if (emu_option(kProgram, argc, argv, &i, "--memory", &v)) {
      memory = (size_t)emu_number(kProgram, "--memory", v, 16, 1792);
    } else if (a == "-v" || a == "--verbose") {
      verbose = true;
    } else if (a == "--decompress") {
      decompress = true;
    } else if (a.size() > 1 && a[0] == '-') {
      emu_usage_error(kProgram, "unknown option `" + a + "'");
    } else {
      break;
    }
  }
  // The command and its operands; operands may begin with "-".
  for (; i < argc; i++)
    words.push_back(argv[i]);
  if (words.empty())
    emu_usage_error(kProgram, "no command given");
  job &j = g_job;
  j.command = words[0];
  j.verbose = verbose;
  std::vector<std::string> request;
  size_t operands = words.size() - 1;
  if (j.command == "ls") {
    if (operands > 1)
      emu_usage_error(kProgram, "ls takes at most one PATH");
    request = {"hostls"};
    if (operands == 1)
      request.push_back(words[1]);
  } else if (j.command == "cat") {
    if (operands != 1)
      emu_usage_error(kProgram, "cat takes one PATH");
    request = {"hostdump", words[1]};
  } else if (j.command == "cp" || j.command == "cmp") {
    if (operands != 2)
      emu_usage_error(kProgram, j.command + " takes PATH and HOSTFILE");
    request = {"hostdump", words[1]};
    j.hostfile = words[2];
  } else {
    emu_usage_error(kProgram, "unknown command `" + j.command + "'");
  }
  if (decompress && request[0] == "hostdump")
    request.insert(request.begin() + 1, "-d");
  if (operands >= 1)
    j.path = words[1];
  if (disks.empty())
    emu_usage_error(kProgram, "no disk given (--disk FILE)");

  // The build tree keeps the modules beside the program, an installation in
  // lib/vorn beside bin/.
  std::string here = emu_program_dir();
  if (module_dir.empty()) {
    module_dir = here + "/x86_64-efi";
    if (!emu_is_file(module_dir + "/modules.lst") &&
        emu_is_file(here + "/../lib/vorn/x86_64-efi/modules.lst"))
      module_dir = here + "/../lib/vorn/x86_64-efi";
  }
  if (hostio.empty()) {
    hostio = module_dir + "/hostio.mod";
    for (const char *p : {"/hosted/hostio.mod", "/../lib/vorn/hosted/hostio.mod"})
      if (emu_is_file(here + p)) {
        hostio = here + p;
        break;
      }
  }
  // The module set the firmware image would have, dependencies first, then hostio.
  std::string error;
  std::vector<std::string> names, ordered;
  std::vector<std::vector<uint8_t>> files;
  if (!vorn_pe::read_module_list(module_dir, &names, &error) ||
      !vorn_pe::order_modules(module_dir, names, &ordered, &files, &error))
    host_error(error);
  std::vector<uint8_t> hostio_file;
  vorn_pe::module_info info;
  if (!emu_is_file(hostio))
    host_error("the hostio module is not at " + hostio + " (give --hostio FILE)");
  if (!vorn_pe::read_file(hostio, &hostio_file, &error) ||
      !vorn_pe::read_module_info(hostio_file.data(), hostio_file.size(), &info, &error))
    host_error(hostio + ": " + error);
  for (const std::string &dep : info.deps)
    if (std::find(ordered.begin(), ordered.end(), dep) == ordered.end())
      host_error(hostio + ": needs module `" + dep + "', which " + module_dir +
                 "/modules.lst does not list");
  std::vector<vorn_pe::record> records;
  for (auto &f : files)
    records.push_back({vorn_pe::RECORD_MODULE, std::move(f)});
  if (std::find(ordered.begin(), ordered.end(), info.name) == ordered.end())
    records.push_back({vorn_pe::RECORD_MODULE, hostio_file});
  const std::string config = "hostrun\n";
  records.push_back({vorn_pe::RECORD_CONFIG, std::vector<uint8_t>(config.begin(), config.end())});
  records.push_back({vorn_pe::RECORD_PREFIX, vorn_pe::prefix_payload(vorn_pe::DEFAULT_PREFIX)});
  std::vector<uint8_t> area;
  if (!vorn_pe::build_module_area(records, &area, &error))
    host_error(error);

  // Checked before the run, so that a HOSTFILE problem is a host-side error.
  if (j.command == "cmp") {
    j.other = fopen(j.hostfile.c_str(), "rb");
    if (!j.other)
      host_error(j.hostfile + ": " + strerror(errno));
  } else if (j.command == "cp") {
    j.open_target();
  } else {
    j.out_fd = 1;
  }

  simfw_options opt;
  opt.disks = disks;
  opt.image = emu_pe_write({{vorn_pe::MODULE_SECTION, area}});
  opt.memory_mib = memory;
  opt.use_input_text = true;
  opt.eof_timeout_s = 0;
  opt.capture_output = !verbose;
  opt.output_fd = 2;
  opt.program = kProgram;
  opt.io_stats = emu_io_stats_wanted();
  opt.host_request = request;
  opt.host_write = [](const void *data, size_t size) { return g_job.receive(data, size); };
  opt.host_begin = [] { g_job.startup_output = simfw_take_output(g_job.fw); };
  opt.host_finish = [](int32_t status, const std::string &message) {
    g_job.finish(status, message);
  };
  opt.on_exit = [](int status, const std::string &reason) {
    if (reason == "finished")
      return;
    // The boot loader ended without answering: its console shows why.
    g_job.cleanup();
    g_job.show_console(true);
    fprintf(stderr, "%s: the boot loader stopped before finishing the request (%s)\n",
            kProgram, reason.c_str());
    fflush(stderr);
    _exit(1);
  };
  simfw *fw = simfw_create(opt, &error);
  if (!fw) {
    j.cleanup();
    host_error(error);
  }
  j.fw = fw;
  simfw_run(fw);
}
