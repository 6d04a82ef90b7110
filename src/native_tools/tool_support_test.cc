/*
 * Checks the capability test, the argument readers and the schedule view on values built in
 * memory. The capability cases turn JSON into a spec, the argument cases read one JSON object
 * under several keys, and the view cases fill a record and compare its whole output text. Because
 * that comparison is exact, adding, renaming or reordering a key, or changing the indentation,
 * fails the view cases.
 */
#include "native_tools/tool_support.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/error.h"

namespace kovra::native_tools {
namespace {

using nlohmann::json;

// Takes an object of arrays. Strings become string values and the rest goes through get<double>,
// which throws for an entry that is not a number, such as a boolean.
manifests::AgentSpec spec_with(const json& capabilities) {
  manifests::AgentSpec spec;
  for (const auto& [name, values] : capabilities.items()) {
    // The subscript inserts the entry even when `values` is empty, so an empty array gives a
    // capability that is present but lists nothing.
    auto& list = (*spec.mutable_capabilities())[name];
    for (const json& value : values) {
      if (value.is_string()) {
        list.add_values()->set_string_value(value.get<std::string>());
      } else {
        list.add_values()->set_number_value(value.get<double>());
      }
    }
  }
  return spec;
}

TEST(Capabilities, AnActionIsGrantedOnlyAsAnExactStringValue) {
  const manifests::AgentSpec spec = spec_with(
      {{"schedules", {"inspect", "Create", "update:new", 1, " delete"}}, {"channels", {"create"}}});
  EXPECT_TRUE(has_capability_action(spec, "schedules", "inspect"));
  // Near misses: "Create" differs in case, "update:new" has a suffix, " delete" a leading space, 1
  // is a number, and "create" stands only under "channels". An unset protobuf string reads as "",
  // so the empty action would match the number 1 if its kind were not checked.
  for (const char* action : {"create", "update", "delete", "1", ""}) {
    EXPECT_FALSE(has_capability_action(spec, "schedules", action)) << action;
  }
  EXPECT_FALSE(has_capability_action(spec, "Schedules", "inspect"));
  EXPECT_FALSE(has_capability_action(manifests::AgentSpec(), "schedules", "inspect"));
  EXPECT_FALSE(has_capability_action(spec_with({{"schedules", json::array()}}), "schedules", ""));

  EXPECT_NO_THROW(require_capability(spec, "schedules", "inspect"));
  // Caught by hand rather than with EXPECT_THROW because the message is compared too.
  try {
    require_capability(spec, "schedules", "create");
    ADD_FAILURE();
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "agent does not have capability 'schedules:create'");
  }
}

TEST(Arguments, TextsBooleansAndIntegers) {
  const json arguments = {{"padded", " a b "}, {"blank", " \t"}, {"empty", ""},
                          {"number", 7},       {"negative", -1}, {"fraction", 2.5},
                          {"text7", "7"},      {"yes", true},    {"big", 18446744073709551615u}};
  EXPECT_EQ(opt_str(arguments, "padded"), "a b");
  EXPECT_EQ(req_str(arguments, "padded"), " a b ");
  // A value of the wrong type ("number", "yes") must fail with the same message as a missing key.
  for (const char* key : {"blank", "empty", "number", "missing", "yes"}) {
    EXPECT_EQ(opt_str(arguments, key), std::nullopt) << key;
    try {
      req_str(arguments, key);
      ADD_FAILURE() << key;
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), std::string("'") + key + "' is required");
    }
  }
  EXPECT_EQ(opt_bool(arguments, "yes"), true);
  EXPECT_EQ(opt_bool(arguments, "number"), std::nullopt);
  EXPECT_EQ(opt_bool(arguments, "text7"), std::nullopt);
  // The library stores the int literal 7 as a signed integer and the `u` literal of "big" (2^64 -
  // 1) as an unsigned one. Both must be accepted, and "big" would turn into -1 if read through a
  // signed 64-bit type.
  EXPECT_EQ(opt_unsigned(arguments, "number"), 7u);
  EXPECT_EQ(opt_unsigned(arguments, "big"), 18446744073709551615u);
  for (const char* key : {"negative", "fraction", "text7", "yes", "missing"}) {
    EXPECT_EQ(opt_unsigned(arguments, key), std::nullopt) << key;
  }
  // Arguments that are no object have no keys.
  for (const json& other : {json("name"), json::array({"name"}), json(nullptr)}) {
    EXPECT_EQ(opt_str(other, "name"), std::nullopt);
    EXPECT_EQ(opt_bool(other, "name"), std::nullopt);
    EXPECT_EQ(opt_unsigned(other, "name"), std::nullopt);
    EXPECT_THROW(req_str(other, "name"), Error);
  }
}

