// SPDX-License-Identifier: GPL-3.0-or-later
// The command registry: one list sorted by name, where commands of the same
// name stay together, highest priority first, and only the first is active.

#include <vorn/command.h>
#include <vorn/mm.h>
#include <vorn/misc.h>

// Every registered command, sorted by name.
vorn_command_t vorn_command_list;

// Adds a command; a module shadows a kernel command by registering the same
// name with an equal or higher priority. Null when out of memory.
vorn_command_t vorn_register_command_prio(const char *name, vorn_command_func_t func,
                                          const char *summary, const char *description,
                                          int prio) {
  vorn_command_t cmd = (vorn_command_t)vorn_zalloc(sizeof(*cmd));
  if (!cmd)
    return nullptr;
  prio &= VORN_COMMAND_PRIO_MASK;
  cmd->name = name;
  cmd->func = func;
  cmd->summary = summary ? summary : "";
  cmd->description = description;
  cmd->prio = prio;

  bool shadowed = false;
  vorn_command_t *link = &vorn_command_list;
  for (vorn_command_t q = *link; q; link = &q->next, q = *link) {
    int r = vorn_strcmp(q->name, name);
    if (r < 0)
      continue;
    if (r > 0)
      break;
    if ((q->prio & VORN_COMMAND_PRIO_MASK) <= prio) {
      q->prio &= ~VORN_COMMAND_FLAG_ACTIVE;
      break;
    }
    // A same-named command of higher priority stays in front.
    shadowed = true;
  }

  cmd->next = *link;
  cmd->prev = link;
  if (*link)
    (*link)->prev = &cmd->next;
  *link = cmd;

  if (!shadowed)
    cmd->prio |= VORN_COMMAND_FLAG_ACTIVE;
  return cmd;
}

// Removes and frees a command; the next one of its name becomes active.
void vorn_unregister_command(vorn_command_t cmd) {
  if (!cmd)
    return;
  if ((cmd->prio & VORN_COMMAND_FLAG_ACTIVE) && cmd->next)
    cmd->next->prio |= VORN_COMMAND_FLAG_ACTIVE;
  vorn_list_remove_t(cmd);
  vorn_free(cmd);
}
