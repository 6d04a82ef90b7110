#include "net/connection.h"

#include <poll.h>

#include <algorithm>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace kovra::net::detail {

namespace asio = boost::asio;

namespace {

// One per io_context: marks the context dead and empties the pools' idle connections of that
// context when it shuts down, so that no socket outlives the context it was made on.
class PoolRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit PoolRegistry(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  const std::shared_ptr<ContextLife>& life() const noexcept { return life_; }

  void add(std::weak_ptr<ConnectionPool> pool) {
    std::lock_guard lock(mutex_);
    std::erase_if(pools_, [](const std::weak_ptr<ConnectionPool>& p) { return p.expired(); });
    pools_.push_back(std::move(pool));
  }

 private:
  void shutdown() override {
    // Cleared first, so that a pool that sees the context alive under its own lock is already
    // in the list copied below.
    life_->alive.store(false);
    std::vector<std::weak_ptr<ConnectionPool>> pools;
    {
      std::lock_guard lock(mutex_);
      pools.swap(pools_);
    }
    for (const auto& weak : pools) {
      if (const auto pool = weak.lock()) pool->drop_context(*life_);
    }
  }

  const std::shared_ptr<ContextLife> life_ = std::make_shared<ContextLife>();
  std::mutex mutex_;
  std::vector<std::weak_ptr<ConnectionPool>> pools_;
};

// Whether the socket is quiet: nothing to read, no hang-up, no error. An idle HTTP/1.1
// connection that has become readable was closed by the server or carries bytes nobody asked
// for; either way it cannot carry the next request.
bool quiet(Connection& connection) {
  auto& socket = connection.tcp().socket();
  if (!socket.is_open()) return false;
  pollfd entry{};
  entry.fd = socket.native_handle();
  entry.events = POLLIN;
  return ::poll(&entry, 1, 0) == 0;
}

}  // namespace

std::shared_ptr<ContextLife> ConnectionPool::attach(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  PoolRegistry& registry = asio::use_service<PoolRegistry>(context);
  std::shared_ptr<ContextLife> life = registry.life();
  std::lock_guard lock(mutex_);
  if (std::find(attached_.begin(), attached_.end(), life) == attached_.end()) {
    // Lock order: pool, then registry; the registry never takes a pool's lock under its own.
    registry.add(weak_from_this());
    std::erase_if(attached_, [](const auto& l) { return !l->alive.load(); });
    attached_.push_back(life);
  }
  return life;
}

std::unique_ptr<Connection> ConnectionPool::take(const std::string& origin,
                                                 const ContextLife& life) {
  std::vector<std::unique_ptr<Connection>> closing;
  const auto now = std::chrono::steady_clock::now();
  while (true) {
    std::unique_ptr<Connection> candidate;
    {
      std::lock_guard lock(mutex_);
      sweep_locked(now, closing);
      const auto found = idle_.find(origin);
      if (found == idle_.end()) break;
      auto& queue = found->second;
      // The most recently used connection first: the least likely to have been closed.
      for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
        if (it->connection->life.get() == &life) {
          candidate = std::move(it->connection);
          queue.erase(std::next(it).base());
          break;
        }
      }
      if (queue.empty()) idle_.erase(found);
    }
    if (!candidate) break;
    if (quiet(*candidate)) return candidate;
    closing.push_back(std::move(candidate));
  }
  return nullptr;
}

void ConnectionPool::put(const std::string& origin, std::unique_ptr<Connection> connection) {
  std::vector<std::unique_ptr<Connection>> closing;
  closing.push_back(std::move(connection));
  if (max_idle_per_origin_ == 0) return;
  const ContextLife& life = *closing.back()->life;

  std::lock_guard lock(mutex_);
  // Checked under the lock: a context that shuts down after this point finds the connection
  // here and closes it (see PoolRegistry::shutdown).
  if (!life.alive.load()) return;
  const auto now = std::chrono::steady_clock::now();
  sweep_locked(now, closing);
  auto& queue = idle_[origin];
  queue.push_back(Idle{now, std::move(closing.front())});
  while (queue.size() > max_idle_per_origin_) {
    closing.push_back(std::move(queue.front().connection));
    queue.pop_front();
  }
  // `closing` is destroyed after the lock is released (declared before it).
}

std::size_t ConnectionPool::idle_count() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [origin, queue] : idle_) count += queue.size();
  return count;
}

void ConnectionPool::clear() {
  std::map<std::string, std::deque<Idle>> closing;
  std::lock_guard lock(mutex_);
  closing.swap(idle_);
}

void ConnectionPool::drop_context(const ContextLife& life) {
  std::vector<std::unique_ptr<Connection>> closing;
  std::lock_guard lock(mutex_);
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& queue = it->second;
    for (auto& entry : queue) {
      if (entry.connection->life.get() == &life) closing.push_back(std::move(entry.connection));
    }
    std::erase_if(queue, [](const Idle& entry) { return entry.connection == nullptr; });
    it = queue.empty() ? idle_.erase(it) : std::next(it);
  }
  std::erase_if(attached_, [&life](const auto& l) { return l.get() == &life; });
}

void ConnectionPool::sweep_locked(std::chrono::steady_clock::time_point now,
                                  std::vector<std::unique_ptr<Connection>>& closing) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& queue = it->second;
    while (!queue.empty() && now - queue.front().since >= idle_timeout_) {
      closing.push_back(std::move(queue.front().connection));
      queue.pop_front();
    }
    it = queue.empty() ? idle_.erase(it) : std::next(it);
  }
}

}  // namespace kovra::net::detail
