// SPDX-License-Identifier: GPL-3.0-or-later
// Firmware images on the host: the module area that travels inside the kernel
// image, the conversion of the firmware kernel (an ELF executable linked at 0
// with its relocations kept) into a PE32+ EFI application, the reading of such
// an image back, and the module files' name and dependency sections.
//
// Every function reports failure by returning false with a message in *err;
// nothing here exits or throws on bad input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn_pe {

// Record types of the module area.
enum record_type : uint32_t {
  RECORD_MODULE = 0,  // a module file
  RECORD_CONFIG = 2,  // script text, not NUL-terminated
  RECORD_PREFIX = 3,  // NUL-terminated prefix, padded with NULs
  RECORD_PUBKEY = 4,  // an OpenPGP public key
};

constexpr uint32_t MODULE_AREA_MAGIC = 0x676d696d;  // "mimg"
constexpr const char *MODULE_SECTION = "mods";
constexpr const char *DEFAULT_PREFIX = "/EFI/korvel";
constexpr const char *PLATFORM = "x86_64-efi";

struct record {
  uint32_t type = RECORD_MODULE;
  std::vector<uint8_t> payload;
};

// The payload of a prefix record: the text, a NUL, padded with NULs to 8 bytes.
std::vector<uint8_t> prefix_payload(const std::string &prefix);

// The module area: a 24-byte header ("mimg", first-record offset, total size)
// followed by the records, each starting on an 8-byte boundary.
bool build_module_area(const std::vector<record> &records, std::vector<uint8_t> *out,
                       std::string *err);
// Walks a module area as the kernel does; false when the header is not one.
// A record that does not fit ends the walk with an error.
bool parse_module_area(const uint8_t *data, size_t size, std::vector<record> *out,
                       std::string *err);

// Turns the firmware kernel ELF into a PE32+ image with sections .text, .data,
// "mods" (holding the given module area) and .reloc.
bool make_image(const std::vector<uint8_t> &kernel_elf, const std::vector<uint8_t> &module_area,
                std::vector<uint8_t> *out, std::string *err);

struct section_info {
  std::string name;
  uint32_t virtual_address = 0;
  uint32_t virtual_size = 0;
  uint32_t raw_offset = 0;
  uint32_t raw_size = 0;
  uint32_t characteristics = 0;
};

struct image_info {
  uint32_t pe_offset = 0;
  uint16_t machine = 0;
  uint16_t subsystem = 0;
  uint64_t image_base = 0;
  uint32_t entry = 0;
  uint32_t section_alignment = 0;
  uint32_t file_alignment = 0;
  uint32_t size_of_image = 0;
  uint32_t size_of_headers = 0;
  uint32_t reloc_rva = 0;   // base relocation directory
  uint32_t reloc_size = 0;
  std::vector<section_info> sections;
};

// Reads and checks the headers of a PE32+ image.
bool parse_image(const uint8_t *data, size_t size, image_info *info, std::string *err);
// A section's bytes as loaded: its virtual size, zero-filled past its file data.
bool read_section(const uint8_t *data, size_t size, const std::string &name,
                  std::vector<uint8_t> *out, std::string *err);
// The image as the firmware lays it out (SizeOfImage bytes: headers, then each
// section at its address), before base relocations.
bool layout_image(const uint8_t *data, size_t size, std::vector<uint8_t> *out, std::string *err);
// The records of the image's "mods" section.
bool read_module_records(const uint8_t *data, size_t size, std::vector<record> *out,
                         std::string *err);

// What the loader reads from a module file: ".modname" and ".moddeps".
struct module_info {
  std::string name;
  std::vector<std::string> deps;
};
bool read_module_info(const uint8_t *data, size_t size, module_info *info, std::string *err);

// Orders modules of a directory (DIR/NAME.mod) so that every module comes after
// the modules its ".moddeps" names, keeping the given order otherwise; the
// dependencies a module pulls in come right before it. Missing modules, names
// that are not plain names, mismatched ".modname" and dependency cycles are
// errors. On success *files holds each module file's bytes, in the same order.
bool order_modules(const std::string &dir, const std::vector<std::string> &names,
                   std::vector<std::string> *ordered, std::vector<std::vector<uint8_t>> *files,
                   std::string *err);
// The names listed in DIR/modules.lst, one a line (blank lines and lines
// starting with "#" skipped).
bool read_module_list(const std::string &dir, std::vector<std::string> *names, std::string *err);

bool read_file(const std::string &path, std::vector<uint8_t> *out, std::string *err);

}  // namespace vorn_pe
