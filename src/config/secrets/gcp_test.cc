// The gcp source against loopback stand-ins of Google's token endpoint, metadata server and
// Secret Manager.

#include <atomic>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/google/testing/test_keys.h"
#include "config/secrets/resolve.h"
#include "config/secrets/test_support.h"
#include "testing/captured_log.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "util/base64.h"
#include "util/runtime.h"

namespace kovra::config::secrets {
namespace {

namespace gtesting = cloud::google::testing;
using kovra::testing::HttpTestReply;
using kovra::testing::HttpTestRequest;
using nlohmann::json;
using test_support::resolve_outcome;
using ::testing::HasSubstr;
using ::testing::Not;

// The two tokens differ so that a request's Authorization header shows which kind of credentials
// was used.
constexpr const char* kServiceToken = "ya29.service-account-token";
constexpr const char* kMetadataToken = "ya29.metadata-token";
constexpr const char* kDatabaseUrl = "postgres://kovra:pa55word@db/kovra";

// A null `payload` leaves the member out altogether, while an empty object sends a payload without
// data. The source treats the two differently.
HttpTestReply access_answer(const std::string& name, const json& payload) {
  json body = {{"name", name}};
  if (!payload.is_null()) body["payload"] = payload;
  return HttpTestReply::json(200, body.dump());
}

// `code` goes in twice: as the number in "code" there is only the HTTP status, and the textual
// code sits in "status", where the source looks for it.
HttpTestReply google_error(int status, const std::string& code, const std::string& message) {
  return HttpTestReply::json(
      status, json{{"error", {{"code", status}, {"message", message}, {"status", code}}}}.dump());
}

// One key for every test: making an RSA key takes a while.
const gtesting::RsaTestKey& shared_key() {
  // A function-local static is initialised once, on first use, and lives until the program exits,
  // so fixtures can hold a reference to it.
  static const gtesting::RsaTestKey key = gtesting::make_rsa_test_key();
  return key;
}

// One loopback server plays the token endpoint, the metadata server and Secret Manager, told apart
// by path in answer(). The default setup uses a service account file whose token URL points back
// at that server; tests then change `options_` or `refuse_tokens_` before resolving.
class GcpTest : public ::testing::Test {
 protected:
  GcpTest() : server_([this](const HttpTestRequest& request) { return answer(request); }) {
    // The file needs the server's base URL for its token address, so it is written in the
    // constructor body, once the server exists.
    credentials_file_ = dir_.write(
        "sa.json", gtesting::service_account_json(key_, "kovra@p.iam.gserviceaccount.com",
                                                  server_.base_url() + "/token"));
    // With settings given here, the source does not read them from the environment, so the
    // machine's own variables stay out of the tests.
    options_.google = cloud::google::CredentialsSettings{};
    options_.google->explicit_file = credentials_file_;
    options_.gcp_secret_manager_url = server_.base_url();
  }

  // Checks requests as well as answering them: a bad signature, a missing metadata header or an
  // unknown token gets an error status, which makes the resolution under test fail.
  HttpTestReply answer(const HttpTestRequest& request) {
    if (request.path() == "/token") {
      if (refuse_tokens_) {
        return HttpTestReply::json(400, R"({"error":"invalid_grant","error_description":"bad"})");
      }
      const std::string body = request.body;
      // 10 is the length of "assertion=". The text is taken to the end of the body, so the
      // assertion has to be the last form field; a JWT's characters need no percent-decoding.
      const auto assertion = body.substr(body.find("assertion=") + 10);
      // A token is handed out only when the assertion was signed with the private key that belongs
      // to this public key.
      if (!gtesting::verify_jwt_rs256(assertion, key_.public_key_pem)) return HttpTestReply{401};
      return HttpTestReply::json(
          200, json{{"access_token", kServiceToken}, {"expires_in", 3600}}.dump());
    }
    if (request.path() == "/computeMetadata/v1/instance/service-accounts/default/token") {
      if (request.header("Metadata-Flavor") != "Google") return HttpTestReply{403};
      // Unlike the token endpoint above, this answer carries no "expires_in".
      return HttpTestReply::json(200, json{{"access_token", kMetadataToken}}.dump());
    }
    const auto auth = request.header("Authorization");
    // Either token opens every secret; the tests that care which one was sent look at the recorded
    // header.
    if (auth != std::string("Bearer ") + kServiceToken &&
        auth != std::string("Bearer ") + kMetadataToken) {
      return google_error(401, "UNAUTHENTICATED",
                          "Request had invalid authentication credentials.");
    }
    const std::string path = request.path();
    if (request.method != "GET" || !path.starts_with("/v1/") || !path.ends_with(":access")) {
      return HttpTestReply{404};
    }
    // Drops the 4 characters of "/v1/" and the 7 of ":access": "/v1/a/b:access" has 14, leaving
    // the 3 of "a/b". The check above guarantees both ends, and they cannot overlap, so the length
    // never goes below zero.
    const std::string name = path.substr(4, path.size() - 4 - 7);
    // Matches by prefix, so each version of this secret gives the same value, "latest" included.
    if (name.starts_with("projects/p/secrets/db/")) {
      return access_answer(name, {{"data", util::base64::encode(kDatabaseUrl)}});
    }
    if (name == "projects/p/secrets/spaced/versions/1") {
      // Blanks and the line end must come back untouched: this source does not trim, whereas the
      // keychain source does.
      return access_answer(name, {{"data", util::base64::encode(" two spaces \n")}});
    }
    if (name == "projects/p/secrets/empty/versions/1") return access_answer(name, json::object());
    if (name == "projects/p/secrets/no-payload/versions/1") return access_answer(name, nullptr);
    if (name == "projects/p/secrets/binary/versions/1") {
      // Valid base64 around bytes that are not UTF-8, so decoding succeeds and the text check
      // after it is what fails.
      return access_answer(name, {{"data", util::base64::encode("\xff\xfe")}});
    }
    if (name == "projects/p/secrets/denied/versions/1") {
      return google_error(403, "PERMISSION_DENIED",
                          "Permission 'secretmanager.versions.access' denied for resource "
                          "'projects/p/secrets/denied/versions/1' (or it may not exist).");
    }
    // Cuts the version off for the message: "projects/p/secrets/missing/versions/1" becomes
    // "projects/p/secrets/missing".
    return google_error(
        404, "NOT_FOUND",
        "Secret [" + name.substr(0, name.find("/versions")) + "] not found or has no versions.");
  }

