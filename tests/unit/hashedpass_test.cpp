// SPDX-License-Identifier: GPL-3.0-or-later
// The hashedpass command: hash texts it accepts and refuses, and logins
// checked against hashes made by Python's PBKDF2 (an independent
// implementation), through the login prompt of the authentication core.

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/list.h>
#include <vorn/mod/normal.h>
#include <vorn/term.h>

namespace {

// A hash text for PASSWORD made outside the boot loader.
std::string python_hash(const std::string &password, unsigned iterations,
                        const std::string &salt_hex, unsigned buflen) {
  // The password goes between single quotes for the shell, so it may hold spaces but no single
  // quote. The salt travels as hex digits, which the script turns back into bytes.
  std::string cmd = "python3 -c 'import hashlib,sys; print(hashlib.pbkdf2_hmac(\"sha512\", "
                    "sys.argv[1].encode(), bytes.fromhex(sys.argv[2]), int(sys.argv[3]), "
                    "int(sys.argv[4])).hex(), end=\"\")' '" +
                    password + "' " + salt_hex + " " + std::to_string(iterations) + " " +
                    std::to_string(buflen);
  // The script prints without a newline, so the size check can be exact: two digits a byte, 128
  // for a buflen of 64.
  std::string hash = vorn_test::sh_output(cmd);
  EXPECT_EQ(hash.size(), 2u * buflen);
  return "vorn.pbkdf2.sha512." + std::to_string(iterations) + "." + salt_hex + "." + hash;
}

// Keys still to be pressed: type() adds at the back, queue_getkey() takes from the front.
std::deque<int> typed;
// An empty queue answers with Escape, so a prompt that wants more keys than were typed still gets
// one instead of finding nothing pressed again and again.
int queue_getkey(vorn_term_input *) {
  if (typed.empty())
    return VORN_TERM_ESC;
  int k = typed.front();
  typed.pop_front();
  return k;
}
// The list of inputs links this object itself, so it has to live as long as the process.
vorn_term_input queue_input = {.name = "queue", .getkey = queue_getkey};

// The cast keeps bytes above 0x7f from becoming negative key codes. A "\r" in the text stands for
// the Enter key that ends a prompt.
void type(const std::string &s) {
  for (char c : s)
    typed.push_back(static_cast<unsigned char>(c));
}

class HashedpassTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite; pushing queue_input a second time would link the
  // node to itself.
  static void SetUpTestSuite() {
    vorn_test::boot();
    vorn_list_push_t(&vorn_term_inputs, &queue_input);
  }
  // Error state, unread keys and captured output are shared by the whole process, so each test
  // starts by dropping what the one before it left.
  void SetUp() override {
    vorn_errno = VORN_ERR_NONE;
    typed.clear();
    vorn_test::take_output();
  }
};

TEST_F(HashedpassTest, RefusesMalformedHashTexts) {
  std::string good_hash(128, 'a');
  struct {
    const char *what;
    std::string line;
    const char *message;
  } cases[] = {
      {"no arguments", "hashedpass", "two arguments expected"},
      {"one argument", "hashedpass alice", "two arguments expected"},
      {"three arguments", "hashedpass alice vorn.pbkdf2.sha512.1.00.00 x",
       "two arguments expected"},
      {"other prefix", "hashedpass alice vorn.pbkdf2.sha256.1.00." + good_hash,
       "invalid PBKDF2 password"},
      {"no count", "hashedpass alice vorn.pbkdf2.sha512..00." + good_hash,
       "invalid PBKDF2 password"},
      {"count not ended by a dot", "hashedpass alice vorn.pbkdf2.sha512.10x.00." + good_hash,
       "invalid PBKDF2 password"},
      {"count beyond 32 bits", "hashedpass alice vorn.pbkdf2.sha512.4294967297.00." + good_hash,
       "invalid PBKDF2 password"},
      {"no salt end", "hashedpass alice vorn.pbkdf2.sha512.10.0011", "invalid PBKDF2 password"},
      {"odd salt digits", "hashedpass alice vorn.pbkdf2.sha512.10.001.0011",
       "invalid PBKDF2 password"},
      {"odd hash digits", "hashedpass alice vorn.pbkdf2.sha512.10.0011.001",
       "invalid PBKDF2 password"},
      {"non-hex salt", "hashedpass alice vorn.pbkdf2.sha512.10.00g1.0011",
       "invalid PBKDF2 password"},
      {"non-hex hash", "hashedpass alice vorn.pbkdf2.sha512.10.0011.00.1",
       "invalid PBKDF2 password"},
      {"empty hash", "hashedpass alice vorn.pbkdf2.sha512.10.0011.", "invalid PBKDF2 password"},
  };
  for (auto &c : cases) {
    vorn_errno = VORN_ERR_NONE;
    EXPECT_EQ(vorn_test::run(c.line.c_str()), VORN_ERR_BAD_ARGUMENT) << c.what;
    EXPECT_NE(strstr(vorn_errmsg, c.message), nullptr) << c.what << ": " << vorn_errmsg;
  }
  vorn_errno = VORN_ERR_NONE;
  // None of them gave alice a check: with her as superuser, any login fails.
  EXPECT_EQ(vorn_env_set("superusers", "alice"), VORN_ERR_NONE);
  type("alice\rsecret\r");
  EXPECT_EQ(vorn_auth_check_authentication(nullptr), VORN_ERR_ACCESS_DENIED);
  vorn_env_unset("superusers");
  vorn_errno = VORN_ERR_NONE;
}

TEST_F(HashedpassTest, LoginWithStoredHash) {
  // Upper-case digits and a hexadecimal count are accepted as well.
  std::string carol = python_hash("open sesame", 16, "00ff10ee", 32);
  std::string upper = carol;
  for (size_t i = std::string("vorn.pbkdf2.sha512.16.").size(); i < upper.size(); i++)
    upper[i] = static_cast<char>(toupper(upper[i]));
  upper.replace(19, 2, "0x10");
  struct {
    const char *user;
    std::string hash;
  } users[] = {{"bob", python_hash("correct horse", 1000, "a1b2c3d4e5f60718", 64)},
               {"carol", upper}};
  for (auto &u : users)
    ASSERT_EQ(vorn_test::run(("hashedpass " + std::string(u.user) + " " + u.hash).c_str()),
              VORN_ERR_NONE)
        << u.user << ": " << vorn_errmsg;

  EXPECT_EQ(vorn_env_set("superusers", "bob carol"), VORN_ERR_NONE);
  // A wrong password (after a delay) and the right ones.
  type("bob\rcorrect hors\r");
  EXPECT_EQ(vorn_auth_check_authentication(nullptr), VORN_ERR_ACCESS_DENIED);
  vorn_errno = VORN_ERR_NONE;
  std::string out = vorn_test::take_output();
  EXPECT_EQ(out.find("correct"), std::string::npos) << "password echoed: " << out;

  type("bob\rcorrect horse\r");
  EXPECT_EQ(vorn_auth_check_authentication(nullptr), VORN_ERR_NONE) << vorn_errmsg;
  // Once bob is logged out, carol must log in herself.
  ASSERT_EQ(vorn_auth_deauthenticate("bob"), VORN_ERR_NONE);
  type("carol\ropen sesame\r");
  EXPECT_EQ(vorn_auth_check_authentication("carol"), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_TRUE(typed.empty());
  out = vorn_test::take_output();
  EXPECT_EQ(out.find("sesame"), std::string::npos) << "password echoed: " << out;
  vorn_env_unset("superusers");
}

}  // namespace
