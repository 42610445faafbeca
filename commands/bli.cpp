// SPDX-License-Identifier: GPL-3.0-or-later
// The Boot Loader Interface: firmware variables under the vendor GUID
// 4a67b082-0a4c-41cf-b6c7-440b29bb8c4f through which the booted system learns
// which boot loader ran, from which partition, with which entries, which one
// was started and how long the loader took; and through which it picks the
// next boot's entry and menu time-out. What the loader writes is volatile
// (gone at the next power cycle); what the system writes (LoaderEntryDefault,
// LoaderEntryOneShot, LoaderConfigTimeout, LoaderConfigTimeoutOneShot) is
// read here, the one-shot variables deleted as they are read, so that they
// are honoured exactly once.
//
// Strings are NUL-terminated UTF-16; LoaderEntries is a list of them ended by
// an empty one; LoaderFeatures is a 64-bit little-endian bit mask.

#include <vorn/cxx/cpp.h>
#include <vorn/efi/efi.h>
#include <vorn/env.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/loader.h>
#include <vorn/mod/menu.h>
#include <vorn/module.h>
#include <vorn/time.h>

namespace {

const vorn_efi_guid_t loader_guid = {
    0x4a67b082, 0x0a4c, 0x41cf, {0xb6, 0xc7, 0x44, 0x0b, 0x29, 0xbb, 0x8c, 0x4f}};

// The name and release the system shows for this boot loader.
constexpr char LOADER_INFO[] = "vorn 2.04";

// LoaderFeatures bits of the interface that this loader honours.
constexpr uint64_t FEATURE_CONFIG_TIMEOUT = 1 << 0;
constexpr uint64_t FEATURE_CONFIG_TIMEOUT_ONE_SHOT = 1 << 1;
constexpr uint64_t FEATURE_ENTRY_DEFAULT = 1 << 2;
constexpr uint64_t FEATURE_ENTRY_ONESHOT = 1 << 3;

constexpr uint32_t VOLATILE_ATTRS =
    VORN_EFI_VARIABLE_BOOTSERVICE_ACCESS | VORN_EFI_VARIABLE_RUNTIME_ACCESS;

// The longest value read from the system's variables (an entry id, a
// time-out): anything longer is ignored.
constexpr vorn_size_t MAX_VALUE_UNITS = 512;

vorn_preboot_hook_t preboot;
bool menu_seen;

// A NUL-terminated UTF-16 copy of an ASCII or UTF-8 name, for the firmware.
vorn_efi_char16_t *name16(const char *name) {
  vorn_size_t n = vorn_strlen(name);
  auto *out = vorn::zalloc_array<vorn_efi_char16_t>(n + 1);
  if (!out)
    return nullptr;
  for (vorn_size_t i = 0; i < n; i++)
    out[i] = (unsigned char)name[i];  // the interface's names are ASCII
  return out;
}

// Sets a volatile variable of the interface. One left by an earlier loader
// with other attributes is replaced.
vorn_err_t set_raw(const char *name, const void *data, vorn_size_t size) {
  vorn::heap_ptr<vorn_efi_char16_t> n(name16(name));
  if (!n)
    return vorn_errno;
  auto set = [&](uint32_t attrs, vorn_size_t len, const void *d) {
    return vorn_efi_call(vorn_efi_rs()->set_variable, n.get(), &loader_guid, attrs, len, d);
  };
  vorn_efi_status_t st = set(VOLATILE_ATTRS, size, data);
  if (st != VORN_EFI_SUCCESS) {
    (void)set(0, 0, nullptr);  // a variable of other attributes, or none
    st = set(VOLATILE_ATTRS, size, data);
  }
  if (st != VORN_EFI_SUCCESS)
    return vorn_error(VORN_ERR_IO, N_("could not set EFI variable `%s'"), name);
  return VORN_ERR_NONE;
}

// UTF-8 text as UTF-16 units appended to out (no terminator); characters
// beyond the basic plane become surrogate pairs, malformed bytes U+FFFD.
// out may be null to count; returns the units.
vorn_size_t put_utf16(const char *text, uint16_t *out) {
  vorn_size_t n = 0;
  const unsigned char *s = (const unsigned char *)text;
  while (*s) {
    uint32_t c = *s++;
    int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
    if (c >= 0x80 && c < 0xc0) {
      c = 0xfffd;
    } else if (extra) {
      c &= 0x3f >> extra;
      for (int i = 0; i < extra; i++) {
        if ((*s & 0xc0) != 0x80) {
          c = 0xfffd;
          break;
        }
        c = c << 6 | (*s++ & 0x3f);
      }
      if (c > 0x10ffff || (c >= 0xd800 && c < 0xe000))
        c = 0xfffd;
    }
    if (c >= 0x10000) {
      if (out) {
        out[n] = (uint16_t)(0xd800 + ((c - 0x10000) >> 10));
        out[n + 1] = (uint16_t)(0xdc00 + ((c - 0x10000) & 0x3ff));
      }
      n += 2;
    } else {
      if (out)
        out[n] = (uint16_t)c;
      n++;
    }
  }
  return n;
}

// Sets a string variable; failures are reported and left behind, since the
// boot goes on without them.
void set_string(const char *name, const char *value) {
  vorn_size_t units = put_utf16(value, nullptr) + 1;
  vorn::heap_ptr<uint16_t> buf(vorn::zalloc_array<uint16_t>(units));
  if (buf)
    (void)put_utf16(value, buf.get());  // units - 1 of them, as counted
  if (!buf || set_raw(name, buf.get(), units * 2) != VORN_ERR_NONE)
    vorn_print_error();
  vorn_errno = VORN_ERR_NONE;
}

// Reads a string variable the system wrote, as UTF-8 (heap), or null when it
// is absent, empty or not a string of bounded length. With consume the
// variable is deleted first, so that a value that crashes the boot is not
// tried again.
char *get_string(const char *name, bool consume) {
  vorn_size_t size = 0;
  vorn::heap_ptr<uint8_t> data((uint8_t *)vorn_efi_get_variable(name, &loader_guid, &size));
  if (!data)
    return nullptr;
  if (consume && vorn_efi_set_variable(name, &loader_guid, nullptr, 0) != VORN_ERR_NONE) {
    vorn_print_error();
    vorn_errno = VORN_ERR_NONE;
  }
  vorn_size_t units = size / 2;
  if (units > MAX_VALUE_UNITS)
    return nullptr;
  char *out = (char *)vorn_zalloc(units * 3 + 1);
  if (!out) {
    vorn_errno = VORN_ERR_NONE;
    return nullptr;
  }
  char *p = out;
  for (vorn_size_t i = 0; i < units; i++) {
    uint32_t c = data[2 * i] | data[2 * i + 1] << 8;
    if (c == 0)
      break;
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < units) {
      uint32_t lo = data[2 * i + 2] | data[2 * i + 3] << 8;
      if (lo >= 0xdc00 && lo < 0xe000) {
        c = 0x10000 + ((c - 0xd800) << 10) + (lo - 0xdc00);
        i++;
      }
    }
    if (c >= 0xd800 && c < 0xe000)
      c = 0xfffd;
    if (c < 0x80) {
      *p++ = (char)c;
    } else if (c < 0x800) {
      *p++ = (char)(0xc0 | c >> 6);
      *p++ = (char)(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      *p++ = (char)(0xe0 | c >> 12);
      *p++ = (char)(0x80 | ((c >> 6) & 0x3f));
      *p++ = (char)(0x80 | (c & 0x3f));
    } else {
      *p++ = (char)(0xf0 | c >> 18);
      *p++ = (char)(0x80 | ((c >> 12) & 0x3f));
      *p++ = (char)(0x80 | ((c >> 6) & 0x3f));
      *p++ = (char)(0x80 | (c & 0x3f));
    }
  }
  *p = '\0';
  if (!*out) {
    vorn_free(out);
    return nullptr;
  }
  return out;
}

// Microseconds since the processor started, from the time-stamp counter and
// the rate the kernel calibrated (2^32 milliseconds per tick); 0 when the
// clock is not calibrated.
uint64_t now_usec(void) {
  uint32_t lo, hi;
  __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
  uint64_t tsc = (uint64_t)hi << 32 | lo;
  return (uint64_t)(((unsigned __int128)tsc * vorn_tsc_rate * 1000) >> 32);
}

void set_usec(const char *name) {
  char buf[24];
  vorn_snprintf(buf, sizeof buf, "%llu", (unsigned long long)now_usec());
  set_string(name, buf);
}

// The partition GUID of a hard-drive node with a GPT signature in the device
// path of the device this program was loaded from, as text; false when there
// is none (an MBR disk, a CD, the network).
bool boot_partition_uuid(char *out, vorn_size_t size) {
  vorn_efi_loaded_image_t *li = vorn_efi_get_loaded_image(vorn_efi_image_handle);
  if (!li || !li->device_handle)
    return false;
  const uint8_t *p = (const uint8_t *)vorn_efi_get_device_path(li->device_handle);
  if (!p)
    return false;
  const uint8_t *hd = nullptr;
  for (unsigned n = 0; n < 256; n++) {  // a bound on the nodes of a damaged path
    uint16_t len = (uint16_t)(p[2] | p[3] << 8);
    if (len < 4 || (p[0] & 0x7f) == VORN_EFI_END_DEVICE_PATH_TYPE)
      break;
    // Partition number, start, size, signature, MBR type, signature type.
    if ((p[0] & 0x7f) == VORN_EFI_MEDIA_DEVICE_PATH_TYPE &&
        p[1] == VORN_EFI_HARD_DRIVE_DEVICE_PATH_SUBTYPE && len >= 42 && p[41] == 2)
      hd = p;
    p += len;
  }
  if (!hd)
    return false;
  const uint8_t *g = hd + 24;
  vorn_snprintf(out, size,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3], g[2],
                g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
                g[15]);
  return true;
}

