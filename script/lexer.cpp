// SPDX-License-Identifier: GPL-3.0-or-later
// The lexer of the configuration language: cuts lines into operators,
// keywords, names and words, splits every word into typed pieces, records the
// source text of block bodies and asks its line source for continuation lines
// while a construct is still open.
//
// The scanner is written by hand. At each position it takes the longest match
// of the rules below (earlier rule on a tie):
//   blanks, "#" comment (to the newline), newline, the operators, keywords,
//   a word that runs into an unclosed quote or ends in backslash-newline at the
//   end of the line (kept as a prefix for the next line), a name, a word, and
//   any other single byte as a lexical error.

#include <vorn/cxx/cpp.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

#include "script/internal.h"

namespace {

constexpr unsigned PIECE_INITIAL_SIZE = 32;
constexpr int RECORD_INITIAL_SIZE = 256;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Bytes that end a word at top level (a backslash starts an escape instead).
bool is_word_char(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '{':
    case '}':
    case '|':
    case '&':
    case '$':
    case ';':
    case '<':
    case '>':
    case '\'':
    case '"':
    case '\\':
    case '\0':
      return false;
    default:
      return true;
  }
}

bool is_name_start(char c) { return vorn_isalpha((unsigned char)c) || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || vorn_isdigit((unsigned char)c); }
bool is_special_var(char c) { return c == '?' || c == '#' || c == '*' || c == '@'; }

// Length of the variable name at s[0..n): a name, a run of digits or one of
// ? # * @; 0 when none starts there.
vorn_size_t var_name_len(const char *s, vorn_size_t n) {
  if (n == 0)
    return 0;
  if (is_special_var(s[0]))
    return 1;
  vorn_size_t i = 0;
  if (is_name_start(s[0])) {
    while (i < n && is_name_char(s[i]))
      i++;
  } else {
    while (i < n && vorn_isdigit((unsigned char)s[i]))
      i++;
  }
  return i;
}

// A variable reference after a "$" at s[0..n): its length (braces included)
// and the name's start and length; 0 when the bytes are no valid reference.
vorn_size_t var_ref_len(const char *s, vorn_size_t n, vorn_size_t *name_off, vorn_size_t *name_len) {
  if (n > 0 && s[0] == '{') {
    vorn_size_t k = var_name_len(s + 1, n - 1);
    if (k == 0 || 1 + k >= n || s[1 + k] != '}')
      return 0;
    *name_off = 1;
    *name_len = k;
    return k + 2;
  }
  vorn_size_t k = var_name_len(s, n);
  *name_off = 0;
  *name_len = k;
  return k;
}

struct keyword {
  const char *text;
  int token;
};
const keyword keywords[] = {
    {"case", TK_CASE},   {"do", TK_DO},         {"done", TK_DONE},     {"elif", TK_ELIF},
    {"else", TK_ELSE},   {"esac", TK_ESAC},     {"fi", TK_FI},         {"for", TK_FOR},
    {"if", TK_IF},       {"in", TK_IN},         {"select", TK_SELECT}, {"then", TK_THEN},
    {"until", TK_UNTIL}, {"while", TK_WHILE},   {"function", TK_FUNCTION},
};

int keyword_token(const char *s, vorn_size_t n) {
  for (const keyword &k : keywords)
    if (vorn_strlen(k.text) == n && vorn_memcmp(k.text, s, n) == 0)
      return k.token;
  return 0;
}

// How a top-level word scan ended.
enum word_end {
  WORD_DONE,         // a complete word
  WORD_CONTINUES,    // an open quote or a backslash-newline at the end of the line
};

