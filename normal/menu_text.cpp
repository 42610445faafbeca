// SPDX-License-Identifier: GPL-3.0-or-later
// The boot menu on text terminals: the page geometry shared with the entry
// editor, the help text, and one menu viewer per terminal output that draws
// the entries, the selection, the scroll marks and the countdown.

#include <vorn/cxx/cpp.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/normal.h>
#include <vorn/term.h>

namespace {

// Draws a boot menu on a text terminal and keeps it current through callbacks. vorn_menu_try_text
// hides the cursor, loads the colours, has vorn_menu_init_page compute the geometry, draws the
// entries and then registers a viewer. From then on the callbacks get the same menu_viewer_data
// back and work from its geometry and its scroll position. The entry colours are globals shared by
// the viewers of all terminals. Failures while building or converting text are cleared, so the
// menu goes on without that piece of text.
constexpr uint32_t ARROW_UP = 0x2191;
constexpr uint32_t ARROW_DOWN = 0x2193;
constexpr uint32_t ARROW_RIGHT = 0x2192;
constexpr uint32_t ARROW_UPDOWN = 0x2195;
// Also the width of the blank indent in front of each title when more than one row is shown.
constexpr int MESSAGE_MARGIN = 6;

// Colour bytes for the entries, from "menu_color_normal" and "menu_color_highlight".
uint8_t menu_color_normal;
uint8_t menu_color_highlight;

// Which countdown wording fits the terminal. It stays TIMEOUT_UNKNOWN until the full sentence has
// been measured once, and the result then holds for later ticks.
enum timeout_msg_state {
  TIMEOUT_UNKNOWN,
  TIMEOUT_NORMAL,
  TIMEOUT_SHORT,
  TIMEOUT_TERSE_NO_MARGIN,
};

// The selected entry is first + offset, with offset kept between 0 and geo.num_entries - 1.
// Allocated in vorn_menu_try_text and freed in menu_text_fini.
struct menu_viewer_data {
  int first;   // index of the first entry shown
  int offset;  // row of the selected entry within the window
  struct vorn_term_screen_geometry geo;
  timeout_msg_state timeout_msg;
  vorn_menu_t menu;
  vorn_term_output_t term;
};

void term_gotoxy(vorn_term_output_t term, int x, int y) {
  // The coordinates are cast to uint16_t below, where -1 would become 65535, so negative ones are
  // dropped here.
  if (!term->gotoxy || x < 0 || y < 0)
    return;
  term->gotoxy(term, {(uint16_t)x, (uint16_t)y});
}

void term_refresh(vorn_term_output_t term) {
  if (term->refresh)
    term->refresh(term);
}

// A terminal that reports no size, or a zero dimension, counts as 80 by 24, so the layout never
// starts from zero.
struct vorn_term_coordinate term_size(vorn_term_output_t term) {
  struct vorn_term_coordinate wh = term->getwh ? term->getwh(term) : vorn_term_coordinate{0, 0};
  if (!wh.x)
    wh.x = 80;
  if (!wh.y)
    wh.y = 24;
  return wh;
}

// Prints (or, with dry_run, only counts the lines of) the help text.
int print_message(int nested, int edit, vorn_term_output_t term, bool dry_run) {
  char *msg;
  if (edit) {
    // Copied to the heap so that both branches end in the same vorn_free(msg).
    msg = vorn_strdup(_("Press Ctrl-x to start, Ctrl-c for a command prompt or Escape to "
                        "discard edits and return to the menu. Pressing Tab lists possible "
                        "completions."));
  } else {
    char *first = vorn_xasprintf(_("Use the %C and %C keys to change the selection."),
                                 ARROW_UP, ARROW_DOWN);
    const char *second =
        nested ? _("Press 'e' to edit the selected item, or 'c' for a command prompt. Press "
                   "Escape to return to the previous menu.")
               : _("Press 'e' to edit the selected item, or 'c' for a command prompt.");
    msg = first ? vorn_xasprintf("%s\n%s", first, second) : nullptr;
    vorn_free(first);
  }
  // Without memory the help is left out; the count of 0 makes the layout reserve no rows for it.
  if (!msg) {
    vorn_errno = VORN_ERR_NONE;
    return 0;
  }
  uint32_t *u = nullptr, *uend = nullptr;
  vorn_ssize_t n = vorn_utf8_to_ucs4_alloc(msg, &u, &uend);
  vorn_free(msg);
  if (n < 0) {
    vorn_errno = VORN_ERR_NONE;
    return 0;
  }
  int lines;
  if (dry_run) {
    // Uses the same margins as the real print below, so the rows reserved match the rows printed.
    lines = vorn_ucs4_count_lines(u, uend, MESSAGE_MARGIN, MESSAGE_MARGIN, term);
  } else {
    vorn_term_setcolorstate(term, VORN_TERM_COLOR_NORMAL);
    vorn_print_ucs4(u, uend, MESSAGE_MARGIN, MESSAGE_MARGIN, term);
    lines = 0;
  }
  vorn_free(u);
  return lines;
}

// Reads the menu colours, starting from the terminal's own.
void load_menu_colors(void) {
  menu_color_normal = vorn_term_normal_color;
  menu_color_highlight = vorn_term_highlight_color;
  const char *v = vorn_env_get("menu_color_normal");
  if (v && vorn_parse_color_name_pair(&menu_color_normal, v) != VORN_ERR_NONE)
    vorn_errno = VORN_ERR_NONE;
  v = vorn_env_get("menu_color_highlight");
  if (v && vorn_parse_color_name_pair(&menu_color_highlight, v) != VORN_ERR_NONE)
    vorn_errno = VORN_ERR_NONE;
}

// Column just right of the entry area, where the scroll marks go.
int mark_column(const vorn_term_screen_geometry &g) {
  return g.first_entry_x + g.entry_width + 1 + g.border;
}

void print_entry(int y, int highlight, vorn_menu_entry_t entry, menu_viewer_data *data) {
  const vorn_term_screen_geometry &g = data->geo;
  vorn_term_output_t term = data->term;
  uint32_t *u = nullptr, *uend = nullptr;
  // A null entry becomes an empty title, which still goes through the printing below and so blanks
  // the row.
  if (vorn_utf8_to_ucs4_alloc(entry ? entry->title : "", &u, &uend) < 0) {
    vorn_errno = VORN_ERR_NONE;
    return;
  }
  // These characters would move the cursor or start an escape sequence and break the one-row
  // layout.
  for (uint32_t *p = u; p < uend; p++)
    if (*p == '\b' || *p == '\n' || *p == '\r' || *p == VORN_TERM_ESC)
      *p = ' ';

  // The terminal colours are globals used by other output too, so they are swapped for this row
  // only and put back before returning. Each colour state is set after the globals change, so that
  // it is applied with the new values.
  uint8_t old_normal = vorn_term_normal_color, old_highlight = vorn_term_highlight_color;
  vorn_term_normal_color = menu_color_normal;
  vorn_term_highlight_color = menu_color_highlight;
  vorn_term_setcolorstate(term, highlight ? VORN_TERM_COLOR_HIGHLIGHT : VORN_TERM_COLOR_NORMAL);

  term_gotoxy(term, g.first_entry_x, y);
  int left = g.first_entry_x;
  // A single-row menu skips the indent and leaves that width to the title.
  if (g.num_entries > 1) {
    for (int i = 0; i < MESSAGE_MARGIN; i++)
      vorn_putcode(' ', term);
    left += MESSAGE_MARGIN;
  }
  vorn_print_ucs4_menu(u, uend, left, g.right_margin, term, 0, 1, ARROW_RIGHT, 1, nullptr);

  vorn_term_setcolorstate(term, VORN_TERM_COLOR_NORMAL);
  vorn_term_normal_color = old_normal;
  vorn_term_highlight_color = old_highlight;
  vorn_term_setcolorstate(term, VORN_TERM_COLOR_NORMAL);
  term_gotoxy(term, g.first_entry_x + g.entry_width + g.border, y);
  vorn_free(u);
}

void goto_selected(menu_viewer_data *data) {
  const vorn_term_screen_geometry &g = data->geo;
  term_gotoxy(data->term, g.first_entry_x + g.entry_width + g.border,
              g.first_entry_y + data->offset);
}

void print_entries(menu_viewer_data *data) {
  const vorn_term_screen_geometry &g = data->geo;
  vorn_term_output_t term = data->term;
  int size = data->menu ? data->menu->size : 0;
  bool above = data->first > 0;
  // With first 2 and 10 rows, entries 2 to 11 are visible, so a menu of 15 has more below (12 <
  // 15).
  bool below = data->first + g.num_entries < size;

  // With a single row both marks would share one cell, so the upper one is skipped here and merged
  // into the choice further down.
  if (g.num_entries > 1) {
    term_gotoxy(term, mark_column(g), g.first_entry_y);
    vorn_putcode(above ? ARROW_UP : ' ', term);
  }
  vorn_menu_entry_t e = data->menu ? vorn_menu_get_entry(data->menu, data->first) : nullptr;
  // Once the list runs out, e stays null and the remaining rows are drawn blank, which wipes what
  // stood there.
  for (int i = 0; i < g.num_entries; i++) {
    print_entry(g.first_entry_y + i, data->offset == i, e, data);
    if (e)
      e = e->next;
  }
  term_gotoxy(term, mark_column(g), g.first_entry_y + g.num_entries - 1);
  if (g.num_entries == 1 && above)
    vorn_putcode(below ? ARROW_UPDOWN : ARROW_UP, term);
  else
    vorn_putcode(below ? ARROW_DOWN : ' ', term);
  goto_selected(data);
}

void menu_text_set_chosen_entry(int entry, void *dataptr) {
  menu_viewer_data *data = (menu_viewer_data *)dataptr;
  const vorn_term_screen_geometry &g = data->geo;
  int oldoffset = data->offset;
  bool complete_redraw = false;

  // The window scrolls only as far as needed. With 10 rows and first 0, entry 12 gives offset 12,
  // so first becomes 3 and offset 9. With first 5, entry 2 gives offset -3, so first becomes 2 and
  // offset 0.
  data->offset = entry - data->first;
  if (data->offset > g.num_entries - 1) {
    data->first = entry - (g.num_entries - 1);
    data->offset = g.num_entries - 1;
    complete_redraw = true;
  } else if (data->offset < 0) {
    data->offset = 0;
    data->first = entry;
    complete_redraw = true;
  }
  if (complete_redraw) {
    print_entries(data);
  } else {
    // Without scrolling only two rows change. The old row is drawn first, so choosing the same
    // entry again still leaves it highlighted.
    print_entry(g.first_entry_y + oldoffset, 0,
                vorn_menu_get_entry(data->menu, data->first + oldoffset), data);
    print_entry(g.first_entry_y + data->offset, 1, vorn_menu_get_entry(data->menu, entry), data);
    goto_selected(data);
  }
  term_refresh(data->term);
}

void menu_text_print_timeout(int timeout, void *dataptr) {
  menu_viewer_data *data = (menu_viewer_data *)dataptr;
  const vorn_term_screen_geometry &g = data->geo;
  vorn_term_output_t term = data->term;

  term_gotoxy(term, 0, g.timeout_y);
  char *msg = nullptr;
  if (data->timeout_msg == TIMEOUT_UNKNOWN || data->timeout_msg == TIMEOUT_NORMAL)
    msg = vorn_xasprintf(_("The selected entry will be started automatically in %ds."), timeout);
  // Measured on the first tick only. If the conversion fails the state stays unknown and the next
  // tick tries again.
  if (msg && data->timeout_msg == TIMEOUT_UNKNOWN) {
    uint32_t *u = nullptr, *uend = nullptr;
    if (vorn_utf8_to_ucs4_alloc(msg, &u, &uend) >= 0) {
      int lines = vorn_ucs4_count_lines(u, uend, MESSAGE_MARGIN, 1, term);
      if (lines > g.timeout_lines)
        data->timeout_msg = term_size(term).x < 10 ? TIMEOUT_TERSE_NO_MARGIN : TIMEOUT_SHORT;
      else
        data->timeout_msg = TIMEOUT_NORMAL;
      vorn_free(u);
    }
  }
  // Also reached on the tick that has just found the sentence too long, so the long text is freed
  // and replaced before anything is printed.
  if (data->timeout_msg == TIMEOUT_SHORT || data->timeout_msg == TIMEOUT_TERSE_NO_MARGIN) {
    vorn_free(msg);
    msg = vorn_xasprintf(_("%ds"), timeout);
  }
  if (msg) {
    uint32_t *u = nullptr, *uend = nullptr;
    if (vorn_utf8_to_ucs4_alloc(msg, &u, &uend) >= 0) {
      bool margins = data->timeout_msg != TIMEOUT_TERSE_NO_MARGIN;
      // Filled to the margin, so a shorter count leaves nothing of the last one.
      vorn_print_ucs4_menu(u, uend, margins ? 3 : 0, margins ? 1 : 0, term, 0,
                           g.timeout_lines > 0 ? g.timeout_lines : 1, 0, 1, nullptr);
      vorn_free(u);
    }
    vorn_free(msg);
  }
  vorn_errno = VORN_ERR_NONE;
  goto_selected(data);
  term_refresh(term);
}

void menu_text_clear_timeout(void *dataptr) {
  menu_viewer_data *data = (menu_viewer_data *)dataptr;
  vorn_term_screen_geometry &g = data->geo;
  vorn_term_output_t term = data->term;
  int width = term_size(term).x;

  for (int i = 0; i < g.timeout_lines; i++) {
    term_gotoxy(term, 0, g.timeout_y + i);
    // Stops one column short, since writing the last cell can wrap or scroll the terminal.
    for (int j = 0; j < width - 1; j++)
      vorn_putcode(' ', term);
  }
  if (g.num_entries <= 5 && !g.border && g.timeout_lines > 0) {
    // A small menu takes the freed line for one more entry.
    term_gotoxy(term, mark_column(g), g.first_entry_y + g.num_entries - 1);
    // Erases the lower scroll mark at its old row, because the last row moves down by one.
    vorn_putcode(' ', term);
    // With no countdown rows left, a second call neither blanks anything nor grows the menu again.
    g.timeout_lines = 0;
    g.num_entries++;
    print_entries(data);
  }
  goto_selected(data);
  term_refresh(term);
}

// Shows the cursor again, resets the page and frees the data, which must not be used afterwards.
void menu_text_fini(void *dataptr) {
  menu_viewer_data *data = (menu_viewer_data *)dataptr;
  if (data->term->setcursor)
    data->term->setcursor(data->term, 1);
  vorn_normal_init_page(data->term);
  vorn_free(data);
}

}  // namespace

