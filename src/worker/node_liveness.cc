/*
 * Keeps this node's liveness record fresh and ends turns whose locks would otherwise stay held. A
 * round of run retries the handler's postponed ends, fails the turns of expired nodes, waits, then
 * renews the record. leave does the same work once for this node's own locks. Both paths share
 * fail_held_turns and remove a node's record only after its turns have ended.
 */
#include "worker/node_liveness.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sessions/session_lock.h"
#include "telemetry/log.h"
#include "util/error.h"
#include "util/outcome.h"

namespace kovra::worker {
namespace {

namespace asio = boost::asio;
using telemetry::field;

constinit telemetry::LogTarget kLog{"kovra::worker::node_liveness"};

// Waits `interval`, or less when `stop` is cancelled first.
asio::awaitable<void> wait_or_stop(std::chrono::seconds interval, util::CancellationToken stop) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, interval);
  // The || finishes with whichever side completes first and cancels the other, so a stop does not
  // have to sit out the interval.
  co_await (stop.cancelled() || timer.async_wait(asio::use_awaitable));
}

}  // namespace

// started_at_ calls the member clock_, as the parameter has been moved from by then; clock_ must
// therefore stay declared before started_at_ in the class.
NodeLiveness::NodeLiveness(std::shared_ptr<const WorkerEventHandler> handler,
                           std::chrono::seconds interval, util::Clock clock)
    : handler_(std::move(handler)),
      interval_(interval),
      clock_(std::move(clock)),
      started_at_(clock_()) {}

asio::awaitable<void> NodeLiveness::announce() {
  const control::ControlPlane& plane = *handler_->control_plane;
  co_await sessions::renew_node_liveness(plane.kv, plane.node_id, started_at_, clock_(), interval_);
}

asio::awaitable<void> NodeLiveness::run(util::CancellationToken stop) {
  const control::ControlPlane& plane = *handler_->control_plane;
  while (!stop.is_cancelled()) {
    // Caught apart from the renewal below, so that trouble with other nodes' locks does not keep
    // this node from renewing its own record.
    if (const std::exception_ptr failure = co_await util::outcome_of(end_turns_of_gone_nodes())) {
      KOVRA_WARN(kLog, "Failed to free the session locks of stopped nodes",
                 field("error", failure));
    }
    // Freeing starts at once but the first renewal follows the wait: at an interval of 10 s it
    // comes about 10 s in, and until then the record written by announce has to hold.
    co_await wait_or_stop(interval_, stop);
    // A cancelled wait returns early too; without this test the record would be renewed once more
    // during the stop.
    if (stop.is_cancelled()) break;
    if (const std::exception_ptr failure = co_await util::outcome_of(sessions::renew_node_liveness(
            plane.kv, plane.node_id, started_at_, clock_(), interval_))) {
      KOVRA_WARN(kLog, "Failed to renew the node's liveness record", field("error", failure));
    }
  }
}

asio::awaitable<void> NodeLiveness::end_turns_of_gone_nodes() {
  co_await handler_->end_postponed_turns();
  co_await free_locks_of_gone_nodes();
}

asio::awaitable<void> NodeLiveness::free_locks_of_gone_nodes() {
  const control::ControlPlane& plane = *handler_->control_plane;
  for (std::string& node : co_await sessions::gone_nodes(plane.kv, plane.node_id, clock_())) {
    // The record goes last because it is what leads gone_nodes to this node. If ending a turn
    // throws, the record stays and a later round tries again.
    co_await fail_held_turns(node);
    co_await sessions::remove_node_liveness(plane.kv, std::move(node));
  }
}

asio::awaitable<void> NodeLiveness::leave() {
  if (const std::exception_ptr failure = co_await util::outcome_of(end_own_turns())) {
    KOVRA_WARN(kLog, "Failed to end the turns of the node's session locks at its stop",
               field("error", failure));
  }
}

asio::awaitable<void> NodeLiveness::end_own_turns() {
  const control::ControlPlane& plane = *handler_->control_plane;
  co_await handler_->end_postponed_turns();
  co_await fail_held_turns(plane.node_id);
  // Reached only when the steps above succeeded; otherwise the record stays to expire, and another
  // node can then find the remaining locks through it.
  co_await sessions::remove_node_liveness(plane.kv, plane.node_id);
}

asio::awaitable<void> NodeLiveness::fail_held_turns(std::string holder) {
  const control::ControlPlane& plane = *handler_->control_plane;
  // A listed lock may since have been released or taken over, so the holder is passed along with
  // each one.
  for (records::HeldSessionLock& lock : co_await sessions::SessionLock(plane.kv).held_by(holder)) {
    co_await handler_->fail_held_turn(std::move(lock), holder, std::string(kNodeStopped));
  }
}

}  // namespace kovra::worker
