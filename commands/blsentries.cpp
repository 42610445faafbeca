// SPDX-License-Identifier: GPL-3.0-or-later
// Boot Loader Specification entries ("blsentries", alias "bls_import"): one
// small KEY VALUE file per installed kernel, as kernel-install writes them into
// "/loader/entries/", becomes one menu entry. The snippets are kept in one
// list, newest version first, for the lifetime of the module; a snippet gets
// at most one entry in the menus that exist at a time.
//
// The entry's script is generated text. Every value that comes from a snippet
// or a variable is put into it single-quoted (a quote inside as '\''), so a
// title, path or option holding quotes, "$", ";", braces or newlines reaches
// the command as its own text and never becomes script.
//
// Unified kernel images in "/EFI/Linux/" (type 2 entries, read by
// blsuki.cpp) join the same list, after the snippets, and start with
// chainloader.
//
// The module also provides load_video and savedefault, which the generated
// entries call.
#include <vorn/command.h>
#include <vorn/cxx/cpp.h>
#include <vorn/cxx/storage.h>
#include <vorn/device.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/menu.h>
#include <vorn/mod/optcmd.h>
#include <vorn/mod/script.h>
#include <vorn/module.h>

extern "C" {
// Version comparison of two strings (-1, 0, 1), newer is greater.
VORN_API int vorn_bls_vercmp(const char *a, const char *b);
// Order of two snippet ids: name, version and release compared in turn.
VORN_API int vorn_bls_idcmp(const char *a, const char *b);
// A snippet read from text (size bytes) of the file named filename (its id is
// the name without directory and ".conf"); null when it is too large or
// memory runs out. Not in the module's list; free it with vorn_bls_entry_free.
VORN_API struct vorn_bls_entry *vorn_bls_parse(const char *text, vorn_size_t size,
                                               const char *filename);
VORN_API void vorn_bls_entry_free(struct vorn_bls_entry *entry);
// The script of the menu entry made from the snippet (heap text), or null:
// without a "linux" key (no error set) or when memory runs out.
VORN_API char *vorn_bls_entry_script(const struct vorn_bls_entry *entry);
// Type 2 entries (blsuki.cpp).
VORN_API struct vorn_bls_entry *vorn_bls_uki_read(const char *path);
VORN_API const char *vorn_bls_uki_path(const struct vorn_bls_entry *entry);
// The list's order of two entries: greater comes first.
VORN_API int vorn_bls_entry_cmp(const struct vorn_bls_entry *a, const struct vorn_bls_entry *b);
// Boot counting (blscount.cpp).
VORN_API int vorn_bls_count_parse(const char *name, vorn_size_t len, vorn_size_t *stem_len,
                                  uint32_t *left, uint32_t *done, int *has_done);
void vorn_bls_count_init(void);
void vorn_bls_count_fini(void);
}

namespace {

// Snippets are a few hundred bytes; a larger file is not one (and would only
// cost memory), so it is skipped like any other unreadable snippet.
constexpr vorn_size_t max_snippet_size = 64 * 1024;
// Bounds the names kept from one directory listing.
constexpr vorn_size_t max_snippet_files = 4096;

constexpr char default_blsdir[] = "/loader/entries/";
constexpr char fallback_blsdir[] = "/boot/loader/entries/";
constexpr char uki_dir[] = "/EFI/Linux";
// The key of the file a snippet with a boot counter came from. It holds a
// blank, which a snippet's key never does, so no snippet can set it.
constexpr char counted_key[] = "bls counted";

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_name_char(char c) { return vorn_isalpha(c) || vorn_isdigit(c) || c == '_'; }
bool ends_with(const char *s, vorn_size_t len, const char *tail) {
  vorn_size_t tl = vorn_strlen(tail);
  return len >= tl && vorn_memcmp(s + len - tl, tail, tl) == 0;
}

// ---- Growing text buffer ----

// Text assembled piece by piece; a failed allocation makes it fail for good
// (ok() false, the error set once), so callers check once at the end.
class text_buf {
 public:
  text_buf() = default;
  text_buf(const text_buf &) = delete;
  text_buf &operator=(const text_buf &) = delete;
  ~text_buf() { vorn_free(buf_); }

  void add(const char *s, vorn_size_t n) {
    if (failed_ || !reserve(n))
      return;
    if (n)
      vorn_memmove(buf_ + len_, s, n);
    len_ += n;
    buf_[len_] = '\0';
  }
  void add(const char *s) { add(s, vorn_strlen(s)); }
  void add(char c) { add(&c, 1); }
  // The text single-quoted for the script: each quote inside as '\''.
  void add_quoted(const char *s, vorn_size_t n) {
    add('\'');
    for (vorn_size_t i = 0; i < n; i++) {
      if (s[i] == '\'')
        add("'\\''");
      else
        add(s[i]);
    }
    add('\'');
  }
  void add_quoted(const char *s) { add_quoted(s, vorn_strlen(s)); }

