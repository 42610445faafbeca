// SPDX-License-Identifier: GPL-3.0-or-later
// Runtime services: firmware variables (kept in a text file), the clock, reset.
//
// The variable file holds one variable per line, in the order they were created:
//
//   # comment
//   GUID NAME ATTRIBUTES DATA
//
// GUID in the usual 8-4-4-4-12 hex form; NAME in UTF-8 with "%XX" for the bytes
// that are not printable ASCII, for space and for "%"; ATTRIBUTES a number (C
// syntax, e.g. 0x7); DATA the value's bytes in hex. Only non-volatile variables
// are kept. The file is rewritten (through a temporary file and a rename) after
// every change of a non-volatile variable, so nothing is lost if the run ends
// abruptly, and only then, so a store written by hand keeps its comments until
// the boot loader changes something. The GUID may also be "vorn" or "global".
#include "simfw_internal.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

// Keeps an emulated firmware's variable store in memory, mirrors its non-volatile part to disk,
// and fills the runtime services table through which the loaded program reaches variables, clock
// and reset. The table's functions take no context argument, so they work on the instance in
// simfw_current, while the simfw_ functions are handed theirs. Writes from both sides meet in
// set_var, which checks them, edits fw->vars, sets vars_dirty and calls simfw_vars_save. Saving
// does nothing unless vars_dirty is set, and loading leaves that flag alone. The order of fw->vars
// matters: it is both the enumeration order and the order of lines in the file.
const vorn_efi_guid_t kVornGuid = VORN_EFI_VORN_VARIABLE_GUID;
const vorn_efi_guid_t kGlobalGuid = VORN_EFI_GLOBAL_VARIABLE_GUID;

const size_t kMaxVariableSize = 64 * 1024;   // name and data of one variable
const size_t kMaxStoreSize = 1024 * 1024;    // all variables together
const size_t kMaxNameChars = 1024;
const uint32_t kKnownAttributes = 0x7f;
const uint32_t kAuthenticated = 0x08 | 0x10 | 0x20;  // hardware error, time-based, enhanced

// Counts names at two bytes per UCS-2 unit without a terminator, plus the data. A variable named
// "Boot" with 10 bytes of data counts as 4 * 2 + 10 = 18.
size_t store_size(const simfw *fw) {
  size_t n = 0;
  for (const simfw_var &v : fw->vars)
    n += v.name.size() * 2 + v.data.size();
  return n;
}

// After ExitBootServices only runtime-access variables are visible.
bool visible(const simfw *fw, const simfw_var &v) {
  return !fw->boot_services_exited || (v.attributes & VORN_EFI_VARIABLE_RUNTIME_ACCESS);
}

// Ignores visibility, so callers acting for the running program must also ask visible(). The
// pointer goes into the vector's storage and is good only until fw->vars gains or loses an
// element.
simfw_var *find_var(simfw *fw, const vorn_efi_guid_t &guid, const std::u16string &name) {
  for (simfw_var &v : fw->vars)
    if (v.name == name && simfw_guid_equal(v.guid, guid))
      return &v;
  return nullptr;
}

// A NUL-terminated UCS-2 name of bounded length; false when it does not end.
bool read_name(const vorn_efi_char16_t *p, std::u16string *out) {
  out->clear();
  for (size_t i = 0; i <= kMaxNameChars; i++) {
    if (!p[i])
      return true;
    out->push_back((char16_t)p[i]);
  }
  return false;
}

