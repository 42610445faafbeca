// SPDX-License-Identifier: GPL-3.0-or-later
// Message catalogues: translations of the system's messages, looked up in MO
// files chosen by "lang", "locale_dir", "secondary_locale_dir" and "prefix".
// Strings are read from the open file on first use and cached until the
// catalogue is closed.

#include <vorn/module.h>
#include <vorn/mod/langcat.h>
#include <vorn/command.h>
#include <vorn/cxx/cpp.h>
#include <vorn/env.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

namespace {

constexpr uint32_t mo_magic = 0x950412de;

struct mo_header {
  vorn::le32 magic;
  vorn::le32 revision;
  vorn::le32 count;
  vorn::le32 original_off;
  vorn::le32 translation_off;
};
static_assert(sizeof(mo_header) == 20, "MO header prefix");

struct mo_entry {
  vorn::le32 length;
  vorn::le32 offset;
};

struct cache_pair {
  char *original;
  char *translation;
};

struct catalogue {
  vorn_file_t file;
  vorn_off_t original_off;
  vorn_off_t translation_off;
  uint32_t count;
  unsigned bits;  // smallest k with count >> k == 0
  cache_pair *cache;
};

catalogue main_cat, secondary_cat;
const char *(*previous_langcat)(const char *);
bool installed;
int nesting;
vorn_command_t cmd_langcat;

void close_catalogue(catalogue *cat) {
  if (cat->cache) {
    for (uint32_t i = 0; i < cat->count; i++) {
      vorn_free(cat->cache[i].original);
      vorn_free(cat->cache[i].translation);
    }
    vorn_free(cat->cache);
  }
  if (cat->file)
    (void)vorn_file_close(cat->file);
  *cat = catalogue{};
}

// Reads string k of the table at table_off into a fresh NUL-terminated
// allocation; null with an error on a bad entry or a short read.
char *read_string(catalogue *cat, vorn_off_t table_off, uint32_t k) {
  vorn_off_t at = table_off + (vorn_off_t)k * 8;
  mo_entry e;
  if (vorn_file_seek(cat->file, at) == (vorn_off_t)-1)
    return nullptr;
  if (vorn_file_read(cat->file, &e, sizeof e) != (vorn_ssize_t)sizeof e) {
    vorn_set_error(VORN_ERR_READ_ERROR, N_("premature end of file"));
    return nullptr;
  }
  uint32_t len = e.length;
  if (!vorn::range_ok(e.offset, len, cat->file->size)) {
    vorn_set_error(VORN_ERR_READ_ERROR, N_("premature end of file"));
    return nullptr;
  }
  char *s = (char *)vorn_malloc((vorn_size_t)len + 1);
  if (!s)
    return nullptr;
  if (vorn_file_seek(cat->file, e.offset) == (vorn_off_t)-1 ||
      vorn_file_read(cat->file, s, len) != (vorn_ssize_t)len) {
    vorn_free(s);
    if (!vorn_errno)
      vorn_set_error(VORN_ERR_READ_ERROR, N_("premature end of file"));
    return nullptr;
  }
  s[len] = 0;
  return s;
}

const char *original(catalogue *cat, uint32_t k) {
  if (!cat->cache[k].original)
    cat->cache[k].original = read_string(cat, cat->original_off, k);
  return cat->cache[k].original;
}

const char *translation(catalogue *cat, uint32_t k) {
  if (!cat->cache[k].translation)
    cat->cache[k].translation = read_string(cat, cat->translation_off, k);
  return cat->cache[k].translation;
}

// Binary search over the sorted untranslated strings. Reading may open and
// translate again, so a depth limit stops the recursion, and the caller's
// pending error is kept aside meanwhile.
const char *search(catalogue *cat, const char *msg) {
  if (!cat->file || !cat->cache)
    return nullptr;
  if (nesting > 2)
    return nullptr;
  nesting++;
  vorn_error_push();
  const char *found = nullptr;
  uint32_t c = 0;
  for (int i = (int)cat->bits; i >= 0 && !found; i--) {
    uint64_t t = (uint64_t)c | (1ull << i);
    if (t >= cat->count)
      continue;
    const char *s = original(cat, (uint32_t)t);
    if (!s)
      continue;
    int r = vorn_strcmp(s, msg);
    if (r > 0)
      continue;
    if (r < 0)
      c = (uint32_t)t;
    else
      found = translation(cat, (uint32_t)t);
  }
  if (!found && c == 0 && cat->count != 0) {
    const char *s = original(cat, 0);
    if (s && vorn_strcmp(s, msg) == 0)
      found = translation(cat, 0);
  }
  vorn_errno = VORN_ERR_NONE;
  vorn_error_pop();
  nesting--;
  return found;
}

const char *translate(const char *msg) {
  if (!msg || !*msg)
    return msg;
  const char *t = search(&main_cat, msg);
  if (!t)
    t = search(&secondary_cat, msg);
  return t ? t : msg;
}

// Opens one candidate file and checks its header.
vorn_err_t open_candidate(catalogue *cat, const char *name) {
  vorn_file_t file = vorn_file_open(name, VORN_FILE_TYPE_MESSAGE_CATALOG);
  if (!file)
    return vorn_errno ? vorn_errno : VORN_ERR_FILE_NOT_FOUND;
  mo_header h;
  vorn_ssize_t n = vorn_file_read(file, &h, sizeof h);
  vorn_err_t err = VORN_ERR_NONE;
  if (n != (vorn_ssize_t)sizeof h)
    err = vorn_errno && n < 0 ? vorn_errno : vorn_error(VORN_ERR_READ_ERROR, N_("premature end of file"));
  else if (h.magic != mo_magic)
    err = vorn_error(VORN_ERR_BAD_FILE_TYPE, N_("mo: invalid mo magic in file: %s"), name);
  else if (h.revision != 0)
    err = vorn_error(VORN_ERR_BAD_FILE_TYPE, N_("mo: invalid mo version in file: %s"), name);
  if (err) {
    vorn::error_guard keep;
    (void)vorn_file_close(file);
    return err;
  }
  cat->file = file;
  cat->count = h.count;
  cat->original_off = h.original_off;
  cat->translation_off = h.translation_off;
  cat->bits = 0;
  while (cat->bits < 32 && (cat->count >> cat->bits) != 0)
    cat->bits++;
  return VORN_ERR_NONE;
}

// Tries "%s%s/%s.mo", ".mo.gz" and ".gmo" for one language name.
vorn_err_t try_language(catalogue *cat, const char *base, const char *suffix, const char *lang) {
  static const char *const forms[] = {"%s%s/%s.mo", "%s%s/%s.mo.gz", "%s%s/%s.gmo"};
  vorn_err_t err = VORN_ERR_FILE_NOT_FOUND;
  for (const char *form : forms) {
    vorn_errno = VORN_ERR_NONE;
    vorn::heap_ptr<char> name(vorn_xasprintf(form, base, suffix, lang));
    if (!name)
      return vorn_errno;
    err = open_candidate(cat, name.get());
    if (err == VORN_ERR_NONE)
      return err;
  }
  return err;
}

void install() {
  if (!installed) {
    previous_langcat = vorn_langcat;
    installed = true;
  }
  vorn_langcat = translate;
}

// Loads a catalogue for language lang from directory dir, or from the
// prefix's "locale" folder when dir is unset or empty (prefix may be null).
vorn_err_t load_catalogue(catalogue *cat, const char *lang, const char *dir, const char *prefix) {
  close_catalogue(cat);
  if (!lang || !*lang)
    return VORN_ERR_NONE;
  const char *base, *suffix;
  if (dir && *dir) {
    base = dir;
    suffix = "";
  } else if (prefix && *prefix) {
    base = prefix;
    suffix = "/locale";
  } else {
    return VORN_ERR_NONE;
  }
  vorn_err_t err = try_language(cat, base, suffix, lang);
  if (err && vorn_strchr(lang, '_')) {
    vorn::heap_ptr<char> shortlang(vorn_strndup(lang, (vorn_size_t)(vorn_strchr(lang, '_') - lang)));
    if (!shortlang)
      return vorn_errno;
    vorn_errno = VORN_ERR_NONE;
    err = try_language(cat, base, suffix, shortlang.get());
  }
  // English needs no catalogue: its absence is no error.
  if (err && (vorn_strcmp(lang, "en") == 0 || vorn_strncmp(lang, "en_", 3) == 0)) {
    vorn_errno = VORN_ERR_NONE;
    return VORN_ERR_NONE;
  }
  if (err)
    return err;
  cat->cache = vorn::zalloc_array<cache_pair>(cat->count);
  if (!cat->cache && cat->count) {
    close_catalogue(cat);
    return vorn_errno;
  }
  install();
  return VORN_ERR_NONE;
}

vorn_err_t load_main(const char *lang, const char *dir) {
  return load_catalogue(&main_cat, lang, dir, vorn_env_get("prefix"));
}
vorn_err_t load_secondary(const char *lang, const char *dir) {
  return load_catalogue(&secondary_cat, lang, dir, nullptr);
}

// The write hooks get the new value before it is stored, so each passes it
// in place of the variable it watches.
char *write_lang(vorn_env_var_t, const char *val) {
  char *copy = vorn_strdup(val);
  if (!copy)
    return nullptr;
  (void)load_main(val, vorn_env_get("locale_dir"));
  (void)load_secondary(val, vorn_env_get("secondary_locale_dir"));
  return copy;
}
char *write_locale_dir(vorn_env_var_t, const char *val) {
  char *copy = vorn_strdup(val);
  if (!copy)
    return nullptr;
  (void)load_main(vorn_env_get("lang"), val);
  return copy;
}
char *write_secondary_dir(vorn_env_var_t, const char *val) {
  char *copy = vorn_strdup(val);
  if (!copy)
    return nullptr;
  (void)load_secondary(vorn_env_get("lang"), val);
  return copy;
}

vorn_err_t cmd_langcat_func(vorn_command_t, int argc, char **argv) {
  if (argc != 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("one argument expected"));
  vorn_printf("%s\n", _(argv[0]));
  return VORN_ERR_NONE;
}

}  // namespace

