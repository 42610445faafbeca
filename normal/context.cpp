// SPDX-License-Identifier: GPL-3.0-or-later
// Environment contexts and the menu stack: every submenu and every extracted
// configuration gets its own variables and its own menu, discarded when it is
// left. Also the export command.

#include <vorn/command.h>
#include <vorn/cxx/cpp.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/normal.h>

namespace {

// One record per open context: that context's menu (or none).
struct menu_stack {
  vorn_menu_t menu;
  menu_stack *prev;
};

// The record of the initial context; never popped.
menu_stack bottom_menu;
menu_stack *current_menu = &bottom_menu;

vorn_command_t export_cmd;

void sift_down(uintptr_t *a, vorn_size_t root, vorn_size_t n) {
  for (;;) {
    vorn_size_t child = 2 * root + 1;
    if (child >= n)
      return;
    if (child + 1 < n && a[child] < a[child + 1])
      child++;
    if (a[root] >= a[child])
      return;
    uintptr_t t = a[root];
    a[root] = a[child];
    a[child] = t;
    root = child;
  }
}

// Ascending, in place, in N log N.
void sort_addresses(uintptr_t *a, vorn_size_t n) {
  for (vorn_size_t i = n / 2; i-- > 0;)
    sift_down(a, i, n);
  for (vorn_size_t end = n; end-- > 1;) {
    uintptr_t t = a[0];
    a[0] = a[end];
    a[end] = t;
    sift_down(a, 0, end);
  }
}

// Frees every record of the context with its name and value. The heap looks
// for a released block's place in its address-ordered free ring starting
// where the previous release ended, so blocks released from the highest
// address down cost a step or two each, while the chains' order scatters
// them and makes each release walk the ring: with thousands of variables,
// quadratic. Without memory for the sorting the chains' order is used.
void free_context_vars(vorn_env_context_t context) {
  vorn_size_t records = 0;
  for (unsigned i = 0; i < VORN_ENV_HASHSIZE; i++)
    for (vorn_env_var_t var = context->vars[i]; var; var = var->next)
      records++;
  vorn_size_t n = 0;
  uintptr_t *blocks = nullptr;
  vorn_size_t slots;
  if (records > 1 && vorn::mul_ok(records, (vorn_size_t)3, &slots)) {
    vorn::error_guard keep;  // running out here is no error of the caller's
    blocks = vorn::zalloc_array<uintptr_t>(slots);
  }

  for (unsigned i = 0; i < VORN_ENV_HASHSIZE; i++) {
    vorn_env_var_t next;
    for (vorn_env_var_t var = context->vars[i]; var; var = next) {
      next = var->next;
      if (blocks) {
        blocks[n++] = (uintptr_t)var->name;
        blocks[n++] = (uintptr_t)var->value;
        blocks[n++] = (uintptr_t)var;
        continue;
      }
      vorn_free(var->name);
      vorn_free(var->value);
      vorn_free(var);
    }
    context->vars[i] = nullptr;
  }
  if (blocks) {
    sort_addresses(blocks, n);
    while (n > 0)
      vorn_free((void *)blocks[--n]);
    vorn_free(blocks);
  }
  vorn_free(context->index);
  context->index = nullptr;
}

// Pushes a context and a menu record; copies every variable of the previous
// context, or only the exported ones, with their hooks, exported.
vorn_err_t new_context(int export_all) {
  menu_stack *menu = (menu_stack *)vorn_zalloc(sizeof(*menu));
  if (!menu)
    return vorn_errno;
  vorn_env_context_t context = (vorn_env_context_t)vorn_zalloc(sizeof(*context));
  if (!context) {
    vorn_free(menu);
    return vorn_errno;
  }

  vorn_env_context_t outer = vorn_current_context;
  context->prev = outer;
  menu->prev = current_menu;
  vorn_current_context = context;
  current_menu = menu;

  for (unsigned i = 0; i < VORN_ENV_HASHSIZE; i++)
    for (vorn_env_var_t var = outer->vars[i]; var; var = var->next) {
      if (!export_all && !var->global)
        continue;
      // The copy is made without hooks; they come over as they are.
      vorn_err_t err = vorn_env_set(var->name, var->value);
      if (err == VORN_ERR_NONE)
        err = vorn_env_export(var->name);
      if (err == VORN_ERR_NONE && (var->read_hook || var->write_hook))
        err = vorn_register_variable_hook(var->name, var->read_hook, var->write_hook);
      if (err != VORN_ERR_NONE) {
        (void)vorn_env_context_close();  // the context was pushed just above
        return err;
      }
    }
  return VORN_ERR_NONE;
}

vorn_err_t cmd_export(vorn_command_t, int argc, char **argv) {
  if (argc < 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("one argument expected"));
  for (int i = 0; i < argc; i++)
    VORN_TRY(vorn_env_export(argv[i]));
  return VORN_ERR_NONE;
}

}  // namespace