// The checks run from the arguments alone to those that need the existing variable, and nothing is
// modified until all of them have passed. If the save afterwards fails, the change stays in memory
// and vars_dirty stays set, so a later save tries again.
vorn_efi_status_t set_var(simfw *fw, const vorn_efi_guid_t &guid, const std::u16string &name,
                          uint32_t attributes, const uint8_t *data, uint64_t size) {
  if (name.empty())
    return VORN_EFI_INVALID_PARAMETER;
  if (size && !data)
    return VORN_EFI_INVALID_PARAMETER;
  // Bits outside the known mask are invalid, while known bits that ask for authentication are
  // merely unsupported. Testing in this order keeps the two answers apart.
  if (attributes & ~kKnownAttributes)
    return VORN_EFI_INVALID_PARAMETER;
  if (attributes & kAuthenticated)
    return VORN_EFI_UNSUPPORTED;
  // Append is a property of this call, not of the variable. Its bit is taken out so that it is
  // neither stored nor able to upset the comparison with the stored attributes below.
  bool append = attributes & VORN_EFI_VARIABLE_APPEND_WRITE;
  attributes &= ~(uint32_t)VORN_EFI_VARIABLE_APPEND_WRITE;
  if ((attributes & VORN_EFI_VARIABLE_RUNTIME_ACCESS) &&
      !(attributes & VORN_EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return VORN_EFI_INVALID_PARAMETER;
  // Once boot services are gone, a write must name both runtime access and non-volatile. Zero
  // attributes are let through because they mean removal.
  if (fw->boot_services_exited && attributes &&
      (attributes & (VORN_EFI_VARIABLE_RUNTIME_ACCESS | VORN_EFI_VARIABLE_NON_VOLATILE)) !=
          (VORN_EFI_VARIABLE_RUNTIME_ACCESS | VORN_EFI_VARIABLE_NON_VOLATILE))
    return VORN_EFI_INVALID_PARAMETER;
  simfw_var *v = find_var(fw, guid, name);
  if (v && !visible(fw, *v))
    v = nullptr;
  // A plain write removes the variable if it has no data or if it grants no access at all. For
  // example, 4 bytes of data with only the non-volatile bit set is a removal. This comes before
  // the comparison of attributes, so a removal need not repeat the stored ones.
  bool remove = !append && (size == 0 || !(attributes & (VORN_EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                                         VORN_EFI_VARIABLE_RUNTIME_ACCESS)));
  if (remove) {
    if (!v)
      return VORN_EFI_NOT_FOUND;
    // Read before the erase, after which v no longer points at this variable.
    bool nv = v->attributes & VORN_EFI_VARIABLE_NON_VOLATILE;
    fw->vars.erase(fw->vars.begin() + (v - fw->vars.data()));
    if (nv) {
      fw->vars_dirty = true;
      std::string error;
      if (!simfw_vars_save(fw, &error)) {
        simfw_note(fw, "%s", error.c_str());
        return VORN_EFI_DEVICE_ERROR;
      }
    }
    return VORN_EFI_SUCCESS;
  }
  // Appending nothing changes nothing and needs no save. With the removal above, it also means
  // that no variable with empty data is ever stored here, so a saved line always has its DATA
  // word.
  if (append && size == 0)
    return v ? VORN_EFI_SUCCESS : VORN_EFI_NOT_FOUND;
  // Attributes are fixed when a variable is created. As they are equal past this point, only the
  // data has to be written for an existing variable.
  if (v && v->attributes != attributes)
    return VORN_EFI_INVALID_PARAMETER;
  size_t old = v ? v->data.size() : 0;
  size_t new_size = append ? old + size : size;
  // The old data is taken off the total before the new is added, and the name counts only for a
  // new variable. With 100 bytes stored, replacing 10 bytes of data by 30 gives 100 - 10 + 30 =
  // 120. The subtraction cannot wrap, because the old data is part of the total.
  if (name.size() * 2 + new_size > kMaxVariableSize ||
      store_size(fw) - old + new_size + (v ? 0 : name.size() * 2) > kMaxStoreSize)
    return VORN_EFI_OUT_OF_RESOURCES;
  if (!v) {
    fw->vars.push_back({guid, name, attributes, {}});
    // The new element has to be looked up after push_back, which may move the whole vector.
    v = &fw->vars.back();
  }
  if (append)
    v->data.insert(v->data.end(), data, data + size);
  else
    v->data.assign(data, data + size);
  // Volatile variables live only in memory, so changing one never touches the file.
  if (attributes & VORN_EFI_VARIABLE_NON_VOLATILE) {
    fw->vars_dirty = true;
    std::string error;
    if (!simfw_vars_save(fw, &error)) {
      simfw_note(fw, "%s", error.c_str());
      return VORN_EFI_DEVICE_ERROR;
    }
  }
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t rs_get_variable(vorn_efi_char16_t *name, const vorn_efi_guid_t *guid,
                                            uint32_t *attributes, vorn_efi_uintn_t *size,
                                            void *data) {
  simfw *fw = simfw_current;
  std::u16string n;
  if (!name || !guid || !size || !read_name(name, &n) || n.empty())
    return VORN_EFI_INVALID_PARAMETER;
  simfw_var *v = find_var(fw, *guid, n);
  if (!v || !visible(fw, *v))
    return VORN_EFI_NOT_FOUND;
  // Set before the size check, so a caller whose buffer is too small still learns the attributes.
  if (attributes)
    *attributes = v->attributes;
  if (*size < v->data.size()) {
    *size = v->data.size();
    return VORN_EFI_BUFFER_TOO_SMALL;
  }
  // Checked only after the size, so that a caller may ask for the needed size with a size of 0 and
  // a null data pointer.
  if (!data)
    return VORN_EFI_INVALID_PARAMETER;
  memcpy(data, v->data.data(), v->data.size());
  *size = v->data.size();
  return VORN_EFI_SUCCESS;
}

// Enumerates by position: an empty name starts at the first variable, any other name is looked up
// and the scan goes on behind it. The same buffer brings in the previous name and takes the next
// one. A name that is no longer stored is an invalid parameter, so a caller cannot continue from a
// variable it has just removed.
SIMFW_API vorn_efi_status_t rs_get_next_variable_name(vorn_efi_uintn_t *size,
                                                      vorn_efi_char16_t *name,
                                                      vorn_efi_guid_t *guid) {
  simfw *fw = simfw_current;
  if (!size || !name || !guid)
    return VORN_EFI_INVALID_PARAMETER;
  // The name passed in must end within the buffer the caller describes.
  std::u16string n;
  // The size is in bytes and a character takes two, so an odd last byte is ignored.
  size_t limit = *size / 2;
  bool ended = false;
  for (size_t i = 0; i < limit && i <= kMaxNameChars; i++) {
    if (!name[i]) {
      ended = true;
      break;
    }
    n.push_back((char16_t)name[i]);
  }
  if (!ended)
    return VORN_EFI_INVALID_PARAMETER;
  size_t start = 0;
  if (!n.empty()) {
    simfw_var *v = find_var(fw, *guid, n);
    if (!v || !visible(fw, *v))
      return VORN_EFI_INVALID_PARAMETER;
    start = (size_t)(v - fw->vars.data()) + 1;
  }
  for (size_t i = start; i < fw->vars.size(); i++) {
    const simfw_var &v = fw->vars[i];
    if (!visible(fw, v))
      continue;
    // In bytes, with the terminator: "Boot" needs (4 + 1) * 2 = 10. On a short buffer only the
    // size is written, so the caller can retry with the same name and GUID.
    uint64_t need = (v.name.size() + 1) * 2;
    if (*size < need) {
      *size = need;
      return VORN_EFI_BUFFER_TOO_SMALL;
    }
    for (size_t k = 0; k < v.name.size(); k++)
      name[k] = v.name[k];
    name[v.name.size()] = 0;
    *guid = v.guid;
    *size = need;
    return VORN_EFI_SUCCESS;
  }
  return VORN_EFI_NOT_FOUND;
}

SIMFW_API vorn_efi_status_t rs_set_variable(vorn_efi_char16_t *name, const vorn_efi_guid_t *guid,
                                            uint32_t attributes, vorn_efi_uintn_t size,
                                            void *data) {
  simfw *fw = simfw_current;
  std::u16string n;
  if (!name || !guid || !read_name(name, &n))
    return VORN_EFI_INVALID_PARAMETER;
  return set_var(fw, *guid, n, attributes, (const uint8_t *)data, size);
}

SIMFW_API vorn_efi_status_t rs_query_variable_info(uint32_t attributes, uint64_t *max_storage,
                                                   uint64_t *remaining, uint64_t *max_size) {
  simfw *fw = simfw_current;
  if (!max_storage || !remaining || !max_size || !attributes)
    return VORN_EFI_INVALID_PARAMETER;
  *max_storage = kMaxStoreSize;
  *remaining = kMaxStoreSize - store_size(fw);
  *max_size = kMaxVariableSize;
  return VORN_EFI_SUCCESS;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// The month must be 1 to 12, as it indexes the table. February 2000 has 29 days, February 1900 has
// 28.
int days_in_month(int y, int m) {
  static const int d[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

SIMFW_API vorn_efi_status_t rs_get_time(vorn_efi_time *t, vorn_efi_time_capabilities *caps) {
  simfw *fw = simfw_current;
  if (!t)
    return VORN_EFI_INVALID_PARAMETER;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The offset is whole seconds, so the nanoseconds can come straight from the host clock.
  time_t now = ts.tv_sec + fw->time_offset;
  struct tm tm;
  if (!gmtime_r(&now, &tm))
    return VORN_EFI_DEVICE_ERROR;
  // Clears the fields not set below, padding included.
  memset(t, 0, sizeof *t);
  t->year = (uint16_t)(tm.tm_year + 1900);
  t->month = (uint8_t)(tm.tm_mon + 1);
  t->day = (uint8_t)tm.tm_mday;
  t->hour = (uint8_t)tm.tm_hour;
  t->minute = (uint8_t)tm.tm_min;
  t->second = (uint8_t)tm.tm_sec;
  t->nanosecond = (uint32_t)ts.tv_nsec;
  t->time_zone = VORN_EFI_UNSPECIFIED_TIMEZONE;
  if (caps) {
    caps->resolution = 1;
    caps->accuracy = 50000000;
    caps->sets_to_zero = 0;
  }
  return VORN_EFI_SUCCESS;
}

// The host clock is not changed: the difference is kept and added to later reads.
SIMFW_API vorn_efi_status_t rs_set_time(vorn_efi_time *t) {
  simfw *fw = simfw_current;
  if (!t)
    return VORN_EFI_INVALID_PARAMETER;
  // The order counts: the month is tested before days_in_month uses it as an index, and || stops
  // at the first failure.
  if (t->year < 1900 || t->year > 9999 || t->month < 1 || t->month > 12 || t->day < 1 ||
      t->day > days_in_month(t->year, t->month) || t->hour > 23 || t->minute > 59 ||
      t->second > 59 || t->nanosecond > 999999999 ||
      (t->time_zone != VORN_EFI_UNSPECIFIED_TIMEZONE &&
       (t->time_zone < -1440 || t->time_zone > 1440)))
    return VORN_EFI_INVALID_PARAMETER;
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  tm.tm_year = t->year - 1900;
  tm.tm_mon = t->month - 1;
  tm.tm_mday = t->day;
  tm.tm_hour = t->hour;
  tm.tm_min = t->minute;
  tm.tm_sec = t->second;
  // Reads the fields as UTC, matching gmtime_r in rs_get_time, so the host's time zone has no
  // effect.
  time_t wanted = timegm(&tm);
  // If the host is at 1000 and 4600 is wanted, the offset is 3600, and a read ten seconds later
  // gives 4610. Setting again replaces the offset rather than adding to it, since it is taken from
  // the host clock.
  fw->time_offset = (int64_t)wanted - (int64_t)time(nullptr);
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t rs_set_virtual_address_map(vorn_efi_uintn_t map_size,
                                                       vorn_efi_uintn_t descriptor_size,
                                                       uint32_t descriptor_version,
                                                       vorn_efi_memory_descriptor *map) {
  return VORN_EFI_UNSUPPORTED;
}

SIMFW_API vorn_efi_status_t rs_next_high_monotonic_count(uint32_t *high) {
  simfw *fw = simfw_current;
  if (!high)
    return VORN_EFI_INVALID_PARAMETER;
  // Steps the upper half and keeps the lower: 0x100000005 becomes 0x200000005, and the caller gets
  // 2.
  fw->monotonic += 1ULL << 32;
  *high = (uint32_t)(fw->monotonic >> 32);
  return VORN_EFI_SUCCESS;
}

// Ends the run through simfw_exit with the success code, whatever type and status were passed.
SIMFW_API void rs_reset_system(vorn_efi_reset_type_t type, vorn_efi_status_t status,
                               vorn_efi_uintn_t size, vorn_efi_char16_t *data) {
  simfw *fw = simfw_current;
  simfw_note(fw, "reset");
  simfw_exit(fw, SIMFW_EXIT_SUCCESS, "reset");
}

// Stands in for services of differing signatures, which works because it reads no arguments.
SIMFW_API vorn_efi_status_t rs_unsupported() { return VORN_EFI_UNSUPPORTED; }

// The result has no blanks, which simfw_vars_load relies on when it splits a line into words: "My
// Var" becomes "My%20Var".
std::string name_to_text(const std::u16string &name) {
  std::string utf8 = simfw_utf16_to_utf8((const uint16_t *)name.data(), name.size()), out;
  // Unsigned, so that the bytes of multi-byte UTF-8 characters compare as 0x80 and up and get
  // escaped.
  for (unsigned char c : utf8) {
    if (c <= 0x20 || c == '%' || c >= 0x7f) {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += (char)c;
    }
  }
  return out;
}

bool text_to_name(const std::string &text, std::u16string *name) {
  // Escapes are undone to bytes first and the whole is converted afterwards, because one character
  // may span several escapes: "%C3%A9" is two bytes but a single character.
  std::string utf8;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '%') {
      utf8 += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !isxdigit((unsigned char)text[i + 1]) ||
        !isxdigit((unsigned char)text[i + 2]))
      return false;
    utf8 += (char)strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16);
    // Skips the two digits; the loop's own step passes the "%".
    i += 2;
  }
  *name = simfw_utf8_to_utf16(utf8);
  return !name->empty() && name->size() <= kMaxNameChars;
}

bool hex_to_bytes(const std::string &hex, std::vector<uint8_t> *out) {
  if (hex.empty() || hex.size() % 2)
    return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    // Checked by hand because strtoul would also accept a sign or a blank, as in "+5".
    if (!isxdigit((unsigned char)hex[i]) || !isxdigit((unsigned char)hex[i + 1]))
      return false;
    out->push_back((uint8_t)strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  }
  return true;
}

}  // namespace

// Writes *guid only once the whole text has been accepted.
bool simfw_parse_guid(const std::string &text, vorn_efi_guid_t *guid) {
  if (text == "vorn") {
    *guid = kVornGuid;
    return true;
  }
  if (text == "global") {
    *guid = kGlobalGuid;
    return true;
  }
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-')
    return false;
  std::string hex;
  for (size_t i = 0; i < text.size(); i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      continue;
    if (!isxdigit((unsigned char)text[i]))
      return false;
    hex += text[i];
  }
  // Offsets count the 32 digits left without dashes. In 00112233-4455-6677-8899-aabbccddeeff,
  // num(8, 4) gives 0x4455 and data4 starts at digit 16 with 0x88.
  auto num = [&](size_t off, size_t len) {
    return strtoull(hex.substr(off, len).c_str(), nullptr, 16);
  };
  guid->data1 = (uint32_t)num(0, 8);
  guid->data2 = (uint16_t)num(8, 4);
  guid->data3 = (uint16_t)num(12, 4);
  for (int i = 0; i < 8; i++)
    guid->data4[i] = (uint8_t)num(16 + 2 * i, 2);
  return true;
}

// Gives 36 characters in lower case, a form simfw_parse_guid reads back.
std::string simfw_format_guid(const vorn_efi_guid_t &g) {
  char buf[40];
  snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.data1, g.data2,
           g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5],
           g.data4[6], g.data4[7]);
  return buf;
}

// Replaces what is in memory and stops at the first bad line with its number in *error; the
// variables read before it remain in fw->vars.
bool simfw_vars_load(simfw *fw, std::string *error) {
  const std::string &path = fw->options.vars_file;
  fw->vars.clear();
  if (path.empty())
    return true;
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT)
      return true;  // created on the first change
    *error = path + ": " + strerror(errno);
    return false;
  }
  std::string line;
  unsigned lineno = 0;
  while (std::getline(in, line)) {
    lineno++;
    // Accepts files with CR LF line ends.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#')
      continue;
    std::istringstream words(line);
    std::string g, n, a, d, extra;
    words >> g >> n >> a >> d;
    simfw_var v;
    char *end = nullptr;
    unsigned long attrs = strtoul(a.c_str(), &end, 0);
    std::string where = path + ":" + std::to_string(lineno) + ": ";
    // Extraction stops at the first missing word and leaves the later strings empty, so testing
    // the last one covers all four. A fifth word is an error too.
    if (d.empty() || (words >> extra)) {
      *error = where + "expected GUID NAME ATTRIBUTES DATA";
      return false;
    }
    if (!simfw_parse_guid(g, &v.guid)) {
      *error = where + "bad GUID `" + g + "'";
      return false;
    }
    if (!text_to_name(n, &v.name)) {
      *error = where + "bad variable name `" + n + "'";
      return false;
    }
    if (a.empty() || *end || attrs > kKnownAttributes ||
        !(attrs & VORN_EFI_VARIABLE_NON_VOLATILE)) {
      *error = where + "bad attributes `" + a + "'";
      return false;
    }
    if (!hex_to_bytes(d, &v.data)) {
      *error = where + "bad data (hex digits expected)";
      return false;
    }
    v.attributes = (uint32_t)attrs;
    // On a repeated GUID and name the later line wins but keeps the earlier one's place in the
    // order.
    if (simfw_var *old = find_var(fw, v.guid, v.name))
      *old = v;
    else
      fw->vars.push_back(v);
  }
  // Reaching the end of the file also ends the loop; only badbit marks a real read error.
  if (in.bad()) {
    *error = path + ": read error";
    return false;
  }
  return true;
}

