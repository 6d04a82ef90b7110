/*
 * Tests the cache of resolved MCP server references, the pure helpers that filter, gate and name
 * tools, and the registration and routing of those tools for one agent's turn. The registry tests
 * write server and binding records into a SQLite store, resolve references through a registry over
 * a fake client, and read that client's list of listings to tell a cache hit from a new
 * resolution. A client that holds a listing open drives the concurrency tests. The registration
 * tests build on the same fixture and add a tool registry, which has to be reset when one test
 * registers several independent sets.
 */
#include "worker/mcp_registry.h"
#include "worker/mcp_tools.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connectors/mcp/client.h"
#include "connectors/mcp/test_peers.h"
#include "control/keys/resource_key.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/fake_mcp_tool_client.h"
#include "testing/temp_dir.h"
#include "util/cancellation.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::worker {
namespace {

namespace keys = control::keys;
using connectors::mcp::McpConnectionConfig;
using connectors::mcp::McpTool;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Every tool gets the same description and a minimal object schema, so tests built on it tell
// tools apart by name alone.
McpTool tool(std::string name) {
  return McpTool{.name = std::move(name), .description = "d", .input_schema = {{"type", "object"}}};
}

std::vector<McpTool> tools(const std::vector<std::string>& names) {
  std::vector<McpTool> out;
  for (const std::string& name : names) out.push_back(tool(name));
  return out;
}

// Reduces tools to their names in the given order, so that one matcher checks both which tools
// were kept and how they are ordered.
std::vector<std::string> names(const std::vector<McpTool>& listed) {
  std::vector<std::string> out;
  for (const McpTool& t : listed) out.push_back(t.name);
  return out;
}

// Builds a spec from pairs of a capability and its actions. Each action becomes a string value of
// the capability's list, the one kind of value that has_capability_action accepts.
manifests::AgentSpec spec_with(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& capabilities) {
  manifests::AgentSpec spec;
  for (const auto& [capability, actions] : capabilities) {
    // The map's operator[] creates the list, so a capability given without actions is still
    // present, with an empty list.
    auto& list = (*spec.mutable_capabilities())[capability];
    for (const std::string& action : actions) list.add_values()->set_string_value(action);
  }
  return spec;
}

// A run is replaced as a whole, whatever it is made of: in "a -- b" the four characters between
// the letters become one underscore. The bytes of a non-ASCII letter count as such characters too,
// so the "é-" of "é-tools" is a single leading run, which is then trimmed away.
TEST(SanitizeToolNameComponent, KeepsAsciiLettersAndDigitsWithSingleUnderscoresBetween) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"kovra-ops", "kovra_ops"},
      {"a -- b", "a_b"},
      {"--github--", "github"},
      {"__a__b__", "a_b"},
      {"MixedCase42", "MixedCase42"},
      {"日本語", ""},
      {"é-tools", "tools"},
      {"a日b", "a_b"},
      {"", ""},
      {"!!!", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_tool_name_component(c.text), c.expected) << c.text;
  }
}

TEST(QualifyMcpToolName, UsesTheBindingNameWhenThereIsOneElseTheServerName) {
  const struct {
    std::string name;
    std::optional<std::string> binding_name;
    std::string tool;
    std::string expected;
  } cases[] = {
      {"kovra-ops", std::nullopt, "get_schedule", "mcp_kovra_ops_get_schedule"},
      {"server", "team tools", "list-issues", "mcp_team_tools_list_issues"},
      {"server", "日本", "echo", "mcp__echo"},
      {"server", std::nullopt, "??", "mcp_server_"},
  };
  for (const auto& c : cases) {
    McpConnectionConfig config;
    config.name = c.name;
    config.binding_name = c.binding_name;
    EXPECT_EQ(qualify_mcp_tool_name(config, c.tool), c.expected) << c.tool;
  }
}

