#pragma once

// The send path: how a user message enters a session. `send_message` takes the session lock
// (session_lock.h), stores the message and queues it for the worker on "kovra.session.dispatch";
// the worker's turn releases the lock when it ends. Sessions are opened by create_session
// (session_creation.h).
//
// Every operation takes its arguments by value and may run on any task; nothing is held in
// memory between calls.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "control/kv/store.h"
#include "control/pubsub/publisher.h"
#include "kovra/records/records.pb.h"
#include "sessions/live_namespace.h"
#include "sessions/session_creation.h"
#include "sessions/session_lock.h"
#include "util/error.h"
#include "util/time.h"

namespace kovra::sessions {

// Refused by send_message before anything else (the gateway answers it with a status of its
// own, as it does the errors of SessionLock::take).
class EmptyMessageError : public Error {
 public:
  EmptyMessageError() : Error("message content is required") {}
};

// Puts `message` into the session (ns, agent, session_id) and queues it for the worker. `now`
// (microseconds since the Unix epoch) is the lock stamp and every time stamp the call writes.
//
// In order: refuses a null `publisher` (control::pubsub::require_publisher's error); refuses a
// message that is blank after trimming Unicode white space
// (EmptyMessageError; the message is otherwise stored and sent untrimmed); refuses a deleted
// namespace (NamespaceNotFoundError, live_namespace.h); takes the lock for `lock_holder`, the
// sending node's id, with the processing timeout `timeout_seconds` (SessionLock::take, with its
// errors; the node reads KOVRA_SESSION_PROCESSING_TIMEOUT_SECONDS once, at start-up); stores a user
// `SessionMessage` with a new version 7 id and one text part "000000"; publishes its
// `SessionMessageEvent`. When storing or publishing fails it releases the lock
// (SessionLock::release_after_failed_send) and throws the failed step's error. Store, decoder and
// publisher errors pass unchanged. On success the session stays locked until the worker's turn
// ends. An empty `lock_holder` takes a lock without a holder, which only the processing timeout
// frees.
boost::asio::awaitable<void> send_message(control::kv::KeyValueStorePtr store,
                                          control::pubsub::MessagePublisherPtr publisher,
                                          std::string ns, std::string agent, std::string session_id,
                                          std::string message, Labels labels, util::Micros now,
                                          std::int64_t timeout_seconds,
                                          std::string lock_holder = {});

}  // namespace kovra::sessions