  // Makes the text fail, after a piece of it could not be made.
  void poison() { failed_ = true; }
  bool ok() const { return !failed_; }
  vorn_size_t size() const { return len_; }
  const char *str() const { return buf_ ? buf_ : ""; }
  // The text (heap, owned by the caller), or null when it failed.
  char *release() {
    if (failed_)
      return nullptr;
    if (!buf_ && !reserve(0))
      return nullptr;
    char *p = buf_;
    buf_ = nullptr;
    len_ = cap_ = 0;
    return p;
  }

 private:
  bool reserve(vorn_size_t n) {
    vorn_size_t need;
    if (!vorn::add_ok(len_, n, &need) || !vorn::add_ok(need, (vorn_size_t)1, &need))
      return fail();
    if (need <= cap_)
      return true;
    vorn_size_t ncap = cap_ ? cap_ : 64;
    while (ncap < need)
      if (!vorn::mul_ok(ncap, (vorn_size_t)2, &ncap))
        return fail();
    char *nbuf = (char *)vorn_realloc(buf_, ncap);
    if (!nbuf)
      return fail();
    buf_ = nbuf;
    cap_ = ncap;
    return true;
  }
  bool fail() {
    if (!failed_)
      vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    failed_ = true;
    return false;
  }

  char *buf_ = nullptr;
  vorn_size_t len_ = 0, cap_ = 0;
  bool failed_ = false;
};

// ---- Version comparison ----

struct strview {
  const char *p;
  vorn_size_t n;
};

bool ver_char(char c) { return vorn_isalpha(c) || vorn_isdigit(c) || c == '~' || c == '+'; }

// Newer versions are greater: numbers compare as numbers, "~" sorts before
// everything (1.0~rc1 < 1.0), "+" after the end of a version (1.0 < 1.0+git1).
int vercmp(strview a, strview b) {
  if (a.n == b.n && vorn_memcmp(a.p, b.p, a.n) == 0)
    return 0;
  vorn_size_t i = 0, j = 0;
  for (;;) {
    while (i < a.n && !ver_char(a.p[i]))
      i++;
    while (j < b.n && !ver_char(b.p[j]))
      j++;
    bool at_a = i < a.n, at_b = j < b.n;
    if ((at_a && a.p[i] == '~') || (at_b && b.p[j] == '~')) {
      if (!at_a || a.p[i] != '~')
        return 1;
      if (!at_b || b.p[j] != '~')
        return -1;
      i++, j++;
      continue;
    }
    if ((at_a && a.p[i] == '+') || (at_b && b.p[j] == '+')) {
      if (!at_a)
        return -1;
      if (!at_b)
        return 1;
      if (a.p[i] != '+')
        return 1;
      if (b.p[j] != '+')
        return -1;
      i++, j++;
      continue;
    }
    if (!at_a || !at_b)
      break;
    bool digits = vorn_isdigit(a.p[i]);
    auto in_run = [digits](char c) { return digits ? vorn_isdigit(c) : vorn_isalpha(c); };
    vorn_size_t ai = i, bj = j;
    while (i < a.n && in_run(a.p[i]))
      i++;
    while (j < b.n && in_run(b.p[j]))
      j++;
    if (bj == j)
      return digits ? 1 : -1;
    vorn_size_t alen = i - ai, blen = j - bj;
    const char *ar = a.p + ai, *br = b.p + bj;
    if (digits) {
      while (alen && *ar == '0')
        ar++, alen--;
      while (blen && *br == '0')
        br++, blen--;
      if (alen != blen)
        return alen > blen ? 1 : -1;
      int c = vorn_memcmp(ar, br, alen);
      if (c)
        return c > 0 ? 1 : -1;
    } else {
      int c = vorn_memcmp(ar, br, alen < blen ? alen : blen);
      if (c)
        return c > 0 ? 1 : -1;
      if (alen != blen)
        return alen > blen ? 1 : -1;
    }
  }
  if (i >= a.n && j >= b.n)
    return 0;
  return i < a.n ? 1 : -1;
}

// Splits an id into name, version and release at its last two "-".
void split_id(const char *id, strview *name, strview *version, strview *release) {
  vorn_size_t n = vorn_strlen(id);
  const char *last = nullptr;
  for (vorn_size_t i = n; i-- > 0;)
    if (id[i] == '-') {
      last = id + i;
      break;
    }
  *name = {id, n};
  *version = {"", 0};
  *release = {"", 0};
  if (!last)
    return;
  const char *prev = nullptr;
  for (const char *p = last; p-- > id;)
    if (*p == '-') {
      prev = p;
      break;
    }
  if (!prev) {
    *name = {id, (vorn_size_t)(last - id)};
    *version = {last + 1, (vorn_size_t)(id + n - last - 1)};
    return;
  }
  *name = {id, (vorn_size_t)(prev - id)};
  *version = {prev + 1, (vorn_size_t)(last - prev - 1)};
  *release = {last + 1, (vorn_size_t)(id + n - last - 1)};
}

int idcmp(const char *a, const char *b) {
  strview an, av, ar, bn, bv, br;
  split_id(a, &an, &av, &ar);
  split_id(b, &bn, &bv, &br);
  int c = vercmp(an, bn);
  if (!c)
    c = vercmp(av, bv);
  if (!c)
    c = vercmp(ar, br);
  return c;
}

// ---- Snippets ----

const char *get_val(const vorn_bls_entry *e, const char *key, int *index) {
  for (int i = index ? *index + 1 : 0; i < e->nkeyvals; i++)
    if (vorn_strcmp(e->keyvals[i].key, key) == 0) {
      if (index)
        *index = i;
      return e->keyvals[i].val;
    }
  return nullptr;
}

void free_entry(vorn_bls_entry *e) {
  if (!e)
    return;
  for (int i = 0; i < e->nkeyvals; i++) {
    vorn_free(e->keyvals[i].key);
    vorn_free(e->keyvals[i].val);
  }
  vorn_free(e->keyvals);
  vorn_free(e->id);
  vorn_free(e);
}
using unique_entry = vorn::scoped<vorn_bls_entry, free_entry>;

bool add_keyval(vorn_bls_entry *e, int *cap, const char *key, vorn_size_t klen, const char *val,
                vorn_size_t vlen) {
  if (e->nkeyvals == *cap) {
    int ncap = *cap ? *cap * 2 : 8;
    vorn_size_t bytes;
    if (!vorn::mul_ok((vorn_size_t)ncap, sizeof(vorn_bls_keyval), &bytes))
      return false;
    auto *n = (vorn_bls_keyval *)vorn_realloc(e->keyvals, bytes);
    if (!n)
      return false;
    e->keyvals = n;
    *cap = ncap;
  }
  char *k = vorn_strndup(key, klen);
  char *v = k ? vorn_strndup(val, vlen) : nullptr;
  if (!v) {
    vorn_free(k);
    return false;
  }
  e->keyvals[e->nkeyvals++] = {k, v};
  vorn_dprintf("blsentries", "keyval: \"%s\" \"%s\"\n", k, v);
  return true;
}

// Reads KEY VALUE lines: leading blanks dropped, "#" lines skipped; a line
// without a separator or without a value ends the snippet. A carriage return
// is dropped and a NUL ends its line's text, as the line reader of
// configuration files does.
vorn_bls_entry *parse(const char *text, vorn_size_t size, const char *filename) {
  if (size > max_snippet_size)
    return nullptr;
  unique_entry e((vorn_bls_entry *)vorn_zalloc(sizeof(vorn_bls_entry)));
  if (!e)
    return nullptr;
  const char *base = vorn_strrchr(filename, '/');
  base = base ? base + 1 : filename;
  vorn_size_t blen = vorn_strlen(base);
  if (ends_with(base, blen, ".conf"))
    blen -= 5;
  // A boot counter is not part of the id, which stays the same as it counts.
  vorn_size_t stem;
  uint32_t left, done;
  int has_done;
  bool counted = vorn_bls_count_parse(base, blen, &stem, &left, &done, &has_done);
  e->id = vorn_strndup(base, counted ? stem : blen);
  if (!e->id)
    return nullptr;

  int cap = 0;
  if (counted && !add_keyval(e.get(), &cap, counted_key, sizeof(counted_key) - 1, filename,
                             vorn_strlen(filename))) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("couldn't find space for BLS entry"));
    return nullptr;
  }

  text_buf line;
  vorn_size_t pos = 0;
  while (pos < size) {
    // One line, its carriage returns dropped, cut at a NUL.
    vorn_size_t end = pos;
    while (end < size && text[end] != '\n')
      end++;
    text_buf l;
    bool nul = false;
    for (vorn_size_t k = pos; k < end && !nul; k++) {
      if (text[k] == '\0')
        nul = true;
      else if (text[k] != '\r')
        l.add(text[k]);
    }
    pos = end < size ? end + 1 : end;
    if (!l.ok())
      return nullptr;
    const char *s = l.str();
    vorn_size_t n = l.size();
    vorn_size_t i = 0;
    while (i < n && is_blank(s[i]))
      i++;
    if (i < n && s[i] == '#')
      continue;
    vorn_size_t key = i;
    while (i < n && !is_blank(s[i]))
      i++;
    if (i == n)
      break;
    vorn_size_t klen = i - key;
    while (i < n && is_blank(s[i]))
      i++;
    if (i == n)
      break;
    if (!add_keyval(e.get(), &cap, s + key, klen, s + i, n - i)) {
      vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("couldn't find space for BLS entry"));
      return nullptr;
    }
  }
  return e.release();
}

