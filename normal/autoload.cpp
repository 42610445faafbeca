// SPDX-License-Identifier: GPL-3.0-or-later
// Autoload lists: modules loaded on first use of a command, a filesystem, an
// algorithm or a terminal, as the lists below "$prefix/x86_64-efi" say; and
// the lookup of a per-machine configuration file on a TFTP boot server.

#include "normal/autoload.h"

#include <vorn/command.h>
#include <vorn/cxx/cpp.h>
#include <vorn/mod/crypto.h>
#include <vorn/dl.h>
#include <vorn/env.h>
#include <vorn/file.h>
#include <vorn/mod/langcat.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/net.h>
#include <vorn/mod/optcmd.h>
#include <vorn/cxx/storage.h>
#include <vorn/mod/termlist.h>

namespace {

// ---- reading list files -----------------------------------------------------

// Reads a file line by line without a limit on its size: the line buffer
// grows as needed and each line is handed over without its line end.
class line_reader {
 public:
  // The file is borrowed: the reader never closes it, and it must stay open while lines are read.
  explicit line_reader(vorn_file_t file) : file_(file) {}
  ~line_reader() { vorn_free(line_); }
  // A copy would share line_ and both destructors would free it.
  line_reader(const line_reader &) = delete;
  line_reader &operator=(const line_reader &) = delete;

  // The next line (valid until the next call), or null at the end or on an
  // error.
  char *next() {
    vorn_size_t len = 0;
    // Tells an empty line from the end of the file: "a\n\nb" yields "a", "", "b" and then null.
    bool any = false;
    for (;;) {
      if (pos_ == filled_) {
        // End and error both leave the loop. A last line without a newline is still returned,
        // since any is already true by then.
        vorn_ssize_t n = vorn_file_read(file_, chunk_, sizeof chunk_);
        if (n <= 0)
          break;
        filled_ = (vorn_size_t)n;
        pos_ = 0;
      }
      char c = chunk_[pos_++];
      any = true;
      if (c == '\n')
        break;
      if (!append(len++, c))
        return nullptr;
    }
    if (!any)
      return nullptr;
    if (!append(len, 0))
      return nullptr;
    return line_;
  }

 private:
  bool append(vorn_size_t at, char c) {
    if (at >= cap_) {
      vorn_size_t cap;
      if (!vorn::mul_ok<vorn_size_t>(cap_ ? cap_ : 64, 2, &cap)) {
        vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
        return false;
      }
      char *p = (char *)vorn_realloc(line_, cap);
      if (!p)
        return false;
      line_ = p;
      cap_ = cap;
    }
    line_[at] = c;
    return true;
  }

