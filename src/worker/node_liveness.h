#pragma once

// This node's part in freeing the session locks of nodes that no longer run
// (sessions/lock_holders.h, sessions/session_lock.h): it says that it runs, renews that while it
// does, ends the turns of the locks held by nodes that are gone, and at its own orderly stop ends
// those of the locks it still holds itself, so that no lock outlives the node that held it.
//
//   NodeLiveness liveness(handler);
//   co_await liveness.announce();                  // before anything takes a lock
//   Task renewals = spawn(liveness.run(token));    // renews, frees the locks of gone nodes
//   ...                                            // stop: servers, consumers, then
//   token.cancel(); co_await renewals.join();
//   co_await liveness.leave();                     // before the store closes

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sessions/lock_holders.h"
#include "util/cancellation.h"
#include "util/time.h"
#include "worker/event_handler.h"

namespace kovra::worker {

class NodeLiveness {
 public:
  // The node is `handler`'s (its control plane's node id, which must not be empty).
  // `interval` is how often the record is renewed (the node's start-up reads
  // sessions::node_liveness_interval()); a record counts as gone
  // sessions::kLivenessIntervalsToExpiry intervals after its last renewal.
  NodeLiveness(std::shared_ptr<const WorkerEventHandler> handler, std::chrono::seconds interval,
               util::Clock clock = util::now_micros);

  // Writes this node's liveness record. Throws the store's error: a node that cannot say that
  // it runs must not take locks that others would free.
  boost::asio::awaitable<void> announce();

  // Until `stop` is cancelled: ends the turns of this node whose end the store refused
  // (WorkerEventHandler::end_postponed_turns), frees the locks of the nodes that are gone, then
  // waits an interval and renews the record, and so on. A failed round is logged as a warning and
  // the next one comes an interval later. Throws only an abort.
  boost::asio::awaitable<void> run(util::CancellationToken stop);

  // One round of freeing: for every node whose record has expired, ends the turns of the locks
  // it still holds (WorkerEventHandler::fail_held_turn, "The node stopped before this message
  // was handled."), then removes its record. Throws the store's error.
  boost::asio::awaitable<void> free_locks_of_gone_nodes();

  // For the orderly stop, once no turn runs here any more: tries the postponed turn ends once
  // more, then ends the turns of the locks this node still holds, a message it sent and no worker
  // took, or a turn that was cut off, as above, then removes its record. Failures are logged as
  // warnings; those locks are freed as a gone node's then.
  boost::asio::awaitable<void> leave();

 private:
  // Fails the turns of the locks recorded for `holder`.
  boost::asio::awaitable<void> fail_held_turns(std::string holder);
  // The postponed turn ends, then free_locks_of_gone_nodes: a round of run.
  boost::asio::awaitable<void> end_turns_of_gone_nodes();
  // The postponed turn ends, then those of this node's locks, then its record: leave's work.
  boost::asio::awaitable<void> end_own_turns();

  const std::shared_ptr<const WorkerEventHandler> handler_;
  const std::chrono::seconds interval_;
  const util::Clock clock_;
  const util::Micros started_at_;
};

}  // namespace kovra::worker
