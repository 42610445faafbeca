// SPDX-License-Identifier: GPL-3.0-or-later
// The parser of the configuration language: a recursive-descent parser over
// the lexer's tokens that builds the syntax tree. Every node of a parse lives
// in one allocation chain, freed as a whole with the script. Blocks become
// child scripts with their source text; function definitions are registered
// as soon as they are parsed.

#include <vorn/cxx/cpp.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

#include "script/internal.h"

namespace {

// Nodes hold pointers and 32-bit fields; links start pointer-aligned.
constexpr vorn_size_t MEM_ALIGN = 8;
constexpr vorn_size_t MEM_FIRST_LINK = 512;
constexpr vorn_size_t MEM_MAX_LINK = 64 << 10;
static_assert(sizeof(struct vorn_script_mem) % MEM_ALIGN == 0, "nodes need pointer alignment");

bool is_keyword(int t) { return t >= TK_CASE && t <= TK_FUNCTION; }
bool is_argument(int t) { return t == TK_NAME || t == TK_WORD || is_keyword(t); }
bool starts_command(int t) {
  return t == TK_NAME || t == TK_WORD || t == TK_IF || t == TK_FOR || t == TK_WHILE ||
         t == TK_UNTIL;
}
bool is_delim(int t) { return t == TK_SEMI || t == TK_NEWLINE; }

// Frees a sibling chain of scripts (those collected before a parse failed).
void free_scripts(struct vorn_script *s) {
  while (s) {
    struct vorn_script *next = s->next_siblings;
    vorn_script_free(s);
    s = next;
  }
}

class parser {
 public:
  explicit parser(struct vorn_script_parse_state *st) : st_(st) {}

  bool program() {
    st_->err = 0;
    struct vorn_script_cmd *list = nullptr;
    for (;;) {
      skip_newlines();
      int t = peek();
      if (t == TK_EOF)
        break;
      if (t == TK_FUNCTION) {
        if (!function_def())
          return false;
      } else {
        struct vorn_script_cmd *cmd;
        if (!command(&cmd))
          return false;
        list = vorn_script_append_cmd(st_, list, cmd);
      }
      if (!is_delim(peek()))
        return syntax_error();
      take();
    }
    st_->parsed = list;
    st_->err = 0;
    return true;
  }

 private:
  struct vorn_script_parse_state *st_;
  int tok_ = 0;
  struct vorn_script_arg *val_ = nullptr;
  bool have_ = false;
  bool failed_ = false;
  int depth_ = 0;
  struct vorn_script *scripts_tail_ = nullptr;  // last of st_->scripts

  int peek() {
    if (!have_) {
      tok_ = vorn_script_yylex(&val_, st_);
      have_ = true;
    }
    return tok_;
  }
  struct vorn_script_arg *take() {
    peek();
    have_ = false;
    return val_;
  }
  bool expect(int t) {
    if (peek() != t)
      return syntax_error();
    take();
    return true;
  }
  void skip_newlines() {
    while (peek() == TK_NEWLINE)
      take();
  }
  // One delimiter followed only by newlines; false when there is none.
  bool delims() {
    if (!is_delim(peek()))
      return false;
    take();
    skip_newlines();
    return true;
  }

  // A syntax error is reported, then the error-recovery rule of the
  // statement list reports "Incorrect command", and the next token (which
  // the lexer refuses once an error is counted) is a syntax error again;
  // then the parse is given up.
  bool syntax_error() {
    if (!failed_) {
      failed_ = true;
      vorn_script_yyerror(st_, N_("syntax error"));
      vorn_script_yyerror(st_, N_("Incorrect command"));
      vorn_script_yyerror(st_, N_("syntax error"));
    }
    return false;
  }

  bool enter() {
    if (++depth_ > VORN_SCRIPT_MAX_NESTING) {
      if (!failed_) {
        failed_ = true;
        vorn_script_yyerror(st_, N_("memory exhausted"));
      }
      return false;
    }
    return true;
  }
  void leave() { depth_--; }

