// The namespace operations, called directly with CallRequest values, over the in-memory store
// and over SQLite in a temporary folder.

#include "gateway/handlers/namespaces.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "control/kv/identifiers.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "control/kv/sqlite/test_support.h"
#include "gateway/filters/auth.h"
#include "gateway/gateway.h"
#include "gateway/handlers/handler_test_support.h"
#include "testing/async.h"
#include "testing/fake_store.h"
#include "testing/scripted_store.h"
#include "util/base64.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/time.h"

namespace kovra::gateway::handlers {
namespace {

namespace keys = control::keys;
using grpc::Code;
using keys::ResourceKey;
using records::Namespace;
using testing::ScriptedStore;
using testing::StoreOp;
using Labels = std::map<std::string, std::string>;

// Both texts are compared in full, so a change of wording in the handler has to be made here too.
// The authentication tests also use the empty-name text as proof that a request got past the
// policy, since it comes from the operation itself.
constexpr std::string_view kEmptyName = "Namespace name cannot be empty";
constexpr std::string_view kReserved = "Namespace names whose first segment is Sys are reserved";

// Copies a protobuf map, whose iteration order is unspecified, into an ordered std::map, so that
// two label sets can be compared with == whatever order they were filled in.
template <typename Map>
Labels labels_of(const Map& map) {
  return Labels(map.begin(), map.end());
}

// Keeps the order of the response, so comparing the result with a vector checks the order of a
// listing as well as its contents.
std::vector<std::string> names_of(const ListNamespacesResponse& response) {
  std::vector<std::string> names;
  for (const NamespaceResponse& ns : response.namespaces()) names.push_back(ns.name());
  return names;
}

// An Error whose outermost message is `outer`, with a cause below it that no status shows.
Error layered(std::string outer) { return Error("hidden cause").with_context(std::move(outer)); }

// The canonical text of a key is what ScriptedStore takes to pick the call that fails and what it
// gives back from targets(). Building it from the same key helpers keeps the expectations
// independent of how a key is spelled.
std::string metadata_target(std::string_view name) {
  return keys::namespace_metadata(name).canonical();
}
std::string edge_target(std::string_view name) { return namespace_edge_key(name).canonical(); }

// Each step hands back the view the previous call returned, not a copy, because
// next_namespace_ancestor finds its place in `name` from it. Only the collected results are
// copied, so they outlive `name`. For 'a:b:c' the calls give 'a', then 'a:b', then nothing.
std::vector<std::string> ancestors_of(std::string_view name) {
  std::vector<std::string> ancestors;
  for (std::optional<std::string_view> ancestor = next_namespace_ancestor(name, std::nullopt);
       ancestor; ancestor = next_namespace_ancestor(name, *ancestor)) {
    ancestors.emplace_back(*ancestor);
  }
  return ancestors;
}

// `segment` `count` times, joined by ":".
std::string repeated_segment(std::string_view segment, std::size_t count) {
  // The first segment is written before the loop, so a count of 0 also gives one segment. ("x",
  // 6000) gives 6,000 letters and 5,999 separators, 11,999 bytes, which is past the default byte
  // bound as well as the segment bound.
  std::string name(segment);
  for (std::size_t i = 1; i < count; ++i) name += fmt::format(":{}", segment);
  return name;
}

// `count` segments "s0", "s1", ... joined by ":".
std::string segmented_name(std::size_t count) {
  // Short segments keep the name far below the byte bound, so only the segment bound can refuse
  // it: 33 segments take 20 bytes for s0 to s9, 69 for s10 to s32 and 32 separators, 121 bytes in
  // all.
  std::string name = "s0";
  for (std::size_t i = 1; i < count; ++i) name += fmt::format(":s{}", i);
  return name;
}

// The operations over one backend ("fake" or "sqlite"), behind a ScriptedStore.
class NamespaceHandlers : public ::testing::TestWithParam<std::string> {
 protected:
  // Builds the backend first, then the ScriptedStore around it, and the gateway last, because
  // use_auth hands `store_` to the gateway it makes. Every test therefore starts with an empty
  // store, no scripted failures and no authentication.
  void SetUp() override {
    control::kv::KeyValueStorePtr inner;
    if (GetParam() == "sqlite") {
      dir_.emplace();
      inner = run(control::kv::sqlite::SqliteKvStore::create(
          runtime_, control::kv::sqlite_url_for_path(dir_->path() / "kv.db"), "kv_store"));
    } else {
      inner = std::make_shared<kovra::testing::FakeStore>();
    }
    store_ = std::make_shared<ScriptedStore>(std::move(inner));
    use_auth(std::nullopt);
  }

  // Replaces the gateway but keeps `store_`, so what a test has stored survives a change of
  // configuration. This and use_limits don't combine: each builds a gateway with only its own
  // setting, so the later call drops what the earlier one set.
  void use_auth(std::optional<filters::AuthConfig> config) {
    gateway_ = (std::make_shared<const Gateway>(std::move(config), store_));
  }
  void use_limits(HandlerLimits limits) {
    gateway_ =
        std::make_shared<const Gateway>(std::nullopt, store_, nullptr, nullptr, nullptr, limits);
  }

  // Drives a coroutine to its end on `runtime_` and returns its result, which lets the tests read
  // as plain sequential code. An exception out of the coroutine reaches the caller, as the
  // cancellation test requires.
  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return kovra::testing::run_bounded(runtime_, std::move(body));
  }

