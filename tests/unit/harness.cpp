// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated machine of the unit tests: the simulated firmware with the test's
// disk images, a console that types the given keys and keeps what is written,
// and the kernel brought up as start-up brings it up.
#include "unit/harness.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "simfw.h"

#include <vorn/dl.h>
#include <vorn/efi/efi.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

#include "kern/kern.h"

namespace vorn_test {

namespace {

simfw *g_fw;

const static_module *find_static(const char *name) {
  for (const static_module *m = static_modules; m->name; m++)
    if (vorn_strcmp(m->name, name) == 0)
      return m;
  return nullptr;
}

[[noreturn]] void fail(const std::string &message) {
  fprintf(stderr, "vorn_test: %s\n", message.c_str());
  abort();
}

}  // namespace

void boot(const machine_options &options) {
  if (g_fw)
    return;
  simfw_options opt;
  for (const std::string &d : options.disks)
    opt.disks.push_back({d, false, false, 0});
  for (const std::string &c : options.cdroms)
    opt.disks.push_back({c, true, true, 0});
  opt.vars_file = options.vars_file;
  opt.use_input_text = true;
  opt.input_text = options.input;
  opt.capture_output = true;
  std::string error;
  g_fw = simfw_create(opt, &error);
  if (!g_fw)
    fail("cannot start the simulated firmware: " + error);
  vorn_efi_system_table = simfw_system_table(g_fw);
  vorn_efi_image_handle = simfw_image_handle(g_fw);
  vorn_machine_init();
  vorn_register_exported_symbols();
  vorn_register_core_commands();
  if (options.init_all_modules)
    for (const static_module *m = static_modules; m->name; m++)
      init_module(m->name);
}

std::string take_output() { return g_fw ? simfw_take_output(g_fw) : std::string(); }

vorn_err_t run(const char *line) {
  boot();
  // Each line starts without an error, as after the rescue shell's prompt.
  vorn_errno = VORN_ERR_NONE;
  char *copy = vorn_strdup(line);
  if (!copy)
    return vorn_errno;
  vorn_err_t err = vorn_rescue_parse_line(copy, nullptr, nullptr);
  vorn_free(copy);
  return err;
}

// As the module loader does for an embedded module: dependencies first, each
// referenced once more by its dependant; the record is listed after init.
void init_module(const char *name) {
  boot();
  if (vorn_dl_get(name))
    return;
  const static_module *m = find_static(name);
  if (!m)
    fail(std::string("no module `") + name + "' is linked into the unit tests");
  const size_t max_deps = sizeof m->deps / sizeof m->deps[0];
  for (size_t k = 0; k < max_deps && m->deps[k]; k++)
    init_module(m->deps[k]);
  vorn_dl_t mod = (vorn_dl_t)vorn_zalloc(sizeof *mod);
  if (!mod || !(mod->name = vorn_strdup(name)))
    fail("out of memory");
  mod->ref_count = 1;
  mod->init = m->init;
  mod->fini = m->fini;
  for (size_t k = 0; k < max_deps && m->deps[k]; k++) {
    vorn_dl_t d = vorn_dl_get(m->deps[k]);
    vorn_dl_dep_t rec = (vorn_dl_dep_t)vorn_malloc(sizeof *rec);
    if (!d || !rec)
      fail(std::string("cannot record dependency `") + m->deps[k] + "' of `" + name + "'");
    vorn_dl_ref(d);
    rec->mod = d;
    rec->next = mod->dep;
    mod->dep = rec;
  }
  if (mod->init)
    mod->init(mod);
  mod->next = vorn_dl_head;
  vorn_dl_head = mod;
}

}  // namespace vorn_test
