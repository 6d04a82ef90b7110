#include "util/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <string>

#include <boost/asio/execution_context.hpp>

#include "util/error.h"

namespace kovra::util {
namespace asio = boost::asio;

namespace {

std::size_t loop_count_for(std::size_t requested) {
  if (requested != 0) return requested;
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

std::size_t blocking_threads(std::size_t requested, std::size_t loops) {
  if (requested != 0) return requested;
  return std::max<std::size_t>(4, loops);
}

// Marks an io_context as one of a runtime's loops; is_single_threaded_loop and runtime_of look
// for it.
class LoopMarker final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LoopMarker(asio::execution_context& owner) : service(owner) {}

  // Set once, before the loop runs.
  Runtime* runtime = nullptr;

 private:
  void shutdown() override {}
};

// The loop that runs this thread, if it is one.
struct CurrentLoop {
  const Runtime* runtime = nullptr;
  std::size_t index = 0;
  const asio::execution_context* context = nullptr;  // the loop's
};
thread_local CurrentLoop current_loop_here;

}  // namespace

// A loop's io_context, with a way to destroy what is still queued on it while the others exist.
class LoopContext : public asio::io_context {
 public:
  // Concurrency hint 1: only the loop's own thread runs the context, so its scheduler can skip
  // the locking that a shared context needs.
  LoopContext() : asio::io_context(1) {}

  // Destroys the handlers still queued or waiting on the context's sockets and timers. Handlers
  // of abandoned coroutines post their frames' destruction to the coroutine's own loop, which may
  // be another one: see Runtime::shutdown.
  void abandon_pending() { shutdown(); }
};

struct Runtime::Loop {
  explicit Loop(Runtime* runtime) : work(asio::make_work_guard(context)) {
    auto marker = std::make_unique<LoopMarker>(context);
    marker->runtime = runtime;
    asio::add_service(context, marker.release());
  }

  LoopContext context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

bool is_single_threaded_loop(const asio::io_context::executor_type& executor) {
  // Asked on every spawn, mostly for the loop that runs the caller: answered without the lookup
  // of the context's services, which takes the context's lock.
  if (&executor.context() == current_loop_here.context) return true;
  return asio::has_service<LoopMarker>(executor.context());
}

Runtime* runtime_of(const asio::io_context::executor_type& executor) {
  if (!asio::has_service<LoopMarker>(executor.context())) return nullptr;
  return asio::use_service<LoopMarker>(executor.context()).runtime;
}

LoopRotation::LoopRotation(const asio::any_io_executor& executor) : fallback_(executor) {
  const asio::any_io_executor base = underlying_executor(executor);
  if (const auto* loop = base.target<asio::io_context::executor_type>()) {
    runtime_ = runtime_of(*loop);
  }
}

asio::any_io_executor LoopRotation::next() {
  if (runtime_ == nullptr) return fallback_;
  return runtime_->loop_executor(next_++ % runtime_->loop_count());
}

Runtime::Runtime(RuntimeOptions options)
    : blocking_pool_(blocking_threads(options.blocking_threads, loop_count_for(options.threads))) {
  const std::size_t count = loop_count_for(options.threads);
  loops_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>(this));
  for (std::size_t i = 0; i < count; ++i) {
    Loop& loop = *loops_[i];
    loop.thread = std::thread([this, &loop, i] {
      current_loop_here = CurrentLoop{this, i, &loop.context};
      loop.context.run();
      current_loop_here = CurrentLoop{};
    });
    const std::string name = "kovra-loop-" + std::to_string(i);
    pthread_setname_np(loop.thread.native_handle(), name.substr(0, 15).c_str());
  }
}

Runtime::~Runtime() { shutdown(); }

asio::io_context::executor_type Runtime::executor() noexcept {
  if (const auto here = current_loop()) return loop_executor(*here);
  const std::size_t next = next_loop_.fetch_add(1, std::memory_order_relaxed);
  return loop_executor(next % loops_.size());
}

asio::io_context::executor_type Runtime::loop_executor(std::size_t index) noexcept {
  return loops_[index]->context.get_executor();
}

asio::io_context& Runtime::io_context() noexcept { return loops_.front()->context; }

std::optional<std::size_t> Runtime::current_loop() const noexcept {
  if (current_loop_here.runtime != this) return std::nullopt;
  return current_loop_here.index;
}

bool Runtime::on_own_thread() noexcept {
  return current_loop().has_value() || blocking_pool_.get_executor().running_in_this_thread();
}

Task Runtime::spawn(asio::awaitable<void> body, std::string label) {
  return util::spawn(executor(), std::move(body), std::move(label));
}

void Runtime::shutdown() {
  if (on_own_thread()) throw Error("Runtime::shutdown called from a thread of the runtime");
  std::lock_guard serial(shutdown_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
  }
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->context.stop();
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  blocking_pool_.stop();
  blocking_pool_.join();
  // Abandoned coroutines are destroyed now, while every loop still exists: destroying a handler
  // on one loop can post the destruction of a coroutine frame to another, whose destruction can
  // post further. A few rounds over all loops empty every chain the node makes (a frame that
  // holds a handler of another loop's coroutine, and so on); each round costs nothing once the
  // queues are empty.
  constexpr int kAbandonRounds = 8;
  {
    const detail::AbandoningTasks abandoning;
    for (int round = 0; round < kAbandonRounds; ++round) {
      for (auto& loop : loops_) loop->context.abandon_pending();
    }
  }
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
  if (current_loop()) throw Error("Runtime::block_on called from a runtime thread");
  {
    std::lock_guard lock(mutex_);
    if (stopped_) throw Error("Runtime::block_on after shutdown");
  }
  auto done = std::make_shared<bool>(false);
  // Its end is learnt through `done`, the body's last step: what is left of the task then
  // touches nothing of this frame.
  spawn(signal_when_done(std::move(body), done), "block_on").detach();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return *done || stopped_; });
  if (!*done) throw Error("The runtime shut down before block_on's coroutine finished");
}

}  // namespace kovra::util