  vorn_file_t file_;
  char chunk_[512];
  vorn_size_t pos_ = 0, filled_ = 0;
  char *line_ = nullptr;
  vorn_size_t cap_ = 0;
};

// Opens "%s/x86_64-efi/NAME" for the prefix, or null (prefix unset, no file).
vorn_file_t open_list(const char *prefix, const char *name) {
  if (!prefix)
    return nullptr;
  vorn::heap_ptr<char> path(vorn_xasprintf("%s/x86_64-efi/%s", prefix, name));
  if (!path)
    return nullptr;
  // Opened under the module list file type; the callers treat null as "no list" and not as a
  // failure.
  return vorn_file_open(path.get(), VORN_FILE_TYPE_MODULE_LIST);
}

char *skip_blanks(char *p) {
  while (*p == ' ' || *p == '\t')
    p++;
  return p;
}
char *skip_space(char *p) {
  while (vorn_isspace((unsigned char)*p))
    p++;
  return p;
}
void trim_end(char *s) {
  vorn_size_t n = vorn_strlen(s);
  while (n && vorn_isspace((unsigned char)s[n - 1]))
    s[--n] = 0;
}
// Also false at the end of the string, so it rejects empty names.
bool printable_start(const char *p) { return vorn_isprint((unsigned char)*p) && *p != ' '; }

// ---- dynamic commands -------------------------------------------------------

struct dyncmd {
  dyncmd *next;
  // The placeholder registration that stands in for the real command until its module is loaded.
  vorn_optcmd_t optcmd;
  char *name;
  char *modname;
};
dyncmd *dyncmds;

// d must already be off the dyncmds list. Unregistering comes first because the registration was
// given d->name.
void free_dyncmd(dyncmd *d) {
  vorn_unregister_optcmd(d->optcmd);
  vorn_free(d->name);
  vorn_free(d->modname);
  vorn_free(d);
}

void clear_dyncmds() {
  while (dyncmds) {
    dyncmd *d = dyncmds;
    dyncmds = d->next;
    free_dyncmd(d);
  }
}

dyncmd *find_dyncmd(vorn_command_t cmd) {
  for (dyncmd *d = dyncmds; d; d = d->next)
    if (d->optcmd->cmd == cmd)
      return d;
  return nullptr;
}

// Runs when a placeholder command is used: it swaps the placeholder for the real command and
// passes the same arguments on.
vorn_err_t dyncmd_run(vorn_optcmd_context_t ctxt, int argc, char **argv) {
  vorn_command_t real = vorn_dyncmd_get_cmd(ctxt->optcmd->cmd);
  // ctxt->optcmd is gone now; only ctxt->scripts remains valid.
  if (!real)
    return vorn_errno;
  // Only a command with both flags is sent through the dispatcher, which gets the script blocks
  // along; others are called directly with just their arguments.
  if ((real->flags & VORN_COMMAND_FLAG_BLOCKS) && (real->flags & VORN_COMMAND_FLAG_OPTCMD))
    return vorn_optcmd_dispatcher(real, argc, argv, ctxt->scripts);
  return real->func(real, argc, argv);
}

// ---- filesystem autoload ----------------------------------------------------

struct name_node {
  name_node *next;
  char *name;
  bool failed;  // did not load during the current search
};
// Modules still to be tried. read_fs_list adds at the front, so the last name in the file is tried
// first.
name_node *fs_modules;

void free_names(name_node **list) {
  while (*list) {
    name_node *n = *list;
    *list = n->next;
    vorn_free(n->name);
    vorn_free(n);
  }
}

// Loads the next filesystem module of the list that is not loaded; 1 when one
// was loaded, so the caller probes again (and calls again when that did not
// fit). The list stays whole: a module unloaded later is loaded again when a
// volume needs it. A module that fails to load is passed over until a search
// has gone through the whole list (so a search prints its error once); the
// searches after that try it again. (The hook does not see where a search
// begins, only where one ends without a match.)
int fs_autoload() {
  for (name_node *n = fs_modules; n; n = n->next) {
    if (n->failed || vorn_dl_get(n->name))
      continue;
    vorn_dl_t mod = vorn_dl_load(n->name);
    if (!mod) {
      vorn_print_error();
      n->failed = true;
      continue;
    }
    vorn_dl_ref(mod);
    return 1;
  }
  for (name_node *n = fs_modules; n; n = n->next)
    n->failed = false;
  return 0;
}

// ---- crypto autoload --------------------------------------------------------

struct crypto_node {
  crypto_node *next;
  char *name;
  char *modname;
};
crypto_node *crypto_modules;
// Set while crypto_autoload is loading, to stop nested calls.
bool crypto_loading;

void free_crypto() {
  while (crypto_modules) {
    crypto_node *n = crypto_modules;
    crypto_modules = n->next;
    vorn_free(n->name);
    vorn_free(n->modname);
    vorn_free(n);
  }
}

void crypto_autoload(const char *name) {
  // Loading a module can look up algorithms again.
  if (crypto_loading)
    return;
  crypto_loading = true;
  // The loop goes on after a match, so an algorithm listed with several modules loads all of them.
  // Entries stay on the list afterwards.
  for (crypto_node *n = crypto_modules; n; n = n->next) {
    if (vorn_strcasecmp(n->name, name) != 0)
      continue;
    vorn_dl_t mod = vorn_dl_load(n->modname);
    if (mod)
      vorn_dl_ref(mod);
    // A module that fails to load leaves no error behind.
    vorn_errno = VORN_ERR_NONE;
  }
  crypto_loading = false;
}

// ---- terminal lists ---------------------------------------------------------

void free_term_list(vorn_term_autoload **list) {
  while (*list) {
    vorn_term_autoload *a = *list;
    *list = a->next;
    vorn_free(a->name);
    vorn_free(a->modname);
    vorn_free(a);
  }
}

// ---- the prefix hook --------------------------------------------------------

char *prefix_write_hook(vorn_env_var_t, const char *val) {
  // The copy becomes the hook's return value. Without memory the hook returns null before any list
  // is touched.
  char *copy = vorn_strdup(val);
  if (!copy)
    return nullptr;
  normal_read_prefix_lists(copy);
  return copy;
}

}  // namespace

