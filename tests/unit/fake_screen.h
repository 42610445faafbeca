// SPDX-License-Identifier: GPL-3.0-or-later
// A terminal for tests: an output that keeps a grid of cells (code point and
// colour state) like a screen, and a keyboard that types queued keys. Both
// take the place of the machine's terminals while a test runs.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <vorn/mod/normal.h>
#include <vorn/term.h>

namespace vorn_test {

struct fake_screen {
  vorn_term_output out = {};
  int w, h;          // the grid
  int report_w, report_h;  // what getwh says (0 stands for the default size)
  int x = 0, y = 0;
  int state = VORN_TERM_COLOR_STANDARD;
  int attr = 0x07;  // the colour byte the state stood for when it was set
  bool cursor = true;
  int clears = 0;
  std::vector<uint32_t> cells;
  std::vector<int> colors;
  std::vector<int> attrs;
  std::vector<long> row_writes;  // characters written into each row
  std::string stream;            // everything written, for terminals without a grid

  fake_screen(int width, int height, uint32_t flags = VORN_TERM_CODE_TYPE_VISUAL_GLYPHS)
      : w(width ? width : 80), h(height ? height : 24), report_w(width), report_h(height),
        cells((size_t)w * h, ' '), colors((size_t)w * h, 0), attrs((size_t)w * h, 0),
        row_writes(h, 0) {
    out.name = "fake";
    out.flags = flags;
    out.data = this;
    out.putchar = [](vorn_term_output_t t, const struct vorn_unicode_glyph *g) {
      self(t)->put(g->base & 0x1fffff);
    };
    out.getcharwidth = [](vorn_term_output_t, const struct vorn_unicode_glyph *) -> vorn_size_t {
      return 1;
    };
    out.getwh = [](vorn_term_output_t t) {
      return vorn_term_coordinate{(uint16_t)self(t)->report_w, (uint16_t)self(t)->report_h};
    };
    if (!(flags & VORN_TERM_DUMB)) {
      out.getxy = [](vorn_term_output_t t) {
        return vorn_term_coordinate{(uint16_t)self(t)->x, (uint16_t)self(t)->y};
      };
      out.gotoxy = [](vorn_term_output_t t, vorn_term_coordinate p) {
        fake_screen *s = self(t);
        if (p.x < s->w && p.y < s->h) {
          s->x = p.x;
          s->y = p.y;
        }
      };
      out.cls = [](vorn_term_output_t t) { self(t)->clear(); };
    }
    out.setcolorstate = [](vorn_term_output_t t, vorn_term_color_state_t st) {
      fake_screen *s = self(t);
      s->state = st;
      s->attr = st == VORN_TERM_COLOR_NORMAL      ? vorn_term_normal_color
                : st == VORN_TERM_COLOR_HIGHLIGHT ? vorn_term_highlight_color
                                                  : 0x07;
    };
    out.setcursor = [](vorn_term_output_t t, int on) { self(t)->cursor = on != 0; };
  }
  static fake_screen *self(vorn_term_output_t t) { return (fake_screen *)t->data; }

