#include "telemetry/trace_ids.h"

#include <openssl/rand.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

namespace kovra::telemetry {
namespace {

// xoshiro256**: fast, with a period far beyond any process's span count. One per thread, so
// drawing an id takes no lock.
class IdGenerator {
 public:
  IdGenerator() noexcept {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(state_), sizeof state_) != 1) {
      // No system randomness: ids only need to differ, so mix what this thread can see.
      std::uint64_t seed =
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      seed ^= std::hash<std::thread::id>()(std::this_thread::get_id());
      for (auto& word : state_) word = splitmix(seed);
    }
    if ((state_[0] | state_[1] | state_[2] | state_[3]) == 0) state_[0] = 1;
  }

  std::uint64_t next() noexcept {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }

  std::uint64_t next_non_zero() noexcept {
    for (;;) {
      if (const std::uint64_t value = next(); value != 0) return value;
    }
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }
  static std::uint64_t splitmix(std::uint64_t& x) noexcept {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }

  std::uint64_t state_[4];
};

IdGenerator& generator() noexcept {
  thread_local IdGenerator instance;
  return instance;
}

void put_big_endian(std::uint64_t value, std::uint8_t* out) noexcept {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

}  // namespace

TraceId new_trace_id() noexcept {
  TraceId id;
  IdGenerator& source = generator();
  // The lower half decides sampling; it alone is kept non-zero, which keeps the whole id so.
  put_big_endian(source.next(), id.data());
  put_big_endian(source.next_non_zero(), id.data() + 8);
  return id;
}

SpanId new_span_id() noexcept {
  SpanId id;
  put_big_endian(generator().next_non_zero(), id.data());
  return id;
}

TraceIdRatioSampler::TraceIdRatioSampler(double ratio) noexcept {
  if (ratio >= 1.0) return;
  always_ = false;
  // ratio < 1 keeps ratio × 2^64 below 2^64, so the conversion cannot overflow.
  bound_ = ratio > 0.0 ? static_cast<std::uint64_t>(std::ldexp(ratio, 64)) : 0;
}

}  // namespace kovra::telemetry
