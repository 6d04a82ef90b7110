#pragma once

// UUIDs of RFC 9562: random version 4 and time-ordered version 7, as 16-byte values and as the
// canonical text "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (lower-case hex).
//
// Version 7 ids of one generator strictly increase, as bytes and as text, also within one
// millisecond, across threads and when the clock steps back: message paging sorts by them. The
// layout is RFC 9562 section 6.2 method 1: 48-bit Unix milliseconds, version 7, then a counter of
// `counter_bits` bits running through rand_a and the top of rand_b (around the variant bits), then
// fresh random bits. The counter is seeded randomly at each new millisecond with its top bit clear,
// so at least 2^(counter_bits - 1) ids fit in one millisecond; when it overflows anyway, the
// timestamp moves one millisecond ahead of the clock. All randomness comes from OpenSSL's
// RAND_bytes; its failure throws kovra::Error.

#include <array>
#include <compare>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/time.h"

namespace kovra::util {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID, all zero.
  constexpr Uuid() noexcept = default;
  constexpr explicit Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}

  // A random version 4 UUID.
  static Uuid v4();

  // The next version 7 UUID of the process-wide generator (system clock); the same sequence as
  // new_uuid_v7().
  static Uuid v7();

  // The canonical hyphenated form in either letter case (mixed too); nothing else: no braces,
  // "urn:uuid:" prefix, white space or hyphen-less form. Any version and variant is accepted.
  static std::optional<Uuid> parse(std::string_view text) noexcept;

  // The canonical form: 36 chars, lower-case hex, hyphens after hex digits 8, 12, 16 and 20.
  std::string to_string() const;

  const Bytes& bytes() const noexcept { return bytes_; }

  // The version field: the high nibble of byte 6.
  constexpr int version() const noexcept { return bytes_[6] >> 4; }

  // The 48-bit timestamp of a version 7 UUID, in Unix milliseconds.
  std::int64_t v7_unix_millis() const noexcept;

  // Byte order, which for the text form is also the order of the strings.
  friend constexpr auto operator<=>(const Uuid&, const Uuid&) noexcept = default;

 private:
  Bytes bytes_{};
};

// A source of strictly increasing version 7 UUIDs; thread-safe. Uuid::v7() uses one for the whole
// process; tests make their own with a fixed or stepped clock.
class UuidV7Generator {
 public:
  static constexpr int kDefaultCounterBits = 42;  // the most that RFC 9562 method 1 suggests
  static constexpr int kMinCounterBits = 12;
  static constexpr int kMaxCounterBits = 42;

  // `clock` gives microseconds since the Unix epoch (times before it count as the epoch).
  // `counter_bits` must lie in [kMinCounterBits, kMaxCounterBits]; a small value lets a test reach
  // counter overflow. Throws kovra::Error otherwise.
  explicit UuidV7Generator(Clock clock = now_micros, int counter_bits = kDefaultCounterBits);

  // Greater than every UUID this generator returned before. Throws kovra::Error if RAND_bytes
  // fails or the timestamp would pass 48 bits (the year 10889).
  Uuid next();

 private:
  Clock clock_;
  int counter_bits_;
  std::mutex mutex_;
  std::int64_t last_millis_ = -1;  // guarded by mutex_; -1 before the first id
  std::uint64_t counter_ = 0;      // guarded by mutex_
};

// Uuid::v4().to_string() and Uuid::v7().to_string().
std::string new_uuid_v4();
std::string new_uuid_v7();

}  // namespace kovra::util
