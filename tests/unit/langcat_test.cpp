// SPDX-License-Identifier: GPL-3.0-or-later
// Message catalogues: MO files made by msgfmt at test time on a FAT volume,
// chosen through "lang", "locale_dir", "secondary_locale_dir" and the prefix.

#include <gtest/gtest.h>

#include <string>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/mod/langcat.h>
#include <vorn/misc.h>

namespace {

using vorn_test::sh;

// Looks up a few fixed messages after changing environment variables and checks both the text that
// comes back and vorn_errno. One disk image is built and booted once, so the loader's variables
// and catalogues carry over between tests, and SetUp resets them before each one. A message
// without a translation comes back unchanged, so comparing a lookup with its own msgid means "not
// found". The catalogues overlap only in part, which shows which of them answered.
const char *const msg_error = "error: %s.\n";
const char *const msg_cmd = "can't find command `%s'";
const char *const msg_other = "no such partition";

// Writes a .po file with the given (msgid, msgstr) pairs and compiles it.
bool make_mo(const std::string &dir, const std::string &name,
             const std::vector<std::pair<std::string, std::string>> &pairs) {
  std::string po = dir + "/" + name + ".po";
  FILE *f = fopen(po.c_str(), "w");
  if (!f)
    return false;
  // The entry with the empty msgid is the catalogue's header and counts as a string of its own, so
  // de.mo holds three strings for its two pairs.
  fprintf(f, "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n");
  for (auto &p : pairs) {
    // A raw newline, quote or backslash would break the quoted PO string. The newline ending
    // msg_error is therefore written as a backslash and an n, which msgfmt turns back into one
    // byte.
    auto quote = [](const std::string &s) {
      std::string q;
      for (char c : s) {
        if (c == '\n')
          q += "\\n";
        else if (c == '"' || c == '\\')
          q += std::string("\\") + c;
        else
          q += c;
      }
      return q;
    };
    fprintf(f, "msgid \"%s\"\nmsgstr \"%s\"\n\n", quote(p.first).c_str(), quote(p.second).c_str());
  }
  // Closing flushes the buffered text; msgfmt runs as another process and must find the whole
  // file.
  fclose(f);
  return sh("msgfmt -o " + dir + "/" + name + ".mo " + po);
}

class LangcatTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool done;
    if (done)
      return;
    done = true;
    if (!vorn_test::have_tool("msgfmt") || !vorn_test::have_tool("mcopy"))
      return;
    std::string d = vorn_test::scratch_dir();
    ASSERT_TRUE(make_mo(d, "de", {{msg_error, "Fehler: %s.\n"}, {msg_cmd, "Befehl `%s' nicht gefunden"}}));
    ASSERT_TRUE(make_mo(d, "one", {{msg_cmd, "einzig `%s'"}}));
    ASSERT_TRUE(make_mo(d, "fr", {{msg_other, "pas de partition"}, {msg_cmd, "commande `%s' introuvable"}}));
    // Damaged copies: wrong magic, wrong revision, too short, and a string
    // table that points past the end of the file.
    vorn_test::bytes_t de = vorn_test::read_host(d + "/de.mo");
    vorn_test::bytes_t bad = de;
    bad[0] ^= 0xff;
    vorn_test::write_host(d + "/badmagic.gmo", bad);
    bad = de;
    bad[4] = 1;
    vorn_test::write_host(d + "/badrev.gmo", bad);
    vorn_test::write_host(d + "/short.mo", vorn_test::bytes_t(de.begin(), de.begin() + 12));
    bad = de;
    uint32_t table = bad[12] | bad[13] << 8 | bad[14] << 16 | (uint32_t)bad[15] << 24;
    for (int k = 0; k < 3; k++)  // every untranslated string offset far away
      for (int b = 0; b < 4; b++)
        bad[table + 8 * k + 4 + b] = 0x7f;
    vorn_test::write_host(d + "/farstrings.mo", bad);
    bad = de;
    bad[8] = bad[9] = bad[10] = 0xff;  // a string count of about 16 million
    bad[11] = 0;
    vorn_test::write_host(d + "/huge.mo", bad);
    std::string img = d + "/lang.img";
    ASSERT_TRUE(sh("cd " + d + " && gzip -c one.mo > gz.mo.gz"));
    ASSERT_TRUE(sh("cd " + d + " && mkfs.vfat -C " + img + " 4096 && export MTOOLS_SKIP_CHECK=1 && "
                   "mmd -i " + img + " ::boot ::boot/locale ::alt ::sec ::broken ::gz && "
                   "mcopy -i " + img + " gz.mo.gz ::gz/yy.mo.gz && "
                   "mcopy -i " + img + " de.mo ::boot/locale/de.mo && "
                   "mcopy -i " + img + " one.mo ::alt/xx.mo && "
                   "mcopy -i " + img + " fr.mo ::sec/de.mo && "
                   "mcopy -i " + img + " badmagic.gmo ::broken/m.gmo && "
                   "mcopy -i " + img + " badrev.gmo ::broken/v.gmo && "
                   "mcopy -i " + img + " short.mo ::broken/s.mo && "
                   "mcopy -i " + img + " farstrings.mo ::broken/far.mo && "
                   "mcopy -i " + img + " huge.mo ::broken/huge.mo"));
    vorn_test::machine_options o;
    o.disks = {img};
    vorn_test::boot(o);
    ready = true;
  }
  void SetUp() override {
    if (!ready)
      GTEST_SKIP() << "msgfmt or mtools missing";
    EXPECT_EQ(vorn_env_set("prefix", "(hd0)/boot"), VORN_ERR_NONE);
    EXPECT_EQ(vorn_env_set("locale_dir", ""), VORN_ERR_NONE);
    EXPECT_EQ(vorn_env_set("secondary_locale_dir", ""), VORN_ERR_NONE);
    EXPECT_EQ(vorn_env_set("lang", ""), VORN_ERR_NONE);
    vorn_errno = VORN_ERR_NONE;
  }
  static std::string tr(const char *m) { return vorn_langcat(m); }
  static bool ready;
};
bool LangcatTest::ready;

