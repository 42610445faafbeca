// SPDX-License-Identifier: GPL-3.0-or-later
// HTTP responses as the client reads them: status lines, headers, lengths
// and chunk sizes (every one a server could get wrong), bodies split at
// every byte, ranges answered right and wrong, and the request it sends.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "netboot/http_proto.h"

namespace {

using vorn_http::response;

struct result {
  vorn_err_t err;
  std::string msg, body;
  bool headers, done;
  uint64_t size;
};

// Feeds text in pieces of step bytes (0: all at once), then ends the
// connection when close is set.
result parse(const std::string &text, size_t step = 0, bool close = false, bool ranged = false,
             uint64_t offset = 0) {
  auto r = std::make_unique<response>();
  r->start(ranged, offset);
  std::string body;
  size_t n = step ? step : text.size();
  for (size_t i = 0; i < text.size(); i += n)
    r->feed((const uint8_t *)text.data() + i, std::min(n, text.size() - i),
            [&](const uint8_t *p, vorn_size_t len) { body.append((const char *)p, len); });
  if (close)
    r->end_of_connection();
  return {r->error(), r->message(), body, r->headers_done(), r->done(), r->file_size()};
}

const std::string ok = "HTTP/1.1 200 OK\r\n";

struct status_case {
  const char *what;
  std::string text;
  vorn_err_t err;
  const char *msg;
  std::string body;
  uint64_t size;
};

TEST(Http, StatusLinesHeadersAndLengths) {
  const uint64_t unknown = vorn_http::unknown;
  const status_case cases[] = {
      {"a plain body", ok + "Content-Length: 5\r\n\r\nhello", VORN_ERR_NONE, "", "hello", 5},
      {"bytes after the body are no part of it", ok + "Content-Length: 2\r\n\r\nhello",
       VORN_ERR_NONE, "", "he", 2},
      {"header names ignore case, values lose white space",
       ok + "content-length:\t 3 \r\n\r\nabc", VORN_ERR_NONE, "", "abc", 3},
      {"the first Content-Length counts", ok + "Content-Length: 1\r\nContent-Length: 9\r\n\r\nxy",
       VORN_ERR_NONE, "", "x", 1},
      {"bare newlines", "HTTP/1.1 200 OK\nContent-Length: 1\n\nz", VORN_ERR_NONE, "", "z", 1},
      {"an empty body", ok + "Content-Length: 0\r\n\r\n", VORN_ERR_NONE, "", "", 0},
      {"404", "HTTP/1.1 404 Not Found\r\n\r\n", VORN_ERR_FILE_NOT_FOUND, "not found", "",
       unknown},
      {"another status", "HTTP/1.1 500 Internal Server Error\r\n\r\n", VORN_ERR_NET_UNKNOWN_ERROR,
       "unsupported HTTP error 500: Internal Server Error", "", unknown},
      {"a status text with control bytes", "HTTP/1.1 503 A\x01\x7f\r\n\r\n",
       VORN_ERR_NET_UNKNOWN_ERROR, "unsupported HTTP error 503: A??", "", unknown},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\n", VORN_ERR_NET_UNKNOWN_ERROR,
       "unsupported HTTP response", "", unknown},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", VORN_ERR_NET_UNKNOWN_ERROR,
       "unsupported HTTP response", "", unknown},
      {"a short status", "HTTP/1.1 20\r\n\r\n", VORN_ERR_NET_UNKNOWN_ERROR,
       "unsupported HTTP response", "", unknown},
      {"a status with letters", "HTTP/1.1 2x0 OK\r\n\r\n", VORN_ERR_NET_UNKNOWN_ERROR,
       "unsupported HTTP response", "", unknown},
      {"a four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", VORN_ERR_NET_UNKNOWN_ERROR,
       "unsupported HTTP response", "", unknown},
      {"a negative length", ok + "Content-Length: -1\r\n\r\n", VORN_ERR_NET_UNKNOWN_ERROR,
       "bad HTTP Content-Length `-1'", "", unknown},
      {"a length past 64 bits", ok + "Content-Length: 18446744073709551616\r\n\r\n",
       VORN_ERR_NET_UNKNOWN_ERROR, "bad HTTP Content-Length `18446744073709551616'", "",
       unknown},
      {"a length with a tail", ok + "Content-Length: 12 34\r\n\r\n", VORN_ERR_NET_UNKNOWN_ERROR,
       "bad HTTP Content-Length `12 34'", "", unknown},
      {"an empty length", ok + "Content-Length:\r\n\r\n", VORN_ERR_NET_UNKNOWN_ERROR,
       "bad HTTP Content-Length `'", "", unknown},
      {"another transfer coding", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       VORN_ERR_NET_UNKNOWN_ERROR, "unsupported HTTP Transfer-Encoding `gzip, chunked'", "",
       unknown},
      {"a header line without end", ok + "X: " + std::string(9000, 'a'),
       VORN_ERR_NET_PACKET_TOO_BIG, "HTTP line longer than 8192 bytes", "", unknown},
      {"206 to a plain request", "HTTP/1.1 206 Partial Content\r\n\r\n",
       VORN_ERR_NET_UNKNOWN_ERROR, "HTTP 206 to a request without a range", "", unknown},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t step : {(size_t)0, (size_t)1, (size_t)7}) {
      result r = parse(c.text, step);
      EXPECT_EQ(r.err, c.err) << r.msg;
      EXPECT_EQ(r.msg, c.msg);
      EXPECT_EQ(r.body, c.body);
      if (!c.err)
        EXPECT_EQ(r.size, c.size);
    }
  }
}

