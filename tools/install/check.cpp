// SPDX-License-Identifier: GPL-3.0-or-later
// vorn-check: checks a configuration file before the reboot, with the boot
// loader's own parser, command registry and storage stack (the hosted kernel
// and the module files on the simulated firmware). The disks are opened
// read-only; the firmware refuses every write to them as well.
//
// The in-memory image holds the module folder's modules, the hosted-only
// hostio and cfgcheck modules, and the configuration line "hostrun": the
// kernel runs it at start-up, hostrun fetches the request (cfgcheck or
// cfgprobe with their words) from here, and the report comes back through the
// host channel, never through the console.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "options.h"
#include "pe_writer.h"
#include "simfw.h"
#include "tools/peimage.h"

#ifndef VORN_VERSION
#define VORN_VERSION "unknown"
#endif

namespace {

const char *const kProgram = "vorn-check";
// Request words are handed over in pieces below the hosted runner's word limit.
const size_t kPiece = 60000;

// The modules a check runs with: what finds and reads files on the disks
// (the filesystems of fs.lst, these partition maps, volumes, file filters
// and search) and normal mode, which holds the parser. Commands of other
// modules are known from command.lst, so those modules are not loaded: the
// check does not depend on them, and runs faster.
const char *const kCheckModules[] = {
    "gptparts",  "mbrparts",  "apmparts", "arraydisk", "mdsuper1x", "mdsuper09", "lvm",
    "cryptvol",  "luks",      "luks2",    "loopback",  "search",    "findbyuuid", "findbylabel",
    "findbyfile", "gzfilter", "lzofilter", "zstd",     "normal",    "probe"};

void usage(void) {
  printf(
      "Usage: vorn-check [OPTION]... CONFIG\n"
      "  or:  vorn-check [OPTION]... --probe UUID\n"
      "Check the boot loader configuration CONFIG before rebooting, with the boot\n"
      "loader's own parser, commands and drivers, against this machine's disks\n"
      "opened read-only.\n"
      "\n"
      "Reported:\n"
      "  - syntax errors, with file, line and column;\n"
      "  - commands that no module provides (command.lst and the loaded modules) and\n"
      "    that the file does not define as functions;\n"
      "  - modules that insmod names and the module folder does not hold;\n"
      "  - files named by linux, initrd, chainloader, source, configfile, loopback,\n"
      "    loadfont and background_image that do not exist, resolved as the boot\n"
      "    loader resolves them: the file's search commands are run against the\n"
      "    disks, and a path without a device is on the root they set;\n"
      "  - search commands that find nothing.\n"
      "Paths built from variables whose values are only known at boot are not\n"
      "checked; files that source and configfile name are checked in turn.\n"
      "\n"
      "Options:\n"
      "  -d, --directory DIR  the module folder: its disk, filesystem and volume\n"
      "                       modules are loaded, command.lst names the others'\n"
      "                       commands (default: x86_64-efi beside this program, or\n"
      "                       ../lib/vorn/x86_64-efi of an installation)\n"
      "      --disk FILE      check against this disk or disk image (read-only);\n"
      "                       repeatable; without it, every disk of this machine\n"
      "                       (/sys/block entries with a device) that can be read\n"
      "      --no-disks       attach no disk: files are not looked up\n"
      "      --root DEVICE    the root device at the start of CONFIG, as the boot\n"
      "                       loader names it, e.g. hd0,gpt1 (default: unknown, so\n"
      "                       paths without a device before the first search are\n"
      "                       not checked)\n"
      "      --prefix PATH    the value of $prefix, e.g. (hd0,gpt1)/EFI/korvel\n"
      "      --name NAME      call CONFIG NAME in the messages\n"
      "      --probe UUID     instead of checking, report how the boot loader reads\n"
      "                       the filesystem with that UUID: its device, filesystem,\n"
      "                       partition maps, disk driver and the modules for them,\n"
      "                       one \"KEY VALUE\" line each\n"
      "      --hosted DIR     the folder of the hosted modules hostio.mod and\n"
      "                       cfgcheck.mod (default: hosted/ beside this program,\n"
      "                       or ../lib/vorn/hosted of an installation)\n"
      "  -v, --verbose        show the boot loader's console output on standard error\n"
      "  -h, --help           show this help and exit\n"
      "  -V, --version        show the version and exit\n"
      "\n"
      "Messages are printed on standard output as FILE:LINE[:COLUMN]: error: TEXT\n"
      "(or warning:); a summary goes to standard error.\n"
      "\n"
      "Exit status: 0 when the configuration is clean (--probe: the filesystem was\n"
      "found), 1 when errors were found (--probe: not found or not readable), 2 for\n"
      "usage errors and problems on the host side (files, modules).\n");
}

[[noreturn]] void host_error(const std::string &message) {
  fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  exit(2);
}

bool read_text(const std::string &path, std::string *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return !in.bad();
}

// This machine's disks: block devices with a device behind them (not loop,
// RAM or device-mapper devices, whose contents the boot loader reads through
// the disks below them), that can be opened for reading.
std::vector<std::string> machine_disks(void) {
  std::vector<std::string> out;
  for (const std::string &dev : emu_machine_disks()) {
    if (access(dev.c_str(), R_OK) != 0) {
      fprintf(stderr, "%s: warning: %s: %s; not searched\n", kProgram, dev.c_str(),
              strerror(errno));
      continue;
    }
    out.push_back(dev);
  }
  return out;
}

struct job {
  simfw *fw = nullptr;
  bool verbose = false;
  bool probe = false;
  std::string name;
  std::string report;
  std::string startup_output;

