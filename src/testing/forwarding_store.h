/*
 * Hands each store operation to a wrapped store and returns that store's own awaitable, without
 * being a coroutine itself. An override in a derived class changes what its callers see, while the
 * inner store's calls to itself do not come back through it.
 */
#pragma once

// A KeyValueStore for tests (test executables only) that passes every call on to another store:
// the base of test stores that change only a few operations and override just those.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/kv/store.h"

namespace kovra::testing {

class ForwardingStore : public control::kv::KeyValueStore {
 public:
  // `inner` must not be null, since the methods dereference it unchecked.
  explicit ForwardingStore(control::kv::KeyValueStorePtr inner) : inner_(std::move(inner)) {}

  Awaitable<std::optional<std::string>> get(control::keys::ResourceKey key) override {
    return inner_->get(std::move(key));
  }
  Awaitable<void> set(control::keys::ResourceKey key, std::string value) override {
    return inner_->set(std::move(key), std::move(value));
  }
  // One single inner call, so it is as atomic as the inner store makes it. Overriding get or set
  // does not change what is compared or written here.
  Awaitable<bool> compare_and_swap(control::keys::ResourceKey key,
                                   std::optional<std::string> expected,
                                   std::string new_value) override {
    return inner_->compare_and_swap(std::move(key), std::move(expected), std::move(new_value));
  }
  Awaitable<void> remove(control::keys::ResourceKey key) override {
    return inner_->remove(std::move(key));
  }
  Awaitable<std::vector<control::keys::ResourceKey>> list_keys(
      control::keys::ResourceList list) override {
    return inner_->list_keys(std::move(list));
  }
  Awaitable<std::vector<control::keys::ResourceKey>> list_keys_page(
      control::keys::ResourceList list, std::optional<std::string> before,
      std::uint64_t limit) override {
    return inner_->list_keys_page(std::move(list), std::move(before), limit);
  }
  Awaitable<std::vector<control::kv::Entry>> list_entries_page(control::keys::ResourceList list,
                                                               std::optional<std::string> before,
                                                               std::uint64_t limit) override {
    return inner_->list_entries_page(std::move(list), std::move(before), limit);
  }
  Awaitable<std::vector<control::kv::Entry>> list_entries(
      control::keys::ResourceList list) override {
    return inner_->list_entries(std::move(list));
  }
  // Closes the wrapped store itself, not just this wrapper.
  Awaitable<void> close() override { return inner_->close(); }

 protected:
  // Protected so that overrides can reach the wrapped store directly, and const so that one
  // wrapper keeps to the same store.
  const control::kv::KeyValueStorePtr inner_;
};

}  // namespace kovra::testing
