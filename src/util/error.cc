/*
 * Keeps an error as a list of messages, outermost first, and turns it into one-line or multi-line
 * text. Context goes in at the front, so the original failure stays last.
 */
#include "util/error.h"

#include <fmt/format.h>

namespace kovra {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

const char* Error::what() const noexcept { return chain_.front().c_str(); }

// The views point into chain_: they go stale once the error is destroyed or gains context.
std::vector<std::string_view> Error::causes() const { return {chain_.begin() + 1, chain_.end()}; }

Error& Error::with_context(std::string context) & {
  chain_.insert(chain_.begin(), std::move(context));
  return *this;
}

Error&& Error::with_context(std::string context) && {
  // *this is an lvalue here, so this calls the & overload, not itself.
  return std::move(with_context(std::move(context)));
}

std::string Error::chain_text() const { return fmt::format("{}", fmt::join(chain_, ": ")); }

std::string error_report(const std::exception& error) {
  const auto* kovra_error = dynamic_cast<const Error*>(&error);
  if (kovra_error == nullptr) return error.what();

  std::string report = kovra_error->message();
  const auto causes = kovra_error->causes();
  if (causes.empty()) return report;

  report += "\n\nCaused by:";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    if (causes.size() == 1) {
      fmt::format_to(std::back_inserter(report), "\n    {}", causes[i]);
    } else {
      fmt::format_to(std::back_inserter(report), "\n    {}: {}", i, causes[i]);
    }
  }
  return report;
}

}  // namespace kovra
