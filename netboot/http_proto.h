// SPDX-License-Identifier: GPL-3.0-or-later
// HTTP/1.1 (RFC 7230, RFC 7233) as the client reads it: the request line and
// headers it sends, and a parser for the response that arrives in pieces of
// any size: status line, headers, then the body (plain, bounded by
// Content-Length or by the end of the connection, or chunked), handed out as
// spans of the input. A ranged request is answered only by 206 with a
// matching Content-Range, or by 200 with the whole file, whose first bytes
// are then skipped. Header-only: the http module, its tests and its fuzz
// target share it; nothing here is exported.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/misc.h>

#include <stdarg.h>

namespace vorn_http {

constexpr uint64_t unknown = ~(uint64_t)0;
// Longest status or header line kept; a longer one is an error, so a server
// cannot make the client hold an endless line.
constexpr vorn_size_t max_line = 8192;
// Largest chunk announced by a chunk-size line.
constexpr uint64_t max_chunk = 0x80000000ULL;

// Bytes that may stand in a request path as they are: visible ASCII. Others
// (controls, space, DEL, bytes above 0x7f) are percent-encoded, so that a
// file name cannot end the request line or add header lines.
static inline bool path_byte_ok(uint8_t c) { return c > 0x20 && c < 0x7f; }

// The request for path on host (with ":PORT" when port is non-zero); with
// ranged, from offset on. Its length (without NUL) or 0 when it does not fit
// in cap bytes.
static inline vorn_size_t build_request(char *buf, vorn_size_t cap, const char *path,
                                        const char *host, unsigned port, bool ranged,
                                        uint64_t offset) {
  vorn_size_t n = 0;
  bool ok = true;
  auto put = [&](const char *s, vorn_size_t len) {
    if (!ok || len >= cap - n) {
      ok = false;
      return;
    }
    vorn_memmove(buf + n, s, len);
    n += len;
    buf[n] = 0;
  };
  auto puts = [&](const char *s) { put(s, vorn_strlen(s)); };
  if (cap == 0)
    return 0;
  buf[0] = 0;
  puts("GET ");
  static const char hex[] = "0123456789ABCDEF";
  for (const char *p = path; *p && ok; p++) {
    uint8_t c = (uint8_t)*p;
    if (path_byte_ok(c)) {
      put(p, 1);
    } else {
      char e[3] = {'%', hex[c >> 4], hex[c & 15]};
      put(e, 3);
    }
  }
  puts(" HTTP/1.1\r\nHost: ");
  puts(host);
  char num[48];
  if (port) {
    vorn_snprintf(num, sizeof num, ":%u", port);
    puts(num);
  }
  puts("\r\nUser-Agent: VORN 2.04\r\n");
  if (ranged) {
    vorn_snprintf(num, sizeof num, "Range: bytes=%llu-\r\n", (unsigned long long)offset);
    puts(num);
  }
  puts("\r\n");
  return ok ? n : 0;
}

// A decimal number filling [s, s + n), without overflow.
static inline bool parse_decimal(const char *s, vorn_size_t n, uint64_t *out) {
  if (n == 0 || n > 20)
    return false;
  uint64_t v = 0;
  for (vorn_size_t i = 0; i < n; i++) {
    if (s[i] < '0' || s[i] > '9' || __builtin_mul_overflow(v, (uint64_t)10, &v) ||
        __builtin_add_overflow(v, (uint64_t)(s[i] - '0'), &v))
      return false;
  }
  *out = v;
  return true;
}

// A chunk-size line: hexadecimal digits, then optional white space and
// extensions after ";". false when malformed; *size may exceed max_chunk.
static inline bool parse_chunk_size(const char *s, vorn_size_t n, uint64_t *out) {
  vorn_size_t i = 0;
  uint64_t v = 0;
  for (; i < n && vorn_isxdigit(s[i]); i++) {
    unsigned d = s[i] <= '9' ? (unsigned)(s[i] - '0') : (unsigned)((s[i] | 0x20) - 'a' + 10);
    if (v >> 60)
      return false;  // more than 64 bits
    v = v << 4 | d;
  }
  if (i == 0)
    return false;
  while (i < n && (s[i] == ' ' || s[i] == '\t'))
    i++;
  if (i < n && s[i] != ';')
    return false;
  *out = v;
  return true;
}

// The response of one request. Feed it the bytes as they come; it calls the
// body function with spans of them and records the first error.
class response {
 public:
  // ranged: the request asked for the bytes from offset on.
  void start(bool ranged, uint64_t offset) {
    ranged_ = ranged;
    offset_ = ranged ? offset : 0;
    skip_ = 0;
    line_len_ = 0;
    first_line_done_ = headers_done_ = done_ = false;
    chunked_ = have_length_ = have_range_ = false;
    status_ = 0;
    length_value_ = 0;
    content_length_ = file_size_ = range_total_ = unknown;
    range_first_ = chunk_left_ = seen_ = delivered_ = 0;
    chunk_state_ = 0;
    error_ = VORN_ERR_NONE;
    msg_[0] = 0;
  }

