// SPDX-License-Identifier: GPL-3.0-or-later
// Argument vectors of the script executor: a null-terminated array of heap
// strings built one argument at a time. The array and every string grow to the
// next power of two, so building a vector is linear in its size.

#include <vorn/cxx/cpp.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

#include "script/internal.h"

namespace {

// The next power of two at or above n; 0 on overflow.
vorn_size_t round_up_pow2(vorn_size_t n) {
  vorn_size_t p = 1;
  while (p < n) {
    if (p > ((vorn_size_t)-1 >> 1))
      return 0;
    p <<= 1;
  }
  return p;
}

// Bytes the array of a vector with argc slots was grown to.
vorn_size_t array_bytes(vorn_size_t argc) {
  vorn_size_t n;
  if (!vorn::add_ok(argc, (vorn_size_t)1, &n) || !vorn::mul_ok(n, (vorn_size_t)sizeof(char *), &n))
    return 0;
  return round_up_pow2(n);
}

}  // namespace

// Opens a new argument slot, unless the last one is still empty.
VORN_API int vorn_script_argv_next(struct vorn_script_argv *argv) {
  if (argv->args && argv->argc > 0 && argv->args[argv->argc - 1] == nullptr)
    return 0;
  vorn_size_t have = argv->args ? array_bytes(argv->argc) : 0;
  vorn_size_t want = array_bytes((vorn_size_t)argv->argc + 1);
  if (want == 0 || argv->argc >= 0x7fffffff) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return 1;
  }
  if (want != have || !argv->args) {
    char **p = (char **)vorn_realloc(argv->args, want);
    if (!p)
      return 1;
    argv->args = p;
  }
  argv->args[argv->argc] = nullptr;
  argv->args[argv->argc + 1] = nullptr;
  argv->argc++;
  return 0;
}

// Appends slen bytes of s to the current argument (which may be empty, so
// that an empty quoted word still gives an argument).
VORN_API int vorn_script_argv_append(struct vorn_script_argv *argv, const char *s, vorn_size_t slen) {
  if (argv->argc == 0 && vorn_script_argv_next(argv))
    return 1;
  char **slot = &argv->args[argv->argc - 1];
  vorn_size_t a = *slot ? vorn_strlen(*slot) : 0;
  vorn_size_t need;
  if (!vorn::add_ok(a, slen, &need) || !vorn::add_ok(need, (vorn_size_t)1, &need)) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return 1;
  }
  vorn_size_t have = *slot ? round_up_pow2(a + 1) : 0;
  vorn_size_t want = round_up_pow2(need);
  if (want == 0) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return 1;
  }
  if (!*slot || want > have) {
    char *p = (char *)vorn_realloc(*slot, want);
    if (!p)
      return 1;
    *slot = p;
  }
  if (slen)
    vorn_memmove(*slot + a, s, slen);
  (*slot)[a + slen] = '\0';
  return 0;
}

// Appends s split at white space: the first field joins the current
// argument, every further one starts a new argument.
VORN_API int vorn_script_argv_split_append(struct vorn_script_argv *argv, const char *s) {
  if (!s)
    return 0;
  while (*s && vorn_isspace((unsigned char)*s))
    s++;
  while (*s) {
    const char *e = s;
    while (*e && !vorn_isspace((unsigned char)*e))
      e++;
    if (vorn_script_argv_append(argv, s, (vorn_size_t)(e - s)))
      return 1;
    while (*e && vorn_isspace((unsigned char)*e))
      e++;
    if (*e && vorn_script_argv_next(argv))
      return 1;
    s = e;
  }
  return 0;
}

// Fills argv with copies of argc strings.
VORN_API int vorn_script_argv_make(struct vorn_script_argv *argv, int argc, char **args) {
  struct vorn_script_argv r = {0, nullptr, nullptr};
  for (int i = 0; i < argc; i++) {
    // Appending makes a string even for an empty value, so each gets its slot.
    if (vorn_script_argv_next(&r) || vorn_script_argv_append(&r, args[i], vorn_strlen(args[i]))) {
      vorn_script_argv_free(&r);
      return 1;
    }
  }
  *argv = r;
  return 0;
}

// Frees the strings and the array; the block script is not the vector's.
VORN_API void vorn_script_argv_free(struct vorn_script_argv *argv) {
  if (argv->args) {
    for (unsigned i = 0; i < argv->argc; i++)
      vorn_free(argv->args[i]);
    vorn_free(argv->args);
  }
  argv->argc = 0;
  argv->args = nullptr;
  argv->script = nullptr;
}
