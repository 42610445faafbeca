// SPDX-License-Identifier: GPL-3.0-or-later
// Users, logins and the checks of the menu, the editor and the command line.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>

typedef vorn_err_t (*vorn_auth_callback_t)(const char *user, const char *entered, void *data);
VORN_API vorn_err_t vorn_auth_register_authentication(const char *user,
                                                      vorn_auth_callback_t callback, void *data);
VORN_API vorn_err_t vorn_auth_unregister_authentication(const char *user);
VORN_API vorn_err_t vorn_auth_authenticate(const char *user);
VORN_API vorn_err_t vorn_auth_deauthenticate(const char *user);
// 0 when the caller is (or becomes, after a login) authorised for userlist
// (null: superusers only); VORN_ERR_ACCESS_DENIED otherwise.
VORN_API vorn_err_t vorn_auth_check_authentication(const char *userlist);
VORN_API void vorn_normal_auth_init(void);
VORN_API void vorn_normal_auth_fini(void);
