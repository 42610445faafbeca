// SPDX-License-Identifier: GPL-3.0-or-later
// The full-screen entry editor: the selected entry's text in an editable
// buffer on every active terminal, Emacs-style keys, completion, a nested
// command line, and running the edited text. The entry itself never changes.

#include <vorn/command.h>
#include <vorn/cxx/cpp.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/mod/loader.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/normal.h>
#include <vorn/mod/script.h>
#include <vorn/term.h>

namespace {

// A floor as well as a starting size: line_init raises smaller requests to it, so the doubling in
// line_reserve never starts from zero.
constexpr int LINE_INITIAL_CAPACITY = 80;
constexpr uint32_t ARROW_LEFT = 0x2190;
constexpr uint32_t ARROW_UP = 0x2191;
constexpr uint32_t ARROW_RIGHT = 0x2192;
constexpr uint32_t ARROW_DOWN = 0x2193;
constexpr uint32_t ARROW_UPDOWN = 0x2195;

// One line of text as code points, without its newline. buf has max + 1 elements and len stays at
// or below max. The line owns buf, but the struct is moved by plain memory copy when lines are
// shifted, so two live copies must never both be freed.
struct edit_line {
  uint32_t *buf;
  int len;
  int max;
};

// One active terminal output: its page layout and its first visible row.
struct per_term {
  vorn_term_output_t term;
  struct vorn_term_screen_geometry geo;
  int first_row;
};

// The state of one editor session. It owns lines, each line's buf, killed and terms, all released
// by free_screen. Once load_text has succeeded there is at least one line, line is below
// num_lines, and column lies between 0 and that line's len; the editing operations index the
// buffers without checking this again.
struct screen {
  edit_line *lines;
  int num_lines;
  int max_lines;
  int column;       // cursor, as a code-point index into the line
  // Kept when a vertical move lands on a shorter line. With lines of 10, 3 and 10 code points and
  // the cursor at column 8, Down goes to column 3 and a second Down back to column 8.
  int real_column;  // the column vertical moves aim for
  int line;
  char *killed;     // UTF-8, null when empty
  bool completion_shown;
  // Taken from the entry; makes run() give the text its own environment context and menu.
  int submenu;
  per_term *terms;
  int nterms;
  bool failed;      // an edit ran out of memory: the editor closes
};

// ---- Lines ----

bool line_init(edit_line *l, int cap) {
  if (cap < LINE_INITIAL_CAPACITY)
    cap = LINE_INITIAL_CAPACITY;
  l->buf = vorn::zalloc_array<uint32_t>((vorn_size_t)cap + 1);
  l->len = 0;
  // max stays 0 on failure, so a line without a buffer never claims to have room.
  l->max = l->buf ? cap : 0;
  return l->buf != nullptr;
}

// Makes room for extra more code points by doubling the capacity: with len 70, max 80 and extra
// 100, need is 170 and the capacity goes 80, 160, 320. Each sum and product is checked for
// overflow. On failure the line keeps its old buffer and max. The buffer may move on success, so
// pointers into it must be taken afterwards.
bool line_reserve(edit_line *l, int extra) {
  int need;
  if (!vorn::add_ok(l->len, extra, &need))
    return false;
  if (need <= l->max)
    return true;
  int cap = l->max;
  while (cap < need)
    if (!vorn::mul_ok(cap, 2, &cap))
      return false;
  vorn_size_t bytes;
  if (!vorn::mul_ok((vorn_size_t)cap + 1, (vorn_size_t)sizeof(uint32_t), &bytes))
    return false;
  uint32_t *nb = (uint32_t *)vorn_realloc(l->buf, bytes);
  if (!nb)
    return false;
  l->buf = nb;
  l->max = cap;
  return true;
}

// Room for one more line at the end of the array.
bool lines_reserve(screen *s) {
  if (s->num_lines < s->max_lines)
    return true;
  int cap;
  // The first allocation holds 8 lines, later ones twice the previous number. The array may move,
  // so references to its elements must be taken after this call.
  if (!vorn::mul_ok(s->max_lines ? s->max_lines : 4, 2, &cap))
    return false;
  vorn_size_t bytes;
  if (!vorn::mul_ok((vorn_size_t)cap, (vorn_size_t)sizeof(edit_line), &bytes))
    return false;
  edit_line *nl = (edit_line *)vorn_realloc(s->lines, bytes);
  if (!nl)
    return false;
  s->lines = nl;
  s->max_lines = cap;
  return true;
}

bool is_combining(uint32_t c) { return vorn_unicode_is_combining(c) != 0; }

// ---- Layout: lines wrap at the entry width less one column, where a
// backslash marks the wrap ----

int row_width(const per_term &t) { return t.geo.entry_width > 1 ? t.geo.entry_width - 1 : 1; }

// Columns the code point takes at column col of a row w wide; a tab reaches
// the next multiple of 8, or the end of the row.
int cell_width(uint32_t c, int col, int w) {
  if (c == '\t') {
    int n = 8 - col % 8;
    // A tab is cut at the row's end: with w 79 and col 76 it would need 4 columns but gets 3. At
    // col 79 nothing is left, and the result of 1 makes the caller wrap, after which it measures
    // the tab again from column 0.
    return col + n > w ? (w - col > 0 ? w - col : 1) : n;
  }
  return is_combining(c) ? 0 : 1;
}

// Row and column of position index within the line.
void locate(const edit_line &l, int w, int index, int *row, int *col) {
  // Walks the line with the same wrapping rule as draw_line; the two must agree or the cursor will
  // not match the drawn text. With w 79, index 100 in a line of plain letters gives row 1, column
  // 21.
  int r = 0, c = 0;
  for (int i = 0; i < index && i < l.len; i++) {
    int n = cell_width(l.buf[i], c, w);
    if (n && c + n > w) {
      r++;
      c = 0;
      n = cell_width(l.buf[i], 0, w);
    }
    c += n;
  }
  // A position just past a full row belongs to the start of the next one. A line of exactly 79
  // letters at w 79 thus takes two rows, the second empty, and draw_line draws that row too.
  if (c >= w) {
    r++;
    c = 0;
  }
  *row = r;
  *col = c;
}

int line_rows(const edit_line &l, int w) {
  int r, c;
  locate(l, w, l.len, &r, &c);
  return r + 1;
}

void term_gotoxy(vorn_term_output_t term, int x, int y) {
  // The hook is optional. Negative coordinates are dropped because the cast would turn -1 into
  // 65535.
  if (term->gotoxy && x >= 0 && y >= 0)
    term->gotoxy(term, {(uint16_t)x, (uint16_t)y});
}

int mark_column(const vorn_term_screen_geometry &g) {
  return g.first_entry_x + g.entry_width + 1 + g.border;
}

// Draws the rows of line li that fall in the window; abs_row is its first row.
void draw_line(const screen *s, per_term &t, int li, int abs_row) {
  const edit_line &l = s->lines[li];
  const vorn_term_screen_geometry &g = t.geo;
  int w = row_width(t);
  int row = abs_row, col = 0;
  // Rows are counted from the top of the whole text, so a line that is partly scrolled out still
  // has its hidden rows measured, and only the output is left out.
  auto visible = [&](int r) { return r >= t.first_row && r < t.first_row + g.num_entries; };
  auto start_row = [&](int r) {
    if (visible(r))
      term_gotoxy(t.term, g.first_entry_x, g.first_entry_y + r - t.first_row);
  };
  // Ends a row: blanks up to the wrap column and puts the mark (or a space) there.
  auto end_row = [&](int r, int c, uint32_t mark) {
    if (!visible(r))
      return;
    // Padding the row to its full width also wipes what an earlier, longer text left there, so no
    // separate clearing is needed.
    for (; c < w; c++)
      vorn_putcode(' ', t.term);
    vorn_putcode(mark, t.term);
  };
  start_row(row);
  for (int i = 0; i < l.len; i++) {
    uint32_t c = l.buf[i];
    int n = cell_width(c, col, w);
    if (n && col + n > w) {
      end_row(row, col, '\\');
      row++;
      col = 0;
      start_row(row);
      // The width depends on the column for a tab, so it is measured again now that the code point
      // starts a new row.
      n = cell_width(c, 0, w);
    }
    if (visible(row)) {
      if (c == '\t' || c < 0x20 || c == 0x7f) {
        // Tabs are drawn as the spaces they stand for, control characters as
        // one space, so the columns stay known.
        for (int k = 0; k < n; k++)
          vorn_putcode(' ', t.term);
      } else {
        vorn_putcode(c, t.term);
      }
    }
    col += n;
  }
  if (col >= w && l.len) {
    end_row(row, col, '\\');
    row++;
    col = 0;
    start_row(row);
  }
  end_row(row, col, ' ');
}

// Absolute row of the cursor in the whole text.
int cursor_row(const screen *s, const per_term &t, int *col) {
  // Rows of all lines above the cursor's line, plus the cursor's own row within its line. Wrapping
  // depends on the terminal's width, so the result differs between terminals.
  int w = row_width(t), abs = 0;
  for (int i = 0; i < s->line; i++)
    abs += line_rows(s->lines[i], w);
  int r, c;
  locate(s->lines[s->line], w, s->column, &r, &c);
  *col = c;
  return abs + r;
}

// Redraws from line `from` on (all of it when the window scrolls) and places
// the cursor.
void draw_term(screen *s, per_term &t, int from) {
  const vorn_term_screen_geometry &g = t.geo;
  int ccol;
  int crow = cursor_row(s, t, &ccol);
  if (crow < t.first_row) {
    // Scrolls just far enough to show the cursor. With 10 rows from first_row 0, a cursor on row
    // 12 sets first_row to 3, so rows 3 to 12 show. All visible rows have then changed, hence from
    // becomes 0.
    t.first_row = crow;
    from = 0;
  } else if (crow >= t.first_row + g.num_entries) {
    t.first_row = crow - g.num_entries + 1;
    from = 0;
  }
  int w = row_width(t), abs = 0;
  for (int i = 0; i < s->num_lines; i++) {
    int rows = line_rows(s->lines[i], w);
    // Lines before from are not drawn but still counted, since abs must be right for those after
    // them. A line is drawn if any of its rows falls in the window.
    if (i >= from && abs + rows > t.first_row && abs < t.first_row + g.num_entries)
      draw_line(s, t, i, abs);
    abs += rows;
  }
  // Rows past the text (after lines were joined or deleted).
  for (int r = abs > t.first_row ? abs : t.first_row;
       from < s->num_lines && r < t.first_row + g.num_entries; r++) {
    term_gotoxy(t.term, g.first_entry_x, g.first_entry_y + r - t.first_row);
    // Clears w + 1 cells, to include the one that holds the wrap mark.
    for (int c = 0; c <= w; c++)
      vorn_putcode(' ', t.term);
  }
  bool above = t.first_row > 0, below = abs > t.first_row + g.num_entries;
  // With several rows the up and down marks have a cell each, at the top and bottom. A single row
  // has one cell for both, so a combined arrow is used when text is hidden on both sides.
  if (g.num_entries > 1) {
    term_gotoxy(t.term, mark_column(g), g.first_entry_y);
    vorn_putcode(above ? ARROW_UP : ' ', t.term);
    term_gotoxy(t.term, mark_column(g), g.first_entry_y + g.num_entries - 1);
    vorn_putcode(below ? ARROW_DOWN : ' ', t.term);
  } else {
    term_gotoxy(t.term, mark_column(g), g.first_entry_y);
    vorn_putcode(above && below ? ARROW_UPDOWN : above ? ARROW_UP : below ? ARROW_DOWN : ' ',
                 t.term);
  }
  // Has to come after all other output, since each drawing step moves the terminal's cursor.
  term_gotoxy(t.term, g.first_entry_x + ccol, g.first_entry_y + crow - t.first_row);
  if (t.term->refresh)
    t.term->refresh(t.term);
}

void draw(screen *s, int from) {
  for (int i = 0; i < s->nterms; i++)
    draw_term(s, s->terms[i], from);
}

// Lays the pages out again and draws everything (after a run or Ctrl-L).
void redraw_all(screen *s) {
  for (int i = 0; i < s->nterms; i++) {
    per_term &t = s->terms[i];
    // Fills in geo, which is all zero until the first call, so this must run before the first
    // draw. first_row is kept; draw_term corrects it if the cursor no longer fits the window.
    vorn_menu_init_page(0, 1, &t.geo, t.term);
    if (t.term->setcursor)
      t.term->setcursor(t.term, 1);
  }
  draw(s, 0);
}

// ---- Editing operations; each returns false when memory ran out ----

bool insert_chars(screen *s, const uint32_t *u, int n) {
  // Inserts n code points at the cursor and leaves the cursor after them. u must not point into
  // the line itself, because line_reserve may move the buffer and the tail is shifted before u is
  // copied.
  if (n <= 0)
    return true;
  edit_line &l = s->lines[s->line];
  if (!line_reserve(&l, n))
    return false;
  // The tail overlaps its new place, so it needs memmove, and it has to move before the new code
  // points are written over it.
  vorn_memmove(l.buf + s->column + n, l.buf + s->column,
               (vorn_size_t)(l.len - s->column) * sizeof(uint32_t));
  memcpy(l.buf + s->column, u, (vorn_size_t)n * sizeof(uint32_t));
  l.len += n;
  s->column += n;
  s->real_column = s->column;
  return true;
}

// Splits the line at the cursor; the cursor goes to the start of the new line.
bool split_line(screen *s) {
  // Both allocations come before any change, so a failure leaves the text and cursor as they were.
  // The array is grown first because cur would dangle if it moved afterwards.
  if (!lines_reserve(s))
    return false;
  edit_line &cur = s->lines[s->line];
  int rest = cur.len - s->column;
  edit_line nl;
  if (!line_init(&nl, rest))
    return false;
  memcpy(nl.buf, cur.buf + s->column, (vorn_size_t)rest * sizeof(uint32_t));
  nl.len = rest;
  cur.len = s->column;
  vorn_memmove(s->lines + s->line + 2, s->lines + s->line + 1,
               (vorn_size_t)(s->num_lines - s->line - 1) * sizeof(edit_line));
  s->lines[s->line + 1] = nl;
  s->num_lines++;
  s->line++;
  s->column = 0;
  s->real_column = 0;
  return true;
}

// Appends line li + 1 to line li and removes it.
bool join_lines(screen *s, int li) {
  // There is nothing to join below the last line; that counts as success, so Delete or Ctrl-K at
  // the end of the text does not close the editor.
  if (li + 1 >= s->num_lines)
    return true;
  edit_line &a = s->lines[li];
  edit_line &b = s->lines[li + 1];
  if (!line_reserve(&a, b.len))
    return false;
  memcpy(a.buf + a.len, b.buf, (vorn_size_t)b.len * sizeof(uint32_t));
  a.len += b.len;
  // b's text has been copied, so its buffer is freed before the shift below overwrites the only
  // pointer to it.
  vorn_free(b.buf);
  vorn_memmove(s->lines + li + 1, s->lines + li + 2,
               (vorn_size_t)(s->num_lines - li - 2) * sizeof(edit_line));
  s->num_lines--;
  return true;
}

// Inserts UTF-8 text at the cursor; newlines split lines.
bool insert_utf8(screen *s, const char *text) {
  // Works on runs between newlines: "a\nb" inserts a, splits, then inserts b. A final newline also
  // splits, so "a\n" leaves the cursor on a new line. If memory runs out midway, the part already
  // inserted stays.
  uint32_t *u = nullptr, *uend = nullptr;
  if (vorn_utf8_to_ucs4_alloc(text, &u, &uend) < 0)
    return false;
  bool ok = true;
  const uint32_t *p = u;
  while (ok && p < uend) {
    const uint32_t *q = p;
    while (q < uend && *q != '\n')
      q++;
    ok = insert_chars(s, p, (int)(q - p));
    if (ok && q < uend) {
      ok = split_line(s);
      q++;
    }
    p = q;
  }
  vorn_free(u);
  return ok;
}

bool kill_append(screen *s, const char *add) {
  // The new string is built before the old one is freed, since the old one is part of it.
  char *n = vorn_xasprintf("%s%s", s->killed ? s->killed : "", add);
  if (!n)
    return false;
  vorn_free(s->killed);
  s->killed = n;
  return true;
}

// Ctrl-K: the rest of the line, or at its end the line break.
bool kill_line(screen *s, bool continued) {
  // Successive Ctrl-K presses collect into one text. From the start of "ab" above "cd", three
  // presses give "ab", then "ab\n", then "ab\ncd". After any other key the collection starts
  // afresh.
  if (!continued) {
    vorn_free(s->killed);
    s->killed = nullptr;
  }
  edit_line &l = s->lines[s->line];
  if (s->column >= l.len) {
    if (s->line + 1 >= s->num_lines)
      return true;
    return kill_append(s, "\n") && join_lines(s, s->line);
  }
  char *text = vorn_ucs4_to_utf8_alloc(l.buf + s->column, (vorn_size_t)(l.len - s->column));
  if (!text)
    return false;
  bool ok = kill_append(s, text);
  vorn_free(text);
  // The line is cut only once its tail is in killed, so a failed allocation loses no text.
  if (ok)
    l.len = s->column;
  return ok;
}

// The whole text, each line followed by a newline.
char *join_text(screen *s) {
  vorn_size_t total = 1;
  for (int i = 0; i < s->num_lines; i++) {
    vorn_size_t n = vorn_get_num_of_utf8_bytes(s->lines[i].buf, (vorn_size_t)s->lines[i].len);
    if (!vorn::add_ok(total, n + 1, &total)) {
      vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
      return nullptr;
    }
  }
  char *text = (char *)vorn_malloc(total);
  if (!text)
    return nullptr;
  char *p = text;
  vorn_size_t left = total;
  for (int i = 0; i < s->num_lines; i++) {
    vorn_size_t n = vorn_ucs4_to_utf8(s->lines[i].buf, (vorn_size_t)s->lines[i].len,
                                      (uint8_t *)p, left);
    p += n;
    left -= n;
    *p++ = '\n';
    left--;
  }
  *p = '\0';
  return text;
}

// ---- Completion ----

// Candidates gathered for the listing under the text.
char *listing;
// Kept at file scope, like the list itself, because the completion callback has no parameter for
// caller state. It holds the type of the last candidate stored.
vorn_completion_type_t listing_type;
bool listing_failed;

void store_completion(const char *item, vorn_completion_type_t type, int count) {
  // After one failed allocation the remaining candidates are ignored; complete() then reports the
  // error instead of showing a partial list.
  if (listing_failed)
    return;
  listing_type = type;
  // A count of zero marks the first candidate, which gets no space before it.
  char *n = vorn_xasprintf("%s%s%s", listing ? listing : "", count ? " " : "", item);
  if (!n) {
    listing_failed = true;
    return;
  }
  vorn_free(listing);
  listing = n;
}

const char *listing_header(vorn_completion_type_t type) {
  switch (type) {
    case VORN_COMPLETION_TYPE_COMMAND:
      return _("Possible commands are:");
    case VORN_COMPLETION_TYPE_DEVICE:
      return _("Possible devices are:");
    case VORN_COMPLETION_TYPE_PARTITION:
      return _("Possible partitions are:");
    case VORN_COMPLETION_TYPE_FILE:
      return _("Possible files are:");
    case VORN_COMPLETION_TYPE_ARGUMENT:
      return _("Possible arguments are:");
    default:
      return _("Possible things are:");
  }
}

// Shows one page of the candidates in the area that starts at timeout_y. The header is printed
// only if that area has more than one line, as it takes a line of its own.
void show_listing(per_term &t, const uint32_t *u, vorn_size_t n, int page) {
  const vorn_term_screen_geometry &g = t.geo;
  int width = t.term->getwh ? t.term->getwh(t.term).x : 0;
  if (!width)
    width = 80;
  term_gotoxy(t.term, 0, g.timeout_y);
  if (g.timeout_lines > 1) {
    vorn_puts_terminal("   ", t.term);
    vorn_puts_terminal(listing_header(listing_type), t.term);
    vorn_puts_terminal("\n    ", t.term);
  }
  // Leaves room for the indent and arrows on wide terminals: 80 columns give 72 code points a
  // page, 17 columns give 15.
  vorn_size_t w = width > 17 ? (vorn_size_t)width - 8 : width > 2 ? (vorn_size_t)width - 2
                                                                   : (vorn_size_t)width;
  // Rounds up: 150 code points at 72 a page make 3 pages. An empty list still counts as one page,
  // which keeps the modulo below from dividing by zero.
  vorn_size_t pages = (n + w - 1) / w;
  if (!pages)
    pages = 1;
  // Repeated Tabs go round the pages. With 3 pages, page 4 shows the second one, code points 72 to
  // 143, with arrows on both sides.
  vorn_size_t p = (vorn_size_t)page % pages;
  vorn_putcode(p ? ARROW_LEFT : ' ', t.term);
  vorn_size_t start = p * w, end = start + w < n ? start + w : n;
  for (vorn_size_t i = start; i < end; i++)
    vorn_putcode(u[i], t.term);
  if (end < n)
    vorn_putcode(ARROW_RIGHT, t.term);
}

void erase_listing(screen *s) {
  for (int i = 0; i < s->nterms; i++) {
    per_term &t = s->terms[i];
    int width = t.term->getwh ? t.term->getwh(t.term).x : 0;
    if (!width)
      width = 80;
    for (int j = 0; j < t.geo.timeout_lines; j++) {
      term_gotoxy(t.term, 0, t.geo.timeout_y + j);
      // Stops one column short of the width, as writing the last cell can make a terminal wrap or
      // scroll.
      for (int k = 0; k < width - 1; k++)
        vorn_putcode(' ', t.term);
    }
  }
  s->completion_shown = false;
}

bool complete(screen *s, int page) {
  edit_line &l = s->lines[s->line];
  char *before = vorn_ucs4_to_utf8_alloc(l.buf, (vorn_size_t)s->column);
  if (!before)
    return false;
  int restore = 0;
  vorn_free(listing);
  listing = nullptr;
  listing_failed = false;
  char *insert = vorn_normal_do_completion(before, &restore, store_completion);
  vorn_free(before);
  bool ok = true;
  if (insert) {
    ok = insert_utf8(s, insert);
    vorn_free(insert);
  }
  if (restore && listing && !listing_failed) {
    uint32_t *u = nullptr, *uend = nullptr;
    if (vorn_utf8_to_ucs4_alloc(listing, &u, &uend) >= 0) {
      for (int i = 0; i < s->nterms; i++)
        show_listing(s->terms[i], u, (vorn_size_t)(uend - u), page);
      s->completion_shown = true;
      vorn_free(u);
    } else {
      vorn_print_error();
    }
  } else if (listing_failed) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    vorn_print_error();
  }
  vorn_free(listing);
  listing = nullptr;
  return ok;
}

