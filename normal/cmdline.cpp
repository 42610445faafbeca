// SPDX-License-Identifier: GPL-3.0-or-later
// The interactive command line: one line edited on every active terminal at
// once with Emacs-style keys, the history ring and the shared kill buffer.

#include <vorn/cxx/cpp.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/normal.h>
#include <vorn/term.h>

namespace {

constexpr vorn_size_t LINE_INITIAL_CAPACITY = 256;

// The history: hist_used lines, the newest in slot hist_pos and each older one
// in the slot after it (modulo hist_size). Lines are NUL-terminated code-point
// strings owned by the ring.
uint32_t **hist_lines;
int hist_size;
int hist_used;
int hist_pos;

// Text cut with Ctrl-K and Ctrl-U, kept between calls (NUL-terminated, or null).
uint32_t *kill_buf;

vorn_size_t ucs4_len(const uint32_t *s) {
  vorn_size_t n = 0;
  if (s)
    while (s[n])
      n++;
  return n;
}

// A NUL-terminated copy of n code points; null when memory runs out.
uint32_t *ucs4_dup(const uint32_t *s, vorn_size_t n) {
  vorn_size_t cnt;
  if (!vorn::add_ok(n, (vorn_size_t)1, &cnt))
    return nullptr;
  uint32_t *d = vorn::zalloc_array<uint32_t>(cnt);
  if (!d)
    return nullptr;
  if (n)
    memcpy(d, s, n * sizeof(uint32_t));
  d[n] = 0;
  return d;
}

// Slot of history index i (0 is the newest).
int hist_slot(int i) { return (hist_pos + i) % hist_size; }

// Puts a copy of s in front of the newest line, dropping the oldest line when
// the ring is full.
vorn_err_t hist_add(const uint32_t *s, vorn_size_t n) {
  if (hist_size <= 0)
    return VORN_ERR_NONE;
  uint32_t *copy = ucs4_dup(s, n);
  if (!copy)
    return vorn_errno;
  hist_pos = (hist_pos + hist_size - 1) % hist_size;
  if (hist_used == hist_size)
    vorn_free(hist_lines[hist_pos]);  // the oldest line lived in this slot
  else
    hist_used++;
  hist_lines[hist_pos] = copy;
  return VORN_ERR_NONE;
}

// Stores a copy of s as history index i.
vorn_err_t hist_replace(int i, const uint32_t *s, vorn_size_t n) {
  if (i < 0 || i >= hist_used)
    return VORN_ERR_NONE;
  uint32_t *copy = ucs4_dup(s, n);
  if (!copy)
    return vorn_errno;
  int slot = hist_slot(i);
  vorn_free(hist_lines[slot]);
  hist_lines[slot] = copy;
  return VORN_ERR_NONE;
}

const uint32_t *hist_get(int i) {
  if (i < 0 || i >= hist_used)
    return nullptr;
  return hist_lines[hist_slot(i)];
}

// How one terminal shows the line: the prompt starts the first row, the line
// follows and wraps at the terminal width.
struct cl_term {
  int xpos, ypos;
  int ystart;  // row of the prompt; negative once scrolled off the top
  int width, height;
  int prompt_len;
  vorn_term_output_t term;
};

struct cl_state {
  uint32_t *buf;
  vorn_size_t len, cap, pos;
  cl_term *terms;
  int nterms;
  const char *prompt;
};

bool term_can_move(const cl_term &t) {
  return t.term->gotoxy && !(t.term->flags & VORN_TERM_DUMB);
}

void cl_goto(cl_term &t, vorn_size_t index) {
  vorn_size_t p = (vorn_size_t)t.prompt_len + index;
  t.xpos = (int)(p % (vorn_size_t)t.width);
  t.ypos = t.ystart + (int)(p / (vorn_size_t)t.width);
  int y = t.ypos < 0 ? 0 : (t.ypos >= t.height ? t.height - 1 : t.ypos);
  if (term_can_move(t))
    t.term->gotoxy(t.term, {(uint16_t)t.xpos, (uint16_t)y});
}

// One character at the tracked position: in the last column the output moves
// to the next row, and on the bottom row the screen scrolls up.
void cl_put(cl_term &t, uint32_t c) {
  vorn_putcode(c, t.term);
  if (++t.xpos >= t.width) {
    t.xpos = 0;
    if (++t.ypos >= t.height) {
      t.ypos = t.height - 1;
      t.ystart--;
    }
  }
}

// Draws the line from index `from` to its end, then `clear` spaces (to wipe
// what a shorter line left behind), and puts the cursor back.
void cl_draw(cl_state &st, cl_term &t, vorn_size_t from, vorn_size_t clear) {
  if (!term_can_move(t)) {
    // Without cursor control only text appended at the end can be shown in
    // place; anything else is shown as a fresh copy of the line.
    if (from + 1 == st.len && st.pos == st.len && !clear) {
      cl_put(t, st.buf[from]);
    } else {
      vorn_puts_terminal("\n", t.term);
      vorn_puts_terminal(st.prompt, t.term);
      vorn_puts_terminal(" ", t.term);
      for (vorn_size_t i = 0; i < st.len; i++)
        vorn_putcode(st.buf[i], t.term);
    }
    if (t.term->refresh)
      t.term->refresh(t.term);
    return;
  }
  cl_goto(t, from);
  for (vorn_size_t i = from; i < st.len; i++)
    cl_put(t, st.buf[i]);
  for (vorn_size_t i = 0; i < clear; i++)
    cl_put(t, ' ');
  cl_goto(t, st.pos);
  if (t.term->refresh)
    t.term->refresh(t.term);
}

void cl_draw_all(cl_state &st, vorn_size_t from, vorn_size_t clear) {
  for (int i = 0; i < st.nterms; i++)
    cl_draw(st, st.terms[i], from, clear);
}

void cl_move(cl_state &st, vorn_size_t pos) {
  st.pos = pos;
  for (int i = 0; i < st.nterms; i++) {
    if (!term_can_move(st.terms[i]))
      continue;
    cl_goto(st.terms[i], pos);
    if (st.terms[i].term->refresh)
      st.terms[i].term->refresh(st.terms[i].term);
  }
}

// Takes each terminal's position as the start of a freshly printed prompt.
void cl_init_terms(cl_state &st) {
  uint32_t *uprompt = nullptr, *uend = nullptr;
  char *p = vorn_xasprintf("%s ", st.prompt);
  if (p && vorn_utf8_to_ucs4_alloc(p, &uprompt, &uend) < 0)
    uprompt = nullptr;
  vorn_free(p);
  for (int i = 0; i < st.nterms; i++) {
    cl_term &t = st.terms[i];
    struct vorn_term_coordinate wh = t.term->getwh ? t.term->getwh(t.term)
                                                    : vorn_term_coordinate{0, 0};
    struct vorn_term_coordinate xy = t.term->getxy ? t.term->getxy(t.term)
                                                    : vorn_term_coordinate{0, 0};
    t.width = wh.x ? wh.x : 80;
    t.height = wh.y ? wh.y : 24;
    t.prompt_len = uprompt ? (int)vorn_getstringwidth(uprompt, uend, t.term)
                           : (int)vorn_strlen(st.prompt) + 1;
    // The cursor stands just after the prompt.
    int pos = xy.y * t.width + xy.x - t.prompt_len;
    t.ystart = pos >= 0 ? pos / t.width : (pos - t.width + 1) / t.width;
    t.xpos = xy.x;
    t.ypos = xy.y;
  }
  vorn_free(uprompt);
  vorn_errno = VORN_ERR_NONE;
}

void print_prompt(cl_state &st) {
  vorn_printf("%s ", st.prompt);
  vorn_normal_reset_more();
  cl_init_terms(st);
}

// Makes room for n more code points (doubling); false after printing the error.
bool cl_reserve(cl_state &st, vorn_size_t n) {
  vorn_size_t need;
  if (!vorn::add_ok(st.len, n, &need) || !vorn::add_ok(need, (vorn_size_t)1, &need)) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    vorn_print_error();
    return false;
  }
  if (need <= st.cap)
    return true;
  vorn_size_t cap = st.cap;
  while (cap < need)
    if (!vorn::mul_ok(cap, (vorn_size_t)2, &cap)) {
      cap = need;
      break;
    }
  vorn_size_t bytes;
  uint32_t *nb = nullptr;
  if (vorn::mul_ok(cap, (vorn_size_t)sizeof(uint32_t), &bytes))
    nb = (uint32_t *)vorn_realloc(st.buf, bytes);
  if (!nb) {
    if (!vorn_errno)
      vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    vorn_print_error();
    return false;
  }
  st.buf = nb;
  st.cap = cap;
  return true;
}

