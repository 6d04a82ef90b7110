/*
 * Exercises UUID values through their bytes, their text and their order. Two helpers restate the
 * expected layout independently of the parser: one reads the variant from byte 8, the other checks
 * the 36-character lower-case form. Tests that need exact timestamps build their own generator
 * around a lambda clock, often frozen at one constant, while those calling the process-wide
 * functions can rely only on bounds, order and uniqueness. No fixture is shared, so each test sets
 * up its own clock and generator.
 */
#include "util/uuid.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/error.h"

namespace kovra::util {
namespace {

using namespace std::string_view_literals;

// The top two bits of byte 8 hold the variant. The expected 0b10 covers bytes 0x80 to 0xBF, for
// example 0xBF >> 6 == 2, which is why the first digit of that byte prints as 8, 9, a or b.
int variant_bits(const Uuid& uuid) { return uuid.bytes()[8] >> 6; }

// Accepts lower-case digits only, so it is stricter than Uuid::parse, which takes either case.
// Keeping it separate from parse means a mistake made in both directions of the conversion still
// shows up here.
bool is_canonical_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at these offsets: 8, then 8+1+4 = 13,
    // then 18 and 23.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

constexpr Micros kFixedMicros = 1'709'210'096'789'012;  // 2024-02-29T12:34:56.789012Z
// Integer division drops the last 012 microseconds, leaving 1709210096789, the value a v7
// timestamp is expected to carry.
constexpr std::int64_t kFixedMillis = kFixedMicros / 1'000;

TEST(UuidTest, NilByDefault) {
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(Uuid().version(), 0);
}

TEST(UuidTest, ToStringIsCanonicalLowerCase) {
  // Every nibble value occurs in both halves, once rising and once falling, so swapped nibbles,
  // reversed bytes or a misplaced hyphen would each change the text.
  const Uuid uuid(Uuid::Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA,
                              0x98, 0x76, 0x54, 0x32, 0x10});
  EXPECT_EQ(uuid.to_string(), "01234567-89ab-cdef-fedc-ba9876543210");
}

TEST(UuidTest, V4HasVersionAndVariantBits) {
  // Holds each text produced so far; insert reports false in its second member when a text
  // repeats, which turns the loop into a uniqueness check as well.
  std::set<std::string> seen;
  for (int i = 0; i < 1'000; ++i) {
    const Uuid uuid = Uuid::v4();
    EXPECT_EQ(uuid.version(), 4);
    EXPECT_EQ(variant_bits(uuid), 0b10);
    const std::string text = uuid.to_string();
    EXPECT_TRUE(is_canonical_text(text)) << text;
    // Offset 14 is the first digit after the second hyphen, the high half of byte 6, where the
    // version sits. Offset 19, checked next, is the high half of byte 8 with the variant.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE("89ab"sv.find(text[19]), std::string_view::npos) << text;
    EXPECT_TRUE(seen.insert(text).second) << text;
  }
  const std::string text = new_uuid_v4();
  EXPECT_TRUE(is_canonical_text(text)) << text;
  EXPECT_EQ(text[14], '4') << text;
}

TEST(UuidTest, V7HasVersionVariantAndClockMillis) {
  // The clock never moves, so all 100 ids must carry the same millisecond and differ only in the
  // bits after it.
  UuidV7Generator generator([] { return kFixedMicros; });
  for (int i = 0; i < 100; ++i) {
    const Uuid uuid = generator.next();
    EXPECT_EQ(uuid.version(), 7);
    EXPECT_EQ(variant_bits(uuid), 0b10);
    EXPECT_EQ(uuid.v7_unix_millis(), kFixedMillis);
    const std::string text = uuid.to_string();
    EXPECT_TRUE(is_canonical_text(text)) << text;
    // Thirteen characters are twelve hex digits and one hyphen, which is the whole 48-bit
    // timestamp at the front of the id.
    EXPECT_EQ(text.substr(0, 13), "018df4dc-5495") << text;  // 0x018df4dc5495 == kFixedMillis
    EXPECT_EQ(text[14], '7') << text;
    EXPECT_NE("89ab"sv.find(text[19]), std::string_view::npos) << text;
  }
}

TEST(UuidTest, V7OfProcessUsesSystemClock) {
  // The two readings bracket the call, so the id's millisecond must lie between them. Dividing to
  // milliseconds first matters, because the id keeps no finer timestamp to compare with.
  const std::int64_t before = now_micros() / 1'000;
  const Uuid uuid = Uuid::v7();
  const std::int64_t after = now_micros() / 1'000;
  EXPECT_EQ(uuid.version(), 7);
  EXPECT_EQ(variant_bits(uuid), 0b10);
  // Counter overflow could put it ahead of the clock, but never within one id.
  EXPECT_LE(before, uuid.v7_unix_millis());
  EXPECT_LE(uuid.v7_unix_millis(), after + 1);
  const std::string text = new_uuid_v7();
  EXPECT_TRUE(is_canonical_text(text)) << text;
  EXPECT_EQ(text[14], '7') << text;
}

TEST(UuidTest, ParseRoundTrips) {
  UuidV7Generator generator([] { return kFixedMicros; });
  // All ones gives version 15 and variant 0b11, and the nil value gives version 0. Both must
  // survive the round trip, so parse may not insist on a known version or variant.
  const Uuid max(Uuid::Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF, 0xFF, 0xFF, 0xFF});
  for (const Uuid& uuid : {Uuid(), max, Uuid::v4(), Uuid::v7(), generator.next()}) {
    const std::string text = uuid.to_string();
    EXPECT_EQ(Uuid::parse(text), uuid) << text;
  }
  EXPECT_EQ(max.to_string(), "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

TEST(UuidTest, ParseAcceptsEitherLetterCase) {
  // Doubles as the expected output: whatever case goes in, to_string must give lower case back.
  constexpr std::string_view kLower = "01234567-89ab-cdef-fedc-ba9876543210";
  for (std::string_view text : {kLower, "01234567-89AB-CDEF-FEDC-BA9876543210"sv,
                                "01234567-89aB-CdEf-FEdc-bA9876543210"sv}) {
    const std::optional<Uuid> uuid = Uuid::parse(text);
    ASSERT_TRUE(uuid.has_value()) << text;
    EXPECT_EQ(uuid->to_string(), kLower);
  }
}

TEST(UuidTest, ParseRefusesNonCanonicalText) {
  // Pairs each refused text with a reason that is printed on failure, since several of the texts
  // look almost alike.
  struct Case {
    std::string_view text;
    const char* why;
  };
  // Many entries are exactly 36 bytes long, so a length check alone cannot refuse them. The NUL
  // entry is split into two literals because "\00" would be read as a single octal escape and
  // leave 35 bytes; the sv suffix keeps the embedded NUL in the length. The non-ASCII entry
  // replaces two digits with one two-byte character.
  constexpr Case kRefusals[] = {
      {""sv, "empty"},
      {"01234567-89ab-cdef-fedc-ba987654321"sv, "35 chars"},
      {"01234567-89ab-cdef-fedc-ba98765432100"sv, "37 chars"},
      {"0123456789abcdeffedcba9876543210"sv, "no hyphens"},
      {"{01234567-89ab-cdef-fedc-ba9876543210}"sv, "braces"},
      {"urn:uuid:01234567-89ab-cdef-fedc-ba9876543210"sv, "URN prefix"},
      {"0123456-789ab-cdef-fedc-ba9876543210"sv, "hyphen one early"},
      {"012345678-9ab-cdef-fedc-ba9876543210"sv, "hyphen one late"},
      {"01234567-89ab-cdef-fedcb-a9876543210"sv, "last hyphen one late"},
      {"01234567_89ab_cdef_fedc_ba9876543210"sv, "underscores"},
      {"01234567-89ab-cdef-fedc-ba987654321g"sv, "letter g"},
      {"01234567-89ab-cdef-fedc-ba987654321G"sv, "letter G"},
      {"0x234567-89ab-cdef-fedc-ba9876543210"sv, "letter x"},
      {"+1234567-89ab-cdef-fedc-ba9876543210"sv, "sign"},
      {" 1234567-89ab-cdef-fedc-ba9876543210"sv, "leading space"},
      {"01234567-89ab-cdef-fedc-ba987654321 "sv, "trailing space"},
      {" 01234567-89ab-cdef-fedc-ba9876543210"sv, "space before"},
      {"01234567-89ab-cdef-fedc-ba9876543210\n"sv, "line feed after"},
      {"01234567-89ab-cdef-fedc-ba98765432\0"
       "0"sv,
       "NUL"},
      {"01234567-89ab-cdef-fedc-ba98765432\xc3\xa9"sv, "non-ASCII"},
      {"01234567-89ab-cdef-fedc--a9876543210"sv, "hyphen for a digit"},
      {"------------------------------------"sv, "hyphens only"},
  };
  for (const Case& c : kRefusals) {
    EXPECT_EQ(Uuid::parse(c.text), std::nullopt) << c.why << ": \"" << c.text << '"';
  }
}

// Text can stand in for the value wherever ids are sorted as strings. This holds because
// lower-case hex digits sort in numeric order in ASCII and the hyphens sit at fixed offsets.
TEST(UuidTest, OrderOfValuesIsOrderOfText) {
  std::vector<Uuid> uuids;
  for (int i = 0; i < 200; ++i) uuids.push_back(Uuid::v4());
  for (std::size_t i = 1; i < uuids.size(); ++i) {
    // Neighbouring random ids fall either way round, so the comparison is exercised for both
    // results, not just for ascending input.
    EXPECT_EQ(uuids[i - 1] < uuids[i], uuids[i - 1].to_string() < uuids[i].to_string());
  }
}

TEST(UuidV7Test, StrictlyIncreasesWithinOneMillisecond) {
  UuidV7Generator generator([] { return kFixedMicros; });
  Uuid previous = generator.next();
  std::string previous_text = previous.to_string();
  for (int i = 0; i < 100'000; ++i) {
    const Uuid uuid = generator.next();
    const std::string text = uuid.to_string();
    // Value and text order are checked separately, and ASSERT stops at the first break instead of
    // reporting up to 100'000 of them.
    ASSERT_LT(previous, uuid) << i;
    ASSERT_LT(previous_text, text) << i;
    // A 42-bit counter seeded below 2^41 does not overflow here.
    ASSERT_EQ(uuid.v7_unix_millis(), kFixedMillis) << text;
    previous = uuid;
    previous_text = text;
  }
}

TEST(UuidV7Test, NeverGoesBackWhenClockDoes) {
  // The readings repeat, step back by a millisecond and by an hour, drop to zero and below, and
  // recover. The +999 entry lands in the same millisecond as the +1'000 before it: 789'012 + 999 =
  // 790'011, still millisecond 790.
  const std::vector<Micros> times = {kFixedMicros,
                                     kFixedMicros,
                                     kFixedMicros - 1'000,
                                     kFixedMicros - 3'600'000'000,
                                     kFixedMicros + 1'000,
                                     kFixedMicros + 999,
                                     kFixedMicros,
                                     kFixedMicros + 5'000,
                                     0,
                                     -1'000'000,
                                     kFixedMicros + 5'000,
                                     kFixedMicros + 6'000};
  std::size_t tick = 0;
  // The lambda reads tick by reference, so the loop below moves the clock simply by advancing its
  // own counter; tick must therefore stay within times whenever next() runs.
  UuidV7Generator generator([&] { return times[tick]; });

  std::string previous;
  std::int64_t latest_millis = 0;
  for (tick = 0; tick < times.size(); ++tick) {
    for (int i = 0; i < 100; ++i) {
      const Uuid uuid = generator.next();
      const std::string text = uuid.to_string();
      ASSERT_LT(previous, text) << "tick " << tick << ", id " << i;
      // Mirrors the expected rule by keeping the highest millisecond seen so far. It has to be
      // updated before the assertion, as a forward step shows in the very first id of that tick.
      latest_millis = std::max(latest_millis, times[tick] / 1'000);
      // The timestamp stays at the latest clock reading while the clock is behind it.
      ASSERT_EQ(uuid.v7_unix_millis(), latest_millis) << "tick " << tick;
      previous = text;
    }
  }
}

TEST(UuidV7Test, CounterOverflowAdvancesTimestamp) {
  // The smallest counter is used so that it overflows after a few thousand ids.
  constexpr int kCounterBits = UuidV7Generator::kMinCounterBits;
  Micros clock = kFixedMicros;
  UuidV7Generator generator([&] { return clock; }, kCounterBits);

  // Seeded below 2^11 each millisecond, a 12-bit counter gives 2^11 to 2^12 ids per millisecond.
  Uuid previous = generator.next();
  ASSERT_EQ(previous.v7_unix_millis(), kFixedMillis);
  // 3 << 12 is 12'288 ids, so the limits below work out as at least 2 and at most 12'288 >> 11 = 6
  // borrowed milliseconds.
  constexpr int kIds = 3 << kCounterBits;
  for (int i = 0; i < kIds; ++i) {
    const Uuid uuid = generator.next();
    ASSERT_LT(previous.to_string(), uuid.to_string()) << i;
    const std::int64_t step = uuid.v7_unix_millis() - previous.v7_unix_millis();
    // An overflow may move the timestamp by one millisecond only; a larger jump would use up
    // future time faster than needed.
    ASSERT_TRUE(step == 0 || step == 1) << i;
    previous = uuid;
  }
  const std::int64_t borrowed = previous.v7_unix_millis() - kFixedMillis;
  EXPECT_GE(borrowed, 2);                           // at least kIds / 2^12 overflows
  EXPECT_LE(borrowed, kIds >> (kCounterBits - 1));  // at most kIds / 2^11

  // Once the clock passes the borrowed milliseconds it is followed again.
  clock = (previous.v7_unix_millis() + 10) * 1'000;
  const Uuid later = generator.next();
  EXPECT_LT(previous, later);
  EXPECT_EQ(later.v7_unix_millis(), previous.v7_unix_millis() + 10);
}

TEST(UuidV7Test, RefusesBadCounterBitsAndTimestampPast48Bits) {
  // One below the minimum and one above the maximum test both ends of the range, and an empty
  // clock must be refused at construction, before any id is asked for.
  EXPECT_THROW(UuidV7Generator(now_micros, UuidV7Generator::kMinCounterBits - 1), Error);
  EXPECT_THROW(UuidV7Generator(now_micros, UuidV7Generator::kMaxCounterBits + 1), Error);
  EXPECT_THROW(UuidV7Generator(Clock{}), Error);

  // The largest value 48 bits can hold. Multiplied by 1'000 it is about 2.8e17, well inside a
  // signed 64-bit integer.
  constexpr std::int64_t kLastMillis = (std::int64_t{1} << 48) - 1;
  Micros clock = kLastMillis * 1'000;
  UuidV7Generator generator([&] { return clock; });
  const Uuid last = generator.next();
  EXPECT_EQ(last.v7_unix_millis(), kLastMillis);
  EXPECT_EQ(last.to_string().substr(0, 13), "ffffffff-ffff");
  // One millisecond more would need a 49th bit, so next() has to throw instead of wrapping to
  // zero, which would sort before every earlier id.
  clock += 1'000;
  EXPECT_THROW(generator.next(), Error);
}

TEST(UuidV7Test, ConcurrentThreadsGetDistinctIncreasingIds) {
  constexpr int kThreads = 8;
  constexpr int kIdsPerThread = 20'000;
  // Sized before the threads start, so each thread writes only its own element and the outer
  // vector never reallocates under them.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ids[t].reserve(kIdsPerThread);
      // Acts as a starting gate: threads spin until all eight have arrived, so that their calls
      // overlap.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kIdsPerThread; ++i) {
        // Alternating the two entry points requires both to draw from one increasing sequence.
        ids[t].push_back(i % 2 == 0 ? new_uuid_v7() : Uuid::v7().to_string());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<std::string> all;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 1; i < kIdsPerThread; ++i) {
      ASSERT_LT(ids[t][i - 1], ids[t][i]) << "thread " << t << ", id " << i;
    }
    all.insert(ids[t].begin(), ids[t].end());
  }
  // 8 * 20'000 = 160'000; any id handed to two threads would make the set smaller.
  EXPECT_EQ(all.size(), std::size_t{kThreads} * kIdsPerThread);
}

TEST(UuidV7Test, ConcurrentThreadsOnOneFixedMillisecond) {
  constexpr int kThreads = 8;
  constexpr int kIdsPerThread = 20'000;
  // One generator shared by reference with a frozen clock, so the 160'000 ids can be told apart by
  // the counter and random bits alone.
  UuidV7Generator generator([] { return kFixedMicros; });
  std::vector<std::vector<Uuid>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIdsPerThread; ++i) ids[t].push_back(generator.next());
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<Uuid> all;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 1; i < kIdsPerThread; ++i) ASSERT_LT(ids[t][i - 1], ids[t][i]) << "thread " << t;
    all.insert(ids[t].begin(), ids[t].end());
  }
  EXPECT_EQ(all.size(), std::size_t{kThreads} * kIdsPerThread);
  // The set is ordered by value with the timestamp leading, so if the smallest and largest ids
  // share the millisecond, all those between do too.
  EXPECT_EQ(all.begin()->v7_unix_millis(), kFixedMillis);
  EXPECT_EQ(all.rbegin()->v7_unix_millis(), kFixedMillis);
}

TEST(UuidV7Test, SortedOrderIsGenerationOrder) {
  std::vector<std::string> generated;
  for (int i = 0; i < 50'000; ++i)
    generated.push_back(i % 2 == 0 ? new_uuid_v7() : Uuid::v7().to_string());
  std::vector<std::string> sorted = generated;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, generated);
  // Needed beside the equality check, because a list with two equal neighbours is also unchanged
  // by sorting.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

}  // namespace
}  // namespace kovra::util
