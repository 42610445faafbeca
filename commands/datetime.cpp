// SPDX-License-Identifier: GPL-3.0-or-later
// The firmware's real-time clock, read and set through the runtime services.

#include <vorn/mod/datetime.h>
#include <vorn/efi/efi.h>
#include <vorn/err.h>
#include <vorn/module.h>

// Fills DATETIME from the firmware clock.
VORN_API vorn_err_t vorn_get_datetime(struct vorn_datetime *datetime) {
  struct vorn_efi_time efi_time;
  vorn_efi_status_t status = vorn_efi_call(vorn_efi_rs()->get_time, &efi_time, nullptr);
  if (status != VORN_EFI_SUCCESS)
    return vorn_error(VORN_ERR_INVALID_COMMAND, N_("can't get datetime using efi"));
  datetime->year = efi_time.year;
  datetime->month = efi_time.month;
  datetime->day = efi_time.day;
  datetime->hour = efi_time.hour;
  datetime->minute = efi_time.minute;
  datetime->second = efi_time.second;
  return VORN_ERR_NONE;
}

// Sets the firmware clock to DATETIME. The current time is read first so that
// what the record does not carry (nanoseconds, time zone, daylight saving)
// keeps its value.
VORN_API vorn_err_t vorn_set_datetime(struct vorn_datetime *datetime) {
  struct vorn_efi_time efi_time;
  vorn_efi_status_t status = vorn_efi_call(vorn_efi_rs()->get_time, &efi_time, nullptr);
  if (status != VORN_EFI_SUCCESS)
    return vorn_error(VORN_ERR_INVALID_COMMAND, N_("can't get datetime using efi"));
  efi_time.year = datetime->year;
  efi_time.month = datetime->month;
  efi_time.day = datetime->day;
  efi_time.hour = datetime->hour;
  efi_time.minute = datetime->minute;
  efi_time.second = datetime->second;
  status = vorn_efi_call(vorn_efi_rs()->set_time, &efi_time);
  if (status != VORN_EFI_SUCCESS)
    return vorn_error(VORN_ERR_INVALID_COMMAND, N_("can't set datetime using efi"));
  return VORN_ERR_NONE;
}

// The module provides functions only; nothing to register.
VORN_MOD_INIT(datetime) {}

VORN_MOD_FINI(datetime) {}
