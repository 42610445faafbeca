// SPDX-License-Identifier: GPL-3.0-or-later
// Unicode-aware terminal output: UTF-8 text is decoded, laid out per terminal
// (code type, word wrap within margins, bidirectional order on visual
// terminals) and, when the pager is on, paused with "--MORE--" every screen.

#include <vorn/mod/normal.h>
#include <vorn/cxx/cpp.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/term.h>

namespace {

constexpr int TAB_WIDTH = 8;

// Printing never changes the error state: whatever happens while printing
// (an allocation failing) is forgotten, and the error in flight stays.
class keep_errors {
 public:
  keep_errors() : code_(vorn_errno) { vorn_memmove(msg_, vorn_errmsg, sizeof msg_); }
  ~keep_errors() {
    vorn_errno = code_;
    vorn_memmove(vorn_errmsg, msg_, sizeof msg_);
  }
  keep_errors(const keep_errors &) = delete;
  keep_errors &operator=(const keep_errors &) = delete;

 private:
  vorn_err_t code_;
  char msg_[VORN_MAX_ERRMSG];
};

uint32_t code_type(vorn_term_output_t term) { return term->flags & VORN_TERM_CODE_TYPE_MASK; }

bool is_visual(vorn_term_output_t term) {
  uint32_t t = code_type(term);
  return t == VORN_TERM_CODE_TYPE_UTF8_VISUAL || t == VORN_TERM_CODE_TYPE_VISUAL_GLYPHS;
}

void put_raw(vorn_term_output_t term, uint32_t code) {
  if (!term->putchar)
    return;
  struct vorn_unicode_glyph g;
  vorn_unicode_set_glyph_from_code(&g, code);
  term->putchar(term, &g);
}

// Stand-ins on terminals that show only ASCII.
uint32_t ascii_for(uint32_t c) {
  switch (c) {
    case 0x2190:
      return '<';
    case 0x2191:
      return '^';
    case 0x2192:
      return '>';
    case 0x2193:
      return 'v';
    case 0x2501:
      return '-';
    case 0x2503:
      return '|';
    case 0x250f:
    case 0x2513:
    case 0x2517:
    case 0x251b:
      return '+';
    default:
      return '?';
  }
}

// Arrows and line drawing in code page 437.
uint32_t cp437_for(uint32_t c) {
  switch (c) {
    case 0x2190:
      return 27;
    case 0x2191:
      return 24;
    case 0x2192:
      return 26;
    case 0x2193:
      return 25;
    case 0x2195:
      return 18;
    case 0x2501:
      return 196;
    case 0x2503:
      return 179;
    case 0x250f:
      return 218;
    case 0x2513:
      return 191;
    case 0x2517:
      return 192;
    case 0x251b:
      return 217;
    default:
      return '?';
  }
}

void put_utf8(vorn_term_output_t term, uint32_t code) {
  uint8_t buf[4];
  int n = vorn_encode_utf8_character(buf, buf + sizeof buf, code);
  if (n < 0) {
    put_raw(term, '?');
    return;
  }
  for (int i = 0; i < n; i++)
    put_raw(term, buf[i]);
}

// Columns a glyph takes on the terminal: what a glyph terminal says, one
// column everywhere else (marks combine with their base).
vorn_size_t glyph_width(const struct vorn_unicode_glyph *g, void *arg) {
  vorn_term_output_t term = (vorn_term_output_t)arg;
  if (code_type(term) == VORN_TERM_CODE_TYPE_VISUAL_GLYPHS && term->getcharwidth)
    return term->getcharwidth(term, g);
  return 1;
}

// Draws one glyph the way the terminal's code type wants it. A tab moves to
// the next multiple of 8 columns, or is 8 spaces where the column is not
// known; a newline is followed by a carriage return.
void put_glyph(vorn_term_output_t term, const struct vorn_unicode_glyph *g) {
  uint32_t c = g->base & 0x7fffff;
  if (c == '\t') {
    int n = term->getxy ? TAB_WIDTH - term->getxy(term).x % TAB_WIDTH : TAB_WIDTH;
    while (n-- > 0)
      put_raw(term, ' ');
    return;
  }
  if (c == '\n') {
    put_raw(term, '\n');
    put_raw(term, '\r');
    return;
  }
  switch (code_type(term)) {
    case VORN_TERM_CODE_TYPE_CP437:
      put_raw(term, c < 0x80 ? c : cp437_for(c));
      return;
    case VORN_TERM_CODE_TYPE_UTF8_LOGICAL:
    case VORN_TERM_CODE_TYPE_UTF8_VISUAL: {
      if (code_type(term) == VORN_TERM_CODE_TYPE_UTF8_VISUAL) {
        if (g->attributes & VORN_UNICODE_GLYPH_ATTRIBUTE_MIRROR)
          c = vorn_unicode_mirror_code(c);
        c = vorn_unicode_shape_code(c, g->attributes);
      }
      put_utf8(term, c);
      const uint32_t *marks = vorn_unicode_glyph_combining(g);
      for (unsigned i = 0; marks && i < g->ncomb; i++)
        put_utf8(term, marks[i]);
      return;
    }
    case VORN_TERM_CODE_TYPE_VISUAL_GLYPHS: {
      if (!term->putchar)
        return;
      struct vorn_unicode_glyph copy = *g;
      copy.estimated_width = (uint8_t)(term->getcharwidth ? term->getcharwidth(term, g) : 1);
      term->putchar(term, &copy);
      return;
    }
    default:
      put_raw(term, c < 0x80 ? c : ascii_for(c));
      return;
  }
}

// Before any layout or when memory for it is missing: bytes as the kernel
// sends them, "?" for every byte that is not ASCII.
void put_bytes(vorn_term_output_t term, const char *str, vorn_size_t len) {
  for (vorn_size_t i = 0; i < len && str[i]; i++) {
    uint8_t b = (uint8_t)str[i];
    struct vorn_unicode_glyph g;
    vorn_unicode_set_glyph_from_code(&g, b > 0x7f ? '?' : b);
    put_glyph(term, &g);
  }
}

// ---- Layout and printing of laid-out lines ----

// One text laid out for one terminal, printed line by line; printing can
// stop at a line start (the pager) and go on later.
struct printer {
  vorn_term_output_t term = nullptr;
  struct vorn_unicode_glyph *g = nullptr;
  int32_t *gpos = nullptr;
  vorn_size_t n = 0, i = 0;

