// SPDX-License-Identifier: GPL-3.0-or-later
// Boot Loader Specification snippets: the version and id order, the reader
// of KEY VALUE lines, and the scripts of the entries they make, run with
// recording stand-ins for linux, initrd and devicetree so that each value is
// seen as the argument the command receives (hostile values included).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "unit/harness.h"

#include <vorn/command.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/menu.h>
#include <vorn/mod/script.h>

// The blsentries module's own interface.
extern "C" {
int vorn_bls_vercmp(const char *a, const char *b);
int vorn_bls_idcmp(const char *a, const char *b);
struct vorn_bls_entry *vorn_bls_parse(const char *text, vorn_size_t size, const char *filename);
void vorn_bls_entry_free(struct vorn_bls_entry *entry);
char *vorn_bls_entry_script(const struct vorn_bls_entry *entry);
struct vorn_bls_entry *vorn_bls_uki_parse(const void *image, vorn_size_t size, const char *path);
const char *vorn_bls_uki_path(const struct vorn_bls_entry *entry);
int vorn_bls_entry_cmp(const struct vorn_bls_entry *a, const struct vorn_bls_entry *b);
int vorn_bls_count_parse(const char *name, vorn_size_t len, vorn_size_t *stem_len,
                         uint32_t *left, uint32_t *done, int *has_done);
}

namespace {

using words = std::vector<std::string>;

// Every command the entry script ran (of the recorded ones), with its arguments.
std::vector<words> calls;
vorn_err_t record(vorn_command_t cmd, int argc, char **argv) {
  words w{cmd->name};
  w.insert(w.end(), argv, argv + argc);
  calls.push_back(w);
  return VORN_ERR_NONE;
}

class BlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn_test::boot();
    vorn_test::init_module("blsentries");
    // Above the real commands, so that the script's commands land here.
    for (const char *n : {"linux", "initrd", "devicetree", "insmod", "savedefault", "echo",
                          "chainloader", "bls_count_down"})
      vorn_register_command_prio(n, record, nullptr, nullptr, 50);
  }
  void SetUp() override {
    for (const char *v : {"root", "default_kernelopts", "devicetree", "early_initrd",
                          "save_default", "x", "opts"})
      vorn_env_unset(v);
    vorn_errno = VORN_ERR_NONE;
    calls.clear();
    (void)vorn_test::take_output();
  }

  // The recorded commands the entry of this snippet runs.
  static std::vector<words> run_snippet(const std::string &text,
                                        const char *file = "/loader/entries/t.conf") {
    calls.clear();
    vorn_bls_entry *e = vorn_bls_parse(text.data(), text.size(), file);
    EXPECT_NE(e, nullptr);
    if (!e)
      return {};
    char *script = vorn_bls_entry_script(e);
    vorn_bls_entry_free(e);
    EXPECT_NE(script, nullptr) << text;
    if (!script)
      return {};
    (void)vorn_script_execute_sourcecode(script);
    vorn_free(script);
    std::string out = vorn_test::take_output();
    EXPECT_EQ(out.find("error"), std::string::npos) << text << "\n" << out;
    vorn_errno = VORN_ERR_NONE;
    return calls;
  }
};

int sign(int v) { return (v > 0) - (v < 0); }

TEST_F(BlsTest, VersionsCompareNewestGreatest) {
  struct {
    const char *a, *b;
    int want;
  } cases[] = {
      {"5.10.0", "5.9.0", 1},       // numbers, not text
      {"1.0~rc1", "1.0", -1},       // a tilde is older than the end
      {"1.0~rc1", "1.0~rc2", -1},   //
      {"1.0+git1", "1.0", 1},       // a plus is newer than the end
      {"1.0+git1", "1.0.1", -1},    // but older than more version
      {"1.0", "1.0", 0},            //
      {"1.00", "1.0", 0},           // leading zeros do not count
      {"010", "9", 1},              //
      {"1.0a", "1.0", 1},           // something left is newer
      {"1.a", "1.1", -1},           // letters are older than digits
      {"abc", "abd", -1},           //
      {"ab", "abc", -1},            //
      {"1_0", "1.0", 0},            // separators are skipped alike
      {"", "1", -1},                //
      {"", "", 0},                  //
      {"99999999999999999999999", "99999999999999999999998", 1},  // no overflow
      {"~~", "~", -1},              //
      {"+", "", 1},                 //
  };
  for (const auto &c : cases) {
    EXPECT_EQ(sign(vorn_bls_vercmp(c.a, c.b)), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(vorn_bls_vercmp(c.b, c.a)), -c.want) << c.b << " vs " << c.a;
  }
}

