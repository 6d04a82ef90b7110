// The scope policy of the method table's rows, on its own: where the caller comes from, and the
// rows it refuses to build.

#include "gateway/handlers/policy.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "gateway/gateway.h"
#include "gateway/handlers/handler_test_support.h"
#include "kovra/gateway/sessions_and_channels.pb.h"
#include "testing/fake_store.h"

namespace kovra::gateway::handlers {
namespace {

using grpc::CallStatus;
using grpc::Code;

constexpr std::string_view kSecret = "policy-secret";

Policy<GetSessionRequest> session_policy() {
  return agent_access(&GetSessionRequest::ns, &GetSessionRequest::agent,
                      &GetSessionRequest::session_id);
}

grpc::CallRequest<GetSessionRequest> get_session(grpc::Metadata metadata = {}) {
  GetSessionRequest message;
  message.set_ns("team");
  message.set_agent("scout");
  message.set_session_id("s1");
  return request_of(std::move(message), std::move(metadata));
}

TEST(ScopePolicy, WithoutAnAuthConfigNothingIsCheckedOrAttached) {
  const Gateway gateway(std::nullopt, std::make_shared<kovra::testing::FakeStore>());
  auto request = get_session({{"authorization", "\x01 not even text"}});
  EXPECT_EQ(apply_policy(gateway, session_policy(), request), std::nullopt);
  EXPECT_EQ(caller_of(request), nullptr);
  EXPECT_EQ(check_scope(nullptr, "any", "agent", "session"), std::nullopt);
  EXPECT_EQ(confined_agent(nullptr), std::nullopt);
  EXPECT_TRUE(holds_sys(nullptr));
}

TEST(ScopePolicy, AnAttachedCallerIsUsedWithoutCheckingTheCredentialsAgain) {
  const Gateway gateway(jwt_auth(std::string(kSecret)),
                        std::make_shared<kovra::testing::FakeStore>());
  // The metadata carries no credentials at all: only the attached caller counts.
  filters::Claims claims;
  claims.ns = "team";
  claims.agent = "intruder";
  auto confined = get_session();
  confined.extensions.insert(std::make_shared<const filters::Caller>(filters::Caller{claims}));
  EXPECT_EQ(apply_policy(gateway, session_policy(), confined),
            CallStatus(Code::permission_denied, "Token scope restricted to agent: intruder"));

  auto whole_node = get_session();
  whole_node.extensions.insert(std::make_shared<const filters::Caller>());
  EXPECT_EQ(apply_policy(gateway, session_policy(), whole_node), std::nullopt);
}

TEST(ScopePolicy, ACallWithoutACallerHasItsCredentialsCheckedOnceAndItsCallerAttached) {
  const Gateway gateway(jwt_auth(std::string(kSecret)),
                        std::make_shared<kovra::testing::FakeStore>());
  auto missing = get_session();
  EXPECT_EQ(apply_policy(gateway, session_policy(), missing),
            CallStatus(Code::unauthenticated, "Missing authorization header"));
  EXPECT_EQ(caller_of(missing), nullptr);

  auto scout = get_session(bearer(scoped_token(kSecret, "team", "scout")));
  EXPECT_EQ(apply_policy(gateway, session_policy(), scout), std::nullopt);
  const CallerPtr caller = caller_of(scout);
  ASSERT_NE(caller, nullptr);
  ASSERT_TRUE(caller->claims);
  EXPECT_EQ(confined_agent(caller.get()), "scout");
  EXPECT_FALSE(holds_sys(caller.get()));
  // The operation's own checks on what it loaded use that caller.
  EXPECT_EQ(check_scope(caller.get(), "team", "rival"),
            CallStatus(Code::permission_denied, "Token scope restricted to agent: scout"));
}

TEST(ScopePolicy, ARowMissingAFieldItsRuleReadsIsIncomplete) {
  EXPECT_TRUE(Policy<GetSessionRequest>(Rule::none).complete());
  EXPECT_TRUE(Policy<GetSessionRequest>(Rule::sys_only).complete());
  EXPECT_FALSE(Policy<GetSessionRequest>(Rule::namespace_access).complete());
  EXPECT_FALSE(Policy<GetSessionRequest>(Rule::agent_access).complete());
  EXPECT_FALSE(Policy<GetSessionRequest>(Rule::channel_access).complete());
  EXPECT_FALSE(Policy<GetSessionRequest>(Rule::batch).complete());
  EXPECT_TRUE(session_policy().complete());
  EXPECT_TRUE(namespace_access(&GetSessionRequest::ns).complete());
  Policy<PostChannelMessageRequest> post =
      channel_access(&PostChannelMessageRequest::ns, &PostChannelMessageRequest::channel);
  EXPECT_TRUE(post.complete());
  post.author_kind = &PostChannelMessageRequest::author_kind;  // but no author
  EXPECT_FALSE(post.complete());
}

}  // namespace
}  // namespace kovra::gateway::handlers