bool simfw_vars_save(simfw *fw, std::string *error) {
  const std::string &path = fw->options.vars_file;
  if (path.empty() || !fw->vars_dirty)
    return true;
  std::string text = "# vorn-emu firmware variables: GUID NAME ATTRIBUTES DATA\n";
  for (const simfw_var &v : fw->vars) {
    if (!(v.attributes & VORN_EFI_VARIABLE_NON_VOLATILE))
      continue;
    char attrs[16];
    snprintf(attrs, sizeof attrs, "0x%x", v.attributes);
    text += simfw_format_guid(v.guid) + " " + name_to_text(v.name) + " " + attrs + " ";
    static const char digits[] = "0123456789abcdef";
    for (uint8_t b : v.data) {
      text += digits[b >> 4];
      text += digits[b & 15];
    }
    text += "\n";
  }
  // A regular file (also one a symbolic link names) is replaced through a
  // temporary file beside it, keeping its permissions; anything else (a pipe,
  // /dev/null) is written as it is.
  std::string target = path;
  char resolved[PATH_MAX];
  struct stat st;
  // Resolved so that the rename replaces the file the link names and not the link itself.
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && realpath(path.c_str(), resolved))
    target = resolved;
  bool exists = stat(target.c_str(), &st) == 0;
  bool direct = exists && !S_ISREG(st.st_mode);
  std::string tmp;
  int fd;
  if (direct) {
    fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  } else {
    // mkstemp writes the chosen name into its argument, so it needs a writable, NUL-terminated
    // copy. The template extends the target's own path, which keeps both in one directory, as
    // rename cannot cross filesystems.
    std::vector<char> name(target.begin(), target.end());
    for (char c : std::string(".XXXXXX"))
      name.push_back(c);
    name.push_back('\0');
    fd = mkstemp(name.data());
    if (fd >= 0) {
      tmp = name.data();
      // The mask can only be read by setting it, so it is put back at once.
      mode_t mask = umask(0);
      umask(mask);
      // mkstemp creates the file for its owner alone. A replaced file passes on its mode; a new
      // one gets what an ordinary create would give, for example 0644 under a mask of 022.
      if (fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~mask)) != 0) {
        int e = errno;
        close(fd);
        unlink(tmp.c_str());
        *error = path + ": cannot save the variables: " + strerror(e);
        return false;
      }
    }
  }
  if (fd < 0) {
    *error = path + ": cannot save the variables: " + strerror(errno);
    return false;
  }
  bool ok = true;
  int e = 0;
  for (size_t off = 0; ok && off < text.size();) {
    ssize_t k = write(fd, text.data() + off, text.size() - off);
    if (k < 0 && errno == EINTR)
      continue;
    // A write may take only part of the text, so the loop goes on from off. A result of 0 is
    // treated as an I/O error, as it would otherwise loop forever.
    if (k <= 0) {
      ok = false;
      e = k < 0 ? errno : EIO;
    } else {
      off += (size_t)k;
    }
  }
  // The data must reach the disk before the rename makes it the store, or a crash could leave an
  // incomplete file under the real name. Pipes and devices are left out, as they may not support
  // fsync.
  if (ok && !direct && fsync(fd) != 0) {
    ok = false;
    e = errno;
  }
  // Close can report a delayed write error, so it too comes before the rename. An earlier error is
  // kept in preference to this one.
  if (close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && !direct && rename(tmp.c_str(), target.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    // The error was saved in e beforehand, since unlink may change errno.
    if (!tmp.empty())
      unlink(tmp.c_str());
    *error = path + ": cannot save the variables: " + strerror(e);
    return false;
  }
  // Cleared only after full success, so a failed save is repeated at the next call.
  fw->vars_dirty = false;
  return true;
}

