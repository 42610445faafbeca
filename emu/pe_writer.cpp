// SPDX-License-Identifier: GPL-3.0-or-later
// The minimal PE32+ writer.
#include "pe_writer.h"

#include <string.h>

namespace {

// Builds a PE32+ file in a byte vector: zeroed headers first, into which the fields are written
// little-endian at fixed offsets, then the data of each section padded to the file alignment. For
// each section the loop fills a table entry and appends the data, while rva tracks the next free
// address in memory. The image size can only be written after the loop, when rva has its final
// value.
void wr16(std::vector<uint8_t> &b, size_t off, uint16_t v) {
  b[off] = (uint8_t)v;
  b[off + 1] = (uint8_t)(v >> 8);
}
void wr32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++)
    b[off + i] = (uint8_t)(v >> (8 * i));
}
// The alignment must be a power of two: 0x201 aligned to 0x200 gives 0x400, and 0x200 stays as it
// is.
uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) & ~(a - 1); }

const uint16_t kMachineX64 = 0x8664;
const uint16_t kPe32PlusMagic = 0x20b;
const uint32_t kCoffHeaderSize = 20;
const uint32_t kOptionalHeaderSize = 240;
const uint32_t kSectionHeaderSize = 40;

}  // namespace

std::vector<uint8_t> emu_pe_write(
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> &sections) {
  const uint32_t pe = 0x80, file_align = 0x200, section_align = 0x1000;
  uint32_t nsections = (uint32_t)sections.size();
  // Without sections the headers take 392 bytes. Three sections bring them to exactly 512, and a
  // fourth moves the first data to 0x400.
  uint32_t headers = align_up(pe + 4 + kCoffHeaderSize + kOptionalHeaderSize +
                                  nsections * kSectionHeaderSize,
                              file_align);
  std::vector<uint8_t> out(headers, 0);
  out[0] = 'M';
  out[1] = 'Z';
  wr32(out, 0x3c, pe);
  memcpy(&out[pe], "PE\0\0", 4);
  uint32_t coff = pe + 4;
  wr16(out, coff, kMachineX64);
  wr16(out, coff + 2, (uint16_t)nsections);
  wr16(out, coff + 16, (uint16_t)kOptionalHeaderSize);
  wr16(out, coff + 18, 0x0022);  // executable, large-address aware
  uint32_t opt = coff + kCoffHeaderSize;
  wr16(out, opt, kPe32PlusMagic);
  wr32(out, opt + 32, section_align);
  wr32(out, opt + 36, file_align);
  wr16(out, opt + 68, 10);  // EFI application
  wr32(out, opt + 108, 16);  // data directories, all empty
  uint32_t rva = section_align;
  uint32_t table = opt + kOptionalHeaderSize;
  for (uint32_t i = 0; i < nsections; i++) {
    const std::vector<uint8_t> &data = sections[i].second;
    uint32_t e = table + i * kSectionHeaderSize;
    // A name of eight characters fills the field without a terminator, and a longer one is cut.
    size_t namelen = sections[i].first.size() < 8 ? sections[i].first.size() : 8;
    memcpy(&out[e], sections[i].first.data(), namelen);
    uint32_t raw_offset = (uint32_t)out.size();
    uint32_t raw_size = align_up((uint32_t)data.size(), file_align);
    wr32(out, e + 8, (uint32_t)data.size());
    wr32(out, e + 12, rva);
    wr32(out, e + 16, raw_size);
    wr32(out, e + 20, data.empty() ? 0 : raw_offset);
    wr32(out, e + 36, 0x40000040);  // initialised data, readable
    out.insert(out.end(), data.begin(), data.end());
    out.resize(raw_offset + raw_size, 0);
    // An empty section still takes up one page, so that no two sections share an address.
    rva += align_up(data.size() ? (uint32_t)data.size() : 1, section_align);
  }
  wr32(out, opt + 56, rva);  // size of image
  wr32(out, opt + 60, headers);
  return out;
}
