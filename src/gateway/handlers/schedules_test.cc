// The schedule operations, called directly with CallRequest values over the in-memory store and
// the recording scheduler, and once over the local SQLite scheduler whose delivery loop posts
// wake-ups to a loopback receiver.

#include "gateway/handlers/schedules.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "control/kv/identifiers.h"
#include "control/kv/sqlite/test_support.h"
#include "control/scheduler/local_sqlite.h"
#include "gateway/filters/auth.h"
#include "gateway/gateway.h"
#include "gateway/grpc/method_table.h"
#include "gateway/handlers/handler_test_support.h"
#include "gateway/handlers/methods.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/fake_scheduler.h"
#include "testing/fake_store.h"
#include "testing/http_server.h"
#include "testing/scripted_store.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/time.h"

namespace kovra::gateway::handlers {
namespace {

namespace keys = control::keys;
using grpc::Code;
using records::Schedule;
using testing::ScriptedStore;
using testing::StoreOp;

// Drives the five schedule operations and compares what they answer with what they leave behind:
// the stored bytes, and the wake-ups the scheduler was asked to arm or cancel. Requests mostly
// enter through call_row, so the row's scope check runs before the handler. Seeding and read-back
// go to inner_, while failures are scripted and calls counted on store_. A scripted failure stays
// in force for later calls and handles are numbered as they are requested, so the order of steps
// inside a test matters. Errors built here carry an inner cause, and the expected answers hold the
// outer text alone.
Error layered(std::string outer) { return Error("hidden cause").with_context(std::move(outer)); }

// A valid schedule that runs every `interval` seconds.
Schedule every(std::string name, std::uint32_t interval = 300) {
  // The default of 300 seconds is the smallest interval that is accepted; CreateChecksInOrder
  // shows 60 refused. The namespace stays unset because create takes it from the request, so a
  // test that stores the record itself through put must call set_ns first.
  Schedule schedule;
  schedule.set_name(std::move(name));
  records::ScheduleSpec& spec = *schedule.mutable_spec();
  spec.set_kind("every");
  spec.set_interval_seconds(interval);
  spec.mutable_target()->set_agent("bot");
  spec.mutable_target()->set_session_mode("new");
  spec.set_input_message("ping");
  spec.set_enabled(true);
  return schedule;
}

// A schedule that runs once at `run_at`.
Schedule once_at(std::string name, util::Micros run_at) {
  // Starts from the interval schedule and resets interval_seconds to 0, so that run_at alone says
  // when it runs. The time is stored as RFC 3339 text, not as microseconds.
  Schedule schedule = every(std::move(name));
  schedule.mutable_spec()->set_kind("at");
  schedule.mutable_spec()->set_interval_seconds(0);
  schedule.mutable_spec()->set_run_at(util::format_rfc3339_utc(run_at));
  return schedule;
}

// Flattens the event history to "phase:outcome" in stored order, so one comparison checks both
// which steps ran and their sequence, for example "initialize:ready" followed by "arm:armed".
std::vector<std::string> phases_of(const records::ScheduleStatus& status) {
  std::vector<std::string> out;
  for (const records::ScheduleEvent& event : status.recent_events()) {
    out.push_back(event.phase() + ":" + event.outcome());
  }
  return out;
}

// Wraps each operation in a blocking call that builds the request message and runs it to its
// answer. The metadata argument carries a caller's token; left empty, the call has no credentials.
class ScheduleHandlers : public HandlerTest {
 protected:
  // A nullopt schedule leaves the message field unset, which is a different request from one
  // holding an empty Schedule: the first is answered "schedule is required", the second gets as
  // far as the checks on its fields.
  Answer<ScheduleResponse> create(std::string ns, std::optional<Schedule> schedule,
                                  grpc::Metadata metadata = {}) {
    CreateScheduleRequest message;
    message.set_ns(std::move(ns));
    if (schedule) *message.mutable_schedule() = std::move(*schedule);
    return run(call_row<ScheduleResponse>("CreateSchedule", gateway_,
                                          request_of(std::move(message), std::move(metadata))));
  }
  Answer<ScheduleResponse> get(std::string ns, std::string name, grpc::Metadata metadata = {}) {
    GetScheduleRequest message;
    message.set_ns(std::move(ns));
    message.set_name(std::move(name));
    return run(call_row<ScheduleResponse>("GetSchedule", gateway_,
                                          request_of(std::move(message), std::move(metadata))));
  }
  // The name in the request picks the record to change. The schedule may carry another name and
  // namespace, and the modify test relies on those being ignored.
  Answer<ScheduleResponse> modify(std::string ns, std::string name,
                                  std::optional<Schedule> schedule, grpc::Metadata metadata = {}) {
    ModifyScheduleRequest message;
    message.set_ns(std::move(ns));
    message.set_name(std::move(name));
    if (schedule) *message.mutable_schedule() = std::move(*schedule);
    return run(call_row<ScheduleResponse>("ModifySchedule", gateway_,
                                          request_of(std::move(message), std::move(metadata))));
  }
  Answer<ListSchedulesResponse> list(std::string ns, grpc::Metadata metadata = {}) {
    ListSchedulesRequest message;
    message.set_ns(std::move(ns));
    // A caller's credentials go through the row.
    if (!metadata.empty()) {
      return run(call_row<ListSchedulesResponse>(
          "ListSchedules", gateway_, request_of(std::move(message), std::move(metadata))));
    }
    return run(handle_list_schedules(gateway_, request_of(std::move(message))));
  }
  Answer<DeleteScheduleResponse> remove(std::string ns, std::string name,
                                        grpc::Metadata metadata = {}) {
    DeleteScheduleRequest message;
    message.set_ns(std::move(ns));
    message.set_name(std::move(name));
    return run(call_row<DeleteScheduleResponse>(
        "DeleteSchedule", gateway_, request_of(std::move(message), std::move(metadata))));
  }

