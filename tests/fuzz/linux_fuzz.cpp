// SPDX-License-Identifier: GPL-3.0-or-later
// The Linux loader's kernel checks and placement: the input is a kernel file
// (a memory disk read as a block list, whole sectors). A kernel the loader
// takes gets the same bytes as its initrd and is booted, which the simulated
// firmware records instead of running; then everything is released.
#include "fuzz/fuzz.h"

#include <string>
#include <vector>

#include <vorn/command.h>
#include <vorn/mod/loader.h>

namespace {

void run_command(const char *name, std::vector<std::string> args) {
  vorn_command_t cmd = vorn_command_find(name);
  if (!cmd)
    return;
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  vorn_fuzz::ignore(cmd->func(cmd, (int)argv.size(), argv.data()));
  vorn_fuzz::cleanup();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  return 0;
}

VORN_FUZZ_TARGET(1 << 20) {
  size_t sectors = size / 512;
  if (sectors == 0)
    return;
  std::string file = "(" + vorn_fuzz::put_disk(data, size) + ")0+" + std::to_string(sectors);
  run_command("linux", {file, "root=/dev/sda1", "a b", "q\"x\\x41"});
  if (vorn_loader_is_loaded()) {
    run_command("initrd", {file, file});
    run_command("boot", {});
  }
  vorn_loader_unset();
}
