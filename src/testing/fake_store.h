#pragma once

// An in-memory KeyValueStore for the tests of other subsystems, with the contract of the real ones.
//
// Same semantics as SqliteKvStore: rows keyed by the four key fields, values returned byte for
// byte; list_keys/list_entries ordered by kind, then name, ascending, in UTF-8 byte order;
// list_*_page checks `limit` 0 (empty page) and then the missing kind
// (control::kv::kPagedListingNeedsKind) before anything else, then gives names strictly below
// `before`, descending, at most `limit`. compare_and_swap tests and writes under one lock.
// Thread-safe: any number of threads and coroutines may call one FakeStore at once. No operation
// suspends: each completes when first resumed.
//
// Extras for tests: `fail_with` makes every later operation (after the paged listing's early
// checks, as with a lost database) throw kovra::Error with that message until cleared, and
// `rows` / `size` show the whole content.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control/kv/store.h"

namespace kovra::testing {

class FakeStore : public control::kv::KeyValueStore {
 public:
  Awaitable<std::optional<std::string>> get(control::keys::ResourceKey key) override;
  Awaitable<void> set(control::keys::ResourceKey key, std::string value) override;
  Awaitable<bool> compare_and_swap(control::keys::ResourceKey key,
                                   std::optional<std::string> expected,
                                   std::string new_value) override;
  Awaitable<void> remove(control::keys::ResourceKey key) override;
  Awaitable<std::vector<control::keys::ResourceKey>> list_keys(
      control::keys::ResourceList list) override;
  Awaitable<std::vector<control::keys::ResourceKey>> list_keys_page(
      control::keys::ResourceList list, std::optional<std::string> before,
      std::uint64_t limit) override;
  Awaitable<std::vector<control::kv::Entry>> list_entries_page(control::keys::ResourceList list,
                                                               std::optional<std::string> before,
                                                               std::uint64_t limit) override;
  Awaitable<std::vector<control::kv::Entry>> list_entries(
      control::keys::ResourceList list) override;
  // Later operations throw kStoreClosed; put and peek still work.
  Awaitable<void> close() override;

  // Every later operation throws kovra::Error(message) until called with nothing.
  void fail_with(std::optional<std::string> message);

  // Every row in key order (namespace, path, kind, name).
  std::vector<control::kv::Entry> rows() const;
  std::size_t size() const;

  // Synchronous writes and reads for arranging and checking tests without a coroutine.
  void put(const control::keys::ResourceKey& key, std::string value);
  std::optional<std::string> peek(const control::keys::ResourceKey& key) const;

 private:
  void check_failure() const;  // requires mutex_
  std::vector<control::kv::Entry> members(const control::keys::ResourceList& list) const;
  std::vector<control::kv::Entry> page(const control::keys::ResourceList& list,
                                       const std::optional<std::string>& before,
                                       std::uint64_t limit) const;

  mutable std::mutex mutex_;
  std::map<control::keys::ResourceKey, std::string> rows_;
  std::optional<std::string> failure_;
  bool closed_ = false;
};

}  // namespace kovra::testing
