// SPDX-License-Identifier: GPL-3.0-or-later
// CRC-32C for the modules that check names and blocks with it (Btrfs name
// hashes and tree and data checksums; ext4 and XFS metadata). Two ways of
// computing the same value: the SSE4.2 crc32 instruction, eight bytes at a
// time, where CPUID says the processor has it; otherwise slicing-by-8 over
// eight tables of 256 entries. The instruction works on general registers, so
// it is usable in code compiled without SSE.

#include <vorn/module.h>
#include <vorn/mod/crc32c.h>

namespace crc32c {

namespace {

constexpr uint32_t POLY = 0x82f63b78;  // 0x1EDC6F41 bit-reversed

// tables.t[0] is the byte-at-a-time table; t[k][i] is the CRC of byte i
// followed by k zero bytes, so eight bytes are folded in with eight lookups.
struct slice_tables {
  uint32_t t[8][256];
};

constexpr slice_tables make_tables() {
  slice_tables s = {};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++)
      c = (c & 1) ? (c >> 1) ^ POLY : c >> 1;
    s.t[0][i] = c;
  }
  for (int k = 1; k < 8; k++)
    for (uint32_t i = 0; i < 256; i++)
      s.t[k][i] = (s.t[k - 1][i] >> 8) ^ s.t[0][s.t[k - 1][i] & 0xff];
  return s;
}

constexpr slice_tables tables = make_tables();

inline uint64_t load64(const uint8_t *p) {
  uint64_t v;
  __builtin_memcpy(&v, p, sizeof(v));  // x86 is little-endian
  return v;
}

// -1 before the first call, then 0 or 1.
int sse42_state = -1;

}  // namespace

// The table-driven register update (the register is not inverted here).
uint32_t portable(uint32_t c, const uint8_t *p, vorn_size_t n) {
  const auto &t = tables.t;
  while (n && ((uintptr_t)p & 7)) {
    c = t[0][(c ^ *p++) & 0xff] ^ (c >> 8);
    n--;
  }
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w = load64(p) ^ c;
    uint32_t lo = (uint32_t)w, hi = (uint32_t)(w >> 32);
    c = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
        t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
  }
  while (n--)
    c = t[0][(c ^ *p++) & 0xff] ^ (c >> 8);
  return c;
}

// The same with the crc32 instruction; only called where have_sse42() holds.
uint32_t sse42(uint32_t c, const uint8_t *p, vorn_size_t n) {
  while (n && ((uintptr_t)p & 7)) {
    __asm__("crc32b %1, %0" : "+r"(c) : "rm"(*p));
    p++;
    n--;
  }
  uint64_t c64 = c;
  for (; n >= 8; p += 8, n -= 8)
    __asm__("crc32q %1, %0" : "+r"(c64) : "rm"(load64(p)));
  c = (uint32_t)c64;
  while (n--) {
    __asm__("crc32b %1, %0" : "+r"(c) : "rm"(*p));
    p++;
  }
  return c;
}

// CPUID leaf 1, ECX bit 20: SSE4.2, which brings the crc32 instruction.
bool have_sse42() {
  if (sse42_state < 0) {
    uint32_t a, b, c, d;
    __asm__ __volatile__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "0"(0u), "2"(0u));
    bool has = false;
    if (a >= 1) {
      __asm__ __volatile__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "0"(1u), "2"(0u));
      has = (c >> 20) & 1;
    }
    sse42_state = has ? 1 : 0;
  }
  return sse42_state == 1;
}

}  // namespace crc32c

uint32_t vorn_getcrc32c(uint32_t seed, const void *data, vorn_size_t size) {
  const uint8_t *p = (const uint8_t *)data;
  uint32_t c = ~seed;
  c = crc32c::have_sse42() ? crc32c::sse42(c, p, size) : crc32c::portable(c, p, size);
  return ~c;
}

VORN_MOD_INIT(crc32c) {}

VORN_MOD_FINI(crc32c) {}
