// SPDX-License-Identifier: GPL-3.0-or-later
// cfgcheck: checks a configuration file the way the boot loader would read
// it, without running it. Hosted only (vorn-check embeds it with hostio): the
// host hands over the file's text and lists, the report lines go back through
// the host channel.
//
//   cfgcheck NAME ROOT PREFIX COMMANDS MODULES TEXT...
//
// NAME is the file's name in the messages, ROOT and PREFIX the initial values
// of "root" and "prefix" ("" when unknown), COMMANDS and MODULES newline-
// separated lists (command.lst and the module folder's modules), and the TEXT
// words are the file's bytes in pieces.
//
// It parses the file line by line with the loader's own parser (syntax errors
// with line and column), walks the syntax tree (menu entries, submenus,
// functions and both branches of conditions), reports commands that neither
// the loaded modules nor command.lst nor a function provide, and opens the
// files that linux, initrd, source and the other file-taking commands name,
// after running the configuration's search commands against the attached
// disks (read-only) so that paths resolve against the root they would have.
// Variables the file sets are followed; a path built from a variable whose
// value cannot be known here is not checked.

#include <vorn/command.h>
#include <vorn/cxx/cpp.h>
#include <vorn/cxx/storage.h>
#include <vorn/dl.h>
#include <vorn/efi/api.h>
#include <vorn/efi/efi.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/script.h>
#include <vorn/module.h>
#include <vorn/partition.h>
#include <vorn/device.h>
#include <vorn/disk.h>

namespace {

// Depth of source/configfile files checked inside each other.
const int kMaxDepth = 8;
// Report lines are short; longer paths are cut in the message.
const vorn_size_t kMaxShown = 512;

// An error message without the "FILE:LINE:" of the code that recorded it.
const char *plain(const char *msg) {
  const char *colon = vorn_strchr(msg, ':');
  if (!colon || colon[1] < '0' || colon[1] > '9')
    return msg;
  const char *p = colon + 1;
  while (*p >= '0' && *p <= '9')
    p++;
  return *p == ':' ? p + 1 : msg;
}

vorn_efi_host_io_t *host_io(void) {
  vorn_efi_guid_t guid = VORN_EFI_HOST_IO_GUID;
  auto *io = (vorn_efi_host_io_t *)vorn_efi_locate_protocol(&guid, nullptr);
  if (!io)
    vorn_set_error(VORN_ERR_IO, N_("no host channel (not running on the hosted firmware)"));
  return io;
}

// A variable the configuration set (value null: unset, or not known here).
// New values are pushed at the head, so a block's changes are dropped by
// popping back to the head it began with.
struct var {
  char *name;
  char *value;
  bool known;
  var *next;
};

// One line of the text: start offset and length without the line end.
struct line_span {
  vorn_size_t start;
  vorn_size_t len;
};

// The parts of a file being checked.
struct source_file {
  const char *name;
  const char *text;
  line_span *lines = nullptr;
  unsigned count = 0;
  // Where the last command was found (see locate).
  mutable unsigned cursor_line = 0;
  mutable vorn_size_t cursor_col = 0;
  ~source_file() { vorn_free(lines); }
};

// The parser's line source over a range of lines; the last line may be cut
// short (when the column of a syntax error is searched).
struct line_source {
  const source_file *file;
  unsigned next;       // index of the next line to hand out
  unsigned limit;      // lines at and after this index are not handed out
  vorn_size_t cut;     // length of line limit - 1 when cutting (else ~0)
  bool eof_hit;        // the parser asked for a line past the end
};

struct checker {
  vorn_efi_host_io_t *io = nullptr;
  const char *commands = "";
  const char *modules = "";
  var *vars = nullptr;
  unsigned errors = 0;
  unsigned warnings = 0;
  vorn_err_t failed = VORN_ERR_NONE;  // the report could not be sent
  // Function bodies already walked.
  vorn_script **seen = nullptr;
  vorn_size_t seen_count = 0;
  int depth = 0;

  ~checker() {
    pop_to(nullptr);
    vorn_free(seen);
  }

