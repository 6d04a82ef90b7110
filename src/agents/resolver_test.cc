// Agent definition resolution over the in-memory store, with one round over SQLite.

#include "agents/resolver.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "agents/kv_template_loader.h"
#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "control/kv/identifiers.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "control/kv/sqlite/test_support.h"
#include "testing/async.h"
#include "testing/fake_store.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::agents {
namespace {

namespace keys = control::keys;
using manifests::AgentDefinition;
using manifests::AgentSpec;
using manifests::AgentSpecDelta;

// Parses text-format Protobuf into an M; empty text gives a default message. Bad input is a
// non-fatal failure, so the caller still gets a message, perhaps partly filled. The test then
// fails with the offending text next to whatever follows from it.
template <typename M>
M parse(std::string_view text) {
  M message;
  if (!google::protobuf::TextFormat::ParseFromString(std::string(text), &message)) {
    ADD_FAILURE() << "unparsable test input: " << text;
  }
  return message;
}

// Compares field by field. Repeated fields must agree in order, so the features, profiles and
// server references below are checked for position as well as content; map entries are matched by
// key.
bool same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// The message of the kovra::Error that `body` throws, or "" when it throws none.
template <typename F>
std::string error_of(F&& body) {
  // Just kovra::Error is turned into a string. An exception of another type leaves this function
  // and fails the test by itself, so it cannot be mistaken for the "" of a successful run.
  try {
    body();
  } catch (const Error& error) {
    // A validation error must be a single message with nothing wrapped beneath it. This
    // expectation checks that for each caller that gets an error, besides the text that the caller
    // compares.
    EXPECT_TRUE(error.causes().empty()) << error.chain_text();
    return error.message();
  }
  return "";
}

// One profiles field, not a whole policy, so users wrap it in model_policy { ... }. It goes into
// format strings as an argument, which is why its braces are single while those of the format
// strings around it are doubled.
constexpr std::string_view kDefaultProfile =
    R"(profiles { name: "default" model { provider: "openai" name: "gpt-4o" } })";

// A valid spec followed by `extra` text-format fields.
AgentSpec valid_spec(std::string_view extra = {}) {
  // `extra` must not set model_policy again: the text-format parser refuses a singular field that
  // is given twice.
  return parse<AgentSpec>(fmt::format("model_policy {{ {} }} {}", kDefaultProfile, extra));
}

// Two tables split the checks. The first holds whole specs and exercises the model policy; the
// second adds fields to a spec whose policy is already valid, so an error there must come from the
// feature or server-reference checks that run later.
TEST(ValidateAgentSpecTest, ChecksPolicyFeaturesAndServerRefsInOrder) {
  struct Case {
    std::string_view spec;
    std::string_view error;  // empty: valid
  };
  // Messages show a profile name in two forms. A duplicate is reported trimmed, so "\tdefault"
  // appears as 'default', while a path to a profile keeps the name as written, as in [' fast'].
  // Trimming does not fold case: "Default" does not count as the default profile.
  const Case cases[] = {
      {R"(model_policy {
            profiles { name: "default" model { provider: "openai" name: "a" } }
            profiles { name: "fast" model { provider: "anthropic" name: "b" } } })",
       ""},
      // Surrounding blanks do not hide the default profile, nor make a second one distinct.
      {R"(model_policy { profiles { name: " default " model { provider: "p" name: "m" } } })", ""},
      {R"(model_policy {
            profiles { name: "default" model { provider: "p" name: "m" } }
            profiles { name: "\tdefault" model { provider: "p" name: "m" } } })",
       "Duplicate model profile 'default' in AgentSpec.model_policy"},
      {"system_prompt: \"hi\"", "AgentSpec.model_policy is required"},
      {"model_policy {}", "AgentSpec.model_policy must include a 'default' profile"},
      {R"(model_policy { profiles { name: "Default" model { provider: "p" name: "m" } } })",
       "AgentSpec.model_policy must include a 'default' profile"},
      {R"(model_policy { profiles { name: " " model { provider: "p" name: "m" } } })",
       "AgentSpec.model_policy entries must include a non-empty name"},
      {R"(model_policy { profiles { name: " fast" } })",
       "AgentSpec.model_policy[' fast'].model is required"},
      {R"(model_policy { profiles { name: "default" model { provider: " " name: "m" } } })",
       "AgentSpec.model_policy['default'].model.provider is required"},
      {R"(model_policy { profiles { name: "default" model { provider: "p" } } })",
       "AgentSpec.model_policy['default'].model.name is required"},
      // The profiles are checked before the default's absence is.
      {R"(model_policy { profiles { name: "x" model { name: "m" } } })",
       "AgentSpec.model_policy['x'].model.provider is required"},
      // Untouched by validation.
      {R"(model_policy { profiles { name: "default"
            model { provider: "p" name: "m" temperature: -3 thinking { effort: "" } } } }
          features { name: "f" type: "" } system_prompt: "")",
       ""},
  };
  // The row's text is streamed into the failure message, since the loop gives no other sign of
  // which row went wrong.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { validate_agent_spec(parse<AgentSpec>(c.spec)); }), c.error) << c.spec;
  }

  // Names are compared after trimming: " a" collides with "a" and " x " with "x", and the message
  // shows the trimmed form. In the last row the bad reference is written before the bad feature,
  // yet the feature is reported, so the order of checks does not follow the order of the text.
  const struct {
    std::string_view extra;
    std::string_view error;
  } rest[] = {
      {R"(features { name: "a" } features { name: "b" type: "t" required: true })", ""},
      {R"(features { name: "  " })", "AgentSpec.features entries must include a non-empty name"},
      {R"(features { name: "a" } features { name: " a" })", "Duplicate feature 'a' in AgentSpec"},
      {R"(mcp_server_refs: "x" mcp_server_refs: "y")", ""},
      {R"(mcp_server_refs: "")", "AgentSpec.mcp_server_refs entries must be non-empty"},
      {R"(mcp_server_refs: "x" mcp_server_refs: " x ")",
       "Duplicate MCP server ref 'x' in AgentSpec"},
      // Features are checked before server references.
      {R"(mcp_server_refs: "" features { name: "" })",
       "AgentSpec.features entries must include a non-empty name"},
  };
  for (const auto& c : rest) {
    EXPECT_EQ(error_of([&] { validate_agent_spec(valid_spec(c.extra)); }), c.error) << c.extra;
  }
}

