// SPDX-License-Identifier: GPL-3.0-or-later
// vorn-emu --preview: the installed boot loader (its image's modules and
// configuration, the prefix's modules and vorn.cfg) run against this
// machine's own disks, every one of them read-only, so that the user sees
// the real menu, can open the command line and sees what an entry would load
// before rebooting. A hand-over to Linux is reported, never run.
//
// The installed image names its prefix without a device (the firmware's boot
// device); here the run is not started from the EFI system partition, so the
// image is rebuilt in memory with the prefix on the partition's own device.
#include "preview.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "options.h"
#include "pe_writer.h"
#include "simfw.h"
#include "tools/peimage.h"

namespace {

bool is_dir(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first line a command prints ("" when it fails). The arguments are
// passed as words, never through a shell.
std::string run_line(const std::vector<std::string> &argv) {
  int fds[2];
  if (pipe(fds) != 0)
    return "";
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return "";
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0)
      dup2(null, 2);
    close(fds[0]);
    std::vector<char *> args;
    for (const std::string &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    out.append(buf, (size_t)n);
  close(fds[0]);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  size_t nl = out.find('\n');
  if (nl != std::string::npos)
    out.resize(nl);
  return out;
}

std::string read_sys(const std::string &path) {
  FILE *f = fopen(path.c_str(), "r");
  if (!f)
    return "";
  char buf[256] = "";
  if (!fgets(buf, sizeof buf, f))
    buf[0] = 0;
  fclose(f);
  std::string s = buf;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  return s;
}

// The EFI system partition's mount point, found as vorn-install finds it.
std::string find_esp(void) {
  for (const char *d : {"/boot/efi", "/efi", "/boot"}) {
    std::string fs = run_line({"findmnt", "-n", "-o", "FSTYPE", "--mountpoint", d});
    if (fs == "vfat" || fs == "msdos" || fs == "fat")
      return d;
  }
  return "";
}

// The boot loader's name of the partition mounted at esp, given the disks in
// their order: "hdN,gptP" or "hdN,msdosP"; "" when it is not on one of them.
std::string esp_device(const std::string &esp, const std::vector<simfw_disk> &disks) {
  std::string source = run_line({"findmnt", "-n", "-o", "SOURCE", "-T", esp});
  if (source.compare(0, 5, "/dev/") != 0)
    return "";
  char real[PATH_MAX];
  if (!realpath(source.c_str(), real))
    return "";
  std::string part = std::string(real).substr(5);
  std::string number = read_sys("/sys/class/block/" + part + "/partition");
  std::string parent = run_line({"lsblk", "-n", "-d", "-o", "PKNAME", real});
  if (number.empty() || parent.empty())
    return "";
  std::string table = run_line({"lsblk", "-n", "-d", "-o", "PTTYPE", "/dev/" + parent});
  for (size_t i = 0; i < disks.size(); i++)
    if (disks[i].path == "/dev/" + parent)
      return "hd" + std::to_string(i) + "," + (table == "dos" ? "msdos" : "gpt") + number;
  return "";
}

// Ends the preview's run with a plain statement of what happened.
void say_nothing_booted(int, const std::string &reason) {
  if (reason == "linux hand-over")
    fprintf(stderr,
            "vorn-emu: preview: nothing was booted; the boot loader found the kernel and "
            "initrd above and would start them with that command line\n");
  else
    fprintf(stderr, "vorn-emu: preview ended (%s); nothing was booted or written\n",
            reason.c_str());
}

}  // namespace

bool emu_preview_parse_option(const char *program, int argc, char **argv, int *i,
                              emu_preview_options *preview) {
  std::string a = argv[*i], v;
  if (a == "--preview") {
    preview->enabled = true;
    return true;
  }
  if (emu_option(program, argc, argv, i, "--preview-efi-directory", &v)) {
    preview->enabled = true;
    preview->efi_directory = v;
    return true;
  }
  if (emu_option(program, argc, argv, i, "--preview-id", &v)) {
    preview->enabled = true;
    preview->id = v;
    if (v.empty() || v.find('/') != std::string::npos || v == "." || v == "..")
      emu_usage_error(program, "--preview-id needs a folder name, not `" + v + "'");
    return true;
  }
  if (emu_option(program, argc, argv, i, "--preview-prefix", &v)) {
    preview->enabled = true;
    preview->prefix = v;
    return true;
  }
  return false;
}

const char *emu_preview_usage(void) {
  return "\n"
         "Preview (the installed boot loader on this machine, nothing booted or written):\n"
         "  --preview            run the installed image ESP/EFI/korvel/vornx64.efi (or\n"
         "                       EFI/BOOT/BOOTX64.EFI) with its prefix's modules and\n"
         "                       vorn.cfg against this machine's disks, all read-only:\n"
         "                       the real menu and command line; a Linux entry shows\n"
         "                       the kernel, command line and initrd it would start\n"
         "  --preview-efi-directory DIR\n"
         "                       the EFI system partition's mount point (default: the\n"
         "                       FAT filesystem mounted at /boot/efi, /efi or /boot)\n"
         "  --preview-id ID      the installation's folder EFI/ID (default korvel)\n"
         "  --preview-prefix PATH\n"
         "                       the prefix as the boot loader names it, e.g.\n"
         "                       (hd0,gpt1)/EFI/korvel (default: found from the\n"
         "                       partition mounted at DIR); with --disk or --disk-ro\n"
         "                       those disks are used instead of this machine's\n";
}

bool emu_preview_apply(const emu_preview_options &preview, simfw_options *opt,
                       std::string *image_path, std::string *error) {
  if (!preview.enabled)
    return true;
  if (!image_path->empty()) {
    *error = "--preview runs the installed image; give no IMAGE";
    return false;
  }
  std::string esp = preview.efi_directory.empty() ? find_esp() : preview.efi_directory;
  if (esp.empty()) {
    *error = "no EFI system partition is mounted at /boot/efi, /efi or /boot (give "
             "--preview-efi-directory DIR)";
    return false;
  }
  std::string dir = esp + "/EFI/" + preview.id;
  if (!is_dir(dir)) {
    *error = dir + ": no such folder (is vorn installed? see vorn-install)";
    return false;
  }
  std::string image = dir + "/vornx64.efi";
  std::string loader = "\\EFI\\" + preview.id + "\\vornx64.efi";
  if (!emu_is_file(image)) {
    image = esp + "/EFI/BOOT/BOOTX64.EFI";
    loader = "\\EFI\\BOOT\\BOOTX64.EFI";
  }
  if (!emu_is_file(image)) {
    *error = "no boot image in " + dir + " or " + esp + "/EFI/BOOT";
    return false;
  }
  if (!emu_is_file(dir + "/vorn.cfg"))
    fprintf(stderr, "vorn-emu: preview: warning: %s/vorn.cfg does not exist (run vorn-mkconfig "
                    "--update); the boot loader will open its command line\n",
            dir.c_str());

  // Every disk read-only, whatever was asked; without disks given, this
  // machine's own.
  if (opt->disks.empty()) {
    for (const std::string &d : emu_machine_disks()) {
      if (access(d.c_str(), R_OK) == 0)
        opt->disks.push_back({d, false, true, 0});
      else
        fprintf(stderr, "vorn-emu: preview: %s cannot be read (%s); left out\n", d.c_str(),
                strerror(errno));
    }
  }
  for (simfw_disk &d : opt->disks)
    d.read_only = true;
  if (opt->disks.empty()) {
    *error = "no disk can be read (run as root?)";
    return false;
  }

  std::string prefix = preview.prefix;
  if (prefix.empty()) {
    std::string dev = esp_device(esp, opt->disks);
    if (dev.empty()) {
      *error = "cannot tell which partition of the disks is mounted at " + esp +
               " (give --preview-prefix (hdN,gptP)/EFI/" + preview.id + ")";
      return false;
    }
    prefix = "(" + dev + ")/EFI/" + preview.id;
  }

  // The installed image's records with the prefix on its device.
  std::vector<uint8_t> bytes;
  std::vector<vorn_pe::record> records, kept;
  if (!vorn_pe::read_file(image, &bytes, error) ||
      !vorn_pe::read_module_records(bytes.data(), bytes.size(), &records, error)) {
    *error = image + ": " + *error;
    return false;
  }
  for (auto &r : records)
    if (r.type != vorn_pe::RECORD_PREFIX)
      kept.push_back(std::move(r));
  kept.push_back({vorn_pe::RECORD_PREFIX, vorn_pe::prefix_payload(prefix)});
  std::vector<uint8_t> area;
  if (!vorn_pe::build_module_area(kept, &area, error))
    return false;
  std::vector<uint8_t> pe = emu_pe_write({{vorn_pe::MODULE_SECTION, area}});
  // Handed to the runner as a file that exists only while it runs.
  char tmpl[] = "/tmp/vorn-preview.XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) {
    *error = std::string("cannot make the preview image: ") + strerror(errno);
    return false;
  }
  unlink(tmpl);
  size_t done = 0;
  while (done < pe.size()) {
    ssize_t n = write(fd, pe.data() + done, pe.size() - done);
    if (n <= 0) {
      close(fd);
      *error = std::string("cannot make the preview image: ") + strerror(errno);
      return false;
    }
    done += (size_t)n;
  }
  *image_path = "/proc/self/fd/" + std::to_string(fd);
  opt->image_path = loader;
  opt->on_exit = say_nothing_booted;
  fprintf(stderr,
          "vorn-emu: preview of %s with the prefix %s on %zu disk(s), all read-only: nothing "
          "is booted or written\n",
          image.c_str(), prefix.c_str(), opt->disks.size());
  return true;
}
