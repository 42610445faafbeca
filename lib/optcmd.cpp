// SPDX-License-Identifier: GPL-3.0-or-later
// Commands with long and short options: an option table per command, a state
// slot per option, and --help / --usage answered here before the command runs.

#include <vorn/mod/optcmd.h>
#include <vorn/command.h>
#include <vorn/cxx/cpp.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>

namespace {

enum builtin_option { BUILTIN_HELP, BUILTIN_USAGE };

// Accepted by every command with an option table, after the command's own.
const struct vorn_arg_option help_options[] = {
    {"help", 'h', 0, N_("Display this help and exit."), nullptr, ARG_TYPE_NONE},
    {"usage", 'u', 0, N_("Display the usage of this command and exit."), nullptr, ARG_TYPE_NONE},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

int count_options(const struct vorn_arg_option *opts) {
  int n = 0;
  while (opts[n].doc)
    n++;
  return n;
}

bool uses_short(const struct vorn_arg_option *opts, int c) {
  for (; opts->doc; opts++)
    if (opts->shortarg == c)
      return true;
  return false;
}

// How many values a repeatable option can collect from this command line. A
// cluster such as -aaa names the same option several times in one word, so a
// word can hold as many occurrences as it has letters; every other word holds
// at most one.
vorn_size_t value_capacity(int argc, char **argv) {
  vorn_size_t n = 0;
  for (int i = 0; i < argc; i++) {
    vorn_size_t len = vorn_strlen(argv[i]);
    vorn_size_t k = (argv[i][0] == '-' && len > 1) ? len - 1 : 1;
    if (!vorn::add_ok(n, k, &n))
      return (vorn_size_t)-1;
  }
  return n;
}

// Plain arguments collected while parsing: a null-terminated heap array.
struct plain_args {
  char **v = nullptr;
  int n = 0;
  ~plain_args() { vorn_free(v); }
  bool add(char *s) {
    vorn_size_t bytes;
    if (!vorn::mul_ok((vorn_size_t)n + 2, (vorn_size_t)sizeof(char *), &bytes)) {
      vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
      return false;
    }
    char **nv = (char **)(v ? vorn_realloc(v, bytes) : vorn_malloc(bytes));
    if (!nv)
      return false;
    v = nv;
    v[n++] = s;
    v[n] = nullptr;
    return true;
  }
};

// Where an option was found: in the command's table (index into its state
// array) or among the built-in options.
struct found_option {
  const struct vorn_arg_option *opt = nullptr;
  int index = -1;     // state slot for the command's own options
  int builtin = -1;   // BUILTIN_HELP / BUILTIN_USAGE
};

found_option find_long(const struct vorn_arg_option *opts, const char *name, vorn_size_t len) {
  found_option f;
  for (int i = 0; opts && opts[i].doc; i++)
    if (opts[i].longarg && vorn_strlen(opts[i].longarg) == len &&
        vorn_strncmp(opts[i].longarg, name, len) == 0) {
      f.opt = &opts[i];
      f.index = i;
      return f;
    }
  for (int i = 0; help_options[i].doc; i++)
    if (vorn_strlen(help_options[i].longarg) == len &&
        vorn_strncmp(help_options[i].longarg, name, len) == 0) {
      f.opt = &help_options[i];
      f.builtin = i;
      return f;
    }
  return f;
}

found_option find_short(const struct vorn_arg_option *opts, int c) {
  found_option f;
  for (int i = 0; opts && opts[i].doc; i++)
    if (opts[i].shortarg == c) {
      f.opt = &opts[i];
      f.index = i;
      return f;
    }
  for (int i = 0; help_options[i].doc; i++)
    if (help_options[i].shortarg == c) {
      f.opt = &help_options[i];
      f.builtin = i;
      return f;
    }
  return f;
}

void show_usage(vorn_optcmd_t cmd) {
  vorn_printf("%s %s %s\n", _("Usage:"), cmd->cmd->name, _(cmd->cmd->summary));
}

void show_option(const struct vorn_arg_option *opt, const char *prefix) {
  if (prefix)
    vorn_printf("%s", prefix);
  else if (opt->shortarg > 32 && opt->shortarg < 127)
    vorn_printf("-%c%c ", opt->shortarg, opt->longarg ? ',' : ' ');
  else
    vorn_printf("    ");

  int spacing = 20;
  if (opt->longarg) {
    vorn_printf("--%s", opt->longarg);
    spacing -= (int)vorn_strlen(opt->longarg) + 2;
    if (opt->arg) {
      vorn_printf("=%s", opt->arg);
      spacing -= (int)vorn_strlen(opt->arg) + 1;
    }
    if (spacing <= 0)
      spacing = 3;
  }
  // spacing is at most 20 here.
  char pad[21];
  vorn_memset(pad, ' ', (vorn_size_t)spacing);
  pad[spacing] = '\0';
  vorn_printf("%s%s\n", pad, _(opt->doc));
}

// Result of applying one option occurrence.
enum apply_result { APPLY_OK, APPLY_ERROR, APPLY_STOP };

apply_result apply_option(vorn_optcmd_t cmd, const found_option &f, char *value, const char *word,
                          vorn_arg_list_t state, vorn_size_t capacity) {
  const struct vorn_arg_option *opt = f.opt;

  if (opt->type == ARG_TYPE_NONE && value) {
    vorn_set_error(VORN_ERR_BAD_ARGUMENT,
               N_("a value was assigned to the argument `%s' while it doesn't require an argument"),
               word);
    return APPLY_ERROR;
  }
  if (opt->type != ARG_TYPE_NONE && !(opt->flags & VORN_ARG_OPTION_OPTIONAL) && !value) {
    vorn_set_error(VORN_ERR_BAD_ARGUMENT, N_("missing mandatory option for `%s'"),
               opt->longarg ? opt->longarg : word);
    return APPLY_ERROR;
  }
  if (opt->type == ARG_TYPE_INT && value) {
    const char *end = nullptr;
    bool ok;
    {
      // Convert with the pending error saved, so that only this conversion's
      // own failure counts.
      vorn::error_guard guard;
      vorn_strtoull(value, &end, 0);
      ok = vorn_errno == VORN_ERR_NONE && end && *end == '\0';
    }
    if (!ok) {
      vorn_set_error(VORN_ERR_BAD_ARGUMENT, N_("the argument `%s' requires an integer"), word);
      return APPLY_ERROR;
    }
  }

  if (f.builtin == BUILTIN_HELP) {
    vorn_arg_show_help(cmd);
    return APPLY_STOP;
  }
  if (f.builtin == BUILTIN_USAGE) {
    show_usage(cmd);
    return APPLY_STOP;
  }

  struct vorn_arg_list *slot = &state[f.index];
  if (opt->flags & VORN_ARG_OPTION_REPEATABLE) {
    // The value arrays are sized from the same command line; this only
    // guards against a caller that allocated the state for another one.
    if ((vorn_size_t)slot->set >= capacity) {
      vorn_set_error(VORN_ERR_BAD_ARGUMENT, N_("too many values for `%s'"), word);
      return APPLY_ERROR;
    }
    slot->args[slot->set] = value;
    slot->args[slot->set + 1] = nullptr;
    slot->set++;
  } else {
    slot->set = 1;
    slot->arg = value;
  }
  return APPLY_OK;
}

vorn_err_t optcmd_command(vorn_command_t cmd, int argc, char **argv) {
  return vorn_optcmd_dispatcher(cmd, argc, argv, nullptr);
}

}  // namespace

// Registers NAME as a command run through the option parser; null (nothing
// registered) when memory runs out.
VORN_API vorn_optcmd_t vorn_register_optcmd_prio(const char *name, vorn_optcmd_func_t func,
                                                 unsigned flags, const char *summary,
                                                 const char *description,
                                                 const struct vorn_arg_option *options, int prio) {
  vorn_optcmd_t rec = (vorn_optcmd_t)vorn_zalloc(sizeof(*rec));
  if (!rec)
    return nullptr;
  vorn_command_t cmd = vorn_register_command_prio(name, optcmd_command, summary, description, prio);
  if (!cmd) {
    vorn_free(rec);
    return nullptr;
  }
  cmd->flags = flags | VORN_COMMAND_FLAG_OPTCMD;
  cmd->data = rec;
  rec->cmd = cmd;
  rec->func = func;
  rec->options = options;
  rec->data = nullptr;
  return rec;
}

// Registers with priority 1, so that it shadows a plain command of that name.
VORN_API vorn_optcmd_t vorn_register_optcmd(const char *name, vorn_optcmd_func_t func,
                                            unsigned flags, const char *summary,
                                            const char *description,
                                            const struct vorn_arg_option *options) {
  return vorn_register_optcmd_prio(name, func, flags, summary, description, options, 1);
}

// Unregisters the command and frees the record.
VORN_API void vorn_unregister_optcmd(vorn_optcmd_t cmd) {
  if (!cmd)
    return;
  vorn_unregister_command(cmd->cmd);
  vorn_free(cmd);
}

// The function of every command registered here: parses the options, then
// runs the owner's function with the state and the plain arguments.
VORN_API vorn_err_t vorn_optcmd_dispatcher(vorn_command_t cmd, int argc, char **argv,
                                           struct vorn_script *scripts) {
  vorn_optcmd_t rec = (vorn_optcmd_t)cmd->data;
  struct vorn_optcmd_context ctxt = {rec, nullptr, scripts};