  void clear() {
    std::fill(cells.begin(), cells.end(), ' ');
    std::fill(colors.begin(), colors.end(), 0);
    std::fill(attrs.begin(), attrs.end(), 0);
    x = y = 0;
    clears++;
  }
  void scroll() {
    cells.erase(cells.begin(), cells.begin() + w);
    cells.insert(cells.end(), w, ' ');
    colors.erase(colors.begin(), colors.begin() + w);
    colors.insert(colors.end(), w, 0);
    attrs.erase(attrs.begin(), attrs.begin() + w);
    attrs.insert(attrs.end(), w, 0);
    y = h - 1;
  }
  void put(uint32_t c) {
    char u[5] = {};
    if (c < 0x80) {
      u[0] = (char)c;
    } else if (c < 0x800) {
      u[0] = (char)(0xc0 | (c >> 6));
      u[1] = (char)(0x80 | (c & 0x3f));
    } else {
      u[0] = (char)(0xe0 | (c >> 12));
      u[1] = (char)(0x80 | ((c >> 6) & 0x3f));
      u[2] = (char)(0x80 | (c & 0x3f));
    }
    stream += u;
    if (c == '\n') {
      if (++y >= h)
        scroll();
      return;
    }
    if (c == '\r') {
      x = 0;
      return;
    }
    if (c == '\b') {
      if (x > 0)
        x--;
      return;
    }
    cells[(size_t)y * w + x] = c;
    colors[(size_t)y * w + x] = state;
    attrs[(size_t)y * w + x] = attr;
    row_writes[y]++;
    if (++x >= w) {
      x = 0;
      if (++y >= h)
        scroll();
    }
  }
  // Row r (its first cols columns, or all) as UTF-8, without trailing blanks.
  std::string row(int r, int cols = -1) const {
    std::string s;
    for (int i = 0; i < (cols < 0 || cols > w ? w : cols); i++) {
      uint32_t c = cells[(size_t)r * w + i];
      char u[4] = {};
      if (c < 0x80)
        s += (char)c;
      else {
        u[0] = (char)(0xe0 | (c >> 12));
        u[1] = (char)(0x80 | ((c >> 6) & 0x3f));
        u[2] = (char)(0x80 | (c & 0x3f));
        s += u;
      }
    }
    size_t end = s.find_last_not_of(' ');
    return end == std::string::npos ? "" : s.substr(0, end + 1);
  }
  uint32_t at(int cx, int cy) const { return cells[(size_t)cy * w + cx]; }
  int color_at(int cx, int cy) const { return colors[(size_t)cy * w + cx]; }
  std::string text() const {
    std::string s;
    for (int r = 0; r < h; r++)
      s += row(r) + "\n";
    return s;
  }
  // Row that holds the text, or -1.
  int find_row(const std::string &needle) const {
    for (int r = 0; r < h; r++)
      if (row(r).find(needle) != std::string::npos)
        return r;
    return -1;
  }
  void reset_writes() { std::fill(row_writes.begin(), row_writes.end(), 0); }
};

// Keys typed one by one; before each key, `before_key` may look at the screen.
// When the queue is empty, Escape is typed (the editors and nested menus
// close on it) and `drained` counts how often that happened; from the
// `exit_after`-th time on, normal mode is also told to leave, which ends
// loops that ignore Escape.
struct fake_keyboard {
  vorn_term_input in = {};
  std::deque<int> keys;
  std::function<void(int key)> before_key;
  int drained = 0;
  int exit_after = 1000;

  fake_keyboard() {
    in.name = "fake-keyboard";
    in.data = this;
    in.getkey = [](vorn_term_input_t t) {
      fake_keyboard *k = (fake_keyboard *)t->data;
      int key;
      if (k->keys.empty()) {
        if (++k->drained >= k->exit_after)
          vorn_normal_exit_level = 1;
        key = VORN_TERM_ESC;
      } else {
        key = k->keys.front();
        k->keys.pop_front();
      }
      if (k->before_key)
        k->before_key(key);
      return key;
    };
  }
  void type(const std::string &s) {
    for (unsigned char c : s)
      keys.push_back(c);
  }
};

// Makes the given screens and keyboard the only active terminals while alive.
class terminals_scope {
 public:
  terminals_scope(std::vector<fake_screen *> screens, fake_keyboard *kb)
      : outs_(vorn_term_outputs), ins_(vorn_term_inputs) {
    vorn_term_outputs = nullptr;
    vorn_term_inputs = nullptr;
    for (auto it = screens.rbegin(); it != screens.rend(); ++it)
      vorn_list_push_t(&vorn_term_outputs, &(*it)->out);
    if (kb)
      vorn_list_push_t(&vorn_term_inputs, &kb->in);
  }
  ~terminals_scope() {
    vorn_term_outputs = outs_;
    vorn_term_inputs = ins_;
    if (outs_)
      outs_->prev = &vorn_term_outputs;
    if (ins_)
      ins_->prev = &vorn_term_inputs;
  }

 private:
  vorn_term_output_t outs_;
  vorn_term_input_t ins_;
};

}  // namespace vorn_test
