// The agent operations, called directly with CallRequest values over the in-memory store, with
// a recording publisher.

#include "gateway/handlers/agents.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "gateway/gateway.h"
#include "gateway/handlers/handler_test_support.h"
#include "kovra/events/events.pb.h"
#include "kovra/records/records.pb.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/fake_publisher.h"
#include "testing/fake_store.h"
#include "testing/scripted_store.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace kovra::gateway::handlers {
namespace {

namespace keys = control::keys;
using grpc::Code;
using manifests::AgentDefinition;
using records::Agent;
using testing::ScriptedStore;
using testing::StoreOp;
using Labels = std::map<std::string, std::string>;

// Create is expected to answer with this one text both for a wrong character and for a name that
// is too long, so a 64-byte name of plain letters gets it too although the text says nothing of
// length.
constexpr std::string_view kBadName =
    "Agent name must consist of lower case alphanumeric characters or '-', and must start and "
    "end with an alphanumeric character.";
constexpr std::string_view kLifecycleTopic = "kovra.resource.lifecycle";
// Tests that use JWT authentication pass this same value to jwt_auth and to the token helpers. The
// two have to match, or the calls would be refused as unauthenticated before the scope rules under
// test are reached.
constexpr std::string_view kSecret = "jwt-secret";

// Compares field by field rather than by serialized bytes, because protobuf does not promise one
// byte order for map fields such as labels. A set message field and an unset one count as
// different.
bool same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// Copies a protobuf map, whose iteration order is unspecified, into a sorted std::map, so that
// EXPECT_EQ can compare it with a literal and print both sides in a stable order.
template <typename Map>
Labels labels_of(const Map& map) {
  return Labels(map.begin(), map.end());
}

// Doubled braces are fmt escapes for single ones. The prompt goes unescaped between quotes in
// protobuf text format, so a prompt holding a quote or a backslash would change or break the
// parse. The "default" profile is there because CreateAgent refuses the spec without one.
AgentDefinition inline_definition(std::string_view prompt = "Be brief.") {
  return parse_text<AgentDefinition>(fmt::format(
      R"(agent_spec {{ system_prompt: "{}"
           model_policy {{ profiles {{ name: "default" model {{ provider: "openai" name: "gpt-4o" }} }} }} }})",
      prompt));
}

// Each request helper builds a message, wraps it with its metadata and runs the operation by name
// through call_row on gateway_, so authentication applies as configured by use_auth. The put and
// stored helpers go to inner_ directly, while tests watch calls and script failures on store_.
// Records placed through inner_ are what the handlers then read, so seeding must come before the
// call that needs it.
class AgentHandlers : public HandlerTest {
 protected:
  // An absent optional leaves its field unset, which differs from sending an empty value. No
  // definition gives "Agent definition must be provided", while an empty AgentDefinition gives
  // "must provide a source". For the name, absent and empty both lead to a generated one.
  Answer<AgentResponse> create(std::optional<std::string> name, std::string ns,
                               std::optional<AgentDefinition> definition, Labels labels = {},
                               grpc::Metadata metadata = {}) {
    CreateAgentRequest message;
    if (name) message.set_name(*name);
    message.set_ns(std::move(ns));
    if (definition) *message.mutable_definition() = std::move(*definition);
    for (auto& [key, value] : labels) (*message.mutable_labels())[key] = value;
    return run(call_row<AgentResponse>("CreateAgent", gateway_,
                                       request_of(std::move(message), std::move(metadata))));
  }
  Answer<GetAgentResponse> get(std::string ns, std::string name, grpc::Metadata metadata = {}) {
    GetAgentRequest message;
    message.set_ns(std::move(ns));
    message.set_name(std::move(name));
    return run(call_row<GetAgentResponse>("GetAgent", gateway_,
                                          request_of(std::move(message), std::move(metadata))));
  }
  // A protobuf map has no presence, so the default empty labels look the same as labels not given,
  // and the tests expect the stored ones to stay. This helper therefore cannot ask for an agent's
  // labels to be cleared.
  Answer<AgentResponse> modify(std::string ns, std::string agent,
                               std::optional<AgentDefinition> definition, Labels labels = {},
                               grpc::Metadata metadata = {}) {
    ModifyAgentRequest message;
    message.set_ns(std::move(ns));
    message.set_agent(std::move(agent));
    if (definition) *message.mutable_definition() = std::move(*definition);
    for (auto& [key, value] : labels) (*message.mutable_labels())[key] = value;
    return run(call_row<AgentResponse>("ModifyAgent", gateway_,
                                       request_of(std::move(message), std::move(metadata))));
  }
  Answer<ListAgentsResponse> list(std::string ns, grpc::Metadata metadata = {}) {
    ListAgentsRequest message;
    message.set_ns(std::move(ns));
    return run(call_row<ListAgentsResponse>("ListAgents", gateway_,
                                            request_of(std::move(message), std::move(metadata))));
  }
  // For listings that must succeed, since expect_ok unwraps the answer. The names keep the order
  // of the response, which lets the tests check the handler's ordering as well as its content.
  std::vector<std::string> listed(std::string ns) {
    const ListAgentsResponse response = expect_ok(list(std::move(ns)));
    return {response.agent_names().begin(), response.agent_names().end()};
  }