  struct vorn_script_arglist *one_word(struct vorn_script_arg *arg) {
    auto *node =
        (struct vorn_script_arglist *)vorn_script_malloc(st_, sizeof(struct vorn_script_arglist));
    if (!node)
      return nullptr;
    node->arg = arg;
    node->argcount = 1;
    return node;
  }

  // Takes arguments while they come; the first node of *list counts them.
  // tail is the last node so far (or null with an empty list).
  void arguments(struct vorn_script_arglist **list, struct vorn_script_arglist *tail) {
    while (is_argument(peek())) {
      struct vorn_script_arglist *node = one_word(take());
      if (!node)
        continue;
      if (tail) {
        tail->next = node;
        node->argcount = 0;
        (*list)->argcount++;
      } else {
        *list = node;
      }
      tail = node;
    }
  }

  bool command(struct vorn_script_cmd **out) {
    *out = nullptr;
    switch (peek()) {
      case TK_IF:
        return if_command(out);
      case TK_FOR:
        return for_command(out);
      case TK_WHILE:
      case TK_UNTIL:
        return while_command(out);
      case TK_NAME:
      case TK_WORD:
        return simple_command(out);
      default:
        return syntax_error();
    }
  }

  bool simple_command(struct vorn_script_cmd **out) {
    struct vorn_script_arglist *list = one_word(take());
    struct vorn_script_arglist *tail = list;
    arguments(&list, tail);
    if (peek() == TK_LBRACE) {
      struct vorn_script_arg *piece = nullptr;
      if (!block(&piece))
        return false;
      while (tail && tail->next)
        tail = tail->next;
      struct vorn_script_arglist *node = piece ? one_word(piece) : nullptr;
      if (node) {
        if (list) {
          node->argcount = 0;
          tail->next = node;
          list->argcount++;
        } else {
          list = node;
        }
      }
    }
    *out = vorn_script_create_cmdline(st_, list);
    return true;
  }

  // "{" commands [delims] "}": a block argument with its own script and the
  // source text between the braces.
  bool block(struct vorn_script_arg **piece) {
    take();
    if (!enter())
      return false;
    vorn_script_lexer_ref(st_->lexerstate);
    unsigned offset = vorn_script_lexer_record_start(st_);
    struct vorn_script_mem *saved_mem = vorn_script_mem_record(st_);
    struct vorn_script *saved_scripts = st_->scripts;
    struct vorn_script *saved_tail = scripts_tail_;
    st_->scripts = scripts_tail_ = nullptr;

    struct vorn_script_cmd *list = nullptr;
    bool had_delims;
    bool ok = commands(&list, &had_delims) && expect(TK_RBRACE);

    struct vorn_script_mem *mem = vorn_script_mem_record_stop(st_, saved_mem);
    struct vorn_script *children = st_->scripts;
    st_->scripts = saved_scripts;
    scripts_tail_ = saved_tail;
    char *text = vorn_script_lexer_record_stop(st_, offset);
    vorn_script_lexer_deref(st_->lexerstate);
    leave();
    if (!ok) {
      free_scripts(children);
      vorn_script_mem_free(mem);
      return false;
    }

    if (text) {
      char *brace = vorn_strrchr(text, '}');
      if (brace)
        *brace = '\0';
    }
    *piece = vorn_script_arg_add(st_, nullptr, ARGPIECE_BLOCK, text ? text : "");
    struct vorn_script *script = *piece ? vorn_script_create(list, mem) : nullptr;
    if (!script) {
      free_scripts(children);
      vorn_script_mem_free(mem);
      *piece = nullptr;
      return true;
    }
    (*piece)->script = script;
    script->children = children;
    if (scripts_tail_)
      scripts_tail_->next_siblings = script;
    else
      st_->scripts = script;
    scripts_tail_ = script;
    return true;
  }

  // newlines command (delims command)* [delims]; *had_delims tells whether
  // the list ended with delimiters.
  bool commands(struct vorn_script_cmd **out, bool *had_delims) {
    *out = nullptr;
    *had_delims = false;
    skip_newlines();
    struct vorn_script_cmd *cmd;
    if (!command(&cmd))
      return false;
    struct vorn_script_cmd *list = vorn_script_append_cmd(st_, nullptr, cmd);
    for (;;) {
      if (!delims())
        break;
      *had_delims = true;
      if (!starts_command(peek()))
        break;
      if (!command(&cmd))
        return false;
      list = vorn_script_append_cmd(st_, list, cmd);
      *had_delims = false;
    }
    *out = list;
    return true;
  }