TEST_F(BlsTest, IdsCompareByNameVersionAndRelease) {
  struct {
    const char *a, *b;
    int want;
  } cases[] = {
      {"a-5.10.0-1", "a-5.9.0-1", 1},
      {"mid-6.1.0-13-amd64", "mid-6.1.0-9-amd64", 1},     // the version part
      {"mid-6.10.0-1-amd64", "mid-6.1.0-13-amd64", 1},    // within the name part
      {"fedora-6.5.0-1.fc39", "fedora-6.5.0-2.fc39", -1},  // release
      {"x-1.0~rc1", "x-1.0", -1},                         // one dash: the version
      {"plain", "plain", 0},
      {"b", "a-1", 1},  // no dash: all of it is the name
      {"hostile", "0f1e-6.1.0-9-amd64", -1},  // letters below digits
  };
  for (const auto &c : cases) {
    EXPECT_EQ(sign(vorn_bls_idcmp(c.a, c.b)), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(vorn_bls_idcmp(c.b, c.a)), -c.want) << c.b << " vs " << c.a;
  }
}

TEST_F(BlsTest, ReaderKeepsKeysUntilALineWithoutValue) {
  struct {
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"title  A b\n\tlinux\t /k \n", {{"title", "A b"}, {"linux", "/k "}}},
      {"# comment\n  #indented\ntitle x\r\n", {{"title", "x"}}},
      {"title x\nkeyonly\nlinux /k\n", {{"title", "x"}}},
      {"title x\n\nlinux /k\n", {{"title", "x"}}},
      {"title x\nlinux   \ninitrd /i\n", {{"title", "x"}}},
      {"initrd a\ninitrd b\n", {{"initrd", "a"}, {"initrd", "b"}}},
      {std::string("title a\0b\nlinux /k", 18), {{"title", "a"}, {"linux", "/k"}}},
      {"", {}},
  };
  for (const auto &c : cases) {
    vorn_bls_entry *e = vorn_bls_parse(c.text.data(), c.text.size(), "(hd0)/e/x-1.conf");
    ASSERT_NE(e, nullptr) << c.text;
    EXPECT_STREQ(e->id, "x-1");
    std::vector<std::pair<std::string, std::string>> got;
    for (int i = 0; i < e->nkeyvals; i++)
      got.emplace_back(e->keyvals[i].key, e->keyvals[i].val);
    EXPECT_EQ(got, c.want) << c.text;
    vorn_bls_entry_free(e);
  }
  // Far larger than any snippet: refused, not read.
  std::string huge = "title " + std::string(200000, 'x') + "\nlinux /k\n";
  EXPECT_EQ(vorn_bls_parse(huge.data(), huge.size(), "h.conf"), nullptr);
  vorn_errno = VORN_ERR_NONE;
}

TEST_F(BlsTest, EntryScriptsHandValuesOverAsText) {
  struct {
    const char *name;
    std::string snippet;
    std::vector<words> want;
  } cases[] = {
      {"kernel-install",
       "title Debian\noptions root=UUID=1 ro quiet\nlinux /m/6.1/linux\n"
       "initrd /m/6.1/ucode\ninitrd /m/6.1/initrd.img\n",
       {{"insmod", "gzfilter"},
        {"linux", "(hd0,gpt1)/m/6.1/linux", "root=UUID=1", "ro", "quiet"},
        {"initrd", "(hd0,gpt1)/m/6.1/ucode", "(hd0,gpt1)/m/6.1/initrd.img"}}},
      {"two options lines and a quoted parameter",
       "linux /k\noptions a\noptions dyndbg=\"file a.c +p\"  b\n",
       {{"insmod", "gzfilter"}, {"linux", "(hd0,gpt1)/k", "a", "dyndbg=file a.c +p", "b"}}},
      {"variables in options, once",
       "linux /k\noptions $x tail\n",
       {{"insmod", "gzfilter"}, {"linux", "(hd0,gpt1)/k", "one", "$root;", "tail"}}},
      {"quotes, semicolons, dollars and braces",
       "linux /k';echo x;'\noptions a'b ;echo} {c} $ \\d `e`\ninitrd /i\"$root\";}{\n",
       {{"insmod", "gzfilter"},
        {"linux", "(hd0,gpt1)/k';echo x;'", "a'b", ";echo}", "{c}", "\\d", "`e`"},
        {"initrd", "(hd0,gpt1)/i\"$root\";}{"}}},
      {"devicetree of the snippet",
       "linux /boot/k\ndevicetree /dtb/'b'.dtb\n",
       {{"insmod", "gzfilter"}, {"linux", "(hd0,gpt1)/boot/k"},
        {"devicetree", "(hd0,gpt1)/dtb/'b'.dtb"}}},
  };
  ASSERT_EQ(vorn_env_set("root", "hd0,gpt1"), VORN_ERR_NONE);
  ASSERT_EQ(vorn_env_set("x", "one $root;"), VORN_ERR_NONE);
  for (const auto &c : cases)
    EXPECT_EQ(run_snippet(c.snippet), c.want) << c.name;
}