  template <typename F> void feed(const uint8_t *p, vorn_size_t n, F &&body) {
    while (n > 0 && !error_ && !done_) {
      if (headers_done_ && chunk_state_ == 0) {
        vorn_size_t take = n;
        if (chunked_ || content_length_ != unknown) {
          uint64_t left = chunked_ ? chunk_left_ : content_length_ - seen_;
          if (take > left)
            take = (vorn_size_t)left;
        }
        deliver(p, take, body);
        p += take;
        n -= take;
        if (chunked_) {
          chunk_left_ -= take;
          if (chunk_left_ == 0)
            chunk_state_ = 1;
        } else if (content_length_ != unknown && seen_ == content_length_) {
          done_ = true;
        }
        continue;
      }
      // A line: up to "\n", kept across pieces.
      vorn_size_t i = 0;
      while (i < n && p[i] != '\n')
        i++;
      vorn_size_t add = i;
      if (line_len_ + add > max_line) {
        fail(VORN_ERR_NET_PACKET_TOO_BIG, "HTTP line longer than %u bytes", (unsigned)max_line);
        return;
      }
      vorn_memmove(line_ + line_len_, p, add);
      line_len_ += add;
      if (i == n)
        return;  // the rest of the line comes later
      p += i + 1;
      n -= i + 1;
      while (line_len_ > 0 && line_[line_len_ - 1] == '\r')
        line_len_--;
      line_[line_len_] = 0;
      handle_line();
      line_len_ = 0;
    }
  }

  // The connection ended (closed by the server or broken).
  void end_of_connection() {
    if (done_ || error_)
      return;
    if (!headers_done_)
      fail(VORN_ERR_NET_UNKNOWN_ERROR, "connection closed before the HTTP headers ended");
    else if (chunked_ || content_length_ != unknown)
      fail(VORN_ERR_IO, "connection closed after %llu of %s bytes",
           (unsigned long long)seen_,
           chunked_ ? "the chunked" : "the announced");
    else
      done_ = true;  // a body that lasts until the connection ends
  }

  bool headers_done() const { return headers_done_; }
  bool done() const { return done_; }
  vorn_err_t error() const { return error_; }
  const char *message() const { return msg_; }
  int status() const { return status_; }
  // The size of the whole file when the response says it, else unknown.
  uint64_t file_size() const { return file_size_; }
  // Body bytes handed out so far.
  uint64_t delivered() const { return delivered_; }

 private:
  template <typename F> void deliver(const uint8_t *p, vorn_size_t n, F &&body) {
    seen_ += n;
    // A 200 to a ranged request holds the whole file: skip to the offset.
    if (skip_ > 0) {
      vorn_size_t s = skip_ < n ? (vorn_size_t)skip_ : n;
      skip_ -= s;
      p += s;
      n -= s;
    }
    if (n > 0) {
      delivered_ += n;
      body(p, n);
    }
  }

  __attribute__((format(printf, 3, 4))) void fail(vorn_err_t e, const char *fmt, ...) {
    if (error_)
      return;
    error_ = e;
    va_list ap;
    va_start(ap, fmt);
    vorn_vsnprintf(msg_, sizeof msg_, fmt, ap);
    va_end(ap);
  }

  // The header name (ignoring case) and the value after it, white space
  // trimmed; null when the line is another header.
  const char *header_value(const char *name) {
    vorn_size_t k = vorn_strlen(name);
    if (line_len_ <= k || vorn_strncasecmp(line_, name, k) != 0 || line_[k] != ':')
      return nullptr;
    char *v = line_ + k + 1;
    while (*v == ' ' || *v == '\t')
      v++;
    char *e = line_ + line_len_;
    while (e > v && (e[-1] == ' ' || e[-1] == '\t'))
      *--e = 0;
    return v;
  }

  void status_line() {
    first_line_done_ = true;
    if (line_len_ < 12 || vorn_strncmp(line_, "HTTP/1.1 ", 9) != 0 ||
        !vorn_isdigit(line_[9]) || !vorn_isdigit(line_[10]) || !vorn_isdigit(line_[11]) ||
        (line_len_ > 12 && line_[12] != ' ')) {
      fail(VORN_ERR_NET_UNKNOWN_ERROR, "unsupported HTTP response");
      return;
    }
    status_ = (line_[9] - '0') * 100 + (line_[10] - '0') * 10 + (line_[11] - '0');
    if (status_ == 200 || status_ == 206) {
      if (status_ == 200 && ranged_)
        skip_ = offset_;
      if (status_ == 206 && !ranged_)
        fail(VORN_ERR_NET_UNKNOWN_ERROR, "HTTP 206 to a request without a range");
      return;
    }
    // The status text for the message: printable characters only.
    char text[64];
    vorn_size_t k = 0;
    for (const char *s = line_len_ > 13 ? line_ + 13 : ""; *s && k + 1 < sizeof text; s++)
      text[k++] = (*s >= 0x20 && *s < 0x7f) ? *s : '?';
    text[k] = 0;
    if (status_ == 404)
      fail(VORN_ERR_FILE_NOT_FOUND, "not found");
    else
      fail(VORN_ERR_NET_UNKNOWN_ERROR, "unsupported HTTP error %d: %s", status_, text);
  }

