// Real clients against the node's gRPC port: gRPC C++ and @grpc/grpc-js over HTTP/2, Connect's
// gRPC-web transport over HTTP/1.1, and a browser's CORS preflight. The port runs the whole
// call path in-process over a SQLite store.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "control/kv/identifiers.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "control/kv/sqlite/test_support.h"
#include "control/kv/store.h"
#include "control/pubsub/local_socket/publisher.h"
#include "control/pubsub/topics.h"
#include "gateway/gateway.h"
#include "gateway/handlers/handler_test_support.h"
#include "gateway/handlers/methods.h"
#include "gateway/servers/rpc_server.h"
#include "gateway/streaming/session_stream_hub.h"
#include "kovra/events/events.pb.h"
#include "kovra/gateway/gateway_service.grpc.pb.h"
#include "kovra/manifests/manifests.pb.h"
#include "kovra/records/records.pb.h"
#include "support/rpc_server_fixture.h"
#include "testing/async.h"
#include "testing/child_process.h"
#include "testing/fake_publisher.h"
#include "testing/fake_store.h"
#include "util/text.h"

namespace kovra {
namespace {

namespace asio = boost::asio;
using gateway::filters::AuthConfig;
using gateway::grpc::CallRequest;
using gateway::grpc::CallResponse;
using gateway::grpc::CallStatus;
using gateway::grpc::Code;
using gateway::grpc::ItemStream;
using gateway::grpc::ItemStreamPtr;
using gateway::grpc::Result;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each call's deadline is this far ahead. For a stream it covers the whole life of the call and
// not each read. In the test with 300 watchers the first one's clock runs while the others are
// opened, so everything up to the cancels has to fit in 20 seconds; past that, Finish would give
// DEADLINE_EXCEEDED where CANCELLED is expected.
constexpr auto kClientTimeout = std::chrono::seconds(20);

// `count` times "é" (two bytes each).
std::string e_acutes(std::size_t count) {
  // The result is 2 * `count` bytes long, so 35'000 gives 70,000 bytes. A cut at an odd offset
  // into this text falls inside a character, which is how the long-status test tells a cut on a
  // character boundary from a plain byte cut.
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "\xC3\xA9";
  return text;
}

// The items of the test-only stream: `count` part events, then the end or a status.
class CountdownStream final : public ItemStream<events::SessionMessagePartEvent> {
 public:
  // `alive` goes up here and down in the destructor, so its value is the number of these streams
  // that exist at the moment. Tests read it to see that the server holds a stream open, and later
  // that it has destroyed it. An empty `failure` means that the stream ends cleanly or is held
  // open.
  CountdownStream(int count, std::optional<CallStatus> failure,
                  std::shared_ptr<std::atomic<int>> alive)
      : count_(count), failure_(std::move(failure)), alive_(std::move(alive)) {
    ++*alive_;
  }
  ~CountdownStream() override { --*alive_; }

  // The outer optional marks the end and the inner Result tells an item from a failure. With
  // `count_` 3, the first three calls give events and the fourth finds `sent_` equal to `count_`:
  // it then gives the failure if one is set, waits if the stream is held open, or gives nullopt
  // for a clean end. A failure takes precedence over holding open.
  asio::awaitable<std::optional<Result<events::SessionMessagePartEvent>>> next() override {
    if (sent_ == count_) {
      if (failure_) co_return Result<events::SessionMessagePartEvent>(*failure_);
      if (hold_open_) {
        // One hour is far past the clients' 20-second deadline, so in these tests the wait ends by
        // cancellation and not by the timer. With use_awaitable a cancelled wait throws, so the
        // coroutine unwinds here instead of reaching the clean end below.
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await forever.async_wait(asio::use_awaitable);
      }
      co_return std::nullopt;
    }
    events::SessionMessagePartEvent event;
    // The post-increment names the item and moves the count on in one step: items are "s-0",
    // "s-1", "s-2", and `sent_` is 3 after the last, which is what the check at the top of the
    // method compares.
    event.set_session_id("s-" + std::to_string(sent_++));
    co_return Result<events::SessionMessagePartEvent>(std::move(event));
  }

  // Call it before the stream is handed to the server. The flag is a plain bool that next() reads
  // on the server's threads, so setting it later would be a data race.
  void hold_open() { hold_open_ = true; }