TEST(Http, ChunkedBodies) {
  const std::string te = ok + "Transfer-Encoding: chunked\r\n\r\n";
  const status_case cases[] = {
      {"two chunks", te + "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", VORN_ERR_NONE, "",
       "hello world", 11},
      {"upper-case digits and trailers", te + "A\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n",
       VORN_ERR_NONE, "", "0123456789", 10},
      {"a chunk longer than announced", te + "2\r\nabc\r\n0\r\n\r\n",
       VORN_ERR_NET_UNKNOWN_ERROR, "HTTP chunk longer than announced", "ab", 0},
      {"a size with letters", te + "5g\r\nhello\r\n", VORN_ERR_NET_UNKNOWN_ERROR,
       "bad HTTP chunk size `5g'", "", 0},
      {"an empty size", te + "\r\nhello\r\n", VORN_ERR_NET_UNKNOWN_ERROR,
       "bad HTTP chunk size `'", "", 0},
      {"a negative size", te + "-1\r\n", VORN_ERR_NET_UNKNOWN_ERROR, "bad HTTP chunk size `-1'",
       "", 0},
      {"a size just over the limit", te + "80000001\r\n", VORN_ERR_NET_PACKET_TOO_BIG,
       "HTTP chunk of 2147483649 bytes is too large", "", 0},
      {"a size past 64 bits", te + "10000000000000000\r\n", VORN_ERR_NET_UNKNOWN_ERROR,
       "bad HTTP chunk size `10000000000000000'", "", 0},
      {"the largest size", te + "80000000\r\nab", VORN_ERR_NONE, "", "ab", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t step : {(size_t)0, (size_t)1, (size_t)3}) {
      result r = parse(c.text, step);
      EXPECT_EQ(r.err, c.err) << r.msg;
      EXPECT_EQ(r.msg, c.msg);
      EXPECT_EQ(r.body, c.body);
      if (!c.err && r.done)
        EXPECT_EQ(r.size, c.size);
    }
  }
}

