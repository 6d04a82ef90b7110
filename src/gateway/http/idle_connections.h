#pragma once

// The connections of one port that wait for their peer with nothing open (no HTTP/2 stream, no
// HTTP/1.1 request in progress), or whose first bytes or request head are still arriving with no
// call begun, so that at the connection bound one of them can be closed to make room for a new
// caller: one whose head is arriving first (the longest arriving), else the longest idle. A
// peer that sends part of a head and waits cannot hold a slot against callers until the head
// time-out.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace kovra::gateway::http {

class IdleConnections {
 public:
  // One connection's mark. idle() and busy() are called on the connection's loop; the listener
  // reads the mark from its own.
  class Entry {
   public:
    Entry(boost::asio::any_io_executor executor, std::function<void()> close)
        : executor_(std::move(executor)), close_(std::move(close)) {}

    // Waiting for the next request (or stream) with nothing open.
    void idle() noexcept;
    // The protocol's first bytes or a request head still arriving, no call begun: from the first
    // call on, later calls keep the time it began.
    void heading() noexcept;
    void busy() noexcept {
      heading_.store(false, std::memory_order_relaxed);
      idle_since_.store(0, std::memory_order_relaxed);
    }
    // Idle or heading: the listener may close it.
    bool is_idle() const noexcept { return idle_since_.load(std::memory_order_relaxed) != 0; }

   private:
    friend class IdleConnections;

    std::atomic<std::int64_t> idle_since_{0};  // steady clock ticks; 0 while busy
    std::atomic<bool> heading_{false};         // idle_since_ is when its head began
    const boost::asio::any_io_executor executor_;
    const std::function<void()> close_;
  };

  // Registers a connection served on `executor`, busy at first. `close` is posted there when the
  // listener wants the connection's slot: it must check that the connection is still idle and
  // only then close it. The connection stays registered while the returned entry lives.
  std::shared_ptr<Entry> add(boost::asio::any_io_executor executor, std::function<void()> close);

  // Asks the connection whose head has been arriving longest, else the one idle longest, to
  // close (its `close` is posted to its loop). False when no connection is idle or heading.
  bool close_longest_idle();

 private:
  std::mutex mutex_;  // never held across a suspension
  std::vector<std::weak_ptr<Entry>> entries_;
  std::size_t prune_at_ = 64;
};

}  // namespace kovra::gateway::http
