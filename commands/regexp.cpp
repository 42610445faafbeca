// SPDX-License-Identifier: GPL-3.0-or-later
// regexp: matches a string against a POSIX extended regular expression and
// stores sub-matches in variables. The module also expands file-name
// wildcards in script words: "*" and "?" in a path component match the
// entries of its directory, and in the first component the device names.

#include <regex.h>

#include <vorn/mod/optcmd.h>
#include <vorn/cxx/cpp.h>
#include <vorn/device.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/mod/script.h>
#include <vorn/cxx/storage.h>

namespace {

const struct vorn_arg_option options[] = {
    {"set", 's', VORN_ARG_OPTION_REPEATABLE, N_("Store matched component NUMBER in VARNAME."),
     N_("[NUMBER:]VARNAME"), ARG_TYPE_STRING},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

enum { OPT_SET };

// Raises VORN_ERR_TEST_FAILURE with the library's text for code.
vorn_err_t regex_failure(int code, const regex_t *re) {
  char buf[128];
  (void)regerror(code, re, buf, sizeof(buf));
  return vorn_error(VORN_ERR_TEST_FAILURE, N_("%s"), buf);
}

// A compiled expression, freed with its scope.
class compiled_regex {
 public:
  compiled_regex() = default;
  compiled_regex(const compiled_regex &) = delete;
  compiled_regex &operator=(const compiled_regex &) = delete;
  ~compiled_regex() {
    if (ok_)
      regfree(&re_);
  }
  // The library's code: 0 when compiled.
  int compile(const char *pattern, int flags) {
    int r = regcomp(&re_, pattern, flags);
    ok_ = r == 0;
    return r;
  }
  regex_t *get() { return &re_; }

 private:
  regex_t re_;
  bool ok_ = false;
};

// Stores one --set value: "N:VAR" takes sub-match N, "VAR" sub-match 1; a
// sub-match that does not exist or took no part in the match unsets VAR.
vorn_err_t store_match(const char *spec, const char *str, const regmatch_t *m, vorn_size_t n) {
  const char *var = spec;
  vorn_size_t index = 1;
  const char *colon = vorn_strchr(spec, ':');
  if (colon) {
    if (colon == spec)
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("invalid variable name format %s"), spec);
    index = 0;
    for (const char *p = spec; p < colon; p++) {
      if (*p < '0' || *p > '9')
        return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("invalid variable name format %s"), spec);
      // A number past every sub-match stays past them without overflowing.
      if (index <= n)
        index = index * 10 + (vorn_size_t)(*p - '0');
    }
    var = colon + 1;
  }
  if (index >= n || m[index].rm_so < 0 || m[index].rm_eo < m[index].rm_so) {
    vorn_env_unset(var);
    return VORN_ERR_NONE;
  }
  vorn::heap_ptr<char> value(
      vorn_strndup(str + m[index].rm_so, (vorn_size_t)(m[index].rm_eo - m[index].rm_so)));
  if (!value)
    return vorn_errno != VORN_ERR_NONE ? vorn_errno
                                       : vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
  return vorn_env_set(var, value.get());
}

vorn_err_t cmd_regexp(vorn_optcmd_context_t ctxt, int argc, char **argv) {
  if (argc != 2)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("two arguments expected"));

  compiled_regex re;
  int r = re.compile(argv[0], REG_EXTENDED);
  if (r != 0) {
    // A pattern that does not compile is the writer's mistake, not a string
    // that failed to match: the library's text is shown, and the status stays
    // that of a failed test.
    (void)regex_failure(r, re.get());
    vorn_print_error();
    return regex_failure(r, re.get());
  }

  // Room for every sub-expression and the whole match.
  vorn_size_t n;
  if (!vorn::add_ok((vorn_size_t)re.get()->re_nsub, (vorn_size_t)1, &n))
    return vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
  vorn::heap_ptr<regmatch_t> matches(vorn::zalloc_array<regmatch_t>(n));
  if (!matches)
    return vorn_errno != VORN_ERR_NONE ? vorn_errno
                                       : vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
  r = regexec(re.get(), argv[1], n, matches.get(), 0);
  if (r != 0)
    return regex_failure(r, re.get());

  const struct vorn_arg_list &set = ctxt->state[OPT_SET];
  for (int i = 0; set.set && set.args[i]; i++)
    VORN_TRY(store_match(set.args[i], argv[1], matches.get(), n));
  return VORN_ERR_NONE;
}

// ---- Wildcard expansion ----