vorn_command_t vorn_dyncmd_get_cmd(vorn_command_t cmd) {
  dyncmd *d = find_dyncmd(cmd);
  if (!d) {
    vorn_set_error(VORN_ERR_BUG, N_("not a dynamic command"));
    return nullptr;
  }
  vorn_dl_t mod = vorn_dl_load(d->modname);
  if (!mod)
    return nullptr;
  vorn_dl_ref(mod);
  // The name is the dynamic command's own; keep it past the unregistration.
  vorn::heap_ptr<char> name(d->name);
  d->name = nullptr;
  for (dyncmd **p = &dyncmds; *p; p = &(*p)->next)
    if (*p == d) {
      *p = d->next;
      break;
    }
  free_dyncmd(d);
  vorn_command_t real = vorn_command_find(name.get());
  if (!real)
    vorn_set_error(VORN_ERR_UNKNOWN_COMMAND, N_("can't find command `%s'"), name.get());
  return real;
}

void read_command_list(const char *prefix) {
  vorn::unique_file file(open_list(prefix, "command.lst"));
  if (file) {
    // The old commands go only once the new list is open, so a prefix without a command.lst keeps
    // the current ones. The other list readers follow the same rule.
    clear_dyncmds();
    line_reader lines(file.get());
    while (char *line = lines.next()) {
      char *p = skip_space(line);
      int prio = 0;
      // A line "*ls: minicmd" registers "ls" with priority 1 for module "minicmd"; without the
      // star the priority is 0.
      if (*p == '*') {
        prio = 1;
        p++;
      }
      if (!printable_start(p))
        continue;
      char *colon = vorn_strchr(p, ':');
      if (!colon || colon == p)
        continue;
      *colon = 0;
      char *mod = skip_blanks(colon + 1);
      trim_end(mod);
      // A module that is already loaded needs no placeholder.
      if (!printable_start(mod) || vorn_dl_get(mod))
        continue;
      dyncmd *d = (dyncmd *)vorn_zalloc(sizeof(*d));
      if (!d)
        break;
      d->name = vorn_strdup(p);
      d->modname = vorn_strdup(mod);
      if (d->name && d->modname)
        d->optcmd = vorn_register_optcmd_prio(d->name, dyncmd_run,
                                              VORN_COMMAND_FLAG_DYNCMD | VORN_COMMAND_FLAG_BLOCKS,
                                              "", N_("module isn't loaded"), nullptr, prio);
      // optcmd is still null from vorn_zalloc when a string copy failed, so this one test covers
      // all three failures. Reading stops there, but the entries added so far remain.
      if (!d->optcmd) {
        vorn_free(d->name);
        vorn_free(d->modname);
        vorn_free(d);
        break;
      }
      d->optcmd->cmd->flags |= VORN_COMMAND_FLAG_DYNCMD | VORN_COMMAND_FLAG_BLOCKS;
      d->next = dyncmds;
      dyncmds = d;
    }
  }
  // Lists are optional, so a missing file or a list cut short by an error is not reported.
  vorn_errno = VORN_ERR_NONE;
}

void read_fs_list(const char *prefix) {
  // Opening the list must not load filesystems from the list being replaced.
  vorn_fs_autoload_hook = nullptr;
  vorn::unique_file file(open_list(prefix, "fs.lst"));
  if (file) {
    free_names(&fs_modules);
    line_reader lines(file.get());
    while (char *line = lines.next()) {
      char *p = skip_space(line);
      trim_end(p);
      // Drops blank lines and names of a single character.
      if (vorn_strlen(p) < 2)
        continue;
      name_node *n = (name_node *)vorn_zalloc(sizeof(*n));
      if (!n)
        break;
      n->name = vorn_strdup(p);
      if (!n->name) {
        vorn_free(n);
        break;
      }
      n->next = fs_modules;
      fs_modules = n;
    }
  }
  // Set even when no list was opened; whatever is left on fs_modules, perhaps from the earlier
  // prefix, is then used.
  vorn_fs_autoload_hook = fs_autoload;
  vorn_errno = VORN_ERR_NONE;
}

