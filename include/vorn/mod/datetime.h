// SPDX-License-Identifier: GPL-3.0-or-later
// The firmware clock ("datetime").
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>

struct vorn_datetime {
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
};

VORN_API vorn_err_t vorn_get_datetime(struct vorn_datetime *datetime);
VORN_API vorn_err_t vorn_set_datetime(struct vorn_datetime *datetime);
