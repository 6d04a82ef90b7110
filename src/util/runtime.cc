#include "util/runtime.h"

#include <pthread.h>

#include <algorithm>

#include "util/error.h"

namespace kovra::util {
namespace asio = boost::asio;

namespace {

std::size_t runtime_threads(std::size_t requested) {
  if (requested != 0) return requested;
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

std::size_t blocking_threads(std::size_t requested, std::size_t runtime_threads) {
  if (requested != 0) return requested;
  return std::max<std::size_t>(4, runtime_threads);
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : io_context_(static_cast<int>(runtime_threads(options.threads))),
      work_(asio::make_work_guard(io_context_)),
      blocking_pool_(blocking_threads(options.blocking_threads, runtime_threads(options.threads))) {
  const std::size_t count = runtime_threads(options.threads);
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this] { io_context_.run(); });
    pthread_setname_np(threads_.back().native_handle(), "kovra-runtime");
  }
}

Runtime::~Runtime() { shutdown(); }

Task Runtime::spawn(asio::awaitable<void> body, std::string label) {
  return util::spawn(executor(), std::move(body), std::move(label));
}

void Runtime::shutdown() {
  if (io_context_.get_executor().running_in_this_thread() ||
      blocking_pool_.get_executor().running_in_this_thread()) {
    throw Error("Runtime::shutdown called from a thread of the runtime");
  }
  std::lock_guard serial(shutdown_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
  }
  work_.reset();
  io_context_.stop();
  for (auto& thread : threads_) thread.join();
  blocking_pool_.stop();
  blocking_pool_.join();
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

asio::awaitable<void> Runtime::signal_when_done(asio::awaitable<void> body,
                                                std::shared_ptr<bool> done) {
  co_await std::move(body);
  {
    std::lock_guard lock(mutex_);
    *done = true;
  }
  // The Runtime outlives this: shutdown() joins this thread before it returns.
  changed_.notify_all();
}

void Runtime::block_on_void(asio::awaitable<void> body) {
  if (io_context_.get_executor().running_in_this_thread()) {
    throw Error("Runtime::block_on called from a runtime thread");
  }
  {
    std::lock_guard lock(mutex_);
    if (stopped_) throw Error("Runtime::block_on after shutdown");
  }
  auto done = std::make_shared<bool>(false);
  spawn(signal_when_done(std::move(body), done), "block_on");
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return *done || stopped_; });
  if (!*done) throw Error("The runtime shut down before block_on's coroutine finished");
}

}  // namespace kovra::util
