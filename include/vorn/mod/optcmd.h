// SPDX-License-Identifier: GPL-3.0-or-later
// Commands with parsed options ("optcmd").
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/command.h>

// Argument types; any non-zero type other than INT takes an untyped argument.
typedef enum vorn_arg_type {
  ARG_TYPE_NONE = 0,
  ARG_TYPE_STRING = 1,
  ARG_TYPE_INT = 2,
  ARG_TYPE_DEVICE = 3,
  ARG_TYPE_DEVICE_NAME = 4,
  ARG_TYPE_FILE = 5,
  ARG_TYPE_DIR = 6,
  ARG_TYPE_PATHNAME = 7,
} vorn_arg_type_t;

#define VORN_ARG_OPTION_OPTIONAL (1 << 1)
#define VORN_ARG_OPTION_REPEATABLE (1 << 2)

struct vorn_arg_option {
  const char *longarg;
  int shortarg;
  int flags;
  const char *doc;  // null ends the table
  const char *arg;
  int type;
};

struct vorn_arg_list {
  int set;
  union {
    char *arg;
    char **args;  // repeatable options: null-terminated values
  };
};
typedef struct vorn_arg_list *vorn_arg_list_t;

struct vorn_optcmd;
struct vorn_script;  // block arguments given by the script executor

struct vorn_optcmd_context {
  struct vorn_optcmd *optcmd;
  struct vorn_arg_list *state;
  struct vorn_script *scripts;
};
typedef struct vorn_optcmd_context *vorn_optcmd_context_t;

typedef vorn_err_t (*vorn_optcmd_func_t)(vorn_optcmd_context_t ctxt, int argc, char **argv);

struct vorn_optcmd {
  vorn_command_t cmd;
  vorn_optcmd_func_t func;
  const struct vorn_arg_option *options;
  void *data;
};
typedef struct vorn_optcmd *vorn_optcmd_t;

VORN_API vorn_optcmd_t vorn_register_optcmd_prio(const char *name, vorn_optcmd_func_t func,
                                                 unsigned flags, const char *summary,
                                                 const char *description,
                                                 const struct vorn_arg_option *options, int prio);
// Priority 1: shadows a plain command of the same name.
VORN_API vorn_optcmd_t vorn_register_optcmd(const char *name, vorn_optcmd_func_t func,
                                            unsigned flags, const char *summary,
                                            const char *description,
                                            const struct vorn_arg_option *options);
VORN_API void vorn_unregister_optcmd(vorn_optcmd_t cmd);
VORN_API vorn_err_t vorn_optcmd_dispatcher(vorn_command_t cmd, int argc, char **argv,
                                           struct vorn_script *scripts);
VORN_API vorn_arg_list_t vorn_arg_list_alloc(vorn_optcmd_t cmd, int argc, char **argv);
VORN_API int vorn_arg_parse(vorn_optcmd_t cmd, int argc, char **argv, vorn_arg_list_t usr,
                            char ***args, int *argnum);
VORN_API void vorn_arg_show_help(vorn_optcmd_t cmd);