// ---- Running the text ----

void run(screen *s) {
  vorn_cls();
  int errs = vorn_err_printed_errors;
  vorn_menu_t menu = nullptr;
  if (s->submenu) {
    if (vorn_env_context_open() != VORN_ERR_NONE) {
      vorn_print_error();
      vorn_wait_after_message();
      return;
    }
    menu = (vorn_menu_t)vorn_zalloc(sizeof(*menu));
    if (!menu) {
      (void)vorn_env_context_close();
      vorn_print_error();
      vorn_wait_after_message();
      return;
    }
    vorn_env_set_menu(menu);
  }
  char *text = join_text(s);
  if (text) {
    (void)vorn_script_execute_new_scope(text, 0, nullptr);
    vorn_free(text);
  }
  if (errs != vorn_err_printed_errors) {
    vorn_wait_after_message();
    errs = vorn_err_printed_errors;
  }
  if (vorn_errno == VORN_ERR_NONE && vorn_loader_is_loaded()) {
    vorn_command_t boot = vorn_command_find("boot");
    char *no_args[1] = {nullptr};
    if (boot)
      (void)boot->func(boot, 0, no_args);
    else
      vorn_set_error(VORN_ERR_FILE_NOT_FOUND, N_("can't find command `%s'"), "boot");
  }
  if (s->submenu) {
    if (menu->size)
      (void)vorn_show_menu(menu, 1, 0);  // prints its own errors
    vorn_normal_free_menu(menu);
    (void)vorn_env_context_close();
  }
  if (vorn_errno != VORN_ERR_NONE) {
    vorn_print_error();
    vorn_errno = VORN_ERR_NONE;
    vorn_wait_after_message();
  }
}

