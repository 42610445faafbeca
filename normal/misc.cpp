// SPDX-License-Identifier: GPL-3.0-or-later
// Small output helpers of normal mode: the one-line description of a device
// for completion listings, human-readable sizes, and date conversions.

#include <vorn/device.h>
#include <vorn/disk.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/normal.h>
#include <vorn/partition.h>

namespace {

constexpr int32_t SECS_PER_MIN = 60;
constexpr int32_t SECS_PER_HOUR = 60 * SECS_PER_MIN;
constexpr int32_t SECS_PER_DAY = 24 * SECS_PER_HOUR;
constexpr int32_t DAYS_PER_YEAR = 365;
constexpr int32_t DAYS_PER_4_YEARS = 4 * DAYS_PER_YEAR + 1;
// Days from 1901-01-01 to 1970-01-01: 69 years with 17 leap days.
constexpr int32_t DAYS_1901_TO_1970 = 69 * DAYS_PER_YEAR + 17;
// Partition chains are a few levels deep; a longer one is a damaged record.
constexpr int MAX_PARTITION_DEPTH = 64;

const char *const weekday_names[7] = {
    N_("Sunday"), N_("Monday"), N_("Tuesday"), N_("Wednesday"),
    N_("Thursday"), N_("Friday"), N_("Saturday"),
};

const char *const size_units[3][6] = {
    {N_("B"), N_("KiB"), N_("MiB"), N_("GiB"), N_("TiB"), N_("PiB")},
    {"", N_("K"), N_("M"), N_("G"), N_("T"), N_("P")},
    {N_("B/s"), N_("KiB/s"), N_("MiB/s"), N_("GiB/s"), N_("TiB/s"), N_("PiB/s")},
};

void print_filesystem(vorn_device_t dev, vorn_fs_t fs) {
  vorn_printf_("Filesystem type %s", vorn_strcmp(fs->name, "ext2") == 0 ? "ext*" : fs->name);
  if (fs->fs_label) {
    char *label = nullptr;
    if (fs->fs_label(dev, &label) == VORN_ERR_NONE && vorn_errno == VORN_ERR_NONE && label &&
        label[0]) {
      vorn_printf(" ");
      vorn_printf_("- Label `%s'", label);
    }
    vorn_free(label);
    vorn_errno = VORN_ERR_NONE;
  }
  if (fs->fs_mtime) {
    int32_t t = 0;
    if (fs->fs_mtime(dev, &t) == VORN_ERR_NONE && vorn_errno == VORN_ERR_NONE) {
      struct vorn_datetime dt;
      vorn_unixtime2datetime(t, &dt);
      vorn_printf(" ");
      vorn_printf_("- Last modification time %d-%02d-%02d %02d:%02d:%02d %s", dt.year, dt.month,
                   dt.day, dt.hour, dt.minute, dt.second, vorn_get_weekday_name(&dt));
    }
    vorn_errno = VORN_ERR_NONE;
  }
  if (fs->fs_uuid) {
    char *uuid = nullptr;
    if (fs->fs_uuid(dev, &uuid) == VORN_ERR_NONE && vorn_errno == VORN_ERR_NONE && uuid &&
        uuid[0])
      vorn_printf(", UUID %s", uuid);
    vorn_free(uuid);
    vorn_errno = VORN_ERR_NONE;
  }
}

}  // namespace

// Prints one line about a device or partition: filesystem, label, time,
// UUID, start and size. Errors of the queries are cleared.
void vorn_normal_print_device_info(const char *name) {
  if (vorn_strchr(name, ',')) {
    vorn_printf("\t");
    vorn_printf_("Partition %s:", name);
  } else {
    vorn_printf_("Device %s:", name);
  }
  vorn_printf(" ");

  vorn_device_t dev = vorn_device_open(name);
  if (!dev) {
    vorn_printf("%s", _("Filesystem cannot be accessed"));
    vorn_errno = VORN_ERR_NONE;
  } else if (dev->disk) {
    vorn_disk_t disk = dev->disk;
    vorn_fs_t fs = vorn_fs_probe(dev);
    vorn_errno = VORN_ERR_NONE;
    if (fs)
      print_filesystem(dev, fs);
    else
      vorn_printf("%s", _("No known filesystem detected"));

    if (disk->partition) {
      // The start relative to the whole disk: the partition's and its parents'.
      uint64_t start = 0;
      int depth = 0;
      for (vorn_partition_t p = disk->partition; p && depth < MAX_PARTITION_DEPTH;
           p = p->parent, depth++)
        start += p->start;
      vorn_printf(_(" - Partition start at %llu%sKiB"), (unsigned long long)(start >> 1),
                  (start & 1) ? _(".5") : "");
    } else {
      vorn_printf(_(" - Sector size %uB"), 1u << (disk->log_sector_size & 31));
    }
    if (disk->total_sectors == VORN_DISK_SIZE_UNKNOWN) {
      vorn_printf("%s", _(" - Total size unknown"));
    } else {
      uint64_t size = vorn_disk_get_size(disk);
      vorn_printf(_(" - Total size %llu%sKiB"), (unsigned long long)(size >> 1),
                  (size & 1) ? _(".5") : "");
    }
  }
  if (dev)
    (void)vorn_device_close(dev);  // only read from: nothing to lose
  vorn_printf("\n");
}

