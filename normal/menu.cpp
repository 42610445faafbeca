// SPDX-License-Identifier: GPL-3.0-or-later
// The boot menu: menu entries and the menuentry/submenu commands, resolving
// "default" and "fallback", the menu loop with its countdown and keys, the
// viewers that draw it, and running an entry.

#include <vorn/command.h>
#include <vorn/cxx/cpp.h>
#include <vorn/dl.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/mod/loader.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/normal.h>
#include <vorn/mod/optcmd.h>
#include <vorn/mod/script.h>
#include <vorn/term.h>
#include <vorn/time.h>

namespace {

// Entries moved by Page Up / Page Down.
constexpr int MENU_PAGE_SIZE = 10;
// How long a message waits for a key, and the pause before a fallback runs.
constexpr uint64_t MESSAGE_WAIT_MS = 10000;
constexpr uint32_t FALLBACK_PAUSE_MS = 2500;
// Each open submenu runs its own menu loop on the stack. A configuration
// that keeps opening submenus (a function that defines a submenu running the
// function again) must end with an error, not by overrunning the stack.
constexpr int MAX_SUBMENU_DEPTH = 32;

int submenu_depth;

struct hotkey_name {
  const char *name;
  int key;
};

const hotkey_name hotkey_aliases[] = {
    {"backspace", '\b'},
    {"tab", '\t'},
    {"delete", VORN_TERM_KEY_DC},
    {"insert", VORN_TERM_KEY_INSERT},
    {"f1", VORN_TERM_KEY_F1},
    {"f2", VORN_TERM_EXTENDED | 0x3c},
    {"f3", VORN_TERM_EXTENDED | 0x3d},
    {"f4", VORN_TERM_EXTENDED | 0x3e},
    {"f5", VORN_TERM_EXTENDED | 0x3f},
    {"f6", VORN_TERM_EXTENDED | 0x40},
    {"f7", VORN_TERM_EXTENDED | 0x41},
    {"f8", VORN_TERM_KEY_F8},
    {"f9", VORN_TERM_EXTENDED | 0x43},
    {"f10", VORN_TERM_KEY_F10},
    {"f11", VORN_TERM_KEY_F11},
    {"f12", VORN_TERM_KEY_F12},
};

// The viewers following the current menu loop; heap records, freed by the
// loop after their fini.
struct vorn_menu_viewer *viewers;

vorn_optcmd_t cmd_menuentry_rec;
vorn_optcmd_t cmd_submenu_rec;

// Option slots of menuentry and submenu, in table order.
enum { OPT_CLASS, OPT_USERS, OPT_HOTKEY, OPT_SOURCE, OPT_ID, OPT_UNRESTRICTED };

const struct vorn_arg_option menuentry_options[] = {
    {"class", 1, VORN_ARG_OPTION_REPEATABLE, N_("Menu entry type."), N_("STRING"),
     ARG_TYPE_STRING},
    {"users", 2, VORN_ARG_OPTION_OPTIONAL, N_("List of users allowed to boot this entry."),
     N_("USERNAME[,USERNAME]"), ARG_TYPE_STRING},
    {"hotkey", 3, 0, N_("Keyboard key to quickly boot this entry."), N_("KEYBOARD_KEY"),
     ARG_TYPE_STRING},
    {"source", 4, 0, N_("Use STRING as menu entry body."), N_("STRING"), ARG_TYPE_STRING},
    {"id", 0, 0, N_("Menu entry identifier."), N_("STRING"), ARG_TYPE_STRING},
    {"unrestricted", 0, 0, N_("This entry can be booted by any user."), nullptr, ARG_TYPE_NONE},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

int hotkey_code(const char *hotkey) {
  if (!hotkey)
    return 0;
  for (const hotkey_name &h : hotkey_aliases)
    if (vorn_strcmp(hotkey, h.name) == 0)
      return h.key;
  return (unsigned char)hotkey[0];
}

void free_entry(vorn_menu_entry_t entry) {
  if (!entry)
    return;
  vorn_free((void *)entry->title);
  vorn_free((void *)entry->id);
  vorn_free((void *)entry->users);
  vorn_free((void *)entry->sourcecode);
  if (entry->classes) {
    for (struct vorn_menu_entry_class *c = entry->classes; c; c = c->next)
      vorn_free(c->name);
    vorn_free(entry->classes);
  }
  if (entry->args) {
    for (int i = 0; i < entry->argc; i++)
      vorn_free(entry->args[i]);
    vorn_free(entry->args);
  }
  vorn_free(entry);
}

// Compares an entry's id or title with a "default"/"fallback" element: a
// single '>' ends the part that names this entry (the name must end there),
// ">>" stands for '>'. limit bounds how much of the element is looked at;
// (vorn_size_t)-1 for all of it.
bool spec_matches(const char *name, const char *spec, vorn_size_t limit) {
  vorn_size_t i = 0;
  for (;;) {
    if (i >= limit || spec[i] == '\0')
      return *name == '\0';
    if (spec[i] == '>') {
      if (i + 1 >= limit || spec[i + 1] != '>')
        return *name == '\0';
      i++;  // ">>": a literal '>'
    }
    if (*name != spec[i])
      return false;
    name++;
    i++;
  }
}

int entry_index_by_hotkey(vorn_menu_t menu, int key) {
  if (!key)
    return -1;
  int i = 0;
  for (vorn_menu_entry_t e = menu->entry_list; e; e = e->next, i++)
    if (e->hotkey && e->hotkey == key)
      return i;
  return -1;
}

// The index "default" names, or 0.
int default_entry(vorn_menu_t menu) {
  const char *spec = vorn_env_get("default");
  if (!spec)
    return 0;
  const char *rest = nullptr;
  int n = vorn_menu_entry_number(menu, spec, &rest);
  if (n < 0 || n >= menu->size || (rest && *rest))
    return 0;
  return n;
}

// Resolves the first element of "fallback" and removes it from the variable;
// -1 when the fallbacks are exhausted.
int take_fallback(vorn_menu_t menu) {
  const char *spec = vorn_env_get("fallback");
  if (!spec)
    return -1;
  const char *rest = nullptr;
  int n = vorn_menu_entry_number(menu, spec, &rest);
  // An entry that does not exist ends the chain like an unresolvable one.
  if (n < 0 || n >= menu->size)
    return -1;
  while (rest && vorn_isspace((unsigned char)*rest))
    rest++;
  if (rest && *rest) {
    vorn::heap_ptr<char> copy(vorn_strdup(rest));
    // Without memory for the rest the chain ends here, as without a rest.
    if (!copy || vorn_env_set("fallback", copy.get()) != VORN_ERR_NONE)
      vorn_env_unset("fallback");
  } else {
    vorn_env_unset("fallback");
  }
  return n;
}

void viewers_set_chosen(int entry) {
  for (struct vorn_menu_viewer *v = viewers; v; v = v->next)
    if (v->set_chosen_entry)
      v->set_chosen_entry(entry, v->data);
}

void viewers_print_timeout(int timeout) {
  for (struct vorn_menu_viewer *v = viewers; v; v = v->next)
    if (v->print_timeout)
      v->print_timeout(timeout, v->data);
}

void viewers_clear_timeout(void) {
  for (struct vorn_menu_viewer *v = viewers; v; v = v->next)
    if (v->clear_timeout)
      v->clear_timeout(v->data);
}

void viewers_fini(void) {
  struct vorn_menu_viewer *next;
  for (struct vorn_menu_viewer *v = viewers; v; v = next) {
    next = v->next;
    if (v->fini)
      v->fini(v->data);
    vorn_free(v);
  }
  viewers = nullptr;
}

// Starts the viewers: the graphical menu when a theme is set and a terminal
// can go full-screen, then a text viewer on every other terminal.
void menu_init(int entry, vorn_menu_t menu, int nested) {
  bool picmenu = false;
  vorn_term_output_t term;
  FOR_ACTIVE_TERM_OUTPUTS(term) {
    if (!term->fullscreen)
      continue;
    if (vorn_env_get("theme")) {
      if (!vorn_picmenu_try_hook) {
        vorn_dl_load("picmenu");
        vorn_print_error();
      }
      if (vorn_picmenu_try_hook) {
        if (vorn_picmenu_try_hook(entry, menu, nested) == VORN_ERR_NONE) {
          picmenu = true;
          break;
        }
      } else {
        vorn_set_error(VORN_ERR_BAD_MODULE, N_("module `%s' isn't loaded"), "picmenu");
      }
      vorn_print_error();
      vorn_wait_after_message();
    }
    vorn_errno = VORN_ERR_NONE;
    // A failure stays pending and is printed after the menu; the text menu
    // is shown either way.
    (void)term->fullscreen();
    break;
  }

  FOR_ACTIVE_TERM_OUTPUTS(term) {
    if (picmenu && term->name && vorn_strcmp(term->name, "pixterm") == 0)
      continue;
    if (vorn_menu_try_text(term, entry, menu, nested) != VORN_ERR_NONE) {
      vorn_print_error();
      vorn_errno = VORN_ERR_NONE;
    }
  }
}

// True once a second has passed since *saved (which then moves on).
bool second_elapsed(uint64_t *saved) {
  uint64_t now = vorn_get_time_ms();
  if (now - *saved >= 1000) {
    *saved = now;
    return true;
  }
  return false;
}

void print_countdown(struct vorn_term_coordinate *pos, int n) {
  vorn_term_restore_pos(pos);
  // The spaces erase the digits of a longer number printed before.
  vorn_printf("%d    ", n);
  vorn_refresh();
}

// Waits until a key is available or ms have passed.
void wait_for_key(uint64_t ms) {
  uint64_t start = vorn_get_time_ms();
  while (vorn_get_time_ms() - start < ms)
    if (vorn_getkey_noblock())
      break;
}

vorn_timeout_style_t timeout_style(void) {
  const char *val = vorn_env_get("timeout_style");
  if (val)
    for (const struct vorn_timeout_style_name *s = vorn_timeout_style_names; s->name; s++)
      if (vorn_strcmp(s->name, val) == 0)
        return s->style;
  return VORN_TIMEOUT_STYLE_MENU;
}

// One pass of the menu: the countdown, the drawn menu and its keys. Returns
// the entry to run (*auto_boot set for an automatic start) or -1 to leave.
int run_menu(vorn_menu_t menu, int nested, int *auto_boot) {
  *auto_boot = 0;
  if (!nested && vorn_menu_start_hook)
    vorn_menu_start_hook(menu);
  int current = default_entry(menu);

  int timeout = vorn_menu_get_timeout();
  if (timeout < 0)
    vorn_env_unset("timeout_style");

  vorn_timeout_style_t style = timeout_style();
  if (style == VORN_TIMEOUT_STYLE_COUNTDOWN || style == VORN_TIMEOUT_STYLE_HIDDEN) {
    struct vorn_term_coordinate *pos = nullptr;
    bool counting = style == VORN_TIMEOUT_STYLE_COUNTDOWN && timeout != 0;
    if (counting) {
      pos = vorn_term_save_pos();
      print_countdown(pos, timeout);
    }
    int chosen = -1;
    uint64_t saved = vorn_get_time_ms();
    for (;;) {
      int key = vorn_getkey_noblock();
      if (key) {
        chosen = entry_index_by_hotkey(menu, key);
        if (chosen >= 0)
          break;
      }
      if (vorn_key_is_interrupt(key)) {
        timeout = -1;
        break;
      }
      if (timeout > 0 && second_elapsed(&saved)) {
        timeout--;
        if (counting)
          print_countdown(pos, timeout);
      }
      if (timeout == 0)
        break;
    }
    vorn_free(pos);
    vorn_env_unset("timeout");
    vorn_env_unset("timeout_style");
    if (chosen >= 0)
      return chosen;
  }

  if (timeout == 0) {
    *auto_boot = 1;
    return current;
  }

  for (;;) {
    menu_init(current, menu, nested);
    uint64_t saved = vorn_get_time_ms();
    timeout = vorn_menu_get_timeout();
    if (timeout > 0)
      viewers_print_timeout(timeout);
    else
      viewers_clear_timeout();

    bool redraw = false;
    while (!redraw) {
      timeout = vorn_menu_get_timeout();
      if (vorn_normal_exit_level) {
        viewers_fini();
        return -1;
      }
      if (timeout > 0 && second_elapsed(&saved)) {
        timeout--;
        vorn_menu_set_timeout(timeout);
        viewers_print_timeout(timeout);
      }
      if (timeout == 0) {
        vorn_env_unset("timeout");
        *auto_boot = 1;
        viewers_fini();
        return current;
      }

      int c = vorn_getkey_noblock();
      if (c <= 0)
        continue;
      if (timeout >= 0) {
        // Any key stops the countdown and forgets the fallback.
        vorn_env_unset("timeout");
        vorn_env_unset("fallback");
        viewers_clear_timeout();
      }

      int last = menu->size > 0 ? menu->size - 1 : 0;
      switch (c) {
        case VORN_TERM_KEY_HOME:
        case VORN_TERM_CTRL | 'a':
          current = 0;
          viewers_set_chosen(current);
          break;
        case VORN_TERM_KEY_END:
        case VORN_TERM_CTRL | 'e':
          current = last;
          viewers_set_chosen(current);
          break;
        case VORN_TERM_KEY_UP:
        case VORN_TERM_CTRL | 'p':
        case '^':
          if (current > 0)
            current--;
          viewers_set_chosen(current);
          break;
        case VORN_TERM_KEY_DOWN:
        case VORN_TERM_CTRL | 'n':
        case 'v':
          if (current < last)
            current++;
          viewers_set_chosen(current);
          break;
        case VORN_TERM_KEY_PPAGE:
        case VORN_TERM_CTRL | 'g':
          current = current < MENU_PAGE_SIZE ? 0 : current - MENU_PAGE_SIZE;
          viewers_set_chosen(current);
          break;
        case VORN_TERM_KEY_NPAGE:
        case VORN_TERM_CTRL | 'c':
          current = current + MENU_PAGE_SIZE > last ? last : current + MENU_PAGE_SIZE;
          viewers_set_chosen(current);
          break;
        case '\n':
        case '\r':
        case VORN_TERM_KEY_RIGHT:
        case VORN_TERM_CTRL | 'f':
          viewers_fini();
          return current;
        case VORN_TERM_ESC:
          if (nested) {
            viewers_fini();
            return -1;
          }
          break;
        case 'c':
          viewers_fini();
          vorn_cmdline_run(1, 0);
          redraw = true;
          break;
        case 'e': {
          viewers_fini();
          vorn_menu_entry_t e = vorn_menu_get_entry(menu, current);
          if (e)
            vorn_menu_entry_run(e);
          redraw = true;
          break;
        }
        default: {
          int entry = entry_index_by_hotkey(menu, c);
          if (entry >= 0) {
            viewers_fini();
            return entry;
          }
          break;
        }
      }
    }
  }
}

// Runs an automatically started entry and, while its boot fails, the
// fallbacks; false when all of them failed.
bool execute_with_fallback(vorn_menu_t menu, vorn_menu_entry_t entry) {
  if (!vorn_menu_execute_entry(entry, 1))
    return true;
  for (;;) {
    int n = take_fallback(menu);
    if (n < 0)
      return false;
    vorn_print_error();
    vorn_errno = VORN_ERR_NONE;
    entry = vorn_menu_get_entry(menu, n);
    vorn_printf("\n   ");
    vorn_printf_("Falling back to `%s'", entry->title);
    vorn_printf("\n\n");
    vorn_millisleep(FALLBACK_PAUSE_MS);
    if (!vorn_menu_execute_entry(entry, 1))
      return true;
  }
}

// The loop up to leaving it: runs the chosen entries until the menu is left
// or an automatic run is over.
void show_menu_once(vorn_menu_t menu, int nested, int autoboot) {
  for (;;) {
    int auto_boot;
    int n = run_menu(menu, nested, &auto_boot);
    if (n < 0)
      return;
    vorn_menu_entry_t e = vorn_menu_get_entry(menu, n);
    if (!e) {
      // An empty menu cannot start anything: show it instead of choosing
      // the missing default again and again.
      if (auto_boot)
        vorn_env_unset("timeout");
      continue;
    }
    vorn_cls();
    if (auto_boot) {
      if (!execute_with_fallback(menu, e)) {
        if (autoboot)
          return;
        vorn_errno = VORN_ERR_NONE;
        vorn_printf("\n  ");
        vorn_printf_("Failed to boot both default and fallback entries.\n");
        vorn_printf("\n");
        vorn_printf_("Press any key to continue...");
        vorn_refresh();
        wait_for_key(MESSAGE_WAIT_MS);
        vorn_printf("\n");
        continue;
      }
    } else {
      vorn_menu_execute_entry(e, 0);
    }
    if (autoboot)
      return;
  }
}

// The setparams line that makes the entry's arguments its positional
// parameters: each argument in single quotes, quotes inside as '\''.
char *setparams_prefix(int argc, char **args) {
  vorn_size_t len = sizeof("setparams") - 1 + 1;  // and the newline
  for (int i = 0; i < argc; i++) {
    vorn_size_t quotes = 0;
    for (const char *p = args[i]; *p; p++)
      if (*p == '\'')
        quotes++;
    vorn_size_t extra;
    // " '" + text + "'", each quote three bytes longer.
    if (!vorn::mul_ok(quotes, (vorn_size_t)3, &extra) ||
        !vorn::add_ok(extra, vorn_strlen(args[i]) + 3, &extra) || !vorn::add_ok(len, extra, &len)) {
      vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
      return nullptr;
    }
  }
  vorn_size_t total;
  if (!vorn::add_ok(len, (vorn_size_t)1, &total)) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return nullptr;
  }
  char *buf = (char *)vorn_malloc(total);
  if (!buf)
    return nullptr;
  char *p = vorn_stpcpy(buf, "setparams");
  for (int i = 0; i < argc; i++) {
    *p++ = ' ';
    *p++ = '\'';
    for (const char *s = args[i]; *s; s++) {
      if (*s == '\'') {
        p = vorn_stpcpy(p, "'\\''");
        continue;
      }
      *p++ = *s;
    }
    *p++ = '\'';
  }
  *p++ = '\n';
  *p = '\0';
  return buf;
}

vorn_err_t cmd_menuentry(vorn_optcmd_context_t ctxt, int argc, char **args) {
  if (argc == 0)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("missing arguments"));
  struct vorn_arg_list *state = ctxt->state;
  bool source = state[OPT_SOURCE].set;
  if (!source && !ctxt->scripts)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("no menuentry definition"));
  if (source && ctxt->scripts)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("multiple menuentry definitions"));

  // A --users without a list, like an empty list, admits superusers only.
  const char *users = "";
  if (state[OPT_USERS].set)
    users = state[OPT_USERS].arg ? state[OPT_USERS].arg : "";
  else if (state[OPT_UNRESTRICTED].set)
    users = nullptr;

  char **classes = state[OPT_CLASS].set ? state[OPT_CLASS].args : nullptr;
  const char *id = state[OPT_ID].set ? state[OPT_ID].arg : nullptr;
  const char *hotkey = state[OPT_HOTKEY].set ? state[OPT_HOTKEY].arg : nullptr;
  int submenu = ctxt->optcmd->cmd->name[0] == 's';

  if (source)
    return vorn_normal_add_menu_entry(argc, (const char **)args, classes, id, users, hotkey,
                                      nullptr, state[OPT_SOURCE].arg, submenu, nullptr, nullptr);

  // The block is the last argument, "{" body "}".
  const char *block = args[argc - 1];
  vorn_size_t len = vorn_strlen(block);
  if (len < 2 || block[0] != '{' || block[len - 1] != '}')
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("no menuentry definition"));
  vorn::heap_ptr<char> body(vorn_strndup(block + 1, len - 2));
  if (!body)
    return vorn_errno;
  vorn::heap_ptr<char> prefix(setparams_prefix(argc - 1, args));
  if (!prefix)
    return vorn_errno;
  return vorn_normal_add_menu_entry(argc - 1, (const char **)args, classes, id, users, hotkey,
                                    prefix.get(), body.get(), submenu, nullptr, nullptr);
}

}  // namespace

