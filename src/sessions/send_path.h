#pragma once

// The send path: how a user message enters a session. `send_message` takes the session lock,
// stores the message and queues it for the worker on "kovra.session.dispatch"; the worker's turn
// releases the lock when it ends. `create_session_with_labels` opens a new labelled session.
//
// The session lock lives in the `Session` record: `status` "PROCESSING" (compared byte for
// byte) means a message is queued or its turn runs, any other status means free; `last_active`
// stamps the moment the lock was taken and `lock_holder` names the node that holds it
// (lock_holders.h). It is taken by compare-and-swap on the exact stored bytes, so it excludes
// senders in one process and across node processes that share the store. A "PROCESSING" lock
// older than KOVRA_SESSION_PROCESSING_TIMEOUT_SECONDS is stale and may be taken over.
//
// Every operation takes its arguments by value and may run on any task; nothing is held in
// memory between calls.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "control/keys/resource_key.h"
#include "control/kv/store.h"
#include "control/pubsub/publisher.h"
#include "sessions/live_namespace.h"
#include "util/error.h"
#include "util/time.h"

namespace kovra::sessions {

inline constexpr std::string_view kProcessing = "PROCESSING";
inline constexpr std::string_view kIdle = "IDLE";

inline constexpr const char* kProcessingTimeoutVariable =
    "KOVRA_SESSION_PROCESSING_TIMEOUT_SECONDS";
inline constexpr std::int64_t kDefaultProcessingTimeoutSeconds = 1800;
// Rounds of read and compare-and-swap before taking or releasing the lock gives up.
inline constexpr int kLockRounds = 8;

// The errors that callers tell apart (the gateway answers each with a status of its own).
class EmptyMessageError : public Error {
 public:
  EmptyMessageError() : Error("message content is required") {}
};
class SessionNotFoundError : public Error {
 public:
  SessionNotFoundError() : Error("session not found") {}
};
class SessionCurrentlyProcessingError : public Error {
 public:
  SessionCurrentlyProcessingError() : Error("session is currently processing") {}
};

using Labels = std::map<std::string, std::string>;

// Puts `message` into the session (ns, agent, session_id) and queues it for the worker. `now`
// (microseconds since the Unix epoch) is the lock stamp and every time stamp the call writes.
//
// In order: refuses a message that is blank after trimming Unicode white space
// (EmptyMessageError; the message is otherwise stored and sent untrimmed); refuses a deleted
// namespace (NamespaceNotFoundError, live_namespace.h); takes the lock in at
// most kLockRounds rounds (SessionNotFoundError without a record, SessionCurrentlyProcessingError
// while a lock of at most the timeout's age is held, "failed to atomically acquire session lock"
// when every swap lost), stamped with `lock_holder`, the sending node's id; with a holder,
// records the lock as held by it (note_held_lock); stores a user `SessionMessage` with a new
// version 7 id and one text part "000000"; publishes its `SessionMessageEvent`. When recording,
// storing or publishing fails it releases the lock (try_release_session_lock_after_send_failure)
// and throws the failed step's error. Store, decoder and publisher errors pass unchanged. On
// success the session stays locked until the worker's turn ends. An empty `lock_holder` takes a
// lock without a holder, which only the processing timeout frees.
boost::asio::awaitable<void> send_message(control::kv::KeyValueStorePtr store,
                                          control::pubsub::MessagePublisherPtr publisher,
                                          std::string ns, std::string agent, std::string session_id,
                                          std::string message, Labels labels, util::Micros now,
                                          std::string lock_holder = {});

// Sets the session back to "IDLE" without a holder by compare-and-swap on the bytes it read,
// changing nothing else, only while the record still shows "PROCESSING" stamped with
// `lock_stamp` (the stamp of the send that took the lock) and, when `holder` is not empty, held
// by `holder`: a lock released meanwhile, taken over by a later send or passed to another node,
// and a session that is gone, count as done without a write. False after kLockRounds lost swaps.
// Throws the store's or decoder's error.
boost::asio::awaitable<bool> release_own_session_lock(control::kv::KeyValueStorePtr store,
                                                      control::keys::ResourceKey session_key,
                                                      util::Micros lock_stamp,
                                                      std::string holder = {});

// release_own_session_lock for a send that failed after taking the lock: throws "failed to
// release session lock after send_message error" after kLockRounds lost swaps.
boost::asio::awaitable<void> try_release_session_lock_after_send_failure(
    control::kv::KeyValueStorePtr store, control::keys::ResourceKey session_key,
    util::Micros lock_stamp);

// For an error: the WARN event "failed to release session lock after send_message error" with
// the fields namespace, key (canonical text) and error. Nothing for none.
void log_session_release_failure(const std::exception* error, std::string_view ns,
                                 const control::keys::ResourceKey& session_key);

// The variable `name` as whole seconds: a signed 64-bit decimal (one optional sign, digits only,
// no blanks); unset, not UTF-8, unparsable or below 1 gives `default_seconds`.
std::int64_t duration_from_env(const char* name, std::int64_t default_seconds);

// The rule of duration_from_env over a value (nullopt: unset).
std::int64_t parse_duration_seconds(std::optional<std::string_view> value,
                                    std::int64_t default_seconds) noexcept;

// Whether a "PROCESSING" lock stamped `last_active` is still held at `now`: its age, computed
// with saturation, is at most `timeout_seconds` (converted to microseconds with saturation). A
// stamp in the future is held.
bool lock_is_held(util::Micros last_active, util::Micros now,
                  std::int64_t timeout_seconds) noexcept;

// Publishes on "kovra.resource.lifecycle" the LifecycleEvent of the resource `name` of type
// `resource_type` ("Agent", "Session", "McpServer", ...) in `ns`, with `action` and the time read
// now (microseconds since the Unix epoch). Throws the publisher's error.
boost::asio::awaitable<void> publish_lifecycle(control::pubsub::MessagePublisher& publisher,
                                               std::string resource_type, std::string ns,
                                               std::string name, std::int32_t action);

// publish_lifecycle of the session `session_id` of `ns`: resource type "Session", `action`
// (1 created, 3 deleted).
boost::asio::awaitable<void> publish_session_lifecycle(control::pubsub::MessagePublisher& publisher,
                                                       std::string ns, std::string session_id,
                                                       std::int32_t action);

// Creates a session of `agent` with `labels`, status "IDLE" and a new version 7 id, and
// announces it on "kovra.resource.lifecycle"; returns the id. Throws "agent '{}' not found" when
// the agent has no record and NamespaceNotFoundError when its namespace is deleted (nothing
// written either way), the store's or decoder's error, or the publisher's
// error (the session then stays stored).
boost::asio::awaitable<std::string> create_session_with_labels(
    control::kv::KeyValueStorePtr store, control::pubsub::MessagePublisherPtr publisher,
    std::string ns, std::string agent, Labels labels);

}  // namespace kovra::sessions
