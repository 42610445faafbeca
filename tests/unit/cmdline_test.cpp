// SPDX-License-Identifier: GPL-3.0-or-later
// The command line: editing keys, the history ring, the kill buffer and the
// drawing of the line on test screens; and completion of commands, options,
// devices, partitions and files on a simulated machine whose disks are made
// by sgdisk, mkfs.vfat and mtools.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "unit/fake_screen.h"
#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/command.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/mm.h>
#include <vorn/mod/normal.h>
#include <vorn/mod/optcmd.h>

namespace {

using vorn_test::sh;

// State shared by the Completion and CmdLine tests. make_disks fills it once; ready stays false
// when a tool is missing or a build step fails, and NEED_DISKS then skips the tests that need real
// disks while the others still run.
struct fixture {
  bool ready = false;
  std::string dir, gpt, blank;
};
fixture fx;

// hd0: GPT with a FAT partition holding files and folders; hd1: no table.
void make_disks() {
  // The tools are checked before anything is created, so a host lacking one of them leaves every
  // path empty and ready false.
  for (const char *t : {"mkfs.vfat", "mcopy", "mmd", "sgdisk"})
    if (!vorn_test::have_tool(t))
      return;
  fx.dir = vorn_test::scratch_dir();
  fx.gpt = fx.dir + "/gpt.img";
  fx.blank = fx.dir + "/blank.img";
  std::string esp = "'" + fx.dir + "/esp.img'";
  std::string f = "'" + fx.dir + "/f.txt'";
  // The && chain stops at the first failing command, so ready is true only when both images are
  // complete. The filesystem is built as a separate file of 6144 KiB, which is the +6M partition,
  // and dd then copies it to sector 2048, where sgdisk put that partition. conv=notrunc keeps dd
  // from cutting off the rest of the image, which holds the backup GPT.
  fx.ready = sh("printf 'x\\n' > " + f) && sh("truncate -s 8M '" + fx.gpt + "'") &&
             sh("sgdisk -n 1:2048:+6M -t 1:ef00 '" + fx.gpt + "'") &&
             sh("mkfs.vfat -C " + esp + " 6144") &&
             sh("mmd -i " + esp + " ::EFI ::EFI/BOOT ::docs") &&
             sh("mcopy -i " + esp + " " + f + " ::hello.txt") &&
             sh("mcopy -i " + esp + " " + f + " '::my file.txt'") &&
             sh("mcopy -i " + esp + " " + f + " ::help.cfg") &&
             sh("mcopy -i " + esp + " " + f + " ::EFI/BOOT/BOOTX64.EFI") &&
             sh("dd if=" + esp + " of='" + fx.gpt + "' bs=512 seek=2048 conv=notrunc") &&
             sh("truncate -s 1M '" + fx.blank + "'");
}

// One call of the completion callback, kept with its arguments so that a test can check the texts,
// the kind and the numbering afterwards.
struct listed {
  std::string item;
  vorn_completion_type_t type;
  int count;
};
std::vector<listed> listing;

// Passed to vorn_normal_do_completion as its print callback. It only appends, so whoever starts a
// completion has to clear listing first.
void record(const char *item, vorn_completion_type_t type, int count) {
  listing.push_back({item, type, count});
}

// The insertion (or "<none>") for text; the listing is left in `listing`.
std::string complete(const std::string &text, int *restore = nullptr) {
  // The listing is cleared per call, so items() after this call sees only this completion.
  listing.clear();
  std::string buf = text;
  // Starts at -1, a value that is neither of the two accepted answers, so the check below fails if
  // the completion leaves it unwritten.
  int r = -1;
  char *ins = vorn_normal_do_completion(buf.data(), &r, record);
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE) << text;
  // The restore flag has to be 1 exactly when something was listed, because the prompt must then
  // be drawn again below the listing.
  EXPECT_EQ(r, listing.empty() ? 0 : 1) << text;
  if (restore)
    *restore = r;
  std::string out = ins ? ins : "<none>";
  // The insertion belongs to the caller; it is copied into a string first and then released with
  // vorn_free.
  vorn_free(ins);
  return out;
}

