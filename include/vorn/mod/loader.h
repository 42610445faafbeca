// SPDX-License-Identifier: GPL-3.0-or-later
// The loaded operating system and the preboot hooks ("boot").
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/kernel.h>

struct vorn_preboot_hook;
typedef struct vorn_preboot_hook *vorn_preboot_hook_t;

// Priority of the network stack's preboot hook.
#define VORN_LOADER_PREBOOT_HOOK_PRIO_NETWORK 300

VORN_API void vorn_loader_set(vorn_err_t (*boot)(void), vorn_err_t (*unload)(void), int flags);
VORN_API void vorn_loader_unset(void);
VORN_API int vorn_loader_is_loaded(void);
VORN_API vorn_preboot_hook_t vorn_loader_register_preboot_hook(vorn_err_t (*preboot_func)(int flags),
                                                               vorn_err_t (*preboot_rest_func)(void),
                                                               uint32_t prio);
VORN_API void vorn_loader_unregister_preboot_hook(vorn_preboot_hook_t hnd);
VORN_API vorn_err_t vorn_loader_boot(void);
