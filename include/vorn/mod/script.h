// SPDX-License-Identifier: GPL-3.0-or-later
// The configuration language: lexer, parser, syntax tree and executor.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/parser.h>

// Hands out the next line of a script (heap string, or null when none is left);
// the flag is 1 for continuation lines. Same shape as the rescue line reader.
typedef vorn_reader_getline_t vorn_script_line_source;

// Kinds of the pieces of one word.
typedef enum vorn_script_arg_type {
  ARGPIECE_VARIABLE = 0,
  ARGPIECE_TEXT = 1,
  ARGPIECE_TRANSLATE = 2,
  ARGPIECE_QUOTED_VARIABLE = 3,
  ARGPIECE_DQUOTED = 4,
  ARGPIECE_SQUOTED = 5,
  ARGPIECE_BLOCK = 6,
} vorn_script_arg_type_t;

struct vorn_script;

// One piece of a word; the pieces of a word form a chain.
struct vorn_script_arg {
  vorn_script_arg_type_t type;
  char *str;
  struct vorn_script *script;  // the parsed block of an ARGPIECE_BLOCK piece
  struct vorn_script_arg *next;
};

// One word of a command; argcount is the list's length in its first node only.
struct vorn_script_arglist {
  struct vorn_script_arglist *next;
  struct vorn_script_arg *arg;
  unsigned argcount;
};

// Every syntax-tree node starts with this: how to run it and the next command.
struct vorn_script_cmd {
  vorn_err_t (*exec)(struct vorn_script_cmd *cmd);
  struct vorn_script_cmd *next;
};

struct vorn_script_cmdline {
  struct vorn_script_cmd cmd;
  struct vorn_script_arglist *arglist;
};

struct vorn_script_cmdlist {
  struct vorn_script_cmd cmd;
  struct vorn_script_cmd *list;
  struct vorn_script_cmd *last;  // the list's last command, so appending is constant time
};

struct vorn_script_cmdif {
  struct vorn_script_cmd cmd;
  struct vorn_script_cmd *exec_to_evaluate;
  struct vorn_script_cmd *exec_on_true;
  struct vorn_script_cmd *exec_on_false;
};

struct vorn_script_cmdfor {
  struct vorn_script_cmd cmd;
  struct vorn_script_arg *name;
  struct vorn_script_arglist *words;
  struct vorn_script_cmd *list;
};

struct vorn_script_cmdwhile {
  struct vorn_script_cmd cmd;
  struct vorn_script_cmd *cond;
  struct vorn_script_cmd *list;
  int until;
};

// Allocations of one parse, each linked to the one before. Small nodes are
// carved out of one link in turn (size bytes, used of them taken), so that a
// large configuration costs few heap blocks.
struct vorn_script_mem {
  struct vorn_script_mem *next;
  vorn_size_t size;
  vorn_size_t used;
  char mem[];
};

// A parsed script: the unit that is executed, shared and freed.
struct vorn_script {
  unsigned refcnt;  // 0: one owner
  struct vorn_script_mem *mem;
  struct vorn_script_cmd *cmd;
  struct vorn_script *next_siblings;
  struct vorn_script *children;
};

struct vorn_script_lexer;

// State of one parse.
struct vorn_script_parse_state {
  struct vorn_script_mem *func_mem;  // enclosing chain while a function body is parsed
  int err;
  struct vorn_script_mem *memused;
  struct vorn_script *scripts;  // child scripts of the current level
  struct vorn_script_cmd *parsed;
  struct vorn_script_lexer *lexerstate;
};

// An expanded argument vector; owns its strings and array.
struct vorn_script_argv {
  unsigned argc;
  char **args;
  struct vorn_script *script;  // the block script when a word was a block
};

// Positional parameters.
#define VORN_SCRIPT_SCOPE_MALLOCED 1
#define VORN_SCRIPT_SCOPE_ARGS_MALLOCED 2
struct vorn_script_scope {
  unsigned flags;
  unsigned shifts;
  struct vorn_script_argv argv;
};

struct vorn_script_function {
  char *name;
  struct vorn_script *func;
  struct vorn_script_function *next;
};
// Sorted by name.
VORN_API struct vorn_script_function *vorn_script_function_list;

// Expands a script word into file or device names (installed by regexp).
struct vorn_script_wildcard_translator {
  // No list (*expansions null) when the word holds no pattern.
  vorn_err_t (*expand)(const char *str, char ***expansions);
};
VORN_API struct vorn_script_wildcard_translator *vorn_wildcard_translator;

// Parsing. The parse owns every node; the result belongs to the caller.
VORN_API struct vorn_script *vorn_script_parse(const char *text, vorn_script_line_source getline,
                                               void *getline_data);
VORN_API void vorn_script_free(struct vorn_script *script);
VORN_API struct vorn_script *vorn_script_create(struct vorn_script_cmd *cmd,
                                                struct vorn_script_mem *mem);

// Running. Each returns the status of what ran last.
VORN_API vorn_err_t vorn_script_execute(struct vorn_script *script);
VORN_API vorn_err_t vorn_script_execute_sourcecode(const char *source);
// The execute operations of the syntax-tree nodes.
VORN_API vorn_err_t vorn_script_execute_cmdline(struct vorn_script_cmd *cmd);
VORN_API vorn_err_t vorn_script_execute_cmdlist(struct vorn_script_cmd *cmd);
VORN_API vorn_err_t vorn_script_execute_cmdif(struct vorn_script_cmd *cmd);
VORN_API vorn_err_t vorn_script_execute_cmdfor(struct vorn_script_cmd *cmd);
VORN_API vorn_err_t vorn_script_execute_cmdwhile(struct vorn_script_cmd *cmd);
// Runs source text with args as $1...; the previous scope comes back afterwards.
VORN_API vorn_err_t vorn_script_execute_new_scope(const char *source, int argc, char **args);

VORN_API struct vorn_script_function *vorn_script_function_create(struct vorn_script_arg *functionname,
                                                                  struct vorn_script *cmd);
VORN_API struct vorn_script_function *vorn_script_function_find(char *functionname);
VORN_API void vorn_script_function_remove(const char *name);
VORN_API vorn_err_t vorn_script_function_call(struct vorn_script_function *func, int argc,
                                              char **args);

// Argument vectors: 0 on success, 1 when memory runs out.
VORN_API int vorn_script_argv_next(struct vorn_script_argv *argv);
VORN_API int vorn_script_argv_append(struct vorn_script_argv *argv, const char *s, vorn_size_t slen);
VORN_API int vorn_script_argv_split_append(struct vorn_script_argv *argv, const char *s);
VORN_API int vorn_script_argv_make(struct vorn_script_argv *argv, int argc, char **args);
VORN_API void vorn_script_argv_free(struct vorn_script_argv *argv);

// Registers break, continue, shift, setparams and return.
VORN_API void vorn_script_init(void);
VORN_API void vorn_script_fini(void);