  // Goes through call_row with the operation's name instead of calling the handler function, so
  // the row's policy runs first. The authentication tests depend on this, and so do the helpers
  // for the other three operations.
  Answer<NamespaceResponse> create(std::string name, bool recursive = false, Labels labels = {},
                                   grpc::Metadata metadata = {}) {
    CreateNamespaceRequest message;
    message.set_name(std::move(name));
    message.set_recursive(recursive);
    for (auto& [key, value] : labels) (*message.mutable_labels())[key] = value;
    return run(call_row<NamespaceResponse>("CreateNamespace", gateway_,
                                           request_of(std::move(message), std::move(metadata))));
  }
  Answer<NamespaceResponse> get(std::string name, grpc::Metadata metadata = {}) {
    GetNamespaceRequest message;
    message.set_name(std::move(name));
    return run(call_row<NamespaceResponse>("GetNamespace", gateway_,
                                           request_of(std::move(message), std::move(metadata))));
  }
  Answer<NamespaceResponse> remove(std::string name, grpc::Metadata metadata = {}) {
    DeleteNamespaceRequest message;
    message.set_name(std::move(name));
    return run(call_row<NamespaceResponse>("DeleteNamespace", gateway_,
                                           request_of(std::move(message), std::move(metadata))));
  }
  Answer<ListNamespacesResponse> list(std::optional<std::string> parent,
                                      grpc::Metadata metadata = {}) {
    ListNamespacesRequest message;
    // An absent parent and an empty one are different requests: nullopt leaves the field unset,
    // while "" sets it to an empty value. Both must list the roots, and the helper keeps them
    // apart so that a test can check each.
    if (parent) message.set_parent(*parent);
    return run(call_row<ListNamespacesResponse>(
        "ListNamespaces", gateway_, request_of(std::move(message), std::move(metadata))));
  }
  // Demands a successful answer, so it can't be used where a listing is expected to fail; those
  // tests call list() and check the status.
  std::vector<std::string> listed(std::optional<std::string> parent) {
    return names_of(expect_ok(list(std::move(parent))));
  }

  // Direct access to the store underneath, past the scripted failures and the call record.
  std::optional<std::string> raw(const ResourceKey& key) { return run(store_->inner().get(key)); }
  void put_raw(const ResourceKey& key, std::string value) {
    run(store_->inner().set(key, std::move(value)));
  }
  // nullopt means that no bytes are stored under the metadata key. A soft-deleted namespace still
  // gives a record, so tests for deletion must look at is_deleted() and not at whether there is a
  // value.
  std::optional<Namespace> record(std::string_view name) {
    std::optional<std::string> bytes = raw(keys::namespace_metadata(name));
    if (!bytes) return std::nullopt;
    return codec::decode<Namespace>(*bytes);
  }
  // Writes the record alone, under the key made from its own name, and no edge. Tests use it for
  // states a normal creation would not leave, such as a record whose parent does not match its
  // name.
  void put_record(const Namespace& record) {
    put_raw(keys::namespace_metadata(record.name()), codec::encode_to_vec(record));
  }
  // The value is the child's full name, although the key ends in the last segment only:
  // edge("a:b") reads the key (a, NamespaceRef, b) and is expected to give 'a:b'.
  std::optional<std::string> edge(std::string_view name) { return raw(namespace_edge_key(name)); }
  // A namespace as the node's start-up writes one: edge and record.
  void put_namespace(std::string_view name, Labels labels = {}, bool deleted = false,
                     std::int64_t deleted_at = 0) {
    // Writes to the inner store, so the name bounds, the scripted failures and the call record
    // don't apply. Ancestors are not created: a test that needs the whole chain has to put each
    // one itself.
    Namespace stored;
    stored.set_name(std::string(name));
    // A root leaves the field unset, which reads back as "". A name such as ':a' has the empty
    // string as its real parent, so the two look the same in the record and differ only in their
    // edge keys.
    if (auto parent = namespace_parent(name)) stored.set_parent(*parent);
    stored.set_is_deleted(deleted);
    stored.set_deleted_at(deleted_at);
    for (auto& [key, value] : labels) (*stored.mutable_labels())[key] = value;
    put_raw(namespace_edge_key(name), std::string(name));
    put_record(stored);
  }

  // Members are destroyed in reverse order, so the gateway and the store are released before the
  // temporary folder that holds the SQLite file, and the runtime that drives the store goes last.
  // Keep this order when adding members.
  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 2}};
  std::optional<control::kv::sqlite::testing::TempDir> dir_;
  std::shared_ptr<ScriptedStore> store_;
  std::shared_ptr<const Gateway> gateway_;
};

// Runs each TEST_P once per backend, with the backend's name as the suffix of the test name.
// GoogleTest accepts only letters, digits and underscores there, so a new backend name must keep
// to them.
INSTANTIATE_TEST_SUITE_P(Backends, NamespaceHandlers, ::testing::Values("fake", "sqlite"),
                         [](const auto& info) { return info.param; });

// --- Names ---