// Returns the texts of the last listing in the order they were reported, and checks on the way
// that the count argument runs 0, 1, 2 and so on without a gap. Call it after complete(), which
// refills the listing.
std::vector<std::string> items() {
  std::vector<std::string> v;
  for (size_t i = 0; i < listing.size(); i++) {
    EXPECT_EQ(listing[i].count, (int)i) << listing[i].item;
    v.push_back(listing[i].item);
  }
  return v;
}

vorn_err_t nothing(vorn_command_t, int, char **) { return VORN_ERR_NONE; }
vorn_err_t nothing_opt(vorn_optcmd_context_t, int, char **) { return VORN_ERR_NONE; }

// The options of the zzopt command. The entry with a null name ends the table, and only-long has 0
// as its short key, so it shows up in a listing as --only-long but never as a single-letter
// option.
const struct vorn_arg_option zz_options[] = {
    {"verbose", 'v', 0, "Say more.", nullptr, ARG_TYPE_NONE},
    {"level", 'l', 0, "Level.", "N", ARG_TYPE_INT},
    {"only-long", 0, 0, "No short key.", nullptr, ARG_TYPE_NONE},
    {nullptr, 0, 0, nullptr, nullptr, ARG_TYPE_NONE},
};

// Boots one machine for the whole program and registers commands whose names start with zz, so the
// expected completions do not depend on which other commands are present.
class Completion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GoogleTest runs this once for each suite that inherits it, and CmdLine derives from
    // Completion. The static flag keeps the second suite from booting again and from registering
    // the commands twice.
    static bool booted = false;
    if (booted)
      return;
    booted = true;
    make_disks();
    // Without the images the machine boots with no disks from here, which is enough for the tests
    // that only complete commands and options. The order of the list makes the partitioned image
    // hd0 and the blank one hd1.
    vorn_test::machine_options options;
    if (fx.ready)
      options.disks = {fx.gpt, fx.blank};
    vorn_test::boot(options);
    vorn_register_command("zzq-alpha", nothing, nullptr, nullptr);
    vorn_register_command("zzq-beta", nothing, nullptr, nullptr);
    vorn_register_command("zzunique", nothing, nullptr, nullptr);
    vorn_register_optcmd("zzopt", nothing_opt, 0, nullptr, nullptr, zz_options);
  }
  // complete() expects no error to be pending, so one left behind by an earlier test must not leak
  // in.
  void SetUp() override { vorn_errno = VORN_ERR_NONE; }
};

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in a test
// body and not in a helper. The do/while makes it one statement that takes a semicolon.
#define NEED_DISKS()                                              \
  do {                                                            \
    if (!fx.ready)                                                \
      GTEST_SKIP() << "sgdisk, mkfs.vfat and mtools are needed";  \
  } while (0)

