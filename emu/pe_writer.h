// SPDX-License-Identifier: GPL-3.0-or-later
// A minimal PE32+ image around given data sections, for hosted runs that need an
// image without a kernel in it (vorn-fstest's request image, the unit tests'
// empty image): the hosted kernel only looks the sections up, it never runs the
// image's code. Real images come from vorn-mkimage.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

// An EFI application for x86-64 with the PE signature at 0x80, as the kernel's
// section lookup expects, and the sections in the given order.
std::vector<uint8_t> emu_pe_write(
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> &sections);
