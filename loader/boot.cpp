// SPDX-License-Identifier: GPL-3.0-or-later
// The loaded operating system and the hooks run just before it starts.

#include <vorn/mod/loader.h>
#include <vorn/command.h>
#include <vorn/kernel.h>
#include <vorn/mm.h>
#include <vorn/module.h>

struct vorn_preboot_hook {
  vorn_err_t (*preboot_func)(int flags);
  vorn_err_t (*restore_func)(void);
  uint32_t prio;
  struct vorn_preboot_hook *next;
  struct vorn_preboot_hook *prev;
};

namespace {

// The one loaded operating system.
int loader_loaded;
vorn_err_t (*loader_boot_func)(void);
vorn_err_t (*loader_unload_func)(void);
int loader_flags;

// Sorted by descending priority; the boot walks it head to tail and the
// restore pass tail to head.
struct vorn_preboot_hook *preboots_head;
struct vorn_preboot_hook *preboots_tail;

vorn_command_t cmd_boot;

vorn_err_t boot_command(vorn_command_t, int, char **) { return vorn_loader_boot(); }

}  // namespace

// Records the routines of a newly loaded system, releasing the previous one.
VORN_API void vorn_loader_set(vorn_err_t (*boot)(void), vorn_err_t (*unload)(void), int flags) {
  if (loader_loaded && loader_unload_func)
    (void)loader_unload_func();
  loader_boot_func = boot;
  loader_unload_func = unload;
  loader_flags = flags;
  loader_loaded = 1;
}

// Releases the loaded system and forgets it.
VORN_API void vorn_loader_unset(void) {
  if (loader_loaded && loader_unload_func)
    (void)loader_unload_func();
  loader_boot_func = nullptr;
  loader_unload_func = nullptr;
  loader_loaded = 0;
}

// Non-zero while a system is loaded; normal mode then boots it after an entry.
VORN_API int vorn_loader_is_loaded(void) { return loader_loaded; }

// Adds a hook pair, ordered by descending priority (newest first among equals).
// Null when both functions are absent or memory runs out.
VORN_API vorn_preboot_hook_t vorn_loader_register_preboot_hook(vorn_err_t (*preboot_func)(int flags),
                                                               vorn_err_t (*preboot_rest_func)(void),
                                                               uint32_t prio) {
  if (!preboot_func && !preboot_rest_func)
    return nullptr;
  struct vorn_preboot_hook *hook = (struct vorn_preboot_hook *)vorn_malloc(sizeof(*hook));
  if (!hook)
    return nullptr;
  hook->preboot_func = preboot_func;
  hook->restore_func = preboot_rest_func;
  hook->prio = prio;

  struct vorn_preboot_hook *cur = preboots_head;
  while (cur && cur->prio > prio)
    cur = cur->next;
  hook->next = cur;
  if (cur) {
    hook->prev = cur->prev;
    cur->prev = hook;
  } else {
    hook->prev = preboots_tail;
    preboots_tail = hook;
  }
  if (hook->prev)
    hook->prev->next = hook;
  else
    preboots_head = hook;
  return hook;
}

// Unlinks and frees a hook returned by the registration.
VORN_API void vorn_loader_unregister_preboot_hook(vorn_preboot_hook_t hnd) {
  if (!hnd)
    return;
  if (hnd->prev)
    hnd->prev->next = hnd->next;
  else
    preboots_head = hnd->next;
  if (hnd->next)
    hnd->next->prev = hnd->prev;
  else
    preboots_tail = hnd->prev;
  vorn_free(hnd);
}

// Starts the loaded system: machine shutdown for systems that never return,
// the preboot hooks, the boot routine, then the restore hooks if it returns.
VORN_API vorn_err_t vorn_loader_boot(void) {
  if (!loader_loaded)
    return vorn_error(VORN_ERR_NO_KERNEL, N_("you need to load the kernel first"));

  vorn_machine_fini(loader_flags);

  for (struct vorn_preboot_hook *cur = preboots_head; cur; cur = cur->next) {
    if (!cur->preboot_func)
      continue;
    vorn_err_t err = cur->preboot_func(loader_flags);
    if (err != VORN_ERR_NONE) {
      // Undo only the hooks that already ran; the failing one cleaned up itself.
      for (struct vorn_preboot_hook *back = cur->prev; back; back = back->prev)
        if (back->restore_func)
          (void)back->restore_func();
      return err;
    }
  }

  vorn_err_t err = loader_boot_func ? loader_boot_func() : VORN_ERR_NONE;

  for (struct vorn_preboot_hook *cur = preboots_tail; cur; cur = cur->prev)
    if (cur->restore_func) {
      vorn_err_t rerr = cur->restore_func();
      if (err == VORN_ERR_NONE)
        err = rerr;
    }
  return err;
}

VORN_MOD_INIT(boot) {
  cmd_boot = vorn_register_command("boot", boot_command, nullptr, N_("Boot an operating system."));
}

VORN_MOD_FINI(boot) {
  if (cmd_boot)
    vorn_unregister_command(cmd_boot);
  cmd_boot = nullptr;
}