// size with a binary unit: "1.50KiB", "100B" (kind 0), "1.50K" (kind 1),
// or a speed "0.50KiB/s" (kind 2). The text lives in a static buffer that
// the next call overwrites.
const char *vorn_get_human_size(uint64_t size, vorn_human_size_type_t type) {
  static char buf[30];
  unsigned kind = (unsigned)type < 3 ? (unsigned)type : 0;
  // Hundredths of the unit; wide enough that size x 100 cannot overflow.
  unsigned __int128 value = kind == VORN_HUMAN_SIZE_SPEED ? size : (unsigned __int128)size * 100;
  unsigned units = 0;
  // The largest unit is PiB: beyond it the number grows instead.
  while (value > 102399 && units < 5) {
    value = (value + 512) >> 10;
    units++;
  }
  const char *unit = _(size_units[kind][units]);
  if (units || kind == VORN_HUMAN_SIZE_SPEED) {
    uint64_t v = (uint64_t)value;
    vorn_snprintf(buf, sizeof(buf), "%llu.%02llu%s", (unsigned long long)(v / 100),
                  (unsigned long long)(v % 100), unit);
  } else {
    vorn_snprintf(buf, sizeof(buf), "%llu%s", (unsigned long long)size, unit);
  }
  return buf;
}

// 0 (Sunday) to 6 (Saturday).
int vorn_get_weekday(const struct vorn_datetime *datetime) {
  unsigned a = datetime->month < 3 ? 1 : 0;
  unsigned y = (unsigned)datetime->year - a;
  unsigned m = datetime->month + 12 * a - 2;
  return (int)((y + datetime->day + y / 4 + y / 400 - y / 100 + m * 31 / 12) % 7);
}

// The translated name of the day of the week.
const char *vorn_get_weekday_name(const struct vorn_datetime *datetime) {
  return _(weekday_names[vorn_get_weekday(datetime)]);
}

// Seconds since 1970-01-01 00:00:00 (negative ones before it) as a date.
void vorn_unixtime2datetime(int32_t nix, struct vorn_datetime *datetime) {
  static const uint8_t months[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int64_t t = nix;
  // Floor division, so that a negative time counts back from midnight.
  int64_t days_epoch = t >= 0 ? t / SECS_PER_DAY : -((SECS_PER_DAY - 1 - t) / SECS_PER_DAY);
  int64_t secs_in_day = t - days_epoch * SECS_PER_DAY;
  // From 1901 every fourth year is a leap year, up to 2099.
  int64_t days = days_epoch + DAYS_1901_TO_1970;

  int64_t year = 1901 + 4 * (days / DAYS_PER_4_YEARS);
  days %= DAYS_PER_4_YEARS;
  // The last day of a leap year: 365 days into the fourth year.
  if (days / DAYS_PER_YEAR == 4) {
    year += 3;
    days -= 3 * DAYS_PER_YEAR;
  } else {
    year += days / DAYS_PER_YEAR;
    days %= DAYS_PER_YEAR;
  }
  int i = 0;
  for (; i < 12; i++) {
    int len = (i == 1 && year % 4 == 0) ? 29 : months[i];
    if (days < len)
      break;
    days -= len;
  }
  datetime->year = (uint16_t)year;
  datetime->month = (uint8_t)(i + 1);
  datetime->day = (uint8_t)(1 + days);
  datetime->hour = (uint8_t)(secs_in_day / SECS_PER_HOUR);
  secs_in_day %= SECS_PER_HOUR;
  datetime->minute = (uint8_t)(secs_in_day / SECS_PER_MIN);
  datetime->second = (uint8_t)(secs_in_day % SECS_PER_MIN);
}
