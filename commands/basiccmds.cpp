// SPDX-License-Identifier: GPL-3.0-or-later
// Basic commands that need nothing beyond the kernel: cat, help, dump, rmmod,
// lsmod and exit.

#include <vorn/command.h>
#include <vorn/dl.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/kernel.h>
#include <vorn/misc.h>
#include <vorn/module.h>
#include <vorn/cxx/storage.h>
#include <vorn/term.h>

namespace {

// Converts TEXT with the pending error saved. A text without digits gets a
// message of its own, as the conversion sets only the code.
vorn_err_t to_number(const char *text, int base, unsigned long long *out) {
  vorn_err_t err;
  {
    vorn::error_guard guard;
    *out = vorn_strtoull(text, nullptr, base);
    err = vorn_errno;
  }
  if (err == VORN_ERR_BAD_NUMBER)
    return vorn_error(VORN_ERR_BAD_NUMBER, N_("unrecognized number"));
  if (err == VORN_ERR_OUT_OF_RANGE)
    return vorn_error(VORN_ERR_OUT_OF_RANGE, N_("overflow is detected"));
  return err;
}

void show_raw_byte(unsigned char c) {
  vorn_setcolorstate(VORN_TERM_COLOR_HIGHLIGHT);
  vorn_printf("<%x>", (unsigned)c);
  vorn_setcolorstate(VORN_TERM_COLOR_NORMAL);
}

void print_text(char *text, vorn_size_t *n) {
  if (*n == 0)
    return;
  text[*n] = '\0';
  vorn_printf("%s", text);
  *n = 0;
}

vorn_err_t cmd_cat(vorn_command_t, int argc, char **argv) {
  if (argc < 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("filename expected"));

  vorn::unique_file file(vorn_file_open(argv[0], VORN_FILE_TYPE_CAT));
  if (!file)
    return vorn_errno;

  char buf[512];
  // Runs of plain text are printed together; the buffer never holds a NUL.
  char text[sizeof(buf) + 1];
  vorn_ssize_t size;
  while ((size = vorn_file_read(file.get(), buf, sizeof(buf))) > 0) {
    vorn_size_t n = 0;
    for (vorn_ssize_t i = 0; i < size; i++) {
      unsigned char c = (unsigned char)buf[i];
      if ((vorn_isprint(c) || vorn_isspace(c)) && c != '\r') {
        text[n++] = (char)c;
        continue;
      }
      print_text(text, &n);
      show_raw_byte(c);
    }
    print_text(text, &n);
  }
  vorn_printf("\n");
  vorn_refresh();
  return size < 0 ? vorn_errno : VORN_ERR_NONE;
}

vorn_err_t cmd_help(vorn_command_t, int, char **) {
  vorn_command_t cmd;
  FOR_COMMANDS(cmd) {
    vorn_printf("%s (%d%c)\t%s\n", cmd->name, cmd->prio & VORN_COMMAND_PRIO_MASK,
                (cmd->prio & VORN_COMMAND_FLAG_ACTIVE) ? '+' : '-', _(cmd->description));
  }
  return VORN_ERR_NONE;
}

// Shows memory at an address the user names: reading arbitrary memory is
// what this command is for.
vorn_err_t cmd_dump(vorn_command_t, int argc, char **argv) {
  if (argc == 0)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("no address specified"));

  unsigned long long addr, size = 4;
  VORN_TRY(to_number(argv[0], 0, &addr));
  if (argc > 1)
    VORN_TRY(to_number(argv[1], 0, &size));

  for (unsigned long long i = 0; i < size; i++) {
    unsigned char b = *(volatile unsigned char *)(uintptr_t)(addr + i);
    vorn_printf("%x%x ", (unsigned)(b >> 4), (unsigned)(b & 0xf));
  }
  return VORN_ERR_NONE;
}

// This module's own record: rmmod runs from its code.
vorn_dl_t self;

// Whether code of MOD is running below this command: a return address on the
// chain of saved frame pointers lies in the module's block (the normal mode
// whose command line typed the rmmod, say). Unloading it would free the code
// those calls return into. The walk stops where the chain looks damaged, as
// a backtrace does.
__attribute__((noinline)) bool running(vorn_dl_t mod) {
  if (!mod->base || !mod->size)
    return false;
  vorn_addr_t lo = (vorn_addr_t)mod->base, hi = lo + mod->size;
  void **fp = (void **)__builtin_frame_address(0);
  for (int depth = 0; fp && depth < 4096; depth++) {
    vorn_addr_t ret = (vorn_addr_t)fp[1];
    if (ret >= lo && ret < hi)
      return true;
    void **next = (void **)fp[0];
    if (!next || (vorn_addr_t)next <= (vorn_addr_t)fp ||
        (vorn_addr_t)next - (vorn_addr_t)fp > 0xc8000)
      break;
    fp = next;
  }
  return false;
}

