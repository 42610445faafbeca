// SPDX-License-Identifier: GPL-3.0-or-later
// The executor of the configuration language: expands words into argument
// vectors, runs commands, functions and assignments, keeps the status in "?",
// and implements if, for, while/until, functions, break, continue, shift,
// setparams and return.

#include <vorn/command.h>
#include <vorn/cxx/cpp.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/normal.h>
#include <vorn/mod/optcmd.h>
#include <vorn/term.h>
#include <vorn/time.h>
#include <vorn/mod/verify.h>

#include "script/internal.h"

struct vorn_script_function *vorn_script_function_list;
struct vorn_script_wildcard_translator *vorn_wildcard_translator;

namespace {

// Positional parameters of the running function, menu entry or setparams.
struct vorn_script_scope *scope;
// Loops running in the current function, levels a break or continue still has
// to leave, and whether that request is a continue.
unsigned active_loops;
unsigned active_breaks;
bool is_continue;
// Set by return: the rest of the function's lists is skipped.
bool function_return;
// Nesting of running scripts and compound commands, and whether the current
// run is being abandoned (too deep, or interrupted by the user): everything
// up to the outermost script stops.
unsigned depth;
bool aborting;

// How often a while or until loop looks for an interrupt key.
constexpr uint64_t INTERRUPT_POLL_MS = 200;
constexpr unsigned INTERRUPT_POLL_ITERATIONS = 4096;
constexpr unsigned INTERRUPT_CLOCK_ITERATIONS = 32;

vorn_command_t cmd_break, cmd_continue, cmd_shift, cmd_setparams, cmd_return;
bool commands_registered;

class depth_guard {
 public:
  depth_guard() : ok_(++depth <= VORN_SCRIPT_MAX_DEPTH) {
    if (!ok_ && !aborting) {
      vorn_set_error(VORN_ERR_BAD_ARGUMENT, N_("maximum recursion depth exceeded"));
      aborting = true;
    }
  }
  ~depth_guard() {
    if (--depth == 0)
      aborting = false;
  }
  depth_guard(const depth_guard &) = delete;
  depth_guard &operator=(const depth_guard &) = delete;
  bool ok() const { return ok_ && !aborting; }

 private:
  bool ok_;
};

// A growing heap string.
class strbuf {
 public:
  strbuf() = default;
  strbuf(const strbuf &) = delete;
  strbuf &operator=(const strbuf &) = delete;
  ~strbuf() { vorn_free(p_); }
  bool add(const char *s, vorn_size_t n) {
    if (failed_)
      return false;
    vorn_size_t need;
    if (!vorn::add_ok(len_, n, &need) || !vorn::add_ok(need, (vorn_size_t)1, &need))
      return fail();
    if (need > cap_) {
      vorn_size_t cap = cap_ ? cap_ : 32;
      while (cap < need) {
        if (!vorn::mul_ok(cap, (vorn_size_t)2, &cap))
          return fail();
      }
      char *p = (char *)vorn_realloc(p_, cap);
      if (!p) {
        failed_ = true;
        return false;
      }
      p_ = p;
      cap_ = cap;
    }
    if (n)
      vorn_memmove(p_ + len_, s, n);
    len_ += n;
    p_[len_] = '\0';
    return true;
  }
  bool add(const char *s) { return add(s, vorn_strlen(s)); }
  bool add(char c) { return add(&c, 1); }
  const char *str() {
    if (!p_)
      add("", 0);
    return p_ ? p_ : "";
  }
  vorn_size_t len() const { return len_; }
  bool failed() const { return failed_; }

