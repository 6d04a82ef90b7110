/*
 * Tests of the functions that turn environment variables and the node's configuration into
 * start-up settings. Most cases share a fixture that first clears a list of variables, then sets
 * some, calls the function and compares the fields of the result; the functions read the
 * environment anew at each call, so one test can go from defaults to set values and on to rejected
 * ones. Scheduler authentication is a coroutine, so the fixture also owns a runtime to run it on.
 * The environment and the open-file limit belong to the whole process, which is why cases clear or
 * restore what they change.
 */
#include "bin/node/startup.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sessions/lock_holders.h"
#include "sessions/session_lock.h"
#include "testing/async.h"
#include "testing/scoped_env.h"
#include "util/error.h"
#include "util/json.h"
#include "util/runtime.h"

namespace kovra::node {
namespace {

namespace asio = boost::asio;
using config::Secret;
using config::proto::CloudTasksSchedulerConfig;
using config::proto::GoogleOidcAuthConfig;
using config::proto::KovraConfig;
using config::proto::SchedulerCallbackAuthConfig;
using config::proto::SchedulerConfig;
using worker::SchedulerRequestAuthenticator;
namespace scheduler_auth = worker::scheduler_auth;

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Holds the environment overrides and the runtime that the cases share. Values set through it stay
// for the rest of the test body, so a later call adds to earlier ones unless the test unsets them.
class StartupSettingsTest : public ::testing::Test {
 protected:
  // Clears the listed variables before the test body runs, so that a value inherited from the
  // shell cannot pass for a default. A variable that gets a test of its defaults here belongs in
  // this list.
  StartupSettingsTest() {
    for (const char* name : {kJwtSecretVariable,
                             kTokenVariable,
                             kPasswordVariable,
                             kGrpcAddressVariable,
                             kChatAddressVariable,
                             kCorsAllowedOriginsVariable,
                             "KOVRA_SCHEDULER_AUTH_TOKEN",
                             "KOVRA_SCHEDULER_AUDIENCE",
                             "KOVRA_SCHEDULER_SERVICE_ACCOUNT_EMAIL",
                             kMaxHeaderListSizeVariable,
                             kMaxConcurrentStreamsVariable,
                             kMaxConnectionBufferVariable,
                             kMaxConnectionsVariable,
                             kHeadTimeoutVariable,
                             kIdleTimeoutVariable,
                             kBodyTimeoutVariable,
                             kMaxStatusMessageSizeVariable,
                             kReservedDescriptorsVariable,
                             kChatMaxHeaderListSizeVariable,
                             kChatMaxConnectionsVariable,
                             kChatHeadTimeoutVariable,
                             kChatIdleTimeoutVariable,
                             kChatBodyTimeoutVariable,
                             kChatMaxBodyBytesVariable,
                             kChatReplyIdleTimeoutVariable,
                             kNamespaceMaxSegmentsVariable,
                             kNamespaceMaxBytesVariable,
                             sessions::kProcessingTimeoutVariable,
                             kStreamSessionBatchMaxVariable,
                             sessions::kNodeLivenessIntervalVariable,
                             kKnowledgeMaxArtifactBytesVariable,
                             kKnowledgeMaxArtifactsVariable,
                             kKnowledgeSearchBudgetVariable,
                             kStoreWriteRetryAttemptsVariable,
                             kStoreWriteRetrySecondsVariable,
                             util::kJsonMaxDepthVariable}) {
      env_.unset(name);
    }
  }

  // Applies the pairs in order and leaves variables that are not named as they were. A nullopt
  // value stands for an unset variable, which lets a table of cases hold the unset row beside the
  // others.
  void set(const Env& env) {
    for (const auto& [name, value] : env) env_.set(name, value);
  }

  // Runs scheduler_request_authenticator to its end and returns its result. The coroutine takes
  // the configuration and the resolver by reference, so waiting here is what keeps both alive
  // while it runs. An Error thrown inside comes out of this call, which the refusal test relies
  // on.
  SchedulerRequestAuthenticator authenticator(const KovraConfig& config) {
    const control::scheduler::SecretResolver resolve =
        [](const Secret& secret) -> asio::awaitable<std::string> {
      // A literal secret resolves to its own text; get_if gives null for a secret that refers to a
      // variable.
      const auto* literal = std::get_if<std::string>(&secret.value);
      // Stands in for a resolver that fails. The text is fixed, whatever variable the secret
      // names, and the refusal test expects exactly this message.
      if (literal == nullptr) throw Error("Env var TOKEN not set");
      co_return *literal;
    };
    return kovra::testing::run_bounded(runtime_, scheduler_request_authenticator(config, resolve));
  }