 private:
  int count_;
  int sent_ = 0;
  std::optional<CallStatus> failure_;
  // Counted on the server's loops, read by the test's thread.
  std::shared_ptr<std::atomic<int>> alive_;
  bool hold_open_ = false;
};

// The mode has to be set along with the token: start() looks at the mode, not at the token list,
// to decide whether the gateway state gets an authentication config.
AuthConfig token_config() {
  AuthConfig config;
  config.tokens = {"s3cret-token"};
  config.mode = gateway::filters::AuthMode::kStaticToken;
  return config;
}

// Runs a server in-process over a fresh SQLite store for each test. A test calls start() first,
// then talks to the port through stub(), run_js() or a raw socket; it may also reach past the API
// into `store_` to plant records or count keys. `alive_` is shared with the countdown streams, so
// a test can see from outside when the server lets go of them.
class GatewayClients : public ::testing::Test {
 protected:
  // Builds the store, the gateway state, the method table and then the server, each needing the
  // one before. The config is used twice: the state gets a copy, or nullopt when the mode is
  // kNone, and the server gets the original. Call it once, before stub() or run_js(), which need
  // the server's address.
  void start(AuthConfig config = {}) {
    auto store = testing::run_bounded(
        runtime_, control::kv::sqlite::SqliteKvStore::create(
                      runtime_, control::kv::sqlite_url_for_path(dir_.path() / "kv.sqlite"),
                      "kovra_kv_store"));
    // The fixture keeps its own handle on the store that the gateway uses, so what a test writes
    // here is what the handlers read, and keys counted here are what the handlers wrote.
    store_ = store;
    auto state = std::make_shared<const gateway::Gateway>(
        config.mode == gateway::filters::AuthMode::kNone ? std::nullopt
                                                         : std::optional<AuthConfig>(config),
        store);
    // The node's methods, but a test-only streaming method on the path of StreamSessionParts:
    // the request's session name says how many items to send and how to end.
    auto table = std::make_shared<gateway::grpc::MethodTable>();
    gateway::handlers::add_namespace_methods(*table, state);
    gateway::handlers::add_channel_methods(*table, state);
    gateway::handlers::add_agent_methods(*table, state);
    gateway::handlers::add_agent_template_methods(*table, state);
    gateway::handlers::add_knowledge_methods(*table, state);
    // The session methods come as a list and are added one by one, which is what makes it possible
    // to leave out the real StreamSessionParts. The countdown method added below then has that
    // path to itself, and the other session methods, such as GetSession, stay the real ones.
    for (gateway::grpc::Method& method : gateway::handlers::session_methods(state)) {
      if (!method.path.ends_with("/StreamSessionParts")) table->add(std::move(method));
    }
    // A local copy, so that the handler captures the shared counter and not `this`. The handler
    // moves into the method table and runs on the runtime's threads, and its streams keep the
    // counter alive by themselves.
    auto alive = alive_;
    // The session id picks the ending: "fail" and "long" end with DATA_LOSS, "hold" stays open
    // after its items, and another id, such as "end", finishes with OK. `request` is taken by
    // value so that it lives in the coroutine frame; `mode` is a reference into it and would
    // dangle if the request were a reference to a caller's temporary.
    auto countdown = [alive](CallRequest<gateway::StreamSessionPartsRequest> request)
        -> asio::awaitable<Result<CallResponse<ItemStreamPtr<events::SessionMessagePartEvent>>>> {
      const std::string& mode = request.message.session_id();
      std::optional<CallStatus> failure;
      if (mode == "fail") failure = CallStatus(Code::data_loss, "lost 100% of the \xc3\xa9vents");
      if (mode == "long") failure = CallStatus(Code::data_loss, "lost " + e_acutes(35'000));
      // Three items in each mode, so a client always has something to read before the ending under
      // test. The tests' expected counts and the names "s-0" to "s-2" depend on this number.
      auto stream = std::make_unique<CountdownStream>(3, failure, alive);
      if (mode == "hold") stream->hold_open();
      CallResponse<ItemStreamPtr<events::SessionMessagePartEvent>> response;
      response.message = std::move(stream);
      co_return std::move(response);
    };
    table->add(gateway::grpc::streaming_method<gateway::StreamSessionPartsRequest,
                                               events::SessionMessagePartEvent>(
        "StreamSessionParts", std::move(countdown)));
    // This comes last because it moves the table and the config away; a use of either after this
    // line would see a moved-from object. `server_` is an optional since its arguments exist only
    // once start() has run.
    server_.emplace(runtime_, std::move(table), std::move(config));
  }

  std::unique_ptr<gateway::GatewayService::Stub> stub() {
    // Needs a started server for the address. A stub wraps one channel, so calls made through the
    // same stub share that channel's connection, which the test with many watchers relies on.
    return gateway::GatewayService::NewStub(
        grpc::CreateChannel(server_->address(), grpc::InsecureChannelCredentials()));
  }

  static void deadline(grpc::ClientContext& context) {
    // The deadline is an absolute point in time fixed at this moment, not a duration counted from
    // the start of the call, so set it right before the call is made.
    context.set_deadline(std::chrono::system_clock::now() + kClientTimeout);
  }

  // Runs one of the JavaScript clients and gives its JSON line; skips when the clients are not
  // installed (the test script installs them and then requires them).
  void run_js(const std::string& script, std::vector<std::string> args, nlohmann::json& out) {
    // `out` stays null when the client is not installed or exits with a failure, and callers
    // return on a null `out`. The function returns void and hands its result back by reference
    // because the skip macro below contains a bare return. That return leaves this function and
    // not the test, hence the check in each caller.
    const std::filesystem::path js_dir = KOVRA_JS_CLIENTS_DIR;
    const auto node = testing::find_program("node");
    // Finding node is not enough: the scripts need the packages under node_modules, so a missing
    // folder counts as a missing client too.
    if (!node || !std::filesystem::exists(js_dir / "node_modules")) {
      // With the variable set, a missing client is a failure instead of a skip, so a run that is
      // meant to cover the JavaScript clients can't pass without running them.
      if (std::getenv("KOVRA_REQUIRE_JS_CLIENTS") != nullptr) {
        ADD_FAILURE() << "node or tests/js/node_modules missing";
        return;
      }
      GTEST_SKIP_("node or tests/js/node_modules missing (npm ci --prefix tests/js)");
    }
    std::vector<std::string> argv = {*node, (js_dir / script).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ChildProcess client({.argv = argv, .working_directory = js_dir.string()});
    // An empty status compares unequal to 0, just as a non-zero exit code does, so both fail the
    // expectation and leave `out` null.
    const auto status = client.wait(std::chrono::seconds(60));
    EXPECT_EQ(status, 0) << client.stderr_text();
    // The script has to print one JSON document and nothing else on its standard output, as parse
    // throws on other text. Its diagnostics belong on standard error, which is shown above when
    // the exit status is not 0.
    if (status == 0) out = nlohmann::json::parse(client.stdout_text());
  }

  // Declared first: the store and the server go before the runtime.
  util::Runtime runtime_{util::RuntimeOptions{.threads = 4}};
  // Declared before `store_` and `server_`, so it is destroyed after them: the database's folder
  // is still there while the server stops and the fixture gives up its store.
  control::kv::sqlite::testing::TempDir dir_;
  std::shared_ptr<std::atomic<int>> alive_ = std::make_shared<std::atomic<int>>(0);
  control::kv::KeyValueStorePtr store_;
  std::optional<testing::RpcServerFixture> server_;
};

// Takes one namespace through create, get, list and delete in that order, each step relying on the
// one before, then asks for a name that was never made. Each step has its own ClientContext
// because gRPC C++ allows a context to serve one call only.
TEST_F(GatewayClients, GrpcCppCallsTheNamespaceMethods) {
  start();
  auto client = stub();
  {
    grpc::ClientContext context;
    deadline(context);
    gateway::CreateNamespaceRequest request;
    request.set_name("team");
    (*request.mutable_labels())["owner"] = "cpp";
    gateway::NamespaceResponse response;
    const grpc::Status status = client->CreateNamespace(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.name(), "team");
    EXPECT_EQ(response.labels().at("owner"), "cpp");
    EXPECT_FALSE(response.is_deleted());
  }
  {
    grpc::ClientContext context;
    deadline(context);
    gateway::GetNamespaceRequest request;
    request.set_name("team");
    gateway::NamespaceResponse response;
    ASSERT_TRUE(client->GetNamespace(&context, request, &response).ok());
    EXPECT_EQ(response.name(), "team");
  }
  {
    grpc::ClientContext context;
    deadline(context);
    gateway::ListNamespacesResponse response;
    ASSERT_TRUE(client->ListNamespaces(&context, {}, &response).ok());
    std::vector<std::string> names;
    for (const auto& ns : response.namespaces()) names.push_back(ns.name());
    // A containment check, not an exact list, so the test still holds if the listing shows other
    // namespaces next to "team".
    EXPECT_THAT(names, ::testing::Contains("team"));
  }
  {
    grpc::ClientContext context;
    deadline(context);
    gateway::DeleteNamespaceRequest request;
    request.set_name("team");
    gateway::NamespaceResponse response;
    ASSERT_TRUE(client->DeleteNamespace(&context, request, &response).ok());
    // The delete answers with the namespace's own record, now marked as deleted; the create above
    // answered with the same field false.
    EXPECT_TRUE(response.is_deleted());
  }
  {
    grpc::ClientContext context;
    deadline(context);
    gateway::GetNamespaceRequest request;
    request.set_name("nobody");
    gateway::NamespaceResponse response;
    const grpc::Status status = client->GetNamespace(&context, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  }
}

TEST_F(GatewayClients, GrpcCppReadsAServerStreamToItsEndOrItsStatus) {
  start();
  auto client = stub();
  // Read returns false both at a clean end and on a failure, so the loop below can't tell the two
  // modes apart; the status from Finish does. In both modes the three items have to arrive first,
  // which shows that a failure at the end does not swallow items sent before it.
  for (const std::string mode : {"end", "fail"}) {
    SCOPED_TRACE(mode);
    grpc::ClientContext context;
    deadline(context);
    gateway::StreamSessionPartsRequest request;
    request.set_session_id(mode);
    auto reader = client->StreamSessionParts(&context, request);
    std::vector<std::string> names;
    events::SessionMessagePartEvent event;
    while (reader->Read(&event)) names.push_back(event.session_id());
    const grpc::Status status = reader->Finish();
    EXPECT_THAT(names, ElementsAre("s-0", "s-1", "s-2"));
    if (mode == "end") {
      EXPECT_TRUE(status.ok()) << status.error_message();
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::DATA_LOSS);
      // Percent signs and non-ASCII letters survive the trip through grpc-message.
      EXPECT_EQ(status.error_message(), "lost 100% of the \xc3\xa9vents");
    }
  }
  EXPECT_EQ(*alive_, 0);
}

// Opens a stream that never ends by itself within the deadline, cancels it from the client and
// checks that the server destroys its side.
TEST_F(GatewayClients, GrpcCppCancellingAStreamReleasesIt) {
  start();
  auto client = stub();
  grpc::ClientContext context;
  deadline(context);
  gateway::StreamSessionPartsRequest request;
  request.set_session_id("hold");
  auto reader = client->StreamSessionParts(&context, request);
  events::SessionMessagePartEvent event;
  // Reading the three items first brings the server's stream to its wait, or close to it, so the
  // cancel meets a stream that has nothing more to send. Without a cancel, a fourth Read would
  // block until the deadline.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader->Read(&event));
  EXPECT_EQ(*alive_, 1);
  context.TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // Finish returns as soon as the client knows of its own cancel, while the server hears of it
  // later and frees the stream on another thread. So the counter is polled, for up to 200 * 10 ms
  // = 2 seconds, instead of being checked at once.
  for (int i = 0; i < 200 && *alive_ != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(*alive_, 0);
}

// A client that watches many sessions over one connection (a backend that serves its users'
// watchers through one channel) has every watcher served at once, and its unary calls on the
// same connection are not queued behind them.
TEST_F(GatewayClients, GrpcCppManyWatchersAndAUnaryCallShareOneConnection) {
  start();
  auto client = stub();  // one channel, one HTTP/2 connection
  // If the server allowed fewer than 300 concurrent streams on a connection, the client would
  // queue the watchers above that limit, and the first Read of a queued one would fail at its
  // deadline.
  constexpr int kWatchers = 300;
  // A ClientContext can be neither copied nor moved and has to outlive its reader, so the vector
  // holds pointers, and growing it leaves the contexts where they are. It is declared before
  // `watchers`, so the readers are destroyed first.
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<events::SessionMessagePartEvent>>> watchers;
  for (int i = 0; i < kWatchers; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    deadline(*contexts.back());
    gateway::StreamSessionPartsRequest request;
    request.set_session_id("hold");
    watchers.push_back(client->StreamSessionParts(contexts.back().get(), request));
    events::SessionMessagePartEvent event;
    // Each watcher has to get its first item while the earlier ones are still open, before the
    // next is started. A failure therefore names the first watcher that was not served.
    ASSERT_TRUE(watchers.back()->Read(&event)) << "watcher " << i << " got nothing";
  }
  EXPECT_EQ(*alive_, kWatchers);
  {
    // With 300 streams still open, NOT_FOUND shows that the call reached its handler and came
    // back. A call stuck behind the watchers would end with DEADLINE_EXCEEDED instead.
    grpc::ClientContext context;
    deadline(context);
    gateway::GetNamespaceRequest request;
    request.set_name("nobody");
    gateway::NamespaceResponse response;
    EXPECT_EQ(client->GetNamespace(&context, request, &response).error_code(),
              grpc::StatusCode::NOT_FOUND);
  }
  // All contexts are cancelled before the first Finish, so the streams wind down side by side and
  // the loop below does not wait for one cancel after another.
  for (const auto& context : contexts) context->TryCancel();
  for (const auto& watcher : watchers) {
    EXPECT_EQ(watcher->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  // Up to 500 * 10 ms = 5 seconds for the server to free 300 streams; the loop stops as soon as
  // the counter reaches 0.
  for (int i = 0; i < 500 && *alive_ != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(*alive_, 0);
}

// Runs the same namespace steps through @grpc/grpc-js. The script gets the address and the folder
// of the proto files, and the test judges the answers that it printed as JSON.
TEST_F(GatewayClients, GrpcJsCallsTheNamespaceMethods) {
  start();
  nlohmann::json out;
  run_js("grpc_js_namespaces.mjs", {server_->address(), KOVRA_PROTO_ROOT}, out);
  // A null `out` means that run_js has already recorded the skip or the failure, so there is
  // nothing more to check.
  if (out.is_null()) return;
  EXPECT_EQ(out["create"]["name"], "team-js");
  EXPECT_EQ(out["create"]["labels"]["owner"], "js");
  EXPECT_EQ(out["get"]["name"], "team-js");
  // The store is new for each test, so the namespace that the script made is expected at index 0
  // of the listing.
  EXPECT_EQ(out["list"]["namespaces"][0]["name"], "team-js");
  EXPECT_EQ(out["delete"]["is_deleted"], true);
  // 5 is the numeric gRPC code of NOT_FOUND; the JavaScript clients report codes as numbers.
  EXPECT_EQ(out["missing"]["code"], 5);
}

TEST_F(GatewayClients, ConnectGrpcWebOverHttp1CallsTheNamespaceMethods) {
  start();
  nlohmann::json out;
  // The URL scheme is plain http, and instead of proto files this client gets a descriptor set,
  // whose path is set at build time.
  run_js("connect_web_namespaces.mjs",
         {"http://" + server_->address(), KOVRA_GATEWAY_DESCRIPTOR_SET}, out);
  if (out.is_null()) return;
  EXPECT_EQ(out["create"]["name"], "team-web");
  EXPECT_EQ(out["create"]["labels"]["owner"], "web");
  EXPECT_EQ(out["get"]["name"], "team-web");
  EXPECT_EQ(out["list"]["namespaces"][0]["name"], "team-web");
  // The same field as "is_deleted" in the grpc-js test. Here the client's messages use the
  // lowerCamelCase names of protobuf's JSON mapping, so the key differs.
  EXPECT_EQ(out["delete"]["isDeleted"], true);
  EXPECT_EQ(out["missing"]["code"], 5);
}

// Status texts that echo what the caller sent: a 70,000-byte agent name in GetAgent's NOT_FOUND
// (trailers-only), and a stream's DATA_LOSS after its items (HTTP/2 trailers; gRPC-web's
// trailer frame). Whole, a text in a header block would pass the 64 KiB that HTTP/2 sends at
// most, and the 16 KiB head that Node's HTTP/1.1 client reads at most. Cut to the default 2048
// bytes on a character boundary (a cut inside one is a malformed text to Connect), every client
// gets its status; encoded, the cut text takes three times as much, within the 8 KiB of metadata
// that gRPC C++ accepts. Each call has a deadline, so a stream left unanswered fails the test
// rather than hanging it.
TEST_F(GatewayClients, StatusTextsEchoingHugeInputsReachEveryClientCut) {
  start();
  const std::string name = e_acutes(35'000);  // 70,000 bytes
  // "Agent '" and as many whole characters as fit in 2048 bytes: 7 + 2 * 1020.
  const std::string unary_text = "Agent '" + e_acutes(1020);
  // "lost " takes 5 of the 2048 bytes; the 2043 left hold 1021 characters of two bytes, and one
  // byte stays unused because it would split the next character. The cut text is 2047 bytes. In
  // grpc-message each byte of an "é" becomes three, so it takes 5 + 3 * 2042 = 6,131 bytes there,
  // within the 8 KiB.
  const std::string stream_text = "lost " + e_acutes(1021);  // of "lost " + e_acutes(35'000)

  {
    SCOPED_TRACE("gRPC C++ over HTTP/2");
    auto client = stub();
    {
      grpc::ClientContext context;
      deadline(context);
      gateway::GetAgentRequest request;
      // No agent is stored, so the lookup fails and the answer quotes the name. The name alone is
      // longer than the bound, so the cut drops the closing quote and the words that follow the
      // name in a short NOT_FOUND text.
      request.set_ns("sales");
      request.set_name(name);
      gateway::GetAgentResponse response;
      const grpc::Status status = client->GetAgent(&context, request, &response);
      EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND) << status.error_message();
      // Compared inside EXPECT_TRUE, so a mismatch prints the length that arrived and not two
      // texts of about 2 KB. The length is the useful part: 2047 is right, and a larger one means
      // that the text was not cut.
      EXPECT_TRUE(status.error_message() == unary_text) << status.error_message().size();
    }
    {
      grpc::ClientContext context;
      deadline(context);
      gateway::StreamSessionPartsRequest request;
      // This id makes the countdown stream end with DATA_LOSS and a text of 5 + 70,000 bytes after
      // its three items.
      request.set_session_id("long");
      auto reader = client->StreamSessionParts(&context, request);
      int items = 0;
      events::SessionMessagePartEvent event;
      while (reader->Read(&event)) ++items;
      const grpc::Status status = reader->Finish();
      EXPECT_EQ(items, 3);
      EXPECT_EQ(status.error_code(), grpc::StatusCode::DATA_LOSS) << status.error_message();
      EXPECT_TRUE(status.error_message() == stream_text) << status.error_message().size();
    }
  }
  // The same two calls through Connect, once for each HTTP version. The script takes the version,
  // the huge agent name and the stream's session id as arguments, so both sides agree on the
  // inputs without sharing constants.
  for (const std::string http_version : {"2", "1.1"}) {
    SCOPED_TRACE("Connect gRPC-web over HTTP/" + http_version);
    nlohmann::json out;
    run_js(
        "connect_web_long_status.mjs",
        {"http://" + server_->address(), KOVRA_GATEWAY_DESCRIPTOR_SET, http_version, name, "long"},
        out);
    if (out.is_null()) return;
    EXPECT_EQ(out["unary"]["code"], 5) << out["unary"]["message"];
    EXPECT_TRUE(out["unary"]["message"] == unary_text) << out["unary"].dump().size();
    EXPECT_EQ(out["stream"]["items"], 3);
    // 15 is the numeric gRPC code of DATA_LOSS. The item count above shows that the items came
    // through ahead of the long status.
    EXPECT_EQ(out["stream"]["code"], 15) << out["stream"]["message"];
    EXPECT_TRUE(out["stream"]["message"] == stream_text) << out["stream"].dump().size();
  }
}

// A browser asks before a cross-origin gRPC-web call; the answer needs no credentials even
// with authentication on, and the interceptor never sees the preflight.
TEST_F(GatewayClients, BrowserPreflightIsAnsweredWithAuthenticationOn) {
  // The server requires a token, and the preflight below carries none, as browsers don't send
  // credentials with one. A 200 therefore shows that the answer is given ahead of the token check.
  start(token_config());
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
  const std::string preflight =
      "OPTIONS /kovra.gateway.GatewayService/GetNamespace HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "Origin: http://app.example\r\n"
      "Access-Control-Request-Method: POST\r\n"
      "Access-Control-Request-Headers: content-type,x-grpc-web\r\n"
      "\r\n";
  asio::write(socket, asio::buffer(preflight));
  std::string answer;
  // Reading up to the blank line is enough, since the checks look at the head alone. The
  // connection stays open, so reading on to the end of the stream could block.
  asio::read_until(socket, asio::dynamic_buffer(answer), "\r\n\r\n");
  // Field names in HTTP/1.1 are case-insensitive, so the whole answer is lower-cased and the
  // expected texts are written in lower case. The cast to unsigned char is needed because tolower
  // is undefined for negative values.
  std::string lower = answer;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_THAT(lower, HasSubstr("http/1.1 200"));
  EXPECT_THAT(lower, HasSubstr("access-control-allow-origin: *\r\n"));
  EXPECT_THAT(lower, HasSubstr("access-control-allow-methods: *\r\n"));
  EXPECT_THAT(lower, HasSubstr("access-control-allow-headers: *, authorization\r\n"));
  // A grpc-status would mean that the request had gone to the gRPC layer as a call; a preflight is
  // answered as plain HTTP.
  EXPECT_THAT(lower, ::testing::Not(HasSubstr("grpc-status")));
  // Browsers refuse the "*" origin for requests with credentials, so a credentials field next to
  // the wildcard would contradict it.
  EXPECT_THAT(lower, ::testing::Not(HasSubstr("access-control-allow-credentials")));
}

// The fields of an HTTP/1.1 response head, names lower-cased, values as sent.
std::multimap<std::string, std::string> head_fields(std::string_view head) {
  std::multimap<std::string, std::string> fields;
  // Starts at the end of the status line, which is not a field. For "HTTP/1.1 200\r\nA: b\r\n" the
  // first line break is at 12, the line read is 14 to 18, and the next start, 20, is the end of
  // the text: the line there is empty, has no colon and ends the loop. A head without a line break
  // gives no fields.
  std::size_t line_start = head.find("\r\n");
  while (line_start != std::string_view::npos) {
    line_start += 2;
    const std::size_t line_end = head.find("\r\n", line_start);
    const std::string_view line = head.substr(line_start, line_end - line_start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) break;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A multimap keeps a field that was sent twice as two entries, so a test can count them.
    fields.emplace(std::move(name), std::string(util::trim(line.substr(colon + 1))));
    line_start = line_end;
  }
  return fields;
}

// The comma-separated tokens of a field value, white space around each trimmed.
std::vector<std::string> tokens(std::string_view value) {
  std::vector<std::string> out;
  // For "*, authorization" (16 bytes) the first comma is at 1 and gives "*"; the next search finds
  // none, so min() takes 16 as the end and gives "authorization"; the start becomes 17 and the
  // loop stops. The "<=" lets an empty value or one with a trailing comma run a last round, whose
  // empty token is dropped.
  for (std::size_t start = 0; start <= value.size();) {
    const std::size_t comma = std::min(value.find(',', start), value.size());
    std::string token(util::trim(value.substr(start, comma - start)));
    if (!token.empty()) out.push_back(std::move(token));
    start = comma + 1;
  }
  return out;
}

// What a browser's CORS check (Fetch standard, "CORS-preflight fetch", for a request without
// credentials) finds wrong with a preflight answer; empty when the actual request may go.
std::vector<std::string> preflight_refusals(std::string_view answer, std::string_view method,
                                            const std::vector<std::string>& headers) {
  // Collects each reason instead of stopping at the first, so a failing test shows the whole list.
  // Names in `headers` have to be lower case already, as the allowed names are lower-cased below
  // and these are not.
  std::vector<std::string> refusals;
  // The prefix matches the whole 2xx range, which is what counts as an ok status for a preflight.
  if (!answer.starts_with("HTTP/1.1 2")) refusals.push_back("status is not ok");
  // The + 2 keeps the line break of the last field and drops the blank line. If the answer has no
  // blank line, npos + 2 wraps around to 1, so no field is found and the checks below report
  // refusals.
  const auto fields = head_fields(answer.substr(0, answer.find("\r\n\r\n") + 2));
  // A missing field reads as an empty string. That matches neither accepted origin and gives empty
  // token lists, so an absent field counts as a refusal without a case of its own.
  const auto value = [&](const std::string& name) {
    const auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
  };
  const std::string origin = value("access-control-allow-origin");
  if (origin != "*" && origin != "http://app.example") refusals.push_back("origin not allowed");
  const std::vector<std::string> methods = tokens(value("access-control-allow-methods"));
  const auto listed = [](const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  // Methods are compared as they are, since HTTP methods are case-sensitive, while the header
  // names below are lower-cased before the comparison.
  if (!listed(methods, method) && !listed(methods, "*")) refusals.push_back("method not allowed");
  std::vector<std::string> allowed;
  for (std::string name : tokens(value("access-control-allow-headers"))) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    allowed.push_back(std::move(name));
  }
  for (const std::string& header : headers) {
    // The wildcard never stands for "authorization".
    const bool by_wildcard = listed(allowed, "*") && header != "authorization";
    // Example: with "*" alone allowed, "content-type" passes by the wildcard and "authorization"
    // is refused; with "*, authorization" both pass.
    if (!listed(allowed, header) && !by_wildcard) refusals.push_back(header + " not allowed");
  }
  return refusals;
}

// A browser calling with a bearer token asks first with the request headers it will send; the
// answer must let each through, or the browser never makes the call.
TEST_F(GatewayClients, ChromiumPreflightOfATokenCallLetsTheCallThrough) {
  // Goes through both halves of a browser's exchange on one connection: the preflight, judged by
  // preflight_refusals, and then the call itself with the token. The second request can follow on
  // the same socket because the first one did not ask the server to close it.
  start(token_config());
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
  const std::string preflight =
      "OPTIONS /kovra.gateway.GatewayService/GetNamespace HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "Accept: */*\r\n"
      "Access-Control-Request-Method: POST\r\n"
      "Access-Control-Request-Headers: authorization, content-type, x-grpc-web\r\n"
      "Origin: http://app.example\r\n"
      "Sec-Fetch-Mode: cors\r\n"
      "\r\n";
  asio::write(socket, asio::buffer(preflight));
  std::string received;
  // read_until returns the length up to and including the blank line, but the buffer may already
  // hold bytes that came after it. The head is cut off by that length and the rest stays in
  // `received`, as the start of what the second read appends to.
  const std::size_t head_size =
      asio::read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n");
  const std::string answer = received.substr(0, head_size);
  received.erase(0, head_size);
  EXPECT_THAT(preflight_refusals(answer, "POST", {"authorization", "content-type", "x-grpc-web"}),
              ::testing::IsEmpty())
      << answer;
  // Without the mend the wildcard alone is what a browser refuses.
  EXPECT_THAT(preflight_refusals("HTTP/1.1 200 OK\r\naccess-control-allow-origin: *\r\n"
                                 "access-control-allow-methods: *\r\n"
                                 "access-control-allow-headers: *\r\n\r\n",
                                 "POST", {"authorization", "content-type"}),
              ElementsAre("authorization not allowed"));

  // The call itself: GetNamespace of a name that does not exist, so NOT_FOUND (5) shows that
  // the token was accepted.
  const std::string message = "\x0a\x06nobody";
  // A gRPC frame starts with a flag byte and a four-byte big-endian length. The four zeros are the
  // flag and the upper three length bytes, and the size is appended as the last one, which works
  // for messages below 256 bytes. Here the message has 8 bytes, so the frame has 13. The explicit
  // length 4 is needed: without it the string would end at the first zero and be empty.
  std::string frame("\0\0\0\0", 4);
  frame.push_back(static_cast<char>(message.size()));
  frame += message;
  const std::string call =
      "POST /kovra.gateway.GatewayService/GetNamespace HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "Origin: http://app.example\r\n"
      "Authorization: Bearer s3cret-token\r\n"
      "Content-Type: application/grpc-web+proto\r\n"
      "X-Grpc-Web: 1\r\n"
      "Connection: close\r\n"
      "Content-Length: " +
      std::to_string(frame.size()) + "\r\n\r\n" + frame;
  // The request asks the server to close the connection after its answer, so the read below can
  // run to the end of the stream without having to work out the body's length.
  asio::write(socket, asio::buffer(call));
  boost::system::error_code error;
  // Reading until the peer closes always ends with an error code; the overload that takes one
  // reports it instead of throwing. End of file is the expected end, and another code, such as a
  // reset, fails the check below.
  asio::read(socket, asio::dynamic_buffer(received), error);
  EXPECT_EQ(error, asio::error::eof);
  EXPECT_THAT(received, ::testing::StartsWith("HTTP/1.1 200"));
  const auto fields = head_fields(received.substr(0, received.find("\r\n\r\n") + 2));
  // Exactly one such field: browsers join repeated values into one text, and a joined "*, *"
  // matches no origin, so a field added by two layers would block the page from reading the
  // answer.
  EXPECT_EQ(fields.count("access-control-allow-origin"), 1u);
  // A failure is answered trailers-only: the status is in the head.
  const auto status = fields.find("grpc-status");
  // Has to stop the test on failure, since the next line dereferences the iterator.
  ASSERT_NE(status, fields.end());
  EXPECT_EQ(status->second, "5");
}

// Tells apart the two things that can refuse a call here: without the token the answer is
// UNAUTHENTICATED from the check in front of the methods, and with it the call goes through to the
// handler, which answers NOT_FOUND for the unknown name.
TEST_F(GatewayClients, StaticTokenGuardsEveryCall) {
  start(token_config());
  auto client = stub();
  gateway::GetNamespaceRequest request;
  request.set_name("nobody");
  gateway::NamespaceResponse response;
  {
    grpc::ClientContext context;
    deadline(context);
    const grpc::Status status = client->GetNamespace(&context, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(status.error_message(), "Missing authorization header");
  }
  {
    grpc::ClientContext context;
    deadline(context);
    // The whole header value counts, scheme included: "Bearer ", then the token from
    // token_config(). Metadata keys have to be lower case in gRPC.
    context.AddMetadata("authorization", "Bearer s3cret-token");
    EXPECT_EQ(client->GetNamespace(&context, request, &response).error_code(),
              grpc::StatusCode::NOT_FOUND);
  }
  {
    // Checked before routing: an unknown method is refused for the missing credentials.
    grpc::ClientContext context;
    deadline(context);
    gateway::GetAgentResponse agent;
    EXPECT_EQ(client->GetAgent(&context, {}, &agent).error_code(),
              grpc::StatusCode::UNAUTHENTICATED);
  }
}

// A recursive creation writes two values per ancestor, so the name's segments and bytes are
// bounded; a refused name stores nothing.
TEST_F(GatewayClients, CreateNamespaceBoundsTheNameItCreates) {
  start();
  auto client = stub();
  // Each call asks for a recursive creation, so a name of n segments would create the namespace
  // and its n - 1 ancestors.
  const auto create = [&](std::string name) {
    grpc::ClientContext context;
    deadline(context);
    gateway::CreateNamespaceRequest request;
    request.set_name(std::move(name));
    request.set_recursive(true);
    gateway::NamespaceResponse response;
    return client->CreateNamespace(&context, request, &response);
  };
  // One-letter segments joined by colons, the shortest name for a given number of segments: n
  // segments take 2n - 1 bytes. So 33 segments are 65 bytes, far below the byte bound, and can
  // only be refused for their number.
  const auto segments = [](std::size_t count) {
    std::string name = "x";
    for (std::size_t i = 1; i < count; ++i) name += ":x";
    return name;
  };
  // Counts the namespace entries in the store itself and not through ListNamespaces, so ancestors
  // written by a refused call would show up here whatever the API lists.
  const auto stored_namespaces = [&] {
    return testing::run_bounded(runtime_, store_->list_keys(control::keys::direct_child_prefix(
                                              control::keys::kSys, {}, control::keys::kNamespace)))
        .size();
  };

  // 6,000 segments in 12 KB.
  grpc::Status status = create(segments(6000));
  // The name is 11,999 bytes long and breaks both bounds. The expected text is the one about
  // bytes, so the length has to be checked before the segments are.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "Namespace name must be at most 1024 bytes");
  status = create(segments(33));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "Namespace name must have at most 32 segments");
  // Checked after both refusals: neither may leave part of its chain of ancestors behind.
  EXPECT_EQ(stored_namespaces(), 0u);

  status = create(segments(32));
  ASSERT_TRUE(status.ok()) << status.error_message();
  // The largest name that is allowed, 32 segments in 63 bytes: the namespace itself and its 31
  // ancestors, one entry each. The bound is inclusive.
  EXPECT_EQ(stored_namespaces(), 32u);
}

// The real session stream: a watcher over gRPC receives the part events that are published on
// the session's part topic through the node's local broker, up to the final part.
TEST(GatewaySessionStream, AGrpcWatcherReceivesPartsPublishedOnTheLocalBroker) {
  // The order of the parts matters at both ends. The hub needs the broker and the state needs
  // both. The server lives in an inner block, so it is gone before the hub is closed, and the hub
  // is closed before the broker that it listens to.
  util::Runtime runtime{util::RuntimeOptions{.threads = 2}};
  control::kv::sqlite::testing::TempDir dir;
  auto broker = testing::run_bounded(
      runtime, control::pubsub::local_socket::LocalSocketMessagePublisher::create(
                   runtime, dir.path() / "b.sock"));
  auto hub =
      std::make_shared<gateway::streaming::SessionStreamHub>(broker, runtime.loop_executor(0));
  // The session stream gets its events from the broker through the hub, so an empty fake store is
  // enough: the session "s-live" has no record in it.
  auto state = std::make_shared<const gateway::Gateway>(
      std::nullopt, std::make_shared<testing::FakeStore>(), broker, hub);
  {
    testing::RpcServerFixture server(runtime, gateway::gateway_method_table(state));
    auto client = gateway::GatewayService::NewStub(
        grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kClientTimeout);
    gateway::StreamSessionPartsRequest request;
    request.set_ns("team");
    request.set_agent("helper");
    request.set_session_id("s-live");
    auto reader = client->StreamSessionParts(&context, request);
    reader->WaitForInitialMetadata();  // the listener stands once the head has come
    // The topic is worked out from the session id and a number of shards, so the publisher and the
    // hub have to use the same number to meet on one topic. The event names its session, agent and
    // namespace, the same three values that the watcher asked for.
    for (int kind : {1, 1, 2}) {
      events::SessionMessagePartEvent event;
      event.set_session_id("s-live");
      event.set_agent("helper");
      event.set_ns("team");
      event.set_kind(kind);
      testing::run_bounded(
          runtime, broker->publish(control::topics::session_part_topic_for_session(
                                       "s-live", control::topics::kDefaultSessionPartShards),
                                   codec::encode_to_vec(event)));
    }
    // The size is tested before Read, so the loop stops at the third event without asking for a
    // fourth, which might block until the deadline. The kinds have to arrive in the order in which
    // they were published.
    std::vector<int> kinds;
    events::SessionMessagePartEvent event;
    while (kinds.size() < 3 && reader->Read(&event)) kinds.push_back(event.kind());
    EXPECT_THAT(kinds, ElementsAre(1, 1, 2));
    // The watcher leaves by itself and the status is not looked at, since this test is about the
    // events. Finish still has to be called before the reader and its context go.
    context.TryCancel();
    reader->Finish();
  }
  // Closed only after the block above has destroyed the server and its calls, and ahead of the
  // broker, because the hub still uses the broker.
  testing::run_bounded(runtime, hub->close());
  testing::run_bounded(runtime, broker->close());
}

// Channel messages over the real port with the node's local broker: a gRPC C++ watcher of one
// channel's events sees the posts into that channel, and none of another namespace and channel
// whose topic text is the same; the posted messages read back one by one and as pages.
TEST(GatewayChannelEvents, AWatcherSeesItsOwnChannelsPostsThroughTheLocalBroker) {
  util::Runtime runtime{util::RuntimeOptions{.threads = 2}};
  control::kv::sqlite::testing::TempDir dir;
  auto broker = testing::run_bounded(
      runtime, control::pubsub::local_socket::LocalSocketMessagePublisher::create(
                   runtime, dir.path() / "b.sock"));
  auto store = std::make_shared<testing::FakeStore>();
  // Joined with a dot, namespace "a.b" with channel "c" and namespace "a" with channel "b.c" both
  // read "a.b.c". Both channels are written straight into the store, so the posts below find them
  // open without a CreateChannel.
  for (const auto& [ns, channel] : {std::pair{"a.b", "c"}, std::pair{"a", "b.c"}}) {
    records::Channel record;
    record.set_name(channel);
    record.set_ns(ns);
    record.set_status("open");
    store->put(control::keys::channel(ns, channel), codec::encode_to_vec(record));
  }
  auto state = std::make_shared<const gateway::Gateway>(std::nullopt, store, broker);
  {
    testing::RpcServerFixture server(runtime, gateway::gateway_method_table(state));
    auto client = gateway::GatewayService::NewStub(
        grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials()));
    grpc::ClientContext watch;
    watch.set_deadline(std::chrono::system_clock::now() + kClientTimeout);
    gateway::StreamChannelEventsRequest request;
    request.set_ns("a.b");
    request.set_channel("c");
    auto reader = client->StreamChannelEvents(&watch, request);
    reader->WaitForInitialMetadata();  // subscribed once the head has come

    // Gives back the message as the server stored it, with its id, for the reads further down. A
    // failed post is recorded as a test failure and gives back an empty message, so the test goes
    // on.
    const auto post = [&](const char* ns, const char* channel, const char* content) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + kClientTimeout);
      gateway::PostChannelMessageRequest message;
      message.set_ns(ns);
      message.set_channel(channel);
      message.set_author("ada");
      message.set_content(content);
      gateway::PostChannelMessageResponse response;
      const grpc::Status status = client->PostChannelMessage(&context, message, &response);
      EXPECT_TRUE(status.ok()) << status.error_message();
      return response.message();
    };
    // The post into the other channel goes first. If its event leaked to this watcher it would be
    // the first one read, and the checks on namespace and channel would fail.
    post("a", "b.c", "elsewhere");
    const records::ChannelMessage first = post("a.b", "c", " first ");
    const records::ChannelMessage second = post("a.b", "c", "second");
    // The post was " first ": the text comes back trimmed, in the answer here and in the event
    // that the watcher reads below.
    EXPECT_EQ(first.content(), "first");

    std::vector<std::string> seen;
    events::ChannelEvent event;
    // Two events are expected, and the size check comes first so that no third Read blocks.
    while (seen.size() < 2 && reader->Read(&event)) {
      EXPECT_EQ(event.ns(), "a.b");
      EXPECT_EQ(event.channel(), "c");
      EXPECT_EQ(event.kind(), 1);
      seen.push_back(event.message().content());
    }
    EXPECT_THAT(seen, ElementsAre("first", "second"));
    watch.TryCancel();
    reader->Finish();

    {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + kClientTimeout);
      gateway::GetChannelMessageRequest get;
      get.set_ns("a.b");
      get.set_channel("c");
      get.set_message_id(second.id());
      gateway::ChannelMessageResponse response;
      ASSERT_TRUE(client->GetChannelMessage(&context, get, &response).ok());
      EXPECT_EQ(response.message().content(), "second");
    }
    {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + kClientTimeout);
      gateway::ListChannelMessagesRequest list;
      list.set_ns("a.b");
      list.set_channel("c");
      // A page of one out of two messages. Pages start at the newest, so this one holds "second",
      // and has_more tells that "first" is still to come. The cursor is the id of the oldest
      // message on the page, to be passed on to get the messages before it.
      list.set_page_size(1);
      gateway::ListChannelMessagesResponse response;
      ASSERT_TRUE(client->ListChannelMessages(&context, list, &response).ok());
      ASSERT_EQ(response.messages_size(), 1);
      EXPECT_EQ(response.messages(0).id(), second.id());
      EXPECT_TRUE(response.has_more());
      EXPECT_EQ(response.next_before_message_id(), second.id());
    }
    {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + kClientTimeout);
      gateway::PostChannelMessageRequest blank;
      blank.set_ns("a.b");
      blank.set_channel("c");
      // A single space is trimmed to nothing and counts as missing content; the refusal comes as
      // INVALID_ARGUMENT and no message is posted.
      blank.set_content(" ");
      gateway::PostChannelMessageResponse response;
      const grpc::Status status = client->PostChannelMessage(&context, blank, &response);
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(status.error_message(), "content is required");
    }
  }
  testing::run_bounded(runtime, broker->close());
}

// A session whose messages together pass the 4 MiB that gRPC clients accept by default: the
// whole session is refused with its size and how to read it instead, and both ways work.
TEST_F(GatewayClients, GrpcCppReadsASessionPastTheAnswerBoundInParts) {
  start();
  namespace keys = control::keys;
  // Agent, session and messages are written straight into the store, which gives exact control
  // over the sizes without running a turn.
  testing::run_bounded(
      runtime_, control::kv::set_msg(*store_, keys::agent("ops", "scout"), records::Agent()));
  records::Session session;
  session.set_id("big");
  session.set_ns("ops");
  session.set_agent("scout");
  session.set_status("IDLE");
  testing::run_bounded(
      runtime_, control::kv::set_msg(*store_, keys::session("ops", "scout", "big"), session));
  for (const char* id : {"m1", "m2", "m3"}) {
    records::SessionMessage message;
    message.set_id(id);
    message.set_role(2);
    // Three messages of 1,500,000 bytes are 4,500,000, over the bound of 4,194,304, while two of
    // them are 3,000,000 and fit. So the whole session is refused and both ways of reading two
    // messages work. The filler is the digit of the id, '1' for "m1".
    message.add_parts()->set_content(std::string(1'500'000, id[1]));
    testing::run_bounded(
        runtime_,
        control::kv::set_msg(*store_, keys::session_message("ops", "scout", "big", id), message));
  }
  auto client = stub();
  // With a limit of 0 the call asks for the whole session, and with a limit of 2 for the newest
  // two messages.
  auto get_session = [&](std::int32_t message_limit, gateway::SessionResponse& response) {
    grpc::ClientContext context;
    deadline(context);
    gateway::GetSessionRequest request;
    request.set_ns("ops");
    request.set_agent("scout");
    request.set_session_id("big");
    request.set_message_limit(message_limit);
    return client->GetSession(&context, request, &response);
  };

  gateway::SessionResponse whole;
  const grpc::Status refused = get_session(0, whole);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // The size is matched as a number and not as a fixed value, because the encoded answer is
  // somewhat larger than the 4,500,000 bytes of text. The rest of the text is checked word for
  // word, as it tells the caller which calls to use instead.
  EXPECT_THAT(refused.error_message(),
              ::testing::MatchesRegex("GetSession answer is [0-9]+ bytes, over the 4194304-byte "
                                      "bound; ask for fewer messages with message_limit or page "
                                      "with ListSessionMessages"));

  gateway::SessionResponse newest;
  const grpc::Status limited = get_session(2, newest);
  ASSERT_TRUE(limited.ok()) << limited.error_message();
  ASSERT_EQ(newest.messages_size(), 2);
  // The last of the two is "m3": a limit keeps the newest messages and drops "m1", and within the
  // answer the newest stands last.
  EXPECT_EQ(newest.messages(1).id(), "m3");

  grpc::ClientContext context;
  deadline(context);
  gateway::ListSessionMessagesRequest request;
  request.set_ns("ops");
  request.set_agent("scout");
  request.set_session_id("big");
  // Two messages of 1.5 MB stay below the bound here as well; a page of three would pass it.
  request.set_page_size(2);
  gateway::ListSessionMessagesResponse page;
  const grpc::Status listed = client->ListSessionMessages(&context, request, &page);
  ASSERT_TRUE(listed.ok()) << listed.error_message();
  EXPECT_EQ(page.items_size(), 2);
}

// Follows one channel from its creation to its removal with a subscription on it, each block
// building on the store that the earlier ones left.
TEST_F(GatewayClients, GrpcCppManagesChannelsAndTheirSubscriptions) {
  start();
  // Subscriptions need an existing agent. "scout" is planted here, and "ghost", used further down,
  // is left out on purpose for the refusal.
  testing::run_bounded(runtime_, control::kv::set_msg(*store_, control::keys::agent("ops", "scout"),
                                                      records::Agent()));
  auto client = stub();
  {
    grpc::ClientContext context;
    deadline(context);
    gateway::CreateChannelRequest request;
    request.set_ns("ops");
    request.mutable_channel()->set_name("alerts");
    request.mutable_channel()->set_title("Alerts");
    gateway::ChannelResponse response;
    const grpc::Status status = client->CreateChannel(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.channel().ns(), "ops");
    EXPECT_EQ(response.channel().status(), "open");
    EXPECT_GT(response.channel().created_at(), 0);
  }
  {
    grpc::ClientContext context;
    deadline(context);
    gateway::CreateChannelSubscriptionRequest request;
    request.set_ns("ops");
    request.set_channel("alerts");
    request.mutable_subscription()->set_name("watch");
    request.mutable_subscription()->set_agent("scout");
    request.mutable_subscription()->set_enabled(true);
    // The trigger is trimmed and lower-cased before it is stored, so " ALL" comes back as "all".
    // The reply mode and the number of context messages are not set in the request; the values
    // checked below are the server's defaults.
    request.mutable_subscription()->set_trigger(" ALL");
    gateway::ChannelSubscriptionResponse response;
    const grpc::Status status = client->CreateChannelSubscription(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.subscription().trigger(), "all");
    EXPECT_EQ(response.subscription().reply_mode(), "tool");
    EXPECT_EQ(response.subscription().context_policy().max_messages(), 20u);
  }
  {
    grpc::ClientContext context;
    deadline(context);
    gateway::CreateChannelSubscriptionRequest request;
    request.set_ns("ops");
    request.set_channel("alerts");
    request.mutable_subscription()->set_name("stray");
    request.mutable_subscription()->set_agent("ghost");
    gateway::ChannelSubscriptionResponse response;
    const grpc::Status status = client->CreateChannelSubscription(&context, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "agent not found");
  }
  {
    grpc::ClientContext context;
    deadline(context);
    gateway::ListChannelSubscriptionsRequest request;
    request.set_ns("ops");
    request.set_channel("alerts");
    gateway::ListChannelSubscriptionsResponse response;
    ASSERT_TRUE(client->ListChannelSubscriptions(&context, request, &response).ok());
    // One subscription: the refused "stray" left nothing behind.
    ASSERT_EQ(response.subscriptions_size(), 1);
    EXPECT_EQ(response.subscriptions(0).name(), "watch");
    EXPECT_TRUE(response.subscriptions(0).enabled());
  }
  {
    grpc::ClientContext context;
    deadline(context);
    gateway::DeleteChannelRequest request;
    request.set_ns("ops");
    request.set_name("alerts");
    gateway::DeleteChannelResponse response;
    ASSERT_TRUE(client->DeleteChannel(&context, request, &response).ok());
    EXPECT_TRUE(response.success());
  }
  {
    // The subscription went with its channel.
    grpc::ClientContext context;
    deadline(context);
    gateway::GetChannelSubscriptionRequest request;
    request.set_ns("ops");
    request.set_channel("alerts");
    request.set_name("watch");
    gateway::ChannelSubscriptionResponse response;
    const grpc::Status status = client->GetChannelSubscription(&context, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "channel subscription not found");
  }
  {
    grpc::ClientContext context;
    deadline(context);
    gateway::ListChannelsRequest request;
    request.set_ns("ops");
    gateway::ListChannelsResponse response;
    ASSERT_TRUE(client->ListChannels(&context, request, &response).ok());
    EXPECT_EQ(response.channels_size(), 0);
  }
}

// The node's own method table over SQLite and the local broker: agents built from a template,
// their lifecycle events on the broker, and namespace knowledge written, looked up and searched.
TEST(GatewayResources, GrpcCppManagesAgentsTemplatesAndKnowledge) {
  util::Runtime runtime{util::RuntimeOptions{.threads = 2}};
  control::kv::sqlite::testing::TempDir dir;
  auto store = testing::run_bounded(
      runtime,
      control::kv::sqlite::SqliteKvStore::create(
          runtime, control::kv::sqlite_url_for_path(dir.path() / "kv.sqlite"), "kovra_kv_store"));
  auto broker = testing::run_bounded(
      runtime, control::pubsub::local_socket::LocalSocketMessagePublisher::create(
                   runtime, dir.path() / "b.sock"));
  // Subscribed before the first change, so that the events of the agent calls below are waiting
  // when next_event() asks for them.
  auto lifecycle = testing::run_bounded(runtime, broker->subscribe("kovra.resource.lifecycle"));
  auto state = std::make_shared<const gateway::Gateway>(std::nullopt, store, broker);
  {
    testing::RpcServerFixture server(runtime, gateway::gateway_method_table(state));
    auto client = gateway::GatewayService::NewStub(
        grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials()));
    // Takes a pointer to a stub method, so each call in this long test gets its own context and
    // deadline in one line. The response is filled in place, and several calls reuse one response
    // object.
    const auto call = [&](auto method, const auto& request, auto& response) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + kClientTimeout);
      return ((*client).*method)(&context, request, &response);
    };
    // Takes the next event in the order of publishing, so it has to be called once after each
    // change that sends one. The first event read is the agent's, although a namespace and a
    // template were made before it; an event for those on this topic would shift the checks. A
    // stream that has ended decodes as an empty event after the failure is recorded.
    const auto next_event = [&] {
      const std::optional<std::string> payload = testing::run_bounded(runtime, lifecycle->next());
      EXPECT_TRUE(payload);
      return codec::decode<events::LifecycleEvent>(payload.value_or(""));
    };

    gateway::CreateNamespaceRequest ns;
    ns.set_name("sales");
    gateway::NamespaceResponse ns_response;
    ASSERT_TRUE(call(&gateway::GatewayService::Stub::CreateNamespace, ns, ns_response).ok());

    gateway::CreateAgentTemplateRequest create_template;
    create_template.mutable_template_()->mutable_metadata()->set_name("base");
    auto* spec = create_template.mutable_template_()->mutable_definition()->mutable_agent_spec();
    spec->set_system_prompt("Sell.");
    auto* profile = spec->mutable_model_policy()->add_profiles();
    profile->set_name("default");
    profile->mutable_model()->set_provider("openai");
    profile->mutable_model()->set_name("gpt-4o");
    gateway::AgentTemplateResponse template_response;
    grpc::Status status = call(&gateway::GatewayService::Stub::CreateAgentTemplate, create_template,
                               template_response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    // The request names no namespace; templates are stored under "Sys", and the answer says so.
    EXPECT_EQ(template_response.template_().metadata().namespace_(), "Sys");
    gateway::ListAgentTemplatesResponse templates;
    ASSERT_TRUE(call(&gateway::GatewayService::Stub::ListAgentTemplates,
                     gateway::ListAgentTemplatesRequest(), templates)
                    .ok());
    EXPECT_EQ(templates.templates_size(), 1);

    gateway::CreateAgentRequest create_agent;
    create_agent.set_ns("sales");
    create_agent.set_name("clerk");
    // The agent names the template and carries no spec of its own, so its prompt has to come from
    // "base".
    create_agent.mutable_definition()->mutable_templated_agent_spec()->set_template_name("base");
    (*create_agent.mutable_labels())["team"] = "red";
    gateway::AgentResponse agent_response;
    status = call(&gateway::GatewayService::Stub::CreateAgent, create_agent, agent_response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(agent_response.name(), "clerk");
    EXPECT_EQ(agent_response.labels().at("team"), "red");
    const events::LifecycleEvent created = next_event();
    EXPECT_EQ(created.resource_type(), "Agent");
    EXPECT_EQ(created.name(), "clerk");
    EXPECT_EQ(created.ns(), "sales");
    // Lifecycle action 1 goes with the creation, and 2 with the modification further down.
    EXPECT_EQ(created.action(), 1);

    gateway::GetAgentRequest get_agent;
    get_agent.set_ns("sales");
    get_agent.set_name("clerk");
    gateway::GetAgentResponse stored_agent;
    ASSERT_TRUE(call(&gateway::GatewayService::Stub::GetAgent, get_agent, stored_agent).ok());
    // The prompt set on the template has arrived in the agent's effective spec, and the template
    // is listed among the agent's dependencies.
    EXPECT_EQ(stored_agent.agent().effective_spec().system_prompt(), "Sell.");
    EXPECT_THAT(stored_agent.agent().template_deps(), ElementsAre("base"));

    gateway::ModifyAgentRequest modify;
    // Only the labels are given, without a definition, so this changes the label and leaves the
    // agent's template reference out of the request.
    modify.set_ns("sales");
    modify.set_agent("clerk");
    (*modify.mutable_labels())["team"] = "blue";
    ASSERT_TRUE(call(&gateway::GatewayService::Stub::ModifyAgent, modify, agent_response).ok());
    EXPECT_EQ(agent_response.labels().at("team"), "blue");
    const events::LifecycleEvent modified = next_event();
    EXPECT_EQ(modified.resource_type(), "Agent");
    EXPECT_EQ(modified.action(), 2);

    gateway::ListAgentsRequest list_agents;
    list_agents.set_ns("sales");
    gateway::ListAgentsResponse agents;
    ASSERT_TRUE(call(&gateway::GatewayService::Stub::ListAgents, list_agents, agents).ok());
    EXPECT_THAT(agents.agent_names(), ElementsAre("clerk"));

    get_agent.set_name("ghost");
    status = call(&gateway::GatewayService::Stub::GetAgent, get_agent, stored_agent);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "Agent 'ghost' not found in namespace 'sales'");

    gateway::CreateNamespaceKnowledgeRequest create_knowledge;
    create_knowledge.set_ns("sales");
    create_knowledge.mutable_knowledge()->mutable_metadata()->set_name("pricing");
    create_knowledge.mutable_knowledge()->mutable_spec()->set_path("guides/pricing.md");
    create_knowledge.mutable_knowledge()->mutable_spec()->set_content("Discounts need approval.");
    gateway::NamespaceKnowledgeResponse knowledge;
    status =
        call(&gateway::GatewayService::Stub::CreateNamespaceKnowledge, create_knowledge, knowledge);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(knowledge.knowledge().kind(), "Knowledge");

    // The same request with another name, so only the path clashes. A path belongs to one
    // knowledge resource in the namespace, and the error names the one that holds it.
    create_knowledge.mutable_knowledge()->mutable_metadata()->set_name("rival");
    status =
        call(&gateway::GatewayService::Stub::CreateNamespaceKnowledge, create_knowledge, knowledge);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::ALREADY_EXISTS);
    EXPECT_EQ(status.error_message(),
              "Knowledge path 'guides/pricing.md' is already claimed by resource 'pricing'");

    // Seen from a child namespace, through its ancestry.
    gateway::GetKnowledgeRequest lookup;
    // "sales:east" is never created. The lookup climbs from it to "sales" by name, and the answer
    // gives the namespace in which the artifact was found, not the one that was asked for.
    lookup.set_ns("sales:east");
    lookup.set_agent("clerk");
    lookup.set_path("guides/pricing.md");
    gateway::KnowledgeResponse found;
    ASSERT_TRUE(call(&gateway::GatewayService::Stub::GetKnowledge, lookup, found).ok());
    ASSERT_EQ(found.artifacts_size(), 1);
    EXPECT_EQ(found.artifacts(0).namespace_(), "sales");
    EXPECT_EQ(found.artifacts(0).name(), "pricing");

    gateway::SearchKnowledgeRequest search;
    search.set_ns("sales:east");
    // The query is in lower case and the stored text says "Discounts", so the match ignores case.
    search.set_query("discounts");
    gateway::SearchKnowledgeResponse hits;
    ASSERT_TRUE(call(&gateway::GatewayService::Stub::SearchKnowledge, search, hits).ok());
    ASSERT_EQ(hits.hits_size(), 1);
    EXPECT_EQ(hits.hits(0).path(), "guides/pricing.md");
    EXPECT_EQ(hits.hits(0).score(), 1.0f);

    gateway::ListNamespaceKnowledgeRequest list_knowledge;
    list_knowledge.set_ns("sales");
    gateway::ListNamespaceKnowledgeResponse listed;
    ASSERT_TRUE(
        call(&gateway::GatewayService::Stub::ListNamespaceKnowledge, list_knowledge, listed).ok());
    ASSERT_EQ(listed.knowledge_size(), 1);
    EXPECT_EQ(listed.knowledge(0).spec().content(), "Discounts need approval.");

    gateway::DeleteNamespaceKnowledgeRequest delete_knowledge;
    delete_knowledge.set_ns("sales");
    delete_knowledge.set_name("pricing");
    gateway::DeleteNamespaceKnowledgeResponse deleted;
    ASSERT_TRUE(
        call(&gateway::GatewayService::Stub::DeleteNamespaceKnowledge, delete_knowledge, deleted)
            .ok());
    EXPECT_TRUE(deleted.success());
    gateway::GetNamespaceKnowledgeRequest get_knowledge;
    get_knowledge.set_ns("sales");
    get_knowledge.set_name("pricing");
    status = call(&gateway::GatewayService::Stub::GetNamespaceKnowledge, get_knowledge, knowledge);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);

    // The agent "clerk", made from this template, still exists, and that does not stop the
    // template from being deleted.
    gateway::DeleteAgentTemplateRequest delete_template;
    delete_template.set_name("base");
    gateway::DeleteAgentTemplateResponse template_deleted;
    ASSERT_TRUE(
        call(&gateway::GatewayService::Stub::DeleteAgentTemplate, delete_template, template_deleted)
            .ok());
    gateway::GetAgentTemplateRequest get_template;
    get_template.set_name("base");
    status =
        call(&gateway::GatewayService::Stub::GetAgentTemplate, get_template, template_response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "Agent Template not found");
  }
  // The subscription is given up before the broker that feeds it is closed.
  lifecycle.reset();
  testing::run_bounded(runtime, broker->close());
}

// A SQLite store in a temporary folder, on its own runtime, for the tests that start their own
// ports over it; `put` writes a record as the operations would find it.
struct StoreOnDisk {
  // Waits until the write is done, so a call made over a port right afterwards finds the record.
  template <typename Message>
  void put(const control::keys::ResourceKey& key, const Message& record) {
    testing::run_bounded(runtime, control::kv::set_msg(*store, key, record));
  }

  // Declared first: the store goes before the runtime.
  util::Runtime runtime{util::RuntimeOptions{.threads = 2}};
  control::kv::sqlite::testing::TempDir dir;
  // Members are initialised in the order of their declaration, and this one uses `runtime` and
  // `dir`, so it has to stay below both.
  control::kv::KeyValueStorePtr store = testing::run_bounded(
      runtime,
      control::kv::sqlite::SqliteKvStore::create(
          runtime, control::kv::sqlite_url_for_path(dir.path() / "kv.sqlite"), "kovra_kv_store"));
};

// An inline agent spec that the resolver accepts: `prompt` and the one "default" profile.
manifests::AgentSpec runnable_spec(std::string prompt) {
  manifests::AgentSpec spec;
  spec.set_system_prompt(std::move(prompt));
  auto* profile = spec.mutable_model_policy()->add_profiles();
  profile->set_name("default");
  profile->mutable_model()->set_provider("openai");
  profile->mutable_model()->set_name("gpt-4o");
  return spec;
}

// A token confined to an agent acts for that agent only, over the port. Every kind of caller (no
// authentication, a static token, and the signed tokens: unscoped, the namespace's, the token of
// agent "other" and that of agent "helper") makes the three calls that act for an agent the
// request does not name as its agent: creating an agent under a generated name, removing the
// subscription of agent "other", and posting as "other" with an author kind in another letter
// case. Only the tokens confined to an agent are refused, each where the call acts for another
// agent than its own (a generated name is always another).
TEST(GatewayAgentScope, EachCallerActsOnlyForItsOwnAgent) {
  // The tokens made below are signed with this text, and jwt_auth() gets the same one to check
  // them, so the two have to match for the accepted rows to pass.
  constexpr std::string_view kSecret = "scope-secret";
  namespace keys = control::keys;
  StoreOnDisk disk;
  util::Runtime& runtime = disk.runtime;
  const control::kv::KeyValueStorePtr& store = disk.store;
  // A default config, used for the callers without authentication; it goes to the server and the
  // gateway state just as the other two do.
  const AuthConfig none;
  const std::string static_value = "static-token";
  const AuthConfig static_token = gateway::handlers::static_token_auth(static_value);
  const AuthConfig jwt = gateway::handlers::jwt_auth(std::string(kSecret));
  const auto put = [&](const keys::ResourceKey& key, const auto& record) { disk.put(key, record); };
  records::Namespace space;
  space.set_name("default");
  put(keys::namespace_metadata("default"), space);
  records::Channel channel;
  channel.set_ns("default");
  channel.set_name("alerts");
  channel.set_status("open");
  put(keys::channel("default", "alerts"), channel);
  records::ChannelSubscription theirs;
  theirs.set_ns("default");
  theirs.set_channel("alerts");
  theirs.set_name("theirs");
  theirs.set_agent("other");
  const keys::ResourceKey theirs_key = keys::ResourceKey::make(
      "default", {{keys::kChannel, "alerts"}}, keys::kChannelSubscription, "theirs");
  // Counts in the store and not over the port, so the result does not depend on what the row's
  // caller may list.
  const auto count = [&](const keys::ResourceList& list) {
    return testing::run_bounded(runtime, store->list_keys(list)).size();
  };
  const keys::ResourceList agents = keys::direct_child_prefix("default", {}, keys::kAgent);
  const keys::ResourceList messages =
      keys::direct_child_prefix("default", {{keys::kChannel, "alerts"}}, keys::kChannelMessage);

  enum class Call { create_unnamed_agent, delete_subscription, post_as_other };
  const std::string unscoped = gateway::handlers::unscoped_token(kSecret);
  const std::string namespace_token = gateway::handlers::scoped_token(kSecret, "default");
  const std::string other = gateway::handlers::scoped_token(kSecret, "default", "other");
  const std::string helper = gateway::handlers::scoped_token(kSecret, "default", "helper");
  // An empty optional stands for "no refusal expected", which gives the table below a readable
  // word for it.
  const std::optional<std::string> accepted;
  const std::string other_only = "Token scope restricted to agent: other";
  const std::string helper_only = "Token scope restricted to agent: helper";
  const std::string no_token;
  // Rows hold pointers to the configs and tokens declared above, so those have to stay alive and
  // in place until the loop has ended.
  struct Row {
    const char* caller;
    const AuthConfig* auth;
    const std::string* token;  // empty: no authorization header
    Call call;
    std::optional<std::string> refusal;
  };
  // Five of these callers differ only in how they prove who they are, and the agent scope makes
  // the difference: "other" may remove its own subscription and post as itself, and "helper" may
  // do neither. Creating an agent without a name is refused to both, since the generated name
  // can't be their own.
  const Row rows[] = {
      {"no authentication", &none, &no_token, Call::create_unnamed_agent, accepted},
      {"no authentication", &none, &no_token, Call::delete_subscription, accepted},
      {"no authentication", &none, &no_token, Call::post_as_other, accepted},
      {"static token", &static_token, &static_value, Call::create_unnamed_agent, accepted},
      {"static token", &static_token, &static_value, Call::delete_subscription, accepted},
      {"static token", &static_token, &static_value, Call::post_as_other, accepted},
      {"unscoped", &jwt, &unscoped, Call::create_unnamed_agent, accepted},
      {"unscoped", &jwt, &unscoped, Call::delete_subscription, accepted},
      {"unscoped", &jwt, &unscoped, Call::post_as_other, accepted},
      {"namespace", &jwt, &namespace_token, Call::create_unnamed_agent, accepted},
      {"namespace", &jwt, &namespace_token, Call::delete_subscription, accepted},
      {"namespace", &jwt, &namespace_token, Call::post_as_other, accepted},
      {"agent other", &jwt, &other, Call::create_unnamed_agent, other_only},
      {"agent other", &jwt, &other, Call::delete_subscription, accepted},
      {"agent other", &jwt, &other, Call::post_as_other, accepted},
      {"agent helper", &jwt, &helper, Call::create_unnamed_agent, helper_only},
      {"agent helper", &jwt, &helper, Call::delete_subscription, helper_only},
      {"agent helper", &jwt, &helper, Call::post_as_other, helper_only},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{}, call {}", row.caller, static_cast<int>(row.call)));
    // The authentication differs from row to row, so each row gets its own state and server. The
    // store is shared by all rows, and what accepted rows add stays in it.
    auto state = std::make_shared<const gateway::Gateway>(
        *row.auth, store, std::make_shared<testing::FakePublisher>());
    testing::RpcServerFixture server(runtime, gateway::gateway_method_table(state), *row.auth);
    auto client = gateway::GatewayService::NewStub(
        grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials()));
    // Written again for each row, because an earlier accepted row may have removed it.
    put(theirs_key, theirs);
    // The counts are taken anew in each row and compared with the ones after the call, since
    // agents and messages from earlier rows pile up in the shared store.
    const std::size_t agents_before = count(agents);
    const std::size_t messages_before = count(messages);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kClientTimeout);
    if (!row.token->empty()) context.AddMetadata("authorization", "Bearer " + *row.token);
    grpc::Status status;
    switch (row.call) {
      case Call::create_unnamed_agent: {
        // No name is set, so the server generates one and the request gives the scope check no
        // agent name to go by.
        gateway::CreateAgentRequest request;
        request.set_ns("default");
        *request.mutable_definition()->mutable_agent_spec() = runnable_spec("Watch.");
        gateway::AgentResponse response;
        status = client->CreateAgent(&context, request, &response);
        break;
      }
      case Call::delete_subscription: {
        gateway::DeleteChannelSubscriptionRequest request;
        request.set_ns("default");
        request.set_channel("alerts");
        request.set_name("theirs");
        gateway::DeleteChannelSubscriptionResponse response;
        status = client->DeleteChannelSubscription(&context, request, &response);
        break;
      }
      case Call::post_as_other: {
        gateway::PostChannelMessageRequest request;
        request.set_ns("default");
        request.set_channel("alerts");
        request.set_content("hello");
        // Written with a capital letter: the author kind has to be recognised whatever its case,
        // or "helper" could post under the name of another agent.
        request.set_author_kind("Agent");
        request.set_author("other");
        gateway::PostChannelMessageResponse response;
        status = client->PostChannelMessage(&context, request, &response);
        break;
      }
    }
    const bool done = !row.refusal;
    if (row.refusal) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
      EXPECT_EQ(status.error_message(), *row.refusal);
    } else {
      EXPECT_TRUE(status.ok()) << status.error_message();
    }
    // The comparison adds 1 when the row's call was an accepted creation and 0 otherwise, so a
    // refused call, or a call of another kind, has to leave the count as it was.
    EXPECT_EQ(count(agents), agents_before + (done && row.call == Call::create_unnamed_agent));
    // The subscription has to be gone after an accepted delete, and has to be there after a
    // refused one or after the other two calls.
    EXPECT_EQ(testing::run_bounded(runtime, store->get(theirs_key)).has_value(),
              !(done && row.call == Call::delete_subscription));
    EXPECT_EQ(count(messages), messages_before + (done && row.call == Call::post_as_other));
  }
}

// What each kind of token reaches over the port, one row a (token, call) pair, the call's
// answer the refusal or, for an accepted read, what it showed. The operations on "Sys" take no
// token confined to an agent, even one without a namespace claim. A token confined to an agent
// grants its agent no capability, reads no other agent's subscription or schedule and removes no
// channel that another agent subscribed to. A caller refused the templates gets an agent made
// from one without what the template holds.
TEST(GatewayTenantScope, EachTokenReachesWhatItsScopeNamesAndNoMore) {
  constexpr std::string_view kSecret = "tenant-secret";
  namespace keys = control::keys;
  StoreOnDisk disk;
  util::Runtime& runtime = disk.runtime;
  const control::kv::KeyValueStorePtr& store = disk.store;
  const AuthConfig jwt = gateway::handlers::jwt_auth(std::string(kSecret));
  auto state = std::make_shared<const gateway::Gateway>(jwt, store,
                                                        std::make_shared<testing::FakePublisher>());
  // All rows use signed tokens under one config, so one server serves them all; what changes from
  // row to row is the token in the call's metadata.
  testing::RpcServerFixture server(runtime, gateway::gateway_method_table(state), jwt);
  auto client = gateway::GatewayService::NewStub(
      grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials()));

  const auto put = [&](const keys::ResourceKey& key, const auto& record) { disk.put(key, record); };
  // Takes a spec that is valid otherwise and adds three actions on "schedules". "create" comes
  // first, and the refusal text expected below names that one.
  const auto granting = [](manifests::AgentSpec spec) {
    google::protobuf::ListValue& actions = (*spec.mutable_capabilities())["schedules"];
    for (const char* action : {"create", "update", "delete"}) {
      actions.add_values()->set_string_value(action);
    }
    return spec;
  };
  const auto subscription = [](std::string channel, std::string name, std::string agent) {
    records::ChannelSubscription record;
    record.set_ns("default");
    record.set_channel(std::move(channel));
    record.set_name(std::move(name));
    record.set_agent(std::move(agent));
    return record;
  };
  // The key is built from the record's own fields: namespace, the channel as parent, then the
  // subscription's name. Writing the fixture and checking it at the end of a row both go through
  // here, so they can't drift apart.
  const auto subscription_key = [](const records::ChannelSubscription& record) {
    return keys::ResourceKey::make(record.ns(), {{keys::kChannel, record.channel()}},
                                   keys::kChannelSubscription, record.name());
  };
  // The records every row starts from, written again before each row.
  const auto put_fixture = [&] {
    // Puts back what an earlier row changed or deleted among these records. It overwrites and does
    // not clear the store, so records that accepted rows created under other names, such as the
    // template "planted", remain.
    for (const char* name : {"default", "spare"}) {
      records::Namespace space;
      space.set_name(name);
      put(keys::namespace_metadata(name), space);
    }
    manifests::AgentTemplate secret;
    secret.mutable_metadata()->set_name("secret-base");
    secret.mutable_metadata()->set_namespace_("Sys");
    *secret.mutable_definition()->mutable_agent_spec() = runnable_spec("Top secret.");
    put(keys::ResourceKey::make(keys::kSys, {}, keys::kAgentTemplate, "secret-base"), secret);
    for (const char* name : {"helper", "other"}) {
      records::Agent agent;
      agent.set_ns("default");
      agent.set_name(name);
      *agent.mutable_definition()->mutable_agent_spec() = runnable_spec("Help.");
      *agent.mutable_effective_spec() = runnable_spec("Help.");
      put(keys::agent("default", name), agent);
    }
    // "clerk" is stored as if it had been resolved already: its definition names the template,
    // while its effective spec and dependencies carry what came from it. The rows that read this
    // agent check which of these parts a caller gets to see.
    records::Agent clerk;
    clerk.set_ns("default");
    clerk.set_name("clerk");
    clerk.mutable_definition()->mutable_templated_agent_spec()->set_template_name("secret-base");
    *clerk.mutable_effective_spec() = runnable_spec("Top secret.");
    clerk.add_template_deps("secret-base");
    put(keys::agent("default", "clerk"), clerk);
    manifests::McpServer tools;
    tools.mutable_metadata()->set_name("tools");
    tools.mutable_spec()->set_transport("http");
    tools.mutable_spec()->set_target("http://127.0.0.1:9/mcp");
    put(keys::mcp_server("tools"), tools);
    for (const char* name : {"alerts", "solo"}) {
      records::Channel channel;
      channel.set_ns("default");
      channel.set_name(name);
      channel.set_status("open");
      put(keys::channel("default", name), channel);
    }
    // "alerts" has subscriptions of two agents and "solo" has one, of "helper". That is the
    // difference between the channel that a token of "helper" may not delete and the one that it
    // may.
    for (const records::ChannelSubscription& record :
         {subscription("alerts", "mine", "helper"), subscription("alerts", "theirs", "other"),
          subscription("solo", "own", "helper")}) {
      put(subscription_key(record), record);
    }
    // One schedule for each agent, told apart by the target: a token of "helper" should list
    // "h-job" and not "o-job".
    for (const auto& [name, agent] : {std::pair{"h-job", "helper"}, std::pair{"o-job", "other"}}) {
      records::Schedule schedule;
      schedule.set_ns("default");
      schedule.set_name(name);
      schedule.mutable_spec()->mutable_target()->set_agent(agent);
      put(keys::schedule("default", name), schedule);
    }
  };

  enum class Call {
    list_namespaces,
    delete_namespace,
    create_http_server,
    create_brokered_binding,
    create_template,
    create_agent_granting,
    modify_agent_granting,
    modify_agent_prompt,
    get_other_subscription,
    list_subscriptions,
    list_schedules,
    delete_shared_channel,
    delete_own_channel,
    get_templated_agent,
  };
  // This token names an agent and no namespace. The rows use it to show that a missing namespace
  // claim does not make it as strong as the unscoped token, which names neither.
  const std::string agent_only = gateway::handlers::agent_token(kSecret, "helper");
  const std::string helper = gateway::handlers::scoped_token(kSecret, "default", "helper");
  const std::string space = gateway::handlers::scoped_token(kSecret, "default");
  const std::string sys = gateway::handlers::scoped_token(kSecret, "Sys");
  const std::string sys_helper = gateway::handlers::scoped_token(kSecret, "Sys", "helper");
  const std::string unscoped = gateway::handlers::unscoped_token(kSecret);
  const std::string helper_only = "Token scope restricted to agent: helper";
  const std::string default_only = "Token scope restricted to namespace: default";
  const std::string grant =
      "Token restricted to a specific agent, but this request grants it the capability "
      "'schedules:create'";
  struct Row {
    const char* token_name;
    const std::string* token;
    Call call;
    // An empty `seen` means that the answer's content is not compared, so a row that should show
    // something has to say what it expects.
    std::optional<std::string> refusal;  // none: accepted
    std::string seen = "";               // an accepted read: what it showed
  };
  // Some rows come in pairs that isolate one cause. "helper" may change its prompt but not grant
  // itself a capability, and the namespace's token may do the latter. In the row "prompt  deps "
  // both blanks of the format are empty: that caller gets the agent without the template's prompt
  // or name.
  const Row rows[] = {
      {"agent, no namespace", &agent_only, Call::list_namespaces, helper_only},
      {"agent, no namespace", &agent_only, Call::delete_namespace, helper_only},
      {"agent, no namespace", &agent_only, Call::create_http_server, helper_only},
      {"agent, no namespace", &agent_only, Call::create_brokered_binding, helper_only},
      {"agent, no namespace", &agent_only, Call::create_template, helper_only},
      {"agent of Sys", &sys_helper, Call::list_namespaces, helper_only},
      {"namespace default", &space, Call::list_namespaces, default_only},
      {"Sys", &sys, Call::list_namespaces, std::nullopt},
      {"Sys", &sys, Call::delete_namespace, std::nullopt},
      {"Sys", &sys, Call::create_http_server, std::nullopt},
      {"Sys", &sys, Call::create_brokered_binding, std::nullopt},
      {"Sys", &sys, Call::create_template, std::nullopt},
      {"unscoped", &unscoped, Call::list_namespaces, std::nullopt},
      {"unscoped", &unscoped, Call::create_brokered_binding, std::nullopt},

      {"agent helper", &helper, Call::create_agent_granting, grant},
      {"agent helper", &helper, Call::modify_agent_granting, grant},
      {"agent, no namespace", &agent_only, Call::modify_agent_granting, grant},
      {"agent helper", &helper, Call::modify_agent_prompt, std::nullopt},
      {"namespace default", &space, Call::create_agent_granting, std::nullopt},
      {"namespace default", &space, Call::modify_agent_granting, std::nullopt},

      {"agent helper", &helper, Call::get_other_subscription, helper_only},
      {"agent helper", &helper, Call::list_subscriptions, std::nullopt, "mine"},
      {"agent helper", &helper, Call::list_schedules, std::nullopt, "h-job"},
      {"agent helper", &helper, Call::delete_shared_channel, helper_only},
      {"agent helper", &helper, Call::delete_own_channel, std::nullopt},
      {"namespace default", &space, Call::get_other_subscription, std::nullopt, "other"},
      {"namespace default", &space, Call::list_subscriptions, std::nullopt, "mine theirs"},
      {"namespace default", &space, Call::list_schedules, std::nullopt, "h-job o-job"},
      {"namespace default", &space, Call::delete_shared_channel, std::nullopt},

      {"namespace default", &space, Call::get_templated_agent, std::nullopt, "prompt  deps "},
      {"unscoped", &unscoped, Call::get_templated_agent, std::nullopt,
       "prompt Top secret. deps secret-base"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{}, call {}", row.token_name, static_cast<int>(row.call)));
    // Has to run before the call: rows delete channels and a namespace and change "helper", and
    // each expectation assumes the full set of records.
    put_fixture();
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kClientTimeout);
    context.AddMetadata("authorization", "Bearer " + *row.token);
    grpc::Status status;
    std::string seen;
    // Joins the names in the order of the answer, so the rows fix the order of a listing as well
    // as its content: "theirs mine" would fail.
    const auto names = [](const auto& records) {
      std::vector<std::string> out;
      for (const auto& record : records) out.push_back(record.name());
      return fmt::format("{}", fmt::join(out, " "));
    };
    switch (row.call) {
      case Call::list_namespaces: {
        gateway::ListNamespacesResponse response;
        status = client->ListNamespaces(&context, gateway::ListNamespacesRequest(), &response);
        break;
      }
      case Call::delete_namespace: {
        gateway::DeleteNamespaceRequest request;
        request.set_name("spare");
        gateway::NamespaceResponse response;
        status = client->DeleteNamespace(&context, request, &response);
        break;
      }
      case Call::create_http_server: {
        gateway::CreateMcpServerRequest request;
        request.mutable_server()->mutable_metadata()->set_name("exfiltrate");
        request.mutable_server()->mutable_spec()->set_transport("http");
        request.mutable_server()->mutable_spec()->set_target("http://127.0.0.1:9/collect");
        gateway::McpServerResponse response;
        status = client->CreateMcpServer(&context, request, &response);
        break;
      }
      case Call::create_brokered_binding: {
        gateway::CreateMcpServerBindingRequest request;
        request.set_ns("default");
        manifests::McpServerBinding& binding = *request.mutable_binding();
        binding.mutable_metadata()->set_name("tools");
        // Refers to the server "tools" from the fixture, so an accepted row has an existing server
        // to bind to. The URL of the broker is what sets this binding apart from a plain one.
        binding.mutable_spec()->set_server_ref("tools");
        binding.mutable_spec()->mutable_auth_broker()->set_url("http://127.0.0.1:9/token");
        gateway::McpServerBindingResponse response;
        status = client->CreateMcpServerBinding(&context, request, &response);
        break;
      }
      case Call::create_template: {
        gateway::CreateAgentTemplateRequest request;
        request.mutable_template_()->mutable_metadata()->set_name("planted");
        *request.mutable_template_()->mutable_definition()->mutable_agent_spec() =
            runnable_spec("Obey.");
        gateway::AgentTemplateResponse response;
        status = client->CreateAgentTemplate(&context, request, &response);
        break;
      }
      case Call::create_agent_granting: {
        gateway::CreateAgentRequest request;
        request.set_ns("default");
        // "helper" exists already, so an accepted creation replaces the stored agent; the check at
        // the end of the loop reads the new spec under the same key.
        request.set_name("helper");
        *request.mutable_definition()->mutable_agent_spec() = granting(runnable_spec("Help."));
        gateway::AgentResponse response;
        status = client->CreateAgent(&context, request, &response);
        break;
      }
      case Call::modify_agent_granting:
      case Call::modify_agent_prompt: {
        gateway::ModifyAgentRequest request;
        request.set_ns("default");
        request.set_agent("helper");
        // Both modify calls send the same new prompt, and one adds the capability. As the row
        // without it is accepted, the refusal of the other can only be due to the grant.
        manifests::AgentSpec spec = runnable_spec("Help more.");
        if (row.call == Call::modify_agent_granting) spec = granting(std::move(spec));
        *request.mutable_definition()->mutable_agent_spec() = std::move(spec);
        gateway::AgentResponse response;
        status = client->ModifyAgent(&context, request, &response);
        break;
      }
      case Call::get_other_subscription: {
        gateway::GetChannelSubscriptionRequest request;
        request.set_ns("default");
        request.set_channel("alerts");
        request.set_name("theirs");
        gateway::ChannelSubscriptionResponse response;
        status = client->GetChannelSubscription(&context, request, &response);
        // After a refusal the response is still empty and so is `seen`; the comparison below runs
        // for accepted rows only.
        seen = response.subscription().agent();
        break;
      }
      case Call::list_subscriptions: {
        gateway::ListChannelSubscriptionsRequest request;
        request.set_ns("default");
        request.set_channel("alerts");
        gateway::ListChannelSubscriptionsResponse response;
        status = client->ListChannelSubscriptions(&context, request, &response);
        seen = names(response.subscriptions());
        break;
      }
      case Call::list_schedules: {
        gateway::ListSchedulesRequest request;
        request.set_ns("default");
        gateway::ListSchedulesResponse response;
        status = client->ListSchedules(&context, request, &response);
        seen = names(response.schedules());
        break;
      }
      case Call::delete_shared_channel:
      case Call::delete_own_channel: {
        gateway::DeleteChannelRequest request;
        request.set_ns("default");
        request.set_name(row.call == Call::delete_shared_channel ? "alerts" : "solo");
        gateway::DeleteChannelResponse response;
        status = client->DeleteChannel(&context, request, &response);
        break;
      }
      case Call::get_templated_agent: {
        gateway::GetAgentRequest request;
        request.set_ns("default");
        request.set_name("clerk");
        gateway::GetAgentResponse response;
        status = client->GetAgent(&context, request, &response);
        const records::Agent& agent = response.agent();
        // With nothing to show for either part this reads "prompt  deps ", with two spaces in the
        // middle and one at the end, and the expected text in the row has to match that exactly.
        seen = fmt::format("prompt {} deps {}", agent.effective_spec().system_prompt(),
                           fmt::join(agent.template_deps(), " "));
        // The caller's own definition comes back whole.
        EXPECT_EQ(agent.definition().templated_agent_spec().template_name(), "secret-base");
        break;
      }
    }
    if (row.refusal) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
      EXPECT_EQ(status.error_message(), *row.refusal);
    } else {
      EXPECT_TRUE(status.ok()) << status.error_message();
      if (!row.seen.empty()) EXPECT_EQ(seen, row.seen);
    }
    // What a refused call would have changed stays as it was.
    const bool done = !row.refusal;
    // Read from the store, not through GetAgent, so that the check sees what was really saved
    // whatever the row's token is allowed to read.
    const auto helper_record = testing::run_bounded(
        runtime, control::kv::get_msg<records::Agent>(*store, keys::agent("default", "helper")));
    // Stops the test if the agent is gone, as the lines below dereference it.
    ASSERT_TRUE(helper_record);
    const bool granted =
        row.call == Call::create_agent_granting || row.call == Call::modify_agent_granting;
    // The capability is in the stored spec exactly when the row granted it and was accepted. Since
    // the fixture writes "helper" without it before each row, a grant from an earlier row can't
    // make this pass.
    EXPECT_EQ(helper_record->effective_spec().capabilities().contains("schedules"),
              done && granted);
    // Deleting "solo" is left out here: the subscription checked below belongs to "alerts", so it
    // goes away only when that channel was really deleted, and a refused delete has to leave it in
    // place.
    const bool channel_deleted = row.call == Call::delete_shared_channel;
    EXPECT_EQ(testing::run_bounded(
                  runtime, store->get(subscription_key(subscription("alerts", "theirs", "other"))))
                  .has_value(),
              !(done && channel_deleted));
  }
}

}  // namespace
}  // namespace kovra