  int margin_cols = 0;  // left margin in columns
  int usable = 0;       // columns of text on a line
  int skip = 0;         // lines laid out but not shown
  int max_lines = -1;   // lines shown at most, -1 for all
  uint32_t contchar = 0;
  bool fill = false;
  struct vorn_term_pos *pos = nullptr;
  vorn_size_t npos = 0;

  int line = 0;        // current line of the layout
  int shown = 0;       // lines printed
  int col = 0;         // column of the cursor (tracked where getxy is missing)
  int row = 0;
  bool at_start = true;
  bool line_visible = false;

  printer() = default;
  printer(const printer &) = delete;
  printer &operator=(const printer &) = delete;
  ~printer() {
    vorn_unicode_destroy_glyphs(g, n);
    vorn_free(gpos);
  }

  // Lays out [str, end) for the terminal; false when memory ran out.
  bool prepare(vorn_term_output_t t, const uint32_t *str, vorn_size_t len, int margin_left,
               int margin_right) {
    term = t;
    struct vorn_unicode_glyph space;
    vorn_unicode_set_glyph_from_code(&space, ' ');
    int sw = (int)glyph_width(&space, term);
    if (sw < 1)
      sw = 1;
    int width = term->getwh ? term->getwh(term).x : 80;
    if (width == 0)
      width = 80;
    if (margin_left < 0)
      margin_left = 0;
    if (margin_right < 0)
      margin_right = 0;
    margin_cols = margin_left * sw;
    usable = width - (margin_left + margin_right) * sw - 1;
    int start = 0;
    if (term->getxy) {
      struct vorn_term_coordinate xy = term->getxy(term);
      col = xy.x;
      row = xy.y;
      if (xy.x > margin_cols)
        start = xy.x - margin_cols;
    }
    vorn_size_t max_width = usable > 0 ? (vorn_size_t)usable : 1;
    vorn_ssize_t r = is_visual(term)
                         ? vorn_bidi_logical_to_visual(str, len, &g, glyph_width, term, max_width,
                                                       (vorn_size_t)start, &gpos)
                         : vorn_unicode_logical_lines(str, len, &g, glyph_width, term, max_width,
                                                      (vorn_size_t)start, &gpos);
    if (r < 0)
      return false;
    n = (vorn_size_t)r;
    return true;
  }

