// SPDX-License-Identifier: GPL-3.0-or-later
// Message catalogues ("langcat").
#pragma once

#include <vorn/types.h>

// Reloads the main catalogue from "lang" and "locale_dir" for this prefix.
VORN_API void vorn_langcat_reread_prefix(const char *prefix);
