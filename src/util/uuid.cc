/*
 * Makes, parses and prints UUIDs, holding them as 16 bytes with the most significant first, so
 * that byte order is also numeric and text order. Version 4 is random bits with two fields
 * overwritten. Version 7 passes through a generator whose last timestamp and counter, under a
 * mutex, decide the next pair; the bit packing then works on local copies outside the lock.
 */
#include "util/uuid.h"

#include <utility>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "util/error.h"

namespace kovra::util {
namespace {

constexpr std::int64_t kMaxUnixMillis = (std::int64_t{1} << 48) - 1;

template <std::size_t N>
void fill_random(std::array<std::uint8_t, N>& out) {
  // RAND_bytes returns 1 on success. Any other result must throw, since callers pass uninitialised
  // arrays and would otherwise build ids from them.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    throw Error("RAND_bytes failed: {}", reason);
  }
}

// Big-endian whatever the host, as is store_u64, so comparing the integers matches comparing the
// bytes.
std::uint64_t load_u64(const std::uint8_t* bytes) noexcept {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | bytes[i];
  return value;
}

void store_u64(std::uint64_t value, std::uint8_t* bytes) noexcept {
  for (int i = 7; i >= 0; --i, value >>= 8) bytes[i] = static_cast<std::uint8_t>(value);
}

// `count` must stay below 64, where the shift would be undefined; the uses here range from 0,
// which gives 0, to 62.
constexpr std::uint64_t low_bits(int count) noexcept { return (std::uint64_t{1} << count) - 1; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_hyphen_position(std::size_t i) noexcept {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive together.
UuidV7Generator& process_v7_generator() {
  static UuidV7Generator generator;
  return generator;
}

}  // namespace

Uuid Uuid::v4() {
  Bytes bytes;
  fill_random(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10
  return Uuid(bytes);
}

Uuid Uuid::v7() { return process_v7_generator().next(); }

std::optional<Uuid> Uuid::parse(std::string_view text) noexcept {
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int value = hex_value(text[i]);
    if (value < 0) return std::nullopt;
    // Two digits pass through each byte, the first being shifted up by the second: '4' then '7'
    // gives 0x04, then 0x47. The 36 chars less 4 hyphens fill exactly 16 bytes.
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] << 4 | value);
    ++nibble;
  }
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  // Filled with hyphens beforehand, so the loop merely steps over their positions, which all fall
  // between whole bytes.
  std::string text(36, '-');
  std::size_t at = 0;
  for (std::uint8_t byte : bytes_) {
    if (is_hyphen_position(at)) ++at;
    text[at++] = kHex[byte >> 4];
    text[at++] = kHex[byte & 0x0F];
  }
  return text;
}

std::int64_t Uuid::v7_unix_millis() const noexcept {
  // The low 16 bits dropped here are the version and rand_a. The version is not checked.
  return static_cast<std::int64_t>(load_u64(bytes_.data()) >> 16);
}

UuidV7Generator::UuidV7Generator(Clock clock, int counter_bits)
    : clock_(std::move(clock)), counter_bits_(counter_bits) {
  // Tests the member, as the parameter has already been moved from.
  if (!clock_) throw Error("UuidV7Generator needs a clock");
  if (counter_bits < kMinCounterBits || counter_bits > kMaxCounterBits) {
    throw Error("UuidV7Generator counter bits must be in [{}, {}], not {}", kMinCounterBits,
                kMaxCounterBits, counter_bits);
  }
}

Uuid UuidV7Generator::next() {
  // Drawn before locking: a seed for the counter, used only if this id starts a new millisecond,
  // and the random bits below the counter.
  std::array<std::uint8_t, 16> entropy;
  fill_random(entropy);
  const std::uint64_t seed = load_u64(entropy.data()) & low_bits(counter_bits_ - 1);
  const std::uint64_t tail_random = load_u64(entropy.data() + 8);

  // Read before locking, so a thread may arrive with an older time than the last id's; the
  // branches below treat that like a clock that stepped back.
  const std::int64_t now_millis = [this] {
    const Micros micros = clock_();
    return micros < 0 ? 0 : micros / 1'000;
  }();

  std::int64_t millis;
  std::uint64_t counter;
  {
    const std::lock_guard lock(mutex_);
    if (now_millis > last_millis_) {
      millis = now_millis;
      counter = seed;
    } else if (counter_ < low_bits(counter_bits_)) {
      // Same millisecond, or the clock stepped back: count on from the last id.
      millis = last_millis_;
      counter = counter_ + 1;
    } else {
      // Counter overflow: borrow the next millisecond.
      millis = last_millis_ + 1;
      // A fresh seed may be smaller than the old counter, as the larger timestamp already sorts
      // the id later.
      counter = seed;
    }
    if (millis > kMaxUnixMillis) throw Error("UUIDv7 timestamp past 48 bits");  // state unchanged
    last_millis_ = millis;
    counter_ = counter;
  }

  // 74 bits after the version: rand_a (12) and rand_b (62), the counter in their top bits.
  const int counter_bits_in_b = counter_bits_ - 12;
  // With 42 counter bits, 12 go to rand_a and 30 to rand_b, leaving 32 random; with 12, rand_b is
  // wholly random.
  const int random_bits_in_b = 62 - counter_bits_in_b;
  const std::uint64_t rand_a = counter >> counter_bits_in_b;
  const std::uint64_t rand_b = (counter & low_bits(counter_bits_in_b)) << random_bits_in_b |
                               (tail_random & low_bits(random_bits_in_b));

  Uuid::Bytes bytes;
  store_u64(static_cast<std::uint64_t>(millis) << 16 | std::uint64_t{0x7} << 12 | rand_a,
            bytes.data());
  store_u64(std::uint64_t{0b10} << 62 | rand_b, bytes.data() + 8);
  return Uuid(bytes);
}

std::string new_uuid_v4() { return Uuid::v4().to_string(); }

std::string new_uuid_v7() { return Uuid::v7().to_string(); }

}  // namespace kovra::util
