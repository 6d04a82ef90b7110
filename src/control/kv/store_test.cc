// The KeyValueStore contract (the eight operations, their ordering and paging, the fake's failure
// injection) run against testing::FakeStore, and the typed record access over it.

#include "control/kv/store.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "codec/testdata/test_messages.pb.h"
#include "testing/async.h"
#include "testing/fake_store.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::control::kv {
namespace {

using codec::testdata::Inner;
using keys::ResourceKey;
using keys::ResourceList;
using testing::run_bounded;

// Fixture for the tests below. GoogleTest builds a new one for each test, so each starts with an
// empty store and no injected failure. Operations go through the interface, store_, while fake_ is
// used to look at stored values directly and to inject failures.
class StoreContract : public ::testing::Test {
 protected:
  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return run_bounded(runtime_, std::move(body));
  }

  // The message of the kovra::Error that `body` throws; fails when it throws none.
  template <typename T>
  std::string error_of(boost::asio::awaitable<T> body) {
    // Just kovra::Error is caught, so an exception of another type leaves this helper and fails
    // the test by itself. When nothing is thrown, the failure is noted without stopping the test,
    // and the empty string lets the caller's comparison go on.
    try {
      run(std::move(body));
    } catch (const Error& error) {
      return error.message();
    }
    ADD_FAILURE() << "no error thrown";
    return {};
  }

  // Keeps the order of the listing, so comparing the result checks the sorting as well as the
  // selection.
  std::vector<std::string> names(const std::vector<ResourceKey>& keys) {
    std::vector<std::string> out;
    for (const auto& key : keys) out.push_back(key.name);
    return out;
  }
  std::vector<std::string> names(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.key.name);
    return out;
  }

  util::Runtime runtime_{util::RuntimeOptions{.threads = 4}};
  testing::FakeStore fake_;
  KeyValueStore& store_ = fake_;
};

TEST_F(StoreContract, GetAndSet) {
  const ResourceKey key = keys::agent("default", "bot");
  EXPECT_EQ(run(store_.get(key)), std::nullopt);
  run(store_.set(key, ""));
  // A stored empty value must come back as an empty string, distinct from the nullopt of a missing
  // key two lines up.
  EXPECT_EQ(run(store_.get(key)), std::optional<std::string>(""));
  run(store_.set(key, "one"));
  // The explicit length matters: built from the literal alone, the string would end at the NUL and
  // hold just "t". The value must come back with all three bytes.
  run(store_.set(key, std::string("t\0o", 3)));
  EXPECT_EQ(run(store_.get(key)), std::optional<std::string>(std::string("t\0o", 3)));
  EXPECT_EQ(run(store_.get(keys::agent("default", "other"))), std::nullopt);
}

TEST_F(StoreContract, CompareAndSwap) {
  const ResourceKey key = keys::session("default", "bot", "s1");
  // Expected value on a missing key: false, nothing created.
  EXPECT_FALSE(run(store_.compare_and_swap(key, std::string("x"), "y")));
  EXPECT_EQ(fake_.size(), 0u);
  // Absent expected value on a missing key: inserted.
  EXPECT_TRUE(run(store_.compare_and_swap(key, std::nullopt, "a")));
  EXPECT_EQ(fake_.peek(key), "a");
  // Absent expected value on an existing key: false, even with the same value.
  EXPECT_FALSE(run(store_.compare_and_swap(key, std::nullopt, "a")));
  // Equal expected value: replaced.
  EXPECT_TRUE(run(store_.compare_and_swap(key, std::string("a"), "b")));
  EXPECT_EQ(fake_.peek(key), "b");
  // Different expected value: left alone.
  EXPECT_FALSE(run(store_.compare_and_swap(key, std::string("a"), "c")));
  EXPECT_EQ(fake_.peek(key), "b");
  // An empty stored value matches an empty expected value, not an absent one.
  run(store_.set(key, ""));
  EXPECT_FALSE(run(store_.compare_and_swap(key, std::nullopt, "d")));
  // This also proves that the refused swap before it wrote nothing: had it stored "d", the empty
  // expected value would no longer match.
  EXPECT_TRUE(run(store_.compare_and_swap(key, std::string(""), "d")));
}

