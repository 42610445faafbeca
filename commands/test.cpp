// SPDX-License-Identifier: GPL-3.0-or-later
// test and [: conditional expressions for scripts (strings, numbers, files),
// and true and false, the two constant conditions.

#include <vorn/command.h>
#include <vorn/cxx/cpp.h>
#include <vorn/device.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/cxx/storage.h>

namespace {

// ---- operands ---------------------------------------------------------------

// Bytewise comparison: <0, 0, >0.
int compare_bytes(const char *a, const char *b) {
  while (*a && *a == *b) {
    a++;
    b++;
  }
  return (int)(unsigned char)*a - (int)(unsigned char)*b;
}

// An integer operand: an optional "-", then an unsigned number with automatic
// base, kept as the low 32 bits and negated there. A word without digits, or
// one too large even for 64 bits, is reported rather than compared as 0.
vorn_err_t parse_int32(const char *text, int32_t *out) {
  const char *p = text;
  bool negative = *p == '-';
  if (negative)
    p++;
  auto n = vorn::capture_error([p] { return vorn_strtoull(p, nullptr, 0); });
  if (n.error() == VORN_ERR_OUT_OF_RANGE)
    return vorn_error(VORN_ERR_OUT_OF_RANGE, N_("number `%s' is too large"), text);
  if (!n.ok())
    return vorn_error(VORN_ERR_BAD_NUMBER, N_("`%s' is not a number"), text);
  uint32_t low = (uint32_t)n.value();
  if (negative)
    low = 0u - low;
  *out = (int32_t)low;
  return VORN_ERR_NONE;
}

// Reads an unsigned number with automatic base; 0 when there is none.
unsigned long long read_number(const char *text) {
  vorn::error_guard guard;
  return vorn_strtoull(text, nullptr, 0);
}

// Compares two strings by the number that follows their common prefix, as in
// vmlinuz-5.10 against vmlinuz-5.9: the run of digits that holds the first
// difference is read from both. Returns <0, 0, >0.
int compare_prefixed(const char *a, const char *b) {
  vorn_size_t i = 0;
  while (a[i] && a[i] == b[i])
    i++;
  // Back to the start of the digit run that ends just before the difference.
  while (i > 0 && vorn_isdigit((unsigned char)a[i - 1]))
    i--;
  unsigned long long x = read_number(a + i), y = read_number(b + i);
  return x < y ? -1 : x > y ? 1 : 0;
}

// ---- file probes --------------------------------------------------------------

struct file_probe {
  bool exists;
  struct vorn_dirhook_info info;
};

struct dir_search {
  const char *name;  // the last path component
  vorn_size_t len;
  file_probe *result;
};

// Names are compared exactly, or with ASCII letters folded for entries the
// filesystem marks as case-insensitive.
int match_entry(const char *filename, const struct vorn_dirhook_info *info, void *data) {
  dir_search *s = (dir_search *)data;
  if (vorn_strlen(filename) != s->len)
    return 0;
  bool same = info->case_insensitive ? vorn_strncasecmp(filename, s->name, s->len) == 0
                                     : vorn_strncmp(filename, s->name, s->len) == 0;
  if (!same)
    return 0;
  s->result->exists = true;
  s->result->info = *info;
  return 1;
}

// Finds NAME by listing its directory, so that directories count and the
// entry's modification time is known. Every failure (no device, no
// filesystem, no such directory) means the file does not exist; the errors
// met on the way are dropped.
file_probe probe_file(const char *name) {
  file_probe r = {};
  vorn::error_guard guard;

  // An empty operand names nothing, not the root of the default device.
  if (!*name)
    return r;

  const char *path = name;
  vorn::heap_ptr<char> device_name;
  if (name[0] == '(') {
    // The path follows the ")" that ends the device part, as for opens.
    const char *close = vorn_strchr(name + 1, ')');
    if (!close)
      return r;
    device_name.reset(vorn_strndup(name + 1, (vorn_size_t)(close - name - 1)));
    if (!device_name)
      return r;
    path = close + 1;
  }

  vorn::unique_device device(vorn_device_open(device_name.get()));
  if (!device)
    return r;
  vorn_fs_t fs = vorn_fs_probe(device.get());
  if (!fs)
    return r;

  vorn_size_t len = vorn_strlen(path);
  while (len > 0 && path[len - 1] == '/')
    len--;

  if (len == 0) {
    // The filesystem's root: a directory, dated when the filesystem can say.
    r.exists = true;
    r.info.dir = 1;
    int32_t mtime;
    if (fs->fs_mtime && fs->fs_mtime(device.get(), &mtime) == VORN_ERR_NONE) {
      r.info.mtimeset = 1;
      r.info.mtime = mtime;
    }
    return r;
  }

  vorn_size_t slash = len;
  while (slash > 0 && path[slash - 1] != '/')
    slash--;
  // A path with no directory part cannot be looked up.
  if (slash == 0)
    return r;
  // "/name" is listed in "/", "/dir/name" in "/dir".
  vorn::heap_ptr<char> dir(vorn_strndup(path, slash == 1 ? 1 : slash - 1));
  if (!dir)
    return r;

  dir_search search = {path + slash, len - slash, &r};
  (void)fs->fs_dir(device.get(), dir.get(), match_entry, &search);
  return r;
}

// -s: the file opens and is not empty. The open's error is dropped.
bool file_has_size(const char *name) {
  if (!*name)
    return false;
  vorn::error_guard guard;
  vorn::unique_file file(
      vorn_file_open(name, VORN_FILE_TYPE_GET_SIZE | VORN_FILE_TYPE_NO_DECOMPRESS));
  return file && vorn_file_size(file.get()) != 0;
}

// The bias of -ntBIAS / -otBIAS: empty, or an optionally signed number.
// Magnitudes beyond any difference of two 32-bit times are clamped.
bool parse_bias(const char *text, int64_t *bias) {
  *bias = 0;
  if (!*text)
    return true;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+')
    text++;
  if (!vorn_isdigit((unsigned char)*text))
    return false;
  const char *end = nullptr;
  unsigned long long n;
  vorn_err_t err;
  {
    vorn::error_guard guard;
    n = vorn_strtoull(text, &end, 0);
    err = vorn_errno;
  }
  if (err == VORN_ERR_OUT_OF_RANGE) {
    n = ~0ULL;
  } else if (err != VORN_ERR_NONE || !end || *end) {
    return false;
  }
  const unsigned long long limit = 1ULL << 40;
  if (n > limit)
    n = limit;
  *bias = negative ? -(int64_t)n : (int64_t)n;
  return true;
}

// -nt and -ot: existence decides first, then the times with the bias added.
bool compare_times(const char *op, const char *a, const char *b, int64_t bias) {
  file_probe fa = probe_file(a), fb = probe_file(b);
  bool newer = op[1] == 'n';
  if (newer && fa.exists && !fb.exists)
    return true;
  if (!newer && !fa.exists && fb.exists)
    return true;
  if (!(fa.exists && fa.info.mtimeset && fb.exists && fb.info.mtimeset))
    return false;
  int64_t ta = (int64_t)fa.info.mtime + bias, tb = fb.info.mtime;
  return newer ? ta > tb : ta < tb;
}

// ---- the evaluator ---------------------------------------------------------------

// One level of parentheses.
struct level {
  bool invert;     // a "!" waits for the next term
  bool or_value;   // the alternatives closed by "-o"
  bool and_value;  // the current alternative
};

const level fresh_level = {false, false, true};

void add_term(level *l, bool v) {
  l->and_value = l->and_value && (l->invert ? !v : v);
  l->invert = false;
}

bool level_value(const level *l) { return l->or_value || l->and_value; }

// Tries argv[1] as a binary operator. Sets *matched when it is one; a number
// that cannot be read is an error.
vorn_err_t binary_term(char **argv, bool *matched, bool *value) {
  const char *a = argv[0], *op = argv[1], *b = argv[2];
  *matched = true;

  if (vorn_strcmp(op, "=") == 0 || vorn_strcmp(op, "==") == 0) {
    *value = compare_bytes(a, b) == 0;
  } else if (vorn_strcmp(op, "!=") == 0) {
    *value = compare_bytes(a, b) != 0;
  } else if (vorn_strcmp(op, "<") == 0) {
    *value = compare_bytes(a, b) < 0;
  } else if (vorn_strcmp(op, "<=") == 0) {
    *value = compare_bytes(a, b) <= 0;
  } else if (vorn_strcmp(op, ">") == 0) {
    *value = compare_bytes(a, b) > 0;
  } else if (vorn_strcmp(op, ">=") == 0) {
    *value = compare_bytes(a, b) >= 0;
  } else if (vorn_strcmp(op, "-pgt") == 0) {
    *value = compare_prefixed(a, b) > 0;
  } else if (vorn_strcmp(op, "-plt") == 0) {
    *value = compare_prefixed(a, b) < 0;
  } else if (vorn_strncmp(op, "-nt", 3) == 0 || vorn_strncmp(op, "-ot", 3) == 0) {
    int64_t bias;
    if (!parse_bias(op + 3, &bias)) {
      *matched = false;
      return VORN_ERR_NONE;
    }
    *value = compare_times(op, a, b, bias);
  } else {
    static const struct {
      const char *name;
      int lt, eq, gt;  // the result for each order of the operands
    } numeric[] = {
        {"-eq", 0, 1, 0}, {"-ne", 1, 0, 1}, {"-lt", 1, 0, 0},
        {"-le", 1, 1, 0}, {"-gt", 0, 0, 1}, {"-ge", 0, 1, 1},
    };
    for (const auto &n : numeric) {
      if (vorn_strcmp(op, n.name) != 0)
        continue;
      int32_t x, y;
      VORN_TRY(parse_int32(a, &x));
      VORN_TRY(parse_int32(b, &y));
      *value = x < y ? n.lt : x == y ? n.eq : n.gt;
      return VORN_ERR_NONE;
    }
    *matched = false;
  }
  return VORN_ERR_NONE;
}

// Tries argv[0] as a unary operator on argv[1].
bool unary_term(char **argv, bool *value) {
  const char *op = argv[0], *operand = argv[1];
  if (vorn_strcmp(op, "-d") == 0 || vorn_strcmp(op, "-e") == 0 || vorn_strcmp(op, "-f") == 0) {
    file_probe f = probe_file(operand);
    *value = op[1] == 'e' ? f.exists : op[1] == 'd' ? f.exists && f.info.dir
                                                    : f.exists && !f.info.dir;
  } else if (vorn_strcmp(op, "-s") == 0) {
    *value = file_has_size(operand);
  } else if (vorn_strcmp(op, "-n") == 0) {
    *value = operand[0] != '\0';
  } else if (vorn_strcmp(op, "-z") == 0) {
    *value = operand[0] == '\0';
  } else {
    return false;
  }
  return true;
}

// Evaluates the words left to right. Parentheses keep a stack of levels on
// the heap rather than recursing, so a script cannot exhaust the stack with
// a long run of "(".
vorn_err_t evaluate(int argc, char **argv, bool *result) {
  vorn::heap_ptr<level> levels(vorn::zalloc_array<level>((vorn_size_t)argc + 1));
  if (!levels)
    return vorn_errno;
  int depth = 0;
  levels[0] = fresh_level;

  int i = 0;
  while (i < argc) {
    level *cur = &levels[depth];
    bool v;
    if (argc - i >= 3) {
      bool matched;
      VORN_TRY(binary_term(argv + i, &matched, &v));
      if (matched) {
        add_term(cur, v);
        i += 3;
        continue;
      }
    }
    if (argc - i >= 2 && unary_term(argv + i, &v)) {
      add_term(cur, v);
      i += 2;
      continue;
    }

    const char *word = argv[i++];
    if (vorn_strcmp(word, ")") == 0) {
      // A ")" with no "(" open ends the whole expression.
      if (depth == 0)
        break;
      v = level_value(cur);
      depth--;
      add_term(&levels[depth], v);
    } else if (vorn_strcmp(word, "(") == 0) {
      depth++;
      levels[depth] = fresh_level;
    } else if (vorn_strcmp(word, "!") == 0) {
      cur->invert = !cur->invert;
    } else if (vorn_strcmp(word, "-a") == 0) {
      // Terms are joined by "and" anyway.
    } else if (vorn_strcmp(word, "-o") == 0) {
      cur->or_value = cur->or_value || cur->and_value;
      cur->and_value = true;
    } else {
      add_term(cur, word[0] != '\0');
    }
  }

  // Levels still open end with the words.
  while (depth > 0) {
    bool v = level_value(&levels[depth]);
    depth--;
    add_term(&levels[depth], v);
  }
  *result = level_value(&levels[0]);
  return VORN_ERR_NONE;
}

// test EXPRESSION and [ EXPRESSION ]: a final "]" is dropped with either name.
vorn_err_t cmd_test(vorn_command_t, int argc, char **argv) {
  if (argc > 0 && vorn_strcmp(argv[argc - 1], "]") == 0)
    argc--;
  bool result = false;
  VORN_TRY(evaluate(argc, argv, &result));
  return result ? VORN_ERR_NONE : vorn_error(VORN_ERR_TEST_FAILURE, N_("false"));
}

vorn_err_t cmd_true(vorn_command_t, int, char **) { return VORN_ERR_NONE; }

// The code scripts treat as a quiet "no".
vorn_err_t cmd_false(vorn_command_t, int, char **) {
  return vorn_error(VORN_ERR_TEST_FAILURE, N_("false"));
}

vorn_command_t cmd_bracket, cmd_test_name, cmd_true_name, cmd_false_name;

// Conditions are evaluated while menu entries are being extracted too.
void allow_in_extractor(vorn_command_t cmd) {
  if (cmd)
    cmd->flags |= VORN_COMMAND_FLAG_EXTRACTOR;
}

}  // namespace

VORN_MOD_INIT(test) {
  cmd_bracket = vorn_register_command("[", cmd_test, N_("EXPRESSION ]"),
                                      N_("Evaluate an expression."));
  cmd_test_name = vorn_register_command("test", cmd_test, N_("EXPRESSION"),
                                        N_("Evaluate an expression."));
  cmd_true_name = vorn_register_command("true", cmd_true, "", N_("Do nothing, successfully."));
  cmd_false_name = vorn_register_command("false", cmd_false, "",
                                         N_("Do nothing, unsuccessfully."));
  allow_in_extractor(cmd_bracket);
  allow_in_extractor(cmd_test_name);
  allow_in_extractor(cmd_true_name);
  allow_in_extractor(cmd_false_name);
}

VORN_MOD_FINI(test) {
  vorn_command_t *cmds[] = {&cmd_bracket, &cmd_test_name, &cmd_true_name, &cmd_false_name};
  for (vorn_command_t *cmd : cmds) {
    if (*cmd)
      vorn_unregister_command(*cmd);
    *cmd = nullptr;
  }
}