// Lays out the menu (or, with edit, the editor) page for the terminal and
// clears it, showing the help text below the entry area when there is room.
void vorn_menu_init_page(int nested, int edit, struct vorn_term_screen_geometry *geo,
                         vorn_term_output_t term) {
  struct vorn_term_coordinate wh = term_size(term);
  int width = wh.x, height = wh.y;
  bool empty_lines = true;
  bool only_clear = false;

  geo->border = 0;
  geo->first_entry_x = 0;
  geo->first_entry_y = 3;
  geo->timeout_lines = 2;
  geo->entry_width = width - 2;
  // On 80 by 24 this gives 17 rows from row 3. Three help lines leave 14 entries in rows 3 to 16,
  // a blank row, help in rows 18 to 20 and the countdown in rows 21 and 22.
  geo->num_entries = height - 7;

  int msg_lines = print_message(nested, edit, term, true);
  // Each step below runs only if the rows left after the help are still under 3, or, for the first
  // two, the width is under 10. Spacing goes first, then a countdown row, then the page header.
  if (geo->num_entries - msg_lines < 3 || geo->entry_width < 10) {
    geo->num_entries += 4;
    geo->first_entry_y -= 2;
    geo->first_entry_x -= 1;
    geo->entry_width += 1;
    empty_lines = false;
  }
  if (geo->num_entries - msg_lines < 3 || geo->entry_width < 10) {
    geo->num_entries += 2;
    geo->first_entry_y -= 1;
    geo->first_entry_x -= 1;
    geo->entry_width += 2;
    geo->border = 0;
  }
  if (geo->entry_width < 1)
    geo->entry_width = 1;
  if (geo->num_entries - msg_lines < 3 && geo->timeout_lines == 2) {
    geo->timeout_lines = 1;
    geo->num_entries++;
  }
  if (geo->num_entries - msg_lines < 3) {
    geo->num_entries++;
    geo->first_entry_y--;
    only_clear = true;
  }
  // The steps above widen the area leftwards and upwards; on a very small
  // terminal that would reach past the screen edge, so it stops at column 0
  // and row 0 (the right and bottom edges stay where they were).
  if (geo->first_entry_x < 0) {
    // first_entry_x is negative here, so adding it narrows the area: -1 with width 79 becomes 0
    // with width 78.
    geo->entry_width += geo->first_entry_x;
    geo->first_entry_x = 0;
  }
  if (geo->first_entry_y < 0) {
    geo->num_entries += geo->first_entry_y;
    geo->first_entry_y = 0;
  }
  if (geo->entry_width < 1)
    geo->entry_width = 1;
  if (geo->num_entries < 1)
    geo->num_entries = 1;

  // Decided before the subtraction and kept, because num_entries no longer includes the help rows
  // afterwards.
  bool bottom_message = geo->num_entries - msg_lines >= 2;
  if (bottom_message)
    geo->num_entries -= msg_lines;

  if (only_clear) {
    if (term->cls && !(term->flags & VORN_TERM_DUMB))
      term->cls(term);
    else
      vorn_normal_init_page(term);
  } else {
    vorn_normal_init_page(term);
  }

  geo->timeout_y = geo->first_entry_y + geo->num_entries + geo->border + (empty_lines ? 1 : 0);
  // Likewise the countdown stays on the screen: the entry area gives up rows.
  int below = geo->timeout_y + (bottom_message ? msg_lines : 0) + geo->timeout_lines - height;
  if (below > 0) {
    // Keeps at least one entry row. On 80 by 8 with three help lines, 4 entries from row 0 overrun
    // by one, so 3 remain, with help in rows 3 to 5 and the countdown in rows 6 and 7.
    int give = below < geo->num_entries - 1 ? below : geo->num_entries - 1;
    geo->num_entries -= give;
    geo->timeout_y -= give;
  }
  // Printed only now, since the clearing above would wipe it; the countdown then moves below it.
  if (bottom_message) {
    term_gotoxy(term, MESSAGE_MARGIN, geo->timeout_y);
    print_message(nested, edit, term, false);
    geo->timeout_y += msg_lines;
  }
  // Computed last, from the final column and width.
  geo->right_margin = width - geo->first_entry_x - geo->entry_width - 1;
  vorn_errno = VORN_ERR_NONE;
}

