#pragma once

// Shared pieces of the local socket tests: a temporary folder, a broker served from a state the
// test can look into, and a scripted stand-in for a broker.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "control/pubsub/local_socket/broker.h"
#include "control/pubsub/local_socket/frame_io.h"
#include "control/pubsub/local_socket/socket.h"
#include "testing/async.h"
#include "testing/temp_dir.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::control::pubsub::local_socket::test {

using kovra::testing::TempDir;

// The members of one subscription as the broker holds them now.
inline boost::asio::awaitable<std::size_t> member_count(BrokerState& state, std::string topic,
                                                        std::string subscription) {
  std::size_t count = 0;
  {
    std::lock_guard guard(state.mutex);
    const auto entry = state.topics.find(topic);
    if (entry != state.topics.end()) {
      const auto found = entry->second.find(subscription);
      if (found != entry->second.end()) count = found->second.subscribers.size();
    }
  }
  co_return count;
}

// A listener that records what it is given: each message with the thread it came on and whether
// the broker's lock was free then (for a state it was told of), and its ends. `during` runs
// inside each call, after the recording.
class RecordingListener final : public MessageListener {
 public:
  struct Call {
    std::string payload;
    std::thread::id thread;
    bool lock_free;
  };

  explicit RecordingListener(BrokerState* state = nullptr) : state_(state) {}

  void on_message(std::string_view payload) noexcept override {
    bool lock_free = true;
    if (state_ != nullptr) {
      lock_free = state_->mutex.try_lock();
      if (lock_free) state_->mutex.unlock();
    }
    std::function<void()> during;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(Call{std::string(payload), std::this_thread::get_id(), lock_free});
      during = during_;
    }
    if (during) during();
  }

  void on_end() noexcept override { ++ends_; }

  void set_during(std::function<void()> during) {
    std::lock_guard lock(mutex_);
    during_ = std::move(during);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const Call& call : calls()) out.push_back(call.payload);
    return out;
  }
  int ends() const { return ends_.load(); }

 private:
  BrokerState* const state_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;       // guarded by mutex_
  std::function<void()> during_;  // guarded by mutex_
  std::atomic<int> ends_{0};
};

// Waits (bounded) until a condition holds: the one helper of every test.
using kovra::testing::eventually;

// Sends `frames` on a new connection to `path` (as one write), ends the sending side, and reads
// what comes back until the broker ends the connection or `answers` frames have come.
inline boost::asio::awaitable<std::vector<ServerFrame>> exchange(std::filesystem::path path,
                                                                 std::string frames,
                                                                 std::size_t answers) {
  Socket socket = co_await connect_stream(co_await boost::asio::this_coro::executor, path);
  co_await write_framed(socket, frames);
  socket.shutdown(Socket::shutdown_send);
  std::vector<ServerFrame> read;
  while (read.size() < answers) {
    auto frame = co_await read_frame<ServerFrame>(socket);
    if (!frame) break;
    read.push_back(std::move(*frame));
  }
  co_return read;
}

}  // namespace kovra::control::pubsub::local_socket::test