// Styles of "timeout_style".
const struct vorn_timeout_style_name vorn_timeout_style_names[] = {
    {"menu", VORN_TIMEOUT_STYLE_MENU},
    {"countdown", VORN_TIMEOUT_STYLE_COUNTDOWN},
    {"hidden", VORN_TIMEOUT_STYLE_HIDDEN},
    {nullptr, VORN_TIMEOUT_STYLE_MENU},
};

// Set by the graphical menu module.
vorn_err_t (*vorn_picmenu_try_hook)(int entry, vorn_menu_t menu, int nested);
// Set by the boot loader interface module.
void (*vorn_menu_start_hook)(vorn_menu_t menu);

// Appends an entry to the current menu; everything is copied. The source
// text becomes prefix followed by sourcecode. *index (when given) receives
// the new entry's position.
vorn_err_t vorn_normal_add_menu_entry(int argc, const char **args, char **classes, const char *id,
                                      const char *users, const char *hotkey, const char *prefix,
                                      const char *sourcecode, int submenu, int *index,
                                      struct vorn_bls_entry *bls) {
  vorn_menu_t menu = vorn_env_get_menu();
  if (!menu)
    return vorn_error(VORN_ERR_MENU, N_("no menu context"));
  if (argc <= 0)
    return vorn_error(VORN_ERR_MENU, N_("menuentry is missing title"));

  vorn_menu_entry_t entry = (vorn_menu_entry_t)vorn_zalloc(sizeof(*entry));
  if (!entry)
    return vorn_errno;

  // Any allocation failure below frees everything copied so far.
  auto fail = [&]() {
    vorn_err_t err = vorn_errno ? vorn_errno : VORN_ERR_OUT_OF_MEMORY;
    free_entry(entry);
    return err;
  };

  vorn_size_t nclasses = 0;
  if (classes)
    while (classes[nclasses])
      nclasses++;
  if (nclasses) {
    entry->classes = vorn::zalloc_array<struct vorn_menu_entry_class>(nclasses);
    if (!entry->classes)
      return fail();
    for (vorn_size_t i = 0; i < nclasses; i++) {
      entry->classes[i].name = vorn_strdup(classes[i]);
      if (!entry->classes[i].name)
        return fail();
      entry->classes[i].next = i + 1 < nclasses ? &entry->classes[i + 1] : nullptr;
    }
  }

  entry->args = vorn::zalloc_array<char *>((vorn_size_t)argc + 1);
  if (!entry->args)
    return fail();
  for (int i = 0; i < argc; i++) {
    entry->args[i] = vorn_strdup(args[i]);
    if (!entry->args[i])
      return fail();
    entry->argc = i + 1;
  }

  entry->title = vorn_strdup(args[0]);
  entry->id = vorn_strdup(id ? id : args[0]);
  if (!entry->title || !entry->id)
    return fail();
  if (users) {
    entry->users = vorn_strdup(users);
    if (!entry->users)
      return fail();
    entry->restricted = 1;
  }

  vorn_size_t plen = prefix ? vorn_strlen(prefix) : 0;
  vorn_size_t slen = vorn_strlen(sourcecode ? sourcecode : "");
  vorn_size_t total;
  if (!vorn::add_ok(plen, slen, &total) || !vorn::add_ok(total, (vorn_size_t)1, &total)) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return fail();
  }
  char *src = (char *)vorn_malloc(total);
  if (!src)
    return fail();
  if (plen)
    vorn_memmove(src, prefix, plen);
  if (slen)
    vorn_memmove(src + plen, sourcecode, slen);
  src[plen + slen] = '\0';
  entry->sourcecode = src;

  entry->hotkey = hotkey_code(hotkey);
  entry->submenu = submenu;
  entry->bls = bls;

  vorn_dprintf("menu", "id:\"%s\"\n", id ? id : "");
  vorn_dprintf("menu", "title:\"%s\"\n", entry->title);
  vorn_dprintf("menu", "menu_id:\"%s\"\n", entry->id);

  // Appending at the remembered last entry keeps a configuration of many
  // entries linear; a menu built by hand is walked.
  vorn_menu_entry_t *link;
  int position;
  if (menu->last && !menu->last->next) {
    link = &menu->last->next;
    position = menu->size;
  } else {
    link = &menu->entry_list;
    position = 0;
    while (*link) {
      link = &(*link)->next;
      position++;
    }
  }
  *link = entry;
  menu->last = entry;
  menu->size++;
  if (index)
    *index = position;
  return VORN_ERR_NONE;
}

