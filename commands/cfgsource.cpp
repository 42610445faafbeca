// SPDX-License-Identifier: GPL-3.0-or-later
// Other configuration files ("cfgsource"): cfgsource runs a file as a menu level
// of its own, source and . run it in the current context, and the
// extract_entries_ forms take only its menu entries. All five names share one
// function, which tells them apart by the name.
#include <vorn/command.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mod/menu.h>
#include <vorn/mod/normal_driver.h>
#include <vorn/module.h>

namespace {

constexpr char extract_prefix[] = "extract_entries_";
constexpr vorn_size_t extract_prefix_len = sizeof(extract_prefix) - 1;

vorn_err_t cmd_cfgsource(vorn_command_t cmd, int argc, char **argv) {
  if (argc != 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("filename expected"));
  const char *name = cmd->name;
  bool extract = vorn_strncmp(name, extract_prefix, extract_prefix_len) == 0;
  if (extract)
    name += extract_prefix_len;
  // source and . run the file inline: its variables and entries stay here.
  bool inline_form = vorn_strcmp(name, "cfgsource") != 0;

  if (extract) {
    VORN_TRY(vorn_env_extractor_open(inline_form));
    vorn_normal_execute(argv[0], 1, inline_form);
    return vorn_env_extractor_close(inline_form);
  }
  if (inline_form) {
    vorn_normal_execute(argv[0], 1, 1);
    return VORN_ERR_NONE;
  }
  vorn_cls();
  VORN_TRY(vorn_env_context_open());
  vorn_normal_execute(argv[0], 1, 0);
  return vorn_env_context_close();
}

vorn_command_t cmds[5];

}  // namespace

VORN_MOD_INIT(cfgsource) {
  cmds[0] = vorn_register_command("cfgsource", cmd_cfgsource, N_("FILE"),
                                  N_("Load another config file."));
  cmds[1] = vorn_register_command("source", cmd_cfgsource, N_("FILE"),
                                  N_("Load another config file without changing context."));
  cmds[2] = vorn_register_command(".", cmd_cfgsource, N_("FILE"),
                                  N_("Load another config file without changing context."));
  cmds[3] = vorn_register_command("extract_entries_cfgsource", cmd_cfgsource, N_("FILE"),
                                  N_("Load another config file but take only menu entries."));
  cmds[4] = vorn_register_command(
      "extract_entries_source", cmd_cfgsource, N_("FILE"),
      N_("Load another config file without changing context but take only menu entries."));
}

VORN_MOD_FINI(cfgsource) {
  for (vorn_command_t c : cmds)
    vorn_unregister_command(c);
}
