#pragma once

// The control-plane key/value store interface and typed record access.
//
// All state of the node lives in one key/value store reached through `KeyValueStore`. Keys are
// `keys::ResourceKey` values, kept as their four fields; values are opaque byte
// strings (std::string used as bytes, empty included) that the store never looks into and
// returns exactly as written. Two implementations exist, SqliteKvStore and PostgresKvStore; the
// control plane builds one at start-up and every subsystem shares it through a
// std::shared_ptr<KeyValueStore> for the life of the process. `testing::FakeStore`
// (testing/fake_store.h) is an in-memory one for tests.
//
// Asynchrony: every operation is a C++20 coroutine returning boost::asio::awaitable<T>. Errors
// are thrown as kovra::Error (the node's one dynamic error type) out of the co_await; the
// interface adds no context to any error. Every argument is taken by value, so the coroutine
// frame owns what it uses: an awaitable may be stored, moved between threads or co_spawned
// after the caller's arguments are gone. An awaitable does nothing until it is awaited (the
// paged listing's early checks included).
//
// Implementations must be safe to use from any number of threads and tasks at once; each
// operation is one statement that takes effect as a whole or not at all; nothing is retried
// or cached. Read-modify-write across calls is the caller's loop over get/compare_and_swap.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/codec.h"
#include "control/keys/resource_key.h"

namespace kovra::control::kv {

class KeyValueStore;

// The shared handle that every subsystem holds (the `kv` of ControlPlane).
using KeyValueStorePtr = std::shared_ptr<KeyValueStore>;

// One (key, value) pair of the entry listings.
struct Entry {
  keys::ResourceKey key;
  std::string value;

  Entry() = default;
  Entry(keys::ResourceKey key_, std::string value_)
      : key(std::move(key_)), value(std::move(value_)) {}

  friend bool operator==(const Entry&, const Entry&) = default;
};

// What visit_entries hands each entry to: its key and value, valid only during the call. Returns
// false to end the listing there.
using EntryVisitor = std::function<bool(const keys::ResourceKey& key, std::string_view value)>;

// A point in one store's writes, as writes_since gives it.
struct WriteMark {
  std::uint64_t store = 0;   // which store object gave it (no two in one process share one)
  std::uint64_t writes = 0;  // the writes that store had begun by then
  std::int64_t others = 0;   // the database's own count of what other connections committed

  friend bool operator==(const WriteMark&, const WriteMark&) = default;
};

// What writes_since answers.
struct WritesSince {
  WriteMark now;
  // The names in the list that a write since the mark asked about may have changed, created or
  // deleted (it may name more than did, each once); nullopt when the store cannot tell.
  std::optional<std::vector<std::string>> names;
};

// What an operation on a closed store throws.
inline constexpr std::string_view kStoreClosed = "the key/value store is closed";

// The message of the paged listings for a list without a kind and a limit above 0.
inline constexpr std::string_view kPagedListingNeedsKind =
    "paged resource listing requires an explicit resource kind";

// The eight operations, numbered in one fixed order that the implementations' dispatch follows,
// and visit_entries, the eighth's answer taken entry by entry.
class KeyValueStore {
 public:
  template <typename T>
  using Awaitable = boost::asio::awaitable<T>;

  virtual ~KeyValueStore() = default;

  // 1. The value stored under exactly this key, or nothing when no row has it. A stored empty
  //    value is a present, empty value.
  virtual Awaitable<std::optional<std::string>> get(keys::ResourceKey key) = 0;

  // 2. Insert or replace: afterwards the key holds exactly `value`.
  virtual Awaitable<void> set(keys::ResourceKey key, std::string value) = 0;

  // 3. The only conditional write, one statement. With `expected`: replace the value only if the
  //    key exists and its value equals `expected` byte for byte. Without: insert only if no row
  //    has the key (whatever its value). True when the write happened; a mismatch is not an
  //    error.
  virtual Awaitable<bool> compare_and_swap(keys::ResourceKey key,
                                           std::optional<std::string> expected,
                                           std::string new_value) = 0;

  // 4. Delete, named `remove` since `delete` is a C++ keyword (spans still say "delete"): remove
  //    the row of exactly this key; its children are untouched. A missing key is no error.
  virtual Awaitable<void> remove(keys::ResourceKey key) = 0;

  // 5. Every member of `list` (same ns, same path, the list's kind when it has one), ordered by
  //    kind ascending, then name ascending, in the database's text order (SQLite and the fake:
  //    UTF-8 byte order). No members: empty.
  virtual Awaitable<std::vector<keys::ResourceKey>> list_keys(keys::ResourceList list) = 0;

