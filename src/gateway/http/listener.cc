#include "gateway/http/listener.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/http/buffer_budget.h"
#include "gateway/http/http1_connection.h"
#include "gateway/http/http2_connection.h"
#include "gateway/http/idle_connections.h"
#include "telemetry/log.h"
#include "util/async.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/sleep.h"
#include "util/task.h"

namespace kovra::gateway::http {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using boost::system::error_code;
using telemetry::field;

constinit telemetry::LogTarget kLog{"kovra::gateway::http"};

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// After a failed accept (out of descriptors, say), so that the loop does not spin on it.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

// The permits a connection holds until it closes: its share of Limits::max_connections and of
// the descriptors the port shares with the node's other ports.
struct ConnectionSlots {
  std::optional<util::AsyncSemaphore::Permit> port;
  std::optional<util::AsyncSemaphore::Permit> shared;
  std::shared_ptr<void> peer;  // its place among its peer address's connections
};

// The open connections of each peer address, against Limits::max_connections_per_peer. Places
// are given back from any loop, as connections close.
class PeerConnections {
 public:
  explicit PeerConnections(std::size_t max) : max_(max) {}

  // A place for one more connection of `peer`, held until the result is destroyed; null when the
  // peer has all its places.
  std::shared_ptr<void> take(const asio::ip::address& peer) {
    const std::lock_guard lock(state_->mutex);
    std::size_t& open = state_->open[peer];
    if (open >= max_) return nullptr;
    ++open;
    return std::make_shared<Place>(state_, peer);
  }

 private:
  struct State {
    std::mutex mutex;
    std::map<asio::ip::address, std::size_t> open;  // no entry: none open
  };
  struct Place {
    Place(std::shared_ptr<State> state, asio::ip::address peer)
        : state(std::move(state)), peer(std::move(peer)) {}
    ~Place() {
      const std::lock_guard lock(state->mutex);
      const auto entry = state->open.find(peer);
      if (entry != state->open.end() && --entry->second == 0) state->open.erase(entry);
    }
    const std::shared_ptr<State> state;
    const asio::ip::address peer;
  };

  const std::size_t max_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Reads until the first bytes tell the protocol apart, then serves the connection with it.
// Until the protocol is told no call has begun: at the connection bound the listener may close
// the connection, through `entry`, which cancels `evicted`.
asio::awaitable<void> serve_connection(tcp::socket socket, CallHandler handler,
                                       util::CancellationToken shutdown, Limits limits,
                                       std::shared_ptr<BufferBudget> port_budget,
                                       std::shared_ptr<IdleConnections> idle,
                                       std::shared_ptr<IdleConnections::Entry> entry,
                                       util::CancellationToken evicted, ConnectionSlots slots) {
  (void)slots;
  try {
    std::string received;
    std::array<char, 2048> buffer;
    const auto use_tuple = asio::as_tuple(asio::use_awaitable);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The protocol must be told within the head time-out; the connection's own time-outs count
    // from then on.
    asio::steady_timer deadline(executor, limits.head_timeout);
    for (;;) {
      auto read = socket.async_read_some(asio::buffer(buffer), use_tuple);
      auto stop = shutdown.cancelled();
      auto evict = evicted.cancelled();
      auto expire = deadline.async_wait(use_tuple);
      auto outcome =
          co_await (std::move(read) || std::move(stop) || std::move(evict) || std::move(expire));
      if (outcome.index() == 1) co_return;  // shut down before the peer said anything
      if (outcome.index() == 2) {
        KOVRA_DEBUG(kLog, "Connection still telling its protocol at the connection bound");
        co_return;
      }
      if (outcome.index() == 3) {
        KOVRA_DEBUG(kLog, "Connection said too little in time");
        co_return;
      }
      const auto [error, length] = std::get<0>(outcome);
      if (error) co_return;  // gone before it said anything
      received.append(buffer.data(), length);
      const std::size_t compared = std::min(received.size(), kClientPreface.size());
      // The protocol's connection registers itself.
      if (compared == kClientPreface.size() ||
          std::string_view(received).substr(0, compared) != kClientPreface.substr(0, compared)) {
        entry.reset();
      }
      if (std::string_view(received).substr(0, compared) != kClientPreface.substr(0, compared)) {
        co_await serve_http1(std::move(socket), std::move(received), std::move(handler),
                             std::move(shutdown), limits, std::move(port_budget), std::move(idle));
        co_return;
      }
      if (received.size() >= kClientPreface.size()) {
        co_await serve_http2(std::move(socket), std::move(received), std::move(handler),
                             std::move(shutdown), limits, std::move(port_budget), std::move(idle));
        co_return;
      }
    }
  } catch (const std::exception& e) {
    KOVRA_DEBUG(kLog, "Connection failed", field("error", e));
  }
}

// Failed accepts come in bursts (out of descriptors, say), retried every kAcceptRetryPause:
// the first of a burst is logged at once, and the count when it ends, so a burst is two lines
// however long it lasts.
class AcceptFailures {
 public:
  void failed(std::string error) {
    if (count_++ == 0) KOVRA_WARN(kLog, "Failed to accept a connection", field("error", error));
    last_error_ = std::move(error);
  }
  bool in_burst() const noexcept { return count_ > 0; }
  // A connection was accepted again, or the listener stops.
  void ended() {
    if (count_ > 1) {
      KOVRA_WARN(kLog, "Accepting connections failed repeatedly", field("failures", count_),
                 field("error", last_error_));
    }
    count_ = 0;
  }