// Above zero while an extracted configuration runs; the executor then runs
// only the commands flagged as allowed in extractors.
int vorn_extractor_level;

// The menu of the current context, or null before its first entry.
vorn_menu_t vorn_env_get_menu(void) { return current_menu->menu; }

// Makes menu the current context's menu (the old one is not freed).
void vorn_env_set_menu(vorn_menu_t menu) { current_menu->menu = menu; }

// Detaches the current context's menu without freeing it.
void vorn_env_unset_menu(void) { current_menu->menu = nullptr; }

// Opens a context that starts with a copy of every variable.
vorn_err_t vorn_env_context_open(void) { return new_context(1); }

// Discards the current context: its variables and its menu.
vorn_err_t vorn_env_context_close(void) {
  vorn_env_context_t context = vorn_current_context;
  if (!context->prev || current_menu == &bottom_menu)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("cannot close the initial context"));

  free_context_vars(context);
  vorn_current_context = context->prev;
  vorn_free(context);

  menu_stack *menu = current_menu;
  current_menu = menu->prev;
  if (menu->menu) {
    // Freeing clears the current menu; the record is still on top here.
    menu_stack *below = current_menu;
    current_menu = menu;
    vorn_normal_free_menu(menu->menu);
    current_menu = below;
  }
  vorn_free(menu);
  return VORN_ERR_NONE;
}

// Opens a context for an extracted configuration: all variables when
// srcmenu is set, else only the exported ones; commands are restricted until
// the matching close.
vorn_err_t vorn_env_extractor_open(int srcmenu) {
  vorn_extractor_level++;
  vorn_err_t err = new_context(srcmenu);
  if (err != VORN_ERR_NONE)
    vorn_extractor_level--;
  return err;
}

// Closes an extractor context; with srcmenu its entries are kept by moving
// them to the end of the outer menu (which is created when there is none).
vorn_err_t vorn_env_extractor_close(int srcmenu) {
  vorn_menu_t menu = nullptr;
  if (srcmenu) {
    menu = vorn_env_get_menu();
    vorn_env_unset_menu();
  }
  vorn_err_t err = vorn_env_context_close();
  if (err != VORN_ERR_NONE) {
    // Nothing was closed: the menu stays where it was.
    if (menu)
      vorn_env_set_menu(menu);
    return err;
  }
  if (vorn_extractor_level > 0)
    vorn_extractor_level--;
  if (!menu)
    return VORN_ERR_NONE;

  vorn_menu_t outer = vorn_env_get_menu();
  if (!outer) {
    vorn_env_set_menu(menu);
    return VORN_ERR_NONE;
  }
  if (menu->entry_list) {
    vorn_menu_entry_t *link = outer->last && !outer->last->next ? &outer->last->next
                                                                : &outer->entry_list;
    while (*link)
      link = &(*link)->next;
    *link = menu->entry_list;
    // An inner menu built by hand has no last entry; the next append walks.
    outer->last = menu->last;
  }
  outer->size += menu->size;
  vorn_free(menu);
  return VORN_ERR_NONE;
}

// Registers export.
void vorn_context_init(void) {
  export_cmd = vorn_register_command("export", cmd_export, N_("ENVVAR [ENVVAR] ..."),
                                     N_("Export variables."));
}

// Unregisters export.
void vorn_context_fini(void) {
  if (export_cmd)
    vorn_unregister_command(export_cmd);
  export_cmd = nullptr;
}