TEST(NamespaceNames, SegmentsParentsEdgesAndAncestors) {
  // The expected edge key is written out part by part and not built with the keys helpers, so the
  // row pins the stored layout itself: the parent, or "Sys" for a root, then an empty part,
  // "NamespaceRef" and the last segment.
  struct Row {
    std::string name;
    std::optional<std::string> parent;
    std::string edge_name;
    std::vector<std::string> ancestors;
    ResourceKey edge_key;
  };
  const std::vector<Row> rows = {
      {"a", std::nullopt, "a", {}, ResourceKey("Sys", "", "NamespaceRef", "a")},
      {" ", std::nullopt, " ", {}, ResourceKey("Sys", "", "NamespaceRef", " ")},
      {"a:b", "a", "b", {"a"}, ResourceKey("a", "", "NamespaceRef", "b")},
      {"sales:alpha:dev",
       "sales:alpha",
       "dev",
       {"sales", "sales:alpha"},
       ResourceKey("sales:alpha", "", "NamespaceRef", "dev")},
      {"a::b", "a:", "b", {"a", "a:"}, ResourceKey("a:", "", "NamespaceRef", "b")},
      {"a:", "a", "", {"a"}, ResourceKey("a", "", "NamespaceRef", "")},
      // A leading empty segment: the ancestors are the name cut before each ":", so ':a:b'
      // lies under ':a' and '', never under the unrelated root 'a'.
      {":a:b", ":a", "b", {"", ":a"}, ResourceKey(":a", "", "NamespaceRef", "b")},
      {":a", "", "a", {""}, ResourceKey("", "", "NamespaceRef", "a")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(namespace_parent(row.name), row.parent);
    EXPECT_EQ(namespace_edge_name(row.name), row.edge_name);
    EXPECT_EQ(ancestors_of(row.name), row.ancestors);
    EXPECT_EQ(namespace_edge_key(row.name), row.edge_key);
  }
}

TEST(NamespaceNames, OnlyAFirstSegmentOfSysIsReserved) {
  // The whole first segment is compared, exactly and with its case. 'Sysx:a' shows that a prefix
  // match would be wrong, ' Sys' that nothing is trimmed, and ':Sys' that an empty first segment
  // counts, which makes "Sys" the second one.
  const std::vector<std::pair<std::string, bool>> rows = {
      {"Sys", true},    {"Sys:x", true}, {"Sys:", true},    {"Sys:a:b", true},
      {"sys", false},   {"SYS", false},  {"Sys2", false},   {" Sys", false},
      {"x:Sys", false}, {":Sys", false}, {"Sysx:a", false}, {"", false},
  };
  for (const auto& [name, reserved] : rows) {
    EXPECT_EQ(is_reserved_namespace_name(name), reserved) << name;
  }
}

TEST(NamespaceNames, ResponseLeavesAnEmptyParentAbsent) {
  // The record's parent is left unset here and reads as "", which the response must turn into an
  // absent field. The other fields are set to values other than their defaults, so a field that is
  // not copied shows up.
  Namespace root;
  root.set_name("a");
  root.set_is_deleted(true);
  root.set_deleted_at(1'700'000'000);
  (*root.mutable_labels())["k"] = "v";
  const NamespaceResponse root_response = namespace_response(root);
  EXPECT_EQ(root_response.name(), "a");
  EXPECT_FALSE(root_response.has_parent());
  EXPECT_TRUE(root_response.is_deleted());
  EXPECT_EQ(root_response.deleted_at(), 1'700'000'000);
  EXPECT_EQ(labels_of(root_response.labels()), (Labels{{"k", "v"}}));

  Namespace child;
  child.set_name("a:b");
  child.set_parent("a");
  const NamespaceResponse child_response = namespace_response(child);
  ASSERT_TRUE(child_response.has_parent());
  EXPECT_EQ(child_response.parent(), "a");
}

// --- CreateNamespace ---

TEST_P(NamespaceHandlers, CreateRefusesEmptyAndReservedNamesWithoutTouchingTheStore) {
  // The requests are recursive and carry labels, so a refusal that came after the ancestor walk
  // would be caught: for 'Sys:x' that walk would already have created the root 'Sys'.
  const std::vector<std::pair<std::string, std::string_view>> rows = {
      {"", kEmptyName}, {"Sys", kReserved}, {"Sys:x", kReserved}, {"Sys:x:y", kReserved}};
  for (const auto& [name, message] : rows) {
    SCOPED_TRACE(name);
    expect_status(create(name, /*recursive=*/true, {{"k", "v"}}), Code::invalid_argument, message);
  }
  // The whole call record must be empty, not just the writes, so the name is judged before the
  // namespace's own record is read.
  EXPECT_TRUE(store_->calls().empty());
}

TEST_P(NamespaceHandlers, CreateRefusesANamePastEitherBoundAndStoresNothing) {
  // The default limits are taken from HandlerLimits, while 1024 and 32 are written out in the
  // expected texts and names. A change of a default therefore fails here and has to be made on
  // purpose.
  const HandlerLimits defaults;
  const HandlerLimits small{.max_namespace_segments = 3, .max_namespace_bytes = 8};
  const std::string too_long = fmt::format("Namespace name must be at most {} bytes", 1024);
  const std::string too_deep = fmt::format("Namespace name must have at most {} segments", 32);
  struct Row {
    const char* what;
    HandlerLimits limits;
    std::string name;
    std::optional<std::string> refusal;  // nullopt: created
  };
  // Most rows pass one bound and stay within the other, so the message shows which check refused.
  // 32 colons are 33 empty segments in only 32 bytes; 'a:b:c:d' has 4 segments in 7 bytes. Where
  // 6,000 segments break both default bounds, the byte message is expected, which fixes the order
  // of the checks. With the byte bound raised to 1,048,576, the same 11,999-byte name reaches the
  // segment check.
  const std::vector<Row> rows = {
      {"bytes at the bound", defaults, std::string(1024, 'b'), std::nullopt},
      {"bytes past the bound", defaults, std::string(1025, 'b'), too_long},
      {"segments at the bound", defaults, segmented_name(32), std::nullopt},
      {"segments past the bound", defaults, segmented_name(33), too_deep},
      {"empty segments count", defaults, std::string(32, ':'), too_deep},
      // 6,000 segments in 12 KB, which a recursive creation would store as 12,000 records.
      {"many segments, bytes first", defaults, repeated_segment("x", 6000), too_long},
      {"many segments within the bytes", HandlerLimits{.max_namespace_bytes = 1 << 20},
       repeated_segment("x", 6000), too_deep},
      {"set segments at the bound", small, "a:b:c", std::nullopt},
      {"set segments past the bound", small, "a:b:c:d",
       "Namespace name must have at most 3 segments"},
      {"set bytes at the bound", small, "abcdefgh", std::nullopt},
      {"set bytes past the bound", small, "abcdefghi", "Namespace name must be at most 8 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    use_limits(row.limits);
    // The rows share one store, so the record of calls from the row before must go first;
    // otherwise the check that a refusal touches nothing would see that row's writes.
    store_->clear_calls();
    const Answer<NamespaceResponse> answer = create(row.name, /*recursive=*/true, {{"k", "v"}});
    if (row.refusal) {
      expect_status(answer, Code::invalid_argument, *row.refusal);
      EXPECT_TRUE(store_->calls().empty());
      continue;
    }
    EXPECT_EQ(expect_ok(answer).name(), row.name);
    EXPECT_TRUE(record(row.name));
    // A name of one segment has no ancestors and skips the loop. The 32-segment name has 31, each
    // with an edge and a record, so together with its own two values the creation stores 64.
    for (const std::string& ancestor : ancestors_of(row.name)) {
      EXPECT_TRUE(record(ancestor)) << ancestor;
      EXPECT_EQ(edge(ancestor), ancestor);
    }
  }
}

TEST_P(NamespaceHandlers, StoredNamesPastTheBoundsAreStillServed) {
  // 'team:dev' fits these limits exactly, with 2 segments and 8 bytes. 'team:dev:bots' is past
  // both, with 3 segments and 13 bytes, so it has to be put into the store directly.
  use_limits(HandlerLimits{.max_namespace_segments = 2, .max_namespace_bytes = 8});
  const std::string name = "team:dev:bots";
  put_namespace("team:dev");
  put_namespace(name, {{"k", "v"}});

  EXPECT_EQ(labels_of(expect_ok(get(name)).labels()), (Labels{{"k", "v"}}));
  EXPECT_EQ(listed("team:dev"), (std::vector<std::string>{name}));
  EXPECT_TRUE(expect_ok(remove(name)).is_deleted());
  // Creating it again is a creating request: the bound applies.
  expect_status(create(name), Code::invalid_argument, "Namespace name must be at most 8 bytes");
  // The name is refused before its record is looked at, so a deleted namespace whose name is now
  // past the bounds can't be brought back by creating it again.
  EXPECT_TRUE(record(name)->is_deleted());
}

TEST_P(NamespaceHandlers, CreateRootWritesEdgeThenRecord) {
  const NamespaceResponse& created = expect_ok(create("a", false, {{"team", "x"}}));
  EXPECT_EQ(created.name(), "a");
  EXPECT_FALSE(created.has_parent());
  EXPECT_FALSE(created.is_deleted());
  EXPECT_EQ(created.deleted_at(), 0);
  EXPECT_EQ(labels_of(created.labels()), (Labels{{"team", "x"}}));

  EXPECT_EQ(raw(ResourceKey("Sys", "", "NamespaceRef", "a")), "a");
  const std::optional<Namespace> stored = record("a");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name(), "a");
  EXPECT_EQ(stored->parent(), "");
  EXPECT_EQ(labels_of(stored->labels()), (Labels{{"team", "x"}}));
  // The order matters: the edge goes first, so a creation that stops halfway leaves an edge
  // without a record, which a listing skips. The other order could leave a live record that no
  // listing shows.
  EXPECT_EQ(store_->targets(StoreOp::set),
            (std::vector<std::string>{edge_target("a"), metadata_target("a")}));
}

TEST_P(NamespaceHandlers, CreateAcceptsABlankNameAsARoot) {
  EXPECT_EQ(expect_ok(create(" ")).name(), " ");
  EXPECT_EQ(raw(ResourceKey("Sys", "", "NamespaceRef", " ")), " ");
  EXPECT_EQ(listed(std::nullopt), (std::vector<std::string>{" "}));
}

TEST_P(NamespaceHandlers, CreateChildWithoutRecursiveLeavesTheParentAbsent) {
  const NamespaceResponse& created = expect_ok(create("a:b"));
  ASSERT_TRUE(created.has_parent());
  EXPECT_EQ(created.parent(), "a");
  EXPECT_EQ(raw(ResourceKey("a", "", "NamespaceRef", "b")), "a:b");

  // Creating 'a:b' writes an edge under 'a' but nothing for 'a' itself. So 'a' is not found and is
  // not among the roots, yet listing it gives 'a:b', because a listing reads the edges under the
  // given name and does not ask for that name's own record.
  expect_status(get("a"), Code::not_found, "Namespace not found");
  EXPECT_EQ(listed(std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(listed("a"), (std::vector<std::string>{"a:b"}));
}

TEST_P(NamespaceHandlers, CreateRecursiveMakesEveryMissingAncestorWithoutLabels) {
  const NamespaceResponse& created = expect_ok(create("a:b:c", true, {{"tier", "gold"}}));
  EXPECT_EQ(created.parent(), "a:b");
  EXPECT_EQ(labels_of(created.labels()), (Labels{{"tier", "gold"}}));

  // Each pair is a name and the parent its record must hold. The root's is "", since a record
  // keeps an empty parent where a response leaves it out.
  const std::vector<std::pair<std::string, std::string>> chain = {
      {"a", ""}, {"a:b", "a"}, {"a:b:c", "a:b"}};
  for (const auto& [name, parent] : chain) {
    SCOPED_TRACE(name);
    const std::optional<Namespace> stored = record(name);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->parent(), parent);
    EXPECT_FALSE(stored->is_deleted());
    EXPECT_EQ(edge(name), name);
  }
  EXPECT_TRUE(record("a")->labels().empty());
  EXPECT_TRUE(record("a:b")->labels().empty());
  EXPECT_EQ(listed(std::nullopt), (std::vector<std::string>{"a"}));
  EXPECT_EQ(listed("a"), (std::vector<std::string>{"a:b"}));
  EXPECT_EQ(listed("a:b"), (std::vector<std::string>{"a:b:c"}));
}

TEST_P(NamespaceHandlers, CreateRecursiveLeavesExistingAncestorsAsTheyAre) {
  put_namespace("a", {{"keep", "1"}}, /*deleted=*/true, /*deleted_at=*/1'600'000'000);
  put_namespace("a:b", {{"keep", "2"}});
  store_->clear_calls();

  EXPECT_EQ(expect_ok(create("a:b:c", true)).name(), "a:b:c");

  const std::optional<Namespace> deleted = record("a");
  EXPECT_TRUE(deleted->is_deleted());
  EXPECT_EQ(deleted->deleted_at(), 1'600'000'000);
  EXPECT_EQ(labels_of(deleted->labels()), (Labels{{"keep", "1"}}));
  EXPECT_EQ(labels_of(record("a:b")->labels()), (Labels{{"keep", "2"}}));
  // Creating three absent levels would take 6 writes, two for each. Both ancestors have records
  // here, one of them deleted, so only the 2 writes of the requested name may appear.
  EXPECT_EQ(store_->targets(StoreOp::set),
            (std::vector<std::string>{edge_target("a:b:c"), metadata_target("a:b:c")}));
  EXPECT_EQ(listed("a:b"), (std::vector<std::string>{"a:b:c"}));
}

TEST_P(NamespaceHandlers, CreateRecursiveUnderADeletedParentCreatesTheChild) {
  put_namespace("a", {}, /*deleted=*/true, 1'600'000'000);
  EXPECT_EQ(expect_ok(create("a:b", true)).parent(), "a");
  EXPECT_TRUE(record("a")->is_deleted());
  // A listing looks at whether the children are deleted, not the parent, so a live child stays
  // reachable under a deleted namespace.
  EXPECT_EQ(listed("a"), (std::vector<std::string>{"a:b"}));
}

TEST_P(NamespaceHandlers, CreateRecursiveAcceptsEmptySegments) {
  expect_ok(create("a::b", true));
  // The chain is 'a', 'a:' and 'a::b'. The middle one has an empty last segment, so its edge key
  // under 'a' ends in an empty name while its value is still the full name 'a:'.
  EXPECT_EQ(raw(ResourceKey("Sys", "", "NamespaceRef", "a")), "a");
  EXPECT_EQ(raw(ResourceKey("a", "", "NamespaceRef", "")), "a:");
  EXPECT_EQ(raw(ResourceKey("a:", "", "NamespaceRef", "b")), "a::b");
  EXPECT_EQ(record("a:")->parent(), "a");
  EXPECT_EQ(record("a::b")->parent(), "a:");
}

TEST_P(NamespaceHandlers, CreateRecursiveWithALeadingEmptySegmentFollowsTheRealChain) {
  expect_ok(create(":a:b", true));
  // The empty name is refused as a requested name, but here it is a real ancestor and gets a
  // record like the others. Skipping it would break the chain that the parent of ':a' points to.
  EXPECT_TRUE(record(""));
  EXPECT_TRUE(record(":a"));
  EXPECT_EQ(raw(ResourceKey("", "", "NamespaceRef", "a")), ":a");
  EXPECT_FALSE(record("a")) << "an unrelated root was created";
  EXPECT_FALSE(raw(ResourceKey("Sys", "", "NamespaceRef", "a")));
}

TEST_P(NamespaceHandlers, CreateOfALiveNamespaceMergesLabelsAndChangesNothingElse) {
  // A stored record whose fields differ from what a fresh creation would write: they stay.
  Namespace stored;
  // The parent "elsewhere" is deliberately not what the name gives, which would be 'p'. If the
  // merge built a new record instead of changing the stored one, the parent would come back as
  // 'p'.
  stored.set_name("p:q");
  stored.set_parent("elsewhere");
  (*stored.mutable_labels())["x"] = "1";
  (*stored.mutable_labels())["y"] = "2";
  put_record(stored);

  // The request is recursive, yet no ancestor may be created: a live record ends the operation
  // with the merge. Of the labels, x keeps 1 because the request lacks it, y goes from 2 to 3 and
  // z is added.
  const NamespaceResponse& merged = expect_ok(create("p:q", true, {{"y", "3"}, {"z", "4"}}));
  EXPECT_EQ(merged.parent(), "elsewhere");
  EXPECT_EQ(labels_of(merged.labels()), (Labels{{"x", "1"}, {"y", "3"}, {"z", "4"}}));
  EXPECT_EQ(labels_of(record("p:q")->labels()), (Labels{{"x", "1"}, {"y", "3"}, {"z", "4"}}));
  // No already-exists error, no ancestors, no edge.
  EXPECT_EQ(store_->targets(StoreOp::set), (std::vector<std::string>{metadata_target("p:q")}));
  EXPECT_FALSE(record("p"));
  EXPECT_FALSE(edge("p:q"));
}

TEST_P(NamespaceHandlers, CreateOfADeletedNamespaceStartsAfresh) {
  put_namespace("a", {{"old", "1"}}, /*deleted=*/true, 1'600'000'000);
  const NamespaceResponse& revived = expect_ok(create("a", false, {{"new", "2"}}));
  EXPECT_FALSE(revived.is_deleted());
  EXPECT_EQ(revived.deleted_at(), 0);
  EXPECT_EQ(labels_of(revived.labels()), (Labels{{"new", "2"}}));
  EXPECT_EQ(labels_of(record("a")->labels()), (Labels{{"new", "2"}}));
  // Both values are written, as for a name that was never stored; reviving does not rely on the
  // old edge still being there.
  EXPECT_EQ(store_->targets(StoreOp::set),
            (std::vector<std::string>{edge_target("a"), metadata_target("a")}));
}

TEST_P(NamespaceHandlers, CreateReportsAnUnreadableOwnRecordAndWritesNothing) {
  struct Row {
    std::string what;
    // Run only when the row's turn comes, after the failures are cleared and a good record is put
    // back, so one row's damage doesn't carry over into the next.
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"store failure",
       [&] { store_->fail(StoreOp::get, metadata_target("a"), layered("database is locked")); },
       "Failed to read namespace metadata: database is locked"},
      {"undecodable record", [&] { put_raw(keys::namespace_metadata("a"), "\xff"); }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    store_->clear_failures();
    put_namespace("a", {{"live", "1"}});
    row.arrange();
    // Taken after the row's arrangement, so for the undecodable record it holds the bad byte
    // itself. The later comparison then proves that the call left even unreadable bytes as they
    // were.
    const std::optional<std::string> before = raw(keys::namespace_metadata("a"));
    store_->clear_calls();

    const Answer<NamespaceResponse> answer = create("a", true, {{"new", "2"}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.status().code, Code::internal);
    // An empty message stands for a decode failure. Only its prefix is checked, since the rest of
    // the text comes from the decoder.
    if (row.message.empty()) {
      EXPECT_TRUE(answer.status().message.starts_with(
          "Failed to read namespace metadata: failed to decode Protobuf message: "))
          << answer.status().message;
    } else {
      EXPECT_EQ(answer.status().message, row.message);
    }
    // An unreadable record must not be taken for an absent one: creation would then replace a
    // namespace that may be live, and its stored labels would be lost.
    EXPECT_TRUE(store_->targets(StoreOp::set).empty());
    EXPECT_EQ(raw(keys::namespace_metadata("a")), before);
  }
}

TEST_P(NamespaceHandlers, CreateReportsFailedWritesWithTheirOwnTexts) {
  struct Row {
    std::string what;
    std::string name;
    bool live;  // the namespace exists before the call
    std::string failing_target;
    std::string message;
  };
  // Each write has its own text, so the answer tells which step failed. The live row reaches only
  // the update, and the root and child rows differ in the edge message. 'r:c' is created although
  // 'r' was not, as a missing parent is no error.
  const std::vector<Row> rows = {
      {"update of a live record", "a", true, metadata_target("a"),
       "Failed to update namespace metadata: disk full"},
      {"root edge", "r", false, edge_target("r"), "Failed to write root edge reference: disk full"},
      {"child edge", "r:c", false, edge_target("r:c"), "Failed to write edge reference: disk full"},
      {"new record", "n", false, metadata_target("n"),
       "Failed to write namespace metadata: disk full"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.live) put_namespace(row.name);
    store_->clear_failures();
    store_->fail(StoreOp::set, row.failing_target, layered("disk full"));
    expect_status(create(row.name, false, {{"k", "v"}}), Code::internal, row.message);
  }
  store_->clear_failures();
  EXPECT_FALSE(record("r")) << "the record was written after its edge failed";
  EXPECT_FALSE(record("r:c"));
}

TEST_P(NamespaceHandlers, AnEdgeLeftWithoutItsRecordIsUnlistedUntilCreatedAgain) {
  store_->fail(StoreOp::set, metadata_target("n"), Error("disk full"));
  expect_status(create("n"), Code::internal, "Failed to write namespace metadata: disk full");
  EXPECT_EQ(edge("n"), "n");
  // The edge is found by the listing, but it leads to no record, so the child is left out without
  // an error.
  EXPECT_EQ(listed(std::nullopt), std::vector<std::string>{});

  store_->clear_failures();
  // The name's own record is absent, so this runs as a full creation again and replaces the
  // leftover edge with the same value. Retrying is therefore enough to repair a half-finished
  // creation.
  expect_ok(create("n"));
  EXPECT_EQ(listed(std::nullopt), (std::vector<std::string>{"n"}));
}

TEST_P(NamespaceHandlers, CreateRecursiveIgnoresAncestorFailuresButLeavesUnreadableOnesAlone) {
  // 'a' exists but cannot be read: it must not be overwritten. 'a:b' fails on its edge: its
  // record is not written either. 'a:b:c' fails on its record write. The call still succeeds.
  put_namespace("a", {{"live", "1"}});
  const std::optional<std::string> a_before = raw(keys::namespace_metadata("a"));
  store_->fail(StoreOp::get, metadata_target("a"), Error("read failed"));
  store_->fail(StoreOp::set, edge_target("a:b"), Error("edge failed"));
  store_->fail(StoreOp::set, metadata_target("a:b:c"), Error("record failed"));

  const NamespaceResponse& created = expect_ok(create("a:b:c:d", true));
  EXPECT_EQ(created.name(), "a:b:c:d");

  EXPECT_EQ(raw(keys::namespace_metadata("a")), a_before);
  EXPECT_FALSE(record("a:b"));
  EXPECT_EQ(edge("a:b:c"), "a:b:c");
  EXPECT_FALSE(record("a:b:c"));
  EXPECT_TRUE(record("a:b:c:d"));

  // Once the store recovers, a recursive creation of what is missing fills in the chain ('a:b:c:d'
  // itself is live now, and creating a live namespace only merges labels).
  store_->clear_failures();
  // 'a' is readable again and stays as it is, 'a:b' gets both of its values, and 'a:b:c' gets the
  // record it lacked. The edge of 'a:b:c:d' was written by the first call, so that child is listed
  // without being created again.
  expect_ok(create("a:b:c", true));
  EXPECT_TRUE(record("a:b"));
  EXPECT_TRUE(record("a:b:c"));
  EXPECT_EQ(listed("a"), (std::vector<std::string>{"a:b"}));
  EXPECT_EQ(listed("a:b"), (std::vector<std::string>{"a:b:c"}));
  EXPECT_EQ(listed("a:b:c"), (std::vector<std::string>{"a:b:c:d"}));
}

TEST_P(NamespaceHandlers, ACancelledStoreCallIsNotTakenForAnIgnorableFailure) {
  // A cancelled call arrives as an exception with operation_aborted. It hits the read of an
  // ancestor, where an ordinary store error is ignored; if this one were ignored too, the creation
  // would go on writing after its caller had cancelled it.
  store_->fail(
      StoreOp::get, metadata_target("a"),
      std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)));
  EXPECT_THROW(create("a:b", true), boost::system::system_error);
  EXPECT_TRUE(store_->targets(StoreOp::set).empty());
}

// --- GetNamespace ---

TEST_P(NamespaceHandlers, GetAnswersTheStoredRecordDeletedOnesIncluded) {
  put_namespace("a:b", {{"k", "v"}});
  const NamespaceResponse& live = expect_ok(get("a:b"));
  EXPECT_EQ(live.name(), "a:b");
  EXPECT_EQ(live.parent(), "a");
  EXPECT_EQ(labels_of(live.labels()), (Labels{{"k", "v"}}));

  put_namespace("gone", {}, /*deleted=*/true, 1'700'000'123);
  const NamespaceResponse& deleted = expect_ok(get("gone"));
  EXPECT_TRUE(deleted.is_deleted());
  EXPECT_EQ(deleted.deleted_at(), 1'700'000'123);
}

TEST_P(NamespaceHandlers, GetAndDeleteFailures) {
  struct Row {
    std::string what;
    std::string name;
    std::function<void()> arrange;
    Code code;
    std::string message;  // empty: begins with the decode prefix
  };
  const std::vector<Row> rows = {
      {"absent", "nope", [] {}, Code::not_found, "Namespace not found"},
      {"empty name", "", [] {}, Code::not_found, "Namespace not found"},
      {"store failure", "x",
       [&] { store_->fail(StoreOp::get, metadata_target("x"), layered("I/O error")); },
       Code::internal, "Failed to read namespace metadata: I/O error"},
      {"undecodable", "bad", [&] { put_raw(keys::namespace_metadata("bad"), "\xff"); },
       Code::internal, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    store_->clear_failures();
    row.arrange();
    // Both operations read the record first and must answer alike. The arrangement is made once
    // per row, so the scripted failure has to hold for both calls and not just for the first.
    for (const bool deleting : {false, true}) {
      store_->clear_calls();
      const Answer<NamespaceResponse> answer = deleting ? remove(row.name) : get(row.name);
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.status().code, row.code);
      if (row.message.empty()) {
        EXPECT_TRUE(answer.status().message.starts_with(
            "Failed to read namespace metadata: failed to decode Protobuf message: "))
            << answer.status().message;
      } else {
        EXPECT_EQ(answer.status().message, row.message);
      }
      EXPECT_TRUE(store_->targets(StoreOp::set).empty());
    }
  }
}

// --- DeleteNamespace ---

TEST_P(NamespaceHandlers, DeleteMarksTheRecordWithTheTimeInSeconds) {
  put_namespace("a", {{"k", "v"}});
  // The clock is cut to whole seconds by integer division on both sides, the same unit as
  // deleted_at. The range allows for a second passing during the call: 1,999,999 microseconds give
  // 1 and 2,000,001 give 2, and either is accepted.
  const std::int64_t before = util::now_micros() / 1'000'000;
  const NamespaceResponse deleted = expect_ok(remove("a"));
  const std::int64_t after = util::now_micros() / 1'000'000;

  EXPECT_TRUE(deleted.is_deleted());
  EXPECT_GE(deleted.deleted_at(), before);
  EXPECT_LE(deleted.deleted_at(), after);
  EXPECT_EQ(labels_of(deleted.labels()), (Labels{{"k", "v"}}));
  const std::optional<Namespace> stored = record("a");
  EXPECT_TRUE(stored->is_deleted());
  EXPECT_EQ(stored->deleted_at(), deleted.deleted_at());
  EXPECT_EQ(edge("a"), "a") << "the edge stays";

  const NamespaceResponse& again = expect_ok(get("a"));
  EXPECT_TRUE(again.is_deleted());
  EXPECT_EQ(again.deleted_at(), deleted.deleted_at());
  // A second deletion is refused instead of repeated, so the time of the first one is kept.
  expect_status(remove("a"), Code::failed_precondition, "Namespace is already deleted");
}

TEST_P(NamespaceHandlers, DeleteLeavesChildrenLiveAndListed) {
  expect_ok(create("a:b:c", true));
  expect_ok(remove("a:b"));
  EXPECT_FALSE(record("a:b:c")->is_deleted());
  // Only the named record is marked. 'a:b' drops out of the listing of 'a' because its record is
  // deleted, although its edge is still there, while its own edges still lead to the live 'a:b:c'.
  EXPECT_EQ(listed("a:b"), (std::vector<std::string>{"a:b:c"}));
  EXPECT_EQ(listed("a"), std::vector<std::string>{});
}

TEST_P(NamespaceHandlers, DeleteReportsAFailedWrite) {
  put_namespace("a");
  store_->fail(StoreOp::set, metadata_target("a"), layered("read-only database"));
  expect_status(remove("a"), Code::internal,
                "Failed to write namespace metadata: read-only database");
  store_->clear_failures();
  // The read-only failure leaves the namespace live, so the same deletion can be tried again and
  // won't be refused as already done.
  EXPECT_FALSE(record("a")->is_deleted());
}

// --- ListNamespaces ---

TEST_P(NamespaceHandlers, ListWithoutAParentListsTheRootsInNameOrder) {
  // Created out of order, so the sorted result can't come from insertion order. 'a:x' has its edge
  // under 'a' and must not turn up among the roots.
  for (const char* name : {"c", "a", "b", "a:x"}) expect_ok(create(name));
  const std::vector<std::string> roots = {"a", "b", "c"};
  EXPECT_EQ(listed(std::nullopt), roots);
  EXPECT_EQ(listed(""), roots);
  EXPECT_EQ(listed("Sys"), roots);
  // A parent that does not exist gives an empty list and not NOT_FOUND, since only its edges are
  // looked up.
  EXPECT_EQ(listed("missing"), std::vector<std::string>{});

  const ListNamespacesResponse& response = expect_ok(list(std::nullopt));
  for (const NamespaceResponse& ns : response.namespaces()) {
    EXPECT_FALSE(ns.has_parent());
    EXPECT_FALSE(ns.is_deleted());
  }
}

TEST_P(NamespaceHandlers, ListSkipsUnusableEdgesAndRecords) {
  put_namespace("a");
  put_namespace("b");
  put_namespace("c", {}, /*deleted=*/true, 1'600'000'000);
  put_raw(namespace_edge_key("d"), "\xff\xfe");  // not UTF-8
  put_raw(namespace_edge_key("e"), "e");         // no record
  put_namespace("f");  // a read of its edge fails, but the edges come with their listing
  put_namespace("g");
  put_raw(keys::namespace_metadata("g"), "\xff");  // undecodable record
  put_namespace("h");                              // its record read fails
  put_raw(namespace_edge_key("i"), "b:alias");     // the value names the child
  put_namespace("b:alias");
  // This failure would drop 'f' if each edge were fetched on its own after the listing. Its
  // presence in the result shows that the values come with the listing, in one call.
  store_->fail(StoreOp::get, edge_target("f"), Error("edge read failed"));
  store_->fail(StoreOp::get, metadata_target("h"), Error("record read failed"));

  // The order is that of the edge names, not of the full names: 'b:alias' comes last because it is
  // reached through the edge 'i'. Its own edge lies under 'b', so it appears here once.
  EXPECT_EQ(listed(std::nullopt), (std::vector<std::string>{"a", "b", "f", "b:alias"}));
}

TEST_P(NamespaceHandlers, ListReportsAFailedListing) {
  // The failure is set without a target, so it doesn't show which keys were asked for. The prefix
  // is therefore checked separately: the edges directly under "Sys", which stand for the roots.
  store_->fail(StoreOp::list_entries, std::nullopt, layered("no such table"));
  expect_status(list(std::nullopt), Code::internal,
                "Failed to list namespace references: no such table");
  EXPECT_EQ(store_->targets(StoreOp::list_entries),
            (std::vector<std::string>{
                keys::direct_child_prefix("Sys", {}, "NamespaceRef").canonical_prefix()}));
}

TEST_P(NamespaceHandlers, TheStartUpNamespaceIsLikeAnyOther) {
  put_namespace("default", {{"origin", "startup"}});
  EXPECT_EQ(listed(std::nullopt), (std::vector<std::string>{"default"}));
  EXPECT_EQ(expect_ok(get("default")).name(), "default");
  EXPECT_EQ(labels_of(expect_ok(create("default", false, {{"more", "1"}})).labels()),
            (Labels{{"more", "1"}, {"origin", "startup"}}));
  EXPECT_TRUE(expect_ok(remove("default")).is_deleted());
  EXPECT_EQ(listed(std::nullopt), std::vector<std::string>{});
}

// --- Authentication ---

filters::AuthConfig static_tokens() {
  // Accepts one fixed bearer token. The refusal rows send no header or another token against this
  // configuration, and the acceptance row sends the matching one.
  filters::AuthConfig config;
  config.mode = filters::AuthMode::kStaticToken;
  config.tokens = {"good-token"};
  return config;
}

TEST_P(NamespaceHandlers, WithoutAuthOrInModeNoneNoHeaderIsNeeded) {
  // Covers both ways of having no authentication: no configuration at all, and a
  // default-constructed one. The store is kept between the two rounds, so in the second 'a' is
  // already live and its creation is a merge without labels.
  for (std::optional<filters::AuthConfig> config :
       {std::optional<filters::AuthConfig>(),
        std::optional<filters::AuthConfig>(filters::AuthConfig())}) {
    use_auth(config);
    expect_status(create(""), Code::invalid_argument, kEmptyName);
    EXPECT_EQ(expect_ok(create("a")).name(), "a");
    EXPECT_EQ(listed(std::nullopt), (std::vector<std::string>{"a"}));
  }
}

TEST_P(NamespaceHandlers, RefusedCredentialsEndEveryOperationBeforeTheStore) {
  put_namespace("sales");
  const std::string secret = "jwt-secret";
  struct Row {
    std::string what;
    filters::AuthConfig config;
    grpc::Metadata metadata;
    Code code;
  };
  // The last two rows separate the two checks. A good signature with the scope 'sales' is
  // recognised but not allowed, while a token scoped to "Sys" with the wrong signature is not
  // recognised at all, so its scope doesn't count.
  const std::vector<Row> rows = {
      {"static token, no header", static_tokens(), {}, Code::unauthenticated},
      {"static token, wrong token",
       static_tokens(),
       {{"authorization", "Bearer bad-token"}},
       Code::unauthenticated},
      {"jwt scoped to another namespace",
       jwt_auth(secret),
       {{"authorization", "Bearer " + scoped_token(secret, "sales")}},
       Code::permission_denied},
      {"jwt signed with another secret",
       jwt_auth(secret),
       {{"authorization", "Bearer " + scoped_token("other", "Sys")}},
       Code::unauthenticated},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    use_auth(row.config);
    // The operations answer the status of the credentials, or of the scope over "Sys".
    const std::optional<grpc::CallStatus> expected = [&]() -> std::optional<grpc::CallStatus> {
      // The expected status is worked out with the same filters the policy uses, so their texts
      // aren't repeated here. Claims that fail give their own status; otherwise the scope over
      // "Sys" decides. The code is also checked against the row, so a change in the filters can't
      // pass unnoticed.
      grpc::Result<std::optional<filters::Claims>> claims =
          filters::caller_claims(row.metadata, row.config);
      if (!claims.ok()) return claims.status();
      return filters::check_caller_scope(filters::Caller{claims.value()}, "Sys", std::nullopt,
                                         std::nullopt);
    }();
    ASSERT_TRUE(expected);
    EXPECT_EQ(expected->code, row.code) << expected->message;
    store_->clear_calls();

    // Also with requests that are invalid or name the token's own namespace.
    for (const std::string& name : {std::string(), std::string("sales")}) {
      // Generic because a listing has another answer type than the other three operations. The
      // whole status is compared: for the empty name, an operation that ran before the policy
      // would answer with its own refusal instead.
      const auto check = [&](const auto& answer) {
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.status(), *expected);
      };
      check(create(name, true, {}, row.metadata));
      check(get(name, row.metadata));
      check(remove(name, row.metadata));
      check(list(name, row.metadata));
    }
    EXPECT_TRUE(store_->calls().empty());
  }
}

TEST_P(NamespaceHandlers, AcceptedCredentialsReachTheOperation) {
  const std::string secret = "jwt-secret";
  struct Row {
    std::string what;
    filters::AuthConfig config;
    grpc::Metadata metadata;
  };
  // In the Basic row the encoded text is a user name, a colon and a password, and the password is
  // the JWT signing secret itself. It is accepted without any token or scope in the header.
  const std::vector<Row> rows = {
      {"static token", static_tokens(), {{"authorization", "Bearer good-token"}}},
      {"jwt scoped to Sys",
       jwt_auth(secret),
       {{"authorization", "Bearer " + scoped_token(secret, "Sys")}}},
      {"jwt secret as a Basic password",
       jwt_auth(secret),
       {{"authorization", "Basic " + util::base64::encode("anyone:" + secret)}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    use_auth(row.config);
    expect_status(create("", false, {}, row.metadata), Code::invalid_argument, kEmptyName);
    expect_ok(create("a", false, {}, row.metadata));
    expect_ok(get("a", row.metadata));
    EXPECT_EQ(names_of(expect_ok(list(std::nullopt, row.metadata))),
              (std::vector<std::string>{"a"}));
    // Leaves 'a' deleted in the store that the rows share. The next row's creation then replaces
    // it with a live record, so its listing again shows just 'a'.
    expect_ok(remove("a", row.metadata));
  }
}

}  // namespace
}  // namespace kovra::gateway::handlers