// Rows that expect an error hold a single capability, because the map's iteration order is not
// fixed and two bad entries could be reported in either order. Actions are a list, so a row may
// put a good action before a bad one and still expect one definite message.
TEST(ValidateCapabilitiesPolicyTest, AllowsOnlyTheTableOfTrimmedStringActions) {
  struct Case {
    std::string_view capabilities;  // text-format entries of the map
    std::string_view error;         // empty: valid; "{}" stands for the path
  };
  // The name is checked before the actions. "custom" with no actions passes, but " sessions" with
  // no actions is still refused for its blank. For an action the type comes first, then blankness,
  // then trimming, then the table: " " is reported as empty rather than untrimmed, and "inspect "
  // as untrimmed rather than unsupported.
  const Case cases[] = {
      {R"(capabilities { key: "sessions" value { values { string_value: "inspect" } } }
          capabilities { key: "schedules" value { values { string_value: "create:named" } } })",
       ""},
      {R"(capabilities { key: "sessions" value {
            values { string_value: "inspect" } values { string_value: "read:messages" }
            values { string_value: "send_message" } } })",
       ""},
      {R"(capabilities { key: "schedules" value {
            values { string_value: "inspect" } values { string_value: "create" }
            values { string_value: "update" } values { string_value: "delete" }
            values { string_value: "create:new" } values { string_value: "create:reuse" }
            values { string_value: "create:fresh" } } })",
       ""},
      {R"(capabilities { key: "sessions" value { values { string_value: "delete" } } })",
       "{}['sessions'] contains unsupported action 'delete'"},
      // A capability outside the table passes with no actions and fails at its first one.
      {R"(capabilities { key: "custom" value {} })", ""},
      {R"(capabilities { key: "custom" value { values { string_value: "inspect" } } })",
       "{}['custom'] contains unsupported action 'inspect'"},
      // Comparisons with the table are exact.
      {R"(capabilities { key: "Sessions" value { values { string_value: "inspect" } } })",
       "{}['Sessions'] contains unsupported action 'inspect'"},
      {R"(capabilities { key: "sessions" value { values { string_value: "Inspect" } } })",
       "{}['sessions'] contains unsupported action 'Inspect'"},
      {R"(capabilities { key: " sessions" value { values { string_value: "inspect" } } })",
       "{} capability names must be trimmed"},
      {R"(capabilities { key: " sessions" value {} })", "{} capability names must be trimmed"},
      {R"(capabilities { key: "" value {} })", "{} capability names must be non-empty"},
      {R"(capabilities { key: "\u3000" value {} })", "{} capability names must be non-empty"},
      {R"(capabilities { key: "sessions" value { values { number_value: 1 } } })",
       "{}['sessions'] actions must be strings"},
      {R"(capabilities { key: "sessions" value { values { null_value: NULL_VALUE } } })",
       "{}['sessions'] actions must be strings"},
      {R"(capabilities { key: "sessions" value {
            values { string_value: "inspect" } values { bool_value: true } } })",
       "{}['sessions'] actions must be strings"},
      {R"(capabilities { key: "sessions" value { values { string_value: " " } } })",
       "{}['sessions'] actions must be non-empty"},
      {R"(capabilities { key: "sessions" value { values { string_value: "inspect " } } })",
       "{}['sessions'] actions must be trimmed"},
  };
  for (const Case& c : cases) {
    const AgentSpec spec = valid_spec(c.capabilities);
    // The expected text is a format string known only at run time, so fmt::runtime is needed to
    // bypass compile-time checking. Its one "{}" takes the path: "{} capability names must be
    // trimmed" becomes "AgentSpec.capabilities capability names must be trimmed".
    const std::string expected =
        c.error.empty() ? "" : fmt::format(fmt::runtime(c.error), "AgentSpec.capabilities");
    // Going through validate_agent_spec also proves that the whole-spec check reaches the
    // capabilities and passes the right path. The rest of the spec is valid, so it cannot fail
    // earlier.
    EXPECT_EQ(error_of([&] { validate_agent_spec(spec); }), expected) << c.capabilities;
    // The same check under the delta's path name.
    const std::string delta_expected =
        c.error.empty() ? ""
                        : fmt::format(fmt::runtime(c.error), "CapabilitiesPolicyDelta.replace");
    // The map is the same as above and just the path differs, so the rule that fires must be the
    // same and the message may change in its prefix alone.
    EXPECT_EQ(error_of([&] {
                validate_capabilities_policy(spec.capabilities(),
                                             "CapabilitiesPolicyDelta.replace");
              }),
              delta_expected)
        << c.capabilities;
  }
}

