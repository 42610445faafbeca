// SPDX-License-Identifier: GPL-3.0-or-later
// LUKS1 headers and key slots: the input as a disk is given to `cryptomount`
// with a wrong passphrase typed at the prompt, so that the header reader, the
// cipher set-up and every enabled slot's key-material read, decryption and
// anti-forensic merge run. The PBKDF2 iteration counts of the copy are capped,
// so that each input stays fast (large counts are valid, only slow).
#include "fuzz/fuzz.h"

#include <string.h>

#include <string>
#include <vector>

#include <vorn/command.h>
#include <vorn/list.h>
#include <vorn/term.h>

namespace {

const char typed[] = "fuzz\r";
unsigned next_key;
int typed_key(vorn_term_input_t) {
  int k = typed[next_key];
  next_key = (next_key + 1) % (sizeof(typed) - 1);
  return k;
}
struct vorn_term_input keyboard = {};

void cap_be32(uint8_t *p, uint32_t max) {
  uint32_t v = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
  if (v > max) {
    v %= max + 1;
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  keyboard.name = "fuzz-keys";
  keyboard.getkey = typed_key;
  vorn_list_push_t(&vorn_term_inputs, &keyboard);
  return 0;
}

VORN_FUZZ_TARGET(1 << 20) {
  std::vector<uint8_t> disk(data, data + size);
  if (disk.size() >= 592) {
    cap_be32(&disk[164], 64);  // master key digest iterations
    for (unsigned i = 0; i < 8; i++)
      cap_be32(&disk[208 + 48 * i + 4], 64);  // slot iterations
  }
  std::string name = vorn_fuzz::put_disk(disk.data(), disk.size());
  next_key = 0;
  vorn_command_t cmd = vorn_command_find("cryptomount");
  if (!cmd)
    abort();
  std::string arg = name;
  char *argv[] = {arg.data(), nullptr};
  vorn_fuzz::ignore(cmd->func(cmd, 1, argv));
}
