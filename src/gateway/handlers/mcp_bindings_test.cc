// The MCP server binding operations, called directly with CallRequest values over the in-memory
// store (holding the servers the bindings refer to) and a recording publisher.

#include "gateway/handlers/mcp_bindings.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "gateway/filters/auth.h"
#include "gateway/gateway.h"
#include "gateway/grpc/method_table.h"
#include "gateway/handlers/handler_test_support.h"
#include "gateway/handlers/methods.h"
#include "kovra/events/events.pb.h"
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
using manifests::McpServer;
using manifests::McpServerBinding;
using testing::ScriptedStore;
using testing::StoreOp;

// An error of two layers. The tests expect the outer text alone, so an answer that let "hidden
// cause" through would fail them.
Error layered(std::string outer) { return Error("hidden cause").with_context(std::move(outer)); }

// The smallest binding that create accepts. API version, kind and namespace stay empty, which
// leaves the defaults to the operation; "api" is the HTTP server that the fixture stores.
McpServerBinding binding_named(std::string name, std::string server_ref = "api") {
  McpServerBinding binding;
  binding.mutable_metadata()->set_name(std::move(name));
  binding.mutable_spec()->set_server_ref(std::move(server_ref));
  return binding;
}

// Reaching for the broker creates it, so one call is enough to make has_auth_broker() true, even
// when its fields are then set to empty values.
manifests::McpAuthBrokerSpec& broker_of(McpServerBinding& binding) {
  return *binding.mutable_spec()->mutable_auth_broker();
}

// Runs the operations against a store seeded with four servers and gives each operation a short
// wrapper. Seeding and inspection go through inner_, while the operations run over store_, so the
// calls recorded there are those the operations made.
class McpBindingHandlers : public HandlerTest {
 protected:
  // One server for each case create tells apart: a usable HTTP one, a stdio one, one whose
  // transport differs from "http" only in case, and "bare", which has metadata but no spec.
  McpBindingHandlers() {
    put_server("api", "http");
    put_server("local", "stdio");
    put_server("shouting", "HTTP");
    McpServer bare;
    bare.mutable_metadata()->set_name("bare");
    inner_->put(keys::mcp_server("bare"), codec::encode_to_vec(bare));
  }

  // The name is copied into the message rather than moved, since it is needed again for the key.
  // The target can be any text, as the operations do not connect to it.
  void put_server(std::string name, std::string transport) {
    McpServer server;
    server.mutable_metadata()->set_name(name);
    server.mutable_spec()->set_transport(std::move(transport));
    server.mutable_spec()->set_target("somewhere");
    inner_->put(keys::mcp_server(name), codec::encode_to_vec(server));
  }

  // Calls the operation by its method name through its row, so the caller's scope is checked as
  // well, using the credentials in `metadata`. A nullopt binding leaves the field unset, which
  // differs from sending an empty binding.
  Answer<McpServerBindingResponse> create(std::string ns, std::optional<McpServerBinding> binding,
                                          grpc::Metadata metadata = {}) {
    CreateMcpServerBindingRequest message;
    message.set_ns(std::move(ns));
    if (binding) *message.mutable_binding() = std::move(*binding);
    return run(call_row<McpServerBindingResponse>(
        "CreateMcpServerBinding", gateway_, request_of(std::move(message), std::move(metadata))));
  }
  Answer<McpServerBindingResponse> get(std::string ns, std::string name,
                                       grpc::Metadata metadata = {}) {
    GetMcpServerBindingRequest message;
    message.set_ns(std::move(ns));
    message.set_name(std::move(name));
    return run(call_row<McpServerBindingResponse>(
        "GetMcpServerBinding", gateway_, request_of(std::move(message), std::move(metadata))));
  }
  Answer<ListMcpServerBindingsResponse> list(std::string ns, grpc::Metadata metadata = {}) {
    ListMcpServerBindingsRequest message;
    message.set_ns(std::move(ns));
    return run(call_row<ListMcpServerBindingsResponse>(
        "ListMcpServerBindings", gateway_, request_of(std::move(message), std::move(metadata))));
  }
  // Like create, goes through the method's row, so a test can pass credentials here too.
  Answer<DeleteMcpServerBindingResponse> remove(std::string ns, std::string name,
                                                grpc::Metadata metadata = {}) {
    DeleteMcpServerBindingRequest message;
    message.set_ns(std::move(ns));
    message.set_name(std::move(name));
    return run(call_row<DeleteMcpServerBindingResponse>(
        "DeleteMcpServerBinding", gateway_, request_of(std::move(message), std::move(metadata))));
  }