TEST(Http, ConnectionEnds) {
  // A body without a length lasts until the server closes.
  result r = parse(ok + "\r\nall of it", 4, true);
  EXPECT_EQ(r.err, VORN_ERR_NONE);
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.body, "all of it");
  // A close before the announced length, or inside chunks, is an error.
  r = parse(ok + "Content-Length: 10\r\n\r\nshort", 0, true);
  EXPECT_EQ(r.err, VORN_ERR_IO);
  EXPECT_EQ(r.msg, "connection closed after 5 of the announced bytes");
  r = parse(ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", 0, true);
  EXPECT_EQ(r.err, VORN_ERR_IO);
  r = parse("HTTP/1.1 200 O", 0, true);
  EXPECT_EQ(r.err, VORN_ERR_NET_UNKNOWN_ERROR);
  EXPECT_EQ(r.msg, "connection closed before the HTTP headers ended");
}

// Regression: a server that answers a ranged request with 200 and the whole
// file must not be read as if the bytes began at the offset.
TEST(Http, RangeAnsweredWithTheWholeFileIsSkippedToTheOffset) {
  result r = parse(ok + "Content-Length: 10\r\n\r\n0123456789", 3, false, true, 4);
  EXPECT_EQ(r.err, VORN_ERR_NONE);
  EXPECT_EQ(r.body, "456789");
  EXPECT_EQ(r.size, 10u);
  EXPECT_TRUE(r.done);
}

TEST(Http, RangesAreAcceptedOnlyFromTheAskedOffset) {
  const std::string p = "HTTP/1.1 206 Partial Content\r\n";
  result r = parse(p + "Content-Range: bytes 4-9/10\r\nContent-Length: 6\r\n\r\n456789", 2, false,
                   true, 4);
  EXPECT_EQ(r.err, VORN_ERR_NONE) << r.msg;
  EXPECT_EQ(r.body, "456789");
  EXPECT_EQ(r.size, 10u);
  const std::string bad[] = {
      p + "Content-Range: bytes 0-9/10\r\nContent-Length: 10\r\n\r\n0123456789",  // other offset
      p + "Content-Length: 6\r\n\r\n456789",                                      // no range
      p + "Content-Range: bytes 4-3/10\r\n\r\n",                                 // backwards
      p + "Content-Range: bytes 4-10/10\r\n\r\n",                                // past the end
      p + "Content-Range: items 4-9/10\r\n\r\n",                                 // not bytes
      p + "Content-Range: bytes 4-9/1x\r\n\r\n",                                 // bad total
  };
  for (const auto &b : bad) {
    SCOPED_TRACE(b);
    r = parse(b, 0, false, true, 4);
    EXPECT_EQ(r.err, VORN_ERR_NET_UNKNOWN_ERROR);
    EXPECT_EQ(r.body, "");
  }
  // A whole file shorter than the offset.
  r = parse(ok + "Content-Length: 3\r\n\r\nabc", 0, false, true, 4);
  EXPECT_EQ(r.err, VORN_ERR_OUT_OF_RANGE);
}

TEST(Http, RequestKeepsTheNameInsideItsLine) {
  char buf[512];
  vorn_size_t n = vorn_http::build_request(buf, sizeof buf, "/boot/vmlinuz", "10.0.0.1", 0,
                                           false, 0);
  EXPECT_EQ(std::string(buf, n),
            "GET /boot/vmlinuz HTTP/1.1\r\nHost: 10.0.0.1\r\nUser-Agent: VORN 2.04\r\n\r\n");
  n = vorn_http::build_request(buf, sizeof buf, "/a b", "[fd77::1]", 8080, true, 123);
  EXPECT_EQ(std::string(buf, n),
            "GET /a%20b HTTP/1.1\r\nHost: [fd77::1]:8080\r\nUser-Agent: VORN 2.04\r\n"
            "Range: bytes=123-\r\n\r\n");
  // Line ends in a name cannot add header lines.
  n = vorn_http::build_request(buf, sizeof buf, "/x\r\nCookie: y", "h", 0, false, 0);
  EXPECT_EQ(std::string(buf, n),
            "GET /x%0D%0ACookie:%20y HTTP/1.1\r\nHost: h\r\nUser-Agent: VORN 2.04\r\n\r\n");
  EXPECT_EQ(vorn_http::build_request(buf, 20, "/boot/vmlinuz", "h", 0, false, 0), 0u);
}

}  // namespace