TEST_F(StoreContract, CompareAndSwapLetsOneOfManyWritersWin) {
  const ResourceKey key = keys::agent("default", "counter");
  // The counter must exist before the writers start, because they dereference the result of get
  // without a check.
  run(store_.set(key, "0"));
  constexpr int kThreads = 8;
  constexpr int kIncrements = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        // The store and key are passed as parameters, which are kept in the coroutine frame.
        // Captures would live in the closure object instead.
        run([](KeyValueStore& store, ResourceKey key) -> boost::asio::awaitable<void> {
          while (true) {
            const auto current = co_await store.get(key);
            const std::string next = std::to_string(std::stoi(*current) + 1);
            // A false result means another writer got in between, so the loop reads again. If two
            // writers both read "5" and one stores "6", the other's expected "5" fails to match;
            // it then reads "6" and stores "7".
            if (co_await store.compare_and_swap(key, current, next)) co_return;
          }
        }(store_, key));
      }
    });
  }
  // Joining first makes the peek below see the final value, and the threads use locals of this
  // test by reference. With no update lost, the counter ends at 8 * 50 = 400.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(fake_.peek(key), std::to_string(kThreads * kIncrements));
}

TEST_F(StoreContract, RemoveLeavesChildren) {
  const ResourceKey session = keys::session("default", "bot", "s1");
  const ResourceKey message = keys::session_message("default", "bot", "s1", "m1");
  run(store_.set(session, "s"));
  run(store_.set(message, "m"));
  run(store_.remove(session));
  run(store_.remove(session));  // a missing key is no error
  EXPECT_EQ(run(store_.get(session)), std::nullopt);
  // The message's key lies beneath the removed session, so this fails if remove ever cascades to
  // children.
  EXPECT_EQ(run(store_.get(message)), std::optional<std::string>("m"));
}

TEST_F(StoreContract, ListOrdersByKindThenNameAndSelectsDirectChildren) {
  const auto session_key = [](std::string_view kind, std::string_view name) {
    return ResourceKey::make("default", {{"Agent", "bot"}}, kind, name);
  };
  // Written out of order, so that the sorted results below come from the store and not from
  // insertion.
  run(store_.set(session_key("Session", "b"), "1"));
  run(store_.set(session_key("Memory", "z"), "2"));
  run(store_.set(session_key("Session", "a"), "3"));
  run(store_.set(keys::session_message("default", "bot", "a", "m"), "grandchild"));
  run(store_.set(keys::agent("default", "bot"), "parent"));
  // Near misses: "default:dev" begins with "default" and "bot2" begins with "bot", so matching
  // these names by bare prefix would wrongly select both keys.
  run(store_.set(ResourceKey::make("default:dev", {{"Agent", "bot"}}, "Session", "c"), "other ns"));
  run(store_.set(ResourceKey::make("default", {{"Agent", "bot2"}}, "Session", "c"), "other agent"));

  const ResourceList all = keys::direct_child_prefix("default", {{"Agent", "bot"}}, std::nullopt);
  const auto keys = run(store_.list_keys(all));
  // The kind decides before the name, which puts Memory "z" ahead of Session "a".
  EXPECT_EQ(keys, (std::vector<ResourceKey>{session_key("Memory", "z"), session_key("Session", "a"),
                                            session_key("Session", "b")}));
  const auto entries = run(store_.list_entries(all));
  EXPECT_EQ(entries, (std::vector<Entry>{{session_key("Memory", "z"), "2"},
                                         {session_key("Session", "a"), "3"},
                                         {session_key("Session", "b"), "1"}}));

  const ResourceList sessions = keys::direct_child_prefix("default", {{"Agent", "bot"}}, "Session");
  EXPECT_EQ(names(run(store_.list_keys(sessions))), (std::vector<std::string>{"a", "b"}));
  // A present but empty kind selects only the empty kind.
  const ResourceList empty_kind = keys::direct_child_prefix("default", {{"Agent", "bot"}}, "");
  EXPECT_TRUE(run(store_.list_keys(empty_kind)).empty());
  run(store_.set(session_key("", "e"), "4"));
  EXPECT_EQ(names(run(store_.list_keys(empty_kind))), (std::vector<std::string>{"e"}));
  // The top level of a namespace holds only top-level keys.
  EXPECT_EQ(run(store_.list_keys(keys::direct_child_prefix("default", {}, std::nullopt))),
            (std::vector<ResourceKey>{keys::agent("default", "bot")}));
  EXPECT_TRUE(
      run(store_.list_entries(keys::direct_child_prefix("none", {}, std::nullopt))).empty());
}

