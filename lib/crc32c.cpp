// SPDX-License-Identifier: GPL-3.0-or-later
// CRC-32C for the modules that check names and blocks with it (Btrfs name
// hashes and tree and data checksums; ext4 and XFS metadata). Two ways of
// computing the same value: the SSE4.2 crc32 instruction, eight bytes at a
// time in six streams, where CPUID says the processor has it; otherwise
// slicing-by-8 over eight tables of 256 entries. The instruction works on general registers, so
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

// The crc32 instruction has a latency of three cycles, and recent processors
// start up to two a cycle: six independent streams over consecutive blocks
// keep it busy (on a Zen 5 core three streams ran at 36 GB/s, six at 62). Their
// registers are joined by advancing the earlier ones over the blocks that
// follow, which for a CRC is the register run over as many zero bytes.
// 6 x 680 = 4080: a 4 KiB data sector is one block and a 16-byte tail.
constexpr vorn_size_t LANE = 680;
constexpr vorn_size_t LANES = 6;

// shift.t[k][i]: register value i << 8k advanced over LANE zero bytes.
struct shift_tables {
  uint32_t t[4][256];
};

constexpr uint32_t advance_zeros(uint32_t c, vorn_size_t n) {
  const auto &t = tables.t;
  for (vorn_size_t i = 0; i < n; i += 8)
    c = t[7][c & 0xff] ^ t[6][(c >> 8) & 0xff] ^ t[5][(c >> 16) & 0xff] ^ t[4][c >> 24];
  return c;
}

constexpr shift_tables make_shift() {
  shift_tables s = {};
  for (int k = 0; k < 4; k++)
    for (uint32_t i = 0; i < 256; i++)
      s.t[k][i] = advance_zeros(i << (8 * k), LANE);
  return s;
}

constexpr shift_tables shift = make_shift();

inline uint32_t shift_lane(uint32_t c) {
  const auto &t = shift.t;
  return t[0][c & 0xff] ^ t[1][(c >> 8) & 0xff] ^ t[2][(c >> 16) & 0xff] ^ t[3][c >> 24];
}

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
  for (; n >= LANES * LANE; p += LANES * LANE, n -= LANES * LANE) {
    uint64_t r0 = c, r1 = 0, r2 = 0, r3 = 0, r4 = 0, r5 = 0;
    for (vorn_size_t i = 0; i < LANE; i += 8) {
      __asm__("crc32q %1, %0" : "+r"(r0) : "rm"(load64(p + i)));
      __asm__("crc32q %1, %0" : "+r"(r1) : "rm"(load64(p + LANE + i)));
      __asm__("crc32q %1, %0" : "+r"(r2) : "rm"(load64(p + 2 * LANE + i)));
      __asm__("crc32q %1, %0" : "+r"(r3) : "rm"(load64(p + 3 * LANE + i)));
      __asm__("crc32q %1, %0" : "+r"(r4) : "rm"(load64(p + 4 * LANE + i)));
      __asm__("crc32q %1, %0" : "+r"(r5) : "rm"(load64(p + 5 * LANE + i)));
    }
    c = shift_lane((uint32_t)r0) ^ (uint32_t)r1;
    c = shift_lane(c) ^ (uint32_t)r2;
    c = shift_lane(c) ^ (uint32_t)r3;
    c = shift_lane(c) ^ (uint32_t)r4;
    c = shift_lane(c) ^ (uint32_t)r5;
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
