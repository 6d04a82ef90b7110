/*
 * Serves the create, get, modify, list and delete operations on schedules, keeping each stored
 * record in step with the wake-up registered at the scheduler backend. Create and modify build a
 * record and share one tail that initializes, arms and then persists it; delete cancels the
 * wake-up before it removes the record. The agent scope depends on the schedule's target, so the
 * operations check it here, against the loaded or the submitted record. Listing reads the keys
 * first and then loads the records concurrently, up to a limit.
 */
#include "gateway/handlers/schedules.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "control/keys/resource_key.h"
#include "control/kv/store.h"
#include "gateway/grpc/status.h"
#include "gateway/handlers/namespaces.h"
#include "kovra/records/records.pb.h"
#include "scheduling/schedule_model.h"
#include "telemetry/log.h"
#include "util/async.h"
#include "util/task.h"
#include "util/time.h"

namespace kovra::gateway::handlers {
namespace {

namespace asio = boost::asio;
namespace keys = control::keys;
using control::kv::KeyValueStorePtr;
using grpc::Code;
using records::Schedule;
using telemetry::field;

constinit telemetry::LogTarget kLog{"kovra::gateway::rpc::schedules"};

constexpr std::string_view kScheduleRequired = "schedule is required";
constexpr std::string_view kNameRequired = "schedule.name is required";
constexpr std::string_view kAlreadyExists = "schedule already exists";
constexpr std::string_view kNotFound = "schedule not found";

// These texts become the prefix of an INTERNAL status: a store error "gone" during a delete is
// answered as "failed to delete schedule: gone".
constexpr std::string_view kCheckFailed = "failed to check schedule existence";
constexpr std::string_view kArmFailed = "failed to arm schedule";
constexpr std::string_view kPersistFailed = "failed to persist schedule";
constexpr std::string_view kLoadFailed = "failed to load schedule";
constexpr std::string_view kListFailed = "failed to list schedules";
constexpr std::string_view kListLoadFailed = "failed to load schedule during list";
constexpr std::string_view kDeleteFailed = "failed to delete schedule";

constexpr std::string_view kNoScheduler = "no scheduler backend is configured";

using Loaded = StoreResult<std::optional<Schedule>>;

// The agent scope of the caller over one schedule of `ns`, after the namespace was checked: a
// token confined to an agent reaches only the schedules whose target is that agent (a schedule
// without a target names the empty agent, which such a token never is). PERMISSION_DENIED
// "Token scope restricted to agent: {}" otherwise.
std::optional<grpc::CallStatus> check_target_agent(const CallerPtr& caller, std::string_view ns,
                                                   const Schedule& schedule) {
  // Protobuf getters on an unset spec or target return the default instance, so a schedule without
  // them yields an empty agent name and no null access.
  return check_scope(caller.get(), ns, std::string_view(schedule.spec().target().agent()));
}

// Cancels the wake-up that arming registered for `record` when writing the record failed, so that
// it does not fire for a revision that was never stored. Best effort: a refusal is a warning.
asio::awaitable<void> cancel_unstored_wakeup(std::shared_ptr<const Gateway> gateway,
                                             const Schedule& record, const Error& cause) {
  // Without a handle there is nothing to cancel.
  if (!record.has_status() || !record.status().has_backend_handle()) co_return;
  const std::string handle = record.status().backend_handle();
  KOVRA_WARN(kLog, "failed to persist schedule; cancelling the wakeup armed for it",
             field("namespace", record.ns()), field("schedule", record.name()),
             field("handle", handle), field("error", cause.message()));
  // The scheduler is not tested for null here, because the only caller has already returned when
  // there is none.
  auto cancelled = co_await attempt(gateway->scheduler->cancel(handle));
  if (!cancelled.ok()) {
    KOVRA_WARN(kLog, "failed to cancel schedule handle", field("handle", handle),
               field("error", cancelled.error().message()));
  }
}

// The steps a create and a modify share once the record is built: initialize, arm, persist.
asio::awaitable<Answer<ScheduleResponse>> initialize_arm_persist(
    std::shared_ptr<const Gateway> gateway, Schedule record) {
  // Initialization comes first so that an invalid schedule reaches neither the scheduler nor the
  // store. Its error text goes to the client as it is, without a prefix.
  std::optional<std::string> invalid;
  try {
    scheduling::initialize_schedule(record, util::now_micros());
  } catch (const Error& error) {
    invalid = error.message();
  }
  if (invalid) co_return fixed_status(Code::invalid_argument, *invalid);

  if (!gateway->scheduler) co_return internal_status(kArmFailed, Error(std::string(kNoScheduler)));
  std::optional<util::Micros> fire_at;
  // No next run leaves fire_at empty; arm_schedule is called all the same.
  if (record.status().has_next_run_at()) fire_at = record.status().next_run_at();
  // Arming precedes the write, so a schedule that cannot be armed is not stored. The price is that
  // a failed write leaves a wake-up behind, which the branch below cancels.
  auto armed = co_await attempt(scheduling::arm_schedule(*gateway->scheduler, record, fire_at));
  if (!armed.ok()) co_return internal_status(kArmFailed, armed.error());

  auto persisted = co_await attempt(scheduling::persist_schedule(*gateway->kv, record));
  if (!persisted.ok()) {
    co_await cancel_unstored_wakeup(gateway, record, persisted.error());
    // The client is told of the failed write; how the cancellation went appears only in the log.
    co_return internal_status(kPersistFailed, persisted.error());
  }
  ScheduleResponse response;
  *response.mutable_schedule() = std::move(record);
  co_return respond(std::move(response));
}

// Runs as a spawned task, so it takes the store, key and queue by value and its frame keeps them
// alive. A failed read is pushed as an outcome too: run_loads counts on one outcome per key.
asio::awaitable<void> load_one(KeyValueStorePtr store, keys::ResourceKey key,
                               std::shared_ptr<util::BoundedQueue<Loaded>> finished) {
  Loaded loaded = co_await read_record<Schedule>(*store, std::move(key));
  co_await finished->push(std::move(loaded));
}

// Starts the reads of `keys` on `loads`, at most `max_in_flight` at once, in the order of `keys`,
// each further one as soon as one finishes; the outcomes in the order the reads finished.
asio::awaitable<std::vector<Loaded>> run_loads(KeyValueStorePtr store,
                                               std::vector<keys::ResourceKey> keys,
                                               std::size_t max_in_flight, util::TaskGroup& loads) {
  // Room for every outcome, so that no read ever waits to report.
  auto finished = std::make_shared<util::BoundedQueue<Loaded>>(keys.size());
  // Index of the next key to read. It only grows, so each key is moved from once.
  std::size_t started = 0;
  const auto start_next = [&] {
    loads.spawn(load_one(store, std::move(keys[started]), finished), "schedule list load");
    ++started;
  };
  while (started < keys.size() && started < max_in_flight) start_next();
  std::vector<Loaded> outcomes;
  // One read is started per outcome taken, which keeps the number in flight at the limit while
  // keys remain. With 5 keys and a limit of 2, keys 0 and 1 start at once, the first three
  // outcomes start keys 2, 3 and 4, and the last two start nothing.
  while (outcomes.size() < keys.size()) {
    std::optional<Loaded> outcome = co_await finished->pop();
    if (!outcome) break;
    outcomes.push_back(std::move(*outcome));
    if (started < keys.size()) start_next();
  }
  co_return outcomes;
}

// Reads every key's record as run_loads does. Returns, also when it is aborted, only once every
// read it started has ended.
asio::awaitable<std::vector<Loaded>> load_all(KeyValueStorePtr store,
                                              std::vector<keys::ResourceKey> keys,
                                              std::size_t max_in_flight) {
  // Returning early avoids a queue with room for zero outcomes.
  if (keys.empty()) co_return std::vector<Loaded>();
  // The group lives in this frame, and run_loads holds a reference to it, so the result has to be
  // awaited here and not handed on to the caller.
  util::TaskGroup loads(co_await asio::this_coro::executor);
  co_return co_await loads.join_after(
      run_loads(std::move(store), std::move(keys), max_in_flight, loads));
}

}  // namespace

boost::asio::awaitable<Answer<ScheduleResponse>> handle_create_schedule(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<CreateScheduleRequest> request) {
  // The caller must be taken before take_message, which consumes the request together with its
  // extensions.
  const CallerPtr caller = caller_of(request);
  CreateScheduleRequest message = take_message(std::move(request));
  if (!message.has_schedule()) co_return fixed_status(Code::invalid_argument, kScheduleRequired);
  Schedule record = std::move(*message.mutable_schedule());
  // The request's namespace replaces whatever the submitted schedule says, so the scope check, the
  // key and the stored record agree on it.
  record.set_ns(message.ns());
  // A submitted status is dropped: it holds the backend handle and the next run time, and a handle
  // supplied by the client could otherwise end up being cancelled.
  record.clear_status();
  if (record.name().empty()) co_return fixed_status(Code::invalid_argument, kNameRequired);
  // Checked before the store is read, so a refused caller gets the same answer whether or not the
  // name is taken.
  if (auto refused = check_target_agent(caller, record.ns(), record)) {
    co_return std::move(*refused);
  }

  auto stored =
      co_await read_record<Schedule>(*gateway->kv, keys::schedule(record.ns(), record.name()));
  if (!stored.ok()) co_return internal_status(kCheckFailed, stored.error());
  // The read succeeded, so a record present here means that the name is in use.
  if (stored.value()) co_return fixed_status(Code::already_exists, kAlreadyExists);
  if (auto refused = co_await refuse_deleted_namespace(*gateway->kv, record.ns())) {
    co_return std::move(*refused);
  }
  co_return co_await initialize_arm_persist(std::move(gateway), std::move(record));
}

boost::asio::awaitable<Answer<ScheduleResponse>> handle_get_schedule(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<GetScheduleRequest> request) {
  const CallerPtr caller = caller_of(request);
  GetScheduleRequest message = take_message(std::move(request));
  auto stored =
      co_await read_record<Schedule>(*gateway->kv, keys::schedule(message.ns(), message.name()));
  if (!stored.ok()) co_return internal_status(kLoadFailed, stored.error());
  // The target is known only from the record, so a missing schedule is NOT_FOUND for a confined
  // caller as well.
  if (!stored.value()) co_return fixed_status(Code::not_found, kNotFound);
  if (auto refused = check_target_agent(caller, message.ns(), *stored.value())) {
    co_return std::move(*refused);
  }
  ScheduleResponse response;
  *response.mutable_schedule() = std::move(*stored.value());
  co_return respond(std::move(response));
}

boost::asio::awaitable<Answer<ScheduleResponse>> handle_modify_schedule(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<ModifyScheduleRequest> request) {
  const CallerPtr caller = caller_of(request);
  ModifyScheduleRequest message = take_message(std::move(request));
  auto stored =
      co_await read_record<Schedule>(*gateway->kv, keys::schedule(message.ns(), message.name()));
  if (!stored.ok()) co_return internal_status(kLoadFailed, stored.error());
  if (!stored.value()) co_return fixed_status(Code::not_found, kNotFound);
  if (auto refused = check_target_agent(caller, message.ns(), *stored.value())) {
    co_return std::move(*refused);
  }
  if (!message.has_schedule()) co_return fixed_status(Code::invalid_argument, kScheduleRequired);

  // The new record starts empty and takes its name and namespace from the request, not from the
  // submitted schedule. Spec and labels are replaced as a whole, not merged: leaving out the spec
  // leaves the record without one.
  Schedule record;
  record.set_name(message.name());
  record.set_ns(message.ns());
  Schedule& changes = *message.mutable_schedule();
  if (changes.has_spec()) *record.mutable_spec() = std::move(*changes.mutable_spec());
  *record.mutable_labels() = std::move(*changes.mutable_labels());
  // The first check covered the stored target, this one covers the new target. Without it a token
  // confined to "scout" could point its own schedule at "rival". Such a token is also refused when
  // the spec is left out, since the target agent is then empty.
  if (auto refused = check_target_agent(caller, message.ns(), record)) {
    co_return std::move(*refused);
  }
  // The status comes from the stored record and never from the request, so initialization and
  // arming see the earlier state, including the handle of the previous wake-up.
  if (stored.value()->has_status()) {
    *record.mutable_status() = std::move(*stored.value()->mutable_status());
  }
  co_return co_await initialize_arm_persist(std::move(gateway), std::move(record));
}

boost::asio::awaitable<Answer<ListSchedulesResponse>> handle_list_schedules(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<ListSchedulesRequest> request) {
  // The limit is read into a local first because the call below moves the gateway, and the order
  // in which arguments are evaluated is not fixed.
  const std::size_t max_in_flight = gateway->limits.list_schedules_concurrency;
  return list_schedules_with(std::move(gateway), std::move(request), max_in_flight);
}

boost::asio::awaitable<Answer<ListSchedulesResponse>> list_schedules_with(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<ListSchedulesRequest> request,
    std::size_t max_in_flight) {
  const CallerPtr caller = caller_of(request);
  ListSchedulesRequest message = take_message(std::move(request));
  auto listed = co_await attempt(gateway->kv->list_keys(keys::schedule_prefix(message.ns())));
  if (!listed.ok()) co_return internal_status(kListFailed, listed.error());
  std::vector<keys::ResourceKey> sorted = std::move(listed.value());
  // Sorting fixes the order in which the reads start. The response follows the order in which they
  // finish, so it is sure to be sorted only with one read at a time.
  std::stable_sort(sorted.begin(), sorted.end());

  // A limit of 0 is raised to 1: with 0 no read would start, and run_loads would wait for an
  // outcome that never comes.
  std::vector<Loaded> outcomes =
      co_await load_all(gateway->kv, std::move(sorted), std::max<std::size_t>(max_in_flight, 1));
  ListSchedulesResponse response;
  for (Loaded& outcome : outcomes) {
    // One failed load fails the whole listing. A key whose record vanished between the listing and
    // its read is a success without a value and is skipped below.
    if (!outcome.ok()) co_return internal_status(kListLoadFailed, outcome.error());
    // A caller confined to an agent sees the schedules it may get: those that target its agent.
    if (outcome.value() &&
        reaches_agent(caller.get(), message.ns(), outcome.value()->spec().target().agent())) {
      *response.add_schedules() = std::move(*outcome.value());
    }
  }
  co_return respond(std::move(response));
}

boost::asio::awaitable<Answer<DeleteScheduleResponse>> handle_delete_schedule(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<DeleteScheduleRequest> request) {
  const CallerPtr caller = caller_of(request);
  DeleteScheduleRequest message = take_message(std::move(request));
  const keys::ResourceKey key = keys::schedule(message.ns(), message.name());
  auto stored = co_await read_record<Schedule>(*gateway->kv, key);
  if (!stored.ok()) co_return internal_status(kLoadFailed, stored.error());
  const std::optional<Schedule>& record = stored.value();
  // A missing schedule is no error here: there is no target to check and no handle to cancel, and
  // the operation goes on to the removal.
  if (record) {
    if (auto refused = check_target_agent(caller, message.ns(), *record)) {
      co_return std::move(*refused);
    }
  }
  if (record && record->has_status() && record->status().has_backend_handle()) {
    const std::string handle = record->status().backend_handle();
    // Collects the reason why the wake-up was not cancelled, be it a missing scheduler or the
    // backend's error. Either way it is only logged, so an unreachable scheduler does not keep a
    // schedule from being deleted.
    std::optional<std::string> refusal;
    if (!gateway->scheduler) {
      refusal = std::string(kNoScheduler);
    } else if (auto cancelled = co_await attempt(gateway->scheduler->cancel(handle));
               !cancelled.ok()) {
      refusal = cancelled.error().message();
    }
    if (refusal) {
      KOVRA_WARN(kLog, "failed to cancel schedule handle", field("handle", handle),
                 field("error", *refusal));
    }
  }
  // Removal comes after the cancellation, since the handle is read from the record: if the removal
  // fails, the record and its handle are still there for another try.
  auto removed = co_await attempt(gateway->kv->remove(key));
  if (!removed.ok()) co_return internal_status(kDeleteFailed, removed.error());
  DeleteScheduleResponse response;
  // Set whether or not a record was found, so repeating a delete gives the same answer as long as
  // the store reports no error.
  response.set_success(true);
  co_return respond(std::move(response));
}

}  // namespace kovra::gateway::handlers
