// SPDX-License-Identifier: GPL-3.0-or-later
// Normal mode: the module's start-up, the normal, normal_exit and clear
// commands, reading the configuration file into the menu, the command-line
// loop, and the colour and pager variables.

#include <vorn/command.h>
#include <vorn/cxx/cpp.h>
#include <vorn/dl.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/mod/normal.h>
#include <vorn/mod/readahead.h>
#include <vorn/mod/script.h>
#include <vorn/term.h>

#include "normal/autoload.h"

namespace {

// Left and right margins of the command line's banner; terminals narrower
// than MIN_BANNER_WIDTH get none.
constexpr int BANNER_MARGIN = 6;
constexpr int MIN_BANNER_WIDTH = 33;
constexpr int HISTORY_SIZE = 50;
constexpr vorn_size_t GETLINE_INITIAL = 64;
// "normal FILE" inside FILE would nest for ever; each level lives on the
// stack, so the nesting ends with an error well before the stack does.
constexpr int MAX_NESTING = 16;

// How many vorn_enter_normal_mode calls are running.
int nesting_level;

vorn_command_t cmd_clear;
vorn_command_t cmd_normal;
vorn_command_t cmd_normal_exit;
void (*saved_xputs)(const char *);

const char *const color_names[16] = {
    "black",     "blue",       "green",       "cyan",       "red",       "magenta",
    "brown",     "light-gray", "dark-gray",   "light-blue", "light-green", "light-cyan",
    "light-red", "light-magenta", "yellow",   "white",
};

const char *const feature_variables[] = {
    "feature_chainloader_bpb",      "feature_ntldr",         "feature_platform_search_hint",
    "feature_default_font_path",    "feature_all_video_module", "feature_menuentry_id",
    "feature_menuentry_options",    "feature_200_final",     "feature_nativedisk_cmd",
    "feature_timeout_style",
};

int color_index(const char *name) {
  for (int i = 0; i < 16; i++)
    if (vorn_strcmp(name, color_names[i]) == 0)
      return i;
  return -1;
}

char *write_pager(struct vorn_env_var *, const char *val) {
  vorn_set_more(val[0] == '1');
  return vorn_strdup(val);
}

// A colour change takes effect on every terminal at once; a bad value is
// refused and the old colour stays.
char *write_color(uint8_t *color, const char *val) {
  if (vorn_parse_color_name_pair(color, val) != VORN_ERR_NONE)
    return nullptr;
  vorn_setcolorstate(VORN_TERM_COLOR_NORMAL);
  return vorn_strdup(val);
}

char *write_color_normal(struct vorn_env_var *, const char *val) {
  return write_color(&vorn_term_normal_color, val);
}

char *write_color_highlight(struct vorn_env_var *, const char *val) {
  return write_color(&vorn_term_highlight_color, val);
}

// A start-up setting fails only when memory runs out at start-up: normal
// mode goes on without it, and the error says what is missing.
void init_step(vorn_err_t err) {
  if (err != VORN_ERR_NONE)
    vorn_print_error();
}

// The configuration's line source: lines beginning with "#" are skipped.
vorn_err_t config_getline(char **line, int, void *data) {
  vorn_file_t file = (vorn_file_t)data;
  for (;;) {
    char *buf = vorn_file_getline(file);
    *line = buf;
    if (!buf)
      return vorn_errno;
    if (buf[0] != '#')
      return VORN_ERR_NONE;
    vorn_free(buf);
  }
}

// Keeps a variable's value to put it back later (unset when it was unset).
struct saved_var {
  const char *name;
  char *value;
  bool ok;