  std::vector<events::LifecycleEvent> events() const { return lifecycle_events(*publisher_); }
  // Looks at what was really kept rather than at what an operation answered, and adds no call to
  // those recorded by store_. Gives nullopt when there is no record.
  std::optional<McpServerBinding> stored(std::string_view ns, std::string_view name) {
    std::optional<std::string> bytes = run((*inner_).get(keys::mcp_server_binding(ns, name)));
    if (!bytes) return std::nullopt;
    return codec::decode<McpServerBinding>(*bytes);
  }
};

using Change = std::function<void(McpServerBinding&)>;

// Applies one change to an otherwise valid binding named "tools", so what a row expects follows
// from its change and its server. The optional return type matches the table's column, where
// nullopt means no binding at all.
std::optional<McpServerBinding> changed(const Change& change, std::string server_ref = "api") {
  McpServerBinding binding = binding_named("tools", std::move(server_ref));
  change(binding);
  return binding;
}

// The lambda copies its arguments because it runs later, after this function has returned. The
// default TTL of 0 passes the check, so a row about the kind or the URL is not disturbed by it.
Change with_broker(std::string kind, std::string url, int ttl = 0) {
  return [=](McpServerBinding& b) {
    broker_of(b).set_kind(kind);
    broker_of(b).set_url(url);
    broker_of(b).set_cache_ttl_seconds(ttl);
  };
}

// Applies both changes to the same binding, in order. This puts several faults into one binding,
// which is how the table below shows which check comes first.
Change then(Change first, Change second) {
  return [=](McpServerBinding& b) {
    first(b);
    second(b);
  };
}

// Keeps the order given, which matters to rows that mix blank and padded names.
Change with_tools(std::vector<std::string> names) {
  return [=](McpServerBinding& b) {
    for (const std::string& name : names) b.mutable_spec()->add_allowed_tool_names(name);
  };
}

const Change with_header = [](McpServerBinding& b) {
  (*b.mutable_spec()->mutable_headers())["x-key"] = "v";
};

