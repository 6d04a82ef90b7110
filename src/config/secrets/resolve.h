#pragma once

// Resolution of a configuration Secret into its text, at the moment a caller needs it.
//
//   std::string url = co_await secrets::resolve(*database.url);
//
// A literal gives its text; a reference is read from its source on every call: an environment
// variable of the process, Google Cloud Secret Manager, the macOS keychain (the `security`
// tool), AWS Secrets Manager or Azure Key Vault (with the Azure CLI's signed-in account).
// Nothing is cached and nothing is logged here: each call builds what it needs (credentials,
// HTTP client, child process) and drops it when it returns, and the caller decides what an
// error means. No error text holds a resolved secret, a token or a key.
//
// Any number of coroutines may resolve at once; blocking work (reading credential files,
// waiting for the `security` and `az` tools) runs on a blocking pool, never on the caller's
// thread.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cloud/google/credentials.h"
#include "config/secret.h"
#include "config/secrets/aws_config.h"
#include "util/time.h"

namespace boost::asio {
class thread_pool;
}

namespace kovra::net {
class Client;
}

namespace kovra::config::secrets {

inline constexpr const char* kSecretManagerUrl = "https://secretmanager.googleapis.com";
inline constexpr const char* kKeyVaultUrl = "https://{vault}.vault.azure.net";

// The outside parties of a resolution. The defaults are the real services and this process's
// environment; tests point them at stand-ins.
struct ResolverOptions {
  // The client for the cloud sources. Null: each resolution makes its own and drops it.
  std::shared_ptr<net::Client> http{};
  // Where blocking work runs (it must outlive the resolution). Null: a small pool of this
  // module's own.
  boost::asio::thread_pool* blocking_pool = nullptr;

  // Google application default credentials. nullopt: read from the environment on each call.
  std::optional<cloud::google::CredentialsSettings> google{};
  // Base URL of Secret Manager's REST API, without a trailing "/".
  std::string gcp_secret_manager_url = kSecretManagerUrl;

  // AWS region and credentials. nullopt: load_aws_config() on each call.
  std::optional<AwsConfig> aws{};
  // Secrets Manager endpoint; empty: the region's public endpoint.
  std::string aws_endpoint{};

  // Key Vault endpoint, "{vault}" standing for the vault name.
  std::string azure_vault_url = kKeyVaultUrl;

  // The time that signs AWS requests and dates Google assertions.
  util::Clock clock = util::now_micros;
};

// The text of `secret`, read from its source now, with `options` naming the outside parties.
// `secret` and `options` must stay alive until the returned operation ends.
//
// Throws kovra::Error with these messages (the key as stored):
//   "Secret source missing"                         - an empty Secret
//   "Invalid secret source"                         - a source number outside 0 to 4
//   "Env var {key} not set"                         - env: absent or not valid UTF-8
//   "GCP secret key must be in 'projects/PROJECT/secrets/NAME/versions/VERSION' format for now"
//   "Empty GCP secret payload"                      - gcp: a response without payload
//   "Keychain error for {key}: {stderr}"            - keychain: the tool did not succeed
//   "AWS Secrets Manager error for {key}: {error}"  - aws: any failure of the call
//   "AWS secret {key} is not a string"              - aws: a binary secret
//   "Azure secret key must be in 'vault-name/secret-name' format"
//   "Azure secret {key} value is missing"
// and otherwise the error of the credential, client, child process or UTF-8 decoder unchanged.
boost::asio::awaitable<std::string> resolve(const Secret& secret, const ResolverOptions& options);

// resolve(secret, ResolverOptions{}): the real services and this process's environment.
boost::asio::awaitable<std::string> resolve(const Secret& secret);

}  // namespace kovra::config::secrets