  // Writes the record without any namespace operation. A second call for the same name overwrites
  // the first, which is how a test turns a live namespace into a soft-deleted one while its agents
  // stay.
  void put_namespace(std::string_view name, bool deleted = false) {
    records::Namespace record;
    record.set_name(std::string(name));
    record.set_is_deleted(deleted);
    inner_->put(keys::namespace_metadata(name), codec::encode_to_vec(record));
  }
  // Stores the manifest without validating it or resolving templates it builds on. Putting the
  // same name again replaces the template, which a modify test uses to show that agents keep their
  // earlier resolution.
  void put_template(std::string_view name, const AgentDefinition& definition) {
    manifests::AgentTemplate manifest;
    manifest.mutable_metadata()->set_name(std::string(name));
    *manifest.mutable_definition() = definition;
    inner_->put(keys::ResourceKey::make(keys::kSys, {}, keys::kAgentTemplate, name),
                codec::encode_to_vec(manifest));
  }
  // Reads the record itself rather than asking GetAgent, so the result does not depend on the
  // credentials in force or on the fields GetAgent holds back from some callers. A missing key
  // gives nullopt.
  std::optional<Agent> stored(std::string_view ns, std::string_view name) {
    std::optional<std::string> bytes = run(inner_->get(keys::agent(ns, name)));
    if (!bytes) return std::nullopt;
    return codec::decode<Agent>(*bytes);
  }
  // Decodes what the topic has received since the test began. Reading does not empty the
  // publisher, so the list grows: after a create and a modify, the modify is at index 1.
  std::vector<events::LifecycleEvent> events() {
    std::vector<events::LifecycleEvent> out;
    for (const std::string& payload : publisher_->payloads(kLifecycleTopic)) {
      out.push_back(codec::decode<events::LifecycleEvent>(payload));
    }
    return out;
  }
};

// The action is compared as a number: the tests expect 1 from CreateAgent, even when it replaces
// an agent, and 2 from ModifyAgent.
void expect_event(const events::LifecycleEvent& event, std::string_view name, std::string_view ns,
                  int action) {
  EXPECT_EQ(event.resource_type(), "Agent");
  EXPECT_EQ(event.name(), name);
  EXPECT_EQ(event.ns(), ns);
  EXPECT_EQ(event.action(), action);
  // Microseconds of this decade, not seconds or milliseconds.
  EXPECT_GT(event.timestamp(), 1'500'000'000'000'000);
  // The clock is read after the event was made, so the event may not be later; equality is allowed
  // for the same microsecond. This bound also catches nanoseconds, which would pass the lower one.
  EXPECT_LE(event.timestamp(), util::now_micros());
}

// --- Names ---

TEST(AgentNames, TheRuleOfLowerCaseLettersDigitsAndInnerDashes) {
  // The length limit lies between 63 and 64. The last row holds a two-byte UTF-8 letter, which
  // shows that only ASCII letters count. The empty name is invalid here, although CreateAgent
  // accepts it as a request for a generated name.
  const std::vector<std::pair<std::string, bool>> rows = {
      {"a", true},
      {"a1", true},
      {"a-b", true},
      {"0agent", true},
      {"a--b", true},
      {std::string(63, 'x'), true},
      {std::string(64, 'x'), false},
      {"", false},
      {"A", false},
      {"ab_c", false},
      {"a.b", false},
      {"-ab", false},
      {"ab-", false},
      {"-", false},
      {" ab", false},
      {"ab ", false},
      {"ag\xc3\xa9nt", false},
  };
  for (const auto& [name, valid] : rows) EXPECT_EQ(is_valid_agent_name(name), valid) << name;
}

// --- CreateAgent ---

TEST_F(AgentHandlers, CreateChecksInOrderAndWritesNothingOnARefusal) {
  put_namespace("sales");
  put_namespace("gone", /*deleted=*/true);
  put_template("base", inline_definition());
  struct Row {
    std::string what;
    std::optional<std::string> name;
    std::string ns;
    std::optional<AgentDefinition> definition;
    Code code;
    std::string message;
  };
  // Rows about order break several rules at once, and the expected message shows which check came
  // first. The first row has a bad name, an empty namespace and no definition, and must be
  // answered with the name's message; the third has a good name and must be answered with the
  // namespace's.
  const std::vector<Row> rows = {
      {"bad name before an empty namespace and no definition", "Bad", "", std::nullopt,
       Code::invalid_argument, std::string(kBadName)},
      {"name of 64 bytes", std::string(64, 'a'), "sales", inline_definition(),
       Code::invalid_argument, std::string(kBadName)},
      {"empty namespace before a missing definition", "bot", "", std::nullopt,
       Code::invalid_argument, "Namespace cannot be empty."},
      {"namespace never created", "bot", "nowhere", inline_definition(), Code::failed_precondition,
       "Namespace 'nowhere' does not exist."},
      {"only the namespace itself counts, not its parent", "bot", "sales:east", inline_definition(),
       Code::failed_precondition, "Namespace 'sales:east' does not exist."},
      {"soft-deleted namespace", "bot", "gone", inline_definition(), Code::failed_precondition,
       "Namespace 'gone' is deleted."},
      {"no definition", "bot", "sales", std::nullopt, Code::invalid_argument,
       "Agent definition must be provided"},
      {"definition without a source", "bot", "sales", AgentDefinition(), Code::invalid_argument,
       "Invalid agent definition: AgentDefinition must provide a source"},
      {"template that does not exist", "bot", "sales",
       parse_text<AgentDefinition>(R"(templated_agent_spec { template_name: "ghost" })"),
       Code::invalid_argument, "Invalid agent definition: AgentTemplate 'ghost' not found"},
      {"spec without a default profile", "bot", "sales",
       parse_text<AgentDefinition>(R"(agent_spec { system_prompt: "x" })"), Code::invalid_argument,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    store_->clear_calls();
    const Answer<AgentResponse> answer = create(row.name, row.ns, row.definition);
    // An empty expected message means that only the code and the prefix are checked, because the
    // rest of the text comes from the validation of the spec.
    if (row.message.empty()) {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.status().code, row.code);
      EXPECT_TRUE(answer.status().message.starts_with("Invalid agent definition: "))
          << answer.status().message;
    } else {
      expect_status(answer, row.code, row.message);
    }
    // Only writes are ruled out. Reads are expected, since finding a missing namespace or template
    // takes a lookup.
    EXPECT_TRUE(store_->targets(StoreOp::set).empty());
  }
  // One check after the loop covers the rows together, because nothing in this test publishes
  // before them and a single event from any row would remain recorded.
  EXPECT_TRUE(publisher_->published().empty());
}

TEST_F(AgentHandlers, CreateStoresTheWholeRecordAndAnnouncesIt) {
  put_namespace("sales");
  const AgentDefinition definition = inline_definition();
  const AgentResponse response = expect_ok(create("scout", "sales", definition, {{"team", "red"}}));
  EXPECT_EQ(response.name(), "scout");
  EXPECT_EQ(response.ns(), "sales");
  EXPECT_EQ(labels_of(response.labels()), (Labels{{"team", "red"}}));

  const std::optional<Agent> record = stored("sales", "scout");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->name(), "scout");
  EXPECT_EQ(record->ns(), "sales");
  EXPECT_TRUE(same(record->definition(), definition));
  // An inline definition has nothing to resolve, so its spec must be stored unchanged as the
  // effective one, with no template dependencies.
  EXPECT_TRUE(same(record->effective_spec(), definition.agent_spec()));
  EXPECT_TRUE(record->template_deps().empty());
  EXPECT_EQ(labels_of(record->labels()), (Labels{{"team", "red"}}));

  const auto announced = events();
  ASSERT_EQ(announced.size(), 1u);
  // The wire check that follows looks for two bytes: field number 4 shifted left by three bits
  // with wire type 0 (varint) gives 0x20, and the action value 1 gives 0x01.
  expect_event(announced[0], "scout", "sales", 1);
  // Tag 4 with the value 1 on the wire.
  EXPECT_NE(publisher_->payloads(kLifecycleTopic)[0].find("\x20\x01"), std::string::npos);

  // A namespace whose ancestors were never created is enough.
  put_namespace("sales:alpha");
  EXPECT_EQ(expect_ok(create("scout", "sales:alpha", definition)).ns(), "sales:alpha");
}