  explicit saved_var(const char *n) : name(n), value(nullptr), ok(true) {
    const char *v = vorn_env_get(n);
    if (v) {
      value = vorn_strdup(v);
      ok = value != nullptr;
    }
  }
  ~saved_var() {
    if (!ok)
      return;
    // Putting a value back can fail only for lack of memory; the variable
    // then keeps the value the configuration gave it.
    if (!value)
      vorn_env_unset(name);
    else if (vorn_env_set(name, value) != VORN_ERR_NONE)
      vorn_print_error();
    vorn_free(value);
  }
  saved_var(const saved_var &) = delete;
  saved_var &operator=(const saved_var &) = delete;
};

// Runs a configuration file line by line into the current menu (created
// when there is none); returns that menu, or null when the file cannot be
// read.
vorn_menu_t read_config_file(const char *config) {
  vorn_menu_t menu = vorn_env_get_menu();
  if (!menu) {
    menu = (vorn_menu_t)vorn_zalloc(sizeof(*menu));
    if (!menu)
      return nullptr;
    vorn_env_set_menu(menu);
  }

  vorn_file_t raw = vorn_file_open(config, VORN_FILE_TYPE_CONFIG);
  if (!raw)
    return nullptr;
  vorn_file_t file = vorn_readahead_open(raw, 0);
  if (!file) {
    vorn::error_guard keep;  // the read-ahead's error is the one to show
    (void)vorn_file_close(raw);
    return nullptr;
  }

  {
    saved_var old_file("config_file");
    saved_var old_dir("config_directory");

    vorn::heap_ptr<char> name;
    if (config[0] == '(') {
      name.reset(vorn_strdup(config));
    } else {
      const char *root = vorn_env_get("root");
      name.reset(vorn_xasprintf("(%s)%s", root ? root : "", config));
    }
    // A failure here stays pending and is printed before the first line.
    if (name && vorn_env_set("config_file", name.get()) == VORN_ERR_NONE &&
        vorn_env_export("config_file") == VORN_ERR_NONE) {
      char *slash = vorn_strrchr(name.get(), '/');
      if (slash)
        *slash = '\0';
      if (vorn_env_set("config_directory", name.get()) == VORN_ERR_NONE)
        (void)vorn_env_export("config_directory");  // the record exists: cannot fail
    }

    for (;;) {
      vorn_print_error();
      vorn_errno = VORN_ERR_NONE;
      char *line = nullptr;
      if (config_getline(&line, 0, file) != VORN_ERR_NONE || !line) {
        vorn_free(line);
        break;
      }
      (void)vorn_normal_parse_line(line, config_getline, file);  // printed before the next line
      vorn_free(line);
    }
  }

  (void)vorn_file_close(file);  // only read from: nothing to lose
  return menu;
}

// The "normal" command without arguments tries the directories of these
// variables in turn.
const char *const config_dir_vars[] = {"fw_path", "prefix"};

// Enters normal mode with DIR/vorn.cfg (or the boot server's variant for a
// TFTP directory); false when there is no such file.
bool try_config_dir(const char *dir) {
  if (vorn_strlen(dir) >= 5 && vorn_strncmp(dir + 1, "tftp", 4) == 0) {
    vorn::heap_ptr<char> net(normal_net_config_file(dir));
    if (net) {
      vorn_enter_normal_mode(net.get());
      return true;
    }
    vorn_errno = VORN_ERR_NONE;
  }
  vorn::heap_ptr<char> config(vorn_xasprintf("%s/vorn.cfg", dir));
  if (!config) {
    vorn_errno = VORN_ERR_NONE;
    return false;
  }
  vorn_file_t file = vorn_file_open(config.get(), VORN_FILE_TYPE_CONFIG);
  if (!file) {
    vorn_errno = VORN_ERR_NONE;
    return false;
  }
  (void)vorn_file_close(file);  // opened only to see that it exists
  vorn_enter_normal_mode(config.get());
  return true;
}

vorn_err_t cmd_normal_func(vorn_command_t, int argc, char **argv) {
  if (argc > 0) {
    vorn_enter_normal_mode(argv[0]);
    return VORN_ERR_NONE;
  }
  for (const char *var : config_dir_vars) {
    const char *val = vorn_env_get(var);
    // An empty value names no directory, like an unset one.
    if (!val || !val[0])
      continue;
    vorn::heap_ptr<char> dir(vorn_strdup(val));
    if (!dir) {
      vorn_errno = VORN_ERR_NONE;
      continue;
    }
    if (try_config_dir(dir.get()))
      return VORN_ERR_NONE;
  }
  vorn_enter_normal_mode(nullptr);
  return VORN_ERR_NONE;
}

vorn_err_t cmd_normal_exit_func(vorn_command_t, int, char **) {
  if (vorn_normal_exit_level >= nesting_level)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("not in normal environment"));
  vorn_normal_exit_level++;
  return VORN_ERR_NONE;
}

