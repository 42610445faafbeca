// SPDX-License-Identifier: GPL-3.0-or-later
// The theme file reader: text to a tree of global properties and components,
// with the position of every piece kept for messages. Nothing here touches
// the screen, so the same code is tested and fuzzed on the host as it is.

#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/cxx/cpp.h>

#include "gfx/theme.h"

namespace picmenu {

namespace {

struct type_name {
  const char *name;
  node_type type;
};
const type_name type_names[] = {
    {"label", node_type::label},
    {"image", node_type::image},
    {"vbox", node_type::vbox},
    {"hbox", node_type::hbox},
    {"canvas", node_type::canvas},
    {"progress_bar", node_type::progress_bar},
    {"circular_progress", node_type::circular_progress},
    {"boot_menu", node_type::boot_menu},
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool is_ident(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// A cursor over the file that counts lines and columns as it moves.
class scanner {
 public:
  scanner(const char *text, vorn_size_t size, const char *file)
      : p_(text), end_(text + size), file_(file) {}

  bool at_end() const { return p_ >= end_; }
  char peek() const { return at_end() ? '\0' : *p_; }
  uint32_t line() const { return line_; }
  uint32_t col() const { return col_; }

  void advance() {
    if (at_end())
      return;
    if (*p_ == '\n') {
      line_++;
      col_ = 1;
    } else {
      col_++;
    }
    p_++;
  }
  void skip_space() {
    while (!at_end() && is_space(*p_))
      advance();
  }
  void skip_line() {
    while (!at_end() && *p_ != '\n')
      advance();
  }
  // A copy of the identifier at the cursor, "" (allocated) when none is there.
  char *identifier() {
    const char *start = p_;
    while (!at_end() && is_ident(*p_))
      advance();
    return vorn_strndup(start, p_ - start);
  }
  // The text from the opening character at the cursor to the stop character,
  // both consumed; the copy keeps both or neither. Null with the error
  // "unterminated ..." (at the opening character) when the file ends first.
  char *delimited(char stop, bool keep) {
    uint32_t l = line_, c = col_;
    const char *start = p_;
    advance();
    while (!at_end() && *p_ != stop)
      advance();
    if (at_end()) {
      vorn_set_error(VORN_ERR_IO, N_("%s:%u:%u unterminated %s in theme file"), file_, l, c,
                     stop == '"' ? "string" : "parenthesis");
      return nullptr;
    }
    advance();
    return keep ? vorn_strndup(start, p_ - start) : vorn_strndup(start + 1, p_ - start - 2);
  }
  // A run of characters up to white space.
  char *bare() {
    const char *start = p_;
    while (!at_end() && !is_space(*p_))
      advance();
    return vorn_strndup(start, p_ - start);
  }
  const char *pos() const { return p_; }

  // The positioned syntax error; always VORN_ERR_IO.
  template <typename... A> vorn_err_t fail(const char *fmt, A... args) {
    return vorn_error(VORN_ERR_IO, fmt, file_, line_, col_, args...);
  }
  const char *file() const { return file_; }

 private:
  const char *p_;
  const char *end_;
  const char *file_;
  uint32_t line_ = 1, col_ = 1;
};

void free_props(theme_prop *p) {
  while (p) {
    theme_prop *next = p->next;
    vorn_free(p->name);
    vorn_free(p->value);
    vorn_free(p);
    p = next;
  }
}

void free_nodes(theme_node *n) {
  while (n) {
    theme_node *next = n->next;
    free_nodes(n->children);
    free_props(n->props);
    vorn_free(n);
    n = next;
  }
}

// Appends to a list kept through a pointer to its last link.
template <typename T> void append(T ***tail, T *item) {
  **tail = item;
  *tail = &item->next;
}

vorn_err_t new_prop(char *name, char *value, uint32_t line, uint32_t col, theme_prop ***tail) {
  theme_prop *p = (theme_prop *)vorn_zalloc(sizeof(*p));
  if (!p) {
    vorn_free(name);
    vorn_free(value);
    return vorn_errno;
  }
  p->name = name;
  p->value = value;
  p->line = line;
  p->col = col;
  append(tail, p);
  return VORN_ERR_NONE;
}

// The value of a component property: "quoted" (without the quotes),
// (parenthesised) (with them), or a bare run up to white space.
char *component_value(scanner &s) {
  char c = s.peek();
  if (c == '"')
    return s.delimited('"', false);
  if (c == '(')
    return s.delimited(')', true);
  return s.bare();
}

vorn_err_t parse_component(scanner &s, int depth, theme_node ***tail);

// The block of a component after its "{", up to and including the "}".
vorn_err_t parse_block(scanner &s, theme_node *node, int depth) {
  theme_prop **props = &node->props;
  theme_node **children = &node->children;
  for (;;) {
    s.skip_space();
    if (s.at_end())
      return vorn_error(VORN_ERR_IO, N_("%s:%u:%u missing `}' for the `%s' object begun here"),
                        s.file(), node->line, node->col, node_type_name(node->type));
    char c = s.peek();
    if (c == '}') {
      s.advance();
      return VORN_ERR_NONE;
    }
    if (c == '#') {
      s.skip_line();
      continue;
    }
    if (c == '+') {
      if (!node_type_is_container(node->type))
        return s.fail(N_("%s:%u:%u attempted to add object to non-container"));
      VORN_TRY(parse_component(s, depth + 1, &children));
      continue;
    }
    uint32_t line = s.line(), col = s.col();
    vorn::heap_ptr<char> name(s.identifier());
    if (!name)
      return vorn_errno;
    if (!name[0])
      return s.fail(N_("%s:%u:%u identifier expected in theme file"));
    s.skip_space();
    if (s.peek() != '=')
      return s.fail(N_("%s:%u:%u expected `=' after property name `%s'"), name.get());
    s.advance();
    s.skip_space();
    if (s.at_end())
      return s.fail(N_("%s:%u:%u expression expected in theme file"));
    char *value = component_value(s);
    if (!value)
      return vorn_errno;
    VORN_TRY(new_prop(name.release(), value, line, col, &props));
  }
}

// A component at the cursor's "+": its type, "{" and its block.
vorn_err_t parse_component(scanner &s, int depth, theme_node ***tail) {
  uint32_t line = s.line(), col = s.col();
  if (depth >= max_depth)
    return s.fail(N_("%s:%u:%u objects nested more than %d deep"), max_depth);
  s.advance();  // "+"
  s.skip_space();
  vorn::heap_ptr<char> type(s.identifier());
  if (!type)
    return vorn_errno;
  const type_name *found = nullptr;
  for (const type_name &t : type_names)
    if (vorn_strcmp(t.name, type.get()) == 0)
      found = &t;
  if (!found)
    return s.fail(N_("%s:%u:%u unknown object type `%s'"), type.get());
  s.skip_space();
  if (s.peek() != '{')
    return s.fail(N_("%s:%u:%u expected `{' after object type name `%s'"), type.get());
  s.advance();
  theme_node *node = (theme_node *)vorn_zalloc(sizeof(*node));
  if (!node)
    return vorn_errno;
  node->type = found->type;
  node->line = line;
  node->col = col;
  // Linked before its block is read, so that a failure inside frees it with
  // the rest of the document.
  append(tail, node);
  return parse_block(s, node, depth);
}

// A global property at the cursor: NAME ":" "VALUE".
vorn_err_t parse_global(scanner &s, theme_prop ***tail) {
  uint32_t line = s.line(), col = s.col();
  vorn::heap_ptr<char> name(s.identifier());
  if (!name)
    return vorn_errno;
  if (!name[0]) {
    // Not a property: the line is skipped.
    s.skip_line();
    return VORN_ERR_NONE;
  }
  s.skip_space();
  if (s.peek() != ':')
    return s.fail(N_("%s:%u:%u missing separator after property name `%s'"), name.get());
  s.advance();
  s.skip_space();
  if (s.peek() != '"')
    return s.fail(
        N_("%s:%u:%u property value invalid; enclose literal values in quotes (\")"));
  uint32_t vline = s.line(), vcol = s.col() + 1;
  char *value = s.delimited('"', false);
  if (!value)
    return vorn_errno;
  if (!value[0]) {
    vorn_free(value);
    return vorn_error(VORN_ERR_IO, N_("%s:%u:%u missing property value"), s.file(), vline, vcol);
  }
  return new_prop(name.release(), value, line, col, tail);
}

}  // namespace

bool node_type_is_container(node_type t) {
  return t == node_type::vbox || t == node_type::hbox || t == node_type::canvas;
}

const char *node_type_name(node_type t) {
  for (const type_name &n : type_names)
    if (n.type == t)
      return n.name;
  return "?";
}

vorn_err_t parse_theme(const char *text, vorn_size_t size, const char *file, theme_doc **out) {
  *out = nullptr;
  for (vorn_size_t i = 0; i < size; i++)
    if (!text[i])
      return vorn_error(VORN_ERR_IO, N_("%s: theme file contains a NUL byte"), file);
  theme_doc *doc = (theme_doc *)vorn_zalloc(sizeof(*doc));
  if (!doc)
    return vorn_errno;
  doc->file = vorn_strdup(file);
  if (!doc->file) {
    free_theme(doc);
    return vorn_errno;
  }
  scanner s(text, size, doc->file);
  theme_prop **globals = &doc->globals;
  theme_node **roots = &doc->roots;
  vorn_err_t err = VORN_ERR_NONE;
  while (err == VORN_ERR_NONE) {
    // A "#" that begins a line (its first character) makes it a comment.
    if (s.col() == 1 && s.peek() == '#') {
      s.skip_line();
      continue;
    }
    s.skip_space();
    if (s.at_end())
      break;
    if (s.peek() == '+')
      err = parse_component(s, 0, &roots);
    else
      err = parse_global(s, &globals);
  }
  if (err != VORN_ERR_NONE) {
    free_theme(doc);
    return err;
  }
  *out = doc;
  return VORN_ERR_NONE;
}

void free_theme(theme_doc *doc) {
  if (!doc)
    return;
  free_props(doc->globals);
  free_nodes(doc->roots);
  vorn_free(doc->file);
  vorn_free(doc);
}

vorn_err_t parse_dimension(const char *text, dimension *out) {
  int64_t absolute = 0, fraction = 0;
  const char *p = text;
  bool any = false;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '(' || *p == ')')
      p++;
    if (!*p)
      break;
    bool negative = false;
    while (*p == '+' || *p == '-' || *p == ' ' || *p == '\t') {
      if (*p == '-')
        negative = !negative;
      p++;
    }
    if (!vorn_isdigit((unsigned char)*p))
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("invalid dimension `%s'"), text);
    const char *end;
    auto n = vorn::capture_error([&] { return vorn_strtoull(p, &end, 0); });
    // A term beyond 2^31 cannot give a 32-bit result.
    if (!n.ok() || n.value() > 0x7fffffffULL)
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("dimension out of range `%s'"), text);
    p = end;
    int64_t v = (int64_t)n.value();
    if (*p == '%') {
      p++;
      // Rounded half away from zero, the sign applied afterwards.
      v = (v * 65536 + 50) / 100;
      fraction += negative ? -v : v;
    } else {
      absolute += negative ? -v : v;
    }
    any = true;
    if (absolute > INT32_MAX || absolute < INT32_MIN || fraction > INT32_MAX ||
        fraction < INT32_MIN)
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("dimension out of range `%s'"), text);
  }
  if (!any)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("invalid dimension `%s'"), text);
  out->absolute = (int32_t)absolute;
  out->fraction = (int32_t)fraction;
  return VORN_ERR_NONE;
}

