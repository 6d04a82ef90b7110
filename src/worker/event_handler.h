#pragma once

// The worker as the node's subscriptions see it: every broker message of the dispatch,
// lifecycle and control topics is handed to `dispatch` with the word that names its event type.
//
// The session worker itself (running turns, stopping them, dropping tool caches) is not part of
// this build yet: WorkerEventHandler holds what it will work on and, for now, logs each event
// it cannot act on.

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/model.h"
#include "control/control_plane.h"
#include "worker/scheduler_auth.h"

namespace kovra::worker {

// The event-type words of the node's subscriptions.
inline constexpr std::string_view kSessionDispatch = "session_dispatch";
inline constexpr std::string_view kResourceLifecycle = "resource_lifecycle";
inline constexpr std::string_view kSessionControl = "session_control";

// Handles one broker message. Shared by every consumer and called concurrently.
class EventDispatcher {
 public:
  virtual ~EventDispatcher() = default;

  // Handles `payload`, one broker message; throws kovra::Error when it cannot be handled.
  virtual boost::asio::awaitable<void> dispatch(std::optional<std::string_view> event_type,
                                                std::string_view payload) const = 0;
};

using EventDispatcherPtr = std::shared_ptr<const EventDispatcher>;

class WorkerEventHandler final : public EventDispatcher {
 public:
  WorkerEventHandler(std::shared_ptr<const control::ControlPlane> control_plane,
                     std::shared_ptr<const config::proto::KovraConfig> config,
                     std::shared_ptr<const SchedulerRequestAuthenticator> scheduler_auth);

  // Logs the WARN event "No worker is installed; event dropped" (fields event_type,
  // payload_bytes) and returns.
  boost::asio::awaitable<void> dispatch(std::optional<std::string_view> event_type,
                                        std::string_view payload) const override;

  const std::shared_ptr<const control::ControlPlane> control_plane;
  const std::shared_ptr<const config::proto::KovraConfig> config;
  const std::shared_ptr<const SchedulerRequestAuthenticator> scheduler_auth;
};

}  // namespace kovra::worker