vorn_err_t cmd_clear_func(vorn_command_t, int, char **) {
  vorn_cls();
  return VORN_ERR_NONE;
}

// Clears every terminal and prints the help banner of the command line.
void print_banner(int nested) {
  vorn::heap_ptr<char> msg(
      vorn_xasprintf(_("Minimal BASH-like line editing is supported. For the first word, TAB "
                       "lists possible command completions. Anywhere else TAB lists possible "
                       "device or file completions. %s"),
                     nested ? _("ESC at any time exits.") : ""));
  if (!msg) {
    vorn_errno = VORN_ERR_NONE;
    return;
  }
  vorn_term_output_t term;
  FOR_ACTIVE_TERM_OUTPUTS(term) {
    vorn_normal_init_page(term);
    if (term->setcursor)
      term->setcursor(term, 1);
    int width = term->getwh ? term->getwh(term).x : 80;
    if (width >= MIN_BANNER_WIDTH)
      vorn_print_message_indented(msg.get(), BANNER_MARGIN, BANNER_MARGIN, term);
    else
      vorn_print_message_indented(msg.get(), 0, 0, term);
    vorn_putcode('\n', term);
    vorn_putcode('\n', term);
    vorn_putcode('\n', term);
  }
}

// Reads one command line. At the top level an Escape on an empty line asks
// again; a continuation or a nested command line ends there.
vorn_err_t read_line_real(char **line, int cont, int nested) {
  const char *prompt = cont ? _(">") : _("vorn>");
  for (;;) {
    *line = vorn_cmdline_get(prompt);
    if (*line)
      return VORN_ERR_NONE;
    if (cont || nested)
      return vorn_errno;
  }
}

vorn_err_t read_line_cont(char **line, int cont, void *) { return read_line_real(line, cont, 0); }

}  // namespace

// Raised by normal_exit; each normal-mode level that ends consumes one.
int vorn_normal_exit_level;

// One level of normal mode: the configuration (or none), its menu, then the
// command line.
void vorn_enter_normal_mode(const char *config) {
  if (nesting_level >= MAX_NESTING) {
    vorn_set_error(VORN_ERR_BAD_ARGUMENT, N_("normal mode is nested too deeply"));
    return;
  }
  nesting_level++;
  vorn_normal_execute(config, 0, 0);
  vorn_cmdline_run(0, 1);
  nesting_level--;
  if (vorn_normal_exit_level)
    vorn_normal_exit_level--;
}

// Reads the autoload lists (top level only), runs the configuration file and
// shows its menu unless batch is set. A nested call frees the menu after.
void vorn_normal_execute(const char *config, int nested, int batch) {
  if (!nested) {
    normal_read_prefix_lists(vorn_env_get("prefix"));
    normal_prefix_hook_init();
  }
  if (!config)
    return;

  vorn_menu_t menu = read_config_file(config);
  if (!menu) {
    // The file could not be read ("normal /typo.cfg"): the error stays for
    // the caller, or the command line, to show.
    return;
  }
  vorn_errno = VORN_ERR_NONE;
  if (!batch && menu->size) {
    (void)vorn_show_menu(menu, nested, 0);  // prints its own errors
    if (nested)
      vorn_normal_free_menu(menu);
  }
}

