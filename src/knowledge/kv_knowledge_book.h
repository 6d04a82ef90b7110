#pragma once

// The knowledge book over the control-plane store: one record per artifact, no cache, no index.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/kv/store.h"
#include "knowledge/knowledge_book.h"
#include "knowledge/limits.h"
#include "util/time.h"

namespace kovra::knowledge {

// An artifact is stored under (namespace, no parents, "Knowledge", path) as the compact JSON
// object {"namespace","name","path","content","updated_at"} in that order, the first four
// strings and "updated_at" an integer. The gateway's knowledge resources read and write the same
// records through encode_entry and normalize_entry, so every writer produces the same JSON.
//
// Reads cost one store read for an exact path; `list` reads every artifact it takes and `search`
// every artifact of every namespace in the ancestry. A search decodes and ranks what it read on
// the blocking pool of the runtime it runs on (in place off a runtime), so that a large namespace
// does not hold its loop, and throws KnowledgeSearchTimeout once it has run longer than
// limits.search_budget. `write` throws KnowledgeLimitError past the other bounds of `limits`.
class KvKnowledgeBook final : public KnowledgeBook {
 public:
  // `clock` stamps writes (whole seconds are kept; a time before the epoch stamps 0).
  // `limits` bound what `write` accepts and how long `search` runs.
  explicit KvKnowledgeBook(control::kv::KeyValueStorePtr store,
                           util::Clock clock = util::now_micros, KnowledgeLimits limits = {});

  Awaitable<std::optional<KnowledgeEntry>> get(std::string ns, std::string path) override;
  Awaitable<void> write(std::string ns, std::string path, std::string content) override;
  Awaitable<std::vector<KnowledgeResult>> search(std::string ns, std::string query,
                                                 std::size_t limit) override;
  Awaitable<std::vector<KnowledgeListEntry>> list(std::string ns, std::string prefix, bool local,
                                                  bool recursive, std::size_t limit) override;

  // The artifact stored in namespace `ns` alone at `path`, found as `get` finds it in one
  // namespace of the ancestry.
  Awaitable<std::optional<KnowledgeEntry>> find_entry(std::string ns, std::string path);

  // The entry read from the stored `value` of the key (`ns`, `name`). A value that is the entry
  // JSON (all five members present with their types; other members ignored) is taken as it
  // stands, its namespace and name included even where they differ from the key's. Any other
  // value is no error: it reads as the raw text, with path = name = `name`, the bytes as content
  // (ill-formed UTF-8 replaced by U+FFFD) and updated_at 0.
  static KnowledgeEntry normalize_entry(std::string_view ns, std::string_view name,
                                        std::string_view value);

  // The key of the artifact at `path` in namespace `ns` alone: (ns, no parents, "Knowledge",
  // path).
  static control::keys::ResourceKey artifact_key(std::string_view ns, std::string_view path);

  // The stored JSON of `entry`. Throws kovra::Error when a text is not valid UTF-8.
  static std::string encode_entry(const KnowledgeEntry& entry);

  // Throws KnowledgeLimitError when `content_bytes` of content may not be written at `path` in
  // `ns`: more than limits.max_artifact_bytes, or a new path in a namespace that holds
  // limits.max_artifacts_per_namespace artifacts already (replacing one is always allowed).
  // Throws the store's error. Every writer of artifacts calls it before it writes.
  static boost::asio::awaitable<void> check_write(control::kv::KeyValueStorePtr store,
                                                  KnowledgeLimits limits, std::string ns,
                                                  std::string path, std::size_t content_bytes);

 private:
  control::kv::KeyValueStorePtr store_;
  util::Clock clock_;
  KnowledgeLimits limits_;
};

}  // namespace kovra::knowledge
