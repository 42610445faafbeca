// SPDX-License-Identifier: GPL-3.0-or-later
// Choosing the active input and output terminals: terminal_input and
// terminal_output list the registered terminals or change which are active,
// loading the module of a terminal that the autoload lists offer.

#include <vorn/module.h>
#include <vorn/mod/termlist.h>
#include <vorn/command.h>
#include <vorn/dl.h>
#include <vorn/err.h>
#include <vorn/list.h>
#include <vorn/misc.h>
#include <vorn/term.h>

// Both commands run the same select template, which works on a direction record tying together an
// active list, a disabled list and an autoload list. A terminal record sits on the active or the
// disabled list, and switching it runs its init or fini and moves it across. With names given,
// select first resolves each one, loading modules where needed, and only then switches terminals.
// The autoload list heads are defined here but filled elsewhere.
struct vorn_term_autoload *vorn_term_input_autoload;
struct vorn_term_autoload *vorn_term_output_autoload;

namespace {

vorn_command_t cmd_input, cmd_output;

// True when an autoload entry's name covers a terminal name: equal, or a
// prefix of it when the entry ends in "*".
bool autoload_matches(const char *pattern, const char *name) {
  vorn_size_t len = vorn_strlen(pattern);
  // The length test keeps an empty pattern from reading before its start. For "serial_*" len is 8,
  // so the first 7 characters decide and "serial_com0" matches; a lone "*" compares nothing and
  // matches every name.
  if (len && pattern[len - 1] == '*')
    return vorn_strncmp(pattern, name, len - 1) == 0;
  return vorn_strcmp(pattern, name) == 0;
}

// "ofconsole" is the older name of the firmware console.
bool name_matches(const char *wanted, const char *name) {
  // The alias works one way: asking for "ofconsole" finds a record called "console", but not the
  // reverse.
  return vorn_strcmp(wanted, name) == 0 ||
         (vorn_strcmp(wanted, "ofconsole") == 0 && vorn_strcmp(name, "console") == 0);
}

// The two directions share one implementation over their record type; both
// records begin with next, prev, name, init and fini.
template <typename T> struct direction {
  // These point at the list heads rather than hold their values, so a constant direction still
  // sees later registrations and can change the lists.
  T **active;
  T **disabled;
  vorn_term_autoload **autoload;
  const char *active_heading;
  const char *available_heading;
};

template <typename T> T *find_in(T *list, const char *name) {
  for (T *t = list; t; t = t->next)
    if (name_matches(name, t->name))
      return t;
  return nullptr;
}

template <typename T> T *find_term(const direction<T> &d, const char *name) {
  T *t = find_in(*d.active, name);
  return t ? t : find_in(*d.disabled, name);
}

// One registered terminal that fits a "*" entry is enough to drop that entry from the listing.
template <typename T> bool registered(const direction<T> &d, const vorn_term_autoload *a) {
  for (T *lists[] = {*d.active, *d.disabled}; T *l : lists)
    for (T *t = l; t; t = t->next)
      if (autoload_matches(a->name, t->name))
        return true;
  return false;
}

template <typename T> void list_terminals(const direction<T> &d) {
  vorn_printf("%s\n", _(d.active_heading));
  for (T *t = *d.active; t; t = t->next)
    vorn_printf("%s ", t->name);
  vorn_printf("\n%s\n", _(d.available_heading));
  for (T *t = *d.disabled; t; t = t->next)
    vorn_printf("%s ", t->name);
  for (vorn_term_autoload *a = *d.autoload; a; a = a->next)
    if (!registered(d, a))
      vorn_printf("%s ", a->name);
  vorn_printf("\n");
}

// Finds a terminal by name, loading the module an autoload entry names for
// it; null with an error when nothing provides it.
template <typename T> T *find_or_load(const direction<T> &d, const char *name) {
  T *t = find_term(d, name);
  if (t)
    return t;
  for (vorn_term_autoload *a = *d.autoload; a; a = a->next) {
    if (!autoload_matches(a->name, name))
      continue;
    vorn_dl_t mod = vorn_dl_load(a->modname);
    if (!mod)
      return nullptr;
    vorn_dl_ref(mod);
    t = find_term(d, name);
    if (t)
      return t;
    break;
  }
  if (vorn_strncmp(name, "serial_usb", 10) == 0 && vorn_term_poll_usb) {
    vorn_term_poll_usb(1);
    t = find_term(d, name);
    if (t)
      return t;
  }
  vorn_set_error(VORN_ERR_BAD_ARGUMENT, N_("terminal `%s' isn't found"), name);
  return nullptr;
}

template <typename T> bool is_in(T *list, T *term) {
  for (T *t = list; t; t = t->next)
    if (t == term)
      return true;
  return false;
}

template <typename T> vorn_err_t activate(const direction<T> &d, T *t) {
  // A record that is already active is left alone, so naming a terminal twice doesn't run its init
  // twice.
  if (!is_in(*d.disabled, t))
    return VORN_ERR_NONE;
  // init runs before the lists change, so a terminal that fails to start stays on the disabled
  // list.
  if (t->init) {
    vorn_err_t err = t->init(t);
    if (err)
      return err;
  }
  vorn_list_remove_t(t);
  vorn_list_push_t(d.active, t);
  return VORN_ERR_NONE;
}

template <typename T> void deactivate(const direction<T> &d, T *t) {
  if (t->fini)
    (void)t->fini(t);
  vorn_list_remove_t(t);
  vorn_list_push_t(d.disabled, t);
}

template <typename T> vorn_err_t select(const direction<T> &d, int argc, char **argv) {
  enum { exact, append, remove } mode = exact;
  if (argc > 0 && vorn_strcmp(argv[0], "--append") == 0)
    mode = append;
  else if (argc > 0 && vorn_strcmp(argv[0], "--remove") == 0)
    mode = remove;
  if (mode != exact) {
    argc--;
    argv++;
    if (argc == 0)
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("no terminal specified"));
  }
  // Only the form without an option gets here with no names, since the other two have already
  // returned an error.
  if (argc == 0) {
    list_terminals(d);
    return VORN_ERR_NONE;
  }
  // Every name must exist before anything changes.
  for (int i = 0; i < argc; i++)
    if (!find_or_load(d, argv[i]))
      return vorn_errno;

