/*
 * Runs a real node process for each test and drives it over gRPC as a client would. SetUp writes
 * the config, starts the node, learns its port from its output and opens the stub that the other
 * methods use, so none of them works before it. A test then calls create_session and passes the id
 * to turn or session_status. TearDown interrupts the node and checks its exit code.
 */
#include "support/fake_model_node.h"

#include <csignal>
#include <fstream>
#include <utility>

#include "support/fake_model_agent.h"

namespace kovra::testing {

FakeModelNodeTest::FakeModelNodeTest(HttpTestServer::Handler model, std::string ns,
                                     std::string agent, NodeEnv env)
    : ns_(std::move(ns)),
      agent_(std::move(agent)),
      model_(std::move(model)),
      env_(std::move(env)) {}

void FakeModelNodeTest::SetUp() {
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the node starts and reads it.
  std::ofstream(config_path_) << fake_model_node_config(model_.url("/v1"));
  // Both ports on port 0: the node binds ports the kernel picks, and says which the gRPC one is.
  NodeEnv env = {{"KOVRA_CONFIG_PATH", config_path_.string()},
                 {"GRPC_ADDR", "127.0.0.1:0"},
                 {"GATEWAY_UI_ADDR", "127.0.0.1:0"},
                 {"OPENAI_BASE_URL", std::nullopt},
                 {"NOVITA_BASE_URL", std::nullopt}};
  // Applied last, so a test's own entry replaces a default above, and nullopt unsets the variable.
  for (const auto& [name, value] : env_) env[name] = value;
  node_.emplace(node_binary_options(KOVRA_NODE_BINARY, env, dir_.path()));
  const std::optional<std::uint16_t> port = listening_grpc_port(*node_, kStartLimit);
  // A failed ASSERT leaves SetUp and skips the test body, but gtest still runs TearDown, which
  // stops the node already started.
  ASSERT_TRUE(port) << node_->stdout_text() << node_->stderr_text();
  port_ = *port;
  ASSERT_TRUE(connects_within(port_, kStartLimit)) << node_->stdout_text();
  stub_ = gateway::GatewayService::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                                               grpc::InsecureChannelCredentials()));
}

void FakeModelNodeTest::TearDown() {
  // node_ is empty when SetUp did not get as far as starting the process.
  if (!node_) return;
  node_->send_signal(SIGINT);
  EXPECT_EQ(node_->wait(kStartLimit), 0) << node_->stdout_text() << node_->stderr_text();
}

// A ClientContext serves one call only and can't be copied, hence a new one on the heap each time.
// The deadline is a point in time fixed here, so make the context just before its call.
std::unique_ptr<grpc::ClientContext> FakeModelNodeTest::context(std::chrono::seconds limit) {
  auto made = std::make_unique<grpc::ClientContext>();
  made->set_deadline(std::chrono::system_clock::now() + limit);
  return made;
}

std::string FakeModelNodeTest::create_session(const std::string& system_prompt,
                                              const std::vector<std::string>& mcp_servers) {
  gateway::CreateAgentRequest request = fake_model_agent_request(ns_, agent_, system_prompt);
  for (const std::string& server : mcp_servers) {
    request.mutable_definition()->mutable_agent_spec()->add_mcp_server_refs(server);
  }
  gateway::AgentResponse agent;
  grpc::Status status = stub_->CreateAgent(context(kCallLimit).get(), request, &agent);
  EXPECT_TRUE(status.ok()) << status.error_message();
  // EXPECT does not return, and ASSERT can't be used in a function that returns a value, so the
  // early exit is written out.
  if (!status.ok()) return "";
  gateway::CreateSessionRequest create;
  create.set_ns(ns_);
  create.set_agent(agent_);
  gateway::SessionResponse session;
  status = stub_->CreateSession(context(kCallLimit).get(), create, &session);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return status.ok() ? session.session_id() : "";
}

std::optional<events::SessionMessagePartEvent> FakeModelNodeTest::turn(
    const std::string& session_id, const std::string& text) {
  gateway::StreamSessionPartsRequest watch;
  watch.set_ns(ns_);
  watch.set_agent(agent_);
  watch.set_session_id(session_id);
  // Kept in a variable because the stream uses it until Finish; the unary calls can pass a
  // temporary, which lives until their statement ends.
  auto watch_context = context(kTurnLimit);
  auto parts = stub_->StreamSessionParts(watch_context.get(), watch);
  // Blocks until the server answers the watch, so the message is not sent while the watch request
  // is still on its way.
  parts->WaitForInitialMetadata();

  gateway::SendMessageRequest send;
  send.set_ns(ns_);
  send.set_agent(agent_);
  send.set_session_id(session_id);
  send.set_message(text);
  gateway::SendMessageResponse sent;
  const grpc::Status status = stub_->SendMessage(context(kCallLimit).get(), send, &sent);
  EXPECT_TRUE(status.ok()) << status.error_message() << node_->stdout_text();

  std::optional<events::SessionMessagePartEvent> last;
  events::SessionMessagePartEvent event;
  // After a failed send no reply is to be expected, so the loop is skipped rather than left to
  // wait out kTurnLimit. Read gives false when the stream ends or its deadline passes, and the
  // result is then nullopt.
  while (status.ok() && parts->Read(&event)) {
    // Events of other kinds are passed over: for kinds 1, 1, 2 the third event is returned.
    if (event.kind() == 2 || event.kind() == 3) {
      last = event;
      break;
    }
  }
  // The stream may still be open after the last event; without the cancel, Finish could block
  // until the deadline. Its status is dropped, as a cancelled call is expected here.
  watch_context->TryCancel();
  parts->Finish();
  return last;
}

std::string FakeModelNodeTest::session_status(const std::string& session_id) {
  gateway::GetSessionRequest request;
  request.set_ns(ns_);
  request.set_agent(agent_);
  request.set_session_id(session_id);
  request.set_message_limit(-1);
  gateway::SessionResponse response;
  const grpc::Status status = stub_->GetSession(context(kCallLimit).get(), request, &response);
  return status.ok() ? response.status() : "";
}

}  // namespace kovra::testing