  int cursor_x() { return term->getxy ? term->getxy(term).x : col; }

  void put(const struct vorn_unicode_glyph *gl) {
    uint32_t c = gl->base & 0x7fffff;
    int before = col;
    put_glyph(term, gl);
    if (c == '\n') {
      col = 0;
      row++;
    } else if (c == '\r') {
      col = 0;
    } else if (c == '\b') {
      col = col > 0 ? col - 1 : 0;
    } else if (c == '\t') {
      col = before + TAB_WIDTH - before % TAB_WIDTH;
    } else {
      col += (int)glyph_width(gl, term);
    }
  }
  void put_code(uint32_t c) {
    struct vorn_unicode_glyph gl;
    vorn_unicode_set_glyph_from_code(&gl, c);
    put(&gl);
  }

  bool visible(int l) const {
    return l >= skip && (max_lines < 0 || l < skip + max_lines);
  }

  // The rest of the line in spaces, up to the right margin.
  void pad() {
    int target = margin_cols + (usable > 0 ? usable : 0);
    for (int x = cursor_x(); x < target; x++)
      put_code(' ');
  }

  void record(vorn_size_t k) {
    if (!pos || gpos[k] < 0 || (vorn_size_t)gpos[k] >= npos)
      return;
    int x = cursor_x();
    int y = term->getxy ? term->getxy(term).y : row;
    vorn_size_t first = (vorn_size_t)gpos[k];
    for (vorn_size_t m = 0; m <= g[k].ncomb && first + m < npos; m++) {
      pos[first + m].valid = 1;
      pos[first + m].x = (unsigned)x & 0x7fff;
      pos[first + m].y = (unsigned)y & 0xffff;
    }
  }

