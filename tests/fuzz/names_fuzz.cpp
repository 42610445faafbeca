// SPDX-License-Identifier: GPL-3.0-or-later
// Device names, partition names and block lists from the input: opened as a
// disk name (alone and after the names of two disks with nested tables), as a
// partition name on those disks, as a file name (block lists only: no
// filesystem is probed), and split into its device part.
#include "fuzz/fuzz.h"

#include <string.h>

#include <string>
#include <vector>

#include <vorn/disk.h>
#include <vorn/env.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/partition.h>

namespace {

using bytes_t = std::vector<uint8_t>;

void put32(bytes_t &b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++)
    b[off + i] = (uint8_t)(v >> (8 * i));
}
void put64(bytes_t &b, size_t off, uint64_t v) {
  put32(b, off, (uint32_t)v);
  put32(b, off + 4, (uint32_t)(v >> 32));
}

// One MBR entry of the table in the sector at `table`.
void mbr_entry(bytes_t &b, uint64_t table, int slot, uint8_t type, uint32_t start, uint32_t len) {
  size_t e = table * 512 + 446 + slot * 16;
  b[e + 4] = type;
  put32(b, e + 8, start);
  put32(b, e + 12, len);
  b[table * 512 + 510] = 0x55;
  b[table * 512 + 511] = 0xaa;
}

// Primary, Minix with a subpartition, and an extended partition holding two
// logical ones: names msdos1, msdos2,msdos1 (the Minix table), msdos5, msdos6.
bytes_t mbr_disk() {
  bytes_t b(2048 * 512);
  mbr_entry(b, 0, 0, 0x83, 64, 512);
  mbr_entry(b, 0, 1, 0x81, 600, 400);
  mbr_entry(b, 0, 2, 0x05, 1100, 900);
  mbr_entry(b, 600, 0, 0x83, 610, 100);  // Minix entries are absolute
  mbr_entry(b, 1100, 0, 0x83, 10, 300);
  mbr_entry(b, 1100, 1, 0x05, 400, 400);  // relative to the extended partition
  mbr_entry(b, 1500, 0, 0x83, 10, 200);
  return b;
}

// A GPT with three partitions; the third holds an MBR (gpt3,msdos1).
bytes_t gpt_disk() {
  bytes_t b(2048 * 512);
  mbr_entry(b, 0, 0, 0xee, 1, 2047);
  size_t h = 512;
  memcpy(&b[h], "EFI PART", 8);
  put32(b, h + 8, 0x10000);
  put32(b, h + 12, 92);
  put64(b, h + 24, 1);
  put64(b, h + 32, 2047);
  put64(b, h + 40, 34);
  put64(b, h + 48, 2014);
  put64(b, h + 72, 2);
  put32(b, h + 80, 128);
  put32(b, h + 84, 128);
  const uint64_t ranges[][2] = {{34, 99}, {100, 199}, {200, 1999}};
  for (int i = 0; i < 3; i++) {
    size_t e = 1024 + i * 128;
    b[e] = 0xaf;  // any non-zero type
    b[e + 16] = (uint8_t)(i + 1);
    put64(b, e + 32, ranges[i][0]);
    put64(b, e + 40, ranges[i][1]);
  }
  mbr_entry(b, 200, 0, 0x83, 8, 100);
  return b;
}

void read_disk(const std::string &name) {
  vorn_disk_t disk = vorn_disk_open(name.c_str());
  if (!disk)
    return;
  char buf[512];
  vorn_fuzz::ignore(vorn_disk_read(disk, 0, 0, sizeof(buf), buf));
  uint64_t size = vorn_disk_get_size(disk);
  if (size != VORN_DISK_SIZE_UNKNOWN && size > 0)
    vorn_fuzz::ignore(vorn_disk_read(disk, size - 1, 0, sizeof(buf), buf));
  vorn_disk_close(disk);
}

void read_file(const std::string &name) {
  vorn_file_t f = vorn_file_open(name.c_str(), VORN_FILE_TYPE_CAT | VORN_FILE_TYPE_NO_DECOMPRESS);
  if (!f)
    return;
  static char buf[65536];
  size_t total = 0;
  vorn_ssize_t n;
  while (total < (1u << 20) && (n = vorn_file_read(f, buf, sizeof(buf))) > 0)
    total += (size_t)n;
  vorn_off_t size = vorn_file_size(f);
  if (size > 0) {
    if (vorn_file_seek(f, size / 2 + 1) != (vorn_off_t)-1)
      vorn_fuzz::ignore(vorn_file_read(f, buf, 1000));
    if (vorn_file_seek(f, size - 1) != (vorn_off_t)-1)
      vorn_fuzz::ignore(vorn_file_read(f, buf, sizeof(buf)));
  }
  (void)vorn_file_close(f);
}

void probe(const std::string &disk_name, const std::string &part) {
  vorn_disk_t disk = vorn_disk_open(disk_name.c_str());
  if (!disk)
    return;
  vorn_partition_t p = vorn_partition_probe(disk, part.c_str());
  while (p) {
    vorn_partition_t parent = p->parent;
    vorn_free(p);
    p = parent;
  }
  vorn_disk_close(disk);
}

// A file name as the input gives it, unless its path would reach a
// filesystem driver (other targets test those).
bool block_list_name(const std::string &name) {
  const char *path = name.c_str();
  if (path[0] == '(') {
    const char *close = strchr(path + 1, ')');
    if (close)
      path = close + 1;
  }
  return path[0] != '/';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  bytes_t m = mbr_disk(), g = gpt_disk();
  vorn_fuzz::put_disk(m.data(), m.size(), 9, "names");
  vorn_fuzz::put_disk(g.data(), g.size(), 9, "gpt");
  if (vorn_env_set("root", "mem:names") != VORN_ERR_NONE)
    abort();
  return 0;
}

VORN_FUZZ_TARGET(4 << 10) {
  std::string name = vorn_fuzz::text(data, size).c_str();
  read_disk(name);
  read_disk("mem:names," + name);
  read_disk("mem:gpt," + name);
  probe("mem:names", name);
  probe("mem:gpt", name);
  if (block_list_name(name))
    read_file(name);
  if (name[0] != '/') {
    read_file("(mem:names)" + name);
    read_file("(mem:gpt,gpt3)" + name);
  }
  char *dev = vorn_file_get_device_name(name.c_str());
  vorn_free(dev);
  const char *end;
  (void)vorn_strtoull(name.c_str(), &end, 0);
  (void)vorn_strtoull(name.c_str(), &end, 16);
}
