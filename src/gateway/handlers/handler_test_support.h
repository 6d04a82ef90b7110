#pragma once

// The requests and answer checks that the handler tests share (test executables only).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "codec/codec.h"
#include "gateway/filters/auth.h"
#include "gateway/gateway.h"
#include "gateway/grpc/call.h"
#include "gateway/grpc/method_table.h"
#include "gateway/handlers/methods.h"
#include "gateway/handlers/resource_frame.h"
#include "kovra/events/events.pb.h"
#include "kovra/records/records.pb.h"
#include "security/jwt.h"
#include "testing/async.h"
#include "testing/fake_publisher.h"
#include "testing/fake_scheduler.h"
#include "testing/fake_store.h"
#include "testing/scripted_store.h"
#include "util/base64.h"
#include "util/runtime.h"
#include "util/time.h"

namespace kovra::gateway::handlers {

template <typename Message>
grpc::CallRequest<Message> request_of(Message message, grpc::Metadata metadata = {}) {
  grpc::CallRequest<Message> request;
  request.metadata = std::move(metadata);
  request.message = std::move(message);
  return request;
}

// Every row of the method table over `gateway`.
inline std::vector<grpc::Method> all_methods(std::shared_ptr<const Gateway> gateway) {
  std::vector<grpc::Method> methods;
  for (auto family : {namespace_methods, session_methods, channel_methods, agent_methods,
                      agent_template_methods, knowledge_methods, channel_message_methods,
                      mcp_server_methods, mcp_binding_methods, schedule_methods}) {
    for (grpc::Method& method : family(gateway)) methods.push_back(std::move(method));
  }
  return methods;
}

// The row of `methods` for the method `name`; a test failure (and a throw) when there is none.
inline const grpc::Method& row_of(const std::vector<grpc::Method>& methods, std::string_view name) {
  const std::string path = std::string(grpc::kServicePrefix) + std::string(name);
  for (const grpc::Method& method : methods) {
    if (method.path == path) return method;
  }
  ADD_FAILURE() << "no row for " << name;
  throw Error("no row for {}", name);
}

// The answer of the unary row `name` (its policy, then its operation) to `request`, as the
// dispatch would have it: the call comes without a Caller, so the policy checks its credentials.
template <typename Response, typename Request>
boost::asio::awaitable<Answer<Response>> call_row(std::string name,
                                                  std::shared_ptr<const Gateway> gateway,
                                                  grpc::CallRequest<Request> request) {
  const std::vector<grpc::Method> methods = all_methods(std::move(gateway));
  co_return co_await grpc::invoke_unary<Response>(row_of(methods, name), std::move(request));
}

// The same for a server-streaming row.
template <typename Item, typename Request>
boost::asio::awaitable<grpc::Result<grpc::CallResponse<grpc::ItemStreamPtr<Item>>>> call_stream_row(
    std::string name, std::shared_ptr<const Gateway> gateway, grpc::CallRequest<Request> request) {
  const std::vector<grpc::Method> methods = all_methods(std::move(gateway));
  co_return co_await grpc::invoke_streaming<Item>(row_of(methods, name), std::move(request));
}

// The answer (unary or streaming) is the status `code` with `message`, no details, no metadata.
template <typename Outcome>
void expect_status(const Outcome& answer, grpc::Code code, std::string_view message) {
  ASSERT_FALSE(answer.ok()) << "the call succeeded";
  EXPECT_EQ(answer.status().code, code) << answer.status().message;
  EXPECT_EQ(answer.status().message, message);
  EXPECT_TRUE(answer.status().details.empty());
  EXPECT_TRUE(answer.status().metadata.empty());
}

// The response message of a successful answer (a copy: the answer is often a temporary).
template <typename T>
T expect_ok(const Answer<T>& answer) {
  if (!answer.ok()) {
    ADD_FAILURE() << "status " << static_cast<int>(answer.status().code) << ": "
                  << answer.status().message;
    return T();
  }
  EXPECT_TRUE(answer.value().metadata.empty());
  return answer.value().message;
}

// A message of type M from its protobuf text form; a test failure when it does not parse.
template <typename M>
M parse_text(std::string_view text) {
  M message;
  if (!google::protobuf::TextFormat::ParseFromString(std::string(text), &message)) {
    ADD_FAILURE() << "unparsable test input: " << text;
  }
  return message;
}

// The state the operations of one family run on: an in-memory store behind a ScriptedStore
// (`inner_` reaches it past the scripted failures), a recording publisher, a recording scheduler
// and no authentication until use_auth.
class HandlerTest : public ::testing::Test {
 protected:
  void use_auth(std::optional<filters::AuthConfig> config) {
    gateway_ =
        std::make_shared<const Gateway>(std::move(config), store_, publisher_, nullptr, scheduler_);
  }

  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return kovra::testing::run_bounded(runtime_, std::move(body));
  }

  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
  std::shared_ptr<kovra::testing::FakeStore> inner_ = std::make_shared<kovra::testing::FakeStore>();
  std::shared_ptr<kovra::testing::ScriptedStore> store_ =
      std::make_shared<kovra::testing::ScriptedStore>(inner_);
  std::shared_ptr<kovra::testing::FakePublisher> publisher_ =
      std::make_shared<kovra::testing::FakePublisher>();
  std::shared_ptr<kovra::testing::FakeScheduler> scheduler_ =
      std::make_shared<kovra::testing::FakeScheduler>();
  std::shared_ptr<const Gateway> gateway_ =
      std::make_shared<const Gateway>(std::nullopt, store_, publisher_, nullptr, scheduler_);
};