  if (!rec->options)
    return rec->func(&ctxt, argc, argv);

  vorn::heap_ptr<struct vorn_arg_list> state(vorn_arg_list_alloc(rec, argc, argv));
  if (!state)
    return vorn_errno;

  char **args = nullptr;
  int argnum = 0;
  if (!vorn_arg_parse(rec, argc, argv, state.get(), &args, &argnum))
    return vorn_errno;

  ctxt.state = state.get();
  vorn_err_t err = rec->func(&ctxt, argnum, args);
  vorn_free(args);
  return err;
}

// One zeroed block: the state slots, then one value array per repeatable
// option with room for every occurrence the command line can hold.
VORN_API vorn_arg_list_t vorn_arg_list_alloc(vorn_optcmd_t cmd, int argc, char **argv) {
  const struct vorn_arg_option *opts = cmd->options;
  int nopts = opts ? count_options(opts) : 0;
  int nrep = 0;
  for (int i = 0; i < nopts; i++)
    if (opts[i].flags & VORN_ARG_OPTION_REPEATABLE)
      nrep++;

  vorn_size_t per = value_capacity(argc, argv), total, values;
  // At least one slot, so that an empty table still gets a distinct block.
  if (!vorn::add_ok(per, (vorn_size_t)1, &per) ||
      !vorn::mul_ok(per, (vorn_size_t)nrep, &values) ||
      !vorn::mul_ok(values, (vorn_size_t)sizeof(char *), &values) ||
      !vorn::mul_ok((vorn_size_t)(nopts ? nopts : 1), (vorn_size_t)sizeof(struct vorn_arg_list),
                    &total) ||
      !vorn::add_ok(total, values, &total)) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return nullptr;
  }

