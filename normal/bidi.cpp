// SPDX-License-Identifier: GPL-3.0-or-later
// Text layout: code points become glyphs (a base with its combining marks),
// glyphs are broken into display lines, and for terminals that show text in
// visual order each line is reordered by the Unicode Bidirectional Algorithm
// (explicit embeddings up to level 61, weak and neutral resolution, implicit
// levels, reordering by levels) with mirroring and Arabic joining forms.

#include <vorn/mod/normal.h>
#include <vorn/cxx/cpp.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

namespace {

constexpr vorn_size_t NONE = (vorn_size_t)-1;

// A heap array that grows by doubling; a failed growth is remembered.
template <typename T> struct grow_array {
  T *p = nullptr;
  vorn_size_t n = 0, cap = 0;
  bool failed = false;

  grow_array() = default;
  grow_array(const grow_array &) = delete;
  grow_array &operator=(const grow_array &) = delete;
  ~grow_array() { vorn_free(p); }

  bool push(const T &v) {
    if (failed)
      return false;
    if (n == cap) {
      vorn_size_t ncap = cap ? cap : 16, bytes;
      if (cap && !vorn::mul_ok(cap, (vorn_size_t)2, &ncap))
        return fail();
      if (!vorn::mul_ok(ncap, (vorn_size_t)sizeof(T), &bytes))
        return fail();
      T *np = (T *)vorn_realloc(p, bytes);
      if (!np)
        return fail();
      p = np;
      cap = ncap;
    }
    p[n++] = v;
    return true;
  }
  bool fail() {
    if (!failed)
      vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    failed = true;
    return false;
  }
  T *release() {
    T *r = p;
    p = nullptr;
    n = cap = 0;
    return r;
  }
};

bool is_embedding_start(uint32_t c) {
  return c == VORN_UNICODE_LRE || c == VORN_UNICODE_RLE || c == VORN_UNICODE_LRO ||
         c == VORN_UNICODE_RLO;
}

// ---- Bidirectional resolution, per paragraph, on code points ----

bool is_removed_type(uint8_t t) {
  return t == VORN_BIDI_TYPE_LRE || t == VORN_BIDI_TYPE_RLE || t == VORN_BIDI_TYPE_LRO ||
         t == VORN_BIDI_TYPE_RLO || t == VORN_BIDI_TYPE_PDF || t == VORN_BIDI_TYPE_BN;
}
bool is_strong(uint8_t t) {
  return t == VORN_BIDI_TYPE_L || t == VORN_BIDI_TYPE_R || t == VORN_BIDI_TYPE_AL;
}
bool is_neutral(uint8_t t) {
  return t == VORN_BIDI_TYPE_B || t == VORN_BIDI_TYPE_S || t == VORN_BIDI_TYPE_WS ||
         t == VORN_BIDI_TYPE_ON;
}
// Direction a resolved type gives to neighbouring neutrals: numbers count as R.
uint8_t strong_dir(uint8_t t) {
  return t == VORN_BIDI_TYPE_L ? VORN_BIDI_TYPE_L : VORN_BIDI_TYPE_R;
}
uint8_t level_dir(uint8_t level) { return (level & 1) ? VORN_BIDI_TYPE_R : VORN_BIDI_TYPE_L; }

// Weak types, neutrals and implicit levels of one level run (indexes into
// the paragraph's code points, removed ones left out).
void resolve_run(uint8_t *t, uint8_t *lev, const vorn_size_t *idx, vorn_size_t m, uint8_t sos,
                 uint8_t eos) {
  // W1: marks take the type before them.
  for (vorn_size_t k = 0; k < m; k++)
    if (t[idx[k]] == VORN_BIDI_TYPE_NSM)
      t[idx[k]] = k == 0 ? sos : t[idx[k - 1]];
  // W2: European digits after Arabic letters are Arabic numbers. W3: AL is R.
  uint8_t last = sos;
  for (vorn_size_t k = 0; k < m; k++) {
    uint8_t &c = t[idx[k]];
    if (is_strong(c))
      last = c;
    else if (c == VORN_BIDI_TYPE_EN && last == VORN_BIDI_TYPE_AL)
      c = VORN_BIDI_TYPE_AN;
  }
  for (vorn_size_t k = 0; k < m; k++)
    if (t[idx[k]] == VORN_BIDI_TYPE_AL)
      t[idx[k]] = VORN_BIDI_TYPE_R;
  // W4: one separator between two numbers of the same kind joins them.
  for (vorn_size_t k = 1; k + 1 < m; k++) {
    uint8_t a = t[idx[k - 1]], c = t[idx[k]], b = t[idx[k + 1]];
    if (c == VORN_BIDI_TYPE_ES && a == VORN_BIDI_TYPE_EN && b == VORN_BIDI_TYPE_EN)
      t[idx[k]] = VORN_BIDI_TYPE_EN;
    else if (c == VORN_BIDI_TYPE_CS && a == b &&
             (a == VORN_BIDI_TYPE_EN || a == VORN_BIDI_TYPE_AN))
      t[idx[k]] = a;
  }
  // W5: terminators next to European numbers belong to them.
  for (vorn_size_t k = 0; k < m;) {
    if (t[idx[k]] != VORN_BIDI_TYPE_ET) {
      k++;
      continue;
    }
    vorn_size_t j = k;
    while (j < m && t[idx[j]] == VORN_BIDI_TYPE_ET)
      j++;
    bool en = (k > 0 && t[idx[k - 1]] == VORN_BIDI_TYPE_EN) ||
              (j < m && t[idx[j]] == VORN_BIDI_TYPE_EN);
    if (en)
      for (vorn_size_t q = k; q < j; q++)
        t[idx[q]] = VORN_BIDI_TYPE_EN;
    k = j;
  }
  // W6: other separators and terminators are neutral.
  for (vorn_size_t k = 0; k < m; k++) {
    uint8_t &c = t[idx[k]];
    if (c == VORN_BIDI_TYPE_ES || c == VORN_BIDI_TYPE_ET || c == VORN_BIDI_TYPE_CS)
      c = VORN_BIDI_TYPE_ON;
  }
  // W7: European numbers in left-to-right context are L.
  last = sos;
  for (vorn_size_t k = 0; k < m; k++) {
    uint8_t &c = t[idx[k]];
    if (c == VORN_BIDI_TYPE_L || c == VORN_BIDI_TYPE_R)
      last = c;
    else if (c == VORN_BIDI_TYPE_EN && last == VORN_BIDI_TYPE_L)
      c = VORN_BIDI_TYPE_L;
  }
  // N1, N2: neutrals between equal directions take it, others the embedding's.
  uint8_t e = level_dir(m ? lev[idx[0]] : 0);
  for (vorn_size_t k = 0; k < m;) {
    if (!is_neutral(t[idx[k]])) {
      k++;
      continue;
    }
    vorn_size_t j = k;
    while (j < m && is_neutral(t[idx[j]]))
      j++;
    uint8_t before = k == 0 ? sos : strong_dir(t[idx[k - 1]]);
    uint8_t after = j == m ? eos : strong_dir(t[idx[j]]);
    uint8_t d = before == after ? before : e;
    for (vorn_size_t q = k; q < j; q++)
      t[idx[q]] = d;
    k = j;
  }
  // I1, I2: implicit levels.
  for (vorn_size_t k = 0; k < m; k++) {
    uint8_t c = t[idx[k]];
    uint8_t &l = lev[idx[k]];
    if ((l & 1) == 0) {
      if (c == VORN_BIDI_TYPE_R)
        l += 1;
      else if (c == VORN_BIDI_TYPE_AN || c == VORN_BIDI_TYPE_EN)
        l += 2;
    } else if (c == VORN_BIDI_TYPE_L || c == VORN_BIDI_TYPE_AN || c == VORN_BIDI_TYPE_EN) {
      l += 1;
    }
  }
}

// Resolves the embedding levels of the paragraph [0, n) of orig (original
// classes); t receives the resolved classes. Returns the paragraph level, or
// -1 when memory ran out.
int resolve_paragraph(const uint8_t *orig, uint8_t *t, uint8_t *lev, vorn_size_t n) {
  uint8_t para = 0;
  for (vorn_size_t i = 0; i < n; i++) {
    if (orig[i] == VORN_BIDI_TYPE_L)
      break;
    if (orig[i] == VORN_BIDI_TYPE_R || orig[i] == VORN_BIDI_TYPE_AL) {
      para = 1;
      break;
    }
  }

  // X1-X9: explicit embeddings and overrides.
  struct entry {
    uint8_t level;
    uint8_t override;  // 0, or 1 + the class every character takes
  };
  entry stack[VORN_BIDI_MAX_EXPLICIT_LEVEL + 2];
  unsigned sp = 0;
  vorn_size_t overflow = 0;
  stack[0] = {para, 0};
  for (vorn_size_t i = 0; i < n; i++) {
    uint8_t c = orig[i];
    t[i] = c;
    uint8_t cur = stack[sp].level;
    switch (c) {
      case VORN_BIDI_TYPE_RLE:
      case VORN_BIDI_TYPE_RLO:
      case VORN_BIDI_TYPE_LRE:
      case VORN_BIDI_TYPE_LRO: {
        bool rtl = c == VORN_BIDI_TYPE_RLE || c == VORN_BIDI_TYPE_RLO;
        unsigned nl = rtl ? ((cur + 1u) | 1u) : ((cur + 2u) & ~1u);
        if (nl <= VORN_BIDI_MAX_EXPLICIT_LEVEL && overflow == 0 &&
            sp + 1 < VORN_ARRAY_SIZE(stack)) {
          uint8_t ovr = 0;
          if (c == VORN_BIDI_TYPE_RLO)
            ovr = 1 + VORN_BIDI_TYPE_R;
          else if (c == VORN_BIDI_TYPE_LRO)
            ovr = 1 + VORN_BIDI_TYPE_L;
          stack[++sp] = {(uint8_t)nl, ovr};
        } else {
          overflow++;
        }
        lev[i] = cur;
        break;
      }
      case VORN_BIDI_TYPE_PDF:
        if (overflow)
          overflow--;
        else if (sp > 0)
          sp--;
        lev[i] = stack[sp].level;
        break;
      case VORN_BIDI_TYPE_B:
        lev[i] = para;
        break;
      case VORN_BIDI_TYPE_BN:
        lev[i] = cur;
        break;
      default:
        lev[i] = cur;
        if (stack[sp].override)
          t[i] = (uint8_t)(stack[sp].override - 1);
        break;
    }
  }

  // X10: level runs of the characters that remain.
  vorn::heap_ptr<vorn_size_t> idx(vorn::zalloc_array<vorn_size_t>(n ? n : 1));
  if (!idx)
    return -1;
  vorn_size_t m = 0;
  for (vorn_size_t i = 0; i < n; i++)
    if (!is_removed_type(orig[i]))
      idx[m++] = i;
  uint8_t prev_level = para;
  for (vorn_size_t k = 0; k < m;) {
    vorn_size_t j = k;
    uint8_t level = lev[idx[k]];
    while (j < m && lev[idx[j]] == level)
      j++;
    uint8_t next_level = j < m ? lev[idx[j]] : para;
    uint8_t sos = level_dir(level > prev_level ? level : prev_level);
    uint8_t eos = level_dir(level > next_level ? level : next_level);
    resolve_run(t, lev, idx.get() + k, j - k, sos, eos);
    prev_level = level;
    k = j;
  }
  // Removed characters sit at the level before them (they are not shown).
  for (vorn_size_t i = 0; i < n; i++)
    if (is_removed_type(orig[i]))
      lev[i] = i ? lev[i - 1] : para;
  return para;
}

// ---- Glyphs and lines ----

struct lglyph {
  struct vorn_unicode_glyph g;
  vorn_size_t start;  // index of the base in the logical text
  uint8_t level;
  uint8_t para;       // paragraph level
  uint8_t type;       // original bidirectional class of the base
  bool removed;       // directional formatting, not shown in visual order
  vorn_size_t embed;  // open embedding before this glyph (node index), or NONE
};

// Open directional embeddings as a persistent stack: each node links to the
// one it was opened inside.
struct embed_node {
  uint32_t code;
  vorn_size_t parent;
};

struct layout {
  const uint32_t *text;
  vorn_size_t len;
  vorn_unicode_width_fn width_fn;
  void *width_arg;
  vorn_size_t max_width;
  vorn_size_t start_width;
  bool visual;

