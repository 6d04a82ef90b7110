#include "sessions/send_path.h"

#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "codec/codec.h"
#include "control/pubsub/topics.h"
#include "kovra/events/events.pb.h"
#include "kovra/records/records.pb.h"
#include "schema/vocabulary.h"
#include "sessions/live_namespace.h"
#include "sessions/lock_holders.h"
#include "telemetry/log.h"
#include "util/env.h"
#include "util/task.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace kovra::sessions {

namespace {

constinit telemetry::LogTarget kLog{"kovra::sessions::send_path"};

constexpr std::string_view kLockNotAcquired = "failed to atomically acquire session lock";
constexpr std::string_view kLockNotReleased =
    "failed to release session lock after send_message error";

// Runs the release after a failed store or publish and logs its failure; the release never
// replaces the error that the send reports. The record of the held lock goes once the lock is
// released: while the lock stays, it lets the lock be freed with its holder.
boost::asio::awaitable<void> release_after_failure(control::kv::KeyValueStorePtr store,
                                                   control::keys::ResourceKey session_key,
                                                   util::Micros lock_stamp, std::string ns,
                                                   std::string agent, std::string session_id,
                                                   std::string lock_holder) {
  std::exception_ptr failure;
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  try {
    co_await try_release_session_lock_after_send_failure(store, session_key, lock_stamp);
    if (!lock_holder.empty()) {
      co_await forget_held_lock(store, lock_holder,
                                held_lock(ns, std::move(agent), std::move(session_id), lock_stamp));
    }
  } catch (const std::exception& error) {
    if (util::is_aborted(error, cancellation)) throw;
    failure = std::current_exception();
  }
  if (!failure) co_return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    log_session_release_failure(&error, ns, session_key);
  }
}

}  // namespace

std::int64_t parse_duration_seconds(std::optional<std::string_view> value,
                                    std::int64_t default_seconds) noexcept {
  if (!value) return default_seconds;
  const auto parsed = util::env::parse_integer<std::int64_t>(*value);
  if (!parsed || *parsed < 1) return default_seconds;
  return *parsed;
}

std::int64_t duration_from_env(const char* name, std::int64_t default_seconds) {
  const auto value = util::env::var(name);
  return parse_duration_seconds(value ? std::optional<std::string_view>(*value) : std::nullopt,
                                default_seconds);
}

bool lock_is_held(util::Micros last_active, util::Micros now,
                  std::int64_t timeout_seconds) noexcept {
  return util::saturating_sub(now, last_active) <= util::seconds_to_micros(timeout_seconds);
}

boost::asio::awaitable<void> send_message(control::kv::KeyValueStorePtr store,
                                          control::pubsub::MessagePublisherPtr publisher,
                                          std::string ns, std::string agent, std::string session_id,
                                          std::string message, Labels labels, util::Micros now,
                                          std::string lock_holder) {
  if (!util::trimmed_non_empty(message)) throw EmptyMessageError();
  co_await require_live_namespace(*store, ns);

  const control::keys::ResourceKey session_key = control::keys::session(ns, agent, session_id);
  const util::Micros stamp = now;
  const std::int64_t timeout_seconds =
      duration_from_env(kProcessingTimeoutVariable, kDefaultProcessingTimeoutSeconds);

  bool locked = false;
  for (int round = 0; round < kLockRounds && !locked; ++round) {
    std::optional<std::string> current = co_await store->get(session_key);
    if (!current) throw SessionNotFoundError();
    auto session = codec::decode<records::Session>(*current);
    if (session.status() == kProcessing &&
        lock_is_held(session.last_active(), stamp, timeout_seconds)) {
      throw SessionCurrentlyProcessingError();
    }
    session.set_status(std::string(kProcessing));
    session.set_last_active(stamp);
    session.set_lock_holder(lock_holder);
    locked = co_await store->compare_and_swap(session_key, std::move(current),
                                              codec::encode_to_vec(session));
  }
  if (!locked) throw Error(std::string(kLockNotAcquired));

  const std::string message_id = util::new_uuid_v7();
  records::SessionMessage user_message;
  user_message.set_id(message_id);
  user_message.set_role(schema::kRoleUser);
  user_message.set_created_at(stamp);
  user_message.mutable_labels()->insert(labels.begin(), labels.end());
  records::SessionMessagePart* part = user_message.add_parts();
  part->set_id("000000");
  part->set_part_type(schema::kTextPart);
  part->set_content(message);
  part->set_created_at(stamp);

  std::exception_ptr failure;
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  try {
    if (!lock_holder.empty()) {
      co_await note_held_lock(store, lock_holder, held_lock(ns, agent, session_id, stamp));
    }
    co_await control::kv::set_msg(
        *store, control::keys::session_message(ns, agent, session_id, message_id), user_message);
  } catch (const std::exception& error) {
    if (util::is_aborted(error, cancellation)) throw;
    failure = std::current_exception();
  }
  if (!failure) {
    events::SessionMessageEvent event;
    event.set_session_id(session_id);
    event.set_message_id(message_id);
    event.set_direction(1);
    event.set_timestamp(stamp);
    event.set_agent(agent);
    event.set_message(std::move(message));
    event.set_ns(ns);
    try {
      co_await publisher->publish(control::topics::kSessionDispatchTopic,
                                  codec::encode_to_vec(event));
    } catch (const std::exception& error) {
      if (util::is_aborted(error, cancellation)) throw;
      failure = std::current_exception();
    }
  }
  if (failure) {
    co_await release_after_failure(store, session_key, stamp, ns, agent, session_id,
                                   std::move(lock_holder));
    std::rethrow_exception(failure);
  }

  KOVRA_INFO(kLog, "Queued scheduled message for session dispatch",
             telemetry::field("namespace", ns), telemetry::field("agent", agent),
             telemetry::field("session_id", session_id),
             telemetry::field("message_id", message_id));
}