// An empty allowed list and a list of blanks are opposites: the first keeps all three tools, the
// second none, because blank entries still make the list a restriction. The order of the allowed
// names has no effect, so "pid", "echo" yields echo before pid.
TEST(FilterAllowedTools, KeepsTheListedNamesInTheServersOrder) {
  const struct {
    std::vector<std::string> allowed;
    std::vector<std::string> expected;
  } cases[] = {
      {{}, {"echo", "env", "pid"}},
      {{" echo\t"}, {"echo"}},
      {{"pid", "echo"}, {"echo", "pid"}},
      {{"  ", ""}, {}},
      {{"ECHO"}, {}},
      {{"missing", "env"}, {"env"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(names(filter_allowed_tools(tools({"echo", "env", "pid"}), c.allowed)),
                ElementsAreArray(c.expected))
        << ::testing::PrintToString(c.allowed);
  }
}

// The comparison is exact and case-sensitive, and values of other kinds are passed over without an
// error.
TEST(HasCapabilityAction, MatchesOnlyAStringValueOfTheCapability) {
  manifests::AgentSpec spec = spec_with({{"schedules", {"inspect"}}});
  // This capability holds a number and a nested list containing "inspect", but no string of its
  // own. The action must not be found by descending into the nested list.
  auto& sessions = (*spec.mutable_capabilities())["sessions"];
  sessions.add_values()->set_number_value(1);
  sessions.add_values()->mutable_list_value()->add_values()->set_string_value("inspect");
  EXPECT_TRUE(has_capability_action(spec, "schedules", "inspect"));
  EXPECT_FALSE(has_capability_action(spec, "schedules", "Inspect"));
  EXPECT_FALSE(has_capability_action(spec, "schedules", "create"));
  EXPECT_FALSE(has_capability_action(spec, "sessions", "inspect"));
  EXPECT_FALSE(has_capability_action(manifests::AgentSpec(), "schedules", "inspect"));
}

// The gate opens when either the display name or server_ref is "kovra-ops", so renaming through a
// binding cannot lift it. The last two cases use the same empty spec: the one with a matching
// binding name loses its schedule and session tools, and the one where neither name matches keeps
// all eight.
TEST(VisibleToolsForAgent, GatesTheOpsServersToolsByCapability) {
  // Holds every gated name plus get_agent, which no capability controls and which therefore has to
  // survive in each case.
  const std::vector<McpTool> ops_tools =
      tools({"get_schedule", "list_schedules", "create_schedule", "update_schedule",
             "delete_schedule", "get_session", "list_sessions", "get_agent"});
  const std::vector<std::string> all = names(ops_tools);
  const struct {
    std::string name;
    std::optional<std::string> binding_name;
    std::string server_ref;
    manifests::AgentSpec spec;
    std::vector<std::string> expected;
  } cases[] = {
      // The reference is "kovra-ops".
      {"kovra-ops",
       "kovra-ops",
       "kovra-ops",
       spec_with({{"schedules", {"inspect"}}}),
       {"get_schedule", "list_schedules", "get_agent"}},
      {"kovra-ops", "kovra-ops", "kovra-ops", manifests::AgentSpec(), {"get_agent"}},
      {"kovra-ops",
       "kovra-ops",
       "kovra-ops",
       spec_with({{"schedules", {"create", "update", "delete"}}, {"sessions", {"inspect"}}}),
       {"create_schedule", "update_schedule", "delete_schedule", "get_session", "list_sessions",
        "get_agent"}},
      // A config never completed by a binding shows its own name.
      {"kovra-ops", std::nullopt, "kovra-ops", manifests::AgentSpec(), {"get_agent"}},
      // The ops server under another binding name is gated as well.
      {"kovra-ops", "ops", "kovra-ops", manifests::AgentSpec(), {"get_agent"}},
      // A binding named "kovra-ops" gates whatever server it names.
      {"other", "kovra-ops", "other", manifests::AgentSpec(), {"get_agent"}},
      {"other", "tools", "other", manifests::AgentSpec(), all},
  };
  for (const auto& c : cases) {
    McpConnectionConfig config;
    config.name = c.name;
    config.binding_name = c.binding_name;
    config.server_ref = c.server_ref;
    EXPECT_THAT(names(visible_tools_for_agent(config, ops_tools, c.spec)),
                ElementsAreArray(c.expected))
        << c.name << " / " << c.binding_name.value_or("(none)") << " / " << c.server_ref;
  }
}

// Builds a cluster-wide server record. The headers default to none, which matters beyond brevity:
// a server with headers is refused when it is referenced without a binding, so tests that name
// servers directly rely on this default.
manifests::McpServer server_record(std::string name, std::string transport, std::string target,
                                   std::vector<std::string> args = {},
                                   std::map<std::string, std::string> headers = {},
                                   bool disabled = false) {
  manifests::McpServer server;
  server.mutable_metadata()->set_name(std::move(name));
  manifests::McpServerSpec& spec = *server.mutable_spec();
  spec.set_transport(std::move(transport));
  spec.set_target(std::move(target));
  for (std::string& arg : args) spec.add_args(std::move(arg));
  spec.mutable_headers()->insert(headers.begin(), headers.end());
  spec.set_disabled(disabled);
  return server;
}

// Builds a binding that has a spec with nothing but the server's name in it. A test that needs a
// binding without a spec has to build the record by hand.
manifests::McpServerBinding binding_record(std::string name, std::string server_ref) {
  manifests::McpServerBinding binding;
  binding.mutable_metadata()->set_name(std::move(name));
  binding.mutable_spec()->set_server_ref(std::move(server_ref));
  return binding;
}

// A registry over a SQLite store in a temporary folder; the servers' tools come from a fake
// client unless a test builds a registry over the real one.
class McpRegistryTest : public ::testing::Test {
 protected:
  // The store is opened by a coroutine, so this runs in the constructor's body, after the default
  // initializers below have set up runtime_ and directory_.
  McpRegistryTest() {
    store_ = run(control::kv::sqlite::SqliteKvStore::create(
        runtime_, "sqlite://" + (directory_ / "control.db").string(), "kv_store"));
  }

  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    // Drives the coroutine on the fixture's runtime and hands back its result. An exception from
    // the coroutine comes out here, which is what lets resolve_error catch it.
    return kovra::testing::run_bounded(runtime_, std::move(body));
  }

  // Server records are keyed by name alone, because they belong to the cluster and not to a
  // namespace. Writing the same name again replaces the record; the registry is not told, so a
  // cached entry stays until a test invalidates it.
  void put_server(const manifests::McpServer& server) {
    run(control::kv::set_msg(*store_, keys::mcp_server(server.metadata().name()), server));
  }

  // Bindings are keyed by namespace and name, so the same binding name in two namespaces gives two
  // independent records.
  void put_binding(const std::string& ns, const manifests::McpServerBinding& binding) {
    run(control::kv::set_msg(*store_, keys::mcp_server_binding(ns, binding.metadata().name()),
                             binding));
  }

  std::shared_ptr<const ResolvedMcpServer> resolve(const std::string& ns,
                                                   const std::string& reference) {
    return run(registry_->resolve_server(store_, ns, reference));
  }

  // Turns a failed resolution into its message, so that tables of cases can compare text. A
  // resolution that succeeds gives "(no error)", which matches no expected message; exceptions
  // other than kovra::Error pass through and fail the test.
  std::string resolve_error(const std::string& ns, const std::string& reference) {
    try {
      resolve(ns, reference);
    } catch (const Error& error) {
      return error.message();
    }
    return "(no error)";
  }

  // Members are destroyed in reverse order of declaration: the registry, the client and the store
  // go before the runtime they work on, and the folder with the database file goes last. Keep this
  // order when adding members.
  kovra::testing::TempDir directory_;
  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 2}};
  control::kv::KeyValueStorePtr store_;
  std::shared_ptr<kovra::testing::FakeMcpToolClient> client_ =
      std::make_shared<kovra::testing::FakeMcpToolClient>();
  // Held by pointer because a registry can be neither copied nor assigned; tests that need another
  // client put a new registry here, which also starts with an empty cache.
  std::unique_ptr<McpRegistry> registry_ = std::make_unique<McpRegistry>(client_);
};

