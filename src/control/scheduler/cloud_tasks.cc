/*
 * Arms and cancels wake-ups as tasks of a Google Cloud Tasks queue, over its HTTP interface.
 * Creation gathers queue, target URL, credentials and callback authentication from the settings,
 * with environment variables as fallback, into one set of fields that the requests then read.
 * Scheduling wraps the payload in a JSON task, posts it and returns the task name from the reply
 * as the handle. Cancelling checks that handle and deletes the task it names. Failures are
 * rethrown with a context message that says which step failed.
 */
#include "control/scheduler/cloud_tasks.h"

#include <exception>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "control/scheduler/selection.h"
#include "control/scheduler/status_text.h"
#include "net/client.h"
#include "telemetry/log.h"
#include "util/base64.h"
#include "util/env.h"
#include "util/error.h"
#include "util/json.h"
#include "util/outcome.h"
#include "util/redaction.h"
#include "util/time.h"

namespace kovra::control::scheduler {
namespace {

namespace asio = boost::asio;
namespace http = net;
using config::proto::CloudTasksSchedulerConfig;
using config::proto::GoogleOidcAuthConfig;
using telemetry::field;

constinit telemetry::LogTarget kLog{"kovra::control::scheduler::cloud_tasks"};

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// An instant as the checkpoint log shows it: "2024-05-01 12:00:00.250 UTC".
std::string log_time_text(util::Micros time) {
  // Index 10 is the "T" after the ten-character date, and the last six characters are the "+00:00"
  // offset. "2024-05-01T12:00:00.250+00:00" thus becomes "2024-05-01 12:00:00.250" before the
  // suffix is added.
  std::string text = util::format_rfc3339_utc(time);  // "...THH:MM:SS[.fff]+00:00"
  text[10] = ' ';
  text.resize(text.size() - 6);
  return text + " UTC";
}

// `error` as a kovra::Error with its chain, under `context`.
Error with_cause(const std::exception& error, std::string context) {
  // An Error is copied so that the context it already carries survives; another exception gives up
  // only its message text.
  Error wrapped = dynamic_cast<const Error*>(&error) != nullptr
                      ? *dynamic_cast<const Error*>(&error)
                      : Error(error.what());
  wrapped.with_context(std::move(context));
  return wrapped;
}

// The value of `outcome`, or its failure with `context` as the outermost message.
template <typename T>
T unless_failed(util::Outcome<T> outcome, std::string_view context) {
  if (!outcome.failure()) return std::move(outcome).value();
  try {
    // The failure is held as an exception pointer, so it has to be thrown again before its message
    // can be read and wrapped.
    std::rethrow_exception(outcome.failure());
  } catch (const std::exception& error) {
    throw with_cause(error, std::string(context));
  }
}

// The setting's own value unless blank, else the first of `variables` that is set, else empty.
std::string setting(std::string value, std::initializer_list<const char*> variables) {
  if (auto given = cloud_tasks::non_empty(std::move(value))) return std::move(*given);
  // The order of the list is the priority: the first variable that yields a value ends the search.
  for (const char* variable : variables) {
    if (auto found = util::env::var(variable)) return std::move(*found);
  }
  return {};
}

// Leaves out "/", "?", "#" and "%", so an id made of these characters cannot add a path step, a
// query, a fragment or an escape to a URL.
bool is_segment_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':' || c == '~';
}

}  // namespace

