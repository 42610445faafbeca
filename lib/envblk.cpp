// SPDX-License-Identifier: GPL-3.0-or-later
// The environment block: a signature line, NAME=VALUE lines and "#" padding
// up to a fixed size. The block never changes size, so a file holding it can
// be rewritten in place. Every walk stays inside the block: a damaged block
// ends a walk early instead of leading it past the buffer.

#include <vorn/envblk.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

namespace {

constexpr vorn_size_t SIG_LEN = VORN_ENVBLK_SIGNATURE_LEN;

// One complete line of the block, its newline included.
struct line {
  vorn_size_t start;  // first byte
  vorn_size_t eq;     // the "=" of a variable line
  vorn_size_t end;    // the terminating newline
  bool variable;      // false for comments, padding and lines without "="
};

// The line that starts at pos, if it ends inside the block. A line starting
// with "#" ends at the next newline. Otherwise the name runs to the first "="
// and the value to the next newline that is not escaped by a backslash; a line
// that reaches its newline before any "=" holds no variable.
bool next_line(const vorn_envblk *blk, vorn_size_t pos, line *l) {
  const char *buf = blk->buf;
  vorn_size_t size = blk->size;
  if (pos >= size)
    return false;
  l->start = pos;
  l->variable = false;
  vorn_size_t i = pos;
  if (buf[pos] != '#') {
    for (; i < size && buf[i] != '=' && buf[i] != '\n'; i++)
      ;
    if (i < size && buf[i] == '=') {
      l->eq = i;
      l->variable = true;
      for (i++; i < size; i++) {
        if (buf[i] == '\\')
          i++;  // the escaped byte belongs to the value
        else if (buf[i] == '\n')
          break;
      }
    }
  }
  for (; i < size && buf[i] != '\n'; i++)
    ;
  if (i >= size)
    return false;
  l->end = i;
  return true;
}

bool line_has_name(const vorn_envblk *blk, const line &l, const char *name, vorn_size_t len) {
  return l.variable && l.eq - l.start == len && vorn_memcmp(blk->buf + l.start, name, len) == 0;
}

// Finds the first variable line called name; false when there is none (or
// the lines stop making sense before one is found).
bool find_line(const vorn_envblk *blk, const char *name, line *l) {
  vorn_size_t len = vorn_strlen(name);
  for (vorn_size_t pos = SIG_LEN; next_line(blk, pos, l); pos = l->end + 1)
    if (line_has_name(blk, *l, name, len))
      return true;
  return false;
}

// Undoes the escapes of a stored value (len bytes at src) into dst.
void unescape(const char *src, vorn_size_t len, char *dst) {
  for (vorn_size_t i = 0; i < len; i++) {
    if (src[i] == '\\' && i + 1 < len)
      i++;
    *dst++ = src[i];
  }
  *dst = '\0';
}

// Stored length of a value: backslashes and newlines take two bytes.
bool escaped_length(const char *value, vorn_size_t *out) {
  vorn_size_t n = 0;
  for (const char *p = value; *p; p++)
    if (__builtin_add_overflow(n, (*p == '\\' || *p == '\n') ? 2 : 1, &n))
      return false;
  *out = n;
  return true;
}

char *write_escaped(char *dst, const char *value) {
  for (const char *p = value; *p; p++) {
    if (*p == '\\' || *p == '\n')
      *dst++ = '\\';
    *dst++ = *p;
  }
  return dst;
}

// The end of the data: the position after the last byte that is not "#",
// which must be a newline. False for a broken block, or one whose lines do
// not end exactly there (a value escaping the last newline), since writing
// into such a block would merge new text into an old line.
bool find_data_end(const vorn_envblk *blk, vorn_size_t *out) {
  vorn_size_t end = blk->size;
  while (end > 0 && blk->buf[end - 1] == '#')
    end--;
  if (end < SIG_LEN || blk->buf[end - 1] != '\n')
    return false;
  line l;
  vorn_size_t pos = SIG_LEN;
  while (pos < end) {
    if (!next_line(blk, pos, &l))
      return false;
    pos = l.end + 1;
  }
  *out = end;
  return true;
}

// A name that the format can hold: one with "=" or a newline would be read
// back as another name (or as several lines), and a leading "#" as a comment.
bool storable_name(const char *name) {
  if (name[0] == '#')
    return false;
  for (const char *p = name; *p; p++)
    if (*p == '=' || *p == '\n')
      return false;
  return true;
}

}  // namespace

