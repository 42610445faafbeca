// SPDX-License-Identifier: GPL-3.0-or-later
// The command registry.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/list.h>

struct vorn_command;
typedef vorn_err_t (*vorn_command_func_t)(struct vorn_command *cmd, int argc, char **argv);

#define VORN_COMMAND_PRIO_MASK 0xff
#define VORN_COMMAND_FLAG_ACTIVE 0x100

// Flags, set by the registering code after registration.
#define VORN_COMMAND_FLAG_OPTCMD 0x10
#define VORN_COMMAND_FLAG_DYNCMD 0x20
#define VORN_COMMAND_FLAG_BLOCKS 0x40
#define VORN_COMMAND_ACCEPT_DASH 0x80
#define VORN_COMMAND_OPTIONS_AT_START 0x100
#define VORN_COMMAND_FLAG_EXTRACTOR 0x200

struct vorn_command {
  struct vorn_command *next;
  struct vorn_command **prev;
  const char *name;              // not owned
  int prio;                      // bits 0-7 priority, bit 8 active
  vorn_command_func_t func;
  unsigned flags;
  const char *summary;           // not owned; "" when none
  const char *description;       // not owned
  void *data;                    // the owner's (the option layer keeps its record here)
};
typedef struct vorn_command *vorn_command_t;

// Sorted by name; same names together, highest priority first, first one active.
VORN_API vorn_command_t vorn_command_list;

VORN_API vorn_command_t vorn_register_command_prio(const char *name, vorn_command_func_t func,
                                                   const char *summary, const char *description,
                                                   int prio);
VORN_API void vorn_unregister_command(vorn_command_t cmd);

// Modules register plain commands with priority 0.
static inline vorn_command_t vorn_register_command(const char *name, vorn_command_func_t func,
                                                   const char *summary, const char *description) {
  return vorn_register_command_prio(name, func, summary, description, 0);
}

// The first (highest-priority) command of that name, active or not.
static inline vorn_command_t vorn_command_find(const char *name) {
  return vorn_named_list_find_t(vorn_command_list, name);
}

#define FOR_COMMANDS(var) FOR_LIST_ELEMENTS((var), vorn_command_list)
