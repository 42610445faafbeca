// SPDX-License-Identifier: GPL-3.0-or-later
// The authentication core: users, password checks registered by the test,
// the login prompt fed with typed keys, and the growing delay after failed
// logins, measured on a test clock instead of waited for.

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "unit/harness.h"
#include "unit/testutil.h"

#include "kern/kern.h"
#include <vorn/command.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mod/normal.h>
#include <vorn/term.h>
#include <vorn/time.h>

namespace {

std::deque<int> typed;
std::string printed;
void capture(const char *s) { printed += s; }
int typed_key(vorn_term_input_t) {
  if (typed.empty())
    return VORN_TERM_ESC;  // never block: an exhausted script reads as Escape
  int k = typed.front();
  typed.pop_front();
  return k;
}
struct vorn_term_input keyboard = {};
void type(const std::string &s) {
  for (unsigned char c : s)
    typed.push_back(c);
}

// The test clock: every reading advances it by one millisecond, so waits end
// at once and the time they covered can be read off the clock.
uint64_t clock_ms;
uint64_t test_clock() { return ++clock_ms; }

// A password check as a password module registers it: the password is the
// user name reversed.
int checks_called;
vorn_err_t reversed_check(const char *user, const char *entered, void *data) {
  checks_called++;
  EXPECT_EQ(data, (void *)&checks_called);
  std::string want(user);
  want = std::string(want.rbegin(), want.rend());
  if (want == entered)
    return vorn_auth_authenticate(user);
  return vorn_error(VORN_ERR_ACCESS_DENIED, "access denied");
}

class AuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn_test::boot();
    vorn_install_get_time_ms(test_clock);
    keyboard.name = "test-keys";
    keyboard.getkey = typed_key;
    vorn_normal_auth_init();
  }
  void SetUp() override {
    vorn_list_push_t(&vorn_term_inputs, &keyboard);
    saved_xputs_ = vorn_xputs;
    vorn_xputs = capture;
    printed.clear();
    typed.clear();
    checks_called = 0;
    vorn_env_unset("superusers");
    vorn_errno = VORN_ERR_NONE;
  }
  void TearDown() override {
    vorn_xputs = saved_xputs_;
    vorn_term_unregister_input(&keyboard);
    // Forget every user the test made known; those it did not are not
    // found, which is no failure here.
    for (const char *u : {"root", "alice", "bob", "carol"}) {
      (void)vorn_auth_deauthenticate(u);
      (void)vorn_auth_unregister_authentication(u);
      (void)vorn_auth_deauthenticate(u);
    }
    // A successful check resets the delay for the next test.
    vorn_env_unset("superusers");
    (void)vorn_auth_check_authentication(nullptr);
    vorn_errno = VORN_ERR_NONE;
  }
  // Seconds waited by one check (the clock's advance, whole seconds).
  static vorn_err_t timed_check(const char *list, uint64_t *seconds) {
    uint64_t start = clock_ms;
    vorn_err_t err = vorn_auth_check_authentication(list);
    *seconds = (clock_ms - start) / 1000;
    return err;
  }
  void (*saved_xputs_)(const char *) = nullptr;
};

TEST_F(AuthTest, NoSuperusersMeansNoPrompt) {
  for (const char *list : {(const char *)nullptr, "", "alice,bob"}) {
    uint64_t s;
    EXPECT_EQ(timed_check(list, &s), VORN_ERR_NONE);
    EXPECT_EQ(s, 0u);
  }
  EXPECT_EQ(printed, "");
  EXPECT_EQ(checks_called, 0);
}

TEST_F(AuthTest, LoginWithNameAndPassword) {
  EXPECT_EQ(vorn_env_set("superusers", "root"), VORN_ERR_NONE);
  ASSERT_EQ(vorn_auth_register_authentication("root", reversed_check, &checks_called), VORN_ERR_NONE);
  type("rooX\bt\rtoor\r");
  uint64_t s;
  EXPECT_EQ(timed_check(nullptr, &s), VORN_ERR_NONE);
  EXPECT_EQ(s, 0u);
  EXPECT_EQ(checks_called, 1);
  // The name is echoed (with the correction), the password is not.
  EXPECT_EQ(printed, "Enter username: rooX\b \bt\nEnter password: \n");
  // Logged in once, never asked again.
  printed.clear();
  EXPECT_EQ(vorn_auth_check_authentication(nullptr), VORN_ERR_NONE);
  EXPECT_EQ(vorn_test::run("authenticate"), VORN_ERR_NONE);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(checks_called, 1);
}