// A growing list of owned strings; the result of an expansion.
class string_list {
 public:
  string_list() = default;
  string_list(const string_list &) = delete;
  string_list &operator=(const string_list &) = delete;
  ~string_list() { clear(); }

  vorn_size_t size() const { return n_; }
  char *operator[](vorn_size_t i) const { return v_[i]; }
  // Takes s (freed on failure); false when out of memory or s is null.
  bool push(char *s) {
    if (!s)
      return false;
    if (n_ + 1 >= cap_) {
      vorn_size_t cap = cap_ ? cap_ * 2 : 8, bytes;
      if (!vorn::mul_ok(cap, (vorn_size_t)sizeof(char *), &bytes)) {
        vorn_free(s);
        return false;
      }
      char **v = (char **)vorn_realloc(v_, bytes);
      if (!v) {
        vorn_free(s);
        return false;
      }
      v_ = v;
      cap_ = cap;
    }
    v_[n_++] = s;
    v_[n_] = nullptr;
    return true;
  }
  void replace(vorn_size_t i, char *s) {
    vorn_free(v_[i]);
    v_[i] = s;
  }
  // Drops entry i, keeping the order of the rest.
  void remove(vorn_size_t i) {
    vorn_free(v_[i]);
    for (vorn_size_t j = i; j + 1 <= n_; j++)
      v_[j] = v_[j + 1];
    n_--;
  }
  void swap(string_list &o) {
    char **v = v_;
    vorn_size_t n = n_, cap = cap_;
    v_ = o.v_, n_ = o.n_, cap_ = o.cap_;
    o.v_ = v, o.n_ = n, o.cap_ = cap;
  }
  void clear() {
    for (vorn_size_t i = 0; i < n_; i++)
      vorn_free(v_[i]);
    vorn_free(v_);
    v_ = nullptr;
    n_ = cap_ = 0;
  }
  // The null-terminated array, now the caller's.
  char **release() {
    char **v = v_;
    v_ = nullptr;
    n_ = cap_ = 0;
    return v;
  }

 private:
  char **v_ = nullptr;
  vorn_size_t n_ = 0, cap_ = 0;
};

bool is_hex_escape(const char *s, const char *end) {
  return end - s >= 4 && s[0] == '\\' && s[1] == 'x' && vorn_isxdigit((unsigned char)s[2]) &&
         vorn_isxdigit((unsigned char)s[3]);
}

// Copy of [s, s + len) with its escapes resolved as the script executor
// resolves the words it does not expand: a backslash gives the byte after it
// (so "my\ file" from completion names "my file"); "\xHH" stays as written.
char *unescape(const char *s, vorn_size_t len) {
  char *out = (char *)vorn_malloc(len + 1);
  if (!out)
    return nullptr;
  char *o = out;
  const char *end = s + len;
  while (s < end) {
    if (is_hex_escape(s, end)) {
      for (int i = 0; i < 4; i++)
        *o++ = *s++;
      continue;
    }
    if (*s == '\\' && s + 1 < end) {
      *o++ = s[1];
      s += 2;
      continue;
    }
    *o++ = *s++;
  }
  *o = '\0';
  return out;
}

// The anchored expression for a path component with wildcards.
char *make_pattern(const char *s, vorn_size_t len) {
  // Each byte gives at most two; the anchors and the terminator three more.
  vorn_size_t size;
  if (!vorn::mul_ok(len, (vorn_size_t)2, &size) || !vorn::add_ok(size, (vorn_size_t)3, &size))
    return nullptr;
  char *out = (char *)vorn_malloc(size);
  if (!out)
    return nullptr;
  char *o = out;
  const char *end = s + len;
  *o++ = '^';
  while (s < end) {
    char c = *s++;
    if (c == '*') {
      *o++ = '.';
      *o++ = '*';
    } else if (c == '?') {
      *o++ = '.';
    } else if (c == '\\' && is_hex_escape(s - 1, end)) {
      // Stays four literal bytes, as in the unescaped text.
      *o++ = '\\';
      *o++ = '\\';
    } else if (c == '\\') {
      // An escaped character matches itself. Only the expression's own
      // special characters keep their backslash: before any other one (a
      // space, a letter) it would be undefined or mean a class.
      if (s == end) {
        *o++ = '\\';
        *o++ = '\\';
      } else {
        c = *s++;
        if (vorn_strchr("^$.[]|()*+?{}\\", c))
          *o++ = '\\';
        *o++ = c;
      }
    } else {
      if (vorn_strchr("()+.@[]{|}", c))
        *o++ = '\\';
      *o++ = c;
    }
  }
  *o++ = '$';
  *o = '\0';
  return out;
}

