// SPDX-License-Identifier: GPL-3.0-or-later
// cat: shows a file as UTF-8 text; bytes that cannot be shown as text appear
// as highlighted hexadecimal, and --dos hides the CR of CR/LF line endings.

#include <vorn/mod/optcmd.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/module.h>
#include <vorn/cxx/storage.h>
#include <vorn/term.h>

namespace {

const struct vorn_arg_option options[] = {
    {"dos", 0, 0, N_("Accept DOS-style CR/NL line endings."), nullptr, ARG_TYPE_NONE},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

enum { OPT_DOS };

// Collects text and prints it in pieces rather than a character at a time.
class text_buffer {
 public:
  void put(uint32_t c) {
    if (n_ + 4 >= sizeof(buf_))
      flush();
    // Values beyond Unicode print as "?".
    if (c < 0x80) {
      buf_[n_++] = (char)c;
    } else if (c < 0x800) {
      buf_[n_++] = (char)(0xc0 | (c >> 6));
      buf_[n_++] = (char)(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      buf_[n_++] = (char)(0xe0 | (c >> 12));
      buf_[n_++] = (char)(0x80 | ((c >> 6) & 0x3f));
      buf_[n_++] = (char)(0x80 | (c & 0x3f));
    } else if (c <= 0x10ffff) {
      buf_[n_++] = (char)(0xf0 | (c >> 18));
      buf_[n_++] = (char)(0x80 | ((c >> 12) & 0x3f));
      buf_[n_++] = (char)(0x80 | ((c >> 6) & 0x3f));
      buf_[n_++] = (char)(0x80 | (c & 0x3f));
    } else {
      buf_[n_++] = '?';
    }
  }
  void flush() {
    if (n_ == 0)
      return;
    buf_[n_] = '\0';
    vorn_printf("%s", buf_);
    n_ = 0;
  }

 private:
  char buf_[256];
  vorn_size_t n_ = 0;
};

// Incremental UTF-8 decoder and printer. Bytes of the sequence being decoded
// are kept so that an invalid or unprintable sequence can be shown as it was.
class text_printer {
 public:
  explicit text_printer(bool dos) : dos_(dos) {}

  void byte(uint8_t b) {
    if (held_cr_) {
      held_cr_ = false;
      if (b != '\n')
        show_raw(0x0d);
    }
    if (count_ == 0) {
      start(b);
      return;
    }
    if ((b & 0xc0) != 0x80) {
      // The sequence broke off: show what it had, then start afresh.
      flush_raw();
      start(b);
      return;
    }
    raw_[nraw_++] = b;
    code_ = (code_ << 6) | (b & 0x3f);
    count_--;
    // After the first continuation byte, the bits so far tell whether a
    // shorter sequence could have encoded the value.
    if (nraw_ == 2 && ((len_ == 3 && code_ < 0x20) || (len_ == 4 && code_ < 0x10))) {
      flush_raw();
      return;
    }
    if (count_ == 0)
      complete();
  }

  // Shows the text decoded so far; a partial sequence waits for more bytes.
  void flush() { text_.flush(); }

  // End of input: nothing may stay unshown.
  void finish() {
    flush_raw();
    text_.flush();
    if (held_cr_) {
      held_cr_ = false;
      show_raw(0x0d);
    }
  }

 private:
  void start(uint8_t b) {
    nraw_ = 0;
    raw_[nraw_++] = b;
    if (b < 0x80) {
      if (dos_ && b == '\r') {
        nraw_ = 0;
        held_cr_ = true;
        return;
      }
      code_ = b;
      len_ = 1;
      complete();
    } else if ((b & 0xe0) == 0xc0 && (b & 0x1e)) {
      // 0xc0 and 0xc1 could only encode values below 0x80.
      code_ = b & 0x1f;
      len_ = 2;
      count_ = 1;
    } else if ((b & 0xf0) == 0xe0) {
      code_ = b & 0x0f;
      len_ = 3;
      count_ = 2;
    } else if ((b & 0xf8) == 0xf0) {
      code_ = b & 0x07;
      len_ = 4;
      count_ = 3;
    } else {
      flush_raw();
    }
  }

  void complete() {
    uint32_t c = code_;
    if (c < 0xa1 && !vorn_isprint((int)c) && !vorn_isspace((int)c))
      flush_raw();
    else
      text_.put(c);
    nraw_ = 0;
    count_ = 0;
  }

  void flush_raw() {
    for (int i = 0; i < nraw_; i++)
      show_raw(raw_[i]);
    nraw_ = 0;
    count_ = 0;
  }

  void show_raw(uint8_t b) {
    text_.flush();
    vorn_setcolorstate(VORN_TERM_COLOR_HIGHLIGHT);
    vorn_printf("<%x>", (unsigned)b);
    vorn_setcolorstate(VORN_TERM_COLOR_NORMAL);
  }

  text_buffer text_;
  bool dos_;
  bool held_cr_ = false;
  uint32_t code_ = 0;
  int count_ = 0;  // continuation bytes still expected
  int len_ = 0;    // length of the sequence being decoded
  uint8_t raw_[5] = {};
  int nraw_ = 0;
};

vorn_err_t cmd_cat(vorn_optcmd_context_t ctxt, int argc, char **argv) {
  if (argc != 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("filename expected"));

  vorn::unique_file file(vorn_file_open(argv[0], VORN_FILE_TYPE_CAT));
  if (!file)
    return vorn_errno;

  text_printer out(ctxt->state[OPT_DOS].set != 0);
  char buf[512];
  vorn_ssize_t size;
  while ((size = vorn_file_read(file.get(), buf, sizeof(buf))) > 0) {
    for (vorn_ssize_t i = 0; i < size; i++)
      out.byte((uint8_t)buf[i]);
    out.flush();
    if (vorn_getkey_noblock() == VORN_TERM_ESC)
      break;
  }
  out.finish();
  vorn_printf("\n");
  vorn_refresh();
  return size < 0 ? vorn_errno : VORN_ERR_NONE;
}

vorn_optcmd_t cmd;

}  // namespace

VORN_MOD_INIT(cat) {
  cmd = vorn_register_optcmd("cat", cmd_cat, 0, N_("FILE"), N_("Show the contents of a file."),
                             options);
}

VORN_MOD_FINI(cat) {
  vorn_unregister_optcmd(cmd);
  cmd = nullptr;
}
