#pragma once

// The time-outs and bounds of every model call, read from the environment once, at the node's
// start-up:
//   KOVRA_LLM_CONNECT_TIMEOUT_SECONDS  name resolution, TCP connect and TLS handshake (default 10)
//   KOVRA_LLM_IDLE_TIMEOUT_SECONDS     the longest silence of the service: before the response
//                                      head and between streamed bytes (default 300)
//   KOVRA_LLM_REPLY_MAX_BYTES          the bound on one answer, and so on one line of its stream
//                                      (default 1 MiB)
// Each falls back to its default when unset, unparsable or zero. And the switch
// KOVRA_LLM_DEBUG_REQUESTS (util::env::switch_on; default off).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "llm/provider.h"

namespace kovra::net {
class Client;
struct Request;
}  // namespace kovra::net

namespace kovra::llm {

inline constexpr const char* kDebugRequestsVariable = "KOVRA_LLM_DEBUG_REQUESTS";

struct ModelCallSettings {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(300);
  // No line of a streamed reply may be longer than the whole answer may be: a longer one ends
  // the stream with reply_too_large() before more of it is buffered.
  std::size_t max_reply_bytes = kDefaultReplyMaxBytes;
  // The OpenAI-compatible providers log every request's payload and a refusal's whole text too
  // (never the key).
  bool debug_requests = false;

  // The settings as the environment gives them now.
  static ModelCallSettings from_environment();

  // Sets the request's time-outs: connect, the wait for the head and the wait between body
  // reads. There is no limit on the whole reply, which may stream for as long as the model
  // writes.
  void apply(net::Request& request) const;
};

// The idle connections that the shared client keeps per model service: as many as the turns that
// the worker runs at once by default, so that after a burst of turns to one service the next
// burst finds a connection for each turn instead of opening most of them anew.
inline constexpr std::size_t kSharedClientIdlePerHost = 64;

// The process-wide HTTP client of the OpenAI-compatible providers, created on first use, keeping
// up to kSharedClientIdlePerHost idle connections per service.
std::shared_ptr<net::Client> shared_http_client();

}  // namespace kovra::llm