 private:
  std::size_t count_ = 0;
  std::string last_error_;
};

// How often a caller waiting at the bound looks again for a connection to close: one may go idle
// only after the caller came (its last answer still being written, say), or refuse the close
// because a call of its own began meanwhile.
constexpr auto kMakeRoomRetry = std::chrono::milliseconds(100);

// A permit of `slots`, waiting for one while none is free; nullopt when `shutdown` comes first.
// While none is free, a caller makes room: the connection of this port idle longest is closed,
// and while no slot frees, it looks again every kMakeRoomRetry. The caller is the connection
// just accepted, or, with `waiting` given, one that the listening socket has ready: without a
// caller no connection is closed. With `unauthenticated_bound`, one that has authenticated is
// closed only while unauthenticated connections are below it, and after any other. `made_room`
// is set when a connection was closed.
asio::awaitable<std::optional<util::AsyncSemaphore::Permit>> acquire_slot(
    util::AsyncSemaphore& slots, const util::CancellationToken& shutdown, std::string_view bound,
    IdleConnections& idle, std::optional<std::size_t> unauthenticated_bound, bool& made_room,
    tcp::acceptor* waiting) {
  if (std::optional<util::AsyncSemaphore::Permit> slot = slots.try_acquire()) co_return slot;
  KOVRA_DEBUG(kLog, "At the connection bound; accepting again once one closes",
              field("bound", bound));
  if (waiting != nullptr) {
    auto caller =
        waiting->async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    auto outcome = co_await (slots.acquire() || shutdown.cancelled() || std::move(caller));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    if (outcome.index() == 1) co_return std::nullopt;
  }
  while (true) {
    // The caller is unauthenticated: with all the places they may hold taken, only one of theirs
    // makes room.
    IdleConnections::Among among = IdleConnections::Among::any;
    if (unauthenticated_bound) {
      among = idle.unauthenticated() >= *unauthenticated_bound
                  ? IdleConnections::Among::unauthenticated_only
                  : IdleConnections::Among::unauthenticated_first;
    }
    if (idle.close_longest_idle(among)) {
      made_room = true;
      KOVRA_DEBUG(kLog, "Closing the longest-idle connection to make room", field("bound", bound));
    }
    auto outcome =
        co_await (slots.acquire() || shutdown.cancelled() || util::sleep_for(kMakeRoomRetry));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    if (outcome.index() == 1) co_return std::nullopt;
  }
}

// Aborts the connection tasks when serve() is unwound before it has joined them, and gives them
// up: a destructor cannot wait for them. Each connection holds what it uses (its socket, its
// share of the limits and of the handler) and ends on its own loop as it unwinds.
class AbortOnUnwind {
 public:
  explicit AbortOnUnwind(const std::vector<util::Task>& tasks) : tasks_(tasks) {}
  ~AbortOnUnwind() {
    if (!armed_) return;
    for (const util::Task& task : tasks_) {
      task.abort();
      task.detach();
    }
  }
  AbortOnUnwind(const AbortOnUnwind&) = delete;
  AbortOnUnwind& operator=(const AbortOnUnwind&) = delete;

  void disarm() noexcept { armed_ = false; }

 private:
  const std::vector<util::Task>& tasks_;
  bool armed_ = true;
};

}  // namespace

Listener::Listener(tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}

Listener Listener::bind(const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) acceptor.non_blocking(true, error);  // for the direct accept after a failure
  if (error) throw Error(error.message());
  return Listener(std::move(acceptor));
}

tcp::endpoint Listener::local_endpoint() const {
  error_code error;
  tcp::endpoint endpoint = acceptor_.local_endpoint(error);
  if (error) throw Error(error.message());
  return endpoint;
}

