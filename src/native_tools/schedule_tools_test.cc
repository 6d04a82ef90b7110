/*
 * Runs the schedule tools against a SQLite store in a temporary directory and looks at up to three
 * traces of a call: the answer or error text, the record left in the store, and what the fake
 * scheduler was asked to arm or cancel. Most tests go through the fixture's call(), wrapped by
 * output() for calls that must succeed and failure() for those that must throw; put() and stored()
 * go round the tools to set up and inspect records. The clock is frozen at kNow, so timestamps and
 * next runs can be compared exactly. The last test takes the longer way through an AgentExecutor,
 * to show that the same tools work when dispatched from a turn.
 */
#include "native_tools/schedule_tools.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "core/executor/agent_executor.h"
#include "native_tools/tool_support.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/fake_publisher.h"
#include "testing/fake_scheduler.h"
#include "testing/temp_dir.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::native_tools {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// 2030-01-01T09:00:00Z.
constexpr util::Micros kNow = 1'893'488'400'000'000;

// The tools of a session in namespace "team" of the agent "reporter", over a SQLite store and a
// recording scheduler backend.
class ScheduleToolsTest : public ::testing::Test {
 protected:
  ScheduleToolsTest() {
    // Opening the store is itself a coroutine, so it is driven to its end here, before a test body
    // can call put() or a tool.
    store_ = run(control::kv::sqlite::SqliteKvStore::create(
        runtime_, "sqlite://" + (directory_ / "control.db").string(), "kv_store"));
    // The fixture's agent holds all four schedule actions, so a refusal in a test that uses the
    // default spec has a reason other than a missing capability.
    auto& list = (*spec_.mutable_capabilities())["schedules"];
    for (const char* action : {"inspect", "create", "update", "delete"}) {
      list.add_values()->set_string_value(action);
    }
  }

  // Blocks the test thread until the coroutine has finished on runtime_, and hands back its result
  // or lets its exception through. That makes it fine for a body to refer to locals of the caller.
  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return kovra::testing::run_bounded(runtime_, std::move(body));
  }

  // The returned plane shares the fixture's store and fakes, so what a tool does through it shows
  // up in stored(), requests() and cancelled().
  control::ControlPlane control_plane() const { return {store_, publisher_, scheduler_}; }

  // Returns nullopt when the name belongs to none of these tools, and throws when a tool refuses.
  // A null `spec` means the fixture's own spec_, with all four actions.
  std::optional<std::string> call(const std::string& tool, json arguments,
                                  const manifests::AgentSpec* spec = nullptr) {
    return run(execute_tool_for_session(control_plane(), spec ? *spec : spec_, "team", "reporter",
                                        "session-1", tool, std::move(arguments),
                                        [] { return kNow; }));
  }

  // The output text of a call that must succeed.
  std::string output(const std::string& tool, json arguments) {
    // A missing answer is a non-fatal failure that yields an empty string, so the caller's
    // comparison still runs and reports too.
    const std::optional<std::string> text = call(tool, std::move(arguments));
    EXPECT_TRUE(text.has_value()) << tool;
    return text.value_or("");
  }

  // The error of a call that must fail.
  std::string failure(const std::string& tool, json arguments,
                      const manifests::AgentSpec* spec = nullptr) {
    // Only Error is caught: an exception of another type ends the test as unexpected. A call that
    // returns nullopt counts as a success here and so fails the test.
    try {
      call(tool, std::move(arguments), spec);
    } catch (const Error& error) {
      return error.message();
    }
    ADD_FAILURE() << tool << " succeeded";
    return {};
  }

  // Writes the record as it is, with none of the tools' checks, defaults or arming. This is how
  // tests get states that create_schedule would not produce, such as a preset revision, a foreign
  // target or no spec. The key comes from the record's own namespace and name, so both must be set
  // first.
  void put(const records::Schedule& schedule) {
    run(control::kv::set_msg(*store_, control::keys::schedule(schedule.ns(), schedule.name()),
                             schedule));
  }

  // Answers nullopt when there is no such record, and throws when the stored bytes cannot be
  // decoded.
  std::optional<records::Schedule> stored(const std::string& name, const std::string& ns = "team") {
    return run(control::kv::get_msg<records::Schedule>(*store_, control::keys::schedule(ns, name)));
  }

  // Builds a schedule in "team" that runs every 600 seconds in a new session. It has no status, so
  // nothing about it looks armed until a test sets a handle. An empty `agent` stands for a
  // schedule that targets nobody.
  static records::Schedule schedule_named(const std::string& name, const std::string& agent,
                                          bool enabled) {
    records::Schedule schedule;
    schedule.set_name(name);
    schedule.set_ns("team");
    schedule.mutable_spec()->set_kind("every");
    schedule.mutable_spec()->set_interval_seconds(600);
    schedule.mutable_spec()->set_input_message("run");
    schedule.mutable_spec()->set_enabled(enabled);
    schedule.mutable_spec()->mutable_target()->set_agent(agent);
    schedule.mutable_spec()->mutable_target()->set_session_mode("new");
    return schedule;
  }

  // Keeps the order of the answer, so a comparison with its result checks sorting as well as
  // content.
  static std::vector<std::string> names_in(const std::string& list_output) {
    std::vector<std::string> names;
    const json parsed = json::parse(list_output);
    for (const json& schedule : parsed.at("schedules")) {
      names.push_back(schedule.at("name").get<std::string>());
    }
    return names;
  }

  // Members are destroyed in reverse order: the store is released by the fixture before the
  // runtime it was created on, and the directory holding its database goes last. Keep the
  // directory and runtime declared above the store.
  kovra::testing::TempDir directory_;
  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 2}};
  std::shared_ptr<control::kv::sqlite::SqliteKvStore> store_;
  std::shared_ptr<kovra::testing::FakePublisher> publisher_ =
      std::make_shared<kovra::testing::FakePublisher>();
  std::shared_ptr<kovra::testing::FakeScheduler> scheduler_ =
      std::make_shared<kovra::testing::FakeScheduler>();
  manifests::AgentSpec spec_;
};