// Each row applies one delta to a freshly parsed base and compares either the whole resulting spec
// or the error. Comparing whole specs also catches a delta that disturbs a part it was not meant
// to touch.
TEST(ApplyAgentSpecDeltaTest, ChangesEachPartAndValidatesTheResult) {
  struct Case {
    std::string_view base;      // text-format AgentSpec
    std::string_view delta;     // text-format AgentSpecDelta
    std::string_view expected;  // text-format AgentSpec after the delta (when no error)
    // Defaults to empty so that rows expecting success can leave it out. Rows expecting an error
    // give "" as `expected`, which is then not read.
    std::string_view error = {};
  };
  // Two features and two server references make order visible: an entry replaced in place can be
  // told from one removed and appended. Feature "a" has a type, so a replacement that merely
  // merged fields could be noticed.
  constexpr std::string_view kBase =
      R"(model_policy { profiles { name: "default" model { provider: "p" name: "m" } } }
         system_prompt: "Hello" features { name: "a" type: "x" } features { name: "b" }
         mcp_server_refs: "one" mcp_server_refs: "two"
         capabilities { key: "sessions" value { values { string_value: "inspect" } } })";
  const std::string base(kBase);
  // Returns a copy of the base with the first occurrence of `from` replaced. `from` must match the
  // base text exactly, blanks included: if it is not found, find gives npos and replace throws
  // std::out_of_range. A change to kBase may therefore require changes to the calls below.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = base;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string replaced_default =
      with(R"(model { provider: "p" name: "m" })", R"(model { provider: "q" name: "n" })");
  // The matched text ends with two braces, closing the model and its profile. The replacement
  // closes them too and then adds a complete second profile, which leaves the base's next brace to
  // close model_policy.
  const std::string appended_fast = with(R"(model { provider: "p" name: "m" } })",
                                         R"(model { provider: "p" name: "m" } }
              profiles { name: "fast" model { provider: "q" name: "f" } })");
  const std::string world = with(R"("Hello")", R"("Hello world")");
  const std::string say = with(R"("Hello")", R"("Say: Hello")");
  // The field is dropped altogether, so the row that uses this expects replacing the prompt with
  // "" to give a spec equal to one that has no prompt.
  const std::string cleared = with(R"(system_prompt: "Hello")", "");
  // Expected after removing "a" and " b" and upserting "b" and "c". " b" matches nothing because
  // removal compares exact names, so "b" survives and is replaced where it stands, and the new "c"
  // goes to the end.
  const std::string features =
      with(R"(features { name: "a" type: "x" } features { name: "b" })",
           R"(features { name: "b" type: "y" required: true } features { name: "c" })");
  // Removal runs before the upsert, so "a" is gone by the time it is upserted and comes back after
  // "b". An upsert that ran first would have kept it at the front, and the removal would then have
  // deleted it.
  const std::string readded_a = with(R"(features { name: "a" type: "x" } features { name: "b" })",
                                     R"(features { name: "b" } features { name: "a" type: "z" })");
  const std::string refs_replaced =
      with(R"(mcp_server_refs: "one" mcp_server_refs: "two")", R"(mcp_server_refs: "three")");
  // Removing "one" leaves "two"; the first add of "three" appends it and the second finds it
  // present and does nothing.
  const std::string refs_edited = with(R"(mcp_server_refs: "one" mcp_server_refs: "two")",
                                       R"(mcp_server_refs: "two" mcp_server_refs: "three")");
  // A non-empty replace map takes the place of the whole capabilities map: "sessions" is gone, not
  // merged with "schedules".
  const std::string caps_replaced =
      with(R"(key: "sessions" value { values { string_value: "inspect" } })",
           R"(key: "schedules" value { values { string_value: "create" } })");

  // The rows hold string_views, so the expected texts built above must be named strings that
  // outlive the table. A call to `with` written directly in a row would leave its view dangling.
  // Exact matching in the delta and trimmed matching in validation meet in the rows with a leading
  // blank: adding " one" does not match "one", so it is appended, and validation then reports the
  // duplicate.
  const Case cases[] = {
      {kBase, "", kBase},
      // Model policy.
      {kBase, R"(model_policy { upsert { name: "default" model { provider: "q" name: "n" } } })",
       replaced_default},
      {kBase, R"(model_policy { upsert { name: "fast" model { provider: "q" name: "f" } } })",
       appended_fast},
      // A name that differs by a blank is another profile, which validation then refuses.
      {kBase, R"(model_policy { upsert { name: " default" model { provider: "q" name: "n" } } })",
       "", "Duplicate model profile 'default' in AgentSpec.model_policy"},
      {kBase, R"(model_policy { upsert { name: "\n" model { provider: "q" name: "n" } } })", "",
       "ModelPolicyDelta.upsert entries must include a non-empty name"},
      {kBase, R"(model_policy { upsert { name: " fast" } })", "",
       "ModelPolicyDelta.upsert entry ' fast' is missing model"},
      {kBase, R"(model_policy { upsert { name: "fast " model { name: "n" } } })", "",
       "ModelPolicyDelta.upsert['fast '].provider is required"},
      {kBase, R"(model_policy { upsert { name: "fast" model { provider: "q" name: " " } } })", "",
       "ModelPolicyDelta.upsert['fast'].name is required"},
      // A spec without a policy gets an empty one, even from an empty upsert list.
      {"system_prompt: \"x\"", "model_policy {}", "",
       "AgentSpec.model_policy must include a 'default' profile"},
      {"system_prompt: \"x\"",
       R"(model_policy { upsert { name: "default" model { provider: "p" name: "m" } } })",
       R"(system_prompt: "x"
          model_policy { profiles { name: "default" model { provider: "p" name: "m" } } })"},
      // System prompt: the texts are joined with nothing in between.
      {kBase, R"(system_prompt { append: " world" })", world},
      {kBase, R"(system_prompt { prepend: "Say: " })", say},
      {kBase, R"(system_prompt { replace: "" })", cleared},
      {kBase, "system_prompt {}", kBase},
      // Features: removals first, exact names, then upserts.
      {kBase,
       R"(features { remove: "a" remove: " b" upsert { name: "b" type: "y" required: true }
                     upsert { name: "c" } })",
       features},
      {kBase, R"(features { remove: "a" upsert { name: "a" type: "z" } })", readded_a},
      {kBase, R"(features { upsert { name: " " } })", "",
       "Feature upserts must include a non-empty name"},
      {kBase, R"(features { upsert { name: " a" } })", "", "Duplicate feature 'a' in AgentSpec"},
      // MCP server references.
      {kBase, R"(mcp_server_refs { replace: "three" })", refs_replaced},
      {kBase, R"(mcp_server_refs { replace: "three" add: "four" })", "",
       "StringListDelta.replace cannot be combined with add/remove"},
      {kBase, R"(mcp_server_refs { replace: "three" remove: "one" })", "",
       "StringListDelta.replace cannot be combined with add/remove"},
      {kBase, R"(mcp_server_refs { add: "two" add: "one" })", kBase},
      {kBase, R"(mcp_server_refs { remove: "one" add: "three" add: "three" })", refs_edited},
      {kBase, R"(mcp_server_refs { add: " one" })", "",
       "Duplicate MCP server ref 'one' in AgentSpec"},
      // Capabilities: an empty replace map keeps them.
      {kBase, "capabilities {}", kBase},
      {kBase,
       R"(capabilities { replace { key: "schedules" value { values { string_value: "create" } } } })",
       caps_replaced},
      {kBase,
       R"(capabilities { replace { key: "sessions" value { values { string_value: "delete" } } } })",
       "", "CapabilitiesPolicyDelta.replace['sessions'] contains unsupported action 'delete'"},
      // An empty delta still validates.
      {"system_prompt: \"x\"", "", "", "AgentSpec.model_policy is required"},
  };
  for (const Case& c : cases) {
    // Parsed anew for each row because the delta changes the spec in place, and an error can leave
    // it half changed.
    AgentSpec spec = parse<AgentSpec>(c.base);
    const std::string error =
        error_of([&] { apply_agent_spec_delta(spec, parse<AgentSpecDelta>(c.delta)); });
    EXPECT_EQ(error, c.error) << c.delta;
    // The spec is compared only when no error was expected and none occurred. After an error its
    // content is unspecified, and an unexpected error has already been reported above.
    if (c.error.empty() && error.empty()) {
      const AgentSpec expected = parse<AgentSpec>(c.expected);
      EXPECT_TRUE(same(spec, expected)) << c.delta << "\ngot:\n"
                                        << spec.DebugString() << "expected:\n"
                                        << expected.DebugString();
    }
  }
}