TEST_F(AgentHandlers, CreateWithoutANameNamesTheAgentWithARandomUuid) {
  put_namespace("sales");
  // The field is left out in the first round and sent as an empty string in the second; both must
  // lead to a generated name.
  for (const std::optional<std::string>& name :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const std::string chosen = expect_ok(create(name, "sales", inline_definition())).name();
    const auto uuid = util::Uuid::parse(chosen);
    ASSERT_TRUE(uuid) << chosen;
    // Version 4 is the random kind of UUID. The two checks after the namesake parse pin the text
    // form: 32 hex digits and four dashes make 36 characters, and lower case is needed because the
    // agent name rule refuses capitals.
    EXPECT_EQ(uuid->version(), 4);
    EXPECT_EQ(chosen.size(), 36u);
    EXPECT_EQ(chosen, util::ascii_lower(chosen));
    ASSERT_TRUE(stored("sales", chosen));
    EXPECT_EQ(stored("sales", chosen)->name(), chosen);
  }
  // Two creates left two keys, so the generated names differ; an equal name would have replaced
  // the first agent.
  EXPECT_EQ(listed("sales").size(), 2u);
}

// CreateAgent works as an upsert: a taken name is no error. Nothing is merged, so labels a and b
// vanish when the second call sends only c, and the effective spec follows the new definition.
TEST_F(AgentHandlers, CreateOfAnExistingNameReplacesTheAgentWhole) {
  put_namespace("sales");
  expect_ok(create("scout", "sales", inline_definition("first"), {{"a", "1"}, {"b", "2"}}));
  expect_ok(create("scout", "sales", inline_definition("second"), {{"c", "3"}}));
  const Agent record = expect_ok(get("sales", "scout")).agent();
  EXPECT_EQ(record.definition().agent_spec().system_prompt(), "second");
  EXPECT_EQ(record.effective_spec().system_prompt(), "second");
  EXPECT_EQ(labels_of(record.labels()), (Labels{{"c", "3"}}));
  const auto announced = events();
  ASSERT_EQ(announced.size(), 2u);
  expect_event(announced[0], "scout", "sales", 1);
  // The replacement is announced as a create again, so a consumer of the topic cannot take action
  // 1 as proof that the agent is new.
  expect_event(announced[1], "scout", "sales", 1);
}

