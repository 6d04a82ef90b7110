/*
 * Chooses which waiting connection gives up its place, from a list of weak references to entries
 * that the connections' side owns. Marks are written through relaxed atomics without the
 * registry's mutex, which guards just the list and its prune threshold, so marking never waits for
 * a scan. A scan therefore works on a snapshot: the chosen entry may turn busy before its posted
 * close runs.
 */
#include "gateway/http/idle_connections.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include <boost/asio/post.hpp>

namespace kovra::gateway::http {

namespace {

std::int64_t now_ticks() noexcept {
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  // Zero in idle_since_ means busy, so a clock reading of 0 or less becomes 1.
  return std::max<std::int64_t>(now, 1);
}

}  // namespace

void IdleConnections::Entry::idle() noexcept {
  heading_.store(false, std::memory_order_relaxed);
  idle_since_.store(now_ticks(), std::memory_order_relaxed);
}

void IdleConnections::Entry::heading() noexcept {
  // Both idle() and busy() clear the flag, so the next head after either gets a fresh start time.
  if (heading_.load(std::memory_order_relaxed)) return;
  idle_since_.store(now_ticks(), std::memory_order_relaxed);
  heading_.store(true, std::memory_order_relaxed);
}

std::shared_ptr<IdleConnections::Entry> IdleConnections::add(boost::asio::any_io_executor executor,
                                                             std::function<void()> close) {
  auto entry = std::make_shared<Entry>(std::move(executor), std::move(close), unauthenticated_);
  const std::lock_guard lock(mutex_);
  if (entries_.size() >= prune_at_) {
    std::erase_if(entries_, [](const std::weak_ptr<Entry>& weak) { return weak.expired(); });
    // Doubling spreads the cost of sweeps over many adds: 100 survivors put the next sweep at 200
    // entries, 10 put it at 64.
    prune_at_ = std::max<std::size_t>(64, 2 * entries_.size());
  }
  entries_.push_back(entry);
  return entry;
}

bool IdleConnections::close_longest_idle(Among among) {
  std::shared_ptr<Entry> chosen;
  std::int64_t chosen_since = 0;
  bool chosen_heading = false;
  bool chosen_authenticated = false;
  {
    const std::lock_guard lock(mutex_);
    for (const std::weak_ptr<Entry>& weak : entries_) {
      const std::shared_ptr<Entry> entry = weak.lock();
      if (!entry) continue;
      const std::int64_t since = entry->idle_since_.load(std::memory_order_relaxed);
      if (since == 0) continue;
      const bool heading = entry->heading_.load(std::memory_order_relaxed);
      const bool authenticated =
          among != Among::any && entry->authenticated_.load(std::memory_order_relaxed);
      if (authenticated && among == Among::unauthenticated_only) continue;
      // A head that is arriving goes before any idle connection: an idle one has had its calls.
      const auto rank = [](bool authenticated, bool heading, std::int64_t since) {
        // The smallest tuple wins and false sorts before true: heading since 500 (false, false,
        // 500) beats idle since 100 (false, true, 100).
        return std::tuple(authenticated, !heading, since);
      };
      if (!chosen || rank(authenticated, heading, since) <
                         rank(chosen_authenticated, chosen_heading, chosen_since)) {
        chosen = entry;
        chosen_since = since;
        chosen_heading = heading;
        chosen_authenticated = authenticated;
      }
    }
  }
  if (!chosen) return false;
  boost::asio::post(chosen->executor_, chosen->close_);
  return true;
}

}  // namespace kovra::gateway::http