 private:
  bool fail() {
    failed_ = true;
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return false;
  }
  char *p_ = nullptr;
  vorn_size_t len_ = 0;
  vorn_size_t cap_ = 0;
  bool failed_ = false;
};

bool is_hex_escape(const char *s) {
  return s[0] == '\\' && s[1] == 'x' && vorn_isxdigit((unsigned char)s[2]) &&
         vorn_isxdigit((unsigned char)s[3]);
}

// Escapes text of quoted origin so that the final unescaping gives it back
// and wildcard characters in it stay literal.
bool add_quoted(strbuf &out, const char *s) {
  for (; *s; s++) {
    if (is_hex_escape(s)) {
      out.add(s, 4);
      s += 3;
      continue;
    }
    if (*s == '\\' || *s == '*' || *s == '?')
      out.add('\\');
    out.add(*s);
  }
  return !out.failed();
}

// Escapes an unquoted variable value: its backslashes stay literal while
// wildcard characters stay active.
bool add_unquoted(strbuf &out, const char *s) {
  for (; *s; s++) {
    if (*s == '\\') {
      out.add(s[1] == '?' || s[1] == '*' ? "\\\\\\" : "\\\\");
      continue;
    }
    out.add(*s);
  }
  return !out.failed();
}

// Resolves the escapes left in an argument, in place: "\xHH" stays as it is,
// any other backslash gives the byte after it.
void unescape(char *s) {
  char *d = s;
  while (*s) {
    if (is_hex_escape(s)) {
      for (int i = 0; i < 4; i++)
        *d++ = *s++;
    } else if (*s == '\\') {
      s++;
      if (*s)
        *d++ = *s++;
    } else {
      *d++ = *s++;
    }
  }
  *d = '\0';
}

bool is_positional(const char *name) {
  return vorn_isdigit((unsigned char)name[0]) || vorn_strcmp(name, "#") == 0 ||
         vorn_strcmp(name, "*") == 0 || vorn_strcmp(name, "@") == 0;
}

bool set_status(vorn_err_t status) {
  char buf[16];
  vorn_snprintf(buf, sizeof(buf), "%d", (int)status);
  return vorn_env_set("?", buf) == VORN_ERR_NONE;
}

// Parameter n (1-based) of the current scope, or null.
const char *positional(const char *digits) {
  unsigned long n = 0;
  for (const char *p = digits; *p; p++) {
    n = n * 10 + (unsigned long)(*p - '0');
    if (n > 0xffffffffUL)
      return nullptr;
  }
  if (!scope || n == 0 || n > scope->argv.argc)
    return nullptr;
  return scope->argv.args[n - 1];
}

// Adds one value to the scratch vector: its own word when quoted, split at
// white space when not.
int scratch_add(struct vorn_script_argv *out, const char *value, bool quoted) {
  if (vorn_script_argv_next(out))
    return 1;
  return quoted ? vorn_script_argv_append(out, value, vorn_strlen(value))
                : vorn_script_argv_split_append(out, value);
}

// The words a variable reference stands for.
int variable_words(const char *name, bool quoted, struct vorn_script_argv *out) {
  if (!is_positional(name)) {
    const char *v = vorn_env_get(name);
    if (v && *v && scratch_add(out, v, quoted))
      return 1;
  } else if (scope) {
    if (vorn_strcmp(name, "#") == 0) {
      char buf[16];
      vorn_snprintf(buf, sizeof(buf), "%u", scope->argv.argc);
      if (scratch_add(out, buf, true))
        return 1;
    } else if (vorn_strcmp(name, "*") == 0 && quoted) {
      if (scope->argv.argc > 0) {
        if (vorn_script_argv_next(out))
          return 1;
        for (unsigned i = 0; i < scope->argv.argc; i++) {
          const char *a = scope->argv.args[i];
          if ((i && vorn_script_argv_append(out, " ", 1)) ||
              vorn_script_argv_append(out, a, vorn_strlen(a)))
            return 1;
        }
      }
    } else if (vorn_strcmp(name, "*") == 0 || vorn_strcmp(name, "@") == 0) {
      for (unsigned i = 0; i < scope->argv.argc; i++)
        if (scratch_add(out, scope->argv.args[i], quoted))
          return 1;
    } else {
      const char *v = positional(name);
      if (v && scratch_add(out, v, quoted))
        return 1;
    }
  }
  // A value of only white space leaves an empty last slot: no word.
  if (out->argc > 0 && !out->args[out->argc - 1])
    out->argc--;
  return 0;
}

// One reference or escape in translated text, as read by translate_scan.
struct tr_item {
  enum { TEXT, REF, END } kind;
  const char *text;  // TEXT: bytes to copy
  vorn_size_t len;
  const char *name;  // REF: the variable's name
  vorn_size_t name_len;
};

// Reads the next item of translated text at *p.
tr_item translate_next(const char **p) {
  const char *s = *p;
  tr_item it = {tr_item::END, nullptr, 0, nullptr, 0};
  if (!*s)
    return it;
  if (s[0] == '\\') {
    it.kind = tr_item::TEXT;
    if (s[1] == '$' || s[1] == '\\') {
      it.text = s + 1;
      it.len = 1;
      *p = s + 2;
    } else if (is_hex_escape(s)) {
      it.text = s;
      it.len = 4;
      *p = s + 4;
    } else {
      it.text = s;
      it.len = s[1] ? 2 : 1;
      *p = s + it.len;
    }
    return it;
  }
  if (s[0] == '$') {
    const char *n = s + 1;
    vorn_size_t k = 0;
    if (vorn_isdigit((unsigned char)n[0])) {
      while (vorn_isdigit((unsigned char)n[k]))
        k++;
    } else if (n[0] == '#' || n[0] == '?') {
      k = 1;
    } else if (vorn_isalpha((unsigned char)n[0]) || n[0] == '_') {
      while (vorn_isalpha((unsigned char)n[k]) || vorn_isdigit((unsigned char)n[k]) || n[k] == '_')
        k++;
    } else if (n[0] == '{') {
      const char *close = vorn_strchr(n, '}');
      if (!close) {
        // An unclosed "${" ends the text.
        *p = s + vorn_strlen(s);
        return it;
      }
      it.kind = tr_item::REF;
      it.name = n + 1;
      it.name_len = (vorn_size_t)(close - n - 1);
      *p = close + 1;
      return it;
    }
    if (k == 0) {
      it.kind = tr_item::TEXT;
      it.text = s;
      it.len = 1;
      *p = s + 1;
      return it;
    }
    it.kind = tr_item::REF;
    it.name = n;
    it.name_len = k;
    *p = n + k;
    return it;
  }
  const char *e = s;
  while (*e && *e != '\\' && *e != '$')
    e++;
  it.kind = tr_item::TEXT;
  it.text = s;
  it.len = (vorn_size_t)(e - s);
  *p = e;
  return it;
}

// Translates the text of a $"..." string and substitutes the variables the
// original text refers to; references a translation adds are dropped.
bool add_translated(strbuf &out, const char *text) {
  // Empty text (before a $"...") has nothing to translate; a catalogue
  // would answer it with its header.
  if (!*text)
    return true;
  const char *p = text;
  const char *tr = vorn_langcat(text);
  if (!tr)
    tr = text;
  strbuf result;
  const char *q = tr;
  for (tr_item it = translate_next(&q); it.kind != tr_item::END; it = translate_next(&q)) {
    if (it.kind == tr_item::TEXT) {
      result.add(it.text, it.len);
      continue;
    }
    // Is the name one of those the original text refers to?
    bool known = false;
    p = text;
    for (tr_item o = translate_next(&p); o.kind != tr_item::END && !known;
         o = translate_next(&p))
      known = o.kind == tr_item::REF && o.name_len == it.name_len &&
              vorn_memcmp(o.name, it.name, it.name_len) == 0;
    if (!known)
      continue;
    if (it.name_len == 1 && it.name[0] == '#') {
      char buf[16];
      vorn_snprintf(buf, sizeof(buf), "%u", scope ? scope->argv.argc : 0);
      result.add(buf);
      continue;
    }
    char *name = vorn_strndup(it.name, it.name_len);
    if (!name)
      return false;
    const char *v = vorn_env_get(name);
    vorn_free(name);
    if (v)
      result.add(v);
  }
  if (result.failed())
    return false;
  return add_quoted(out, result.str());
}

// Expands the words of a command into an argument vector.
int arglist_to_argv(struct vorn_script_arglist *arglist, struct vorn_script_argv *argv) {
  for (; arglist; arglist = arglist->next) {
    if (vorn_script_argv_next(argv))
      return 1;
    for (struct vorn_script_arg *arg = arglist->arg; arg; arg = arg->next) {
      strbuf piece;
      switch (arg->type) {
        case ARGPIECE_TEXT:
          if (arg->str[0] && vorn_script_argv_append(argv, arg->str, vorn_strlen(arg->str)))
            return 1;
          continue;
        case ARGPIECE_VARIABLE:
        case ARGPIECE_QUOTED_VARIABLE: {
          bool quoted = arg->type == ARGPIECE_QUOTED_VARIABLE;
          struct vorn_script_argv words = {0, nullptr, nullptr};
          if (variable_words(arg->str, quoted, &words)) {
            vorn_script_argv_free(&words);
            return 1;
          }
          int fail = 0;
          for (unsigned i = 0; i < words.argc && !fail; i++) {
            strbuf w;
            bool ok = quoted ? add_quoted(w, words.args[i]) : add_unquoted(w, words.args[i]);
            fail = !ok || (i > 0 && vorn_script_argv_next(argv)) ||
                   vorn_script_argv_append(argv, w.str(), w.len());
          }
          vorn_script_argv_free(&words);
          if (fail)
            return 1;
          continue;
        }
        case ARGPIECE_DQUOTED:
        case ARGPIECE_SQUOTED:
          if (!add_quoted(piece, arg->str))
            return 1;
          break;
        case ARGPIECE_TRANSLATE:
          if (!add_translated(piece, arg->str))
            return 1;
          break;
        case ARGPIECE_BLOCK:
          piece.add('{');
          add_quoted(piece, arg->str);
          piece.add('}');
          if (piece.failed())
            return 1;
          argv->script = arg->script;
          break;
        default:
          continue;
      }
      if (vorn_script_argv_append(argv, piece.str(), piece.len()))
        return 1;
    }
  }
  if (argv->argc > 0 && !argv->args[argv->argc - 1])
    argv->argc--;

  if (!vorn_wildcard_translator) {
    for (unsigned i = 0; i < argv->argc; i++)
      unescape(argv->args[i]);
    return 0;
  }

  // Arguments with patterns are replaced by what they match.
  struct vorn_script_argv result = {0, nullptr, argv->script};
  int fail = 0;
  for (unsigned i = 0; i < argv->argc && !fail; i++) {
    char **list = nullptr;
    if (vorn_wildcard_translator->expand(argv->args[i], &list) != VORN_ERR_NONE) {
      fail = 1;
      break;
    }
    if (list) {
      for (char **e = list; *e; e++) {
        if (!fail)
          fail = vorn_script_argv_next(&result) ||
                 vorn_script_argv_append(&result, *e, vorn_strlen(*e));
        vorn_free(*e);
      }
      vorn_free(list);
      // An empty slot must not take the next argument's text.
      if (!fail && result.argc > 0 && !result.args[result.argc - 1])
        fail = vorn_script_argv_append(&result, "", 0);
    } else {
      unescape(argv->args[i]);
      fail = vorn_script_argv_next(&result) ||
             vorn_script_argv_append(&result, argv->args[i], vorn_strlen(argv->args[i]));
    }
  }
  struct vorn_script *block = argv->script;
  vorn_script_argv_free(argv);
  if (fail) {
    vorn_script_argv_free(&result);
    return 1;
  }
  *argv = result;
  argv->script = block;
  return 0;
}

vorn_err_t run(struct vorn_script_cmd *cmd) { return cmd ? cmd->exec(cmd) : VORN_ERR_NONE; }

// Leaves the current scope for restore: undoes its shifts and releases what
// its flags say it owns.
void leave_scope(struct vorn_script_scope *restore) {
  struct vorn_script_scope *s = scope;
  if (s && s != restore) {
    s->argv.args -= s->shifts;
    s->argv.argc += s->shifts;
    s->shifts = 0;
    if (s->flags & VORN_SCRIPT_SCOPE_ARGS_MALLOCED)
      vorn_script_argv_free(&s->argv);
    if (s->flags & VORN_SCRIPT_SCOPE_MALLOCED)
      vorn_free(s);
  }
  scope = restore;
}

// A loop argument: NUM (default 1) for break and continue.
vorn_err_t loop_count(int argc, char **argv, unsigned long *count) {
  *count = 1;
  if (argc > 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("one argument expected"));
  if (argc == 1) {
    const char *end = argv[0];
    vorn_errno = VORN_ERR_NONE;
    *count = vorn_strtoul(argv[0], &end, 10);
    if (vorn_errno == VORN_ERR_OUT_OF_RANGE)
      return vorn_errno;
    // A word without digits is as wrong as one with trailing characters.
    if (vorn_errno != VORN_ERR_NONE || *end) {
      vorn_errno = VORN_ERR_NONE;
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unrecognized number"));
    }
    if (*count == 0)
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("can't break 0 loops"));
  }
  return VORN_ERR_NONE;
}