// Covers the three ways in which the records themselves can be incomplete: no binding and no
// server, a binding to a server that does not exist, and a binding without a spec.
TEST_F(McpRegistryTest, ResolutionFailuresNameWhatIsMissing) {
  put_server(server_record("github", "stdio", "gh-mcp"));
  put_binding("team", binding_record("broken", "gone"));
  // Has the name of an existing server that would resolve by itself. The binding is looked up
  // first and its missing spec is an error, so the reference must not fall through to the server
  // "github".
  manifests::McpServerBinding without_spec;
  without_spec.mutable_metadata()->set_name("github");
  put_binding("team", without_spec);
  client_->set_tools("github", tools({"echo"}));

  const struct {
    std::string reference;
    std::string expected;
  } cases[] = {
      {"ghost", "MCPServer 'ghost' not found in namespace 'Sys'"},
      {"broken", "MCPServer 'gone' not found in namespace 'Sys'"},
      {"github", "McpServerBinding 'github' missing spec"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_error("team", c.reference), c.expected);
  // Each of these failures is found while the records are read, before the client is asked for
  // tools, even though it has some ready for "github".
  EXPECT_THAT(client_->listed(), IsEmpty());
}

// Server and binding both set args and the Authorization header, to show the two ways of merging:
// args are appended, while a header of the binding replaces the server's header of the same name
// and leaves the others.
TEST_F(McpRegistryTest, ABindingCompletesTheServersConnection) {
  put_server(server_record("github", "http", "https://mcp.example/github", {"--server"},
                           {{"Authorization", "Bearer server"}, {"X-Extra", "kept"}}));
  manifests::McpServerBinding binding = binding_record("gh", "github");
  manifests::McpServerBindingSpec& spec = *binding.mutable_spec();
  spec.add_args("--binding");
  (*spec.mutable_headers())["Authorization"] = "Bearer binding";
  spec.mutable_auth_broker()->set_kind("http_bearer");
  // The broker's values have to arrive as written: the spaces around the URL and the negative
  // lifetime below are neither trimmed nor corrected during resolution.
  spec.mutable_auth_broker()->set_url(" https://broker.example ");
  spec.mutable_auth_broker()->set_cache_ttl_seconds(-5);
  spec.mutable_auth_broker()->set_audience("aud");
  // Allowed names, unlike the broker's URL, are trimmed before they are compared, so this one
  // matches the tool "list_issues".
  spec.add_allowed_tool_names(" list_issues ");
  put_binding("team", binding);
  client_->set_tools("github", tools({"create_issue", "list_issues"}));

  const auto resolved = resolve("team", "gh");
  const McpConnectionConfig& config = resolved->config;
  // The config keeps the server's own name here and carries the reference "gh" in binding_name,
  // from which the tools' qualified names are made.
  EXPECT_EQ(config.name, "github");
  EXPECT_EQ(config.server_ref, "github");
  EXPECT_EQ(config.transport, "http");
  EXPECT_EQ(config.target, "https://mcp.example/github");
  EXPECT_THAT(config.args, ElementsAre("--server", "--binding"));
  EXPECT_EQ(config.headers,
            (connectors::mcp::HeaderMap{{"Authorization", "Bearer binding"}, {"X-Extra", "kept"}}));
  EXPECT_FALSE(config.disabled);
  EXPECT_EQ(config.config_namespace, "team");
  EXPECT_EQ(config.binding_name, "gh");
  // The entry is shared by all agents of the namespace, so it must not name one of them.
  EXPECT_EQ(config.agent_name, std::nullopt);
  EXPECT_EQ(config.auth_broker, (connectors::mcp::McpAuthBrokerConfig{
                                    .kind = "http_bearer",
                                    .url = " https://broker.example ",
                                    .audience = "aud",
                                    .cache_ttl_seconds = -5,
                                }));
  EXPECT_THAT(names(resolved->tools), ElementsAre("list_issues"));
  // The server was listed with the completed connection.
  ASSERT_EQ(client_->listed().size(), 1u);
  // Compares the whole config, so a field completed only after the listing, such as a merged
  // header, would show up as a difference.
  EXPECT_EQ(client_->listed()[0], config);
}

// With no binding to complete it, the config still gets the namespace and a binding name, the
// latter being the reference itself.
TEST_F(McpRegistryTest, AReferenceWithoutBindingNamesTheServerItself) {
  put_server(server_record("kovra-ops", "stdio", "ops-mcp", {"--flag"}));
  client_->set_tools("kovra-ops", tools({"get_schedule"}));

  const auto resolved = resolve("team", "kovra-ops");
  // Set although no such binding exists. Display name and tool names can thus be derived in the
  // same way for direct and bound references.
  EXPECT_EQ(resolved->config.binding_name, "kovra-ops");
  EXPECT_EQ(resolved->config.server_ref, "kovra-ops");
  EXPECT_EQ(resolved->config.config_namespace, "team");
  EXPECT_THAT(resolved->config.args, ElementsAre("--flag"));
  EXPECT_EQ(resolved->config.auth_broker, std::nullopt);
  EXPECT_EQ(qualify_mcp_tool_name(resolved->config, "get_schedule"), "mcp_kovra_ops_get_schedule");
}

// A server's headers are the credentials of the namespaces that bind it: a namespace without
// such a binding cannot name the server directly, and nothing is listed for it. Through a
// binding of its own namespace the server is reached as before.
TEST_F(McpRegistryTest, AServerWithHeadersIsReachedOnlyThroughABindingOfTheNamespace) {
  put_server(server_record("b-tools", "http", "https://mcp.example/b", {},
                           {{"Authorization", "Bearer b-secret"}}));
  // The binding has the same name as its server, so both namespaces use the reference "b-tools"
  // and differ only in whether a binding is found.
  put_binding("b", binding_record("b-tools", "b-tools"));
  client_->set_tools("b-tools", tools({"whoami"}));

  EXPECT_EQ(resolve_error("a", "b-tools"),
            "MCPServer 'b-tools' has headers of its own and is reached only through an "
            "McpServerBinding; namespace 'a' has none named 'b-tools'");
  EXPECT_THAT(client_->listed(), IsEmpty());

  const auto bound = resolve("b", "b-tools");
  EXPECT_EQ(bound->config.headers,
            (connectors::mcp::HeaderMap{{"Authorization", "Bearer b-secret"}}));
  EXPECT_THAT(names(bound->tools), ElementsAre("whoami"));
  // The binding of "b" serves "b" only; "a" is still refused, and never from the cache.
  EXPECT_THAT(resolve_error("a", "b-tools"), HasSubstr("has headers of its own"));
  // The single listing is the one made for "b"; neither refusal of "a" reached the client, before
  // or after the entry of "b" was cached.
  EXPECT_EQ(client_->listed().size(), 1u);
}

// The disabled flag counts from either side: set on the binding over an enabled server, on the
// server behind an enabled binding, or on a server named directly. The messages name the server
// and not the reference, so "on-but-off" reports 'on'.
TEST_F(McpRegistryTest, DisabledConnectionsFailWhenListedAndAreNotCached) {
  // Over the real client, which refuses a disabled server before it starts anything.
  registry_ = std::make_unique<McpRegistry>(
      connectors::mcp::make_mcp_tool_client(connectors::mcp::McpClientSettings()));
  put_server(server_record("on", "stdio", "/bin/true"));
  put_server(server_record("off", "stdio", "/bin/true", {}, {}, /*disabled=*/true));
  manifests::McpServerBinding off_binding = binding_record("on-but-off", "on");
  off_binding.mutable_spec()->set_disabled(true);
  put_binding("team", off_binding);
  put_binding("team", binding_record("off-through-binding", "off"));
  // Transport names are compared case-sensitively, so the upper-case spelling is an unsupported
  // transport and not another way to write stdio.
  put_server(server_record("odd", "STDIO", "/bin/true"));

  const struct {
    std::string reference;
    std::string expected;
  } cases[] = {
      {"on-but-off", "MCP server 'on' is disabled"},
      {"off-through-binding", "MCP server 'off' is disabled"},
      {"off", "MCP server 'off' is disabled"},
      {"odd", "Unsupported MCP transport 'STDIO' for server 'odd' (expected `http` or `stdio`)"},
  };
  for (const auto& c : cases) {
    // Twice: a failure is not kept, so the second attempt fails the same way again.
    EXPECT_EQ(resolve_error("team", c.reference), c.expected);
    EXPECT_EQ(resolve_error("team", c.reference), c.expected);
  }
}

// The number of listings made by the client is the measure throughout: a hit leaves it unchanged
// and a new resolution raises it by one. Comparing the returned pointers shows in addition whether
// the very same entry was shared.
TEST_F(McpRegistryTest, CachesPerNamespaceAndReferenceUntilInvalidated) {
  put_server(server_record("github", "stdio", "gh"));
  put_server(server_record("jira", "stdio", "jira"));
  put_binding("team", binding_record("gh", "github"));
  client_->set_tools("github", tools({"echo"}));
  client_->set_tools("jira", tools({"search"}));

  const auto first = resolve("team", "gh");
  // Another agent's turn in the namespace shares the entry and lists nothing.
  EXPECT_EQ(resolve("team", "gh"), first);
  EXPECT_EQ(client_->listed().size(), 1u);
  // The same reference in another namespace has no binding there: it names a server "gh".
  EXPECT_EQ(resolve_error("other", "gh"), "MCPServer 'gh' not found in namespace 'Sys'");
  // A direct reference is cached in the same way as a bound one, under the name it was given.
  const auto jira = resolve("team", "jira");
  EXPECT_EQ(client_->listed().size(), 2u);

  // A binding event drops that name only.
  run(registry_->invalidate("team", "gh"));
  EXPECT_EQ(resolve("team", "jira"), jira);
  EXPECT_EQ(client_->listed().size(), 2u);
  const auto again = resolve("team", "gh");
  // The test still holds the first entry, so its memory cannot have been reused and a different
  // pointer does mean a new resolution.
  EXPECT_NE(again, first);
  EXPECT_EQ(client_->listed().size(), 3u);

  // Unknown names and namespaces change nothing.
  run(registry_->invalidate("team", "nothing"));
  run(registry_->invalidate("nowhere", "gh"));
  EXPECT_EQ(resolve("team", "gh"), again);
  EXPECT_EQ(client_->listed().size(), 3u);

  // A server event empties everything.
  run(registry_->invalidate_all());
  resolve("team", "gh");
  resolve("team", "jira");
  // Three listings so far plus one for each of the two references, since both entries were
  // dropped.
  EXPECT_EQ(client_->listed().size(), 5u);
}

// The fake client fails for a server that has been given no tools, which stands for a server that
// is down; giving it tools later brings the server up.
TEST_F(McpRegistryTest, AFailedListingIsRetriedByTheNextResolution) {
  put_server(server_record("flaky", "stdio", "flaky"));
  EXPECT_EQ(resolve_error("team", "flaky"), "MCP server 'flaky' is not reachable");
  client_->set_tools("flaky", tools({"echo"}));
  EXPECT_THAT(names(resolve("team", "flaky")->tools), ElementsAre("echo"));
  // Both attempts reached the client: the failure left nothing in the cache that could answer the
  // second one.
  EXPECT_EQ(client_->listed().size(), 2u);
}

// Gating by capability is applied to the shared entry on each use and is not part of it. If the
// filtered list were cached instead, the agent that resolved first would decide what the others
// see.
TEST_F(McpRegistryTest, CachedEntriesAreSharedWhileEachAgentSeesItsOwnSubset) {
  put_server(server_record("kovra-ops", "stdio", "ops"));
  client_->set_tools("kovra-ops", tools({"list_schedules", "create_schedule", "get_agent"}));
  const auto for_reader = resolve("team", "kovra-ops");
  const auto for_writer = resolve("team", "kovra-ops");
  // Stops the test if the two are not one entry, because the differing subsets below would then
  // prove nothing about sharing.
  ASSERT_EQ(for_reader, for_writer);
  EXPECT_THAT(names(visible_tools_for_agent(for_reader->config, for_reader->tools,
                                            spec_with({{"schedules", {"inspect"}}}))),
              ElementsAre("list_schedules", "get_agent"));
  EXPECT_THAT(names(visible_tools_for_agent(for_writer->config, for_writer->tools,
                                            spec_with({{"schedules", {"create"}}}))),
              ElementsAre("create_schedule", "get_agent"));
  // A turn's copy of the config is its own.
  McpConnectionConfig copy = for_reader->config;
  // Changing a string and a vector of the copy must leave the cached config untouched; the two
  // checks that follow would fail if the copy shared them.
  copy.agent_name = "writer";
  copy.args.push_back("--more");
  EXPECT_EQ(for_reader->config.agent_name, std::nullopt);
  EXPECT_THAT(for_reader->config.args, IsEmpty());
}

// Lists nothing until released, so that a test can act while a listing is open.
class HeldMcpToolClient final : public connectors::mcp::McpToolClient {
 public:
  // Only the server named "slow" is held: it announces through `started` that the listing is open,
  // then waits for `release`. Any other server is answered at once, so a test can resolve one
  // beside the held one.
  boost::asio::awaitable<std::vector<McpTool>> list_tools(McpConnectionConfig config) override {
    if (config.name == "slow") {
      started.cancel();
      co_await release.cancelled();
    }
    co_return tools({"echo"});
  }
  boost::asio::awaitable<std::string> call_tool(McpConnectionConfig, std::string,
                                                nlohmann::json) override {
    co_return "ok";
  }

  // Both tokens serve as one-time signals, with cancelling meaning "it has happened". They do not
  // reset, so a second listing of "slow" after the release runs straight through, and a test that
  // wants to hold again needs a new client.
  util::CancellationToken started;
  util::CancellationToken release;
};

TEST_F(McpRegistryTest, NoLockIsHeldWhileAServerIsListed) {
  auto held = std::make_shared<HeldMcpToolClient>();
  registry_ = std::make_unique<McpRegistry>(held);
  put_server(server_record("slow", "stdio", "slow"));
  put_server(server_record("fast", "stdio", "fast"));
  // Cached before the slow listing starts, so that the lookup made during it is a pure hit and
  // needs nothing from the client.
  const auto fast = resolve("team", "fast");

  // Takes the registry and the store as parameters, which are kept in the coroutine's frame;
  // captures would live in the lambda object and depend on its lifetime.
  auto slow = [](McpRegistry* registry,
                 control::kv::KeyValueStorePtr store) -> boost::asio::awaitable<void> {
    co_await registry->resolve_server(std::move(store), "team", "slow");
  };
  auto body = [](McpRegistry* registry, control::kv::KeyValueStorePtr store,
                 std::shared_ptr<HeldMcpToolClient> client,
                 std::shared_ptr<const ResolvedMcpServer> cached,
                 boost::asio::awaitable<void> listing) -> boost::asio::awaitable<void> {
    util::TaskGroup group(co_await boost::asio::this_coro::executor);
    group.spawn(std::move(listing), "slow listing");
    // Waits until the listing is really open. Without this the checks below could run before the
    // slow resolution had got as far as the client, and would pass even if a lock were held there.
    co_await client->started.cancelled();
    // While the slow server's listing is open, a cached reference resolves and the cache can
    // be written.
    EXPECT_EQ(co_await registry->resolve_server(store, "team", "fast"), cached);
    // Needs the lock for writing, so it would block even if the listing held the lock just for
    // reading. As the release comes after this line, such a lock would leave both sides waiting
    // for each other.
    co_await registry->invalidate("team", "fast");
    client->release.cancel();
    // The listing uses the registry and the client, so it has to finish before this coroutine
    // returns.
    co_await group.join();
  };
  run(body(registry_.get(), store_, held, fast, slow(registry_.get(), store_)));
  // Resolves anew: dropping "fast" raised the generation that the whole cache shares, so the
  // overlapped result for "slow" was not stored. The release has already been given, so this
  // second listing does not wait.
  EXPECT_THAT(names(resolve("team", "slow")->tools), ElementsAre("echo"));
}

// A server changed while a turn lists it: the lifecycle event's invalidation comes before the
// listing ends, so the result read from the old record must not stay cached after it.
TEST_F(McpRegistryTest, AResolutionThatAnInvalidationOverlapsIsNotCached) {
  // At the moment of the invalidation the cache holds no entry for "slow", so there is nothing to
  // erase in either case. It is the raised generation that has to keep the late result out.
  const struct {
    const char* name;
    bool whole_cache;
  } cases[] = {{"the binding's invalidation", false}, {"the whole cache's", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<HeldMcpToolClient>();
    // Each case needs its own client, whose signals have not been given yet, and its own empty
    // cache.
    registry_ = std::make_unique<McpRegistry>(held);
    // Puts the old record back as well, since the first case leaves "slow-v2" in the store.
    put_server(server_record("slow", "stdio", "slow-v1"));

    auto body = [](McpRegistry* registry, control::kv::KeyValueStorePtr store,
                   std::shared_ptr<HeldMcpToolClient> client, manifests::McpServer changed,
                   bool whole_cache) -> boost::asio::awaitable<void> {
      util::TaskGroup group(co_await boost::asio::this_coro::executor);
      // Filled by the spawned coroutine through a pointer. It is declared in this frame and read
      // after the join, so it outlives the writer and is complete when checked.
      std::shared_ptr<const ResolvedMcpServer> during;
      auto listing =
          [](McpRegistry* registry, control::kv::KeyValueStorePtr store,
             std::shared_ptr<const ResolvedMcpServer>* out) -> boost::asio::awaitable<void> {
        *out = co_await registry->resolve_server(std::move(store), "team", "slow");
      };
      group.spawn(listing(registry, store, &during), "slow listing");
      co_await client->started.cancelled();
      // The order is the point of the test: the old record has been read, the new one is stored,
      // the invalidation announces it, and only then may the listing end. Releasing earlier could
      // let the old result be cached first and then removed in the ordinary way.
      co_await control::kv::set_msg(*store, keys::mcp_server("slow"), changed);
      if (whole_cache) {
        co_await registry->invalidate_all();
      } else {
        co_await registry->invalidate("team", "slow");
      }
      client->release.cancel();
      co_await group.join();
      // The turn that was listing keeps what it read.
      EXPECT_EQ(during->config.target, "slow-v1");
    };
    run(body(registry_.get(), store_, held, server_record("slow", "stdio", "slow-v2"),
             c.whole_cache));
    // Had the overlapped result been cached, this would return "slow-v1" from the cache without
    // reading the store again.
    EXPECT_EQ(resolve("team", "slow")->config.target, "slow-v2");
  }
}

// Runs the whole path against a real child process, from the stored records through the completed
// command line to the tools that the server reports.
TEST_F(McpRegistryTest, ResolvesAStdioServerFromTheJsPeers) {
  KOVRA_REQUIRE_MCP_PEERS(node);
  registry_ = std::make_unique<McpRegistry>(
      connectors::mcp::make_mcp_tool_client(connectors::mcp::McpClientSettings()));
  // The macro above supplies `node`, the program to start; the script is its first argument.
  put_server(server_record("test-server", "stdio", node,
                           {connectors::mcp::testing::test_server_script()}));
  manifests::McpServerBinding binding = binding_record("tools", "test-server");
  // Binding args follow the server's, so the command becomes node, the script, then "stdio".
  binding.mutable_spec()->add_args("stdio");
  // Listed in the reverse of the server's order and with one name padded, yet the result is echo
  // before pid.
  binding.mutable_spec()->add_allowed_tool_names("pid");
  binding.mutable_spec()->add_allowed_tool_names(" echo ");
  put_binding("team", binding);

  const auto resolved = resolve("team", "tools");
  EXPECT_THAT(names(resolved->tools), ElementsAre("echo", "pid"));
  EXPECT_EQ(resolved->tools[0].description, "Echoes the message");
  EXPECT_EQ(resolved->tools[0].input_schema["properties"]["message"]["type"], "string");
  // Every tool of the server without a list (seven over three pages).
  EXPECT_EQ(resolve("team", "test-server")->tools.size(), 7u);
}

// The MCP tools of one turn of the agent "reporter" in namespace "team".
class RegisterMcpServersTest : public McpRegistryTest {
 protected:
  // Adds the references to a copy of `base`, so a caller's capabilities apply while its spec stays
  // unchanged. Besides the returned table, the call fills registry_tools_, which keeps its
  // contents from one call to the next within a test.
  McpToolTable register_for(const std::vector<std::string>& references,
                            const manifests::AgentSpec& base = manifests::AgentSpec()) {
    manifests::AgentSpec spec = base;
    for (const std::string& reference : references) spec.add_mcp_server_refs(reference);
    return run(register_mcp_servers(*registry_, store_, "team", "reporter", spec, registry_tools_));
  }

  // The counterpart of resolve_error for a whole turn: it sees just the failures that end the
  // registration, since a server that cannot be resolved is logged and skipped.
  std::string register_error(const std::vector<std::string>& references) {
    try {
      register_for(references);
    } catch (const Error& error) {
      return error.message();
    }
    return "(no error)";
  }

  // Sets up a server that can be referenced without a binding, as it has no headers, and gives the
  // fake client its tools.
  void put_direct_server(const std::string& name, const std::vector<std::string>& tool_names) {
    put_server(server_record(name, "stdio", name));
    client_->set_tools(name, tools(tool_names));
  }

  std::vector<std::string> table_names(const McpToolTable& table) {
    std::vector<std::string> out;
    for (const auto& [name, entry] : table) out.push_back(name);
    return out;
  }

  // Receives the definitions offered to the model, whereas the returned table holds what is needed
  // to route a call back to its server.
  core::ToolRegistry registry_tools_;
};

// One failing reference costs the turn that server's tools and nothing else. The failing one comes
// first, so an early exit would lose the two servers after it.
TEST_F(RegisterMcpServersTest, RegistersTheVisibleToolsUnderQualifiedNamesAndSkipsFailures) {
  testing::CapturedLog log("warn");
  put_server(server_record("github", "stdio", "gh"));
  put_binding("team", binding_record("gh", "github"));
  client_->set_tools("github", {McpTool{.name = "list-issues",
                                        .description = "Lists issues",
                                        .input_schema = {{"type", "object"}, {"x", 1}}}});
  put_direct_server("jira", {"search"});

  const McpToolTable table = register_for({"ghost", "gh", "jira"});
  EXPECT_THAT(table_names(table), ElementsAre("mcp_gh_list_issues", "mcp_jira_search"));
  const RegisteredMcpTool& entry = table.at("mcp_gh_list_issues");
  // The table keeps the server's spelling beside the qualified name, because "list_issues" cannot
  // be turned back: the underscore may have been any run of other characters.
  EXPECT_EQ(entry.tool_name, "list-issues");
  // The agent is put into the turn's own copy of the config; the check on the cached entry below
  // shows that the shared one stays without it.
  EXPECT_EQ(entry.config.agent_name, "reporter");
  EXPECT_EQ(entry.config.binding_name, "gh");
  EXPECT_EQ(entry.config.config_namespace, "team");
  // The cached config keeps no agent.
  EXPECT_EQ(resolve("team", "gh")->config.agent_name, std::nullopt);

  const core::ToolDefinition* offered = registry_tools_.find("mcp_gh_list_issues");
  ASSERT_NE(offered, nullptr);
  EXPECT_EQ(offered->description, "Lists issues");
  EXPECT_EQ(*offered->parameters, (nlohmann::json{{"type", "object"}, {"x", 1}}));
  // The source is the server's name, "github", although the qualified name is built from the
  // binding "gh".
  EXPECT_EQ(offered->source, core::ToolSource::mcp("github"));
  EXPECT_NE(registry_tools_.find("mcp_jira_search"), nullptr);

  EXPECT_THAT(log.text(), HasSubstr("Failed to resolve MCP server; continuing without it."));
  EXPECT_THAT(log.text(), HasSubstr("mcp_server=ghost"));
  EXPECT_THAT(log.text(), HasSubstr("error=MCPServer 'ghost' not found in namespace 'Sys'"));
}

// Unlike a server that cannot be resolved, these problems throw. A name must identify one tool in
// the table, and a name over the limit could not be offered to the model.
TEST_F(RegisterMcpServersTest, NamesThatCollideOrRunPastTheLimitFailTheTurn) {
  put_direct_server("dup", {"echo"});
  // This server and the next are distinct records, but the hyphen sanitizes to an underscore, so
  // both produce "mcp_team_tools_echo".
  put_direct_server("team-tools", {"echo"});
  put_direct_server("team_tools", {"echo"});
  // "mcp_" + 50 + "_" + 9 = 64 characters; one more is 65.
  const std::string server_50(50, 's');
  put_direct_server(server_50, {"tool_name"});
  put_direct_server(server_50 + "x", {"tool_name"});

  const struct {
    std::vector<std::string> references;
    std::string expected;
  } cases[] = {
      {{"dup", "dup"}, "Duplicate MCP tool 'mcp_dup_echo' registered in namespace 'team'"},
      {{"team-tools", "team_tools"},
       "Duplicate MCP tool 'mcp_team_tools_echo' registered in namespace 'team'"},
      {{server_50 + "x"},
       "Qualified MCP tool name 'mcp_" + server_50 +
           "x_tool_name' exceeds the 64-character limit for LLM tools"},
  };
  for (const auto& c : cases) {
    // Starts every case with no registered tools, so that names left by an earlier case cannot
    // influence the outcome.
    registry_tools_ = core::ToolRegistry();
    EXPECT_EQ(register_error(c.references), c.expected) << c.references[0];
  }
  registry_tools_ = core::ToolRegistry();
  EXPECT_THAT(table_names(register_for({server_50})),
              ElementsAre("mcp_" + server_50 + "_tool_name"));
  EXPECT_NE(registry_tools_.find("mcp_" + server_50 + "_tool_name"), nullptr);
  // Ties the name of exactly 64 characters to the constant, so that changing the limit without
  // adapting these cases is noticed.
  EXPECT_EQ(("mcp_" + server_50 + "_tool_name").size(), kMaxToolNameChars);
}

// Hiding tools is worth a warning when it leaves nothing of a server that did list some. That
// tells a missing capability apart from a server that is simply empty.
TEST_F(RegisterMcpServersTest, TheOpsServerOffersAnAgentWithoutCapabilitiesNoGatedTool) {
  put_direct_server("kovra-ops", {"list_schedules", "create_schedule", "get_session"});
  put_direct_server("empty", {});
  {
    // The inner block ends this capture before the next one begins, so the warnings expected here
    // do not appear in the log checked at the end.
    testing::CapturedLog log("warn");
    EXPECT_THAT(register_for({"kovra-ops", "empty"}), IsEmpty());
    EXPECT_EQ(registry_tools_.size(), 0u);
    EXPECT_THAT(log.text(), HasSubstr("Resolved MCP server but skipped all of its tools"));
    EXPECT_THAT(log.text(), HasSubstr("mcp_server=kovra-ops"));
    // A server that lists no tools hides none.
    EXPECT_THAT(log.text(), Not(HasSubstr("mcp_server=empty")));
  }
  testing::CapturedLog log("warn");
  EXPECT_THAT(table_names(register_for({"kovra-ops"}, spec_with({{"schedules", {"inspect"}}}))),
              ElementsAre("mcp_kovra_ops_list_schedules"));
  // Two of the three tools are hidden in this turn as well, but one remains, so no warning is due.
  EXPECT_EQ(log.text(), "");
}

// A name of the table goes to its server under the server's own name, and no later kind is asked
// for it whatever the outcome; other names are not the kind's own.
TEST(McpToolKindTest, RoutesTheTablesNamesToTheirServers) {
  McpToolTable table;
  // Builds an entry whose server name and tool name are independent of the key under which it is
  // stored, as they are after qualification.
  const auto entry = [](std::string server, std::string tool_name) {
    RegisteredMcpTool registered{.tool_name = std::move(tool_name)};
    registered.config.name = std::move(server);
    registered.config.agent_name = "bot";
    return registered;
  };
  table.emplace("mcp_srv_search", entry("srv", "search"));
  // The key lacks the usual "mcp_" form and resembles a built-in tool. Being in the table is what
  // makes a name belong to this kind, not how it looks.
  table.emplace("knowledge_get", entry("srv", "broken"));
  auto client = std::make_shared<testing::FakeMcpToolClient>();
  // Echoes the server, the tool and the arguments, so the expected text shows that the call went
  // out under the server's own tool name and with its arguments intact.
  client->set_responder("srv", [](const testing::FakeMcpToolClient::Call& call) -> std::string {
    if (call.tool_name == "broken") throw Error("MCP server unreachable");
    return "mcp " + call.config.name + "/" + call.tool_name + " " + call.arguments.dump();
  });
  const McpToolKind with_client(table, client);
  // Without a client, a name of the table still gets an answer, the "not found" text, and not
  // nullopt, which would pass it on to the next kind.
  const McpToolKind without_client(table, nullptr);

  struct Case {
    const char* name;
    const McpToolKind* kind;
    std::string tool;
    std::optional<std::string> expected;  // nullopt: not the kind's own
  };
  const Case cases[] = {
      {"a tool of the table", &with_client, "mcp_srv_search", "mcp srv/search {\"q\":1}"},
      {"a failing tool fails, whatever name it has", &with_client, "knowledge_get",
       "error: MCP server unreachable"},
      {"a name not in the table", &with_client, "list_schedules", std::nullopt},
      {"a tool of the table without a client is not found", &without_client, "mcp_srv_search",
       "Tool 'mcp_srv_search' not found."},
      {"a name not in the table, without a client", &without_client, "list_schedules",
       std::nullopt},
  };
  util::Runtime runtime(util::RuntimeOptions{.threads = 1, .blocking_threads = 1});
  const manifests::AgentSpec spec;
  const core::ToolServices services;
  const core::ToolContext context{.namespace_name = "ns1",
                                  .agent_name = "bot",
                                  .session_id = "s1",
                                  .agent_spec = spec,
                                  .services = services};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three outcomes have to stay distinct: nullopt for a name that is not this kind's, plain text
    // for an answer, and the "error: " prefix, added below, for an exception.
    std::optional<std::string> output;
    try {
      output = testing::run_bounded(
          runtime, c.kind->execute_tool(context, c.tool, nlohmann::json{{"q", 1}}));
    } catch (const Error& error) {
      output = std::string("error: ") + error.what();
    }
    EXPECT_EQ(output, c.expected);
  }
  // Just the two table names run with a client were sent out. The fake records a call even when
  // its responder throws, so the failing tool counts as well.
  ASSERT_EQ(client->calls().size(), 2u);
  // The first case is the first recorded call; the agent's name has to travel with the config down
  // to the client.
  EXPECT_EQ(client->calls()[0].config.agent_name, "bot");
}

}  // namespace
}  // namespace kovra::worker
