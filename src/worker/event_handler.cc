#include "worker/event_handler.h"

#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "connectors/mcp/auth_broker.h"
#include "connectors/mcp/client.h"
#include "connectors/mcp/settings.h"
#include "control/keys/resource_key.h"
#include "control/kv/store.h"
#include "core/executor/agent_executor.h"
#include "kovra/records/records.pb.h"
#include "schema/vocabulary.h"
#include "sessions/session_lock.h"
#include "telemetry/log.h"
#include "util/error.h"
#include "util/outcome.h"
#include "util/retry.h"
#include "util/task.h"
#include "util/uuid.h"
#include "worker/history_digests.h"
#include "worker/mcp_registry.h"
#include "worker/reply_store.h"
#include "worker/sink.h"

namespace kovra::worker {
namespace {

namespace asio = boost::asio;
using telemetry::field;

constinit telemetry::LogTarget kLog{"kovra::worker"};

// What escaped the agent loop, taken out of the handler so that the reports can be awaited.
struct LoopFailure {
  enum class Kind { kNone, kNodeStop, kError, kPanic } kind = Kind::kNone;
  std::string text;
};

// The kind of `failure`, what the agent loop ended with (null: it returned).
LoopFailure loop_failure(const std::exception_ptr& failure) {
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const core::StoppedByNode&) {
    return {LoopFailure::Kind::kNodeStop, {}};
  } catch (const Error& error) {
    return {LoopFailure::Kind::kError, error.message()};
  } catch (const std::exception& error) {
    return {LoopFailure::Kind::kPanic, error.what()};
  } catch (...) {
    return {LoopFailure::Kind::kPanic, "unknown panic"};
  }
}

// The kinds of tool a handler runs turns with: the given ones or the standard ones, with the MCP
// client over real servers, of the default settings, when they name none.
TurnToolKinds with_mcp_client(std::optional<TurnToolKinds> given) {
  TurnToolKinds kinds = given ? std::move(*given) : TurnToolKinds::standard();
  if (!kinds.mcp_client) {
    kinds.mcp_client = connectors::mcp::make_mcp_tool_client(connectors::mcp::McpClientSettings{});
  }
  return kinds;
}

}  // namespace

std::string_view execution_status_name(ExecutionStatus status) noexcept {
  switch (status) {
    case ExecutionStatus::kCompleted:
      return "Completed";
    case ExecutionStatus::kErrored:
      return "Errored";
    case ExecutionStatus::kPanicked:
      return "Panicked";
  }
  return "Completed";
}

asio::awaitable<ExecutionStatus> execute_with_panic_boundary(core::ExecutionSink& sink,
                                                             std::string agent,
                                                             std::string session_id,
                                                             asio::awaitable<std::string> loop) {
  const LoopFailure failure = loop_failure((co_await util::outcome_of(std::move(loop))).failure());
  switch (failure.kind) {
    case LoopFailure::Kind::kNone:
      co_return ExecutionStatus::kCompleted;
    case LoopFailure::Kind::kNodeStop:
      KOVRA_WARN(kLog, "The node stopped during the reply", field("agent", agent),
                 field("session", session_id));
      co_await sink.on_error(fmt::format("Error: {}", kNodeStoppedDuringReply));
      co_return ExecutionStatus::kErrored;
    case LoopFailure::Kind::kError:
      KOVRA_ERROR(kLog, fmt::format("Execution failed: {}", failure.text), field("agent", agent));
      co_await sink.on_error(fmt::format("Error: {}", failure.text));
      co_return ExecutionStatus::kErrored;
    case LoopFailure::Kind::kPanic:
      KOVRA_ERROR(kLog, fmt::format("Execution panicked: {}", failure.text), field("agent", agent),
                  field("session", session_id));
      co_await sink.on_error(fmt::format("Error: execution panicked: {}", failure.text));
      co_return ExecutionStatus::kPanicked;
  }
  co_return ExecutionStatus::kCompleted;
}

void InFlightTurns::insert(std::string session_id, util::CancellationToken token) {
  std::lock_guard lock(mutex_);
  turns_.insert_or_assign(std::move(session_id), std::move(token));
}

