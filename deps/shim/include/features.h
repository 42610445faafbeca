/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Reached from the regular-expression library's regex.h. The compiler knows
   __restrict itself, so there is nothing to configure. */
#ifndef VORN_SHIM_FEATURES_H
#define VORN_SHIM_FEATURES_H
#endif