TEST_F(StoreContract, ListUsesByteOrder) {
  // The bytes order these as '1' (0x31), '9' (0x39), 'B' (0x42), 'a' (0x61), 0xC3. So "10"
  // precedes "9" because this is no numeric order, upper case precedes lower case, and the
  // non-ASCII name comes last, where a comparison of signed chars would put it first.
  for (const char* name : {"a", "B", "9", "10", "\xC3\xA9"}) {
    run(store_.set(keys::agent("default", name), name));
  }
  const ResourceList agents = keys::direct_child_prefix("default", {}, "Agent");
  EXPECT_EQ(names(run(store_.list_keys(agents))),
            (std::vector<std::string>{"10", "9", "B", "a", "\xC3\xA9"}));
  // Pages run in the opposite direction to list_keys: highest name first.
  EXPECT_EQ(names(run(store_.list_keys_page(agents, std::nullopt, 10))),
            (std::vector<std::string>{"\xC3\xA9", "a", "B", "9", "10"}));
  // The cursor is exclusive, so "B" itself is not returned.
  EXPECT_EQ(names(run(store_.list_keys_page(agents, std::string("B"), 10))),
            (std::vector<std::string>{"9", "10"}));
}

TEST_F(StoreContract, PagesDescendBelowTheCursor) {
  const ResourceList list = keys::session_message_prefix("default", "bot", "s1");
  for (const char* id : {"m1", "m2", "m3", "m4", "m5"}) {
    run(store_.set(keys::session_message("default", "bot", "s1", id), std::string("v") + id));
  }
  // Neighbours that never belong to the page: another kind, a grandchild, another namespace, and
  // keys sorting just before and after the run.
  run(store_.set(
      ResourceKey::make("default", {{"Agent", "bot"}, {"Session", "s1"}}, "SessionMessagf", "m9"),
      ""));
  // With "SessionMessage" between them, the kinds ending in 'f' and 'd' are its closest
  // neighbours. If a range bound slipped, m9 would show up above m5, or m0 below m1.
  run(store_.set(
      ResourceKey::make("default", {{"Agent", "bot"}, {"Session", "s1"}}, "SessionMessagd", "m0"),
      ""));
  run(store_.set(
      ResourceKey::make("default", {{"Agent", "bot"}, {"Session", "s1"}, {"SessionMessage", "m3"}},
                        "SessionStep", "x"),
      ""));
  run(store_.set(keys::session_message("default:dev", "bot", "s1", "m6"), ""));

  using Names = std::vector<std::string>;
  EXPECT_EQ(names(run(store_.list_keys_page(list, std::nullopt, 2))), (Names{"m5", "m4"}));
  EXPECT_EQ(names(run(store_.list_keys_page(list, std::string("m4"), 2))), (Names{"m3", "m2"}));
  EXPECT_EQ(names(run(store_.list_keys_page(list, std::string("m2"), 2))), (Names{"m1"}));
  EXPECT_EQ(names(run(store_.list_keys_page(list, std::string("m1"), 2))), (Names{}));
  // A cursor need not name an existing key. It is compared by bytes, and "m35" falls between "m3"
  // and "m4", so the page begins at "m3".
  EXPECT_EQ(names(run(store_.list_keys_page(list, std::string("m35"), 2))), (Names{"m3", "m2"}));
  // No name sorts below an empty one, so this page is empty, unlike the page for an absent cursor,
  // which starts from the highest name.
  EXPECT_EQ(names(run(store_.list_keys_page(list, std::string(""), 2))), (Names{}));
  EXPECT_EQ(names(run(store_.list_keys_page(list, std::string("z"), 1))), (Names{"m5"}));
  EXPECT_EQ(names(run(store_.list_keys_page(list, std::nullopt, 100))),
            (Names{"m5", "m4", "m3", "m2", "m1"}));

  const auto entries = run(store_.list_entries_page(list, std::string("m3"), 5));
  EXPECT_EQ(entries,
            (std::vector<Entry>{{keys::session_message("default", "bot", "s1", "m2"), "vm2"},
                                {keys::session_message("default", "bot", "s1", "m1"), "vm1"}}));

  // Reading page by page visits every child once.
  Names all;
  std::optional<std::string> cursor;
  while (true) {
    const auto page = run(store_.list_keys_page(list, cursor, 2));
    for (const auto& key : page) all.push_back(key.name);
    // A short page ends the walk: the pages here are m5 m4, then m3 m2, then m1. The check must
    // stay ahead of page.back(), which is undefined on an empty page, and such a page would come
    // last if the number of children were a multiple of the limit.
    if (page.size() < 2) break;
    cursor = page.back().name;
  }
  EXPECT_EQ(all, (Names{"m5", "m4", "m3", "m2", "m1"}));
}