// Parses one line (continuations from getline) and runs it; the error code
// it left.
vorn_err_t vorn_normal_parse_line(char *line, vorn_script_line_source getline,
                                  void *getline_data) {
  struct vorn_script *script = vorn_script_parse(line, getline, getline_data);
  if (script) {
    (void)vorn_script_execute(script);  // the status is in "?", the error pending
    vorn_script_free(script);
  }
  return vorn_errno;
}

// The interactive command line, until normal mode is left (or, nested,
// until Escape). force_auth repeats the superuser check until it passes.
void vorn_cmdline_run(int nested, int force_auth) {
  // A pending error (a configuration file that could not be read) is kept
  // through the login and shown below the banner, which clears the screen.
  vorn_error_push();
  vorn_err_t err;
  do {
    err = vorn_auth_check_authentication(nullptr);
  } while (err != VORN_ERR_NONE && force_auth);
  if (err != VORN_ERR_NONE) {
    vorn_print_error();
    vorn_errno = VORN_ERR_NONE;
    return;
  }

  if (!vorn_env_get("debug"))
    print_banner(nested);
  (void)vorn_error_pop();  // 0 when nothing was pending

  while (!vorn_normal_exit_level) {
    vorn_print_error();
    vorn_errno = VORN_ERR_NONE;
    char *line = nullptr;
    (void)read_line_real(&line, 0, nested);  // no line: Escape, or out of memory
    if (!line)
      break;
    (void)vorn_normal_parse_line(line, read_line_cont, nullptr);  // printed before the next prompt
    vorn_free(line);
  }
}

// One line of a file without its line end; carriage returns are dropped.
// Null at the end of the file (when nothing is left) or when memory runs out.
char *vorn_file_getline(vorn_file_t file) {
  vorn_size_t cap = GETLINE_INITIAL, pos = 0;
  char *buf = (char *)vorn_malloc(cap);
  if (!buf)
    return nullptr;
  bool newline = false;
  for (;;) {
    char c;
    if (vorn_file_read(file, &c, 1) != 1)
      break;
    if (c == '\r')
      continue;
    if (c == '\n') {
      newline = true;
      break;
    }
    if (pos + 1 >= cap) {
      vorn_size_t ncap;
      char *nbuf = vorn::mul_ok(cap, (vorn_size_t)2, &ncap) ? (char *)vorn_realloc(buf, ncap)
                                                            : nullptr;
      if (!nbuf) {
        if (vorn_errno == VORN_ERR_NONE)
          vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
        vorn_free(buf);
        return nullptr;
      }
      buf = nbuf;
      cap = ncap;
    }
    buf[pos++] = c;
  }
  buf[pos] = '\0';
  if (pos == 0 && !newline) {
    vorn_free(buf);
    return nullptr;
  }
  return buf;
}

// Clears every terminal; a dumb terminal, or any while "debug" is set (so
// that debug output stays on screen), gets a newline instead.
void vorn_cls(void) {
  vorn_term_output_t term;
  FOR_ACTIVE_TERM_OUTPUTS(term)
  vorn_normal_init_page(term);
}

// Clears one terminal as vorn_cls does.
void vorn_normal_init_page(vorn_term_output_t term) {
  if ((term->flags & VORN_TERM_DUMB) || vorn_env_get("debug") || !term->cls) {
    vorn_putcode('\n', term);
    if (term->refresh)
      term->refresh(term);
    return;
  }
  term->cls(term);
}