// Takes ownership of buf when it holds a valid block (longer than the
// signature and starting with it).
vorn_envblk_t vorn_envblk_open(char *buf, vorn_size_t size) {
  if (!buf || size <= SIG_LEN || vorn_memcmp(buf, VORN_ENVBLK_SIGNATURE, SIG_LEN) != 0) {
    vorn_set_error(VORN_ERR_BAD_FILE_TYPE, N_("invalid environment block"));
    return nullptr;
  }
  vorn_envblk_t blk = (vorn_envblk_t)vorn_malloc(sizeof(*blk));
  if (!blk)
    return nullptr;
  blk->buf = buf;
  blk->size = size;
  return blk;
}

// Frees the buffer and the record.
void vorn_envblk_close(vorn_envblk_t envblk) {
  if (!envblk)
    return;
  vorn_free(envblk->buf);
  vorn_free(envblk);
}

// Stops at the first line that does not end inside the block, or when memory
// for a line's copy runs out (the allocator's error is left set).
void vorn_envblk_iterate(vorn_envblk_t envblk, void *data,
                         int (*func)(const char *name, const char *value, void *data)) {
  line l;
  for (vorn_size_t pos = SIG_LEN; next_line(envblk, pos, &l); pos = l.end + 1) {
    if (!l.variable)
      continue;
    vorn_size_t name_len = l.eq - l.start;
    vorn_size_t raw_len = l.end - l.eq - 1;
    // Name, NUL, value, NUL: no longer than the line plus one byte.
    char *copy = (char *)vorn_malloc(l.end - l.start + 2);
    if (!copy)
      return;
    vorn_memmove(copy, envblk->buf + l.start, name_len);
    copy[name_len] = '\0';
    unescape(envblk->buf + l.eq + 1, raw_len, copy + name_len + 1);
    int stop = func(copy, copy + name_len + 1, data);
    vorn_free(copy);
    if (stop)
      return;
  }
}

// A heap copy of the first value of name in *value, null when absent.
vorn_err_t vorn_envblk_get(vorn_envblk_t envblk, const char *name, char **value) {
  *value = nullptr;
  line l;
  if (!find_line(envblk, name, &l))
    return VORN_ERR_NONE;
  vorn_size_t raw_len = l.end - l.eq - 1;
  char *copy = (char *)vorn_malloc(raw_len + 1);
  if (!copy)
    return vorn_errno;
  unescape(envblk->buf + l.eq + 1, raw_len, copy);
  *value = copy;
  return VORN_ERR_NONE;
}

// Replaces the first line of that name in place, or adds one at the end of
// the data; the rest of the block moves and the padding absorbs the change.
int vorn_envblk_set(vorn_envblk_t envblk, const char *name, const char *value) {
  char *buf = envblk->buf;
  vorn_size_t size = envblk->size;
  vorn_size_t esc_len, data_end;
  if (!storable_name(name) || !escaped_length(value, &esc_len) ||
      !find_data_end(envblk, &data_end))
    return 0;
  vorn_size_t padding = size - data_end;
  vorn_size_t name_len = vorn_strlen(name);

  line l;
  vorn_size_t pos;
  if (find_line(envblk, name, &l)) {
    pos = l.eq + 1;
    vorn_size_t old_len = l.end - pos;
    if (esc_len > old_len) {
      vorn_size_t grow = esc_len - old_len;
      if (padding < grow)
        return 0;
      vorn_memmove(buf + l.end + grow, buf + l.end, size - l.end - grow);
    } else if (esc_len < old_len) {
      vorn_size_t shrink = old_len - esc_len;
      vorn_memmove(buf + pos + esc_len, buf + l.end, size - l.end);
      vorn_memset(buf + size - shrink, '#', shrink);
    }
  } else {
    vorn_size_t need;
    if (__builtin_add_overflow(name_len, esc_len, &need) ||
        __builtin_add_overflow(need, (vorn_size_t)2, &need) || padding < need)
      return 0;
    vorn_memmove(buf + data_end, name, name_len);
    buf[data_end + name_len] = '=';
    pos = data_end + name_len + 1;
  }
  char *end = write_escaped(buf + pos, value);
  *end = '\n';
  return 1;
}

// Removes the first line of that name; the freed bytes at the end become "#".
void vorn_envblk_delete(vorn_envblk_t envblk, const char *name) {
  line l;
  if (!find_line(envblk, name, &l))
    return;
  vorn_size_t len = l.end + 1 - l.start;
  vorn_memmove(envblk->buf + l.start, envblk->buf + l.end + 1, envblk->size - l.end - 1);
  vorn_memset(envblk->buf + envblk->size - len, '#', len);
}
