#pragma once

// The bounds of namespace knowledge and the errors of writes and searches that pass them.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "util/error.h"

namespace kovra::knowledge {

// What one tenant's knowledge may cost: every artifact is read and ranked by each search of its
// namespace and of the namespaces below it, so both its size and its number are bounded.
struct KnowledgeLimits {
  // The most bytes of one artifact's content.
  std::size_t max_artifact_bytes = std::size_t{1} << 20;
  // The most artifacts stored in one namespace (its own, not its ancestors'). Writers check it
  // before they write, without a lock, so writes racing each other may pass it by a few.
  std::size_t max_artifacts_per_namespace = 1000;
  // How long one search may read and rank before it gives up with KnowledgeSearchTimeout.
  std::chrono::milliseconds search_budget{10'000};
};

// A write refused by a bound of KnowledgeLimits; the message names the bound.
class KnowledgeLimitError : public Error {
 public:
  enum class Bound { kArtifactBytes, kNamespaceArtifacts };
  KnowledgeLimitError(Bound bound, std::string message) : Error(std::move(message)), bound(bound) {}
  const Bound bound;
};

// A search that ran past KnowledgeLimits::search_budget.
class KnowledgeSearchTimeout : public Error {
 public:
  using Error::Error;
};

}  // namespace kovra::knowledge
