// The azure source against a fake `az` put first on PATH and a loopback stand-in of Key Vault.

#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/secrets/resolve.h"
#include "config/secrets/test_support.h"
#include "testing/captured_log.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "util/runtime.h"

namespace kovra::config::secrets {
namespace {

using kovra::testing::HttpTestReply;
using kovra::testing::HttpTestRequest;
using nlohmann::json;
using test_support::resolve_outcome;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the azure source against a fake az script and a local server in place of Key Vault. The
// fixture writes the script into a temporary directory, puts that first on PATH and points the
// vault URL at the server. Each resolution that passes the key checks runs the script for a token
// and then sends it to answer(), which accepts only this token. The script also leaves its
// arguments and a mark per run in files, so tests can tell what was started.
constexpr const char* kToken = "eyJ0eXAi.azure-cli-token";
constexpr const char* kSecretValue = "Server=db;Password=0pen-sesame";

// Records its arguments and runs, then acts by FAKE_AZ_MODE.
constexpr const char* kFakeAz = R"(#!/bin/sh
printf '%s\n' "$@" > "@DIR@/az.args"
printf 'x' >> "@DIR@/az.count"
case "$FAKE_AZ_MODE" in
  logged-out) printf "ERROR: Please run 'az login' to setup account.\n" >&2; exit 1 ;;
  garbage) printf 'not json at all' ;;
  *) printf '{\n  "accessToken": "@TOKEN@",\n  "expiresOn": "2030-01-01 00:00:00.000000",\n  "expires_on": 1893456000,\n  "subscription": "sub",\n  "tenant": "tenant",\n  "tokenType": "Bearer"\n}\n' ;;
esac
)";

// Builds the nested form {"error": {"code", "message"}}, from which the resolver makes texts such
// as "status 404: SecretNotFound: ...".
HttpTestReply vault_error(int status, const std::string& code, const std::string& message) {
  return HttpTestReply::json(status,
                             json{{"error", {{"code", code}, {"message", message}}}}.dump());
}

