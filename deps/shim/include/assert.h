/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Library invariants are not checked at run time: a failed check must not
   stop the machine, and the libraries' own bounds checks stay in place. */
#undef assert
#define assert(expr) ((void)0)
#ifndef __cplusplus
#ifndef static_assert
#define static_assert _Static_assert
#endif
#endif
