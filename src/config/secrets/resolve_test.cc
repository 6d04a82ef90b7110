/*
 * Runs resolve() end to end for the sources that need no outside service: literals, environment
 * variables, and the keys that are refused for their form. A fixture holds the runtime that drives
 * the coroutines and options whose cloud addresses point at the local machine. The table cases go
 * through resolve_outcome, which turns a kovra::Error into its message so that one loop can
 * compare texts. The last case calls the overload without options, and there the exception itself
 * is expected.
 */
#include "config/secrets/resolve.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/secrets/test_support.h"
#include "testing/scoped_env.h"
#include "util/runtime.h"

namespace kovra::config::secrets {
namespace {

using test_support::resolve_outcome;

class ResolveTest : public ::testing::Test {
 protected:
  ResolveTest() {
    // Google credentials that load without files or network: the metadata server, which the
    // cases below never reach.
    options_.google = cloud::google::CredentialsSettings{};
    // With the addresses on loopback, a case that got past the key checks by mistake would fail on
    // this machine instead of calling a real service.
    options_.google->metadata_url = "http://127.0.0.1:9";
    options_.gcp_secret_manager_url = "http://127.0.0.1:9";
    options_.azure_vault_url = "http://127.0.0.1:9/{vault}";
  }

  util::Runtime runtime_{{.threads = 2}};
  ResolverOptions options_;
};

TEST_F(ResolveTest, LiteralsAndEnvironmentValuesComeBackUnchanged) {
  kovra::testing::ScopedEnv env;
  env.set("KOVRA_TEST_EMPTY", "").set("KOVRA_TEST_SPACED", " value with spaces ");
  struct Case {
    Secret secret;
    std::string expected;
  };
  // An environment variable set to "" counts as set and gives an empty text, unlike an absent one,
  // which is an error.
  const Case cases[] = {
      {Secret::literal(""), ""},
      {Secret::literal("  keep my spaces\n"), "  keep my spaces\n"},
      {Secret::reference("KOVRA_TEST_EMPTY", SecretSource::env), ""},
      {Secret::reference("KOVRA_TEST_SPACED", SecretSource::env), " value with spaces "},
  };
  for (const Case& c : cases) {
    const auto outcome = resolve_outcome(runtime_, c.secret, options_);
    // The value is an optional, so a failed resolution (nullopt) differs even from an expected "",
    // and the error text is printed with the mismatch.
    EXPECT_EQ(outcome.value, c.expected) << outcome.error;
  }
}

TEST_F(ResolveTest, FailuresReportTheirFixedTexts) {
  kovra::testing::ScopedEnv env;
  // The byte 0xff occurs nowhere in valid UTF-8. The value "B=C" makes the environment entry read
  // KOVRA_TEST_PRESENT=B=C, so a plain prefix match on the key "KOVRA_TEST_PRESENT=B" would find
  // "C".
  env.set("KOVRA_TEST_NOT_UTF8", "abc\xff")
      .set("KOVRA_TEST_PRESENT", "B=C")
      .unset("KOVRA_TEST_ABSENT");
  // The length is given because the constructor would otherwise stop at the NUL: 18 characters of
  // name, the NUL and the "x" make 20.
  const std::string nul_key("KOVRA_TEST_PRESENT\0x", 20);
  struct Case {
    const char* what;
    Secret secret;
    std::string message;
  };
  // Sources -1 and 5 lie just outside the valid range of 0 to 4. Their key names a variable that
  // is set, so treating them as environment references would show up as a value.
  const Case cases[] = {
      {"empty", Secret{}, "Secret source missing"},
      {"source -1", Secret{SecretReference{"KOVRA_TEST_PRESENT", -1}}, "Invalid secret source"},
      {"source 5", Secret{SecretReference{"KOVRA_TEST_PRESENT", 5}}, "Invalid secret source"},
      {"env absent", Secret::reference("KOVRA_TEST_ABSENT", SecretSource::env),
       "Env var KOVRA_TEST_ABSENT not set"},
      {"env not UTF-8", Secret::reference("KOVRA_TEST_NOT_UTF8", SecretSource::env),
       "Env var KOVRA_TEST_NOT_UTF8 not set"},
      {"env empty key", Secret::reference("", SecretSource::env), "Env var  not set"},
      // getenv would read KOVRA_TEST_PRESENT for these two: no variable has such a name.
      {"env key with =", Secret::reference("KOVRA_TEST_PRESENT=B", SecretSource::env),
       "Env var KOVRA_TEST_PRESENT=B not set"},
      {"env key with NUL", Secret::reference(nul_key, SecretSource::env),
       "Env var " + nul_key + " not set"},
      {"gcp key without /", Secret::reference("my-secret", SecretSource::gcp),
       "GCP secret key must be in 'projects/PROJECT/secrets/NAME/versions/VERSION' format for "
       "now"},
      {"azure key without /", Secret::reference("vault", SecretSource::azure),
       "Azure secret key must be in 'vault-name/secret-name' format"},
      {"azure key of three parts", Secret::reference("vault/name/extra", SecretSource::azure),
       "Azure secret key must be in 'vault-name/secret-name' format"},
  };
  for (const Case& c : cases) {
    const auto outcome = resolve_outcome(runtime_, c.secret, options_);
    EXPECT_FALSE(outcome.value.has_value()) << c.what;
    EXPECT_EQ(outcome.error, c.message) << c.what;
  }
}

TEST_F(ResolveTest, ThePlainFormReadsThisProcess) {
  kovra::testing::ScopedEnv env;
  env.set("KOVRA_TEST_PLAIN", "from the environment");
  // The temporary Secret lives until the end of the full expression, so it is still there while
  // run_bounded waits for the result, as resolve() requires of its argument.
  EXPECT_EQ(kovra::testing::run_bounded(
                runtime_, resolve(Secret::reference("KOVRA_TEST_PLAIN", SecretSource::env))),
            "from the environment");
  EXPECT_THROW(kovra::testing::run_bounded(runtime_, resolve(Secret{})), Error);
}

}  // namespace
}  // namespace kovra::config::secrets