// The definition is stored as sent, and the chain clerk, seller, base is resolved beside it.
// Keeping both lets a reader see what was asked for as well as the spec that came out of it.
TEST_F(AgentHandlers, CreateFromATemplateKeepsTheDefinitionAndStoresTheResolution) {
  put_namespace("sales");
  put_template("base", inline_definition("base prompt"));
  put_template("seller", parse_text<AgentDefinition>(R"(templated_agent_spec {
      template_name: "base" delta { system_prompt { append: " Sell." } } })"));
  const AgentDefinition definition = parse_text<AgentDefinition>(
      R"(templated_agent_spec { template_name: "seller"
           delta { system_prompt { append: " Politely." } } })");
  expect_ok(create("clerk", "sales", definition));

  const std::optional<Agent> record = stored("sales", "clerk");
  ASSERT_TRUE(record);
  EXPECT_TRUE(same(record->definition(), definition));
  // Deltas apply from the root of the chain outward: "base prompt" first, then seller's " Sell.",
  // then the agent's own " Politely.".
  EXPECT_EQ(record->effective_spec().system_prompt(), "base prompt Sell. Politely.");
  // The dependencies are listed from the nearest template to the farthest, the reverse of the
  // order in which the text is put together. Templates reached only through another template are
  // included.
  EXPECT_EQ(
      std::vector<std::string>(record->template_deps().begin(), record->template_deps().end()),
      (std::vector<std::string>{"seller", "base"}));
}

TEST_F(AgentHandlers, CreateReportsStoreAndBrokerFailuresWithTheirTexts) {
  put_namespace("sales");
  // An error with a cause under a context. The expected answers carry only the outer text, "disk
  // full", so the inner cause must not reach the caller.
  const Error layered = Error("hidden cause").with_context("disk full");

  store_->fail(StoreOp::get, keys::namespace_metadata("sales").canonical(), layered);
  expect_status(create("scout", "sales", inline_definition()), Code::internal,
                "Database error checking namespace 'sales': disk full");
  // The scripted failure has to go before the next step, or the namespace check would fail again
  // and the write would not be reached.
  store_->clear_failures();

  store_->fail(StoreOp::set, keys::agent("sales", "scout").canonical(), layered);
  expect_status(create("scout", "sales", inline_definition()), Code::internal,
                "Failed to save agent state: disk full");
  store_->clear_failures();
  // Neither failed call announced anything. The event comes after the write, so a subscriber does
  // not hear of an agent that could not be saved.
  EXPECT_TRUE(publisher_->published().empty());

  // The broker refuses: the error is the answer, but the agent is stored.
  publisher_->fail_with("broker unavailable");
  // The write is not rolled back when publishing fails. A caller who gets this error may find the
  // agent stored, and since create replaces by name, repeating the call is accepted.
  expect_status(create("scout", "sales", inline_definition(), {{"k", "v"}}), Code::internal,
                "Failed to publish event: broker unavailable");
  EXPECT_EQ(labels_of(expect_ok(get("sales", "scout")).agent().labels()), (Labels{{"k", "v"}}));
}

// --- GetAgent and ListAgents ---

TEST_F(AgentHandlers, GetAnswersTheRecordOrNotFound) {
  put_namespace("sales");
  expect_ok(create("scout", "sales", inline_definition(), {{"k", "v"}}));
  const Agent record = expect_ok(get("sales", "scout")).agent();
  EXPECT_TRUE(same(record, *stored("sales", "scout")));

  // An agent is found only under its own namespace, so scout in "other" is missing. Empty names
  // get no validation error: they are looked up like others and give "Agent '' not found in
  // namespace ''".
  const std::vector<std::pair<std::string, std::string>> missing = {
      {"sales", "ghost"}, {"other", "scout"}, {"", ""}};
  for (const auto& [ns, name] : missing) {
    expect_status(get(ns, name), Code::not_found,
                  fmt::format("Agent '{}' not found in namespace '{}'", name, ns));
  }

  store_->fail(StoreOp::get, keys::agent("sales", "scout").canonical(),
               Error("cause").with_context("database is locked"));
  expect_status(get("sales", "scout"), Code::internal, "Database error: database is locked");
  // The byte 0xff has its continuation bit set and nothing follows, so it is a truncated varint
  // and no valid message. A record that exists but cannot be decoded must be an internal error,
  // not a missing agent. The failure scripted above is tied to scout's key and does not touch this
  // one.
  inner_->put(keys::agent("sales", "broken"), "\xff");
  const Answer<GetAgentResponse> undecodable = get("sales", "broken");
  ASSERT_FALSE(undecodable.ok());
  EXPECT_EQ(undecodable.status().code, Code::internal);
  EXPECT_TRUE(undecodable.status().message.starts_with("Database error: failed to decode"))
      << undecodable.status().message;
}

