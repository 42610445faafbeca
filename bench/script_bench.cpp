// SPDX-License-Identifier: GPL-3.0-or-later
// The configuration language: parse and run time of a generated configuration
// of menu-entry blocks, of a for loop and a while loop of 100,000 iterations,
// and the kernel heap they take (held by the parsed script, and the peak while
// running); and normal mode reading configurations of 10,000 and 20,000
// distinct variables or menu entries into a fresh context (twice the lines
// should take twice the time). Figures only; nothing is asserted.

#include <benchmark/benchmark.h>

#include <string>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/command.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/menu.h>
#include <vorn/mod/optcmd.h>
#include <vorn/mod/script.h>
#include <vorn/term.h>

namespace {

using vorn_test::heap_in_use;

// Highest heap figure seen since a benchmark last set this to its base. Only sample() raises it,
// so a peak between two stub command calls goes unseen.
size_t peak;
long entries_seen;
long countdown_left;

void sample() {
  size_t now = heap_in_use();
  if (now > peak)
    peak = now;
}

// Stand-ins for the commands a generated configuration calls.
vorn_err_t entry_cmd(vorn_optcmd_context_t, int, char **) {
  entries_seen++;
  sample();
  return VORN_ERR_NONE;
}
vorn_err_t nop_cmd(vorn_command_t, int, char **) { return VORN_ERR_NONE; }
vorn_err_t countdown_cmd(vorn_command_t, int, char **) {
  // Samples when the counter is a multiple of 1024, not on every call: from 100000 that is at
  // 99328, 98304 and so on down to 0, 98 samples.
  if ((countdown_left & 1023) == 0)
    sample();
  // The decrement happens after the test: from 100000, that many calls succeed and the next one
  // sees 0, fails and ends the loop, leaving -1. The counter must therefore be set again before
  // each run.
  return countdown_left-- > 0 ? VORN_ERR_NONE : VORN_ERR_TEST_FAILURE;
}
void discard_output(const char *) {}

// menu_config gives --class twice in every block, so that option has to be repeatable. The
// all-null entry ends the table.
const struct vorn_arg_option entry_options[] = {
    {"class", 1, VORN_ARG_OPTION_REPEATABLE, "Class.", "STRING", ARG_TYPE_STRING},
    {"id", 2, 0, "Id.", "STRING", ARG_TYPE_STRING},
    {nullptr, 0, 0, nullptr, nullptr, ARG_TYPE_NONE},
};

// The stand-in menuentry of the executor benchmarks; normal mode's own
// command is used while it is unregistered.
vorn_optcmd_t standin_entry;

void use_standin_entry(bool on) {
  if (on && !standin_entry)
    standin_entry = vorn_register_optcmd("menuentry", entry_cmd,
                                         VORN_COMMAND_FLAG_BLOCKS | VORN_COMMAND_ACCEPT_DASH,
                                         "BLOCK", "Entry.", entry_options);
  if (!on && standin_entry) {
    vorn_unregister_optcmd(standin_entry);
    standin_entry = nullptr;
  }
}

void setup(bool standin = true) {
  static bool done;
  if (!done) {
    done = true;
    vorn_test::machine_options opt;
    opt.init_all_modules = false;
    vorn_test::boot(opt);
    vorn_test::init_module("optcmd");
    vorn_test::init_module("test");
    vorn_test::init_module("normal");
    vorn_script_init();
    vorn_register_command("linux", nop_cmd, "", "");
    vorn_register_command("initrd", nop_cmd, "", "");
    vorn_register_command("countdown", countdown_cmd, "", "");
    vorn_xputs = discard_output;
    // No keyboard: the loops' interrupt polls find no key (the simulated
    // console would end the process once its typed input is used up).
    vorn_term_inputs = nullptr;
  }
  use_standin_entry(standin);
}

std::string menu_config(long n) {
  std::string cfg = "set timeout=5\nset default=0\n";
  for (long i = 0; i < n; i++) {
    std::string k = std::to_string(i);
    cfg += "menuentry 'Linux " + k + "' --class gnu-linux --class os --id 'linux-" + k +
           "' {\n\tinsmod gzio\n\tif [ x$feature_x = xy ]; then insmod xzio; fi\n"
           "\techo 'Loading Linux " + k + " ...'\n\tlinux /boot/vmlinuz-" + k +
           " root=UUID=0c5c-7b1f ro quiet\n\tinitrd /boot/initrd.img-" + k + "\n}\n";
  }
  return cfg;
}

void BM_ParseMenuConfig(benchmark::State &state) {
  setup();
  std::string cfg = menu_config(state.range(0));
  size_t held = 0;
  for (auto _ : state) {
    size_t before = heap_in_use();
    struct vorn_script *s = vorn_script_parse(cfg.c_str(), nullptr, nullptr);
    // Taken before the free, so it counts what the parsed script still holds. Each iteration
    // overwrites it, and the last one is reported.
    held = heap_in_use() - before;
    vorn_script_free(s);
  }
  state.counters["script_bytes"] = (double)held;
  state.counters["source_bytes"] = (double)cfg.size();
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)cfg.size());
}
BENCHMARK(BM_ParseMenuConfig)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// Each iteration parses the source as well as running it. The block bodies are parsed but not run,
// since entry_cmd ignores its arguments.
void BM_RunMenuConfig(benchmark::State &state) {
  setup();
  std::string cfg = menu_config(state.range(0));
  size_t base = heap_in_use();
  // Starting from base keeps the unsigned difference reported below from wrapping, even if no
  // sample exceeds it.
  peak = base;
  for (auto _ : state) {
    // Reset per iteration so that the counter reports the entries of one run, not the sum over
    // all.
    entries_seen = 0;
    vorn_script_execute_sourcecode(cfg.c_str());
  }
  state.counters["entries"] = (double)entries_seen;
  state.counters["peak_heap_bytes"] = (double)(peak - base);
}
BENCHMARK(BM_RunMenuConfig)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_ForLoop(benchmark::State &state) {
  setup();
  std::string words;
  for (long i = 0; i < state.range(0); i++)
    words += " w" + std::to_string(i);
  // With three words the text is "for i in w0 w1 w2; do x=$i; done".
  std::string text = "for i in" + words + "; do x=$i; done";
  for (auto _ : state) {
    struct vorn_script *s = vorn_script_parse(text.c_str(), nullptr, nullptr);
    vorn_script_execute(s);
    vorn_script_free(s);
  }
  state.SetItemsProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_ForLoop)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_WhileLoop(benchmark::State &state) {
  setup();
  // Parsed once, outside the timed loop and before base is read, so neither time nor peak includes
  // parsing. As x is 1, the break is never reached and countdown alone ends the loop.
  struct vorn_script *s =
      vorn_script_parse("while countdown; do x=1; if [ $x = 2 ]; then break; fi; done", nullptr,
                        nullptr);
  size_t base = heap_in_use();
  peak = base;
  for (auto _ : state) {
    countdown_left = state.range(0);
    vorn_script_execute(s);
  }
  vorn_script_free(s);
  state.counters["peak_heap_bytes"] = (double)(peak - base);
  state.SetItemsProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_WhileLoop)->Arg(100000)->Unit(benchmark::kMillisecond);

