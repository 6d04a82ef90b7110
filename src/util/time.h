#pragma once

// Time in the node: signed 64-bit microseconds since the Unix epoch (1970-01-01T00:00:00Z, UTC,
// leap seconds not counted, as std::chrono::system_clock counts), and its RFC 3339 text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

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

}  // namespace kovra::util