TEST_F(AgentHandlers, ListAnswersTheNamesOfOneNamespaceInKeyOrder) {
  put_namespace("sales");
  put_namespace("sales:east");
  // Created out of order on purpose of the check below: the answer must come in key order a, b,
  // c-1 and not in order of creation.
  for (const char* name : {"b", "a", "c-1"}) expect_ok(create(name, "sales", inline_definition()));
  expect_ok(create("z", "sales:east", inline_definition()));
  // Records of other kinds in the namespace are not agents.
  inner_->put(keys::schedule("sales", "nightly"), "");

  // The key of sales:east begins with the same letters as that of sales, yet z must not appear
  // here: a listing does not descend into child namespaces.
  EXPECT_EQ(listed("sales"), (std::vector<std::string>{"a", "b", "c-1"}));
  EXPECT_EQ(listed("sales:east"), (std::vector<std::string>{"z"}));
  // A namespace that was not created gives an empty list rather than an error, so a caller cannot
  // tell it from one without agents.
  EXPECT_EQ(listed("nowhere"), std::vector<std::string>{});

  store_->clear_calls();
  listed("sales");
  // The names are taken from the keys alone. Listing therefore costs no read per agent, and a
  // record that cannot be decoded does not make it fail.
  EXPECT_TRUE(store_->targets(StoreOp::get).empty()) << "ListAgents read a record";

  store_->fail(StoreOp::list_keys, std::nullopt, Error("cause").with_context("gone away"));
  expect_status(list("sales"), Code::internal, "Failed to list agents: gone away");
}

// --- ModifyAgent ---

TEST_F(AgentHandlers, ModifyWithNothingRewritesTheRecordAndAnnouncesIt) {
  put_namespace("sales");
  expect_ok(create("scout", "sales", inline_definition(), {{"y", "2"}}));
  const Agent before = *stored("sales", "scout");
  // Forgets the writes of the create, so that the list of set targets checked below belongs to the
  // modify alone.
  store_->clear_calls();

  const AgentResponse response = expect_ok(modify("sales", "scout", std::nullopt));
  EXPECT_EQ(response.name(), "scout");
  EXPECT_EQ(response.ns(), "sales");
  EXPECT_EQ(labels_of(response.labels()), (Labels{{"y", "2"}}));
  EXPECT_TRUE(same(*stored("sales", "scout"), before));
  // Exactly one write, to the agent's own key, even though the record is unchanged. ModifyAgent
  // does not skip a change that changes nothing, and it announces it as well.
  EXPECT_EQ(store_->targets(StoreOp::set),
            (std::vector<std::string>{keys::agent("sales", "scout").canonical()}));
  const auto announced = events();
  ASSERT_EQ(announced.size(), 2u);
  expect_event(announced[1], "scout", "sales", 2);
}

TEST_F(AgentHandlers, ModifyReplacesLabelsOnlyWhenGivenAndReResolvesAGivenDefinition) {
  put_namespace("sales");
  put_template("base", inline_definition("from template"));
  expect_ok(create("scout", "sales", inline_definition("inline"), {{"y", "2"}}));

  // The given labels replace the stored set as a whole: y is gone and not merged with x.
  EXPECT_EQ(labels_of(expect_ok(modify("sales", "scout", std::nullopt, {{"x", "1"}})).labels()),
            (Labels{{"x", "1"}}));
  EXPECT_EQ(labels_of(stored("sales", "scout")->labels()), (Labels{{"x", "1"}}));

  const AgentDefinition templated =
      parse_text<AgentDefinition>(R"(templated_agent_spec { template_name: "base" })");
  // Here the definition is sent and the labels are not, so x stays. The two parts of a modify are
  // independent of each other.
  EXPECT_EQ(labels_of(expect_ok(modify("sales", "scout", templated)).labels()),
            (Labels{{"x", "1"}}));
  const Agent record = *stored("sales", "scout");
  EXPECT_TRUE(same(record.definition(), templated));
  EXPECT_EQ(record.effective_spec().system_prompt(), "from template");
  EXPECT_EQ(std::vector<std::string>(record.template_deps().begin(), record.template_deps().end()),
            (std::vector<std::string>{"base"}));

  // Without a definition the stored resolution stays, even after its template changed.
  put_template("base", inline_definition("changed"));
  expect_ok(modify("sales", "scout", std::nullopt));
  EXPECT_EQ(stored("sales", "scout")->effective_spec().system_prompt(), "from template");

  // Back to an inline spec: the template list goes.
  expect_ok(modify("sales", "scout", inline_definition("inline again")));
  // The dependencies belong to the resolution, not to the agent's history, so they are worked out
  // anew with each given definition.
  EXPECT_TRUE(stored("sales", "scout")->template_deps().empty());
}