// The exact answer to kReportArguments on an empty store. Keys are sorted because nlohmann::json
// keeps objects in key order. The next run is kNow plus 3600 seconds: 1893488400000000 +
// 3600000000 = 1893492000000000. Creating adds two events, "initialize" and then "arm", yet counts
// as one revision.
constexpr const char* kCreatedReport = R"({
  "backendArmed": true,
  "schedule": {
    "labels": {
      "a": "x"
    },
    "name": "report",
    "ns": "team",
    "spec": {
      "cron": "",
      "enabled": true,
      "inputMessage": "write it",
      "intervalSeconds": 3600,
      "kind": "every",
      "runAt": "",
      "target": {
        "agent": "reporter",
        "sessionId": "",
        "sessionMode": "new"
      },
      "timezone": ""
    },
    "status": {
      "backendArmed": true,
      "backendHandle": "wakeup-1",
      "claimExpiresAt": null,
      "claimedRunAt": null,
      "lastError": null,
      "lastRunAt": null,
      "lastSessionId": null,
      "nextRunAt": 1893492000000000,
      "recentEvents": [
        {
          "detail": "next run at 2030-01-01T10:00:00+00:00",
          "outcome": "ready",
          "phase": "initialize",
          "timestamp": 1893488400000000
        },
        {
          "detail": "next run at 2030-01-01T10:00:00+00:00",
          "outcome": "armed",
          "phase": "arm",
          "timestamp": 1893488400000000
        }
      ],
      "revision": 1
    }
  }
})";

// Valid arguments with two irregularities that kCreatedReport shows resolved: the kind " Every "
// is stored as "every", and label "b" is dropped because its value 2 is not a string. No agent,
// session mode or enabled flag is given, so those come from defaults.
const json kReportArguments = {{"name", "report"},
                               {"kind", " Every "},
                               {"interval_seconds", 3600},
                               {"input_message", "write it"},
                               {"labels", {{"a", "x"}, {"b", 2}}}};

TEST_F(ScheduleToolsTest, OtherNamesAreNotBuiltIn) {
  // Names match exactly, case included. The arguments would be valid for create_schedule, so a
  // looser match would leave a stored "report" behind and be caught below.
  for (const char* name : {"List_schedules", "CREATE_SCHEDULE", "knowledge_get", "", "schedules"}) {
    EXPECT_EQ(call(name, kReportArguments), std::nullopt) << name;
  }
  EXPECT_FALSE(stored("report"));
  EXPECT_THAT(scheduler_->requests(), IsEmpty());
}

