// SPDX-License-Identifier: GPL-3.0-or-later
// Completion of the word before the cursor, shared by the command line and
// the entry editor: command names, option names, devices, partitions and
// file names.

#include <vorn/command.h>
#include <vorn/cxx/cpp.h>
#include <vorn/device.h>
#include <vorn/disk.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/normal.h>
#include <vorn/mod/optcmd.h>
#include <vorn/parser.h>
#include <vorn/partition.h>

namespace {

// State of one completion call.
struct completion {
  const char *word;         // what the candidates must begin with
  char *match;              // common prefix of the accepted candidates (heap)
  const char *suffix;       // added after a unique match
  int count;                // accepted candidates
  vorn_completion_type_t type;
  vorn_completion_hook_t hook;
  char *first;              // the first candidate, listed once a second arrives
  vorn_completion_type_t first_type;
  bool failed;              // out of memory
};

// Length of the common prefix of a and b (ignoring ASCII case with nocase),
// never ending inside a UTF-8 sequence.
vorn_size_t common_prefix(const char *a, const char *b, bool nocase) {
  vorn_size_t n = 0;
  while (a[n] && (nocase ? vorn_tolower((unsigned char)a[n]) == vorn_tolower((unsigned char)b[n])
                         : a[n] == b[n]))
    n++;
  // Step back over continuation bytes to the start of a cut sequence.
  while (n > 0 && ((uint8_t)a[n] & 0xc0) == 0x80)
    n--;
  return n;
}

// Offers one candidate: skipped when it does not begin with the word. With
// nocase (a name the filesystem matches without regard to case) the word is
// compared ignoring ASCII case, as opening the file would.
void add(completion &c, const char *candidate, const char *suffix, vorn_completion_type_t type,
         bool nocase = false) {
  if (c.failed)
    return;
  vorn_size_t wlen = vorn_strlen(c.word);
  if ((nocase ? vorn_strncasecmp(candidate, c.word, wlen) : vorn_strncmp(candidate, c.word, wlen)) !=
      0)
    return;
  c.count++;
  c.type = type;
  if (c.count == 1) {
    c.match = vorn_strdup(candidate);
    c.first = vorn_strdup(candidate);
    c.first_type = type;
    if (!c.match || !c.first) {
      c.failed = true;
      return;
    }
    c.suffix = suffix;
    return;
  }
  if (c.hook) {
    if (c.count == 2 && c.first)
      c.hook(c.first, c.first_type, 0);
    c.hook(candidate, type, c.count - 1);
  }
  c.match[common_prefix(c.match, candidate, nocase)] = '\0';
}

// ---- Commands and options ----

void complete_commands(completion &c) {
  vorn_command_t cmd;
  FOR_COMMANDS(cmd) {
    if (cmd->prio & VORN_COMMAND_FLAG_ACTIVE)
      add(c, cmd->name, " ", VORN_COMPLETION_TYPE_COMMAND);
  }
}

vorn_command_t active_command(const char *name) {
  vorn_command_t cmd;
  FOR_COMMANDS(cmd) {
    if ((cmd->prio & VORN_COMMAND_FLAG_ACTIVE) && vorn_strcmp(cmd->name, name) == 0)
      return cmd;
  }
  return nullptr;
}

void complete_options(completion &c, const char *command) {
  vorn_command_t cmd = active_command(command);
  if (!cmd || !(cmd->flags & VORN_COMMAND_FLAG_OPTCMD) || !cmd->data)
    return;
  vorn_optcmd_t opt = (vorn_optcmd_t)cmd->data;
  if (!opt->options)
    return;
  add(c, "-u", " ", VORN_COMPLETION_TYPE_ARGUMENT);
  for (const vorn_arg_option *o = opt->options; o->doc; o++) {
    if (o->shortarg > 0x20 && o->shortarg < 0x7f) {
      char s[3] = {'-', (char)o->shortarg, '\0'};
      add(c, s, " ", VORN_COMPLETION_TYPE_ARGUMENT);
    }
  }
  add(c, "--help", " ", VORN_COMPLETION_TYPE_ARGUMENT);
  add(c, "--usage", " ", VORN_COMPLETION_TYPE_ARGUMENT);
  for (const vorn_arg_option *o = opt->options; o->doc; o++) {
    if (!o->longarg)
      continue;
    char *s = vorn_xasprintf("--%s", o->longarg);
    if (!s) {
      c.failed = true;
      return;
    }
    add(c, s, " ", VORN_COMPLETION_TYPE_ARGUMENT);
    vorn_free(s);
  }
}

// ---- Devices and partitions ----

struct name_node {
  name_node *next;
  char *name;
};

void free_names(name_node *n) {
  while (n) {
    name_node *next = n->next;
    vorn_free(n->name);
    vorn_free(n);
    n = next;
  }
}

// Collects names first: offering a candidate may print device information,
// which must not happen while a partition table is being walked.
struct collect_ctx {
  const char *disk;
  name_node *head, **tail;
  bool failed;
};

bool collect_push(collect_ctx &ctx, char *name) {
  name_node *n = name ? (name_node *)vorn_zalloc(sizeof(name_node)) : nullptr;
  if (!n) {
    vorn_free(name);
    ctx.failed = true;
    return false;
  }
  n->name = name;
  *ctx.tail = n;
  ctx.tail = &n->next;
  return true;
}

int collect_partition(vorn_disk_t disk, const vorn_partition_t p, void *data) {
  collect_ctx &ctx = *(collect_ctx *)data;
  char *pname = vorn_partition_get_name(p);
  if (!pname) {
    ctx.failed = true;
    return 1;
  }
  char *full = vorn_xasprintf("%s,%s", ctx.disk, pname);
  vorn_free(pname);
  return collect_push(ctx, full) ? 0 : 1;
}

// Offers every partition of the disk as "disk,partition)".
void complete_partitions(completion &c, const char *disk_name) {
  vorn_disk_t disk = vorn_disk_open(disk_name);
  if (!disk)
    return;
  collect_ctx ctx = {disk_name, nullptr, nullptr, false};
  ctx.tail = &ctx.head;
  (void)vorn_partition_iterate(disk, collect_partition, &ctx);
  vorn_disk_close(disk);
  if (ctx.failed)
    c.failed = true;
  for (name_node *n = ctx.head; n; n = n->next)
    add(c, n->name, ")", VORN_COMPLETION_TYPE_PARTITION);
  free_names(ctx.head);
}

int collect_disk(const char *name, void *data) {
  collect_ctx &ctx = *(collect_ctx *)data;
  char *copy = vorn_strdup(name);
  return collect_push(ctx, copy) ? 0 : 1;
}

void complete_devices(completion &c, const char *text) {
  const char *comma = vorn_strchr(text, ',');
  if (comma) {
    char *disk = vorn_strndup(text, (vorn_size_t)(comma - text));
    if (!disk) {
      c.failed = true;
      return;
    }
    complete_partitions(c, disk);
    vorn_free(disk);
    return;
  }
  collect_ctx ctx = {nullptr, nullptr, nullptr, false};
  ctx.tail = &ctx.head;
  for (vorn_disk_dev_t dev = vorn_disk_dev_list; dev && !ctx.failed; dev = dev->next) {
    if (!dev->iterate)
      continue;
    for (int pull = VORN_DISK_PULL_NONE; pull < VORN_DISK_PULL_MAX && !ctx.failed; pull++)
      (void)dev->iterate(collect_disk, &ctx, (vorn_disk_pull_t)pull);
  }
  if (ctx.failed)
    c.failed = true;
  for (name_node *n = ctx.head; n; n = n->next) {
    if (vorn_strcmp(n->name, text) == 0) {
      // The typed name is complete: close it, or go on into its partitions.
      add(c, n->name, ")", VORN_COMPLETION_TYPE_PARTITION);
      complete_partitions(c, n->name);
    } else {
      add(c, n->name, "", VORN_COMPLETION_TYPE_DEVICE);
    }
  }
  free_names(ctx.head);
}

// ---- Files ----

struct dir_ctx {
  completion *c;
  const char *file_suffix;
};

int file_hook(const char *name, const struct vorn_dirhook_info *info, void *data) {
  dir_ctx &d = *(dir_ctx *)data;
  if (info->dir) {
    if (vorn_strcmp(name, ".") == 0 || vorn_strcmp(name, "..") == 0)
      return 0;
    char *s = vorn_xasprintf("%s/", name);
    if (!s) {
      d.c->failed = true;
      return 1;
    }
    add(*d.c, s, "", VORN_COMPLETION_TYPE_FILE, info->case_insensitive);
    vorn_free(s);
  } else {
    add(*d.c, name, d.file_suffix, VORN_COMPLETION_TYPE_FILE, info->case_insensitive);
  }
  return d.c->failed ? 1 : 0;
}

void complete_file(completion &c, const char *text, vorn_parser_state_t state) {
  char *devname = vorn_file_get_device_name(text);
  if (!devname && vorn_errno)
    return;
  const char *path = text;
  if (*text == '(') {
    const char *close = vorn_strchr(text, ')');
    path = close ? close + 1 : text + vorn_strlen(text);
  }
  vorn_device_t dev = vorn_device_open(devname);
  vorn_free(devname);
  if (!dev)
    return;
  vorn_fs_t fs = vorn_fs_probe(dev);
  if (fs) {
    const char *slash = vorn_strrchr(path, '/');
    if (!slash) {
      c.word = path;
      add(c, "/", "", VORN_COMPLETION_TYPE_FILE);
    } else {
      char *dir = vorn_strndup(path, (vorn_size_t)(slash - path) + 1);
      if (dir) {
        c.word = slash + 1;
        dir_ctx d = {&c, state == VORN_PARSER_STATE_DQUOTE  ? "\" "
                         : state == VORN_PARSER_STATE_QUOTE ? "' "
                                                            : " "};
        (void)fs->fs_dir(dev, dir, file_hook, &d);
        vorn_free(dir);
      } else {
        c.failed = true;
      }
    }
  }
  (void)vorn_device_close(dev);
}

}  // namespace