  // A list that must end with delimiters, as before "then", "do" or "fi".
  bool delimited_commands(struct vorn_script_cmd **out) {
    bool had;
    if (!commands(out, &had))
      return false;
    return had ? true : syntax_error();
  }

  bool if_command(struct vorn_script_cmd **out) {
    take();
    vorn_script_lexer_ref(st_->lexerstate);
    bool ok = if_clause(out) && expect(TK_FI);
    vorn_script_lexer_deref(st_->lexerstate);
    return ok;
  }

  bool if_clause(struct vorn_script_cmd **out) {
    if (!enter())
      return false;
    struct vorn_script_cmd *cond, *then_part, *else_part = nullptr;
    bool ok = delimited_commands(&cond) && expect(TK_THEN) && delimited_commands(&then_part);
    if (ok) {
      if (peek() == TK_ELSE) {
        take();
        ok = delimited_commands(&else_part);
      } else if (peek() == TK_ELIF) {
        take();
        ok = if_clause(&else_part);
      }
    }
    leave();
    if (ok)
      *out = vorn_script_create_cmdif(st_, cond, then_part, else_part);
    return ok;
  }

  bool for_command(struct vorn_script_cmd **out) {
    take();
    if (peek() != TK_NAME)
      return syntax_error();
    struct vorn_script_arg *name = take();
    if (!enter())
      return false;
    vorn_script_lexer_ref(st_->lexerstate);
    struct vorn_script_arglist *words = nullptr;
    struct vorn_script_cmd *body = nullptr;
    bool ok = expect(TK_IN);
    if (ok) {
      arguments(&words, nullptr);
      ok = (delims() || syntax_error()) && expect(TK_DO) && delimited_commands(&body) &&
           expect(TK_DONE);
    }
    vorn_script_lexer_deref(st_->lexerstate);
    leave();
    if (ok)
      *out = vorn_script_create_cmdfor(st_, name, words, body);
    return ok;
  }

  bool while_command(struct vorn_script_cmd **out) {
    int kind = peek();
    take();
    if (!enter())
      return false;
    vorn_script_lexer_ref(st_->lexerstate);
    struct vorn_script_cmd *cond = nullptr, *body = nullptr;
    bool ok = delimited_commands(&cond) && expect(TK_DO) && delimited_commands(&body) &&
              expect(TK_DONE);
    vorn_script_lexer_deref(st_->lexerstate);
    leave();
    if (ok)
      *out = vorn_script_create_cmdwhile(st_, cond, body, kind == TK_UNTIL);
    return ok;
  }