  vorn_arg_list_t state = (vorn_arg_list_t)vorn_zalloc(total);
  if (!state)
    return nullptr;
  char **next = (char **)(state + (nopts ? nopts : 1));
  for (int i = 0; i < nopts; i++)
    if (opts[i].flags & VORN_ARG_OPTION_REPEATABLE) {
      state[i].args = next;
      next += per;
    }
  return state;
}

// Fills USR from the option words and hands back the plain arguments (a new
// null-terminated array, or null when there are none). 1 on success; 0 on an
// error or after printing the help or usage text.
VORN_API int vorn_arg_parse(vorn_optcmd_t cmd, int argc, char **argv, vorn_arg_list_t usr,
                            char ***args, int *argnum) {
  const struct vorn_arg_option *opts = cmd->options;
  unsigned flags = cmd->cmd->flags;
  bool accept_dash = flags & VORN_COMMAND_ACCEPT_DASH;
  vorn_size_t capacity = value_capacity(argc, argv);
  plain_args plain;

  *args = nullptr;
  *argnum = 0;

  for (int i = 0; i < argc; i++) {
    char *word = argv[i];
    bool option_word = word[0] == '-' && word[1] != '\0' &&
                       (plain.n == 0 || !(flags & VORN_COMMAND_OPTIONS_AT_START));
    if (!option_word) {
      if (!plain.add(word))
        return 0;
      continue;
    }

    if (word[1] == '-' && word[2] == '\0') {
      for (i++; i < argc; i++)
        if (!plain.add(argv[i]))
          return 0;
      break;
    }

    if (word[1] == '-') {
      const char *name = word + 2;
      char *eq = vorn_strchr(name, '=');
      vorn_size_t len = eq ? (vorn_size_t)(eq - name) : vorn_strlen(name);
      found_option f = find_long(opts, name, len);
      char *value = nullptr;
      char *candidate = nullptr;
      if (eq)
        value = eq + 1;
      else if (i + 1 < argc && argv[i + 1][0] != '-')
        candidate = argv[i + 1];

      if (!f.opt) {
        if (accept_dash) {
          if (!plain.add(word))
            return 0;
          continue;
        }
        vorn_set_error(VORN_ERR_BAD_ARGUMENT, N_("unknown argument `%s'"), word);
        return 0;
      }
      if (!eq && f.opt->type != ARG_TYPE_NONE && candidate) {
        value = candidate;
        i++;
      }
      apply_result r = apply_option(cmd, f, value, word, usr, capacity);
      if (r != APPLY_OK)
        return 0;
      continue;
    }

    // A cluster of short options: -xyz.
    if (accept_dash) {
      bool all_known = true;
      for (const char *p = word + 1; *p; p++)
        if (!find_short(opts, (unsigned char)*p).opt)
          all_known = false;
      if (!all_known) {
        if (!plain.add(word))
          return 0;
        continue;
      }
    }
    for (const char *p = word + 1; *p; p++) {
      found_option f = find_short(opts, (unsigned char)*p);
      if (!f.opt) {
        char letter[3] = {'-', *p, '\0'};
        vorn_set_error(VORN_ERR_BAD_ARGUMENT, N_("unknown argument `%s'"), letter);
        return 0;
      }
      char *value = nullptr;
      if (p[1] == '\0' && f.opt->type != ARG_TYPE_NONE && i + 1 < argc) {
        char *next = argv[i + 1];
        // An optional argument never swallows the next option word; a
        // mandatory one takes the next word whatever it looks like.
        if (!(f.opt->flags & VORN_ARG_OPTION_OPTIONAL) || next[0] != '-' || next[1] == '\0') {
          value = next;
          i++;
        }
      }
      apply_result r = apply_option(cmd, f, value, word, usr, capacity);
      if (r != APPLY_OK)
        return 0;
    }
  }

  *args = plain.v;
  *argnum = plain.n;
  plain.v = nullptr;
  return 1;
}

// Prints the usage line, the description and one line per option.
VORN_API void vorn_arg_show_help(vorn_optcmd_t cmd) {
  const struct vorn_arg_option *opts = cmd->options;
  show_usage(cmd);
  vorn_printf("%s\n\n", _(cmd->cmd->description));
  for (int i = 0; opts && opts[i].doc; i++)
    show_option(&opts[i], nullptr);
  bool own_h = opts && uses_short(opts, 'h');
  bool own_u = opts && uses_short(opts, 'u');
  show_option(&help_options[BUILTIN_HELP], own_h ? "    " : "-h, ");
  show_option(&help_options[BUILTIN_USAGE], own_u ? "    " : "-u, ");
}

VORN_MOD_INIT(optcmd) {}

VORN_MOD_FINI(optcmd) {}