boost::asio::awaitable<bool> release_own_session_lock(control::kv::KeyValueStorePtr store,
                                                      control::keys::ResourceKey session_key,
                                                      util::Micros lock_stamp, std::string holder) {
  for (int round = 0; round < kLockRounds; ++round) {
    std::optional<std::string> current = co_await store->get(session_key);
    if (!current) co_return true;
    auto session = codec::decode<records::Session>(*current);
    if (session.status() != kProcessing || session.last_active() != lock_stamp) co_return true;
    if (!holder.empty() && session.lock_holder() != holder) co_return true;
    session.set_status(std::string(kIdle));
    session.clear_lock_holder();
    if (co_await store->compare_and_swap(session_key, std::move(current),
                                         codec::encode_to_vec(session))) {
      co_return true;
    }
  }
  co_return false;
}

boost::asio::awaitable<void> try_release_session_lock_after_send_failure(
    control::kv::KeyValueStorePtr store, control::keys::ResourceKey session_key,
    util::Micros lock_stamp) {
  if (!co_await release_own_session_lock(std::move(store), std::move(session_key), lock_stamp)) {
    throw Error(std::string(kLockNotReleased));
  }
}

void log_session_release_failure(const std::exception* error, std::string_view ns,
                                 const control::keys::ResourceKey& session_key) {
  if (error == nullptr) return;
  KOVRA_WARN(kLog, kLockNotReleased, telemetry::field("namespace", ns),
             telemetry::field("key", session_key.canonical()), telemetry::field("error", *error));
}

boost::asio::awaitable<void> publish_lifecycle(control::pubsub::MessagePublisher& publisher,
                                               std::string resource_type, std::string ns,
                                               std::string name, std::int32_t action) {
  events::LifecycleEvent event;
  event.set_resource_type(std::move(resource_type));
  event.set_name(std::move(name));
  event.set_ns(std::move(ns));
  event.set_action(action);
  event.set_timestamp(util::now_micros());
  co_await publisher.publish(control::topics::kResourceLifecycleTopic, codec::encode_to_vec(event));
}

boost::asio::awaitable<void> publish_session_lifecycle(control::pubsub::MessagePublisher& publisher,
                                                       std::string ns, std::string session_id,
                                                       std::int32_t action) {
  return publish_lifecycle(publisher, std::string(schema::kSessionResourceType), std::move(ns),
                           std::move(session_id), action);
}

boost::asio::awaitable<std::string> create_session_with_labels(
    control::kv::KeyValueStorePtr store, control::pubsub::MessagePublisherPtr publisher,
    std::string ns, std::string agent, Labels labels) {
  const auto agent_record =
      co_await control::kv::get_msg<records::Agent>(*store, control::keys::agent(ns, agent));
  if (!agent_record) throw Error("agent '{}' not found", agent);
  co_await require_live_namespace(*store, ns);

  const std::string session_id = util::new_uuid_v7();
  records::Session session;
  session.set_id(session_id);
  session.set_agent(agent);
  session.set_ns(ns);
  session.set_status(std::string(kIdle));
  session.set_created_at(util::now_micros());
  session.set_last_active(util::now_micros());
  session.mutable_labels()->insert(labels.begin(), labels.end());
  co_await control::kv::set_msg(*store, control::keys::session(ns, agent, session_id), session);

  KOVRA_INFO(kLog, "Created session for scheduled dispatch", telemetry::field("namespace", ns),
             telemetry::field("agent", agent), telemetry::field("session_id", session_id));

  co_await publish_session_lifecycle(*publisher, ns, session_id, 1);
  co_return session_id;
}

}  // namespace kovra::sessions
