/*
 * Creates sessions by chaining store and publisher operations, each awaited through as_step so
 * that a failure carries the step it happened in. The agent record and the namespace are checked
 * before anything is written, and the record is stored before its creation is published. Refusals
 * leave as_step unwrapped, which lets callers tell them from failed steps.
 */
#include "sessions/session_creation.h"

#include <optional>
#include <utility>

#include "control/keys/resource_key.h"
#include "control/pubsub/lifecycle.h"
#include "schema/vocabulary.h"
#include "sessions/live_namespace.h"
#include "sessions/session_lock.h"
#include "util/uuid.h"

namespace kovra::sessions {

namespace {

using Step = SessionCreationError::Step;

// Awaits `operation`; a kovra::Error it throws becomes the SessionCreationError of `step`.
template <typename T>
boost::asio::awaitable<T> as_step(Step step, boost::asio::awaitable<T> operation) {
  std::optional<Error> failure;
  try {
    // An awaitable runs only once awaited, so the operation's errors surface inside this try.
    co_return co_await std::move(operation);
  } catch (const NamespaceNotFoundError&) {
    throw;  // a refusal, not a failed step
  } catch (const Error& error) {
    failure.emplace(error);
  }
  throw SessionCreationError(step, std::move(*failure));
}

// Keeps its own store pointer in the coroutine frame, so the reference it hands on outlives a
// suspension.
boost::asio::awaitable<void> require_live(control::kv::KeyValueStorePtr store, std::string ns) {
  co_await require_live_namespace(*store, std::move(ns));
}

}  // namespace

records::Session new_session(std::string ns, std::string agent, util::Micros now) {
  records::Session session;
  session.set_id(util::new_uuid_v7());
  session.set_agent(std::move(agent));
  session.set_ns(std::move(ns));
  // Idle and without a holder, so the first SessionLock::take finds it free.
  session.set_status(std::string(kIdle));
  session.set_created_at(now);
  session.set_last_active(now);
  return session;
}

boost::asio::awaitable<records::Session> create_session(
    control::kv::KeyValueStorePtr store, control::pubsub::MessagePublisherPtr publisher,
    std::string ns, std::string agent, Labels labels, util::Micros now) {
  const std::optional<records::Agent> agent_record = co_await as_step(
      Step::read_agent,
      control::kv::get_msg<records::Agent>(*store, control::keys::agent(ns, agent)));
  // Thrown outside as_step, so it stays a refusal.
  if (!agent_record) throw AgentNotFoundError(agent);
  co_await as_step(Step::read_namespace, require_live(store, ns));

  // Copies `ns` and `agent`, which the key and the event below still need.
  records::Session session = new_session(ns, agent, now);
  session.mutable_labels()->insert(labels.begin(), labels.end());
  co_await as_step(
      Step::write,
      control::kv::set_msg(*store, control::keys::session(ns, agent, session.id()), session));
  co_await as_step(Step::announce,
                   control::pubsub::publish_lifecycle(std::move(publisher),
                                                      std::string(schema::kSessionResourceType), ns,
                                                      session.id(), schema::kLifecycleCreated));
  co_return session;
}

}  // namespace kovra::sessions
