#pragma once

// The session worker as the node's subscriptions see it: every broker message of the dispatch,
// lifecycle and control topics is handed to `dispatch` with the word that names its event type.
// A session message runs one turn of its session (the reply slot, the sink, the runtime, the
// agent loop, the release of the session lock); a stop request cancels the turn that runs for a
// session; a change of an MCP server or binding drops the cached MCP servers and broker tokens.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "config/model.h"
#include "control/control_plane.h"
#include "core/execution_sink.h"
#include "kovra/events/events.pb.h"
#include "kovra/records/records.pb.h"
#include "util/cancellation.h"
#include "util/retry.h"
#include "util/time.h"
#include "worker/runtime.h"
#include "worker/scheduler_auth.h"
#include "worker/sink.h"

namespace kovra::connectors::mcp {
class AuthBrokerTokens;
}

namespace kovra::worker {

struct SinkSummary;
class ReplyStore;

// The event-type words of the node's subscriptions.
inline constexpr std::string_view kSessionDispatch = "session_dispatch";
inline constexpr std::string_view kResourceLifecycle = "resource_lifecycle";
inline constexpr std::string_view kSessionControl = "session_control";

// Why a message whose turn never ran (or never ended) on a node that stopped or is gone was
// answered with an error.
inline constexpr std::string_view kNodeStopped =
    "The node stopped before this message was handled.";
// Why a turn that the node's own stop cut short ended as a failure; its reply keeps the text
// it had.
inline constexpr std::string_view kNodeStoppedDuringReply = "The node stopped during this reply.";

// Handles one broker message. Shared by every consumer and called concurrently.
class EventDispatcher {
 public:
  virtual ~EventDispatcher() = default;

  // Handles `payload`, one broker message; throws kovra::Error when it cannot be handled.
  virtual boost::asio::awaitable<void> dispatch(std::optional<std::string_view> event_type,
                                                std::string_view payload) const = 0;
};

using EventDispatcherPtr = std::shared_ptr<const EventDispatcher>;

// How a turn ended, as the completion line names it.
enum class ExecutionStatus { kCompleted, kErrored, kPanicked };

// "Completed", "Errored" or "Panicked".
std::string_view execution_status_name(ExecutionStatus status) noexcept;

// Awaits the agent loop `loop` and turns what escapes it into the turn's status: a normal end is
// Completed; core::StoppedByNode is logged (WARN "The node stopped during the reply", fields
// agent and session), reported to `sink` as "Error: {kNodeStoppedDuringReply}" and Errored; a
// kovra::Error is logged ("Execution failed: {}", field agent), reported to `sink`
// as "Error: {message}" and Errored; any other exception is logged ("Execution panicked: {}",
// fields agent and session), reported as "Error: execution panicked: {text}" and Panicked, its
// text being what() of a std::exception, else "unknown panic". An abort of the calling task
// passes unchanged. `sink` must outlive the call.
boost::asio::awaitable<ExecutionStatus> execute_with_panic_boundary(
    core::ExecutionSink& sink, std::string agent, std::string session_id,
    boost::asio::awaitable<std::string> loop);

// The turns that run now, by session id alone: the stop token of each. Shared by every copy of
// the handler; each operation holds the map's lock only for its own constant work and never
// suspends, so a burst of turns starting on every loop at once does not queue its turns one
// wake-up of a loop after another.
class InFlightTurns {
 public:
  InFlightTurns() = default;
  InFlightTurns(const InFlightTurns&) = delete;
  InFlightTurns& operator=(const InFlightTurns&) = delete;

