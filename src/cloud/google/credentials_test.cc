#include "cloud/google/credentials.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/google/testing/test_keys.h"
#include "testing/async.h"
#include "testing/closed_port.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "util/error.h"
#include "net/client.h"
#include "util/runtime.h"

namespace kovra::cloud::google {
namespace {

namespace fs = std::filesystem;
using kovra::testing::HttpTestReply;
using kovra::testing::HttpTestRequest;
using kovra::testing::HttpTestServer;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr util::Micros kNow = 1'700'000'000'000'000;  // a fixed clock for assertions

// The fields of an application/x-www-form-urlencoded body, percent-decoded.
std::map<std::string, std::string> form_fields(const std::string& body) {
  std::map<std::string, std::string> fields;
  auto decode = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += text[i] == '+' ? ' ' : text[i];
      }
    }
    return out;
  };
  std::size_t start = 0;
  while (start <= body.size()) {
    const auto end = std::min(body.find('&', start), body.size());
    const std::string_view pair(body.data() + start, end - start);
    const auto equals = pair.find('=');
    fields[decode(pair.substr(0, equals))] =
        equals == std::string_view::npos ? std::string() : decode(pair.substr(equals + 1));
    start = end + 1;
  }
  return fields;
}

HttpTestReply token_answer(const std::string& token) {
  return HttpTestReply::json(
      200, json{{"access_token", token}, {"expires_in", 3599}, {"token_type", "Bearer"}}.dump());
}

class CredentialsTest : public ::testing::Test {
 protected:
  CredentialsTest()
      : dir_(fs::temp_directory_path() / ("kovra-gauth-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
  }
  ~CredentialsTest() override { fs::remove_all(dir_); }

  std::string write_file(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << text;
    return path.string();
  }

  AccessToken fetch(Credentials& credentials) {
    return kovra::testing::run_bounded(runtime_, credentials.fetch_token());
  }

  // The kovra::Error message of a token fetch that must fail.
  std::string fetch_error(Credentials& credentials) {
    try {
      fetch(credentials);
    } catch (const Error& error) {
      return error.message();
    }
    ADD_FAILURE() << "the token fetch did not fail";
    return {};
  }

  static util::Clock fixed_clock() {
    return [] { return kNow; };
  }

  fs::path dir_;
  util::Runtime runtime_{{.threads = 2}};
  std::shared_ptr<net::Client> http_ = net::Client::create();
};

TEST_F(CredentialsTest, SettingsComeFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::string> explicit_file;
    std::string well_known_file;
    std::string metadata_url;
  };
  const Case cases[] = {
      {{{"GOOGLE_APPLICATION_CREDENTIALS", "/k.json"},
        {"CLOUDSDK_CONFIG", std::nullopt},
        {"HOME", "/home/u"},
        {"GCE_METADATA_HOST", std::nullopt}},
       "/k.json",
       "/home/u/.config/gcloud/application_default_credentials.json",
       "http://metadata.google.internal"},
      // An empty variable counts as unset.
      {{{"GOOGLE_APPLICATION_CREDENTIALS", ""},
        {"CLOUDSDK_CONFIG", "/cfg"},
        {"HOME", "/home/u"},
        {"GCE_METADATA_HOST", "127.0.0.1:8080"}},
       std::nullopt,
       "/cfg/application_default_credentials.json",
       "http://127.0.0.1:8080"},
      {{{"GOOGLE_APPLICATION_CREDENTIALS", std::nullopt},
        {"CLOUDSDK_CONFIG", ""},
        {"HOME", std::nullopt},
        {"GCE_METADATA_HOST", ""}},
       std::nullopt,
       "",
       "http://metadata.google.internal"},
  };
  for (const Case& c : cases) {
    kovra::testing::ScopedEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    const CredentialsSettings settings = CredentialsSettings::from_environment();
    EXPECT_EQ(settings.explicit_file, c.explicit_file);
    EXPECT_EQ(settings.well_known_file, c.well_known_file);
    EXPECT_EQ(settings.metadata_url, c.metadata_url);
  }
}

TEST_F(CredentialsTest, RefusesBadCredentialsFilesWithoutQuotingThem) {
  const std::string secret_text = "s3cr3t-do-not-show";
  struct Case {
    std::string document;
    std::string message;
  };
  const Case cases[] = {
      {"{\"type\": \"service_account\", " + secret_text, "is not a JSON object"},
      {"[\"" + secret_text + "\"]", "is not a JSON object"},
      {json{{"client_secret", secret_text}}.dump(), "has no \"type\""},
      {json{{"type", "external_account"}, {"audience", secret_text}}.dump(),
       "has the unsupported type \"external_account\" (service_account and authorized_user are "
       "supported)"},
      {json{{"type", "service_account"}, {"private_key", secret_text}}.dump(),
       "has no \"client_email\""},
      {json{{"type", "service_account"}, {"client_email", "a@b"}}.dump(), "has no \"private_key\""},
      {json{{"type", "service_account"},
            {"client_email", "a@b"},
            {"private_key",
             "-----BEGIN PRIVATE KEY-----\n" + secret_text + "\n-----END PRIVATE KEY-----\n"}}
           .dump(),
       "private_key of the Google credentials file /creds.json is not a valid PEM RSA private key"},
      {json{{"type", "authorized_user"}, {"client_id", "id"}, {"client_secret", secret_text}}
           .dump(),
       "has no \"refresh_token\""},
      {json{{"type", "authorized_user"}, {"client_id", "id"}, {"refresh_token", secret_text}}
           .dump(),
       "has no \"client_secret\""},
  };
  for (const Case& c : cases) {
    try {
      parse_credentials_json(c.document, "/creds.json", CredentialsSettings{}, http_);
      ADD_FAILURE() << "accepted " << c.document;
    } catch (const Error& error) {
      EXPECT_THAT(error.message(), HasSubstr(c.message)) << c.document;
      EXPECT_THAT(error.message(), HasSubstr("/creds.json"));
      EXPECT_THAT(error.chain_text(), Not(HasSubstr(secret_text)));
    }
  }
}

