// libFuzzer target for the schedule model's texts (scheduling): cron expressions, time-zone
// names and run-at times. The input is "zone\nexpression\nrun-at" after two bytes that pick the
// starting instant (a day from 1970 on). A refused text gives kovra::Error. For an expression and
// zone that parse, each occurrence must lie strictly after the instant it follows, on a whole
// second, and be what the instant just before it leads to.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "scheduling/cron.h"
#include "scheduling/schedule_model.h"
#include "scheduling/time_zone.h"
#include "util/error.h"

namespace {

namespace scheduling = kovra::scheduling;
using kovra::util::Micros;

constexpr Micros kSecond = 1'000'000;
constexpr Micros kDay = 86'400 * kSecond;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "cron_fuzz: %s\n", what);
  std::abort();
}

void follow(const scheduling::CronExpression& cron, const scheduling::TimeZone& zone,
            Micros after) {
  for (int step = 0; step < 4; ++step) {
    const std::optional<Micros> next = cron.next_after(after, zone);
    if (!next) return;
    check(*next > after, "an occurrence is not after the instant it follows");
    check(*next % kSecond == 0, "an occurrence is not on a whole second");
    check(cron.next_after(*next - 1, zone) == next, "the instant before leads elsewhere");
    after = *next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = kovra::fuzz::bytes_of(data, size);
  const unsigned high = kovra::fuzz::take_byte(input);
  const unsigned day = high << 8 | kovra::fuzz::take_byte(input);
  const Micros after = static_cast<Micros>(day) * kDay + (high & 1 ? 0 : kDay / 2 + 1);
  const std::string_view zone_name = kovra::fuzz::take_until(input, "\n");
  const std::string_view expression = kovra::fuzz::take_until(input, "\n");
  const std::string_view run_at = input;

  try {
    (void)scheduling::parse_run_at(run_at);
  } catch (const kovra::Error&) {
  }
  // The schedule model keeps the seven-field form of what it is given.
  const std::string normalized = scheduling::normalize_cron_expression(expression);
  scheduling::TimeZone zone;
  try {
    zone = scheduling::parse_timezone(zone_name);
  } catch (const kovra::Error&) {
  }
  try {
    follow(scheduling::CronExpression::parse(normalized), zone, after);
  } catch (const kovra::Error&) {
  }
  return 0;
}
