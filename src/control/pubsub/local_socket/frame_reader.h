#pragma once

// The JSON reader of the local broker's frame bodies (frames.h): one object whose top-level
// members that any frame has are collected, every other value checked and passed over.
//
// Hand-written rather than nlohmann's SAX parser, which the rest of the node uses for JSON: the
// broker reads every publish and each subscriber every delivery through it, and the payload text
// is nearly all of a body. This reader copies a string in runs between escapes; nlohmann's lexer
// appends it byte by byte, with its UTF-8 check, into a buffer that the SAX handler then takes.
// Measured on the same bodies (a publish, and a delivery, of `bytes` payload bytes; CPU time per
// body, -O2, the same run, a shared 8-core machine):
//
//   bytes      this reader      nlohmann SAX reader
//   publish        64    399 ns     1853 ns
//   publish      4096   5.4 us      21.4 us
//   publish    262144   337 us      1928 us
//   delivery       64    343 ns     1591 ns
//   delivery     4096   5.1 us      40.3 us
//   delivery   262144   315 us      2273 us
//
// Four to seven times slower on the frame path, so the broker keeps this reader. The writer
// (frames.cc) does use nlohmann: there it is as fast.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kovra::control::pubsub::local_socket {

// The members that any variant of either frame family has; "type" first.
enum FrameMember : std::size_t { kType, kRequestId, kTopic, kPayloadB64, kSubscription, kMessage };
inline constexpr std::array<std::string_view, 6> kFrameMemberNames = {
    "type", "request_id", "topic", "payload_b64", "subscription", "message"};

// What one top-level member held: a string, an unsigned integer, or something else (described
// for the error text).
struct FrameMemberValue {
  int count = 0;  // how many times the member was written
  std::variant<std::monostate, std::string, std::uint64_t> value;
  std::string other;  // the JSON type of a value that is neither, e.g. "floating point `1.5`"
};

using FrameMembers = std::array<FrameMemberValue, kFrameMemberNames.size()>;

// The members of `body`, which must be one JSON object (white space around it allowed, nothing
// after it), with "request_id" kept only as an integer from 0 to 2^64 - 1 ("-0" included).
// Nesting deeper than the JSON bound (util/json.h) is refused. Throws kovra::Error "{what} at
// offset {n}" for a body that is not such JSON: "EOF while parsing a value", "invalid escape",
// "invalid number", "control character while parsing a string", "invalid UTF-8", "JSON nested
// deeper than 128 levels", ...
FrameMembers read_frame_members(std::string_view body);

}  // namespace kovra::control::pubsub::local_socket