void cl_insert(cl_state &st, const uint32_t *s, vorn_size_t n) {
  if (!n || !cl_reserve(st, n))
    return;
  vorn_memmove(st.buf + st.pos + n, st.buf + st.pos, (st.len - st.pos) * sizeof(uint32_t));
  memcpy(st.buf + st.pos, s, n * sizeof(uint32_t));
  st.len += n;
  st.buf[st.len] = 0;
  vorn_size_t from = st.pos;
  st.pos += n;
  cl_draw_all(st, from, 0);
}

void cl_delete(cl_state &st, vorn_size_t n) {
  if (n > st.len - st.pos)
    n = st.len - st.pos;
  if (!n)
    return;
  vorn_memmove(st.buf + st.pos, st.buf + st.pos + n, (st.len - st.pos - n) * sizeof(uint32_t));
  st.len -= n;
  st.buf[st.len] = 0;
  cl_draw_all(st, st.pos, n);
}

// Replaces the whole line (history moves), cursor at the end.
void cl_load(cl_state &st, const uint32_t *s) {
  vorn_size_t n = ucs4_len(s);
  vorn_size_t old = st.len;
  if (n > st.len && !cl_reserve(st, n - st.len))
    return;
  if (n)
    memcpy(st.buf, s, n * sizeof(uint32_t));
  st.len = n;
  st.buf[n] = 0;
  st.pos = n;
  cl_draw_all(st, 0, old > n ? old - n : 0);
}

