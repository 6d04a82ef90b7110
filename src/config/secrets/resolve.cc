/*
 * Turns a Secret into its text: a literal is returned directly, and a reference is sent to the
 * source its number names. The helpers in `detail` give the sources their shared defaults, namely
 * a thread pool and an HTTP client, and a common wording for error answers. Failures are thrown as
 * Error.
 */
#include "config/secrets/resolve.h"

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "config/secrets/sources.h"
#include "net/client.h"
#include "util/env.h"
#include "util/error.h"
#include "util/json.h"

namespace kovra::config::secrets {

namespace detail {

// A pool passed in the options stays the caller's and must outlive the work put on it.
boost::asio::thread_pool& blocking_pool(const ResolverOptions& options) {
  if (options.blocking_pool != nullptr) return *options.blocking_pool;
  // Created on first use and never destroyed, so that no resolution still waiting at exit
  // meets a joined pool.
  static auto* const pool = new boost::asio::thread_pool(2);
  return *pool;
}

// Without a client in the options, each call creates a new one.
std::shared_ptr<net::Client> http_client(const ResolverOptions& options) {
  return options.http ? options.http : net::Client::create();
}

// Adds what the body offers to the status and skips what is absent or not a string. With
// `code_key` "status", an error holding "NOT_FOUND" and message "gone" gives "status 404:
// NOT_FOUND: gone"; a body that is not JSON gives just "status 404".
std::string describe_error_response(int status, const std::string& body, const char* code_key) {
  std::string text = fmt::format("status {}", status);
  const auto parsed = util::parse_json_or_discarded(body, util::WhenTooDeep::discard);
  if (!parsed.is_object()) return text;
  const auto error = parsed.find("error");
  if (error == parsed.end() || !error->is_object()) return text;
  if (const auto code = error->find(code_key); code != error->end() && code->is_string()) {
    text += ": " + code->get<std::string>();
  }
  if (const auto message = error->find("message");
      message != error->end() && message->is_string()) {
    text += ": " + message->get<std::string>();
  }
  return text;
}

std::string resolve_env(const std::string& key) {
  // A name that no variable can have (empty, or holding "=" or NUL) is not set; getenv would
  // otherwise read a different variable for it.
  std::optional<std::string> value;
  // The length 2 is needed to make the NUL part of the searched set.
  if (!key.empty() && key.find_first_of(std::string_view("=\0", 2)) == std::string::npos) {
    value = util::env::var(key.c_str());
  }
  if (!value) throw Error("Env var {} not set", key);
  return std::move(*value);
}

}  // namespace detail

// Both arguments are held by reference across suspensions, so they must live until the result
// arrives.
boost::asio::awaitable<std::string> resolve(const Secret& secret, const ResolverOptions& options) {
  if (secret.empty()) throw Error("Secret source missing");
  if (const std::string* text = secret.literal_text()) co_return *text;
  const SecretReference& reference = *secret.reference_value();
  // The source is a plain integer and may match no enumerator, which the default branch reports.
  switch (reference.source) {
    case static_cast<std::int32_t>(SecretSource::env):
      co_return detail::resolve_env(reference.key);
    case static_cast<std::int32_t>(SecretSource::gcp):
      co_return co_await detail::resolve_gcp(reference.key, options);
    case static_cast<std::int32_t>(SecretSource::keychain):
      co_return co_await detail::resolve_keychain(reference.key, options);
    case static_cast<std::int32_t>(SecretSource::aws):
      co_return co_await detail::resolve_aws(reference.key, options);
    case static_cast<std::int32_t>(SecretSource::azure):
      co_return co_await detail::resolve_azure(reference.key, options);
    default:
      throw Error("Invalid secret source");
  }
}

boost::asio::awaitable<std::string> resolve(const Secret& secret) {
  const ResolverOptions options;
  // Awaited here rather than returned directly, because `options` lives in this coroutine's frame
  // and the inner call refers to it.
  co_return co_await resolve(secret, options);
}

}  // namespace kovra::config::secrets
