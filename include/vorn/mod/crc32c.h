// SPDX-License-Identifier: GPL-3.0-or-later
// CRC-32C ("crc32c"): the Castagnoli CRC (polynomial 0x1EDC6F41, reflected),
// as Btrfs, ext4 and XFS use it for names and metadata, and iSCSI for data.
#pragma once

#include <vorn/types.h>

// The CRC-32C of size bytes at data, continuing from seed: 0 starts afresh,
// and the result of one call is the seed that continues it over more data
// (the register is inverted on entry and on exit). Uses the processor's crc32
// instruction where it has one (SSE4.2), else tables eight bytes at a time.
VORN_API uint32_t vorn_getcrc32c(uint32_t seed, const void *data, vorn_size_t size);