  // 6. One page of the members of `list`: names strictly below `before` when present (a present
  //    empty cursor gives an empty page), in descending name order, at most `limit` of them.
  //    Checks first, in this order, before touching the database: limit 0 gives an empty page
  //    (even without a kind); a list without a kind throws kPagedListingNeedsKind. Page on by
  //    passing the last name of a page as the next `before`.
  virtual Awaitable<std::vector<keys::ResourceKey>> list_keys_page(
      keys::ResourceList list, std::optional<std::string> before, std::uint64_t limit) = 0;

  // 7. As list_keys_page, with the values.
  virtual Awaitable<std::vector<Entry>> list_entries_page(keys::ResourceList list,
                                                          std::optional<std::string> before,
                                                          std::uint64_t limit) = 0;

  // 8. As list_keys, with the values.
  virtual Awaitable<std::vector<Entry>> list_entries(keys::ResourceList list) = 0;

  // list_entries, with each entry handed to `visit` in turn, in the same order, instead of
  // gathered: a large listing need not hold all its entries at once. `visit` runs on the
  // awaiting task before the awaitable completes; an exception from it ends the listing and
  // comes out of the co_await. The base gathers with list_entries, then hands the entries over;
  // a store that can do better overrides it.
  virtual Awaitable<void> visit_entries(keys::ResourceList list, EntryVisitor visit);

  // list_entries_page, with each entry of the page handed to `visit` in turn, in descending
  // byte order of the names, instead of gathered: a reader that keeps little of a page copies
  // only that. The same checks come first; `visit` runs as visit_entries' does, and false ends
  // the page there. The base gathers with list_entries_page and hands the entries over sorted;
  // a store that can do better overrides it.
  virtual Awaitable<void> visit_entries_page(keys::ResourceList list,
                                             std::optional<std::string> before, std::uint64_t limit,
                                             EntryVisitor visit);

  // A mark of now and, when `since` is a mark this store gave, the names in `list` (which has a
  // kind) that its writes since then may have touched; a reader that kept what it read at a
  // mark reads again only those. `names` is nullopt whenever a write that the store did not make
  // may have reached the database since (another process, another store object on the same
  // database), or the store no longer holds what it wrote that long ago. The whole answer is
  // nullopt when the store keeps no account of its writes (the base, and any store whose
  // database other nodes write) or cannot give one at once (its writer is busy): the reader
  // reads everything, as without it.
  virtual Awaitable<std::optional<WritesSince>> writes_since(keys::ResourceList list,
                                                             std::optional<WriteMark> since);

  // Ends the store's service, the last step of the node's orderly stop: an operation that starts
  // afterwards throws kovra::Error (kStoreClosed, or the closed pool's error), and the writes in
  // hand are settled before this returns. The database connections go with the last handle.
  // Idempotent.
  virtual Awaitable<void> close() = 0;
};

// --- Typed record access: protobuf messages over any store ---
//
// M is any protoc-generated message class (the records and manifests of proto/kovra).
// Values are the plain encoding of the node's codec (codec/codec.h), with no envelope. Neither
// function logs, opens a span or retries.

// Reads `key` and decodes its value as M. Nothing stored: nothing. A stored empty value gives
// the default message. A store error propagates unchanged; bytes that do not decode as M throw
// the codec's DecodeError (a kovra::Error whose message begins "failed to decode Protobuf
// message: "), the stored value left as it is.
template <typename M>
boost::asio::awaitable<std::optional<M>> get_msg(KeyValueStore& store, keys::ResourceKey key) {
  std::optional<std::string> value = co_await store.get(std::move(key));
  if (!value) co_return std::nullopt;
  co_return codec::decode<M>(*value);
}

// Encodes `message` now (when called, so the awaitable does not refer to it) and writes it
// under `key` with `set`. A message with every field at its default stores an empty value.
template <typename M>
boost::asio::awaitable<void> set_msg(KeyValueStore& store, keys::ResourceKey key,
                                     const M& message) {
  return store.set(std::move(key), codec::encode_to_vec(message));
}

// --- Subtrees ---

// Deletes every key below `parent`, at any depth and of any kind, depth first: each listed key is
// deleted before its own children are listed (they stay reachable through their path). Stops at
// the first store error and throws it; what was deleted before stays deleted.
boost::asio::awaitable<void> delete_descendants(KeyValueStorePtr store,
                                                keys::ResourceParent parent);

}  // namespace kovra::control::kv
