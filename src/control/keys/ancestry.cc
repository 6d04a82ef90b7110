/*
 * Collects the chain in a loop over one shrinking view of the caller's text, copying each stage
 * into the result.
 */
#include "control/keys/ancestry.h"

#include "util/text.h"

namespace kovra::control::keys {

std::vector<std::string> ancestry(std::string_view ns) {
  std::vector<std::string> chain;
  std::string_view current = util::trim(ns);
  while (!current.empty()) {
    chain.emplace_back(current);
    const std::size_t colon = current.rfind(':');
    if (colon == std::string_view::npos) break;
    current = current.substr(0, colon);
  }
  return chain;
}

}  // namespace kovra::control::keys
