#include "control/scheduler/selection.h"

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/captured_log.h"
#include "testing/scoped_env.h"

namespace kovra::control::scheduler {
namespace {

using config::Secret;
using config::proto::CloudTasksSchedulerConfig;
using config::proto::GoogleOidcAuthConfig;
using config::proto::SchedulerCallbackAuthConfig;
using config::proto::SchedulerConfig;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kAllVariables[] = {
    kSchedulerDriverVariable,   kSchedulerProjectIdVariable,           kSchedulerLocationVariable,
    kSchedulerQueueVariable,    kSchedulerTargetUrlVariable,           kSchedulerAuthTokenVariable,
    kSchedulerAudienceVariable, kSchedulerServiceAccountEmailVariable,
};

// Every variable of the selection unset for the test, and the warnings it logs captured.
class SelectionTest : public ::testing::Test {
 protected:
  SelectionTest() {
    for (const char* name : kAllVariables) env_.unset(name);
  }

  kovra::testing::ScopedEnv env_;
  kovra::testing::CapturedLog log_{"trace"};
};

std::optional<SchedulerConfig> section_of(CloudTasksSchedulerConfig settings) {
  return SchedulerConfig{std::move(settings)};
}

TEST_F(SelectionTest, SchedulerDriverIsTheRawValue) {
  EXPECT_EQ(scheduler_driver(), std::nullopt);
  env_.set(kSchedulerDriverVariable, " Local_Sqlite ");
  EXPECT_EQ(scheduler_driver(), " Local_Sqlite ");
  env_.set(kSchedulerDriverVariable, "");
  EXPECT_EQ(scheduler_driver(), "");
  env_.set(kSchedulerDriverVariable, "local\xff");
  EXPECT_EQ(scheduler_driver(), std::nullopt);
}

TEST_F(SelectionTest, NoSectionAndNoDriverGiveNothingQuietly) {
  for (const std::optional<std::string>& driver :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(" \t\u3000"), std::optional<std::string>("bad\xff")}) {
    env_.set(kSchedulerDriverVariable, driver);
    EXPECT_EQ(configured_scheduler(std::nullopt), std::nullopt);
    EXPECT_EQ(configured_scheduler(SchedulerConfig{}), std::nullopt);
  }
  EXPECT_THAT(log_.lines(), IsEmpty());
}

// What the unsupported-driver warning ends with: the drivers KOVRA_SCHEDULER_DRIVER takes.
constexpr const char* kExpectedDrivers =
    " expected=one of `local_sqlite`, `local_postgres`, `cloud_tasks`";

TEST_F(SelectionTest, UnsupportedDriversWarnWithTheTrimmedText) {
  struct Case {
    const char* value;
    const char* shown;
  };
  const Case cases[] = {{"Cloud_Tasks", "Cloud_Tasks"},
                        {"noop", "noop"},
                        {" local_sqlite", "local_sqlite"},
                        {"local_postgres\n", "local_postgres"},
                        {" cloud tasks ", "cloud tasks"}};
  for (const Case& c : cases) {
    kovra::testing::CapturedLog log("trace");
    env_.set(kSchedulerDriverVariable, c.value);
    EXPECT_EQ(configured_scheduler(std::nullopt), std::nullopt) << c.value;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.value;
    // The line from its level on, which the words the variable takes end.
    EXPECT_THAT(lines[0], EndsWith(" WARN kovra::control: Unsupported scheduler backend "
                                   "configured; using noop driver=" +
                                   std::string(c.shown) + kExpectedDrivers));
  }
}

TEST_F(SelectionTest, CloudTasksFromTheEnvironmentKeepsRawValues) {
  env_.set(kSchedulerDriverVariable, "  cloud_tasks \t")
      .set(kSchedulerProjectIdVariable, " proj ")
      .set(kSchedulerLocationVariable, "europe-west1")
      .set(kSchedulerQueueVariable, "wakeups")
      .set(kSchedulerAuthTokenVariable, "  tok en  ");
  const auto settings = configured_scheduler(std::nullopt);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->project_id, " proj ");
  EXPECT_EQ(settings->location, "europe-west1");
  EXPECT_EQ(settings->queue, "wakeups");
  EXPECT_EQ(settings->target_url, "");  // missing values are the set-up's business
  ASSERT_TRUE(settings->callback_auth);
  ASSERT_NE(settings->callback_auth->shared_secret(), nullptr);
  EXPECT_EQ(*settings->callback_auth->shared_secret(), Secret::literal("  tok en  "));
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(SelectionTest, CallbackAuthFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> token, audience, email;
    std::optional<SchedulerCallbackAuthConfig> expected;
  };
  const Case cases[] = {
      {"token wins over the audience", "t", "aud", "sa@example.iam",
       SchedulerCallbackAuthConfig{Secret::literal("t")}},
      {"blank token, audience without e-mail", " ", "aud", std::nullopt,
       SchedulerCallbackAuthConfig{GoogleOidcAuthConfig{"aud", ""}}},
      {"audience and e-mail, raw", std::nullopt, " aud ", " sa@x ",
       SchedulerCallbackAuthConfig{GoogleOidcAuthConfig{" aud ", " sa@x "}}},
      {"e-mail alone gives none", std::nullopt, std::nullopt, "sa@x", std::nullopt},
      {"blank audience gives none", "", "\t", "sa@x", std::nullopt},
  };
  env_.set(kSchedulerDriverVariable, "cloud_tasks");
  for (const Case& c : cases) {
    env_.set(kSchedulerAuthTokenVariable, c.token)
        .set(kSchedulerAudienceVariable, c.audience)
        .set(kSchedulerServiceAccountEmailVariable, c.email);
    const auto settings = configured_scheduler(std::nullopt);
    ASSERT_TRUE(settings) << c.name;
    EXPECT_EQ(settings->callback_auth, c.expected) << c.name;
  }
}

TEST_F(SelectionTest, TheSectionIsCopiedAndTheEnvironmentIgnored) {
  CloudTasksSchedulerConfig file;
  file.project_id = "file-project";
  file.location = "";
  file.queue = " q ";
  file.target_url = "https://example.com/wake";
  file.callback_auth = SchedulerCallbackAuthConfig{GoogleOidcAuthConfig{"aud", ""}};
  env_.set(kSchedulerProjectIdVariable, "env-project").set(kSchedulerAuthTokenVariable, "t");
  for (const std::optional<std::string>& driver :
       {std::optional<std::string>(), std::optional<std::string>("Cloud_Tasks"),
        std::optional<std::string>("cloud_tasks"), std::optional<std::string>("noop")}) {
    env_.set(kSchedulerDriverVariable, driver);
    EXPECT_EQ(configured_scheduler(section_of(file)), file);
  }
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST(CloudTasksNonEmpty, TrimsOrGivesNothing) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {{"", std::nullopt},
                        {"   ", std::nullopt},
                        {"\t\n\u00a0\u3000", std::nullopt},
                        {"  word  ", "word"},
                        {"\u2003two words\n", "two words"},
                        {"plain", "plain"}};
  for (const Case& c : cases) EXPECT_EQ(cloud_tasks::non_empty(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace kovra::control::scheduler
