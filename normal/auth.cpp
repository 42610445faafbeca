// SPDX-License-Identifier: GPL-3.0-or-later
// Users and logins: while "superusers" is set, editing entries, the command
// line and restricted entries need an authenticated user. Modules register a
// password check per user; the login prompt asks for name and password and
// waits longer after every failure.

#include <vorn/command.h>
#include <vorn/cxx/cpp.h>
#include <vorn/mod/crypto.h>
#include <vorn/env.h>
#include <vorn/list.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/normal.h>
#include <vorn/term.h>
#include <vorn/time.h>

namespace {

struct auth_user {
  auth_user *next;
  auth_user **prev;
  char *name;
  vorn_auth_callback_t callback;
  void *data;
  int authenticated;
};

auth_user *users;
// Seconds to wait after the next failed login.
int64_t retry_delay = 1;
vorn_command_t cmd_authenticate;

constexpr vorn_size_t line_size = 1024;

auth_user *find_user(const char *name) { return vorn_named_list_find_t(users, name); }

auth_user *find_or_create(const char *name) {
  auth_user *u = find_user(name);
  if (u)
    return u;
  u = (auth_user *)vorn_zalloc(sizeof(*u));
  if (!u)
    return nullptr;
  u->name = vorn_strdup(name);
  if (!u->name) {
    vorn_free(u);
    return nullptr;
  }
  vorn_list_push_t(&users, u);
  return u;
}

void free_user(auth_user *u) {
  vorn_list_remove_t(u);
  vorn_free(u->name);
  vorn_free(u);
}

bool is_authorised(const char *userlist) {
  const char *superusers = vorn_env_get("superusers");
  if (!superusers)
    return true;
  for (auth_user *u = users; u; u = u->next) {
    if (!u->authenticated)
      continue;
    if (userlist && vorn_strword(userlist, u->name))
      return true;
    if (vorn_strword(superusers, u->name))
      return true;
  }
  return false;
}

// Reads the user name with echo; false when the user pressed Escape.
bool read_username(char *buf, vorn_size_t size) {
  vorn_size_t len = 0;
  bool entered = true;
  for (;;) {
    int key = vorn_getkey();
    if (key == '\n' || key == '\r')
      break;
    if (key == VORN_TERM_ESC) {
      len = 0;
      entered = false;
      break;
    }
    if (key == '\b') {
      if (len) {
        len--;
        vorn_xputs("\b \b");
      }
      continue;
    }
    if (vorn_isprint(key) && len + 3 < size) {
      vorn_printf("%c", key);
      buf[len++] = (char)key;
    }
  }
  buf[len] = 0;
  vorn_xputs("\n");
  vorn_refresh();
  return entered;
}

// Clears a secret so that it does not stay in freed memory; volatile keeps
// the compiler from dropping the stores.
void wipe(char *p, vorn_size_t n) {
  volatile char *v = p;
  while (n--)
    *v++ = 0;
}

// Waits the retry delay, second by second on the millisecond clock.
void wait_retry_delay() {
  for (int64_t s = 0; s < retry_delay; s++)
    vorn_millisleep(1000);
  if (retry_delay <= INT64_MAX / 2)
    retry_delay *= 2;
  else
    retry_delay = INT64_MAX;
}

vorn_err_t cmd_authenticate_func(vorn_command_t, int argc, char **argv) {
  return vorn_auth_check_authentication(argc ? argv[0] : "");
}

}  // namespace

// Sets the password check of user (created when unknown); an earlier check
// and its data are replaced.
vorn_err_t vorn_auth_register_authentication(const char *user, vorn_auth_callback_t callback,
                                             void *data) {
  auth_user *u = find_or_create(user);
  if (!u)
    return vorn_errno;
  u->callback = callback;
  u->data = data;
  return VORN_ERR_NONE;
}

// Drops the password check of user; an authenticated user stays known.
vorn_err_t vorn_auth_unregister_authentication(const char *user) {
  auth_user *u = find_user(user);
  if (!u)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("user '%s' not found"), user);
  if (u->authenticated) {
    u->callback = nullptr;
    u->data = nullptr;
  } else {
    free_user(u);
  }
  return VORN_ERR_NONE;
}

// Marks user as logged in (password checks call this on success).
vorn_err_t vorn_auth_authenticate(const char *user) {
  auth_user *u = find_or_create(user);
  if (!u)
    return vorn_errno;
  u->authenticated = 1;
  return VORN_ERR_NONE;
}

// Logs user out; a user without a password check is forgotten.
vorn_err_t vorn_auth_deauthenticate(const char *user) {
  auth_user *u = find_user(user);
  if (!u)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("user '%s' not found"), user);
  if (u->callback)
    u->authenticated = 0;
  else
    free_user(u);
  return VORN_ERR_NONE;
}

// Admits the caller when protection is off or an authenticated user is in
// userlist or "superusers"; otherwise asks for a login.
vorn_err_t vorn_auth_check_authentication(const char *userlist) {
  if (is_authorised(userlist)) {
    retry_delay = 1;
    return VORN_ERR_NONE;
  }
  vorn::heap_ptr<char> name((char *)vorn_zalloc(line_size));
  vorn::heap_ptr<char> password((char *)vorn_zalloc(line_size));
  if (!name || !password)
    return vorn_errno;

  vorn_xputs(_("Enter username: "));
  if (read_username(name.get(), line_size)) {
    vorn_xputs(_("Enter password: "));
    if (vorn_password_get(password.get(), line_size)) {
      auth_user *u = find_user(name.get());
      // A failed check shows as the login's own "access denied" below.
      if (u && u->callback) {
        (void)u->callback(name.get(), password.get(), u->data);
        vorn_errno = VORN_ERR_NONE;
      }
      wipe(password.get(), line_size);
      if (is_authorised(userlist)) {
        retry_delay = 1;
        return VORN_ERR_NONE;
      }
    }
  }
  wait_retry_delay();
  return vorn_error(VORN_ERR_ACCESS_DENIED, N_("access denied"));
}

// Registers the "authenticate" command (normal mode calls this at start).
void vorn_normal_auth_init(void) {
  if (!cmd_authenticate)
    cmd_authenticate = vorn_register_command("authenticate", cmd_authenticate_func,
                                             N_("[USERLIST]"),
                                             N_("Check whether user is in USERLIST."));
}

// Removes the "authenticate" command.
void vorn_normal_auth_fini(void) {
  if (cmd_authenticate)
    vorn_unregister_command(cmd_authenticate);
  cmd_authenticate = nullptr;
}