TEST_F(AgentHandlers, ModifyRefusalsAndFailures) {
  put_namespace("sales");
  expect_ok(create("scout", "sales", inline_definition(), {{"y", "2"}}));
  const Agent before = *stored("sales", "scout");
  const std::size_t events_before = events().size();

  expect_status(modify("sales", "ghost", std::nullopt), Code::not_found,
                "Agent 'ghost' not found in namespace 'sales'");
  // Valid labels travel with an invalid definition to show that the call is refused as a whole;
  // the comparison with the earlier record would reveal labels applied on their own.
  expect_status(modify("sales", "scout", AgentDefinition(), {{"x", "1"}}), Code::invalid_argument,
                "Invalid agent definition: AgentDefinition must provide a source");
  EXPECT_TRUE(same(*stored("sales", "scout"), before));
  EXPECT_EQ(events().size(), events_before);

  const std::string key = keys::agent("sales", "scout").canonical();
  store_->fail(StoreOp::get, key, Error("cause").with_context("locked"));
  expect_status(modify("sales", "scout", std::nullopt), Code::internal, "Database error: locked");
  store_->clear_failures();
  store_->fail(StoreOp::set, key, Error("cause").with_context("disk full"));
  expect_status(modify("sales", "scout", std::nullopt), Code::internal,
                "Failed to update agent state: disk full");
  store_->clear_failures();
  // The count is still that of the create alone, so neither the failed read nor the failed write
  // was announced.
  EXPECT_EQ(events().size(), events_before);

  publisher_->fail_with("broker unavailable");
  // As with create, the change stays stored when the broker refuses it. The error texts of the two
  // operations differ, here "PubSub publish failed" and there "Failed to publish event", and both
  // are compared in full.
  expect_status(modify("sales", "scout", std::nullopt, {{"x", "1"}}), Code::internal,
                "PubSub publish failed: broker unavailable");
  EXPECT_EQ(labels_of(expect_ok(get("sales", "scout")).agent().labels()), (Labels{{"x", "1"}}));
}

// CreateAgent answers failed_precondition for a deleted namespace, but ModifyAgent works from the
// agent's record and does not refuse, so agents that remain there can still be changed.
TEST_F(AgentHandlers, ModifyOfAnAgentInADeletedNamespaceSucceeds) {
  put_namespace("sales");
  expect_ok(create("scout", "sales", inline_definition()));
  put_namespace("sales", /*deleted=*/true);
  expect_ok(modify("sales", "scout", std::nullopt, {{"k", "v"}}));
}

// --- Providers the configuration lacks ---

// A definition whose profiles use the models of `providers`, in order, the first the "default"
// profile.
AgentDefinition definition_with_providers(const std::vector<std::string>& providers) {
  std::string profiles;
  for (std::size_t i = 0; i < providers.size(); ++i) {
    // The first profile must be called "default" for the spec to be accepted; later ones take
    // their index. For {"a", "b"} this gives "default" with provider a and "p1" with provider b.
    const std::string name = i == 0 ? "default" : fmt::format("p{}", i);
    profiles += fmt::format(R"(profiles {{ name: "{}" model {{ provider: "{}" name: "m" }} }} )",
                            name, providers[i]);
  }
  return parse_text<AgentDefinition>(fmt::format(
      R"(agent_spec {{ system_prompt: "Be brief." model_policy {{ {} }} }})", profiles));
}