vorn_err_t cmd_break_func(vorn_command_t cmd, int argc, char **argv) {
  unsigned long count;
  VORN_TRY(loop_count(argc, argv, &count));
  is_continue = cmd->name[0] == 'c';
  active_breaks = count < active_loops ? (unsigned)count : active_loops;
  return VORN_ERR_NONE;
}

vorn_err_t cmd_shift_func(vorn_command_t, int argc, char **argv) {
  if (!scope)
    return VORN_ERR_NONE;
  unsigned long n = 1;
  if (argc > 1)
    return VORN_ERR_BAD_ARGUMENT;
  if (argc == 1) {
    const char *end = argv[0];
    n = vorn_strtoul(argv[0], &end, 10);
    bool bad = vorn_errno != VORN_ERR_NONE || *end;
    vorn_errno = VORN_ERR_NONE;
    if (bad)
      return VORN_ERR_BAD_ARGUMENT;
  }
  if (n > scope->argv.argc)
    return VORN_ERR_BAD_ARGUMENT;
  scope->argv.args += n;
  scope->argv.argc -= (unsigned)n;
  scope->shifts += (unsigned)n;
  return VORN_ERR_NONE;
}

vorn_err_t cmd_setparams_func(vorn_command_t, int argc, char **argv) {
  if (!scope)
    return VORN_ERR_INVALID_COMMAND;
  auto *s = (struct vorn_script_scope *)vorn_zalloc(sizeof(struct vorn_script_scope));
  if (!s)
    return vorn_errno;
  if (vorn_script_argv_make(&s->argv, argc, argv)) {
    vorn_free(s);
    return vorn_errno;
  }
  s->flags = VORN_SCRIPT_SCOPE_MALLOCED | VORN_SCRIPT_SCOPE_ARGS_MALLOCED;
  leave_scope(s);
  return VORN_ERR_NONE;
}

