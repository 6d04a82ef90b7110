/*
 * Brings one user message into a session as a fixed chain: cheap refusals, then the session lock,
 * then the stored message, then the dispatch event. A single time stamp runs through all of them,
 * and the lock record built from it is what the failure path later hands back for the release.
 * Once the lock is taken, a failure in storing or publishing meets in one place, which frees the
 * session and passes the error on.
 */
#include "sessions/send_path.h"

#include <exception>
#include <utility>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "control/pubsub/topics.h"
#include "kovra/events/events.pb.h"
#include "schema/vocabulary.h"
#include "sessions/live_namespace.h"
#include "telemetry/log.h"
#include "util/outcome.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace kovra::sessions {

namespace {

constinit telemetry::LogTarget kLog{"kovra::sessions::send_path"};

// Stores the user's message, then queues it for the worker.
boost::asio::awaitable<void> store_and_queue(control::kv::KeyValueStorePtr store,
                                             control::pubsub::MessagePublisher& publisher,
                                             const records::SessionMessage& message,
                                             events::SessionMessageEvent event) {
  // The write comes first so that a worker that receives the event can already find the message
  // under its id. If the publish then fails, the stored message stays.
  co_await control::kv::set_msg(
      *store,
      control::keys::session_message(event.ns(), event.agent(), event.session_id(), message.id()),
      message);
  co_await publisher.publish(control::topics::kSessionDispatchTopic, codec::encode_to_vec(event));
}

}  // namespace

boost::asio::awaitable<void> send_message(control::kv::KeyValueStorePtr store,
                                          control::pubsub::MessagePublisherPtr publisher,
                                          std::string ns, std::string agent, std::string session_id,
                                          std::string message, Labels labels, util::Micros now,
                                          std::int64_t timeout_seconds, std::string lock_holder) {
  control::pubsub::MessagePublisher& queue = control::pubsub::require_publisher(publisher);
  if (!util::trimmed_non_empty(message)) throw EmptyMessageError();
  co_await require_live_namespace(*store, ns);

  const util::Micros stamp = now;
  const records::HeldSessionLock lock = held_lock(ns, agent, session_id, stamp);
  const SessionLock session_lock(store);
  // The holder is not moved here, because the failure path below needs it again.
  co_await session_lock.take(lock, lock_holder, timeout_seconds);

  const std::string message_id = util::new_uuid_v7();
  records::SessionMessage user_message;
  user_message.set_id(message_id);
  user_message.set_role(schema::kRoleUser);
  user_message.set_created_at(stamp);
  user_message.mutable_labels()->insert(labels.begin(), labels.end());
  records::SessionMessagePart* part = user_message.add_parts();
  part->set_id("000000");
  part->set_part_type(schema::kTextPart);
  // This has to come before the event takes over the string with std::move further down.
  part->set_content(message);
  part->set_created_at(stamp);

  events::SessionMessageEvent event;
  event.set_session_id(session_id);
  event.set_message_id(message_id);
  event.set_direction(schema::kDirectionInbound);
  event.set_timestamp(stamp);
  event.set_agent(agent);
  event.set_message(std::move(message));
  event.set_ns(ns);

  // The failure comes back as a value because C++ forbids co_await inside a catch handler, and the
  // release has to be awaited.
  if (std::exception_ptr failure = co_await util::outcome_of(
          store_and_queue(store, queue, user_message, std::move(event)))) {
    co_await session_lock.release_after_failed_send(lock, std::move(lock_holder));
    std::rethrow_exception(failure);
  }

  KOVRA_INFO(kLog, "Queued scheduled message for session dispatch",
             telemetry::field("namespace", ns), telemetry::field("agent", agent),
             telemetry::field("session_id", session_id),
             telemetry::field("message_id", message_id));
}

}  // namespace kovra::sessions