bool InFlightTurns::cancel(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  const auto found = turns_.find(session_id);
  if (found == turns_.end()) return false;
  found->second.cancel();
  return true;
}

void InFlightTurns::remove(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  turns_.erase(session_id);
}

std::size_t InFlightTurns::size() const {
  std::lock_guard lock(mutex_);
  return turns_.size();
}

// One turn's end that the store refused: what is left of it.
struct PostponedTurnEnd {
  SessionTurn turn;
  records::HeldSessionLock lock;
  std::string holder;  // empty: the lock is released as a lock without a holder
  std::shared_ptr<ReplyStore> replies;
  std::optional<std::string> unsaved_reply;
  bool lock_released = false;
};

struct WorkerEventHandler::PostponedTurnEnds {
  std::mutex mutex;
  std::vector<PostponedTurnEnd> ends;  // guarded by `mutex`
};

WorkerEventHandler::WorkerEventHandler(
    std::shared_ptr<const control::ControlPlane> control_plane,
    std::shared_ptr<const config::proto::KovraConfig> config,
    std::shared_ptr<const SchedulerRequestAuthenticator> scheduler_auth, WorkerServices services)
    : control_plane(std::move(control_plane)),
      config(std::move(config)),
      scheduler_auth(std::move(scheduler_auth)),
      in_flight(std::make_shared<InFlightTurns>()),
      tool_kinds_(with_mcp_client(std::move(services.tool_kinds))),
      mcp_registry_(std::make_shared<McpRegistry>(tool_kinds_.mcp_client)),
      history_digests_(services.history_digests ? std::move(services.history_digests)
                                                : std::make_shared<HistoryDigests>()),
      broker_tokens_(services.broker_tokens),
      clock_(std::move(services.clock)),
      shutdown_(std::move(services.shutdown)),
      store_retry_(services.store_retry),
      postponed_(std::make_shared<PostponedTurnEnds>()),
      turn_limits_(services.turn_limits),
      runtime_settings_(std::move(services.runtime)),
      sink_settings_{.token_interval = services.token_interval,
                     .session_part_shards = this->control_plane->session_part_shards,
                     .max_tool_output_bytes = turn_limits_.max_tool_output_bytes,
                     .max_reply_tool_output_bytes = turn_limits_.max_reply_tool_output_bytes,
                     .context_budget = runtime_settings_.context_budget} {}

asio::awaitable<void> WorkerEventHandler::dispatch(std::optional<std::string_view> event_type,
                                                   std::string_view payload) const {
  if (event_type) {
    if (*event_type == kSessionControl) {
      co_await handle_session_control(codec::decode<events::SessionControlEvent>(payload));
    } else if (*event_type == kSessionDispatch) {
      co_await handle_session_message(codec::decode<events::SessionMessageEvent>(payload));
    } else if (*event_type == kResourceLifecycle) {
      co_await handle_lifecycle_event(codec::decode<events::LifecycleEvent>(payload));
    } else {
      throw Error("Unknown worker event type '{}'", *event_type);
    }
    co_return;
  }
  // Without a type, the first event that the payload decodes as decides.
  std::optional<events::SessionMessageEvent> message;
  std::optional<events::SessionControlEvent> control;
  std::optional<events::LifecycleEvent> lifecycle;
  try {
    message = codec::decode<events::SessionMessageEvent>(payload);
  } catch (const Error&) {
    try {
      control = codec::decode<events::SessionControlEvent>(payload);
    } catch (const Error&) {
      try {
        lifecycle = codec::decode<events::LifecycleEvent>(payload);
      } catch (const Error&) {
      }
    }
  }
  if (message) {
    co_await handle_session_message(std::move(*message));
  } else if (control) {
    co_await handle_session_control(std::move(*control));
  } else if (lifecycle) {
    co_await handle_lifecycle_event(std::move(*lifecycle));
  } else {
    throw Error("Received unknown event payload of size {} bytes", payload.size());
  }
}