// Completes the last word of buf. Returns the text to insert at the cursor
// (heap) or null; *restore is set when candidates were listed through hook.
char *vorn_normal_do_completion(char *buf, int *restore, vorn_completion_hook_t hook) {
  if (restore)
    *restore = 0;
  if (!buf)
    return nullptr;

  int argc = 0;
  char **argv = nullptr;
  if (vorn_parser_split_cmdline(buf, nullptr, nullptr, &argc, &argv) != VORN_ERR_NONE) {
    vorn_errno = VORN_ERR_NONE;
    return nullptr;
  }

  // The quoting state at the end, and whether the text ends between words.
  vorn_parser_state_t state = VORN_PARSER_STATE_TEXT;
  bool at_separator = false;
  for (const char *p = buf; *p; p++) {
    char kept;
    vorn_parser_state_t next = vorn_parser_cmdline_state(state, *p, &kept);
    at_separator = state == VORN_PARSER_STATE_TEXT && next == VORN_PARSER_STATE_TEXT &&
                   (*p == ' ' || *p == '\t');
    state = next;
  }

  int nwords = argc;
  const char *word = "";
  if (argc > 0 && !at_separator)
    word = argv[argc - 1];
  else
    nwords = argc + 1;
  if (nwords >= 2 && argc > 0 && vorn_strcmp(argv[0], "set") == 0) {
    const char *eq = vorn_strchr(word, '=');
    if (eq)
      word = eq + 1;
  }

  completion c = {};
  c.word = word;
  c.hook = hook;
  c.suffix = "";
  vorn_size_t typed_len = 0;

  if (nwords <= 1) {
    complete_commands(c);
  } else if (word[0] == '-') {
    complete_options(c, argv[0]);
  } else if (word[0] == '(' && !vorn_strchr(word, ')')) {
    c.word = word + 1;
    complete_devices(c, word + 1);
  } else {
    complete_file(c, word, state);
  }
  typed_len = vorn_strlen(c.word);

  char *result = nullptr;
  if (c.count > 1 && restore)
    *restore = 1;
  if (c.match && !c.failed) {
    const char *rest = c.match + (vorn_strlen(c.match) >= typed_len ? typed_len : 0);
    const char *suffix = c.count == 1 ? c.suffix : "";
    // The inserted text must read back as the name: outside quotes every
    // byte the script lexer (or the wildcard expander) would take as syntax
    // gets a backslash, inside double quotes the three that stay special
    // there; inside single quotes nothing can be escaped, nor needs to be.
    const char *special = state == VORN_PARSER_STATE_QUOTE    ? ""
                          : state == VORN_PARSER_STATE_DQUOTE ? "\"$\\"
                                                              : " \t{}|&$;<>'\"\\*?";
    vorn_size_t escapes = 0;
    for (const char *p = rest; *p; p++)
      escapes += *special && vorn_strchr(special, *p) != nullptr;
    vorn_size_t len = vorn_strlen(rest), slen = vorn_strlen(suffix), total;
    if (vorn::add_ok(len, escapes, &total) && vorn::add_ok(total, slen + 1, &total) &&
        total > 1) {
      result = (char *)vorn_malloc(total);
      if (result) {
        char *o = result;
        for (const char *p = rest; *p; p++) {
          if (*special && vorn_strchr(special, *p))
            *o++ = '\\';
          *o++ = *p;
        }
        vorn_strcpy(o, suffix);
      }
    }
  }
  vorn_free(c.match);
  vorn_free(c.first);
  if (argv) {
    vorn_free(argv[0]);
    vorn_free(argv);
  }
  vorn_errno = VORN_ERR_NONE;
  return result;
}
