#include "control/scheduler/cloud_tasks.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/scheduler/selection.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/closed_port.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "util/base64.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::control::scheduler {
namespace {

namespace asio = boost::asio;
using config::Secret;
using config::proto::CloudTasksSchedulerConfig;
using config::proto::GoogleOidcAuthConfig;
using config::proto::SchedulerCallbackAuthConfig;
using kovra::testing::HttpTestReply;
using kovra::testing::HttpTestRequest;
using kovra::testing::HttpTestServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Json = nlohmann::json;

constexpr util::Micros kNow = 1'700'000'000'000'000;  // 2023-11-14T22:13:20Z
constexpr util::Micros kHorizon = kNow + kCheckpointHorizonSeconds * 1'000'000;
constexpr const char* kAccessToken = "ya29.test-access-token";
constexpr const char* kTaskName = "projects/p/locations/l/queues/q/tasks/0123456789";
const std::string kPayload =
    R"({"namespace":"default","schedule_id":"daily","revision":3,"intended_run_at":1700003600000000})";

CloudTasksSchedulerConfig complete_settings() {
  CloudTasksSchedulerConfig settings;
  settings.project_id = "p";
  settings.location = "l";
  settings.queue = "q";
  settings.target_url = "https://receiver.example/wake";
  return settings;
}

ScheduleWakeupRequest request_at(util::Micros fire_at, std::string payload = kPayload) {
  return {"default", "daily", 3, fire_at, std::move(payload)};
}

// A Cloud Tasks stand-in on 127.0.0.1 that answers with `reply_`, and backends built against it
// with a fixed clock and a counting token source. Every scheduler variable is unset.
class CloudTasksTest : public ::testing::Test {
 protected:
  CloudTasksTest() {
    for (const char* name :
         {kSchedulerProjectIdVariable, kSchedulerLocationVariable, kSchedulerQueueVariable,
          kSchedulerTargetUrlVariable, kSchedulerAuthTokenVariable, kSchedulerAudienceVariable,
          kSchedulerServiceAccountEmailVariable, kGcpProjectIdVariable}) {
      env_.unset(name);
    }
  }

  CloudTasksServices services() {
    CloudTasksServices services;
    services.credentials = [tokens = tokens_, fail = fail_tokens_]() -> AccessTokenSource {
      return [tokens, fail]() -> asio::awaitable<std::string> {
        ++*tokens;
        if (*fail) throw Error("metadata server unreachable");
        co_return kAccessToken;
      };
    };
    services.api_base = server_.url("/v2");
    services.clock = [] { return kNow; };
    return services;
  }

  std::shared_ptr<CloudTasksSchedulerBackend> build(CloudTasksSchedulerConfig settings) {
    return run(CloudTasksSchedulerBackend::create(std::move(settings), services()));
  }

  // The construction error's message and its whole chain.
  std::pair<std::string, std::string> build_failure(CloudTasksSchedulerConfig settings,
                                                    CloudTasksServices services) {
    try {
      run(CloudTasksSchedulerBackend::create(std::move(settings), std::move(services)));
    } catch (const Error& error) {
      return {error.message(), error.chain_text()};
    }
    ADD_FAILURE() << "construction succeeded";
    return {};
  }

  template <typename T>
  T run(asio::awaitable<T> body) {
    return kovra::testing::run_bounded(runtime_, std::move(body), std::chrono::seconds(20));
  }

  std::string schedule_failure(CloudTasksSchedulerBackend& backend, ScheduleWakeupRequest request) {
    try {
      run(backend.schedule(std::move(request)));
    } catch (const Error& error) {
      return error.message();
    }
    ADD_FAILURE() << "schedule succeeded";
    return {};
  }

  // The task object of the one create request the server got.
  Json only_task() {
    const auto requests = server_.requests();
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return Json::object();
    return Json::parse(requests.back().body).at("task");
  }

  kovra::testing::ScopedEnv env_;
  std::shared_ptr<std::atomic<int>> tokens_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> fail_tokens_ = std::make_shared<std::atomic<bool>>(false);
  HttpTestReply reply_{200, std::string(R"({"name":")") + kTaskName + R"(","view":"BASIC"})"};
  std::mutex reply_mutex_;
  HttpTestServer server_{[this](const HttpTestRequest&) {
    std::lock_guard lock(reply_mutex_);
    return reply_;
  }};
  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 1}};