void simfw_install_runtime_services(simfw *fw) {
  vorn_efi_runtime_services &rs = fw->rs;
  memset(&rs, 0, sizeof rs);
  rs.hdr.signature = 0x56524553544e5552ULL;  // "RUNTSERV"
  rs.hdr.revision = (2 << 16) | 70;
  rs.hdr.header_size = sizeof rs;
  rs.get_time = rs_get_time;
  rs.set_time = rs_set_time;
  rs.get_wakeup_time = (void *)rs_unsupported;
  rs.set_wakeup_time = (void *)rs_unsupported;
  rs.set_virtual_address_map = rs_set_virtual_address_map;
  rs.convert_pointer = (void *)rs_unsupported;
  rs.get_variable = rs_get_variable;
  rs.get_next_variable_name = rs_get_next_variable_name;
  rs.set_variable = rs_set_variable;
  rs.get_next_high_monotonic_count = (void *)rs_next_high_monotonic_count;
  rs.reset_system = rs_reset_system;
  rs.update_capsule = (void *)rs_unsupported;
  rs.query_capsule_capabilities = (void *)rs_unsupported;
  rs.query_variable_info = (void *)rs_query_variable_info;
  // Has to come last: the checksum covers the whole table, with its own field still zero from the
  // memset.
  rs.hdr.crc32 = simfw_crc32(&rs, sizeof rs);
}