namespace cloud_tasks {

std::string schedule_time_text(util::Micros time) { return util::format_rfc3339_utc(time); }

std::string create_task_body(const CloudTasksSchedulerBackend::Fields& fields,
                             util::Micros schedule_time, std::string_view payload) {
  using Json = nlohmann::ordered_json;
  // The ordered JSON type keeps members in the order they are added, so the body's layout follows
  // the statements below.
  Json headers = Json::object();
  headers["Content-Type"] = "application/json";
  if (fields.callback_token) headers["X-Kovra-Scheduler-Token"] = *fields.callback_token;
  Json http_request = Json::object();
  http_request["httpMethod"] = "POST";
  http_request["url"] = fields.target_url;
  http_request["headers"] = std::move(headers);
  // The payload may hold arbitrary bytes, which JSON text cannot carry, so it travels as base64.
  http_request["body"] = util::base64::encode(payload);
  // The audience is a member of the OIDC token, so without a service account it is not sent at
  // all.
  if (fields.service_account_email) {
    Json oidc = Json::object();
    oidc["serviceAccountEmail"] = *fields.service_account_email;
    if (fields.audience) oidc["audience"] = *fields.audience;
    http_request["oidcToken"] = std::move(oidc);
  }
  Json task = Json::object();
  task["scheduleTime"] = schedule_time_text(schedule_time);
  task["httpRequest"] = std::move(http_request);
  Json body = Json::object();
  body["task"] = std::move(task);
  try {
    return body.dump();
  } catch (const nlohmann::json::exception& error) {
    // Only a setting that is not valid UTF-8 gets here.
    throw Error("cannot encode the Cloud Tasks request: {}", error.what());
  }
}

std::optional<std::string> task_name_of(std::string_view body) {
  using Json = nlohmann::json;
  int names = 0;
  // The parsed document keeps a single value per key, so a repeated name has to be counted during
  // parsing. Depth 1 limits the count to keys of the outermost object: a "name" inside a nested
  // object does not add to it. Returning true keeps every element in the document.
  Json::parser_callback_t count_names = [&names](int depth, Json::parse_event_t event,
                                                 Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && parsed == "name") ++names;
    return true;
  };
  Json document;
  try {
    document = util::parse_json(body, count_names);
  } catch (const Json::exception& error) {
    throw Error("invalid JSON: {}", error.what());
  }
  if (!document.is_object()) throw Error("expected a JSON object");
  if (names > 1) throw Error("duplicate field `name`");
  const auto name = document.find("name");
  // A reply with no name, or a null one, is accepted; the wake-up then has no handle to cancel it
  // by.
  if (name == document.end() || name->is_null()) return std::nullopt;
  if (!name->is_string()) throw Error("invalid type of field `name`: expected a string");
  return name->get<std::string>();
}