// Reloads the main catalogue for a new prefix (normal mode calls this when
// "prefix" changes).
void vorn_langcat_reread_prefix(const char *prefix) {
  (void)load_catalogue(&main_cat, vorn_env_get("lang"), vorn_env_get("locale_dir"), prefix);
}

// Each setting fails only when memory runs out at start-up: translation goes
// on without it (a missing hook: a changed "lang" takes effect at the next
// start), and the error says what is missing.
static void init_step(vorn_err_t err) {
  if (err != VORN_ERR_NONE)
    vorn_print_error();
}

VORN_MOD_INIT(langcat) {
  (void)load_main(vorn_env_get("lang"), vorn_env_get("locale_dir"));
  (void)load_secondary(vorn_env_get("lang"), vorn_env_get("secondary_locale_dir"));
  init_step(vorn_register_variable_hook("lang", nullptr, write_lang));
  init_step(vorn_register_variable_hook("locale_dir", nullptr, write_locale_dir));
  init_step(vorn_register_variable_hook("secondary_locale_dir", nullptr, write_secondary_dir));
  cmd_langcat = vorn_register_command_prio("langcat", cmd_langcat_func, N_("STRING"),
                                           N_("Translates the string with the current settings."), 1);
  init_step(vorn_env_export("lang"));
  init_step(vorn_env_export("locale_dir"));
  init_step(vorn_env_export("secondary_locale_dir"));
}

VORN_MOD_FINI(langcat) {
  // The variables exist (their hooks were set): taking the hooks off cannot fail.
  (void)vorn_register_variable_hook("lang", nullptr, nullptr);
  (void)vorn_register_variable_hook("locale_dir", nullptr, nullptr);
  (void)vorn_register_variable_hook("secondary_locale_dir", nullptr, nullptr);
  if (cmd_langcat)
    vorn_unregister_command(cmd_langcat);
  cmd_langcat = nullptr;
  if (installed)
    vorn_langcat = previous_langcat;
  installed = false;
  close_catalogue(&main_cat);
  close_catalogue(&secondary_cat);
}