  // "function" NAME [delims] "{" commands delims "}": registered at once.
  bool function_def() {
    take();
    if (peek() != TK_NAME)
      return syntax_error();
    struct vorn_script_arg *name = take();
    if (!enter())
      return false;
    vorn_script_lexer_ref(st_->lexerstate);
    struct vorn_script_mem *saved_func_mem = st_->func_mem;
    st_->func_mem = vorn_script_mem_record(st_);
    struct vorn_script *saved_scripts = st_->scripts;
    struct vorn_script *saved_tail = scripts_tail_;
    st_->scripts = scripts_tail_ = nullptr;

    struct vorn_script_cmd *body = nullptr;
    delims();
    bool ok = expect(TK_LBRACE) && delimited_commands(&body) && expect(TK_RBRACE);

    struct vorn_script_mem *mem = vorn_script_mem_record_stop(st_, st_->func_mem);
    st_->func_mem = saved_func_mem;
    struct vorn_script *children = st_->scripts;
    st_->scripts = saved_scripts;
    scripts_tail_ = saved_tail;
    vorn_script_lexer_deref(st_->lexerstate);
    leave();
    if (!ok) {
      free_scripts(children);
      vorn_script_mem_free(mem);
      return false;
    }
    struct vorn_script *script = vorn_script_create(body, mem);
    if (!script) {
      free_scripts(children);
      vorn_script_mem_free(mem);
      return true;
    }
    script->children = children;
    vorn_script_function_create(name, script);
    return true;
  }
};

// Trees with fewer heap blocks than this are released in tree order.
constexpr vorn_size_t SORTED_FREE_MIN = 64;

// Heap blocks a free of script releases: its record, its chain's links and
// those of the children that are not still referenced elsewhere.
vorn_size_t count_blocks(const struct vorn_script *script) {
  vorn_size_t n = 1;
  for (const struct vorn_script_mem *m = script->mem; m; m = m->next)
    n++;
  for (const struct vorn_script *c = script->children; c; c = c->next_siblings)
    if (c->refcnt == 0)
      n += count_blocks(c);
  return n;
}

// Stores the blocks count_blocks counted; referenced children lose a
// reference instead.
void gather_blocks(struct vorn_script *script, void **out, vorn_size_t *k) {
  for (struct vorn_script_mem *m = script->mem; m; m = m->next)
    out[(*k)++] = m;
  for (struct vorn_script *c = script->children; c;) {
    struct vorn_script *next = c->next_siblings;
    if (c->refcnt > 0)
      c->refcnt--;
    else
      gather_blocks(c, out, k);
    c = next;
  }
  out[(*k)++] = script;
}

// Heap sort of pointers, highest address first.
void sift_down(void **a, vorn_size_t start, vorn_size_t n) {
  vorn_size_t root = start;
  for (;;) {
    vorn_size_t child = 2 * root + 1;
    if (child >= n)
      return;
    // A min-heap, so that the sorted array ends up descending.
    if (child + 1 < n && (uintptr_t)a[child + 1] < (uintptr_t)a[child])
      child++;
    if ((uintptr_t)a[child] >= (uintptr_t)a[root])
      return;
    void *t = a[root];
    a[root] = a[child];
    a[child] = t;
    root = child;
  }
}

void sort_descending(void **a, vorn_size_t n) {
  if (n < 2)
    return;
  for (vorn_size_t i = n / 2; i-- > 0;)
    sift_down(a, i, n);
  for (vorn_size_t end = n - 1; end > 0; end--) {
    void *t = a[0];
    a[0] = a[end];
    a[end] = t;
    sift_down(a, 0, end);
  }
}

template <typename T> T *node(struct vorn_script_parse_state *state) {
  return (T *)vorn_script_malloc(state, sizeof(T));
}

}  // namespace

// Memory of the parse: zeroed, taken from the state's current chain. The
// chain's links grow from MEM_FIRST_LINK to MEM_MAX_LINK bytes; a request too
// big for a link gets one of its own.
VORN_API void *vorn_script_malloc(struct vorn_script_parse_state *state, vorn_size_t size) {
  vorn_size_t need, total;
  if (!vorn::add_ok(size, (vorn_size_t)MEM_ALIGN - 1, &need)) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return nullptr;
  }
  need &= ~(vorn_size_t)(MEM_ALIGN - 1);
  struct vorn_script_mem *m = state->memused;
  if (m && m->size - m->used >= need) {
    void *p = m->mem + m->used;
    m->used += need;
    return p;
  }
  vorn_size_t cap = m ? m->size * 2 : MEM_FIRST_LINK;
  if (cap > MEM_MAX_LINK)
    cap = MEM_MAX_LINK;
  if (cap < need)
    cap = need;
  if (!vorn::add_ok(cap, (vorn_size_t)sizeof(struct vorn_script_mem), &total)) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return nullptr;
  }
  auto *link = (struct vorn_script_mem *)vorn_zalloc(total);
  if (!link)
    return nullptr;
  link->size = cap;
  link->used = need;
  link->next = m;
  state->memused = link;
  return link->mem;
}

// Frees every allocation of a chain.
VORN_API void vorn_script_mem_free(struct vorn_script_mem *mem) {
  while (mem) {
    struct vorn_script_mem *next = mem->next;
    vorn_free(mem);
    mem = next;
  }
}

// Starts a fresh chain; returns the one that was current.
VORN_API struct vorn_script_mem *vorn_script_mem_record(struct vorn_script_parse_state *state) {
  struct vorn_script_mem *prev = state->memused;
  state->memused = nullptr;
  return prev;
}

