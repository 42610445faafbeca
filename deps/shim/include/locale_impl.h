/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The regular-expression library's error texts pass through a locale
   lookup; there is one locale, so a text stands for itself. Callers that
   show the text translate it through the message catalogue. */
#ifndef VORN_SHIM_LOCALE_IMPL_H
#define VORN_SHIM_LOCALE_IMPL_H
#define LCTRANS_CUR(msg) (msg)
#endif
