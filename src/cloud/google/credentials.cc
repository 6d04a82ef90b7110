/*
 * Finds Google credentials, trades them for access tokens over HTTP and keeps the latest token for
 * reuse. Loading tries an explicit file, then the well-known file, then the metadata server, and
 * the document's type picks the class that a file becomes. Each class builds its own request,
 * while request_token sends it and reads the answer in the same way for all three.
 * CachedTokenSource sits above them and fetches again unless it holds a token known to be fresh
 * enough. Clock values are microseconds, whereas the token protocol counts in seconds.
 */
#include "cloud/google/credentials.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud/google/rs256.h"
#include "net/client.h"
#include "net/url.h"
#include "util/env.h"
#include "util/error.h"
#include "util/file.h"
#include "util/json.h"
#include "util/text.h"

namespace kovra::cloud::google {
namespace {

namespace asio = boost::asio;
namespace http = net;
using nlohmann::json;

// Tells the token endpoint that the "assertion" field holds a signed JWT.
constexpr std::string_view kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr std::string_view kMetadataTokenPath =
    "/computeMetadata/v1/instance/service-accounts/default/token";
// One hour, the longest life Google accepts for such an assertion.
constexpr std::int64_t kAssertionLifetimeSeconds = 3600;

// Keeps the number beside the text, since the wording of strerror depends on the platform: ENOENT
// on Linux gives "No such file or directory (os error 2)".
std::string os_error(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// The whole file at `path`; nullopt when it does not exist and `missing_ok`.
std::optional<std::string> read_file(const std::string& path, bool missing_ok) {
  util::FileContent content = util::read_whole_file(path);
  // Only a missing file is forgiven. One that exists but cannot be read still throws, so a
  // permission error on the well-known file ends the search and does not lead on to the metadata
  // server.
  if (missing_ok && content.error == ENOENT) return std::nullopt;
  if (content.error != 0) {
    throw Error("cannot read the Google credentials file {}: {}", path, os_error(content.error));
  }
  return std::move(content.text);
}

// `text` encoded for an application/x-www-form-urlencoded body.
std::string form_encode(std::string_view text) { return util::percent_encode(text); }

// Encodes names and values separately from the "&" and "=" that join them, so that such characters
// inside a secret do not split a field. The pairs {"a", "1"} and {"b", "2"} give "a=1&b=2". The
// views need to live only for the call.
std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += form_encode(name);
    body += '=';
    body += form_encode(value);
  }
  return body;
}

// Gives the redacted form for use in error texts. A URL that does not parse becomes a fixed
// phrase, so its raw text is not repeated and naming the endpoint does not itself raise the parse
// error.
std::string shown_url(const std::string& url) {
  try {
    return http::Url::parse(url).redacted();
  } catch (const Error&) {
    return "(an invalid URL)";
  }
}

// The text member `name` of a credentials document; it must be present and not empty.
std::string required_text(const json& document, const char* name, std::string_view origin) {
  const auto found = document.find(name);
  // A member of the wrong type or an empty one is reported as absent; the error names the member
  // and the file but not the value.
  if (found == document.end() || !found->is_string() ||
      found->get_ref<const std::string&>().empty()) {
    throw Error("the Google credentials file {} has no \"{}\"", origin, name);
  }
  return found->get<std::string>();
}

// Absent, null, non-string and empty members all come back as an empty string, so callers need a
// single test.
std::string optional_text(const json& document, const char* name) {
  const auto found = document.find(name);
  if (found == document.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// Sends a token request and reads the OAuth token response. `source` names the endpoint in
// errors. Only the endpoint's "error" and "error_description" are repeated, never the body.
asio::awaitable<AccessToken> request_token(http::Client& client, http::Request request,
                                           std::string source, util::Clock clock) {
  http::Response response;
  // Covers the sending alone; the errors thrown further down already name the source and must not
  // be wrapped again.
  try {
    response = co_await client.send(std::move(request));
  } catch (const Error& error) {
    throw Error("cannot get a Google access token from {}: {}", source, error.chain_text());
  }
  // Parsed before the status is checked because a refusal carries its reason as JSON too. A body
  // that is not JSON yields no object, so the refusal then shows the status alone.
  const json body = util::parse_json_or_discarded(response.body);
  if (response.status != 200) {
    std::string detail;
    if (body.is_object()) {
      // Each part is added only when present: the code "invalid_grant" with the description "Bad
      // Request" gives ": invalid_grant: Bad Request".
      if (const auto code = optional_text(body, "error"); !code.empty()) detail += ": " + code;
      if (const auto text = optional_text(body, "error_description"); !text.empty()) {
        detail += ": " + text;
      }
    }
    throw Error("{} refused the Google access token request with status {}{}", source,
                response.status, detail);
  }
  if (!body.is_object()) throw Error("{} answered the token request with no JSON object", source);
  AccessToken token{.value = optional_text(body, "access_token"), .expires_at = std::nullopt};
  if (token.value.empty())
    throw Error("{} answered the token request without an access_token", source);
  // The expiry is optional. When it is absent or not an integer, such as the string "3600", the
  // token is still returned but without an expiry, and CachedTokenSource will not reuse it.
  if (const auto expires = body.find("expires_in");
      expires != body.end() && expires->is_number_integer()) {
    const auto seconds = expires->get<std::int64_t>();
    // The bound keeps the multiplication within 64 bits: 2^32 seconds is about 4.3e15
    // microseconds, against a limit near 9.2e18. Values outside the range leave the expiry unset.
    if (seconds >= 0 && seconds < std::int64_t{1} << 32) {
      token.expires_at = clock() + seconds * 1'000'000;
    }
  }
  co_return token;
}

// Signs a new assertion for every fetch and posts it to the token endpoint. The members are copied
// into the request, not moved, so the object can be asked again.
class ServiceAccountCredentials final : public Credentials {
 public:
  ServiceAccountCredentials(std::string client_email, std::string private_key_id, RsaPrivateKey key,
                            std::string token_uri, std::vector<std::string> scopes,
                            std::shared_ptr<http::Client> http, util::Clock clock)
      : client_email_(std::move(client_email)),
        private_key_id_(std::move(private_key_id)),
        key_(std::move(key)),
        token_uri_(std::move(token_uri)),
        scopes_(std::move(scopes)),
        http_(std::move(http)),
        clock_(std::move(clock)) {}

  asio::awaitable<AccessToken> fetch_token() override {
    json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    // The key id is optional in the document, so the header leaves it out rather than sending an
    // empty one.
    if (!private_key_id_.empty()) header["kid"] = private_key_id_;
    // OAuth wants the scopes as one string separated by spaces.
    std::string scope;
    for (const std::string& each : scopes_) {
      if (!scope.empty()) scope += ' ';
      scope += each;
    }
    // JWT times are whole seconds: a clock of 1,700,000,000,500,000 gives iat 1700000000 and exp
    // 1700003600.
    const std::int64_t issued = clock_() / 1'000'000;
    // The audience is the same URI the request is posted to, since the endpoint checks that the
    // assertion was meant for it.
    const json claims = {{"iss", client_email_},
                         {"scope", scope},
                         {"aud", token_uri_},
                         {"iat", issued},
                         {"exp", issued + kAssertionLifetimeSeconds}};
    const std::string assertion = sign_jwt_rs256(header.dump(), claims.dump(), key_);
    http::Request request;
    request.method = "POST";
    request.url = token_uri_;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = form_body({{"grant_type", kJwtBearerGrant}, {"assertion", assertion}});
    std::string source = "the token endpoint " + shown_url(token_uri_);
    co_return co_await request_token(*http_, std::move(request), std::move(source), clock_);
  }

  std::string_view kind() const noexcept override { return "service_account"; }

 private:
  std::string client_email_;
  std::string private_key_id_;
  RsaPrivateKey key_;
  std::string token_uri_;
  std::vector<std::string> scopes_;
  std::shared_ptr<http::Client> http_;
  util::Clock clock_;
};

// Trades a stored refresh token for an access token. The configured scopes are not sent, so the
// grant behind the refresh token decides them, and a new refresh token in the answer would not be
// picked up.
class AuthorizedUserCredentials final : public Credentials {
 public:
  AuthorizedUserCredentials(std::string client_id, std::string client_secret,
                            std::string refresh_token, std::string token_uri,
                            std::shared_ptr<http::Client> http, util::Clock clock)
      : client_id_(std::move(client_id)),
        client_secret_(std::move(client_secret)),
        refresh_token_(std::move(refresh_token)),
        token_uri_(std::move(token_uri)),
        http_(std::move(http)),
        clock_(std::move(clock)) {}

  asio::awaitable<AccessToken> fetch_token() override {
    http::Request request;
    request.method = "POST";
    request.url = token_uri_;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = form_body({{"grant_type", "refresh_token"},
                              {"client_id", client_id_},
                              {"client_secret", client_secret_},
                              {"refresh_token", refresh_token_}});
    std::string source = "the token endpoint " + shown_url(token_uri_);
    co_return co_await request_token(*http_, std::move(request), std::move(source), clock_);
  }

  std::string_view kind() const noexcept override { return "authorized_user"; }

 private:
  std::string client_id_;
  std::string client_secret_;
  std::string refresh_token_;
  std::string token_uri_;
  std::shared_ptr<http::Client> http_;
  util::Clock clock_;
};

// Holds no secret: the metadata server answers for the service account attached to the machine.
class MetadataServerCredentials final : public Credentials {
 public:
  MetadataServerCredentials(std::string metadata_url, std::shared_ptr<http::Client> http)
      : metadata_url_(std::move(metadata_url)), http_(std::move(http)) {}

  asio::awaitable<AccessToken> fetch_token() override {
    http::Request request;
    // The path starts with a slash, so the base URL is expected without a trailing one.
    request.url = metadata_url_ + std::string(kMetadataTokenPath);
    // The metadata server refuses requests that lack this header.
    request.headers = {{"Metadata-Flavor", "Google"}};
    std::string source = "the metadata server " + shown_url(metadata_url_);
    // This class takes no clock, so the expiry is set from util::now_micros. A CachedTokenSource
    // above it needs a clock on the same time scale for its comparison to hold.
    util::Clock clock = util::now_micros;
    co_return co_await request_token(*http_, std::move(request), std::move(source),
                                     std::move(clock));
  }

  std::string_view kind() const noexcept override { return "metadata_server"; }

 private:
  std::string metadata_url_;
  std::shared_ptr<http::Client> http_;
};

}  // namespace

CredentialsSettings CredentialsSettings::from_environment() {
  CredentialsSettings settings;
  // Here and below, a variable that is set but empty counts as unset.
  if (auto file = util::env::var(kCredentialsFileVariable); file && !file->empty()) {
    settings.explicit_file = std::move(*file);
  }
  // A configured SDK directory replaces the one under HOME entirely; HOME is not tried later if
  // the file turns out to be missing there.
  if (auto config = util::env::var(kCloudSdkConfigVariable); config && !config->empty()) {
    settings.well_known_file = *config + "/application_default_credentials.json";
  } else if (auto home = util::env::var("HOME"); home && !home->empty()) {
    settings.well_known_file = *home + "/.config/gcloud/application_default_credentials.json";
  }
  if (auto host = util::env::var("GCE_METADATA_HOST"); host && !host->empty()) {
    settings.metadata_url = "http://" + *host;
  }
  return settings;
}

// Builds the credentials that the document's "type" asks for, without any network traffic.
// `origin` serves only to name the file in errors.
std::shared_ptr<Credentials> parse_credentials_json(std::string_view text, std::string_view origin,
                                                    const CredentialsSettings& settings,
                                                    std::shared_ptr<http::Client> http,
                                                    util::Clock clock) {
  // No parser message: it may quote the document, which holds the key.
  const json document = util::parse_json_or_discarded(text);
  if (!document.is_object()) {
    throw Error("the Google credentials file {} is not a JSON object", origin);
  }
  const std::string type = optional_text(document, "type");
  std::string token_uri = optional_text(document, "token_uri");
  // Both kinds of file share this fallback for an absent or empty endpoint.
  if (token_uri.empty()) token_uri = settings.default_token_uri;
  if (type == "service_account") {
    std::string email = required_text(document, "client_email", origin);
    const std::string pem = required_text(document, "private_key", origin);
    // The optional lets the key be built inside the try block and moved out after it.
    std::optional<RsaPrivateKey> key;
    try {
      key.emplace(RsaPrivateKey::from_pem(pem));
    } catch (const Error& error) {
      // The key error's message completes this sentence after "is", so messages from from_pem need
      // to read as a predicate.
      throw Error("the private_key of the Google credentials file {} is {}", origin,
                  error.message());
    }
    return std::make_shared<ServiceAccountCredentials>(
        std::move(email), optional_text(document, "private_key_id"), std::move(*key),
        std::move(token_uri), settings.scopes, std::move(http), std::move(clock));
  }
  if (type == "authorized_user") {
    std::string client_id = required_text(document, "client_id", origin);
    std::string client_secret = required_text(document, "client_secret", origin);
    std::string refresh_token = required_text(document, "refresh_token", origin);
    return std::make_shared<AuthorizedUserCredentials>(
        std::move(client_id), std::move(client_secret), std::move(refresh_token),
        std::move(token_uri), std::move(http), std::move(clock));
  }
  // A type that is not a string also ends up here, because optional_text returns it as empty.
  if (type.empty()) throw Error("the Google credentials file {} has no \"type\"", origin);
  throw Error(
      "the Google credentials file {} has the unsupported type \"{}\" (service_account and "
      "authorized_user are supported)",
      origin, type);
}

std::shared_ptr<Credentials> metadata_server_credentials(const CredentialsSettings& settings,
                                                         std::shared_ptr<http::Client> http) {
  return std::make_shared<MetadataServerCredentials>(settings.metadata_url, std::move(http));
}

std::shared_ptr<Credentials> load_default_credentials(const CredentialsSettings& settings,
                                                      std::shared_ptr<http::Client> http,
                                                      util::Clock clock) {
  if (settings.explicit_file) {
    // With `missing_ok` false, read_file returns a text or throws, so the dereference has a value.
    // A file named explicitly therefore has no fallback when it is missing.
    const std::string text = *read_file(*settings.explicit_file, false);
    return parse_credentials_json(text, *settings.explicit_file, settings, std::move(http),
                                  std::move(clock));
  }
  if (!settings.well_known_file.empty()) {
    // Only absence moves on to the metadata server; a file that is present but malformed throws
    // from the parser.
    if (const auto text = read_file(settings.well_known_file, true)) {
      return parse_credentials_json(*text, settings.well_known_file, settings, std::move(http),
                                    std::move(clock));
    }
  }
  // Nothing is contacted yet, so on a machine without a metadata server the failure appears at the
  // first fetch.
  return metadata_server_credentials(settings, std::move(http));
}

CachedTokenSource::CachedTokenSource(std::shared_ptr<Credentials> credentials, util::Clock clock)
    : credentials_(std::move(credentials)), clock_(std::move(clock)) {}

boost::asio::awaitable<std::string> CachedTokenSource::token() {
  {
    // The lock ends with this block because the coroutine may resume on another thread, and a
    // std::mutex must be released by the thread that took it. Callers that arrive together without
    // a fresh token therefore each fetch one, and the last to finish leaves its token cached.
    std::lock_guard lock(mutex_);
    // A token without an expiry fails this test, so it is fetched anew on each call. The margin
    // retires a token early, leaving the caller time to use it.
    if (cached_ && cached_->expires_at && clock_() < *cached_->expires_at - kRefreshMargin) {
      co_return cached_->value;
    }
  }
  // If this throws, the cached token stays as it was and the next call tries again.
  AccessToken fresh = co_await credentials_->fetch_token();
  // Copied before the move below empties `fresh`; reading `cached_` after the lock is released
  // could race with another caller.
  std::string value = fresh.value;
  {
    std::lock_guard lock(mutex_);
    cached_ = std::move(fresh);
  }
  co_return value;
}

}  // namespace kovra::cloud::google