// The stored metadata record of the namespace `name`, live or marked deleted, as its bytes.
inline std::string namespace_record_bytes(std::string_view name, bool deleted) {
  records::Namespace record;
  record.set_name(std::string(name));
  record.set_is_deleted(deleted);
  return codec::encode_to_vec(record);
}

// The LifecycleEvents published on "kovra.resource.lifecycle" so far, decoded, in order.
inline std::vector<events::LifecycleEvent> lifecycle_events(
    const kovra::testing::FakePublisher& publisher) {
  std::vector<events::LifecycleEvent> out;
  for (const std::string& payload : publisher.payloads("kovra.resource.lifecycle")) {
    out.push_back(codec::decode<events::LifecycleEvent>(payload));
  }
  return out;
}

// --- Credentials ---

// A token valid for an hour whose scope is the namespace `ns` and, when given, the agent `agent`.
inline std::string scoped_token(std::string_view secret, std::string_view ns,
                                std::optional<std::string_view> agent = std::nullopt) {
  const std::int64_t exp = util::now_micros() / 1'000'000 + 3600;
  const std::string agent_claim =
      agent ? fmt::format(R"(,"kovra:agent":"{}")", *agent) : std::string();
  return security::jwt::sign_hs256(
      fmt::format(R"({{"sub":"tester","aud":"kovra","exp":{},"kovra:ns":"{}"{}}})", exp, ns,
                  agent_claim),
      secret);
}

// A token valid for an hour without any scope claim.
inline std::string unscoped_token(std::string_view secret) {
  const std::int64_t exp = util::now_micros() / 1'000'000 + 3600;
  return security::jwt::sign_hs256(fmt::format(R"({{"sub":"tester","aud":"kovra","exp":{}}})", exp),
                                   secret);
}

// A token valid for an hour whose only scope is the agent `agent` (no namespace claim).
inline std::string agent_token(std::string_view secret, std::string_view agent) {
  const std::int64_t exp = util::now_micros() / 1'000'000 + 3600;
  return security::jwt::sign_hs256(
      fmt::format(R"({{"sub":"tester","aud":"kovra","exp":{},"kovra:agent":"{}"}})", exp, agent),
      secret);
}

// Static bearer tokens (mode 2) that accept `token` alone.
inline filters::AuthConfig static_token_auth(std::string token) {
  filters::AuthConfig config;
  config.mode = filters::AuthMode::kStaticToken;
  config.tokens = {std::move(token)};
  return config;
}

// The metadata of a call with a Basic header whose password is `password` (in the JWT mode, the
// secret: the whole node without a scope).
inline grpc::Metadata basic_password(std::string_view password) {
  grpc::Metadata metadata;
  metadata.add("authorization", "Basic " + util::base64::encode("admin:" + std::string(password)));
  return metadata;
}

// The JWT mode with `secret`.
inline filters::AuthConfig jwt_auth(std::string secret) {
  filters::AuthConfig config;
  config.mode = filters::AuthMode::kJwt;
  config.jwt_secret = std::move(secret);
  return config;
}

// The metadata of a call that carries `token` as its bearer token.
inline grpc::Metadata bearer(std::string_view token) {
  grpc::Metadata metadata;
  metadata.add("authorization", "Bearer " + std::string(token));
  return metadata;
}

}  // namespace kovra::gateway::handlers