// Frees the menu and its entries; when it is the current context's menu,
// that context is left without one. Entries made from boot loader snippets
// give their snippets back.
void vorn_normal_free_menu(vorn_menu_t menu) {
  if (!menu)
    return;
  vorn_menu_entry_t next;
  for (vorn_menu_entry_t e = menu->entry_list; e; e = next) {
    next = e->next;
    if (e->bls)
      e->bls->shown = 0;
    free_entry(e);
  }
  if (vorn_env_get_menu() == menu)
    vorn_env_unset_menu();
  vorn_free(menu);
}

// The n-th entry (from 0), or null.
vorn_menu_entry_t vorn_menu_get_entry(vorn_menu_t menu, int no) {
  if (!menu || no < 0)
    return nullptr;
  vorn_menu_entry_t e = menu->entry_list;
  for (int i = 0; e && i < no; i++)
    e = e->next;
  return e;
}

// Resolves an element of "default" or "fallback": an id (its first word),
// a title (all of it) or a number. *rest gets what follows the part used.
int vorn_menu_entry_number(vorn_menu_t menu, const char *spec, const char **rest) {
  if (rest)
    *rest = nullptr;
  if (!menu || !spec)
    return -1;

  vorn_size_t word = 0;
  while (spec[word] && !vorn_isspace((unsigned char)spec[word]))
    word++;

  int i = 0;
  for (vorn_menu_entry_t e = menu->entry_list; e; e = e->next, i++)
    if (e->id && spec_matches(e->id, spec, word)) {
      if (rest)
        *rest = spec + word;
      return i;
    }

  i = 0;
  for (vorn_menu_entry_t e = menu->entry_list; e; e = e->next, i++)
    if (e->title && spec_matches(e->title, spec, (vorn_size_t)-1)) {
      if (rest)
        *rest = spec + vorn_strlen(spec);
      return i;
    }

  // The conversion's own errors are not the caller's.
  vorn::error_guard guard;
  const char *end = nullptr;
  unsigned long n = vorn_strtoul(spec, &end, 0);
  if (vorn_errno != VORN_ERR_NONE || !end || (*end && !vorn_isspace((unsigned char)*end)) ||
      n > (unsigned long)INT32_MAX) {
    vorn_errno = VORN_ERR_NONE;
    return -1;
  }
  if (rest)
    *rest = end;
  return (int)n;
}

