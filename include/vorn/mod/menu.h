// SPDX-License-Identifier: GPL-3.0-or-later
// Normal mode's menus and entries, menu viewers, and the environment
// contexts that give submenus and extracted configurations their own
// variables and menu.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>

// A Boot Loader Specification snippet (made by blsentries): its KEY VALUE
// lines and its id. shown is set while a menu holds an entry made from it;
// freeing that menu clears it.
struct vorn_bls_keyval {
  char *key;
  char *val;
};
struct vorn_bls_entry {
  struct vorn_bls_entry *next;
  struct vorn_bls_entry **prev;
  struct vorn_bls_keyval *keyvals;
  int nkeyvals;
  char *id;
  int shown;
};

struct vorn_menu_entry_class {
  char *name;
  struct vorn_menu_entry_class *next;
};

struct vorn_menu_entry {
  const char *title;
  const char *id;  // --id, or a copy of the title
  int restricted;  // 1 when the entry has a user list (also an empty one)
  const char *users;  // comma-separated; "" superusers only; null anyone
  struct vorn_menu_entry_class *classes;
  const char *sourcecode;  // prefix and body
  int argc;
  char **args;  // title first, null-terminated
  int hotkey;  // key code, 0 for none
  int submenu;
  struct vorn_menu_entry *next;
  struct vorn_bls_entry *bls;  // the snippet this entry came from, or null
};
typedef struct vorn_menu_entry *vorn_menu_entry_t;

struct vorn_menu {
  int size;
  vorn_menu_entry_t entry_list;
  // The last entry, kept by normal mode's appends so that appending does not
  // walk the list; null in a menu built by hand (appending then walks it).
  vorn_menu_entry_t last;
};
typedef struct vorn_menu *vorn_menu_t;

// Follows the menu loop: one per drawing (text terminal or graphical menu).
// Registered as a heap record; the loop calls fini and then frees the record.
struct vorn_menu_viewer {
  struct vorn_menu_viewer *next;
  void *data;
  void (*set_chosen_entry)(int entry, void *data);
  void (*print_timeout)(int timeout, void *data);
  void (*clear_timeout)(void *data);
  void (*fini)(void *data);
};

typedef enum vorn_timeout_style {
  VORN_TIMEOUT_STYLE_MENU = 0,
  VORN_TIMEOUT_STYLE_COUNTDOWN = 1,
  VORN_TIMEOUT_STYLE_HIDDEN = 2,
} vorn_timeout_style_t;
struct vorn_timeout_style_name {
  const char *name;
  vorn_timeout_style_t style;
};
// "menu", "countdown", "hidden", ended by a null name.
VORN_API const struct vorn_timeout_style_name vorn_timeout_style_names[];

VORN_API vorn_err_t vorn_normal_add_menu_entry(int argc, const char **args, char **classes,
                                               const char *id, const char *users,
                                               const char *hotkey, const char *prefix,
                                               const char *sourcecode, int submenu, int *index,
                                               struct vorn_bls_entry *bls);
VORN_API void vorn_normal_free_menu(vorn_menu_t menu);
VORN_API vorn_menu_entry_t vorn_menu_get_entry(vorn_menu_t menu, int no);
// Index of the entry a "default"/"fallback" element names, or -1; *rest gets
// the unconsumed part of spec.
VORN_API int vorn_menu_entry_number(vorn_menu_t menu, const char *spec, const char **rest);
VORN_API int vorn_menu_get_timeout(void);
VORN_API void vorn_menu_set_timeout(int timeout);
VORN_API void vorn_menu_register_viewer(struct vorn_menu_viewer *viewer);
VORN_API void vorn_wait_after_message(void);
// Set by the graphical menu; on success it has registered its viewer.
VORN_API vorn_err_t (*vorn_picmenu_try_hook)(int entry, vorn_menu_t menu, int nested);
// Called as the top-level menu is about to be shown, before "default" and
// "timeout" are read: it may set them (the firmware's one-shot entry, say).
VORN_API void (*vorn_menu_start_hook)(vorn_menu_t menu);
VORN_API vorn_err_t vorn_show_menu(vorn_menu_t menu, int nested, int autoboot);
// Non-zero when a boot was attempted and came back.
VORN_API int vorn_menu_execute_entry(vorn_menu_entry_t entry, int auto_boot);

// The menu of the current context.
VORN_API vorn_menu_t vorn_env_get_menu(void);
VORN_API void vorn_env_set_menu(vorn_menu_t menu);
VORN_API void vorn_env_unset_menu(void);
VORN_API vorn_err_t vorn_env_context_open(void);
VORN_API vorn_err_t vorn_env_context_close(void);
VORN_API vorn_err_t vorn_env_extractor_open(int srcmenu);
VORN_API vorn_err_t vorn_env_extractor_close(int srcmenu);
// Above zero while an extracted configuration runs (restricts commands).
VORN_API int vorn_extractor_level;

VORN_API void vorn_menu_init(void);
VORN_API void vorn_menu_fini(void);
VORN_API void vorn_context_init(void);
VORN_API void vorn_context_fini(void);
