#include "control/pubsub/topics.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "util/env.h"

namespace kovra::control::topics {

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t block, int rounds) noexcept {
    v3 ^= block;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= block;
  }
};

std::uint64_t load_le64(const unsigned char* bytes) noexcept {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// SipHash over `head` followed by the single byte `tail` (when present), without copying.
std::uint64_t siphash_with_tail(std::string_view head, std::optional<unsigned char> tail,
                                std::uint64_t k0, std::uint64_t k1, int c, int d) noexcept {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* data = reinterpret_cast<const unsigned char*>(head.data());
  const std::size_t total = head.size() + (tail ? 1 : 0);
  std::size_t offset = 0;
  for (; offset + 8 <= head.size(); offset += 8) s.compress(load_le64(data + offset), c);

  // The remaining bytes (0 to 7 of the head, then the tail byte) and, in the top byte of the
  // last block, the message length modulo 256.
  unsigned char last[8] = {};
  std::size_t used = head.size() - offset;
  std::memcpy(last, data + offset, used);
  if (tail) {
    last[used++] = *tail;
    if (used == 8) {
      // The tail completed a full block; the length goes into an empty block of its own.
      s.compress(load_le64(last), c);
      std::memset(last, 0, sizeof last);
    }
  }
  last[7] = static_cast<unsigned char>(total & 0xFF);
  s.compress(load_le64(last), c);

  s.v2 ^= 0xFF;
  for (int i = 0; i < d; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t siphash(std::string_view message, std::uint64_t k0, std::uint64_t k1,
                      int compression_rounds, int finalization_rounds) noexcept {
  return siphash_with_tail(message, std::nullopt, k0, k1, compression_rounds, finalization_rounds);
}

std::uint32_t parse_session_part_shard_count(std::optional<std::string_view> value) noexcept {
  if (!value) return kDefaultSessionPartShards;
  const auto parsed = util::env::parse_integer<std::uint32_t>(*value);
  return parsed && *parsed != 0 ? *parsed : kDefaultSessionPartShards;
}

std::uint32_t session_part_shard_count() {
  const auto value = util::env::var(kSessionPartShardsVariable);
  return parse_session_part_shard_count(value ? std::optional<std::string_view>(*value)
                                              : std::nullopt);
}

std::uint64_t session_id_hash(std::string_view session_id) noexcept {
  // The id's bytes and then 0xFF, as a hasher fed the string with its terminator byte sees it.
  return siphash_with_tail(session_id, 0xFF, 0, 0, 1, 3);
}

std::uint32_t session_part_shard(std::string_view session_id, std::uint32_t count) noexcept {
  // A count of 0 never comes from session_part_shard_count; it is taken as 1 rather than
  // dividing by zero.
  const std::uint64_t divisor = count == 0 ? 1 : count;
  return static_cast<std::uint32_t>(session_id_hash(session_id) % divisor);
}

std::string session_part_topic(std::uint32_t shard) {
  return fmt::format("kovra.session.parts.{}", shard);
}

std::string session_part_topic_for_session(std::string_view session_id, std::uint32_t count) {
  return session_part_topic(session_part_shard(session_id, count));
}

std::string channel_events_topic(std::string_view ns, std::string_view channel) {
  std::string topic;
  topic.reserve(21 + ns.size() + 1 + channel.size());
  topic.append("kovra.channel.events.").append(ns).append(".").append(channel);
  return topic;
}

}  // namespace kovra::control::topics
