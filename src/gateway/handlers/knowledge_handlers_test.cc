// The namespace knowledge resources and the knowledge lookup, called directly with CallRequest
// values over the in-memory store; artifacts are also written as agents write them, through the
// knowledge book.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "gateway/gateway.h"
#include "gateway/handlers/handler_test_support.h"
#include "gateway/handlers/knowledge_lookup.h"
#include "gateway/handlers/knowledge_resources.h"
#include "knowledge/kv_knowledge_book.h"
#include "testing/async.h"
#include "testing/fake_publisher.h"
#include "testing/fake_store.h"
#include "testing/scripted_store.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/time.h"

namespace kovra::gateway::handlers {
namespace {

namespace keys = control::keys;
using grpc::Code;
using knowledge::KvKnowledgeBook;
using manifests::Knowledge;
using testing::ScriptedStore;
using testing::StoreOp;

// The text form can leave out whole submessages, which resource() can't: an empty text gives a
// manifest with neither metadata nor spec, and one with just metadata has no spec.
Knowledge manifest(std::string_view text) { return parse_text<Knowledge>(text); }

// A resource `name` on `path` with `content`.
Knowledge resource(std::string_view name, std::string_view path, std::string_view content) {
  // Kind, API version and metadata.namespace stay unset, so a create has to cope with their
  // absence. Setting the path makes the spec present even when path and content are empty.
  Knowledge made;
  made.mutable_metadata()->set_name(std::string(name));
  made.mutable_spec()->set_path(std::string(path));
  made.mutable_spec()->set_content(std::string(content));
  return made;
}

// The key of the stored manifest. The content that agents share lives under another key,
// KvKnowledgeBook::artifact_key, so one resource with a path takes up two records.
keys::ResourceKey resource_key(std::string_view ns, std::string_view name) {
  return keys::ResourceKey::make(ns, {}, keys::kKnowledgeResource, name);
}

// The operations run through store_, which logs calls and plays the scripted failures. The helpers
// that prepare or inspect state go to inner_ instead, so they neither show up in that log nor trip
// a failure a test has scripted.
class KnowledgeHandlers : public HandlerTest {
 protected:
  Answer<NamespaceKnowledgeResponse> create(std::string ns, std::optional<Knowledge> knowledge,
                                            grpc::Metadata metadata = {}) {
    CreateNamespaceKnowledgeRequest message;
    message.set_ns(std::move(ns));
    // With nullopt the field is never touched, so the request arrives without a manifest, which
    // differs from a manifest that is present but empty.
    if (knowledge) *message.mutable_knowledge() = std::move(*knowledge);
    // call_row builds the method table from the gateway_ of this moment, so a test that replaces
    // gateway_ reaches the new one with its next call.
    return run(call_row<NamespaceKnowledgeResponse>(
        "CreateNamespaceKnowledge", gateway_, request_of(std::move(message), std::move(metadata))));
  }
  Answer<NamespaceKnowledgeResponse> get(std::string ns, std::string name,
                                         grpc::Metadata metadata = {}) {
    GetNamespaceKnowledgeRequest message;
    message.set_ns(std::move(ns));
    message.set_name(std::move(name));
    return run(call_row<NamespaceKnowledgeResponse>(
        "GetNamespaceKnowledge", gateway_, request_of(std::move(message), std::move(metadata))));
  }
  Answer<ListNamespaceKnowledgeResponse> list(std::string ns, grpc::Metadata metadata = {}) {
    ListNamespaceKnowledgeRequest message;
    message.set_ns(std::move(ns));
    return run(call_row<ListNamespaceKnowledgeResponse>(
        "ListNamespaceKnowledge", gateway_, request_of(std::move(message), std::move(metadata))));
  }
  Answer<DeleteNamespaceKnowledgeResponse> remove(std::string ns, std::string name,
                                                  grpc::Metadata metadata = {}) {
    DeleteNamespaceKnowledgeRequest message;
    message.set_ns(std::move(ns));
    message.set_name(std::move(name));
    return run(call_row<DeleteNamespaceKnowledgeResponse>(
        "DeleteNamespaceKnowledge", gateway_, request_of(std::move(message), std::move(metadata))));
  }
  Answer<KnowledgeResponse> lookup(std::string ns, std::optional<std::string> path,
                                   std::string agent = "scout", grpc::Metadata metadata = {}) {
    GetKnowledgeRequest message;
    message.set_agent(std::move(agent));
    message.set_ns(std::move(ns));
    // A nullopt path leaves the field unset, while an empty string sets it to empty; the lookup
    // has to treat both as no path.
    if (path) message.set_path(*path);
    return run(call_row<KnowledgeResponse>("GetKnowledge", gateway_,
                                           request_of(std::move(message), std::move(metadata))));
  }
  Answer<SearchKnowledgeResponse> search(std::string ns, std::string query,
                                         grpc::Metadata metadata = {}) {
    SearchKnowledgeRequest message;
    message.set_agent("scout");
    message.set_ns(std::move(ns));
    message.set_query(std::move(query));
    return run(call_row<SearchKnowledgeResponse>(
        "SearchKnowledge", gateway_, request_of(std::move(message), std::move(metadata))));
  }