TEST_F(StoreContract, PagesNeedAKindUnlessTheLimitIsZero) {
  const ResourceList any = keys::direct_child_prefix("default", {}, std::nullopt);
  run(store_.set(keys::agent("default", "a"), ""));
  // A limit of 0 is answered before the kind is looked at, so a list without a kind gives an empty
  // page where a limit of 1 gives an error.
  EXPECT_TRUE(run(store_.list_keys_page(any, std::nullopt, 0)).empty());
  EXPECT_TRUE(run(store_.list_entries_page(any, std::nullopt, 0)).empty());
  EXPECT_EQ(error_of(store_.list_keys_page(any, std::nullopt, 1)),
            "paged resource listing requires an explicit resource kind");
  EXPECT_EQ(error_of(store_.list_entries_page(any, std::string("x"), 1)),
            "paged resource listing requires an explicit resource kind");
  // The early checks come before any database work: limit 0 succeeds even when the store fails.
  fake_.fail_with("database is gone");
  EXPECT_TRUE(run(store_.list_keys_page(any, std::nullopt, 0)).empty());
  EXPECT_EQ(error_of(store_.list_keys_page(any, std::nullopt, 1)),
            "paged resource listing requires an explicit resource kind");
  // This list passes the kind check, so the call gets as far as the injected failure.
  EXPECT_EQ(error_of(store_.list_keys_page(keys::schedule_prefix("default"), std::nullopt, 1)),
            "database is gone");
}

TEST_F(StoreContract, AwaitablesDoNothingUntilAwaitedAndOwnTheirArguments) {
  // The lambda returns the awaitable without awaiting it, which ends the key's lifetime before the
  // operation has begun. The size of 0 below shows that calling set alone stores nothing.
  auto pending = [&] {
    ResourceKey key = keys::agent("default", "late");
    return store_.set(key, "v");  // the key dies here; the awaitable holds its own copy
  }();
  EXPECT_EQ(fake_.size(), 0u);
  run(std::move(pending));
  EXPECT_EQ(fake_.peek(keys::agent("default", "late")), "v");
}

TEST_F(StoreContract, FailureInjectionCoversEveryOperation) {
  // One call arms the failure for the seven operations below. The failure of list_keys_page is
  // checked in PagesNeedAKindUnlessTheLimitIsZero.
  fake_.fail_with("boom");
  const ResourceKey key = keys::agent("default", "a");
  const ResourceList list = keys::direct_child_prefix("default", {}, "Agent");
  EXPECT_EQ(error_of(store_.get(key)), "boom");
  EXPECT_EQ(error_of(store_.set(key, "")), "boom");
  EXPECT_EQ(error_of(store_.compare_and_swap(key, std::nullopt, "")), "boom");
  EXPECT_EQ(error_of(store_.remove(key)), "boom");
  EXPECT_EQ(error_of(store_.list_keys(list)), "boom");
  EXPECT_EQ(error_of(store_.list_entries(list)), "boom");
  EXPECT_EQ(error_of(store_.list_entries_page(list, std::nullopt, 3)), "boom");
  fake_.fail_with(std::nullopt);
  // Clearing the failure brings the store back, and the missing value shows that the failed set
  // and swap left nothing behind.
  EXPECT_EQ(run(store_.get(key)), std::nullopt);
}