TEST(ScheduleView, EmptyRecordShowsEmptyValues) {
  records::Schedule schedule;
  schedule.set_name("n");
  // Spec and target were never set, yet print all their keys with protobuf defaults; an unset
  // status prints as {}.
  EXPECT_EQ(output_text(schedule_json(schedule)), R"({
  "labels": {},
  "name": "n",
  "ns": "",
  "spec": {
    "cron": "",
    "enabled": false,
    "inputMessage": "",
    "intervalSeconds": 0,
    "kind": "",
    "runAt": "",
    "target": {
      "agent": "",
      "sessionId": "",
      "sessionMode": ""
    },
    "timezone": ""
  },
  "status": {}
})");
}

TEST(ScheduleView, FullRecordWithNullForAbsentStatusFields) {
  records::Schedule schedule;
  schedule.set_name("n");
  schedule.set_ns("team");
  (*schedule.mutable_labels())["b"] = "2";
  (*schedule.mutable_labels())["a"] = "1";
  // References into `schedule`, here and below, so each setter changes the record itself.
  records::ScheduleSpec& spec = *schedule.mutable_spec();
  spec.set_kind("cron");
  spec.set_cron("0 9 * * *");
  spec.set_interval_seconds(5);
  spec.set_run_at("r");
  spec.set_timezone("Europe/Berlin");
  spec.set_input_message("go");
  spec.set_enabled(true);
  spec.mutable_target()->set_agent("x");
  spec.mutable_target()->set_session_mode("reuse");
  spec.mutable_target()->set_session_id("s");
  records::ScheduleStatus& status = *schedule.mutable_status();
  status.set_revision(3);
  status.set_backend_armed(true);
  status.set_next_run_at(-5);
  // Set to their default values on purpose: presence decides, so these print "" and 0, while the
  // four optional fields left unset print null.
  status.set_last_error("");
  status.set_claimed_run_at(0);
  records::ScheduleEvent& event = *status.add_recent_events();
  event.set_timestamp(9);
  event.set_phase("arm");
  event.set_outcome("armed");
  event.set_detail("d");
  EXPECT_EQ(output_text(schedule_json(schedule)), R"({
  "labels": {
    "a": "1",
    "b": "2"
  },
  "name": "n",
  "ns": "team",
  "spec": {
    "cron": "0 9 * * *",
    "enabled": true,
    "inputMessage": "go",
    "intervalSeconds": 5,
    "kind": "cron",
    "runAt": "r",
    "target": {
      "agent": "x",
      "sessionId": "s",
      "sessionMode": "reuse"
    },
    "timezone": "Europe/Berlin"
  },
  "status": {
    "backendArmed": true,
    "backendHandle": null,
    "claimExpiresAt": null,
    "claimedRunAt": 0,
    "lastError": "",
    "lastRunAt": null,
    "lastSessionId": null,
    "nextRunAt": -5,
    "recentEvents": [
      {
        "detail": "d",
        "outcome": "armed",
        "phase": "arm",
        "timestamp": 9
      }
    ],
    "revision": 3
  }
})");
}

}  // namespace
}  // namespace kovra::native_tools