  void answer(HttpTestReply reply) {
    std::lock_guard lock(reply_mutex_);
    reply_ = std::move(reply);
  }
};

TEST_F(CloudTasksTest, CreatesOneTaskDueAtTheFireTime) {
  CloudTasksSchedulerConfig settings = complete_settings();
  settings.callback_auth = SchedulerCallbackAuthConfig{Secret::literal(" cb-token ")};
  auto backend = build(settings);
  kovra::testing::CapturedLog log("kovra::control=trace");

  const util::Micros fire_at = kNow + 3'600'000'000 + 250'000;
  const ScheduledWakeup result = run(backend->schedule(request_at(fire_at)));
  EXPECT_EQ(result.handle, kTaskName);
  EXPECT_TRUE(result.armed);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const HttpTestRequest& create = requests[0];
  EXPECT_EQ(create.method, "POST");
  EXPECT_EQ(create.target, "/v2/projects/p/locations/l/queues/q/tasks");
  EXPECT_EQ(create.header("Authorization"), std::string("Bearer ") + kAccessToken);
  EXPECT_EQ(create.header("Content-Type"), "application/json");
  EXPECT_EQ(create.body,
            R"({"task":{"scheduleTime":"2023-11-14T23:13:20.250+00:00","httpRequest":{)"
            R"("httpMethod":"POST","url":"https://receiver.example/wake","headers":{)"
            R"("Content-Type":"application/json","X-Kovra-Scheduler-Token":" cb-token "},)"
            R"("body":")" +
                util::base64::encode(kPayload) + R"("}}})");
  EXPECT_EQ(*tokens_, 1);
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(CloudTasksTest, FarWakeupsAreArmedAsCheckpointsAtTheHorizon) {
  struct Case {
    const char* name;
    util::Micros fire_at;
    util::Micros scheduled;
    bool checkpoint;
  };
  const Case cases[] = {
      {"exactly at the horizon", kHorizon, kHorizon, false},
      {"one microsecond later", kHorizon + 1, kHorizon, true},
      {"a year ahead", kNow + 365LL * 86'400'000'000, kHorizon, true},
      {"in the past", kNow - 86'400'000'000, kNow - 86'400'000'000, false},
  };
  auto backend = build(complete_settings());
  for (const Case& c : cases) {
    kovra::testing::CapturedLog log("kovra::control=trace");
    const std::size_t before = server_.request_count();
    const ScheduledWakeup result = run(backend->schedule(request_at(c.fire_at)));
    EXPECT_EQ(result.handle, kTaskName) << c.name;
    EXPECT_TRUE(result.armed) << c.name;
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    const Json task = Json::parse(requests.back().body).at("task");
    EXPECT_EQ(task.at("scheduleTime"), cloud_tasks::schedule_time_text(c.scheduled)) << c.name;
    // A checkpoint carries the unchanged payload: it still names the final run time.
    EXPECT_EQ(util::base64::decode(task.at("httpRequest").at("body").get<std::string>()), kPayload)
        << c.name;
    const auto lines = log.lines();
    if (c.checkpoint) {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_THAT(lines[0],
                  HasSubstr("INFO kovra::control::scheduler::cloud_tasks: Scheduling Cloud Tasks "
                            "checkpoint before the final intended fire time schedule_id=daily "
                            "schedule_at=2023-12-14 22:12:20 UTC fire_at="));
    } else {
      EXPECT_THAT(lines, IsEmpty()) << c.name;
    }
  }
}

TEST(CloudTasksScheduleTime, Rfc3339WithTheFewestFractionDigits) {
  struct Case {
    util::Micros time;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {kNow, "2023-11-14T22:13:20+00:00"},
      {kNow + 250'000, "2023-11-14T22:13:20.250+00:00"},
      {kNow + 1, "2023-11-14T22:13:20.000001+00:00"},
      {kNow + 123'456, "2023-11-14T22:13:20.123456+00:00"},
      {-1, "1969-12-31T23:59:59.999999+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(cloud_tasks::schedule_time_text(c.time), c.text);
}

TEST_F(CloudTasksTest, CallbackAuthDecidesTheTokenHeaderAndTheOidcToken) {
  struct Case {
    const char* name;
    std::optional<SchedulerCallbackAuthConfig> auth;
    std::optional<std::string> env_token, env_email, env_audience;
    std::optional<std::string> header;
    std::optional<Json> oidc;
  };
  const Case cases[] = {
      {"oidc with a blank e-mail has no oidcToken",
       SchedulerCallbackAuthConfig{GoogleOidcAuthConfig{"aud", "  "}}, "env-token", "env@sa",
       std::nullopt, std::nullopt, std::nullopt},
      {"oidc with a blank audience names the account only",
       SchedulerCallbackAuthConfig{GoogleOidcAuthConfig{" ", " sa@p.iam "}}, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, Json{{"serviceAccountEmail", "sa@p.iam"}}},
      {"oidc with both", SchedulerCallbackAuthConfig{GoogleOidcAuthConfig{"aud", "sa@p.iam"}},
       std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       Json{{"serviceAccountEmail", "sa@p.iam"}, {"audience", "aud"}}},
      {"no auth: token and e-mail from the environment, both kept", std::nullopt, " t ", "e@sa",
       std::nullopt, " t ", Json{{"serviceAccountEmail", "e@sa"}}},
      {"no auth: only an e-mail", std::nullopt, std::nullopt, "e@sa", " ", std::nullopt,
       Json{{"serviceAccountEmail", "e@sa"}}},
      {"no auth and no variables", std::nullopt, " ", std::nullopt, "aud-alone", std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    env_.set(kSchedulerAuthTokenVariable, c.env_token)
        .set(kSchedulerServiceAccountEmailVariable, c.env_email)
        .set(kSchedulerAudienceVariable, c.env_audience);
    CloudTasksSchedulerConfig settings = complete_settings();
    settings.callback_auth = c.auth;
    auto backend = build(settings);
    const std::size_t before = server_.request_count();
    run(backend->schedule(request_at(kNow)));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    const Json http_request = Json::parse(requests.back().body).at("task").at("httpRequest");
    Json headers = {{"Content-Type", "application/json"}};
    if (c.header) headers["X-Kovra-Scheduler-Token"] = *c.header;
    EXPECT_EQ(http_request.at("headers"), headers) << c.name;
    if (c.oidc) {
      EXPECT_EQ(http_request.at("oidcToken"), *c.oidc) << c.name;
    } else {
      EXPECT_FALSE(http_request.contains("oidcToken")) << c.name;
    }
  }
}

TEST_F(CloudTasksTest, EmptyPayloadGivesAnEmptyBody) {
  auto backend = build(complete_settings());
  run(backend->schedule(request_at(kNow, "")));
  EXPECT_EQ(only_task().at("httpRequest").at("body"), "");
}

TEST_F(CloudTasksTest, CreateAnswers) {
  struct Case {
    const char* name;
    HttpTestReply reply;
    std::optional<std::string> handle;  // on success
    const char* error;                  // nullptr: success
  };
  const Case cases[] = {
      {"empty object", {200, "{}"}, std::nullopt, nullptr},
      {"null name", {201, R"({"name":null})"}, std::nullopt, nullptr},
      {"other members ignored, nested names too",
       {200, R"({"httpRequest":{"name":1,"name":2},"name":"t/1"})"},
       "t/1",
       nullptr},
      {"name twice",
       {200, R"({"name":"a","name":"b"})"},
       std::nullopt,
       "failed to parse Cloud Tasks response"},
      {"name of another type",
       {200, R"({"name":5})"},
       std::nullopt,
       "failed to parse Cloud Tasks response"},
      {"not JSON", {200, "<html>"}, std::nullopt, "failed to parse Cloud Tasks response"},
      {"empty body", {200, ""}, std::nullopt, "failed to parse Cloud Tasks response"},
      {"an array", {200, R"(["x"])"}, std::nullopt, "failed to parse Cloud Tasks response"},
      {"refused",
       {403, R"({"error":{"code":403}})"},
       std::nullopt,
       R"(cloud tasks create failed: status=403 Forbidden body={"error":{"code":403}})"},
      {"unknown status",
       {599, "odd"},
       std::nullopt,
       "cloud tasks create failed: status=599 <unknown status code> body=odd"},
      {"redirect", {302, ""}, std::nullopt, "cloud tasks create failed: status=302 Found body="},
  };
  auto backend = build(complete_settings());
  for (const Case& c : cases) {
    answer(c.reply);
    if (c.error) {
      EXPECT_EQ(schedule_failure(*backend, request_at(kNow)), c.error) << c.name;
    } else {
      const ScheduledWakeup result = run(backend->schedule(request_at(kNow)));
      EXPECT_EQ(result.handle, c.handle) << c.name;
      EXPECT_TRUE(result.armed) << c.name;
    }
  }
}

TEST_F(CloudTasksTest, ARefusalDoesNotRepeatTheTargetUrlsSecrets) {
  CloudTasksSchedulerConfig settings = complete_settings();
  settings.target_url = "https://hook:pw-secret@receiver.example/wake?key=q-secret";
  auto backend = build(settings);
  answer({400, R"({"error":{"message":"Invalid url: )" + settings.target_url + R"("}})"});
  EXPECT_EQ(schedule_failure(*backend, request_at(kNow)),
            R"(cloud tasks create failed: status=400 Bad Request body={"error":{"message":)"
            R"("Invalid url: https://***@receiver.example/wake?***"}})");
}

TEST_F(CloudTasksTest, TransportAndCredentialFailures) {
  auto backend = build(complete_settings());

  // The token source fails: its error comes back unchanged and nothing is sent.
  *fail_tokens_ = true;
  EXPECT_EQ(schedule_failure(*backend, request_at(kNow)), "metadata server unreachable");
  try {
    run(backend->cancel(kTaskName));
    ADD_FAILURE() << "cancel succeeded";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "metadata server unreachable");
  }
  EXPECT_EQ(server_.request_count(), 0u);
  *fail_tokens_ = false;

  // Nothing listens at the API's address.
  const kovra::testing::ClosedPort closed;
  const std::string closed_base = closed.url("/v2");
  CloudTasksServices unreachable = services();
  unreachable.api_base = closed_base;
  auto lost = run(CloudTasksSchedulerBackend::create(complete_settings(), unreachable));
  try {
    run(lost->schedule(request_at(kNow)));
    ADD_FAILURE() << "schedule succeeded";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "failed to create Cloud Task");
    EXPECT_THAT(error.chain_text(), HasSubstr("cannot connect"));
    EXPECT_THAT(error.chain_text(), Not(HasSubstr(kAccessToken)));
  }
  try {
    run(lost->cancel(kTaskName));
    ADD_FAILURE() << "cancel succeeded";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "failed to delete Cloud Task");
  }
}

TEST_F(CloudTasksTest, CancelDeletesTheTaskAndTakes404AsDone) {
  struct Case {
    HttpTestReply reply;
    const char* error;
  };
  const Case cases[] = {
      {{200, "{}"}, nullptr},
      {{204, ""}, nullptr},
      {{404, R"({"error":"NOT_FOUND"})"}, nullptr},
      {{500, "boom"}, "cloud tasks delete failed: status=500 Internal Server Error body=boom"},
      {{403, ""}, "cloud tasks delete failed: status=403 Forbidden body="},
  };
  auto backend = build(complete_settings());
  for (const Case& c : cases) {
    answer(c.reply);
    const std::size_t before = server_.request_count();
    if (c.error) {
      try {
        run(backend->cancel(kTaskName));
        ADD_FAILURE() << "cancel succeeded";
      } catch (const Error& error) {
        EXPECT_EQ(error.message(), c.error);
      }
    } else {
      EXPECT_NO_THROW(run(backend->cancel(kTaskName))) << c.reply.status;
    }
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method, "DELETE");
    EXPECT_EQ(requests.back().target, std::string("/v2/") + kTaskName);
    EXPECT_EQ(requests.back().header("Authorization"), std::string("Bearer ") + kAccessToken);
  }
}

TEST_F(CloudTasksTest, HandlesThatAreNoTaskNamesAreDoneWithoutARequest) {
  auto backend = build(complete_settings());
  for (const char* handle :
       {"", "0190c3f1-8a2b-7c3d-9e4f-0123456789ab", "projects/p/locations/l/queues/q",
        "projects/p/locations/l/queues/q/tasks/", "projects/p/locations/l/queues/q/tasks/t/x",
        "projects/p/locations/l/queues/../tasks/t", "projects/p/locations/l/queues/q/tasks/t?x=1",
        "projects/p/locations/l/queues/q/tasks/a%2Fb", "../../v1/projects/p"}) {
    EXPECT_FALSE(cloud_tasks::is_task_name(handle)) << handle;
    EXPECT_NO_THROW(run(backend->cancel(handle))) << handle;
  }
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(
      cloud_tasks::is_task_name("projects/example.com:my-proj/locations/europe-west1/"
                                "queues/wake_ups/tasks/123-abc_~"));
}

TEST_F(CloudTasksTest, ConstructionFillsBlanksFromTheEnvironment) {
  CloudTasksSchedulerConfig settings;
  settings.project_id = "  ";
  settings.queue = "file-queue";
  env_.set(kGcpProjectIdVariable, "gcp-project")
      .set(kSchedulerLocationVariable, " us-east1 ")
      .set(kSchedulerQueueVariable, "env-queue")
      .set(kSchedulerTargetUrlVariable, "https://env.example/wake");
  auto backend = build(settings);
  EXPECT_EQ(backend->fields().queue_path,
            "projects/gcp-project/locations/ us-east1 /queues/file-queue");
  EXPECT_EQ(backend->fields().target_url, "https://env.example/wake");

  // KOVRA_SCHEDULER_PROJECT_ID comes before GCP_PROJECT_ID.
  env_.set(kSchedulerProjectIdVariable, "kovra-project");
  EXPECT_EQ(build(settings)->fields().queue_path,
            "projects/kovra-project/locations/ us-east1 /queues/file-queue");
}

TEST_F(CloudTasksTest, ConstructionFailures) {
  const std::string incomplete =
      "cloud_tasks scheduler requires project_id, location, queue, and target_url";
  for (auto blank : {&CloudTasksSchedulerConfig::project_id, &CloudTasksSchedulerConfig::location,
                     &CloudTasksSchedulerConfig::queue, &CloudTasksSchedulerConfig::target_url}) {
    CloudTasksSchedulerConfig settings = complete_settings();
    settings.*blank = " ";
    EXPECT_EQ(build_failure(settings, services()).first, incomplete);
  }

  CloudTasksServices no_credentials = services();
  no_credentials.credentials = []() -> AccessTokenSource {
    throw Error("could not find default credentials");
  };
  const auto [message, chain] = build_failure(complete_settings(), no_credentials);
  EXPECT_EQ(message, "failed to build Google access token credentials for Cloud Tasks");
  EXPECT_THAT(chain, HasSubstr("could not find default credentials"));
  no_credentials.credentials = nullptr;
  EXPECT_EQ(build_failure(complete_settings(), no_credentials).first,
            "failed to build Google access token credentials for Cloud Tasks");

  // The callback secret is resolved once, at construction; its failure ends it.
  CloudTasksSchedulerConfig shared = complete_settings();
  shared.callback_auth =
      SchedulerCallbackAuthConfig{Secret::reference("CALLBACK", config::SecretSource::env)};
  CloudTasksServices resolving = services();
  resolving.resolve_secret = [](const Secret& secret) -> asio::awaitable<std::string> {
    if (secret.reference_value()->key == "CALLBACK") throw Error("Env var CALLBACK not set");
    co_return "unused";
  };
  EXPECT_EQ(build_failure(shared, resolving).first, "Env var CALLBACK not set");
  resolving.resolve_secret = [](const Secret&) -> asio::awaitable<std::string> {
    co_return " resolved ";
  };
  auto backend = run(CloudTasksSchedulerBackend::create(shared, resolving));
  EXPECT_EQ(backend->fields().callback_token, " resolved ");
}

}  // namespace
}  // namespace kovra::control::scheduler
