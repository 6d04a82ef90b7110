#include "config/document.h"

#include <fmt/format.h>

namespace kovra::config {

std::string describe_mark(const Mark& mark) {
  if (mark.line == 0) return {};
  return fmt::format(" at line {} column {}", mark.line, mark.column);
}

}  // namespace kovra::config