  void header_line() {
    const char *v;
    if ((v = header_value("Content-Length"))) {
      if (have_length_)
        return;  // the first one counts
      uint64_t len;
      if (!parse_decimal(v, vorn_strlen(v), &len)) {
        fail(VORN_ERR_NET_UNKNOWN_ERROR, "bad HTTP Content-Length `%.32s'", v);
        return;
      }
      have_length_ = true;
      length_value_ = len;
    } else if ((v = header_value("Transfer-Encoding"))) {
      // Only "chunked" alone is understood; other codings are refused.
      if (vorn_strcasecmp(v, "chunked") != 0) {
        fail(VORN_ERR_NET_UNKNOWN_ERROR, "unsupported HTTP Transfer-Encoding `%.32s'", v);
        return;
      }
      chunked_ = true;
    } else if ((v = header_value("Content-Range"))) {
      // "bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
      if (vorn_strncasecmp(v, "bytes ", 6) != 0) {
        fail(VORN_ERR_NET_UNKNOWN_ERROR, "bad HTTP Content-Range `%.32s'", v);
        return;
      }
      const char *s = v + 6, *dash = vorn_strchr(s, '-'), *slash = dash ? vorn_strchr(dash, '/') : nullptr;
      uint64_t first, last, total = unknown;
      if (!dash || !slash || !parse_decimal(s, (vorn_size_t)(dash - s), &first) ||
          !parse_decimal(dash + 1, (vorn_size_t)(slash - dash - 1), &last) || last < first ||
          (vorn_strcmp(slash + 1, "*") != 0 &&
           (!parse_decimal(slash + 1, vorn_strlen(slash + 1), &total) || last >= total))) {
        fail(VORN_ERR_NET_UNKNOWN_ERROR, "bad HTTP Content-Range `%.32s'", v);
        return;
      }
      have_range_ = true;
      range_first_ = first;
      range_total_ = total;
    }
  }

  void headers_end() {
    headers_done_ = true;
    if (status_ == 206 && (!have_range_ || range_first_ != offset_)) {
      fail(VORN_ERR_NET_UNKNOWN_ERROR, "HTTP range answered from another offset");
      return;
    }
    if (!chunked_ && have_length_)
      content_length_ = length_value_;
    if (status_ == 200 && have_length_ && !chunked_)
      file_size_ = length_value_;
    else if (status_ == 206 && range_total_ != unknown)
      file_size_ = range_total_;
    if (skip_ && content_length_ != unknown && skip_ > content_length_) {
      fail(VORN_ERR_OUT_OF_RANGE, "HTTP range beyond the end of the file");
      return;
    }
    if (chunked_)
      chunk_state_ = 2;
    else if (content_length_ == 0)
      done_ = true;
  }

  void handle_line() {
    if (chunk_state_ == 1) {
      // The end of a chunk's data: an empty line.
      if (line_len_ != 0)
        fail(VORN_ERR_NET_UNKNOWN_ERROR, "HTTP chunk longer than announced");
      chunk_state_ = 2;
      return;
    }
    if (chunk_state_ == 2) {
      uint64_t size;
      if (!parse_chunk_size(line_, line_len_, &size)) {
        fail(VORN_ERR_NET_UNKNOWN_ERROR, "bad HTTP chunk size `%.32s'", line_);
        return;
      }
      if (size > max_chunk) {
        fail(VORN_ERR_NET_PACKET_TOO_BIG, "HTTP chunk of %llu bytes is too large",
             (unsigned long long)size);
        return;
      }
      if (size == 0) {
        // The last chunk; trailers, if any, are not needed.
        done_ = true;
        if (file_size_ == unknown && !ranged_)
          file_size_ = delivered_;
        return;
      }
      chunk_left_ = size;
      chunk_state_ = 0;
      return;
    }
    if (!first_line_done_) {
      status_line();
      return;
    }
    if (line_len_ == 0) {
      headers_end();
      return;
    }
    header_line();
  }

  bool ranged_ = false;
  uint64_t offset_ = 0, skip_ = 0;
  char line_[max_line + 1];
  vorn_size_t line_len_ = 0;
  bool first_line_done_ = false, headers_done_ = false, done_ = false;
  bool chunked_ = false, have_length_ = false, have_range_ = false;
  int status_ = 0;
  uint64_t length_value_ = 0, content_length_ = unknown, file_size_ = unknown;
  uint64_t range_first_ = 0, range_total_ = unknown;
  uint64_t chunk_left_ = 0;
  int chunk_state_ = 0;  // 0 data, 1 the empty line after a chunk, 2 a chunk-size line
  uint64_t seen_ = 0, delivered_ = 0;
  vorn_err_t error_ = VORN_ERR_NONE;
  char msg_[256] = {};
};

}  // namespace vorn_http