asio::awaitable<void> WorkerEventHandler::handle_session_message(
    events::SessionMessageEvent event) const {
  const telemetry::Span span(
      kLog, "WorkerEventHandler.handle_session_message",
      {field("namespace", event.ns()), field("agent", event.agent()),
       field("session", event.session_id()), field("message_chars", event.message().size())});
  KOVRA_INFO(kLog, "Handling session message", field("agent", event.agent()),
             field("session", event.session_id()));

  const util::CancellationToken stop = shutdown_.child();
  in_flight->insert(event.session_id(), stop);

  SessionTurn turn{.ns = event.ns(),
                   .agent = event.agent(),
                   .session_id = event.session_id(),
                   .user_message_id = event.message_id(),
                   .reply_id = util::new_uuid_v7()};
  const bool held = co_await hold_session_lock(turn, event.timestamp());
  const std::shared_ptr<ReplyStore> replies = co_await store_reply_slot(turn);

  PubSubSessionSink sink(
      control_plane->kv, control_plane->publisher, turn.ns, turn.session_id, turn.agent,
      turn.reply_id, replies->reply_key(), SinkClocks{.utc = clock_},
      SinkWrites{
          .retry = store_retry_, .give_up = shutdown_, .session_gone = stop, .replies = replies},
      sink_settings_);
  ExecutionStatus status = ExecutionStatus::kCompleted;
  if (replies->session_gone()) {
    // Deleted while its message waited: nothing to answer, nothing to store.
    KOVRA_INFO(kLog, "Session was deleted before its turn ran", field("agent", turn.agent),
               field("session", turn.session_id));
  } else {
    std::optional<util::Outcome<AgentRuntime>> built;
    {
      const telemetry::Span build_span(kLog, "AgentRuntime.build");
      built.emplace(co_await util::outcome_of(
          AgentRuntime::build(*control_plane, config, mcp_registry_, turn, tool_kinds_,
                              runtime_settings_, history_digests_)));
    }
    if (built->failure()) {
      const std::string build_error = util::what_of(built->failure());
      KOVRA_ERROR(kLog, fmt::format("Failed to build agent runtime: {}", build_error),
                  field("agent", turn.agent), field("session", turn.session_id));
      co_await sink.on_error(fmt::format("Error: {}", build_error));
      status = ExecutionStatus::kErrored;
    } else {
      AgentRuntime& runtime = built->value();
      const telemetry::Span execute_span(kLog, "WorkerEventHandler.execute_session");
      runtime.executor.tool_call_limits = turn_limits_.tool_calls;
      runtime.executor.node_stop = shutdown_;
      status = co_await execute_with_panic_boundary(
          sink, turn.agent, turn.session_id,
          runtime.executor.execute(runtime.context, event.message(), sink, stop));
    }
  }
  const SinkSummary summary = sink.summary();

  in_flight->remove(turn.session_id);
  co_await end_turn(turn, event.timestamp(), held, status, summary, replies, sink.unsaved_reply());
}

asio::awaitable<bool> WorkerEventHandler::fail_held_turn(records::HeldSessionLock lock,
                                                         std::string holder,
                                                         std::string reason) const {
  if (!co_await sessions::SessionLock(control_plane->kv)
           .pass_to(lock, control_plane->node_id, std::move(holder))) {
    co_return false;
  }

  const telemetry::Span span(kLog, "WorkerEventHandler.fail_held_turn",
                             {field("namespace", lock.ns()), field("agent", lock.agent()),
                              field("session", lock.session_id())});
  SessionTurn turn{.ns = lock.ns(),
                   .agent = lock.agent(),
                   .session_id = lock.session_id(),
                   .user_message_id = {},
                   .reply_id = util::new_uuid_v7()};
  const std::shared_ptr<ReplyStore> replies = co_await store_reply_slot(turn);
  PubSubSessionSink sink(
      control_plane->kv, control_plane->publisher, turn.ns, turn.session_id, turn.agent,
      turn.reply_id, replies->reply_key(), SinkClocks{.utc = clock_},
      SinkWrites{.retry = store_retry_, .give_up = shutdown_, .replies = replies}, sink_settings_);
  KOVRA_WARN(kLog, "Session message was not handled", field("agent", turn.agent),
             field("session", turn.session_id), field("reason", reason));
  co_await sink.on_error(fmt::format("Error: {}", reason));
  co_await end_turn(turn, lock.lock_stamp(), /*held=*/true, ExecutionStatus::kErrored,
                    sink.summary(), replies, sink.unsaved_reply());
  co_return true;
}