TEST_F(BlsTest, EntryScriptsTakeTheVariablesAsText) {
  ASSERT_EQ(vorn_env_set("root", "hd0"), VORN_ERR_NONE);
  // No options: the default ones; newlines in a variable separate words.
  ASSERT_EQ(vorn_env_set("default_kernelopts", "ro\n;echo INJECTED\n'q'"), VORN_ERR_NONE);
  // Early initrds before the snippet's, in the folder of the first initrd.
  ASSERT_EQ(vorn_env_set("early_initrd", "ucode.img 'e;'.img"), VORN_ERR_NONE);
  ASSERT_EQ(vorn_env_set("devicetree", "board';x'.dtb"), VORN_ERR_NONE);
  ASSERT_EQ(vorn_env_set("save_default", "true"), VORN_ERR_NONE);
  std::vector<words> want = {
      {"savedefault"},
      {"insmod", "gzfilter"},
      {"linux", "(hd0)/boot/vmlinuz", "ro", ";echo", "INJECTED", "'q'"},
      {"initrd", "(hd0)/b/ucode.img", "(hd0)/b/'e;'.img", "(hd0)/b/i"},
      {"devicetree", "(hd0)/boot/board';x'.dtb"},
  };
  EXPECT_EQ(run_snippet("linux /boot/vmlinuz\ninitrd /b/i\n"), want);
}

// Boot counting: "NAME+LEFT[-DONE].conf" is the snippet NAME with a counter;
// anything else is a plain name. A counted entry lowers its count right
// before its kernel is loaded.
TEST_F(BlsTest, CounterSuffixesLeaveTheIdAndCountDownBeforeTheKernel) {
  struct {
    const char *file, *id;
    int64_t left, done;  // -1: no counter
  } cases[] = {
      {"a+3.conf", "a", 3, 0},
      {"a+3-1.conf", "a", 3, 1},
      {"a+0.conf", "a", 0, 0},
      {"a+0-7.conf", "a", 0, 7},
      {"a.conf", "a", -1, -1},
      {"a+x.conf", "a+x", -1, -1},
      {"a+3-.conf", "a+3-", -1, -1},
      {"a+-1.conf", "a+-1", -1, -1},
      {"a+.conf", "a+", -1, -1},
      {"+3.conf", "+3", -1, -1},
      {"a+3-1x.conf", "a+3-1x", -1, -1},
      {"a+4294967295-4294967295.conf", "a", 0xffffffff, 0xffffffff},
      {"a+4294967296.conf", "a+4294967296", -1, -1},  // too large: no counter
      {"a+99999999999999999999999.conf", "a+99999999999999999999999", -1, -1},
      {"fedora+rt-6.5+2-0.conf", "fedora+rt-6.5", 2, 0},  // a "+" in the name part
      {"debian-6.1.0+deb12.conf", "debian-6.1.0+deb12", -1, -1},
      {"a+1.conf.conf", "a+1.conf", -1, -1},  // ".conf" is taken once
  };
  ASSERT_EQ(vorn_env_set("root", "hd0,gpt1"), VORN_ERR_NONE);
  for (const auto &c : cases) {
    std::string path = std::string("(hd0,gpt1)/loader/entries/") + c.file;
    vorn_bls_entry *e = vorn_bls_parse("linux /k\n", 9, path.c_str());
    ASSERT_NE(e, nullptr) << c.file;
    EXPECT_STREQ(e->id, c.id) << c.file;
    vorn_bls_entry_free(e);

    vorn_size_t stem = 0;
    uint32_t left = 0, done = 0;
    int has_done = 0;
    std::string name(c.file);
    name.resize(name.size() - 5);  // without ".conf"
    int counted = vorn_bls_count_parse(name.data(), name.size(), &stem, &left, &done, &has_done);
    EXPECT_EQ(counted, c.left >= 0) << c.file;
    if (counted && c.left >= 0) {
      EXPECT_EQ(std::string(c.file, stem), c.id);
      EXPECT_EQ(left, (uint32_t)c.left) << c.file;
      EXPECT_EQ(done, (uint32_t)c.done) << c.file;
    }

    std::vector<words> want = {{"insmod", "gzfilter"}};
    if (c.left >= 0)
      want.push_back({"bls_count_down", path});
    want.push_back({"linux", "(hd0,gpt1)/k"});
    EXPECT_EQ(run_snippet("linux /k\n", path.c_str()), want) << c.file;
  }
  // A quote in the name reaches the command as text.
  EXPECT_EQ(run_snippet("linux /k\n", "(hd0)/e/it's;x+1.conf"),
            (std::vector<words>{{"insmod", "gzfilter"},
                                {"bls_count_down", "(hd0)/e/it's;x+1.conf"},
                                {"linux", "(hd0,gpt1)/k"}}));
}