// The constructor's default is a signed-in CLI and a reachable vault; tests for failures change
// the environment on top of it.
class AzureTest : public ::testing::Test {
 protected:
  AzureTest() : server_([](const HttpTestRequest& request) { return answer(request); }) {
    std::string script = kFakeAz;
    for (const auto& [placeholder, value] :
         {std::pair<std::string, std::string>{"@DIR@", dir_.path().string()},
          {"@TOKEN@", kToken}}) {
      // Searches again from the start after each replacement, because @DIR@ occurs twice in the
      // script. A value that contained its own placeholder would keep this loop going forever.
      for (auto at = script.find(placeholder); at != std::string::npos;
           at = script.find(placeholder)) {
        script.replace(at, placeholder.size(), value);
      }
    }
    dir_.write("az", script, true);
    const char* path = std::getenv("PATH");
    // The old PATH stays behind the fake directory, with a plain default if there was none.
    // Without FAKE_AZ_MODE the script takes its last branch and prints the token.
    env_.set("PATH", dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin"))
        .unset("FAKE_AZ_MODE");
    // The vault name goes into the path here and not the host, so every vault reaches the one
    // local server: "kv1/db" asks for /vaults/kv1/secrets/db.
    options_.azure_vault_url = server_.base_url() + "/vaults/{vault}";
  }

  // Checks the token before anything else, then method and API version, so the canned answers
  // below are reached only by a well-formed request. Being static, it needs nothing from the
  // fixture.
  static HttpTestReply answer(const HttpTestRequest& request) {
    if (request.header("Authorization") != std::string("Bearer ") + kToken) {
      return vault_error(401, "Unauthorized", "AKV10000: Request is missing a Bearer token.");
    }
    if (request.method != "GET" || request.query() != "api-version=7.4") return HttpTestReply{400};
    const std::string path = request.path();
    if (path == "/vaults/kv1/secrets/db") {
      return HttpTestReply::json(
          200, json{{"value", kSecretValue},
                    {"id", "https://kv1.vault.azure.net/secrets/db/0123456789abcdef"},
                    {"attributes", {{"enabled", true}}}}
                   .dump());
    }
    // A successful answer that lacks "value", which the resolver must report as an error and not
    // as an empty secret.
    if (path == "/vaults/kv1/secrets/no-value") {
      return HttpTestReply::json(200, json{{"id", "x"}, {"attributes", json::object()}}.dump());
    }
    if (path == "/vaults/kv1/secrets/denied") {
      return vault_error(403, "Forbidden",
                         "The user, group or application does not have secrets get permission.");
    }
    return vault_error(404, "SecretNotFound",
                       "A secret with (name/id) missing was not found in this key vault.");
  }

  test_support::Outcome resolve_key(const std::string& key) {
    return resolve_outcome(runtime_, Secret::reference(key, SecretSource::azure), options_);
  }

  test_support::TempDir dir_;
  kovra::testing::ScopedEnv env_;
  kovra::testing::HttpTestServer server_;
  util::Runtime runtime_{{.threads = 2}};
  ResolverOptions options_;
};

// Despite their different ends, all four cases get a token first and then send one request each.
TEST_F(AzureTest, GetsTheLatestVersionWithTheCliToken) {
  struct Case {
    std::string key;
    std::optional<std::string> value;
    std::string error;
  };
  const Case cases[] = {
      {"kv1/db", kSecretValue, ""},
      {"kv1/no-value", std::nullopt, "Azure secret kv1/no-value value is missing"},
      {"kv1/missing", std::nullopt,
       "Key Vault GetSecret failed with status 404: SecretNotFound: A secret with (name/id) "
       "missing was not found in this key vault."},
      {"kv1/denied", std::nullopt,
       "Key Vault GetSecret failed with status 403: Forbidden: The user, group or application "
       "does not have secrets get permission."},
  };
  for (const Case& c : cases) {
    const auto outcome = resolve_key(c.key);
    EXPECT_EQ(outcome.value, c.value) << c.key;
    EXPECT_EQ(outcome.error, c.error) << c.key;
  }
  // The script overwrites this file on each run, so it shows the last call's arguments, one per
  // line.
  EXPECT_EQ(dir_.read("az.args"),
            "account\nget-access-token\n--resource\nhttps://vault.azure.net\n--output\njson\n");
  // This file is appended to instead, one x per run, so four cases give four.
  EXPECT_EQ(dir_.read("az.count"), "xxxx");  // a token for every resolution
  EXPECT_EQ(server_.requests().at(0).target, "/vaults/kv1/secrets/db?api-version=7.4");
}

// The cases follow the order of checks in resolve_azure: exactly one slash, then a valid vault
// name, then a secret name that is not empty. "kv1/" passes the first two and fails the third,
// while "/db" already fails on its empty vault name.
TEST_F(AzureTest, KeysAreCheckedBeforeAnythingIsContacted) {
  struct Case {
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      {"kv1", "Azure secret key must be in 'vault-name/secret-name' format"},
      {"kv1/a/b", "Azure secret key must be in 'vault-name/secret-name' format"},
      {"kv1/", "the Key Vault secret name must not be empty"},
      {"/db", "invalid Key Vault name \"\": a vault name holds only letters, digits and hyphens"},
      // A vault name cannot move the request to another host.
      {"evil.example.com#/db",
       "invalid Key Vault name \"evil.example.com#\": a vault name holds only letters, digits and "
       "hyphens"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_key(c.key).error, c.error) << c.key;
  // No marks means that the CLI was never started; the token is fetched only after the key has
  // passed.
  EXPECT_EQ(dir_.read("az.count"), "");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(AzureTest, CliFailuresAreTheCredentialsOwnErrors) {
  struct Case {
    std::string mode;
    std::string error;
  };
  // The first mode exits with 1, so its standard error is shown. The second exits with 0 but
  // prints no JSON, so the failure is found only when the output is parsed.
  const Case cases[] = {
      {"logged-out",
       "the Azure CLI could not get an access token: ERROR: Please run 'az login' to setup "
       "account."},
      {"garbage", "the Azure CLI printed no access token"},
  };
  for (const Case& c : cases) {
    kovra::testing::ScopedEnv env;
    env.set("FAKE_AZ_MODE", c.mode);
    EXPECT_EQ(resolve_key("kv1/db").error, c.error) << c.mode;
  }
  test_support::TempDir empty;
  kovra::testing::ScopedEnv env;
  // Replaces the whole PATH, including the fixture's directory, so no az can be found and starting
  // it fails.
  env.set("PATH", empty.path().string());
  EXPECT_EQ(resolve_key("kv1/db").error,
            "cannot run the Azure CLI (az): No such file or directory (os error 2)");
  // The token comes before the request, so none of these failures reaches the vault.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(AzureTest, NeitherErrorsNorLogsShowTheTokenOrTheSecret) {
  // Starts capturing before the first call, so the log covers the run that handles both the token
  // and the secret.
  kovra::testing::CapturedLog log("trace");
  std::string messages;
  EXPECT_EQ(resolve_key("kv1/db").value, kSecretValue);
  for (const char* key : {"kv1/no-value", "kv1/missing", "kv1/denied"}) {
    messages += resolve_key(key).error;
  }
  for (const std::string& text : {messages, log.text()}) {
    EXPECT_THAT(text, Not(HasSubstr("0pen-sesame")));
    EXPECT_THAT(text, Not(HasSubstr(kToken)));
  }
}

}  // namespace
}  // namespace kovra::config::secrets
