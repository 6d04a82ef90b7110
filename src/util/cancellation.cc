#include "util/cancellation.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kovra::util {
namespace asio = boost::asio;

namespace detail {

// One token's state. A child holds its parent strongly (ancestors live as long as any
// descendant); a parent knows its live children only through an intrusive list of raw pointers
// that each child leaves when it is destroyed, so dropped children cost the parent nothing.
struct CancellationState : std::enable_shared_from_this<CancellationState> {
  explicit CancellationState(std::shared_ptr<CancellationState> parent_state)
      : parent(std::move(parent_state)) {}
  ~CancellationState();

  void cancel_wait(std::uint64_t id);

  const std::shared_ptr<CancellationState> parent;
  std::atomic<bool> cancelled{false};

  std::mutex mutex;
  // Guarded by `mutex`.
  CancellationState* first_child = nullptr;
  WaitQueue<PendingHandler<>> waiters;

  // Guarded by `parent->mutex`.
  CancellationState* prev_sibling = nullptr;
  CancellationState* next_sibling = nullptr;
  bool linked = false;
};

CancellationState::~CancellationState() {
  if (parent) {
    std::lock_guard lock(parent->mutex);
    if (linked) {
      if (prev_sibling != nullptr) {
        prev_sibling->next_sibling = next_sibling;
      } else {
        parent->first_child = next_sibling;
      }
      if (next_sibling != nullptr) next_sibling->prev_sibling = prev_sibling;
    }
  }
  // Only waits started with async_wait and a handler that does not hold the token can still be
  // here; nothing can cancel this token any more, so they end as an I/O object's operations do
  // when it is destroyed.
  for (auto& waiter : waiters.take_all())
    std::move(waiter).complete(asio::error::operation_aborted);
}

void CancellationState::cancel_wait(std::uint64_t id) {
  std::optional<PendingHandler<>> waiter;
  {
    std::lock_guard lock(mutex);
    waiter = waiters.take(id);
  }
  if (waiter) std::move(*waiter).complete(asio::error::operation_aborted);
}

void start_cancellation_wait(const std::shared_ptr<CancellationState>& state,
                             PendingHandler<> handler) {
  std::unique_lock lock(state->mutex);
  if (!state->cancelled.load(std::memory_order_relaxed)) {
    const auto slot = handler.slot();
    const auto id = state->waiters.push(std::move(handler));
    install_cancel_wait(slot, std::weak_ptr(state), id);
    return;
  }
  lock.unlock();
  std::move(handler).complete({});
}

namespace {

// Iterative, so that a deep chain of tokens cannot exhaust the stack.
void cancel_tree(std::shared_ptr<CancellationState> root) {
  std::vector<std::shared_ptr<CancellationState>> pending;
  pending.push_back(std::move(root));
  while (!pending.empty()) {
    const auto state = std::move(pending.back());
    pending.pop_back();
    std::vector<PendingHandler<>> woken;
    {
      std::lock_guard lock(state->mutex);
      if (state->cancelled.load(std::memory_order_relaxed)) continue;
      state->cancelled.store(true, std::memory_order_release);
      for (CancellationState* child = state->first_child; child != nullptr;) {
        CancellationState* next = child->next_sibling;
        child->linked = false;
        child->prev_sibling = child->next_sibling = nullptr;
        // A child whose last handle is gone is already in its destructor, waiting for this
        // mutex; lock() gives nothing for it and it finds itself unlinked.
        if (auto strong = child->weak_from_this().lock()) pending.push_back(std::move(strong));
        child = next;
      }
      state->first_child = nullptr;
      woken = state->waiters.take_all();
    }
    for (auto& waiter : woken) std::move(waiter).complete({});
  }
}

}  // namespace
}  // namespace detail

CancellationToken::CancellationToken()
    : state_(std::make_shared<detail::CancellationState>(nullptr)) {}

void CancellationToken::cancel() const { detail::cancel_tree(state_); }

bool CancellationToken::is_cancelled() const noexcept {
  return state_->cancelled.load(std::memory_order_acquire);
}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<detail::CancellationState>(state_);
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.load(std::memory_order_relaxed)) {
    child->cancelled.store(true, std::memory_order_relaxed);
  } else {
    child->next_sibling = state_->first_child;
    if (state_->first_child != nullptr) state_->first_child->prev_sibling = child.get();
    state_->first_child = child.get();
    child->linked = true;
  }
  return CancellationToken(std::move(child));
}

asio::awaitable<void> CancellationToken::cancelled() const {
  // use_awaitable keeps the initiation, and with it this token's state, alive until the wait
  // ends.
  return async_wait(asio::use_awaitable);
}

}  // namespace kovra::util
