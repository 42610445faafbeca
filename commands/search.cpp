// SPDX-License-Identifier: GPL-3.0-or-later
// The `search` command ("search"): finds a device by filesystem UUID, label or
// a file on it through the findby modules, and stores the first match in a
// variable (root by default) or prints every match.
#include <vorn/command.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/mod/optcmd.h>
#include <vorn/mod/search.h>

namespace {

const char HINT_HELP[] =
    N_("First try the device HINT. If HINT ends in comma, also try subpartitions");

const struct vorn_arg_option options[] = {
    {"file", 'f', 0, N_("Search devices by a file."), nullptr, ARG_TYPE_NONE},
    {"label", 'l', 0, N_("Search devices by a filesystem label."), nullptr, ARG_TYPE_NONE},
    {"fs-uuid", 'u', 0, N_("Search devices by a filesystem UUID."), nullptr, ARG_TYPE_NONE},
    {"set", 's', VORN_ARG_OPTION_OPTIONAL, N_("Set a variable to the first device found."),
     N_("VARNAME"), ARG_TYPE_STRING},
    {"no-floppy", 'n', 0, N_("Do not probe any floppy drive."), nullptr, ARG_TYPE_NONE},
    {"hint", 'h', VORN_ARG_OPTION_REPEATABLE, HINT_HELP, N_("HINT"), ARG_TYPE_STRING},
    {"hint-ieee1275", 0, VORN_ARG_OPTION_REPEATABLE,
     N_("First try the device HINT if currently running on IEEE1275. If HINT ends in comma, "
        "also try subpartitions"),
     N_("HINT"), ARG_TYPE_STRING},
    {"hint-bios", 0, VORN_ARG_OPTION_REPEATABLE,
     N_("First try the device HINT if currently running on BIOS. If HINT ends in comma, also "
        "try subpartitions"),
     N_("HINT"), ARG_TYPE_STRING},
    {"hint-baremetal", 0, VORN_ARG_OPTION_REPEATABLE,
     N_("First try the device HINT if direct hardware access is supported. If HINT ends in "
        "comma, also try subpartitions"),
     N_("HINT"), ARG_TYPE_STRING},
    {"hint-efi", 0, VORN_ARG_OPTION_REPEATABLE,
     N_("First try the device HINT if currently running on EFI. If HINT ends in comma, also "
        "try subpartitions"),
     N_("HINT"), ARG_TYPE_STRING},
    {"hint-arc", 0, VORN_ARG_OPTION_REPEATABLE,
     N_("First try the device HINT if currently running on ARC. If HINT ends in comma, also "
        "try subpartitions"),
     N_("HINT"), ARG_TYPE_STRING},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

enum {
  OPT_FILE,
  OPT_LABEL,
  OPT_FS_UUID,
  OPT_SET,
  OPT_NO_FLOPPY,
  OPT_HINT,
  OPT_HINT_IEEE1275,
  OPT_HINT_BIOS,
  OPT_HINT_BAREMETAL,
  OPT_HINT_EFI,
  OPT_HINT_ARC,
};

// The hints that apply on this platform, in the order they are tried.
const int hint_options[] = {OPT_HINT, OPT_HINT_EFI, OPT_HINT_BAREMETAL};

vorn_err_t cmd_search(vorn_optcmd_context_t ctxt, int argc, char **argv) {
  vorn_arg_list *state = ctxt->state;

  int nhints = 0;
  for (int opt : hint_options)
    nhints += state[opt].set;
  const char **hints = nullptr;
  if (nhints > 0) {
    hints = (const char **)vorn_zalloc(sizeof(*hints) * (vorn_size_t)nhints);
    if (!hints)
      return vorn_errno;
    int j = 0;
    for (int opt : hint_options)
      for (int i = 0; i < state[opt].set; i++)
        hints[j++] = state[opt].args[i];
  }

  // Options of platforms this build does not know reach us as plain words.
  int i = 0;
  while (i < argc && vorn_strncmp(argv[i], "--hint-", 7) == 0)
    i++;

  const char *var = nullptr;
  const char *key = nullptr;
  if (state[OPT_SET].set)
    var = state[OPT_SET].arg ? state[OPT_SET].arg : "root";
  if (i < argc) {
    key = argv[i];
  } else if (state[OPT_SET].set && state[OPT_SET].arg) {
    // "search -u --set UUID": the value taken by --set is the key.
    key = state[OPT_SET].arg;
    var = "root";
  } else {
    vorn_free(hints);
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("one argument expected"));
  }

  int no_floppy = state[OPT_NO_FLOPPY].set != 0;
  vorn_err_t err;
  if (state[OPT_LABEL].set)
    err = vorn_findbylabel(key, var, no_floppy, hints, nhints);
  else if (state[OPT_FS_UUID].set)
    err = vorn_findbyuuid(key, var, no_floppy, hints, nhints);
  else if (state[OPT_FILE].set)
    err = vorn_findbyfile(key, var, no_floppy, hints, nhints);
  else
    err = vorn_error(VORN_ERR_INVALID_COMMAND, N_("unspecified search type"));
  vorn_free(hints);
  return err;
}

vorn_optcmd_t cmd;

}  // namespace

VORN_MOD_INIT(search) {
  // Options of other platforms' builds stay plain words instead of errors.
  cmd = vorn_register_optcmd(
      "search", cmd_search, VORN_COMMAND_ACCEPT_DASH,
      N_("[-f|-l|-u|-s|-n] [--hint HINT [--hint HINT] ...] NAME"),
      N_("Search devices by file, filesystem label or filesystem UUID. If --set is specified, "
         "the first device found is set to a variable. If no variable name is specified, "
         "`root' is used."),
      options);
}

VORN_MOD_FINI(search) {
  if (cmd)
    vorn_unregister_optcmd(cmd);
  cmd = nullptr;
}
