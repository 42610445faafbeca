// SPDX-License-Identifier: GPL-3.0-or-later
// vorn-mkpasswd-pbkdf2: makes the PBKDF2-HMAC-SHA512 password hash that the
// hashedpass command takes, from a password typed twice without echo (or read
// once from a pipe), with a random salt from libgcrypt.

#include <errno.h>
#include <getopt.h>
#include <gcrypt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace {

// Exit statuses.
constexpr int exit_ok = 0;
constexpr int exit_failure = 1;  // no password, passwords differ, derivation failed
constexpr int exit_usage = 2;    // bad option or argument

// Upper limits that keep the hash text a reasonable length.
constexpr unsigned long max_salt = 1024;
// Each byte becomes two hex digits in the output, so 1024 bytes of salt or hash print as 2048
// characters.
constexpr unsigned long max_buflen = 1024;

const char *program = "vorn-mkpasswd-pbkdf2";

void usage(FILE *out) {
  fprintf(out,
          "Usage: %s [OPTION]...\n"
          "Make a PBKDF2-HMAC-SHA512 hash of a password for the hashedpass command.\n"
          "The password is typed twice without echo, or read once (one line) from\n"
          "standard input when that is not a terminal.\n"
          "\n"
          "  -c, --iteration-count=NUM  number of PBKDF2 iterations (default 10000)\n"
          "  -s, --salt=NUM             length of the random salt in bytes (default 64)\n"
          "  -l, --buflen=NUM           length of the hash in bytes (default 64)\n"
          "  -h, --help                 show this help and exit\n"
          "\n"
          "Exit status: 0 on success, 1 when no hash was made (no password, the two\n"
          "entries differ, a library failure), 2 on a usage error.\n",
          program);
}

// Accepts a whole decimal number from 1 to max. *out is written only on success, so a rejected
// argument leaves the caller's default in place.
bool parse_count(const char *arg, unsigned long max, unsigned long *out) {
  // strtoul accepts a minus sign and wraps the result to a huge unsigned value, so a leading one
  // is refused here.
  if (!*arg || *arg == '-')
    return false;
  char *end;
  errno = 0;
  unsigned long v = strtoul(arg, &end, 10);
  // errno catches overflow and *end catches trailing text: "10k" stops at the k and is rejected.
  if (errno || *end || v == 0 || v > max)
    return false;
  *out = v;
  return true;
}

// Clears a string's bytes before it is released.
void wipe(std::string &s) {
  // explicit_bzero is used because the compiler may drop a plain memset on memory that is about to
  // be released. It must run before clear(), which sets the size to 0.
  if (!s.empty())
    explicit_bzero(&s[0], s.size());
  s.clear();
}

// One line from standard input, without its line end; false at end of input.
bool read_line(std::string &line) {
  // An empty line still returns true with an empty string. A last line that ends without a newline
  // is accepted too.
  line.clear();
  // c is an int so that EOF stays distinct from a 0xFF byte.
  int c;
  bool any = false;
  while ((c = getchar()) != EOF) {
    any = true;
    if (c == '\n')
      break;
    line += static_cast<char>(c);
  }
  // Handles CRLF input: "abc\r\n" gives "abc".
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return any;
}