TEST_F(ScheduleToolsTest, EachToolRequiresItsActionAndTouchesNothingWithout) {
  // Holds two near misses, "create:new" and "Inspect". Actions are compared whole and with case,
  // so neither grants anything and all five tools must refuse.
  manifests::AgentSpec without;
  auto& list = (*without.mutable_capabilities())["schedules"];
  list.add_values()->set_string_value("create:new");
  list.add_values()->set_string_value("Inspect");
  const struct {
    const char* tool;
    const char* error;
  } cases[] = {
      {"list_schedules", "agent does not have capability 'schedules:inspect'"},
      {"get_schedule", "agent does not have capability 'schedules:inspect'"},
      {"create_schedule", "agent does not have capability 'schedules:create'"},
      {"update_schedule", "agent does not have capability 'schedules:update'"},
      {"delete_schedule", "agent does not have capability 'schedules:delete'"},
  };
  put(schedule_named("report", "reporter", true));
  // Comparing encoded bytes covers the whole record, so a change to any encoded field, such as a
  // bumped revision, would show.
  const std::string before = codec::encode_to_vec(*stored("report"));
  for (const auto& c : cases) {
    // Valid arguments, and an argument error that would come later: the capability decides.
    EXPECT_EQ(failure(c.tool, kReportArguments, &without), c.error) << c.tool;
    EXPECT_EQ(failure(c.tool, json::object(), &without), c.error) << c.tool;
  }
  EXPECT_EQ(codec::encode_to_vec(*stored("report")), before);
  EXPECT_THAT(scheduler_->requests(), IsEmpty());
  EXPECT_THAT(scheduler_->cancelled(), IsEmpty());
}

TEST_F(ScheduleToolsTest, ToolsActOnlyInTheSessionsNamespace) {
  // The same name exists only in "other", so a tool that followed the argument would find
  // something to read, overwrite or delete.
  records::Schedule elsewhere = schedule_named("report", "reporter", true);
  elsewhere.set_ns("other");
  put(elsewhere);
  for (const char* tool : {"list_schedules", "get_schedule", "create_schedule", "update_schedule",
                           "delete_schedule"}) {
    // The rest of the arguments is valid for each tool, which leaves the namespace as the one
    // ground for refusing.
    json arguments = kReportArguments;
    arguments["namespace"] = "other";
    EXPECT_EQ(failure(tool, arguments),
              "schedule tools act only in the session's namespace 'team', not 'other'")
        << tool;
  }
  // The first check shows that delete did not reach into "other"; the second that create did not
  // quietly fall back to "team".
  EXPECT_TRUE(stored("report", "other"));
  EXPECT_FALSE(stored("report"));

  // Naming the session's own namespace, or a blank one, is the same as naming none.
  json arguments = kReportArguments;
  // Padding is ignored when the namespace is compared, and the answer is identical to one given
  // without the argument.
  arguments["namespace"] = " team ";
  EXPECT_EQ(output("create_schedule", arguments), kCreatedReport);
  arguments["namespace"] = "  ";
  EXPECT_THAT(output("get_schedule", arguments), HasSubstr("\"name\": \"report\""));
}

