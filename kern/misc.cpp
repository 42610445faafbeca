// SPDX-License-Identifier: GPL-3.0-or-later
// Strings, memory primitives, number conversion and the formatted-output engine.
// The firmware offers no C library, so everything the kernel and the modules
// need for text lives here.

#include <vorn/misc.h>
#include <vorn/mm.h>

// The memory primitives must not be turned back into calls to themselves by
// the optimiser's loop-pattern recognition.
#ifdef __clang__
#define VORN_NO_LIBCALL __attribute__((no_builtin))
#else
#define VORN_NO_LIBCALL __attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif

namespace {

// Word-sized access that may alias any other type.
typedef uint64_t __attribute__((may_alias)) word_t;
constexpr vorn_size_t WORD = sizeof(word_t);

// From this size on, copies and fills use the string instructions: with the
// fast string operations of current processors they move whole cache lines, and
// unlike the word loop they need no common alignment of source and destination
// (a disk block copied to an odd buffer address would otherwise go byte by
// byte). The direction flag is clear on entry by both calling conventions.
constexpr vorn_size_t STRING_OP_MIN = 64;

VORN_NO_LIBCALL void copy_forward(unsigned char *d, const unsigned char *s, vorn_size_t n) {
  if (n >= STRING_OP_MIN) {
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
    return;
  }
  if ((((vorn_addr_t)d ^ (vorn_addr_t)s) & (WORD - 1)) == 0) {
    while (n && ((vorn_addr_t)d & (WORD - 1))) {
      *d++ = *s++;
      n--;
    }
    for (; n >= WORD; n -= WORD, d += WORD, s += WORD)
      *(word_t *)d = *(const word_t *)s;
  }
  while (n--)
    *d++ = *s++;
}

VORN_NO_LIBCALL void copy_backward(unsigned char *d, const unsigned char *s, vorn_size_t n) {
  d += n;
  s += n;
  if ((((vorn_addr_t)d ^ (vorn_addr_t)s) & (WORD - 1)) == 0) {
    while (n && ((vorn_addr_t)d & (WORD - 1))) {
      *--d = *--s;
      n--;
    }
    for (; n >= WORD; n -= WORD) {
      d -= WORD;
      s -= WORD;
      *(word_t *)d = *(const word_t *)s;
    }
  }
  while (n--)
    *--d = *--s;
}

VORN_NO_LIBCALL void fill(unsigned char *d, unsigned char c, vorn_size_t n) {
  if (n >= STRING_OP_MIN) {
    asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
    return;
  }
  while (n && ((vorn_addr_t)d & (WORD - 1))) {
    *d++ = c;
    n--;
  }
  word_t w = c * (word_t)0x0101010101010101ULL;
  for (; n >= WORD; n -= WORD, d += WORD)
    *(word_t *)d = w;
  while (n--)
    *d++ = c;
}

VORN_NO_LIBCALL int compare(const unsigned char *a, const unsigned char *b, vorn_size_t n) {
  for (; n; n--, a++, b++)
    if (*a != *b)
      return (int)*a - (int)*b;
  return 0;
}

}  // namespace

#ifndef VORN_UNIT_TEST
// The plain names are what compiler-generated code calls (structure copies,
// zero-initialisation); host unit tests use the C library's instead.
extern "C" {
VORN_NO_LIBCALL void *memcpy(void *dest, const void *src, vorn_size_t n) {
  copy_forward((unsigned char *)dest, (const unsigned char *)src, n);
  return dest;
}
VORN_NO_LIBCALL void *memmove(void *dest, const void *src, vorn_size_t n) {
  return vorn_memmove(dest, src, n);
}
VORN_NO_LIBCALL void *memset(void *s, int c, vorn_size_t n) {
  fill((unsigned char *)s, (unsigned char)c, n);
  return s;
}
VORN_NO_LIBCALL int memcmp(const void *a, const void *b, vorn_size_t n) {
  return compare((const unsigned char *)a, (const unsigned char *)b, n);
}
}
#endif

