#pragma once

// Namespace knowledge: text artifacts (as a rule Markdown) addressed by a path such as
// "seo/2025-best-practices.md". A namespace sees its own artifacts and inherits those of every
// ancestor namespace ("a:b:c" sees a:b:c, then a:b, then a); an artifact in a nearer namespace
// hides one with the same path further up.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kovra::knowledge {

// One stored artifact.
struct KnowledgeEntry {
  std::string ns;    // the namespace it was written in
  std::string name;  // its record's key name (the path, for every artifact that `write` stores)
  std::string path;  // may be empty in records written by other means; `name` then stands in
  std::string content;
  std::int64_t updated_at = 0;  // whole seconds since the Unix epoch (not microseconds)

  // `path`, or `name` when `path` is empty: what every operation means by the entry's path.
  const std::string& effective_path() const noexcept { return path.empty() ? name : path; }

  friend bool operator==(const KnowledgeEntry&, const KnowledgeEntry&) = default;
};

// One hit of `search`.
struct KnowledgeResult {
  std::string ns;  // the namespace whose store key held the record (not the entry's own field)
  std::string path;
  std::string snippet;
  std::int64_t updated_at = 0;

  friend bool operator==(const KnowledgeResult&, const KnowledgeResult&) = default;
};

// One row of `list`.
struct KnowledgeListEntry {
  std::string ns;  // the entry's own namespace field
  std::string path;
  std::int64_t updated_at = 0;
  bool inherited = false;  // found in an ancestor of the namespace asked for

  friend bool operator==(const KnowledgeListEntry&, const KnowledgeListEntry&) = default;
};

// The knowledge of the namespaces. Safe to call from any number of coroutines at once; no
// operation locks anything, so a read running beside a write sees the old or the new artifact.
// Every operation throws the store's kovra::Error unchanged.
class KnowledgeBook {
 public:
  template <typename T>
  using Awaitable = boost::asio::awaitable<T>;

  virtual ~KnowledgeBook() = default;

  // The artifact at `path` as `ns` sees it (its own, else the nearest ancestor's), or nothing.
  // Where no artifact has exactly that path, a namespace's single artifact whose lower-cased
  // name equals the lower-cased path, or ends with "/" and it, is taken ("seo.md" finds
  // "Guides/SEO.md"); two or more such artifacts in one namespace match none there.
  virtual Awaitable<std::optional<KnowledgeEntry>> get(std::string ns, std::string path) = 0;

  // Creates or replaces the artifact at `path` (exactly as given) in `ns` alone, stamped with
  // the current time. Neither the path nor the content is checked.
  virtual Awaitable<void> write(std::string ns, std::string path, std::string content) = 0;

  // At most `limit` artifacts visible from `ns` whose path or content contains `query`
  // (ignoring case), best first: the last path segment equal to the query, then the path ending
  // in it, then the path containing it, then the content containing it; equal ranks go nearer
  // namespace first, then by path.
  virtual Awaitable<std::vector<KnowledgeResult>> search(std::string ns, std::string query,
                                                         std::size_t limit) = 0;

  // At most `limit` artifacts under the folder-like `prefix` (compared ignoring case and
  // surrounding "/"; empty: every artifact), in `ns` alone when `local`, else in `ns` and its
  // ancestors, nearest namespace first, then in name order. Without `recursive` only the
  // prefix's direct children (and an artifact named the prefix itself) are taken.
  virtual Awaitable<std::vector<KnowledgeListEntry>> list(std::string ns, std::string prefix,
                                                          bool local, bool recursive,
                                                          std::size_t limit) = 0;
};

using KnowledgeBookPtr = std::shared_ptr<KnowledgeBook>;

}  // namespace kovra::knowledge
