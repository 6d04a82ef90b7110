/*
 * Pins the hash, the shard rule and the topic texts to fixed values. A publisher and a subscriber
 * compute a topic separately, so a change that merely stays consistent within one build could
 * still part them from another. The tests go from the raw hash to the id hash, then to shard and
 * count, and last to the names built from them.
 */
#include "control/pubsub/topics.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace kovra::control::topics {
namespace {

TEST(SipHashTest, KnownAnswers) {
  // SipHash-2-4 of the original paper: key 00 01 .. 0f, messages of the bytes 00 01 02 ...
  const std::uint64_t k0 = 0x0706050403020100ULL;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  // Built byte by byte because the message starts with a zero byte, where a plain literal would
  // end.
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back(static_cast<char>(i));
  // Fifteen bytes make one full block and seven left over, which the length byte completes; the
  // empty message below is a length block alone.
  EXPECT_EQ(siphash(fifteen, k0, k1, 2, 4), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(siphash("", k0, k1, 2, 4), 0x726fdb47dd0e0e31ULL);

  // SipHash-1-3 with zero keys over "abc" and its 0xFF terminator.
  EXPECT_EQ(siphash(std::string("abc\xff"), 0, 0, 1, 3), 0xef09e0f4895a251dULL);
}

TEST(SipHashTest, SessionHashEqualsHashOfIdAndTerminator) {
  // Lengths around the 8-byte block edges, where the terminator starts or completes a block.
  for (std::size_t length = 0; length <= 24; ++length) {
    std::string id;
    // At length 7 the terminator fills the block and the message length goes into another one; at
    // length 8 the terminator opens a new block.
    for (std::size_t i = 0; i < length; ++i) id.push_back(static_cast<char>('a' + i));
    EXPECT_EQ(session_id_hash(id), siphash(id + '\xff', 0, 0, 1, 3)) << "length " << length;
  }
  EXPECT_EQ(session_id_hash("abc"), 0xef09e0f4895a251dULL);
}

TEST(ShardTest, KnownShards) {
  struct Case {
    std::string id;
    std::uint32_t count;
    std::uint32_t shard;
  };
  // The hash of "abc" ends in hex 1d, and its low five bits are 29, hence shard 29 of 32.
  const Case cases[] = {
      {"abc", 32, 29},
      {"", 32, 15},
      {"abc", 1, 0},
      {"", 1, 0},
      {"some-session", 1, 0},
      // The remainder is taken on the full 64-bit hash.
      {"abc", 4294967295u, static_cast<std::uint32_t>(0xef09e0f4895a251dULL % 4294967295ULL)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_part_shard(c.id, c.count), c.shard) << c.id << " / " << c.count;
  }
}

TEST(ShardTest, ShardCountRule) {
  struct Case {
    std::optional<std::string> value;
    std::uint32_t count;
  };
  // 4294967296 is one more than 32 bits hold, so it falls back to 32, while 4294967295 is kept.
  const Case cases[] = {
      {std::nullopt, 32}, {"0", 32},
      {"abc", 32},        {"-3", 32},
      {" 8", 32},         {"8 ", 32},
      {"4294967296", 32}, {"", 32},
      {"++8", 32},        {"8.0", 32},
      {"+8", 8},          {"0008", 8},
      {"1", 1},           {"4294967295", 4294967295u},
  };
  for (const auto& c : cases) {
    const auto view = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
    EXPECT_EQ(parse_session_part_shard_count(view), c.count) << c.value.value_or("<unset>");
  }
}

TEST(ShardTest, TheCountComesFromTheEnvironment) {
  testing::ScopedEnv env;
  env.unset(kSessionPartShardsVariable);
  EXPECT_EQ(session_part_shard_count(), 32u);
  env.set(kSessionPartShardsVariable, "5");
  EXPECT_EQ(session_part_shard_count(), 5u);
  // The variable is read at each call, so the new value shows at once.
  env.set(kSessionPartShardsVariable, "0");
  EXPECT_EQ(session_part_shard_count(), 32u);
  EXPECT_EQ(session_part_topic_for_session("abc", 5),
            session_part_topic(session_part_shard("abc", 5)));
}

TEST(TopicTest, Names) {
  EXPECT_EQ(session_part_topic(0), "kovra.session.parts.0");
  EXPECT_EQ(session_part_topic(29), "kovra.session.parts.29");
  EXPECT_EQ(session_part_topic(4294967295u), "kovra.session.parts.4294967295");
  EXPECT_EQ(channel_events_topic("team:ops", "alerts"), "kovra.channel.events.team:ops.alerts");
  EXPECT_EQ(channel_events_topic("a.b", "c.d"), "kovra.channel.events.a.b.c.d");
  // Empty names keep both separators, which leaves two dots at the end.
  EXPECT_EQ(channel_events_topic("", ""), "kovra.channel.events..");
}

}  // namespace
}  // namespace kovra::control::topics