// Variable references in a value: "$NAME" becomes the variable's value and
// one space (nothing when unset); a space ending the name is taken with it.
// Trailing blanks are dropped. Null when nothing is left (or memory runs out).
char *expand(const char *value) {
  if (!value)
    return nullptr;
  text_buf out;
  for (const char *p = value; *p;) {
    if (*p != '$') {
      out.add(*p++);
      continue;
    }
    const char *name = ++p;
    while (is_name_char(*p))
      p++;
    vorn::heap_ptr<char> n(vorn_strndup(name, (vorn_size_t)(p - name)));
    if (!n)
      return nullptr;
    const char *v = vorn_env_get(n.get());
    if (v) {
      out.add(v);
      out.add(' ');
    }
    if (*p == ' ')
      p++;
  }
  if (!out.ok())
    return nullptr;
  vorn_size_t len = out.size();
  const char *s = out.str();
  while (len && (is_blank(s[len - 1]) || s[len - 1] == '\n' || s[len - 1] == '\r'))
    len--;
  if (!len)
    return nullptr;
  return vorn_strndup(s, len);
}

// Kernel command-line words: split at blanks and line ends outside double
// quotes; the quotes that group a word are dropped, as the kernel reads its
// command line (dyndbg="file a.c +p" is one word). Each word is added quoted.
void add_option_words(text_buf &out, const char *opts) {
  const char *p = opts;
  for (;;) {
    while (*p && vorn_isspace(*p))
      p++;
    if (!*p)
      return;
    text_buf word;
    bool quoted = false;
    for (; *p && (quoted || !vorn_isspace(*p)); p++) {
      if (*p == '"')
        quoted = !quoted;
      else
        word.add(*p);
    }
    if (!word.ok()) {
      out.poison();
      return;
    }
    out.add(' ');
    out.add_quoted(word.str(), word.size());
  }
}

