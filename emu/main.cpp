// SPDX-License-Identifier: GPL-3.0-or-later
// vorn-emu: runs a boot image's kernel and modules as a Linux process on the
// simulated firmware.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "options.h"
#include "preview.h"
#include "simfw.h"
#include "tools/peimage.h"

namespace {

// Turns the command line into a simfw_options, reads the image and the variable files, then
// creates the simulated firmware and runs it. Options act in the order given, so some of them
// depend on what came before. The input files are read before simfw_create, so a bad path ends the
// program with status 2 while there is still nothing to tear down. Variables from the command line
// go in between creation and simfw_run, and a hand-over to Linux comes back through a callback
// that ends the process.
const char *const kProgram = "vorn-emu";

void usage(void) {
  printf(
      "Usage: vorn-emu [OPTION]... IMAGE.efi\n"
      "Run the boot image IMAGE.efi on a simulated UEFI firmware, as a Linux process.\n"
      "The kernel is the hosted build of the same sources; the modules are those in\n"
      "IMAGE's \"mods\" section, so the run loads what the firmware would.\n"
      "\n"
      "Machine:\n"
      "  --disk FILE          attach a disk image (read-write); repeatable, in order\n"
      "  --disk-ro FILE       attach a disk image read-only\n"
      "  --cdrom FILE         attach a CD-ROM image (read-only, 2048-byte blocks)\n"
      "  --block-size N       sector size of the disks attached after it (default 512)\n"
      "  --memory MIB         memory size in MiB (16 to 1792, default 512)\n"
      "  --vars FILE          keep firmware variables in FILE (created when missing)\n"
      "  --set-var GUID:NAME=FILE\n"
      "                       set variable NAME under GUID to the bytes of FILE before\n"
      "                       starting (attributes non-volatile, boot and runtime\n"
      "                       access); GUID may be \"vorn\" (the boot loader's own\n"
      "                       namespace, e.g. vorn:VORN_ENV=env.txt) or \"global\"\n"
      "  --image-path PATH    file path the loaded image reports\n"
      "                       (default \\EFI\\BOOT\\BOOTX64.EFI)\n"
      "  --secure-boot        firmware secure boot on (SecureBoot 1, SetupMode 0)\n"
      "  --shim MODE          offer the shim loader's lock protocol: MODE \"accept\"\n"
      "                       or \"refuse\" answers every image so; any other MODE is\n"
      "                       a file whose exact bytes are the one image accepted\n"
      "                       (repeatable: each file is accepted)\n"
      "  --serial FILE        add a serial port (the boot loader's efi0, then efi1, ...)\n"
      "                       on FILE, a terminal or pseudo-terminal, read and written\n"
      "                       in raw mode; repeatable\n"
      "  --serial IN,OUT      add a serial port whose received bytes come from IN (a\n"
      "                       file or a fifo; each line after the first once the boot\n"
      "                       loader waits for input again, as on the console) and\n"
      "                       whose sent bytes go to OUT (created or truncated)\n"
      "  --handover-dump DIR  when the boot loader starts Linux, write the zero page,\n"
      "                       command line, initrd and kernel memory into DIR\n"
      "%s%s%s"
      "\n"
      "Run:\n"
      "  --eof-timeout S      after the end of input, end the run when no key came\n"
      "                       for S seconds (default 1)\n"
      "  --timeout S          end the run after S seconds (default: no limit)\n"
      "  -h, --help           show this help and exit\n"
      "\n"
      "Each disk is a firmware disk on its own SATA port, and each partition of its\n"
      "GPT or MBR (logical partitions too) a partition handle; each El Torito boot\n"
      "image of a CD-ROM a CD-ROM media handle. The image is loaded from the first\n"
      "disk's first partition (the whole disk when it has no partition table).\n"
      "\n"
      "The console is this terminal, in raw mode (Control-C ends the run), or a pipe or\n"
      "file: its bytes are keys, a newline is Enter, DEL is backspace, and escape\n"
      "sequences such as ESC [ A are the cursor and function keys. From a pipe or file\n"
      "each line after the first is typed once the boot loader waits for keys again,\n"
      "so a command that checks for a key while it works does not take the next line.\n"
      "Output to a pipe is plain text without carriage returns or cursor sequences.\n"
      "\n"
      "Environment: VORN_EMU_STATS=1 prints the number of disk reads (Block I/O\n"
      "ReadBlocks calls), their bytes and the largest one on standard error at the\n"
      "end of the run (\"vorn-emu: blockio: N reads, M bytes, largest L bytes\").\n"
      "\n"
      "The variable file holds one variable a line: GUID NAME ATTRIBUTES HEXDATA,\n"
      "e.g. \"91376aff-cba6-42be-949d-06fde81128e8 VORN_ENV 0x7 2320...\"; in NAME,\n"
      "%%XX stands for a byte that is not printable ASCII, for space and for \"%%\";\n"
      "GUID may also be \"vorn\" or \"global\"; lines beginning with # are comments.\n"
      "Only non-volatile variables are kept; the file is rewritten when one changes.\n"
      "\n"
      "Exit status: the boot loader's status to the firmware: 0 for EFI_SUCCESS (and\n"
      "after a reset, which prints \"vorn-emu: reset\" on standard error), 1 for\n"
      "EFI_LOAD_ERROR, 2 for any other status; 2 also for usage errors and for images\n"
      "that cannot be used; 3 when the input ended and no key came in time (\"vorn-emu:\n"
      "end of input\"); 4 when the time limit passed; 5 when the boot loader used boot\n"
      "services after ExitBootServices; 6 when the boot loader handed over to Linux:\n"
      "instead of running the kernel, vorn-emu prints the entry, the command line and\n"
      "the initrd's size and CRC-32 (\"vorn-emu: linux command line: ...\").\n",
      simfw_net_usage(), simfw_gop_usage(), emu_preview_usage());
}

// Splits GUID:NAME=FILE at the first colon and at the first equals sign after it. In
// vorn:VORN_ENV=env.txt the colon is at 4 and the equals sign at 13, which gives the 8-character
// name VORN_ENV and the file env.txt.
bool parse_set_var(const std::string &arg, vorn_efi_guid_t *guid, std::string *name,
                   std::string *file) {
  // The search for the equals sign starts at the colon, so one inside the GUID part is not taken
  // for the separator, and FILE may itself contain colons and equals signs.
  size_t colon = arg.find(':'), eq = arg.find('=', colon == std::string::npos ? 0 : colon);
  // An empty NAME (the equals sign right after the colon) and an empty FILE (nothing after the
  // equals sign) are refused as well as a missing separator.
  if (colon == std::string::npos || eq == std::string::npos || eq == colon + 1 ||
      eq + 1 >= arg.size())
    return false;
  *name = arg.substr(colon + 1, eq - colon - 1);
  *file = arg.substr(eq + 1);
  // The name and file are already stored when the GUID turns out to be bad, so the outputs mean
  // something only when the result is true.
  return simfw_parse_guid(arg.substr(0, colon), guid);
}

// One --set-var as given. Its file is read only after the whole command line has been accepted.
struct var_request {
  vorn_efi_guid_t guid;
  std::string name, file;
};

}  // namespace