asio::awaitable<void> Listener::serve(CallHandler handler, util::CancellationToken shutdown,
                                      Limits limits,
                                      std::shared_ptr<util::AsyncSemaphore> shared_slots) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  util::LoopRotation loops(acceptor_.get_executor());
  // Not a child of `shutdown`: the connections hear of the shutdown only once the listening
  // socket is closed, so that no connection is accepted after they were told.
  const util::CancellationToken connections;
  const auto use_tuple = asio::as_tuple(asio::use_awaitable);
  std::vector<util::Task> tasks;
  std::size_t prune_at = 64;
  AbortOnUnwind abort_on_unwind(tasks);
  // At the bound, accepting waits until a connection closes; new ones wait in the backlog.
  std::optional<util::AsyncSemaphore> slots;
  if (limits.max_connections > 0) slots.emplace(limits.max_connections);
  std::shared_ptr<BufferBudget> port_budget;
  if (limits.max_port_buffer > 0)
    port_budget = std::make_shared<BufferBudget>(limits.max_port_buffer);
  AcceptFailures failures;
  const auto idle = std::make_shared<IdleConnections>();
  std::optional<PeerConnections> peers;
  if (limits.max_connections_per_peer > 0) peers.emplace(limits.max_connections_per_peer);
  // Unauthenticated connections at most: what the reserve for authenticated ones leaves.
  std::optional<std::size_t> unauthenticated_bound;
  if (limits.reserved_authenticated_connections > 0 && limits.max_connections > 0) {
    unauthenticated_bound =
        limits.max_connections -
        std::min(limits.reserved_authenticated_connections, limits.max_connections);
  }

  while (!shutdown.is_cancelled()) {
    // The socket is opened on the loop that will serve it, so its I/O completes there.
    const asio::any_io_executor loop = loops.next();
    ConnectionSlots slot;
    bool made_room = false;  // the new connection takes the place of one closed for it
    if (slots) {
      slot.port = co_await acquire_slot(*slots, shutdown, "port", *idle, unauthenticated_bound,
                                        made_room, &acceptor_);
      if (!slot.port) break;
    }

    error_code error;
    tcp::socket socket(loop);
    if (failures.in_burst()) {
      // The failed accept used up the readiness of the connection still waiting (the reactor
      // reports edges): look for it directly before waiting for the next one.
      socket = acceptor_.accept(loop, error);
    }
    if (!failures.in_burst() || error == asio::error::would_block ||
        error == asio::error::try_again) {
      auto accept = acceptor_.async_accept(loop, use_tuple);
      auto stop = shutdown.cancelled();
      auto outcome = co_await (std::move(accept) || std::move(stop));
      if (outcome.index() == 1) break;
      std::tie(error, socket) = std::move(std::get<0>(outcome));
    }
    if (error) {
      failures.failed(error.message());
      asio::steady_timer pause(executor, kAcceptRetryPause);
      auto wait = pause.async_wait(use_tuple);
      auto stop_waiting = shutdown.cancelled();
      co_await (std::move(wait) || std::move(stop_waiting));
      continue;
    }
    failures.ended();
    if (peers) {
      error_code unknown;
      const tcp::endpoint remote = socket.remote_endpoint(unknown);
      if (!unknown) slot.peer = peers->take(remote.address());
      if (unknown || !slot.peer) {
        KOVRA_DEBUG(kLog, "Closing a connection past the bound of its peer address",
                    field("bound", limits.max_connections_per_peer));
        continue;  // the socket closes, and the port's place is given back
      }
    }
    // The shared slot is taken once a connection is here, not before the accept: a port that
    // waited for a slot and then for a connection would keep the slot from the other ports.
    // So each port may hold one accepted socket beyond the shared count while it waits.
    if (shared_slots) {
      slot.shared = co_await acquire_slot(*shared_slots, shutdown, "shared", *idle,
                                          unauthenticated_bound, made_room, nullptr);
      if (!slot.shared) break;
    }
    // Every connection is unauthenticated at first: past their bound, the new one comes only in
    // place of one of them that can be closed.
    if (unauthenticated_bound && !made_room && idle->unauthenticated() >= *unauthenticated_bound &&
        !idle->close_longest_idle(IdleConnections::Among::unauthenticated_only)) {
      KOVRA_DEBUG(kLog, "Closing a connection past the places left to unauthenticated ones",
                  field("reserved", limits.reserved_authenticated_connections));
      continue;
    }
    // Counted from here, so that the next accept sees it.
    const util::CancellationToken evicted;
    std::shared_ptr<IdleConnections::Entry> entry =
        idle->add(loop, [evicted] { evicted.cancel(); });
    entry->heading();
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (tasks.size() >= prune_at) {
      std::erase_if(tasks, [](const util::Task& task) { return task.done(); });
      prune_at = std::max<std::size_t>(64, 2 * tasks.size());
    }
    tasks.push_back(
        util::spawn(loop,
                    serve_connection(std::move(socket), handler, connections, limits, port_budget,
                                     idle, std::move(entry), evicted, std::move(slot)),
                    "connection"));
  }
  failures.ended();

  error_code ignored;
  acceptor_.close(ignored);
  connections.cancel();
  for (const util::Task& task : tasks) co_await task.join();
  abort_on_unwind.disarm();
}

}  // namespace kovra::gateway::http