// A file argument of the entry script: "($root)" then the path, quoted.
void add_root_path(text_buf &out, const char *dir, vorn_size_t dirlen, const char *path) {
  out.add(" \"($root)\"");
  text_buf full;
  full.add(dir, dirlen);
  full.add(path);
  if (!full.ok()) {
    out.poison();
    return;
  }
  out.add_quoted(full.str(), full.size());
}

// Length of the directory part of path, its final "/" included.
vorn_size_t dir_len(const char *path) {
  const char *slash = vorn_strrchr(path, '/');
  return slash ? (vorn_size_t)(slash - path + 1) : 0;
}

char *entry_script(const vorn_bls_entry *e) {
  // A unified kernel image carries its own command line (and ignores one
  // given under secure boot): it is started with no arguments.
  if (const char *image = vorn_bls_uki_path(e)) {
    text_buf out;
    out.add("chainloader ");
    out.add_quoted(image);
    out.add('\n');
    return out.release();
  }
  const char *kernel = get_val(e, "linux", nullptr);
  if (!kernel)
    return nullptr;

  // Options: every "options" line (kernel-install may write several), else
  // the default options.
  text_buf raw;
  int idx = -1;
  bool first = true;
  for (const char *v; (v = get_val(e, "options", &idx));) {
    if (!first)
      raw.add(' ');
    raw.add(v);
    first = false;
  }
  if (!raw.ok())
    return nullptr;
  vorn::heap_ptr<char> options(first ? nullptr : expand(raw.str()));
  if (!options)
    options.reset(expand(vorn_env_get("default_kernelopts")));

  text_buf out;
  const char *save = vorn_env_get("save_default");
  if (save && vorn_strcmp(save, "true") == 0)
    out.add("savedefault\n");
  out.add("load_video\nset gfxpayload=keep\ninsmod gzfilter\n");
  // A counted snippet uses up one try as its kernel is loaded.
  if (const char *file = get_val(e, counted_key, nullptr)) {
    out.add("bls_count_down ");
    out.add_quoted(file);
    out.add('\n');
  }
  out.add("linux");
  add_root_path(out, "", 0, kernel);
  if (options)
    add_option_words(out, options.get());
  out.add('\n');

  // Initial ramdisks: the early ones (a variable of names) in the directory
  // of the first initrd, or of the kernel, then the snippet's in order.
  const char *first_initrd = get_val(e, "initrd", nullptr);
  vorn::heap_ptr<char> early(expand(vorn_env_get("early_initrd")));
  if (early || first_initrd) {
    out.add("initrd");
    if (early) {
      const char *dirof = first_initrd ? first_initrd : kernel;
      vorn_size_t dl = dir_len(dirof);
      for (const char *p = early.get(); *p;) {
        while (*p && vorn_isspace(*p))
          p++;
        const char *w = p;
        while (*p && !vorn_isspace(*p))
          p++;
        if (p == w)
          break;
        vorn::heap_ptr<char> name(vorn_strndup(w, (vorn_size_t)(p - w)));
        if (!name)
          return nullptr;
        add_root_path(out, dirof, dl, name.get());
      }
    }
    idx = -1;
    for (const char *v; (v = get_val(e, "initrd", &idx));)
      add_root_path(out, "", 0, v);
    out.add('\n');
  }

  // Device tree: the snippet's, else the variable's beside the kernel.
  vorn::heap_ptr<char> dt;
  bool dt_from_var = false;
  if (const char *v = get_val(e, "devicetree", nullptr)) {
    dt.reset(expand(v));
  } else {
    dt.reset(expand(vorn_env_get("devicetree")));
    dt_from_var = dt.get() != nullptr;
  }
  if (dt) {
    out.add("devicetree");
    add_root_path(out, kernel, dt_from_var ? dir_len(kernel) : 0, dt.get());
    out.add('\n');
    vorn_dprintf("blsentries2", "devicetree %s for id:\"%s\"\n", dt.get(), e->id);
  }
  return out.release();
}