// Resolution over templates kept in a store.
class ResolveAgentDefinitionTest : public ::testing::Test {
 protected:
  // Stores a template record under the key for `name`. An empty `definition` leaves the definition
  // field unset, which is how the "missing definition" case is made; it does not give a definition
  // without a source.
  void put_template(std::string_view name, std::string_view definition) {
    manifests::AgentTemplate record;
    record.set_kind("AgentTemplate");
    record.mutable_metadata()->set_name(std::string(name));
    // Where the store keeps a template decides, not its metadata.
    record.mutable_metadata()->set_namespace_("elsewhere");
    if (!definition.empty()) *record.mutable_definition() = parse<AgentDefinition>(definition);
    store_->put(template_key(name), codec::encode_to_vec(record));
  }

  // The name goes into the key as given, without trimming. Tests that refer to " T2\t" or " Self "
  // therefore depend on the resolver to trim before it looks the template up.
  static keys::ResourceKey template_key(std::string_view name) {
    return keys::ResourceKey::make(keys::kSys, {}, keys::kAgentTemplate, name);
  }

  // Templates T1 .. Tn, each defined on the next, Tn an inline spec with the prompt "base".
  void put_chain(int n) {
    // With n = 3 this stores T1 on T2 and T2 on T3; with n = 1 the loop does not run and T1 itself
    // is the inline spec.
    for (int i = 1; i < n; ++i) {
      put_template(fmt::format("T{}", i),
                   fmt::format(R"(templated_agent_spec {{ template_name: "T{}" }})", i + 1));
    }
    // The bottom spec needs a complete model policy: the templates above it carry no delta, and
    // the empty deltas applied on the way up still validate the result.
    put_template(fmt::format("T{}", n),
                 fmt::format(R"(agent_spec {{ model_policy {{ {} }} }})", kDefaultProfile));
  }