// An agent whose models name a provider that the node's configuration lacks is kept, with one
// warning per such provider, whether it is created or changed (a change of its labels alone
// included: the stored models still name it); a gateway told no configuration checks nothing,
// and a refused call warns about nothing.
TEST_F(AgentHandlers, AProviderTheConfigurationLacksIsWarnedAboutOnCreateAndModify) {
  put_namespace("sales");
  enum class Call { create, modify, modify_labels, modify_missing };
  struct Case {
    const char* what;
    Call call;
    std::vector<std::string> providers;  // of the definition sent (create and modify)
    std::optional<std::vector<std::string>> configured;
    std::vector<std::string> warned;  // the providers warned about, in order
  };
  const std::vector<std::string> local = {"local"};
  // The cases share one store and run in order on the same agent, so they cannot be reordered
  // freely. The labels case sends no definition and expects a warning about "locl" only because
  // the case before it stored that provider. An empty configuration lacks every provider and
  // warns, whereas nullopt turns the check off.
  const Case cases[] = {
      {"create with a provider of the configuration", Call::create, {"local"}, local, {}},
      {"create with another provider", Call::create, {"openai"}, local, {"openai"}},
      {"modify to another provider", Call::modify, {"locl"}, local, {"locl"}},
      {"modify the labels of an agent of another provider",
       Call::modify_labels,
       {},
       local,
       {"locl"}},
      {"modify to two profiles, one of another provider",
       Call::modify,
       {"local", "anthropic", "local"},
       local,
       {"anthropic"}},
      {"modify to two other providers", Call::modify, {"a", "b"}, local, {"a", "b"}},
      {"modify back to the configuration's provider", Call::modify, {"local"}, local, {}},
      {"an empty configuration", Call::modify, {"local"}, std::vector<std::string>{}, {"local"}},
      {"no configuration told", Call::modify, {"locl"}, std::nullopt, {}},
      {"a refused modify", Call::modify_missing, {"locl"}, local, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The gateway is held as a pointer to const, so the configured providers have to be set on a
    // local value before it is moved in. Each case gets a new gateway over the same store, which
    // keeps the agent from the case before.
    Gateway gateway(std::nullopt, store_, publisher_, nullptr, scheduler_);
    gateway.configured_providers = c.configured;
    gateway_ = std::make_shared<const Gateway>(std::move(gateway));
    // Starts before the call so that the warnings are caught, and ends with the iteration, so that
    // lines of one case do not count in the next.
    kovra::testing::CapturedLog log("warn");
    switch (c.call) {
      case Call::create:
        expect_ok(create("scout", "sales", definition_with_providers(c.providers)));
        break;
      case Call::modify:
        expect_ok(modify("sales", "scout", definition_with_providers(c.providers)));
        break;
      case Call::modify_labels:
        expect_ok(modify("sales", "scout", std::nullopt, {{"k", "v"}}));
        break;
      case Call::modify_missing:
        expect_status(modify("sales", "nobody", definition_with_providers(c.providers)),
                      Code::not_found, "Agent 'nobody' not found in namespace 'sales'");
        break;
    }
    std::vector<std::string> expected;
    for (const std::string& provider : c.warned) {
      // Levels and fields are compared as one text, with the configured providers joined inside
      // the brackets; an empty configuration gives "providers=[]". The agent can be fixed as scout
      // because the case that uses another name expects no warning.
      expected.push_back(fmt::format(
          "  WARN kovra::gateway::rpc::agents: Agent names a model provider that the "
          "configuration lacks; its turns fail until the node's configuration has it "
          "ns=\"sales\" agent=scout provider=\"{}\" providers=[{}]",
          provider, fmt::join(c.configured.value_or(std::vector<std::string>{}), ", ")));
    }
    std::vector<std::string> lines = log.lines();
    // The time varies, so the text before the first space is dropped. The space itself stays,
    // which is why the expected lines begin with two. A line without a space would make substr
    // throw.
    for (std::string& line : lines) line = line.substr(line.find(' '));  // after the time
    EXPECT_EQ(lines, expected);
  }
}

// --- Authentication ---

TEST_F(AgentHandlers, RefusedCredentialsComeBeforeValidationAndTheStore) {
  filters::AuthConfig tokens;
  tokens.mode = filters::AuthMode::kStaticToken;
  tokens.tokens = {"good-token"};
  use_auth(tokens);
  store_->clear_calls();
  // One round without a header and one with a wrong token. The requests are invalid as well, so a
  // handler that validated first would answer invalid_argument and fail the check.
  for (const grpc::Metadata& metadata : {grpc::Metadata(), bearer("bad-token")}) {
    EXPECT_EQ(create("Bad Name", "", std::nullopt, {}, metadata).status().code,
              Code::unauthenticated);
    EXPECT_EQ(get("", "", metadata).status().code, Code::unauthenticated);
    EXPECT_EQ(modify("", "", std::nullopt, {}, metadata).status().code, Code::unauthenticated);
    EXPECT_EQ(list("", metadata).status().code, Code::unauthenticated);
  }
  // Refused callers cause no store access of any kind, reads included, so they cannot learn from
  // the answer whether a name exists.
  EXPECT_TRUE(store_->calls().empty());
  // Authentication mode none asks for no header.
  use_auth(filters::AuthConfig());
  // The same bad request now gets as far as the name check, which shows that the refusals above
  // came from the credentials alone.
  expect_status(create("Bad Name", "", std::nullopt), Code::invalid_argument, kBadName);
}

TEST_F(AgentHandlers, AnAgentTokenCannotCreateOrReplaceAnotherAgent) {
  put_namespace("sales");
  // Created while no credentials are asked for; once use_auth has run, calls without a token are
  // refused.
  expect_ok(create("victim", "sales", inline_definition("original")));
  use_auth(jwt_auth(std::string(kSecret)));
  const grpc::Metadata scout = bearer(scoped_token(kSecret, "sales", "scout"));

  const Answer<AgentResponse> replaced =
      create("victim", "sales", inline_definition("hijacked"), {}, scout);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.status().code, Code::permission_denied);
  // Create replaces by name, so without the scope check an agent's token could overwrite a
  // neighbour through it. The stored prompt shows that the refusal came before the write.
  EXPECT_EQ(stored("sales", "victim")->effective_spec().system_prompt(), "original");
  EXPECT_EQ(get("sales", "victim", scout).status().code, Code::permission_denied);
  EXPECT_EQ(modify("sales", "victim", std::nullopt, {}, scout).status().code,
            Code::permission_denied);

  // Nor a new agent under a generated name, whether the name is absent or empty.
  for (const std::optional<std::string>& unnamed : {std::optional<std::string>(), {""}}) {
    expect_status(create(unnamed, "sales", inline_definition(), {}, scout), Code::permission_denied,
                  "Token scope restricted to agent: scout");
  }
  // Listing stays open to an agent's token: it sees the names in its namespace, though it may not
  // read or change the agents behind them. The list also shows that the unnamed creates left
  // nothing.
  const ListAgentsResponse names = expect_ok(list("sales", scout));
  EXPECT_EQ(std::vector<std::string>(names.agent_names().begin(), names.agent_names().end()),
            (std::vector<std::string>{"victim"}));

  // Its own agent it may create and change.
  expect_ok(create("scout", "sales", inline_definition(), {}, scout));
  expect_ok(modify("sales", "scout", std::nullopt, {{"k", "v"}}, scout));
  // A token confined to the namespace only still creates agents under generated names.
  EXPECT_TRUE(
      create(std::nullopt, "sales", inline_definition(), {}, bearer(scoped_token(kSecret, "sales")))
          .ok());
}