  lglyph *g = nullptr;
  vorn_size_t ng = 0;
  grow_array<embed_node> nodes;
  grow_array<struct vorn_unicode_glyph> out;
  grow_array<int32_t> pos;
  vorn::heap_ptr<vorn_size_t> order;  // scratch for one line

  vorn_size_t width_of(const lglyph &x, vorn_size_t col) const {
    if ((x.g.base & 0x7fffff) == '\t')
      return 8 - col % 8;
    if (visual && x.removed)
      return 0;
    vorn_size_t w = width_fn ? width_fn(&x.g, width_arg) : 1;
    return w;
  }

  bool emit(struct vorn_unicode_glyph &gl, int32_t p) {
    if (!out.push(gl) || !pos.push(p))
      return false;
    gl.ncomb = 0;  // the marks now belong to the output
    gl.combining_ptr = nullptr;
    return true;
  }

  // The glyph ending a line: the text's own newline, or an inserted one.
  bool emit_newline(vorn_size_t from_glyph) {
    if (from_glyph != NONE)
      return emit(g[from_glyph].g, (int32_t)g[from_glyph].start);
    struct vorn_unicode_glyph nl;
    vorn_unicode_set_glyph_from_code(&nl, '\n');
    return emit(nl, -1);
  }

  // The embeddings open before glyph a, innermost first; returns how many.
  unsigned open_embeddings(vorn_size_t a, vorn_size_t *chain) const {
    unsigned depth = 0;
    for (vorn_size_t k = a < ng ? g[a].embed : NONE;
         k != NONE && depth < VORN_BIDI_MAX_EXPLICIT_LEVEL; k = nodes.p[k].parent)
      chain[depth++] = k;
    return depth;
  }