// The capability names actions, not agents: it grants the calling agent its own schedules
// only. Each tool reaches a schedule that targets the calling agent, and refuses one that
// targets another agent (or none), or an "agent" argument naming another, touching neither the
// store nor the scheduler.
TEST_F(ScheduleToolsTest, ToolsActOnlyOnTheCallingAgentsSchedules) {
  const std::string other_argument =
      "schedule tools act only for the session's agent 'reporter', not 'other'";
  const std::string not_own = "schedule 'report' does not target the session's agent 'reporter'";
  json for_other = kReportArguments;
  for_other["agent"] = "other";
  json for_self = kReportArguments;
  for_self["agent"] = " reporter ";
  // Each row pairs the owner of the stored "report" with arguments and the expected outcome. An
  // update that names "reporter" over a schedule of "other" is refused as well: an agent cannot
  // take a schedule over by retargeting it to itself. Creating over another agent's schedule is
  // refused for the same reason, since it would replace it. An empty target counts as not one's
  // own. list_schedules appears only with a foreign "agent" argument, because without one it
  // leaves other agents' schedules out instead of failing.
  const struct {
    const char* tool;
    std::optional<std::string> stored_target;  // the target of the stored "report", if any
    json arguments;
    std::string error;  // empty: the call succeeds
  } cases[] = {
      {"create_schedule", std::nullopt, kReportArguments, ""},
      {"create_schedule", std::nullopt, for_self, ""},
      {"create_schedule", std::nullopt, for_other, other_argument},
      {"create_schedule", "reporter", kReportArguments, ""},
      {"create_schedule", "other", kReportArguments, not_own},
      {"update_schedule", "reporter", {{"name", "report"}, {"enabled", false}}, ""},
      {"update_schedule", "reporter", {{"name", "report"}, {"agent", "other"}}, other_argument},
      {"update_schedule", "other", {{"name", "report"}, {"enabled", false}}, not_own},
      {"update_schedule", "other", {{"name", "report"}, {"agent", "reporter"}}, not_own},
      {"update_schedule", "", {{"name", "report"}, {"enabled", false}}, not_own},
      {"delete_schedule", "reporter", {{"name", "report"}}, ""},
      {"delete_schedule", "other", {{"name", "report"}}, not_own},
      {"delete_schedule", "", {{"name", "report"}}, not_own},
      {"get_schedule", "reporter", {{"name", "report"}}, ""},
      {"get_schedule", "other", {{"name", "report"}}, not_own},
      {"list_schedules", "other", {{"agent", "other"}}, other_argument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.dump() + " over a schedule of " +
                 c.stored_target.value_or("(none)"));
    // An earlier row may have created, changed or deleted "report", so each row starts by clearing
    // it and storing its own.
    run(store_->remove(control::keys::schedule("team", "report")));
    if (c.stored_target) put(schedule_named("report", *c.stored_target, true));
    const std::optional<records::Schedule> before = stored("report");
    // The fake scheduler keeps recording across rows, so a refused call is judged by these counts
    // staying the same, not by empty lists.
    const std::size_t requests = scheduler_->requests().size();
    const std::size_t cancelled = scheduler_->cancelled().size();

    if (!c.error.empty()) {
      EXPECT_EQ(failure(c.tool, c.arguments), c.error);
      const std::optional<records::Schedule> after = stored("report");
      // Must be fatal: the next line dereferences both records, which is valid only when both are
      // present or the check is skipped.
      ASSERT_EQ(after.has_value(), before.has_value());
      if (after) EXPECT_EQ(codec::encode_to_vec(*after), codec::encode_to_vec(*before));
      EXPECT_EQ(scheduler_->requests().size(), requests);
      EXPECT_EQ(scheduler_->cancelled().size(), cancelled);
      continue;
    }
    output(c.tool, c.arguments);
    const std::optional<records::Schedule> after = stored("report");
    // The string_view makes this compare text; two bare character pointers would be compared by
    // address.
    if (std::string_view(c.tool) == "delete_schedule") {
      EXPECT_FALSE(after);
    } else {
      ASSERT_TRUE(after);
      // Holds for creations that name no agent too, so the calling agent is the default target.
      EXPECT_EQ(after->spec().target().agent(), "reporter");
    }
  }
}

TEST_F(ScheduleToolsTest, CreateFillsDefaultsArmsAndStores) {
  EXPECT_EQ(output("create_schedule", kReportArguments), kCreatedReport);
  const auto report = stored("report");
  ASSERT_TRUE(report);
  // Rendering the stored record gives the very text that was answered. The store therefore holds
  // the state after arming, with handle and "armed" event, and not just the record as first
  // initialised.
  EXPECT_EQ(output_text(json{{"backendArmed", true}, {"schedule", schedule_json(*report)}}),
            kCreatedReport);
  const auto requests = scheduler_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].ns, "team");
  // The backend is asked for the same instant the record shows as nextRunAt: 3600 seconds are
  // 3'600'000'000 microseconds.
  EXPECT_EQ(requests[0].fire_at_us, kNow + 3'600'000'000);
}