  if (mode == remove) {
    for (int i = 0; i < argc; i++) {
      // Only the active list is searched, so a terminal that is already inactive, or named twice,
      // is skipped.
      T *t = find_in(*d.active, argv[i]);
      if (!t)
        continue;
      // The sole active terminal is the head with no successor. With just A and B active, removing
      // both deactivates A and then refuses B.
      if (*d.active == t && !t->next)
        return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("can't remove the last terminal"));
      deactivate(d, t);
    }
    return VORN_ERR_NONE;
  }
  // Activation comes before the exact form drops the others, so the named terminals are running
  // before any old one stops.
  for (int i = 0; i < argc; i++) {
    T *t = find_term(d, argv[i]);
    if (t)
      VORN_TRY(activate(d, t));
  }
  if (mode == exact) {
    T *t = *d.active, *next;
    for (; t; t = next) {
      // The successor is saved first because deactivate relinks t into the disabled list.
      next = t->next;
      bool named = false;
      // Matching goes through name_matches so that "ofconsole" also keeps "console" active.
      for (int i = 0; i < argc && !named; i++)
        named = name_matches(argv[i], t->name);
      if (!named)
        deactivate(d, t);
    }
  }
  return VORN_ERR_NONE;
}

const direction<vorn_term_input> inputs = {
    &vorn_term_inputs, &vorn_term_inputs_disabled, &vorn_term_input_autoload,
    N_("Active input terminals:"), N_("Available input terminals:")};
const direction<vorn_term_output> outputs = {
    &vorn_term_outputs, &vorn_term_outputs_disabled, &vorn_term_output_autoload,
    N_("Active output terminals:"), N_("Available output terminals:")};

vorn_err_t cmd_terminal_input(vorn_command_t, int argc, char **argv) {
  return select(inputs, argc, argv);
}
vorn_err_t cmd_terminal_output(vorn_command_t, int argc, char **argv) {
  return select(outputs, argc, argv);
}

}  // namespace

VORN_MOD_INIT(terminal) {
  // The handles are kept because unloading the module unregisters the commands through them.
  cmd_input = vorn_register_command("terminal_input", cmd_terminal_input,
                                    N_("[--append|--remove] [TERMINAL1] [TERMINAL2] ..."),
                                    N_("List or select an input terminal."));
  cmd_output = vorn_register_command("terminal_output", cmd_terminal_output,
                                     N_("[--append|--remove] [TERMINAL1] [TERMINAL2] ..."),
                                     N_("List or select an output terminal."));
}

VORN_MOD_FINI(terminal) {
  vorn_unregister_command(cmd_input);
  vorn_unregister_command(cmd_output);
}