// Scans the longest word at buf[start..len); returns its end in *end.
word_end scan_word(const char *buf, vorn_size_t start, vorn_size_t len, vorn_size_t *end) {
  vorn_size_t i = start;
  bool ends_in_bsnl = false;
  while (i < len) {
    char c = buf[i];
    if (is_word_char(c)) {
      i++;
      ends_in_bsnl = false;
    } else if (c == '\\') {
      if (i + 1 >= len) {
        // Lines end in a newline, so this is only a trailing lone backslash.
        i++;
        break;
      }
      ends_in_bsnl = buf[i + 1] == '\n';
      i += 2;
    } else if (c == '\'') {
      vorn_size_t j = i + 1;
      while (j < len && buf[j] != '\'')
        j++;
      if (j >= len)
        return *end = len, WORD_CONTINUES;
      i = j + 1;
      ends_in_bsnl = false;
    } else if (c == '"' || (c == '$' && i + 1 < len && buf[i + 1] == '"')) {
      vorn_size_t j = i + (c == '"' ? 1 : 2);
      while (j < len && buf[j] != '"') {
        if (buf[j] == '\\')
          j++;
        j++;
      }
      if (j >= len)
        return *end = len, WORD_CONTINUES;
      i = j + 1;
      ends_in_bsnl = false;
    } else if (c == '$') {
      vorn_size_t off, nlen;
      vorn_size_t k = var_ref_len(buf + i + 1, len - i - 1, &off, &nlen);
      if (k == 0)
        break;
      i += 1 + k;
      ends_in_bsnl = false;
    } else {
      break;
    }
  }
  *end = i;
  if (ends_in_bsnl && i == len && i > start)
    return WORD_CONTINUES;
  return WORD_DONE;
}

void count_error(struct vorn_script_parse_state *state) {
  vorn_print_error();
  state->err++;
}

// The piece buffer: text collected for the current piece of a word.
void piece_reset(struct vorn_script_lexer *lx) {
  lx->used = 1;
  lx->text[0] = '\0';
}

bool piece_append(struct vorn_script_parse_state *state, const char *s, vorn_size_t n) {
  struct vorn_script_lexer *lx = state->lexerstate;
  vorn_size_t need;
  if (!vorn::add_ok((vorn_size_t)lx->used, n, &need) || need > 0x7fffffff) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    count_error(state);
    return false;
  }
  if (need > lx->size) {
    vorn_size_t grown = 2 * (vorn_size_t)lx->size;
    if (grown < 2 * n)
      grown = 2 * n;
    if (grown < need)
      grown = need;
    char *t = (char *)vorn_realloc(lx->text, grown);
    if (!t) {
      count_error(state);
      return false;
    }
    lx->text = t;
    lx->size = (unsigned)grown;
  }
  vorn_memmove(lx->text + lx->used - 1, s, n);
  lx->used = (unsigned)need;
  lx->text[lx->used - 1] = '\0';
  return true;
}

// Adds a piece to a token's chain in constant time (tail kept by the caller).
bool add_piece(struct vorn_script_parse_state *state, struct vorn_script_arg **head,
               struct vorn_script_arg **tail, int token, vorn_script_arg_type_t type,
               const char *text) {
  vorn_dprintf("lexer", "token %u text [%s]\n", (unsigned)token, text);
  vorn_size_t n = vorn_strlen(text);
  vorn_size_t size;
  if (!vorn::add_ok(n, (vorn_size_t)sizeof(struct vorn_script_arg) + 1, &size))
    return false;
  auto *arg = (struct vorn_script_arg *)vorn_script_malloc(state, size);
  if (!arg)
    return false;
  arg->type = type;
  arg->str = (char *)(arg + 1);
  vorn_memmove(arg->str, text, n + 1);
  arg->script = nullptr;
  arg->next = nullptr;
  if (*tail)
    (*tail)->next = arg;
  else
    *head = arg;
  *tail = arg;
  return true;
}

// Delivers the piece buffer as one piece and empties it.
bool deliver(struct vorn_script_parse_state *state, struct vorn_script_arg **head,
             struct vorn_script_arg **tail, vorn_script_arg_type_t type) {
  bool ok = add_piece(state, head, tail, TK_WORD, type, state->lexerstate->text);
  piece_reset(state->lexerstate);
  return ok;
}

