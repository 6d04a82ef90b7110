#pragma once

// The readers of each secret source, behind resolve() (resolve.h). Each takes the reference's
// key, borrowed for the call, and throws the messages that resolve() documents.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/secrets/resolve.h"

namespace kovra::config::secrets::detail {

std::string resolve_env(const std::string& key);
boost::asio::awaitable<std::string> resolve_gcp(const std::string& key,
                                                const ResolverOptions& options);
boost::asio::awaitable<std::string> resolve_keychain(const std::string& key,
                                                     const ResolverOptions& options);
boost::asio::awaitable<std::string> resolve_aws(const std::string& key,
                                                const ResolverOptions& options);
boost::asio::awaitable<std::string> resolve_azure(const std::string& key,
                                                  const ResolverOptions& options);

// The pool that blocking work of `options` runs on.
boost::asio::thread_pool& blocking_pool(const ResolverOptions& options);

// The options' HTTP client, or a new one for this resolution alone.
std::shared_ptr<net::Client> http_client(const ResolverOptions& options);

// The status and the "code: message" of a JSON error body in the form {"error": {...}} that
// Google and Azure APIs send; `status_key` names the member holding the code ("status" for
// Google, "code" for Azure).
std::string describe_error_response(int status, const std::string& body, const char* code_key);

}  // namespace kovra::config::secrets::detail