  // Prints until the text ends or, with a pager count, until a line would
  // start once the count reached limit. Returns false when the pager
  // stopped it.
  bool run(unsigned *count, unsigned limit) {
    while (i < n) {
      if (at_start) {
        if (count && *count >= limit)
          return false;
        line_visible = visible(line);
        if (line_visible)
          for (int x = term->getxy ? cursor_x() : col; x < margin_cols; x++)
            put_code(' ');
        at_start = false;
      }
      struct vorn_unicode_glyph *gl = &g[i];
      if ((gl->base & 0x7fffff) != '\n') {
        if (line_visible) {
          record(i);
          put(gl);
        }
        i++;
        continue;
      }
      // End of a line.
      i++;
      if (line_visible) {
        bool last = max_lines >= 0 && line == skip + max_lines - 1;
        if (fill)
          pad();
        shown++;
        if (last && i < n) {
          // Cut: the mark shows that the text goes on.
          if (contchar)
            put_code(contchar);
          i = n;
          at_start = false;
          line_visible = false;
          return true;
        }
        put(gl);
        if (count)
          (*count)++;
      }
      line++;
      at_start = true;
      if (max_lines >= 0 && line >= skip + max_lines)
        i = n;
    }
    if (!at_start && line_visible) {
      if (fill)
        pad();
      shown++;
      line_visible = false;
    }
    return true;
  }
};

int print_ucs4_real(const uint32_t *str, const uint32_t *last_position, int margin_left,
                    int margin_right, vorn_term_output_t term, int skip_lines, int max_lines,
                    uint32_t contchar, int fill, struct vorn_term_pos *pos) {
  if (!term || !str || last_position < str)
    return 0;
  vorn_size_t len = (vorn_size_t)(last_position - str);
  if (pos)
    for (vorn_size_t k = 0; k < len; k++)
      pos[k] = {};
  printer p;
  if (!p.prepare(term, str, len, margin_left, margin_right))
    return 0;
  p.skip = skip_lines > 0 ? skip_lines : 0;
  p.max_lines = max_lines;
  p.contchar = contchar;
  p.fill = fill != 0;
  p.pos = pos;
  p.npos = len;
  if (p.n == 0 && p.fill && p.visible(0)) {
    // An empty row is still drawn in the current colour.
    for (int x = p.cursor_x(); x < p.margin_cols; x++)
      p.put_code(' ');
    p.pad();
    return 1;
  }
  p.run(nullptr, 0);
  return p.shown;
}

// ---- The pager ----

// Lines printed on one terminal since the last pause, kept by terminal name.
struct more_state {
  more_state *next;
  char *name;
  unsigned count;
};
more_state *more_states;
int more_on;

more_state *find_more_state(vorn_term_output_t term) {
  const char *name = term->name ? term->name : "";
  for (more_state *s = more_states; s; s = s->next)
    if (vorn_strcmp(s->name, name) == 0)
      return s;
  more_state *s = (more_state *)vorn_zalloc(sizeof *s);
  if (!s)
    return nullptr;
  s->name = vorn_strdup(name);
  if (!s->name) {
    vorn_free(s);
    return nullptr;
  }
  s->next = more_states;
  more_states = s;
  return s;
}

// Lines shown before a pause: the screen less the prompt's row and one for
// the line being typed; at least one so that paging always moves on.
unsigned more_limit(vorn_term_output_t term) {
  int h = term->getwh ? term->getwh(term).y : 24;
  if (h == 0)
    h = 24;
  return h > 3 ? (unsigned)(h - 2) : 1u;
}

void reset_counts() {
  for (more_state *s = more_states; s; s = s->next)
    s->count = 0;
}

// Shows "--MORE--" on every terminal, waits for a key and takes the prompt
// away again. Enter shows one more line, any other key a new page.
void more_prompt() {
  struct vorn_term_coordinate *pos = vorn_term_save_pos();
  vorn_term_output_t term;
  FOR_ACTIVE_TERM_OUTPUTS(term) {
    vorn_term_setcolorstate(term, VORN_TERM_COLOR_HIGHLIGHT);
    vorn_puts_terminal(_("--MORE--"), term);
    vorn_term_setcolorstate(term, VORN_TERM_COLOR_NORMAL);
  }
  int key = vorn_getkey();
  vorn_term_restore_pos(pos);
  FOR_ACTIVE_TERM_OUTPUTS(term)
  for (int k = 0; k < 8; k++)
    put_raw(term, ' ');
  vorn_term_restore_pos(pos);
  vorn_free(pos);
  if (key == '\r' || key == '\n') {
    for (more_state *s = more_states; s; s = s->next)
      if (s->count > 0)
        s->count--;
  } else {
    reset_counts();
  }
}

// One terminal's share of a paged text.
struct paged {
  printer p;
  more_state *state = nullptr;
  bool laid_out = false;
  bool done = false;
};

}  // namespace

