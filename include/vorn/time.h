// SPDX-License-Identifier: GPL-3.0-or-later
// The millisecond clock.
#pragma once

#include <vorn/types.h>

// Milliseconds since start-up.
VORN_API uint64_t vorn_get_time_ms(void);
// Busy-waits until the clock has advanced by at least ms.
VORN_API void vorn_millisleep(uint32_t ms);
// Time-stamp-counter scale: ms = ticks * rate / 2^32.
VORN_API uint32_t vorn_tsc_rate;