// Starts the text menu viewer on one terminal, with entry selected.
vorn_err_t vorn_menu_try_text(vorn_term_output_t term, int entry, vorn_menu_t menu, int nested) {
  menu_viewer_data *data = (menu_viewer_data *)vorn_zalloc(sizeof(*data));
  if (!data)
    return vorn_errno;
  struct vorn_menu_viewer *viewer = (struct vorn_menu_viewer *)vorn_zalloc(sizeof(*viewer));
  if (!viewer) {
    vorn_free(data);
    return vorn_errno;
  }
  data->term = term;
  data->menu = menu;
  data->timeout_msg = TIMEOUT_UNKNOWN;
  if (term->setcursor)
    term->setcursor(term, 0);
  load_menu_colors();
  vorn_menu_init_page(nested, 0, &data->geo, term);

  if (entry < 0)
    entry = 0;
  data->first = 0;
  data->offset = entry;
  // Puts a selection beyond the window on the last row: entry 12 with 10 rows gives first 3 and
  // offset 9.
  if (data->offset > data->geo.num_entries - 1) {
    data->first = data->offset - (data->geo.num_entries - 1);
    data->offset = data->geo.num_entries - 1;
  }
  print_entries(data);
  term_refresh(term);

  viewer->data = data;
  viewer->set_chosen_entry = menu_text_set_chosen_entry;
  viewer->print_timeout = menu_text_print_timeout;
  viewer->clear_timeout = menu_text_clear_timeout;
  viewer->fini = menu_text_fini;
  // Registered last, when the page is drawn and the data and callbacks are all set.
  vorn_menu_register_viewer(viewer);
  return VORN_ERR_NONE;
}