// ---- The ordered list ----

vorn_bls_entry *entries;

// Whether the snippet has a boot counter with no tries left.
bool no_tries_left(const vorn_bls_entry *e) {
  const char *file = get_val(e, counted_key, nullptr);
  if (!file)
    return false;
  const char *base = vorn_strrchr(file, '/');
  base = base ? base + 1 : file;
  vorn_size_t len = vorn_strlen(base), stem;
  uint32_t left = 1, done;
  int has_done;
  if (ends_with(base, len, ".conf"))
    len -= 5;
  return vorn_bls_count_parse(base, len, &stem, &left, &done, &has_done) && left == 0;
}

// Where an entry goes in the list: snippets, then images, then the snippets
// with no tries left, so that a kernel that never came up falls back to the
// last one that did.
int entry_rank(const vorn_bls_entry *e) {
  if (vorn_bls_uki_path(e))
    return 1;
  return no_tries_left(e) ? 2 : 0;
}

// The list's order, newest first (greater is earlier): snippets by id, then
// images by version and then by id, then the snippets with no tries left by
// id.
int entry_order(const vorn_bls_entry *a, const vorn_bls_entry *b) {
  int ra = entry_rank(a), rb = entry_rank(b);
  if (ra != rb)
    return ra > rb ? -1 : 1;
  bool ia = ra == 1;
  if (!ia)
    return idcmp(a->id, b->id);
  const char *va = get_val(a, "version", nullptr), *vb = get_val(b, "version", nullptr);
  int c = vorn_bls_vercmp(va ? va : "", vb ? vb : "");
  return c ? c : idcmp(a->id, b->id);
}

// Inserts an entry in the list's order; an equal one already there is kept
// and the new one dropped. Returns the snippet that is in the list.
vorn_bls_entry *insert(vorn_bls_entry *e) {
  vorn_bls_entry **link = &entries;
  for (; *link; link = &(*link)->next) {
    int c = entry_order(e, *link);
    if (c == 0) {
      vorn_bls_entry *kept = *link;
      free_entry(e);
      return kept;
    }
    if (c > 0)
      break;
  }
  e->next = *link;
  e->prev = link;
  if (*link)
    (*link)->prev = &e->next;
  *link = e;
  return e;
}

// Snippets read by one call, so that a location argument selects them.
struct read_set {
  vorn_bls_entry **items = nullptr;
  vorn_size_t count = 0, cap = 0;
  ~read_set() { vorn_free(items); }
  void add(vorn_bls_entry *e) {
    if (count == cap) {
      vorn_size_t ncap = cap ? cap * 2 : 16;
      auto *n = (vorn_bls_entry **)vorn_realloc(items, ncap * sizeof(*items));
      if (!n)
        return;  // only a location argument misses it
      items = n;
      cap = ncap;
    }
    items[count++] = e;
  }
  bool has(const vorn_bls_entry *e) const {
    for (vorn_size_t i = 0; i < count; i++)
      if (items[i] == e)
        return true;
    return false;
  }
};

// Reads one snippet file into the list.
void read_file(const char *path, read_set *got) {
  vorn_dprintf("blsentries", "reading %s\n", path);
  vorn::unique_file f(vorn_file_open(path, VORN_FILE_TYPE_CONFIG));
  if (!f)
    return;
  vorn_off_t size = vorn_file_size(f.get());
  if ((uint64_t)size > max_snippet_size) {
    vorn_dprintf("blsentries", "skipping %s: larger than %u bytes\n", path,
                 (unsigned)max_snippet_size);
    return;
  }
  vorn::heap_ptr<char> buf((char *)vorn_malloc((vorn_size_t)size + 1));
  if (!buf)
    return;
  vorn_ssize_t n = vorn_file_read(f.get(), buf.get(), (vorn_size_t)size);
  if (n != (vorn_ssize_t)size)
    return;
  vorn_bls_entry *e = parse(buf.get(), (vorn_size_t)size, path);
  if (!e)
    return;
  got->add(insert(e));
}

struct dir_names {
  const char *suffix;  // of the names taken
  char **names = nullptr;
  vorn_size_t count = 0, cap = 0;
  ~dir_names() {
    for (vorn_size_t i = 0; i < count; i++)
      vorn_free(names[i]);
    vorn_free(names);
  }
};

int collect_name(const char *filename, const struct vorn_dirhook_info *info, void *data) {
  auto *d = (dir_names *)data;
  vorn_size_t len = vorn_strlen(filename);
  vorn_size_t sl = vorn_strlen(d->suffix);
  if (info->dir || filename[0] == '.' || len <= sl || !ends_with(filename, len, d->suffix))
    return 0;
  if (d->count == max_snippet_files) {
    vorn_dprintf("blsentries", "more than %u snippets, the rest ignored\n",
                 (unsigned)max_snippet_files);
    return 1;
  }
  if (d->count == d->cap) {
    vorn_size_t ncap = d->cap ? d->cap * 2 : 16;
    auto *n = (char **)vorn_realloc(d->names, ncap * sizeof(char *));
    if (!n)
      return 1;
    d->names = n;
    d->cap = ncap;
  }
  char *copy = vorn_strdup(filename);
  if (!copy)
    return 1;
  d->names[d->count++] = copy;
  return 0;
}