// Accepts exactly the form "projects/p/locations/l/queues/q/tasks/t". Each pass takes one
// collection word and its id off the front of the rest.
bool is_task_name(std::string_view handle) {
  static constexpr std::string_view kCollections[] = {"projects", "locations", "queues", "tasks"};
  std::string_view rest = handle;
  for (const std::string_view collection : kCollections) {
    // The size test comes before the index, so a text that stops right after the collection word
    // is refused without reading past its end.
    if (!rest.starts_with(collection) || rest.size() <= collection.size() ||
        rest[collection.size()] != '/') {
      return false;
    }
    rest.remove_prefix(collection.size() + 1);
    const std::size_t slash = rest.find('/');
    const std::string_view id = rest.substr(0, slash);
    // "." and ".." consist of permitted characters, but URL handling can resolve them as path
    // steps and so reach a different resource.
    if (id.empty() || id == "." || id == "..") return false;
    for (const char c : id) {
      if (!is_segment_char(c)) return false;
    }
    const bool last = collection == "tasks";
    // A slash must follow each id but the last. "projects/p" fails for want of one, and
    // ".../tasks/t/x" fails because the task id has one.
    if (last != (slash == std::string_view::npos)) return false;
    if (!last) rest.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace cloud_tasks

CloudTasksSchedulerBackend::CloudTasksSchedulerBackend(Fields fields) noexcept
    : fields_(std::move(fields)) {}

CloudTasksSchedulerBackend::~CloudTasksSchedulerBackend() = default;

namespace {

// Construction steps 1 to 4: the queue, the target URL and the credentials.
CloudTasksSchedulerBackend::Fields queue_and_credentials(CloudTasksSchedulerConfig& settings,
                                                         CloudTasksServices& services) {
  // The scheduler's own project variable comes before the general one, so the queue can live in a
  // different project from the rest.
  const std::string project =
      setting(std::move(settings.project_id), {kSchedulerProjectIdVariable, kGcpProjectIdVariable});
  const std::string location = setting(std::move(settings.location), {kSchedulerLocationVariable});
  const std::string queue = setting(std::move(settings.queue), {kSchedulerQueueVariable});
  std::string target_url = setting(std::move(settings.target_url), {kSchedulerTargetUrlVariable});
  if (project.empty() || location.empty() || queue.empty() || target_url.empty()) {
    throw Error("cloud_tasks scheduler requires project_id, location, queue, and target_url");
  }

  CloudTasksSchedulerBackend::Fields fields;
  try {
    // These checks throw inside the try block so that a missing provider gets the same outer
    // context as one that fails.
    if (!services.credentials) throw Error("no Google credentials provider is configured");
    fields.credentials = services.credentials();
    if (!fields.credentials) throw Error("the Google credentials provider gave no token source");
  } catch (const std::exception& error) {
    throw with_cause(error, "failed to build Google access token credentials for Cloud Tasks");
  }
  fields.queue_path = "projects/" + project + "/locations/" + location + "/queues/" + queue;
  fields.target_url = std::move(target_url);
  // Moves out of the caller's objects. The caller may still use the callback settings and the
  // secret resolver afterwards, as those are left untouched here.
  fields.api_base = std::move(services.api_base);
  fields.clock = std::move(services.clock);
  fields.request_timeout = services.request_timeout;
  return fields;
}

// Construction step 6.
std::shared_ptr<http::Client> cloud_tasks_client(std::chrono::milliseconds timeout) {
  try {
    http::ClientOptions options;
    options.connect_timeout = timeout;
    options.request_timeout = timeout;
    options.total_timeout = timeout;
    return http::Client::create(options);
  } catch (const std::exception& error) {
    throw with_cause(error, "failed to build Cloud Tasks HTTP client");
  }
}

}  // namespace

asio::awaitable<std::shared_ptr<CloudTasksSchedulerBackend>> CloudTasksSchedulerBackend::create(
    CloudTasksSchedulerConfig settings, CloudTasksServices services) {
  // Runs before the first suspension, so an incomplete configuration fails before any secret is
  // resolved.
  Fields fields = queue_and_credentials(settings, services);

  // A callback_auth in the settings rules out the environment variables altogether, even where it
  // leaves a value blank. Configured authentication yields either a token or an OIDC identity,
  // while the variables can supply both, and each task then carries both.
  if (settings.callback_auth) {
    if (const config::Secret* secret = settings.callback_auth->shared_secret()) {
      // The resolver takes precedence even for a literal secret; the literal is read directly only
      // when there is no resolver.
      if (services.resolve_secret) {
        fields.callback_token = co_await services.resolve_secret(*secret);
      } else if (const std::string* literal = secret->literal_text()) {
        fields.callback_token = *literal;
      } else {
        throw Error("cannot resolve the Cloud Tasks callback token: no secret resolver");
      }
    } else if (const GoogleOidcAuthConfig* oidc = settings.callback_auth->google_oidc()) {
      fields.audience = cloud_tasks::non_empty(oidc->audience);
      fields.service_account_email = cloud_tasks::non_empty(oidc->service_account_email);
    }
  } else {
    fields.callback_token = util::env::non_blank(kSchedulerAuthTokenVariable);
    fields.service_account_email = util::env::non_blank(kSchedulerServiceAccountEmailVariable);
    fields.audience = util::env::non_blank(kSchedulerAudienceVariable);
  }

  fields.http_client = cloud_tasks_client(fields.request_timeout);
  co_return std::make_shared<CloudTasksSchedulerBackend>(std::move(fields));
}

asio::awaitable<std::string> CloudTasksSchedulerBackend::bearer_token() const {
  // No token is kept here: each request asks the source again, so reuse and renewal are up to the
  // source.
  co_return co_await fields_.credentials();
}

asio::awaitable<ScheduledWakeup> CloudTasksSchedulerBackend::schedule(
    ScheduleWakeupRequest request) {
  // A fire time beyond the horizon is cut down to it, so the payload arrives early. With the clock
  // at t and a horizon of h seconds, a wake-up due at t + h + 1 is sent for t + h. The payload is
  // unchanged and nothing here arms the remaining wait. A time in the past is passed on as it is.
  const util::Micros horizon = fields_.clock() + kCheckpointHorizonSeconds * kMicrosPerSecond;
  util::Micros schedule_at = request.fire_at_us;
  if (schedule_at > horizon) {
    schedule_at = horizon;
    KOVRA_INFO(kLog, "Scheduling Cloud Tasks checkpoint before the final intended fire time",
               field("schedule_id", request.schedule_id),
               field("schedule_at", log_time_text(horizon)),
               field("fire_at", log_time_text(request.fire_at_us)));
  }
  http::Request create;
  create.method = "POST";
  create.url = fields_.api_base + "/" + fields_.queue_path + "/tasks";
  create.body = cloud_tasks::create_task_body(fields_, schedule_at, request.payload);
  // Fetched after the body is built, so a body that cannot be encoded fails without asking for a
  // token.
  const std::string token = co_await bearer_token();
  create.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};

  // The failure is captured as a value first, then rethrown with the context that tells a
  // transport error from a refusal by the service.
  http::ResponseStream response = unless_failed(
      co_await util::outcome_of(fields_.http_client->send_streaming(std::move(create))),
      "failed to create Cloud Task");

  const int status = response.status();
  // The service has accepted the task by this point, so an exception from this branch means that
  // its reply could not be read, not that the task was refused.
  if (status >= 200 && status <= 299) {
    constexpr std::string_view kUnparsed = "failed to parse Cloud Tasks response";
    const std::string body =
        unless_failed(co_await util::outcome_of(response.read_all()), kUnparsed);
    try {
      co_return ScheduledWakeup{cloud_tasks::task_name_of(body), true};
    } catch (const std::exception& error) {
      throw with_cause(error, std::string(kUnparsed));
    }
  }
  // If the error body cannot be read either, an empty text stands in, so that the status still
  // reaches the caller.
  const std::string body = (co_await util::outcome_of(response.read_all())).value_or({});
  // The service may quote the task it refused, and with it the target URL.
  throw Error("cloud tasks create failed: status={} body={}", status_text(status),
              util::scrub_url_secrets(body, fields_.target_url));
}

asio::awaitable<void> CloudTasksSchedulerBackend::cancel(std::string_view handle) {
  // Only a task's own name may reach the URL: any other text could address another resource.
  if (!cloud_tasks::is_task_name(handle)) co_return;
  http::Request remove;
  remove.method = "DELETE";
  // The handle is copied into the URL before the first suspension and is not read after it.
  remove.url = fields_.api_base + "/" + std::string(handle);
  const std::string token = co_await bearer_token();
  remove.headers = {{"Authorization", "Bearer " + token}};

  http::ResponseStream response = unless_failed(
      co_await util::outcome_of(fields_.http_client->send_streaming(std::move(remove))),
      "failed to delete Cloud Task");

  const int status = response.status();
  // A 404 means that the task is already gone, delivered or deleted earlier, which is what
  // cancelling is meant to achieve.
  if ((status >= 200 && status <= 299) || status == 404) co_return;
  const std::string body = (co_await util::outcome_of(response.read_all())).value_or({});
  throw Error("cloud tasks delete failed: status={} body={}", status_text(status), body);
}

// There is no delivery loop in this process to stop, since the service itself makes the
// deliveries; tasks already queued stay armed.
asio::awaitable<void> CloudTasksSchedulerBackend::close() { co_return; }

}  // namespace kovra::control::scheduler
