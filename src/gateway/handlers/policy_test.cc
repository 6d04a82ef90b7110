// The scope policy of the method table's rows, on its own: where the caller comes from, the rows
// it refuses to build, and the rules the operations apply to what they loaded.

#include "gateway/handlers/policy.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway/gateway.h"
#include "gateway/handlers/handler_test_support.h"
#include "kovra/gateway/sessions_and_channels.pb.h"
#include "kovra/manifests/manifests.pb.h"
#include "testing/fake_store.h"

namespace kovra::gateway::handlers {
namespace {

using grpc::CallStatus;
using grpc::Code;

constexpr std::string_view kSecret = "policy-secret";

// The row under test reads its three fields through member pointers, so the same policy can be
// applied to every request that get_session builds.
Policy<GetSessionRequest> session_policy() {
  return agent_access(&GetSessionRequest::ns, &GetSessionRequest::agent,
                      &GetSessionRequest::session_id);
}

// The message always names team, scout and s1; what varies between tests is the metadata and the
// attached caller, so a different outcome comes from the caller's side. By default there is no
// metadata, hence no credentials.
grpc::CallRequest<GetSessionRequest> get_session(grpc::Metadata metadata = {}) {
  GetSessionRequest message;
  message.set_ns("team");
  message.set_agent("scout");
  message.set_session_id("s1");
  return request_of(std::move(message), std::move(metadata));
}

TEST(ScopePolicy, WithoutAnAuthConfigNothingIsCheckedOrAttached) {
  // The empty auth config is what turns checking off: the unreadable header below would have to be
  // refused if it were looked at.
  const Gateway gateway(std::nullopt, std::make_shared<kovra::testing::FakeStore>());
  auto request = get_session({{"authorization", "\x01 not even text"}});
  EXPECT_EQ(apply_policy(gateway, session_policy(), request), std::nullopt);
  EXPECT_EQ(caller_of(request), nullptr);
  // A null caller stands for an unrestricted one. Scope checks pass for whatever namespace, agent
  // and session are named, no agent confines it, and it counts as holding Sys.
  EXPECT_EQ(check_scope(nullptr, "any", "agent", "session"), std::nullopt);
  EXPECT_EQ(confined_agent(nullptr), std::nullopt);
  EXPECT_TRUE(holds_sys(nullptr));
}

TEST(ScopePolicy, AnAttachedCallerIsUsedWithoutCheckingTheCredentialsAgain) {
  // This gateway does have an auth config, so a call with neither credentials nor an attached
  // caller would end as UNAUTHENTICATED. Getting a scope answer instead shows that the attached
  // caller was used.
  const Gateway gateway(jwt_auth(std::string(kSecret)),
                        std::make_shared<kovra::testing::FakeStore>());
  // The metadata carries no credentials at all: only the attached caller counts.
  filters::Claims claims;
  // The namespace claim matches the request's "team", so the refusal can only come from the agent
  // claim: "intruder" against the requested "scout".
  claims.ns = "team";
  claims.agent = "intruder";
  auto confined = get_session();
  confined.extensions.insert(std::make_shared<const filters::Caller>(filters::Caller{claims}));
  EXPECT_EQ(apply_policy(gateway, session_policy(), confined),
            CallStatus(Code::permission_denied, "Token scope restricted to agent: intruder"));

  // A default-constructed Caller carries no claims and is therefore not restricted, unlike a
  // missing caller, which makes the policy check the credentials.
  auto whole_node = get_session();
  whole_node.extensions.insert(std::make_shared<const filters::Caller>());
  EXPECT_EQ(apply_policy(gateway, session_policy(), whole_node), std::nullopt);
}

TEST(ScopePolicy, ACallWithoutACallerHasItsCredentialsCheckedOnceAndItsCallerAttached) {
  const Gateway gateway(jwt_auth(std::string(kSecret)),
                        std::make_shared<kovra::testing::FakeStore>());
  // The refusal leaves the request without a caller, so nothing later can mistake it for a checked
  // one.
  auto missing = get_session();
  EXPECT_EQ(apply_policy(gateway, session_policy(), missing),
            CallStatus(Code::unauthenticated, "Missing authorization header"));
  EXPECT_EQ(caller_of(missing), nullptr);

  // The token is signed with the gateway's own secret and its scope matches the request, so the
  // call passes and the policy leaves the caller in the request's extensions.
  auto scout = get_session(bearer(scoped_token(kSecret, "team", "scout")));
  EXPECT_EQ(apply_policy(gateway, session_policy(), scout), std::nullopt);
  const CallerPtr caller = caller_of(scout);
  // These two are assertions that stop the test, since the lines after them rely on a caller that
  // is present and has claims.
  ASSERT_NE(caller, nullptr);
  ASSERT_TRUE(caller->claims);
  EXPECT_EQ(confined_agent(caller.get()), "scout");
  EXPECT_FALSE(holds_sys(caller.get()));
  // The operation's own checks on what it loaded use that caller.
  EXPECT_EQ(check_scope(caller.get(), "team", "rival"),
            CallStatus(Code::permission_denied, "Token scope restricted to agent: scout"));
}

TEST(ScopePolicy, ARowMissingAFieldItsRuleReadsIsIncomplete) {
  // none and sys_only read no request field, so the bare rule is complete. The other four rules
  // need fields that a policy built from the rule alone does not have.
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
  // The author fields go together: setting the kind without the author turns a complete channel
  // row into an incomplete one.
  post.author_kind = &PostChannelMessageRequest::author_kind;  // but no author
  EXPECT_FALSE(post.complete());
}

// The rule of the operations on "Sys", by the claims of the token: a token confined to an agent
// is refused whatever its namespace claim, every other token as its namespace claim says.
TEST(ScopePolicy, SysOnlyRowsTakeNoTokenConfinedToAnAgent) {
  const Gateway gateway(jwt_auth(std::string(kSecret)),
                        std::make_shared<kovra::testing::FakeStore>());
  // An absent claim and an empty one are different inputs here, which is why ns and agent are
  // optional. An empty refusal means that the caller is let through.
  struct Row {
    const char* name;
    std::optional<std::string> ns;
    std::optional<std::string> agent;
    std::optional<CallStatus> refusal;
  };
  const CallStatus helper_only(Code::permission_denied, "Token scope restricted to agent: helper");
  // The agent claim decides first: "Sys" with "helper" is refused with the agent's text although
  // its namespace alone would pass. An empty agent claim counts as none, so that row falls back to
  // the namespace claim, which is absent and passes.
  const Row rows[] = {
      {"no claims", std::nullopt, std::nullopt, std::nullopt},
      {"Sys", "Sys", std::nullopt, std::nullopt},
      {"an empty agent claim confines nothing", std::nullopt, "", std::nullopt},
      {"an agent without a namespace", std::nullopt, "helper", helper_only},
      {"an agent of Sys", "Sys", "helper", helper_only},
      {"another namespace", "sales", std::nullopt,
       CallStatus(Code::permission_denied, "Token scope restricted to namespace: sales")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    filters::Claims claims;
    claims.ns = row.ns;
    claims.agent = row.agent;
    const filters::Caller caller{claims};
    // Each row runs twice, through the bare check and through a sys_only policy, and both must
    // give the same answer. The request names "team", yet the "Sys" row passes: the rule looks at
    // the caller's claims and not at the request's namespace.
    EXPECT_EQ(check_sys_scope(&caller), row.refusal);
    auto request = get_session();
    request.extensions.insert(std::make_shared<const filters::Caller>(caller));
    EXPECT_EQ(apply_policy(gateway, Policy<GetSessionRequest>(Rule::sys_only), request),
              row.refusal);
  }
  EXPECT_EQ(check_sys_scope(nullptr), std::nullopt);
  // No claims at all, as opposed to the first row's claims with both fields absent; both pass.
  const filters::Caller whole_node;
  EXPECT_EQ(check_sys_scope(&whole_node), std::nullopt);
}

TEST(ScopePolicy, AListingShowsAConfinedCallerItsOwnAgentsRecordsOnly) {
  filters::Claims claims;
  claims.ns = "team";
  claims.agent = "scout";
  const filters::Caller scout{claims};
  EXPECT_TRUE(reaches_agent(&scout, "team", "scout"));
  EXPECT_FALSE(reaches_agent(&scout, "team", "rival"));
  // A record that names no agent is hidden from a confined caller too, because the empty name is
  // not "scout".
  EXPECT_FALSE(reaches_agent(&scout, "team", ""));
  // The caller above holds its own copy of the claims, so dropping the agent here affects only the
  // caller built next, which then reaches all agents of "team".
  claims.agent.reset();
  const filters::Caller team{claims};
  EXPECT_TRUE(reaches_agent(&team, "team", "rival"));
  EXPECT_TRUE(reaches_agent(nullptr, "team", "rival"));
}

// A caller confined to an agent keeps or drops what its agent holds but adds nothing; an action
// counts as held only as a string, compared exactly. Other callers grant anything.
TEST(ScopePolicy, AConfinedCallerGrantsItsAgentNoCapabilityItDidNotHold) {
  const auto spec =
      [](std::initializer_list<std::pair<const char*, std::vector<const char*>>> capabilities) {
        // Indexing the map creates the entry even when the action list is empty, which is how the
        // row for a name without actions gets its capability.
        manifests::AgentSpec out;
        for (const auto& [name, actions] : capabilities) {
          google::protobuf::ListValue& list = (*out.mutable_capabilities())[name];
          for (const char* action : actions) list.add_values()->set_string_value(action);
        }
        return out;
      };
  // The grant is named as capability and action joined by a colon, for example
  // "schedules:inspect".
  const auto refusal = [](std::string_view grant) {
    return CallStatus(Code::permission_denied,
                      fmt::format("Token restricted to a specific agent, but this request grants "
                                  "it the capability '{}'",
                                  grant));
  };
  manifests::AgentSpec numeric = spec({{"schedules", {}}});
  (*numeric.mutable_capabilities())["schedules"].add_values()->set_number_value(1);
  // An empty held means that the agent does not exist yet, so every action in wanted is a new
  // grant.
  struct Row {
    const char* name;
    std::optional<manifests::AgentSpec> held;
    manifests::AgentSpec wanted;
    std::optional<CallStatus> refusal;
  };
  // In "one more action" the held list has inspect and the wanted one inspect and delete: inspect
  // is matched, so the refusal names "schedules:delete". Actions are matched within their own
  // capability, so inspect held under schedules does not cover sessions. A number is neither a
  // grant when wanted nor a match for the string "1" when held.
  const Row rows[] = {
      {"nothing to a new agent", std::nullopt, spec({}), std::nullopt},
      {"a name without actions", std::nullopt, spec({{"custom", {}}}), std::nullopt},
      {"an action to a new agent", std::nullopt, spec({{"schedules", {"inspect"}}}),
       refusal("schedules:inspect")},
      {"the actions held, in another order", spec({{"schedules", {"inspect", "create"}}}),
       spec({{"schedules", {"create", "inspect"}}}), std::nullopt},
      {"fewer than held", spec({{"schedules", {"inspect", "create"}}, {"sessions", {"inspect"}}}),
       spec({{"schedules", {"inspect"}}}), std::nullopt},
      {"one more action", spec({{"schedules", {"inspect"}}}),
       spec({{"schedules", {"inspect", "delete"}}}), refusal("schedules:delete")},
      {"the action under another capability", spec({{"schedules", {"inspect"}}}),
       spec({{"sessions", {"inspect"}}}), refusal("sessions:inspect")},
      {"a spelling that is not the one held", spec({{"schedules", {"create"}}}),
       spec({{"schedules", {"create:new"}}}), refusal("schedules:create:new")},
      {"an action held only as a number", numeric, spec({{"schedules", {"1"}}}),
       refusal("schedules:1")},
      {"a number where an action would be", std::nullopt, numeric, std::nullopt},
  };
  filters::Claims confined;
  confined.ns = "team";
  confined.agent = "scout";
  filters::Claims space;
  space.ns = "team";
  const filters::Caller scout{confined};
  const filters::Caller team{space};
  // The same change is tried by three callers. Only the one with an agent claim can be refused;
  // the namespace-wide caller and the null caller pass on every row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const manifests::AgentSpec* held = row.held ? &*row.held : nullptr;
    EXPECT_EQ(check_capability_grant(&scout, held, row.wanted), row.refusal);
    EXPECT_EQ(check_capability_grant(&team, held, row.wanted), std::nullopt);
    EXPECT_EQ(check_capability_grant(nullptr, held, row.wanted), std::nullopt);
  }
}

}  // namespace
}  // namespace kovra::gateway::handlers