vorn_err_t cmd_return_func(vorn_command_t, int argc, char **argv) {
  if (!scope || argc > 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("not in function body"));
  if (argc == 0) {
    function_return = true;
    const char *status = vorn_env_get("?");
    if (!status)
      return VORN_ERR_NONE;
    vorn_err_t saved = vorn_errno;
    unsigned long v = vorn_strtoul(status, nullptr, 10);
    vorn_errno = saved;
    return (vorn_err_t)v;
  }
  const char *end = argv[0];
  unsigned long n = vorn_strtoul(argv[0], &end, 10);
  if (vorn_errno == VORN_ERR_OUT_OF_RANGE)
    return vorn_errno;
  if (vorn_errno != VORN_ERR_NONE || *end) {
    vorn_errno = VORN_ERR_NONE;
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unrecognized number"));
  }
  function_return = true;
  if (n == 0)
    return VORN_ERR_NONE;
  return vorn_error((vorn_err_t)n, N_("false"));
}

// Looks for an interrupt key while a loop runs long (every so many
// milliseconds, or iterations when the clock stands still); true when the
// user asked to stop. Short loops never read keys, so they cannot eat
// typed-ahead input.
bool interrupted(uint64_t *last_poll, unsigned *iterations) {
  // Reading the clock costs more than a simple iteration: look at it only
  // every few iterations.
  if (++*iterations % INTERRUPT_CLOCK_ITERATIONS != 0)
    return false;
  uint64_t now = vorn_get_time_ms();
  if (now - *last_poll < INTERRUPT_POLL_MS && *iterations < INTERRUPT_POLL_ITERATIONS)
    return false;
  *last_poll = now;
  *iterations = 0;
  int key = vorn_getkey_noblock();
  if (!key || !vorn_key_is_interrupt(key))
    return false;
  vorn_set_error(VORN_ERR_BAD_ARGUMENT, N_("loop interrupted"));
  vorn_print_error();
  aborting = true;
  return true;
}

