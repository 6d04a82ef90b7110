#pragma once

// The identities that trace export gives spans, and the sampling rule for root spans.

#include <array>
#include <cstdint>

namespace kovra::telemetry {

// 16 bytes shared by a root span and every span inside it; never all zero.
using TraceId = std::array<std::uint8_t, 16>;
// 8 bytes of one span; never all zero. An all-zero SpanId stands for "no parent".
using SpanId = std::array<std::uint8_t, 8>;

// Random identifiers from a generator of the calling thread, seeded from the system's random
// source. Not for secrets: they only tell traces and spans apart.
TraceId new_trace_id() noexcept;
SpanId new_span_id() noexcept;

// The root-span rule of trace-id-ratio sampling: a trace is sampled when the lower 8 bytes of its
// id, read as a big-endian integer, lie below ratio × 2^64. Ratio 0 (or less, or NaN) samples
// nothing, ratio 1 (or more) everything.
class TraceIdRatioSampler {
 public:
  explicit TraceIdRatioSampler(double ratio = 1.0) noexcept;

  bool sampled(const TraceId& trace_id) const noexcept {
    if (always_) return true;
    std::uint64_t low = 0;
    for (std::size_t i = 8; i < 16; ++i) low = (low << 8) | trace_id[i];
    return low < bound_;
  }

 private:
  bool always_ = true;
  std::uint64_t bound_ = 0;
};

}  // namespace kovra::telemetry