// Lists dir on the device and reads its snippets; false when the listing failed.
bool read_dir(vorn_device_t dev, vorn_fs_t fs, const char *devname, const char *dir,
              read_set *got) {
  dir_names names{".conf"};
  vorn_errno = VORN_ERR_NONE;
  if (fs->fs_dir(dev, *dir ? dir : "/", collect_name, &names) != VORN_ERR_NONE)
    return false;
  vorn_size_t dl = vorn_strlen(dir);
  while (dl && dir[dl - 1] == '/')
    dl--;
  for (vorn_size_t i = 0; i < names.count; i++) {
    text_buf path;
    path.add('(');
    path.add(devname);
    path.add(')');
    path.add(dir, dl);
    path.add('/');
    path.add(names.names[i]);
    if (!path.ok())
      return true;
    read_file(path.str(), got);
    vorn_errno = VORN_ERR_NONE;  // a snippet that cannot be read is skipped
  }
  return true;
}

// Reads one image into the list.
void read_uki(const char *path, read_set *got) {
  vorn_dprintf("blsentries", "reading image %s\n", path);
  vorn_bls_entry *e = vorn_bls_uki_read(path);
  vorn_errno = VORN_ERR_NONE;  // an image that cannot be read is skipped
  if (e)
    got->add(insert(e));
}

// Reads the images of the device's "/EFI/Linux/"; a device without that
// folder has none.
void read_uki_dir(const char *devname, read_set *got) {
  vorn::unique_device dev(vorn_device_open(devname));
  if (!dev)
    return;
  vorn_fs_t fs = vorn_fs_probe(dev.get());
  if (!fs)
    return;
  dir_names names{".efi"};
  if (fs->fs_dir(dev.get(), uki_dir, collect_name, &names) != VORN_ERR_NONE)
    return;
  for (vorn_size_t i = 0; i < names.count; i++) {
    text_buf path;
    path.add('(');
    path.add(devname);
    path.add(')');
    path.add(uki_dir);
    path.add('/');
    path.add(names.names[i]);
    if (!path.ok())
      return;
    read_uki(path.str(), got);
  }
}

// The device of "prefix" (where the loader was started from, the ESP), heap
// text, or null without one.
char *prefix_device() {
  const char *prefix = vorn_env_get("prefix");
  if (!prefix || prefix[0] != '(')
    return nullptr;
  const char *close = vorn_strchr(prefix, ')');
  return close ? vorn_strndup(prefix + 1, (vorn_size_t)(close - prefix - 1)) : nullptr;
}

// Reads the snippets of the device and directory (location given or not).
void read_location(const char *devname, const char *dir, bool given, read_set *got) {
  vorn::unique_device dev(vorn_device_open(devname));
  if (!dev)
    return;
  vorn_fs_t fs = vorn_fs_probe(dev.get());
  if (!fs)
    return;
  if (!read_dir(dev.get(), fs, devname, dir, got) && !given) {
    // A system without the snippet folder is no error; systems that keep
    // the snippets below /boot are tried once more.
    (void)read_dir(dev.get(), fs, devname, fallback_blsdir, got);
  }
}

// ---- Creating the entries ----

enum class select_kind { all, is_default, non_default, location, id };

// Whether the snippet at pos is the one "default" names; *err is set when
// "default" is a number out of range.
bool is_default_entry(const vorn_bls_entry *e, const char *title, int pos, const char *def) {
  if (!def)
    return false;
  if (vorn_strcmp(def, e->id) == 0 || (title && vorn_strcmp(def, title) == 0))
    return true;
  const char *p = def;
  while (vorn_isspace(*p))
    p++;
  bool neg = *p == '-';
  if (neg)
    p++;
  if (!vorn_isdigit(*p))
    return false;
  auto r = vorn::capture_error([&]() { return vorn_strtoull(p, &p, 0); });
  if (!r.ok() || *p)
    return false;
  unsigned long long v = r.value();
  return !neg && v == (unsigned long long)pos;
}

// Checks a numeric "default" once: an out-of-range number is an error.
vorn_err_t check_default_number(const char *def) {
  if (!def)
    return VORN_ERR_NONE;
  const char *p = def;
  while (vorn_isspace(*p))
    p++;
  if (*p == '-')
    p++;
  if (!vorn_isdigit(*p))
    return VORN_ERR_NONE;
  auto r = vorn::capture_error([&]() { return vorn_strtoull(p, nullptr, 0); });
  if ((!r.ok() && r.error() == VORN_ERR_OUT_OF_RANGE) ||
      (r.ok() && r.value() > (unsigned long long)__LONG_MAX__))
    return vorn_error(VORN_ERR_OUT_OF_RANGE, N_("overflow is detected"));
  return VORN_ERR_NONE;
}