  // Reads through inner_, not store_, so that looking at the result is not one of the calls a test
  // scripts or counts. A missing record gives nullopt; tests dereference the result only where the
  // record must exist.
  std::optional<Schedule> stored(std::string_view ns, std::string_view name) {
    std::optional<std::string> bytes = run((*inner_).get(keys::schedule(ns, name)));
    if (!bytes) return std::nullopt;
    return codec::decode<Schedule>(*bytes);
  }
  // Stores a record as it stands, with no checks, no arming and no status of its own making. This
  // is how tests obtain states that create would not produce, such as a chosen revision or a
  // handle the scheduler never issued.
  void put(const Schedule& record) {
    inner_->put(keys::schedule(record.ns(), record.name()), codec::encode_to_vec(record));
  }
};

// The rows follow the order of the checks. The "taken" row breaks two rules at once, a used name
// and a missing spec, and the answer ALREADY_EXISTS shows that existence is settled before the
// definition is examined.
TEST_F(ScheduleHandlers, CreateChecksInOrder) {
  Schedule existing = every("taken");
  existing.set_ns("ops");
  put(existing);
  const auto without_spec = [] {
    Schedule s = every("nospec");
    s.clear_spec();
    return s;
  };
  struct Row {
    const char* name;
    std::string ns;
    std::optional<Schedule> schedule;
    Code code;
    std::string message;
  };
  const Row rows[] = {
      {"no schedule", "ops", std::nullopt, Code::invalid_argument, "schedule is required"},
      {"empty name", "ops", every(""), Code::invalid_argument, "schedule.name is required"},
      {"taken name, before the definition is looked at", "ops",
       [] {
         Schedule s = every("taken");
         s.clear_spec();
         return s;
       }(),
       Code::already_exists, "schedule already exists"},
      {"slash in the name", "ops", every("a/b"), Code::invalid_argument,
       "schedule name cannot contain '/'"},
      {"empty namespace", "", every("n"), Code::invalid_argument, "schedule namespace is required"},
      {"no spec", "ops", without_spec(), Code::invalid_argument, "schedule spec is required"},
      {"short interval", "ops", every("fast", 60), Code::invalid_argument,
       "schedule interval_seconds must be at least 300"},
      {"run_at in the past", "ops", once_at("late", util::now_micros() - 3'600'000'000),
       Code::invalid_argument, "schedule run_at must be in the future"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_status(create(row.ns, row.schedule), row.code, row.message);
  }
  // A refused create must have no effect at all, so after every row nothing has been written,
  // armed or cancelled. The seeded record does not count here because it went in through inner_.
  EXPECT_TRUE(store_->targets(StoreOp::set).empty());
  EXPECT_TRUE(scheduler_->requests().empty());
  EXPECT_TRUE(scheduler_->cancelled().empty());

  // The schedule sent here also lacks its spec, yet the read error is what comes back: the
  // existence check runs first, and a store failure there is not taken for "no such schedule".
  store_->fail(StoreOp::get, std::nullopt, layered("read broke"));
  expect_status(create("ops", without_spec()), Code::internal,
                "failed to check schedule existence: read broke");
}

// A deleted namespace takes no new schedule: nothing is stored or armed. Created anew it takes
// one again.
TEST_F(ScheduleHandlers, ADeletedNamespaceTakesNoSchedule) {
  // The deleted flag in the namespace record is what refuses the create. The same call passes
  // further down once the record is replaced by one with the flag off.
  inner_->put(keys::namespace_metadata("ops"), namespace_record_bytes("ops", /*deleted=*/true));
  expect_status(create("ops", every("hourly")), Code::not_found, "Namespace not found");
  EXPECT_FALSE(stored("ops", "hourly"));
  EXPECT_TRUE(scheduler_->requests().empty());

  inner_->put(keys::namespace_metadata("ops"), namespace_record_bytes("ops", /*deleted=*/false));
  expect_ok(create("ops", every("hourly")));
  EXPECT_TRUE(stored("ops", "hourly"));
}

TEST_F(ScheduleHandlers, CreateStoresUnderTheRequestNamespaceWithAFreshStatus) {
  Schedule schedule = every("hourly");
  schedule.set_ns("elsewhere");
  (*schedule.mutable_labels())["team"] = "ops";
  // Everything in this status must be dropped. If the caller's revision 9 were kept, the new
  // record would not start at 1, and a foreign handle would let a later delete cancel a wake-up
  // that belongs to something else.
  records::ScheduleStatus& foreign = *schedule.mutable_status();
  foreign.set_revision(9);
  foreign.set_backend_handle("foreign-handle");
  foreign.set_last_error("old");
  foreign.add_recent_events()->set_phase("arm");

  // Taken before the call, so it can only be earlier than the moment the handler computes from.
  // That makes before + 300'000'000 microseconds, the 300 second interval, a firm lower bound for
  // next_run_at.
  const util::Micros before = util::now_micros();
  const Schedule answered = expect_ok(create("ops", schedule)).schedule();
  EXPECT_EQ(answered.ns(), "ops");
  EXPECT_EQ(answered.labels().at("team"), "ops");
  const records::ScheduleStatus& status = answered.status();
  EXPECT_EQ(status.revision(), 1u);
  EXPECT_EQ(status.backend_handle(), "wakeup-1");
  EXPECT_TRUE(status.backend_armed());
  EXPECT_FALSE(status.has_last_error());
  EXPECT_EQ(phases_of(status), (std::vector<std::string>{"initialize:ready", "arm:armed"}));
  ASSERT_TRUE(status.has_next_run_at());
  EXPECT_GE(status.next_run_at(), before + 300'000'000);

  EXPECT_TRUE(scheduler_->cancelled().empty());
  const auto requests = scheduler_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The wake-up and the record must agree on namespace, name, revision and time. Revision 1 and
  // the fire time equal to next_run_at tie this wake-up to exactly this version of the schedule.
  EXPECT_EQ(requests[0].ns, "ops");
  EXPECT_EQ(requests[0].schedule_id, "hourly");
  EXPECT_EQ(requests[0].revision, 1);
  EXPECT_EQ(requests[0].fire_at_us, status.next_run_at());
  const nlohmann::json payload = nlohmann::json::parse(requests[0].payload);
  EXPECT_EQ(payload["namespace"], "ops");
  EXPECT_EQ(payload["schedule_id"], "hourly");

  ASSERT_TRUE(stored("ops", "hourly"));
  EXPECT_FALSE(stored("elsewhere", "hourly"));
  // Comparing the encoded bytes covers every field at once: the answer is the record as written,
  // including the handle and events that arming added before the write.
  EXPECT_EQ(codec::encode_to_vec(*stored("ops", "hourly")), codec::encode_to_vec(answered));
  EXPECT_EQ(expect_ok(get("ops", "hourly")).schedule().status().revision(), 1u);

  // A name of spaces passes the handler's own check.
  EXPECT_TRUE(create("ops", every("   ")).ok());
}

TEST_F(ScheduleHandlers, ADisabledScheduleIsStoredWithoutAWakeup) {
  Schedule schedule = every("paused");
  schedule.mutable_spec()->set_enabled(false);
  const Schedule answered = expect_ok(create("ops", schedule)).schedule();
  // Disabling is not an error: the record is stored and both phases leave an event, but there is
  // no next run, no handle and no request to the scheduler.
  EXPECT_FALSE(answered.status().has_next_run_at());
  EXPECT_FALSE(answered.status().has_backend_handle());
  EXPECT_EQ(phases_of(answered.status()),
            (std::vector<std::string>{"initialize:disabled", "arm:disarmed"}));
  EXPECT_TRUE(scheduler_->requests().empty());
}

TEST_F(ScheduleHandlers, ArmAndPersistFailures) {
  // Arming comes before the write, so a scheduler failure ends the create with nothing stored and
  // nothing to undo.
  scheduler_->fail_schedule_with("backend down");
  expect_status(create("ops", every("a")), Code::internal, "failed to arm schedule: backend down");
  EXPECT_FALSE(stored("ops", "a"));
  scheduler_->fail_schedule_with(std::nullopt);

  // The wake-up armed for a record that could not be written is cancelled again.
  kovra::testing::CapturedLog log("warn");
  // Only a write to this one key fails. The existence read and the arming still succeed, which
  // leaves an armed wake-up without a record, the state the cancellation has to clear up.
  store_->fail(StoreOp::set, keys::schedule("ops", "a").canonical(), layered("disk full"));
  expect_status(create("ops", every("a")), Code::internal, "failed to persist schedule: disk full");
  EXPECT_FALSE(stored("ops", "a"));
  // The handle is wakeup-2 because the create refused with "backend down" had already used up
  // number 1. Exactly one cancellation shows that the failed arming left nothing to cancel.
  EXPECT_EQ(scheduler_->cancelled(), std::vector<std::string>{"wakeup-2"});
  EXPECT_NE(log.text().find("failed to persist schedule; cancelling the wakeup armed for it"),
            std::string::npos)
      << log.text();

  // Best effort: a refused cancellation is a warning, the answer stays the persist failure.
  scheduler_->fail_cancel_with("cancel refused");
  // The scripted write failure is still in force, so this create takes the same path again, now
  // with the cancellation refused as well.
  expect_status(create("ops", every("a")), Code::internal, "failed to persist schedule: disk full");
  EXPECT_NE(log.text().find("failed to cancel schedule handle"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("cancel refused"), std::string::npos) << log.text();
}

TEST_F(ScheduleHandlers, ModifyReplacesSpecAndLabelsAndCarriesTheStatus) {
  // The request lacks its schedule too, but the missing record is reported first: modify loads the
  // stored schedule before it looks at the new one.
  expect_status(modify("ops", "missing", std::nullopt), Code::not_found, "schedule not found");

  Schedule record = every("daily");
  record.set_ns("ops");
  (*record.mutable_labels())["old"] = "1";
  // A status with history: revision 4, a live handle and the results of an earlier run. The values
  // differ from what a fresh record would hold, so carrying them forward cannot be confused with
  // starting over.
  records::ScheduleStatus& status = *record.mutable_status();
  status.set_revision(4);
  status.set_backend_handle("previous");
  status.set_backend_armed(true);
  status.set_last_run_at(1'700'000'000'000'000);
  status.set_last_session_id("s-1");
  status.set_last_error("boom");
  put(record);

  expect_status(modify("ops", "daily", std::nullopt), Code::invalid_argument,
                "schedule is required");
  // An empty Schedule is present in the message, so it passes the "schedule is required" check and
  // fails on the spec instead.
  Schedule no_spec;
  expect_status(modify("ops", "daily", no_spec), Code::invalid_argument,
                "schedule spec is required");
  // Both refusals come before any side effect: the stored bytes are unchanged and the old wake-up
  // is still registered. Cancelling it earlier would leave a schedule that looks armed but never
  // runs.
  EXPECT_EQ(codec::encode_to_vec(*stored("ops", "daily")), codec::encode_to_vec(record));
  EXPECT_TRUE(scheduler_->cancelled().empty());

  // The name, namespace and status sent here must all lose to the request's key and the stored
  // status; only the spec and the labels are taken over.
  Schedule change = every("ignored", 600);
  change.set_ns("ignored-too");
  (*change.mutable_labels())["new"] = "2";
  change.mutable_status()->set_revision(100);
  const Schedule answered = expect_ok(modify("ops", "daily", change)).schedule();
  EXPECT_EQ(answered.name(), "daily");
  EXPECT_EQ(answered.ns(), "ops");
  EXPECT_EQ(answered.spec().interval_seconds(), 600u);
  EXPECT_EQ(answered.labels().size(), 1u);
  EXPECT_EQ(answered.labels().at("new"), "2");
  // The stored revision 4 plus one. Had the caller's status been used, its revision 100 would show
  // through here.
  EXPECT_EQ(answered.status().revision(), 5u);
  EXPECT_EQ(answered.status().last_run_at(), 1'700'000'000'000'000);
  EXPECT_EQ(answered.status().last_session_id(), "s-1");
  // A modification does not clear the last error; like the last run and session, it is carried
  // over unchanged.
  EXPECT_EQ(answered.status().last_error(), "boom");
  // The first handle this scheduler issues, since the seeded record never went through it and the
  // refused modifications asked for none. The replaced handle "previous" is cancelled exactly
  // once, so only one wake-up remains for the schedule.
  EXPECT_EQ(answered.status().backend_handle(), "wakeup-1");
  EXPECT_EQ(scheduler_->cancelled(), std::vector<std::string>{"previous"});
  EXPECT_EQ(scheduler_->requests().at(0).revision, 5);
  EXPECT_EQ(codec::encode_to_vec(*stored("ops", "daily")), codec::encode_to_vec(answered));

  // An empty label map clears the labels.
  Schedule unlabelled = every("x");
  EXPECT_TRUE(expect_ok(modify("ops", "daily", unlabelled)).schedule().labels().empty());

  // A failed read is answered as an internal error and not as "schedule not found", so a caller
  // can tell a broken store from a missing record.
  store_->fail(StoreOp::get, std::nullopt, layered("read broke"));
  expect_status(modify("ops", "daily", change), Code::internal,
                "failed to load schedule: read broke");
}

TEST_F(ScheduleHandlers, GetAnswersTheRecordOrNotFound) {
  ASSERT_TRUE(create("ops", every("a")).ok());
  EXPECT_EQ(expect_ok(get("ops", "a")).schedule().name(), "a");
  // The name exists, but under "ops". The namespace is part of the key, so the same name elsewhere
  // is simply missing.
  expect_status(get("sales", "a"), Code::not_found, "schedule not found");
  store_->fail(StoreOp::get, std::nullopt, layered("read broke"));
  expect_status(get("ops", "a"), Code::internal, "failed to load schedule: read broke");
}

TEST_F(ScheduleHandlers, ListLoadsEveryScheduleOfTheNamespace) {
  // A namespace without schedules lists as empty and is not an error.
  EXPECT_EQ(expect_ok(list("ops")).schedules_size(), 0);
  // Created as b, a, c so that creation order and name order differ. The schedule in "sales" must
  // stay out of the listing for "ops".
  for (const char* name : {"b", "a", "c"}) ASSERT_TRUE(create("ops", every(name)).ok());
  ASSERT_TRUE(create("sales", every("z")).ok());
  // In name order, the records read with their listing: one query and no read per record.
  store_->clear_calls();
  const ListSchedulesResponse listed = expect_ok(list("ops"));
  EXPECT_EQ(store_->calls(),
            (std::vector<ScriptedStore::Call>{
                {StoreOp::list_entries, keys::schedule_prefix("ops").canonical_prefix()}}));
  ASSERT_EQ(listed.schedules_size(), 3);
  EXPECT_EQ(listed.schedules(0).name(), "a");
  EXPECT_EQ(listed.schedules(1).name(), "b");
  EXPECT_EQ(listed.schedules(2).name(), "c");

  store_->fail(StoreOp::list_entries, std::nullopt, layered("listing broke"));
  expect_status(list("ops"), Code::internal, "failed to list schedules: listing broke");
  // The listing failure has to be lifted first, or it would hide the decoding error that the next
  // step is about.
  store_->clear_failures();
  // These bytes do not decode as a Schedule. Although a, b and c are intact, the call fails as a
  // whole instead of leaving the record out, so a damaged schedule cannot go unnoticed.
  inner_->put(keys::schedule("ops", "broken"), std::string("\x0a\x05", 2));
  const auto undecodable = list("ops");
  ASSERT_FALSE(undecodable.ok());
  EXPECT_EQ(undecodable.status().code, Code::internal);
  // Only the start of the message is compared, because the rest is the decoder's own text.
  EXPECT_TRUE(undecodable.status().message.starts_with("failed to load schedule during list: "))
      << undecodable.status().message;
}

TEST_F(ScheduleHandlers, DeleteCancelsTheStoredWakeupAndRemovesTheRecord) {
  // Deleting what is not there succeeds, which makes a repeated delete harmless. Without a stored
  // record there is no handle, so the scheduler is not called.
  EXPECT_TRUE(expect_ok(remove("ops", "missing")).success());
  EXPECT_TRUE(scheduler_->cancelled().empty());

  struct Row {
    const char* name;
    std::optional<std::string> handle;  // nullopt: no status at all
    bool status = true;
    std::vector<std::string> cancelled;
  };
  // Whether the handle field is set decides the cancellation, not its content and not
  // backend_armed: the empty handle is passed on as it is, and "h-1" is cancelled although the
  // record is not marked armed.
  const Row rows[] = {
      {"no status", std::nullopt, false, {}},
      {"status without handle", std::nullopt, true, {}},
      {"empty handle", std::string(), true, {""}},
      {"handle, not armed", std::string("h-1"), true, {"h-1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new scheduler for each row keeps the cancelled list from adding up across rows. use_auth
    // has to follow, so that the gateway the calls go to holds this scheduler and not the previous
    // one.
    scheduler_ = std::make_shared<kovra::testing::FakeScheduler>();
    use_auth(std::nullopt);
    Schedule record = every("gone");
    record.set_ns("ops");
    if (row.status) record.mutable_status()->set_revision(2);
    if (row.handle) record.mutable_status()->set_backend_handle(*row.handle);
    put(record);
    EXPECT_TRUE(expect_ok(remove("ops", "gone")).success());
    EXPECT_EQ(scheduler_->cancelled(), row.cancelled);
    EXPECT_FALSE(stored("ops", "gone"));
  }

  kovra::testing::CapturedLog log("warn");
  ASSERT_TRUE(create("ops", every("kept")).ok());
  // A scheduler that refuses must not keep the record alive: the delete succeeds, the record is
  // gone and only the log tells of the wake-up left behind.
  scheduler_->fail_cancel_with("cancel refused");
  EXPECT_TRUE(expect_ok(remove("ops", "kept")).success());
  EXPECT_FALSE(stored("ops", "kept"));
  EXPECT_NE(log.text().find("failed to cancel schedule handle"), std::string::npos);
  EXPECT_NE(log.text().find("cancel refused"), std::string::npos);

  // No schedule of this name exists, yet the store's delete is still issued, so its failure
  // surfaces even for a missing record.
  store_->fail(StoreOp::remove, std::nullopt, layered("delete broke"));
  expect_status(remove("ops", "any"), Code::internal, "failed to delete schedule: delete broke");
  // The record is loaded before anything is deleted, because its handle and target are needed
  // first; a failed load ends the call with its own message.
  store_->fail(StoreOp::get, std::nullopt, layered("read broke"));
  expect_status(remove("ops", "any"), Code::internal, "failed to load schedule: read broke");
}

// A token confined to an agent reaches only the schedules that target that agent: create and
// modify check the target they would store, modify, get and delete the one already stored. A
// listing names no agent. Tokens of other kinds are not confined by any target.
TEST_F(ScheduleHandlers, AnAgentTokenReachesOnlyTheSchedulesOfItsAgent) {
  const auto targeting = [](std::string name, std::string agent) {
    Schedule schedule = every(std::move(name));
    schedule.mutable_spec()->mutable_target()->set_agent(std::move(agent));
    return schedule;
  };
  using Outcome = std::optional<grpc::CallStatus>;
  enum class Method { create, get, modify, remove, list };
  struct Row {
    const char* name;
    Method method;
    std::optional<std::string> stored_target;  // a record put under the case's name first
    std::optional<std::string> new_target;     // the request's schedule; none: no definition
    bool target_token_passes;                  // the token of "helper"
    bool other_token_passes;                   // the token of "intruder"
    Outcome unconfined = std::nullopt;         // the answer to a caller the scope lets through
  };
  // Handing a schedule over is denied to both agents: helper owns only one side of the change and
  // intruder the other. The modification without a definition names no agent, so a confined token
  // is denied before the spec check, while an unconfined caller gets INVALID_ARGUMENT. A delete of
  // a missing schedule passes because there is no stored target to compare.
  const Row rows[] = {
      {"create for helper", Method::create, std::nullopt, "helper", true, false},
      {"get", Method::get, "helper", std::nullopt, true, false},
      {"modify, the target kept", Method::modify, "helper", "helper", true, false},
      {"modify, helper's schedule handed to intruder", Method::modify, "helper", "intruder", false,
       false},
      {"modify, intruder's schedule taken by helper", Method::modify, "intruder", "helper", false,
       false},
      {"modify to a schedule without a definition", Method::modify, "helper", std::nullopt, false,
       false, grpc::CallStatus(Code::invalid_argument, "schedule spec is required")},
      {"delete", Method::remove, "helper", std::nullopt, true, false},
      {"delete of a missing schedule", Method::remove, std::nullopt, std::nullopt, true, true},
      {"list", Method::list, "helper", std::nullopt, true, true},
  };
  // Reduces answers of different types to one comparable value: nullopt for success, otherwise the
  // status. The schedule sent is empty when the row has no new target, so its spec is missing.
  const auto call = [&](const Row& row, const std::string& name,
                        const grpc::Metadata& metadata) -> Outcome {
    const auto outcome_of = [](const auto& answer) -> Outcome {
      if (answer.ok()) return std::nullopt;
      return answer.status();
    };
    const Schedule requested = row.new_target ? targeting(name, *row.new_target) : Schedule();
    switch (row.method) {
      case Method::create:
        return outcome_of(create("ops", requested, metadata));
      case Method::get:
        return outcome_of(get("ops", name, metadata));
      case Method::modify:
        return outcome_of(modify("ops", name, requested, metadata));
      case Method::remove:
        return outcome_of(remove("ops", name, metadata));
      case Method::list:
        return outcome_of(list("ops", metadata));
    }
    return std::nullopt;
  };
  struct Token {
    const char* name;
    std::optional<filters::AuthConfig> config;
    grpc::Metadata metadata;
    std::optional<std::string> agent;  // the agent claim, for the agent tokens
  };
  const Token tokens[] = {
      {"no authentication", std::nullopt, {}, std::nullopt},
      {"namespace token", jwt_auth("secret"), bearer(scoped_token("secret", "ops")), std::nullopt},
      {"token of the target agent", jwt_auth("secret"),
       bearer(scoped_token("secret", "ops", "helper")), "helper"},
      {"token of another agent", jwt_auth("secret"),
       bearer(scoped_token("secret", "ops", "intruder")), "intruder"},
  };
  // Counts on across tokens and is not reset, so the 4 tokens times 9 rows use job-1 to job-36.
  // Records stay in the store between cases; with names repeated per token, the create row would
  // meet the schedule made under an earlier token and answer ALREADY_EXISTS.
  int case_number = 0;
  for (const Token& token : tokens) {
    use_auth(token.config);
    for (const Row& row : rows) {
      SCOPED_TRACE(fmt::format("{}, {}", token.name, row.name));
      const std::string name = fmt::format("job-{}", ++case_number);
      std::optional<Schedule> before;
      if (row.stored_target) {
        before = targeting(name, *row.stored_target);
        before->set_ns("ops");
        put(*before);
      }
      store_->clear_calls();
      // The scheduler is shared by all cases and its lists keep growing, so a denied call is
      // checked against the counts from just before it, not against empty lists.
      const std::size_t armed = scheduler_->requests().size();
      const std::size_t cancelled = scheduler_->cancelled().size();
      // A token without an agent claim passes every row. Otherwise the claim picks the column: for
      // the row "get", helper reads true and must succeed, intruder reads false and must be
      // denied.
      const bool passes = !token.agent || (*token.agent == "helper" ? row.target_token_passes
                                                                    : row.other_token_passes);
      const Outcome outcome = call(row, name, token.metadata);
      if (passes) {
        EXPECT_EQ(outcome, row.unconfined);
        continue;
      }
      EXPECT_EQ(outcome, grpc::CallStatus(Code::permission_denied,
                                          "Token scope restricted to agent: " + *token.agent));
      EXPECT_TRUE(store_->targets(StoreOp::set).empty());
      EXPECT_TRUE(store_->targets(StoreOp::remove).empty());
      EXPECT_EQ(scheduler_->requests().size(), armed);
      EXPECT_EQ(scheduler_->cancelled().size(), cancelled);
      // A denial must leave the store as it was: for the create row nothing before and nothing
      // after, for the others the same bytes. The assertion on presence comes first because the
      // comparison dereferences both.
      const std::optional<Schedule> after = stored("ops", name);
      ASSERT_EQ(after.has_value(), before.has_value());
      if (before) EXPECT_EQ(codec::encode_to_vec(*after), codec::encode_to_vec(*before));
    }
  }
}

// The listing shows a token confined to an agent the schedules it may get, and leaves out the
// others, those without a target included.
TEST_F(ScheduleHandlers, AnAgentTokenListsOnlyTheSchedulesOfItsAgent) {
  for (const auto& [name, agent] :
       {std::pair{"a-helper", "helper"}, std::pair{"b-other", "intruder"}, std::pair{"c-none", ""},
        std::pair{"d-helper", "helper"}}) {
    Schedule schedule = every(name);
    schedule.set_ns("ops");
    // The agent is a plain character pointer here, so it is wrapped to test its content. An empty
    // one stands for a record with no target at all, which belongs to no agent.
    if (std::string_view(agent).empty()) {
      schedule.mutable_spec()->clear_target();
    } else {
      schedule.mutable_spec()->mutable_target()->set_agent(agent);
    }
    put(schedule);
  }
  const auto listed = [&](const grpc::Metadata& metadata) {
    std::vector<std::string> names;
    const ListSchedulesResponse response = expect_ok(list("ops", metadata));
    for (const Schedule& schedule : response.schedules()) {
      names.push_back(schedule.name());
    }
    // Makes the comparison independent of the answer's order, which
    // ListLoadsEveryScheduleOfTheNamespace checks; here only the selection counts.
    std::sort(names.begin(), names.end());
    return names;
  };
  use_auth(jwt_auth("secret"));
  // Two of the four records target helper. The other two are left out silently, and the call still
  // succeeds; the token without an agent sees all four, the one without a target included.
  EXPECT_EQ(listed(bearer(scoped_token("secret", "ops", "helper"))),
            (std::vector<std::string>{"a-helper", "d-helper"}));
  EXPECT_EQ(listed(bearer(scoped_token("secret", "ops"))),
            (std::vector<std::string>{"a-helper", "b-other", "c-none", "d-helper"}));
}

TEST_F(ScheduleHandlers, MethodEntriesReachTheOperations) {
  grpc::MethodTable table;
  add_schedule_methods(table, gateway_);
  const char* const names[] = {"CreateSchedule", "GetSchedule", "ModifySchedule", "ListSchedules",
                               "DeleteSchedule"};
  for (const char* name : names) {
    const grpc::Method* method = table.find(std::string("/kovra.gateway.GatewayService/") + name);
    ASSERT_NE(method, nullptr) << name;
    EXPECT_EQ(method->kind, grpc::MethodKind::unary);
  }
  grpc::ErasedRequest request;
  auto get_request = std::make_unique<GetScheduleRequest>();
  get_request->set_ns("ops");
  get_request->set_name("none");
  request.message = std::move(get_request);
  // The handler's own "schedule not found" shows that the table entry unpacks the erased request
  // and reaches the operation, not just that an entry exists under the path.
  const auto missing =
      run(table.find("/kovra.gateway.GatewayService/GetSchedule")->invoke(std::move(request)));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status(), grpc::CallStatus(Code::not_found, "schedule not found"));
  // Adding the same methods a second time meets paths that are already taken, and the table
  // refuses them with an exception instead of replacing the entries.
  EXPECT_THROW(add_schedule_methods(table, gateway_), Error);
}

// The local SQLite scheduler with its delivery loop: a created schedule's wake-up reaches the
// receiver with its payload and token; a deleted one's never does.
TEST(ScheduleHandlersOnTheLocalScheduler, WakeupsReachTheReceiverAndDeletedOnesDoNot) {
  util::Runtime runtime{util::RuntimeOptions{.threads = 2, .blocking_threads = 2}};
  control::kv::sqlite::testing::TempDir dir;
  kovra::testing::HttpTestServer receiver;
  control::scheduler::LocalSchedulerSettings settings;
  // The loop posts due wake-ups to this address with the token in a header. It runs only on
  // request, hence runner, and polls every 20 milliseconds to keep the test short.
  settings.target_url = receiver.url("/wakeups");
  settings.scheduler_token = "wake-token";
  settings.runner = true;
  control::scheduler::LocalSchedulerOptions options;
  options.poll_interval = std::chrono::milliseconds(20);
  auto backend = kovra::testing::run_bounded(
      runtime,
      control::scheduler::LocalSqliteSchedulerBackend::create(
          runtime, control::kv::sqlite_url_for_path(dir.path() / "jobs.db"), settings, options));
  auto store = std::make_shared<kovra::testing::FakeStore>();
  auto gateway = std::make_shared<const Gateway>(std::nullopt, store, nullptr, nullptr, backend);

  // Both due at the same instant, so one claim would take both.
  const util::Micros fire_at = (util::now_micros() / 1'000'000 + 2) * 1'000'000;
  for (const char* name : {"kept", "dropped"}) {
    CreateScheduleRequest create;
    create.set_ns("ops");
    *create.mutable_schedule() = once_at(name, fire_at);
    const auto created = kovra::testing::run_bounded(
        runtime,
        call_row<ScheduleResponse>("CreateSchedule", gateway, request_of(std::move(create))));
    ASSERT_TRUE(created.ok()) << created.status().message;
    EXPECT_TRUE(created.value().message.schedule().status().backend_armed());
  }
  DeleteScheduleRequest drop;
  drop.set_ns("ops");
  drop.set_name("dropped");
  ASSERT_TRUE(kovra::testing::run_bounded(
                  runtime, call_row<DeleteScheduleResponse>("DeleteSchedule", gateway,
                                                            request_of(std::move(drop))))
                  .ok());

  // Waits for the first delivery only, with a generous limit for slow machines. That alone would
  // not prove that "dropped" stays silent, which is why the count is taken after the loop has been
  // closed.
  ASSERT_TRUE(receiver.wait_for_requests(1, std::chrono::seconds(30)));
  // Stopping the loop lets the batch in flight finish: a second wake-up of the same claim would
  // be recorded by then.
  kovra::testing::run_bounded(runtime, backend->close());
  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path(), "/wakeups");
  EXPECT_EQ(requests[0].header("x-kovra-scheduler-token"), "wake-token");
  const nlohmann::json payload = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(payload["namespace"], "ops");
  EXPECT_EQ(payload["schedule_id"], "kept");
  EXPECT_EQ(payload["revision"], 1);
  // The payload names the planned instant, not the time of delivery, so it equals fire_at however
  // late the poll picked the wake-up up.
  EXPECT_EQ(payload["intended_run_at"], fire_at);
}

}  // namespace
}  // namespace kovra::gateway::handlers