void read_crypto_list(const char *prefix) {
  vorn::unique_file file(open_list(prefix, "crypto.lst"));
  if (file) {
    free_crypto();
    line_reader lines(file.get());
    while (char *line = lines.next()) {
      char *p = skip_space(line);
      // Lines have the form "NAME: MODULE"; those without a colon are ignored. Case does not
      // matter in NAME, as crypto_autoload compares without it.
      char *colon = vorn_strchr(p, ':');
      if (!colon)
        continue;
      *colon = 0;
      char *mod = skip_blanks(colon + 1);
      trim_end(mod);
      crypto_node *n = (crypto_node *)vorn_zalloc(sizeof(*n));
      if (!n)
        break;
      n->name = vorn_strdup(p);
      n->modname = vorn_strdup(mod);
      if (!n->name || !n->modname) {
        vorn_free(n->name);
        vorn_free(n->modname);
        vorn_free(n);
        break;
      }
      n->next = crypto_modules;
      crypto_modules = n;
    }
  }
  // Installed with or without a file, since an empty list just makes the hook do nothing.
  vorn_crypto_autoload_hook = crypto_autoload;
  vorn_errno = VORN_ERR_NONE;
}

void read_terminal_list(const char *prefix) {
  vorn::unique_file file(open_list(prefix, "terminal.lst"));
  if (file) {
    // One file feeds both lists, so both are emptied together before reading.
    free_term_list(&vorn_term_input_autoload);
    free_term_list(&vorn_term_output_autoload);
    line_reader lines(file.get());
    while (char *line = lines.next()) {
      char *p = skip_space(line);
      vorn_term_autoload **list;
      // The first letter picks the list and is not part of the name: "iserial: serial" adds the
      // input terminal "serial" from module "serial". Lines starting with anything else are
      // skipped.
      if (*p == 'i')
        list = &vorn_term_input_autoload;
      else if (*p == 'o')
        list = &vorn_term_output_autoload;
      else
        continue;
      p++;
      char *colon = vorn_strchr(p, ':');
      if (!colon)
        continue;
      *colon = 0;
      char *mod = skip_blanks(colon + 1);
      trim_end(mod);
      vorn_term_autoload *a = (vorn_term_autoload *)vorn_zalloc(sizeof(*a));
      if (!a)
        break;
      a->name = vorn_strdup(p);
      a->modname = vorn_strdup(mod);
      if (!a->name || !a->modname) {
        vorn_free(a->name);
        vorn_free(a->modname);
        vorn_free(a);
        break;
      }
      a->next = *list;
      *list = a;
    }
  }
  vorn_errno = VORN_ERR_NONE;
}

// Rereads everything that depends on the prefix. It takes the prefix as an argument so that
// prefix_write_hook can pass the new value directly. A null prefix leaves all lists alone.
void normal_read_prefix_lists(const char *prefix) {
  if (!prefix)
    return;
  read_command_list(prefix);
  read_fs_list(prefix);
  read_crypto_list(prefix);
  read_terminal_list(prefix);
  vorn_langcat_reread_prefix(prefix);
  // The language catalogue is optional too, so no error from it reaches the code that set the
  // prefix.
  vorn_errno = VORN_ERR_NONE;
}

// Without the hook (no memory for the variable) the lists are not read
// again when prefix changes; the error says so.
void normal_prefix_hook_init(void) {
  if (vorn_register_variable_hook("prefix", nullptr, prefix_write_hook) != VORN_ERR_NONE)
    vorn_print_error();
}

// The variable exists (its hook is set), so taking the hook off cannot fail.
void normal_prefix_hook_fini(void) {
  (void)vorn_register_variable_hook("prefix", nullptr, nullptr);
}

void normal_autoload_fini(void) {
  clear_dyncmds();
  free_names(&fs_modules);
  // The hook is removed only if it is still this one, so a hook installed by someone else
  // survives. The crypto hook below is treated alike.
  if (vorn_fs_autoload_hook == fs_autoload)
    vorn_fs_autoload_hook = nullptr;
  free_crypto();
  if (vorn_crypto_autoload_hook == crypto_autoload)
    vorn_crypto_autoload_hook = nullptr;
  free_term_list(&vorn_term_input_autoload);
  free_term_list(&vorn_term_output_autoload);
}

char *normal_net_config_file(const char *dir) {
  vorn_size_t len = vorn_strlen(dir), size;
  // Room for the longest name the search writes: the directory, "/vorn.cfg"
  // and the machine-specific suffix.
  if (!vorn::add_ok(len, (vorn_size_t)sizeof("/vorn.cfg") + VORN_NET_CFGSOURCE_SUFFIX_MAX, &size)) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return nullptr;
  }
  vorn::heap_ptr<char> buf((char *)vorn_malloc(size));
  if (!buf)
    return nullptr;
  vorn_snprintf(buf.get(), size, "%s/vorn.cfg", dir);
  if (vorn_net_search_cfgsource(buf.get(), size) != VORN_ERR_NONE)
    return nullptr;
  return buf.release();
}