  void pop_to(var *head) {
    while (vars && vars != head) {
      var *v = vars;
      vars = v->next;
      vorn_free(v->name);
      vorn_free(v->value);
      vorn_free(v);
    }
  }

  void set(const char *name, const char *value, bool known) {
    var *v = vorn::zalloc_array<var>(1);
    if (!v)
      return;  // the value is then unknown: lookups find the older one
    v->name = vorn_strdup(name);
    v->value = value ? vorn_strdup(value) : nullptr;
    v->known = known;
    if (!v->name || (value && !v->value)) {
      vorn_free(v->name);
      vorn_free(v->value);
      vorn_free(v);
      return;
    }
    v->next = vars;
    vars = v;
  }

  // The variable's value; *known false when it cannot be told here.
  const char *get(const char *name, bool *known) {
    for (var *v = vars; v; v = v->next)
      if (vorn_strcmp(v->name, name) == 0) {
        *known = v->known;
        return v->value;
      }
    // Positional parameters and variables the file never set (the firmware
    // and the loader's own) are unknown.
    *known = false;
    return nullptr;
  }

  void send(const char *text) {
    if (failed)
      return;
    if (vorn_efi_call(io->write, io, text, vorn_strlen(text)) != VORN_EFI_SUCCESS)
      failed = vorn_error(VORN_ERR_WRITE_ERROR, N_("the host refused the report"));
  }

  void report(const source_file &f, unsigned line, unsigned col, bool error, const char *what) {
    char *msg = col ? vorn_xasprintf("%s:%u:%u: %s: %s\n", f.name, line, col,
                                     error ? "error" : "warning", what)
                    : vorn_xasprintf("%s:%u: %s: %s\n", f.name, line,
                                     error ? "error" : "warning", what);
    if (error)
      errors++;
    else
      warnings++;
    if (!msg) {
      failed = vorn_errno;
      return;
    }
    send(msg);
    vorn_free(msg);
  }

  bool listed(const char *list, const char *name) {
    vorn_size_t n = vorn_strlen(name);
    for (const char *p = list; *p;) {
      const char *e = vorn_strchr(p, '\n');
      vorn_size_t len = e ? (vorn_size_t)(e - p) : vorn_strlen(p);
      // command.lst lines are "NAME: MODULE" (a "*" before NAME for extension
      // commands); module lists are plain names.
      const char *q = p;
      if (*q == '*')
        q++;
      vorn_size_t k = 0;
      while (q + k < p + len && q[k] != ':')
        k++;
      if (k == n && vorn_strncmp(q, name, n) == 0)
        return true;
      if (!e)
        break;
      p = e + 1;
    }
    return false;
  }

  bool seen_before(vorn_script *s) {
    for (vorn_size_t i = 0; i < seen_count; i++)
      if (seen[i] == s)
        return true;
    vorn_size_t bytes;
    if (!vorn::mul_ok(seen_count + 1, (vorn_size_t)sizeof *seen, &bytes))
      return true;
    auto **grown = (vorn_script **)vorn_realloc(seen, bytes);
    if (!grown)
      return true;  // not walked: no report rather than a wrong one
    seen = grown;
    seen[seen_count++] = s;
    return false;
  }