// Overlap-safe copy: copies backwards when the destination starts inside the source.
void *vorn_memmove(void *dest, const void *src, vorn_size_t n) {
  unsigned char *d = (unsigned char *)dest;
  const unsigned char *s = (const unsigned char *)src;
  if (d == s || n == 0)
    return dest;
  if ((vorn_addr_t)d - (vorn_addr_t)s >= n)
    copy_forward(d, s, n);
  else
    copy_backward(d, s, n);
  return dest;
}

// Fills n bytes with the low byte of c.
void *vorn_memset(void *s, int c, vorn_size_t n) {
  fill((unsigned char *)s, (unsigned char)c, n);
  return s;
}

// Compares bytes as unsigned values.
int vorn_memcmp(const void *a, const void *b, vorn_size_t n) {
  return compare((const unsigned char *)a, (const unsigned char *)b, n);
}

// Copies src and its terminator; returns dest.
char *vorn_strcpy(char *dest, const char *src) {
  char *d = dest;
  while ((*d++ = *src++))
    ;
  return dest;
}

// Length without the terminator.
vorn_size_t vorn_strlen(const char *s) {
  const char *p = s;
  while (*p)
    p++;
  return (vorn_size_t)(p - s);
}

// Compares bytes as unsigned values.
int vorn_strcmp(const char *a, const char *b) {
  while (*a && *a == *b) {
    a++;
    b++;
  }
  return (int)(unsigned char)*a - (int)(unsigned char)*b;
}

// Compares at most n bytes, as unsigned values.
int vorn_strncmp(const char *a, const char *b, vorn_size_t n) {
  for (; n; n--, a++, b++) {
    if (*a != *b)
      return (int)(unsigned char)*a - (int)(unsigned char)*b;
    if (!*a)
      return 0;
  }
  return 0;
}

// First c in s; searching for NUL finds the terminator.
char *vorn_strchr(const char *s, int c) {
  char ch = (char)c;
  for (;; s++) {
    if (*s == ch)
      return (char *)s;
    if (!*s)
      return nullptr;
  }
}

// Last c in s; searching for NUL finds the terminator.
char *vorn_strrchr(const char *s, int c) {
  char ch = (char)c;
  const char *found = nullptr;
  for (;; s++) {
    if (*s == ch)
      found = s;
    if (!*s)
      return (char *)found;
  }
}

// First c in s, or the terminator when there is none.
char *vorn_strchrnul(const char *s, int c) {
  char ch = (char)c;
  while (*s && *s != ch)
    s++;
  return (char *)s;
}

// Heap copy of s; null with the allocator's error.
char *vorn_strdup(const char *s) {
  vorn_size_t len = vorn_strlen(s);
  char *p = (char *)vorn_malloc(len + 1);
  if (!p)
    return nullptr;
  vorn_memmove(p, s, len + 1);
  return p;
}

// Copies at most n characters and always terminates the copy. The source is
// scanned only up to n bytes, so it need not be terminated within them.
char *vorn_strndup(const char *s, vorn_size_t n) {
  vorn_size_t len = 0;
  while (len < n && s[len])
    len++;
  char *p = (char *)vorn_malloc(len + 1);
  if (!p)
    return nullptr;
  vorn_memmove(p, s, len);
  p[len] = '\0';
  return p;
}

// True exactly for space, tab, newline and carriage return.
int vorn_isspace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

namespace {
// Separators of word lists such as the value of "debug".
bool is_word_separator(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == '|' ||
         c == '&';
}
}  // namespace

// True when word is one whole word of list; words are separated by blanks,
// ",", ";", "|" or "&" as in the value of "debug".
int vorn_strword(const char *list, const char *word) {
  vorn_size_t wlen = vorn_strlen(word);
  const char *p = list;
  while (*p) {
    while (*p && is_word_separator(*p))
      p++;
    const char *start = p;
    while (*p && !is_word_separator(*p))
      p++;
    vorn_size_t len = (vorn_size_t)(p - start);
    if (len && len == wlen && vorn_memcmp(start, word, len) == 0)
      return 1;
  }
  return 0;
}