// The path of this program on its partition ("\EFI\BOOT\BOOTX64.EFI").
char *image_identifier(void) {
  vorn_efi_loaded_image_t *li = vorn_efi_get_loaded_image(vorn_efi_image_handle);
  if (!li || !li->file_path)
    return nullptr;
  char *path = vorn_efi_get_filename(li->file_path);
  if (!path)
    return nullptr;
  for (char *c = path; *c; c++)
    if (*c == '/')
      *c = '\\';
  return path;
}

void write_static_variables(void) {
  set_string("LoaderInfo", LOADER_INFO);

  vorn_efi_system_table_t *st = vorn_efi_system_table;
  // The vendor's name as ASCII, at most 255 characters of it.
  char vendor[256] = "unknown";
  if (st->firmware_vendor) {
    vorn_size_t n = 0;
    for (; n + 1 < sizeof vendor && st->firmware_vendor[n]; n++) {
      uint32_t c = st->firmware_vendor[n];
      vendor[n] = c >= 0x20 && c < 0x7f ? (char)c : '?';
    }
    vendor[n] = '\0';
  }
  char buf[320];
  vorn_snprintf(buf, sizeof buf, "%s %u.%02u", vendor,
                st->firmware_revision >> 16, st->firmware_revision & 0xffff);
  set_string("LoaderFirmwareInfo", buf);
  vorn_snprintf(buf, sizeof buf, "UEFI %u.%02u", st->hdr.revision >> 16,
                st->hdr.revision & 0xffff);
  set_string("LoaderFirmwareType", buf);

  if (boot_partition_uuid(buf, sizeof buf))
    set_string("LoaderDevicePartUUID", buf);
  vorn::heap_ptr<char> ident(image_identifier());
  if (ident)
    set_string("LoaderImageIdentifier", ident.get());
  vorn_errno = VORN_ERR_NONE;

  vorn::le64 features;
  features.set(FEATURE_CONFIG_TIMEOUT | FEATURE_CONFIG_TIMEOUT_ONE_SHOT | FEATURE_ENTRY_DEFAULT |
               FEATURE_ENTRY_ONESHOT);
  if (set_raw("LoaderFeatures", &features, sizeof features) != VORN_ERR_NONE)
    vorn_print_error();
  vorn_errno = VORN_ERR_NONE;
}