  vorn_err_t check_text(const char *name, const char *text);
  void check_lines(source_file &f);
  unsigned error_column(const source_file &f, unsigned first, unsigned last);
  void walk(const source_file &f, unsigned first, unsigned last, vorn_script_cmd *cmd);
  void check_command(const source_file &f, unsigned first, unsigned last,
                     vorn_script_arglist *list);
  void check_file(const source_file &f, unsigned line, unsigned col, const char *command,
                  const char *path, bool follow);
  void run_search(const source_file &f, unsigned line, unsigned col, int argc, char **argv);
  void locate(const source_file &f, unsigned first, unsigned last, const char *word,
              unsigned *line, unsigned *col, bool advance);
};

char *next_line(line_source *src) {
  const source_file &f = *src->file;
  for (;;) {
    if (src->next >= src->limit || src->next >= f.count) {
      src->eof_hit = true;
      return nullptr;
    }
    const line_span &l = f.lines[src->next];
    vorn_size_t len = l.len;
    if (src->next + 1 == src->limit && src->cut < len)
      len = src->cut;
    src->next++;
    // Lines beginning with "#" are skipped, as normal mode skips them.
    if (len && f.text[l.start] == '#')
      continue;
    char *s = vorn_strndup(f.text + l.start, len);
    if (!s)
      return nullptr;
    // Carriage returns are dropped, as the file reader drops them.
    char *w = s;
    for (char *r = s; *r; r++)
      if (*r != '\r')
        *w++ = *r;
    *w = '\0';
    return s;
  }
}

vorn_err_t source_getline(char **line, int, void *data) {
  *line = next_line((line_source *)data);
  return VORN_ERR_NONE;
}

// Splits the text into lines.
bool split_lines(source_file &f) {
  vorn_size_t len = vorn_strlen(f.text);
  unsigned n = 0;
  for (vorn_size_t i = 0; i < len; i++)
    if (f.text[i] == '\n')
      n++;
  if (len && f.text[len - 1] != '\n')
    n++;
  f.lines = vorn::zalloc_array<line_span>((vorn_size_t)n + 1);
  if (!f.lines)
    return false;
  vorn_size_t start = 0;
  for (vorn_size_t i = 0; i <= len; i++) {
    if (i == len ? i > start : f.text[i] == '\n') {
      f.lines[f.count++] = {start, i - start};
      start = i + 1;
    }
  }
  return true;
}

bool word_char(char c) { return c && !vorn_isspace(c) && c != ';' && c != '{' && c != '}'; }

// Whether word stands as a word of its own at s[k] in a line of len bytes.
bool word_at(const char *s, vorn_size_t len, vorn_size_t k, const char *word, vorn_size_t n) {
  if (k + n > len || vorn_strncmp(s + k, word, n) != 0)
    return false;
  bool before = k == 0 || !word_char(s[k - 1]) || s[k - 1] == '"' || s[k - 1] == '\'';
  bool after = k + n == len || !word_char(s[k + n]) || s[k + n] == '"' || s[k + n] == '\'';
  return before && after;
}

// Where word stands in lines first..last, looked for from the file's cursor
// (the last command found) on, then from the range's start: the commands of
// a parse are walked in their order, so repeated lines (the same linux line
// in several entries) are told apart. A command's name moves the cursor.
// Not found: the range's first line, column 0.
void checker::locate(const source_file &f, unsigned first, unsigned last, const char *word,
                     unsigned *line, unsigned *col, bool advance) {
  *line = first + 1;
  *col = 0;
  vorn_size_t n = vorn_strlen(word);
  if (!n)
    return;
  bool from_cursor = f.cursor_line >= first && f.cursor_line <= last;
  for (int pass = from_cursor ? 0 : 1; pass < 2; pass++) {
    for (unsigned i = pass == 0 ? f.cursor_line : first; i <= last && i < f.count; i++) {
      const char *s = f.text + f.lines[i].start;
      vorn_size_t len = f.lines[i].len;
      vorn_size_t k = pass == 0 && i == f.cursor_line ? f.cursor_col : 0;
      for (; k + n <= len; k++) {
        if (!word_at(s, len, k, word, n))
          continue;
        *line = i + 1;
        *col = (unsigned)k + 1;
        if (advance) {
          f.cursor_line = i;
          f.cursor_col = k + n;
        }
        return;
      }
    }
  }
}

// The column of the token the parser refused on line last: the shortest cut
// of that line at which the parse fails other than by running out of input,
// moved back to the start of the word that ends there.
unsigned checker::error_column(const source_file &f, unsigned first, unsigned last) {
  const line_span &l = f.lines[last];
  const char *s = f.text + l.start;
  for (vorn_size_t k = 1; k <= l.len; k++) {
    line_source src = {&f, first, last + 1, k, false};
    char *head = next_line(&src);
    if (!head)
      break;
    vorn_script *script = vorn_script_parse(head, source_getline, &src);
    vorn_free(head);
    vorn_errno = VORN_ERR_NONE;
    if (script) {
      vorn_script_free(script);
      continue;
    }
    if (src.eof_hit)
      continue;
    vorn_size_t j = k;
    while (j > 0 && !vorn_isspace(s[j - 1]))
      j--;
    return (unsigned)j + 1;
  }
  // Nothing short of the whole line fails: the line end itself.
  return (unsigned)l.len + 1;
}

vorn_err_t checker::check_text(const char *name, const char *text) {
  source_file f;
  f.name = name;
  f.text = text;
  if (!split_lines(f))
    return vorn_errno;
  check_lines(f);
  return failed;
}

void checker::check_lines(source_file &f) {
  line_source src = {&f, 0, f.count, ~(vorn_size_t)0, false};
  for (;;) {
    char *line = next_line(&src);
    if (!line)
      break;
    unsigned first = src.next - 1;
    src.eof_hit = false;
    vorn_script *script = vorn_script_parse(line, source_getline, &src);
    vorn_errno = VORN_ERR_NONE;  // the parser printed its own message to the console
    unsigned last = src.next ? src.next - 1 : 0;
    if (!script) {
      if (src.eof_hit) {
        // The construct that began on this line never ended.
        const char *s = f.text + f.lines[first].start;
        unsigned col = 1;
        while (col <= f.lines[first].len && vorn_isspace(s[col - 1]))
          col++;
        report(f, first + 1, col, true,
               _("unexpected end of file: a block, quote, `if' or loop begun here is not "
                 "closed"));
        vorn_free(line);
        break;
      }
      unsigned col = error_column(f, first, last);
      report(f, last + 1, col, true, _("syntax error"));
      vorn_free(line);
      src.eof_hit = false;
      continue;
    }
    f.cursor_line = first;
    f.cursor_col = 0;
    walk(f, first, last, script->cmd);
    vorn_script_free(script);
    vorn_free(line);
    // Functions the line defined: their bodies, once.
    for (vorn_script_function *fn = vorn_script_function_list; fn; fn = fn->next)
      if (fn->func && !seen_before(fn->func)) {
        var *head = vars;
        f.cursor_line = first;
        f.cursor_col = 0;
        walk(f, first, last, fn->func->cmd);
        pop_to(head);
      }
    if (failed)
      break;
  }
}

void checker::walk(const source_file &f, unsigned first, unsigned last, vorn_script_cmd *cmd) {
  for (; cmd && !failed; cmd = cmd->next) {
    if (cmd->exec == vorn_script_execute_cmdline) {
      check_command(f, first, last, ((vorn_script_cmdline *)cmd)->arglist);
    } else if (cmd->exec == vorn_script_execute_cmdlist) {
      walk(f, first, last, ((vorn_script_cmdlist *)cmd)->list);
    } else if (cmd->exec == vorn_script_execute_cmdif) {
      auto *c = (vorn_script_cmdif *)cmd;
      walk(f, first, last, c->exec_to_evaluate);
      walk(f, first, last, c->exec_on_true);
      walk(f, first, last, c->exec_on_false);
    } else if (cmd->exec == vorn_script_execute_cmdfor) {
      auto *c = (vorn_script_cmdfor *)cmd;
      if (c->name && c->name->str)
        set(c->name->str, nullptr, false);
      walk(f, first, last, c->list);
    } else if (cmd->exec == vorn_script_execute_cmdwhile) {
      auto *c = (vorn_script_cmdwhile *)cmd;
      walk(f, first, last, c->cond);
      walk(f, first, last, c->list);
    }
  }
}

// One word with its variables replaced; *known false when a variable's value
// cannot be told here, *block the block of a { ... } word.
char *expand_word(checker *c, vorn_script_arg *piece, bool *known, vorn_script **block) {
  *known = true;
  char *out = vorn_strdup("");
  for (; piece && out; piece = piece->next) {
    const char *add = piece->str ? piece->str : "";
    switch (piece->type) {
      case ARGPIECE_VARIABLE:
      case ARGPIECE_QUOTED_VARIABLE: {
        bool k;
        add = c->get(add, &k);
        if (!k || !add) {
          *known = *known && k;
          add = "";
        }
        break;
      }
      case ARGPIECE_BLOCK:
        *block = piece->script;
        break;
      default:
        break;
    }
    char *joined = vorn_xasprintf("%s%s", out, add);
    vorn_free(out);
    out = joined;
  }
  return out;
}

// The argument vector of a command line, words expanded.
struct words {
  char **argv = nullptr;
  bool *known = nullptr;
  vorn_script *block = nullptr;
  int argc = 0;
  ~words() {
    for (int i = 0; argv && i < argc; i++)
      vorn_free(argv[i]);
    vorn_free(argv);
    vorn_free(known);
  }
};

bool expand_words(checker *c, vorn_script_arglist *list, words *w) {
  unsigned n = list ? list->argcount : 0;
  w->argv = vorn::zalloc_array<char *>((vorn_size_t)n + 1);
  w->known = vorn::zalloc_array<bool>((vorn_size_t)n + 1);
  if (!w->argv || !w->known)
    return false;
  for (; list && (unsigned)w->argc < n; list = list->next) {
    vorn_script *block = nullptr;
    bool known;
    char *s = expand_word(c, list->arg, &known, &block);
    if (!s)
      return false;
    if (block)
      w->block = block;
    w->known[w->argc] = known;
    w->argv[w->argc++] = s;
  }
  return true;
}

// Commands that name files, and which of their words do.
enum class files_kind { first, all, second };
struct file_command {
  const char *name;
  files_kind kind;
  bool follow;  // a configuration file that is checked in turn
};
const file_command file_commands[] = {
    {"linux", files_kind::first, false},      {"linuxefi", files_kind::first, false},
    {"initrd", files_kind::all, false},       {"initrdefi", files_kind::all, false},
    {"chainloader", files_kind::first, false}, {"source", files_kind::first, true},
    {"configfile", files_kind::first, true},  {"loopback", files_kind::second, false},
    {"loadfont", files_kind::all, false},     {"background_image", files_kind::first, false},
};

void checker::check_command(const source_file &f, unsigned first, unsigned last,
                            vorn_script_arglist *list) {
  words w;
  if (!expand_words(this, list, &w)) {
    failed = vorn_errno ? vorn_errno : VORN_ERR_OUT_OF_MEMORY;
    return;
  }
  if (w.argc == 0)
    return;
  const char *name = w.argv[0];
  unsigned line, col;
  locate(f, first, last, list->arg && list->arg->str ? list->arg->str : name, &line, &col, true);

  if (w.block) {
    // A menu entry's or submenu's block runs in a scope of its own.
    var *head = vars;
    walk(f, first, last, w.block->cmd);
    pop_to(head);
  }
  if (!w.known[0])
    return;
  // An assignment NAME=VALUE (a name no command or function has).
  const char *eq = vorn_strchr(name, '=');
  vorn_command_t cmd = vorn_command_find(name);
  if (!cmd && eq && !vorn_script_function_find(const_cast<char *>(name))) {
    vorn::heap_ptr<char> var_name(vorn_strndup(name, (vorn_size_t)(eq - name)));
    if (var_name)
      set(var_name.get(), eq + 1, w.known[0]);
    return;
  }
  if (!cmd && !listed(commands, name) && !vorn_script_function_find(const_cast<char *>(name))) {
    vorn::heap_ptr<char> msg(vorn_xasprintf(_("unknown command `%s'"), name));
    report(f, line, col, true, msg ? msg.get() : name);
    return;
  }

  if (vorn_strcmp(name, "set") == 0) {
    for (int i = 1; i < w.argc; i++) {
      char *e = vorn_strchr(w.argv[i], '=');
      if (!e)
        continue;
      vorn::heap_ptr<char> var_name(vorn_strndup(w.argv[i], (vorn_size_t)(e - w.argv[i])));
      if (var_name)
        set(var_name.get(), e + 1, w.known[i]);
    }
    return;
  }
  if (vorn_strcmp(name, "unset") == 0) {
    for (int i = 1; i < w.argc; i++)
      set(w.argv[i], nullptr, true);
    return;
  }
  if (vorn_strcmp(name, "search") == 0) {
    for (int i = 1; i < w.argc; i++)
      if (!w.known[i]) {
        // The variable it sets is then unknown too.
        for (int k = 1; k < w.argc; k++)
          if (vorn_strncmp(w.argv[k], "--set=", 6) == 0)
            set(w.argv[k] + 6, nullptr, false);
        set("root", nullptr, false);
        return;
      }
    run_search(f, line, col, w.argc - 1, w.argv + 1);
    return;
  }
  if (vorn_strcmp(name, "insmod") == 0) {
    for (int i = 1; i < w.argc; i++) {
      if (!w.known[i] || listed(modules, w.argv[i]) || vorn_dl_get(w.argv[i]))
        continue;
      unsigned l, c;
      locate(f, first, last, w.argv[i], &l, &c, false);
      vorn::heap_ptr<char> msg(vorn_xasprintf(_("no module `%s' in the module folder"),
                                              w.argv[i]));
      report(f, l, c, true, msg ? msg.get() : w.argv[i]);
    }
    return;
  }
  for (const file_command &fc : file_commands) {
    if (vorn_strcmp(name, fc.name) != 0)
      continue;
    int operand = 0;
    for (int i = 1; i < w.argc; i++) {
      if (w.argv[i][0] == '-' && w.argv[i][1] == '-')
        continue;  // options such as --nounzip
      operand++;
      bool take = fc.kind == files_kind::all || (fc.kind == files_kind::first && operand == 1) ||
                  (fc.kind == files_kind::second && operand == 2);
      if (!take)
        continue;
      if (!w.known[i])
        continue;  // built from a variable that is only known at boot
      unsigned l, c;
      locate(f, first, last, w.argv[i], &l, &c, false);
      if (!c)
        l = line, c = col;
      check_file(f, l, c, name, w.argv[i], fc.follow);
    }
    return;
  }
}

// Runs the configuration's search on the attached disks and remembers the
// variable it set; "root" and the variable are put back afterwards, so the
// run leaves the loader as it was.
void checker::run_search(const source_file &f, unsigned line, unsigned col, int argc,
                         char **argv) {
  const char *target = nullptr;
  bool sets = false;
  for (int i = 0; i < argc; i++) {
    if (vorn_strncmp(argv[i], "--set=", 6) == 0) {
      target = argv[i] + 6;
      sets = true;
    } else if (vorn_strcmp(argv[i], "--set") == 0 || vorn_strcmp(argv[i], "-s") == 0) {
      sets = true;
    }
  }
  if (!sets)
    return;
  if (!target)
    target = "root";
  vorn::heap_ptr<char> old(vorn_env_get(target) ? vorn_strdup(vorn_env_get(target)) : nullptr);
  vorn_env_unset(target);
  vorn_command_t cmd = vorn_command_find("search");
  vorn_errno = VORN_ERR_NONE;
  vorn_err_t err = cmd->func(cmd, argc, argv);
  const char *found = vorn_env_get(target);
  if (err != VORN_ERR_NONE || !found) {
    vorn::heap_ptr<char> msg(vorn_xasprintf(_("search finds no device here: %s"),
                                            err ? plain(vorn_errmsg) : _("nothing found")));
    report(f, line, col, true, msg ? msg.get() : "search");
    set(target, nullptr, false);
  } else {
    set(target, found, true);
  }
  vorn_errno = VORN_ERR_NONE;
  if (old)
    (void)vorn_env_set(target, old.get());  // only fails for lack of memory: a check-only run
  else
    vorn_env_unset(target);
}

// Opens the file as the loader would: a path without a device is on $root.
void checker::check_file(const source_file &f, unsigned line, unsigned col, const char *command,
                         const char *path, bool follow) {
  vorn::heap_ptr<char> full;
  if (path[0] == '(') {
    full.reset(vorn_strdup(path));
  } else {
    bool known;
    const char *root = get("root", &known);
    if (!known)
      return;  // the root is set at boot only: nothing to resolve against here
    if (!root) {
      vorn::heap_ptr<char> msg(vorn_xasprintf(
          _("%s: `%s' has no device and no root is set before it (use search --set=root)"),
          command, path));
      report(f, line, col, true, msg ? msg.get() : path);
      return;
    }
    full.reset(vorn_xasprintf("(%s)%s", root, path));
  }
  if (!full) {
    failed = vorn_errno;
    return;
  }
  vorn_file_type_t type = (vorn_file_type_t)(VORN_FILE_TYPE_GET_SIZE |
                                             VORN_FILE_TYPE_NO_DECOMPRESS |
                                             VORN_FILE_TYPE_SKIP_SIGNATURE);
  if (follow)
    type = (vorn_file_type_t)(VORN_FILE_TYPE_CONFIG | VORN_FILE_TYPE_SKIP_SIGNATURE);
  vorn_errno = VORN_ERR_NONE;
  vorn::unique_file file(vorn_file_open(full.get(), type));
  if (!file) {
    char shown[kMaxShown];
    vorn_snprintf(shown, sizeof shown, "%s", full.get());
    vorn::heap_ptr<char> msg(vorn_xasprintf(_("%s: `%s': %s"), command, shown, plain(vorn_errmsg)));
    report(f, line, col, true, msg ? msg.get() : path);
    vorn_errno = VORN_ERR_NONE;
    return;
  }
  if (!follow || depth >= kMaxDepth)
    return;
  // A sourced file is checked in turn, with the variables as they are here.
  vorn_off_t size = vorn_file_size(file.get());
  if (size == (vorn_off_t)-1 || size > 16 * 1024 * 1024)
    return;
  vorn::heap_ptr<char> text((char *)vorn_malloc((vorn_size_t)size + 1));
  if (!text)
    return;
  vorn_ssize_t n = vorn_file_read(file.get(), text.get(), (vorn_size_t)size);
  if (n < 0) {
    vorn_errno = VORN_ERR_NONE;
    return;
  }
  text.get()[n] = '\0';
  depth++;
  vorn_err_t err = check_text(full.get(), text.get());
  depth--;
  if (err)
    failed = err;
}

vorn_err_t cmd_cfgcheck(vorn_command_t, int argc, char **argv) {
  if (argc < 5)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("NAME ROOT PREFIX COMMANDS MODULES expected"));
  checker c;
  c.io = host_io();
  if (!c.io)
    return vorn_errno;
  c.commands = argv[3];
  c.modules = argv[4];
  c.set("root", argv[1][0] ? argv[1] : nullptr, argv[1][0] != 0);
  if (argv[2][0])
    c.set("prefix", argv[2], true);
  // The file's text, handed over in pieces.
  vorn_size_t total = 0;
  for (int i = 5; i < argc; i++)
    if (!vorn::add_ok(total, vorn_strlen(argv[i]), &total))
      return vorn_error(VORN_ERR_OUT_OF_RANGE, N_("the configuration is too large"));
  vorn_size_t bytes;
  if (!vorn::add_ok(total, (vorn_size_t)1, &bytes))
    return vorn_error(VORN_ERR_OUT_OF_RANGE, N_("the configuration is too large"));
  vorn::heap_ptr<char> text((char *)vorn_malloc(bytes));
  if (!text)
    return vorn_errno;
  vorn_size_t at = 0;
  for (int i = 5; i < argc; i++) {
    vorn_size_t n = vorn_strlen(argv[i]);
    vorn_memmove(text.get() + at, argv[i], n);
    at += n;
  }
  text.get()[at] = '\0';
  VORN_TRY(c.check_text(argv[0], text.get()));
  if (c.errors)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("%u error(s), %u warning(s)"), c.errors,
                      c.warnings);
  return VORN_ERR_NONE;
}