// Splits a word (already known to be well formed at top level) into its
// pieces. Returns TK_WORD, or TK_BAD for a "$" inside double quotes that
// starts no variable reference.
int split_word(struct vorn_script_parse_state *state, const char *w, vorn_size_t n,
               struct vorn_script_arg **head, struct vorn_script_arg **tail) {
  struct vorn_script_lexer *lx = state->lexerstate;
  piece_reset(lx);
  vorn_size_t i = 0;
  while (i < n) {
    char c = w[i];
    if (c == '\\') {
      if (i + 1 < n && w[i + 1] == '\n') {
        i += 2;
        continue;
      }
      // Escapes stay in the text; they are resolved when the word is expanded.
      vorn_size_t k = i + 1 < n ? 2 : 1;
      if (!piece_append(state, w + i, k))
        return TK_BAD;
      i += k;
    } else if (c == '\'') {
      if (!deliver(state, head, tail, ARGPIECE_TEXT))
        return TK_BAD;
      vorn_size_t j = i + 1;
      while (j < n && w[j] != '\'')
        j++;
      if (!piece_append(state, w + i + 1, j - i - 1) || !deliver(state, head, tail, ARGPIECE_SQUOTED))
        return TK_BAD;
      i = j + 1;
    } else if (c == '$' && i + 1 < n && w[i + 1] == '"') {
      // The unquoted text just before a translated string is translated too.
      if (!deliver(state, head, tail, ARGPIECE_TRANSLATE))
        return TK_BAD;
      i += 2;
      while (i < n && w[i] != '"') {
        if (w[i] == '\\' && i + 1 < n) {
          char e = w[i + 1];
          bool ok = true;
          if (e == '\\')
            ok = piece_append(state, "\\\\", 2);
          else if (e == '"')
            ok = piece_append(state, "\"", 1);
          else if (e != '\n')
            ok = piece_append(state, w + i, 2);
          if (!ok)
            return TK_BAD;
          i += 2;
        } else {
          if (!piece_append(state, w + i, 1))
            return TK_BAD;
          i++;
        }
      }
      if (!deliver(state, head, tail, ARGPIECE_TRANSLATE))
        return TK_BAD;
      i++;
    } else if (c == '"') {
      if (!deliver(state, head, tail, ARGPIECE_TEXT))
        return TK_BAD;
      i++;
      while (i < n && w[i] != '"') {
        if (w[i] == '\\' && i + 1 < n) {
          char e = w[i + 1];
          bool ok = true;
          if (e == '$' || e == '\\' || e == '"') {
            ok = piece_append(state, w + i + 1, 1);
            i += 2;
          } else if (e == '\n') {
            i += 2;
          } else {
            // Any other backslash is kept; the byte after it is read as usual.
            ok = piece_append(state, "\\", 1);
            i++;
          }
          if (!ok)
            return TK_BAD;
        } else if (w[i] == '$') {
          if (!deliver(state, head, tail, ARGPIECE_DQUOTED))
            return TK_BAD;
          vorn_size_t off, nlen;
          vorn_size_t k = var_ref_len(w + i + 1, n - i - 1, &off, &nlen);
          if (k == 0)
            return TK_BAD;
          if (!piece_append(state, w + i + 1 + off, nlen) ||
              !deliver(state, head, tail, ARGPIECE_QUOTED_VARIABLE))
            return TK_BAD;
          i += 1 + k;
        } else {
          if (!piece_append(state, w + i, 1))
            return TK_BAD;
          i++;
        }
      }
      if (!deliver(state, head, tail, ARGPIECE_DQUOTED))
        return TK_BAD;
      i++;
    } else if (c == '$') {
      if (!deliver(state, head, tail, ARGPIECE_TEXT))
        return TK_BAD;
      vorn_size_t off, nlen;
      vorn_size_t k = var_ref_len(w + i + 1, n - i - 1, &off, &nlen);
      if (k == 0)
        return TK_BAD;
      if (!piece_append(state, w + i + 1 + off, nlen) ||
          !deliver(state, head, tail, ARGPIECE_VARIABLE))
        return TK_BAD;
      i += 1 + k;
    } else {
      vorn_size_t j = i;
      while (j < n && w[j] != '"' && w[j] != '\'' && w[j] != '$' && w[j] != '\\')
        j++;
      if (!piece_append(state, w + i, j - i))
        return TK_BAD;
      i = j;
    }
  }
  if (!deliver(state, head, tail, ARGPIECE_TEXT))
    return TK_BAD;
  return TK_WORD;
}

