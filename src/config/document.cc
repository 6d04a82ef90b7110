/*
 * Supplies the nesting bound for documents and the position suffix for messages, empty when the
 * line is unknown.
 */
#include "config/document.h"

#include <fmt/format.h>

#include "util/json.h"

namespace kovra::config {

std::size_t max_nesting() noexcept { return util::json_max_depth(); }

std::string describe_mark(const Mark& mark) {
  if (mark.line == 0) return {};
  return fmt::format(" at line {} column {}", mark.line, mark.column);
}

}  // namespace kovra::config
