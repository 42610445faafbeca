// SPDX-License-Identifier: GPL-3.0-or-later
// Environment blocks: the input opened as a block, walked, read, changed and
// walked again, checking that the walk and the lookups agree and that a change
// touches only the variable it names; then the input imported as the firmware
// variable VORN_ENV at start-up does.
#include "fuzz/fuzz.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <vorn/efi/efi.h>
#include <vorn/env.h>
#include <vorn/envblk.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

#include "kern/kern.h"

namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

// Beyond this many lines the walk's result is not compared.
constexpr size_t MAX_PAIRS = 512;
constexpr size_t CHANGED_NAMES = 4;

int collect(const char *name, const char *value, void *data) {
  auto *list = (pairs *)data;
  list->emplace_back(name, value);
  return list->size() >= MAX_PAIRS;
}

pairs walk(vorn_envblk_t blk) {
  pairs list;
  vorn_envblk_iterate(blk, &list, collect);
  return list;
}

// A NUL byte cuts the name or value the walk hands out, so such blocks are
// only checked for memory safety, not for agreement.
bool checked;

void fail(const char *what, const std::string &name) {
  if (!checked)
    return;
  fprintf(stderr, "envblk_fuzz: %s (variable `%s')\n", what, name.c_str());
  abort();
}

void check_get(vorn_envblk_t blk, const std::string &name, const char *expect) {
  char *value = nullptr;
  if (vorn_envblk_get(blk, name.c_str(), &value) != VORN_ERR_NONE)
    return;  // out of memory
  if (!expect != !value || (value && strcmp(value, expect) != 0))
    fail("lookup disagrees with the walk", name);
  vorn_free(value);
}

const char *first_value(const pairs &list, const std::string &name) {
  for (const auto &p : list)
    if (p.first == name)
      return p.second.c_str();
  return nullptr;
}

// Sets name to value and checks the walk against what the change must do:
// the first line of that name gets the new value (or a line is added after
// the last one), nothing else changes; a refused change leaves every byte.
void check_set(vorn_envblk_t blk, const std::string &name, const std::string &value) {
  pairs before = walk(blk);
  if (before.size() >= MAX_PAIRS)
    return;
  std::vector<char> bytes(blk->buf, blk->buf + blk->size);
  if (!vorn_envblk_set(blk, name.c_str(), value.c_str())) {
    if (memcmp(bytes.data(), blk->buf, blk->size) != 0)
      fail("a refused change altered the block", name);
    return;
  }
  if (memcmp(blk->buf, VORN_ENVBLK_SIGNATURE, VORN_ENVBLK_SIGNATURE_LEN) != 0)
    fail("a change damaged the signature", name);
  pairs expect = before;
  bool found = false;
  for (auto &p : expect)
    if (p.first == name) {
      p.second = value;
      found = true;
      break;
    }
  if (!found)
    expect.emplace_back(name, value);
  pairs after = walk(blk);
  if (after.size() < MAX_PAIRS && after != expect)
    fail("a change did more than set its variable", name);
  check_get(blk, name, value.c_str());
}

void check_delete(vorn_envblk_t blk, const std::string &name) {
  pairs before = walk(blk);
  if (before.size() >= MAX_PAIRS)
    return;
  vorn_envblk_delete(blk, name.c_str());
  pairs expect = before;
  for (auto it = expect.begin(); it != expect.end(); ++it)
    if (it->first == name) {
      expect.erase(it);
      break;
    }
  if (walk(blk) != expect)
    fail("a deletion did more than remove its variable", name);
}

void fuzz_block(const uint8_t *data, size_t size) {
  checked = memchr(data, 0, size) == nullptr;
  char *buf = (char *)vorn_malloc(size ? size : 1);
  if (!buf)
    return;
  memcpy(buf, data, size);
  vorn_envblk_t blk = vorn_envblk_open(buf, size);
  if (!blk) {
    vorn_free(buf);
    return;
  }
  pairs list = walk(blk);
  std::vector<std::string> names;
  for (const auto &p : list) {
    check_get(blk, p.first, first_value(list, p.first));
    if (names.size() < CHANGED_NAMES)
      names.push_back(p.first);
  }
  check_get(blk, "no such variable", nullptr);

  for (const std::string &n : names) {
    pairs now = walk(blk);
    const char *old = first_value(now, n);
    std::string v = old ? old : "";
    check_set(blk, n, "l\\o\nnger " + v + "\\");
    check_set(blk, n, "");
    check_set(blk, n, v);
  }
  check_set(blk, "fuzz_new", "x\\y\nz");
  for (const std::string &n : names)
    check_delete(blk, n);
  check_delete(blk, "fuzz_new");
  vorn_envblk_close(blk);
}

// What start-up does with the firmware variable; every variable it brought
// in is removed again afterwards.
void fuzz_import(const uint8_t *data, size_t size) {
  static const vorn_efi_guid_t guid = VORN_EFI_VORN_VARIABLE_GUID;
  if (vorn_efi_set_variable("VORN_ENV", &guid, (void *)data, size) != VORN_ERR_NONE) {
    vorn_errno = VORN_ERR_NONE;
    return;
  }
  vorn_efi_import_env();
  (void)vorn_efi_set_variable("VORN_ENV", &guid, nullptr, 0);
  vorn_errno = VORN_ERR_NONE;

  if (size <= VORN_ENVBLK_SIGNATURE_LEN ||
      memcmp(data, VORN_ENVBLK_SIGNATURE, VORN_ENVBLK_SIGNATURE_LEN) != 0)
    return;
  std::vector<char> copy(data, data + size);
  vorn_envblk block = {copy.data(), size};
  pairs list;
  vorn_envblk_iterate(&block, &list, [](const char *name, const char *value, void *d) {
    ((pairs *)d)->emplace_back(name, value);
    return 0;
  });
  for (const auto &p : list)
    vorn_env_unset(p.first.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  return 0;
}

VORN_FUZZ_TARGET(64 << 10) {
  fuzz_block(data, size);
  fuzz_import(data, size);
}