// Snippets with no tries left go after all others, in their
// own order among themselves; the counter is no part of the version order.
TEST_F(BlsTest, EntriesWithNoTriesLeftSortLast) {
  const char *files[] = {"(hd0)/e/z-2+3-0.conf", "(hd0)/e/z-1.conf", "(hd0)/e/z-3+0-3.conf",
                         "(hd0)/e/a-1+1-2.conf", "(hd0)/e/z-9+0.conf"};
  const char *want[] = {"z-2", "z-1", "a-1", "z-9", "z-3"};
  std::vector<vorn_bls_entry *> es;
  for (const char *f : files)
    es.push_back(vorn_bls_parse("linux /k\n", 9, f));
  for (auto *e : es)
    ASSERT_NE(e, nullptr);
  std::vector<vorn_bls_entry *> sorted = es;
  std::stable_sort(sorted.begin(), sorted.end(), [](vorn_bls_entry *a, vorn_bls_entry *b) {
    return vorn_bls_entry_cmp(a, b) > 0;
  });
  std::vector<std::string> got, wanted(std::begin(want), std::end(want));
  for (auto *e : sorted)
    got.push_back(e->id);
  EXPECT_EQ(got, wanted);
  for (auto *e : es)
    vorn_bls_entry_free(e);
}

TEST_F(BlsTest, SnippetWithoutKernelHasNoScript) {
  const char text[] = "title no kernel\noptions quiet\n";
  vorn_bls_entry *e = vorn_bls_parse(text, sizeof(text) - 1, "n.conf");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(vorn_bls_entry_script(e), nullptr);
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
  vorn_bls_entry_free(e);
}

// An installer's configuration defines load_video itself: the command must
// not hide that function.
TEST_F(BlsTest, LoadVideoRunsTheConfigurationsOwnFunction) {
  ASSERT_EQ(vorn_script_execute_sourcecode("function load_video { echo \"own $1\"; }"),
            VORN_ERR_NONE);
  (void)vorn_script_execute_sourcecode("load_video x");
  // One that calls load_video in turn gets the command's own work there.
  ASSERT_EQ(vorn_script_execute_sourcecode(
                "function load_video { echo \"wrap $1\"; load_video inner; }"),
            VORN_ERR_NONE);
  (void)vorn_script_execute_sourcecode("load_video z");
  vorn_script_function_remove("load_video");
  (void)vorn_script_execute_sourcecode("load_video y");
  EXPECT_EQ(calls, (std::vector<words>{{"echo", "own x"}, {"echo", "wrap z"}}));
}