  // Goes through the public resolve path, and gives a failure back as text in the outcome, so
  // tests compare `value` and `error` side by side.
  test_support::Outcome resolve_key(const std::string& key) {
    return resolve_outcome(runtime_, Secret::reference(key, SecretSource::gcp), options_);
  }

  // The Secret Manager requests received so far.
  std::vector<HttpTestRequest> access_requests() const {
    // Leaves out token and metadata requests, whose paths do not start with "/v1/", so tests can
    // count accesses alone.
    std::vector<HttpTestRequest> found;
    for (auto& request : server_.requests()) {
      if (request.path().starts_with("/v1/")) found.push_back(request);
    }
    return found;
  }

  test_support::TempDir dir_;
  const gtesting::RsaTestKey& key_ = shared_key();
  // Declared before `server_`, as `dir_` and `key_` are: answer() uses this flag and the key, so
  // they must exist before the server starts and outlast it. Atomic, so a test may change it while
  // the handler reads it.
  std::atomic<bool> refuse_tokens_{false};
  kovra::testing::HttpTestServer server_;
  std::string credentials_file_;
  // Declared after `server_` and therefore destroyed first, so the server is still there while the
  // runtime shuts down.
  util::Runtime runtime_{{.threads = 2}};
  ResolverOptions options_;
};

TEST_F(GcpTest, AccessesTheVersionAndDecodesItsPayload) {
  // A case expects either a value with an empty error, or no value and the exact error text.
  struct Case {
    std::string key;
    std::optional<std::string> value;
    std::string error;
  };
  const Case cases[] = {
      {"projects/p/secrets/db/versions/latest", kDatabaseUrl, ""},
      {"projects/p/secrets/spaced/versions/1", " two spaces \n", ""},
      // Zero data bytes are an empty secret; only a missing payload is an error.
      {"projects/p/secrets/empty/versions/1", "", ""},
      {"projects/p/secrets/no-payload/versions/1", std::nullopt, "Empty GCP secret payload"},
      {"projects/p/secrets/binary/versions/1", std::nullopt,
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"projects/p/secrets/missing/versions/1", std::nullopt,
       "Secret Manager AccessSecretVersion failed with status 404: NOT_FOUND: Secret "
       "[projects/p/secrets/missing] not found or has no versions."},
      {"projects/p/secrets/denied/versions/1", std::nullopt,
       "Secret Manager AccessSecretVersion failed with status 403: PERMISSION_DENIED: Permission "
       "'secretmanager.versions.access' denied for resource 'projects/p/secrets/denied/versions/1' "
       "(or it may not exist)."},
  };
  for (const Case& c : cases) {
    const auto outcome = resolve_key(c.key);
    EXPECT_EQ(outcome.value, c.value) << c.key;
    EXPECT_EQ(outcome.error, c.error) << c.key;
  }
  const auto requests = access_requests();
  ASSERT_FALSE(requests.empty());
  // The cases run one after another, so the first recorded access belongs to the first case.
  EXPECT_EQ(requests[0].target, "/v1/projects/p/secrets/db/versions/latest:access");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kServiceToken);
}

// Pins the order of failures. With good credentials the bad key is reported; with an unreadable
// credentials file the same key gives the file's error instead.
TEST_F(GcpTest, TheKeyIsTestedOnlyAfterTheClientIsBuilt) {
  EXPECT_EQ(resolve_key("just-a-name").error,
            "GCP secret key must be in 'projects/PROJECT/secrets/NAME/versions/VERSION' format "
            "for now");
  // Loading a service account file sends nothing, and the key is rejected before a token is
  // fetched.
  EXPECT_EQ(server_.request_count(), 0u);

  options_.google->explicit_file = dir_.path().string() + "/missing.json";
  EXPECT_EQ(resolve_key("just-a-name").error, "cannot read the Google credentials file " +
                                                  dir_.path().string() +
                                                  "/missing.json: No such file or directory (os "
                                                  "error 2)");
}

// The outcome is ignored, since only the target on the wire matters: "?" and "#" are encoded, each
// ".." becomes "%2E%2E", and the slashes stay.
TEST_F(GcpTest, KeysCannotReshapeTheRequestPath) {
  resolve_key("projects/p/secrets/we?ird#/versions/../../../x");
  const auto requests = access_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target,
            "/v1/projects/p/secrets/we%3Fird%23/versions/%2E%2E/%2E%2E/%2E%2E/x:access");
}

