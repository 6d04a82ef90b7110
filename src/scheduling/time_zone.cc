#include "scheduling/time_zone.h"

#include <chrono>
#include <exception>
#include <string>

#include <date/tz.h>

namespace kovra::scheduling {

std::optional<TimeZone> TimeZone::find(std::string_view name) {
  try {
    return TimeZone(date::locate_zone(std::string(name)));
  } catch (const std::exception&) {
    // locate_zone reports an unknown name by throwing std::runtime_error.
    return std::nullopt;
  }
}

std::int64_t TimeZone::local_seconds(std::int64_t utc_seconds) const {
  if (zone_ == nullptr) return utc_seconds;
  const date::sys_seconds instant{std::chrono::seconds(utc_seconds)};
  return utc_seconds + zone_->get_info(instant).offset.count();
}

std::int64_t TimeZone::utc_seconds(std::int64_t local_seconds) const {
  if (zone_ == nullptr) return local_seconds;
  const date::local_info info =
      zone_->get_info(date::local_seconds{std::chrono::seconds(local_seconds)});
  switch (info.result) {
    case date::local_info::nonexistent:
      return info.second.begin.time_since_epoch().count();
    case date::local_info::unique:
    case date::local_info::ambiguous:
    default:
      // For an ambiguous time `first` is the period before the change, the earlier instant.
      return local_seconds - info.first.offset.count();
  }
}

}  // namespace kovra::scheduling
