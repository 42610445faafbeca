// SPDX-License-Identifier: GPL-3.0-or-later
// The configuration language's lexer and parser: the first line of the input
// is the text handed to the parser, every further line is what the line
// source gives when a construct is still open. The script is freed without
// running it (random commands could reboot the machine or loop forever);
// functions the parse defined are removed again.
#include "fuzz/fuzz.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/script.h>

namespace {

struct lines {
  std::vector<std::string> rest;
  size_t next = 0;
};

vorn_err_t get_line(char **line, int, void *data) {
  auto *l = (lines *)data;
  *line = nullptr;
  if (l->next >= l->rest.size())
    return VORN_ERR_NONE;
  *line = vorn_strdup(l->rest[l->next++].c_str());
  return *line ? VORN_ERR_NONE : vorn_errno;
}

// Every node reached once: a broken tree (cycle, dangling link) shows up here
// or under the sanitizers.
void walk_args(const struct vorn_script_arglist *list);
void walk(const struct vorn_script_cmd *cmd, int depth);

void walk_script(const struct vorn_script *s, int depth) {
  if (!s)
    return;
  if (depth > 1000) {
    fprintf(stderr, "script_fuzz: tree deeper than the parser allows\n");
    abort();
  }
  walk(s->cmd, depth + 1);
  for (const struct vorn_script *c = s->children; c; c = c->next_siblings)
    walk_script(c, depth + 1);
}

void walk_args(const struct vorn_script_arglist *list) {
  for (; list; list = list->next)
    for (const struct vorn_script_arg *a = list->arg; a; a = a->next) {
      if (!a->str || (unsigned)a->type > ARGPIECE_BLOCK) {
        fprintf(stderr, "script_fuzz: bad piece\n");
        abort();
      }
      (void)vorn_strlen(a->str);
    }
}

void walk(const struct vorn_script_cmd *cmd, int depth) {
  if (!cmd)
    return;
  if (depth > 1000) {
    fprintf(stderr, "script_fuzz: tree deeper than the parser allows\n");
    abort();
  }
  for (; cmd; cmd = cmd->next) {
    if (cmd->exec == vorn_script_execute_cmdline) {
      walk_args(((const struct vorn_script_cmdline *)cmd)->arglist);
    } else if (cmd->exec == vorn_script_execute_cmdlist) {
      walk(((const struct vorn_script_cmdlist *)cmd)->list, depth + 1);
    } else if (cmd->exec == vorn_script_execute_cmdif) {
      auto *c = (const struct vorn_script_cmdif *)cmd;
      walk(c->exec_to_evaluate, depth + 1);
      walk(c->exec_on_true, depth + 1);
      walk(c->exec_on_false, depth + 1);
    } else if (cmd->exec == vorn_script_execute_cmdfor) {
      auto *c = (const struct vorn_script_cmdfor *)cmd;
      walk_args(c->words);
      walk(c->list, depth + 1);
    } else if (cmd->exec == vorn_script_execute_cmdwhile) {
      auto *c = (const struct vorn_script_cmdwhile *)cmd;
      walk(c->cond, depth + 1);
      walk(c->list, depth + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  return 0;
}

VORN_FUZZ_TARGET(64 << 10) {
  std::string text = vorn_fuzz::text(data, size);
  lines l;
  std::string first;
  size_t nl = text.find('\n');
  first = text.substr(0, nl);
  while (nl != std::string::npos) {
    size_t start = nl + 1;
    nl = text.find('\n', start);
    l.rest.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
  }

  // Line by line, as the command line and configuration files are read, and
  // the whole input as one text, as a menu entry's body is parsed.
  struct vorn_script *script = vorn_script_parse(first.c_str(), get_line, &l);
  walk_script(script, 0);
  vorn_script_free(script);
  script = vorn_script_parse(text.c_str(), nullptr, nullptr);
  walk_script(script, 0);
  vorn_script_free(script);
  while (vorn_script_function_list) {
    struct vorn_script_function *f = vorn_script_function_list;
    walk_script(f->func, 0);
    vorn_script_function_remove(f->name);
  }
}
