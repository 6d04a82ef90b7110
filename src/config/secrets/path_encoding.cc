/*
 * Encodes a path one segment at a time, so separators survive and everything else is escaped.
 */
#include "config/secrets/path_encoding.h"

#include "util/text.h"

namespace kovra::config::secrets {

std::string encode_path_segment(std::string_view segment) {
  // Dots are unreserved characters, so percent_encode would leave these two segments as they are.
  if (segment == "." || segment == "..") return segment.size() == 1 ? "%2E" : "%2E%2E";
  return util::percent_encode(segment);
}

std::string encode_path(std::string_view path) {
  std::string out;
  while (true) {
    const auto slash = path.find('/');
    out += encode_path_segment(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    out += '/';
    path.remove_prefix(slash + 1);
  }
}

}  // namespace kovra::config::secrets