int main(int argc, char **argv) {
  simfw_options opt;
  std::string image_path;
  std::vector<var_request> vars;
  uint32_t block_size = 0;
  std::string error, dump_dir;
  emu_preview_options preview;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i], v;
    if (a == "-h" || a == "--help") {
      usage();
      return 0;
    }
    if (simfw_net_parse_option(kProgram, argc, argv, &i, &opt.net) ||
        simfw_gop_parse_option(kProgram, argc, argv, &i, &opt.gop) ||
        emu_preview_parse_option(kProgram, argc, argv, &i, &preview)) {
      continue;
    } else if (emu_option(kProgram, argc, argv, &i, "--disk", &v)) {
      opt.disks.push_back({v, false, false, block_size});
    } else if (emu_option(kProgram, argc, argv, &i, "--disk-ro", &v)) {
      opt.disks.push_back({v, false, true, block_size});
    } else if (emu_option(kProgram, argc, argv, &i, "--cdrom", &v)) {
      opt.disks.push_back({v, true, true, 0});
    } else if (emu_option(kProgram, argc, argv, &i, "--block-size", &v)) {
      block_size = (uint32_t)emu_number(kProgram, "--block-size", v, 512, 65536);
      if (block_size & (block_size - 1))
        emu_usage_error(kProgram, "the block size must be a power of two");
    } else if (emu_option(kProgram, argc, argv, &i, "--memory", &v)) {
      opt.memory_mib = (size_t)emu_number(kProgram, "--memory", v, 16, 1792);
    } else if (emu_option(kProgram, argc, argv, &i, "--vars", &v)) {
      opt.vars_file = v;
    } else if (emu_option(kProgram, argc, argv, &i, "--set-var", &v)) {
      var_request r;
      if (!parse_set_var(v, &r.guid, &r.name, &r.file))
        emu_usage_error(kProgram, "--set-var needs GUID:NAME=FILE, not `" + v + "'");
      vars.push_back(r);
    } else if (emu_option(kProgram, argc, argv, &i, "--image-path", &v)) {
      opt.image_path = v;
    } else if (a == "--secure-boot") {
      opt.secure_boot = true;
    } else if (emu_option(kProgram, argc, argv, &i, "--shim", &v)) {
      if (v == "accept" || v == "refuse") {
        if (opt.shim == simfw_shim_mode::trusted)
          emu_usage_error(kProgram, "--shim " + v + " cannot be combined with trusted files");
        opt.shim = v == "accept" ? simfw_shim_mode::accept : simfw_shim_mode::refuse;
      } else {
        if (opt.shim == simfw_shim_mode::accept || opt.shim == simfw_shim_mode::refuse)
          emu_usage_error(kProgram, "--shim FILE cannot be combined with accept or refuse");
        std::vector<uint8_t> trusted;
        if (!vorn_pe::read_file(v, &trusted, &error)) {
          fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
          return 2;
        }
        opt.shim = simfw_shim_mode::trusted;
        opt.shim_trusted.push_back(std::move(trusted));
      }
    } else if (emu_option(kProgram, argc, argv, &i, "--serial", &v)) {
      size_t comma = v.find(',');
      simfw_serial line;
      line.path = v.substr(0, comma);
      if (comma != std::string::npos)
        line.out_path = v.substr(comma + 1);
      if (line.path.empty() || (comma != std::string::npos && line.out_path.empty()))
        emu_usage_error(kProgram, "--serial needs FILE or IN,OUT, not `" + v + "'");
      opt.serials.push_back(line);
    } else if (emu_option(kProgram, argc, argv, &i, "--handover-dump", &v)) {
      dump_dir = v;
    } else if (emu_option(kProgram, argc, argv, &i, "--eof-timeout", &v)) {
      opt.eof_timeout_s = emu_number(kProgram, "--eof-timeout", v, 0, 86400);
    } else if (emu_option(kProgram, argc, argv, &i, "--timeout", &v)) {
      opt.time_limit_s = emu_number(kProgram, "--timeout", v, 0, 86400 * 365);
    } else if (a.size() > 1 && a[0] == '-') {
      emu_usage_error(kProgram, "unknown option `" + a + "'");
    } else if (image_path.empty()) {
      image_path = a;
    } else {
      emu_usage_error(kProgram, "more than one image given (`" + image_path + "' and `" + a +
                                    "')");
    }
  }
  if (!emu_preview_apply(preview, &opt, &image_path, &error)) {
    fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 2;
  }
  if (image_path.empty())
    emu_usage_error(kProgram, "no image given");
  opt.io_stats = emu_io_stats_wanted();
  // A hand-over to Linux ends the run: the kernel's code never runs here.
  static simfw *running;
  opt.on_handover = [dump_dir](const simfw_handover &h) {
    simfw_report_linux_handover(running, h, dump_dir);
    simfw_exit(running, SIMFW_EXIT_HANDOVER, "linux hand-over");
  };

  if (!vorn_pe::read_file(image_path, &opt.image, &error)) {
    fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 2;
  }
  vorn_pe::image_info pe;
  if (!vorn_pe::parse_image(opt.image.data(), opt.image.size(), &pe, &error)) {
    fprintf(stderr, "%s: %s: %s\n", kProgram, image_path.c_str(), error.c_str());
    return 2;
  }
  std::vector<vorn_pe::record> records;
  if (!vorn_pe::read_module_records(opt.image.data(), opt.image.size(), &records, &error))
    fprintf(stderr, "%s: %s: %s: the boot loader will have no modules\n", kProgram,
            image_path.c_str(), error.c_str());
  std::vector<std::pair<var_request, std::vector<uint8_t>>> values;
  for (const var_request &r : vars) {
    std::vector<uint8_t> data;
    if (!vorn_pe::read_file(r.file, &data, &error)) {
      fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
      return 2;
    }
    values.push_back({r, data});
  }

  simfw *fw = simfw_create(opt, &error);
  if (!fw) {
    fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 2;
  }
  running = fw;
  for (auto &[r, data] : values) {
    if (!simfw_set_variable(fw, r.guid, r.name, data, 0, &error)) {
      simfw_destroy(fw);
      fprintf(stderr, "%s: --set-var: %s\n", kProgram, error.c_str());
      return 2;
    }
  }
  simfw_run(fw);
}