// Unsigned 64-bit division; a zero divisor gives quotient 0 and remainder n
// with VORN_ERR_BUG set, so that a bad on-disk value cannot stop the machine.
uint64_t vorn_divmod64(uint64_t n, uint64_t d, uint64_t *r) {
  if (d == 0) {
    vorn_set_error(VORN_ERR_BUG, N_("division by zero"));
    if (r)
      *r = n;
    return 0;
  }
  if (r)
    *r = n % d;
  return n / d;
}

// Unsigned conversion: leading blanks, no sign, "0x" for base 16 (and base 0,
// which also takes a leading "0" for octal). No digit: VORN_ERR_BAD_NUMBER
// without a message; overflow: VORN_ERR_OUT_OF_RANGE and 2^64 - 1. *end is
// set only on success.
unsigned long long vorn_strtoull(const char *s, const char **end, int base) {
  while (vorn_isspace((unsigned char)*s))
    s++;
  if ((base == 0 || base == 16) && s[0] == '0' && s[1] == 'x') {
    s += 2;
    base = 16;
  } else if (base == 0 && s[0] == '0') {
    base = (s[1] >= '0' && s[1] <= '7') ? 8 : 10;
  } else if (base == 0) {
    base = 10;
  }

  unsigned long long value = 0;
  bool any = false;
  for (;; s++) {
    int c = (unsigned char)*s;
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = (unsigned)(c - '0');
    else if (c >= 'a' && c <= 'z')
      digit = (unsigned)(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z')
      digit = (unsigned)(c - 'A' + 10);
    else
      break;
    if (base <= 0 || digit >= (unsigned)base)
      break;
    unsigned long long next;
    if (__builtin_mul_overflow(value, (unsigned long long)base, &next) ||
        __builtin_add_overflow(next, (unsigned long long)digit, &next)) {
      vorn_set_error(VORN_ERR_OUT_OF_RANGE, N_("overflow is detected"));
      return ~0ULL;
    }
    value = next;
    any = true;
  }
  if (!any) {
    vorn_errno = VORN_ERR_BAD_NUMBER;
    return 0;
  }
  if (end)
    *end = s;
  return value;
}

// The same conversion as vorn_strtoull.
unsigned long vorn_strtoul(const char *s, const char **end, int base) {
  return (unsigned long)vorn_strtoull(s, end, base);
}

// ---------------------------------------------------------------------------
// The formatting engine.
//
// A format is read three times: the first walk counts the conversions and
// records the kind of argument each position takes, the second fetches the
// arguments in position order, the third writes the text. Positions ("%2$s")
// can therefore name arguments in any order.

namespace {

constexpr unsigned STACK_SLOTS = 32;
// Widths and precisions stop growing here, so absurd digit strings cannot overflow.
constexpr unsigned MAX_FIELD = 0x7fffffff;
constexpr vorn_size_t NO_POSITION = ~(vorn_size_t)0;

enum arg_kind : uint8_t {
  ARG_NONE = 0,  // a position no recognised conversion uses: fetched as an int
  ARG_INT,
  ARG_UINT,
  ARG_LONG,
  ARG_ULONG,
  ARG_CHAR,
  ARG_POINTER,
};

struct conversion {
  bool left;
  char fill;
  unsigned width;
  bool has_precision;
  unsigned precision;
  unsigned longs;     // number of "l"
  char conv;          // conversion character, NUL at the end of the format
  vorn_size_t index;  // 0-based argument position
};

struct slot {
  arg_kind kind;
  uint64_t value;
};

// The current error code and message, kept across an allocation whose
// failure the engine absorbs, so that formatting never leaves an error behind.
struct saved_error {
  vorn_err_t code;
  char msg[VORN_MAX_ERRMSG];
  void save() {
    code = vorn_errno;
    vorn_memmove(msg, vorn_errmsg, sizeof(msg));
  }
  void restore() {
    vorn_errno = code;
    vorn_memmove(vorn_errmsg, msg, sizeof(msg));
  }
};

bool recognised(char c) {
  switch (c) {
    case 'C':
    case 'X':
    case 'c':
    case 'd':
    case 'p':
    case 's':
    case 'u':
    case 'x':
      return true;
    default:
      return false;
  }
}

arg_kind kind_of(const conversion &cv) {
  switch (cv.conv) {
    case 'd':
      return cv.longs ? ARG_LONG : ARG_INT;
    case 'u':
    case 'x':
    case 'X':
      return cv.longs ? ARG_ULONG : ARG_UINT;
    case 'c':
    case 'C':
      return ARG_CHAR;
    default:
      return ARG_POINTER;
  }
}

const char *parse_number(const char *p, unsigned *out) {
  unsigned v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    unsigned d = (unsigned)(*p - '0');
    v = (v > (MAX_FIELD - d) / 10) ? MAX_FIELD : v * 10 + d;
  }
  *out = v;
  return p;
}

// "-", width (a leading "0" selects zero fill) and "." precision.
const char *parse_flags(const char *p, conversion *cv) {
  cv->left = false;
  cv->fill = ' ';
  cv->width = 0;
  cv->has_precision = false;
  cv->precision = 0;
  if (*p == '-') {
    cv->left = true;
    p++;
  }
  if (*p == '0')
    cv->fill = '0';
  p = parse_number(p, &cv->width);
  if (*p == '.') {
    cv->has_precision = true;
    p = parse_number(p + 1, &cv->precision);
  }
  return p;
}

// Parses the conversion that follows a "%" (not "%%"). next is the position
// the next conversion without "$" takes.
const char *parse_conversion(const char *p, conversion *cv, vorn_size_t *next) {
  p = parse_flags(p, cv);
  if (*p == '$') {
    // The digits were a 1-based position; flags and width may follow again.
    unsigned pos = cv->width;
    p = parse_flags(p + 1, cv);
    if (pos == 0) {
      cv->index = NO_POSITION;
    } else {
      cv->index = pos - 1;
      *next = pos;
    }
  } else {
    cv->index = (*next)++;
  }
  cv->longs = 0;
  if (*p == 'l') {
    cv->longs = 1;
    p++;
    if (*p == 'l') {
      cv->longs = 2;
      p++;
    }
  }
  cv->conv = *p;
  if (*p)
    p++;
  return p;
}

// Walks the conversions of fmt: fn(conversion) for each one other than "%%".
template <typename F> void for_each_conversion(const char *fmt, F fn) {
  vorn_size_t next = 0;
  const char *p = fmt;
  while (*p) {
    if (*p++ != '%')
      continue;
    if (*p == '%') {
      p++;
      continue;
    }
    conversion cv;
    p = parse_conversion(p, &cv, &next);
    if (!cv.conv)
      return;
    fn(cv);
  }
}

// Bounded output: counts every character, stores what fits.
struct writer {
  char *buf;
  vorn_size_t cap;  // characters that fit, the NUL excluded
  vorn_size_t count;
  void put(char c) {
    if (count < cap)
      buf[count] = c;
    count++;
  }
  void pad(char c, vorn_size_t n) {
    while (n--)
      put(c);
  }
  void terminate() {
    if (buf)
      buf[count < cap ? count : cap] = '\0';
  }
};

void write_padded(writer &w, const conversion &cv, const char *text, vorn_size_t len,
                  bool reversed) {
  vorn_size_t padding = cv.width > len ? cv.width - len : 0;
  if (!cv.left)
    w.pad(cv.fill, padding);
  for (vorn_size_t i = 0; i < len; i++)
    w.put(reversed ? text[len - 1 - i] : text[i]);
  if (cv.left)
    w.pad(cv.fill, padding);
}

void write_number(writer &w, const conversion &cv, uint64_t magnitude, bool negative,
                  unsigned base, bool upper) {
  const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char tmp[24];  // 20 decimal digits of 2^64 - 1 and a sign fit
  vorn_size_t n = 0;
  do {
    tmp[n++] = digits[magnitude % base];
    magnitude /= base;
  } while (magnitude);
  if (negative)
    tmp[n++] = '-';
  write_padded(w, cv, tmp, n, true);
}

void write_utf8(writer &w, uint32_t cp) {
  if (cp > 0x10ffff) {
    w.put('?');
  } else if (cp < 0x80) {
    w.put((char)cp);
  } else if (cp < 0x800) {
    w.put((char)(0xc0 | (cp >> 6)));
    w.put((char)(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    w.put((char)(0xe0 | (cp >> 12)));
    w.put((char)(0x80 | ((cp >> 6) & 0x3f)));
    w.put((char)(0x80 | (cp & 0x3f)));
  } else {
    w.put((char)(0xf0 | (cp >> 18)));
    w.put((char)(0x80 | ((cp >> 12) & 0x3f)));
    w.put((char)(0x80 | ((cp >> 6) & 0x3f)));
    w.put((char)(0x80 | (cp & 0x3f)));
  }
}

void write_conversion(writer &w, const conversion &cv, uint64_t v) {
  switch (cv.conv) {
    case 'd': {
      int64_t s = cv.longs ? (int64_t)v : (int64_t)(int32_t)(uint32_t)v;
      // The magnitude is taken in unsigned arithmetic, so the most negative
      // value needs no negation of a signed number.
      uint64_t mag = s < 0 ? 0 - (uint64_t)s : (uint64_t)s;
      write_number(w, cv, mag, s < 0, 10, false);
      break;
    }
    case 'u':
    case 'x':
    case 'X': {
      uint64_t u = cv.longs ? v : (uint64_t)(uint32_t)v;
      write_number(w, cv, u, false, cv.conv == 'u' ? 10 : 16, cv.conv == 'X');
      break;
    }
    case 'p':
      w.put('0');
      w.put('x');
      write_number(w, cv, v, false, 16, false);
      break;
    case 'c':
      w.put((char)(v & 0xff));
      break;
    case 'C':
      write_utf8(w, (uint32_t)v);
      break;
    case 's': {
      const char *s = (const char *)(vorn_addr_t)v;
      if (!s)
        s = "(null)";
      vorn_size_t len = 0;
      // With a precision the text is read no further than that.
      while ((!cv.has_precision || len < cv.precision) && s[len])
        len++;
      write_padded(w, cv, s, len, false);
      break;
    }
    default:
      break;
  }
}

// Formats into buf, which holds cap characters and a NUL (buf may be null
// when cap is 0); returns the length of the whole text.
vorn_size_t format(char *buf, vorn_size_t cap, const char *fmt, va_list args) {
  // Pass 1: count the recognised conversions.
  vorn_size_t count = 0;
  for_each_conversion(fmt, [&](const conversion &cv) {
    if (recognised(cv.conv))
      count++;
  });

  slot stack_slots[STACK_SLOTS];
  slot *slots = stack_slots;
  slot *heap_slots = nullptr;
  if (count > STACK_SLOTS) {
    vorn_size_t bytes;
    saved_error err;
    err.save();
    if (!__builtin_mul_overflow(count, sizeof(slot), &bytes))
      heap_slots = (slot *)vorn_malloc(bytes);
    if (heap_slots) {
      slots = heap_slots;
    } else {
      err.restore();
      count = STACK_SLOTS;
    }
  }
  for (vorn_size_t i = 0; i < count; i++)
    slots[i].kind = ARG_NONE;
  // Record each position's kind.
  for_each_conversion(fmt, [&](const conversion &cv) {
    if (recognised(cv.conv) && cv.index < count)
      slots[cv.index].kind = kind_of(cv);
  });

  // Pass 2: fetch the arguments in position order.
  for (vorn_size_t i = 0; i < count; i++) {
    switch (slots[i].kind) {
      case ARG_UINT:
        slots[i].value = va_arg(args, unsigned int);
        break;
      case ARG_LONG:
        slots[i].value = (uint64_t)va_arg(args, long long);
        break;
      case ARG_ULONG:
        slots[i].value = va_arg(args, unsigned long long);
        break;
      case ARG_POINTER:
        slots[i].value = (vorn_addr_t)va_arg(args, void *);
        break;
      case ARG_INT:
      case ARG_CHAR:
      case ARG_NONE:
        slots[i].value = (uint64_t)(int64_t)va_arg(args, int);
        break;
    }
  }

  // Pass 3: write.
  writer w = {buf, cap, 0};
  vorn_size_t next = 0;
  const char *p = fmt;
  while (*p) {
    if (*p != '%') {
      w.put(*p++);
      continue;
    }
    p++;
    if (*p == '%') {
      w.put('%');
      p++;
      continue;
    }
    conversion cv;
    p = parse_conversion(p, &cv, &next);
    if (!cv.conv)
      break;
    if (!recognised(cv.conv))
      w.put(cv.conv);
    else if (cv.index < count)
      write_conversion(w, cv, slots[cv.index].value);
  }
  w.terminate();
  vorn_free(heap_slots);
  return w.count;
}

int clamp_int(vorn_size_t n) { return n > 0x7fffffff ? 0x7fffffff : (int)n; }

const char *langcat_identity(const char *s) { return s; }

}  // namespace

// The translation hook; the message-catalogue module replaces it.
const char *(*vorn_langcat)(const char *s) = langcat_identity;

// Stores at most n - 1 characters and a NUL; returns the number stored.
int vorn_vsnprintf(char *str, vorn_size_t n, const char *fmt, va_list args) {
  if (n == 0)
    return 0;
  vorn_size_t len = format(str, n - 1, fmt, args);
  return clamp_int(len < n - 1 ? len : n - 1);
}

// Stores at most n - 1 characters and a NUL; returns the number stored.
int vorn_snprintf(char *str, vorn_size_t n, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vorn_vsnprintf(str, n, fmt, args);
  va_end(args);
  return r;
}

// Formats into a static buffer; longer text is formatted again into a heap
// block of the right size, or shown cut short with "..." when none is had.
int vorn_vprintf(const char *fmt, va_list args) {
  static char buf[256];
  va_list again;
  va_copy(again, args);
  vorn_size_t len = format(buf, sizeof(buf) - 1, fmt, args);
  if (len < sizeof(buf)) {
    if (vorn_xputs)
      vorn_xputs(buf);
  } else {
    saved_error err;
    err.save();
    char *big = (char *)vorn_malloc(len + 1);
    if (big) {
      format(big, len, fmt, again);
      if (vorn_xputs)
        vorn_xputs(big);
      vorn_free(big);
    } else {
      err.restore();
      buf[252] = '.';
      buf[253] = '.';
      buf[254] = '.';
      if (vorn_xputs)
        vorn_xputs(buf);
    }
  }
  va_end(again);
  return clamp_int(len);
}

// Formats to the output hook; returns the length of the whole text.
int vorn_printf(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vorn_vprintf(fmt, args);
  va_end(args);
  return r;
}

// vorn_printf with the format translated first.
int vorn_printf_(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vorn_vprintf(vorn_langcat(fmt), args);
  va_end(args);
  return r;
}

// Translated text and a newline.
int vorn_puts_(const char *s) {
  if (vorn_xputs) {
    vorn_xputs(vorn_langcat(s));
    vorn_xputs("\n");
  }
  return 0;
}

// Newly allocated text: tried in 256 bytes first, then in exactly the
// length needed. Null with the allocator's error.
char *vorn_xvasprintf(const char *fmt, va_list args) {
  va_list again;
  va_copy(again, args);
  const vorn_size_t first = 255;
  char *s = (char *)vorn_malloc(first + 1);
  if (s) {
    vorn_size_t len = format(s, first, fmt, args);
    if (len > first) {
      vorn_free(s);
      s = nullptr;
      if (len + 1 > len)
        s = (char *)vorn_malloc(len + 1);
      else
        vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
      if (s)
        format(s, len, fmt, again);
    }
  }
  va_end(again);
  return s;
}

// Newly allocated formatted text, or null with VORN_ERR_OUT_OF_MEMORY.
char *vorn_xasprintf(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char *s = vorn_xvasprintf(fmt, args);
  va_end(args);
  return s;
}
