// The keychain source against a fake `security` tool put first on PATH.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "config/secrets/resolve.h"
#include "config/secrets/test_support.h"
#include "testing/captured_log.h"
#include "testing/scoped_env.h"
#include "util/runtime.h"

namespace kovra::config::secrets {
namespace {

using test_support::resolve_outcome;
using ::testing::HasSubstr;
using ::testing::Not;

// Records its arguments and the number of runs, then acts by the service name ($5).
constexpr const char* kFakeSecurity = R"(#!/bin/sh
printf '%s\n' "$@" > "@DIR@/security.args"
printf 'x' >> "@DIR@/security.count"
case "$5" in
  ok-item) printf 'pa ss\n' ;;
  spaces) printf ' \t secret \r\n\n' ;;
  unicode-spaces) printf '\302\240secret\342\200\203\n' ;;
  fail) printf 'security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.\n' >&2; exit 44 ;;
  bad-stderr) printf 'bad \377 byte\n' >&2; exit 1 ;;
  bad-stdout) printf '\377\n' ;;
  signal) kill -TERM $$ ;;
  *) printf 'item %s\n' "$5" ;;
esac
)";

class KeychainTest : public ::testing::Test {
 protected:
  KeychainTest() {
    std::string script = kFakeSecurity;
    for (auto at = script.find("@DIR@"); at != std::string::npos; at = script.find("@DIR@")) {
      script.replace(at, 5, dir_.path().string());
    }
    dir_.write("security", script, true);
    const char* path = std::getenv("PATH");
    env_.set("PATH", dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
  }

  test_support::Outcome resolve_key(const std::string& key) {
    return resolve_outcome(runtime_, Secret::reference(key, SecretSource::keychain), options_);
  }

  test_support::TempDir dir_;
  kovra::testing::ScopedEnv env_;
  util::Runtime runtime_{{.threads = 2}};
  // The tool runs on this pool, declared after the runtime so that it goes first: a pool thread
  // may still be inside its hand-over to a loop when the resolution it completed has returned,
  // and the loop must outlive that call.
  boost::asio::thread_pool blocking_{2};
  ResolverOptions options_{.blocking_pool = &blocking_};
};

TEST_F(KeychainTest, ReadsThePasswordThatTheToolPrints) {
  struct Case {
    std::string key;
    std::optional<std::string> value;
    std::string error;
  };
  const Case cases[] = {
      {"ok-item", "pa ss", ""},
      {"spaces", "secret", ""},
      {"unicode-spaces", "secret", ""},
      // The tool's message exactly as written, line end included.
      {"fail", std::nullopt,
       "Keychain error for fail: security: SecKeychainSearchCopyNext: The specified item could "
       "not be found in the keychain.\n"},
      {"bad-stderr", std::nullopt, "Keychain error for bad-stderr: bad \xEF\xBF\xBD byte\n"},
      {"signal", std::nullopt, "Keychain error for signal: "},
      {"bad-stdout", std::nullopt, "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    const auto outcome = resolve_key(c.key);
    EXPECT_EQ(outcome.value, c.value) << c.key;
    EXPECT_EQ(outcome.error, c.error) << c.key;
  }
}

TEST_F(KeychainTest, PassesTheKeyAsOneArgumentWithoutAShell) {
  const std::string key = "svc $(touch " + dir_.path().string() + "/pwned); 'q\" `id` -w";
  EXPECT_EQ(resolve_key(key).value, "item " + key);
  EXPECT_EQ(dir_.read("security.args"),
            "find-generic-password\n-a\nkovra-engine\n-s\n" + key + "\n-w\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path().string() + "/pwned"));
}

TEST_F(KeychainTest, RunsTheToolOnEveryResolution) {
  resolve_key("ok-item");
  resolve_key("ok-item");
  EXPECT_EQ(dir_.read("security.count"), "xx");
}

TEST_F(KeychainTest, AMissingToolGivesTheSystemError) {
  test_support::TempDir empty;
  kovra::testing::ScopedEnv env;
  env.set("PATH", empty.path().string());
  EXPECT_EQ(resolve_key("ok-item").error, "No such file or directory (os error 2)");
}

TEST_F(KeychainTest, NeitherErrorsNorLogsShowThePassword) {
  kovra::testing::CapturedLog log("trace");
  EXPECT_EQ(resolve_key("ok-item").value, "pa ss");
  for (const char* key : {"fail", "bad-stdout", "signal"}) {
    EXPECT_THAT(resolve_key(key).error, Not(HasSubstr("pa ss")));
  }
  EXPECT_THAT(log.text(), Not(HasSubstr("pa ss")));
}

}  // namespace
}  // namespace kovra::config::secrets