TEST_F(GcpTest, UsesTheMetadataServerWithoutCredentialsFiles) {
  options_.google->explicit_file.reset();
  // Points at a file that does not exist, so that credentials installed on the machine cannot be
  // picked up before the metadata server is tried.
  options_.google->well_known_file = dir_.path().string() + "/none.json";
  options_.google->metadata_url = server_.base_url();
  EXPECT_EQ(resolve_key("projects/p/secrets/db/versions/3").value, kDatabaseUrl);
  EXPECT_EQ(access_requests().at(0).header("Authorization"),
            std::string("Bearer ") + kMetadataToken);
}

TEST_F(GcpTest, ReadsCredentialsFromTheEnvironmentByDefault) {
  kovra::testing::ScopedEnv env;
  env.set("GOOGLE_APPLICATION_CREDENTIALS", credentials_file_);
  // Without settings in the options, the source builds them from the environment, where only the
  // variable set above leads to the test's file.
  options_.google.reset();
  EXPECT_EQ(resolve_key("projects/p/secrets/db/versions/1").value, kDatabaseUrl);
}

// Neither the value nor the token is kept between calls, so a changed secret is seen by the next
// resolution.
TEST_F(GcpTest, EveryResolutionAsksAgain) {
  resolve_key("projects/p/secrets/db/versions/1");
  resolve_key("projects/p/secrets/db/versions/1");
  EXPECT_EQ(access_requests().size(), 2u);
  EXPECT_EQ(server_.request_count(), 4u);  // a token and an access each time
}

// The message has no "Secret Manager AccessSecretVersion failed" prefix, because the token is
// fetched outside the block that adds it, and no access request follows.
TEST_F(GcpTest, ATokenFailureIsTheCredentialsOwnError) {
  refuse_tokens_ = true;
  EXPECT_EQ(resolve_key("projects/p/secrets/db/versions/1").error,
            "the token endpoint " + server_.base_url() +
                "/token refused the Google access token request with status 400: invalid_grant: "
                "bad");
  EXPECT_TRUE(access_requests().empty());
}

TEST_F(GcpTest, NeitherErrorsNorLogsShowSecretsTokensOrKeys) {
  // Captures from the most detailed level, so that low-level request logging is searched too.
  kovra::testing::CapturedLog log("trace");
  std::string messages;
  EXPECT_EQ(resolve_key("projects/p/secrets/db/versions/1").value, kDatabaseUrl);
  // Each key fails at a different point: a 404, a 403, the UTF-8 check after decoding, and the
  // format test before any request.
  for (const char* key :
       {"projects/p/secrets/missing/versions/1", "projects/p/secrets/denied/versions/1",
        "projects/p/secrets/binary/versions/1", "no-slash"}) {
    messages += resolve_key(key).error + "\n";
  }
  refuse_tokens_ = true;
  messages += resolve_key("projects/p/secrets/db/versions/1").error + "\n";
  // A key line from the middle of the PEM text.
  const std::string pem_line = key_.private_key_pem.substr(key_.private_key_pem.find('\n') + 1, 40);
  for (const std::string& text : {messages, log.text()}) {
    EXPECT_THAT(text, Not(HasSubstr("pa55word")));
    EXPECT_THAT(text, Not(HasSubstr(kServiceToken)));
    EXPECT_THAT(text, Not(HasSubstr(pem_line)));
  }
}

}  // namespace
}  // namespace kovra::config::secrets