// Prints UTF-8 text (up to msg_len bytes or its NUL) on every active output,
// paused by the pager when it is on.
void vorn_xnputs(const char *str, vorn_size_t msg_len) {
  if (!str)
    return;
  keep_errors keep;
  vorn_size_t len = 0;
  while (len < msg_len && str[len])
    len++;

  vorn_size_t nterms = 0;
  vorn_term_output_t term;
  FOR_ACTIVE_TERM_OUTPUTS(term)
  nterms++;

  vorn::heap_ptr<uint32_t> text(vorn::zalloc_array<uint32_t>(len + 1));
  paged *jobs = nterms ? vorn::zalloc_array<paged>(nterms) : nullptr;
  if (!text || (nterms && !jobs)) {
    vorn_free(jobs);
    FOR_ACTIVE_TERM_OUTPUTS(term)
    put_bytes(term, str, len);
    return;
  }
  vorn_size_t n = vorn_utf8_to_ucs4(text.get(), len, (const uint8_t *)str, len, nullptr);

  vorn_size_t k = 0;
  FOR_ACTIVE_TERM_OUTPUTS(term) {
    if (k == nterms)
      break;
    paged *j = new (&jobs[k++], vorn::placement_tag()) paged;
    j->laid_out = j->p.prepare(term, text.get(), n, 0, 0);
    if (more_on && j->laid_out)
      j->state = find_more_state(term);
  }

  // Terminals that cannot be laid out get the bytes; the others are printed
  // until each ends, with a pause whenever one of them has a full screen.
  for (vorn_size_t q = 0; q < k; q++)
    if (!jobs[q].laid_out) {
      put_bytes(jobs[q].p.term, str, len);
      jobs[q].done = true;
    }
  for (;;) {
    bool stopped = false;
    for (vorn_size_t q = 0; q < k; q++) {
      paged &j = jobs[q];
      if (j.done)
        continue;
      unsigned *count = j.state ? &j.state->count : nullptr;
      if (j.p.run(count, count ? more_limit(j.p.term) : 0))
        j.done = true;
      else
        stopped = true;
    }
    if (!stopped)
      break;
    more_prompt();
  }

  for (vorn_size_t q = 0; q < k; q++)
    jobs[q].~paged();
  vorn_free(jobs);
}

// The string output normal mode installs: UTF-8 on every terminal, paged.
void vorn_xputs_normal(const char *str) { vorn_xnputs(str, (vorn_size_t)-1); }

// Prints UTF-8 text on one terminal, laid out but never paged.
void vorn_puts_terminal(const char *str, vorn_term_output_t term) {
  if (!str || !term)
    return;
  keep_errors keep;
  uint32_t *text, *end;
  if (vorn_utf8_to_ucs4_alloc(str, &text, &end) < 0) {
    put_bytes(term, str, (vorn_size_t)-1);
    return;
  }
  printer p;
  if (p.prepare(term, text, (vorn_size_t)(end - text), 0, 0))
    p.run(nullptr, 0);
  else
    put_bytes(term, str, (vorn_size_t)-1);
  vorn_free(text);
}

// Prints code points word-wrapped within the margins.
void vorn_print_ucs4(const uint32_t *str, const uint32_t *last_position, int margin_left,
                     int margin_right, vorn_term_output_t term) {
  keep_errors keep;
  print_ucs4_real(str, last_position, margin_left, margin_right, term, 0, -1, 0, 0, nullptr);
}

// Prints code points word-wrapped within the margins, leaving out the first
// skip_lines lines and stopping after max_lines (-1: no limit) with contchar
// where the text was cut; fill pads each line to the right margin. Returns
// the lines printed.
int vorn_print_ucs4_menu(const uint32_t *str, const uint32_t *last_position, int margin_left,
                         int margin_right, vorn_term_output_t term, int skip_lines, int max_lines,
                         uint32_t contchar, int fill, struct vorn_term_pos *pos) {
  keep_errors keep;
  return print_ucs4_real(str, last_position, margin_left, margin_right, term, skip_lines,
                         max_lines, contchar, fill, pos);
}

