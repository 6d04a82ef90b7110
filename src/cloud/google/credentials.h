#pragma once

// Google application default credentials: the OAuth 2.0 access tokens that the node's Google
// REST clients (Secret Manager, Pub/Sub, Cloud Tasks) send as "Authorization: Bearer ...".
//
// Where the credentials come from, first match wins:
//   1. the file named by GOOGLE_APPLICATION_CREDENTIALS (when set, it must load);
//   2. gcloud's file, $CLOUDSDK_CONFIG/application_default_credentials.json or
//      $HOME/.config/gcloud/application_default_credentials.json, when it exists;
//   3. the metadata server of the Compute Engine, Cloud Run or GKE host
//      (http://metadata.google.internal, or http://$GCE_METADATA_HOST).
// A file is a "service_account" key (an RS256-signed JWT assertion is exchanged at its
// token_uri) or an "authorized_user" file written by `gcloud auth application-default login`
// (its refresh token is exchanged). Other file types are refused.
//
//   auto http = net::Client::create();
//   auto credentials = load_default_credentials(CredentialsSettings::from_environment(), http);
//   AccessToken token = co_await credentials->fetch_token();
//
// Tokens, refresh tokens, private keys and client secrets never appear in error texts or logs.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/time.h"

namespace kovra::net {
class Client;
}

namespace kovra::cloud::google {

inline constexpr std::string_view kCloudPlatformScope =
    "https://www.googleapis.com/auth/cloud-platform";
inline constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kDefaultMetadataUrl = "http://metadata.google.internal";

struct AccessToken {
  std::string value;                       // the bearer token; never log it
  std::optional<util::Micros> expires_at;  // when the token endpoint said how long it lasts

  // The Authorization header value.
  std::string authorization() const { return "Bearer " + value; }
};

// The variable that names a credentials file that must load.
inline constexpr const char* kCredentialsFileVariable = "GOOGLE_APPLICATION_CREDENTIALS";
// The folder of gcloud's configuration, which holds its application default credentials.
inline constexpr const char* kCloudSdkConfigVariable = "CLOUDSDK_CONFIG";

// Where the credentials are looked for, and the endpoints they talk to.
struct CredentialsSettings {
  // A credentials file that must load (GOOGLE_APPLICATION_CREDENTIALS).
  std::optional<std::string> explicit_file{};
  // gcloud's application default credentials file, used when it exists; empty: none.
  std::string well_known_file{};
  // Base URL of the metadata server, without a trailing "/".
  std::string metadata_url = std::string(kDefaultMetadataUrl);
  // The token endpoint for credentials files that name none (gcloud's authorized_user files).
  std::string default_token_uri = std::string(kDefaultTokenUri);
  // OAuth scopes asked for by service-account assertions.
  std::vector<std::string> scopes = {std::string(kCloudPlatformScope)};

  // The settings of this process: GOOGLE_APPLICATION_CREDENTIALS (when not empty),
  // CLOUDSDK_CONFIG or HOME for the well-known file, GCE_METADATA_HOST for the metadata server.
  // Reads the environment when called.
  static CredentialsSettings from_environment();
};

// One source of access tokens. Safe to use from any number of coroutines at once.
class Credentials {
 public:
  virtual ~Credentials() = default;

  // A new access token, asked for anew on every call (nothing is cached). Throws kovra::Error
  // when the token endpoint cannot be reached or refuses, with its status and its OAuth error
  // code and description, never the request's secrets.
  virtual boost::asio::awaitable<AccessToken> fetch_token() = 0;

  // "service_account", "authorized_user" or "metadata_server".
  virtual std::string_view kind() const noexcept = 0;
};

// Hands out one access token of `credentials` until shortly before it expires, then fetches a
// new one: what the REST clients call before every request. A token whose lifetime the endpoint
// did not state is not reused. Safe to use from any number of coroutines at once; two callers
// that find the cache stale at the same moment may both fetch.
class CachedTokenSource {
 public:
  // How long before its stated expiry a token is no longer handed out.
  static constexpr util::Micros kRefreshMargin = 300'000'000;

  explicit CachedTokenSource(std::shared_ptr<Credentials> credentials,
                             util::Clock clock = util::now_micros);

  // The bearer token; throws what Credentials::fetch_token throws.
  boost::asio::awaitable<std::string> token();

 private:
  const std::shared_ptr<Credentials> credentials_;
  const util::Clock clock_;
  std::mutex mutex_;
  std::optional<AccessToken> cached_;
};

// The application default credentials by `settings`. Reads files, so call it off the runtime's
// threads (util::run_blocking). Throws kovra::Error when a credentials file that is to be used
// cannot be read, is not a JSON object, has an unsupported type, lacks a field or holds a
// private key that does not parse. Never contacts the network.
std::shared_ptr<Credentials> load_default_credentials(const CredentialsSettings& settings,
                                                      std::shared_ptr<net::Client> http,
                                                      util::Clock clock = util::now_micros);

// The credentials of one JSON credentials document; `origin` names it in error texts (a path).
// Throws like load_default_credentials.
std::shared_ptr<Credentials> parse_credentials_json(std::string_view json, std::string_view origin,
                                                    const CredentialsSettings& settings,
                                                    std::shared_ptr<net::Client> http,
                                                    util::Clock clock = util::now_micros);

// The metadata server's credentials for the host's default service account.
std::shared_ptr<Credentials> metadata_server_credentials(const CredentialsSettings& settings,
                                                         std::shared_ptr<net::Client> http);

}  // namespace kovra::cloud::google