// Many rows carry faults that later checks would also refuse, so the expected message proves the
// order of the checks and not just that each exists. When adding a check, give its row a fault
// from the step after it.
TEST_F(McpBindingHandlers, CreateChecksInOrder) {
  constexpr std::string_view kUrl =
      "McpServerBinding authBroker.url must be an absolute http:// or https:// URL";
  // Passes the checks of kind, URL and TTL, so rows using it reach the checks of transport and
  // headers.
  const Change good_broker = with_broker("http_bearer", "https://broker.example/token");
  struct Row {
    const char* name;
    std::string ns;
    std::optional<McpServerBinding> binding;
    Code code;
    std::string_view message;
  };
  // For example, the row for an unknown server also has a wrong broker kind, an empty URL and a
  // blank tool, yet expects the message about the server. The negative TTL row adds a header, an
  // empty tool and a stdio server, and still expects the TTL. Clearing the metadata's content
  // leaves the message present, so that row gets as far as the name.
  const Row rows[] = {
      {"no namespace, no binding", "", std::nullopt, Code::invalid_argument,
       "namespace is required"},
      {"no binding", "ops", std::nullopt, Code::invalid_argument, "missing MCP server binding"},
      {"no metadata", "ops", changed([](McpServerBinding& b) { b.clear_metadata(); }),
       Code::invalid_argument, "McpServerBinding missing metadata"},
      {"empty name", "ops", changed([](McpServerBinding& b) { b.mutable_metadata()->Clear(); }),
       Code::invalid_argument, "McpServerBinding missing metadata.name"},
      {"other namespace", "ops", changed([](McpServerBinding& b) {
         // The spec is dropped as well, to show that the namespace is compared before the spec is
         // looked for.
         b.mutable_metadata()->set_namespace_("sales");
         b.clear_spec();
       }),
       Code::invalid_argument, "McpServerBinding metadata.namespace must match request namespace"},
      {"no spec", "ops", changed([](McpServerBinding& b) { b.clear_spec(); }),
       Code::invalid_argument, "McpServerBinding missing spec"},
      {"empty serverRef", "ops", changed([](McpServerBinding&) {}, ""), Code::invalid_argument,
       "McpServerBinding spec.serverRef is required"},
      {"unknown server before broker and tools", "ops",
       changed(then(with_broker("nope", ""), with_tools({" "})), "ghost"),
       Code::failed_precondition, "Referenced MCPServer not found"},
      {"server without spec", "ops", changed(with_tools({" "}), "bare"), Code::failed_precondition,
       "Referenced MCPServer missing spec"},
      {"broker kind upper case", "ops", changed(with_broker("HTTP_BEARER", "https://b/t")),
       Code::invalid_argument, "McpServerBinding authBroker.kind must be 'http_bearer'"},
      {"broker kind other", "ops", changed(with_broker("oauth", "")), Code::invalid_argument,
       "McpServerBinding authBroker.kind must be 'http_bearer'"},
      {"broker url blank", "ops", changed(with_broker("", " \t ")), Code::invalid_argument,
       "McpServerBinding authBroker.url is required"},
      {"broker url without scheme", "ops", changed(with_broker("", "broker.example/token")),
       Code::invalid_argument, kUrl},
      {"broker url ftp", "ops", changed(with_broker("", "ftp://broker.example/token")),
       Code::invalid_argument, kUrl},
      {"broker url without host", "ops", changed(with_broker("", "http://")),
       Code::invalid_argument, kUrl},
      {"broker url bad port", "ops", changed(with_broker("", "http://b:99999/")),
       Code::invalid_argument, kUrl},
      {"negative ttl before transport and headers", "ops",
       changed(then(then(with_broker("", "https://b/t", -1), with_header), with_tools({""})),
               "local"),
       Code::invalid_argument, "McpServerBinding authBroker.cacheTtlSeconds must be non-negative"},
      {"broker on stdio before headers", "ops", changed(then(good_broker, with_header), "local"),
       Code::failed_precondition,
       "McpServerBinding authBroker is only supported for HTTP MCP servers"},
      {"broker on HTTP in upper case", "ops", changed(good_broker, "shouting"),
       Code::failed_precondition,
       "McpServerBinding authBroker is only supported for HTTP MCP servers"},
      {"broker with headers", "ops", changed(then(good_broker, with_header)),
       Code::invalid_argument,
       "McpServerBinding cannot define both spec.headers and spec.authBroker"},
      {"padded then blank tool", "ops", changed(with_tools({"a ", "  "})), Code::invalid_argument,
       "McpServerBinding spec.allowedToolNames cannot contain empty values"},
      {"blank then padded tool", "ops", changed(with_tools({"\xe3\x80\x80", "a "})),
       Code::invalid_argument,
       "McpServerBinding spec.allowedToolNames cannot contain empty values"},
      {"padded tool", "ops", changed(with_tools({"a", " b"})), Code::invalid_argument,
       "McpServerBinding spec.allowedToolNames entries must not contain surrounding whitespace"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_status(create(row.ns, row.binding), row.code, row.message);
  }
  // The refused calls may have read servers but nothing else: no write, and no read of an existing
  // binding. The slash in "MCPServer/" matters, as without it a key of kind "MCPServerBinding"
  // would match too.
  for (const ScriptedStore::Call& call : store_->calls()) {
    EXPECT_EQ(call.op, StoreOp::get) << call.target;
    EXPECT_NE(call.target.find("MCPServer/"), std::string::npos) << call.target;
  }
  EXPECT_TRUE(publisher_->published().empty());
}

// Values are trimmed for the checks alone. A kind of " http_bearer" with a trailing tab and a URL
// between spaces are accepted, and must come back and be stored with their padding.
TEST_F(McpBindingHandlers, AcceptedBindingsAreStoredAsSent) {
  struct Row {
    const char* name;
    Change change;
  };
  const Row rows[] = {
      {"no broker, no tools", [](McpServerBinding&) {}},
      {"broker kind empty", with_broker("", "https://broker.example/token")},
      {"broker kind padded, url padded",
       with_broker(" http_bearer\t", "  https://broker.example/token  ")},
      {"url scheme upper case", with_broker("http_bearer", "HTTPS://Broker.Example/token")},
      {"url with port and query", with_broker("", "http://127.0.0.1:8080/token?aud=x")},
      {"headers without broker", with_header},
      {"duplicate tools", with_tools({"search", "search"})},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new name per row, b0, b1 and so on, makes each create an insert, so no row can pass on a
    // record left by an earlier one.
    McpServerBinding binding = binding_named("b" + std::to_string(index++));
    row.change(binding);
    const McpServerBinding answered = expect_ok(create("ops", binding)).binding();
    // Compared with the binding as it was sent: create received a copy, so the local one still has
    // the original text.
    EXPECT_EQ(answered.spec().auth_broker().kind(), binding.spec().auth_broker().kind());
    EXPECT_EQ(answered.spec().auth_broker().url(), binding.spec().auth_broker().url());
    const std::optional<McpServerBinding> kept = stored("ops", binding.metadata().name());
    ASSERT_TRUE(kept);
    // Comparing the encoded bytes covers each field, the filled-in defaults included. No row has
    // more than one header, so the order of map entries, which protobuf does not fix, cannot upset
    // the comparison.
    EXPECT_EQ(codec::encode_to_vec(*kept), codec::encode_to_vec(answered));
  }
}

TEST_F(McpBindingHandlers, CreateFillsTheDefaultsAndAnnouncesCreatedThenReplaced) {
  // No Namespace record exists for "ops": none is needed.
  McpServerBinding binding = binding_named("tools");
  (*binding.mutable_metadata()->mutable_labels())["team"] = "a";
  const McpServerBinding first = expect_ok(create("ops", binding)).binding();
  EXPECT_EQ(first.api_version(), "v1");
  EXPECT_EQ(first.kind(), "McpServerBinding");
  EXPECT_EQ(first.metadata().namespace_(), "ops");

  // Same name, hence the same key, but another server, an explicit matching namespace and a kind
  // of its own. A kind that is not empty is kept, whatever it says.
  McpServerBinding replacement = binding_named("tools", "local");
  replacement.mutable_metadata()->set_namespace_("ops");
  replacement.set_kind("SomethingElse");
  const McpServerBinding second = expect_ok(create("ops", replacement)).binding();
  EXPECT_EQ(second.kind(), "SomethingElse");
  EXPECT_EQ(stored("ops", "tools")->spec().server_ref(), "local");
  // The first binding had the label "team"; its absence shows that the second create replaced the
  // record instead of merging into it.
  EXPECT_TRUE(stored("ops", "tools")->metadata().labels().empty());

  const std::vector<events::LifecycleEvent> published = events();
  ASSERT_EQ(published.size(), 2u);
  for (std::size_t i = 0; i < published.size(); ++i) {
    EXPECT_EQ(published[i].resource_type(), "McpServerBinding");
    EXPECT_EQ(published[i].name(), "tools");
    EXPECT_EQ(published[i].ns(), "ops");
    // Index 0 must carry action 1, created, and index 1 action 2, modified.
    EXPECT_EQ(published[i].action(), static_cast<std::int32_t>(i + 1));
    // The bound tells the units apart: the same instant counted in milliseconds would be about
    // 1.6e12, a thousand times too small to pass.
    EXPECT_GT(published[i].timestamp(), 1'600'000'000'000'000);  // microseconds
  }
}

// Get and delete are run through the same rows because they share their checks. The row with both
// fields empty shows that the namespace is checked before the name.
TEST_F(McpBindingHandlers, GetAndDeleteCheckTheirNamesAndFindTheRecord) {
  struct Row {
    std::string ns;
    std::string name;
    std::string_view message;
  };
  const Row rows[] = {{"", "", "namespace is required"},
                      {"", "tools", "namespace is required"},
                      {"ops", "", "name is required"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ns + "/" + row.name);
    expect_status(get(row.ns, row.name), Code::invalid_argument, row.message);
    expect_status(remove(row.ns, row.name), Code::invalid_argument, row.message);
  }
  expect_status(get("ops", "tools"), Code::not_found, "McpServerBinding not found");
  expect_status(remove("ops", "tools"), Code::not_found, "McpServerBinding not found");
  // Deleting a missing binding must stop at the read, without sending a removal to the store.
  EXPECT_TRUE(store_->targets(StoreOp::remove).empty());

  ASSERT_TRUE(create("ops", binding_named("tools")).ok());
  // Only create reads the server: the others work without it.
  run((*inner_).remove(keys::mcp_server("api")));
  EXPECT_EQ(expect_ok(get("ops", "tools")).binding().spec().server_ref(), "api");
  // The same name in another namespace is a different key, so it is not found.
  expect_status(get("sales", "tools"), Code::not_found, "McpServerBinding not found");
  EXPECT_TRUE(expect_ok(remove("ops", "tools")).success());
  expect_status(remove("ops", "tools"), Code::not_found, "McpServerBinding not found");

  const std::vector<events::LifecycleEvent> published = events();
  // Two events for all the calls above: the creation and the one delete that found a record.
  // Neither the reads nor the refused deletes add any.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[1].resource_type(), "McpServerBinding");
  EXPECT_EQ(published[1].ns(), "ops");
  EXPECT_EQ(published[1].name(), "tools");
  EXPECT_EQ(published[1].action(), 3);
}

// "b" is created before "a", so the expected order can only come from the keys, and "c" in another
// namespace must stay out of the list.
TEST_F(McpBindingHandlers, ListReadsTheNamespacesBindingsInKeyOrder) {
  expect_status(list(""), Code::invalid_argument, "namespace is required");
  EXPECT_EQ(expect_ok(list("ops")).bindings_size(), 0);
  for (const char* name : {"b", "a"}) ASSERT_TRUE(create("ops", binding_named(name)).ok());
  ASSERT_TRUE(create("sales", binding_named("c")).ok());
  // Forgets the calls of the creates, so that the comparison below sees the listing alone.
  store_->clear_calls();
  const ListMcpServerBindingsResponse listed = expect_ok(list("ops"));
  // The records come with their listing, one query.
  EXPECT_EQ(store_->calls(),
            (std::vector<ScriptedStore::Call>{
                {StoreOp::list_entries,
                 keys::direct_child_prefix("ops", {}, "MCPServerBinding").canonical_prefix()}}));
  ASSERT_EQ(listed.bindings_size(), 2);
  EXPECT_EQ(listed.bindings(0).metadata().name(), "a");
  EXPECT_EQ(listed.bindings(1).metadata().name(), "b");

  // Put in through inner_, since create would not write such bytes. One record that cannot be
  // decoded fails the whole list, although "a" and "b" are still readable.
  inner_->put(keys::mcp_server_binding("ops", "broken"), std::string("\x0a\x05", 2));
  const auto failed = list("ops");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().code, Code::internal);
}

// Breaks one step at a time and expects the outer message of that very error. Failures are tied to
// a key where possible, so the steps before the broken one still succeed.
TEST_F(McpBindingHandlers, FailuresAnswerTheStoreOrPublisherError) {
  const std::string server_key = keys::mcp_server("api").canonical();
  const std::string binding_key = keys::mcp_server_binding("ops", "tools").canonical();
  store_->fail(StoreOp::get, server_key, layered("server read broke"));
  expect_status(create("ops", binding_named("tools")), Code::internal, "server read broke");
  // Needed before the next case: with the server read still failing, create would stop there and
  // not reach the binding's own read.
  store_->clear_failures();
  // One failure serves three operations, because create, get and delete each read the binding's
  // record: create to choose the action, the others to find it.
  store_->fail(StoreOp::get, binding_key, layered("binding read broke"));
  expect_status(create("ops", binding_named("tools")), Code::internal, "binding read broke");
  expect_status(get("ops", "tools"), Code::internal, "binding read broke");
  expect_status(remove("ops", "tools"), Code::internal, "binding read broke");
  store_->clear_failures();
  store_->fail(StoreOp::set, binding_key, layered("write broke"));
  expect_status(create("ops", binding_named("tools")), Code::internal, "write broke");
  store_->clear_failures();
  store_->fail(StoreOp::list_entries, std::nullopt, layered("listing broke"));
  expect_status(list("ops"), Code::internal, "listing broke");
  store_->clear_failures();
  // None of the failures so far came after a completed write, so nothing may have been announced.
  EXPECT_TRUE(publisher_->published().empty());

  ASSERT_TRUE(create("ops", binding_named("tools")).ok());
  // Only the removal fails here; the read before it succeeds, so delete gets past its NOT_FOUND
  // check.
  store_->fail(StoreOp::remove, binding_key, layered("delete broke"));
  expect_status(remove("ops", "tools"), Code::internal, "delete broke");
  store_->clear_failures();
  // The one event is from the create above: a removal that failed must not be announced as a
  // deletion.
  EXPECT_EQ(events().size(), 1u);

  // From here the store works and the publisher does not. Both calls answer an error, yet the
  // checks between them show the record first present and then gone, so neither change is rolled
  // back.
  publisher_->fail_with("broker down");
  expect_status(create("ops", binding_named("more")), Code::internal,
                "Failed to publish event: broker down");
  EXPECT_TRUE(stored("ops", "more"));
  expect_status(remove("ops", "more"), Code::internal, "Failed to publish event: broker down");
  EXPECT_FALSE(stored("ops", "more"));
}

// A binding's arguments are appended to the program of a stdio server: only a caller that could
// register that server may add them, whatever the server's transport is when the binding is made.
TEST_F(McpBindingHandlers, ArgumentsNeedACallerWithAccessToSys) {
  constexpr std::string_view kSecret = "secret";
  const std::string denied =
      "MCP servers with the stdio transport require a caller with access to namespace Sys";
  // The secret has two uses in the rows below: tokens are made with it, and one row sends it
  // directly as a basic password.
  const filters::AuthConfig jwt = jwt_auth(std::string(kSecret));
  // A token without a namespace gets past the row's scope check, as the accepted rows at the end
  // of the table show, but not past the rule for arguments. That makes it the caller that tests
  // the rule itself.
  const grpc::Metadata unscoped = bearer(unscoped_token(kSecret));
  const Change with_args = [](McpServerBinding& b) {
    b.mutable_spec()->add_args("--root");
    b.mutable_spec()->add_args("/");
  };
  // Leaves the binding without arguments. Accepted for the same caller and the same stdio server,
  // it shows that the arguments cause the refusal and not the server.
  const Change nothing_added = [](McpServerBinding&) {};
  struct Row {
    const char* name;
    std::optional<filters::AuthConfig> config;
    grpc::Metadata metadata;
    std::string server_ref;
    Change change;
    bool accepted;
    // Filled in just for the caller whom the row's scope check turns away first, with a different
    // message from the rule for arguments.
    std::string refusal = "";  // empty: the stdio rule's
  };
  // The row with the server "api" fixes the less obvious part: arguments are refused even when the
  // server is an HTTP one at that moment.
  const Row rows[] = {
      {"no settings", std::nullopt, {}, "local", with_args, true},
      {"mode none", filters::AuthConfig{}, {}, "local", with_args, true},
      {"static token", static_token_auth("tok"), bearer("tok"), "local", with_args, true},
      {"jwt secret as password", jwt, basic_password(kSecret), "local", with_args, true},
      {"jwt scoped to Sys", jwt, bearer(scoped_token(kSecret, "Sys")), "local", with_args, true},
      {"jwt without a namespace", jwt, unscoped, "local", with_args, false},
      // Refused by the row already: a token confined to an agent holds no part of "Sys".
      {"jwt for an agent without a namespace", jwt, bearer(agent_token(kSecret, "helper")), "local",
       with_args, false, "Token scope restricted to agent: helper"},
      {"jwt without a namespace, an http server", jwt, unscoped, "api", with_args, false},
      {"jwt without a namespace, nothing added", jwt, unscoped, "local", nothing_added, true},
      {"jwt without a namespace, headers only", jwt, unscoped, "local", with_header, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set anew for each row, as the same request can be accepted or refused depending on the
    // settings in force.
    use_auth(row.config);
    store_->clear_calls();
    // Uses the namespace "sales" throughout, so the token scoped to "Sys" is accepted for its
    // access to "Sys" and not for matching the request.
    const auto answer = create("sales", changed(row.change, row.server_ref), row.metadata);
    if (row.accepted) {
      EXPECT_TRUE(answer.ok()) << answer.status().message;
    } else {
      expect_status(answer, Code::permission_denied, row.refusal.empty() ? denied : row.refusal);
      // Refusal comes before the store is touched, so not even the referenced server has been
      // read.
      EXPECT_TRUE(store_->calls().empty());
    }
  }
}

// Checks the registration rather than the operations: each name must be found under its full
// service path and be a unary method.
TEST_F(McpBindingHandlers, MethodEntriesReachTheOperations) {
  grpc::MethodTable table;
  add_mcp_binding_methods(table, gateway_);
  const char* const names[] = {"CreateMcpServerBinding", "GetMcpServerBinding",
                               "ListMcpServerBindings", "DeleteMcpServerBinding"};
  for (const char* name : names) {
    const grpc::Method* method = table.find(std::string("/kovra.gateway.GatewayService/") + name);
    ASSERT_NE(method, nullptr) << name;
    EXPECT_EQ(method->kind, grpc::MethodKind::unary);
  }
  grpc::ErasedRequest request;
  // An empty message is enough: the refusal about the namespace comes from the list operation
  // itself, which proves that the entry leads there and that the erased message was given back its
  // type.
  auto list_request = std::make_unique<ListMcpServerBindingsRequest>();
  request.message = std::move(list_request);
  const auto listed = run(table.find("/kovra.gateway.GatewayService/ListMcpServerBindings")
                              ->invoke(std::move(request)));
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.status(), grpc::CallStatus(Code::invalid_argument, "namespace is required"));
  // Adding the same methods to a table twice throws, so a table must be given them once.
  EXPECT_THROW(add_mcp_binding_methods(table, gateway_), Error);
}

}  // namespace
}  // namespace kovra::gateway::handlers