struct text_source {
  const char *rest;
};

// Hands out the next line of a text (without its newline).
vorn_err_t text_getline(char **line, int, void *data) {
  auto *src = (text_source *)data;
  *line = nullptr;
  if (!*src->rest)
    return VORN_ERR_NONE;
  const char *nl = vorn_strchrnul(src->rest, '\n');
  *line = vorn_strndup(src->rest, (vorn_size_t)(nl - src->rest));
  src->rest = *nl ? nl + 1 : nl;
  return *line ? VORN_ERR_NONE : vorn_errno;
}

}  // namespace

// Runs a parsed script; 0 when it has no command.
VORN_API vorn_err_t vorn_script_execute(struct vorn_script *script) {
  if (!script || !script->cmd)
    return VORN_ERR_NONE;
  depth_guard guard;
  if (!guard.ok())
    return vorn_errno != VORN_ERR_NONE ? vorn_errno : VORN_ERR_BAD_ARGUMENT;
  return run(script->cmd);
}

// Runs one simple command: a registered command, a function, or an
// assignment; "?" holds the result afterwards.
VORN_API vorn_err_t vorn_script_execute_cmdline(struct vorn_script_cmd *cmd) {
  auto *line = (struct vorn_script_cmdline *)cmd;
  struct vorn_script_argv argv = {0, nullptr, nullptr};
  if (arglist_to_argv(line->arglist, &argv) || argv.argc == 0 || !argv.args[0]) {
    vorn_script_argv_free(&argv);
    return vorn_errno;
  }

  // Verifiers see every command line as one string.
  vorn_size_t total = 1;
  for (unsigned i = 0; i < argv.argc; i++)
    if (!vorn::add_ok(total, vorn_strlen(argv.args[i]) + 1, &total))
      total = 0;
  char *joined = total ? (char *)vorn_malloc(total) : nullptr;
  if (!joined) {
    vorn_script_argv_free(&argv);
    return vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("cannot allocate command buffer"));
  }
  char *e = joined;
  for (unsigned i = 0; i < argv.argc; i++) {
    if (i)
      *e++ = ' ';
    e = vorn_stpcpy(e, argv.args[i]);
  }
  *e = '\0';
  // The verifiers only watch command lines; their outcome does not decide
  // whether the command runs.
  (void)vorn_verify_string(joined, VORN_VERIFY_COMMAND);
  vorn_free(joined);

  vorn_err_t ret = VORN_ERR_NONE;
  bool invert = vorn_strcmp(argv.args[0], "!") == 0;
  int first = invert ? 1 : 0;
  if (invert && argv.argc < 2) {
    vorn_set_error(VORN_ERR_BAD_ARGUMENT, N_("no command is specified"));
    ret = VORN_ERR_BAD_ARGUMENT;
  } else {
    char *name = argv.args[first];
    int argc = (int)argv.argc - first - 1;
    char **args = argv.args + first + 1;
    vorn_command_t command = vorn_command_find(name);
    if (command) {
      if (vorn_extractor_level > 0 && !(command->flags & VORN_COMMAND_FLAG_EXTRACTOR))
        ret = vorn_error(VORN_ERR_EXTRACTOR, N_("%s isn't allowed to execute in an extractor"),
                         name);
      else if ((command->flags & VORN_COMMAND_FLAG_BLOCKS) &&
               (command->flags & VORN_COMMAND_FLAG_OPTCMD))
        ret = vorn_optcmd_dispatcher(command, argc, args, argv.script);
      else
        ret = command->func(command, argc, args);
    } else {
      vorn_errno = VORN_ERR_NONE;
      struct vorn_script_function *func = vorn_script_function_find(name);
      if (!func) {
        char *eq = vorn_strchr(name, '=');
        if (eq) {
          vorn_errno = VORN_ERR_NONE;
          *eq = '\0';
          if (is_positional(name))
            vorn_set_error(VORN_ERR_BAD_ARGUMENT, N_("invalid variable name `%s'"), name);
          else
            (void)vorn_env_set(name, eq + 1);  // its error is the status, below
        }
        set_status(vorn_errno);
        vorn_print_error();
        vorn_script_argv_free(&argv);
        return VORN_ERR_NONE;
      }
      ret = vorn_script_function_call(func, argc, args);
    }
  }

  if (invert) {
    if (ret == VORN_ERR_TEST_FAILURE) {
      vorn_errno = VORN_ERR_NONE;
      ret = VORN_ERR_NONE;
    } else if (ret == VORN_ERR_NONE) {
      ret = vorn_error(VORN_ERR_TEST_FAILURE, N_("false"));
    } else {
      vorn_print_error();
      ret = VORN_ERR_NONE;
    }
  }

  vorn_script_argv_free(&argv);
  if (vorn_errno == VORN_ERR_TEST_FAILURE)
    vorn_errno = VORN_ERR_NONE;
  vorn_print_error();
  set_status(ret);
  return ret;
}