void record_n(struct vorn_script_parse_state *state, const char *s, vorn_size_t n) {
  struct vorn_script_lexer *lx = state->lexerstate;
  if (lx->record <= 0 || !lx->recording)
    return;
  vorn_size_t need;
  if (!vorn::add_ok((vorn_size_t)lx->recordpos, n, &need) || need >= 0x3fffffff) {
    vorn_free(lx->recording);
    lx->recording = nullptr;
    lx->recordpos = lx->recordlen = 0;
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    count_error(state);
    return;
  }
  if (need >= (vorn_size_t)lx->recordlen) {
    vorn_size_t cap = (vorn_size_t)lx->recordlen;
    if (cap < n)
      cap = n;
    cap *= 2;
    while (cap <= need)
      cap *= 2;
    char *r = (char *)vorn_realloc(lx->recording, cap);
    if (!r) {
      vorn_free(lx->recording);
      lx->recording = nullptr;
      lx->recordpos = lx->recordlen = 0;
      count_error(state);
      return;
    }
    lx->recording = r;
    lx->recordlen = (int)cap;
  }
  vorn_memmove(lx->recording + lx->recordpos, s, n);
  lx->recordpos = (int)need;
}

// Refuses a token longer than the scanner takes.
int too_large(struct vorn_script_parse_state *state) {
  struct vorn_script_lexer *lx = state->lexerstate;
  vorn_printf("fatal error: %s\n", _("token too large, exceeds YYLMAX"));
  lx->pos = lx->buflen;
  state->err++;
  return TK_BAD;
}

// Scans one top-level token and appends its pieces to *head.
int scan_token(struct vorn_script_parse_state *state, struct vorn_script_arg **head) {
  struct vorn_script_lexer *lx = state->lexerstate;
  struct vorn_script_arg *tail = nullptr;
  for (;;) {
    if (state->err)
      return TK_BAD;
    if (lx->pos >= lx->buflen) {
      if (vorn_script_lexer_yywrap(state, nullptr)) {
        vorn_free(lx->buf);
        lx->buf = nullptr;
        lx->buflen = lx->pos = 0;
        lx->eof = 1;
        add_piece(state, head, &tail, TK_EOF, ARGPIECE_TEXT, "");
        return TK_EOF;
      }
      continue;
    }
    const char *buf = lx->buf;
    vorn_size_t start = lx->pos, len = lx->buflen, end = start;
    char c = buf[start];
    int token = 0;

    if (is_blank(c) || (c == '#')) {
      // Blanks and comments: recorded, no token. A comment stops before the
      // newline.
      if (c == '#')
        while (end < len && buf[end] != '\n')
          end++;
      else
        while (end < len && is_blank(buf[end]))
          end++;
      if (end - start > VORN_SCRIPT_MAX_TOKEN)
        return too_large(state);
      record_n(state, buf + start, end - start);
      lx->pos = end;
      continue;
    }

    switch (c) {
      case '\n':
        token = TK_NEWLINE;
        end = start + 1;
        break;
      case '|':
        token = buf[start + 1] == '|' ? TK_OR : TK_PIPE;
        end = start + (token == TK_OR ? 2 : 1);
        break;
      case '&':
        token = buf[start + 1] == '&' ? TK_AND : TK_AMP;
        end = start + (token == TK_AND ? 2 : 1);
        break;
      case ';':
        token = buf[start + 1] == ';' ? TK_DSEMI : TK_SEMI;
        end = start + (token == TK_DSEMI ? 2 : 1);
        break;
      case '<':
        token = TK_LESS;
        end = start + 1;
        break;
      case '>':
        token = TK_GREATER;
        end = start + 1;
        break;
      case '{':
        token = TK_LBRACE;
        end = start + 1;
        break;
      case '}':
        token = TK_RBRACE;
        end = start + 1;
        break;
      default:
        break;
    }

    if (!token) {
      if (scan_word(buf, start, len, &end) == WORD_CONTINUES) {
        // Keep the unfinished start and rescan it together with the next line.
        // One that is already too long can never become a token; refusing it
        // now also keeps an unclosed quote from re-copying a growing prefix
        // for every further line.
        if (end - start > VORN_SCRIPT_MAX_TOKEN)
          return too_large(state);
        vorn_free(lx->prefix);
        lx->prefix = vorn_strndup(buf + start, end - start);
        if (!lx->prefix) {
          count_error(state);
          return TK_BAD;
        }
        lx->pos = len;
        continue;
      }
      if (end == start) {
        // A byte no rule takes (a "$" that starts no variable reference).
        char msg[2] = {c, '\0'};
        lx->pos = start + 1;
        vorn_script_yyerror(state, msg);
        return TK_BAD;
      }
    }

    if (end - start > VORN_SCRIPT_MAX_TOKEN)
      return too_large(state);
    lx->pos = end;
    record_n(state, buf + start, end - start);

    if (token) {
      char text[3] = {0, 0, 0};
      vorn_memmove(text, buf + start, end - start);
      if (!add_piece(state, head, &tail, token, ARGPIECE_TEXT, text))
        return TK_BAD;
      return token;
    }

    vorn_size_t n = end - start;
    const char *w = buf + start;
    bool name = is_name_start(w[0]);
    for (vorn_size_t k = 1; name && k < n; k++)
      name = is_name_char(w[k]);
    if (n == 2 && w[0] == '[' && w[1] == '[')
      token = TK_DLBRACKET;
    else if (n == 2 && w[0] == ']' && w[1] == ']')
      token = TK_DRBRACKET;
    else if (name)
      token = keyword_token(w, n);
    if (!token && name)
      token = TK_NAME;
    if (token) {
      char *copy = vorn_strndup(w, n);
      if (!copy) {
        count_error(state);
        return TK_BAD;
      }
      bool ok = add_piece(state, head, &tail, token, ARGPIECE_TEXT, copy);
      vorn_free(copy);
      return ok ? token : TK_BAD;
    }
    return split_word(state, w, n, head, &tail);
  }
}

}  // namespace

