#include "util/json.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

namespace kovra::util {
namespace {

// Set once before the runtime starts; relaxed loads are enough after that.
std::atomic<std::size_t> max_depth{kDefaultJsonMaxDepth};

}  // namespace

void set_json_max_depth(std::size_t depth) noexcept {
  max_depth.store(depth == 0 ? kDefaultJsonMaxDepth : std::min(depth, kJsonMaxDepthCeiling),
                  std::memory_order_relaxed);
}

std::size_t json_max_depth() noexcept { return max_depth.load(std::memory_order_relaxed); }

std::string nested_too_deep_message(std::string_view format, std::size_t max_depth) {
  return fmt::format("{} nested deeper than {} levels", format, max_depth);
}

JsonTooDeep::JsonTooDeep(std::size_t max_depth)
    : Error(nested_too_deep_message("JSON", max_depth)) {}

}  // namespace kovra::util