// "timeout" in seconds, or -1 when it is unset or not a number (then it is
// unset); the caller's error state is kept.
int vorn_menu_get_timeout(void) {
  const char *val = vorn_env_get("timeout");
  if (!val)
    return -1;
  vorn::error_guard guard;
  unsigned long t = vorn_strtoul(val, nullptr, 0);
  if (vorn_errno != VORN_ERR_NONE) {
    vorn_env_unset("timeout");
    vorn_errno = VORN_ERR_NONE;
    return -1;
  }
  // A count beyond the range of int waits as long as one can.
  return t > (unsigned long)INT32_MAX ? INT32_MAX : (int)t;
}

// Stores a countdown value; 0 and less are not stored.
void vorn_menu_set_timeout(int timeout) {
  if (timeout <= 0)
    return;
  char buf[16];
  vorn_snprintf(buf, sizeof(buf), "%d", timeout);
  // Without memory the countdown is not shown again; the error says why.
  if (vorn_env_set("timeout", buf) != VORN_ERR_NONE)
    vorn_print_error();
}

// Adds a viewer (a heap record) to the current menu loop; the loop frees it
// after its fini.
void vorn_menu_register_viewer(struct vorn_menu_viewer *viewer) {
  viewer->next = viewers;
  viewers = viewer;
}

