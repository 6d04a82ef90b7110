/*
 * Fills the settings from environment variables, copies the time-outs onto a request and holds the
 * one HTTP client that callers share.
 */
#include "llm/call_settings.h"

#include <cstdint>

#include "net/client.h"
#include "util/env.h"

namespace kovra::llm {

ModelCallSettings ModelCallSettings::from_environment() {
  ModelCallSettings settings;
  settings.connect_timeout = std::chrono::seconds(
      util::env::integer_or<std::uint32_t>("KOVRA_LLM_CONNECT_TIMEOUT_SECONDS", 10));
  settings.idle_timeout = std::chrono::seconds(
      util::env::integer_or<std::uint32_t>("KOVRA_LLM_IDLE_TIMEOUT_SECONDS", 300));
  settings.max_reply_bytes =
      util::env::integer_or<std::size_t>(kReplyMaxBytesVariable, kDefaultReplyMaxBytes);
  settings.debug_requests = util::env::switch_on(kDebugRequestsVariable);
  return settings;
}

void ModelCallSettings::apply(net::Request& request) const {
  request.connect_timeout = connect_timeout;
  // The wait for the head keeps its idle allowance even after a slow connect: with the defaults,
  // 10 s + 300 s = 310 s.
  request.request_timeout = connect_timeout + idle_timeout;
  request.read_idle_timeout = idle_timeout;
  request.total_timeout = net::kNoTimeout;
}

std::shared_ptr<net::Client> shared_http_client() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const std::shared_ptr<net::Client> client =
      net::Client::create({.max_idle_per_host = kSharedClientIdlePerHost});
  return client;
}

}  // namespace kovra::llm
