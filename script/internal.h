// SPDX-License-Identifier: GPL-3.0-or-later
// Pieces shared by the lexer, the parser and the executor of the configuration
// language. Not a public interface: only script/*.cpp include it.
#pragma once

#include <vorn/mod/script.h>

// Token codes handed from the lexer to the parser.
enum vorn_script_token {
  TK_EOF = 0,
  TK_BAD = 258,
  TK_NEWLINE = 259,
  TK_AND = 260,
  TK_OR = 261,
  TK_DSEMI = 262,
  TK_PIPE = 263,
  TK_AMP = 264,
  TK_SEMI = 265,
  TK_LBRACE = 266,
  TK_RBRACE = 267,
  TK_BANG = 268,
  TK_DLBRACKET = 269,
  TK_DRBRACKET = 270,
  TK_LESS = 271,
  TK_GREATER = 272,
  TK_CASE = 273,
  TK_DO = 274,
  TK_DONE = 275,
  TK_ELIF = 276,
  TK_ELSE = 277,
  TK_ESAC = 278,
  TK_FI = 279,
  TK_FOR = 280,
  TK_IF = 281,
  TK_IN = 282,
  TK_SELECT = 283,
  TK_THEN = 284,
  TK_UNTIL = 285,
  TK_WHILE = 286,
  TK_FUNCTION = 287,
  TK_NAME = 288,
  TK_WORD = 289,
};

// Longest token the scanner accepts (bytes, without the terminating NUL).
#define VORN_SCRIPT_MAX_TOKEN 8191

// Deepest nesting of if/for/while/until, blocks and function bodies the
// parser accepts; deeper input is refused with "memory exhausted" instead of
// exhausting the machine's stack.
#define VORN_SCRIPT_MAX_NESTING 100

// Deepest nesting of running scripts, function calls and compound commands;
// beyond it a call fails with "maximum recursion depth exceeded".
#define VORN_SCRIPT_MAX_DEPTH 256

// The lexer's state; one per parse, reached only through the parse state.
struct vorn_script_lexer {
  vorn_script_line_source getline;
  void *getline_data;
  int refs;  // open compound commands: the end of a line is not the end of input

  // Source text recorded for block bodies; nested recordings share it.
  int record;
  char *recording;
  int recordpos;
  int recordlen;

  int eof;

  // The piece being collected while a word is split; used counts the NUL.
  char *text;
  unsigned used;
  unsigned size;

  // Pending start of a token that continues on the next line.
  char *prefix;

  // The line being scanned (owned, ends in a newline) and the scan position.
  char *buf;
  vorn_size_t buflen;
  vorn_size_t pos;
};

// Lexer (lexer.cpp).
VORN_API struct vorn_script_lexer *vorn_script_lexer_init(struct vorn_script_parse_state *state,
                                                          const char *script,
                                                          vorn_script_line_source getline,
                                                          void *getline_data);
VORN_API void vorn_script_lexer_fini(struct vorn_script_lexer *lexer);
VORN_API void vorn_script_lexer_ref(struct vorn_script_lexer *lexer);
VORN_API void vorn_script_lexer_deref(struct vorn_script_lexer *lexer);
VORN_API unsigned vorn_script_lexer_record_start(struct vorn_script_parse_state *state);
VORN_API char *vorn_script_lexer_record_stop(struct vorn_script_parse_state *state,
                                             unsigned offset);
VORN_API void vorn_script_lexer_record(struct vorn_script_parse_state *state, const char *text);
VORN_API int vorn_script_lexer_yywrap(struct vorn_script_parse_state *state, const char *input);
VORN_API int vorn_script_yylex(struct vorn_script_arg **value,
                               struct vorn_script_parse_state *state);
VORN_API void vorn_script_yyerror(struct vorn_script_parse_state *state, const char *message);

// Parse memory and node constructors (parser.cpp).
VORN_API void *vorn_script_malloc(struct vorn_script_parse_state *state, vorn_size_t size);
VORN_API void vorn_script_mem_free(struct vorn_script_mem *mem);
VORN_API struct vorn_script_mem *vorn_script_mem_record(struct vorn_script_parse_state *state);
VORN_API struct vorn_script_mem *vorn_script_mem_record_stop(struct vorn_script_parse_state *state,
                                                             struct vorn_script_mem *restore);
VORN_API struct vorn_script_arg *vorn_script_arg_add(struct vorn_script_parse_state *state,
                                                     struct vorn_script_arg *arg,
                                                     vorn_script_arg_type_t type, const char *str);
VORN_API struct vorn_script_arglist *vorn_script_add_arglist(struct vorn_script_parse_state *state,
                                                             struct vorn_script_arglist *list,
                                                             struct vorn_script_arg *arg);
VORN_API struct vorn_script_cmd *vorn_script_create_cmdline(struct vorn_script_parse_state *state,
                                                            struct vorn_script_arglist *arglist);
VORN_API struct vorn_script_cmd *vorn_script_create_cmdif(struct vorn_script_parse_state *state,
                                                          struct vorn_script_cmd *exec_to_evaluate,
                                                          struct vorn_script_cmd *exec_on_true,
                                                          struct vorn_script_cmd *exec_on_false);
VORN_API struct vorn_script_cmd *vorn_script_create_cmdfor(struct vorn_script_parse_state *state,
                                                           struct vorn_script_arg *name,
                                                           struct vorn_script_arglist *words,
                                                           struct vorn_script_cmd *list);
VORN_API struct vorn_script_cmd *vorn_script_create_cmdwhile(struct vorn_script_parse_state *state,
                                                             struct vorn_script_cmd *cond,
                                                             struct vorn_script_cmd *list,
                                                             int is_an_until_loop);
VORN_API struct vorn_script_cmd *vorn_script_append_cmd(struct vorn_script_parse_state *state,
                                                        struct vorn_script_cmd *list,
                                                        struct vorn_script_cmd *last);
VORN_API int vorn_script_yyparse(struct vorn_script_parse_state *state);