void cl_kill(uint32_t *s, vorn_size_t n) {
  uint32_t *copy = ucs4_dup(s, n);
  if (!copy) {
    vorn_print_error();
    return;
  }
  vorn_free(kill_buf);
  kill_buf = copy;
}

// Listing of the candidates under the line.
void print_completion(const char *item, vorn_completion_type_t type, int count) {
  if (count == 0) {
    const char *what;
    switch (type) {
      case VORN_COMPLETION_TYPE_COMMAND:
        what = _("Possible commands are:");
        break;
      case VORN_COMPLETION_TYPE_DEVICE:
        what = _("Possible devices are:");
        break;
      case VORN_COMPLETION_TYPE_PARTITION:
        what = _("Possible partitions are:");
        break;
      case VORN_COMPLETION_TYPE_FILE:
        what = _("Possible files are:");
        break;
      case VORN_COMPLETION_TYPE_ARGUMENT:
        what = _("Possible arguments are:");
        break;
      default:
        what = _("Possible things are:");
        break;
    }
    vorn_printf("\n%s\n", what);
  }
  if (type == VORN_COMPLETION_TYPE_PARTITION) {
    vorn_normal_print_device_info(item);
    vorn_errno = VORN_ERR_NONE;
  } else {
    vorn_printf(" %s", item);
  }
}

void cl_complete(cl_state &st) {
  char *before = vorn_ucs4_to_utf8_alloc(st.buf, st.pos);
  if (!before) {
    vorn_errno = VORN_ERR_NONE;
    return;
  }
  int restore = 0;
  char *insert = vorn_normal_do_completion(before, &restore, print_completion);
  vorn_free(before);
  vorn_normal_reset_more();
  if (restore) {
    // The listing pushed the line away: show it again below.
    vorn_printf("\n");
    vorn_size_t pos = st.pos;
    print_prompt(st);
    st.pos = pos;
    for (int i = 0; i < st.nterms; i++) {
      cl_term &t = st.terms[i];
      if (term_can_move(t)) {
        cl_draw(st, t, 0, 0);
      } else {
        for (vorn_size_t k = 0; k < st.len; k++)
          vorn_putcode(st.buf[k], t.term);
      }
    }
  }
  if (!insert) {
    vorn_errno = VORN_ERR_NONE;
    return;
  }
  uint32_t *u = nullptr, *uend = nullptr;
  vorn_ssize_t n = vorn_utf8_to_ucs4_alloc(insert, &u, &uend);
  vorn_free(insert);
  if (n < 0) {
    vorn_print_error();
    return;
  }
  vorn_size_t cnt = (vorn_size_t)n;
  bool step_over = false;
  if (cnt && u[cnt - 1] == ' ' && st.pos < st.len && st.buf[st.pos] == ' ') {
    cnt--;
    step_over = true;
  }
  cl_insert(st, u, cnt);
  vorn_free(u);
  if (step_over)
    cl_move(st, st.pos + 1);
}

}  // namespace

// Resizes the history ring to newsize lines, keeping the newest that fit.
vorn_err_t vorn_set_history(int newsize) {
  if (newsize < 0)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("invalid history size %d"), newsize);
  uint32_t **lines = nullptr;
  if (newsize > 0) {
    lines = vorn::zalloc_array<uint32_t *>((vorn_size_t)newsize);
    if (!lines)
      return vorn_errno;
  }
  int keep = hist_used < newsize ? hist_used : newsize;
  for (int i = 0; i < hist_used; i++) {
    uint32_t *l = hist_lines[hist_slot(i)];
    if (i < keep)
      lines[i] = l;
    else
      vorn_free(l);
  }
  vorn_free(hist_lines);
  hist_lines = lines;
  hist_size = newsize;
  hist_used = keep;
  hist_pos = 0;
  return VORN_ERR_NONE;
}

