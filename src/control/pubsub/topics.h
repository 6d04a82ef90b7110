#pragma once

// Broker topic names and the sharding of session parts over a fixed set of topics. A publisher
// and a subscriber that never talk to each other (the worker's sink, the gateway's streaming
// hub, possibly in different processes) find the same topic for a session because both compute
// it here from the session id and the shard count, which the node reads once, at start-up
// (ControlPlane::session_part_shards). Pure functions but for that reader; every function may be
// called from any thread and none fails. The three fixed topics are named here too, for the same
// reason.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::control::topics {

// Where the send path queues a session's message for a worker (events::SessionMessageEvent).
inline constexpr std::string_view kSessionDispatchTopic = "kovra.session.dispatch";
// Where a turn is asked to stop (events::SessionControlEvent).
inline constexpr std::string_view kSessionControlTopic = "kovra.session.control";
// Where a resource's creation, change or deletion is announced (events::LifecycleEvent).
inline constexpr std::string_view kResourceLifecycleTopic = "kovra.resource.lifecycle";

inline constexpr const char* kSessionPartShardsVariable = "KOVRA_SESSION_PART_SHARDS";
inline constexpr std::uint32_t kDefaultSessionPartShards = 32;

// The number of session-part shards: KOVRA_SESSION_PART_SHARDS by
// parse_session_part_shard_count, so always at least 1. Read by the control plane's assembly.
std::uint32_t session_part_shard_count();

// The rule behind session_part_shard_count, over the variable's value (nullopt: unset or not
// valid UTF-8): an unsigned 32-bit decimal (one optional "+", digits only, no blanks); anything
// else, and 0, gives 32.
std::uint32_t parse_session_part_shard_count(std::optional<std::string_view> value) noexcept;

// The shard of a session, in 0 .. count - 1: SipHash-1-3 with both keys zero over the id's bytes
// followed by one 0xFF byte, modulo `count`. Depends only on the id and the count, so it is the
// same in every process and on every start. `id` is the bare session id, never a resource key.
std::uint32_t session_part_shard(std::string_view session_id, std::uint32_t count) noexcept;

// The 64-bit hash behind session_part_shard: SipHash-1-3, keys zero, of the id's bytes and 0xFF.
std::uint64_t session_id_hash(std::string_view session_id) noexcept;

// "kovra.session.parts." followed by the shard in decimal.
std::string session_part_topic(std::uint32_t shard);

// The part topic of a session's shard among `count`.
std::string session_part_topic_for_session(std::string_view session_id, std::uint32_t count);

// "kovra.channel.events." + ns + "." + channel, byte for byte: no escaping, no validation (a dot
// inside either name stays a dot; nobody parses the topic back).
std::string channel_events_topic(std::string_view ns, std::string_view channel);

// SipHash with `compression_rounds` rounds per 8-byte block and `finalization_rounds` at the
// end, keys k0 and k1 (little-endian halves of the 128-bit key). 1 and 3 give SipHash-1-3; 2 and
// 4 the SipHash-2-4 of the original paper.
std::uint64_t siphash(std::string_view message, std::uint64_t k0, std::uint64_t k1,
                      int compression_rounds, int finalization_rounds) noexcept;

}  // namespace kovra::control::topics