  // Runs the coroutine to its end and returns its result, or lets its exception through to the
  // caller. store_ is read at the time of the call, so a test may swap the store between calls.
  ResolvedAgentDefinition resolve(std::string_view definition) {
    return testing::run_bounded(
        runtime_, resolve_agent_definition(store_, parse<AgentDefinition>(definition)));
  }

  // The error message of resolving `definition`, or "" when it resolves.
  std::string resolve_error(std::string_view definition) {
    // Unlike error_of, this compares the message alone and does not look at the causes.
    try {
      resolve(definition);
    } catch (const Error& error) {
      return error.message();
    }
    return "";
  }

  // Declared before store_, so it is constructed first and destroyed last.
  util::Runtime runtime_{util::RuntimeOptions{.threads = 1, .blocking_threads = 1}};
  // Kept as the concrete FakeStore so that tests can put raw records, make it fail and read its
  // size, while the resolver receives it as a KeyValueStorePtr.
  std::shared_ptr<testing::FakeStore> store_ = std::make_shared<testing::FakeStore>();
};

TEST_F(ResolveAgentDefinitionTest, InlineSpecResolvesToItselfWithoutDependencies) {
  const std::string definition = fmt::format(
      R"(agent_spec {{ model_policy {{ {}
           profiles {{ name: "fast" model {{ provider: "anthropic" name: "haiku" }} }} }}
         system_prompt: "hi" }})",
      kDefaultProfile);
  const ResolvedAgentDefinition resolved = resolve(definition);
  // The spec must come back whole, the second profile and the prompt included, since no delta is
  // applied to an inline definition.
  EXPECT_TRUE(same(resolved.spec, parse<AgentDefinition>(definition).agent_spec()))
      << resolved.spec.DebugString();
  EXPECT_TRUE(resolved.template_deps.empty());
  // The store began empty and must still be so: resolving writes nothing back.
  EXPECT_EQ(store_->size(), 0u);
}