// Reads one line after the prompt with editing, history and completion. Returns
// the line (heap UTF-8) or null when the user pressed Escape.
char *vorn_cmdline_get(const char *prompt) {
  cl_state st = {};
  st.prompt = prompt ? prompt : "";
  vorn_term_output_t term;
  FOR_ACTIVE_TERM_OUTPUTS(term)
  st.nterms++;
  st.terms = vorn::zalloc_array<cl_term>(st.nterms ? (vorn_size_t)st.nterms : 1);
  st.buf = vorn::zalloc_array<uint32_t>(LINE_INITIAL_CAPACITY);
  if (!st.terms || !st.buf) {
    vorn_free(st.terms);
    vorn_free(st.buf);
    return nullptr;
  }
  st.cap = LINE_INITIAL_CAPACITY;
  int i = 0;
  FOR_ACTIVE_TERM_OUTPUTS(term)
  st.terms[i++].term = term;

  FOR_ACTIVE_TERM_OUTPUTS(term)
  if (term->getxy && term->getxy(term).x != 0)
    vorn_puts_terminal("\n", term);
  print_prompt(st);

  if (hist_used == 0 && hist_add(st.buf, 0) != VORN_ERR_NONE && hist_size > 0) {
    vorn_free(st.terms);
    vorn_free(st.buf);
    return nullptr;
  }
  int hist_index = 0;  // the history line being edited

  char *result = nullptr;
  for (;;) {
    int key = vorn_getkey();
    switch (key) {
      case '\r':
      case '\n': {
        vorn_printf("\n");
        if (st.len) {
          if (hist_replace(0, st.buf, st.len) != VORN_ERR_NONE ||
              hist_add(st.buf, 0) != VORN_ERR_NONE)
            vorn_print_error();
        }
        result = vorn_ucs4_to_utf8_alloc(st.buf, st.len);
        goto done;
      }
      case VORN_TERM_ESC:
        goto done;
      case VORN_TERM_KEY_HOME:
      case VORN_TERM_CTRL | 'a':
        cl_move(st, 0);
        break;
      case VORN_TERM_KEY_END:
      case VORN_TERM_CTRL | 'e':
        cl_move(st, st.len);
        break;
      case VORN_TERM_KEY_LEFT:
      case VORN_TERM_CTRL | 'b':
        if (st.pos > 0)
          cl_move(st, st.pos - 1);
        break;
      case VORN_TERM_KEY_RIGHT:
      case VORN_TERM_CTRL | 'f':
        if (st.pos < st.len)
          cl_move(st, st.pos + 1);
        break;
      case VORN_TERM_BACKSPACE:
        if (st.pos > 0) {
          cl_move(st, st.pos - 1);
          cl_delete(st, 1);
        }
        break;
      case VORN_TERM_KEY_DC:
      case VORN_TERM_CTRL | 'd':
        cl_delete(st, 1);
        break;
      case VORN_TERM_CTRL | 'k':
        if (st.pos < st.len) {
          cl_kill(st.buf + st.pos, st.len - st.pos);
          cl_delete(st, st.len - st.pos);
        }
        break;
      case VORN_TERM_CTRL | 'u':
        if (st.pos > 0) {
          cl_kill(st.buf, st.pos);
          vorn_size_t n = st.pos;
          cl_move(st, 0);
          cl_delete(st, n);
        }
        break;
      case VORN_TERM_CTRL | 'y':
        if (kill_buf)
          cl_insert(st, kill_buf, ucs4_len(kill_buf));
        break;
      case VORN_TERM_KEY_UP:
      case VORN_TERM_CTRL | 'p':
        if (hist_index + 1 < hist_used) {
          if (hist_replace(hist_index, st.buf, st.len) != VORN_ERR_NONE) {
            vorn_print_error();
            break;
          }
          hist_index++;
          cl_load(st, hist_get(hist_index));
        }
        break;
      case VORN_TERM_KEY_DOWN:
      case VORN_TERM_CTRL | 'n':
        if (hist_index > 0) {
          if (hist_replace(hist_index, st.buf, st.len) != VORN_ERR_NONE) {
            vorn_print_error();
            break;
          }
          hist_index--;
          cl_load(st, hist_get(hist_index));
        }
        break;
      case VORN_TERM_TAB:
      case VORN_TERM_CTRL | 'i':
        cl_complete(st);
        break;
      default:
        if (key >= 0x20 && key <= 0x7e) {
          uint32_t c = (uint32_t)key;
          cl_insert(st, &c, 1);
        }
        break;
    }
  }
done:
  vorn_free(st.terms);
  vorn_free(st.buf);
  return result;
}
