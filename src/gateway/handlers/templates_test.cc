// The agent template operations, called directly with CallRequest values over the in-memory
// store.

#include "gateway/handlers/templates.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "gateway/gateway.h"
#include "gateway/handlers/handler_test_support.h"
#include "testing/async.h"
#include "testing/fake_publisher.h"
#include "testing/fake_store.h"
#include "testing/scripted_store.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::gateway::handlers {
namespace {

namespace keys = control::keys;
using grpc::Code;
using manifests::AgentTemplate;
using testing::ScriptedStore;
using testing::StoreOp;

// One text answers an absent template, an undecodable record and a failed read alike, so the tests
// below tell these cases apart by how they set up the store, not by the answer.
constexpr std::string_view kNotFound = "Agent Template not found";
constexpr std::string_view kBadNamespace =
    "AgentTemplate metadata.namespace must be empty, 'kovra-system', or 'Sys'";

// Protobuf text keeps field presence: an empty text gives a template with neither metadata nor
// definition, while "definition {}" gives one whose has_definition() is true though nothing in it
// is set.
AgentTemplate manifest(std::string_view text) { return parse_text<AgentTemplate>(text); }

// The key always lies under kSys, whatever namespace the manifest itself carries. That is why a
// record whose metadata says "elsewhere" can still be found by name.
keys::ResourceKey template_key(std::string_view name) {
  return keys::ResourceKey::make(keys::kSys, {}, keys::kAgentTemplate, name);
}

// The four operation helpers go through call_row by operation name and run the call to its end.
// Failures are scripted on store_ and calls are counted there, while records are seeded and
// inspected through inner_ directly.
class TemplateHandlers : public HandlerTest {
 protected:
  Answer<AgentTemplateResponse> create(std::optional<AgentTemplate> manifest,
                                       grpc::Metadata metadata = {}) {
    CreateAgentTemplateRequest message;
    // Without a manifest the field stays unset, which is a different refusal from an empty
    // template: "missing template" against "template missing metadata.name".
    if (manifest) *message.mutable_template_() = std::move(*manifest);
    return run(call_row<AgentTemplateResponse>(
        "CreateAgentTemplate", gateway_, request_of(std::move(message), std::move(metadata))));
  }
  Answer<AgentTemplateResponse> get(std::string name, grpc::Metadata metadata = {}) {
    GetAgentTemplateRequest message;
    message.set_name(std::move(name));
    return run(call_row<AgentTemplateResponse>(
        "GetAgentTemplate", gateway_, request_of(std::move(message), std::move(metadata))));
  }
  Answer<ListAgentTemplatesResponse> list(grpc::Metadata metadata = {}) {
    return run(call_row<ListAgentTemplatesResponse>(
        "ListAgentTemplates", gateway_,
        request_of(ListAgentTemplatesRequest(), std::move(metadata))));
  }
  Answer<DeleteAgentTemplateResponse> remove(std::string name, grpc::Metadata metadata = {}) {
    DeleteAgentTemplateRequest message;
    message.set_name(std::move(name));
    return run(call_row<DeleteAgentTemplateResponse>(
        "DeleteAgentTemplate", gateway_, request_of(std::move(message), std::move(metadata))));
  }
  // Decodes the record without normalising it, so a test sees the namespace that was really
  // written and not the one Get would answer.
  std::optional<AgentTemplate> stored(std::string_view name) {
    std::optional<std::string> bytes = run(inner_->get(template_key(name)));
    if (!bytes) return std::nullopt;
    return codec::decode<AgentTemplate>(*bytes);
  }
};

TEST_F(TemplateHandlers, CreateChecksInOrderAndWritesNothingOnARefusal) {
  struct Row {
    std::string what;
    std::optional<AgentTemplate> manifest;
    std::string_view message;
  };
  // Rows with several faults pin the order of the checks. The third has an empty name, no
  // definition and a bad namespace, and must be refused for the name; the fourth has a name, so
  // the missing definition is reported before the namespace.
  const std::vector<Row> rows = {
      {"no template", std::nullopt, "missing template"},
      {"no metadata, no definition", manifest(""), "template missing metadata.name"},
      {"empty name, bad namespace", manifest(R"(metadata { namespace: "default" })"),
       "template missing metadata.name"},
      {"no definition before a bad namespace",
       manifest(R"(metadata { name: "t" namespace: "default" })"), "template missing definition"},
      {"another namespace",
       manifest(R"(metadata { name: "t" namespace: "default" } definition {})"), kBadNamespace},
      {"another letter case of Sys",
       manifest(R"(metadata { name: "t" namespace: "sys" } definition {})"), kBadNamespace},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    expect_status(create(row.manifest), Code::invalid_argument, row.message);
  }
  // Checked once after all rows: a refusal comes before any store call, reads included.
  EXPECT_TRUE(store_->calls().empty());
}

TEST_F(TemplateHandlers, CreateFillsDefaultsStoresSysAndAnswersWhatItStored) {
  struct Row {
    std::string namespace_given;
    std::string api_version_given;
    std::string api_version_stored;
  };
  // The alias and the empty namespace must both end up as "Sys", and a given "v2" must survive the
  // filling of defaults.
  const std::vector<Row> rows = {{"", "", "v1"}, {"Sys", "v2", "v2"}, {"kovra-system", "", "v1"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.namespace_given);
    // The definition names a template that was never created, so this would fail if Create tried
    // to resolve it.
    AgentTemplate given = manifest(
        R"(metadata { name: "base" labels { key: "k" value: "v" } }
           definition { templated_agent_spec { template_name: "does-not-exist" } })");
    given.set_api_version(row.api_version_given);
    given.mutable_metadata()->set_namespace_(row.namespace_given);
    const AgentTemplate answered = expect_ok(create(given)).template_();
    EXPECT_EQ(answered.api_version(), row.api_version_stored);
    EXPECT_EQ(answered.kind(), "AgentTemplate");
    EXPECT_EQ(answered.metadata().namespace_(), "Sys");
    EXPECT_EQ(answered.metadata().labels().at("k"), "v");
    EXPECT_EQ(answered.definition().templated_agent_spec().template_name(), "does-not-exist");
    // Every row writes the same name, so the record read here is the one this pass wrote over the
    // last.
    const std::optional<AgentTemplate> kept = stored("base");
    ASSERT_TRUE(kept);
    // Comparing the encoded bytes covers every field at once. The single label matters: protobuf
    // does not promise an order for map entries, so several could encode differently in equal
    // messages.
    EXPECT_EQ(codec::encode_to_vec(*kept), codec::encode_to_vec(answered));
  }
  // Another kind is kept as given; an empty definition counts as one.
  const AgentTemplate odd = expect_ok(create(manifest(R"(kind: "Other" metadata { name: "odd" }
                                                         definition {})")))
                                .template_();
  EXPECT_EQ(odd.kind(), "Other");
  EXPECT_TRUE(odd.has_definition());
}

TEST_F(TemplateHandlers, CreateTwiceReplacesAndAStoreFailureShowsItsMessageAlone) {
  expect_ok(
      create(manifest(R"(metadata { name: "t" labels { key: "v" value: "1" } } definition {})")));
  expect_ok(
      create(manifest(R"(metadata { name: "t" labels { key: "v" value: "2" } } definition {})")));
  EXPECT_EQ(expect_ok(get("t")).template_().metadata().labels().at("v"), "2");

  // The error has an inner cause and a context around it; the caller must see the context alone,
  // without "cause".
  store_->fail(StoreOp::set, std::nullopt, Error("cause").with_context("disk full"));
  expect_status(create(manifest(R"(metadata { name: "u" } definition {})")), Code::internal,
                "disk full");
}

TEST_F(TemplateHandlers, GetAndListNormaliseTheStoredNamespace) {
  // The names start with a, b, c and d so that key order fixes the positions checked in the
  // listing below.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a-empty", ""}, {"b-alias", "kovra-system"}, {"c-other", "elsewhere"}};
  for (const auto& [name, ns] : rows) {
    AgentTemplate raw = manifest("definition {}");
    raw.mutable_metadata()->set_name(name);
    raw.mutable_metadata()->set_namespace_(ns);
    // Seeded past Create, which would refuse "elsewhere" and rewrite the other two namespaces to
    // "Sys".
    inner_->put(template_key(name), codec::encode_to_vec(raw));
  }
  // No metadata at all: answered as stored.
  inner_->put(template_key("d-bare"), codec::encode_to_vec(manifest("api_version: \"v9\"")));

  EXPECT_EQ(expect_ok(get("a-empty")).template_().metadata().namespace_(), "Sys");
  EXPECT_EQ(expect_ok(get("b-alias")).template_().metadata().namespace_(), "Sys");
  // Only an empty namespace and the alias are rewritten; any other value is answered as it was
  // stored.
  EXPECT_EQ(expect_ok(get("c-other")).template_().metadata().namespace_(), "elsewhere");
  // Normalising must test for metadata before touching it, since a mutable accessor would create
  // the missing message.
  EXPECT_FALSE(expect_ok(get("d-bare")).template_().has_metadata());
  // The stored records stay as they were.
  EXPECT_EQ(stored("a-empty")->metadata().namespace_(), "");

  const ListAgentTemplatesResponse listed = expect_ok(list());
  ASSERT_EQ(listed.templates_size(), 4);
  EXPECT_EQ(listed.templates(0).metadata().name(), "a-empty");
  EXPECT_EQ(listed.templates(0).metadata().namespace_(), "Sys");
  EXPECT_EQ(listed.templates(1).metadata().namespace_(), "Sys");
  EXPECT_EQ(listed.templates(2).metadata().namespace_(), "elsewhere");
  EXPECT_EQ(listed.templates(3).api_version(), "v9");
}

TEST_F(TemplateHandlers, UnreadableTemplatesAreNotFoundOrLeftOut) {
  expect_ok(create(manifest(R"(metadata { name: "good" } definition {})")));
  inner_->put(template_key("broken"), "\xff");
  expect_status(get("broken"), Code::not_found, kNotFound);
  // An empty name is no invalid argument here, unlike in Create; it is looked up and not found.
  expect_status(get(""), Code::not_found, kNotFound);
  expect_status(get("absent"), Code::not_found, kNotFound);

  const ListAgentTemplatesResponse listed = expect_ok(list());
  ASSERT_EQ(listed.templates_size(), 1);
  EXPECT_EQ(listed.templates(0).metadata().name(), "good");

  // The failure is tied to the key of a record that exists and decodes, so NOT_FOUND can only come
  // from the failed read.
  store_->fail(StoreOp::get, template_key("good").canonical(), Error("database is locked"));
  expect_status(get("good"), Code::not_found, kNotFound);
  // Delete reads the template first, so the failed read ends it before anything is removed.
  expect_status(remove("good"), Code::not_found, kNotFound);
  // The list reads the records with their listing, not one by one.
  EXPECT_EQ(expect_ok(list()).templates_size(), 1);
  store_->clear_failures();

  // Unlike a failed read in Get, a failed listing is reported as INTERNAL and not as an empty
  // list.
  store_->fail(StoreOp::list_entries, std::nullopt, Error("cause").with_context("gone away"));
  expect_status(list(), Code::internal, "gone away");
}

TEST_F(TemplateHandlers, DeleteRemovesAReadableTemplateOnce) {
  expect_ok(create(manifest(R"(metadata { name: "t" } definition {})")));
  EXPECT_TRUE(expect_ok(remove("t")).success());
  EXPECT_FALSE(stored("t"));
  expect_status(remove("t"), Code::not_found, kNotFound);

  expect_ok(create(manifest(R"(metadata { name: "t" } definition {})")));
  // Only the removal fails, so the read before it succeeds and the store's error reaches the
  // caller as INTERNAL instead of NOT_FOUND.
  store_->fail(StoreOp::remove, std::nullopt, Error("cause").with_context("read-only"));
  expect_status(remove("t"), Code::internal, "read-only");
  EXPECT_TRUE(stored("t"));
  // Covers the whole test: neither the creates nor the successful and failed deletes publish
  // anything.
  EXPECT_TRUE(publisher_->published().empty());
}

}  // namespace
}  // namespace kovra::gateway::handlers