int32_t resolve_dimension(dimension d, int32_t size) {
  int64_t v = (int64_t)d.absolute + (int64_t)d.fraction * size / 65536;
  if (v > INT32_MAX)
    return INT32_MAX;
  if (v < INT32_MIN)
    return INT32_MIN;
  return (int32_t)v;
}

vorn_err_t parse_number(const char *text, int64_t lo, int64_t hi, int64_t *out) {
  const char *p = text;
  while (*p == ' ' || *p == '\t')
    p++;
  bool negative = false;
  if (*p == '-' || *p == '+')
    negative = *p++ == '-';
  if (!vorn_isdigit((unsigned char)*p))
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("invalid number `%s'"), text);
  uint64_t v = 0;
  bool overflow = false;
  for (; vorn_isdigit((unsigned char)*p); p++) {
    if (!vorn::mul_ok(v, (uint64_t)10, &v) || !vorn::add_ok(v, (uint64_t)(*p - '0'), &v))
      overflow = true;
  }
  while (*p == ' ' || *p == '\t')
    p++;
  if (*p)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("invalid number `%s'"), text);
  int64_t r;
  uint64_t limit = negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX;
  if (overflow || v > limit) {
    overflow = true;
    r = negative ? INT64_MIN : INT64_MAX;
  } else {
    r = negative ? (int64_t)(0 - v) : (int64_t)v;
  }
  *out = r < lo ? lo : r > hi ? hi : r;
  if (overflow)
    return vorn_error(VORN_ERR_OUT_OF_RANGE, N_("overflow is detected"));
  return VORN_ERR_NONE;
}

vorn_err_t parse_angle(const char *text, int *out) {
  const char *p = text;
  bool neg = false;
  if (*p == '-' || *p == '+')
    neg = *p++ == '-';
  if (!vorn_isdigit((unsigned char)*p))
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("invalid angle `%s'"), text);
  int64_t n = 0;
  for (; vorn_isdigit((unsigned char)*p); p++) {
    n = n * 10 + (*p - '0');
    if (n > 100000000)  // far beyond any turn; also keeps the sums below in range
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("invalid angle `%s'"), text);
  }
  if (vorn_strcmp(p, "deg") == 0 || vorn_strcmp(p, "\xc2\xb0") == 0)
    n = (n * 64 * 2 + 90) / (90 * 2);  // rounded half away from zero, the sign after
  else if (*p)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("invalid angle `%s'"), text);
  *out = (int)(neg ? -n : n);
  return VORN_ERR_NONE;
}

}  // namespace picmenu