bool matches(regex_t *re, const char *s) { return regexec(re, s, 0, nullptr, 0) == 0; }

// Lists directory dir ("(device)/path/" or "/path/" on the root device),
// calling hook for each entry. Errors of the walk are the caller's to drop.
void list_dir(const char *dir, vorn_fs_dir_hook_t hook, void *data) {
  // A failed listing before this one must not count as this one's failure.
  vorn_errno = VORN_ERR_NONE;
  char *devname = vorn_file_get_device_name(dir);
  if (!devname && vorn_errno != VORN_ERR_NONE)
    return;
  const char *path = dir;
  if (*dir == '(') {
    const char *close = vorn_strchr(dir, ')');
    path = close ? close + 1 : dir + vorn_strlen(dir);
  }
  vorn::unique_device dev(vorn_device_open(devname));
  vorn_free(devname);
  if (!dev)
    return;
  vorn_fs_t fs = vorn_fs_probe(dev.get());
  if (!fs)
    return;
  (void)fs->fs_dir(dev.get(), path, hook, data);
}

struct match_ctx {
  regex_t *re;
  const char *dir;
  string_list *out;
  bool failed;
};

int match_entry(const char *name, const struct vorn_dirhook_info *info, void *data) {
  match_ctx &m = *(match_ctx *)data;
  if (vorn_strcmp(name, ".") == 0 || vorn_strcmp(name, "..") == 0)
    return 0;
  vorn_dprintf("expand", "matching: %s in %s\n", name, m.dir);
  if (!matches(m.re, name))
    return 0;
  vorn_dprintf("expand", "matched\n");
  if (!m.out->push(vorn_xasprintf("%s%s", m.dir, name))) {
    m.failed = true;
    return 1;
  }
  return 0;
}

struct device_ctx {
  regex_t *re;
  bool partitions;
  string_list *out;
  bool failed;
};

int match_device(const char *name, void *data) {
  device_ctx &d = *(device_ctx *)data;
  if (!d.partitions && vorn_strchr(name, ','))
    return 0;
  char *wrapped = vorn_xasprintf("(%s)", name);
  if (!wrapped) {
    d.failed = true;
    return 1;
  }
  vorn_dprintf("expand", "matching: %s\n", wrapped);
  if (!matches(d.re, wrapped)) {
    vorn_dprintf("expand", "not matched\n");
    vorn_free(wrapped);
    return 0;
  }
  if (!d.out->push(wrapped)) {
    d.failed = true;
    return 1;
  }
  return 0;
}

struct find_ctx {
  const char *name;
  bool found;
};

int find_entry(const char *name, const struct vorn_dirhook_info *info, void *data) {
  find_ctx &f = *(find_ctx *)data;
  if (info->case_insensitive ? vorn_strcasecmp(name, f.name) == 0
                             : vorn_strcmp(name, f.name) == 0) {
    f.found = true;
    return 1;
  }
  return 0;
}

int no_entry(const char *, const struct vorn_dirhook_info *, void *) { return 1; }

// Whether the last component of path names an entry of its directory. A path
// ending in "/" names its directory, which must then be listable.
bool path_exists(const char *path, bool *failed) {
  const char *slash = vorn_strrchr(path, '/');
  if (!slash)
    return true;
  vorn::heap_ptr<char> dir(vorn_strndup(path, (vorn_size_t)(slash - path) + 1));
  if (!dir) {
    *failed = true;
    return false;
  }
  if (slash[1] == '\0') {
    // A directory lists without error; a file or a missing path does not.
    list_dir(dir.get(), no_entry, nullptr);
    return vorn_errno == VORN_ERR_NONE;
  }
  find_ctx f = {slash + 1, false};
  list_dir(dir.get(), find_entry, &f);
  if (!f.found)
    vorn_dprintf("expand", "file <%s> in <%s> not found\n", slash + 1, dir.get());
  return f.found;
}