  // An artifact written as an agent writes it.
  void agent_writes(std::string ns, std::string path, std::string content) {
    // The book is built on inner_ without the gateway's HandlerLimits, so an agent's write isn't
    // held to the bounds a test gives its gateway.
    KvKnowledgeBook book(inner_);
    run(book.write(std::move(ns), std::move(path), std::move(content)));
  }
  std::optional<std::string> artifact_bytes(std::string_view ns, std::string_view path) {
    return run(inner_->get(KvKnowledgeBook::artifact_key(ns, path)));
  }
  std::optional<nlohmann::json> artifact(std::string_view ns, std::string_view path) {
    // The parse throws on a value that isn't JSON, so plain-text artifacts need artifact_bytes.
    // The parsed object also sorts its members by key, which makes it useless for checking their
    // order.
    std::optional<std::string> bytes = artifact_bytes(ns, path);
    if (!bytes) return std::nullopt;
    return nlohmann::json::parse(*bytes);
  }
  // Reads the manifest exactly as it was written, without the artifact's current content that a
  // get fills in. Comparing the two shows what a read changed in its answer alone.
  std::optional<Knowledge> stored(std::string_view ns, std::string_view name) {
    std::optional<std::string> bytes = run(inner_->get(resource_key(ns, name)));
    if (!bytes) return std::nullopt;
    return codec::decode<Knowledge>(*bytes);
  }
  std::vector<std::string> paths_of(const KnowledgeResponse& response) {
    std::vector<std::string> paths;
    // The parts are joined by a slash of their own, so a path that begins with one gives two in a
    // row, as in "myns//notes/hello.md".
    for (const auto& item : response.artifacts())
      paths.push_back(item.namespace_() + "/" + item.path());
    return paths;
  }
};

// --- CreateNamespaceKnowledge ---

TEST_F(KnowledgeHandlers, CreateChecksInOrderAndWritesNothingOnARefusal) {
  struct Row {
    std::string what;
    std::optional<Knowledge> knowledge;
    std::string_view message;
  };
  // The rows follow the order of the checks: manifest, metadata, name, namespace, spec, path.
  // Several carry more than one fault to pin that order. The blank-name row also has a foreign
  // namespace and no spec, yet must be refused for its name. The last path is U+3000, so blankness
  // covers more than ASCII spaces.
  const std::vector<Row> rows = {
      {"no manifest", std::nullopt, "Knowledge manifest missing"},
      {"no metadata, no spec", manifest(""), "Knowledge missing metadata"},
      {"blank name before a foreign namespace",
       manifest(R"(metadata { name: " \t" namespace: "other" })"),
       "Knowledge metadata.name is required"},
      {"foreign namespace before a missing spec",
       manifest(R"(metadata { name: "r" namespace: "other" })"),
       "Knowledge metadata.namespace must match request namespace"},
      {"no spec", manifest(R"(metadata { name: "r" })"), "Knowledge missing spec"},
      {"blank path (an ideographic space)", resource("r", "\xe3\x80\x80", "x"),
       "Knowledge spec.path is required"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    expect_status(create("docs", row.knowledge), Code::invalid_argument, row.message);
  }
  // The log is empty of reads too, so all these checks come before the first store access.
  EXPECT_TRUE(store_->calls().empty());
}

TEST_F(KnowledgeHandlers, CreateWritesTheArtifactAndTheManifest) {
  // Whole seconds, like updated_at in the entry. Comparing with microseconds would make the lower
  // bound fail.
  const std::int64_t before = util::now_micros() / 1'000'000;
  Knowledge given = resource("r1", "docs/a", "alpha");
  // Of the two fields left empty, kind is filled with "Knowledge" but the API version is answered
  // empty.
  given.set_api_version("");
  (*given.mutable_metadata()->mutable_labels())["k"] = "v";
  const Knowledge answered = expect_ok(create("team", given)).knowledge();
  EXPECT_EQ(answered.kind(), "Knowledge");
  EXPECT_EQ(answered.api_version(), "");
  EXPECT_EQ(answered.metadata().namespace_(), "team");
  EXPECT_EQ(answered.metadata().labels().at("k"), "v");
  EXPECT_EQ(answered.spec().content(), "alpha");
  // Comparing bytes covers every field at once: the answer is the stored manifest, with the
  // filled-in kind and namespace. The single label leaves no map order that could make equal
  // messages encode differently.
  EXPECT_EQ(codec::encode_to_vec(*stored("team", "r1")), codec::encode_to_vec(answered));

  // The entry JSON with its members in their order, owned by the resource.
  const std::optional<std::string> bytes = artifact_bytes("team", "docs/a");
  ASSERT_TRUE(bytes);
  // ordered_json keeps the members as written. Plain nlohmann::json would sort them, giving
  // content first and namespace third, whatever the stored order was.
  const nlohmann::ordered_json entry = nlohmann::ordered_json::parse(*bytes);
  std::vector<std::string> members;
  for (const auto& [key, value] : entry.items()) members.push_back(key);
  EXPECT_EQ(members,
            (std::vector<std::string>{"namespace", "name", "path", "content", "updated_at"}));
  EXPECT_EQ(entry["namespace"], "team");
  EXPECT_EQ(entry["name"], "r1");
  EXPECT_EQ(entry["path"], "docs/a");
  EXPECT_EQ(entry["content"], "alpha");
  EXPECT_GE(entry["updated_at"].get<std::int64_t>(), before);
  EXPECT_LE(entry["updated_at"].get<std::int64_t>(), util::now_micros() / 1'000'000);

  // Kind given, empty content, names and paths used untrimmed.
  Knowledge spaced = resource(" a ", " p ", "");
  spaced.set_kind("Custom");
  EXPECT_EQ(expect_ok(create("team", spaced)).knowledge().kind(), "Custom");
  EXPECT_TRUE(stored("team", " a "));
  EXPECT_EQ((*artifact("team", " p "))["content"], "");
  // The read doesn't trim either: the resource is stored as " a ", so "a" is a different name.
  expect_status(get("team", "a"), Code::not_found, "Knowledge not found");
  EXPECT_TRUE(publisher_->published().empty());
}

TEST_F(KnowledgeHandlers, APathBelongsToTheResourceNamedInItsArtifact) {
  // Three kinds of artifact now exist: one owned by r1, one from an agent, and one that isn't
  // entry JSON. The last two count as owned by a resource named like their path, so "notes" may
  // take over "notes" while r2 may not.
  expect_ok(create("team", resource("r1", "docs/a", "one")));
  agent_writes("team", "notes", "agent text");
  inner_->put(KvKnowledgeBook::artifact_key("team", "raw"), "not json at all");

  struct Row {
    std::string what;
    std::string name;
    std::string path;
    std::string message;  // empty: accepted
  };
  const std::vector<Row> rows = {
      {"another resource on a claimed path", "r2", "docs/a",
       "Knowledge path 'docs/a' is already claimed by resource 'r1'"},
      {"an agent's artifact, claimed by its own path", "r2", "notes",
       "Knowledge path 'notes' is already claimed by resource 'notes'"},
      {"a value that is not entry JSON", "r2", "raw",
       "Knowledge path 'raw' is already claimed by resource 'raw'"},
      {"the owner itself", "r1", "docs/a", ""},
      {"a resource named like the agent's path", "notes", "notes", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The rows share one store, and accepted creates write to it. Without clearing the log, the
    // checks for no writes would see the calls of earlier rows.
    store_->clear_calls();
    const auto answer = create("team", resource(row.name, row.path, "new"));
    if (row.message.empty()) {
      expect_ok(answer);
      EXPECT_EQ((*artifact("team", row.path))["name"], row.name);
      EXPECT_EQ((*artifact("team", row.path))["content"], "new");
    } else {
      expect_status(answer, Code::already_exists, row.message);
      // Neither a set nor a remove may follow a conflict, so the claim has to be checked before
      // the first change.
      EXPECT_TRUE(store_->targets(StoreOp::set).empty());
      EXPECT_TRUE(store_->targets(StoreOp::remove).empty());
    }
  }
  // All the refused rows used the name r2, so one check shows that none of them left a manifest
  // behind.
  EXPECT_FALSE(stored("team", "r2"));
  // A claim is per namespace.
  expect_ok(create("elsewhere", resource("r2", "docs/a", "other")));
}

TEST_F(KnowledgeHandlers, MovingAResourceRemovesItsPreviousArtifact) {
  expect_ok(create("team", resource("r1", "docs/a", "old")));
  // The same name with another path is a move: the manifest is replaced under its unchanged key,
  // while the artifact key depends on the path and changes from docs/a to docs/b.
  expect_ok(create("team", resource("r1", "docs/b", "new")));
  EXPECT_FALSE(artifact_bytes("team", "docs/a"));
  EXPECT_EQ((*artifact("team", "docs/b"))["content"], "new");
  expect_status(lookup("team", "docs/a"), Code::not_found, "Knowledge artifact 'docs/a' not found");

  // The old artifact goes whoever rewrote it since.
  agent_writes("team", "docs/b", "agent rewrote it");
  // The path in r1's stored manifest, still docs/b, decides what is removed. The current content
  // or owner of that artifact isn't consulted, so the agent's text is lost with the move.
  expect_ok(create("team", resource("r1", "docs/c", "newer")));
  EXPECT_FALSE(artifact_bytes("team", "docs/b"));

  // A stored manifest without a path or without a spec removes nothing.
  inner_->put(resource_key("team", "r3"),
              codec::encode_to_vec(manifest(R"(metadata { name: "r3" })")));
  // The moves above did remove artifacts, so the log must be emptied before checking that this
  // create removes none.
  store_->clear_calls();
  expect_ok(create("team", resource("r3", "docs/d", "")));
  EXPECT_TRUE(store_->targets(StoreOp::remove).empty());
}

TEST_F(KnowledgeHandlers, CreateReportsEachFailedStepAndKeepsWhatWasWritten) {
  // Every row below tries the same move from docs/a to docs/b. The manifest stays at docs/a
  // throughout because its own write is the last one to fail, so each row still finds a previous
  // artifact to delete.
  expect_ok(create("team", resource("r1", "docs/a", "old")));
  const std::string old_artifact = KvKnowledgeBook::artifact_key("team", "docs/a").canonical();
  const std::string new_artifact = KvKnowledgeBook::artifact_key("team", "docs/b").canonical();
  const std::string manifest_key = resource_key("team", "r1").canonical();
  struct Row {
    StoreOp op;
    std::string target;
    std::string message;
  };
  const std::vector<Row> rows = {
      {StoreOp::get, new_artifact, "Failed to read knowledge path: boom"},
      {StoreOp::get, manifest_key, "Failed to read knowledge resource: boom"},
      {StoreOp::remove, old_artifact, "Failed to delete previous knowledge artifact: boom"},
      {StoreOp::set, new_artifact, "Failed to write knowledge: boom"},
      {StoreOp::set, manifest_key, "Failed to write knowledge resource: boom"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    // Drops the failure of the row before. Otherwise an earlier step would go on failing and hide
    // the one this row is about.
    store_->clear_failures();
    // The answers end in "boom", the outer context, and never show "cause", so the inner error
    // stays out of the status message.
    store_->fail(row.op, row.target, Error("cause").with_context("boom"));
    expect_status(create("team", resource("r1", "docs/b", "new")), Code::internal, row.message);
  }
  // The last row failed after the artifact was written: it stays, the manifest is the old one.
  EXPECT_EQ((*artifact("team", "docs/b"))["content"], "new");
  // The artifact is written before the manifest and isn't rolled back: docs/b already holds the
  // new content while the manifest still points to docs/a.
  EXPECT_EQ(stored("team", "r1")->spec().path(), "docs/a");
}

TEST_F(KnowledgeHandlers, CreateRefusesKnowledgePastItsBoundsAndWritesNothing) {
  HandlerLimits limits;
  // The limit is inclusive: "12345678" has exactly 8 bytes and is accepted below, while
  // "123456789" has 9 and is refused.
  limits.knowledge.max_artifact_bytes = 8;
  limits.knowledge.max_artifacts_per_namespace = 2;
  // The limits are given at construction, so the gateway is replaced; it keeps the same store and
  // thus sees the same data.
  gateway_ = std::make_shared<const Gateway>(std::nullopt, store_, publisher_, nullptr, scheduler_,
                                             limits);
  expect_ok(create("team", resource("r1", "docs/a", "12345678")));
  // This second artifact fills the namespace, since an agent's artifacts count like those of
  // resources. Its 11 bytes are over the limit of 8, which the agent's book doesn't apply.
  agent_writes("team", "notes", "by an agent");

  struct Row {
    std::string what;
    Knowledge knowledge;
    Code code;
    std::string message;
  };
  // A move to a new path counts before the old artifact is given up: r1 still holds docs/a, so
  // with "notes" the count is 2 and docs/b would be the third. A full namespace therefore refuses
  // moves as well as new resources.
  const std::vector<Row> rows = {
      {"content over the bytes", resource("r3", "docs/c", "123456789"), Code::invalid_argument,
       "knowledge artifact of 9 bytes exceeds the limit of 8 bytes per artifact"},
      {"a third path", resource("r3", "docs/c", "x"), Code::resource_exhausted,
       "namespace 'team' already holds 2 knowledge artifacts, the limit per namespace"},
      {"moving to a new path in a full namespace", resource("r1", "docs/b", "x"),
       Code::resource_exhausted,
       "namespace 'team' already holds 2 knowledge artifacts, the limit per namespace"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    expect_status(create("team", row.knowledge), row.code, row.message);
  }
  EXPECT_EQ(artifact("team", "docs/c"), std::nullopt);
  EXPECT_EQ(stored("team", "r3"), std::nullopt);
  // The refused move left the old artifact in place, so the limit is checked before the previous
  // one is deleted.
  EXPECT_EQ((*artifact("team", "docs/a"))["content"], "12345678");

  // Replacing an artifact of a full namespace, and another namespace, still work.
  expect_ok(create("team", resource("r1", "docs/a", "v2")));
  expect_ok(create("other", resource("r3", "docs/c", "x")));
}

// --- Get, List and Delete ---

TEST_F(KnowledgeHandlers, ReadsAnswerTheArtifactsCurrentContent) {
  expect_ok(create("team", resource("notes", "notes", "created")));
  EXPECT_EQ(expect_ok(get("team", "notes")).knowledge().spec().content(), "created");

  agent_writes("team", "notes", "rewritten by an agent");
  EXPECT_EQ(expect_ok(get("team", "notes")).knowledge().spec().content(), "rewritten by an agent");
  // The get put the artifact's content into its answer only. The stored manifest keeps the text
  // given at creation, so the two may differ for as long as the agent's version stands.
  EXPECT_EQ(stored("team", "notes")->spec().content(), "created");

  run(inner_->remove(KvKnowledgeBook::artifact_key("team", "notes")));
  // With the artifact gone, the content kept in the manifest serves as the fallback.
  EXPECT_EQ(expect_ok(get("team", "notes")).knowledge().spec().content(), "created");

  // An artifact with an empty stored path answers its name as the path.
  inner_->put(KvKnowledgeBook::artifact_key("team", "notes"),
              R"({"namespace":"team","name":"by-name","path":"","content":"c","updated_at":1})");
  // The path is taken from the artifact as well as the content: the manifest says "notes", but the
  // answer says "by-name".
  const Knowledge hydrated = expect_ok(get("team", "notes")).knowledge();
  EXPECT_EQ(hydrated.spec().path(), "by-name");
  EXPECT_EQ(hydrated.spec().content(), "c");

  expect_status(get("team", "absent"), Code::not_found, "Knowledge not found");
  expect_status(get("other", "notes"), Code::not_found, "Knowledge not found");
}

TEST_F(KnowledgeHandlers, ListAnswersEveryManifestInKeyOrderHydrated) {
  // A namespace without resources answers an empty list, not the not_found that a get of a missing
  // name gives.
  EXPECT_EQ(expect_ok(list("team")).knowledge_size(), 0);
  expect_ok(create("team", resource("zeta", "z", "z0")));
  expect_ok(create("team", resource("alpha", "a", "a0")));
  inner_->put(resource_key("team", "bare"),
              codec::encode_to_vec(manifest(R"(metadata { name: "bare" })")));
  // Rewrites the artifact of alpha, whose content must then be listed as "a1" although its
  // manifest still says "a0".
  agent_writes("team", "a", "a1");

  const ListNamespaceKnowledgeResponse listed = expect_ok(list("team"));
  ASSERT_EQ(listed.knowledge_size(), 3);
  // The order comes from the keys, not from creation: zeta was created first and is listed last.
  EXPECT_EQ(listed.knowledge(0).metadata().name(), "alpha");
  EXPECT_EQ(listed.knowledge(0).spec().content(), "a1");
  EXPECT_EQ(listed.knowledge(1).metadata().name(), "bare");
  // A manifest without a spec has no path to look up an artifact by. It's listed as it is, without
  // an empty spec being added.
  EXPECT_FALSE(listed.knowledge(1).has_spec());
  EXPECT_EQ(listed.knowledge(2).metadata().name(), "zeta");
}

// The resource list answers the knowledge resources of a namespace, not its artifacts: an
// artifact that an agent wrote has no resource, so the lookup answers it while the list is empty,
// until a resource claims the artifact's path (only one named like the path may).
TEST_F(KnowledgeHandlers, TheListAnswersResourcesWhileTheLookupAnswersArtifacts) {
  agent_writes("myns", "/notes/hello.md", "written by an agent");
  EXPECT_EQ(paths_of(expect_ok(lookup("myns", std::nullopt))),
            (std::vector<std::string>{"myns//notes/hello.md"}));
  EXPECT_EQ(expect_ok(list("myns")).knowledge_size(), 0);

  expect_status(
      create("myns", resource("hello", "/notes/hello.md", "claimed")), Code::already_exists,
      "Knowledge path '/notes/hello.md' is already claimed by resource '/notes/hello.md'");
  expect_ok(create("myns", resource("/notes/hello.md", "/notes/hello.md", "claimed")));
  const ListNamespaceKnowledgeResponse listed = expect_ok(list("myns"));
  ASSERT_EQ(listed.knowledge_size(), 1);
  EXPECT_EQ(listed.knowledge(0).metadata().name(), "/notes/hello.md");
  EXPECT_EQ(listed.knowledge(0).spec().path(), "/notes/hello.md");
  EXPECT_EQ(listed.knowledge(0).spec().content(), "claimed");
  EXPECT_EQ(paths_of(expect_ok(lookup("myns", std::nullopt))),
            (std::vector<std::string>{"myns//notes/hello.md"}));
}

TEST_F(KnowledgeHandlers, ReadFailuresOfGetAndList) {
  expect_ok(create("team", resource("r1", "docs/a", "x")));
  const Error boom = Error("cause").with_context("boom");
  struct Row {
    StoreOp op;
    std::string target;
    std::string get_message;
    std::string list_message;
  };
  // An empty get_message skips the get for that row, and an empty list_message means that the list
  // must succeed in spite of the failure.
  const std::vector<Row> rows = {
      // The list reads the manifests with their listing: a failing read of one changes nothing.
      {StoreOp::get, resource_key("team", "r1").canonical(),
       "Failed to read knowledge resource: boom", ""},
      {StoreOp::get, KvKnowledgeBook::artifact_key("team", "docs/a").canonical(),
       "Failed to read knowledge artifact: boom", "Failed to read knowledge artifact: boom"},
      {StoreOp::list_entries, "", "", "Failed to list knowledge resources: boom"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.list_message);
    store_->clear_failures();
    // An empty target becomes nullopt, which scripts the failure for the operation without tying
    // it to a key.
    store_->fail(row.op, row.target.empty() ? std::nullopt : std::optional(row.target), boom);
    if (!row.get_message.empty()) expect_status(get("team", "r1"), Code::internal, row.get_message);
    if (row.list_message.empty()) {
      EXPECT_EQ(expect_ok(list("team")).knowledge_size(), 1);
    } else {
      expect_status(list("team"), Code::internal, row.list_message);
    }
  }
  store_->clear_failures();

  // A manifest that does not decode fails the list.
  inner_->put(resource_key("team", "r2"), "\xff");
  const auto undecodable = list("team");
  // expect_status compares the whole message, and here only the beginning is fixed, so the parts
  // are checked one by one. The good manifest r1 is not answered either: one undecodable record
  // fails the entire list.
  ASSERT_FALSE(undecodable.ok());
  EXPECT_EQ(undecodable.status().code, Code::internal);
  EXPECT_TRUE(undecodable.status().message.starts_with(
      "Failed to fetch knowledge resource: failed to decode Protobuf message"))
      << undecodable.status().message;
}

TEST_F(KnowledgeHandlers, DeleteRemovesTheArtifactThenTheManifest) {
  expect_ok(create("team", resource("r1", "docs/a", "x")));
  EXPECT_TRUE(expect_ok(remove("team", "r1")).success());
  EXPECT_FALSE(stored("team", "r1"));
  EXPECT_FALSE(artifact_bytes("team", "docs/a"));
  expect_status(remove("team", "r1"), Code::not_found, "Knowledge not found");

  // Without a spec only the manifest goes; an absent artifact is no error.
  inner_->put(resource_key("team", "bare"),
              codec::encode_to_vec(manifest(R"(metadata { name: "bare" })")));
  store_->clear_calls();
  expect_ok(remove("team", "bare"));
  // Only the manifest's key appears, so without a spec no removal of an artifact is even
  // attempted.
  EXPECT_EQ(store_->targets(StoreOp::remove),
            (std::vector<std::string>{resource_key("team", "bare").canonical()}));
  expect_ok(create("team", resource("r2", "docs/b", "x")));
  // Takes the artifact away behind the manifest's back; the delete must still go through and clear
  // the manifest.
  run(inner_->remove(KvKnowledgeBook::artifact_key("team", "docs/b")));
  expect_ok(remove("team", "r2"));

  // Failures: the artifact's delete keeps the manifest; the manifest's delete comes after.
  expect_ok(create("team", resource("r3", "docs/c", "x")));
  const Error boom = Error("cause").with_context("boom");
  // The three failures build on each other. First the artifact can't be removed, so the manifest
  // survives and still names the path for another try. Then the artifact goes but the manifest
  // can't. The manifest thus still exists for the last case, where reading it fails.
  store_->fail(StoreOp::remove, KvKnowledgeBook::artifact_key("team", "docs/c").canonical(), boom);
  expect_status(remove("team", "r3"), Code::internal, "Failed to delete knowledge: boom");
  EXPECT_TRUE(stored("team", "r3"));
  store_->clear_failures();
  store_->fail(StoreOp::remove, resource_key("team", "r3").canonical(), boom);
  expect_status(remove("team", "r3"), Code::internal, "Failed to delete knowledge resource: boom");
  EXPECT_FALSE(artifact_bytes("team", "docs/c"));
  store_->clear_failures();
  store_->fail(StoreOp::get, resource_key("team", "r3").canonical(), boom);
  expect_status(remove("team", "r3"), Code::internal, "Failed to read knowledge resource: boom");
  EXPECT_TRUE(publisher_->published().empty());
}

// --- GetKnowledge and SearchKnowledge ---

TEST_F(KnowledgeHandlers, LookupWithoutAPathAnswersTheNearestOfEachPath) {
  // The namespace a:b lies below a, so a lookup from a:b searches a:b and then a. The namespace
  // "other" is not on that way, and its artifact must not appear.
  agent_writes("a:b", "x", "x of a:b");
  agent_writes("a", "x", "x of a");
  agent_writes("a", "y", "y of a");
  agent_writes("other", "z", "unrelated");
  // Not entry JSON, and the byte 0xff is not valid UTF-8 either, so this one value exercises both
  // fallbacks of the lookup.
  inner_->put(KvKnowledgeBook::artifact_key("a", "raw"), "plain \xff text");

  for (const std::optional<std::string>& path :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const KnowledgeResponse all = expect_ok(lookup("a:b", path));
    EXPECT_EQ(paths_of(all), (std::vector<std::string>{"a:b/x", "a/raw", "a/y"}))
        << "nearest namespace first, then key order; a:b's x hides a's";
  }
  // The request's namespace is trimmed before use, unlike the names and paths of resources.
  const KnowledgeResponse all = expect_ok(lookup(" a:b ", std::nullopt));
  ASSERT_EQ(all.artifacts_size(), 3);
  EXPECT_EQ(all.artifacts(0).content(), "x of a:b");
  const auto& raw = all.artifacts(1);
  // Plain text carries no entry fields, so the name comes from the path, the time is 0 and the
  // whole value is the content. The invalid byte is replaced by U+FFFD, because a protobuf string
  // field must hold valid UTF-8.
  EXPECT_EQ(raw.name(), "raw");
  EXPECT_EQ(raw.content(), "plain \xef\xbf\xbd text");
  EXPECT_EQ(raw.updated_at(), 0);
  EXPECT_EQ(raw.namespace_(), "a");

  // A blank namespace has nothing to search and answers an empty list; with a path, the same
  // lookup answers not_found.
  EXPECT_EQ(expect_ok(lookup("", std::nullopt)).artifacts_size(), 0);
  EXPECT_EQ(expect_ok(lookup("  ", std::nullopt)).artifacts_size(), 0);
}

TEST_F(KnowledgeHandlers, LookupWithoutAPathReadsTheArtifactsWithTheirListingsAndReportsThem) {
  agent_writes("a:b", "x", "near");
  agent_writes("a", "x", "far");
  agent_writes("a", "y", "y");
  // Every single-key read fails from here on, so the lookup can succeed only if the values come
  // with the listing.
  store_->fail(StoreOp::get, std::nullopt, Error("unreadable"));
  // No artifact is read on its own: a failing read changes nothing.
  EXPECT_EQ(paths_of(expect_ok(lookup("a:b", std::nullopt))),
            (std::vector<std::string>{"a:b/x", "a/y"}));

  store_->fail(StoreOp::list_entries, std::nullopt, Error("cause").with_context("boom"));
  expect_status(lookup("a:b", std::nullopt), Code::internal,
                "Failed to list knowledge artifacts: boom");
}

TEST_F(KnowledgeHandlers, LookupOfAPathFindsTheNearestArtifact) {
  agent_writes("a", "y", "y of a");
  // Name and path differ on purpose, to show below that the answer's name is that of the resource
  // and not the path.
  expect_ok(create("a:b", resource("guide", "docs/guide.md", "guide text")));

  const KnowledgeResponse inherited = expect_ok(lookup("a:b", "y"));
  ASSERT_EQ(inherited.artifacts_size(), 1);
  EXPECT_EQ(inherited.artifacts(0).path(), "y");
  // The answer names the namespace where the artifact was found, not the one that was asked.
  EXPECT_EQ(inherited.artifacts(0).namespace_(), "a");
  EXPECT_EQ(inherited.artifacts(0).content(), "y of a");
  // The two bounds pin the unit: a time above 1.5e9 seconds, written in milliseconds, would be
  // above 1.5e12 and fail the second check.
  EXPECT_GT(inherited.artifacts(0).updated_at(), 1'500'000'000);
  EXPECT_LT(inherited.artifacts(0).updated_at(), 1'500'000'000'000) << "whole seconds";

  const KnowledgeResponse own = expect_ok(lookup("a:b", "docs/guide.md"));
  EXPECT_EQ(own.artifacts(0).name(), "guide");

  inner_->put(KvKnowledgeBook::artifact_key("a", "by-name"),
              R"({"namespace":"a","name":"by-name","path":"","content":"c","updated_at":7})");
  EXPECT_EQ(expect_ok(lookup("a", "by-name")).artifacts(0).path(), "by-name");

  expect_status(lookup("a:b", "nowhere"), Code::not_found,
                "Knowledge artifact 'nowhere' not found");
  expect_status(lookup("", "y"), Code::not_found, "Knowledge artifact 'y' not found");

  // A lookup with a path reads by key, so here a failing get does matter, unlike in the lookup
  // without a path.
  store_->fail(StoreOp::get, std::nullopt, Error("cause").with_context("boom"));
  expect_status(lookup("a:b", "y"), Code::internal, "Failed to fetch knowledge artifact: boom");
}

TEST_F(KnowledgeHandlers, SearchAnswersAtMostFiveHitsWithScoreOne) {
  // Eight artifacts match, seven in a and one in a:b, so the answer has to be cut to five. The
  // content "the nearest" doesn't contain the query, so that hit rests on its path, and it comes
  // first although it was written last.
  for (int i = 0; i < 7; ++i) agent_writes("a", "note-" + std::to_string(i), "shared topic");
  agent_writes("a:b", "topic", "the nearest");
  const SearchKnowledgeResponse found = expect_ok(search("a:b", "topic"));
  ASSERT_EQ(found.hits_size(), 5);
  EXPECT_EQ(found.hits(0).path(), "topic");
  EXPECT_EQ(found.hits(0).namespace_(), "a:b");
  for (const KnowledgeSearchHit& hit : found.hits()) {
    EXPECT_EQ(hit.score(), 1.0f);
    EXPECT_GT(hit.updated_at(), 0);
  }
  EXPECT_EQ(found.hits(1).namespace_(), "a");
  EXPECT_FALSE(found.hits(1).snippet().empty());

  // The search lists keys, whereas the lookup without a path lists entries, so the failure must be
  // scripted for a different operation.
  store_->fail(StoreOp::list_keys, std::nullopt, Error("cause").with_context("boom"));
  expect_status(search("a:b", "topic"), Code::internal, "Failed to search knowledge: boom");
}

TEST_F(KnowledgeHandlers, SearchPastItsBudgetAnswersDeadlineExceeded) {
  // This artifact matches the query, so the refusal below comes from the budget and not from a
  // lack of hits.
  agent_writes("a", "topic", "x");
  HandlerLimits limits;
  // A budget of zero is used up at once, which makes the outcome independent of how fast the
  // machine is.
  limits.knowledge.search_budget = std::chrono::milliseconds(0);
  gateway_ = std::make_shared<const Gateway>(std::nullopt, store_, publisher_, nullptr, scheduler_,
                                             limits);
  expect_status(search("a", "topic"), Code::deadline_exceeded,
                "knowledge search ran past its budget of 0 ms");
}

}  // namespace
}  // namespace kovra::gateway::handlers