  // Columns the embeddings repeated before glyph a take.
  vorn_size_t embeddings_width(vorn_size_t a) const {
    vorn_size_t chain[VORN_BIDI_MAX_EXPLICIT_LEVEL], width = 0;
    unsigned depth = open_embeddings(a, chain);
    for (unsigned k = 0; k < depth; k++) {
      struct vorn_unicode_glyph e;
      vorn_unicode_set_glyph_from_code(&e, nodes.p[chain[k]].code);
      width += width_fn ? width_fn(&e, width_arg) : 1;
    }
    return width;
  }

  // The embeddings open before glyph a, outermost first, as glyphs.
  bool emit_embeddings(vorn_size_t a) {
    vorn_size_t chain[VORN_BIDI_MAX_EXPLICIT_LEVEL];
    unsigned depth = open_embeddings(a, chain);
    while (depth-- > 0) {
      struct vorn_unicode_glyph e;
      vorn_unicode_set_glyph_from_code(&e, nodes.p[chain[depth]].code);
      if (!emit(e, -1))
        return false;
    }
    return true;
  }

  // Emits the glyphs [a, b) as one line. In visual order the line is
  // reordered: trailing white space and separators go to the paragraph
  // level, then runs are reversed from the highest level down to the lowest
  // odd one.
  bool emit_line(vorn_size_t a, vorn_size_t b, bool continuation) {
    if (!visual) {
      if (continuation && !emit_embeddings(a))
        return false;
      for (vorn_size_t k = a; k < b; k++)
        if (!emit(g[k].g, (int32_t)g[k].start))
          return false;
      return true;
    }
    vorn_size_t m = 0;
    vorn_size_t *o = order.get();
    for (vorn_size_t k = a; k < b; k++) {
      if (g[k].removed)
        continue;
      o[m++] = k;
    }
    if (m == 0)
      return true;
    uint8_t para = g[o[0]].para;
    bool trailing = true;
    for (vorn_size_t q = m; q-- > 0;) {
      lglyph &x = g[o[q]];
      if (x.type == VORN_BIDI_TYPE_S || x.type == VORN_BIDI_TYPE_B) {
        x.level = para;
        trailing = true;
      } else if (x.type == VORN_BIDI_TYPE_WS && trailing) {
        x.level = para;
      } else {
        trailing = false;
      }
    }
    uint8_t high = 0, low_odd = 0xff;
    for (vorn_size_t q = 0; q < m; q++) {
      uint8_t l = g[o[q]].level;
      if (l > high)
        high = l;
      if ((l & 1) && l < low_odd)
        low_odd = l;
    }
    for (unsigned l = high; low_odd != 0xff && l >= low_odd; l--) {
      for (vorn_size_t q = 0; q < m;) {
        if (g[o[q]].level < l) {
          q++;
          continue;
        }
        vorn_size_t r = q;
        while (r < m && g[o[r]].level >= l)
          r++;
        for (vorn_size_t x = q, y = r - 1; x < y; x++, y--) {
          vorn_size_t tmp = o[x];
          o[x] = o[y];
          o[y] = tmp;
        }
        q = r;
      }
    }
    for (vorn_size_t q = 0; q < m; q++)
      if (!emit(g[o[q]].g, (int32_t)g[o[q]].start))
        return false;
    return true;
  }

