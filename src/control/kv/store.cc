/*
 * Base-class fallbacks that build entry visiting on the plain listings, and a subtree delete
 * driven by an explicit stack instead of recursion. Each co_await is a separate store operation,
 * so other writers can act between them.
 */
#include "control/kv/store.h"

#include <algorithm>

namespace kovra::control::kv {

boost::asio::awaitable<void> KeyValueStore::visit_entries(keys::ResourceList list,
                                                          EntryVisitor visit) {
  std::vector<Entry> entries = co_await list_entries(std::move(list));
  for (Entry& entry : entries) {
    if (!visit(entry.key, entry.value)) break;
    // clear() could keep the capacity; swapping with a temporary frees the buffer before the next
    // visit.
    std::string().swap(entry.value);  // what the visitor made of it may take its room
  }
}

boost::asio::awaitable<void> KeyValueStore::visit_entries_page(keys::ResourceList list,
                                                               std::optional<std::string> before,
                                                               std::uint64_t limit,
                                                               EntryVisitor visit) {
  std::vector<Entry> entries =
      co_await list_entries_page(std::move(list), std::move(before), limit);
  // A store's text order may differ from the bytes'; the stores here give the bytes' order, so
  // the check is usually all that runs.
  const auto newer = [](const Entry& a, const Entry& b) { return b.key.name < a.key.name; };
  if (!std::is_sorted(entries.begin(), entries.end(), newer)) {
    // Reorders only within the page: the store's own order and limit already chose which names are
    // in it.
    std::stable_sort(entries.begin(), entries.end(), newer);
  }
  for (Entry& entry : entries) {
    if (!visit(entry.key, entry.value)) break;
    std::string().swap(entry.value);
  }
}

boost::asio::awaitable<std::optional<WritesSince>> KeyValueStore::writes_since(
    keys::ResourceList, std::optional<WriteMark>) {
  co_return std::nullopt;
}

// Holding the handle by value keeps the store alive across the suspensions.
boost::asio::awaitable<void> delete_descendants(KeyValueStorePtr store,
                                                keys::ResourceParent parent) {
  std::vector<keys::ResourceParent> stack{std::move(parent)};
  while (!stack.empty()) {
    keys::ResourceParent next = std::move(stack.back());
    stack.pop_back();
    // No kind is given, so children of every kind are listed. With children a and b, both are
    // removed, then b's children are listed before a's, since the last pushed is popped first.
    std::vector<keys::ResourceKey> children = co_await store->list_keys(
        keys::ResourceList(std::move(next.ns), std::move(next.path), std::nullopt));
    for (keys::ResourceKey& child : children) {
      // Must precede the remove, which moves child away.
      stack.push_back(child.as_parent());
      co_await store->remove(std::move(child));
    }
  }
}

}  // namespace kovra::control::kv