// Adds the menu entry of one snippet; the snippet is shown afterwards
// whatever happened.
void create_entry(vorn_bls_entry *e, int pos) {
  e->shown = 1;
  const char *kernel = get_val(e, "linux", nullptr);
  if (!kernel && !vorn_bls_uki_path(e)) {
    vorn_dprintf("blsentries", "Skipping file %s with no 'linux' key.\n", e->id);
    return;
  }
  vorn::heap_ptr<char> script(entry_script(e));
  if (!script) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    vorn_print_error();
    return;
  }
  const char *title = get_val(e, "title", nullptr);
  if (!title)
    title = kernel;

  vorn_size_t nargs = 1, nclasses = 0;
  for (int i = 0; i < e->nkeyvals; i++) {
    if (vorn_strcmp(e->keyvals[i].key, "vorn_arg") == 0)
      nargs++;
    else if (vorn_strcmp(e->keyvals[i].key, "vorn_class") == 0)
      nclasses++;
  }
  vorn::heap_ptr<const char *> args(vorn::zalloc_array<const char *>(nargs + 1));
  vorn::heap_ptr<char *> classes(vorn::zalloc_array<char *>(nclasses + 1));
  if (!args || !classes) {
    vorn_print_error();
    return;
  }
  args[0] = title;
  vorn_size_t na = 1, nc = 0;
  for (int i = 0; i < e->nkeyvals; i++) {
    if (vorn_strcmp(e->keyvals[i].key, "vorn_arg") == 0)
      args[na++] = e->keyvals[i].val;
    else if (vorn_strcmp(e->keyvals[i].key, "vorn_class") == 0)
      classes[nc++] = e->keyvals[i].val;
  }

  // A snippet that names users keeps the entry restricted even when the
  // list expands to nothing: then only superusers may run it.
  const char *users_val = get_val(e, "vorn_users", nullptr);
  vorn::heap_ptr<char> users(expand(users_val));
  const char *users_arg = users ? users.get() : (users_val ? "" : nullptr);

  int index = -1;
  vorn_err_t err = vorn_normal_add_menu_entry(
      (int)nargs, args.get(), nclasses ? classes.get() : nullptr, e->id, users_arg,
      get_val(e, "vorn_hotkey", nullptr), nullptr, script.get(), 0, &index, e);
  if (err != VORN_ERR_NONE) {
    // Only a lack of memory uses the snippet up; without a menu to take it
    // (blsentries typed outside one) a later call may still show it.
    if (err != VORN_ERR_OUT_OF_MEMORY)
      e->shown = 0;
    vorn_print_error();
    return;
  }
  vorn_dprintf("blsentries", "added entry %d (list position %d): id \"%s\" title \"%s\"\n", index,
               pos, e->id, title);
}

vorn_err_t cmd_blsentries(vorn_optcmd_context_t, int argc, char **argv) {
  if (argc > 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("one argument expected"));
  const char *arg = argc ? argv[0] : nullptr;
  select_kind kind = select_kind::all;
  if (!arg)
    kind = select_kind::all;
  else if (vorn_strcmp(arg, "default") == 0)
    kind = select_kind::is_default;
  else if (vorn_strcmp(arg, "non-default") == 0)
    kind = select_kind::non_default;
  else if (arg[0] == '(')
    kind = select_kind::location;
  else
    kind = select_kind::id;

  read_set got;
  if (kind == select_kind::location) {
    vorn_size_t len = vorn_strlen(arg);
    if (ends_with(arg, len, ".conf")) {
      read_file(arg, &got);
      vorn_errno = VORN_ERR_NONE;  // a file that cannot be opened adds nothing
    } else if (ends_with(arg, len, ".efi")) {
      read_uki(arg, &got);
    } else {
      const char *close = vorn_strchr(arg, ')');
      if (!close)
        return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("Filepath isn't correct"));
      vorn::heap_ptr<char> dev(vorn_strndup(arg + 1, (vorn_size_t)(close - arg - 1)));
      if (!dev)
        return vorn_errno;
      read_location(dev.get(), close + 1, true, &got);
    }
  } else {
    const char *root = vorn_env_get("root");
    if (!root)
      return vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("variable `%s' isn't set"), "root");
    const char *dir = vorn_env_get("blsdir");
    read_location(root, dir ? dir : default_blsdir, false, &got);
    // Images on root (the ESP or the XBOOTLDR partition) and on the ESP the
    // loader came from.
    read_uki_dir(root, &got);
    vorn::heap_ptr<char> esp(prefix_device());
    if (esp && vorn_strcmp(esp.get(), root) != 0)
      read_uki_dir(esp.get(), &got);
  }
  // Snippets that cannot be read are skipped; the next command must not see
  // their errors.
  vorn_errno = VORN_ERR_NONE;

  const char *def = vorn_env_get("default");
  if (kind == select_kind::is_default || kind == select_kind::non_default)
    VORN_TRY(check_default_number(def));

  int pos = 0;
  for (vorn_bls_entry *e = entries; e; e = e->next, pos++) {
    if (e->shown)
      continue;
    bool take = true;
    switch (kind) {
      case select_kind::all:
        break;
      case select_kind::is_default:
      case select_kind::non_default: {
        bool d = is_default_entry(e, get_val(e, "title", nullptr), pos, def);
        take = kind == select_kind::is_default ? d : !d;
        break;
      }
      case select_kind::location:
        take = got.has(e);
        break;
      case select_kind::id:
        take = vorn_strcmp(e->id, arg) == 0;
        break;
    }
    if (take)
      create_entry(e, pos);
  }
  vorn_errno = VORN_ERR_NONE;  // failures were shown per snippet
  return VORN_ERR_NONE;
}

