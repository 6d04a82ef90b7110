#pragma once

// Connections of the outgoing client and the pool of idle keep-alive ones (internal to the http
// module).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace kovra::net::detail {

// Whether the io_context that a connection's socket belongs to is still running its services.
// Shared by the context's registry and the connections made on it.
struct ContextLife {
  std::atomic<bool> alive{true};
};

// One open connection, plain or TLS, with the bytes read past the last message.
struct Connection {
  using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

  std::optional<boost::beast::tcp_stream> plain;
  std::optional<TlsStream> tls;
  boost::beast::flat_buffer buffer;
  std::shared_ptr<ContextLife> life;

  boost::beast::tcp_stream& tcp() { return tls ? boost::beast::get_lowest_layer(*tls) : *plain; }
};

// Idle keep-alive connections by origin ("scheme://host:port"). Thread-safe. A connection is
// reused only on the io_context it was made on, only within the idle time-out and only when
// its socket has nothing to read (a peer that closed or sent unasked bytes makes it unusable).
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  ConnectionPool(std::size_t max_idle_per_origin, std::chrono::milliseconds idle_timeout)
      : max_idle_per_origin_(max_idle_per_origin), idle_timeout_(idle_timeout) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The life of the io_context behind `executor`, for the connections made on it. The pool's
  // idle connections of that context are closed when the context shuts down.
  std::shared_ptr<ContextLife> attach(const boost::asio::any_io_executor& executor);

  // An idle connection to `origin` on the context of `life`, or null.
  std::unique_ptr<Connection> take(const std::string& origin, const ContextLife& life);

  // Keeps `connection` (at the end of a complete response, nothing buffered; its life from
  // attach()) for reuse; closes it instead when the pool is full or the context is shutting
  // down.
  void put(const std::string& origin, std::unique_ptr<Connection> connection);

  std::size_t idle_count() const;
  void clear();

  // Closes the idle connections of one context (its registry calls this when it shuts down).
  void drop_context(const ContextLife& life);

 private:
  struct Idle {
    std::chrono::steady_clock::time_point since;
    std::unique_ptr<Connection> connection;
  };

  // Moves the entries past the idle time-out into `closing`. Needs mutex_.
  void sweep_locked(std::chrono::steady_clock::time_point now,
                    std::vector<std::unique_ptr<Connection>>& closing);

  const std::size_t max_idle_per_origin_;
  const std::chrono::milliseconds idle_timeout_;

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Idle>> idle_;        // guarded by mutex_; oldest first
  std::vector<std::shared_ptr<ContextLife>> attached_;  // guarded by mutex_
};

}  // namespace kovra::net::detail
