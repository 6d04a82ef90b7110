// SigV4 against AWS's published examples, the configuration rules, and the aws source against a
// loopback stand-in of Secrets Manager that checks each request's signature.

#include <filesystem>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/secrets/aws_config.h"
#include "config/secrets/aws_sigv4.h"
#include "config/secrets/resolve.h"
#include "config/secrets/test_support.h"
#include "testing/captured_log.h"
#include "testing/closed_port.h"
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
using ::testing::StartsWith;

// The example credentials of AWS's signing documentation.
const AwsCredentials kExampleKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
// Fixes the time for the whole set of tests, because a signature depends on its date. The SigV4
// tests compare each signing step with known results, and the configuration test runs
// load_aws_config over files and variables. The fixture then uses this time as the resolver's
// clock, and its server recomputes each signature from the date header it receives.
constexpr util::Micros kExampleTime = 1'440'938'160'000'000;  // 2015-08-30T12:36:00Z

// Writes two lower-case digits per byte, so the raw signing key can be compared with a printed
// one.
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // Plain char may be signed, and a byte such as 0xc4 would then give a negative index; the cast
    // makes it 12 and then 4, "c4".
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0x0F];
  }
  return out;
}

// Checks the three stages in the order in which signing uses them, so the first failing
// expectation shows the stage that broke.
TEST(SigV4Test, MatchesTheGetVanillaExample) {
  EXPECT_EQ(amz_date(kExampleTime), "20150830T123600Z");
  const SigV4Request request{
      .method = "GET",
      .path = "/",
      .headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}};
  // The canonical text has method, path, query, headers, signed names and payload hash. The empty
  // query still takes up its own line, and a request without payload still ends in a hash.
  const std::string canonical = sigv4_canonical_request(request);
  EXPECT_EQ(canonical,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The last line is the SHA-256 of the canonical request, so any change in that text shows up
  // here too.
  EXPECT_EQ(sigv4_string_to_sign("20150830T123600Z", "20150830/us-east-1/service/aws4_request",
                                 canonical),
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  EXPECT_EQ(sigv4_authorization(request, kExampleKeys, "us-east-1", "service", "20150830T123600Z"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

// Adds what the first example lacks: a query given out of order and a third header. The canonical
// text is compared through its hash.
TEST(SigV4Test, MatchesTheIamListUsersExample) {
  const SigV4Request request{
      .method = "GET",
      .path = "/",
      .query = {{"Version", "2010-05-08"}, {"Action", "ListUsers"}},
      .headers = {{"Host", "iam.amazonaws.com"},
                  {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                  {"X-Amz-Date", "20150830T123600Z"}}};
  EXPECT_EQ(sha256_hex(sigv4_canonical_request(request)),
            "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  // The key is derived from secret, day, region and service, so it takes only the date part,
  // "20150830", and not the full timestamp.
  EXPECT_EQ(hex(sigv4_signing_key(kExampleKeys.secret_access_key, "20150830", "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
  EXPECT_THAT(sigv4_authorization(request, kExampleKeys, "us-east-1", "iam", "20150830T123600Z"),
              ::testing::EndsWith(
                  "SignedHeaders=content-type;host;x-amz-date, "
                  "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"));
}

// Covers the normalising rules in one request. In the path the space becomes %20 and the percent
// sign is encoded again, so "%41" turns into "%2541", while slashes stay. In the query a slash
// becomes %2F, and pairs are sorted by name and then value, which puts a=1 before a=x. Header
// names are lower-cased and sorted, and their values trimmed with inner runs of spaces reduced to
// one.
TEST(SigV4Test, CanonicalFormsOfPathQueryAndHeaders) {
  const SigV4Request request{.method = "POST",
                             .path = "/a b/%41",
                             .query = {{"b", "2"}, {"a", "x y/z"}, {"a", "1"}},
                             .headers = {{"X-Multi", "  one   two  "}, {"Host", "h"}},
                             .payload = "{}"};
  EXPECT_EQ(sigv4_canonical_request(request),
            "POST\n/a%20b/%2541\na=1&a=x%20y%2Fz&b=2\nhost:h\nx-multi:one two\n\nhost;x-multi\n" +
                sha256_hex("{}"));
}

// The input mixes comments of both kinds, blanks around names and values, a CRLF line end, a line
// without '=' and a section that appears twice.
TEST(AwsConfigTest, ParsesSharedFiles) {
  const IniSections sections = parse_ini(
      "# comment\n[default]\naws_access_key_id = AK \nregion=eu-west-1\r\n; other\n"
      "[ profile work ]\nregion = ap-south-1\nnot a pair\n[default]\nregion = us-east-2\n");
  // The key from the first [default] survives the second one, so repeated sections are merged and
  // not replaced.
  EXPECT_EQ(sections.at("default").at("aws_access_key_id"), "AK");
  // Within merged sections the later value wins: us-east-2 replaces eu-west-1.
  EXPECT_EQ(sections.at("default").at("region"), "us-east-2");
  // The line "not a pair" is skipped without an error, which leaves region as the only entry.
  EXPECT_EQ(sections.at("profile work").size(), 1u);
}

// Writes one home directory with both shared files, then loads the configuration once per case
// with only that case's variables set.
TEST(AwsConfigTest, FindsKeysAndRegionByTheUsualRules) {
  test_support::TempDir home;
  std::filesystem::create_directories(home.path().string() + "/.aws");
  home.write(".aws/credentials",
             "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = filesecret\n"
             "[work]\naws_access_key_id=WORKKEY\naws_secret_access_key=worksecret\n"
             "aws_session_token = worktoken\n");
  // In this file a named profile's section is called "profile work", while the credentials file
  // says just "work". The profile cfgonly has its keys only here, which shows that the config file
  // can supply keys as well.
  home.write(".aws/config",
             "[default]\nregion = eu-west-1\n[profile work]\nregion = ap-south-1\n"
             "[profile cfgonly]\naws_access_key_id = CFGKEY\naws_secret_access_key = cfgsecret\n"
             "region = us-west-2\n");
  // These lie outside .aws and are found only when the two file variables name them.
  const std::string other_credentials = home.write(
      "other-credentials", "[default]\naws_access_key_id=OTHER\naws_secret_access_key=o\n");
  const std::string other_config = home.write("other-config", "[default]\nregion=sa-east-1\n");

  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::optional<AwsCredentials> credentials;
    std::string region;
  };
  // The cases show the precedence: AWS_REGION beats AWS_DEFAULT_REGION, and either beats the
  // config file. AWS_PROFILE moves both keys and region to another section, and an unknown profile
  // gives neither, with no fallback to [default].
  const Case cases[] = {
      {{{"AWS_ACCESS_KEY_ID", "ENVKEY"},
        {"AWS_SECRET_ACCESS_KEY", "envsecret"},
        {"AWS_SESSION_TOKEN", "envtoken"},
        {"AWS_REGION", "us-east-1"},
        {"AWS_DEFAULT_REGION", "us-west-1"}},
       AwsCredentials{"ENVKEY", "envsecret", "envtoken"},
       "us-east-1"},
      {{{"AWS_ACCESS_KEY_ID", "ENVKEY"},
        {"AWS_SECRET_ACCESS_KEY", "envsecret"},
        {"AWS_DEFAULT_REGION", "us-west-1"}},
       AwsCredentials{"ENVKEY", "envsecret", ""},
       "us-west-1"},
      // Keys from the environment, the region from the config file.
      {{{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "envsecret"}},
       AwsCredentials{"ENVKEY", "envsecret", ""},
       "eu-west-1"},
      // Half a key pair in the environment is no key pair.
      {{{"AWS_ACCESS_KEY_ID", "ENVKEY"}}, AwsCredentials{"FILEKEY", "filesecret", ""}, "eu-west-1"},
      {{{"AWS_PROFILE", "work"}},
       AwsCredentials{"WORKKEY", "worksecret", "worktoken"},
       "ap-south-1"},
      {{{"AWS_PROFILE", "cfgonly"}}, AwsCredentials{"CFGKEY", "cfgsecret", ""}, "us-west-2"},
      {{{"AWS_PROFILE", "nope"}}, std::nullopt, ""},
      {{{"AWS_SHARED_CREDENTIALS_FILE", other_credentials}, {"AWS_CONFIG_FILE", other_config}},
       AwsCredentials{"OTHER", "o", ""},
       "sa-east-1"},
      {{{"HOME", home.path().string() + "/nowhere"}}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    kovra::testing::ScopedEnv env;
    // Clears whatever the machine running the test has set, so that a developer's own AWS setup
    // cannot change a result.
    for (const char* name :
         {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION",
          "AWS_DEFAULT_REGION", "AWS_PROFILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE"}) {
      env.unset(name);
    }
    env.set("HOME", home.path().string());
    // Applied after the default HOME, so the last case can replace it with a directory that does
    // not exist.
    for (const auto& [name, value] : c.env) env.set(name, value);
    const AwsConfig config = load_aws_config();
    // Must be an ASSERT, since the lines below dereference both optionals. The label is the value
    // of the case's first variable by name, which exists because each case sets at least one.
    ASSERT_EQ(config.credentials.has_value(), c.credentials.has_value()) << c.env.begin()->second;
    if (c.credentials) {
      EXPECT_EQ(config.credentials->access_key_id, c.credentials->access_key_id);
      EXPECT_EQ(config.credentials->secret_access_key, c.credentials->secret_access_key);
      EXPECT_EQ(config.credentials->session_token, c.credentials->session_token);
    }
    EXPECT_EQ(config.region, c.region);
  }

  // A file that exists but cannot be read is an error, not an absence.
  kovra::testing::ScopedEnv env;
  // AWS_CONFIG_FILE names the .aws directory itself, which exists but has no content to read as a
  // file.
  env.unset("AWS_ACCESS_KEY_ID").set("AWS_CONFIG_FILE", home.path().string() + "/.aws");
  EXPECT_THROW(load_aws_config(), Error);
}

// Ends in a newline so that a resolver which trimmed the value would fail.
constexpr const char* kSecretValue = "hunter2-value\n";

// Runs the resolver against a local server whose handler is answer(). The options carry the
// server's address, fixed keys and the fixed clock, so a test changes only the option it is about.
class AwsTest : public ::testing::Test {
 protected:
  AwsTest() : server_([this](const HttpTestRequest& request) { return answer(request); }) {
    options_.aws = AwsConfig{test_keys_, "us-east-1"};
    options_.aws_endpoint = server_.base_url();
    options_.clock = [] { return kExampleTime; };
  }

  // Recomputes the signature over the headers that the request says it signed.
  bool signature_valid(const HttpTestRequest& request, const AwsCredentials& keys) const {
    const auto authorization = request.header("Authorization");
    if (!authorization) return false;
    // 14 is the length of "SignedHeaders=", so start is the first character of the list, which
    // runs up to the next comma.
    const auto start = authorization->find("SignedHeaders=") + 14;
    std::string names = authorization->substr(start, authorization->find(',', start) - start);
    SigV4Request signing{.method = request.method, .path = request.path(), .payload = request.body};
    // Takes one name off the front per round: "content-type;host" gives content-type, then host,
    // and an empty rest ends the loop.
    while (!names.empty()) {
      const auto semicolon = names.find(';');
      const std::string name = names.substr(0, semicolon);
      // A header that is listed but was not sent counts as empty, so its signature differs from
      // one made over a real value.
      signing.headers.push_back({name, request.header(name).value_or("")});
      names = semicolon == std::string::npos ? "" : names.substr(semicolon + 1);
    }
    // Compares the whole header, so a wrong key id, scope or list of signed names fails just as a
    // wrong signature does.
    return *authorization == sigv4_authorization(signing, keys, "us-east-1", "secretsmanager",
                                                 request.header("X-Amz-Date").value_or(""));
  }

  // Refuses a request unless method, path, target, content type and signature are all right, so a
  // resolved value proves all five. The rest picks a canned answer by secret id.
  HttpTestReply answer(const HttpTestRequest& request) {
    if (request.method != "POST" || request.path() != "/" ||
        request.header("X-Amz-Target") != "secretsmanager.GetSecretValue" ||
        request.header("Content-Type") != "application/x-amz-json-1.1" ||
        !(signature_valid(request, test_keys_) || signature_valid(request, env_keys_))) {
      return HttpTestReply::json(
          400,
          R"({"__type":"InvalidSignatureException","message":"The request signature we calculated does not match the signature you provided."})");
    }
    const json body = json::parse(request.body);
    const std::string id = body.at("SecretId");
    if (id == "db-password") {
      return HttpTestReply::json(
          200, json{{"ARN", "arn:aws:secretsmanager:us-east-1:1:secret:db-password-AbCdEf"},
                    {"Name", id},
                    {"SecretString", kSecretValue},
                    {"VersionId", "v1"}}
                   .dump());
    }
    // A successful answer without SecretString, to reach the check in resolve_aws.
    if (id == "binary") {
      return HttpTestReply::json(200, json{{"Name", id}, {"SecretBinary", "AAEC"}}.dump());
    }
    // Uses the long type with '#' and the capital "Message", while the answer for unknown ids has
    // the short type and "message"; together they cover both forms that describe_aws_error reads.
    if (id == "denied") {
      return HttpTestReply::json(
          400,
          R"({"__type":"com.amazonaws.secretsmanager#AccessDeniedException","Message":"User: arn:aws:iam::123456789012:user/kovra is not authorized to perform: secretsmanager:GetSecretValue"})");
    }
    return HttpTestReply::json(
        400,
        R"({"__type":"ResourceNotFoundException","message":"Secrets Manager can't find the specified secret."})");
  }

  // Goes through the general resolver and not resolve_aws directly, and returns either a value or
  // an error text.
  test_support::Outcome resolve_key(const std::string& key) {
    return resolve_outcome(runtime_, Secret::reference(key, SecretSource::aws), options_);
  }

  // The keys the stand-in accepts.
  const AwsCredentials test_keys_{"AKIDTEST", "test-secret-access-key", ""};
  const AwsCredentials env_keys_{"AKIDENV", "env-secret-access-key", "env-session-token"};
  // Declared after the two key pairs, because members are built in this order and the handler
  // reads the keys.
  kovra::testing::HttpTestServer server_;
  util::Runtime runtime_{{.threads = 2}};
  ResolverOptions options_;
};

TEST_F(AwsTest, GetsTheSecretString) {
  struct Case {
    std::string key;
    std::optional<std::string> value;
    std::string error;
  };
  const Case cases[] = {
      {"db-password", kSecretValue, ""},  // the line end is kept
      {"binary", std::nullopt, "AWS secret binary is not a string"},
      {"missing", std::nullopt,
       "AWS Secrets Manager error for missing: ResourceNotFoundException (status 400): Secrets "
       "Manager can't find the specified secret."},
      {"denied", std::nullopt,
       "AWS Secrets Manager error for denied: AccessDeniedException (status 400): User: "
       "arn:aws:iam::123456789012:user/kovra is not authorized to perform: "
       "secretsmanager:GetSecretValue"},
  };
  for (const Case& c : cases) {
    const auto outcome = resolve_key(c.key);
    EXPECT_EQ(outcome.value, c.value) << c.key;
    EXPECT_EQ(outcome.error, c.error) << c.key;
  }
  // The cases ran in order, so the first recorded request is the one for db-password.
  const auto request = server_.requests().at(0);
  EXPECT_EQ(request.body, R"({"SecretId":"db-password"})");
  EXPECT_EQ(request.header("X-Amz-Date"), "20150830T123600Z");
  // Host is a signed header, so it must include the port exactly as it was signed.
  EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  // The names are in sorted order, and x-amz-security-token is absent because the fixture's keys
  // have no session token.
  EXPECT_THAT(
      request.header("Authorization").value_or(""),
      StartsWith("AWS4-HMAC-SHA256 Credential=AKIDTEST/20150830/us-east-1/secretsmanager/"
                 "aws4_request, SignedHeaders=content-type;host;x-amz-date;x-amz-target, "));
}

TEST_F(AwsTest, ReadsTheEnvironmentAndSignsTheSessionToken) {
  test_support::TempDir home;
  kovra::testing::ScopedEnv env;
  // The empty home directory and the cleared file variables leave the environment as the only
  // source of keys and region.
  env.set("HOME", home.path().string())
      .unset("AWS_PROFILE")
      .unset("AWS_SHARED_CREDENTIALS_FILE")
      .unset("AWS_CONFIG_FILE")
      .unset("AWS_DEFAULT_REGION")
      .set("AWS_ACCESS_KEY_ID", env_keys_.access_key_id)
      .set("AWS_SECRET_ACCESS_KEY", env_keys_.secret_access_key)
      .set("AWS_SESSION_TOKEN", env_keys_.session_token)
      .set("AWS_REGION", "us-east-1");
  // Without preset options get_secret_value calls load_aws_config, which is what this test is for.
  options_.aws.reset();
  EXPECT_EQ(resolve_key("db-password").value, kSecretValue);
  const auto request = server_.requests().at(0);
  EXPECT_EQ(request.header("X-Amz-Security-Token"), env_keys_.session_token);
  // The session token must be in the signed list as well as sent; it sorts between the date and
  // the target.
  EXPECT_THAT(request.header("Authorization").value_or(""),
              HasSubstr("SignedHeaders=content-type;host;x-amz-date;x-amz-security-token;"
                        "x-amz-target, "));

  // Without keys or region the call fails before anything is sent.
  env.unset("AWS_ACCESS_KEY_ID");
  EXPECT_EQ(resolve_key("db-password").error,
            "AWS Secrets Manager error for db-password: no AWS credentials found (set "
            "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or give the profile's keys in the shared "
            "credentials file)");
  // Restores the key pair first, because credentials are checked before the region and would
  // otherwise give the earlier error again.
  env.set("AWS_ACCESS_KEY_ID", "AKIDENV").unset("AWS_REGION");
  EXPECT_EQ(resolve_key("db-password").error,
            "AWS Secrets Manager error for db-password: no AWS region found (set AWS_REGION or "
            "AWS_DEFAULT_REGION)");
  // Only the first of the three calls reached the server.
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(AwsTest, RefusesARegionThatWouldChangeTheHost) {
  // With no endpoint override the host would be built from the region, which is the case the check
  // exists for.
  options_.aws_endpoint.clear();
  options_.aws->region = "evil.example.com/x";
  EXPECT_EQ(resolve_key("db-password").error,
            "AWS Secrets Manager error for db-password: invalid AWS region \"evil.example.com/x\"");
}

TEST_F(AwsTest, TransportFailuresAreWrapped) {
  const kovra::testing::ClosedPort closed;
  options_.aws_endpoint = closed.endpoint();
  // Only the start is compared, since what follows names an endpoint whose port varies.
  EXPECT_THAT(resolve_key("db-password").error,
              StartsWith("AWS Secrets Manager error for db-password: cannot connect to "));
}

// Collects error texts and a trace-level log over good, failing and badly signed calls, then
// searches both.
TEST_F(AwsTest, NeitherErrorsNorLogsShowSecretsOrKeys) {
  kovra::testing::CapturedLog log("trace");
  std::string messages;
  EXPECT_EQ(resolve_key("db-password").value, kSecretValue);
  for (const char* key : {"binary", "missing", "denied"}) messages += resolve_key(key).error;
  // The server knows no such key, so this call ends in the signature error. The wrong key and the
  // fixture's real one both contain "secret-access-key", so one search below covers both.
  options_.aws->credentials->secret_access_key = "wrong-secret-access-key";
  messages += resolve_key("db-password").error;
  for (const std::string& text : {messages, log.text()}) {
    EXPECT_THAT(text, Not(HasSubstr("hunter2")));
    EXPECT_THAT(text, Not(HasSubstr("secret-access-key")));
    EXPECT_THAT(text, Not(HasSubstr("Signature=")));
  }
}

}  // namespace
}  // namespace kovra::config::secrets
