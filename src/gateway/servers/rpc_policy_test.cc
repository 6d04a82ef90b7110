// The scope policy of every method of the gRPC service, over the node's real port: each method
// is called by a caller without credentials, by tokens for other namespaces, by a token for a
// namespace that is not "Sys", by one confined to another agent and by one confined to an agent
// without a namespace, and answers the refusal its rule gives, before its operation touches the
// store.
//
// Every request names the namespace "team", the agent "scout", the session "s1" and the channel
// "general" wherever its type has such a field (and "scout" as its name, so that an agent's name
// is the agent); a batch names that one session, a channel post claims the agent "scout" as its
// author.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>

#include "control/keys/resource_key.h"
#include "gateway/gateway.h"
#include "gateway/grpc/method_table.h"
#include "gateway/http/listener.h"
#include "gateway/servers/rpc_server.h"
#include "schema/gateway_service.h"
#include "security/jwt.h"
#include "testing/async.h"
#include "testing/fake_publisher.h"
#include "testing/fake_store.h"
#include "testing/grpc_message_frames.h"
#include "testing/h2_client.h"
#include "testing/scripted_store.h"
#include "util/runtime.h"
#include "util/task.h"
#include "util/text.h"
#include "util/time.h"

namespace kovra::gateway {
namespace {

namespace asio = boost::asio;
using google::protobuf::FieldDescriptor;
using google::protobuf::MethodDescriptor;

constexpr std::string_view kSecret = "policy-secret";
constexpr std::string_view kNs = "team";
constexpr std::string_view kAgent = "scout";

// The methods whose rule is the namespace "Sys", whatever the request names.
const std::set<std::string> kSysMethods = {
    "CreateNamespace",        "GetNamespace",        "DeleteNamespace",
    "ListNamespaces",         "CreateAgentTemplate", "GetAgentTemplate",
    "ListAgentTemplates",     "DeleteAgentTemplate", "CreateMcpServer",
    "GetMcpServer",           "ListMcpServers",      "DeleteMcpServer",
    "CreateMcpServerBinding", "GetMcpServerBinding", "ListMcpServerBindings",
    "DeleteMcpServerBinding",
};

// The methods a token confined to another agent is refused, by the agent its request names (or,
// for a channel post, the author it claims). Every other method's rule is the namespace.
const std::set<std::string> kAgentMethods = {
    "CreateSession",         "GetSession",         "ListSessionMessages",
    "ListSessions",          "DeleteSession",      "SendMessage",
    "StopSessionGeneration", "StreamSessionParts", "StreamSessionPartsBatch",
    "CreateAgent",           "GetAgent",           "ModifyAgent",
    "GetKnowledge",          "SearchKnowledge",    "PostChannelMessage",
};

std::string token(std::string_view claims) {
  const std::int64_t exp = util::now_micros() / 1'000'000 + 3600;
  return security::jwt::sign_hs256(
      fmt::format(R"({{"sub":"tester","aud":"kovra","exp":{}{}}})", exp, claims), kSecret);
}

// The request of `method` naming the scope above.
std::string request_body(const MethodDescriptor& method) {
  const google::protobuf::Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(method.input_type());
  std::unique_ptr<google::protobuf::Message> message(prototype->New());
  const google::protobuf::Reflection& reflection = *message->GetReflection();
  const google::protobuf::Descriptor& type = *method.input_type();
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor* field = type.field(i);
    if (field->type() != FieldDescriptor::TYPE_STRING) continue;
    const std::string& name = field->name();
    std::optional<std::string> value;
    if (name == "ns") value = std::string(kNs);
    if (name == "agent" || name == "name") value = std::string(kAgent);
    if (name == "session_id") value = "s1";
    if (name == "channel") value = "general";
    if (name == "author_kind") value = "agent";
    if (name == "author") value = std::string(kAgent);
    if (name == "session_names") {
      reflection.AddString(message.get(), field,
                           control::keys::session(kNs, kAgent, "s1").canonical());
      continue;
    }
    if (value && !field->is_repeated()) reflection.SetString(message.get(), field, *value);
  }
  return testing::grpc_frame(message->SerializeAsString());
}

class PolicyOverThePort : public ::testing::Test {
 protected:
  void SetUp() override {
    filters::AuthConfig auth;
    auth.mode = filters::AuthMode::kJwt;
    auth.jwt_secret = std::string(kSecret);
    auto gateway = std::make_shared<const Gateway>(auth, store_, publisher_);
    listener_.emplace(
        http::Listener::bind(runtime_.executor(), {asio::ip::make_address("127.0.0.1"), 0}));
    port_ = listener_->local_endpoint().port();
    serve_ = runtime_.spawn(listener_->serve(rpc_call_handler(gateway_method_table(gateway),
                                                              interceptor_config(*gateway)),
                                             shutdown_),
                            "gRPC port");
  }

  void TearDown() override {
    shutdown_.cancel();
    testing::run_bounded(runtime_, serve_.join());
  }

  struct Answer {
    bool refused = false;  // a trailers-only answer
    std::string status;    // grpc-status
    std::string message;   // grpc-message, decoded
  };