TEST_F(AuthTest, FailedLoginsWaitLongerEachTime) {
  EXPECT_EQ(vorn_env_set("superusers", "root"), VORN_ERR_NONE);
  ASSERT_EQ(vorn_auth_register_authentication("root", reversed_check, &checks_called), VORN_ERR_NONE);
  struct tcase {
    const char *keys;
    uint64_t seconds;
  } cases[] = {
      {"root\rwrong\r", 1},
      {"root\r\x1b", 2},       // Escape at the password prompt
      {"nobody\rtoor\r", 4},   // unknown user
      {"\x1b", 8},             // Escape at the name prompt: no password asked
  };
  for (const tcase &c : cases) {
    printed.clear();
    type(c.keys);
    uint64_t s;
    EXPECT_EQ(timed_check(nullptr, &s), VORN_ERR_ACCESS_DENIED) << c.keys;
    EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "access denied"));
    EXPECT_EQ(s, c.seconds) << c.keys;
    EXPECT_TRUE(typed.empty()) << c.keys;
  }
  EXPECT_EQ(printed, "Enter username: \n") << "Escape at the name prompt asks no password";
  // Success resets the delay.
  type("root\rtoor\r");
  EXPECT_EQ(vorn_auth_check_authentication(nullptr), VORN_ERR_NONE);
  EXPECT_EQ(vorn_auth_deauthenticate("root"), VORN_ERR_NONE);
  type("root\rwrong\r");
  uint64_t s;
  EXPECT_EQ(timed_check(nullptr, &s), VORN_ERR_ACCESS_DENIED);
  EXPECT_EQ(s, 1u);
}

TEST_F(AuthTest, SuperuserWithoutPasswordNeverLogsIn) {
  EXPECT_EQ(vorn_env_set("superusers", "root"), VORN_ERR_NONE);
  type("root\r\r");
  uint64_t s;
  EXPECT_EQ(timed_check(nullptr, &s), VORN_ERR_ACCESS_DENIED);
  EXPECT_EQ(s, 1u);
  EXPECT_EQ(checks_called, 0);
}

TEST_F(AuthTest, UserListAdmitsItsUsers) {
  EXPECT_EQ(vorn_env_set("superusers", "root"), VORN_ERR_NONE);
  ASSERT_EQ(vorn_auth_register_authentication("bob", reversed_check, &checks_called), VORN_ERR_NONE);
  ASSERT_EQ(vorn_auth_register_authentication("carol", reversed_check, &checks_called), VORN_ERR_NONE);
  // bob is not a superuser: the command line stays closed to him ...
  type("bob\rbob\r");
  EXPECT_EQ(vorn_auth_check_authentication(nullptr), VORN_ERR_ACCESS_DENIED);
  EXPECT_EQ(checks_called, 1);
  // ... but an entry for alice,bob opens, and then needs no second login.
  vorn_errno = VORN_ERR_NONE;
  EXPECT_EQ(vorn_test::run("authenticate alice,bob"), VORN_ERR_NONE);
  EXPECT_EQ(checks_called, 1);
  // carol, logged in, is not on the list.
  EXPECT_EQ(vorn_auth_authenticate("carol"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_auth_deauthenticate("bob"), VORN_ERR_NONE);
  type("\x1b");
  EXPECT_EQ(vorn_auth_check_authentication("alice,bob"), VORN_ERR_ACCESS_DENIED);
  type("bob\rbob\r");
  EXPECT_EQ(vorn_auth_check_authentication("alice,bob"), VORN_ERR_NONE);
  EXPECT_EQ(checks_called, 2);
}

TEST_F(AuthTest, UserRecords) {
  EXPECT_EQ(vorn_auth_unregister_authentication("nobody"), VORN_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "user 'nobody' not found"));
  EXPECT_EQ(vorn_auth_deauthenticate("nobody"), VORN_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vorn_env_set("superusers", "alice"), VORN_ERR_NONE);
  // An authenticated user whose check goes away stays logged in.
  EXPECT_EQ(vorn_auth_register_authentication("alice", reversed_check, &checks_called),
            VORN_ERR_NONE);
  EXPECT_EQ(vorn_auth_authenticate("alice"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_auth_unregister_authentication("alice"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_auth_check_authentication(nullptr), VORN_ERR_NONE);
  // Logging out a user without check forgets it.
  EXPECT_EQ(vorn_auth_deauthenticate("alice"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_auth_deauthenticate("alice"), VORN_ERR_BAD_ARGUMENT);
  // A user with a check is only logged out.
  EXPECT_EQ(vorn_auth_register_authentication("alice", reversed_check, &checks_called),
            VORN_ERR_NONE);
  EXPECT_EQ(vorn_auth_authenticate("alice"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_auth_deauthenticate("alice"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_auth_deauthenticate("alice"), VORN_ERR_NONE);
  type("\x1b");
  EXPECT_EQ(vorn_auth_check_authentication(nullptr), VORN_ERR_ACCESS_DENIED);
}

TEST_F(AuthTest, LongNameIsCutAndPasswordNotKept) {
  EXPECT_EQ(vorn_env_set("superusers", "root"), VORN_ERR_NONE);
  std::string longname(3000, 'a');
  type(longname + "\r" + std::string(3000, 'p') + "\r");
  EXPECT_EQ(vorn_auth_check_authentication(nullptr), VORN_ERR_ACCESS_DENIED);
  EXPECT_EQ(printed, "Enter username: " + std::string(1021, 'a') + "\nEnter password: \n");
  EXPECT_TRUE(typed.empty());
}

}  // namespace