// Runs cfg in a context of its own with an empty menu, as normal mode reads
// a configuration file into a submenu; the context and all it made are
// discarded afterwards (inside the timing: freeing must be linear too).
void run_in_fresh_context(benchmark::State &state, const std::string &cfg) {
  int entries = 0;
  for (auto _ : state) {
    if (vorn_env_context_open() != VORN_ERR_NONE) {
      state.SkipWithError("cannot open a context");
      return;
    }
    vorn_menu_t menu = (vorn_menu_t)vorn_zalloc(sizeof(*menu));
    vorn_env_set_menu(menu);
    (void)vorn_script_execute_sourcecode(cfg.c_str());  // the status of the last line
    entries = menu ? menu->size : 0;
    if (vorn_env_context_close() != VORN_ERR_NONE) {
      state.SkipWithError("cannot close the context");
      return;
    }
  }
  state.counters["menu_entries"] = entries;
  state.SetItemsProcessed((int64_t)state.iterations() * state.range(0));
}

// N distinct set lines.
void BM_ReadConfigVariables(benchmark::State &state) {
  setup(false);
  std::string cfg;
  for (long i = 0; i < state.range(0); i++)
    cfg += "set var_" + std::to_string(i) + "=value-" + std::to_string(i) + "\n";
  run_in_fresh_context(state, cfg);
}
BENCHMARK(BM_ReadConfigVariables)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

// N entries through normal mode's menuentry.
void BM_ReadConfigMenuEntries(benchmark::State &state) {
  setup(false);
  std::string cfg;
  for (long i = 0; i < state.range(0); i++) {
    std::string k = std::to_string(i);
    cfg += "menuentry 'Linux " + k + "' --class gnu-linux --id 'linux-" + k +
           "' {\n\tlinux /boot/vmlinuz-" + k + " ro quiet\n\tinitrd /boot/initrd.img-" + k +
           "\n}\n";
  }
  run_in_fresh_context(state, cfg);
}
BENCHMARK(BM_ReadConfigMenuEntries)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