TEST_F(BlsTest, LoadVideoAndTheCommandsArguments) {
  vorn_command_t video = vorn_command_find("load_video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->func(video, 0, nullptr), VORN_ERR_NONE);
  EXPECT_EQ(vorn_test::run("blsentries a b"), VORN_ERR_BAD_ARGUMENT);
  vorn_errno = VORN_ERR_NONE;
  // Without root there is nowhere to look.
  EXPECT_EQ(vorn_test::run("blsentries"), VORN_ERR_FILE_NOT_FOUND);
  vorn_errno = VORN_ERR_NONE;
  EXPECT_EQ(vorn_test::run("blsentries (nodev"), VORN_ERR_BAD_ARGUMENT);
  vorn_errno = VORN_ERR_NONE;
  // A root without a filesystem or snippets: nothing, and no error.
  ASSERT_EQ(vorn_env_set("root", "nosuchdisk"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_test::run("blsentries"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
}

// ---- Unified kernel images ----

// A section of a test image: its name and contents, and what its header
// claims where a case damages it (~0u: the true value).
struct pe_section {
  std::string name, data;
  uint32_t raw_offset = ~0u, raw_size = ~0u, virtual_size = ~0u;
};

void put16(std::string &b, vorn_size_t at, uint32_t v) {
  b[at] = (char)(v & 0xff);
  b[at + 1] = (char)(v >> 8 & 0xff);
}
void put32(std::string &b, vorn_size_t at, uint32_t v) {
  put16(b, at, v & 0xffff);
  put16(b, at + 2, v >> 16);
}

// A minimal PE32+ image: DOS header, PE header with an optional header of
// the usual size, the section table, then each section's data at a multiple
// of 512 bytes (the raw size rounded up, as linkers and objcopy write it).
// count, when not ~0u, is the section count the header claims.
std::string make_pe(const std::vector<pe_section> &sections, uint32_t count = ~0u) {
  const uint32_t pe = 0x80, opt = 0xf0;
  const uint32_t table = pe + 24 + opt;
  uint32_t data = (table + 40 * (uint32_t)sections.size() + 511) & ~511u;
  std::string b(data, '\0');
  b[0] = 'M', b[1] = 'Z';
  put32(b, 0x3c, pe);
  b.replace(pe, 4, std::string("PE\0\0", 4));
  put16(b, pe + 4, 0x8664);
  put16(b, pe + 6, count != ~0u ? count : (uint32_t)sections.size());
  put16(b, pe + 20, opt);
  put16(b, pe + 22, 0x22);
  put16(b, pe + 24, 0x20b);  // PE32+
  for (vorn_size_t i = 0; i < sections.size(); i++) {
    const pe_section &s = sections[i];
    uint32_t raw = ((uint32_t)s.data.size() + 511) & ~511u;
    uint32_t h = table + 40 * (uint32_t)i;
    b.replace(h, s.name.size() < 8 ? s.name.size() : 8, s.name);
    put32(b, h + 8, s.virtual_size != ~0u ? s.virtual_size : (uint32_t)s.data.size());
    put32(b, h + 12, 0x1000 * (uint32_t)(i + 1));
    put32(b, h + 16, s.raw_size != ~0u ? s.raw_size : raw);
    put32(b, h + 20, s.raw_offset != ~0u ? s.raw_offset : (uint32_t)b.size());
    put32(b, h + 36, 0x40000040);  // initialised data, readable
    std::string padded = s.data;
    padded.resize(raw, '\0');
    b += padded;
  }
  return b;
}

std::string kv(const vorn_bls_entry *e, const char *key) {
  for (int i = 0; i < e->nkeyvals; i++)
    if (std::string(e->keyvals[i].key) == key)
      return e->keyvals[i].val;
  return "<none>";
}

TEST_F(BlsTest, ImagesGiveTitleAndVersionOrAreSkipped) {
  const std::string osrel =
      "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
  pe_section text{".text", std::string(600, '\x90')};
  pe_section rel{".osrel", osrel};
  pe_section uname{".uname", "6.1.0-13-amd64"};
  pe_section past{".osrel", osrel};
  past.raw_offset = 0x7ffffff0;
  pe_section too_long{".osrel", osrel};
  too_long.virtual_size = too_long.raw_size = 0xfffffff0;
  pe_section huge{".osrel", "PRETTY_NAME=x\n" + std::string(100 * 1024, '#')};
  pe_section bad_uname{".uname", "6.1"};
  bad_uname.raw_offset = 0xfffffe00;
  std::string bad_lfanew = make_pe({text, rel});
  put32(bad_lfanew, 0x3c, 0xfffffff0);
  std::string not_mz = make_pe({text, rel});
  not_mz[0] = 'X';
  struct {
    const char *name;
    std::string image;
    std::string title, version;  // title "" : skipped
  } cases[] = {
      {"good, version from .uname", make_pe({text, rel, uname}),
       "Debian GNU/Linux 12 (bookworm)", "6.1.0-13-amd64"},
      {"version from os-release", make_pe({rel, text}), "Debian GNU/Linux 12 (bookworm)", "12"},
      {"image version before version id",
       make_pe({{".osrel", "VERSION_ID=12\nIMAGE_VERSION=2.3\nNAME=Deb"}}), "Deb 12", "2.3"},
      {"name only", make_pe({{".osrel", "NAME=Deb\n"}}), "Deb", "<none>"},
      {"no name: the file name", make_pe({{".osrel", "ID=debian\n"}}), "a.efi", "<none>"},
      {"quotes and escapes",
       make_pe({{".osrel",
                 "# comment\n  PRETTY_NAME=\"it's \\\"odd\\\"; \\$root `x` {y}\"  \n"
                 "VERSION_ID='1 2'\\''3'\nBROKEN\nNAME=\"open\n"}}),
       "it's \"odd\"; $root `x` {y}", "1 2'3"},
      {"unterminated quote is no value", make_pe({{".osrel", "PRETTY_NAME=\"open\nNAME=N\n"}}),
       "N", "<none>"},
      {"unreadable .uname only loses the version", make_pe({rel, bad_uname}),
       "Debian GNU/Linux 12 (bookworm)", "12"},
      {"no .osrel", make_pe({text, uname}), "", ""},
      {"section offset past the end", make_pe({text, past}), "", ""},
      {"section size past the end", make_pe({text, too_long}), "", ""},
      {"huge .osrel", make_pe({huge}), "", ""},
      {"absurd section count", make_pe({text, rel}, 0xffff), "", ""},
      {"more sections than the file holds", make_pe({rel}, 90), "", ""},
      {"no sections", make_pe({}, 0), "", ""},
      {"PE header offset past the end", bad_lfanew, "", ""},
      {"not a PE image", not_mz, "", ""},
      {"truncated", make_pe({text, rel}).substr(0, 0x90), "", ""},
      {"empty", "", "", ""},
  };
  for (const auto &c : cases) {
    // A copy of just the image's size, so that ASan sees any read past it.
    std::vector<char> img(c.image.begin(), c.image.end());
    vorn_bls_entry *e =
        vorn_bls_uki_parse(img.data(), img.size(), "(hd0,gpt1)/EFI/Linux/a.efi");
    vorn_errno = VORN_ERR_NONE;
    if (c.title.empty()) {
      EXPECT_EQ(e, nullptr) << c.name;
      vorn_bls_entry_free(e);
      continue;
    }
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_STREQ(e->id, "a.efi") << c.name;
    EXPECT_EQ(kv(e, "title"), c.title) << c.name;
    EXPECT_EQ(kv(e, "version"), c.version) << c.name;
    EXPECT_STREQ(vorn_bls_uki_path(e), "(hd0,gpt1)/EFI/Linux/a.efi") << c.name;
    vorn_bls_entry_free(e);
  }
}

// The entry starts the image, named as one argument whatever the name
// holds, and passes it nothing else.
TEST_F(BlsTest, ImageEntryRunsChainloaderOnThePathAsText) {
  std::string img = make_pe({{".osrel", "PRETTY_NAME=x\n"}});
  const char *path = "(hd0,gpt1)/EFI/Linux/a';echo x;'$root {b}.efi";
  vorn_bls_entry *e = vorn_bls_uki_parse(img.data(), img.size(), path);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->id, "a';echo x;'$root {b}.efi");
  char *script = vorn_bls_entry_script(e);
  vorn_bls_entry_free(e);
  ASSERT_NE(script, nullptr);
  calls.clear();
  EXPECT_EQ(vorn_script_execute_sourcecode(script), VORN_ERR_NONE);
  vorn_free(script);
  EXPECT_EQ(calls, (std::vector<words>{{"chainloader", path}}));
}

}  // namespace