  // Calls `method` with `authorization` (empty: no header). A streaming call that its policy
  // lets through is answered from its head on, and cancelled.
  Answer call(testing::H2Client& client, const MethodDescriptor& method,
              const std::string& authorization) {
    testing::H2Client::Fields fields = {{"content-type", "application/grpc"}, {"te", "trailers"}};
    if (!authorization.empty()) fields.emplace_back("authorization", authorization);
    const std::int32_t id = client.start_request(
        testing::H2Client::post("/kovra.gateway.GatewayService/" + method.name(), fields), false);
    client.send_data(id, request_body(method), true);
    const bool streaming = method.server_streaming();
    EXPECT_TRUE(client.wait_until([&] {
      const testing::H2Client::Stream& stream = client.stream(id);
      return stream.closed || (streaming && !stream.headers.empty());
    }));
    const testing::H2Client::Stream& stream = client.stream(id);
    Answer answer;
    answer.refused = stream.headers_ended_stream;
    answer.status = answer.refused ? stream.header("grpc-status") : stream.trailer("grpc-status");
    answer.message = util::percent_decode(answer.refused ? stream.header("grpc-message")
                                                         : stream.trailer("grpc-message"));
    if (!stream.closed) client.reset(id);
    return answer;
  }

  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
  std::shared_ptr<testing::FakeStore> inner_ = std::make_shared<testing::FakeStore>();
  std::shared_ptr<testing::ScriptedStore> store_ = std::make_shared<testing::ScriptedStore>(inner_);
  std::shared_ptr<testing::FakePublisher> publisher_ = std::make_shared<testing::FakePublisher>();
  util::CancellationToken shutdown_;
  std::optional<http::Listener> listener_;
  std::uint16_t port_ = 0;
  util::Task serve_;
};

TEST_F(PolicyOverThePort, EveryMethodAnswersTheRefusalsOfItsRule) {
  const google::protobuf::ServiceDescriptor& service = schema::gateway_service();
  const std::string unauthenticated = std::to_string(16);
  const std::string denied = std::to_string(7);
  struct Caller {
    const char* what;
    std::string authorization;
  };
  const Caller callers[] = {
      {"no credentials", ""},
      {"a token for another namespace", "Bearer " + token(R"(,"kovra:ns":"other")")},
      {"a token for the request's namespace", "Bearer " + token(R"(,"kovra:ns":"team")")},
      {"a token for Sys", "Bearer " + token(R"(,"kovra:ns":"Sys")")},
      {"a token confined to another agent",
       "Bearer " + token(R"(,"kovra:ns":"team","kovra:agent":"intruder")")},
      {"a token confined to the request's agent",
       "Bearer " + token(R"(,"kovra:ns":"team","kovra:agent":"scout")")},
      // No namespace claim, yet no administrator: the rule of "Sys" takes no agent's token.
      {"a token confined to the request's agent, without a namespace",
       "Bearer " + token(R"(,"kovra:agent":"scout")")},
  };

  // The rules name methods of the service only.
  for (const std::set<std::string>* names : {&kSysMethods, &kAgentMethods}) {
    for (const std::string& name : *names) {
      EXPECT_NE(service.FindMethodByName(name), nullptr) << name;
    }
  }

  testing::H2Client client(port_);
  for (int i = 0; i < service.method_count(); ++i) {
    const MethodDescriptor& method = *service.method(i);
    SCOPED_TRACE(method.name());
    const bool sys = kSysMethods.contains(method.name());
    const bool agent = kAgentMethods.contains(method.name());
    for (const Caller& caller : callers) {
      SCOPED_TRACE(caller.what);
      // The refusal the rule gives this caller, if any.
      std::optional<std::pair<std::string, std::string>> expected;
      const std::string_view who = caller.what;
      if (who == "no credentials") {
        expected.emplace(unauthenticated, "Missing authorization header");
      } else if (who == "a token for another namespace") {
        expected.emplace(denied, "Token scope restricted to namespace: other");
      } else if (who == "a token for Sys") {
        if (!sys) expected.emplace(denied, "Token scope restricted to namespace: Sys");
      } else if (who == "a token confined to the request's agent, without a namespace") {
        if (sys) expected.emplace(denied, "Token scope restricted to agent: scout");
      } else if (sys) {
        expected.emplace(denied, "Token scope restricted to namespace: team");
      } else if (who == "a token confined to another agent" && agent) {
        expected.emplace(denied, "Token scope restricted to agent: intruder");
      }

      store_->clear_calls();
      const Answer answer = call(client, method, caller.authorization);
      if (expected) {
        EXPECT_TRUE(answer.refused);
        EXPECT_EQ(answer.status, expected->first);
        EXPECT_EQ(answer.message, expected->second);
        EXPECT_TRUE(store_->calls().empty());
      } else {
        // Let through: whatever the operation answers, it is not a refusal of the caller.
        EXPECT_NE(answer.status, unauthenticated) << answer.message;
        EXPECT_NE(answer.status, denied) << answer.message;
      }
    }
  }
}

}  // namespace
}  // namespace kovra::gateway