// Creates the lexer of a parse and feeds it the first line ("\n" when none).
VORN_API struct vorn_script_lexer *vorn_script_lexer_init(struct vorn_script_parse_state *state,
                                                          const char *script,
                                                          vorn_script_line_source getline,
                                                          void *getline_data) {
  auto *lx = (struct vorn_script_lexer *)vorn_zalloc(sizeof(struct vorn_script_lexer));
  if (!lx)
    return nullptr;
  lx->text = (char *)vorn_malloc(PIECE_INITIAL_SIZE);
  if (!lx->text) {
    vorn_free(lx);
    return nullptr;
  }
  lx->size = PIECE_INITIAL_SIZE;
  piece_reset(lx);
  lx->getline = getline;
  lx->getline_data = getline_data;
  state->lexerstate = lx;
  if (vorn_script_lexer_yywrap(state, script ? script : "\n") || state->err) {
    vorn_script_lexer_fini(lx);
    state->lexerstate = nullptr;
    return nullptr;
  }
  return lx;
}

// Releases the lexer and everything it holds; accepts null.
VORN_API void vorn_script_lexer_fini(struct vorn_script_lexer *lexer) {
  if (!lexer)
    return;
  vorn_free(lexer->buf);
  vorn_free(lexer->prefix);
  vorn_free(lexer->recording);
  vorn_free(lexer->text);
  vorn_free(lexer);
}

// One more open compound command: the end of a line is not the end of input.
VORN_API void vorn_script_lexer_ref(struct vorn_script_lexer *lexer) { lexer->refs++; }

// A compound command closed.
VORN_API void vorn_script_lexer_deref(struct vorn_script_lexer *lexer) { lexer->refs--; }

// Starts (or nests) a recording of the scanned source text; returns the offset
// where the caller's text begins.
VORN_API unsigned vorn_script_lexer_record_start(struct vorn_script_parse_state *state) {
  struct vorn_script_lexer *lx = state->lexerstate;
  lx->record++;
  if (lx->recording)
    return (unsigned)lx->recordpos;
  lx->recordpos = 0;
  lx->recordlen = RECORD_INITIAL_SIZE;
  lx->recording = (char *)vorn_malloc((vorn_size_t)lx->recordlen);
  if (!lx->recording) {
    count_error(state);
    lx->recordlen = 0;
  }
  return (unsigned)lx->recordpos;
}