  // Registers `token` for `session_id`; a token registered before for it is dropped, not
  // cancelled.
  void insert(std::string session_id, util::CancellationToken token);
  // Cancels the token of `session_id` under the lock (cancel() only wakes its waiters, it runs
  // none of them), which stays registered; whether there was one.
  bool cancel(const std::string& session_id);
  // Removes the entry of `session_id`, whichever token it holds.
  void remove(const std::string& session_id);
  // The number of entries (for tests).
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, util::CancellationToken> turns_;  // guarded by `mutex_`
};

// The bounds on what one turn produces, fixed at start-up: the tool calls its model may ask for
// (AgentExecutor::tool_call_limits) and the bytes of each tool output its reply stores and its
// part events carry (cut_tool_output), each and all of its reply's together.
struct TurnLimits {
  core::ToolCallLimits tool_calls{};
  std::size_t max_tool_output_bytes = kDefaultToolOutputMaxBytes;
  std::size_t max_reply_tool_output_bytes = kDefaultReplyToolOutputMaxBytes;
};

// What the handler reaches besides the control plane and the configuration. Members left empty
// are the real ones.
struct WorkerServices {
  // The kinds of tool of every turn; TurnToolKinds::standard() when none is set, and the MCP
  // client over real servers with the default McpClientSettings when the kinds have none (the
  // node gives one of the settings it read at start-up). The handler's MCP server cache lists
  // servers through that client.
  std::optional<TurnToolKinds> tool_kinds{};
  // The broker-token cache that lifecycle events invalidate; null: AuthBrokerTokens::instance(),
  // taken when first needed.
  connectors::mcp::AuthBrokerTokens* broker_tokens = nullptr;
  // The time of the reply slots and of the records the sinks write.
  util::Clock clock = util::now_micros;
  // Cancelled when the node stops: every running turn then stops as at a stop request, but ends
  // as a failed turn (its reply keeps its text and gets the error kNodeStoppedDuringReply), with
  // its reply stored and its session lock released, instead of being cut off and leaving the
  // session "PROCESSING" until the lock goes stale.
  util::CancellationToken shutdown{};
  // How often the end of a turn (its reply's final write, the release of its session lock) is
  // tried while the store is away: KOVRA_STORE_WRITE_RETRY_ATTEMPTS and
  // KOVRA_STORE_WRITE_RETRY_SECONDS at node start-up.
  util::RetryPolicy store_retry{};
  TurnLimits turn_limits{};
  // What every turn's runtime is built with (the node reads it at start-up).
  RuntimeSettings runtime{};
  // What the turns keep of their sessions' histories from one turn to the next, shared by every
  // copy of the handler; null: a set of its own with the default HistoryCacheLimits (the node
  // gives one with the limits it read at start-up).
  std::shared_ptr<HistoryDigests> history_digests{};
  // How often a turn's sink publishes its text tokens (token_publish_interval at start-up).
  std::chrono::milliseconds token_interval = kDefaultTokenBatchInterval;
};

class WorkerEventHandler final : public EventDispatcher {
 public:
  // Makes an empty in-flight map. Cannot fail.
  WorkerEventHandler(std::shared_ptr<const control::ControlPlane> control_plane,
                     std::shared_ptr<const config::proto::KovraConfig> config,
                     std::shared_ptr<const SchedulerRequestAuthenticator> scheduler_auth,
                     WorkerServices services = {});

  // With an event type, compared exactly: "session_dispatch" decodes a SessionMessageEvent and
  // runs handle_session_message, "session_control" a SessionControlEvent for
  // handle_session_control, "resource_lifecycle" a LifecycleEvent for handle_lifecycle_event;
  // any other type throws "Unknown worker event type '{}'", a payload that does not decode the
  // decoder's error. Without one, the three decoders are tried in that order (message, control,
  // lifecycle) and the first that accepts the payload wins; none: "Received unknown event payload
  // of size {} bytes".
  boost::asio::awaitable<void> dispatch(std::optional<std::string_view> event_type,
                                        std::string_view payload) const override;

  // One turn of the event's session; failures inside it are logged and reported to the turn's
  // sink, so only an abort of the calling task escapes. In order: registers the turn's stop
  // token; with a node id, takes the session lock over for this node (recorded as held by it;
  // a lock that is no longer this message's is left alone and the turn runs all the same);
  // stores the empty assistant reply slot while the session exists (a failed write is ignored;
  // a session deleted meanwhile gets no turn, only the release and the completion line); makes
  // the sink, which stops the turn when it finds the session deleted; builds
  // the runtime (a failure is logged as "Failed to build agent runtime: {}" and reported as
  // "Error: {}", status Errored); runs the agent loop with the event's text under
  // execute_with_panic_boundary; removes the token; releases the session lock (what the store
  // refused in all its tries, the reply's final version included, is kept for
  // end_postponed_turns); logs "Session message completed" with the status and the sink's
  // summary.
  boost::asio::awaitable<void> handle_session_message(events::SessionMessageEvent event) const;