// Reads a line from the terminal with echo turned off. Echo goes off (and
// keys typed ahead are dropped) before the prompt appears, so everything
// typed after it is kept and nothing of it is shown.
bool read_hidden(const char *prompt, std::string &line) {
  struct termios saved, quiet;
  // If this fails, saved is never filled in, so have_tty also guards the restore below.
  bool have_tty = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (have_tty) {
    quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Echoes just the newline, so the next output starts on a fresh line after Enter.
    quiet.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  fputs(prompt, stdout);
  // The prompt has no newline, so it could otherwise sit in the buffer while the program waits for
  // input.
  fflush(stdout);
  bool ok = read_line(line);
  // Runs whether or not a line was read, so end of input does not leave echo off.
  if (have_tty)
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return ok;
}

std::string hex(const unsigned char *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    // High half first: 0xAF gives 10 then 15, printed as "af".
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  unsigned long iterations = 10000, saltlen = 64, buflen = 64;
  static const struct option options[] = {
      {"iteration-count", required_argument, nullptr, 'c'},
      {"salt", required_argument, nullptr, 's'},
      {"buflen", required_argument, nullptr, 'l'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  int opt;
  while ((opt = getopt_long(argc, argv, "c:s:l:h", options, nullptr)) != -1) {
    switch (opt) {
    case 'c':
      if (!parse_count(optarg, UINT_MAX, &iterations)) {
        fprintf(stderr, "%s: invalid iteration count `%s'\n", program, optarg);
        return exit_usage;
      }
      break;
    case 's':
      if (!parse_count(optarg, max_salt, &saltlen)) {
        fprintf(stderr, "%s: invalid salt length `%s' (1 to %lu bytes)\n", program, optarg,
                max_salt);
        return exit_usage;
      }
      break;
    case 'l':
      if (!parse_count(optarg, max_buflen, &buflen)) {
        fprintf(stderr, "%s: invalid hash length `%s' (1 to %lu bytes)\n", program, optarg,
                max_buflen);
        return exit_usage;
      }
      break;
    case 'h':
      usage(stdout);
      return exit_ok;
    // getopt_long has already printed what was wrong, so only the hint is added.
    default:
      fprintf(stderr, "Try `%s --help' for more information.\n", program);
      return exit_usage;
    }
  }
  if (optind < argc) {
    fprintf(stderr, "%s: unexpected argument `%s'\n", program, argv[optind]);
    fprintf(stderr, "Try `%s --help' for more information.\n", program);
    return exit_usage;
  }

  // libgcrypt requires this call before its other functions, as it also initializes the library.
  if (!gcry_check_version(GCRYPT_VERSION)) {
    fprintf(stderr, "%s: libgcrypt version mismatch\n", program);
    return exit_failure;
  }
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);

  std::string password;
  if (isatty(STDIN_FILENO)) {
    std::string again;
    // End of input at the first prompt skips the second one.
    bool ok = read_hidden("Enter password: ", password) &&
              read_hidden("Reenter password: ", again);
    // Compare before again is wiped.
    bool same = ok && password == again;
    wipe(again);
    if (!ok) {
      wipe(password);
      fprintf(stderr, "%s: no password given\n", program);
      return exit_failure;
    }
    if (!same) {
      wipe(password);
      fprintf(stderr, "%s: the passwords do not match\n", program);
      return exit_failure;
    }
  } else if (!read_line(password)) {
    fprintf(stderr, "%s: no password given\n", program);
    return exit_failure;
  }

  // Both buffers get their full size up front because libgcrypt writes straight into them.
  // parse_count refuses 0, so neither is empty.
  std::string salt(saltlen, '\0'), hash(buflen, '\0');
  gcry_randomize(&salt[0], saltlen, GCRY_STRONG_RANDOM);
  gcry_error_t err = gcry_kdf_derive(password.data(), password.size(), GCRY_KDF_PBKDF2,
                                     GCRY_MD_SHA512, salt.data(), saltlen, iterations, buflen,
                                     &hash[0]);
  // Done before err is checked, so success and failure both clear the password.
  wipe(password);
  if (err) {
    wipe(hash);
    fprintf(stderr, "%s: PBKDF2 failed: %s\n", program, gcry_strerror(err));
    return exit_failure;
  }
  // The iteration count and salt are printed beside the hash because checking a password means
  // repeating the derivation with the same values.
  printf("PBKDF2 hash of your password is vorn.pbkdf2.sha512.%lu.%s.%s\n", iterations,
         hex(reinterpret_cast<const unsigned char *>(salt.data()), saltlen).c_str(),
         hex(reinterpret_cast<const unsigned char *>(hash.data()), buflen).c_str());
  wipe(hash);
  // Buffered output may not be written until here, so a failed write, such as to a full disk,
  // gives exit_failure.
  return fflush(stdout) == 0 ? exit_ok : exit_failure;
}