TEST_F(ResolveAgentDefinitionTest, FollowsTemplatesAndAppliesDeltasInnermostFirst) {
  put_template("T2", fmt::format(R"(agent_spec {{ model_policy {{ {} }} system_prompt: "base" }})",
                                 kDefaultProfile));
  // The blanks around T2 must be gone both for the lookup to succeed and for the dependency list
  // below to show "T2".
  put_template("T1", R"(templated_agent_spec { template_name: " T2\t"
                          delta { system_prompt { append: "+t1" } } })");
  const ResolvedAgentDefinition resolved = resolve(
      R"(templated_agent_spec { template_name: "T1" delta { system_prompt { append: "+agent" } } })");
  // "base" from T2 takes "+t1" from T1's delta, then "+agent" from the agent's. The opposite order
  // would give "base+agent+t1".
  EXPECT_EQ(resolved.spec.system_prompt(), "base+t1+agent");
  EXPECT_EQ(resolved.template_deps, (std::vector<std::string>{"T1", "T2"}));

  // A template whose delta replaces the prompt is overridden by the agent's own delta, never the
  // other way round.
  put_template("R", R"(templated_agent_spec { template_name: "T2"
                         delta { system_prompt { replace: "template" } } })");
  // Going outwards, "base" becomes "template", then "agent:template". Were the agent's delta
  // applied first, its prefix would be lost when the template replaced the prompt.
  EXPECT_EQ(resolve(R"(templated_agent_spec { template_name: "R"
                         delta { system_prompt { prepend: "agent:" } } })")
                .spec.system_prompt(),
            "agent:template");
}

TEST_F(ResolveAgentDefinitionTest, AnIncompleteBaseIsValidatedOnlyAfterTheFirstDelta) {
  // This spec has no model policy, so it could not pass validation on its own.
  put_template("Bare", R"(agent_spec { system_prompt: "bare" })");
  put_template("Fixed", fmt::format(R"(templated_agent_spec {{ template_name: "Bare"
                                        delta {{ model_policy {{ upsert {{ {} }} }} }} }})",
                                    R"(name: "default" model { provider: "p" name: "m" })"));
  // Fixed's delta gives Bare's spec a policy that did not exist before, and just that result is
  // validated. The agent's own delta is empty and validates the now complete spec again.
  const ResolvedAgentDefinition resolved =
      resolve(R"(templated_agent_spec { template_name: "Fixed" })");
  EXPECT_EQ(resolved.spec.model_policy().profiles_size(), 1);
  EXPECT_EQ(resolved.template_deps, (std::vector<std::string>{"Fixed", "Bare"}));

  // Without a delta that completes it, the empty delta's validation refuses the base.
  EXPECT_EQ(resolve_error(R"(templated_agent_spec { template_name: "Bare" })"),
            "AgentSpec.model_policy is required");
}