// A store that suspends (through the executor) before each operation, as the real ones do while
// they wait for a connection, forwarding to a FakeStore.
class SuspendingStore : public KeyValueStore {
 public:
  // The inner store is held by reference and not owned, so it must outlive this object and its
  // pending awaitables.
  explicit SuspendingStore(KeyValueStore& inner) : inner_(inner) {}

  Awaitable<std::optional<std::string>> get(ResourceKey key) override {
    // The hop comes before the arguments are used. They are taken by value and therefore live in
    // this coroutine's frame, still valid on resumption, and are then moved into the inner call.
    // The other operations follow the same pattern.
    co_await hop();
    co_return co_await inner_.get(std::move(key));
  }
  Awaitable<void> set(ResourceKey key, std::string value) override {
    co_await hop();
    co_await inner_.set(std::move(key), std::move(value));
  }
  Awaitable<bool> compare_and_swap(ResourceKey key, std::optional<std::string> expected,
                                   std::string value) override {
    co_await hop();
    co_return co_await inner_.compare_and_swap(std::move(key), std::move(expected),
                                               std::move(value));
  }
  Awaitable<void> remove(ResourceKey key) override {
    co_await hop();
    co_await inner_.remove(std::move(key));
  }
  Awaitable<std::vector<ResourceKey>> list_keys(ResourceList list) override {
    co_await hop();
    co_return co_await inner_.list_keys(std::move(list));
  }
  Awaitable<std::vector<ResourceKey>> list_keys_page(ResourceList list,
                                                     std::optional<std::string> before,
                                                     std::uint64_t limit) override {
    co_await hop();
    co_return co_await inner_.list_keys_page(std::move(list), std::move(before), limit);
  }
  Awaitable<std::vector<Entry>> list_entries_page(ResourceList list,
                                                  std::optional<std::string> before,
                                                  std::uint64_t limit) override {
    co_await hop();
    co_return co_await inner_.list_entries_page(std::move(list), std::move(before), limit);
  }
  Awaitable<std::vector<Entry>> list_entries(ResourceList list) override {
    co_await hop();
    co_return co_await inner_.list_entries(std::move(list));
  }
  // Forwards straight away, without the hop the operations above make.
  Awaitable<void> close() override { co_await inner_.close(); }

 private:
  static Awaitable<void> hop() {
    // post never runs the continuation inline: it queues it on the executor, so the caller really
    // suspends even when nothing else is waiting.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
  }

  KeyValueStore& inner_;
};

// Arguments written inside the co_await expression survive the suspension: builder results,
// named keys and braced key temporaries (run under ASan to see it).
boost::asio::awaitable<void> round_trip_through(KeyValueStore& store) {
  // Strings of 40 and 100 characters are too long for the small-string buffers of the common
  // standard libraries. Their bytes are on the heap, where ASan can catch a use after they are
  // freed.
  co_await store.set(keys::agent("default", std::string(40, 'a')), std::string(100, 'v'));
  const ResourceKey named{"default", "", "Agent", std::string(40, 'b')};
  co_await store.set(named, "w");
  EXPECT_EQ(co_await store.get(keys::agent("default", std::string(40, 'a'))),
            std::optional<std::string>(std::string(100, 'v')));
  EXPECT_TRUE(co_await store.compare_and_swap(named, std::string("w"), "x"));
  const auto listed = co_await store.list_keys(keys::direct_child_prefix("default", {}, "Agent"));
  EXPECT_EQ(listed.size(), 2u);
  // The cursor of 41 'a's sorts just above the key of 40, as a longer string follows its own
  // prefix, and below the key of 'b's. That leaves one entry, although the limit is 5.
  const auto page = co_await store.list_entries_page(
      keys::direct_child_prefix("default", {}, "Agent"), std::string(41, 'a'), 5);
  EXPECT_EQ(page.size(), 1u);
  Inner message;
  message.set_text("typed");
  co_await set_msg(store, keys::agent("default", "typed"), message);
  EXPECT_EQ((co_await get_msg<Inner>(store, keys::agent("default", "typed")))->text(), "typed");
  co_await store.remove(named);
  // Braced temporaries of the key types inside the co_await live until the store has resumed.
  co_await store.set(ResourceKey{"default", "", "Braced", std::string(40, 'c')},
                     std::string(50, 'z'));
  EXPECT_EQ(co_await store.get(ResourceKey{"default", "", "Braced", std::string(40, 'c')}),
            std::optional<std::string>(std::string(50, 'z')));
  EXPECT_EQ((co_await store.list_entries({"default", "", std::string("Braced")})).size(), 1u);
  // With no kind given, the list spans kinds: the key of 'a's, "typed" and the braced key make
  // three, since the key of 'b's was removed above.
  EXPECT_EQ((co_await store.list_keys(ResourceList{"default", "", std::nullopt})).size(), 3u);
  co_await store.remove(ResourceKey{"default", "", "Braced", std::string(40, 'c')});
}

