// SPDX-License-Identifier: GPL-3.0-or-later
// The kernel's command-line splitter: a small state machine for quotes,
// backslash escapes and $name / ${name} expansion, used by the rescue shell.

#include <vorn/parser.h>
#include <vorn/env.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

namespace {

struct transition {
  vorn_parser_state_t from;
  char input;  // ANY matches every character
  vorn_parser_state_t to;
  bool keep;
};

constexpr char ANY = 0;

// Rows of one state are tried in order; a space or tab row also matches any
// character that cannot be part of a variable name.
const transition transitions[] = {
    {VORN_PARSER_STATE_TEXT, '\'', VORN_PARSER_STATE_QUOTE, false},
    {VORN_PARSER_STATE_TEXT, '"', VORN_PARSER_STATE_DQUOTE, false},
    {VORN_PARSER_STATE_TEXT, '$', VORN_PARSER_STATE_VAR, false},
    {VORN_PARSER_STATE_TEXT, '\\', VORN_PARSER_STATE_ESC, false},
    {VORN_PARSER_STATE_ESC, ANY, VORN_PARSER_STATE_TEXT, true},
    {VORN_PARSER_STATE_QUOTE, '\'', VORN_PARSER_STATE_TEXT, false},
    {VORN_PARSER_STATE_DQUOTE, '"', VORN_PARSER_STATE_TEXT, false},
    {VORN_PARSER_STATE_DQUOTE, '$', VORN_PARSER_STATE_QVAR, false},
    {VORN_PARSER_STATE_VAR, '{', VORN_PARSER_STATE_VARNAME2, false},
    {VORN_PARSER_STATE_VAR, ANY, VORN_PARSER_STATE_VARNAME, true},
    {VORN_PARSER_STATE_VARNAME, ' ', VORN_PARSER_STATE_TEXT, true},
    {VORN_PARSER_STATE_VARNAME, '\t', VORN_PARSER_STATE_TEXT, true},
    {VORN_PARSER_STATE_VARNAME2, '}', VORN_PARSER_STATE_TEXT, false},
    {VORN_PARSER_STATE_QVAR, '{', VORN_PARSER_STATE_QVARNAME2, false},
    {VORN_PARSER_STATE_QVAR, ANY, VORN_PARSER_STATE_QVARNAME, true},
    {VORN_PARSER_STATE_QVARNAME, '"', VORN_PARSER_STATE_TEXT, false},
    {VORN_PARSER_STATE_QVARNAME, ' ', VORN_PARSER_STATE_DQUOTE, true},
    {VORN_PARSER_STATE_QVARNAME, '\t', VORN_PARSER_STATE_DQUOTE, true},
    {VORN_PARSER_STATE_QVARNAME2, '}', VORN_PARSER_STATE_DQUOTE, false},
};

bool name_char(char c) {
  return vorn_isalpha((unsigned char)c) || vorn_isdigit((unsigned char)c) || c == '_';
}

bool is_varname_state(vorn_parser_state_t s) {
  return s == VORN_PARSER_STATE_VARNAME || s == VORN_PARSER_STATE_VARNAME2 ||
         s == VORN_PARSER_STATE_QVARNAME || s == VORN_PARSER_STATE_QVARNAME2;
}

// A line that ends in one of these states is complete; any other state (an
// open quote, a pending escape, a "$" or an open "${") asks for another line.
bool line_complete(vorn_parser_state_t s) {
  return s == VORN_PARSER_STATE_TEXT || s == VORN_PARSER_STATE_VARNAME ||
         s == VORN_PARSER_STATE_QVARNAME;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A heap buffer that grows as needed; the initial sizes cover ordinary lines.
struct buffer {
  char *data;
  vorn_size_t len;
  vorn_size_t cap;

  vorn_err_t init(vorn_size_t size) {
    len = 0;
    cap = size;
    data = (char *)vorn_malloc(size);
    return data ? VORN_ERR_NONE : vorn_errno;
  }
  // Room for n more bytes (and a terminator after them).
  vorn_err_t reserve(vorn_size_t n) {
    vorn_size_t need;
    if (__builtin_add_overflow(len, n, &need) ||
        __builtin_add_overflow(need, (vorn_size_t)1, &need))
      return vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    if (need <= cap)
      return VORN_ERR_NONE;
    vorn_size_t ncap = cap;
    while (ncap < need)
      if (__builtin_mul_overflow(ncap, (vorn_size_t)2, &ncap))
        ncap = need;
    char *p = (char *)vorn_realloc(data, ncap);
    if (!p)
      return vorn_errno;
    data = p;
    cap = ncap;
    return VORN_ERR_NONE;
  }
  vorn_err_t append(const char *s, vorn_size_t n) {
    VORN_TRY(reserve(n));
    vorn_memmove(data + len, s, n);
    len += n;
    return VORN_ERR_NONE;
  }
  vorn_err_t push(char c) { return append(&c, 1); }
};

struct splitter {
  buffer words;  // the words, each ended by a NUL
  buffer name;   // the variable name being read
  vorn_parser_state_t state;
  int argc;

  // Appends the value of the collected variable name to the current word.
  vorn_err_t expand() {
    name.data[name.len] = '\0';
    const char *value = vorn_env_get(name.data);
    name.len = 0;
    return value ? words.append(value, vorn_strlen(value)) : VORN_ERR_NONE;
  }

  // Ends the current word, unless it is empty.
  vorn_err_t end_word() {
    if (words.len == 0 || words.data[words.len - 1] == '\0')
      return VORN_ERR_NONE;
    VORN_TRY(words.push('\0'));
    argc++;
    return VORN_ERR_NONE;
  }

  vorn_err_t feed(char c) {
    char kept;
    vorn_parser_state_t old = state;
    state = vorn_parser_cmdline_state(old, c, &kept);
    if (is_varname_state(old) && !is_varname_state(state)) {
      VORN_TRY(expand());
      // A character that ended an unbraced name without being consumed by
      // it ($a$b, $a"b", $a\ b) starts the next piece of the word: it is
      // read again in the state the name returned to, so it can open a
      // quote, an escape or another variable like anywhere else in text.
      if (kept && (old == VORN_PARSER_STATE_VARNAME || old == VORN_PARSER_STATE_QVARNAME))
        return feed(c);
    }
    if (is_varname_state(state))
      return kept ? name.push(kept) : VORN_ERR_NONE;
    if (state == VORN_PARSER_STATE_TEXT && old != VORN_PARSER_STATE_ESC && blank(kept))
      return end_word();
    return kept ? words.push(kept) : VORN_ERR_NONE;
  }
};

}  // namespace

// The next state for character c; *result gets the character to keep, or NUL.
vorn_parser_state_t vorn_parser_cmdline_state(vorn_parser_state_t state, char c, char *result) {
  for (const transition &t : transitions) {
    if (t.from != state)
      continue;
    if (t.input == c || t.input == ANY || ((t.input == ' ' || t.input == '\t') && !name_char(c))) {
      *result = t.keep ? c : '\0';
      return t.to;
    }
  }
  *result = c;
  return state;
}

// Splits cmdline into words. A quote, escape, "$" or "${" still open at the
// end of the text is continued with lines from getline (when given). The
// working buffers grow with the input, so no line is too long to split.
vorn_err_t vorn_parser_split_cmdline(const char *cmdline, vorn_reader_getline_t getline,
                                     void *getline_data, int *argc, char ***argv) {
  *argc = 0;
  *argv = nullptr;
  splitter sp;
  sp.state = VORN_PARSER_STATE_TEXT;
  sp.argc = 0;
  VORN_TRY(sp.words.init(1024));
  vorn_err_t err = sp.name.init(200);
  if (err) {
    vorn_free(sp.words.data);
    return err;
  }

  const char *line = cmdline;
  char *fetched = nullptr;  // a continuation line, ours to free
  for (;;) {
    if ((!line || !*line) && getline) {
      vorn_free(fetched);
      fetched = nullptr;
      if (getline(&fetched, 1, getline_data) != VORN_ERR_NONE) {
        vorn_free(fetched);
        fetched = nullptr;
      }
      line = fetched;
    }
    if (!line || !*line)
      break;
    for (; *line && !err; line++)
      err = sp.feed(*line);
    if (err || line_complete(sp.state))
      break;
  }
  vorn_free(fetched);

  if (!err && is_varname_state(sp.state))
    err = sp.expand();
  if (!err)
    err = sp.end_word();

  char **args = nullptr;
  if (!err) {
    vorn_size_t bytes;
    if (__builtin_mul_overflow((vorn_size_t)sp.argc + 1, sizeof(char *), &bytes))
      err = vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    else if (!(args = (char **)vorn_malloc(bytes)))
      err = vorn_errno;
  }
  vorn_free(sp.name.data);
  if (err) {
    vorn_free(sp.words.data);
    return err;
  }

  // The word buffer becomes the block argv[0] points into.
  char *p = sp.words.data;
  for (int i = 0; i < sp.argc; i++) {
    args[i] = p;
    p += vorn_strlen(p) + 1;
  }
  args[sp.argc] = nullptr;
  if (sp.argc == 0)
    vorn_free(sp.words.data);
  *argc = sp.argc;
  *argv = args;
  return VORN_ERR_NONE;
}