  bool is_space(vorn_size_t k) const { return (g[k].g.base & 0x7fffff) == ' '; }

  // Breaks the glyphs into lines: a newline ends a line; a line that would
  // grow past max_width is broken at its last space (which is dropped), or
  // before the glyph that does not fit when there is no space.
  bool break_lines() {
    vorn_size_t a = 0, width = start_width, last_space = NONE;
    bool first = true, continuation = false;
    vorn_size_t i = 0;
    while (i < ng) {
      lglyph &x = g[i];
      if ((x.g.base & 0x7fffff) == '\n') {
        if (!emit_line(a, i, continuation) || !emit_newline(i))
          return false;
        a = ++i;
        width = 0, last_space = NONE, first = false, continuation = false;
        continue;
      }
      vorn_size_t w = width_of(x, width);
      bool used = i > a || (first && start_width > 0);
      if (width + w > max_width && used) {
        vorn_size_t next;
        vorn_size_t end;
        if (is_space(i)) {
          end = i, next = i + 1;
        } else if (last_space != NONE) {
          end = last_space, next = last_space + 1;
        } else {
          end = i, next = i;
        }
        if (!emit_line(a, end, continuation) || !emit_newline(NONE))
          return false;
        // The broken-at space is not shown.
        for (vorn_size_t k = end; k < next; k++)
          vorn_unicode_destroy_glyph(&g[k].g);
        a = next;
        first = false, continuation = true, last_space = NONE;
        // The repeated embeddings take room on the new line.
        width = visual ? 0 : embeddings_width(a);
        for (vorn_size_t k = a; k < i; k++)
          width += width_of(g[k], width);
        if (next > i)
          i = next;
        continue;  // the glyph is looked at again on the new line
      }
      if (is_space(i))
        last_space = i;
      width += w;
      i++;
    }
    if (a < ng && !emit_line(a, ng, continuation))
      return false;
    return true;
  }