// The host's way to set a variable: attributes of 0 mean non-volatile with boot and runtime
// access.
bool simfw_set_variable(simfw *fw, const vorn_efi_guid_t &guid, const std::string &name,
                        const std::vector<uint8_t> &data, uint32_t attributes,
                        std::string *error) {
  std::u16string n = simfw_utf8_to_utf16(name);
  if (!attributes)
    attributes = VORN_EFI_VARIABLE_NON_VOLATILE | VORN_EFI_VARIABLE_BOOTSERVICE_ACCESS |
                 VORN_EFI_VARIABLE_RUNTIME_ACCESS;
  // Setting replaces: a variable of other attributes is removed first.
  if (simfw_var *old = find_var(fw, guid, n)) {
    if (old->attributes != attributes) {
      // set_var saves only if the new variable is non-volatile, so the loss of a non-volatile one
      // is recorded here for whichever save comes next.
      fw->vars_dirty |= (old->attributes & VORN_EFI_VARIABLE_NON_VOLATILE) != 0;
      fw->vars.erase(fw->vars.begin() + (old - fw->vars.data()));
    }
  }
  vorn_efi_status_t status = set_var(fw, guid, n, attributes, data.data(), data.size());
  if (status == VORN_EFI_SUCCESS)
    return true;
  if (error) {
    if (data.empty())
      *error = "variable " + name + ": empty value";
    else if (status == VORN_EFI_OUT_OF_RESOURCES)
      *error = "variable " + name + ": too large";
    else if (status != VORN_EFI_DEVICE_ERROR)
      *error = "variable " + name + ": refused";
    else
      *error = "variable " + name + ": cannot be saved";
  }
  return false;
}

// Does not apply visible(), so the host also sees variables hidden from the program after
// ExitBootServices. Either output may be null.
bool simfw_get_variable(simfw *fw, const vorn_efi_guid_t &guid, const std::string &name,
                        std::vector<uint8_t> *data, uint32_t *attributes) {
  simfw_var *v = find_var(fw, guid, simfw_utf8_to_utf16(name));
  if (!v)
    return false;
  if (data)
    *data = v->data;
  if (attributes)
    *attributes = v->attributes;
  return true;
}