// Refuses the removal of MOD while loaded modules depend on it, naming them:
// their records and code point into it.
vorn_err_t check_no_dependants(vorn_dl_t mod) {
  vorn_size_t len = 0;
  vorn_dl_t m;
  FOR_DL_MODULES(m) {
    if (m != mod && vorn_dl_depends_on(m, mod))
      len += vorn_strlen(m->name) + 2;
  }
  if (len == 0)
    return VORN_ERR_NONE;
  vorn::heap_ptr<char> names((char *)vorn_malloc(len + 1));
  if (!names)
    return vorn_errno;
  char *p = names.get();
  FOR_DL_MODULES(m) {
    if (m == mod || !vorn_dl_depends_on(m, mod))
      continue;
    if (p != names.get()) {
      *p++ = ',';
      *p++ = ' ';
    }
    vorn_size_t n = vorn_strlen(m->name);
    vorn_memmove(p, m->name, n);
    p += n;
  }
  *p = '\0';
  return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("module `%s' is in use by %s"), mod->name,
                    names.get());
}

vorn_err_t cmd_rmmod(vorn_command_t, int argc, char **argv) {
  if (argc == 0)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("no module specified"));

  vorn_dl_t mod = vorn_dl_get(argv[0]);
  if (!mod)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("no such module"));
  if (mod->persistent)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("cannot unload persistent module"));
  // Unloading this module would free the code that this command returns into.
  if (mod == self)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("module `%s' cannot remove itself"), mod->name);
  if (running(mod))
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("module `%s' is running"), mod->name);
  VORN_TRY(check_no_dependants(mod));

  if (vorn_dl_unref(mod) <= 0)
    vorn_dl_unload(mod);
  return VORN_ERR_NONE;
}

vorn_err_t cmd_lsmod(vorn_command_t, int, char **) {
  vorn_printf_(N_("Name\tRef Count\tDependencies\n"));
  vorn_dl_t mod;
  FOR_DL_MODULES(mod) {
    vorn_printf("%s\t%d\t\t", mod->name, mod->ref_count);
    for (vorn_dl_dep_t dep = mod->dep; dep; dep = dep->next) {
      if (dep != mod->dep)
        vorn_printf(",");
      vorn_printf("%s", dep->mod->name);
    }
    vorn_printf("\n");
  }
  return VORN_ERR_NONE;
}

vorn_err_t cmd_exit(vorn_command_t, int argc, char **argv) {
  if (argc > 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("one argument expected"));

  int retval = -1;
  if (argc == 1) {
    unsigned long long n;
    vorn_err_t err = to_number(argv[0], 10, &n);
    // An overflowing value (all ones) exits with -1 like no value at all;
    // only a word without digits is refused.
    if (err == VORN_ERR_BAD_NUMBER)
      return err;
    vorn_errno = VORN_ERR_NONE;
    // The firmware sees only zero or non-zero: never let a large value
    // wrap round to a success status.
    if (n == 0)
      retval = 0;
    else if (n <= 0x7fffffffULL)
      retval = (int)n;
  }
  vorn_exit(retval);
}

vorn_command_t cmds[6];

}  // namespace

VORN_MOD_INIT(basiccmds) {
  self = mod;
  cmds[0] = vorn_register_command("cat", cmd_cat, N_("FILE"), N_("Show the contents of a file."));
  cmds[1] = vorn_register_command("help", cmd_help, nullptr, N_("Show this message."));
  cmds[2] = vorn_register_command("dump", cmd_dump, N_("ADDR [SIZE]"), N_("Show memory contents."));
  cmds[3] = vorn_register_command("rmmod", cmd_rmmod, N_("MODULE"), N_("Remove a module."));
  cmds[4] = vorn_register_command("lsmod", cmd_lsmod, nullptr, N_("Show loaded modules."));
  cmds[5] = vorn_register_command("exit", cmd_exit, nullptr, N_("Exit from VORN."));
}

VORN_MOD_FINI(basiccmds) {
  for (auto &c : cmds) {
    if (c)
      vorn_unregister_command(c);
    c = nullptr;
  }
  self = nullptr;
}