  void show_console(bool everything) {
    if (verbose || !fw)
      return;
    std::string out = (everything ? startup_output : "") + simfw_take_output(fw);
    if (!out.empty())
      fprintf(stderr, "%s", out.c_str());
  }

  void finish(int32_t status, const std::string &raw) {
    // The boot loader's message without the "FILE:LINE:" of its code.
    std::string message = raw;
    size_t colon = raw.find(':');
    if (colon != std::string::npos && colon + 1 < raw.size() && isdigit((unsigned char)raw[colon + 1])) {
      size_t end = raw.find_first_not_of("0123456789", colon + 1);
      if (end != std::string::npos && raw[end] == ':')
        message = raw.substr(end + 1);
    }
    fwrite(report.data(), 1, report.size(), stdout);
    fflush(stdout);
    if (status != 0) {
      if (probe) {
        fprintf(stderr, "%s: error: %s\n", kProgram, message.c_str());
      } else if (report.empty()) {
        // The check itself could not run: the console shows why.
        show_console(false);
        fprintf(stderr, "%s: error: %s\n", kProgram, message.c_str());
      } else {
        fprintf(stderr, "%s: %s: %s\n", kProgram, name.c_str(), message.c_str());
      }
      simfw_exit(fw, 1, "finished");
    }
    simfw_exit(fw, 0, "finished");
  }
};

job g_job;

}  // namespace

