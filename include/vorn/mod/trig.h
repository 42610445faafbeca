// SPDX-License-Identifier: GPL-3.0-or-later
// Sine and cosine by table (module trig), for drawing without floating point:
// angles are in 1/256 of a turn, values are scaled by VORN_TRIG_FRACTION_SCALE.
#pragma once

#include <vorn/types.h>

#define VORN_TRIG_ANGLE_MAX 256
#define VORN_TRIG_ANGLE_MASK 255
#define VORN_TRIG_FRACTION_SCALE 16384

// sin(2*pi*i/256) * 16384 and cos(2*pi*i/256) * 16384, rounded.
VORN_API const int16_t vorn_trig_sintab[VORN_TRIG_ANGLE_MAX];
VORN_API const int16_t vorn_trig_costab[VORN_TRIG_ANGLE_MAX];

// Any angle, negative ones included, wraps to one turn.
static inline int vorn_trig_sin(int angle) {
  return vorn_trig_sintab[(unsigned)angle & VORN_TRIG_ANGLE_MASK];
}
static inline int vorn_trig_cos(int angle) {
  return vorn_trig_costab[(unsigned)angle & VORN_TRIG_ANGLE_MASK];
}