// Lines the code points take on the terminal within the margins (a final
// line without a newline counts); nothing is printed.
int vorn_ucs4_count_lines(const uint32_t *str, const uint32_t *last_position, int margin_left,
                          int margin_right, vorn_term_output_t term) {
  if (!term || !str || last_position <= str)
    return 0;
  keep_errors keep;
  printer p;
  if (!p.prepare(term, str, (vorn_size_t)(last_position - str), margin_left, margin_right))
    return 1;
  int lines = 0;
  for (vorn_size_t k = 0; k < p.n; k++)
    if ((p.g[k].base & 0x7fffff) == '\n')
      lines++;
  if (p.n && (p.g[p.n - 1].base & 0x7fffff) != '\n')
    lines++;
  return lines;
}

// Decodes a UTF-8 message and prints it word-wrapped within the margins.
void vorn_print_message_indented(const char *msg, int margin_left, int margin_right,
                                 vorn_term_output_t term) {
  keep_errors keep;
  uint32_t *text, *end;
  if (vorn_utf8_to_ucs4_alloc(msg, &text, &end) < 0)
    return;
  print_ucs4_real(text, end, margin_left, margin_right, term, 0, -1, 0, 0, nullptr);
  vorn_free(text);
}

// Prints one code point; a combining mark alone prints nothing.
void vorn_putcode(uint32_t code, vorn_term_output_t term) {
  if (!term || vorn_unicode_is_combining(code))
    return;
  struct vorn_unicode_glyph g;
  vorn_unicode_set_glyph_from_code(&g, code);
  put_glyph(term, &g);
}

// Columns the code points take on the terminal.
vorn_size_t vorn_getstringwidth(const uint32_t *str, const uint32_t *last_position,
                                vorn_term_output_t term) {
  if (!str || !term || last_position <= str)
    return 0;
  keep_errors keep;
  vorn_size_t width = 0;
  for (const uint32_t *p = str; p < last_position;) {
    struct vorn_unicode_glyph g;
    vorn_size_t used = vorn_unicode_aglomerate_comb(p, (vorn_size_t)(last_position - p), &g);
    width += glyph_width(&g, term);
    vorn_unicode_destroy_glyph(&g);
    p += used ? used : 1;
  }
  return width;
}

// Switches the pager on or off; either way a new page begins.
void vorn_set_more(int onoff) {
  more_on = onoff != 0;
  reset_counts();
}

// A new page begins: done before every command-line read.
void vorn_normal_reset_more(void) { reset_counts(); }

// Releases the pager's per-terminal records (module unload).
void vorn_normal_pager_fini(void) {
  while (more_states) {
    more_state *s = more_states;
    more_states = s->next;
    vorn_free(s->name);
    vorn_free(s);
  }
  more_on = 0;
}

// The cursor of every active output, in list order, ended by a record of
// 0xffff, 0xffff; null when memory ran out.
struct vorn_term_coordinate *vorn_term_save_pos(void) {
  keep_errors keep;
  vorn_size_t n = 0;
  vorn_term_output_t term;
  FOR_ACTIVE_TERM_OUTPUTS(term)
  n++;
  struct vorn_term_coordinate *pos = vorn::zalloc_array<struct vorn_term_coordinate>(n + 1);
  if (!pos)
    return nullptr;
  vorn_size_t k = 0;
  FOR_ACTIVE_TERM_OUTPUTS(term) {
    if (k == n)
      break;
    pos[k++] = term->getxy ? term->getxy(term) : vorn_term_coordinate{0, 0};
  }
  pos[k] = {0xffff, 0xffff};
  return pos;
}

// Moves every active output back to its saved cursor; null does nothing.
// Outputs beyond those saved are left alone.
void vorn_term_restore_pos(struct vorn_term_coordinate *pos) {
  if (!pos)
    return;
  vorn_term_output_t term;
  FOR_ACTIVE_TERM_OUTPUTS(term) {
    if (pos->x == 0xffff && pos->y == 0xffff)
      break;
    if (term->gotoxy)
      term->gotoxy(term, *pos);
    pos++;
  }
}
