// SPDX-License-Identifier: GPL-3.0-or-later
// Terminals driven by escape sequences: the terminal types and their
// capability strings, the terminfo parameter language, the output operations
// built on them, the decoder of typed escape sequences, and the terminfo
// command that changes a terminal's type, encoding and geometry.

#include <vorn/module.h>
#include <vorn/mod/terminfo.h>
#include <vorn/mod/optcmd.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/term.h>
#include <vorn/time.h>
#include <vorn/cxx/cpp.h>

namespace {

// ---- Terminal types ----

#define ESC "\x1b"
#define CSI "\x9b"

struct terminal_type {
  const char *name;
  const char *gotoxy, *cls, *reverse_on, *reverse_off, *cursor_on, *cursor_off, *setcolor;
};

const terminal_type types[] = {
    {"vt100", ESC "[%i%p1%d;%p2%dH", ESC "[H" ESC "[J", ESC "[7m", ESC "[m", ESC "[?25h",
     ESC "[?25l", nullptr},
    {"vt100-color", ESC "[%i%p1%d;%p2%dH", ESC "[H" ESC "[J", ESC "[7m", ESC "[m", ESC "[?25h",
     ESC "[?25l", ESC "[3%p1%dm" ESC "[4%p2%dm"},
    {"arc", CSI "%i%p1%d;%p2%dH", CSI "2J", CSI "7m", CSI "0m", nullptr, nullptr,
     CSI "3%p1%dm" CSI "4%p2%dm"},
    {"ieee1275", ESC "[%i%p1%d;%p2%dH", "\f" ESC "[2J" ESC "[m", ESC "[7m", ESC "[m",
     ESC "[?25h", ESC "[?25l", ESC "[3%p1%dm" ESC "[4%p2%dm"},
    {"ieee1275-nocursor", ESC "[%i%p1%d;%p2%dH", "\f" ESC "[2J" ESC "[m", ESC "[7m", ESC "[m",
     nullptr, nullptr, ESC "[3%p1%dm" ESC "[4%p2%dm"},
    {"dumb", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

const terminal_type *find_type(const char *name) {
  for (const terminal_type &t : types)
    if (vorn_strcmp(t.name, name) == 0)
      return &t;
  return nullptr;
}

vorn_terminfo_output_state *out_state(vorn_term_output *term) {
  return (vorn_terminfo_output_state *)term->data;
}
vorn_terminfo_input_state *in_state(vorn_term_input *term) {
  return (vorn_terminfo_input_state *)term->data;
}

void put_string(vorn_term_output *term, const char *s) {
  vorn_terminfo_output_state *st = out_state(term);
  if (!s || !st->put)
    return;
  for (; *s; s++)
    st->put(term, (uint8_t)*s);
}

// Expands a capability with two parameters and sends it.
void put_tparm(vorn_term_output *term, const char *cap, long p1, long p2) {
  if (!cap)
    return;
  char buf[64];
  long params[2] = {p1, p2};
  if (vorn_terminfo_tparm(buf, sizeof buf, cap, params, 2) >= 0)
    put_string(term, buf);
}

vorn_term_coordinate effective_size(const vorn_terminfo_output_state *st) {
  vorn_term_coordinate s = st->size;
  if (!s.x)
    s.x = 80;
  if (!s.y)
    s.y = 24;
  return s;
}

// ---- The parameter language ----

// A string being expanded into a bounded buffer; overflowing marks it bad.
struct expander {
  char *buf;
  vorn_size_t size, len = 0;
  bool bad = false;

  void put(char c) {
    if (len + 1 >= size) {
      bad = true;
      return;
    }
    buf[len++] = c;
  }
};

// Prints v as a terminfo %d, %o, %x, %X or %c would, with flags, width and
// precision as parsed.
void format_number(expander &e, long v, char conv, bool left, bool plus, bool space, bool alt,
                   bool zero, unsigned width, int precision) {
  if (conv == 'c') {
    // A NUL would end the string early: no capability needs one.
    if ((char)v == 0)
      e.bad = true;
    else
      e.put((char)v);
    return;
  }
  char digits[32];
  int n = 0;
  bool neg = conv == 'd' && v < 0;
  unsigned long u = neg ? 0UL - (unsigned long)v : (unsigned long)v;
  unsigned base = conv == 'o' ? 8 : (conv == 'x' || conv == 'X') ? 16 : 10;
  const char *set = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  do {
    digits[n++] = set[u % base];
    u /= base;
  } while (u && n < (int)sizeof digits);
  char prefix[3];
  int np = 0;
  if (neg)
    prefix[np++] = '-';
  else if (conv == 'd' && plus)
    prefix[np++] = '+';
  else if (conv == 'd' && space)
    prefix[np++] = ' ';
  if (alt && conv == 'o')
    prefix[np++] = '0';
  if (alt && (conv == 'x' || conv == 'X')) {
    prefix[np++] = '0';
    prefix[np++] = conv;
  }
  int ndig = n > precision ? n : precision;
  unsigned total = (unsigned)(np + ndig);
  unsigned pad = width > total ? width - total : 0;
  if (width > 256) {
    e.bad = true;  // a width no terminal needs: the string is malformed
    return;
  }
  if (!left && !zero)
    for (unsigned i = 0; i < pad; i++)
      e.put(' ');
  for (int i = 0; i < np; i++)
    e.put(prefix[i]);
  if (!left && zero)
    for (unsigned i = 0; i < pad; i++)
      e.put('0');
  for (int i = n; i < ndig; i++)
    e.put('0');
  while (n > 0)
    e.put(digits[--n]);
  if (left)
    for (unsigned i = 0; i < pad; i++)
      e.put(' ');
}

// Skips forward from *p past the end of the current %? branch: to the byte
// after the matching %e (when else_too) or %;, with nested %? ... %; skipped.
void skip_branch(const char *&p, bool else_too) {
  int depth = 0;
  while (*p) {
    if (*p != '%') {
      p++;
      continue;
    }
    p++;
    if (!*p)
      return;
    char c = *p++;
    if (c == '?')
      depth++;
    else if (c == ';') {
      if (depth == 0)
        return;
      depth--;
    } else if (c == 'e' && depth == 0 && else_too)
      return;
  }
}

}  // namespace

int vorn_terminfo_tparm(char *buf, vorn_size_t size, const char *str, const long *params,
                        int nparams) {
  if (!buf || size == 0)
    return -1;
  buf[0] = 0;
  if (!str)
    return -1;
  long p[9] = {};
  for (int i = 0; i < nparams && i < 9; i++)
    p[i] = params[i];
  long dynamic[26] = {}, fixed[26] = {};
  long stack[16];
  int sp = 0;
  expander e{buf, size};
  auto push = [&](long v) {
    if (sp < (int)(sizeof stack / sizeof stack[0]))
      stack[sp++] = v;
    else
      e.bad = true;
  };
  auto pop = [&]() -> long { return sp > 0 ? stack[--sp] : 0; };

  const char *s = str;
  while (*s && !e.bad) {
    if (*s != '%') {
      e.put(*s++);
      continue;
    }
    s++;
    char c = *s;
    if (!c)
      break;
    s++;
    switch (c) {
      case '%':
        e.put('%');
        break;
      case 'i':
        p[0]++;
        p[1]++;
        break;
      case 'p':
        if (*s >= '1' && *s <= '9')
          push(p[*s++ - '1']);
        else
          e.bad = true;
        break;
      case 'P':
        if (*s >= 'a' && *s <= 'z')
          dynamic[*s++ - 'a'] = pop();
        else if (*s >= 'A' && *s <= 'Z')
          fixed[*s++ - 'A'] = pop();
        else
          e.bad = true;
        break;
      case 'g':
        if (*s >= 'a' && *s <= 'z')
          push(dynamic[*s++ - 'a']);
        else if (*s >= 'A' && *s <= 'Z')
          push(fixed[*s++ - 'A']);
        else
          e.bad = true;
        break;
      case '\'':
        if (s[0] && s[1] == '\'') {
          push((uint8_t)s[0]);
          s += 2;
        } else {
          e.bad = true;
        }
        break;
      case '{': {
        long v = 0;
        bool neg = *s == '-';
        if (neg)
          s++;
        int digits = 0;
        while (*s >= '0' && *s <= '9' && digits < 10) {
          v = v * 10 + (*s++ - '0');
          digits++;
        }
        if (*s != '}' || digits == 0) {
          e.bad = true;
          break;
        }
        s++;
        push(neg ? -v : v);
        break;
      }
      case 'l':
        // The length of a string parameter: there are none.
        (void)pop();
        push(0);
        break;
      case '+': case '-': case '*': case '/': case 'm': case '&': case '|': case '^':
      case '=': case '<': case '>': case 'A': case 'O': {
        long b = pop(), a = pop(), r = 0;
        switch (c) {
          case '+': r = (long)((unsigned long)a + (unsigned long)b); break;
          case '-': r = (long)((unsigned long)a - (unsigned long)b); break;
          case '*': r = (long)((unsigned long)a * (unsigned long)b); break;
          case '/': r = b && !(a == -__LONG_MAX__ - 1 && b == -1) ? a / b : 0; break;
          case 'm': r = b && !(a == -__LONG_MAX__ - 1 && b == -1) ? a % b : 0; break;
          case '&': r = a & b; break;
          case '|': r = a | b; break;
          case '^': r = a ^ b; break;
          case '=': r = a == b; break;
          case '<': r = a < b; break;
          case '>': r = a > b; break;
          case 'A': r = a && b; break;
          case 'O': r = a || b; break;
        }
        push(r);
        break;
      }
      case '!':
        push(!pop());
        break;
      case '~':
        push(~pop());
        break;
      case '?':
        break;
      case 't':
        if (!pop())
          skip_branch(s, true);
        break;
      case 'e':
        // Reached at the end of a taken branch: skip the else part.
        skip_branch(s, false);
        break;
      case ';':
        break;
      default: {
        // %[[:]flags][width[.precision]][doxXcs]
        const char *q = s - 1;
        bool left = false, plus = false, space = false, alt = false, zero = false;
        if (*q == ':')
          q++;
        for (;; q++) {
          if (*q == '-')
            left = true;
          else if (*q == '+')
            plus = true;
          else if (*q == ' ')
            space = true;
          else if (*q == '#')
            alt = true;
          else if (*q == '0')
            zero = true;
          else
            break;
        }
        unsigned width = 0;
        int precision = 0;
        while (*q >= '0' && *q <= '9' && width < 1000)
          width = width * 10 + (unsigned)(*q++ - '0');
        if (*q == '.') {
          q++;
          while (*q >= '0' && *q <= '9' && precision < 1000)
            precision = precision * 10 + (*q++ - '0');
        }
        char conv = *q;
        if (conv == 'd' || conv == 'o' || conv == 'x' || conv == 'X' || conv == 'c' ||
            conv == 's') {
          format_number(e, pop(), conv == 's' ? 'd' : conv, left, plus, space, alt, zero, width,
                        precision > 256 ? 256 : precision);
          s = q + 1;
        } else {
          e.bad = true;
        }
        break;
      }
    }
  }
  if (e.bad) {
    buf[0] = 0;
    return -1;
  }
  buf[e.len] = 0;
  return (int)e.len;
}

// ---- Output ----

vorn_err_t vorn_terminfo_set_current(struct vorn_term_output *term, const char *type) {
  const terminal_type *t = find_type(type);
  if (!t)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unknown terminfo type `%s'"), type);
  vorn_terminfo_output_state *st = out_state(term);
  st->name = t->name;
  st->gotoxy = t->gotoxy;
  st->cls = t->cls;
  st->reverse_video_on = t->reverse_on;
  st->reverse_video_off = t->reverse_off;
  st->cursor_on = t->cursor_on;
  st->cursor_off = t->cursor_off;
  st->setcolor = t->setcolor;
  // Normal mode writes newlines instead of redrawing on a terminal without
  // cursor addressing.
  if (t->gotoxy)
    term->flags &= ~(uint32_t)VORN_TERM_DUMB;
  else
    term->flags |= VORN_TERM_DUMB;
  return VORN_ERR_NONE;
}

const char *vorn_terminfo_get_current(struct vorn_term_output *term) {
  return out_state(term)->name;
}

vorn_err_t vorn_terminfo_output_register(struct vorn_term_output *term, const char *type) {
  vorn_terminfo_output_state *st = out_state(term);
  st->pos = {0, 0};
  if (!st->size.x && !st->size.y)
    st->size = {80, 24};
  return vorn_terminfo_set_current(term, type);
}

vorn_err_t vorn_terminfo_output_unregister(struct vorn_term_output *term) {
  // The state belongs to the terminal; only its type is forgotten.
  out_state(term)->name = nullptr;
  return VORN_ERR_NONE;
}

void vorn_terminfo_putchar(struct vorn_term_output *term, const struct vorn_unicode_glyph *c) {
  vorn_terminfo_output_state *st = out_state(term);
  uint32_t code = c->base & 0x7fffff;
  vorn_term_coordinate size = effective_size(st);
  uint32_t encoding = term->flags & VORN_TERM_CODE_TYPE_MASK;
  bool utf8 = encoding == VORN_TERM_CODE_TYPE_UTF8_LOGICAL ||
              encoding == VORN_TERM_CODE_TYPE_UTF8_VISUAL;
  switch (code) {
    case '\n':
      if (st->pos.y + 1 < size.y)
        st->pos.y++;
      st->put(term, '\n');
      return;
    case '\r':
      st->pos.x = 0;
      st->put(term, '\r');
      return;
    case '\b':
    case 0x7f:
      if (st->pos.x > 0)
        st->pos.x--;
      st->put(term, (int)code);
      return;
    case '\a':
      st->put(term, '\a');
      return;
    default:
      break;
  }
  // Normal mode hands a UTF-8 terminal the bytes of each character one by
  // one: continuation bytes take no column of their own.
  unsigned width = c->estimated_width ? c->estimated_width : 1;
  if (utf8 && code >= 0x80 && code < 0xc0)
    width = 0;
  if (width && st->pos.x + width > size.x) {
    st->put(term, '\r');
    st->put(term, '\n');
    st->pos.x = 0;
    if (st->pos.y + 1 < size.y)
      st->pos.y++;
  }
  st->pos.x = (uint16_t)(st->pos.x + width);

  if (code < 0x80) {
    st->put(term, (int)code);
  } else if (!utf8) {
    st->put(term, '?');
  } else if (code <= 0xff) {
    st->put(term, (int)code);
  } else {
    uint8_t buf[4];
    int n;
    if (code < 0x800) {
      buf[0] = (uint8_t)(0xc0 | code >> 6);
      buf[1] = (uint8_t)(0x80 | (code & 0x3f));
      n = 2;
    } else if (code < 0x10000) {
      buf[0] = (uint8_t)(0xe0 | code >> 12);
      buf[1] = (uint8_t)(0x80 | ((code >> 6) & 0x3f));
      buf[2] = (uint8_t)(0x80 | (code & 0x3f));
      n = 3;
    } else {
      buf[0] = (uint8_t)(0xf0 | code >> 18);
      buf[1] = (uint8_t)(0x80 | ((code >> 12) & 0x3f));
      buf[2] = (uint8_t)(0x80 | ((code >> 6) & 0x3f));
      buf[3] = (uint8_t)(0x80 | (code & 0x3f));
      n = 4;
    }
    for (int i = 0; i < n; i++)
      st->put(term, buf[i]);
  }
}

struct vorn_term_coordinate vorn_terminfo_getxy(struct vorn_term_output *term) {
  return out_state(term)->pos;
}

struct vorn_term_coordinate vorn_terminfo_getwh(struct vorn_term_output *term) {
  return out_state(term)->size;
}

void vorn_terminfo_gotoxy(struct vorn_term_output *term, struct vorn_term_coordinate pos) {
  vorn_terminfo_output_state *st = out_state(term);
  vorn_term_coordinate size = effective_size(st);
  if (pos.x > size.x || pos.y >= size.y) {
    vorn_set_error(VORN_ERR_BUG, "invalid point (%u,%u)", (unsigned)pos.x, (unsigned)pos.y);
    return;
  }
  vorn_term_coordinate old = st->pos;
  st->pos = pos;
  if (st->gotoxy)
    put_tparm(term, st->gotoxy, pos.y, pos.x);
  else if (old.y == pos.y && old.x == pos.x + 1)
    st->put(term, '\b');
}

void vorn_terminfo_cls(struct vorn_term_output *term) {
  vorn_terminfo_output_state *st = out_state(term);
  put_string(term, st->cls);
  st->pos = {0, 0};
}

void vorn_terminfo_setcolorstate(struct vorn_term_output *term, vorn_term_color_state_t state) {
  vorn_terminfo_output_state *st = out_state(term);
  if (!st->setcolor) {
    if (state == VORN_TERM_COLOR_STANDARD || state == VORN_TERM_COLOR_NORMAL)
      put_string(term, st->reverse_video_off);
    else if (state == VORN_TERM_COLOR_HIGHLIGHT)
      put_string(term, st->reverse_video_on);
    return;
  }
  uint8_t color;
  if (state == VORN_TERM_COLOR_STANDARD || state == VORN_TERM_COLOR_NORMAL)
    color = vorn_term_normal_color;
  else if (state == VORN_TERM_COLOR_HIGHLIGHT)
    color = vorn_term_highlight_color;
  else
    return;
  // Console colour indexes (blue is 1) to ANSI colour numbers (red is 1).
  static const uint8_t ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  put_tparm(term, st->setcolor, ansi[color & 7], ansi[(color >> 4) & 7]);
}

void vorn_terminfo_setcursor(struct vorn_term_output *term, int on) {
  vorn_terminfo_output_state *st = out_state(term);
  put_string(term, on ? st->cursor_on : st->cursor_off);
}

vorn_err_t vorn_terminfo_output_init(struct vorn_term_output *term) {
  // Start from a known screen so that the tracked cursor is where the
  // terminal's is.
  vorn_terminfo_cls(term);
  return VORN_ERR_NONE;
}

// ---- Input ----

namespace {

constexpr int key(int scan) { return VORN_TERM_EXTENDED | scan; }
constexpr int F(int n) { return n <= 10 ? key(0x3a + n) : key(n == 11 ? 0x57 : 0x58); }

// Keys of ESC "[" NUMBER "~"; 0 for numbers that are not keys.
int number_key(int n) {
  switch (n) {
    case 1: case 7: return VORN_TERM_KEY_HOME;
    case 2: return VORN_TERM_KEY_INSERT;
    case 3: return VORN_TERM_KEY_DC;
    case 4: case 8: return VORN_TERM_KEY_END;
    case 5: return VORN_TERM_KEY_PPAGE;
    case 6: return VORN_TERM_KEY_NPAGE;
    case 15: return F(5);
    case 17: case 18: case 19: case 20: case 21: return F(n - 11);
    case 23: return F(11);
    case 24: return F(12);
    default: return 0;
  }
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// What the bytes after the introducer (ESC, or CSI read as ESC "[") make so
// far: a key (> 0), the start of a known sequence (0), or nothing known
// (-1). *partial is set to a key that the bytes already make when the
// sequence may still go on (ESC "[" "4" is Delete, or End with a "~").
int classify(const int *s, int m, int *partial) {
  *partial = 0;
  if (m == 0)
    return 0;
  if (s[0] == 'O') {
    if (m == 1)
      return 0;
    static const char keys[] = "PQwxtuqrpMABHFRS";
    static const int codes[] = {F(1), F(2), F(3), F(4), F(5), F(6), F(7), F(8),
                                F(9), F(10), F(11), F(12), VORN_TERM_KEY_HOME,
                                VORN_TERM_KEY_END, F(3), F(4)};
    for (int i = 0; keys[i]; i++)
      if (s[1] == keys[i])
        return codes[i];
    return -1;
  }
  if (s[0] != '[')
    return -1;
  if (m == 1)
    return 0;
  int c = s[1];
  if (c == '[') {
    if (m == 2)
      return 0;
    return s[2] >= 'A' && s[2] <= 'E' ? F(s[2] - 'A' + 1) : -1;
  }
  if (c == '0') {
    if (m == 2)
      return 0;
    if (s[2] != '0' && s[2] != '1')
      return -1;
    if (m == 3)
      return 0;
    if (!is_digit(s[3]))
      return -1;
    int n = (s[2] - '0') * 10 + (s[3] - '0');
    if (n < 1 || n > 12)
      return -1;
    if (m == 4)
      return 0;
    return s[4] == 'q' ? F(n) : -1;
  }
  if (c == '4') {
    if (m == 2) {
      *partial = VORN_TERM_KEY_DC;
      return 0;
    }
    return s[2] == '~' ? VORN_TERM_KEY_END : -1;
  }
  switch (c) {
    case 'A': return VORN_TERM_KEY_UP;
    case 'B': return VORN_TERM_KEY_DOWN;
    case 'C': return VORN_TERM_KEY_RIGHT;
    case 'D': return VORN_TERM_KEY_LEFT;
    case 'F': case 'K': return VORN_TERM_KEY_END;
    case 'H': return VORN_TERM_KEY_HOME;
    case 'P': return VORN_TERM_KEY_DC;
    case '?': return VORN_TERM_KEY_PPAGE;
    case '/': return VORN_TERM_KEY_NPAGE;
    case '@': return VORN_TERM_KEY_INSERT;
    default: break;
  }
  if (!is_digit(c))
    return -1;
  if (m == 2)
    return 0;
  if (s[2] == '~') {
    int k = number_key(c - '0');
    return k ? k : -1;
  }
  if (!is_digit(s[2]))
    return -1;
  if (m == 3)
    return 0;
  if (s[3] != '~')
    return -1;
  int k = number_key((c - '0') * 10 + (s[2] - '0'));
  return k ? k : -1;
}

// Bytes come from the pending queue first: the tail of a broken sequence is
// decoded again, as plain input, before anything new is read.
int next_byte(vorn_term_input *term, vorn_terminfo_input_state *st) {
  if (st->npending > 0) {
    int c = st->pending[0];
    st->npending--;
    vorn_memmove(st->pending, st->pending + 1, (vorn_size_t)st->npending * sizeof(int));
    return c;
  }
  return st->readkey(term);
}

// The next byte of a sequence, awaited at most wait_ms; -1 when none came.
int sequence_byte(vorn_term_input *term, vorn_terminfo_input_state *st) {
  int c = next_byte(term, st);
  if (c >= 0 || st->wait_ms == 0)
    return c;
  uint64_t start = vorn_get_time_ms();
  do {
    c = st->readkey(term);
    if (c >= 0)
      return c;
  } while (vorn_get_time_ms() - start < st->wait_ms);
  return -1;
}

// Puts bytes back at the front of the pending queue.
void unread(vorn_terminfo_input_state *st, const int *bytes, int n) {
  if (n <= 0)
    return;
  if (n + st->npending > VORN_TERMINFO_PENDING)
    n = VORN_TERMINFO_PENDING - st->npending;  // cannot happen: see decode_sequence
  vorn_memmove(st->pending + n, st->pending, (vorn_size_t)st->npending * sizeof(int));
  for (int i = 0; i < n; i++)
    st->pending[i] = bytes[i];
  st->npending += n;
}

// Reads the rest of an escape sequence whose introducer was first. At most
// six bytes are collected, and bytes are read from the line only once the
// pending queue is empty, so what goes back into the queue always fits.
int decode_sequence(vorn_term_input *term, vorn_terminfo_input_state *st, int first) {
  int raw[VORN_TERMINFO_PENDING];
  int n = 1;
  raw[0] = first;
  int fallback = first, fallback_len = 1;
  for (;;) {
    // CSI stands for ESC "[".
    int norm[VORN_TERMINFO_PENDING + 1];
    int m = 0;
    if (first == 0x9b)
      norm[m++] = '[';
    for (int i = 1; i < n; i++)
      norm[m++] = raw[i];
    int partial;
    int k = classify(norm, m, &partial);
    if (k > 0)
      return k;
    if (k < 0)
      break;
    if (partial) {
      fallback = partial;
      fallback_len = n;
    }
    if (n == VORN_TERMINFO_PENDING)
      break;
    int c = sequence_byte(term, st);
    if (c < 0)
      break;
    raw[n++] = c;
  }
  unread(st, raw + fallback_len, n - fallback_len);
  return fallback;
}

}  // namespace

int vorn_terminfo_getkey(struct vorn_term_input *term) {
  vorn_terminfo_input_state *st = in_state(term);
  int c = next_byte(term, st);
  if (c < 0)
    return 0;
  c &= 0xff;
  if (c == 0x7f)
    return VORN_TERM_BACKSPACE;
  if (c == 0x1b || c == 0x9b)
    return decode_sequence(term, st, c);
  if (c < 0x20 && c != '\b' && c != '\t' && c != '\n' && c != '\r')
    return VORN_TERM_CTRL | (c + 0x60);
  return c;
}

vorn_err_t vorn_terminfo_input_init(struct vorn_term_input *term) {
  vorn_terminfo_input_state *st = in_state(term);
  st->npending = 0;
  if (!st->wait_ms)
    st->wait_ms = VORN_TERMINFO_SEQUENCE_WAIT_MS;
  return VORN_ERR_NONE;
}

// ---- The terminfo command ----

namespace {

enum { OPT_ASCII, OPT_UTF8, OPT_VISUAL, OPT_GEOMETRY };

const struct vorn_arg_option options[] = {
    {"ascii", 'a', 0, N_("Terminal is ASCII-only [default]."), nullptr, ARG_TYPE_NONE},
    {"utf8", 'u', 0, N_("Terminal is logical-ordered UTF-8."), nullptr, ARG_TYPE_NONE},
    {"visual-utf8", 'v', 0, N_("Terminal is visually-ordered UTF-8."), nullptr, ARG_TYPE_NONE},
    {"geometry", 'g', 0, N_("Terminal has specified geometry."), N_("WIDTHxHEIGHT."),
     ARG_TYPE_STRING},
    {nullptr, 0, 0, nullptr, nullptr, ARG_TYPE_NONE},
};

bool is_terminfo(vorn_term_output *t) { return t->putchar == vorn_terminfo_putchar; }

const char *encoding_name(uint32_t flags) {
  static const char *const names[8] = {
      N_("ASCII"),  N_("CP-437"), N_("UTF-8"), N_("visually-ordered UTF-8"),
      N_("Glyph descriptors"), N_("Unknown encoding"), N_("Unknown encoding"),
      N_("Unknown encoding")};
  return names[(flags & VORN_TERM_CODE_TYPE_MASK) >> VORN_TERM_CODE_TYPE_SHIFT];
}

vorn_term_output *find_terminal(const char *name) {
  for (vorn_term_output *lists[] = {vorn_term_outputs, vorn_term_outputs_disabled};
       vorn_term_output *l : lists)
    for (vorn_term_output *t = l; t; t = t->next)
      if (is_terminfo(t) &&
          (vorn_strcmp(t->name, name) == 0 ||
           (vorn_strcmp(name, "ofconsole") == 0 && vorn_strcmp(t->name, "console") == 0)))
        return t;
  return nullptr;
}

// A number in any base the number reader knows; false when there is none.
bool read_number(const char *s, const char **end, unsigned long *v) {
  const char *e = nullptr;
  auto r = vorn::capture_error([&] { return vorn_strtoul(s, &e, 0); });
  if (!r.ok() || !e)
    return false;
  *v = r.take();
  *end = e;
  return true;
}

// "WxH".
vorn_err_t parse_geometry(const char *text, unsigned long *w, unsigned long *h) {
  const char *end;
  if (!read_number(text, &end, w) || *end != 'x' || !read_number(end + 1, &end, h) || *end ||
      *w > 0xffff || *h > 0xffff)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("incorrect terminal dimensions specification"));
  return VORN_ERR_NONE;
}

vorn_err_t cmd_terminfo(vorn_optcmd_context_t ctxt, int argc, char **argv) {
  vorn_arg_list *state = ctxt->state;
  if (argc == 0) {
    vorn_printf("%s\n", _("Current terminfo types:"));
    for (vorn_term_output *lists[] = {vorn_term_outputs, vorn_term_outputs_disabled};
         vorn_term_output *l : lists)
      for (vorn_term_output *t = l; t; t = t->next)
        if (is_terminfo(t)) {
          vorn_terminfo_output_state *st = out_state(t);
          vorn_printf("%s: %s\t%s\t%dx%d\n", t->name, st->name ? st->name : "",
                      _(encoding_name(t->flags)), (int)st->pos.x, (int)st->pos.y);
        }
    return VORN_ERR_NONE;
  }
  if (argc > 2)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("too many arguments"));
  vorn_term_output *term = find_terminal(argv[0]);
  if (!term)
    return vorn_error(VORN_ERR_BAD_ARGUMENT,
                      N_("terminal %s isn't found or it's not handled by terminfo"), argv[0]);
  // Everything is checked before anything changes.
  unsigned long w = 0, h = 0;
  if (state[OPT_GEOMETRY].set)
    VORN_TRY(parse_geometry(state[OPT_GEOMETRY].arg, &w, &h));
  if (argc == 2 && !find_type(argv[1]))
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unknown terminfo type `%s'"), argv[1]);

  uint32_t encoding = VORN_TERM_CODE_TYPE_ASCII;
  if (state[OPT_UTF8].set)
    encoding = VORN_TERM_CODE_TYPE_UTF8_LOGICAL;
  if (state[OPT_VISUAL].set)
    encoding = VORN_TERM_CODE_TYPE_UTF8_VISUAL;
  term->flags = (term->flags & ~(uint32_t)VORN_TERM_CODE_TYPE_MASK) | encoding;

  vorn_terminfo_output_state *st = out_state(term);
  if (w)
    st->size.x = (uint16_t)w;
  if (h)
    st->size.y = (uint16_t)h;
  if (st->pos.x >= effective_size(st).x || st->pos.y >= effective_size(st).y)
    st->pos = {0, 0};
  if (argc == 2)
    VORN_TRY(vorn_terminfo_set_current(term, argv[1]));
  return VORN_ERR_NONE;
}

vorn_optcmd_t cmd;

}  // namespace

VORN_MOD_INIT(terminfo) {
  cmd = vorn_register_optcmd("terminfo", cmd_terminfo, 0,
                             N_("[[-a|-u|-v] [-g WxH] TERM [TYPE]]"),
                             N_("Set terminfo type of TERM  to TYPE.\n"), options);
}

VORN_MOD_FINI(terminfo) {
  vorn_unregister_optcmd(cmd);
  cmd = nullptr;
}