// Expands one component with wildcards, [cstart, cend) of the argument, whose
// directory part (unescaped) is dirpart. Returns false when out of memory.
bool expand_component(string_list &cands, const char *arg, const char *cstart, const char *cend,
                      const char *dirpart, bool *compiled) {
  vorn::heap_ptr<char> pattern(make_pattern(cstart, (vorn_size_t)(cend - cstart)));
  if (!pattern)
    return false;
  vorn_dprintf("expand", "Regexp is %s\n", pattern.get());
  compiled_regex re;
  if (re.compile(pattern.get(), REG_EXTENDED | REG_NEWLINE | REG_NOSUB) != 0) {
    *compiled = false;
    return true;
  }

  string_list found;
  if (cands.size() == 0 && cstart == arg) {
    // Partitions only when the pattern names one: "(hd*)" is the whole disks,
    // "(hd0,*)" the partitions of hd0.
    bool partitions = false;
    for (const char *p = cstart; p < cend && *arg == '('; p++)
      partitions = partitions || *p == ',';
    device_ctx d = {re.get(), partitions, &found, false};
    (void)vorn_device_iterate(match_device, &d);
    if (d.failed)
      return false;
  } else if (cands.size() == 0) {
    match_ctx m = {re.get(), dirpart, &found, false};
    list_dir(dirpart, match_entry, &m);
    if (m.failed)
      return false;
  } else {
    for (vorn_size_t i = 0; i < cands.size(); i++) {
      vorn::heap_ptr<char> dir(vorn_xasprintf("%s%s", cands[i], dirpart));
      if (!dir)
        return false;
      match_ctx m = {re.get(), dir.get(), &found, false};
      list_dir(dir.get(), match_entry, &m);
      if (m.failed)
        return false;
    }
  }
  cands.swap(found);
  return true;
}

// Appends the wildcard-free rest of the argument to every candidate (or makes
// it the only one); after a wildcard, candidates whose last component does not
// exist are dropped. Returns false when out of memory.
bool finish(string_list &cands, const char *rest, bool after_wildcard) {
  char *tail = unescape(rest, vorn_strlen(rest));
  if (!tail)
    return false;
  if (cands.size() == 0)
    return cands.push(tail);
  vorn::heap_ptr<char> owned(tail);
  for (vorn_size_t i = 0; i < cands.size(); i++) {
    char *s = vorn_xasprintf("%s%s", cands[i], tail);
    if (!s)
      return false;
    cands.replace(i, s);
  }
  if (!after_wildcard || !vorn_strchr(tail, '/'))
    return true;
  for (vorn_size_t i = 0; i < cands.size();) {
    bool failed = false;
    bool exists = path_exists(cands[i], &failed);
    if (failed)
      return false;
    if (exists)
      i++;
    else
      cands.remove(i);
  }
  return true;
}

// The candidates for arg, or none (an empty list).
bool expand_into(string_list &cands, const char *arg) {
  const char *pos = arg;
  bool after_wildcard = false;
  for (;;) {
    // The first component from pos with an unescaped "*" or "?".
    const char *cstart = pos, *wild = nullptr;
    for (const char *p = pos; *p; p++) {
      if (*p == '\\') {
        if (!p[1])
          break;
        p++;
      } else if (*p == '/') {
        cstart = p + 1;
      } else if (*p == '*' || *p == '?') {
        wild = p;
        break;
      }
    }
    if (!wild)
      return finish(cands, pos, after_wildcard);

    const char *cend = wild;
    while (*cend && *cend != '/') {
      if (*cend == '\\' && cend[1])
        cend++;
      cend++;
    }
    vorn::heap_ptr<char> dirpart(unescape(pos, (vorn_size_t)(cstart - pos)));
    if (!dirpart)
      return false;
    bool compiled = true;
    if (!expand_component(cands, arg, cstart, cend, dirpart.get(), &compiled))
      return false;
    if (!compiled || cands.size() == 0) {
      cands.clear();
      return true;
    }
    after_wildcard = true;
    pos = cend;
  }
}

vorn_err_t expand(const char *arg, char ***out) {
  *out = nullptr;
  if (*arg != '(' && *arg != '*' && *arg != '/')
    return VORN_ERR_NONE;
  // Nothing that goes wrong while matching escapes: the word then stays.
  vorn::error_guard guard;
  string_list cands;
  if (!expand_into(cands, arg) || cands.size() == 0)
    return VORN_ERR_NONE;
  *out = cands.release();
  return VORN_ERR_NONE;
}

vorn_optcmd_t cmd;

}  // namespace

// The wildcard translator normal mode's executor asks to expand script words.
VORN_API struct vorn_script_wildcard_translator vorn_filename_translator;
struct vorn_script_wildcard_translator vorn_filename_translator = {
    .expand = expand,
};

VORN_MOD_INIT(regexp) {
  cmd = vorn_register_optcmd("regexp", cmd_regexp, 0, N_("REGEXP STRING"),
                             N_("Test if REGEXP matches STRING."), options);
  vorn_wildcard_translator = &vorn_filename_translator;
}

VORN_MOD_FINI(regexp) {
  vorn_wildcard_translator = nullptr;
  vorn_unregister_optcmd(cmd);
  cmd = nullptr;
}