asio::awaitable<bool> WorkerEventHandler::hold_session_lock(const SessionTurn& turn,
                                                            util::Micros lock_stamp) const {
  const std::string& node = control_plane->node_id;
  if (node.empty()) co_return false;
  util::Outcome<bool> passed = co_await util::outcome_of(
      sessions::SessionLock(control_plane->kv)
          .pass_to(sessions::held_lock(turn.ns, turn.agent, turn.session_id, lock_stamp), node,
                   std::nullopt));
  if (passed.failure()) {
    // The turn runs all the same; its lock then goes stale if the node is lost.
    KOVRA_WARN(kLog, "Failed to take over the session lock", field("session", turn.session_id),
               field("error", passed.failure()));
  }
  co_return std::move(passed).value_or(false);
}

asio::awaitable<std::shared_ptr<ReplyStore>> WorkerEventHandler::store_reply_slot(
    const SessionTurn& turn) const {
  auto replies = std::make_shared<ReplyStore>(
      control_plane->kv,
      control::keys::session_message(turn.ns, turn.agent, turn.session_id, turn.reply_id),
      control::keys::session(turn.ns, turn.agent, turn.session_id));
  const telemetry::Span slot_span(kLog, "WorkerEventHandler.create_reply_slot");
  records::SessionMessage slot;
  slot.set_id(turn.reply_id);
  slot.set_role(schema::kRoleAssistant);
  slot.set_created_at(clock_());
  // The sink writes the reply under the same key later; a failed slot loses nothing.
  (void)co_await util::outcome_of(replies->write(codec::encode_to_vec(slot)));
  co_return replies;
}

asio::awaitable<void> WorkerEventHandler::end_turn(const SessionTurn& turn, util::Micros lock_stamp,
                                                   bool held, ExecutionStatus status,
                                                   SinkSummary summary,
                                                   std::shared_ptr<ReplyStore> replies,
                                                   std::optional<std::string> unsaved_reply) const {
  bool released = false;
  {
    const telemetry::Span release_span(kLog, "WorkerEventHandler.release_session_lock");
    released = co_await release_session_lock(turn.ns, turn.agent, turn.session_id, lock_stamp,
                                             held ? control_plane->node_id : std::string());
  }
  if (!released || unsaved_reply) {
    KOVRA_WARN(kLog, "The store did not take the end of the turn; it is tried again later",
               field("agent", turn.agent), field("session", turn.session_id),
               field("reply_stored", !unsaved_reply), field("lock_released", released));
    const std::lock_guard lock(postponed_->mutex);
    postponed_->ends.push_back(PostponedTurnEnd{
        .turn = turn,
        .lock = sessions::held_lock(turn.ns, turn.agent, turn.session_id, lock_stamp),
        .holder = held ? control_plane->node_id : std::string(),
        .replies = std::move(replies),
        .unsaved_reply = std::move(unsaved_reply),
        .lock_released = released});
  }
  KOVRA_INFO(kLog, "Session message completed", field("agent", turn.agent),
             field("session", turn.session_id), field("status", execution_status_name(status)),
             field("duration_ms", summary.duration_ms),
             field("input_token_chunks", summary.input_token_chunks),
             field("input_token_chars", summary.input_token_chars),
             field("published_token_batches", summary.published_token_batches),
             field("published_token_chars", summary.published_token_chars),
             field("tool_calls", summary.tool_calls), field("tool_results", summary.tool_results));
}