// A single match is inserted with a closing blank: "zzuni" becomes "zzunique ". Several matches
// insert their common part and are listed: "zzq" grows by "-" and shows both names. When the
// common part is already typed, as in "zzopt --", nothing is inserted and only the listing
// appears.
TEST_F(Completion, CommandsAndOptions) {
  struct {
    const char *text;
    const char *insert;
    std::vector<std::string> listed;  // empty: no listing
  } cases[] = {
      {"zzuni", "que ", {}},
      {"  zzuni", "que ", {}},
      {"zzq", "-", {"zzq-alpha", "zzq-beta"}},
      {"zzq-b", "eta ", {}},
      {"zzqx", "<none>", {}},
      {"zzopt --le", "vel ", {}},
      {"zzopt --o", "nly-long ", {}},
      {"zzopt -", "<none>",
       {"-u", "-v", "-l", "--help", "--usage", "--verbose", "--level", "--only-long"}},
      {"zzopt --", "<none>", {"--help", "--usage", "--verbose", "--level", "--only-long"}},
      // A plain command has no option table.
      {"zzunique --he", "<none>", {}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(complete(c.text), c.insert) << c.text;
    EXPECT_EQ(items(), c.listed) << c.text;
  }
}

// With nothing typed each command matches and they share no prefix, so there is a listing and no
// insertion. The expected names come from walking the registry and keeping the records with the
// active flag, and the order has to agree too.
TEST_F(Completion, EmptyLineListsEveryActiveCommandOnce) {
  EXPECT_EQ(complete(""), "<none>");
  std::vector<std::string> got = items();
  std::vector<std::string> want;
  vorn_command_t cmd;
  FOR_COMMANDS(cmd) {
    if (cmd->prio & VORN_COMMAND_FLAG_ACTIVE)
      want.push_back(cmd->name);
  }
  ASSERT_GT(want.size(), 1u);
  EXPECT_EQ(got, want);
  for (const auto &l : listing)
    EXPECT_EQ(l.type, VORN_COMPLETION_TYPE_COMMAND);
}

// A shadowed command (same name, lower priority) is offered once.
TEST_F(Completion, ShadowedCommandIsOfferedOnce) {
  // Two records now carry the name, with priorities 0 and 5. Were both offered there would be two
  // matches and a listing; one match gives the plain insertion "dow ". Both are removed again at
  // the end, because the registry outlives the test.
  vorn_command_t low = vorn_register_command_prio("zzshadow", nothing, nullptr, nullptr, 0);
  vorn_command_t high = vorn_register_command_prio("zzshadow", nothing, nullptr, nullptr, 5);
  EXPECT_EQ(complete("zzsha"), "dow ");
  EXPECT_TRUE(listing.empty());
  vorn_unregister_command(high);
  vorn_unregister_command(low);
}

// The type column matters only for rows that list something; the loop looks at the type of the
// last listed item. "ls (hd0" shows why a disk with partitions stays open: the name is complete,
// yet "hd0,gpt1" also starts with it, so no closing parenthesis can be inserted.
TEST_F(Completion, DevicesAndPartitions) {
  NEED_DISKS();
  struct {
    const char *text;
    const char *insert;
    std::vector<std::string> listed;
    vorn_completion_type_t type;
  } cases[] = {
      {"ls (h", "d", {"hd0", "hd1"}, VORN_COMPLETION_TYPE_DEVICE},
      {"ls (hd", "<none>", {"hd0", "hd1"}, VORN_COMPLETION_TYPE_DEVICE},
      // A whole disk without partitions is closed.
      {"ls (hd1", ")", {}, VORN_COMPLETION_TYPE_DEVICE},
      // A disk with partitions: the disk itself or one of them.
      {"ls (hd0", "<none>", {"hd0", "hd0,gpt1"}, VORN_COMPLETION_TYPE_PARTITION},
      {"ls (hd0,", "gpt1)", {}, VORN_COMPLETION_TYPE_PARTITION},
      {"ls (hd0,g", "pt1)", {}, VORN_COMPLETION_TYPE_PARTITION},
      {"ls (hd0,gpt1", ")", {}, VORN_COMPLETION_TYPE_PARTITION},
      {"ls (hd0,msdos", "<none>", {}, VORN_COMPLETION_TYPE_PARTITION},
      {"ls (nosuchdisk,", "<none>", {}, VORN_COMPLETION_TYPE_PARTITION},
      {"ls (,", "<none>", {}, VORN_COMPLETION_TYPE_PARTITION},
      {"ls (", "hd", {"hd0", "hd1"}, VORN_COMPLETION_TYPE_DEVICE},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(complete(c.text), c.insert) << c.text;
    EXPECT_EQ(items(), c.listed) << c.text;
    if (!listing.empty()) {
      EXPECT_EQ(listing.back().type, c.type) << c.text;
    }
  }
}

TEST_F(Completion, Files) {
  NEED_DISKS();
  EXPECT_EQ(vorn_env_set("root", "hd0,gpt1"), VORN_ERR_NONE);
  struct {
    const char *text;
    const char *insert;
    std::vector<std::string> listed;
  } cases[] = {
      {"cat (hd0,gpt1)", "/", {}},
      {"cat (hd0,gpt1)/hello", ".txt ", {}},
      // FAT shows short names in lower case.
      {"cat (hd0,gpt1)/ef", "i/", {}},
      {"cat (hd0,gpt1)/efi/boot/b", "ootx64.efi ", {}},
      // CompletionIgnoresCaseWhereTheFilesystemDoes: FAT matches names
      // without regard to case, and so does completion.
      {"cat (hd0,gpt1)/EF", "i/", {}},
      {"cat (hd0,gpt1)/hel", "<none>", {"hello.txt", "help.cfg"}},
      {"cat (hd0,gpt1)/d", "ocs/", {}},
      {"cat (hd0,gpt1)/docs/", "<none>", {}},
      {"cat (hd0,gpt1)/zz", "<none>", {}},
      {"cat (hd0,gpt1)/nodir/x", "<none>", {}},
      // The root device when the word names none.
      {"cat /hello", ".txt ", {}},
      {"cat /my", "\\ file.txt ", {}},
      // Quotes: the closing quote comes with the suffix; inside quotes a
      // space needs no backslash (inside double quotes one would stay in the
      // name).
      {"cat \"/hello", ".txt\" ", {}},
      {"cat '/my", " file.txt' ", {}},
      {"cat \"/my", " file.txt\" ", {}},
      // Only the value of a set assignment is a path.
      {"set foo=/hello", ".txt ", {}},
      {"set foo=(hd0,gpt1)/he", "l", {"hello.txt", "help.cfg"}},
      // Devices that do not open or hold no filesystem.
      {"cat (hd9)/x", "<none>", {}},
      {"cat (hd1)/x", "<none>", {}},
      // A second word without any slash is no path.
      {"cat hel", "<none>", {}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(complete(c.text), c.insert) << c.text;
    std::vector<std::string> got = items();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.listed) << c.text;
    for (const auto &l : listing)
      EXPECT_EQ(l.type, VORN_COMPLETION_TYPE_FILE) << c.text;
  }
  vorn_env_unset("root");
  EXPECT_EQ(complete("cat /hello"), "<none>") << "no root device";
}

// The word after the last blank is empty: a file name from the start.
TEST_F(Completion, TrailingBlankStartsANewWord) {
  NEED_DISKS();
  EXPECT_EQ(vorn_env_set("root", "hd0,gpt1"), VORN_ERR_NONE);
  EXPECT_EQ(complete("zzunique "), "/");
  EXPECT_TRUE(listing.empty());
  // An escaped blank belongs to the word.
  EXPECT_EQ(complete("cat /my\\ f"), "ile.txt ");
  vorn_env_unset("root");
}

// The loop does not look at the insertion: it requires that broken quotes, variables, device names
// and assignments leave no error behind. The checks after it cover a null line, which has to
// return null and set the restore flag to 0.
TEST_F(Completion, BadInputGivesNothing) {
  for (const char *text : {"\"", "'", "\\", "${", "cat $", "cat (", "cat ()", "cat ((", ")",
                           "cat (hd0,gpt1)/../../..", "cat \"(hd0,gpt1", "set =", "set a="}) {
    std::string buf = text;
    int r = 0;
    listing.clear();
    char *ins = vorn_normal_do_completion(buf.data(), &r, record);
    vorn_free(ins);
    EXPECT_EQ(vorn_errno, VORN_ERR_NONE) << text;
  }
  // A start value of 7 makes it visible that the flag is really written for a null line.
  int r = 7;
  EXPECT_EQ(vorn_normal_do_completion(nullptr, &r, record), nullptr);
  EXPECT_EQ(r, 0);
}

// ---- Reading lines ----

using vorn_test::fake_keyboard;
using vorn_test::fake_screen;
using vorn_test::terminals_scope;
// A modifier bit that is combined with a letter by OR, so CTRL | 'a' is the key code for Ctrl-A.
const int CTRL = VORN_TERM_CTRL;

// The line vorn_cmdline_get returns for the keys, or "<none>".
std::string read_line(fake_keyboard &kb, std::vector<fake_screen *> screens) {
  // The scope object attaches the screens and the keyboard, so it has to stay alive until the line
  // has been read.
  terminals_scope scope(screens, &kb);
  char *line = vorn_cmdline_get("vorn>");
  std::string s = line ? line : "<none>";
  vorn_free(line);
  return s;
}

// Feeds a fixed list of keys to one line and returns the result. The list must contain a key that
// ends the line, such as Enter or Escape; the drained count shows when the reader asked for more
// keys than there were. Without a screen argument a local one of 80 by 25 is used.
std::string read_keys(std::vector<int> keys, fake_screen *screen = nullptr) {
  fake_keyboard kb;
  for (int k : keys)
    kb.keys.push_back(k);
  fake_screen local(80, 25);
  std::string s = read_line(kb, {screen ? screen : &local});
  EXPECT_EQ(kb.drained, 0) << "the keys did not end the line";
  return s;
}

// Turns each character into one key, so "abc\r" is three letters and Enter. Together with the
// operator below it lets a table mix typed text with special keys.
std::vector<int> text(const std::string &t) { return std::vector<int>(t.begin(), t.end()); }
// The left side is taken by value and extended, so text("ab") + keys leaves both operands as they
// were.
std::vector<int> operator+(std::vector<int> a, const std::vector<int> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class CmdLine : public Completion {
 protected:
  void SetUp() override {
    Completion::SetUp();
    // An empty history for every test.
    ASSERT_EQ(vorn_set_history(0), VORN_ERR_NONE);
    ASSERT_EQ(vorn_set_history(50), VORN_ERR_NONE);
  }
};

// Each row is one complete line with its own keyboard and screen. For "ctrl-u and ctrl-y", two
// steps left in "hello" put the cursor after "hel"; Ctrl-U cuts that part and leaves "lo", Ctrl-E
// goes to the end and Ctrl-Y pastes, which gives "lohel".
TEST_F(CmdLine, EditingKeys) {
  const int L = VORN_TERM_KEY_LEFT, R = VORN_TERM_KEY_RIGHT;
  struct {
    const char *name;
    std::vector<int> keys;
    const char *line;
  } cases[] = {
      {"plain", text("abc\r"), "abc"},
      {"line feed ends too", text("abc\n"), "abc"},
      {"empty", text("\r"), ""},
      {"left and insert", text("abd") + std::vector<int>{L, L, 'x', '\r'}, "axbd"},
      {"home, end", text("bc") + std::vector<int>{VORN_TERM_KEY_HOME, 'a', VORN_TERM_KEY_END, 'd', '\r'},
       "abcd"},
      {"ctrl-a, ctrl-e", text("bc") + std::vector<int>{CTRL | 'a', 'a', CTRL | 'e', 'd', '\r'},
       "abcd"},
      {"ctrl-b, ctrl-f", text("ac") + std::vector<int>{CTRL | 'b', CTRL | 'b', CTRL | 'f', 'b', '\r'},
       "abc"},
      {"moves stop at the ends", text("ab") + std::vector<int>{R, R, 'c', CTRL | 'a', L, L, '0', '\r'},
       "0abc"},
      {"backspace", text("abc") + std::vector<int>{L, '\b', '\r'}, "ac"},
      {"backspace at the start", text("ab") + std::vector<int>{CTRL | 'a', '\b', '\r'}, "ab"},
      {"delete", text("abc") + std::vector<int>{CTRL | 'a', VORN_TERM_KEY_DC, '\r'}, "bc"},
      {"ctrl-d at the end", text("abc") + std::vector<int>{CTRL | 'd', '\r'}, "abc"},
      {"ctrl-k", text("hello") + std::vector<int>{L, L, CTRL | 'k', '\r'}, "hel"},
      {"ctrl-u", text("hello") + std::vector<int>{L, L, CTRL | 'u', '\r'}, "lo"},
      {"ctrl-u and ctrl-y", text("hello") + std::vector<int>{L, L, CTRL | 'u', CTRL | 'e', CTRL | 'y', '\r'},
       "lohel"},
      {"ignored keys",
       text("a") + std::vector<int>{VORN_TERM_KEY_F1, CTRL | 'r', 0x7f, 0x80, 0x1f, VORN_TERM_KEY_PPAGE, '\r'},
       "a"},
      {"escape on a non-empty line", text("abc") + std::vector<int>{VORN_TERM_ESC}, "<none>"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(read_keys(c.keys), c.line) << c.name;
}

// The kill buffer is kept between lines.
TEST_F(CmdLine, KillBufferOutlivesTheLine) {
  // Ctrl-K from the start cuts the whole text, so the line itself comes back empty. Pasting twice
  // on the next line shows that a paste does not use up the buffer.
  EXPECT_EQ(read_keys(text("keep this") + std::vector<int>{CTRL | 'a', CTRL | 'k', '\r'}), "");
  EXPECT_EQ(read_keys({CTRL | 'y', CTRL | 'y', '\r'}), "keep thiskeep this");
}

// The order of the checks matters, because each non-empty line that is read also joins the
// history. After "one" and "two", going up twice returns "one", which is thereby entered again and
// is the newest line for the checks that follow.
TEST_F(CmdLine, History) {
  const int UP = VORN_TERM_KEY_UP, DOWN = VORN_TERM_KEY_DOWN;
  // Nothing older than the empty line at first.
  EXPECT_EQ(read_keys({UP, UP, '\r'}), "");
  EXPECT_EQ(read_keys(text("one\r")), "one");
  EXPECT_EQ(read_keys(text("two\r")), "two");
  EXPECT_EQ(read_keys({UP, UP, '\r'}), "one");
  EXPECT_EQ(read_keys({UP, UP, UP, UP, '\r'}), "one") << "no further than the oldest";
  EXPECT_EQ(read_keys({UP, UP, DOWN, '\r'}), "one");
  EXPECT_EQ(read_keys({CTRL | 'p', CTRL | 'p', CTRL | 'n', '\r'}), "one");
  // Down from the newest is nothing; text typed and left by Up comes back.
  EXPECT_EQ(read_keys(text("new") + std::vector<int>{DOWN, UP, DOWN, '\r'}), "new");
  // Empty lines are not remembered.
  EXPECT_EQ(read_keys({'\r'}), "");
  EXPECT_EQ(read_keys({UP, '\r'}), "new");
}

// One slot belongs to the line being edited, so a history of 3 remembers two lines: after a, b, c
// and d only c and d are left. Recalling "d" enters it again and pushes out c, so every further
// step up still finds "d".
TEST_F(CmdLine, HistoryRingDropsTheOldestAndResizeKeepsTheNewest) {
  const int UP = VORN_TERM_KEY_UP;
  ASSERT_EQ(vorn_set_history(3), VORN_ERR_NONE);
  for (const char *l : {"a\r", "b\r", "c\r", "d\r"})
    read_keys(text(l));
  // Three slots: the line being edited and the two newest.
  EXPECT_EQ(read_keys({UP, '\r'}), "d");
  EXPECT_EQ(read_keys({UP, UP, UP, '\r'}), "d") << "\"d\" was entered again";
  EXPECT_EQ(read_keys({UP, UP, UP, UP, UP, '\r'}), "d");
  ASSERT_EQ(vorn_set_history(10), VORN_ERR_NONE);
  read_keys(text("e\r"));
  EXPECT_EQ(read_keys({UP, UP, UP, '\r'}), "d");
  ASSERT_EQ(vorn_set_history(2), VORN_ERR_NONE);
  // A size of 2 leaves room for one remembered line, the "d" entered just before, and going up
  // three times cannot pass it.
  EXPECT_EQ(read_keys({UP, UP, UP, '\r'}), "d");
  EXPECT_NE(vorn_set_history(-1), VORN_ERR_NONE);
  // The refused negative size leaves an error pending, which is cleared before the test goes on.
  vorn_errno = VORN_ERR_NONE;
  // Without a history the line still works.
  ASSERT_EQ(vorn_set_history(0), VORN_ERR_NONE);
  EXPECT_EQ(read_keys(text("x") + std::vector<int>{UP, '\r'}), "x");
}

TEST_F(CmdLine, TheScreenShowsThePromptAndTheLine) {
  fake_screen s(80, 25);
  s.x = 5;  // not at the start of a row: the prompt goes to a new one
  // Left puts the cursor on the d, c is inserted before it to make "abcd", and the delete key then
  // removes the d under the cursor. The prompt starts on row 1, and Enter leaves the cursor on row
  // 2.
  EXPECT_EQ(read_keys(text("abd") + std::vector<int>{VORN_TERM_KEY_LEFT, 'c', VORN_TERM_KEY_DC, '\r'}, &s),
            "abc");
  EXPECT_EQ(s.row(1), "vorn> abc");
  EXPECT_EQ(s.y, 2);
}

TEST_F(CmdLine, LongLinesWrapAndRedrawFromTheChange) {
  fake_screen s(20, 6);
  fake_keyboard kb;
  std::vector<std::vector<std::string>> shots;
  // Takes a picture of all rows before each key is handed out, so shots[i] is the screen after the
  // first i keys. The 30 letters are keys 0 to 29, which makes shots[30] the full line and
  // shots[32] the line after Ctrl-A and X.
  kb.before_key = [&](int) {
    std::vector<std::string> rows;
    for (int r = 0; r < s.h; r++)
      rows.push_back(s.row(r));
    shots.push_back(rows);
  };
  kb.type(std::string(30, 'a'));
  kb.keys.push_back(CTRL | 'a');
  kb.keys.push_back('X');
  kb.keys.push_back(CTRL | 'e');
  kb.keys.push_back('\b');
  kb.keys.push_back('\b');
  kb.keys.push_back('\r');
  EXPECT_EQ(read_line(kb, {&s}), "X" + std::string(28, 'a'));
  ASSERT_GE(shots.size(), 32u);
  // 6 columns of prompt, then 14 and 16 of the line.
  EXPECT_EQ(shots[30][0], "vorn> " + std::string(14, 'a'));
  EXPECT_EQ(shots[30][1], std::string(16, 'a'));
  // The X pushes one letter over the edge: row 0 keeps 6 + 1 + 13 = 20 columns, and the remaining
  // 17 of the 30 letters stand on row 1. The two backspaces later take that row down to 15.
  EXPECT_EQ(shots[32][0], "vorn> X" + std::string(13, 'a'));
  EXPECT_EQ(shots[32][1], std::string(17, 'a'));
  EXPECT_EQ(s.row(0), "vorn> X" + std::string(13, 'a'));
  EXPECT_EQ(s.row(1), std::string(15, 'a'));
}

// On the bottom row the screen scrolls under the line; edits still land in
// the right place.
TEST_F(CmdLine, LineOnTheBottomRowScrollsWithTheScreen) {
  fake_screen s(20, 3);
  s.y = 2;
  fake_keyboard kb;
  kb.type(std::string(40, 'a'));  // 46 columns with the prompt: two scrolls
  kb.keys.push_back(CTRL | 'a');
  kb.keys.push_back('X');
  kb.keys.push_back(VORN_TERM_ESC);
  EXPECT_EQ(read_line(kb, {&s}), "<none>");
  // The 46 columns fill rows of 20, 20 and 6, so two scrolls move the prompt from row 2 to row 0.
  // Inserting X there makes 47 columns and the last row holds 7. The cursor stays behind the X, at
  // column 6 + 1 = 7 of row 0.
  EXPECT_EQ(s.row(0), "vorn> X" + std::string(13, 'a'));
  EXPECT_EQ(s.row(1), std::string(20, 'a'));
  EXPECT_EQ(s.row(2), std::string(7, 'a'));
  EXPECT_EQ(s.x, 7);
  EXPECT_EQ(s.y, 0);
}

// In the second row the cursor stands between "zzuni" and the blank. The completion ends in a
// blank, but one is already there, so the cursor moves past it; the y then lands before the x and
// the line has one blank, not two.
TEST_F(CmdLine, TabCompletesAndStepsOverASpace) {
  struct {
    std::vector<int> keys;
    const char *line;
  } cases[] = {
      {text("zzuni\t\r"), "zzunique "},
      {text("zzuni x") + std::vector<int>{VORN_TERM_KEY_LEFT, VORN_TERM_KEY_LEFT, '\t', 'y', '\r'},
       "zzunique yx"},
      {text("zzuni") + std::vector<int>{CTRL | 'i', '\r'}, "zzunique "},
      {text("zzq\tb\t\r"), "zzq-beta "},
      {text("zzqx\t\r"), "zzqx"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(read_keys(c.keys), c.line);
}

TEST_F(CmdLine, ListingIsFollowedByThePromptAndTheLine) {
  fake_screen s(80, 25);
  EXPECT_EQ(read_keys(text("zzq\t\r"), &s), "zzq-");
  int header = s.find_row("Possible commands are:");
  ASSERT_GE(header, 0) << s.text();
  // Each name is printed with a blank in front, which explains the leading one here. The prompt
  // follows on the next row together with the part that Tab inserted.
  EXPECT_EQ(s.row(header + 1), " zzq-alpha zzq-beta");
  EXPECT_EQ(s.row(header + 2), "vorn> zzq-");
}

TEST_F(CmdLine, PartitionListingDescribesEachPartition) {
  NEED_DISKS();
  fake_screen s(80, 25);
  EXPECT_EQ(read_keys(text("ls (hd0\t\r"), &s), "ls (hd0");
  int header = s.find_row("Possible partitions are:");
  ASSERT_GE(header, 0) << s.text();
  EXPECT_NE(s.text().find("Partition hd0,gpt1:"), std::string::npos) << s.text();
}

// The two screens differ in size, and the # goes in at the start of the line, so each has to shift
// the whole text by itself.
TEST_F(CmdLine, EveryTerminalShowsTheLine) {
  fake_screen a(80, 25), b(40, 10);
  fake_keyboard kb;
  kb.type("echo hi");
  kb.keys.push_back(CTRL | 'a');
  kb.keys.push_back('#');
  kb.keys.push_back('\r');
  EXPECT_EQ(read_line(kb, {&a, &b}), "#echo hi");
  EXPECT_EQ(a.row(0), "vorn> #echo hi");
  EXPECT_EQ(b.row(0), "vorn> #echo hi");
}

// Keys in any order, on a narrow screen where the line wraps and scrolls.
TEST_F(CmdLine, SurvivesRandomKeys) {
  const int keyset[] = {'a', ' ', '(', '/', '"', '\\', '$', '-', VORN_TERM_KEY_UP,
                        VORN_TERM_KEY_DOWN, VORN_TERM_KEY_LEFT, VORN_TERM_KEY_RIGHT,
                        VORN_TERM_KEY_HOME, VORN_TERM_KEY_END, VORN_TERM_KEY_DC, '\b',
                        CTRL | 'a', CTRL | 'b', CTRL | 'd', CTRL | 'e', CTRL | 'f', CTRL | 'k',
                        CTRL | 'u', CTRL | 'y', CTRL | 'n', CTRL | 'p', VORN_TERM_TAB};
  // A fixed start value makes every run press the same keys. It is set outside the loop, so each
  // of the 20 rounds continues the sequence and gets different keys. The higher bits are used
  // because the low bits of such a generator repeat quickly.
  uint32_t seed = 99;
  for (int round = 0; round < 20; round++) {
    fake_screen s(12, 5);
    fake_keyboard kb;
    for (int i = 0; i < 300; i++) {
      seed = seed * 1103515245u + 12345u;
      kb.keys.push_back(keyset[(seed >> 16) % (sizeof(keyset) / sizeof(keyset[0]))]);
    }
    kb.keys.push_back('\r');
    std::string line = read_line(kb, {&s});
    EXPECT_EQ(kb.drained, 0);
    EXPECT_NE(line, "<none>");
    ASSERT_LT(s.x, s.w);
    ASSERT_LT(s.y, s.h);
  }
}

// Without cursor control the line is shown again after an edit inside it.
TEST_F(CmdLine, DumbTerminal) {
  fake_screen d(80, 25, VORN_TERM_CODE_TYPE_ASCII | VORN_TERM_DUMB);
  // (No command name begins with "xq", so the Tab completes nothing.)
  EXPECT_EQ(read_keys(text("xb") + std::vector<int>{VORN_TERM_KEY_LEFT, 'q', '\t', '\r'}, &d), "xqb");
  EXPECT_NE(d.stream.find("vorn> xb"), std::string::npos) << d.stream;
  EXPECT_NE(d.stream.find("vorn> xqb"), std::string::npos) << d.stream;

  // After a listing the prompt and the line come once more.
  fake_screen l(80, 25, VORN_TERM_CODE_TYPE_ASCII | VORN_TERM_DUMB);
  EXPECT_EQ(read_keys(text("zzq\t\r"), &l), "zzq-");
  size_t listed = l.stream.find(" zzq-alpha zzq-beta");
  ASSERT_NE(listed, std::string::npos) << l.stream;
  std::string after = l.stream.substr(listed);
  EXPECT_EQ(after.find("vorn> zzq-"), after.rfind("vorn> ")) << l.stream;
  EXPECT_NE(after.find("vorn> zzq-"), std::string::npos) << l.stream;
}

}  // namespace