TEST_F(StoreContract, ArgumentsSurviveASuspendingImplementation) {
  SuspendingStore suspending(store_);
  run(round_trip_through(suspending));
  // What the round trip leaves behind is the agent named with 40 'a's and the agent "typed".
  EXPECT_EQ(fake_.size(), 2u);
}

// --- Typed record access ---

TEST_F(StoreContract, SetMsgStoresThePlainEncodingAndGetMsgDecodesIt) {
  const ResourceKey key = keys::agent("default", "typed");
  Inner message;
  message.set_text("hello");
  message.set_number(42);
  run(set_msg(store_, key, message));
  // The stored bytes equal the bare encoding, so a reader can parse the value directly, with no
  // wrapper or header to skip.
  EXPECT_EQ(fake_.peek(key), codec::encode_to_vec(message));
  const std::optional<Inner> read = run(get_msg<Inner>(store_, key));
  // An ASSERT, because the lines after it dereference the optional.
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->text(), "hello");
  EXPECT_EQ(read->number(), 42);
}

TEST_F(StoreContract, SetMsgEncodesWhenCalled) {
  const ResourceKey key = keys::agent("default", "early");
  // The message is destroyed when the lambda returns, so set_msg has to encode it during the call.
  // Encoding put off until the await would read a dead object. The write itself still waits for
  // the await.
  auto pending = [&] {
    Inner message;
    message.set_text("gone before the await");
    return set_msg(store_, key, message);
  }();
  run(std::move(pending));
  EXPECT_EQ(run(get_msg<Inner>(store_, key))->text(), "gone before the await");
}

TEST_F(StoreContract, DefaultMessagesAreEmptyValues) {
  const ResourceKey key = keys::agent("default", "empty");
  // A message with no field set encodes to zero bytes, so the stored value is the empty string and
  // get_msg has to tell it apart from a missing key.
  run(set_msg(store_, key, Inner()));
  EXPECT_EQ(fake_.peek(key), std::optional<std::string>(""));
  const auto read = run(get_msg<Inner>(store_, key));
  ASSERT_TRUE(read.has_value());  // an empty value is a default message, not nothing
  EXPECT_EQ(read->text(), "");
  EXPECT_EQ(run(get_msg<Inner>(store_, keys::agent("default", "missing"))), std::nullopt);
}

TEST_F(StoreContract, GetMsgOfNonProtobufBytesFailsWithTheDecoderMessage) {
  const ResourceKey key = keys::agent("default", "json");
  // Why this cannot parse: '{' is 0x7B, a group start for field 15, and the quote, 0x22, announces
  // a length-delimited field 4. The 'c' that follows is then read as a length of 99, far more than
  // the 24 bytes left.
  run(store_.set(key, "{\"content\": \"not protobuf\"}"));
  const std::string message = error_of(get_msg<Inner>(store_, key));
  // Just the prefix is compared, because the text after it is the decoder's own. The peek that
  // follows checks that a failed read leaves the stored bytes as they were.
  EXPECT_TRUE(message.starts_with("failed to decode Protobuf message: ")) << message;
  EXPECT_EQ(fake_.peek(key), "{\"content\": \"not protobuf\"}");

  fake_.fail_with("store down");
  // A failure of the store passes through the typed helpers with its message unchanged, without
  // the decoding prefix.
  EXPECT_EQ(error_of(get_msg<Inner>(store_, key)), "store down");
  EXPECT_EQ(error_of(set_msg(store_, key, Inner())), "store down");
}

}  // namespace
}  // namespace kovra::control::kv