// Runs the commands of a list in order, each leaving its status in "?".
VORN_API vorn_err_t vorn_script_execute_cmdlist(struct vorn_script_cmd *cmd) {
  depth_guard guard;
  if (!guard.ok())
    return vorn_errno != VORN_ERR_NONE ? vorn_errno : VORN_ERR_BAD_ARGUMENT;
  vorn_err_t ret = VORN_ERR_NONE;
  for (struct vorn_script_cmd *c = ((struct vorn_script_cmdlist *)cmd)->list; c; c = c->next) {
    if (active_breaks || aborting)
      break;
    ret = c->exec(c);
    set_status(ret);
    if (function_return)
      break;
  }
  return ret;
}

// if / elif / else: the branch follows the condition's "?".
VORN_API vorn_err_t vorn_script_execute_cmdif(struct vorn_script_cmd *cmd) {
  depth_guard guard;
  if (!guard.ok())
    return vorn_errno != VORN_ERR_NONE ? vorn_errno : VORN_ERR_BAD_ARGUMENT;
  auto *c = (struct vorn_script_cmdif *)cmd;
  vorn_err_t ret = run(c->exec_to_evaluate);
  if (function_return || aborting)
    return ret;
  vorn_errno = VORN_ERR_NONE;
  const char *status = vorn_env_get("?");
  if (status && vorn_strcmp(status, "0") == 0)
    return run(c->exec_on_true);
  return run(c->exec_on_false);
}