// LoaderEntries: every top-level entry's id, in menu order.
void write_entries(vorn_menu_t menu) {
  vorn_size_t units = 1;
  for (vorn_menu_entry_t e = menu->entry_list; e; e = e->next)
    units += put_utf16(e->id ? e->id : "", nullptr) + 1;
  vorn::heap_ptr<uint16_t> buf(vorn::zalloc_array<uint16_t>(units));
  if (!buf) {
    vorn_print_error();
    vorn_errno = VORN_ERR_NONE;
    return;
  }
  vorn_size_t at = 0;
  for (vorn_menu_entry_t e = menu->entry_list; e; e = e->next) {
    at += put_utf16(e->id ? e->id : "", buf.get() + at);
    buf[at++] = 0;
  }
  buf[at++] = 0;
  if (set_raw("LoaderEntries", buf.get(), at * 2) != VORN_ERR_NONE)
    vorn_print_error();
  vorn_errno = VORN_ERR_NONE;
}

// Makes the entry with this id the menu's default; false when there is none.
bool choose_default(vorn_menu_t menu, const char *id) {
  int i = 0;
  vorn_menu_entry_t e = menu->entry_list;
  for (; e; e = e->next, i++)
    if (e->id && vorn_strcmp(e->id, id) == 0)
      break;
  if (!e)
    return false;
  // The id itself where "default" reads it back as that id (no '>' path
  // separator, no space, not a number that could name another place);
  // otherwise the entry's place.
  bool plain = !vorn_isdigit((unsigned char)id[0]);
  for (const char *c = id; *c && plain; c++)
    plain = *c != '>' && !vorn_isspace((unsigned char)*c);
  char num[16];
  vorn_snprintf(num, sizeof num, "%d", i);
  if (vorn_env_set("default", plain ? id : num) != VORN_ERR_NONE) {
    vorn_print_error();
    vorn_errno = VORN_ERR_NONE;
  }
  return true;
}

