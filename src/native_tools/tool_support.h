#pragma once

// The pieces that the built-in schedule tools share: the capability test of an agent's spec, the
// readers of tool-call arguments and the JSON view of a schedule.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kovra/manifests/manifests.pb.h"
#include "kovra/records/records.pb.h"

namespace kovra::native_tools {

// Whether the spec's capability `capability` lists `action` as a string value, compared exactly
// (case-sensitive, untrimmed; "create:new" is not "create").
bool has_capability_action(const manifests::AgentSpec& spec, std::string_view capability,
                           std::string_view action);

// Throws "agent does not have capability '{capability}:{action}'" unless has_capability_action.
void require_capability(const manifests::AgentSpec& spec, std::string_view capability,
                        std::string_view action);

// The string under `key`, trimmed of Unicode white space, when `arguments` is an object holding a
// string there that is not blank; nullopt otherwise.
std::optional<std::string> opt_str(const nlohmann::json& arguments, std::string_view key);

// The string under `key` exactly as given, when it is not blank; else throws "'{key}' is
// required".
std::string req_str(const nlohmann::json& arguments, std::string_view key);

// The JSON boolean under `key`; nullopt for any other value or none.
std::optional<bool> opt_bool(const nlohmann::json& arguments, std::string_view key);

// The non-negative JSON integer under `key`; nullopt for a negative, fractional, string or other
// value, or none.
std::optional<std::uint64_t> opt_unsigned(const nlohmann::json& arguments, std::string_view key);

// The view of a schedule that the tools answer: "name", "ns", "spec" (camelCase keys; a missing
// spec or target shows empty values), "status" ({} without one; absent optional fields null)
// and "labels". Keys come out in ascending byte order.
nlohmann::json schedule_json(const records::Schedule& schedule);

// `value` as tool output text: two-space indentation, keys in ascending byte order. Bytes that
// are not UTF-8 are replaced rather than failing the call.
std::string output_text(const nlohmann::json& value);

}  // namespace kovra::native_tools