// Parses "FG/BG" colour names into a colour byte (foreground + 16 x
// background). A bad value gives a warning and a pause, and leaves *color.
vorn_err_t vorn_parse_color_name_pair(uint8_t *color, const char *name) {
  if (!name)
    return VORN_ERR_NONE;
  vorn::heap_ptr<char> fg(vorn_strdup(name));
  if (!fg) {
    vorn_wait_after_message();
    return vorn_errno;
  }
  char *bg = vorn_strchr(fg.get(), '/');
  if (!bg) {
    vorn_printf_("Warning: syntax error (missing slash) in `%s'\n", fg.get());
    vorn_wait_after_message();
    return VORN_ERR_BAD_ARGUMENT;
  }
  *bg++ = '\0';
  int f = color_index(fg.get());
  if (f < 0) {
    vorn_printf_("Warning: invalid foreground color `%s'\n", fg.get());
    vorn_wait_after_message();
    return VORN_ERR_BAD_ARGUMENT;
  }
  int b = color_index(bg);
  if (b < 0) {
    vorn_printf_("Warning: invalid background color `%s'\n", bg);
    vorn_wait_after_message();
    return VORN_ERR_BAD_ARGUMENT;
  }
  *color = (uint8_t)(f + 16 * b);
  return VORN_ERR_NONE;
}

VORN_MOD_INIT(normal) {
  // Compressed configuration files are read through the gzip filter when
  // it can be had.
  vorn_dl_load("gzfilter");
  vorn_errno = VORN_ERR_NONE;

  vorn_normal_auth_init();
  vorn_context_init();
  vorn_script_init();
  vorn_menu_init();

  saved_xputs = vorn_xputs;
  vorn_xputs = vorn_xputs_normal;
  // Normal mode owns the kernel's output from now on: never unloaded.
  if (mod)
    vorn_dl_ref(mod);

  cmd_clear = vorn_register_command("clear", cmd_clear_func, nullptr, N_("Clear the screen."));
  init_step(vorn_set_history(HISTORY_SIZE));

  init_step(vorn_register_variable_hook("pager", nullptr, write_pager));
  init_step(vorn_env_export("pager"));

  cmd_normal = vorn_register_command("normal", cmd_normal_func, nullptr, N_("Enter normal mode."));
  cmd_normal_exit = vorn_register_command("normal_exit", cmd_normal_exit_func, nullptr,
                                          N_("Exit from normal mode."));

  init_step(vorn_register_variable_hook("color_normal", nullptr, write_color_normal));
  init_step(vorn_register_variable_hook("color_highlight", nullptr, write_color_highlight));
  init_step(vorn_env_export("color_normal"));
  init_step(vorn_env_export("color_highlight"));
  init_step(vorn_env_set("color_normal", "light-gray/black"));
  init_step(vorn_env_set("color_highlight", "black/light-gray"));

  for (const char *var : feature_variables) {
    init_step(vorn_env_set(var, "y"));
    init_step(vorn_env_export(var));
  }

  init_step(vorn_env_set("vorn_cpu", "x86_64"));
  init_step(vorn_env_set("vorn_platform", "efi"));
  init_step(vorn_env_export("vorn_cpu"));
  init_step(vorn_env_export("vorn_platform"));
  vorn_errno = VORN_ERR_NONE;
}

VORN_MOD_FINI(normal) {
  vorn_context_fini();
  vorn_script_fini();
  vorn_menu_fini();
  vorn_normal_auth_fini();

  // The variables exist (their hooks were set), so taking the hooks off
  // cannot fail, nor can dropping the history.
  (void)vorn_register_variable_hook("color_normal", nullptr, nullptr);
  (void)vorn_register_variable_hook("color_highlight", nullptr, nullptr);
  (void)vorn_register_variable_hook("pager", nullptr, nullptr);
  normal_prefix_hook_fini();
  normal_autoload_fini();
  (void)vorn_set_history(0);

  vorn_unregister_command(cmd_clear);
  vorn_unregister_command(cmd_normal);
  vorn_unregister_command(cmd_normal_exit);
  cmd_clear = cmd_normal = cmd_normal_exit = nullptr;

  if (saved_xputs)
    vorn_xputs = saved_xputs;
}