asio::awaitable<std::size_t> WorkerEventHandler::end_postponed_turns() const {
  std::vector<PostponedTurnEnd> ends;
  {
    const std::lock_guard lock(postponed_->mutex);
    ends.swap(postponed_->ends);
  }
  std::vector<PostponedTurnEnd> waiting;
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  for (PostponedTurnEnd& end : ends) {
    try {
      if (end.unsaved_reply) {
        // A session deleted meanwhile takes nothing, and frees no lock either.
        co_await end.replies->write(*end.unsaved_reply);
        end.unsaved_reply.reset();
      }
      if (!end.lock_released) {
        co_await sessions::SessionLock(control_plane->kv).release(end.lock, end.holder);
        end.lock_released = true;
      }
      KOVRA_INFO(kLog, "Ended a turn that the store had refused", field("agent", end.turn.agent),
                 field("session", end.turn.session_id));
    } catch (const std::exception& error) {
      if (util::is_aborted(error, cancellation)) {
        const std::lock_guard lock(postponed_->mutex);
        postponed_->ends.push_back(std::move(end));
        throw;
      }
      waiting.push_back(std::move(end));
    }
  }
  const std::lock_guard lock(postponed_->mutex);
  for (PostponedTurnEnd& end : waiting) postponed_->ends.push_back(std::move(end));
  co_return postponed_->ends.size();
}

asio::awaitable<void> WorkerEventHandler::handle_session_control(
    events::SessionControlEvent event) const {
  if (event.action() != schema::kStopGeneration) {
    KOVRA_WARN(kLog, "Ignoring unknown session control action",
               field("session", event.session_id()), field("action", event.action()));
    co_return;
  }
  if (in_flight->cancel(event.session_id())) {
    KOVRA_INFO(kLog, "Cancelling in-flight session generation", field("namespace", event.ns()),
               field("agent", event.agent()), field("session", event.session_id()));
  } else {
    KOVRA_INFO(kLog, "Session stop requested, but no in-flight generation was registered",
               field("namespace", event.ns()), field("agent", event.agent()),
               field("session", event.session_id()));
  }
}

connectors::mcp::AuthBrokerTokens* WorkerEventHandler::broker_tokens() const {
  if (broker_tokens_ != nullptr) return broker_tokens_;
  try {
    return &connectors::mcp::AuthBrokerTokens::instance();
  } catch (const std::exception&) {
    return nullptr;  // no cache could be built, so none holds a token
  }
}

asio::awaitable<void> WorkerEventHandler::handle_lifecycle_event(
    events::LifecycleEvent event) const {
  if (event.resource_type() == "McpServer") {
    co_await mcp_registry_->invalidate_all();
    if (auto* tokens = broker_tokens()) tokens->invalidate_all_broker_auth_cache();
  } else if (event.resource_type() == "McpServerBinding") {
    co_await mcp_registry_->invalidate(event.ns(), event.name());
    if (auto* tokens = broker_tokens()) {
      tokens->invalidate_broker_auth_cache(event.ns(), event.name());
    }
  } else if (event.resource_type() == schema::kSessionResourceType &&
             event.action() == schema::kLifecycleDeleted) {
    // Its reply writes would fail anyway (ReplyStore); stopping spares the model calls.
    if (in_flight->cancel(event.name())) {
      KOVRA_INFO(kLog, "Stopping the turn of a deleted session", field("namespace", event.ns()),
                 field("session", event.name()));
    }
  }
}

asio::awaitable<bool> WorkerEventHandler::release_session_lock(std::string ns, std::string agent,
                                                               std::string session_id,
                                                               util::Micros lock_stamp,
                                                               std::string holder) const {
  const records::HeldSessionLock lock = sessions::held_lock(ns, agent, session_id, lock_stamp);
  const sessions::SessionLock session_lock(control_plane->kv);
  // A failure is tried again by end_postponed_turns; else the lock turns stale after the
  // processing timeout, or is freed with its holder.
  const util::Outcome<bool> released = co_await util::outcome_of(util::retry(
      store_retry_, shutdown_, [&] { return session_lock.release(lock, holder); },
      [&](std::uint32_t attempt, const std::exception& error) {
        KOVRA_WARN(kLog, "Failed to release the session lock, trying again",
                   field("session", session_id), field("attempt", attempt), field("error", error));
      }));
  co_return !released.failure();
}

}  // namespace kovra::worker
