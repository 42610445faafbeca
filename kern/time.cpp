// SPDX-License-Identifier: GPL-3.0-or-later
// The millisecond clock. The platform installs its time source once at
// start-up (the time-stamp counter); every wait in the system polls this clock.

#include <kern/kern.h>
#include <vorn/time.h>

namespace {
uint64_t (*get_time_ms_source)(void);
}

// Makes get_time_ms the source of vorn_get_time_ms.
void vorn_install_get_time_ms(uint64_t (*get_time_ms)(void)) { get_time_ms_source = get_time_ms; }

// Milliseconds since start-up; 0 until a time source is installed.
uint64_t vorn_get_time_ms(void) { return get_time_ms_source ? get_time_ms_source() : 0; }

// Busy-waits until the clock has advanced by at least ms. Without a time
// source the clock stands still, so there is nothing to wait for.
void vorn_millisleep(uint32_t ms) {
  if (!get_time_ms_source) return;
  uint64_t start = vorn_get_time_ms();
  while (vorn_get_time_ms() - start < ms)
    ;
}
