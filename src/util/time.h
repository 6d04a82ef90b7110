#pragma once

// Time in the node: signed 64-bit microseconds since the Unix epoch (1970-01-01T00:00:00Z, UTC,
// leap seconds not counted, as std::chrono::system_clock counts), and its RFC 3339 text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::util {

// Microseconds since the Unix epoch; negative before 1970.
using Micros = std::int64_t;

// The seam for code that reads the time: production passes `now_micros`, tests a fixed or stepped
// value.
using Clock = std::function<Micros()>;

// The system clock now, in microseconds since the Unix epoch.
Micros now_micros() noexcept;

// The instants that RFC 3339 text (four-digit years) can show: 0000-01-01T00:00:00.000000Z and
// 9999-12-31T23:59:59.999999Z.
inline constexpr Micros kMinRfc3339Micros = -62'167'219'200'000'000;
inline constexpr Micros kMaxRfc3339Micros = 253'402'300'799'999'999;

// Length of "YYYY-MM-DDTHH:MM:SS.ffffffZ" and of "YYYY-MM-DDTHH:MM:SS.fffZ".
inline constexpr std::size_t kRfc3339MicrosLength = 27;
inline constexpr std::size_t kRfc3339MillisLength = 24;

// `time` in UTC as "YYYY-MM-DDTHH:MM:SS.ffffffZ": four-digit year, exactly six fraction digits.
// Times before 1970 count back from the epoch (-1 is "1969-12-31T23:59:59.999999Z"). A time
// outside [kMinRfc3339Micros, kMaxRfc3339Micros] is shown as the nearest end of that range, so the
// text is always valid RFC 3339 of the same length. No iostreams, locale or allocation besides
// the returned string.
std::string format_rfc3339_micros(Micros time);

// The same text written to `out`, which must have room for kRfc3339MicrosLength chars (no
// terminating NUL is written). For hot paths such as the logger that reuse a buffer.
void write_rfc3339_micros(Micros time, char* out) noexcept;

// "YYYY-MM-DDTHH:MM:SS.fffZ": as format_rfc3339_micros with the fraction cut (not rounded) to
// milliseconds, so -1 is "1969-12-31T23:59:59.999Z".
std::string format_rfc3339_millis(Micros time);

// The same text written to `out`, which must have room for kRfc3339MillisLength chars.
void write_rfc3339_millis(Micros time, char* out) noexcept;

// `time` in UTC as RFC 3339 with the offset written "+00:00" and the fraction only when it is
// not zero, in 3 or 6 digits (the fewest that show it): "2024-05-01T12:00:00.250+00:00". Out of
// range times are held at the ends as in format_rfc3339_micros.
std::string format_rfc3339_utc(Micros time);

// The instant that RFC 3339 date-time text names: "YYYY-MM-DDTHH:MM:SS", an optional "." with
// one or more fraction digits (those past the sixth are dropped, not rounded), then "Z" or an
// offset "+HH:MM" / "-HH:MM" (HH at most 23, MM at most 59). "t" and "z" count as "T" and "Z";
// every field has exactly its width. nullopt for any other text, a date that does not exist
// or a second 60.
std::optional<Micros> parse_rfc3339(std::string_view text);

// The instant of the date-time without offset "YYYY-MM-DDTHH:MM:SS" (exactly that form: "T",
// whole seconds, nothing after) read as UTC; nullopt for any other text or a date that does not
// exist.
std::optional<Micros> parse_utc_date_time(std::string_view text);

// `time` + `delta`, held at the ends of the Micros range instead of overflowing.
Micros saturating_add(Micros time, Micros delta) noexcept;

// `time` - `earlier`, held at the ends of the Micros range instead of overflowing.
Micros saturating_sub(Micros time, Micros earlier) noexcept;

// `seconds` in microseconds, held at the ends of the Micros range instead of overflowing.
Micros seconds_to_micros(std::int64_t seconds) noexcept;

}  // namespace kovra::util
