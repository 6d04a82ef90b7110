#pragma once

// A KeyValueStore for tests (test executables only): it passes every call on to
// another store, records what was asked, and makes chosen calls fail.
//
//   auto store = std::make_shared<ScriptedStore>(std::make_shared<testing::FakeStore>());
//   store->fail(StoreOp::set, keys::namespace_metadata("a").canonical(), Error("disk full"));
//
// A target is the key's canonical text (for get, set, compare_and_swap, remove) or the list's
// canonical prefix (for the listings); no target matches every call of the operation. A failing
// call does not reach the inner store. Thread-safe.

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/kv/store.h"
#include "util/error.h"

namespace kovra::testing {

enum class StoreOp {
  get,
  set,
  compare_and_swap,
  remove,
  list_keys,
  list_keys_page,
  list_entries_page,
  list_entries
};

class ScriptedStore final : public control::kv::KeyValueStore {
 public:
  struct Call {
    StoreOp op;
    std::string target;
    friend bool operator==(const Call&, const Call&) = default;
  };

  explicit ScriptedStore(control::kv::KeyValueStorePtr inner) : inner_(std::move(inner)) {}

  // Every later `op` on `target` (every target when nothing) throws `error`.
  void fail(StoreOp op, std::optional<std::string> target, std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    failures_.push_back(Failure{op, std::move(target), std::move(error)});
  }
  void fail(StoreOp op, std::optional<std::string> target, const Error& error) {
    fail(op, std::move(target), std::make_exception_ptr(error));
  }
  void clear_failures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
  }

  // The calls so far, failed ones included, in order.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The calls of `op` so far.
  std::vector<std::string> targets(StoreOp op) const {
    std::vector<std::string> out;
    for (const Call& call : calls()) {
      if (call.op == op) out.push_back(call.target);
    }
    return out;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  control::kv::KeyValueStore& inner() noexcept { return *inner_; }

  Awaitable<std::optional<std::string>> get(control::keys::ResourceKey key) override {
    enter(StoreOp::get, key.canonical());
    co_return co_await inner_->get(std::move(key));
  }
  Awaitable<void> set(control::keys::ResourceKey key, std::string value) override {
    enter(StoreOp::set, key.canonical());
    co_await inner_->set(std::move(key), std::move(value));
  }
  Awaitable<bool> compare_and_swap(control::keys::ResourceKey key,
                                   std::optional<std::string> expected,
                                   std::string new_value) override {
    enter(StoreOp::compare_and_swap, key.canonical());
    co_return co_await inner_->compare_and_swap(std::move(key), std::move(expected),
                                                std::move(new_value));
  }
  Awaitable<void> remove(control::keys::ResourceKey key) override {
    enter(StoreOp::remove, key.canonical());
    co_await inner_->remove(std::move(key));
  }
  Awaitable<std::vector<control::keys::ResourceKey>> list_keys(
      control::keys::ResourceList list) override {
    enter(StoreOp::list_keys, list.canonical_prefix());
    co_return co_await inner_->list_keys(std::move(list));
  }
  Awaitable<std::vector<control::keys::ResourceKey>> list_keys_page(
      control::keys::ResourceList list, std::optional<std::string> before,
      std::uint64_t limit) override {
    enter(StoreOp::list_keys_page, list.canonical_prefix());
    co_return co_await inner_->list_keys_page(std::move(list), std::move(before), limit);
  }
  Awaitable<std::vector<control::kv::Entry>> list_entries_page(control::keys::ResourceList list,
                                                               std::optional<std::string> before,
                                                               std::uint64_t limit) override {
    enter(StoreOp::list_entries_page, list.canonical_prefix());
    co_return co_await inner_->list_entries_page(std::move(list), std::move(before), limit);
  }
  Awaitable<std::vector<control::kv::Entry>> list_entries(
      control::keys::ResourceList list) override {
    enter(StoreOp::list_entries, list.canonical_prefix());
    co_return co_await inner_->list_entries(std::move(list));
  }
  Awaitable<void> close() override { co_await inner_->close(); }

 private:
  struct Failure {
    StoreOp op;
    std::optional<std::string> target;
    std::exception_ptr error;
  };

  // Records the call and throws when a failure matches it.
  void enter(StoreOp op, std::string target) {
    std::exception_ptr error;
    {
      std::lock_guard lock(mutex_);
      for (const Failure& failure : failures_) {
        if (failure.op == op && (!failure.target || *failure.target == target)) {
          error = failure.error;
          break;
        }
      }
      calls_.push_back(Call{op, std::move(target)});
    }
    if (error) std::rethrow_exception(error);
  }

  control::kv::KeyValueStorePtr inner_;
  mutable std::mutex mutex_;
  std::vector<Failure> failures_;
  std::vector<Call> calls_;
};

}  // namespace kovra::testing
