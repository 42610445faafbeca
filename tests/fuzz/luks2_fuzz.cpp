// SPDX-License-Identifier: GPL-3.0-or-later
// LUKS2 headers and metadata: the input as a disk is given to `cryptomount`
// with a wrong passphrase typed at the prompt. Before that the target makes
// the copy reachable and fast: in each header copy whose JSON parses, the key
// derivation costs are capped (large costs are valid, only slow), and the
// checksums are recomputed, so that mutations reach the metadata reader
// instead of stopping at the checksum.
#include "fuzz/fuzz.h"

#include <string.h>

#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include <vorn/command.h>
#include <vorn/list.h>
#include <vorn/mod/crypto.h>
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

uint64_t be64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++)
    v = v << 8 | p[i];
  return v;
}

void cap(cJSON *item, int depth) {
  if (depth > 20)
    return;
  for (cJSON *c = item ? item->child : nullptr; c; c = c->next) {
    if (cJSON_IsNumber(c) && c->string) {
      double max = 0;
      if (!strcmp(c->string, "iterations"))
        max = 64;
      else if (!strcmp(c->string, "time"))
        max = 2;
      else if (!strcmp(c->string, "memory"))
        max = 256;
      if (max && c->valuedouble > max)
        cJSON_SetNumberValue(c, max);
    }
    cap(c, depth + 1);
  }
}

// The header copy at off: costs capped, checksum recomputed.
void fix_copy(std::vector<uint8_t> &d, uint64_t off) {
  // off comes from the input: compared without overflow.
  if (off > d.size() || d.size() - off < 4096)
    return;
  uint8_t *h = d.data() + off;
  uint64_t size = be64(h + 8);
  if (size < 0x4000 || size > 0x400000 || (size & (size - 1)) || size > d.size() - off)
    return;
  std::string json((const char *)h + 4096, (size_t)size - 4096);
  json = json.c_str();
  cJSON *root = cJSON_ParseWithLength(json.data(), json.size());
  if (root) {
    cap(root, 0);
    char *text = cJSON_PrintUnformatted(root);
    if (text && strlen(text) < size - 4096) {
      memset(h + 4096, 0, (size_t)size - 4096);
      memcpy(h + 4096, text, strlen(text));
    }
    cJSON_free(text);
    cJSON_Delete(root);
  }
  char alg[33] = {};
  memcpy(alg, h + 72, 32);
  const vorn_crypto_md_spec_t *md = vorn_crypto_lookup_md_by_name(alg);
  if (!md || md->mdlen > 64)
    return;
  memset(h + 448, 0, 64);
  std::vector<uint8_t> sum(md->mdlen);
  vorn_crypto_hash(md, sum.data(), h, (size_t)size);
  memcpy(h + 448, sum.data(), sum.size());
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
  if (disk.size() >= 4096) {
    uint64_t primary = be64(disk.data() + 8);
    fix_copy(disk, 0);
    fix_copy(disk, primary);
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