TEST_F(ScheduleToolsTest, CreateRefusalsWriteNothing) {
  // Overlays `changes` on the valid arguments, so each case built with it differs from a working
  // call in just the members it names.
  const auto with = [](json changes) {
    json arguments = kReportArguments;
    arguments.update(changes);
    return arguments;
  };
  // Several values sit right at a limit: 299 is one below the shortest interval, and 4294967296 is
  // one above the largest 32-bit value and must be refused, not wrapped round to 0. The cron "* *
  // * * *" fires each minute, 60 seconds apart where 300 are needed. The run_at lies 33 hours
  // before kNow. Arguments that are an array and no object read as lacking every member, so the
  // name is what gets reported.
  const struct {
    json arguments;
    const char* error;
  } cases[] = {
      {with({{"name", "  "}}), "'name' is required"},
      {json::array({"report"}), "'name' is required"},
      {with({{"session_mode", "sticky"}}),
       "schedule target session_mode must be 'new' or 'reuse'; got sticky"},
      {with({{"interval_seconds", 299}}), "schedule interval_seconds must be at least 300"},
      {with({{"interval_seconds", 4294967296}}), "'interval_seconds' must be at most 4294967295"},
      {with({{"kind", "daily"}}), "schedule kind must be one of at, every, cron; got daily"},
      {with({{"input_message", " "}}), "schedule input message is required"},
      {with({{"kind", "at"}, {"run_at", "2029-12-31T00:00:00Z"}}),
       "schedule run_at must be in the future"},
      {with({{"kind", "cron"}, {"cron", "* * * * *"}}),
       "schedule cron interval must be at least 300 seconds"},
      {with({{"session_mode", "reuse"}}),
       "schedule target session_id is required for reuse sessions"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure("create_schedule", c.arguments), c.error) << c.arguments.dump();
  }
  // One check after the loop is enough: none of the cases may write, and those with a usable name
  // would have written "report".
  EXPECT_FALSE(stored("report"));
  EXPECT_THAT(scheduler_->requests(), IsEmpty());
}

TEST_F(ScheduleToolsTest, AFailedArmingLeavesTheInitialisedRecordStored) {
  // The backend's error reaches the caller unchanged, although a record has been stored by then.
  scheduler_->fail_schedule_with("backend down");
  EXPECT_EQ(failure("create_schedule", kReportArguments), "backend down");
  const auto report = stored("report");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status().revision(), 1u);
  // With no handle and a single "initialize" event, the record shows that it was never armed. A
  // later create or update under this name goes on from revision 1.
  EXPECT_FALSE(report->status().has_backend_handle());
  ASSERT_EQ(report->status().recent_events_size(), 1);
  EXPECT_EQ(report->status().recent_events(0).phase(), "initialize");
}

// Creating over a stored name replaces the schedule whole, but withdraws its wake-up and goes on
// with its revision, so the old wake-up can never look current.
TEST_F(ScheduleToolsTest, CreateOverAStoredNameCancelsItsWakeupAndContinuesTheRevision) {
  // The old schedule differs from the new one in its label, interval, enabled flag and status, so
  // anything carried over by mistake is visible.
  records::Schedule old = schedule_named("report", "reporter", false);
  (*old.mutable_labels())["old"] = "yes";
  old.mutable_status()->set_revision(7);
  old.mutable_status()->set_backend_handle("old-wakeup");
  old.mutable_status()->set_backend_armed(true);
  old.mutable_status()->set_last_run_at(kNow - 1);
  put(old);

  const json result = json::parse(output("create_schedule", kReportArguments));
  EXPECT_EQ(scheduler_->cancelled(), std::vector<std::string>{"old-wakeup"});
  const auto report = stored("report");
  ASSERT_TRUE(report);
  // The stored revision 7 goes on to 8, where a fresh record would start at 1. The wake-up request
  // carries the same 8, which ties it to this state of the record.
  EXPECT_EQ(report->status().revision(), 8u);
  EXPECT_EQ(scheduler_->requests().at(0).revision, 8);
  EXPECT_EQ(report->status().backend_handle(), "wakeup-1");
  // The revision is carried over but the last run is not: the rest of the old status is dropped
  // along with the old definition.
  EXPECT_FALSE(report->status().has_last_run_at());
  EXPECT_EQ(report->spec().target().agent(), "reporter");
  EXPECT_TRUE(report->spec().enabled());
  EXPECT_EQ(report->labels().size(), 1u);
  EXPECT_EQ(result.at("schedule").at("status").at("revision"), 8);
}

