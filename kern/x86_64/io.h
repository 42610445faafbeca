// SPDX-License-Identifier: GPL-3.0-or-later
// Processor facilities: port I/O, CPUID and the time-stamp counter.
//
// The hosted runner has no I/O ports: reads there return all ones (no device,
// timer output already high) and writes are dropped, so the calibration falls
// through to the firmware Stall and PCI scans find nothing.
#pragma once

#include <vorn/types.h>

static inline uint8_t vorn_inb(uint16_t port) {
#ifdef VORN_HOSTED
  (void)port;
  return 0xff;
#else
  uint8_t v;
  __asm__ __volatile__("inb %w1, %0" : "=a"(v) : "Nd"(port));
  return v;
#endif
}
static inline uint16_t vorn_inw(uint16_t port) {
#ifdef VORN_HOSTED
  (void)port;
  return 0xffff;
#else
  uint16_t v;
  __asm__ __volatile__("inw %w1, %0" : "=a"(v) : "Nd"(port));
  return v;
#endif
}
static inline uint32_t vorn_inl(uint16_t port) {
#ifdef VORN_HOSTED
  (void)port;
  return 0xffffffff;
#else
  uint32_t v;
  __asm__ __volatile__("inl %w1, %0" : "=a"(v) : "Nd"(port));
  return v;
#endif
}
static inline void vorn_outb(uint8_t v, uint16_t port) {
#ifdef VORN_HOSTED
  (void)v, (void)port;
#else
  __asm__ __volatile__("outb %0, %w1" : : "a"(v), "Nd"(port));
#endif
}
static inline void vorn_outw(uint16_t v, uint16_t port) {
#ifdef VORN_HOSTED
  (void)v, (void)port;
#else
  __asm__ __volatile__("outw %0, %w1" : : "a"(v), "Nd"(port));
#endif
}
static inline void vorn_outl(uint32_t v, uint16_t port) {
#ifdef VORN_HOSTED
  (void)v, (void)port;
#else
  __asm__ __volatile__("outl %0, %w1" : : "a"(v), "Nd"(port));
#endif
}

static inline void vorn_cpuid(uint32_t leaf, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d) {
  __asm__ __volatile__("cpuid" : "=a"(*a), "=b"(*b), "=c"(*c), "=d"(*d) : "0"(leaf), "2"(0));
}

// Every counter read is preceded by CPUID leaf 0 so it cannot be reordered.
static inline uint64_t vorn_get_tsc(void) {
  uint32_t a, b, c, d;
  vorn_cpuid(0, &a, &b, &c, &d);
  uint32_t lo, hi;
  __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
  return ((uint64_t)hi << 32) | lo;
}

// True when the ID flag (bit 21) of the flags register can be toggled.
static inline int vorn_cpu_is_cpuid_supported(void) {
  uint64_t id_supported;
  __asm__ __volatile__(
      "pushfq\n\t"
      "popq %%rax\n\t"
      "movq %%rax, %%rcx\n\t"
      "xorq $0x200000, %%rax\n\t"
      "pushq %%rax\n\t"
      "popfq\n\t"
      "pushfq\n\t"
      "popq %%rax\n\t"
      "xorq %%rcx, %%rax\n\t"
      "pushq %%rcx\n\t"
      "popfq\n\t"
      : "=a"(id_supported)
      :
      : "rcx", "cc");
  return (id_supported & 0x200000) != 0;
}