// Lets the user read a message: waits for a key, at most 10 seconds.
void vorn_wait_after_message(void) {
  vorn_printf("\n");
  vorn_printf_("Press any key to continue...");
  vorn_refresh();
  wait_for_key(MESSAGE_WAIT_MS);
  vorn_printf("\n");
}

// The menu loop: shows the menu, runs what is chosen, honours "default",
// "fallback", "timeout" and "timeout_style". Leaving it needs the superuser
// check unless normal mode is being left.
vorn_err_t vorn_show_menu(vorn_menu_t menu, int nested, int autoboot) {
  for (;;) {
    show_menu_once(menu, nested, autoboot);
    autoboot = 0;
    vorn_print_error();
    if (vorn_normal_exit_level)
      return VORN_ERR_NONE;
    if (vorn_auth_check_authentication(nullptr) != VORN_ERR_NONE) {
      vorn_print_error();
      vorn_errno = VORN_ERR_NONE;
      continue;
    }
    return VORN_ERR_NONE;
  }
}

// Runs an entry's script (a submenu shows its own menu); keeps "chosen" and
// "default" as the entry's path. Non-zero when a boot was attempted and came
// back; a restricted entry the user may not run is not run (0).
int vorn_menu_execute_entry(vorn_menu_entry_t entry, int auto_boot) {
  if (entry->restricted && vorn_auth_check_authentication(entry->users) != VORN_ERR_NONE) {
    vorn_print_error();
    vorn_errno = VORN_ERR_NONE;
    return 0;
  }

  int errs_before = vorn_err_printed_errors;
  const char *val = vorn_env_get("chosen");
  vorn::heap_ptr<char> old_chosen(val ? vorn_strdup(val) : nullptr);
  val = vorn_env_get("default");
  vorn::heap_ptr<char> old_default(val ? vorn_strdup(val) : nullptr);

  vorn_menu_t menu = nullptr;
  if (entry->submenu) {
    if (submenu_depth >= MAX_SUBMENU_DEPTH) {
      vorn_set_error(VORN_ERR_MENU, N_("submenus are nested too deeply"));
      vorn_print_error();
      return 0;
    }
    if (vorn_env_context_open() != VORN_ERR_NONE)
      return 0;
    menu = (vorn_menu_t)vorn_zalloc(sizeof(*menu));
    if (!menu) {
      vorn_print_error();
      (void)vorn_env_context_close();  // the context opened just above
      return 0;
    }
    vorn_env_set_menu(menu);
    // Without it the submenu counts down instead of booting at once.
    if (auto_boot && vorn_env_set("timeout", "0") != VORN_ERR_NONE)
      vorn_print_error();
  }

  // "chosen": the path of ids that led here, each '>' in an id doubled.
  vorn_size_t len = old_chosen ? vorn_strlen(old_chosen.get()) + 1 : 0;
  for (const char *p = entry->id; *p; p++)
    len += *p == '>' ? 2 : 1;
  vorn::heap_ptr<char> chosen((char *)vorn_malloc(len + 1));
  if (chosen) {
    char *p = chosen.get();
    if (old_chosen) {
      p = vorn_stpcpy(p, old_chosen.get());
      *p++ = '>';
    }
    for (const char *s = entry->id; *s; s++) {
      if (*s == '>')
        *p++ = '>';
      *p++ = *s;
    }
    *p = '\0';
    // "chosen" is information for the entry's script; it runs without it.
    if (vorn_env_set("chosen", chosen.get()) != VORN_ERR_NONE ||
        vorn_env_export("chosen") != VORN_ERR_NONE)
      vorn_print_error();
  }

  // "default" naming a path into this entry keeps only the part after the
  // first single '>'.
  if (old_default) {
    const char *p = old_default.get();
    for (; *p; p++) {
      if (p[0] == '>' && p[1] == '>') {
        p++;
        continue;
      }
      if (p[0] == '>')
        break;
    }
    if (p[0] == '>' && p[1] && vorn_env_set("default", p + 1) != VORN_ERR_NONE)
      vorn_print_error();
  }

  // The script's errors are printed as it runs; one left pending stops the boot.
  (void)vorn_script_execute_new_scope(entry->sourcecode, entry->argc, entry->args);

  if (errs_before != vorn_err_printed_errors)
    vorn_wait_after_message();

  int result = 0;
  errs_before = vorn_err_printed_errors;
  if (vorn_errno == VORN_ERR_NONE && vorn_loader_is_loaded()) {
    vorn_command_t boot = vorn_command_find("boot");
    result = boot ? boot->func(boot, 0, nullptr) : VORN_ERR_FILE_NOT_FOUND;
    if (errs_before != vorn_err_printed_errors)
      vorn_wait_after_message();
  }

  if (entry->submenu) {
    if (menu == vorn_env_get_menu() && menu->size) {
      submenu_depth++;
      (void)vorn_show_menu(menu, 1, auto_boot);  // prints its own errors
      submenu_depth--;
      vorn_normal_free_menu(menu);
    }
    (void)vorn_env_context_close();  // the context opened above
  }

  // Putting the old values back can fail only for lack of memory; the
  // variables then keep this entry's values, which the error explains.
  if (!old_chosen)
    vorn_env_unset("chosen");
  else if (vorn_env_set("chosen", old_chosen.get()) != VORN_ERR_NONE)
    vorn_print_error();
  if (!old_default)
    vorn_env_unset("default");
  else if (vorn_env_set("default", old_default.get()) != VORN_ERR_NONE)
    vorn_print_error();
  vorn_env_unset("timeout");
  return result;
}

// Registers menuentry and submenu.
void vorn_menu_init(void) {
  unsigned flags = VORN_COMMAND_FLAG_BLOCKS | VORN_COMMAND_ACCEPT_DASH | VORN_COMMAND_FLAG_EXTRACTOR;
  cmd_menuentry_rec = vorn_register_optcmd("menuentry", cmd_menuentry, flags, N_("BLOCK"),
                                           N_("Define a menu entry."), menuentry_options);
  cmd_submenu_rec = vorn_register_optcmd("submenu", cmd_menuentry, flags, N_("BLOCK"),
                                         N_("Define a submenu."), menuentry_options);
}

// Unregisters menuentry and submenu.
void vorn_menu_fini(void) {
  vorn_unregister_optcmd(cmd_menuentry_rec);
  vorn_unregister_optcmd(cmd_submenu_rec);
  cmd_menuentry_rec = nullptr;
  cmd_submenu_rec = nullptr;
}