// The broken templates can be stored in any order, and even refer to names that do not exist yet,
// because storing a template does not resolve it. The failure appears when a definition that leads
// to it is resolved.
TEST_F(ResolveAgentDefinitionTest, RefusesBrokenChains) {
  put_template("Self", R"(templated_agent_spec { template_name: " Self " })");
  put_template("A", R"(templated_agent_spec { template_name: "B" })");
  put_template("B", R"(templated_agent_spec { template_name: "A" })");
  put_template("Empty", "");
  put_template("NoSource", "templated_agent_spec { template_name: \"Hollow\" }");
  {
    // A template whose definition has no source.
    manifests::AgentTemplate hollow;
    // Calling mutable_definition marks the field as present while leaving its source unset. That
    // separates Hollow from Empty, whose definition is absent, and the two give different errors.
    hollow.mutable_definition();
    store_->put(template_key("Hollow"), codec::encode_to_vec(hollow));
  }
  put_template("Bad", fmt::format(R"(agent_spec {{ model_policy {{ {} }} }})", kDefaultProfile));
  put_template("Blank", R"(templated_agent_spec { template_name: "  " })");
  // These bytes do not decode as a record. The key exists, so the failure must come from decoding
  // rather than from the lookup.
  store_->put(template_key("Garbage"), std::string("\xff\xff\xff", 3));

  struct Case {
    std::string_view definition;
    std::string_view error;
  };
  // A cycle is reported at the name met for the second time, so the same pair gives 'A' when
  // entered at A (A, B, A) and 'B' when entered at B. The source and name checks apply at each
  // step of a chain: NoSource fails on Hollow's definition, and Blank on the name inside the
  // template.
  const Case cases[] = {
      {"", "AgentDefinition must provide a source"},
      {R"(templated_agent_spec {})", "TemplatedAgentSpec.template_name is required"},
      {R"(templated_agent_spec { template_name: " \u2003" })",
       "TemplatedAgentSpec.template_name is required"},
      {R"(templated_agent_spec { template_name: "Missing" })", "AgentTemplate 'Missing' not found"},
      {R"(templated_agent_spec { template_name: " Missing " })",
       "AgentTemplate 'Missing' not found"},
      // Names are looked up exactly, after trimming.
      {R"(templated_agent_spec { template_name: "bad" })", "AgentTemplate 'bad' not found"},
      {R"(templated_agent_spec { template_name: "Empty" })",
       "AgentTemplate 'Empty' is missing definition"},
      {R"(templated_agent_spec { template_name: "NoSource" })",
       "AgentDefinition must provide a source"},
      {R"(templated_agent_spec { template_name: "Blank" })",
       "TemplatedAgentSpec.template_name is required"},
      {R"(templated_agent_spec { template_name: "Self" })",
       "Template inheritance cycle detected at 'Self'"},
      {R"(templated_agent_spec { template_name: "A" })",
       "Template inheritance cycle detected at 'A'"},
      {R"(templated_agent_spec { template_name: "B" })",
       "Template inheritance cycle detected at 'B'"},
      // A delta error after a sound chain.
      {R"(templated_agent_spec { template_name: "Bad" delta { features { upsert {} } } })",
       "Feature upserts must include a non-empty name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_error(c.definition), c.error) << c.definition;
  }

  // Kept out of the table because the end of the message comes from the decoding layer; only its
  // fixed beginning is compared.
  try {
    resolve(R"(templated_agent_spec { template_name: "Garbage" })");
    ADD_FAILURE() << "undecodable template resolved";
  } catch (const Error& error) {
    EXPECT_TRUE(error.message().starts_with("failed to decode Protobuf message: "))
        << error.message();
  }
}

TEST_F(ResolveAgentDefinitionTest, AllowsSixteenTemplatesInAChain) {
  struct Case {
    int chain;
    std::string_view error;
  };
  // The count includes the agent's own template: T1 to T16 resolve, and meeting T17 is refused. A
  // chain of 20 gives the same message because the walk ends at the limit, wherever the chain
  // would have ended.
  const Case cases[] = {
      {1, ""},
      {16, ""},
      {17, "Template inheritance depth exceeded maximum of 16"},
      {20, "Template inheritance depth exceeded maximum of 16"},
  };
  for (const Case& c : cases) {
    // A fresh store for each row keeps templates of an earlier, perhaps longer, chain out of the
    // next one.
    store_ = std::make_shared<testing::FakeStore>();
    put_chain(c.chain);
    const std::string definition = R"(templated_agent_spec { template_name: "T1" })";
    EXPECT_EQ(resolve_error(definition), c.error) << c.chain;
    if (!c.error.empty()) continue;
    std::vector<std::string> expected;
    // The order is that of the walk, from T1 down to the inline spec, and thus the reverse of the
    // order in which deltas are applied.
    for (int i = 1; i <= c.chain; ++i) expected.push_back(fmt::format("T{}", i));
    EXPECT_EQ(resolve(definition).template_deps, expected);
  }
}

TEST_F(ResolveAgentDefinitionTest, PassesTheStoreErrorUnchanged) {
  store_->fail_with("disk I/O error");
  try {
    resolve(R"(templated_agent_spec { template_name: "T1" })");
    ADD_FAILURE() << "resolved without a store";
  } catch (const Error& error) {
    // chain_text is compared in full, so the test would notice any context wrapped around the
    // store's error on its way through the loader and the resolver.
    EXPECT_EQ(error.chain_text(), "disk I/O error");
  }
  // An inline spec never touches the store.
  store_->fail_with("disk I/O error");
  // The failure is set up again just before, so a read of the store here would surface as an
  // exception.
  EXPECT_NO_THROW(resolve(fmt::format("agent_spec {{ model_policy {{ {} }} }}", kDefaultProfile)));
}

TEST(ResolveAgentDefinitionSqliteTest, ReadsTemplatesFromTheSystemNamespace) {
  // Locals are destroyed in reverse order: this test's hold on the store is released before the
  // directory that contains its file and before the runtime it was created on.
  util::Runtime runtime{util::RuntimeOptions{.threads = 1, .blocking_threads = 1}};
  control::kv::sqlite::testing::TempDir dir;
  const control::kv::KeyValueStorePtr store = testing::run_bounded(
      runtime, control::kv::sqlite::SqliteKvStore::create(
                   runtime, control::kv::sqlite_url_for_path(dir.path() / "kv.db"), "kv_store"));

  // The metadata stays empty in these records. The names used for lookup come from the keys they
  // are stored under.
  manifests::AgentTemplate base;
  *base.mutable_definition() = parse<AgentDefinition>(fmt::format(
      R"(agent_spec {{ model_policy {{ {} }} mcp_server_refs: "docs" }})", kDefaultProfile));
  manifests::AgentTemplate derived;
  *derived.mutable_definition() = parse<AgentDefinition>(
      R"(templated_agent_spec { template_name: "base"
           delta { mcp_server_refs { add: "search" } } })");
  // A template of the same name outside "Sys" is not one.
  manifests::AgentTemplate stray;
  *stray.mutable_definition() = parse<AgentDefinition>(R"(agent_spec {})");
  // The lambda captures nothing and takes its arguments by value, so the store handle and the
  // messages live in the coroutine's own frame across each suspension. Captures would live in the
  // lambda object, which the coroutine does not keep alive.
  testing::run_bounded(
      runtime,
      [](control::kv::KeyValueStorePtr kv, manifests::AgentTemplate b, manifests::AgentTemplate d,
         manifests::AgentTemplate s) -> boost::asio::awaitable<void> {
        co_await control::kv::set_msg(
            *kv, keys::ResourceKey::make("Sys", {}, "AgentTemplate", "base"), b);
        co_await control::kv::set_msg(
            *kv, keys::ResourceKey::make("Sys", {}, "AgentTemplate", "derived"), d);
        co_await control::kv::set_msg(
            *kv, keys::ResourceKey::make("default", {}, "AgentTemplate", "stray"), s);
      }(store, base, derived, stray));

  // The references grow from the inside out: "docs" from base, then "search" from derived. The
  // agent's add of "docs" finds it present and is skipped, and "mail" is appended, giving docs,
  // search, mail.
  const ResolvedAgentDefinition resolved = testing::run_bounded(
      runtime, resolve_agent_definition(store, parse<AgentDefinition>(R"(templated_agent_spec {
          template_name: "derived" delta { mcp_server_refs { add: "docs" add: "mail" } } })")));
  EXPECT_EQ(std::vector<std::string>(resolved.spec.mcp_server_refs().begin(),
                                     resolved.spec.mcp_server_refs().end()),
            (std::vector<std::string>{"docs", "search", "mail"}));
  EXPECT_EQ(resolved.template_deps, (std::vector<std::string>{"derived", "base"}));

  // Asks the loader directly, which reports an absent template as an empty optional rather than an
  // error. The record does exist under "default", so an empty result shows that the namespace is
  // part of the lookup.
  const auto loaded = testing::run_bounded(
      runtime, std::make_shared<KvTemplateLoader>(store)->load_template("stray"));
  EXPECT_FALSE(loaded.has_value());
}

}  // namespace
}  // namespace kovra::agents
