// SPDX-License-Identifier: GPL-3.0-or-later
// RAID-6 recovery ("raid6rec"): rebuilds a lost data stripe of one row from the
// stripes that can still be read, with up to two stripes of the row missing.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>

// Reads `size` bytes of stripe `index` of the row into buf. Stripes are
// numbered in data order: 0 .. count - 3 are the data stripes (the order that
// gives each its Q coefficient 2^index), count - 2 is P and count - 1 is Q.
// An error means the stripe is missing; the recovery clears it and goes on.
typedef vorn_err_t (*vorn_raid6_read_t)(void *data, unsigned index, void *buf, vorn_size_t size);

// Rebuilds data stripe `want` (below count - 2) of a row of `count` stripes into
// buf, reading every other stripe through read. P is the XOR of the data
// stripes, Q the sum of 2^i times data stripe i over GF(2^8) with the
// polynomial x^8 + x^4 + x^3 + x^2 + 1, as Linux md and Btrfs write them.
// Fails when more than two stripes of the row (want included) are missing.
VORN_API vorn_err_t vorn_raid6_recover_gen(void *data, unsigned count, unsigned want, void *buf,
                                           vorn_size_t size, vorn_raid6_read_t read);