// The module whose loaded sections hold address p ("" for the kernel).
const char *owner(const void *p) {
  for (vorn_dl_t m = vorn_dl_head; m; m = m->next)
    for (vorn_dl_segment_t s = m->segment; s; s = s->next)
      if ((const char *)p >= (const char *)s->addr &&
          (const char *)p < (const char *)s->addr + s->size)
        return m->name;
  return "";
}

vorn_err_t send_line(vorn_efi_host_io_t *io, const char *key, const char *value) {
  vorn::heap_ptr<char> line(vorn_xasprintf("%s %s\n", key, value));
  if (!line)
    return vorn_errno;
  if (vorn_efi_call(io->write, io, line.get(), vorn_strlen(line.get())) != VORN_EFI_SUCCESS)
    return vorn_error(VORN_ERR_WRITE_ERROR, N_("the host refused the report"));
  return VORN_ERR_NONE;
}

// cfgprobe UUID: finds the filesystem with that UUID on the attached disks
// and reports, one "KEY VALUE" line each, its device, the filesystem, and the
// modules that read it: the filesystem driver, each partition map on the way
// down to the disk and the disk driver (a volume: RAID, LVM, encryption).
vorn_err_t cmd_cfgprobe(vorn_command_t, int argc, char **argv) {
  if (argc != 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("one filesystem UUID expected"));
  vorn_efi_host_io_t *io = host_io();
  if (!io)
    return vorn_errno;
  vorn_command_t search = vorn_command_find("search");
  if (!search)
    return vorn_error(VORN_ERR_UNKNOWN_COMMAND, N_("no search command (module search)"));
  char set[] = "--set=vorn_probe_device", uuid_opt[] = "--fs-uuid";
  char *args[] = {uuid_opt, set, argv[0], nullptr};
  vorn_env_unset("vorn_probe_device");
  VORN_TRY(search->func(search, 3, args));
  const char *found = vorn_env_get("vorn_probe_device");
  if (!found)
    return vorn_error(VORN_ERR_UNKNOWN_DEVICE, N_("no filesystem with UUID `%s'"), argv[0]);
  vorn::heap_ptr<char> name(vorn_strdup(found));
  if (!name)
    return vorn_errno;
  VORN_TRY(send_line(io, "device", name.get()));
  vorn::unique_device dev(vorn_device_open(name.get()));
  if (!dev)
    return vorn_errno;
  if (!dev->disk)
    return vorn_error(VORN_ERR_BAD_DEVICE, N_("`%s' is not a disk"), name.get());
  vorn_fs_t fs = vorn_fs_probe(dev.get());
  if (!fs)
    return vorn_errno;
  VORN_TRY(send_line(io, "fs", fs->name));
  const char *m = owner(fs);
  if (*m)
    VORN_TRY(send_line(io, "module", m));
  for (vorn_partition_t p = dev->disk->partition; p; p = p->parent) {
    VORN_TRY(send_line(io, "partmap", p->partmap->name));
    m = owner(p->partmap);
    if (*m)
      VORN_TRY(send_line(io, "module", m));
  }
  VORN_TRY(send_line(io, "driver", dev->disk->dev->name));
  m = owner(dev->disk->dev);
  if (*m)
    VORN_TRY(send_line(io, "module", m));
  return VORN_ERR_NONE;
}

vorn_command_t cmd_check, cmd_probe;

}  // namespace

VORN_MOD_INIT(cfgcheck) {
  cmd_check = vorn_register_command("cfgcheck", cmd_cfgcheck,
                                    N_("NAME ROOT PREFIX COMMANDS MODULES TEXT..."),
                                    N_("Check a configuration for the host program."));
  cmd_probe = vorn_register_command("cfgprobe", cmd_cfgprobe, N_("UUID"),
                                    N_("Report the modules that read a filesystem to the host "
                                       "program."));
}

VORN_MOD_FINI(cfgcheck) {
  vorn_unregister_command(cmd_check);
  vorn_unregister_command(cmd_probe);
}
