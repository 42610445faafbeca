// SPDX-License-Identifier: GPL-3.0-or-later
// The hashed-password text of hashedpass ("vorn.pbkdf2.sha512.C.SALT.HASH"):
// the input, also behind the right prefix, is given to the command for one
// user again and again (each accepted text replaces the user's check).
#include "fuzz/fuzz.h"

#include <string>

#include <vorn/command.h>

namespace {

vorn_err_t hashedpass(const std::string &text) {
  vorn_command_t cmd = vorn_command_find("hashedpass");
  if (!cmd)
    abort();
  char user[] = "fuzzuser";
  std::string t = text;
  char *argv[] = {user, t.data(), nullptr};
  return cmd->func(cmd, 2, argv);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  return 0;
}

VORN_FUZZ_TARGET(4 << 10) {
  std::string text = vorn_fuzz::text(data, size).c_str();
  vorn_fuzz::ignore(hashedpass(text));
  vorn_fuzz::ignore(hashedpass("vorn.pbkdf2.sha512." + text));
}
