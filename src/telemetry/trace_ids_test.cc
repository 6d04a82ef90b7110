/*
 * Checks the sampling rule at its exact boundaries with hand-built ids, then the random id
 * generators by statistics. The boundary tests build ids through trace_id_with and ask a sampler
 * about them. The last test draws many ids and checks that they are non-zero, distinct and sampled
 * at about the configured ratio.
 */
#include "telemetry/trace_ids.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include <gtest/gtest.h>

namespace kovra::telemetry {
namespace {

// A trace id whose lower 8 bytes hold `low` (big-endian) and whose upper bytes are `high`.
TraceId trace_id_with(std::uint64_t low, std::uint8_t high = 0xAB) {
  TraceId id;
  id.fill(high);
  // Fills from the last byte backwards, lowest byte first: low = 1 sets id[15] to 1 and id[8] to
  // id[14] to 0.
  for (int i = 15; i >= 8; --i) {
    id[i] = static_cast<std::uint8_t>(low);
    low >>= 8;
  }
  return id;
}

TEST(TraceIdRatioSampler, ComparesTheLowerEightBytesWithRatioTimesTwoToThe64) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    double ratio;
    std::uint64_t low;
    bool sampled;
  };
  // The bound itself is excluded: ratio 0.5 gives 2^63, so 2^63 - 1 is sampled and 2^63 is not.
  const Case cases[] = {
      {0.0, 0, false},  // ratio 0: not even the smallest id
      {0.0, kMax, false},
      {1.0, kMax, true},  // ratio 1: even the largest
      {1.0, 0, true},
      {0.5, (std::uint64_t{1} << 63) - 1, true},
      {0.5, std::uint64_t{1} << 63, false},
      {0.25, (std::uint64_t{1} << 62) - 1, true},
      {0.25, std::uint64_t{1} << 62, false},
      {-0.5, 0, false},
      {2.0, kMax, true},
      {std::nan(""), 0, false},
  };
  for (const auto& c : cases) {
    const TraceIdRatioSampler sampler(c.ratio);
    EXPECT_EQ(sampler.sampled(trace_id_with(c.low)), c.sampled) << c.ratio << " " << c.low;
  }
}

TEST(TraceIdRatioSampler, IgnoresTheUpperEightBytes) {
  const TraceIdRatioSampler sampler(0.5);
  for (const std::uint8_t high : {0x00, 0x7F, 0xFF}) {
    EXPECT_TRUE(sampler.sampled(trace_id_with(1, high)));
    EXPECT_FALSE(sampler.sampled(trace_id_with(std::uint64_t{1} << 63, high)));
  }
}

TEST(TraceIds, AreNonZeroDistinctAndSampleAtTheRatio) {
  const TraceIdRatioSampler quarter(0.25);
  std::set<TraceId> traces;
  std::set<SpanId> spans;
  int sampled = 0;
  constexpr int kDraws = 20000;
  for (int i = 0; i < kDraws; ++i) {
    const TraceId trace = new_trace_id();
    const SpanId span = new_span_id();
    EXPECT_NE(trace, TraceId{});
    EXPECT_NE(span, SpanId{});
    traces.insert(trace);
    spans.insert(span);
    sampled += quarter.sampled(trace) ? 1 : 0;
  }
  // 20000 draws form about 2 × 10^8 pairs, so even among 64-bit span ids a chance repeat has odds
  // near 1 in 10^11.
  EXPECT_EQ(traces.size(), static_cast<std::size_t>(kDraws));
  EXPECT_EQ(spans.size(), static_cast<std::size_t>(kDraws));
  // 5000 expected; the bounds are more than ten standard deviations away.
  EXPECT_GT(sampled, 4400);
  EXPECT_LT(sampled, 5600);
}

}  // namespace
}  // namespace kovra::telemetry
