#pragma once

// HTTP status codes as the scheduler's error texts show them.

#include <string>

namespace kovra::control::scheduler {

// The code, a blank and its standard reason phrase ("403 Forbidden", "203 Non Authoritative
// Information"); a code without one gives "<unknown status code>" after the number. The
// server's own reason phrase plays no part.
std::string status_text(int code);

}  // namespace kovra::control::scheduler