// A token confined to an agent gives it no capability it did not hold, through either write; a
// change that keeps or drops what it holds passes. The namespace's token grants what it likes.
TEST_F(AgentHandlers, AnAgentTokenGrantsItsAgentNoNewCapability) {
  put_namespace("sales");
  // Puts the actions as strings in a list under the capability "schedules". The refusal text joins
  // the two, so the action "create" is reported as 'schedules:create'.
  const auto with_schedules = [](std::vector<std::string> actions) {
    AgentDefinition definition = inline_definition();
    google::protobuf::ListValue& list =
        (*definition.mutable_agent_spec()->mutable_capabilities())["schedules"];
    for (const std::string& action : actions) list.add_values()->set_string_value(action);
    return definition;
  };
  const auto refusal = [](std::string_view action) {
    return fmt::format(
        "Token restricted to a specific agent, but this request grants it the capability "
        "'schedules:{}'",
        action);
  };
  use_auth(jwt_auth(std::string(kSecret)));
  const grpc::Metadata scout = bearer(scoped_token(kSecret, "sales", "scout"));
  const grpc::Metadata space = bearer(scoped_token(kSecret, "sales"));

  expect_status(create("scout", "sales", with_schedules({"create"}), {}, scout),
                Code::permission_denied, refusal("create"));
  // The refused create left no record, so the create that follows starts with an agent that holds
  // nothing.
  EXPECT_FALSE(stored("sales", "scout"));
  expect_ok(create("scout", "sales", inline_definition(), {}, scout));
  expect_status(modify("sales", "scout", with_schedules({"inspect"}), {}, scout),
                Code::permission_denied, refusal("inspect"));
  EXPECT_TRUE(stored("sales", "scout")->effective_spec().capabilities().empty());
  EXPECT_EQ(events().size(), 1u);

  // Granted by the namespace's token, kept and narrowed by the agent's, never widened again.
  expect_ok(modify("sales", "scout", with_schedules({"inspect", "create"}), {}, space));
  // The same two actions in another order add nothing, so the comparison goes by content and not
  // by position.
  expect_ok(modify("sales", "scout", with_schedules({"create", "inspect"}), {}, scout));
  expect_ok(modify("sales", "scout", with_schedules({"inspect"}), {}, scout));
  // What counts is what the agent holds now. It had "create" until the step before dropped it, and
  // its own token cannot bring it back; "inspect" is still held, so the refusal names only
  // "create".
  expect_status(modify("sales", "scout", with_schedules({"inspect", "create"}), {}, scout),
                Code::permission_denied, refusal("create"));
  // A change without a definition changes no capability.
  expect_ok(modify("sales", "scout", std::nullopt, {{"k", "v"}}, scout));
  const Agent record = *stored("sales", "scout");
  // One value is left, so the refused widening did not reach the store and the change of labels
  // kept the narrowed list.
  ASSERT_EQ(record.effective_spec().capabilities().at("schedules").values_size(), 1);
  EXPECT_EQ(record.effective_spec().capabilities().at("schedules").values(0).string_value(),
            "inspect");
}

// What a template holds is for the callers that may read templates: a caller of one namespace
// gets an agent made from a template with its own definition but without the resolved spec and
// the template list; an agent defined inline it gets whole.
TEST_F(AgentHandlers, AnAgentFromATemplateComesWithoutItsContentsToCallersRefusedTheTemplate) {
  put_namespace("sales");
  put_template("secret", inline_definition("Top secret."));
  const AgentDefinition templated =
      parse_text<AgentDefinition>(R"(templated_agent_spec { template_name: "secret" })");
  // Both agents are made before authentication is switched on, so that the rows below differ only
  // in who reads them.
  expect_ok(create("clerk", "sales", templated));
  expect_ok(create("scout", "sales", inline_definition("Mine.")));
  use_auth(jwt_auth(std::string(kSecret)));
  const Agent stored_clerk = *stored("sales", "clerk");

  struct Row {
    const char* name;
    grpc::Metadata metadata;
    bool sees_template;
  };
  // Tokens bound to a namespace are refused the template's contents, even the token of the agent
  // made from it. A token without a namespace and the secret itself given as a password see the
  // record whole.
  const Row rows[] = {
      {"the namespace's token", bearer(scoped_token(kSecret, "sales")), false},
      {"the agent's token", bearer(scoped_token(kSecret, "sales", "clerk")), false},
      {"a token without a namespace", bearer(unscoped_token(kSecret)), true},
      {"the JWT secret", basic_password(kSecret), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Agent clerk = expect_ok(get("sales", "clerk", row.metadata)).agent();
    EXPECT_TRUE(same(clerk.definition(), templated));
    if (row.sees_template) {
      EXPECT_TRUE(same(clerk, stored_clerk));
    } else {
      // The resolved spec must be absent, not present and empty, so that a reader can tell it was
      // left out. The definition still names the template.
      EXPECT_FALSE(clerk.has_effective_spec());
      EXPECT_TRUE(clerk.template_deps().empty());
      EXPECT_EQ(labels_of(clerk.labels()), labels_of(stored_clerk.labels()));
    }
  }
  // Holding back depends on the agent's source and not on the caller alone: the same kind of token
  // gets the effective spec of an inline agent, whose text came from the namespace itself.
  EXPECT_EQ(expect_ok(get("sales", "scout", bearer(scoped_token(kSecret, "sales"))))
                .agent()
                .effective_spec()
                .system_prompt(),
            "Mine.");
  // The stored record keeps everything the worker runs from.
  EXPECT_TRUE(same(*stored("sales", "clerk"), stored_clerk));
}

}  // namespace
}  // namespace kovra::gateway::handlers
