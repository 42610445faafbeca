// SPDX-License-Identifier: GPL-3.0-or-later
// The component tree of the graphical menu: what every component shares
// (layout requests, bounds, painting of children) and the three containers:
// canvas (children placed by their own requests), vbox and hbox (children
// stacked in insertion order).

#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

#include "gfx/gui.h"

namespace picmenu {

void component_init(component *c, const component_ops *ops) {
  // Requests start at zero: a component without a size gets its minimal
  // size from its container (a picture its own size, a label its text's).
  c->ops = ops;
}

void component_destroy(component *c) {
  if (!c)
    return;
  component *child = c->children;
  while (child) {
    component *next = child->next;
    component_destroy(child);
    child = next;
  }
  vorn_free(c->id);
  if (c->ops->destroy)
    c->ops->destroy(c);
  vorn_free(c);
}

void component_set_bounds(component *c, const rect &r) {
  c->bounds = r;
  if (c->ops->layout)
    c->ops->layout(c);
}

void component_minimal_size(component *c, int *w, int *h) {
  *w = *h = 0;
  if (c->ops->get_minimal_size)
    c->ops->get_minimal_size(c, w, h);
}

rect screen_rect(component *c) {
  rect r = c->bounds;
  for (component *p = c->parent; p; p = p->parent) {
    r.x += p->bounds.x;
    r.y += p->bounds.y;
  }
  return r;
}

void component_paint(component *c, const paint_ctx &parent) {
  paint_ctx ctx;
  ctx.ox = parent.ox + c->bounds.x;
  ctx.oy = parent.oy + c->bounds.y;
  ctx.clip = parent.clip.intersect(rect{ctx.ox, ctx.oy, c->bounds.width, c->bounds.height});
  if (ctx.clip.empty())
    return;
  if (c->ops->paint)
    c->ops->paint(c, ctx);
  for (component *child = c->children; child; child = child->next)
    component_paint(child, ctx);
}

void container_add(component *parent, component *child) {
  child->parent = parent;
  component **tail = &parent->children;
  while (*tail)
    tail = &(*tail)->next;
  *tail = child;
}

void iterate_recursively(component *root, void (*fn)(component *c, void *data), void *data) {
  fn(root, data);
  for (component *child = root->children; child; child = child->next)
    iterate_recursively(child, fn, data);
}

namespace {

int64_t max_i(int64_t a, int64_t b) { return a > b ? a : b; }

// ---- canvas ----

// Sizes from theme requests may be anything a 32-bit number holds: the sums
// are made in 64 bits and the results kept within the canvas.
void canvas_layout(component *self) {
  int64_t cw = self->bounds.width, ch = self->bounds.height;
  for (component *c = self->children; c; c = c->next) {
    int64_t x = resolve_dimension(c->req_x, (int32_t)cw);
    int64_t y = resolve_dimension(c->req_y, (int32_t)ch);
    int64_t w = resolve_dimension(c->req_w, (int32_t)cw);
    int64_t h = resolve_dimension(c->req_h, (int32_t)ch);
    int mw, mh;
    component_minimal_size(c, &mw, &mh);
    if (w < mw)
      w = mw;
    if (h < mh)
      h = mh;
    if (w < 1)
      w = 32;
    if (h < 1)
      h = 32;
    if (x >= cw)
      x = cw - 32;
    if (y >= ch)
      y = ch - 32;
    if (x < 0)
      x = 0;
    if (y < 0)
      y = 0;
    if (x + w > cw)
      w = cw - x;
    if (y + h > ch)
      h = ch - y;
    component_set_bounds(c, rect{(int)x, (int)y, (int)w, (int)h});
  }
}

const component_ops canvas_ops = {
    .type = "canvas",
    .container = true,
    .destroy = nullptr,
    .paint = nullptr,
    .get_minimal_size = nullptr,
    .set_property = nullptr,
    .layout = canvas_layout,
};

// ---- vbox / hbox ----

// The along-axis request of a child: its absolute part and its fraction.
struct axis {
  bool vertical;
  dimension along(component *c) const { return vertical ? c->req_h : c->req_w; }
  dimension across(component *c) const { return vertical ? c->req_w : c->req_h; }
  int min_along(int w, int h) const { return vertical ? h : w; }
  int min_across(int w, int h) const { return vertical ? w : h; }
};

int clamp_int(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int)v; }

void box_minimal(component *self, const axis &a, int *w, int *h) {
  int64_t across = 0, sum_abs = 0, sum_min = 0, frac = 0;
  for (component *c = self->children; c; c = c->next) {
    int mw, mh;
    component_minimal_size(c, &mw, &mh);
    dimension cross = a.across(c);
    across = max_i(across, max_i(cross.absolute, a.min_across(mw, mh)));
    dimension d = a.along(c);
    sum_abs += max_i(d.absolute, 0);
    frac += d.fraction;
    sum_min += a.min_along(mw, mh);
  }
  // The absolute requests scaled up by the fraction they leave over.
  int64_t along = sum_abs;
  if (frac > 0 && frac < 65536)
    along = sum_abs * 65536 / (65536 - frac);
  if (along < sum_min)
    along = sum_min;
  *w = clamp_int(a.vertical ? across : along);
  *h = clamp_int(a.vertical ? along : across);
}

void box_layout(component *self, const axis &a) {
  int size = a.vertical ? self->bounds.height : self->bounds.width;
  int box_cross = a.vertical ? self->bounds.width : self->bounds.height;
  int cross_size = 0;
  int64_t frac = 0;
  bool any_abs = false;
  for (component *c = self->children; c; c = c->next) {
    int mw, mh;
    component_minimal_size(c, &mw, &mh);
    int cross = resolve_dimension(a.across(c), box_cross);
    cross_size = max_i(cross_size, max_i(cross, a.min_across(mw, mh)));
    frac += a.along(c).fraction;
    any_abs |= a.along(c).absolute != 0;
  }
  bool use_frac = !(frac > 65536 || (frac == 65536 && any_abs));
  int64_t pos = 0;
  for (component *c = self->children; c; c = c->next) {
    int mw, mh;
    component_minimal_size(c, &mw, &mh);
    dimension d = a.along(c);
    int64_t len = d.absolute;
    if (use_frac)
      len += (int64_t)d.fraction * size / 65536;
    if (len < a.min_along(mw, mh))
      len = a.min_along(mw, mh);
    // Children past the end of the box get no room at all.
    int p = clamp_int(pos), l = clamp_int(len);
    rect r = a.vertical ? rect{0, p, cross_size, l} : rect{p, 0, l, cross_size};
    component_set_bounds(c, r);
    pos += len;
  }
}

void vbox_layout(component *self) { box_layout(self, axis{true}); }
void hbox_layout(component *self) { box_layout(self, axis{false}); }
void vbox_minimal(component *self, int *w, int *h) { box_minimal(self, axis{true}, w, h); }
void hbox_minimal(component *self, int *w, int *h) { box_minimal(self, axis{false}, w, h); }

const component_ops vbox_ops = {
    .type = "vbox",
    .container = true,
    .destroy = nullptr,
    .paint = nullptr,
    .get_minimal_size = vbox_minimal,
    .set_property = nullptr,
    .layout = vbox_layout,
};
const component_ops hbox_ops = {
    .type = "hbox",
    .container = true,
    .destroy = nullptr,
    .paint = nullptr,
    .get_minimal_size = hbox_minimal,
    .set_property = nullptr,
    .layout = hbox_layout,
};

component *new_of(const component_ops *ops) {
  component *c = (component *)vorn_zalloc(sizeof(component));
  if (c)
    component_init(c, ops);
  return c;
}

}  // namespace

component *canvas_new() { return new_of(&canvas_ops); }
component *vbox_new() { return new_of(&vbox_ops); }
component *hbox_new() { return new_of(&hbox_ops); }

}  // namespace picmenu