// Ends a recording: the text recorded since offset, in the parse's memory.
VORN_API char *vorn_script_lexer_record_stop(struct vorn_script_parse_state *state,
                                             unsigned offset) {
  struct vorn_script_lexer *lx = state->lexerstate;
  if (lx->record <= 0 || !lx->recording)
    return nullptr;
  lx->record--;
  char *result = nullptr;
  if (offset <= (unsigned)lx->recordpos) {
    vorn_size_t n = (vorn_size_t)lx->recordpos - offset;
    result = (char *)vorn_script_malloc(state, n + 1);
    if (result) {
      vorn_memmove(result, lx->recording + offset, n);
      result[n] = '\0';
    }
  }
  if (lx->record == 0) {
    vorn_free(lx->recording);
    lx->recording = nullptr;
    lx->recordpos = lx->recordlen = 0;
  }
  return result;
}

// Appends scanned source text to the active recording.
VORN_API void vorn_script_lexer_record(struct vorn_script_parse_state *state, const char *text) {
  record_n(state, text, vorn_strlen(text));
}

// Feeds the next line to the scanner: the given input, else a line from the
// source. 0 when input is available again, 1 at the end of input.
VORN_API int vorn_script_lexer_yywrap(struct vorn_script_parse_state *state, const char *input) {
  struct vorn_script_lexer *lx = state->lexerstate;
  if (lx->refs <= 0 && !input && !lx->prefix)
    return 1;

  char *line = nullptr;
  if (input) {
    line = vorn_strdup(input);
  } else if (lx->getline) {
    (void)lx->getline(&line, 1, lx->getline_data);  // no line (null) ends the input below
  } else {
    vorn_script_yyerror(state, N_("unexpected end of file"));
    return 1;
  }
  if (!line) {
    vorn_script_yyerror(state, N_("out of memory"));
    return 1;
  }

  vorn_size_t n = vorn_strlen(line);
  vorn_size_t plen = lx->prefix ? vorn_strlen(lx->prefix) : 0;
  bool add_nl = n == 0 || line[n - 1] != '\n';
  vorn_size_t total;
  if (!vorn::add_ok(plen, n, &total) || !vorn::add_ok(total, (vorn_size_t)2, &total)) {
    vorn_free(line);
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    count_error(state);
    return 1;
  }
  char *buf = (char *)vorn_malloc(total);
  if (!buf) {
    vorn_free(line);
    vorn_free(lx->prefix);
    lx->prefix = nullptr;
    count_error(state);
    return 1;
  }
  if (plen)
    vorn_memmove(buf, lx->prefix, plen);
  vorn_memmove(buf + plen, line, n);
  vorn_size_t len = plen + n;
  if (add_nl)
    buf[len++] = '\n';
  buf[len] = '\0';
  vorn_free(line);
  vorn_free(lx->prefix);
  lx->prefix = nullptr;

  vorn_free(lx->buf);
  lx->buf = buf;
  lx->buflen = len;
  lx->pos = 0;
  return 0;
}

// The parser's token source: the next token with its pieces in *value.
VORN_API int vorn_script_yylex(struct vorn_script_arg **value,
                               struct vorn_script_parse_state *state) {
  *value = nullptr;
  if (state->err)
    return TK_BAD;
  if (state->lexerstate->eof)
    return TK_EOF;
  int token = scan_token(state, value);
  if (token == TK_BAD || !*value || state->err)
    return TK_BAD;
  return token;
}

// Reports a parse error: raises the message (when given), prints the pending
// errors and counts one more error in the parse.
VORN_API void vorn_script_yyerror(struct vorn_script_parse_state *state, const char *message) {
  if (message)
    vorn_set_error(VORN_ERR_INVALID_COMMAND, "%s", _(message));
  vorn_print_error();
  state->err++;
}