  // Arabic joining: each letter's joins to the letters before and after it
  // in logical order (transparent characters skipped) select its form.
  void shape_paragraph(vorn_size_t a, vorn_size_t b) {
    vorn_size_t prev = NONE;
    uint8_t prev_join = VORN_JOIN_TYPE_NONE;
    for (vorn_size_t k = a; k < b; k++) {
      uint8_t j = vorn_unicode_get_join_type(g[k].g.base & 0x7fffff);
      // Formatting characters are not there for joining, apart from the
      // joiner (join-causing) itself.
      if (j == VORN_JOIN_TYPE_TRANSPARENT || (g[k].removed && j == VORN_JOIN_TYPE_NONE))
        continue;
      bool joins_right = j == VORN_JOIN_TYPE_RIGHT || j == VORN_JOIN_TYPE_DUAL ||
                         j == VORN_JOIN_TYPE_CAUSING;
      bool prev_left = prev_join == VORN_JOIN_TYPE_LEFT || prev_join == VORN_JOIN_TYPE_DUAL ||
                       prev_join == VORN_JOIN_TYPE_CAUSING;
      if (prev != NONE && joins_right && prev_left) {
        g[k].g.attributes |= VORN_UNICODE_GLYPH_ATTRIBUTE_JOIN_PREV;
        g[prev].g.attributes |= VORN_UNICODE_GLYPH_ATTRIBUTE_JOIN_NEXT;
      }
      prev = k;
      prev_join = j;
    }
  }

  ~layout() {
    if (g) {
      for (vorn_size_t k = 0; k < ng; k++)
        vorn_unicode_destroy_glyph(&g[k].g);
      vorn_free(g);
    }
    for (vorn_size_t k = 0; k < out.n; k++)
      vorn_unicode_destroy_glyph(&out.p[k]);
  }

