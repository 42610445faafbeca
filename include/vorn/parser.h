// SPDX-License-Identifier: GPL-3.0-or-later
// The kernel's command-line splitter (quotes, escapes, variables).
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>

typedef enum vorn_parser_state {
  VORN_PARSER_STATE_TEXT = 1,
  VORN_PARSER_STATE_ESC,
  VORN_PARSER_STATE_QUOTE,
  VORN_PARSER_STATE_DQUOTE,
  VORN_PARSER_STATE_VAR,
  VORN_PARSER_STATE_VARNAME,
  VORN_PARSER_STATE_VARNAME2,
  VORN_PARSER_STATE_QVAR,
  VORN_PARSER_STATE_QVARNAME,
  VORN_PARSER_STATE_QVARNAME2,
} vorn_parser_state_t;

// Fetches another line: stores a heap string (or null when there is none) in *line.
typedef vorn_err_t (*vorn_reader_getline_t)(char **line, int cont, void *data);

// Next state for character c; the character to keep (or NUL) in *result.
VORN_API vorn_parser_state_t vorn_parser_cmdline_state(vorn_parser_state_t state, char c,
                                                       char *result);
// Splits a line into words. argv holds argc pointers and a null, all into one
// block: the caller frees argv[0]'s block ((*argv)[0]) and then the array.
VORN_API vorn_err_t vorn_parser_split_cmdline(const char *cmdline, vorn_reader_getline_t getline,
                                              void *getline_data, int *argc, char ***argv);
