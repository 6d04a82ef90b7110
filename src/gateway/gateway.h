#pragma once

// The gateway state: what every gateway operation works on. Built once at start-up; the gRPC
// handler and the chat router each hold a copy of their own (`clone_internal`), and the copies
// share the store and the other handles. Nothing in it changes after it is built, so any
// number of calls may read it at once without a lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "control/kv/store.h"
#include "control/pubsub/publisher.h"
#include "control/scheduler/backend.h"
#include "gateway/filters/auth.h"
#include "knowledge/limits.h"
#include "sessions/session_lock.h"

namespace kovra::gateway {

namespace streaming {
class SessionStreamHub;
}

// Bounds of what the operations' requests may bring, beyond the port's bounds on a message.
struct HandlerLimits {
  // A namespace name given to CreateNamespace: its segments (the pieces between ":") and its
  // bytes. Names stored already are read, listed and deleted whatever their length.
  std::size_t max_namespace_segments = 32;
  std::size_t max_namespace_bytes = 1024;
  // The subscriptions one channel may hold (CreateChannelSubscription, and a
  // ModifyChannelSubscription that creates one), and the sessions one PostChannelMessage may
  // route: every routed session runs a model turn, so a channel of many "all" subscriptions
  // would turn one small post into as many turns.
  std::size_t max_channel_subscriptions = 256;
  std::size_t max_routed_sessions = 32;
  // The processing timeout (seconds) of the session locks that SendMessage and the sessions a
  // PostChannelMessage routes take (sessions/session_lock.h).
  std::int64_t session_processing_timeout_seconds = sessions::kDefaultProcessingTimeoutSeconds;
  // The most session names one StreamSessionPartsBatch request may bring.
  std::uint64_t max_stream_session_batch = 10000;
  // The knowledge that CreateNamespaceKnowledge may write and how long SearchKnowledge may run.
  knowledge::KnowledgeLimits knowledge{};
};

struct Gateway {
  // `auth` absent means no authentication at all: every operation skips its check. (Node
  // start-up always passes one, of AuthMode::kNone when no credential is configured.) Never fails.
  // Without a publisher the operations that publish fail with their own status; without a hub
  // the session streams cannot subscribe; without a scheduler the schedule operations that arm
  // or cancel a wake-up fail with their own status.
  Gateway(std::optional<filters::AuthConfig> auth, control::kv::KeyValueStorePtr kv,
          control::pubsub::MessagePublisherPtr publisher = nullptr,
          std::shared_ptr<streaming::SessionStreamHub> session_streams = nullptr,
          control::scheduler::SchedulerBackendPtr scheduler = nullptr, HandlerLimits limits = {});

  // A field-by-field copy: the AuthConfig is copied, the handles are shared.
  Gateway clone_internal() const;

  // The authentication settings, copied by value.
  std::optional<filters::AuthConfig> auth;
  // The control-plane store, shared with the rest of the node.
  control::kv::KeyValueStorePtr kv;
  // The control plane's broker handle: lifecycle and control events, and the hub's
  // subscriptions.
  control::pubsub::MessagePublisherPtr publisher;
  // The fan-out of session parts to the streams that watch sessions; one per node, closed in
  // the orderly stop.
  std::shared_ptr<streaming::SessionStreamHub> session_streams;
  // The control plane's wake-up scheduler: the schedule operations arm and cancel through it.
  control::scheduler::SchedulerBackendPtr scheduler;
  // The threads that a large listing spreads the reading of its records over (the node's
  // blocking pool), so that they are read side by side while the listing goes on; null: they are
  // read on the call's loop.
  boost::asio::thread_pool* work_pool = nullptr;
  // The bounds of the requests, copied by value.
  HandlerLimits limits;
  // Set when MCP servers with the stdio transport are refused whoever asks (see
  // node::stdio_server_refusal): the text of the refusal. Absent: the caller's access decides.
  std::optional<std::string> stdio_server_refusal;
  // The node's id (ControlPlane::node_id), the holder of the session locks its sends take;
  // empty: none.
  std::string node_id{};
  // The origins besides a port's own whose browser pages may call the ports while calls are not
  // authenticated, normalized (filters::normalize_origin); see filters/browser_access.h.
  std::vector<std::string> cors_allowed_origins{};
  // The model providers the node's configuration names. Set: an agent created or changed with a
  // model of another provider is logged as a warning (and kept: the configuration may change
  // before its turns run). Absent: no such check.
  std::optional<std::vector<std::string>> configured_providers{};
};

}  // namespace kovra::gateway