  vorn_ssize_t run(struct vorn_unicode_glyph **result, int32_t **positions) {
    vorn::heap_ptr<uint8_t> orig, types, levels, paras;
    g = vorn::zalloc_array<lglyph>(len);
    order.reset(vorn::zalloc_array<vorn_size_t>(len));
    if (!g || !order)
      return -1;
    if (visual) {
      orig.reset(vorn::zalloc_array<uint8_t>(len));
      types.reset(vorn::zalloc_array<uint8_t>(len));
      levels.reset(vorn::zalloc_array<uint8_t>(len));
      paras.reset(vorn::zalloc_array<uint8_t>(len));
      if (!orig || !types || !levels || !paras)
        return -1;
      for (vorn_size_t i = 0; i < len; i++)
        orig[i] = vorn_unicode_get_bidi_type(text[i]);
      // Levels, paragraph by paragraph (a newline ends a paragraph).
      for (vorn_size_t i = 0; i < len;) {
        vorn_size_t e = i;
        while (e < len && text[e] != '\n')
          e++;
        if (e < len)
          e++;
        int para = resolve_paragraph(orig.get() + i, types.get() + i, levels.get() + i, e - i);
        if (para < 0)
          return -1;
        vorn_memset(paras.get() + i, para, e - i);
        i = e;
      }
    }

    vorn_size_t cur_embed = NONE, overflow = 0;
    for (vorn_size_t i = 0; i < len;) {
      lglyph &x = g[ng++];
      vorn_size_t used = vorn_unicode_aglomerate_comb(text + i, len - i, &x.g);
      x.start = i;
      x.embed = cur_embed;
      uint32_t c = x.g.base & 0x7fffff;
      if (visual) {
        x.type = orig[i];
        x.level = levels[i];
        x.para = paras[i];
        // Control characters (backspace, carriage return) still reach the
        // terminal, at the level of the text around them.
        x.removed = is_removed_type(orig[i]) && c >= 0x20 && c != 0x7f;
        if ((x.level & 1) && vorn_unicode_mirror_code(c) != c)
          x.g.attributes |= VORN_UNICODE_GLYPH_ATTRIBUTE_MIRROR;
      }
      if (is_embedding_start(c)) {
        vorn_size_t depth = 0;
        for (vorn_size_t k = cur_embed; k != NONE; k = nodes.p[k].parent)
          depth++;
        if (overflow == 0 && depth < VORN_BIDI_MAX_EXPLICIT_LEVEL) {
          if (!nodes.push({c, cur_embed}))
            return -1;
          cur_embed = nodes.n - 1;
        } else {
          overflow++;
        }
      } else if (c == VORN_UNICODE_PDF) {
        if (overflow)
          overflow--;
        else if (cur_embed != NONE)
          cur_embed = nodes.p[cur_embed].parent;
      } else if (c == '\n') {
        cur_embed = NONE, overflow = 0;
      }
      i += used ? used : 1;
    }

    if (visual) {
      for (vorn_size_t a = 0; a < ng;) {
        vorn_size_t b = a;
        while (b < ng && (g[b].g.base & 0x7fffff) != '\n')
          b++;
        shape_paragraph(a, b);
        a = b + 1;
      }
    }

    if (!break_lines())
      return -1;
    vorn_ssize_t n = (vorn_ssize_t)out.n;
    if (positions)
      *positions = pos.release();
    *result = out.release();
    return n;
  }
};

vorn_ssize_t run_layout(const uint32_t *logical, vorn_size_t logical_len,
                        struct vorn_unicode_glyph **out, vorn_unicode_width_fn width_fn,
                        void *width_arg, vorn_size_t max_width, vorn_size_t start_width,
                        int32_t **positions, bool visual) {
  *out = nullptr;
  if (positions)
    *positions = nullptr;
  if (!logical || logical_len == 0)
    return 0;
  layout l;
  l.text = logical;
  l.len = logical_len;
  l.width_fn = width_fn;
  l.width_arg = width_arg;
  l.max_width = max_width;
  l.start_width = start_width;
  l.visual = visual;
  return l.run(out, positions);
}

}  // namespace

// Lays text out in visual order (see the header); -1 when memory ran out.
vorn_ssize_t vorn_bidi_logical_to_visual(const uint32_t *logical, vorn_size_t logical_len,
                                         struct vorn_unicode_glyph **visual_out,
                                         vorn_unicode_width_fn getcharwidth, void *width_arg,
                                         vorn_size_t max_width, vorn_size_t start_width,
                                         int32_t **positions) {
  return run_layout(logical, logical_len, visual_out, getcharwidth, width_arg, max_width,
                    start_width, positions, true);
}

// Lays text out in logical order (see the header); -1 when memory ran out.
vorn_ssize_t vorn_unicode_logical_lines(const uint32_t *logical, vorn_size_t logical_len,
                                        struct vorn_unicode_glyph **lines_out,
                                        vorn_unicode_width_fn getcharwidth, void *width_arg,
                                        vorn_size_t max_width, vorn_size_t start_width,
                                        int32_t **positions) {
  return run_layout(logical, logical_len, lines_out, getcharwidth, width_arg, max_width,
                    start_width, positions, false);
}
