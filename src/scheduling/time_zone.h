#pragma once

// Time zones of the system's IANA database (tzdata, read through Howard Hinnant's date/tz), and
// the mapping of local wall-clock times to instants across daylight-saving changes.

#include <cstdint>
#include <optional>
#include <string_view>

namespace date {
class time_zone;
}  // namespace date

namespace kovra::scheduling {

// A zone of the IANA database, or plain UTC. Cheap to copy: the zones live for the whole process.
class TimeZone {
 public:
  // UTC without a database lookup.
  TimeZone() noexcept = default;

  // The zone named exactly `name` ("Europe/Berlin", "UTC"); nullopt for a name the database does
  // not hold. The first call reads the database from disk.
  static std::optional<TimeZone> find(std::string_view name);

  // The local wall-clock time at the instant `utc_seconds`, both in seconds since the epoch.
  std::int64_t local_seconds(std::int64_t utc_seconds) const;

  // The instant at which the wall clock shows `local_seconds`. A time the clocks skip (a gap when
  // they spring forward) maps to the instant the gap ends; a time they show twice (when they
  // fall back) maps to its earlier instant. So the mapping never goes backwards as the wall
  // clock goes forward.
  std::int64_t utc_seconds(std::int64_t local_seconds) const;

 private:
  explicit TimeZone(const date::time_zone* zone) noexcept : zone_(zone) {}

  const date::time_zone* zone_ = nullptr;  // null: UTC
};

}  // namespace kovra::scheduling
