#include "bin/node/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/async.h"
#include "testing/scoped_env.h"
#include "util/error.h"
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

class StartupSettingsTest : public ::testing::Test {
 protected:
  StartupSettingsTest() {
    for (const char* name :
         {kJwtSecretVariable, kTokenVariable, kPasswordVariable, kGrpcAddressVariable,
          kChatAddressVariable, "KOVRA_SCHEDULER_AUTH_TOKEN", "KOVRA_SCHEDULER_AUDIENCE",
          "KOVRA_SCHEDULER_SERVICE_ACCOUNT_EMAIL"}) {
      env_.unset(name);
    }
  }

  void set(const Env& env) {
    for (const auto& [name, value] : env) env_.set(name, value);
  }

  SchedulerRequestAuthenticator authenticator(const KovraConfig& config) {
    const control::scheduler::SecretResolver resolve =
        [](const Secret& secret) -> asio::awaitable<std::string> {
      const auto* literal = std::get_if<std::string>(&secret.value);
      if (literal == nullptr) throw Error("Env var TOKEN not set");
      co_return *literal;
    };
    return kovra::testing::run_bounded(runtime_, scheduler_request_authenticator(config, resolve));
  }

  kovra::testing::ScopedEnv env_;
  util::Runtime runtime_{{.threads = 1}};
};

TEST_F(StartupSettingsTest, TheFirstCredentialVariableSetDecidesTheMode) {
  struct Case {
    Env env;
    std::uint8_t mode;
    std::vector<std::string> tokens;
    std::optional<std::string> password;
    std::optional<std::string> jwt_secret;
  };
  const Case cases[] = {
      {{}, 0, {}, std::nullopt, std::nullopt},
      {{{kJwtSecretVariable, "k"}, {kTokenVariable, "t"}}, 3, {}, std::nullopt, "k"},
      {{{kTokenVariable, "a,b"}, {kPasswordVariable, "p"}}, 2, {"a,b"}, std::nullopt, std::nullopt},
      {{{kTokenVariable, "  spaced "}}, 2, {"  spaced "}, std::nullopt, std::nullopt},
      {{{kPasswordVariable, "p w"}}, 1, {}, "p w", std::nullopt},
  };
  for (const Case& c : cases) {
    set(c.env);
    const gateway::filters::AuthConfig auth = select_auth_config();
    EXPECT_EQ(auth.mode, c.mode);
    EXPECT_EQ(auth.tokens, c.tokens);
    EXPECT_EQ(auth.password, c.password);
    EXPECT_EQ(auth.jwt_secret, c.jwt_secret);
    for (const auto& [name, value] : c.env) env_.unset(name);
  }
}

TEST_F(StartupSettingsTest, AnEmptyOrBlankCredentialIsRefusedByName) {
  const std::pair<const char*, const char*> names[] = {{kJwtSecretVariable, kTokenVariable},
                                                       {kTokenVariable, kPasswordVariable},
                                                       {kPasswordVariable, nullptr}};
  for (const auto& [name, later] : names) {
    for (const char* value : {"", " \t "}) {
      env_.set(name, value);
      // A later credential does not rescue it.
      if (later != nullptr) env_.set(later, "fine");
      try {
        select_auth_config();
        ADD_FAILURE() << name << " accepted";
      } catch (const Error& error) {
        EXPECT_EQ(error.message(), std::string(name) + " is set but empty or blank");
      }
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

TEST_F(StartupSettingsTest, RuntimeSizeComesFromTheEnvironmentWithDefaults) {
  const struct {
    const char* loops;  // null: unset
    const char* blocking;
    std::size_t expected_loops;
    std::size_t expected_blocking;
  } cases[] = {
      {nullptr, nullptr, 0, 0},  // 0: the runtime's own defaults
      {"3", "9", 3, 9},
      {"0", "0", 0, 0},
      {"two", "-1", 0, 0},
      {"+2", " 5", 2, 0},
  };
  for (const auto& c : cases) {
    env_.unset(kRuntimeThreadsVariable).unset(kBlockingThreadsVariable);
    if (c.loops != nullptr) env_.set(kRuntimeThreadsVariable, c.loops);
    if (c.blocking != nullptr) env_.set(kBlockingThreadsVariable, c.blocking);
    const util::RuntimeOptions options = runtime_options();
    EXPECT_EQ(options.threads, c.expected_loops) << (c.loops ? c.loops : "unset");
    EXPECT_EQ(options.blocking_threads, c.expected_blocking) << (c.blocking ? c.blocking : "unset");
  }
}

KovraConfig with_callback_auth(std::optional<SchedulerCallbackAuthConfig> auth) {
  KovraConfig config;
  config.control_plane.emplace();
  CloudTasksSchedulerConfig cloud_tasks;
  cloud_tasks.callback_auth = std::move(auth);
  config.control_plane->scheduler = SchedulerConfig{std::move(cloud_tasks)};
  return config;
}

TEST_F(StartupSettingsTest, TheConfiguredCallbackAuthWinsOverTheEnvironment) {
  set({{"KOVRA_SCHEDULER_AUTH_TOKEN", "from-env"}, {"KOVRA_SCHEDULER_AUDIENCE", "env-aud"}});
  struct Case {
    std::optional<SchedulerCallbackAuthConfig> auth;
    SchedulerRequestAuthenticator expected;
  };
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

TEST_F(StartupSettingsTest, WithoutConfigurationTheVariablesDecideWhenNotBlank) {
  struct Case {
    Env env;
    std::size_t kind;  // index into the variant
    std::string text;  // the token or the audience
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

}  // namespace
}  // namespace kovra::node