// Ends a fresh chain: returns it and makes restore current again.
VORN_API struct vorn_script_mem *vorn_script_mem_record_stop(struct vorn_script_parse_state *state,
                                                             struct vorn_script_mem *restore) {
  struct vorn_script_mem *mem = state->memused;
  state->memused = restore;
  return mem;
}

// Appends a piece (text copied) to a word; the chain, or the new piece when it
// was empty; the chain unchanged when memory runs out.
VORN_API struct vorn_script_arg *vorn_script_arg_add(struct vorn_script_parse_state *state,
                                                     struct vorn_script_arg *arg,
                                                     vorn_script_arg_type_t type, const char *str) {
  vorn_size_t n = vorn_strlen(str), size;
  if (!vorn::add_ok(n, (vorn_size_t)sizeof(struct vorn_script_arg) + 1, &size))
    return arg;
  auto *piece = (struct vorn_script_arg *)vorn_script_malloc(state, size);
  if (!piece)
    return arg;
  piece->type = type;
  piece->str = (char *)(piece + 1);
  vorn_memmove(piece->str, str, n + 1);
  if (!arg)
    return piece;
  struct vorn_script_arg *last = arg;
  while (last->next)
    last = last->next;
  last->next = piece;
  return arg;
}

// Appends a word to a word list; the first node counts the words.
VORN_API struct vorn_script_arglist *vorn_script_add_arglist(struct vorn_script_parse_state *state,
                                                             struct vorn_script_arglist *list,
                                                             struct vorn_script_arg *arg) {
  auto *link = node<struct vorn_script_arglist>(state);
  if (!link)
    return list;
  link->arg = arg;
  if (!list) {
    link->argcount = 1;
    return link;
  }
  list->argcount++;
  struct vorn_script_arglist *last = list;
  while (last->next)
    last = last->next;
  last->next = link;
  return list;
}

// A simple command from its words.
VORN_API struct vorn_script_cmd *vorn_script_create_cmdline(struct vorn_script_parse_state *state,
                                                            struct vorn_script_arglist *arglist) {
  auto *cmd = node<struct vorn_script_cmdline>(state);
  if (!cmd)
    return nullptr;
  cmd->cmd.exec = vorn_script_execute_cmdline;
  cmd->arglist = arglist;
  return &cmd->cmd;
}

// An if command; exec_on_false is an else list, a nested if (elif) or null.
VORN_API struct vorn_script_cmd *vorn_script_create_cmdif(struct vorn_script_parse_state *state,
                                                          struct vorn_script_cmd *exec_to_evaluate,
                                                          struct vorn_script_cmd *exec_on_true,
                                                          struct vorn_script_cmd *exec_on_false) {
  auto *cmd = node<struct vorn_script_cmdif>(state);
  if (!cmd)
    return nullptr;
  cmd->cmd.exec = vorn_script_execute_cmdif;
  cmd->exec_to_evaluate = exec_to_evaluate;
  cmd->exec_on_true = exec_on_true;
  cmd->exec_on_false = exec_on_false;
  return &cmd->cmd;
}

// A for loop over words (none: no iterations).
VORN_API struct vorn_script_cmd *vorn_script_create_cmdfor(struct vorn_script_parse_state *state,
                                                           struct vorn_script_arg *name,
                                                           struct vorn_script_arglist *words,
                                                           struct vorn_script_cmd *list) {
  auto *cmd = node<struct vorn_script_cmdfor>(state);
  if (!cmd)
    return nullptr;
  cmd->cmd.exec = vorn_script_execute_cmdfor;
  cmd->name = name;
  cmd->words = words;
  cmd->list = list;
  return &cmd->cmd;
}

// A while loop, or an until loop when is_an_until_loop is set.
VORN_API struct vorn_script_cmd *vorn_script_create_cmdwhile(struct vorn_script_parse_state *state,
                                                             struct vorn_script_cmd *cond,
                                                             struct vorn_script_cmd *list,
                                                             int is_an_until_loop) {
  auto *cmd = node<struct vorn_script_cmdwhile>(state);
  if (!cmd)
    return nullptr;
  cmd->cmd.exec = vorn_script_execute_cmdwhile;
  cmd->cond = cond;
  cmd->list = list;
  cmd->until = is_an_until_loop;
  return &cmd->cmd;
}

