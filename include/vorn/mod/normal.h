// SPDX-License-Identifier: GPL-3.0-or-later
// Normal mode: menus and contexts, the driver, the text menu and editor, the
// command line, authentication, and Unicode-aware terminal output. Each part
// has a header of its own; this one brings them all in.
#pragma once

#include <vorn/mod/menu.h>
#include <vorn/mod/normal_driver.h>
#include <vorn/mod/menu_text.h>
#include <vorn/mod/cmdline.h>
#include <vorn/mod/auth.h>
#include <vorn/mod/termout.h>
#include <vorn/mod/unicode.h>
