#include "control/kv/store.h"

namespace kovra::control::kv {

boost::asio::awaitable<void> KeyValueStore::visit_entries(keys::ResourceList list,
                                                          EntryVisitor visit) {
  std::vector<Entry> entries = co_await list_entries(std::move(list));
  for (Entry& entry : entries) {
    if (!visit(entry.key, entry.value)) break;
    std::string().swap(entry.value);  // what the visitor made of it may take its room
  }
}

boost::asio::awaitable<void> delete_descendants(KeyValueStorePtr store,
                                                keys::ResourceParent parent) {
  std::vector<keys::ResourceParent> stack{std::move(parent)};
  while (!stack.empty()) {
    keys::ResourceParent next = std::move(stack.back());
    stack.pop_back();
    std::vector<keys::ResourceKey> children = co_await store->list_keys(
        keys::ResourceList(std::move(next.ns), std::move(next.path), std::nullopt));
    for (keys::ResourceKey& child : children) {
      stack.push_back(child.as_parent());
      co_await store->remove(std::move(child));
    }
  }
}

}  // namespace kovra::control::kv