int main(int argc, char **argv) {
  std::vector<simfw_disk> disks;
  std::string module_dir, hosted_dir, root, prefix, probe_uuid, config, shown_name;
  bool no_disks = false, disks_given = false;
  int i = 1;
  for (; i < argc; i++) {
    std::string a = argv[i], v;
    if (a == "-h" || a == "--help") {
      usage();
      return 0;
    }
    if (a == "-V" || a == "--version") {
      printf("%s (vorn) %s\n", kProgram, VORN_VERSION);
      return 0;
    }
    if (a == "--") {
      i++;
      break;
    }
    if (emu_option(kProgram, argc, argv, &i, "--disk", &v)) {
      disks.push_back({v, false, true, 0});
      disks_given = true;
    } else if (a == "--no-disks") {
      no_disks = true;
    } else if (emu_option(kProgram, argc, argv, &i, "--directory", &v) ||
               emu_option(kProgram, argc, argv, &i, "-d", &v)) {
      module_dir = v;
    } else if (emu_option(kProgram, argc, argv, &i, "--hosted", &v)) {
      hosted_dir = v;
    } else if (emu_option(kProgram, argc, argv, &i, "--root", &v)) {
      if (v.size() >= 2 && v.front() == '(' && v.back() == ')')
        v = v.substr(1, v.size() - 2);
      root = v;
    } else if (emu_option(kProgram, argc, argv, &i, "--name", &v)) {
      shown_name = v;
    } else if (emu_option(kProgram, argc, argv, &i, "--prefix", &v)) {
      prefix = v;
    } else if (emu_option(kProgram, argc, argv, &i, "--probe", &v)) {
      probe_uuid = v;
      if (v.empty())
        emu_usage_error(kProgram, "--probe needs a filesystem UUID");
    } else if (a == "-v" || a == "--verbose") {
      g_job.verbose = true;
    } else if (a.size() > 1 && a[0] == '-') {
      emu_usage_error(kProgram, "unknown option `" + a + "'");
    } else {
      break;
    }
  }
  std::vector<std::string> operands(argv + i, argv + argc);
  g_job.probe = !probe_uuid.empty();
  if (g_job.probe && !operands.empty())
    emu_usage_error(kProgram, "--probe takes no CONFIG");
  if (!g_job.probe && operands.size() != 1)
    emu_usage_error(kProgram, operands.empty() ? "no configuration file given"
                                               : "one configuration file at a time");
  if (no_disks && disks_given)
    emu_usage_error(kProgram, "--no-disks and --disk exclude each other");

  // The build tree keeps the modules beside the program, an installation in
  // lib/vorn beside bin/ (or sbin/).
  std::string here = emu_program_dir();
  if (module_dir.empty()) {
    module_dir = here + "/x86_64-efi";
    if (!emu_is_file(module_dir + "/modules.lst") &&
        emu_is_file(here + "/../lib/vorn/x86_64-efi/modules.lst"))
      module_dir = here + "/../lib/vorn/x86_64-efi";
  }
  if (hosted_dir.empty()) {
    hosted_dir = here + "/hosted";
    if (!emu_is_file(hosted_dir + "/cfgcheck.mod") && emu_is_file(here + "/../lib/vorn/hosted/cfgcheck.mod"))
      hosted_dir = here + "/../lib/vorn/hosted";
  }
  if (!emu_is_file(module_dir + "/modules.lst"))
    host_error(module_dir + ": no modules.lst (not a module folder?); use -d DIR");

  std::string text;
  if (!g_job.probe) {
    config = operands[0];
    struct stat st;
    if (stat(config.c_str(), &st) != 0)
      host_error(config + ": " + strerror(errno));
    if (!S_ISREG(st.st_mode))
      host_error(config + ": not a regular file");
    if (!read_text(config, &text))
      host_error(config + ": cannot be read");
    if (text.find('\0') != std::string::npos)
      host_error(config + ": holds a NUL byte (not a configuration file)");
    g_job.name = shown_name.empty() ? config : shown_name;
  }

  if (!no_disks && !disks_given) {
    for (const std::string &d : machine_disks())
      disks.push_back({d, false, true, 0});
  }
  for (simfw_disk &d : disks)
    d.read_only = true;

  // The modules that read the disks and parse, dependencies first, then the
  // hosted ones.
  std::string error;
  std::vector<std::string> names, ordered;
  std::vector<std::vector<uint8_t>> files;
  std::string fs_list;
  (void)read_text(module_dir + "/fs.lst", &fs_list);  // none: only the fixed set
  std::istringstream fs_lines(fs_list);
  for (std::string line; std::getline(fs_lines, line);)
    if (!line.empty() && emu_is_file(module_dir + "/" + line + ".mod"))
      names.push_back(line);
  for (const char *m : kCheckModules)
    if (std::find(names.begin(), names.end(), m) == names.end() &&
        emu_is_file(module_dir + "/" + m + ".mod"))
      names.push_back(m);
  if (!emu_is_file(module_dir + "/normal.mod"))
    host_error(module_dir + ": no normal.mod, which holds the configuration parser");
  if (!vorn_pe::order_modules(module_dir, names, &ordered, &files, &error))
    host_error(error);
  std::vector<vorn_pe::record> records;
  for (auto &f : files)
    records.push_back({vorn_pe::RECORD_MODULE, std::move(f)});
  for (const char *m : {"hostio", "cfgcheck"}) {
    std::string path = hosted_dir + "/" + m + ".mod";
    std::vector<uint8_t> data;
    vorn_pe::module_info info;
    if (!emu_is_file(path))
      host_error(std::string("the ") + m + " module is not at " + path + " (give --hosted DIR)");
    if (!vorn_pe::read_file(path, &data, &error) ||
        !vorn_pe::read_module_info(data.data(), data.size(), &info, &error))
      host_error(path + ": " + error);
    for (const std::string &dep : info.deps)
      if (std::find(ordered.begin(), ordered.end(), dep) == ordered.end())
        host_error(path + ": needs module `" + dep + "', which the check does not load from " +
                   module_dir);
    records.push_back({vorn_pe::RECORD_MODULE, std::move(data)});
  }
  const std::string startup = "hostrun\n";
  records.push_back(
      {vorn_pe::RECORD_CONFIG, std::vector<uint8_t>(startup.begin(), startup.end())});
  records.push_back({vorn_pe::RECORD_PREFIX, vorn_pe::prefix_payload(vorn_pe::DEFAULT_PREFIX)});
  std::vector<uint8_t> area;
  if (!vorn_pe::build_module_area(records, &area, &error))
    host_error(error);

  std::vector<std::string> request;
  if (g_job.probe) {
    request = {"cfgprobe", probe_uuid};
  } else {
    std::string commands, modules;
    (void)read_text(module_dir + "/command.lst", &commands);  // none: only loaded commands count
    DIR *d = opendir(module_dir.c_str());
    if (d) {
      while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".mod") == 0)
          modules += n.substr(0, n.size() - 4) + "\n";
      }
      closedir(d);
    }
    if (commands.size() > kPiece || modules.size() > kPiece)
      host_error(module_dir + ": command.lst or the module list is too long");
    request = {"cfgcheck", g_job.name, root, prefix, commands, modules};
    size_t at = 0;
    while (at < text.size()) {
      // Pieces end on a UTF-8 character boundary, so that none is cut.
      size_t end = std::min(text.size(), at + kPiece);
      while (end < text.size() && end > at + 1 && ((uint8_t)text[end] & 0xc0) == 0x80)
        end--;
      request.push_back(text.substr(at, end - at));
      at = end;
    }
    if (request.size() > 250)
      host_error(config + ": too large to check");
  }

  simfw_options opt;
  opt.disks = disks;
  opt.image = emu_pe_write({{vorn_pe::MODULE_SECTION, area}});
  opt.memory_mib = 512;
  opt.use_input_text = true;
  opt.eof_timeout_s = 0;
  opt.capture_output = !g_job.verbose;
  opt.output_fd = 2;
  opt.program = kProgram;
  opt.host_request = request;
  opt.host_write = [](const void *data, size_t size) {
    g_job.report.append((const char *)data, size);
    return true;
  };
  opt.host_begin = [] { g_job.startup_output = simfw_take_output(g_job.fw); };
  opt.host_finish = [](int32_t status, const std::string &message) {
    g_job.finish(status, message);
  };
  opt.on_exit = [](int, const std::string &reason) {
    if (reason == "finished")
      return;
    g_job.show_console(true);
    fprintf(stderr, "%s: the boot loader stopped before finishing the check (%s)\n", kProgram,
            reason.c_str());
    fflush(stderr);
    _exit(2);
  };
  simfw *fw = simfw_create(opt, &error);
  if (!fw)
    host_error(error);
  g_job.fw = fw;
  simfw_run(fw);
}