TEST_F(ScheduleToolsTest, GetAnswersTheStoredScheduleByItsExactName) {
  // The padding is part of the name and so of the key. " report " and "report" are two different
  // schedules.
  records::Schedule padded = schedule_named(" report ", "reporter", true);
  put(padded);
  // Fields that were never set appear as empty strings, and the missing status as an empty object
  // instead of one full of nulls.
  EXPECT_EQ(output("get_schedule", {{"name", " report "}}), R"({
  "schedule": {
    "labels": {},
    "name": " report ",
    "ns": "team",
    "spec": {
      "cron": "",
      "enabled": true,
      "inputMessage": "run",
      "intervalSeconds": 600,
      "kind": "every",
      "runAt": "",
      "target": {
        "agent": "reporter",
        "sessionId": "",
        "sessionMode": "new"
      },
      "timezone": ""
    },
    "status": {}
  }
})");
  EXPECT_EQ(failure("get_schedule", {{"name", "report"}}), "schedule 'report' not found");
  // A blank name and a name that is not a string are reported like a missing one, before the store
  // matters.
  EXPECT_EQ(failure("get_schedule", {{"name", "   "}}), "'name' is required");
  EXPECT_EQ(failure("get_schedule", {{"name", 5}}), "'name' is required");
}

TEST_F(ScheduleToolsTest, ListFiltersAndLimitsInNameOrder) {
  EXPECT_EQ(output("list_schedules", json::object()), "{\n  \"schedules\": []\n}");

  // Stored out of order, so the sorted results cannot come from insertion order.
  put(schedule_named("c", "reporter", true));
  put(schedule_named("a", "reporter", false));
  put(schedule_named("b", "other", true));
  records::Schedule no_spec;
  no_spec.set_name("d");
  no_spec.set_ns("team");
  put(no_spec);
  records::Schedule no_target = schedule_named("e", "reporter", true);
  no_target.mutable_spec()->clear_target();
  put(no_target);
  put(schedule_named("z", "reporter", true));
  // The namespace "team:sub" begins with "team", so a listing that matched keys by too short a
  // prefix would let "f" slip in.
  records::Schedule elsewhere = schedule_named("f", "reporter", true);
  elsewhere.set_ns("team:sub");
  put(elsewhere);

  // Only the calling agent's schedules are listed: not another agent's (b), nor those without a
  // spec (d) or a target (e).
  const struct {
    // A limit of 0 means no results, not "no limit". A limit or enabled flag of the wrong type or
    // sign ("2", -1, 2.5, "false") is ignored as if not given. In the last case filtering must
    // come before limiting: "a" is first by name but disabled, so cutting to one entry first would
    // leave nothing instead of "c".
    json arguments;
    std::vector<std::string> names;
  } cases[] = {
      {json::object(), {"a", "c", "z"}},
      {{{"limit", 2}}, {"a", "c"}},
      {{{"limit", 0}}, {}},
      {{{"limit", "2"}}, {"a", "c", "z"}},
      {{{"limit", -1}}, {"a", "c", "z"}},
      {{{"limit", 2.5}}, {"a", "c", "z"}},
      {{{"agent", "reporter"}}, {"a", "c", "z"}},
      {{{"agent", " reporter "}}, {"a", "c", "z"}},
      {{{"enabled", true}}, {"c", "z"}},
      {{{"enabled", false}}, {"a"}},
      {{{"enabled", "false"}}, {"a", "c", "z"}},
      {{{"agent", "reporter"}, {"enabled", true}, {"limit", 1}}, {"c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_in(output("list_schedules", c.arguments)), c.names) << c.arguments.dump();
  }

  // Without a limit at most 100 come back.
  for (int i = 0; i < 105; ++i) {
    // Starting at 1000 keeps the numbers at four digits, so text order equals numeric order. With
    // "a", "c" and "z" the agent now owns 108 schedules, more than the default limit.
    put(schedule_named("n" + std::to_string(1000 + i), "reporter", true));
  }
  EXPECT_EQ(names_in(output("list_schedules", json::object())).size(), 100u);
}

TEST_F(ScheduleToolsTest, UpdateKeepsWhatItIsNotGivenAndReplacesTheWakeup) {
  // Sets spec fields, a label and a status that the first update does not mention, so losing one
  // of them would show. The interval of 600 stays in the spec although the kind is now "cron".
  records::Schedule report = schedule_named("report", "reporter", true);
  report.mutable_spec()->set_kind("cron");
  report.mutable_spec()->set_cron("0 9 * * *");
  report.mutable_spec()->set_timezone("Europe/Berlin");
  report.mutable_spec()->mutable_target()->set_session_mode("reuse");
  report.mutable_spec()->mutable_target()->set_session_id("s-9");
  (*report.mutable_labels())["team"] = "ops";
  report.mutable_status()->set_revision(4);
  report.mutable_status()->set_backend_handle("stored-wakeup");
  report.mutable_status()->set_backend_armed(true);
  report.mutable_status()->set_last_session_id("s-8");
  put(report);

  // The empty cron counts as not given: it does not erase "0 9 * * *". Turning the schedule off
  // withdraws the stored wake-up and arms no new one, so no request is expected.
  const json result = json::parse(
      output("update_schedule", {{"name", "report"}, {"enabled", false}, {"cron", ""}}));
  EXPECT_EQ(result.at("backendArmed"), false);
  EXPECT_EQ(scheduler_->cancelled(), std::vector<std::string>{"stored-wakeup"});
  EXPECT_THAT(scheduler_->requests(), IsEmpty());

  const auto updated = stored("report");
  ASSERT_TRUE(updated);
  EXPECT_EQ(output_text(result.at("schedule")), output_text(schedule_json(*updated)));
  // Starts from the record as it was stored and applies the one change asked for.
  records::Schedule expected = report;
  expected.mutable_spec()->set_enabled(false);
  // Everything else of the schedule's definition and its labels stay; the status goes on from the
  // stored one.
  EXPECT_EQ(codec::encode_to_vec(updated->spec()), codec::encode_to_vec(expected.spec()));
  EXPECT_EQ(updated->labels().at("team"), "ops");
  EXPECT_EQ(updated->labels().size(), 1u);
  // An update raises the revision by one, here from 4 to 5, and unlike a create over a stored name
  // it keeps the history, such as the last session.
  EXPECT_EQ(updated->status().revision(), 5u);
  EXPECT_EQ(updated->status().last_session_id(), "s-8");
  EXPECT_FALSE(updated->status().has_backend_handle());
  // The stored record had no events, so index 1 is the second event this update added.
  EXPECT_EQ(updated->status().recent_events(1).outcome(), "disarmed");

  // Given values replace, labels as a whole.
  output("update_schedule", {{"name", "report"},
                             {"enabled", true},
                             {"cron", "30 8 * * 1"},
                             {"agent", "reporter"},
                             {"labels", {{"new", "1"}}}});
  // The session "s-9" survives because it was not given, while the label "team" is gone because
  // the given labels replace the old set. The handle is "wakeup-1", the fake's first, since the
  // earlier update requested nothing.
  const auto again = stored("report");
  EXPECT_EQ(again->spec().cron(), "30 8 * * 1");
  EXPECT_EQ(again->spec().target().agent(), "reporter");
  EXPECT_EQ(again->spec().target().session_id(), "s-9");
  EXPECT_EQ(again->labels().size(), 1u);
  EXPECT_EQ(again->labels().at("new"), "1");
  EXPECT_EQ(again->status().revision(), 6u);
  EXPECT_EQ(again->status().backend_handle(), "wakeup-1");

  EXPECT_EQ(failure("update_schedule", {{"name", "missing"}}), "schedule 'missing' not found");
  EXPECT_EQ(failure("update_schedule", json::object()), "'name' is required");
}

TEST_F(ScheduleToolsTest, DeleteCancelsTheWakeupAndRemovesTheRecord) {
  // The handle alone is enough for a cancel: backend_armed is left unset here.
  records::Schedule report = schedule_named("report", "reporter", true);
  report.mutable_status()->set_backend_handle("wakeup-9");
  put(report);
  EXPECT_EQ(output("delete_schedule", {{"name", "report"}}), "{\n  \"success\": true\n}");
  EXPECT_FALSE(stored("report"));
  EXPECT_EQ(scheduler_->cancelled(), std::vector<std::string>{"wakeup-9"});

  // A name that is not stored still succeeds.
  EXPECT_EQ(output("delete_schedule", {{"name", "never"}}), "{\n  \"success\": true\n}");

  // A failed cancel is logged; the record still goes.
  kovra::testing::CapturedLog log("warn");
  // The first delete removed the record, so it is stored again for the run with a failing cancel.
  put(report);
  scheduler_->fail_cancel_with("queue gone");
  EXPECT_EQ(output("delete_schedule", {{"name", "report"}}), "{\n  \"success\": true\n}");
  // A scheduler that is down must not keep a schedule from being deleted, so the cancel error ends
  // up in the log and not in the answer.
  EXPECT_FALSE(stored("report"));
  EXPECT_THAT(log.text(), HasSubstr("failed to cancel schedule handle"));
  EXPECT_THAT(log.text(), HasSubstr("handle=wakeup-9"));
  EXPECT_THAT(log.text(), HasSubstr("queue gone"));
}

TEST_F(ScheduleToolsTest, AnUndecodableStoredScheduleFailsTheReaders) {
  // Sets raw bytes under the schedule's key, without the encoding that put() goes through. The
  // length is passed explicitly to take exactly these two bytes.
  run(store_->set(control::keys::schedule("team", "broken"), std::string("\xff\xff", 2)));
  // One unreadable record fails the whole listing; it is not skipped silently.
  EXPECT_THAT(failure("list_schedules", json::object()), HasSubstr("failed to decode"));
  EXPECT_THAT(failure("get_schedule", {{"name", "broken"}}), HasSubstr("failed to decode"));
  EXPECT_THAT(failure("delete_schedule", {{"name", "broken"}}), HasSubstr("failed to decode"));
  // Delete has to read the record before removing it, so one it cannot decode is refused and stays
  // in the store.
  EXPECT_TRUE(run(store_->get(control::keys::schedule("team", "broken"))));
}

// Plugged into a turn's dispatch, the tools see the executor's session and services; names
// they do not know go on to the later kinds.
TEST_F(ScheduleToolsTest, RunThroughTheDispatchOfATurn) {
  put(schedule_named("report", "reporter", true));
  core::AgentExecutor executor;
  executor.namespace_name = "team";
  executor.agent_name = "reporter";
  executor.session_id = "session-1";
  executor.agent_spec = spec_;
  const control::ControlPlane plane = control_plane();
  executor.tool_services = {
      .store = plane.kv, .publisher = plane.publisher, .scheduler = plane.scheduler};
  // The only kind installed, so a name it passes on has nowhere else to go. It gets the same
  // frozen clock as call().
  executor.tool_kinds = {std::make_shared<BuiltinTools>([] { return kNow; })};

  EXPECT_EQ(names_in(run(executor.execute_tool("list_schedules", json::object()))),
            std::vector<std::string>{"report"});
  EXPECT_EQ(run(executor.execute_tool("delete_schedule", {{"name", "report"}})),
            "{\n  \"success\": true\n}");
  EXPECT_FALSE(stored("report"));
  // An unknown tool is answered with text, not an exception.
  EXPECT_EQ(run(executor.execute_tool("knowledge_get", json::object())),
            "Tool 'knowledge_get' not found.");

  // Changes the executor's own copy of the spec between two calls. The next call is refused, so
  // the capability is checked on each call and not once at set-up.
  executor.agent_spec.clear_capabilities();
  // Written out by hand because failure() goes through call() and would bypass the executor.
  try {
    run(executor.execute_tool("list_schedules", json::object()));
    ADD_FAILURE() << "listed without the capability";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "agent does not have capability 'schedules:inspect'");
  }
}

}  // namespace
}  // namespace kovra::native_tools