  kovra::testing::ScopedEnv env_;
  // One event loop is enough, because authenticator() waits for one coroutine before the next is
  // started.
  util::Runtime runtime_{{.threads = 1}};
};

// Order of precedence: JWT secret, then token, then password. With "k" as JWT secret and "t" as
// token the mode is kJwt and the token list stays empty, so a lower credential is dropped and not
// kept as a second way in.
TEST_F(StartupSettingsTest, TheFirstCredentialVariableSetDecidesTheMode) {
  using enum gateway::filters::AuthMode;
  // The fields of the modes not chosen are expected empty, so a row also fails when a variable
  // that lost leaves its value behind. The token "a,b" must stay one entry: the comma does not
  // split it.
  struct Case {
    Env env;
    gateway::filters::AuthMode mode;
    std::vector<std::string> tokens;
    std::optional<std::string> password;
    std::optional<std::string> jwt_secret;
  };
  const Case cases[] = {
      {{}, kNone, {}, std::nullopt, std::nullopt},
      {{{kJwtSecretVariable, "k"}, {kTokenVariable, "t"}}, kJwt, {}, std::nullopt, "k"},
      {{{kTokenVariable, "a,b"}, {kPasswordVariable, "p"}},
       kStaticToken,
       {"a,b"},
       std::nullopt,
       std::nullopt},
      {{{kTokenVariable, "  spaced "}}, kStaticToken, {"  spaced "}, std::nullopt, std::nullopt},
      {{{kPasswordVariable, "p w"}}, kPassword, {}, "p w", std::nullopt},
  };
  for (const Case& c : cases) {
    set(c.env);
    const gateway::filters::AuthConfig auth = select_auth_config();
    EXPECT_EQ(auth.mode, c.mode);
    EXPECT_EQ(auth.tokens, c.tokens);
    EXPECT_EQ(auth.password, c.password);
    EXPECT_EQ(auth.jwt_secret, c.jwt_secret);
    // Without this the JWT secret of the second row would still be set in the third and would
    // decide its mode too.
    for (const auto& [name, value] : c.env) env_.unset(name);
  }
}

TEST_F(StartupSettingsTest, AnEmptyOrBlankCredentialIsRefusedByName) {
  // Each credential is paired with the next one in precedence; the password is the last and has
  // none after it.
  const std::pair<const char*, const char*> names[] = {{kJwtSecretVariable, kTokenVariable},
                                                       {kTokenVariable, kPasswordVariable},
                                                       {kPasswordVariable, nullptr}};
  for (const auto& [name, later] : names) {
    for (const char* value : {"", " \t "}) {
      env_.set(name, value);
      // A later credential does not rescue it.
      if (later != nullptr) env_.set(later, "fine");
      // The call has to throw. ADD_FAILURE records a failure without throwing, so the handler
      // below cannot hide it and the remaining values still run.
      try {
        select_auth_config();
        ADD_FAILURE() << name << " accepted";
      } catch (const Error& error) {
        // The whole message is compared, so it can hold the variable's name but not the value that
        // was refused.
        EXPECT_EQ(error.message(), std::string(name) + " is set but empty or blank");
      }
      // All three are cleared, not just the one under test: a blank JWT secret left over would be
      // refused first and give the wrong name in the next row.
      env_.unset(kJwtSecretVariable).unset(kTokenVariable).unset(kPasswordVariable);
    }
  }
}

TEST_F(StartupSettingsTest, ListenAddressesComeFromTheEnvironmentAsRead) {
  using Addresses = std::pair<std::string, std::string>;
  EXPECT_EQ(gateway_addresses(), Addresses("0.0.0.0:50051", "0.0.0.0:50052"));
  env_.set(kGrpcAddressVariable, " 127.0.0.1:1 ").set(kChatAddressVariable, "[::1]:2");
  EXPECT_EQ(gateway_addresses(), Addresses(" 127.0.0.1:1 ", "[::1]:2"));
}

// The number rule shows in the last row: a leading plus is accepted, so "+2" gives 2, while a
// leading space is not, so " 5" falls back to 0. The two variables are judged apart, and one that
// is rejected does not affect the other.
TEST_F(StartupSettingsTest, RuntimeSizeComesFromTheEnvironmentWithDefaults) {
  const struct {
    const char* loops;  // null: unset
    const char* blocking;
    std::size_t expected_loops;
    std::size_t expected_blocking;
  } cases[] = {
      {nullptr, nullptr, 0, 0},  // 0: the runtime's own defaults
      {"3", "9", 3, 9},         {"0", "0", 0, 0}, {"two", "-1", 0, 0}, {"+2", " 5", 2, 0},
  };
  for (const auto& c : cases) {
    // The fixture's constructor does not clear these two, so each row does, which also removes
    // what the row before it set.
    env_.unset(kRuntimeThreadsVariable).unset(kBlockingThreadsVariable);
    if (c.loops != nullptr) env_.set(kRuntimeThreadsVariable, c.loops);
    if (c.blocking != nullptr) env_.set(kBlockingThreadsVariable, c.blocking);
    const util::RuntimeOptions options = runtime_options();
    EXPECT_EQ(options.threads, c.expected_loops) << (c.loops ? c.loops : "unset");
    EXPECT_EQ(options.blocking_threads, c.expected_blocking) << (c.blocking ? c.blocking : "unset");
  }
}

TEST_F(StartupSettingsTest, PortLimitsComeFromTheEnvironmentWithDefaults) {
  using std::chrono::milliseconds;
  // 20000 open files is far above the default reserve of 256, so the connection count below comes
  // from the subtraction and not from the floor of 1.
  const gateway::http::Limits defaults = grpc_port_limits(20000);
  EXPECT_EQ(defaults.max_header_list_size, 16384u);
  EXPECT_EQ(defaults.max_concurrent_streams, 8192u);
  EXPECT_EQ(defaults.max_connection_buffer, 8u * 1024 * 1024);
  EXPECT_EQ(defaults.max_connection_answer_buffer, 16u * 1024 * 1024);
  EXPECT_EQ(defaults.head_timeout, milliseconds(10'000));
  EXPECT_EQ(defaults.idle_timeout, milliseconds(300'000));
  EXPECT_EQ(defaults.body_timeout, milliseconds(60'000));
  EXPECT_EQ(defaults.answer_wait_timeout, milliseconds(10'000));
  // No maximum is set, so the port gets what the reserve leaves: 20000 - 256 = 19744.
  EXPECT_EQ(defaults.max_connections, 20000u - 256u);
  EXPECT_EQ(grpc_dispatch_settings().max_status_message_size, 2048u);
  EXPECT_EQ(grpc_dispatch_settings().max_answer_size, 4194304u);

  set({{kMaxHeaderListSizeVariable, "8192"},
       {kMaxConcurrentStreamsVariable, "250"},
       {kMaxConnectionBufferVariable, "16777216"},
       {kMaxConnectionAnswerBufferVariable, "1048576"},
       {kHeadTimeoutVariable, "1500"},
       {kIdleTimeoutVariable, "0"},  // 0: the default
       {kBodyTimeoutVariable, "-5"},
       {kAnswerWaitTimeoutVariable, "2500"},
       {kMaxStatusMessageSizeVariable, "1024"},
       {kMaxAnswerMessageSizeVariable, "16777216"}});
  // Read after the variables are set, while `defaults` keeps the earlier values for comparison.
  // Idle "0" and body "-5" are both rejected, so those two fields must equal the defaults even
  // though their variables are set.
  const gateway::http::Limits set_ones = grpc_port_limits(20000);
  EXPECT_EQ(grpc_dispatch_settings().max_status_message_size, 1024u);
  EXPECT_EQ(grpc_dispatch_settings().max_answer_size, 16u * 1024 * 1024);
  EXPECT_EQ(set_ones.max_header_list_size, 8192u);
  EXPECT_EQ(set_ones.max_concurrent_streams, 250u);
  EXPECT_EQ(set_ones.max_connection_buffer, 16u * 1024 * 1024);
  EXPECT_EQ(set_ones.max_connection_answer_buffer, 1u << 20);
  EXPECT_EQ(set_ones.head_timeout, milliseconds(1500));
  EXPECT_EQ(set_ones.idle_timeout, defaults.idle_timeout);
  EXPECT_EQ(set_ones.body_timeout, defaults.body_timeout);
  EXPECT_EQ(set_ones.answer_wait_timeout, milliseconds(2500));

  // Connections: what the open-file limit leaves after the reserve, or less when asked.
  const struct {
    std::uint64_t open_files;
    const char* reserved;  // null: unset
    const char* asked;
    // Worked rows: 20000 - 1000 = 19000 with a set reserve; asking for 500 lowers the count to
    // 500; asking for 5000 out of 1024 - 256 = 768 leaves 768, as a request cannot raise it. With
    // 200 open files the reserve is larger than the limit, so the result is the floor of 1 and not
    // a wrapped unsigned number. The reserve "x" does not parse and counts as 256, giving 768
    // again.
    std::size_t expected;
  } cases[] = {
      {20000, nullptr, nullptr, 19744}, {20000, "1000", nullptr, 19000},
      {20000, nullptr, "500", 500},     {1024, nullptr, "5000", 768},
      {200, nullptr, nullptr, 1},       {1024, "x", nullptr, 768},
  };
  for (const auto& c : cases) {
    // Clears the previous row's values, since a null in this row means unset and not unchanged.
    env_.unset(kReservedDescriptorsVariable).unset(kMaxConnectionsVariable);
    if (c.reserved != nullptr) env_.set(kReservedDescriptorsVariable, c.reserved);
    if (c.asked != nullptr) env_.set(kMaxConnectionsVariable, c.asked);
    EXPECT_EQ(grpc_port_limits(c.open_files).max_connections, c.expected)
        << c.open_files << " " << (c.reserved ? c.reserved : "-") << " "
        << (c.asked ? c.asked : "-");
  }
  // The places kept for authenticated connections: only while calls need a credential.
  env_.unset(kReservedDescriptorsVariable).set(kMaxConnectionsVariable, "300");
  // Without a credential no caller can authenticate, so places kept for authenticated ones would
  // stay empty; the count is 0 even when the variable is set, as the check after the next one
  // shows.
  EXPECT_EQ(grpc_port_limits(20000).reserved_authenticated_connections, 0u);
  // A tenth of the 300 connections set above.
  EXPECT_EQ(grpc_port_limits(20000, true).reserved_authenticated_connections, 30u);
  set({{kReservedAuthenticatedConnectionsVariable, "50"}});
  EXPECT_EQ(grpc_port_limits(20000, true).reserved_authenticated_connections, 50u);
  EXPECT_EQ(grpc_port_limits(20000).reserved_authenticated_connections, 0u);
  set({{kReservedAuthenticatedConnectionsVariable, "5000"}});
  // 5000 is more than the port has, so it is cut to all 300 connections.
  EXPECT_EQ(grpc_port_limits(20000, true).reserved_authenticated_connections, 300u);
}

// The chat port follows the same rules as the gRPC port under its own variable names. Each port is
// also read with the other's variables set, to catch a name wired to the wrong port.
TEST_F(StartupSettingsTest, ChatPortSettingsComeFromTheirOwnVariables) {
  using std::chrono::milliseconds;
  const gateway::ChatServerOptions defaults = chat_port_options(20000);
  EXPECT_EQ(defaults.limits.max_header_list_size, 16384u);
  EXPECT_EQ(defaults.limits.head_timeout, milliseconds(10'000));
  EXPECT_EQ(defaults.limits.max_connections, 20000u - 256u);
  EXPECT_EQ(defaults.chat.max_body_bytes, 4u * 1024 * 1024);
  EXPECT_EQ(defaults.chat.reply_idle_timeout, milliseconds(30'000));

  // The gRPC port's variables leave the chat port alone, and the other way round.
  set({{kMaxHeaderListSizeVariable, "1024"},
       {kChatMaxHeaderListSizeVariable, "4096"},
       {kChatMaxConnectionsVariable, "64"},
       {kChatHeadTimeoutVariable, "2000"},
       {kChatIdleTimeoutVariable, "3000"},
       {kChatBodyTimeoutVariable, "4000"},
       {kChatMaxBodyBytesVariable, "65536"},
       {kChatReplyIdleTimeoutVariable, "45000"}});
  const gateway::ChatServerOptions set_ones = chat_port_options(20000);
  EXPECT_EQ(set_ones.limits.max_header_list_size, 4096u);
  EXPECT_EQ(set_ones.limits.max_connections, 64u);
  EXPECT_EQ(set_ones.limits.head_timeout, milliseconds(2000));
  EXPECT_EQ(set_ones.limits.idle_timeout, milliseconds(3000));
  EXPECT_EQ(set_ones.limits.body_timeout, milliseconds(4000));
  EXPECT_EQ(set_ones.chat.max_body_bytes, 65536u);
  EXPECT_EQ(set_ones.chat.reply_idle_timeout, milliseconds(45'000));
  // The header list bound is set for both ports, 1024 here and 4096 for chat, so a mix-up would
  // show in either result. The head timeout is set for chat alone, and the gRPC port must still
  // have its default of 10 seconds.
  EXPECT_EQ(grpc_port_limits(20000).max_header_list_size, 1024u);
  EXPECT_EQ(grpc_port_limits(20000).head_timeout, milliseconds(10'000));

  set({{kChatReplyIdleTimeoutVariable, "0"}, {kChatMaxBodyBytesVariable, "lots"}});
  // Both values replace good ones set earlier, so this also shows that a rejected value leads to
  // the default and not to the last accepted one.
  EXPECT_EQ(chat_port_options(20000).chat.reply_idle_timeout, milliseconds(30'000));
  EXPECT_EQ(chat_port_options(20000).chat.max_body_bytes, 4u * 1024 * 1024);

  // The places kept for authenticated connections: a tenth of the port's, only while calls need
  // a credential, and the gRPC port's variable does not set them.
  set({{kChatMaxConnectionsVariable, "300"}, {kReservedAuthenticatedConnectionsVariable, "50"}});
  EXPECT_EQ(chat_port_options(20000).limits.reserved_authenticated_connections, 0u);
  // A tenth of the chat port's 300, although the gRPC variable asks for 50 at this point.
  EXPECT_EQ(chat_port_options(20000, true).limits.reserved_authenticated_connections, 30u);
  set({{kChatReservedAuthenticatedConnectionsVariable, "7"}});
  EXPECT_EQ(chat_port_options(20000, true).limits.reserved_authenticated_connections, 7u);
  EXPECT_EQ(chat_port_options(20000).limits.reserved_authenticated_connections, 0u);
  // The chat value of 7 does not reach the gRPC port, which keeps its own 50.
  EXPECT_EQ(grpc_port_limits(20000, true).reserved_authenticated_connections, 50u);
}

// Three passes over the same four variables: unset, accepted, rejected. Both 0 and text that is no
// number lead back to the default, so none of these bounds can be switched off by setting 0.
TEST_F(StartupSettingsTest, HandlerLimitsComeFromTheEnvironmentWithDefaults) {
  EXPECT_EQ(handler_limits().max_namespace_segments, 32u);
  EXPECT_EQ(handler_limits().max_namespace_bytes, 1024u);
  EXPECT_EQ(handler_limits().max_channel_subscriptions, 256u);
  EXPECT_EQ(handler_limits().max_routed_sessions, 32u);
  set({{kNamespaceMaxSegmentsVariable, "8"},
       {kNamespaceMaxBytesVariable, "256"},
       {kChannelMaxSubscriptionsVariable, "1000"},
       {kChannelMaxRoutedSessionsVariable, "5"}});
  EXPECT_EQ(handler_limits().max_namespace_segments, 8u);
  EXPECT_EQ(handler_limits().max_namespace_bytes, 256u);
  EXPECT_EQ(handler_limits().max_channel_subscriptions, 1000u);
  EXPECT_EQ(handler_limits().max_routed_sessions, 5u);
  set({{kNamespaceMaxSegmentsVariable, "0"},
       {kNamespaceMaxBytesVariable, "lots"},
       {kChannelMaxSubscriptionsVariable, "0"},
       {kChannelMaxRoutedSessionsVariable, "-1"}});
  EXPECT_EQ(handler_limits().max_namespace_segments, 32u);
  EXPECT_EQ(handler_limits().max_namespace_bytes, 1024u);
  EXPECT_EQ(handler_limits().max_channel_subscriptions, 256u);
  EXPECT_EQ(handler_limits().max_routed_sessions, 32u);
}

// The session names of one batch: a plain unsigned 64-bit decimal, not 0. The record reads of
// one ListSchedules by the same rule.
TEST_F(StartupSettingsTest, TheStreamBatchBoundAndTheScheduleReadsComeFromTheEnvironment) {
  // The edges of the number rule. One leading plus is allowed, but a lone "+", "++5" and spaces on
  // either side are not. 18446744073709551615 is the largest unsigned 64-bit value and is taken;
  // one more overflows and gives the default of 10000 instead of being cut to the maximum.
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 10000},
      {"+5", 5},
      {"5", 5},
      {" 5", 10000},
      {"5 ", 10000},
      {"-5", 10000},
      {"0", 10000},
      {"abc", 10000},
      {"", 10000},
      {"+", 10000},
      {"++5", 10000},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", 10000},
  };
  for (const auto& [value, expected] : cases) {
    // Names the row in a failure message, since the loop repeats one check for all values.
    SCOPED_TRACE(value.value_or("<unset>"));
    set({{kStreamSessionBatchMaxVariable, value}});
    EXPECT_EQ(handler_limits().max_stream_session_batch, expected);
  }
}

// How often the node renews its liveness record, by the same rule.
TEST_F(StartupSettingsTest, TheNodeLivenessIntervalComesFromTheEnvironment) {
  using std::chrono::seconds;
  // The interval is read straight from the sessions code and not through a function of startup.h;
  // 0 must not give an interval of zero, so the last check expects 10 seconds again.
  EXPECT_EQ(sessions::node_liveness_interval(), seconds(10));
  set({{sessions::kNodeLivenessIntervalVariable, "3"}});
  EXPECT_EQ(sessions::node_liveness_interval(), seconds(3));
  set({{sessions::kNodeLivenessIntervalVariable, "0"}});
  EXPECT_EQ(sessions::node_liveness_interval(), seconds(10));
}

// The processing timeout of the session locks, by the rule of every duration in seconds.
TEST_F(StartupSettingsTest, TheSessionProcessingTimeoutComesFromTheEnvironment) {
  // The result is signed, so the largest accepted value is 9223372036854775807, and it comes back
  // unchanged. "+10" is read as 10, while " 10" with its leading space gives the default of 1800.
  const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
      {std::nullopt, 1800}, {"10", 10},
      {"+10", 10},          {"0", 1800},
      {"-5", 1800},         {" 10", 1800},
      {"ten", 1800},        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& [value, seconds] : cases) {
    set({{sessions::kProcessingTimeoutVariable, value}});
    EXPECT_EQ(handler_limits().session_processing_timeout_seconds, seconds)
        << value.value_or("<unset>");
  }
}

TEST_F(StartupSettingsTest, TurnLimitsComeFromTheEnvironmentWithDefaults) {
  // Reads the limits anew at each call, so the same check serves before and after the variables
  // change.
  auto expect = [](std::size_t per_answer, std::size_t per_turn, std::size_t output_bytes,
                   std::size_t reply_output_bytes) {
    const worker::TurnLimits limits = turn_limits();
    EXPECT_EQ(limits.tool_calls.per_answer, per_answer);
    EXPECT_EQ(limits.tool_calls.per_turn, per_turn);
    EXPECT_EQ(limits.max_tool_output_bytes, output_bytes);
    EXPECT_EQ(limits.max_reply_tool_output_bytes, reply_output_bytes);
  };
  // The defaults fit together: one output may hold 262144 bytes and one reply 2097152, which is
  // eight outputs of full size.
  expect(128, 1024, 262144, 2097152);
  set({{"KOVRA_MAX_TOOL_CALLS_PER_ANSWER", "4"},
       {"KOVRA_MAX_TOOL_CALLS_PER_TURN", "16"},
       {"KOVRA_TOOL_OUTPUT_MAX_BYTES", "1000"},
       {"KOVRA_REPLY_TOOL_OUTPUT_MAX_BYTES", "5000"}});
  expect(4, 16, 1000, 5000);
  set({{"KOVRA_MAX_TOOL_CALLS_PER_ANSWER", "0"},
       {"KOVRA_MAX_TOOL_CALLS_PER_TURN", "many"},
       {"KOVRA_TOOL_OUTPUT_MAX_BYTES", "0"},
       {"KOVRA_REPLY_TOOL_OUTPUT_MAX_BYTES", "0"}});
  // All four variables hold rejected values here, so the numbers must be those of the first call
  // and not the ones set in between.
  expect(128, 1024, 262144, 2097152);
}

// 0 is kept in both: it turns the history digests off.
TEST_F(StartupSettingsTest, HistoryCacheLimitsComeFromTheEnvironmentWithDefaults) {
  // Takes both bounds together, as 0 is a valid value for each. That differs from the other
  // limits, where 0 means the default.
  const auto expect = [](std::size_t sessions, std::size_t bytes) {
    const worker::HistoryCacheLimits limits = history_cache_limits();
    EXPECT_EQ(limits.sessions, sessions);
    EXPECT_EQ(limits.max_bytes, bytes);
  };
  expect(4096, 64u << 20);
  set({{"KOVRA_HISTORY_CACHE_SESSIONS", "10"}, {"KOVRA_HISTORY_CACHE_MAX_BYTES", "1000"}});
  expect(10, 1000);
  set({{"KOVRA_HISTORY_CACHE_SESSIONS", "0"}, {"KOVRA_HISTORY_CACHE_MAX_BYTES", "0"}});
  // A reader that treated 0 as unset would give 4096 sessions and 64 MiB here and leave the cache
  // on against the operator's setting.
  expect(0, 0);
  set({{"KOVRA_HISTORY_CACHE_SESSIONS", "many"}, {"KOVRA_HISTORY_CACHE_MAX_BYTES", "-1"}});
  // Text that does not parse and a negative number still give the defaults; 0 is the one value
  // handled differently.
  expect(4096, 64u << 20);
}

TEST_F(StartupSettingsTest, KnowledgeLimitsComeFromTheEnvironmentWithDefaults) {
  using std::chrono::milliseconds;
  const auto expect_limits = [](std::size_t bytes, std::size_t artifacts, milliseconds budget) {
    const knowledge::KnowledgeLimits limits = knowledge_limits();
    EXPECT_EQ(limits.max_artifact_bytes, bytes);
    EXPECT_EQ(limits.max_artifacts_per_namespace, artifacts);
    EXPECT_EQ(limits.search_budget, budget);
    // The gRPC operations get their knowledge bounds through handler_limits, so the same variable
    // has to show there too; otherwise they and the agents' tools could work with different
    // limits.
    EXPECT_EQ(handler_limits().knowledge.max_artifact_bytes, bytes);
  };
  // One artifact may hold 1 MiB, a namespace 1000 artifacts, and a search may take 10 seconds.
  expect_limits(1u << 20, 1000, milliseconds(10'000));
  set({{kKnowledgeMaxArtifactBytesVariable, "4096"},
       {kKnowledgeMaxArtifactsVariable, "50"},
       {kKnowledgeSearchBudgetVariable, "250"}});
  expect_limits(4096, 50, milliseconds(250));
  set({{kKnowledgeMaxArtifactBytesVariable, "0"},
       {kKnowledgeMaxArtifactsVariable, "many"},
       {kKnowledgeSearchBudgetVariable, "-1"}});
  expect_limits(1u << 20, 1000, milliseconds(10'000));
}

// The number of tries and the total time are separate variables. The last step rejects both at
// once, "0" for the tries and "soon" for the seconds, and expects 6 and 60 again.
TEST_F(StartupSettingsTest, StoreWriteRetriesComeFromTheEnvironmentWithDefaults) {
  EXPECT_EQ(store_write_retry().attempts, 6u);
  EXPECT_EQ(store_write_retry().total, std::chrono::seconds(60));
  set({{kStoreWriteRetryAttemptsVariable, "3"}, {kStoreWriteRetrySecondsVariable, "10"}});
  EXPECT_EQ(store_write_retry().attempts, 3u);
  EXPECT_EQ(store_write_retry().total, std::chrono::seconds(10));
  set({{kStoreWriteRetryAttemptsVariable, "0"}, {kStoreWriteRetrySecondsVariable, "soon"}});
  EXPECT_EQ(store_write_retry().attempts, 6u);
  EXPECT_EQ(store_write_retry().total, std::chrono::seconds(60));
}

TEST_F(StartupSettingsTest, JsonMaxDepthComesFromTheEnvironmentWithItsDefaultAndCeiling) {
  struct Case {
    std::optional<std::string> value;
    std::size_t expected;
  };
  // Two kinds of bad value are handled differently: 0 and "deep" give the default of 128, while a
  // number above the ceiling is cut to it, so 4097 and 100000 both give 4096.
  const Case cases[] = {{std::nullopt, 128}, {"0", 128},     {"deep", 128},  {"1", 1},
                        {"256", 256},        {"4096", 4096}, {"4097", 4096}, {"100000", 4096}};
  for (const Case& c : cases) {
    // The unset row changes nothing and relies on the constructor having cleared the variable, so
    // it has to stay first in the table.
    if (c.value) set({{util::kJsonMaxDepthVariable, *c.value}});
    EXPECT_EQ(json_max_depth(), c.expected) << c.value.value_or("<unset>");
  }
}

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
  // The limit applies to the whole process, so the starting values are kept and put back at the
  // end for the tests that run after this one.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The test needs a finite hard limit to subtract from, and one large enough that the lowered
  // soft limit still leaves descriptors for the process: at 512 that is 412.
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 512) GTEST_SKIP() << "no room to lower";
  rlimit lowered = saved;
  // Puts the soft limit below the hard one so that there is something to raise. With a hard limit
  // of 4096 it becomes 3996, and the call has to bring it back to 4096. Moving the soft limit
  // below the hard one needs no privilege.
  lowered.rlim_cur = saved.rlim_max - 100;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(raise_open_file_limit(), saved.rlim_max);
  // The limit is read again from the system, because a correct return value alone would not show
  // that it was really changed.
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// Builds a configuration whose scheduler is the cloud_tasks one. With nullopt the section exists
// but has no callback_auth, which is not the same as an empty callback_auth: the first leaves the
// decision to the environment, the second decides for no authentication.
KovraConfig with_callback_auth(std::optional<SchedulerCallbackAuthConfig> auth) {
  KovraConfig config;
  // The control plane is optional and has to exist before its scheduler is assigned below.
  config.control_plane.emplace();
  CloudTasksSchedulerConfig cloud_tasks;
  cloud_tasks.callback_auth = std::move(auth);
  config.control_plane->scheduler = SchedulerConfig{std::move(cloud_tasks)};
  return config;
}

// Both environment variables are set throughout, so a configured value that was passed over would
// show up as "from-env".
TEST_F(StartupSettingsTest, TheConfiguredCallbackAuthWinsOverTheEnvironment) {
  set({{"KOVRA_SCHEDULER_AUTH_TOKEN", "from-env"}, {"KOVRA_SCHEDULER_AUDIENCE", "env-aud"}});
  struct Case {
    std::optional<SchedulerCallbackAuthConfig> auth;
    SchedulerRequestAuthenticator expected;
  };
  // The token " tok " and the audience " aud " keep their spaces, but the service account e-mail
  // is trimmed, and one of spaces alone counts as absent. An empty callback_auth gives None
  // although the environment offers a token.
  const Case cases[] = {
      {SchedulerCallbackAuthConfig{Secret::literal(" tok ")},
       scheduler_auth::SharedSecret{" tok "}},
      {SchedulerCallbackAuthConfig{GoogleOidcAuthConfig{" aud ", "  "}},
       scheduler_auth::GoogleOidc{" aud ", std::nullopt}},
      {SchedulerCallbackAuthConfig{GoogleOidcAuthConfig{"aud", " sa@p.iam "}},
       scheduler_auth::GoogleOidc{"aud", "sa@p.iam"}},
      {SchedulerCallbackAuthConfig{}, scheduler_auth::None{}},
      // No callback_auth in the section: the environment decides.
      {std::nullopt, scheduler_auth::SharedSecret{"from-env"}},
  };
  for (const Case& c : cases) {
    const SchedulerRequestAuthenticator got = authenticator(with_callback_auth(c.auth));
    // Compares which alternative is held before looking inside. If they differ, the std::get on
    // the expected value below throws and the test fails there as well.
    EXPECT_EQ(got.index(), c.expected.index());
    if (const auto* shared = std::get_if<scheduler_auth::SharedSecret>(&got)) {
      EXPECT_EQ(shared->token, std::get<scheduler_auth::SharedSecret>(c.expected).token);
    }
    if (const auto* oidc = std::get_if<scheduler_auth::GoogleOidc>(&got)) {
      const auto& expected = std::get<scheduler_auth::GoogleOidc>(c.expected);
      EXPECT_EQ(oidc->audience, expected.audience);
      EXPECT_EQ(oidc->service_account_email, expected.service_account_email);
    }
  }
}

// The token variable comes before the audience, and a blank one is skipped, not refused: a token
// of three spaces lets the audience "a" decide. That is unlike the gateway's credentials, where a
// blank value stops the start.
TEST_F(StartupSettingsTest, WithoutConfigurationTheVariablesDecideWhenNotBlank) {
  struct Case {
    Env env;
    // 0 is no authentication, 1 a shared secret and 2 a Google OIDC audience, so reordering the
    // variant's alternatives means changing these numbers.
    std::size_t kind;  // index into the variant
    std::string text;  // the token or the audience
    // Taken as read, so " e " keeps its spaces, whereas the configured e-mail is trimmed. An
    // e-mail without a usable audience has no effect, as the last row shows.
    std::optional<std::string> email;
  };
  const Case cases[] = {
      {{}, 0, "", std::nullopt},
      {{{"KOVRA_SCHEDULER_AUTH_TOKEN", " t "}}, 1, " t ", std::nullopt},
      {{{"KOVRA_SCHEDULER_AUTH_TOKEN", "   "}, {"KOVRA_SCHEDULER_AUDIENCE", "a"}},
       2,
       "a",
       std::nullopt},
      {{{"KOVRA_SCHEDULER_AUDIENCE", " a "}, {"KOVRA_SCHEDULER_SERVICE_ACCOUNT_EMAIL", " e "}},
       2,
       " a ",
       " e "},
      {{{"KOVRA_SCHEDULER_AUDIENCE", "  "}, {"KOVRA_SCHEDULER_SERVICE_ACCOUNT_EMAIL", "e"}},
       0,
       "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    set(c.env);
    // An empty configuration has no scheduler section, so the variables alone decide.
    const SchedulerRequestAuthenticator got = authenticator(KovraConfig{});
    EXPECT_EQ(got.index(), c.kind);
    if (const auto* shared = std::get_if<scheduler_auth::SharedSecret>(&got)) {
      EXPECT_EQ(shared->token, c.text);
    }
    if (const auto* oidc = std::get_if<scheduler_auth::GoogleOidc>(&got)) {
      EXPECT_EQ(oidc->audience, c.text);
      EXPECT_EQ(oidc->service_account_email, c.email);
    }
    for (const auto& [name, value] : c.env) env_.unset(name);
  }
}

// A blank audience is refused and does not fall back to the environment, because the operator
// asked for authentication and would otherwise get something else without notice. The row with a
// reference makes the resolver throw, and its message has to arrive unchanged.
TEST_F(StartupSettingsTest, AConfiguredCallbackAuthThatAuthenticatesNothingIsRefused) {
  struct Case {
    SchedulerCallbackAuthConfig auth;
    std::string error;
  };
  const Case cases[] = {
      {SchedulerCallbackAuthConfig{Secret::literal("")},
       "control_plane.scheduler.callback_auth shared secret is empty"},
      {SchedulerCallbackAuthConfig{GoogleOidcAuthConfig{" ", "sa@p"}},
       "control_plane.scheduler.callback_auth audience is blank"},
      {SchedulerCallbackAuthConfig{Secret::reference("TOKEN", config::SecretSource::env)},
       "Env var TOKEN not set"},
  };
  for (const Case& c : cases) {
    try {
      authenticator(with_callback_auth(c.auth));
      ADD_FAILURE() << c.error;
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), c.error);
    }
  }
}

// The names withheld from stdio servers are gathered from the configuration, not from the
// environment: the test sets neither of the two variables it refers to, and both must still be
// listed.
TEST_F(StartupSettingsTest, TheMcpClientWithholdsTheSecretsVariablesFromStdioServers) {
  // Shows that the settings read from the environment survive when the withheld names and the
  // refusal are added.
  env_.set(connectors::mcp::kCallTimeoutVariable, "7");
  KovraConfig config;
  // The key refers to a variable, so that variable's name has to be withheld. The second
  // provider's key is a literal and has no variable, so it adds nothing to the list.
  config.providers["main"].value = config::proto::OpenaiConfig{
      .api_key = Secret::reference("KOVRA_TEST_MAIN_KEY", config::SecretSource::env)};
  config.providers["other"].value =
      config::proto::AnthropicConfig{.api_key = Secret::literal("sk-literal")};
  config.control_plane = config::proto::ControlPlaneConfig{
      .database = config::proto::DatabaseConfig{
          .url = Secret::reference("KOVRA_TEST_DATABASE_URL", config::SecretSource::env)}};
  const connectors::mcp::McpClientSettings settings =
      mcp_client_settings(config, "refused for the test");
  EXPECT_EQ(settings.call_timeout, std::chrono::seconds(7));
  // The fixed names come first, then the provider's key, then the database URL. The vectors are
  // compared element by element, so this order matters.
  std::vector<std::string> expected(std::begin(connectors::mcp::kNodeSecretVariables),
                                    std::end(connectors::mcp::kNodeSecretVariables));
  expected.push_back("KOVRA_TEST_MAIN_KEY");
  expected.push_back("KOVRA_TEST_DATABASE_URL");
  EXPECT_EQ(settings.withheld_environment, expected);
  EXPECT_EQ(settings.stdio_refusal, "refused for the test");
}

TEST(StdioServerRefusal, RefusesOnlyUnauthenticatedPortsBeyondLoopback) {
  using enum gateway::filters::AuthMode;
  const struct {
    gateway::filters::AuthMode mode;
    const char* address;
    bool refused;
  } cases[] = {
      {kNone, "127.0.0.1:50051", false},
      {kNone, "127.0.0.2:1", false},
      {kNone, "127.255.255.254:50051", false},
      {kNone, "[::1]:50051", false},
      {kNone, "[::ffff:127.0.0.1]:50051", false},
      {kNone, "localhost:50051", false},
      {kNone, "LocalHost:50051", false},
      {kNone, "0.0.0.0:50051", true},
      {kNone, "[::]:50051", true},
      {kNone, "192.0.2.7:50051", true},
      {kNone, "128.0.0.1:50051", true},
      {kNone, "[::ffff:192.0.2.7]:50051", true},
      {kNone, "[::ffff:0.0.0.0]:50051", true},
      {kNone, "[::2]:50051", true},
      {kNone, "[localhost]:50051", true},
      {kNone, "localhost.example:50051", true},
      {kNone, "not an address", true},
      {kPassword, "0.0.0.0:50051", false},
      {kStaticToken, "0.0.0.0:50051", false},
      {kJwt, "[::]:50051", false},
  };
  // Each address as the gRPC port's and as the chat port's, the other port on loopback: either
  // open port lets anyone run the operations.
  for (const auto& row : cases) {
    // Runs each row twice, swapping which port gets the address, so a check that looked at just
    // one of the ports would fail.
    for (const bool on_chat_port : {false, true}) {
      gateway::filters::AuthConfig auth;
      auth.mode = row.mode;
      // A loopback address that appears in no row, so that finding it in a message can only mean
      // the closed port was named.
      const std::string loopback = "127.0.0.9:7000";
      const std::optional<std::string> refusal =
          on_chat_port ? stdio_server_refusal(auth, loopback, row.address)
                       : stdio_server_refusal(auth, row.address, loopback);
      // The mode is printed as a number, as a scoped enum has no stream output of its own.
      SCOPED_TRACE(::testing::Message() << static_cast<int>(row.mode) << " " << row.address
                                        << (on_chat_port ? " (chat port)" : " (gRPC port)"));
      EXPECT_EQ(refusal.has_value(), row.refused);
      const std::optional<std::string> warning =
          on_chat_port ? unauthenticated_calls_warning(auth, loopback, row.address)
                       : unauthenticated_calls_warning(auth, row.address, loopback);
      // The warning depends on the mode alone: it is given on loopback addresses too, where the
      // refusal is not.
      EXPECT_EQ(warning.has_value(), row.mode == kNone);
      // A refusal implies kNone, and with kNone there is a warning as well, so both texts are
      // there to be compared. Both have to name the open port in the same words.
      if (refusal) {
        const std::string port =
            fmt::format("the {} port ({})", on_chat_port ? "chat" : "gRPC", row.address);
        EXPECT_THAT(*refusal, ::testing::HasSubstr(port + " listens beyond loopback"));
        EXPECT_THAT(*refusal, ::testing::Not(::testing::HasSubstr(loopback)));
        EXPECT_THAT(*refusal, ::testing::HasSubstr("GATEWAY_JWT_SECRET"));
        EXPECT_THAT(*warning, ::testing::HasSubstr(port + " listens beyond loopback"));
      } else if (warning) {
        // With both ports on loopback the warning still comes, but must not claim that a port is
        // open to others.
        EXPECT_THAT(*warning, ::testing::Not(::testing::HasSubstr("beyond loopback")));
      }
    }
  }
}

TEST(StdioServerRefusal, NamesBothPortsWhenBothAreOpen) {
  // Left at its defaults, which count as not authenticated.
  const gateway::filters::AuthConfig auth;
  const std::optional<std::string> refusal =
      stdio_server_refusal(auth, "0.0.0.0:50051", "[::]:50052");
  // Stops the test here if there is no text, since the next line dereferences it. With two open
  // ports the sentence joins them with "and" and says "listen" instead of "listens".
  ASSERT_TRUE(refusal);
  EXPECT_THAT(*refusal, ::testing::HasSubstr("the gRPC port (0.0.0.0:50051) and the chat port "
                                             "([::]:50052) listen beyond loopback"));
  const std::optional<std::string> warning =
      unauthenticated_calls_warning(auth, "0.0.0.0:50051", "[::]:50052");
  ASSERT_TRUE(warning);
  EXPECT_THAT(*warning, ::testing::HasSubstr("and the chat port ([::]:50052) listen beyond "
                                             "loopback: anyone who reaches them"));
}

TEST_F(StartupSettingsTest, AllowedOriginsAreReadAsAListOfOrigins) {
  // Origins come back normalized: the host in lower case, a trailing slash dropped and the default
  // port 443 of https removed, while port 8000 stays. Empty entries, as between commas or after
  // the last one, are skipped.
  const struct {
    std::optional<std::string> value;
    std::vector<std::string> origins;
  } rows[] = {
      {std::nullopt, {}},
      {"", {}},
      {" , ", {}},
      {"https://App.Example", {"https://app.example"}},
      {" http://127.0.0.2:8000/ ,https://app.example:443,",
       {"http://127.0.0.2:8000", "https://app.example"}},
  };
  for (const auto& row : rows) {
    env_.set(kCorsAllowedOriginsVariable, row.value);
    EXPECT_EQ(cors_allowed_origins(), row.origins) << row.value.value_or("(unset)");
  }
  // One bad entry refuses the whole list, as "null" does beside a good origin. The others fail for
  // a wildcard, a missing scheme and a path.
  for (const char* bad : {"*", "https://app.example, null", "app.example", "http://a.example/x"}) {
    env_.set(kCorsAllowedOriginsVariable, bad);
    try {
      (void)cors_allowed_origins();
      ADD_FAILURE() << bad << " was accepted";
    } catch (const Error& error) {
      // The message has to name the variable, so that the operator knows which setting stopped the
      // start.
      EXPECT_THAT(error.what(), ::testing::HasSubstr("GATEWAY_CORS_ALLOWED_ORIGINS"));
      EXPECT_THAT(error.what(), ::testing::HasSubstr("is not an origin"));
    }
  }
}

}  // namespace
}  // namespace kovra::node