// ---- Helpers the generated entries call ----

// Configurations written for other boot loaders often define load_video and
// savedefault as functions of their own. Commands are found before
// functions, so these commands run such a function when there is one: what
// the configuration defined is what it meant.
// A function that calls its own name reaches the command again: then the
// command does its own work (busy marks that), so the two never recurse.
bool call_function_instead(vorn_command_t cmd, int argc, char **argv, bool *busy,
                           vorn_err_t *err) {
  if (*busy)
    return false;
  for (struct vorn_script_function *f = vorn_script_function_list; f; f = f->next)
    if (vorn_strcmp(f->name, cmd->name) == 0) {
      *busy = true;
      *err = vorn_script_function_call(f, argc, argv);
      *busy = false;
      return true;
    }
  return false;
}
bool in_load_video, in_savedefault;

// Video modes for the kernel: there is no video driver to load yet, so this
// succeeds doing nothing; entries call it so that they keep working as video
// support comes.
vorn_err_t cmd_load_video(vorn_command_t cmd, int argc, char **argv) {
  vorn_err_t err;
  if (call_function_instead(cmd, argc, argv, &in_load_video, &err))
    return err;
  return VORN_ERR_NONE;
}

// Remembers the entry being booted as the next boot's default: with
// "save_default" true, "saved_entry" becomes "chosen" and is written to the
// environment block file by save_env.
vorn_err_t cmd_savedefault(vorn_command_t cmd, int argc, char **argv) {
  vorn_err_t err;
  if (call_function_instead(cmd, argc, argv, &in_savedefault, &err))
    return err;
  const char *save = vorn_env_get("save_default");
  if (!save || vorn_strcmp(save, "true") != 0)
    return VORN_ERR_NONE;
  const char *chosen = vorn_env_get("chosen");
  if (!chosen)
    return VORN_ERR_NONE;
  VORN_TRY(vorn_env_set("saved_entry", chosen));
  return vorn_script_execute_sourcecode("save_env saved_entry");
}

vorn_optcmd_t cmd_bls, cmd_bls_import;
vorn_command_t cmd_video, cmd_savedef;

}  // namespace

int vorn_bls_vercmp(const char *a, const char *b) {
  return vercmp({a, vorn_strlen(a)}, {b, vorn_strlen(b)});
}

int vorn_bls_idcmp(const char *a, const char *b) { return idcmp(a, b); }

struct vorn_bls_entry *vorn_bls_parse(const char *text, vorn_size_t size, const char *filename) {
  return parse(text, size, filename);
}

void vorn_bls_entry_free(struct vorn_bls_entry *entry) { free_entry(entry); }

char *vorn_bls_entry_script(const struct vorn_bls_entry *entry) { return entry_script(entry); }

int vorn_bls_entry_cmp(const struct vorn_bls_entry *a, const struct vorn_bls_entry *b) {
  return entry_order(a, b);
}

namespace {
const struct vorn_arg_option no_options[] = {{nullptr, 0, 0, nullptr, nullptr, 0}};
}

VORN_MOD_INIT(blsentries) {
  cmd_bls = vorn_register_optcmd("blsentries", cmd_blsentries, 0, "",
                                 N_("Import Boot Loader Specification snippets."), no_options);
  cmd_bls_import = vorn_register_optcmd("bls_import", cmd_blsentries, 0, "",
                                        N_("Import Boot Loader Specification snippets."),
                                        no_options);
  cmd_video = vorn_register_command("load_video", cmd_load_video, nullptr,
                                    N_("Load the video drivers there are (none yet)."));
  cmd_savedef = vorn_register_command("savedefault", cmd_savedefault, nullptr,
                                      N_("Save the chosen entry as the next default."));
  vorn_bls_count_init();
}

VORN_MOD_FINI(blsentries) {
  vorn_unregister_optcmd(cmd_bls);
  vorn_unregister_optcmd(cmd_bls_import);
  vorn_unregister_command(cmd_video);
  vorn_unregister_command(cmd_savedef);
  vorn_bls_count_fini();
  // Snippets that a menu still points at stay allocated: freeing that menu
  // clears their shown flag.
  vorn_bls_entry *next;
  for (vorn_bls_entry *e = entries; e; e = next) {
    next = e->next;
    if (!e->shown)
      free_entry(e);
  }
  entries = nullptr;
}