TEST_F(LangcatTest, RegionalLanguageFallsBackToTheLanguageCatalogue) {
  ASSERT_EQ(vorn_env_set("lang", "de_CH"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_EQ(tr(msg_error), "Fehler: %s.\n");
  EXPECT_EQ(tr(msg_cmd), "Befehl `%s' nicht gefunden");
  EXPECT_EQ(tr(msg_other), msg_other);  // not in the catalogue
  // The empty msgid would match the catalogue's header entry; the header text must not come out as
  // a translation.
  EXPECT_EQ(tr(""), "");
}

TEST_F(LangcatTest, EnglishWithoutCatalogueIsNoError) {
  for (const char *lang : {"en_US", "en"}) {
    vorn_errno = VORN_ERR_NONE;
    ASSERT_EQ(vorn_env_set("lang", lang), VORN_ERR_NONE);
    EXPECT_EQ(vorn_errno, VORN_ERR_NONE) << lang << ": " << vorn_errmsg;
    EXPECT_EQ(tr(msg_error), msg_error);
  }
}

TEST_F(LangcatTest, MissingCatalogueForOtherLanguageIsAnError) {
  // Setting the variable succeeds even though no catalogue is found; the failed load shows only in
  // vorn_errno.
  ASSERT_EQ(vorn_env_set("lang", "sv_SE"), VORN_ERR_NONE);
  EXPECT_NE(vorn_errno, VORN_ERR_NONE);
  EXPECT_EQ(tr(msg_cmd), msg_cmd);
}

TEST_F(LangcatTest, OneStringCatalogueAndLocaleDirChanges) {
  ASSERT_EQ(vorn_env_set("lang", "xx"), VORN_ERR_NONE);
  EXPECT_EQ(tr(msg_cmd), msg_cmd);  // nothing under the prefix for xx
  vorn_errno = VORN_ERR_NONE;
  ASSERT_EQ(vorn_env_set("locale_dir", "(hd0)/alt"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE) << vorn_errmsg;
  // One string: found only through the final comparison with string 0.
  EXPECT_EQ(tr(msg_cmd), "einzig `%s'");
  EXPECT_EQ(tr(msg_error), msg_error);
  // "a" sorts before the catalogue's message and "zzz" after it, so the search misses on either
  // side.
  EXPECT_EQ(tr("a"), "a");
  EXPECT_EQ(tr("zzz"), "zzz");
  // An empty locale_dir brings back the prefix's locale folder.
  ASSERT_EQ(vorn_env_set("lang", "de"), VORN_ERR_NONE);
  EXPECT_EQ(tr(msg_cmd), msg_cmd);  // (hd0)/alt has no de catalogue
  ASSERT_EQ(vorn_env_set("locale_dir", ""), VORN_ERR_NONE);
  EXPECT_EQ(tr(msg_cmd), "Befehl `%s' nicht gefunden");
}

TEST_F(LangcatTest, SecondaryCatalogueAnswersWhatTheMainLacks) {
  ASSERT_EQ(vorn_env_set("secondary_locale_dir", "(hd0)/sec"), VORN_ERR_NONE);
  ASSERT_EQ(vorn_env_set("lang", "de"), VORN_ERR_NONE);
  EXPECT_EQ(tr(msg_cmd), "Befehl `%s' nicht gefunden");  // main first
  EXPECT_EQ(tr(msg_other), "pas de partition");
  EXPECT_EQ(vorn_env_set("secondary_locale_dir", ""), VORN_ERR_NONE);
  EXPECT_EQ(tr(msg_other), msg_other);
}

TEST_F(LangcatTest, PrefixChangeReloadsTheMainCatalogue) {
  ASSERT_EQ(vorn_env_set("lang", "de"), VORN_ERR_NONE);
  EXPECT_EQ(tr(msg_cmd), "Befehl `%s' nicht gefunden");
  EXPECT_EQ(vorn_env_set("prefix", "(hd0)/alt"), VORN_ERR_NONE);
  vorn_langcat_reread_prefix("(hd0)/alt");
  vorn_errno = VORN_ERR_NONE;
  EXPECT_EQ(tr(msg_cmd), msg_cmd);
  vorn_langcat_reread_prefix("(hd0)/boot");
  EXPECT_EQ(tr(msg_cmd), "Befehl `%s' nicht gefunden");
}

TEST_F(LangcatTest, DamagedCataloguesAreRefusedOrIgnored) {
  struct tcase {
    const char *lang;
    vorn_err_t err;
    const char *msg;
  } cases[] = {
      {"m", VORN_ERR_BAD_FILE_TYPE, "mo: invalid mo magic in file: (hd0)/broken/m.gmo"},
      {"v", VORN_ERR_BAD_FILE_TYPE, "mo: invalid mo version in file: (hd0)/broken/v.gmo"},
      {"s", VORN_ERR_FILE_NOT_FOUND, nullptr},  // the short .mo fails; then nothing else exists
  };
  for (const tcase &c : cases) {
    EXPECT_EQ(vorn_env_set("locale_dir", "(hd0)/broken"), VORN_ERR_NONE);
    vorn_errno = VORN_ERR_NONE;
    EXPECT_EQ(vorn_env_set("lang", c.lang), VORN_ERR_NONE);
    EXPECT_EQ(vorn_errno, c.err) << c.lang << ": " << vorn_errmsg;
    if (c.msg) {
      EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, c.msg)) << vorn_errmsg;
    }
    EXPECT_EQ(tr(msg_cmd), msg_cmd);
    EXPECT_EQ(vorn_env_set("lang", ""), VORN_ERR_NONE);
  }
  // A string count far beyond the file: lookups fail quietly.
  vorn_errno = VORN_ERR_NONE;
  EXPECT_EQ(vorn_env_set("lang", "huge"), VORN_ERR_NONE);
  EXPECT_EQ(tr(msg_cmd), msg_cmd);
  EXPECT_EQ(tr("zzzz"), "zzzz");
  vorn_errno = VORN_ERR_NONE;
  EXPECT_EQ(vorn_env_set("lang", ""), VORN_ERR_NONE);
  // Offsets past the end of the file: strings are never found, nothing breaks.
  EXPECT_EQ(vorn_env_set("lang", "far"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_EQ(tr(msg_cmd), msg_cmd);
  EXPECT_EQ(tr(msg_error), msg_error);
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
}

TEST_F(LangcatTest, TranslationKeepsThePendingError) {
  EXPECT_EQ(vorn_env_set("lang", "de"), VORN_ERR_NONE);
  vorn_set_error(VORN_ERR_BAD_ARGUMENT, "pending");
  EXPECT_EQ(tr(msg_cmd), "Befehl `%s' nicht gefunden");
  EXPECT_EQ(vorn_errno, VORN_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "pending"));
  vorn_errno = VORN_ERR_NONE;
}

TEST_F(LangcatTest, GzipCompressedCatalogue) {
  if (!vorn_file_filters[VORN_FILE_FILTER_GZIO])
    GTEST_SKIP() << "no gzip filter in this build";
  EXPECT_EQ(vorn_env_set("locale_dir", "(hd0)/gz"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_set("lang", "yy"), VORN_ERR_NONE);
  EXPECT_EQ(tr(msg_cmd), "einzig `%s'");
}

TEST_F(LangcatTest, LangcatCommand) {
  EXPECT_EQ(vorn_env_set("lang", "de"), VORN_ERR_NONE);
  vorn_test::take_output();
  EXPECT_EQ(vorn_test::run("langcat \"can't find command `%s'\""), VORN_ERR_NONE);
  EXPECT_NE(vorn_test::take_output().find("Befehl `%s' nicht gefunden\n"), std::string::npos);
  EXPECT_EQ(vorn_test::run("langcat a b"), VORN_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "one argument expected"));
  EXPECT_EQ(vorn_test::run("langcat"), VORN_ERR_BAD_ARGUMENT);
}

}  // namespace