// A time-out the system asked for: seconds, or the words of the interface.
void choose_timeout(const char *value) {
  const char *t = nullptr;
  char num[24];
  if (vorn_strcmp(value, "menu-force") == 0) {
    vorn_env_unset("timeout");
    return;
  }
  if (vorn_strcmp(value, "menu-hidden") == 0 || vorn_strcmp(value, "menu-disabled") == 0) {
    t = "0";
  } else {
    vorn::error_guard keep;
    const char *end = nullptr;
    unsigned long n = vorn_strtoul(value, &end, 10);
    if (vorn_errno != VORN_ERR_NONE || !end || *end || end == value || n > 0x7fffffff) {
      vorn_errno = VORN_ERR_NONE;
      return;  // not a time-out: the configuration's stands
    }
    vorn_snprintf(num, sizeof num, "%lu", n);
    t = num;
  }
  if (vorn_env_set("timeout", t) != VORN_ERR_NONE) {
    vorn_print_error();
    vorn_errno = VORN_ERR_NONE;
  }
}

// Before the top-level menu is shown: publishes its entries and, the first
// time, applies the system's choices of entry and time-out.
void menu_start(vorn_menu_t menu) {
  write_entries(menu);
  if (menu_seen)
    return;
  menu_seen = true;

  vorn::heap_ptr<char> oneshot(get_string("LoaderEntryOneShot", true));
  vorn::heap_ptr<char> dflt(get_string("LoaderEntryDefault", false));
  if (!(oneshot && choose_default(menu, oneshot.get())) && dflt)
    (void)choose_default(menu, dflt.get());  // an id that is gone leaves "default" alone

  vorn::heap_ptr<char> timeout(get_string("LoaderConfigTimeoutOneShot", true));
  if (!timeout)
    timeout.reset(get_string("LoaderConfigTimeout", false));
  if (timeout)
    choose_timeout(timeout.get());
}

// Just before the system starts: the entry it was started from and the time.
vorn_err_t before_boot(int) {
  const char *chosen = vorn_env_get("chosen");
  if (chosen && *chosen) {
    // The top-level id: "chosen" up to its first single '>', with ">>" as '>'.
    vorn::heap_ptr<char> id((char *)vorn_zalloc(vorn_strlen(chosen) + 1));
    if (id) {
      char *p = id.get();
      for (const char *c = chosen; *c; c++) {
        if (c[0] == '>' && c[1] == '>')
          c++;
        else if (c[0] == '>')
          break;
        *p++ = *c;
      }
      set_string("LoaderEntrySelected", id.get());
    }
    vorn_errno = VORN_ERR_NONE;
  }
  set_usec("LoaderTimeExecUSec");
  return VORN_ERR_NONE;
}

}  // namespace

VORN_MOD_INIT(bli) {
  set_usec("LoaderTimeInitUSec");
  write_static_variables();
  menu_seen = false;
  vorn_menu_start_hook = menu_start;
  // Last of the preboot hooks, so that the time is taken as late as can be.
  preboot = vorn_loader_register_preboot_hook(before_boot, nullptr, 0);
}

VORN_MOD_FINI(bli) {
  if (vorn_menu_start_hook == menu_start)
    vorn_menu_start_hook = nullptr;
  vorn_loader_unregister_preboot_hook(preboot);
  preboot = nullptr;
}
