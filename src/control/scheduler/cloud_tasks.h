#pragma once

// The scheduler backend on Google Cloud Tasks (REST API v2): each wake-up is one HTTP task in a
// queue, which Cloud Tasks POSTs to the target URL at its schedule time. The backend only
// creates and deletes tasks; it never sees a delivery.
//
// A wake-up due more than kCheckpointHorizonSeconds ahead is armed as a checkpoint: the same
// task (URL, headers, OIDC identity, unchanged payload) due at the horizon instead. The payload
// still names the final run time ("intended_run_at"), so its receiver can tell a checkpoint
// from the final wake-up and arm the schedule again, which moves on by another horizon.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/model.h"
#include "control/scheduler/backend.h"
#include "util/time.h"

namespace kovra::net {
class Client;
}  // namespace kovra::net

namespace kovra::control::scheduler {

// The public endpoint of the Cloud Tasks REST API, version 2.
inline constexpr std::string_view kCloudTasksApiBase = "https://cloudtasks.googleapis.com/v2";

// 30 days less 60 seconds: the furthest ahead a task is scheduled.
inline constexpr std::int64_t kCheckpointHorizonSeconds = 2'591'940;

// Gives a current OAuth access token for the cloud-platform scope, or throws the credential
// library's error.
using AccessTokenSource = std::function<boost::asio::awaitable<std::string>()>;

// Builds the token source from the deployment's Google credentials; throws when none can be
// found.
using CredentialsFactory = std::function<AccessTokenSource()>;

// Resolves a configuration secret to its text (the configuration's secret resolution), or
// throws its error.
using SecretResolver =
    std::function<boost::asio::awaitable<std::string>(const config::Secret& secret)>;

// What the backend needs from outside its settings. The assembly supplies the credentials and
// the secret resolution; tests also point `api_base` at a loopback server and fix the clock.
struct CloudTasksServices {
  CredentialsFactory credentials;
  // Null: only a literal callback token can be used.
  SecretResolver resolve_secret;
  std::string api_base = std::string(kCloudTasksApiBase);
  util::Clock clock = util::now_micros;
  // The total time-out of every request.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
};

class CloudTasksSchedulerBackend final : public SchedulerBackend {
 public:
  // Builds the backend, steps in this order, the first failure thrown:
  //   1. project = the settings' project_id unless blank (trimmed), else
  //      KOVRA_SCHEDULER_PROJECT_ID, else GCP_PROJECT_ID, else empty (environment values
  //      untrimmed);
  //   2. location, queue and target URL likewise from KOVRA_SCHEDULER_LOCATION, _QUEUE and
  //      _TARGET_URL;
  //   3. any of the four empty: "cloud_tasks scheduler requires project_id, location, queue, and
  //      target_url";
  //   4. the credentials (`services.credentials`); failure: "failed to build Google access token
  //      credentials for Cloud Tasks" with the cause;
  //   5. the callback auth: a shared secret gives the resolved token (untrimmed); Google OIDC
  //      gives the non-blank audience and service account e-mail (trimmed); none reads
  //      KOVRA_SCHEDULER_AUTH_TOKEN, KOVRA_SCHEDULER_SERVICE_ACCOUNT_EMAIL and
  //      KOVRA_SCHEDULER_AUDIENCE, each when not blank (untrimmed);
  //   6. the HTTP client; failure: "failed to build Cloud Tasks HTTP client".
  static boost::asio::awaitable<std::shared_ptr<CloudTasksSchedulerBackend>> create(
      config::proto::CloudTasksSchedulerConfig settings, CloudTasksServices services);

  struct Fields {
    std::string queue_path;  // "projects/{p}/locations/{l}/queues/{q}"
    std::string target_url;
    std::string api_base;
    std::optional<std::string> callback_token;         // "X-Kovra-Scheduler-Token"
    std::optional<std::string> service_account_email;  // the OIDC identity of each call
    std::optional<std::string> audience;               // its audience
    std::shared_ptr<net::Client> http_client;
    AccessTokenSource credentials;
    util::Clock clock;
    std::chrono::milliseconds request_timeout;
  };
  explicit CloudTasksSchedulerBackend(Fields fields) noexcept;
  ~CloudTasksSchedulerBackend() override;

  const Fields& fields() const noexcept { return fields_; }

  // Creates one task due at `fire_at` (or at the horizon, logging the checkpoint at info level)
  // and gives its name from the answer (none when the answer has none) with armed true. A fire
  // time in the past is passed on as it is. Errors: the credentials' error unchanged; "failed to
  // create Cloud Task" (transport, with the cause); "cloud tasks create failed: status={status}
  // body={body}" (the body without the target URL's secrets, util::scrub_url_secrets); "failed to
  // parse Cloud Tasks response" (with the cause).
  boost::asio::awaitable<ScheduledWakeup> schedule(ScheduleWakeupRequest request) override;

  // Deletes the task named `handle`; 404 counts as done. A handle that is not a Cloud Tasks
  // task name ("projects/.../locations/.../queues/.../tasks/...") names nothing this backend
  // could have made, so it counts as done without a request. Errors: the credentials' error
  // unchanged; "failed to delete Cloud Task" (transport, with the cause); "cloud tasks delete
  // failed: status={status} body={body}".
  boost::asio::awaitable<void> cancel(std::string_view handle) override;

  // Cloud Tasks delivers the wake-ups: nothing runs here in the background.
  boost::asio::awaitable<void> close() override;

  // The current access token (CloudTasksSchedulerBackend::bearer_token).
  boost::asio::awaitable<std::string> bearer_token() const;

 private:
  Fields fields_;
};

namespace cloud_tasks {

// `time` as RFC 3339 in UTC: the fraction only when not zero, with 3 or 6 digits (the fewest
// that show it), and the offset "+00:00": "2024-05-01T12:00:00.250+00:00".
std::string schedule_time_text(util::Micros time);

// The compact JSON body of task creation for one wake-up (members in the order of the REST
// API's CreateTaskRequest as this backend writes it).
std::string create_task_body(const CloudTasksSchedulerBackend::Fields& fields,
                             util::Micros schedule_time, std::string_view payload);

// The handle that a create answer's body gives: its "name" member, or nullopt when that is
// missing or null. Throws kovra::Error when the body is not a JSON object, has "name" twice or
// holds a "name" that is neither a string nor null.
std::optional<std::string> task_name_of(std::string_view body);

// Whether `handle` has the form of a task's resource name: "projects/P/locations/L/queues/Q/
// tasks/T", each part non-empty, made of letters, digits and "-", "_", ".", ":", "~", and
// neither "." nor "..".
bool is_task_name(std::string_view handle);

}  // namespace cloud_tasks

}  // namespace kovra::control::scheduler
