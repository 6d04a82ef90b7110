#pragma once

// The connections of one port that wait for their peer with nothing open (no HTTP/2 stream, no
// HTTP/1.1 request in progress), or whose first bytes or request head are still arriving with no
// call begun, so that at the connection bound one of them can be closed to make room for a new
// caller: one whose head is arriving first (the longest arriving), else the longest idle. A
// peer that sends part of a head and waits cannot hold a slot against callers until the head
// time-out.
//
// Each connection also counts as unauthenticated until one of its calls passes the credential
// check, so that the listener can keep a reserve of places for connections that have
// authenticated (Limits::reserved_authenticated_connections).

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
    Entry(boost::asio::any_io_executor executor, std::function<void()> close,
          std::shared_ptr<std::atomic<std::size_t>> unauthenticated)
        : executor_(std::move(executor)),
          close_(std::move(close)),
          unauthenticated_(std::move(unauthenticated)) {
      unauthenticated_->fetch_add(1, std::memory_order_relaxed);
    }
    ~Entry() {
      if (!authenticated_.load(std::memory_order_relaxed))
        unauthenticated_->fetch_sub(1, std::memory_order_relaxed);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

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
    // One of the connection's calls passed the credential check; from any thread, any number of
    // times.
    void authenticate() noexcept {
      if (!authenticated_.exchange(true, std::memory_order_relaxed))
        unauthenticated_->fetch_sub(1, std::memory_order_relaxed);
    }
    bool authenticated() const noexcept { return authenticated_.load(std::memory_order_relaxed); }

   private:
    friend class IdleConnections;

    std::atomic<std::int64_t> idle_since_{0};  // steady clock ticks; 0 while busy
    std::atomic<bool> heading_{false};         // idle_since_ is when its head began
    std::atomic<bool> authenticated_{false};
    const boost::asio::any_io_executor executor_;
    const std::function<void()> close_;
    const std::shared_ptr<std::atomic<std::size_t>> unauthenticated_;  // the registry's count
  };

  // Which connections close_longest_idle may choose.
  enum class Among {
    any,                    // by the order below alone
    unauthenticated_first,  // an unauthenticated one before any that has authenticated
    unauthenticated_only,
  };

  // Registers a connection served on `executor`, busy at first. `close` is posted there when the
  // listener wants the connection's slot: it must check that the connection is still idle and
  // only then close it. The connection stays registered while the returned entry lives.
  std::shared_ptr<Entry> add(boost::asio::any_io_executor executor, std::function<void()> close);

  // Asks the connection whose head has been arriving longest, else the one idle longest, to
  // close (its `close` is posted to its loop), among those `among` names. False when none of
  // them is idle or heading.
  bool close_longest_idle(Among among = Among::any);

  // The registered connections none of whose calls has passed the credential check yet.
  std::size_t unauthenticated() const noexcept {
    return unauthenticated_->load(std::memory_order_relaxed);
  }

 private:
  std::mutex mutex_;  // never held across a suspension
  std::vector<std::weak_ptr<Entry>> entries_;
  std::size_t prune_at_ = 64;
  const std::shared_ptr<std::atomic<std::size_t>> unauthenticated_ =
      std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace kovra::gateway::http