// for NAME in WORDS: the body once per expanded word.
VORN_API vorn_err_t vorn_script_execute_cmdfor(struct vorn_script_cmd *cmd) {
  depth_guard guard;
  if (!guard.ok())
    return vorn_errno != VORN_ERR_NONE ? vorn_errno : VORN_ERR_BAD_ARGUMENT;
  auto *c = (struct vorn_script_cmdfor *)cmd;
  struct vorn_script_argv argv = {0, nullptr, nullptr};
  if (arglist_to_argv(c->words, &argv)) {
    vorn_script_argv_free(&argv);
    return vorn_errno;
  }
  vorn_err_t ret = VORN_ERR_NONE;
  active_loops++;
  for (unsigned i = 0; i < argv.argc; i++) {
    if (aborting)
      break;
    if (is_continue && active_breaks == 1)
      active_breaks = 0;
    if (active_breaks)
      continue;
    // The body must not run with the previous value.
    ret = vorn_env_set(c->name->str, argv.args[i]);
    if (ret != VORN_ERR_NONE)
      break;
    ret = run(c->list);
    if (function_return)
      break;
  }
  if (active_breaks)
    active_breaks--;
  active_loops--;
  vorn_script_argv_free(&argv);
  return ret;
}

// while / until: runs the body while the condition succeeds (fails).
VORN_API vorn_err_t vorn_script_execute_cmdwhile(struct vorn_script_cmd *cmd) {
  depth_guard guard;
  if (!guard.ok())
    return vorn_errno != VORN_ERR_NONE ? vorn_errno : VORN_ERR_BAD_ARGUMENT;
  auto *c = (struct vorn_script_cmdwhile *)cmd;
  vorn_err_t ret = VORN_ERR_NONE;
  uint64_t last_poll = vorn_get_time_ms();
  unsigned iterations = 0;
  active_loops++;
  for (;;) {
    ret = run(c->cond);
    if (function_return || aborting)
      break;
    if (c->until ? ret == VORN_ERR_NONE : ret != VORN_ERR_NONE)
      break;
    ret = run(c->list);
    if (function_return || aborting)
      break;
    if (active_breaks == 1) {
      if (!is_continue)
        break;
      active_breaks = 0;
    } else if (active_breaks > 1) {
      break;
    }
    // An endless loop must stay breakable from the keyboard.
    if (interrupted(&last_poll, &iterations)) {
      ret = VORN_ERR_BAD_ARGUMENT;
      break;
    }
  }
  if (active_breaks)
    active_breaks--;
  active_loops--;
  return ret;
}

// Runs source text, one top-level unit at a time; a syntax error stops the
// rest of the text.
VORN_API vorn_err_t vorn_script_execute_sourcecode(const char *source) {
  text_source src = {source ? source : ""};
  vorn_err_t ret = VORN_ERR_NONE;
  while (*src.rest) {
    char *line;
    if (text_getline(&line, 0, &src) != VORN_ERR_NONE || !line)
      return vorn_errno;
    struct vorn_script *script = vorn_script_parse(line, text_getline, &src);
    vorn_free(line);
    if (!script) {
      // The parse errors have been printed (which cleared them); the text
      // still failed.
      return vorn_errno != VORN_ERR_NONE ? vorn_errno : VORN_ERR_INVALID_COMMAND;
    }
    ret = vorn_script_execute(script);
    vorn_script_free(script);
    // A return ends the text, not only the line it is on.
    if (function_return)
      break;
  }
  return ret;
}

// Runs source text with args as its positional parameters.
VORN_API vorn_err_t vorn_script_execute_new_scope(const char *source, int argc, char **args) {
  struct vorn_script_scope s = {0, 0, {(unsigned)(argc > 0 ? argc : 0), args, nullptr}};
  struct vorn_script_scope *saved = scope;
  scope = &s;
  vorn_err_t ret = vorn_script_execute_sourcecode(source);
  leave_scope(saved);
  // A return in the text ends only the text.
  function_return = false;
  return ret;
}