  // For a node that stopped or is gone (`holder`; this node itself at its own stop): when the
  // lock of `lock` is still held by `holder`, takes it over for this node and ends the message's
  // turn as a failed turn ends: a new assistant reply whose error part is "Error: {reason}", its
  // part events, the lock released, "Session message completed" with status Errored; true then.
  // Either way `holder`'s record of the lock is gone afterwards. Throws the store's error.
  boost::asio::awaitable<bool> fail_held_turn(records::HeldSessionLock lock, std::string holder,
                                              std::string reason) const;

  // "stop_generation" (exactly) cancels the turn registered for the event's session id, if any;
  // other actions are logged and ignored. Cannot fail.
  boost::asio::awaitable<void> handle_session_control(events::SessionControlEvent event) const;

  // "McpServer" empties the MCP server cache, then drops every cached broker token;
  // "McpServerBinding" drops the cached server of the reference the event names in its
  // namespace, then the broker tokens of that binding, whatever the event's action; a "Session"
  // that was deleted (action 3) has its running turn, if any, stopped as a stop request stops
  // it; other events change nothing. Cannot fail.
  boost::asio::awaitable<void> handle_lifecycle_event(events::LifecycleEvent event) const;

  // Sets the session back to "IDLE" (sessions::SessionLock::release) while it still holds
  // the lock that the send stamped `lock_stamp` took (and, with a `holder`, held by it, whose
  // record of the lock then goes); a lock that a later send took over stays. A store failure
  // is tried again by the handler's store_retry (a warning for each); false when every try
  // failed. Throws only an abort.
  boost::asio::awaitable<bool> release_session_lock(std::string ns, std::string agent,
                                                    std::string session_id, util::Micros lock_stamp,
                                                    std::string holder = {}) const;

  // The turns whose end the store refused in all its tries (their reply's final version, the
  // release of their session lock) are kept by the handler; this tries each once more and
  // forgets those that are done now, so a turn ends as soon as the store answers again rather
  // than leaving its session "PROCESSING". NodeLiveness calls it at every round. Returns how
  // many still wait. Throws only an abort.
  boost::asio::awaitable<std::size_t> end_postponed_turns() const;

  const std::shared_ptr<const control::ControlPlane> control_plane;
  const std::shared_ptr<const config::proto::KovraConfig> config;
  const std::shared_ptr<const SchedulerRequestAuthenticator> scheduler_auth;
  const std::shared_ptr<InFlightTurns> in_flight;

  // The MCP servers resolved for the turns, shared by every copy of the handler.
  const std::shared_ptr<McpRegistry>& mcp_registry() const noexcept { return mcp_registry_; }

 private:
  connectors::mcp::AuthBrokerTokens* broker_tokens() const;

  // Takes the turn's lock over for this node; whether it holds it now. Store failures are
  // logged and give false.
  boost::asio::awaitable<bool> hold_session_lock(const SessionTurn& turn,
                                                 util::Micros lock_stamp) const;
  // Stores the turn's empty reply slot while its session exists (a failed write is ignored);
  // the store of the reply's versions, which knows whether the session is gone.
  boost::asio::awaitable<std::shared_ptr<ReplyStore>> store_reply_slot(
      const SessionTurn& turn) const;
  // Releases the lock (as this node's when `held`), keeps what the store refused for
  // end_postponed_turns (with `unsaved_reply`, the reply's version that `replies` could not
  // store) and logs the completion line.
  boost::asio::awaitable<void> end_turn(const SessionTurn& turn, util::Micros lock_stamp, bool held,
                                        ExecutionStatus status, SinkSummary summary,
                                        std::shared_ptr<ReplyStore> replies,
                                        std::optional<std::string> unsaved_reply) const;

  const TurnToolKinds tool_kinds_;
  const std::shared_ptr<McpRegistry> mcp_registry_;
  // What the turns keep of their sessions' older messages, shared by every copy.
  const std::shared_ptr<HistoryDigests> history_digests_;
  connectors::mcp::AuthBrokerTokens* const broker_tokens_;
  const util::Clock clock_;
  const util::CancellationToken shutdown_;
  const util::RetryPolicy store_retry_;
  struct PostponedTurnEnds;
  const std::shared_ptr<PostponedTurnEnds> postponed_;
  const TurnLimits turn_limits_;
  const RuntimeSettings runtime_settings_;
  // The sinks' share of the turn limits and the runtime settings.
  const SinkSettings sink_settings_;
};

}  // namespace kovra::worker
