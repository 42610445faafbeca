// SPDX-License-Identifier: GPL-3.0-or-later
// The error model: one global error slot, a small error stack, and vorn_error().
#pragma once

#include <vorn/types.h>

// The numeric values are part of the interface: scripts see them in "?".
// A returned error must be looked at: the type itself is [[nodiscard]], so a
// dropped result is a compiler warning. Where ignoring one is meant, write
// (void)call; with a comment saying why.
#ifdef __cplusplus
#define VORN_NODISCARD_ENUM [[nodiscard]]
#else
#define VORN_NODISCARD_ENUM
#endif
typedef enum VORN_NODISCARD_ENUM vorn_err {
  VORN_ERR_NONE = 0,
  VORN_ERR_TEST_FAILURE = 1,
  VORN_ERR_BAD_MODULE = 2,
  VORN_ERR_OUT_OF_MEMORY = 3,
  VORN_ERR_BAD_FILE_TYPE = 4,
  VORN_ERR_FILE_NOT_FOUND = 5,
  VORN_ERR_FILE_READ_ERROR = 6,
  VORN_ERR_BAD_FILENAME = 7,
  VORN_ERR_UNKNOWN_FS = 8,
  VORN_ERR_BAD_FS = 9,
  VORN_ERR_BAD_NUMBER = 10,
  VORN_ERR_OUT_OF_RANGE = 11,
  VORN_ERR_UNKNOWN_DEVICE = 12,
  VORN_ERR_BAD_DEVICE = 13,
  VORN_ERR_READ_ERROR = 14,
  VORN_ERR_WRITE_ERROR = 15,
  VORN_ERR_UNKNOWN_COMMAND = 16,
  VORN_ERR_INVALID_COMMAND = 17,
  VORN_ERR_BAD_ARGUMENT = 18,
  VORN_ERR_BAD_PART_TABLE = 19,
  VORN_ERR_BAD_OS = 21,
  VORN_ERR_NO_KERNEL = 22,
  VORN_ERR_BAD_FONT = 23,
  VORN_ERR_NOT_IMPLEMENTED_YET = 24,
  VORN_ERR_SYMLINK_LOOP = 25,
  VORN_ERR_BAD_COMPRESSED_DATA = 26,
  VORN_ERR_MENU = 27,
  VORN_ERR_TIMEOUT = 28,
  VORN_ERR_IO = 29,
  VORN_ERR_ACCESS_DENIED = 30,
  VORN_ERR_EXTRACTOR = 31,
  VORN_ERR_NET_BAD_ADDRESS = 32,
  VORN_ERR_NET_ROUTE_LOOP = 33,
  VORN_ERR_NET_NO_ROUTE = 34,
  VORN_ERR_NET_NO_ANSWER = 35,
  VORN_ERR_NET_NO_CARD = 36,
  VORN_ERR_BUG = 38,
  VORN_ERR_NET_PORT_CLOSED = 39,
  VORN_ERR_NET_UNKNOWN_ERROR = 41,
  VORN_ERR_NET_PACKET_TOO_BIG = 42,
  VORN_ERR_NET_NO_DOMAIN = 43,
  VORN_ERR_EOF = 44,
  VORN_ERR_BAD_SIGNATURE = 45,
} vorn_err_t;

#define VORN_MAX_ERRMSG 256
#define VORN_ERROR_STACK_SIZE 10

// The current error code (0: none) and its message, "%s:%d:" + text.
VORN_API vorn_err_t vorn_errno;
VORN_API char vorn_errmsg[VORN_MAX_ERRMSG];
// How many errors vorn_print_error() has printed so far.
VORN_API int vorn_err_printed_errors;

// Records code and message (file and line of the caller first) and returns code.
VORN_API vorn_err_t vorn_error(vorn_err_t n, const char *file, int line, const char *fmt, ...)
    VORN_PRINTF(4, 5);
#define vorn_error(n, ...) vorn_error((n), __FILE__, __LINE__, __VA_ARGS__)
// The statement form, for functions that report through the error slot and
// return a pointer, a count or -1: records the error, yields nothing.
#define vorn_set_error(n, ...) ((void)vorn_error((n), __VA_ARGS__))

// Stops the machine: message, backtrace, "Aborted.", a key wait, vorn_exit(1).
VORN_API void vorn_fatal(const char *fmt, ...) VORN_PRINTF(1, 2) VORN_NORETURN;

// Saves the current error on the stack and clears the code.
VORN_API void vorn_error_push(void);
// Restores the most recently pushed error; 0 when the stack was empty.
VORN_API int vorn_error_pop(void);
// Prints the current error and every stacked one, then empties slot and stack.
VORN_API void vorn_print_error(void);

// Propagates an error code: evaluates expr once and returns it when non-zero.
#define VORN_TRY(expr)                          \
  do {                                          \
    vorn_err_t vorn_try_err_ = (expr);          \
    if (vorn_try_err_ != VORN_ERR_NONE)         \
      return vorn_try_err_;                     \
  } while (0)