void free_screen(screen *s) {
  // num_lines counts only lines whose buffer was allocated, so this also works after load_text has
  // stopped halfway.
  for (int i = 0; i < s->num_lines; i++)
    vorn_free(s->lines[i].buf);
  vorn_free(s->lines);
  vorn_free(s->killed);
  vorn_free(s->terms);
}

// Loads the entry's text, a newline starting each line.
bool load_text(screen *s, const char *text) {
  if (!lines_reserve(s) || !line_init(&s->lines[0], LINE_INITIAL_CAPACITY))
    return false;
  s->num_lines = 1;
  bool ok = insert_utf8(s, text ? text : "");
  // The insertion leaves the cursor at the end of the text, so it is put back to the top.
  s->line = 0;
  s->column = 0;
  s->real_column = 0;
  return ok;
}

}  // namespace

// The entry editor: edits a copy of the entry's text until Escape; Ctrl-x
// runs the copy.
void vorn_menu_entry_run(vorn_menu_entry_t entry) {
  if (!entry)
    return;
  if (vorn_auth_check_authentication(nullptr) != VORN_ERR_NONE) {
    vorn_print_error();
    vorn_errno = VORN_ERR_NONE;
    return;
  }

  screen s = {};
  s.submenu = entry->submenu;
  vorn_term_output_t term;
  FOR_ACTIVE_TERM_OUTPUTS(term)
  s.nterms++;
  s.terms = vorn::zalloc_array<per_term>(s.nterms ? (vorn_size_t)s.nterms : 1);
  if (!s.terms || !load_text(&s, entry->sourcecode)) {
    free_screen(&s);
    vorn_print_error();
    return;
  }
  int i = 0;
  FOR_ACTIVE_TERM_OUTPUTS(term)
  s.terms[i++].term = term;
  redraw_all(&s);

  int prev_key = 0;
  int page = 0;
  for (;;) {
    int key = vorn_getkey();
    if (s.completion_shown)
      erase_listing(&s);
    if (vorn_normal_exit_level)
      break;
    bool ok = true;
    int from = s.line;  // first line to draw again
    bool moved_only = false;
    edit_line *cur = &s.lines[s.line];
    if (key == VORN_TERM_TAB || key == (VORN_TERM_CTRL | 'i'))
      page = (prev_key == VORN_TERM_TAB || prev_key == (VORN_TERM_CTRL | 'i')) ? page + 1 : 0;

    switch (key) {
      case VORN_TERM_KEY_HOME:
      case VORN_TERM_CTRL | 'a':
        s.column = s.real_column = 0;
        moved_only = true;
        break;
      case VORN_TERM_KEY_END:
      case VORN_TERM_CTRL | 'e':
        s.column = s.real_column = cur->len;
        moved_only = true;
        break;
      case VORN_TERM_KEY_LEFT:
      case VORN_TERM_CTRL | 'b':
        if (s.column > 0) {
          s.column--;
        } else if (s.line > 0) {
          s.line--;
          s.column = s.lines[s.line].len;
        }
        s.real_column = s.column;
        moved_only = true;
        break;
      case VORN_TERM_KEY_RIGHT:
      case VORN_TERM_CTRL | 'f':
        if (s.column < cur->len) {
          s.column++;
          while (s.column < cur->len && is_combining(cur->buf[s.column]))
            s.column++;
        } else if (s.line + 1 < s.num_lines) {
          s.line++;
          s.column = 0;
        }
        s.real_column = s.column;
        moved_only = true;
        break;
      case VORN_TERM_KEY_UP:
      case VORN_TERM_CTRL | 'p':
        if (s.line > 0) {
          s.line--;
          int len = s.lines[s.line].len;
          s.column = s.real_column < len ? s.real_column : len;
        } else {
          s.column = 0;
        }
        moved_only = true;
        break;
      case VORN_TERM_KEY_DOWN:
      case VORN_TERM_CTRL | 'n':
        if (s.line + 1 < s.num_lines) {
          s.line++;
          int len = s.lines[s.line].len;
          s.column = s.real_column < len ? s.real_column : len;
        } else {
          s.column = cur->len;
        }
        moved_only = true;
        break;
      case '\r':
      case '\n':
        ok = split_line(&s);
        break;
      case VORN_TERM_BACKSPACE:
      case VORN_TERM_CTRL | 'h':
        if (s.column > 0) {
          vorn_memmove(cur->buf + s.column - 1, cur->buf + s.column,
                       (vorn_size_t)(cur->len - s.column) * sizeof(uint32_t));
          cur->len--;
          s.column--;
        } else if (s.line > 0) {
          int col = s.lines[s.line - 1].len;
          ok = join_lines(&s, s.line - 1);
          if (ok) {
            s.line--;
            s.column = col;
            from = s.line;
          }
        }
        s.real_column = s.column;
        break;
      case VORN_TERM_KEY_DC:
      case VORN_TERM_CTRL | 'd':
        if (s.column < cur->len) {
          vorn_memmove(cur->buf + s.column, cur->buf + s.column + 1,
                       (vorn_size_t)(cur->len - s.column - 1) * sizeof(uint32_t));
          cur->len--;
        } else {
          ok = join_lines(&s, s.line);
        }
        break;
      case VORN_TERM_CTRL | 'k':
        ok = kill_line(&s, prev_key == (VORN_TERM_CTRL | 'k'));
        break;
      case VORN_TERM_CTRL | 'y':
        if (s.killed)
          ok = insert_utf8(&s, s.killed);
        break;
      case VORN_TERM_CTRL | 'o': {
        int line_no = s.line, col = s.column;
        ok = split_line(&s);
        if (ok) {
          s.line = line_no;
          s.column = s.real_column = col;
        }
        break;
      }
      case VORN_TERM_CTRL | 'l':
        redraw_all(&s);
        moved_only = true;
        break;
      case VORN_TERM_TAB:
      case VORN_TERM_CTRL | 'i':
        ok = complete(&s, page);
        break;
      case VORN_TERM_CTRL | 'c':
      case VORN_TERM_KEY_F1 + 1:  // F2
        vorn_cmdline_run(1, 0);
        redraw_all(&s);
        moved_only = true;
        break;
      case VORN_TERM_CTRL | 'x':
      case VORN_TERM_KEY_F10:
        run(&s);
        redraw_all(&s);
        moved_only = true;
        break;
      case VORN_TERM_ESC:
        free_screen(&s);
        return;
      default:
        if (key >= 0x20 && key <= 0x7e) {
          uint32_t c = (uint32_t)key;
          ok = insert_chars(&s, &c, 1);
        } else {
          moved_only = true;
        }
        break;
    }
    prev_key = key;
    if (!ok) {
      s.failed = true;
      break;
    }
    // Cursor moves redraw nothing unless the window has to scroll.
    draw(&s, moved_only ? s.num_lines : from);
  }

  free_screen(&s);
  if (s.failed) {
    vorn_cls();
    if (!vorn_errno)
      vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    vorn_print_error();
    vorn_errno = VORN_ERR_NONE;
    vorn_printf("\n");
    vorn_printf("%s", _("Press any key to continue..."));
    (void)vorn_getkey();
  }
}
