#include "control/scheduler/status_text.h"

#include <string_view>

#include <fmt/format.h>
#include <boost/beast/http/status.hpp>

namespace kovra::control::scheduler {
namespace {

namespace http = boost::beast::http;

// Beast's phrases of the registered codes, but for the texts that stored errors and their
// readers have always seen: 203 without its hyphen, 418 named, and Beast's unregistered 444, 499
// and 599 unknown.
std::string_view reason_phrase(int code) {
  switch (code) {
    case 203:
      return "Non Authoritative Information";
    case 418:
      return "I'm a teapot";
    case 444:
    case 499:
    case 599:
      return {};
    default:
      break;
  }
  const http::status status = http::int_to_status(static_cast<unsigned>(code));
  if (status == http::status::unknown) return {};
  const auto reason = http::obsolete_reason(status);
  return {reason.data(), reason.size()};
}

}  // namespace

std::string status_text(int code) {
  const std::string_view reason = reason_phrase(code);
  return fmt::format("{} {}", code, reason.empty() ? "<unknown status code>" : reason);
}

}  // namespace kovra::control::scheduler