TEST_F(CredentialsTest, FindsCredentialsInOrder) {
  const std::string authorized = json{
      {"type", "authorized_user"},
      {"client_id", "id"},
      {"client_secret", "cs"},
      {"refresh_token", "rt"}}.dump();
  const std::string explicit_path = write_file("explicit.json", authorized);
  const std::string well_known_path = write_file("well_known.json", authorized);
  const std::string missing = (dir_ / "missing.json").string();

  CredentialsSettings settings;
  settings.explicit_file = explicit_path;
  settings.well_known_file = missing;
  EXPECT_EQ(load_default_credentials(settings, http_)->kind(), "authorized_user");

  // A named file that cannot be read is final: no fallback to the metadata server.
  settings.explicit_file = missing;
  settings.well_known_file = well_known_path;
  try {
    load_default_credentials(settings, http_);
    ADD_FAILURE() << "a missing explicit file was accepted";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "cannot read the Google credentials file " + missing +
                                   ": No such file or directory (os error 2)");
  }

  settings.explicit_file.reset();
  EXPECT_EQ(load_default_credentials(settings, http_)->kind(), "authorized_user");

  settings.well_known_file = missing;
  EXPECT_EQ(load_default_credentials(settings, http_)->kind(), "metadata_server");
  settings.well_known_file.clear();
  EXPECT_EQ(load_default_credentials(settings, http_)->kind(), "metadata_server");

  // A well-known file that exists but is broken is reported, not skipped.
  settings.well_known_file = write_file("broken.json", "{");
  EXPECT_THROW(load_default_credentials(settings, http_), Error);
}

