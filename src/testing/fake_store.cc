/*
 * Keeps all rows in one ordered map behind one mutex, so that a listing is a walk over
 * neighbouring entries. The data operations lock, call check_failure() and then touch the map, and
 * do not suspend while they hold the lock. members() walks a run upwards and page() walks it
 * downwards; both expect the caller to hold the mutex. put, peek, rows and size skip the failure
 * check, so a test can arrange and inspect rows while the store is failing or closed.
 */
#include "testing/fake_store.h"

#include "util/error.h"

namespace kovra::testing {

// A closed store reports kStoreClosed even when fail_with() has set a message.
void FakeStore::check_failure() const {
  if (closed_) throw Error(std::string(control::kv::kStoreClosed));
  if (failure_) throw Error(*failure_);
}

control::kv::KeyValueStore::Awaitable<void> FakeStore::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  co_return;
}

control::kv::KeyValueStore::Awaitable<std::optional<std::string>> FakeStore::get(
    control::keys::ResourceKey key) {
  std::lock_guard lock(mutex_);
  check_failure();
  const auto it = rows_.find(key);
  if (it == rows_.end()) co_return std::nullopt;
  co_return it->second;
}

control::kv::KeyValueStore::Awaitable<void> FakeStore::set(control::keys::ResourceKey key,
                                                           std::string value) {
  std::lock_guard lock(mutex_);
  check_failure();
  rows_.insert_or_assign(std::move(key), std::move(value));
  co_return;
}

// Without an expected value this means create: it succeeds only while the key is absent. With one,
// the row must exist and match exactly. For a row holding "a", nullopt gives false, "a" with new
// value "b" gives true, and the same call again gives false.
control::kv::KeyValueStore::Awaitable<bool> FakeStore::compare_and_swap(
    control::keys::ResourceKey key, std::optional<std::string> expected, std::string new_value) {
  std::lock_guard lock(mutex_);
  check_failure();
  const auto it = rows_.find(key);
  if (!expected) {
    if (it != rows_.end()) co_return false;
    rows_.emplace(std::move(key), std::move(new_value));
    co_return true;
  }
  if (it == rows_.end() || it->second != *expected) co_return false;
  it->second = std::move(new_value);
  co_return true;
}

control::kv::KeyValueStore::Awaitable<void> FakeStore::remove(control::keys::ResourceKey key) {
  std::lock_guard lock(mutex_);
  check_failure();
  // Erasing an absent key changes nothing and is no error.
  rows_.erase(key);
  co_return;
}

std::vector<control::kv::Entry> FakeStore::members(const control::keys::ResourceList& list) const {
  std::vector<control::kv::Entry> out;
  // The map's order is (ns, path, kind, name): the members form one run in kind, name order.
  auto it =
      rows_.lower_bound(control::keys::ResourceKey{list.ns, list.path, list.kind.value_or(""), ""});
  // Stopping at the first key outside the list is right only because the members lie next to each
  // other in the map.
  for (; it != rows_.end() && list.contains(it->first); ++it) {
    out.push_back(control::kv::Entry{it->first, it->second});
  }
  return out;
}

// Needs a kind, which is dereferenced unchecked; both paged listings test it first. With names a,
// b, c, d, `before` "c" and limit 1, the search lands on c, one step back gives b, and the limit
// ends the walk. The cursor need not name a row: "bb" also lands on c.
std::vector<control::kv::Entry> FakeStore::page(const control::keys::ResourceList& list,
                                                const std::optional<std::string>& before,
                                                std::uint64_t limit) const {
  std::vector<control::kv::Entry> out;
  // Start at the first key not below the cursor (or past the kind's run) and walk backwards.
  auto it =
      before
          ? rows_.lower_bound(control::keys::ResourceKey{list.ns, list.path, *list.kind, *before})
          : rows_.upper_bound(control::keys::ResourceKey{list.ns, list.path, *list.kind, ""});
  if (!before) {
    while (it != rows_.end() && list.contains(it->first)) ++it;
  }
  while (it != rows_.begin() && out.size() < limit) {
    --it;
    // One step below the first name of the run leaves the list, so the page ends here, shorter
    // than `limit`.
    if (!list.contains(it->first)) break;
    out.push_back(control::kv::Entry{it->first, it->second});
  }
  return out;
}

control::kv::KeyValueStore::Awaitable<std::vector<control::keys::ResourceKey>> FakeStore::list_keys(
    control::keys::ResourceList list) {
  std::vector<control::keys::ResourceKey> keys;
  {
    std::lock_guard lock(mutex_);
    check_failure();
    // members() returns copies, so moving the keys out leaves the map untouched.
    for (auto& entry : members(list)) keys.push_back(std::move(entry.key));
  }
  co_return keys;
}

control::kv::KeyValueStore::Awaitable<std::vector<control::kv::Entry>> FakeStore::list_entries(
    control::keys::ResourceList list) {
  std::lock_guard lock(mutex_);
  check_failure();
  co_return members(list);
}

control::kv::KeyValueStore::Awaitable<std::vector<control::keys::ResourceKey>>
FakeStore::list_keys_page(control::keys::ResourceList list, std::optional<std::string> before,
                          std::uint64_t limit) {
  // Tested before the lock and check_failure(), so a zero limit gives an empty page even on a
  // closed store.
  if (limit == 0) co_return std::vector<control::keys::ResourceKey>{};
  if (!list.kind) throw Error(std::string(control::kv::kPagedListingNeedsKind));
  std::vector<control::keys::ResourceKey> keys;
  {
    std::lock_guard lock(mutex_);
    check_failure();
    for (auto& entry : page(list, before, limit)) keys.push_back(std::move(entry.key));
  }
  co_return keys;
}

control::kv::KeyValueStore::Awaitable<std::vector<control::kv::Entry>> FakeStore::list_entries_page(
    control::keys::ResourceList list, std::optional<std::string> before, std::uint64_t limit) {
  if (limit == 0) co_return std::vector<control::kv::Entry>{};
  if (!list.kind) throw Error(std::string(control::kv::kPagedListingNeedsKind));
  std::lock_guard lock(mutex_);
  check_failure();
  co_return page(list, before, limit);
}

// Clearing the message does not reopen a closed store.
void FakeStore::fail_with(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

std::vector<control::kv::Entry> FakeStore::rows() const {
  std::lock_guard lock(mutex_);
  std::vector<control::kv::Entry> out;
  out.reserve(rows_.size());
  for (const auto& [key, value] : rows_) out.push_back(control::kv::Entry{key, value});
  return out;
}

std::size_t FakeStore::size() const {
  std::lock_guard lock(mutex_);
  return rows_.size();
}

void FakeStore::put(const control::keys::ResourceKey& key, std::string value) {
  std::lock_guard lock(mutex_);
  rows_.insert_or_assign(key, std::move(value));
}

std::optional<std::string> FakeStore::peek(const control::keys::ResourceKey& key) const {
  std::lock_guard lock(mutex_);
  const auto it = rows_.find(key);
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kovra::testing