// Appends a command to a list (a new list when there is none); a missing
// command leaves the list as it is.
VORN_API struct vorn_script_cmd *vorn_script_append_cmd(struct vorn_script_parse_state *state,
                                                        struct vorn_script_cmd *list,
                                                        struct vorn_script_cmd *last) {
  if (!last)
    return list;
  if (!list) {
    auto *cmd = node<struct vorn_script_cmdlist>(state);
    if (!cmd)
      return nullptr;
    cmd->cmd.exec = vorn_script_execute_cmdlist;
    cmd->list = last;
    cmd->last = last;
    return &cmd->cmd;
  }
  auto *cmdlist = (struct vorn_script_cmdlist *)list;
  if (cmdlist->last)
    cmdlist->last->next = last;
  else
    cmdlist->list = last;
  cmdlist->last = last;
  return list;
}

// Runs the parser over the state's lexer; 0 when the input was accepted.
VORN_API int vorn_script_yyparse(struct vorn_script_parse_state *state) {
  parser p(state);
  return p.program() ? 0 : 1;
}

// A script record around a command and its allocation chain.
VORN_API struct vorn_script *vorn_script_create(struct vorn_script_cmd *cmd,
                                                struct vorn_script_mem *mem) {
  auto *script = (struct vorn_script *)vorn_zalloc(sizeof(struct vorn_script));
  if (!script)
    return nullptr;
  script->mem = mem;
  script->cmd = cmd;
  return script;
}

// Frees a script with its nodes and child scripts; a script that is still
// referenced (a function running while it is replaced) only loses a reference.
VORN_API void vorn_script_free(struct vorn_script *script) {
  if (!script)
    return;
  if (script->refcnt > 0) {
    script->refcnt--;
    return;
  }
  // The heap merges a released block with its neighbours by walking its free
  // blocks in address order, so a large tree released in tree order (chains
  // of many blocks interleaved in memory) would take time quadratic in its
  // size. Released from the highest address down, each release finds its
  // place at once.
  vorn_size_t n = count_blocks(script);
  if (n >= SORTED_FREE_MIN) {
    void **blocks = nullptr;
    {
      vorn::error_guard keep;  // a refused allocation here is no error of the caller's
      vorn_size_t bytes;
      if (vorn::mul_ok(n, (vorn_size_t)sizeof(void *), &bytes))
        blocks = (void **)vorn_malloc(bytes);
    }
    if (blocks) {
      vorn_size_t k = 0;
      gather_blocks(script, blocks, &k);
      sort_descending(blocks, k);
      for (vorn_size_t i = 0; i < k; i++)
        vorn_free(blocks[i]);
      vorn_free(blocks);
      return;
    }
  }
  vorn_script_mem_free(script->mem);
  free_scripts(script->children);
  vorn_free(script);
}

// Parses text (and the continuation lines getline hands out) into a script;
// null after a syntax error, with the errors printed.
VORN_API struct vorn_script *vorn_script_parse(const char *text, vorn_script_line_source getline,
                                               void *getline_data) {
  struct vorn_script *script = vorn_script_create(nullptr, nullptr);
  if (!script)
    return nullptr;
  struct vorn_script_parse_state state;
  vorn_memset(&state, 0, sizeof(state));
  if (!vorn_script_lexer_init(&state, text, getline, getline_data)) {
    vorn_script_mem_free(state.memused);
    vorn_free(script);
    return nullptr;
  }
  if (vorn_script_yyparse(&state) != 0 || state.err > 0) {
    vorn_script_mem_free(state.memused);
    free_scripts(state.scripts);
    vorn_script_lexer_fini(state.lexerstate);
    vorn_free(script);
    return nullptr;
  }
  script->mem = state.memused;
  script->cmd = state.parsed;
  script->children = state.scripts;
  vorn_script_lexer_fini(state.lexerstate);
  return script;
}