// Defines (or redefines) a function; takes ownership of the script.
VORN_API struct vorn_script_function *vorn_script_function_create(struct vorn_script_arg *functionname,
                                                                  struct vorn_script *cmd) {
  const char *name = functionname->str;
  struct vorn_script_function **pp = &vorn_script_function_list;
  while (*pp && vorn_strcmp((*pp)->name, name) < 0)
    pp = &(*pp)->next;
  if (*pp && vorn_strcmp((*pp)->name, name) == 0) {
    // A running call holds a reference, so the old body lives until it ends.
    vorn_script_free((*pp)->func);
    (*pp)->func = cmd;
    return *pp;
  }
  auto *func = (struct vorn_script_function *)vorn_zalloc(sizeof(struct vorn_script_function));
  char *copy = func ? vorn_strdup(name) : nullptr;
  if (!copy) {
    vorn_free(func);
    vorn_script_free(cmd);
    return nullptr;
  }
  func->name = copy;
  func->func = cmd;
  func->next = *pp;
  *pp = func;
  return func;
}

// The function of that name; null with "can't find command" when none.
VORN_API struct vorn_script_function *vorn_script_function_find(char *functionname) {
  for (struct vorn_script_function *f = vorn_script_function_list; f; f = f->next)
    if (vorn_strcmp(f->name, functionname) == 0)
      return f;
  // The message shows at most 20 bytes, never half a UTF-8 sequence.
  char shown[21];
  vorn_size_t n = vorn_strlen(functionname);
  if (n > 20) {
    n = 20;
    while (n > 0 && ((unsigned char)functionname[n] & 0xc0) == 0x80)
      n--;
  }
  vorn_memmove(shown, functionname, n);
  shown[n] = '\0';
  vorn_set_error(VORN_ERR_UNKNOWN_COMMAND, N_("can't find command `%s'"), shown);
  return nullptr;
}

// Forgets a function and frees its body.
VORN_API void vorn_script_function_remove(const char *name) {
  for (struct vorn_script_function **pp = &vorn_script_function_list; *pp; pp = &(*pp)->next) {
    struct vorn_script_function *f = *pp;
    if (vorn_strcmp(f->name, name) == 0) {
      *pp = f->next;
      vorn_free(f->name);
      vorn_script_free(f->func);
      vorn_free(f);
      return;
    }
  }
}

// Calls a function with args as its positional parameters.
VORN_API vorn_err_t vorn_script_function_call(struct vorn_script_function *func, int argc,
                                              char **args) {
  struct vorn_script_scope s = {0, 0, {(unsigned)(argc > 0 ? argc : 0), args, nullptr}};
  struct vorn_script_scope *saved = scope;
  unsigned saved_loops = active_loops;
  active_loops = 0;
  scope = &s;
  // Held while it runs, so that redefining or removing the function from
  // inside the call cannot free the nodes being run.
  struct vorn_script *body = func->func;
  body->refcnt++;
  vorn_err_t ret = vorn_script_execute(body);
  vorn_script_free(body);
  active_loops = saved_loops;
  function_return = false;
  leave_scope(saved);
  return ret;
}

// Registers break, continue, shift, setparams and return.
VORN_API void vorn_script_init(void) {
  if (commands_registered)
    return;
  commands_registered = true;
  cmd_break = vorn_register_command("break", cmd_break_func, N_("[NUM]"), N_("Exit from loops"));
  cmd_continue =
      vorn_register_command("continue", cmd_break_func, N_("[NUM]"), N_("Continue loops"));
  cmd_shift = vorn_register_command("shift", cmd_shift_func, N_("[NUM]"),
                                    N_("Shift positional parameters."));
  cmd_setparams = vorn_register_command("setparams", cmd_setparams_func, N_("[VALUE]..."),
                                        N_("Set positional parameters."));
  cmd_return =
      vorn_register_command("return", cmd_return_func, N_("[NUM]"), N_("Return from a function."));
}

// Unregisters the commands of vorn_script_init.
VORN_API void vorn_script_fini(void) {
  if (!commands_registered)
    return;
  commands_registered = false;
  vorn_command_t *cmds[] = {&cmd_break, &cmd_continue, &cmd_shift, &cmd_setparams, &cmd_return};
  for (vorn_command_t *c : cmds) {
    if (*c)
      vorn_unregister_command(*c);
    *c = nullptr;
  }
}