TEST_F(CredentialsTest, ServiceAccountExchangesASignedAssertion) {
  const testing::RsaTestKey key = testing::make_rsa_test_key();
  std::optional<std::string> verified_payload;
  std::map<std::string, std::string> form;
  HttpTestServer server([&](const HttpTestRequest& request) {
    if (request.method != "POST" || request.path() != "/token") return HttpTestReply{404};
    form = form_fields(request.body);
    verified_payload = testing::verify_jwt_rs256(form["assertion"], key.public_key_pem);
    return token_answer("ya29.service-token");
  });
  const std::string token_uri = server.base_url() + "/token";
  CredentialsSettings settings;
  settings.explicit_file = write_file(
      "sa.json", testing::service_account_json(key, "robot@p.iam.gserviceaccount.com", token_uri));
  const auto credentials = load_default_credentials(settings, http_, fixed_clock());
  ASSERT_EQ(credentials->kind(), "service_account");

  const AccessToken token = fetch(*credentials);
  EXPECT_EQ(token.value, "ya29.service-token");
  EXPECT_EQ(token.authorization(), "Bearer ya29.service-token");
  EXPECT_EQ(token.expires_at, kNow + 3599 * 1'000'000LL);

  EXPECT_EQ(form["grant_type"], "urn:ietf:params:oauth:grant-type:jwt-bearer");
  ASSERT_TRUE(verified_payload.has_value()) << "the assertion's signature does not verify";
  const json claims = json::parse(*verified_payload);
  EXPECT_EQ(claims["iss"], "robot@p.iam.gserviceaccount.com");
  EXPECT_EQ(claims["aud"], token_uri);
  EXPECT_EQ(claims["scope"], "https://www.googleapis.com/auth/cloud-platform");
  EXPECT_EQ(claims["iat"], kNow / 1'000'000);
  EXPECT_EQ(claims["exp"], kNow / 1'000'000 + 3600);
  const json header = json::parse(*testing::jwt_header(form["assertion"]));
  EXPECT_EQ(header, (json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "key-1"}}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");

  // Nothing is cached: a second fetch asks again.
  fetch(*credentials);
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(CredentialsTest, AuthorizedUserRefreshesAtTheDefaultTokenUri) {
  std::map<std::string, std::string> form;
  HttpTestServer server([&](const HttpTestRequest& request) {
    if (request.path() != "/oauth/token") return HttpTestReply{404};
    form = form_fields(request.body);
    return token_answer("ya29.user-token");
  });
  CredentialsSettings settings;
  settings.default_token_uri = server.base_url() + "/oauth/token";
  const std::string document = json{
      {"type", "authorized_user"},
      {"client_id", "client.apps"},
      {"client_secret", "c&s=1"},
      {"refresh_token",
       "1//refresh+token"}}.dump();
  const auto credentials = parse_credentials_json(document, "adc.json", settings, http_);
  EXPECT_EQ(fetch(*credentials).value, "ya29.user-token");
  EXPECT_EQ(form, (std::map<std::string, std::string>{{"grant_type", "refresh_token"},
                                                      {"client_id", "client.apps"},
                                                      {"client_secret", "c&s=1"},
                                                      {"refresh_token", "1//refresh+token"}}));
}

TEST_F(CredentialsTest, MetadataServerIsAskedWithItsFlavorHeader) {
  HttpTestServer server([&](const HttpTestRequest& request) {
    if (request.path() != "/computeMetadata/v1/instance/service-accounts/default/token") {
      return HttpTestReply{404};
    }
    if (request.header("Metadata-Flavor") != "Google") return HttpTestReply{403};
    return token_answer("ya29.metadata-token");
  });
  CredentialsSettings settings;
  settings.metadata_url = server.base_url();
  EXPECT_EQ(fetch(*metadata_server_credentials(settings, http_)).value, "ya29.metadata-token");
}

TEST_F(CredentialsTest, TokenEndpointFailuresNameTheReasonButNoSecret) {
  const testing::RsaTestKey key = testing::make_rsa_test_key();
  std::string last_assertion;
  HttpTestServer server([&](const HttpTestRequest& request) {
    last_assertion = form_fields(request.body)["assertion"];
    if (request.path() == "/refuse") {
      return HttpTestReply::json(
          400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})");
    }
    if (request.path() == "/no-token") return HttpTestReply::json(200, R"({"expires_in":1})");
    return HttpTestReply{500, "oops"};
  });
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"/refuse", "the token endpoint " + server.base_url() +
                      "/refuse refused the Google access token request with status 400: "
                      "invalid_grant: Invalid JWT Signature."},
      {"/no-token", "the token endpoint " + server.base_url() +
                        "/no-token answered the token request without an access_token"},
      {"/broken", "the token endpoint " + server.base_url() +
                      "/broken refused the Google access token request with status 500"},
  };
  for (const Case& c : cases) {
    const auto credentials = parse_credentials_json(
        testing::service_account_json(key, "robot@p", server.base_url() + c.path), "sa.json",
        CredentialsSettings{}, http_);
    const std::string message = fetch_error(*credentials);
    EXPECT_EQ(message, c.message);
    ASSERT_FALSE(last_assertion.empty());
    EXPECT_THAT(message, Not(HasSubstr(last_assertion.substr(last_assertion.rfind('.') + 1))));
  }

  // An endpoint that cannot be reached.
  const kovra::testing::ClosedPort closed;
  const std::string closed_url = closed.endpoint();
  CredentialsSettings settings;
  settings.metadata_url = closed_url;
  EXPECT_THAT(fetch_error(*metadata_server_credentials(settings, http_)),
              HasSubstr("cannot get a Google access token from the metadata server " + closed_url));
}

}  // namespace
}  // namespace kovra::cloud::google

namespace kovra::cloud::google {
namespace {

TEST_F(CredentialsTest, CachedTokensAreReusedUntilShortlyBeforeTheyExpire) {
  std::atomic<int> fetched = 0;
  std::atomic<bool> state_lifetime = true;
  HttpTestServer server([&](const HttpTestRequest&) {
    const std::string token = "ya29.token-" + std::to_string(++fetched);
    if (!state_lifetime) return HttpTestReply::json(200, json{{"access_token", token}}.dump());
    return token_answer(token);  // 3599 s
  });
  CredentialsSettings settings;
  settings.default_token_uri = server.base_url() + "/oauth/token";
  const std::string document = json{
      {"type", "authorized_user"},
      {"client_id", "client.apps"},
      {"client_secret", "secret"},
      {"refresh_token", "refresh"}}.dump();
  std::atomic<util::Micros> now = kNow;
  const util::Clock clock = [&now] { return now.load(); };
  CachedTokenSource source(parse_credentials_json(document, "adc.json", settings, http_, clock),
                           clock);
  auto token = [&] { return kovra::testing::run_bounded(runtime_, source.token()); };

  EXPECT_EQ(token(), "ya29.token-1");
  now += (3599 - 301) * 1'000'000LL;
  EXPECT_EQ(token(), "ya29.token-1");
  now += 2'000'000;  // within the refresh margin
  EXPECT_EQ(token(), "ya29.token-2");
  EXPECT_EQ(token(), "ya29.token-2");

  // A token of unknown lifetime is asked for again every time.
  state_lifetime = false;
  now += 3600 * 1'000'000LL;
  EXPECT_EQ(token(), "ya29.token-3");
  EXPECT_EQ(token(), "ya29.token-4");
}

}  // namespace
}  // namespace kovra::cloud::google
