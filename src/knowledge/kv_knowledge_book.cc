#include "knowledge/kv_knowledge_book.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "control/keys/ancestry.h"
#include "control/keys/resource_key.h"
#include "util/error.h"
#include "util/json.h"
#include "util/runtime.h"
#include "util/task.h"
#include "util/text.h"
#include "util/utf8.h"

namespace kovra::knowledge {
namespace {

namespace keys = control::keys;

// The longest content excerpt of a content hit, in characters.
constexpr std::size_t kSnippetChars = 200;

keys::ResourceList knowledge_prefix(std::string_view ns) {
  return keys::ResourceList(std::string(ns), "", std::string(keys::kKnowledge));
}

// The name of a listed key, the empty name for a key outside the listing.
std::string listed_name(const keys::ResourceList& prefix, const keys::ResourceKey& key) {
  return keys::direct_child_name(prefix, key).value_or("");
}

// The first `count` characters of valid UTF-8 `text` (all of it when it is shorter).
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size(); ++end) {
    const bool starts_char = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
    if (starts_char && seen++ == count) break;
  }
  return text.substr(0, end);
}

// The rank of an artifact for a lower-cased query: 4 when the last path segment is the query,
// 3 when the path ends with "/" and the query or is the query, 2 when it contains the query, 1
// when only the content does, 0 for no hit. The content is lower-cased only when the path does
// not decide.
int score(std::string_view lower_path, std::string_view content, std::string_view query) {
  const std::size_t slash = lower_path.rfind('/');
  const std::string_view segment =
      slash == std::string_view::npos ? lower_path : lower_path.substr(slash + 1);
  if (segment == query) return 4;
  if (lower_path == query || (lower_path.size() > query.size() && lower_path.ends_with(query) &&
                              lower_path[lower_path.size() - query.size() - 1] == '/')) {
    return 3;
  }
  if (lower_path.find(query) != std::string_view::npos) return 2;
  if (util::unicode_lower(content).find(query) != std::string::npos) return 1;
  return 0;
}

// The values a search has read and not ranked yet are ranked once they hold this many bytes
// (or at the end): about one artifact at the largest, a thousand small ones.
constexpr std::size_t kRankBatchBytes = std::size_t{1} << 20;

// One value a search read: where it was found and its stored bytes.
struct StoredArtifact {
  const std::string* level;  // the namespace of the ancestry; outlives the ranking
  std::size_t depth;         // its place in the ancestry, 0 nearest
  std::string name;
  std::string value;
};

// The hits of one search, ranked as the values come in, in the order they were read.
class SearchRanking {
 public:
  SearchRanking(std::string lower_query, std::chrono::steady_clock::time_point deadline,
                std::chrono::milliseconds budget)
      : lower_query_(std::move(lower_query)), deadline_(deadline), budget_(budget) {}

  // Throws KnowledgeSearchTimeout once the deadline has passed.
  void check_budget() const {
    if (std::chrono::steady_clock::now() >= deadline_) {
      throw KnowledgeSearchTimeout("knowledge search ran past its budget of {} ms",
                                   budget_.count());
    }
  }

  void add(const std::vector<StoredArtifact>& read) {
    for (const StoredArtifact& artifact : read) {
      check_budget();
      KnowledgeEntry entry =
          KvKnowledgeBook::normalize_entry(*artifact.level, artifact.name, artifact.value);
      // A nearer artifact hides an ancestor's of the same path, whether it matches or not.
      if (!seen_.insert(entry.effective_path()).second) continue;
      const int rank =
          score(util::unicode_lower(entry.effective_path()), entry.content, lower_query_);
      if (rank == 0) continue;
      std::string snippet =
          rank == 1 ? fmt::format("...{}...", first_chars(entry.content, kSnippetChars))
                    : fmt::format("Matched artifact path '{}'.", entry.effective_path());
      hits_.push_back(Hit{KnowledgeResult{*artifact.level, entry.effective_path(),
                                          std::move(snippet), entry.updated_at},
                          rank, artifact.depth});
    }
  }

  // The best `limit` hits: higher rank first, then nearer namespace, then path.
  std::vector<KnowledgeResult> best(std::size_t limit) {
    std::stable_sort(hits_.begin(), hits_.end(), [](const Hit& a, const Hit& b) {
      if (a.score != b.score) return a.score > b.score;
      if (a.depth != b.depth) return a.depth < b.depth;
      return a.result.path < b.result.path;
    });
    std::vector<KnowledgeResult> results;
    for (std::size_t i = 0; i < hits_.size() && i < limit; ++i) {
      results.push_back(std::move(hits_[i].result));
    }
    return results;
  }

 private:
  struct Hit {
    KnowledgeResult result;
    int score;
    std::size_t depth;
  };
  const std::string lower_query_;
  const std::chrono::steady_clock::time_point deadline_;
  const std::chrono::milliseconds budget_;
  std::vector<Hit> hits_;
  std::set<std::string> seen_;
};

// The blocking pool of the runtime whose loop `executor` runs on, or null off a runtime.
boost::asio::thread_pool* blocking_pool_of(const boost::asio::any_io_executor& executor) {
  const boost::asio::any_io_executor base = util::underlying_executor(executor);
  if (const auto* loop = base.target<boost::asio::io_context::executor_type>()) {
    if (util::Runtime* runtime = util::runtime_of(*loop)) return &runtime->blocking_pool();
  }
  return nullptr;
}

// `work` on `pool`, or in place without one.
boost::asio::awaitable<void> run_off_loop(boost::asio::thread_pool* pool,
                                          std::function<void()> work) {
  if (pool == nullptr) {
    work();
    co_return;
  }
  co_await util::run_blocking(*pool, std::move(work));
}

}  // namespace

KvKnowledgeBook::KvKnowledgeBook(control::kv::KeyValueStorePtr store, util::Clock clock,
                                 KnowledgeLimits limits)
    : store_(std::move(store)), clock_(std::move(clock)), limits_(limits) {}

boost::asio::awaitable<void> KvKnowledgeBook::check_write(control::kv::KeyValueStorePtr store,
                                                          KnowledgeLimits limits, std::string ns,
                                                          std::string path,
                                                          std::size_t content_bytes) {
  using Bound = KnowledgeLimitError::Bound;
  if (content_bytes > limits.max_artifact_bytes) {
    throw KnowledgeLimitError(
        Bound::kArtifactBytes,
        fmt::format("knowledge artifact of {} bytes exceeds the limit of {} bytes per artifact",
                    content_bytes, limits.max_artifact_bytes));
  }
  const keys::ResourceList prefix = knowledge_prefix(ns);
  const std::vector<keys::ResourceKey> listed = co_await store->list_keys(prefix);
  if (listed.size() < limits.max_artifacts_per_namespace) co_return;
  const bool replaces = std::any_of(listed.begin(), listed.end(), [&](const auto& key) {
    return listed_name(prefix, key) == path;
  });
  if (replaces) co_return;
  throw KnowledgeLimitError(
      Bound::kNamespaceArtifacts,
      fmt::format("namespace '{}' already holds {} knowledge artifacts, the limit per namespace",
                  util::lossy_utf8(ns), limits.max_artifacts_per_namespace));
}

keys::ResourceKey KvKnowledgeBook::artifact_key(std::string_view ns, std::string_view path) {
  return keys::ResourceKey(std::string(ns), "", std::string(keys::kKnowledge), std::string(path));
}

KnowledgeEntry KvKnowledgeBook::normalize_entry(std::string_view ns, std::string_view name,
                                                std::string_view value) {
  const nlohmann::json parsed = util::parse_json_or_discarded(value, util::WhenTooDeep::discard);
  if (parsed.is_object()) {
    const auto text = [&](const char* key) -> const std::string* {
      const auto found = parsed.find(key);
      return found != parsed.end() && found->is_string() ? found->get_ptr<const std::string*>()
                                                         : nullptr;
    };
    const std::string* entry_ns = text("namespace");
    const std::string* entry_name = text("name");
    const std::string* path = text("path");
    const std::string* content = text("content");
    const auto updated_at = parsed.find("updated_at");
    const bool integral =
        updated_at != parsed.end() &&
        (updated_at->is_number_integer() &&
         (!updated_at->is_number_unsigned() ||
          updated_at->get<std::uint64_t>() <=
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    if (entry_ns && entry_name && path && content && integral) {
      return KnowledgeEntry{*entry_ns, *entry_name, *path, *content,
                            updated_at->get<std::int64_t>()};
    }
  }
  return KnowledgeEntry{std::string(ns), std::string(name), std::string(name),
                        util::lossy_utf8(value), 0};
}

std::string KvKnowledgeBook::encode_entry(const KnowledgeEntry& entry) {
  nlohmann::ordered_json json;
  json["namespace"] = entry.ns;
  json["name"] = entry.name;
  json["path"] = entry.path;
  json["content"] = entry.content;
  json["updated_at"] = entry.updated_at;
  try {
    return json.dump();
  } catch (const nlohmann::json::exception& error) {
    throw Error("knowledge artifact '{}' cannot be stored: {}", util::lossy_utf8(entry.name),
                error.what());
  }
}

KnowledgeBook::Awaitable<std::optional<KnowledgeEntry>> KvKnowledgeBook::find_entry(
    std::string ns, std::string path) {
  if (std::optional<std::string> value = co_await store_->get(artifact_key(ns, path))) {
    co_return normalize_entry(ns, path, *value);
  }
  const keys::ResourceList prefix = knowledge_prefix(ns);
  const std::vector<keys::ResourceKey> listed = co_await store_->list_keys(prefix);
  const std::string wanted = util::unicode_lower(path);
  const std::string nested = "/" + wanted;
  std::optional<std::string> match;
  for (const keys::ResourceKey& key : listed) {
    std::string name = listed_name(prefix, key);
    const std::string lower = util::unicode_lower(name);
    if (lower != wanted && !lower.ends_with(nested)) continue;
    // A second candidate makes the name ambiguous in this namespace.
    if (match) co_return std::nullopt;
    match = std::move(name);
  }
  if (!match) co_return std::nullopt;
  std::optional<std::string> value = co_await store_->get(artifact_key(ns, *match));
  if (!value) co_return std::nullopt;
  co_return normalize_entry(ns, *match, *value);
}

KnowledgeBook::Awaitable<std::optional<KnowledgeEntry>> KvKnowledgeBook::get(std::string ns,
                                                                             std::string path) {
  for (const std::string& level : keys::ancestry(ns)) {
    if (std::optional<KnowledgeEntry> entry = co_await find_entry(level, path)) co_return entry;
  }
  co_return std::nullopt;
}

KnowledgeBook::Awaitable<void> KvKnowledgeBook::write(std::string ns, std::string path,
                                                      std::string content) {
  co_await check_write(store_, limits_, ns, path, content.size());
  const util::Micros now = clock_();
  const KnowledgeEntry entry{ns, path, path, std::move(content), now < 0 ? 0 : now / 1'000'000};
  co_await store_->set(artifact_key(ns, path), encode_entry(entry));
}

KnowledgeBook::Awaitable<std::vector<KnowledgeListEntry>> KvKnowledgeBook::list(
    std::string ns, std::string prefix, bool local, bool recursive, std::size_t limit) {
  std::string_view folder = prefix;
  while (folder.starts_with('/')) folder.remove_prefix(1);
  while (folder.ends_with('/')) folder.remove_suffix(1);
  const std::string lower_prefix = util::unicode_lower(folder);
  const std::string children = lower_prefix + "/";

  const std::vector<std::string> levels = local ? std::vector<std::string>{ns} : keys::ancestry(ns);
  // Rows of the namespace asked for are never inherited, however its name was padded.
  const std::string_view own = util::trim(ns);

  std::vector<KnowledgeListEntry> rows;
  std::set<std::string> taken;
  for (const std::string& level : levels) {
    if (rows.size() >= limit) break;
    const keys::ResourceList list_prefix = knowledge_prefix(level);
    std::vector<keys::ResourceKey> listed = co_await store_->list_keys(list_prefix);
    std::stable_sort(listed.begin(), listed.end());
    for (const keys::ResourceKey& key : listed) {
      if (rows.size() >= limit) break;
      std::string name = listed_name(list_prefix, key);
      if (!lower_prefix.empty()) {
        const std::string lower = util::unicode_lower(name);
        const bool under = lower.starts_with(children) &&
                           (recursive || lower.find('/', children.size()) == std::string::npos);
        if (lower != lower_prefix && !under) continue;
      }
      if (!taken.insert(name).second) continue;
      std::optional<std::string> value = co_await store_->get(artifact_key(level, name));
      if (!value) continue;
      KnowledgeEntry entry = normalize_entry(level, name, *value);
      rows.push_back(KnowledgeListEntry{std::move(entry.ns), entry.effective_path(),
                                        entry.updated_at, util::trim(level) != own});
    }
  }
  co_return rows;
}

KnowledgeBook::Awaitable<std::vector<KnowledgeResult>> KvKnowledgeBook::search(std::string ns,
                                                                               std::string query,
                                                                               std::size_t limit) {
  const std::vector<std::string> levels = keys::ancestry(ns);
  SearchRanking ranking(util::unicode_lower(query),
                        std::chrono::steady_clock::now() + limits_.search_budget,
                        limits_.search_budget);
  boost::asio::thread_pool* const pool =
      blocking_pool_of(co_await boost::asio::this_coro::executor);

  // The values are read on the loop, as every store read is; decoding and lower-casing them,
  // what costs, runs on the blocking pool a batch at a time, so that no loop is held for long.
  std::vector<StoredArtifact> batch;
  std::size_t batch_bytes = 0;
  for (std::size_t depth = 0; depth < levels.size(); ++depth) {
    const std::string& level = levels[depth];
    const keys::ResourceList prefix = knowledge_prefix(level);
    for (const keys::ResourceKey& key : co_await store_->list_keys(prefix)) {
      ranking.check_budget();
      std::string name = listed_name(prefix, key);
      std::optional<std::string> value;
      try {
        value = co_await store_->get(artifact_key(level, name));
      } catch (const Error&) {
        // One unreadable artifact does not fail the search.
        continue;
      }
      if (!value) continue;
      batch_bytes += value->size();
      batch.push_back(StoredArtifact{&level, depth, std::move(name), std::move(*value)});
      if (batch_bytes >= kRankBatchBytes) {
        co_await run_off_loop(pool, [&] { ranking.add(batch); });
        batch.clear();
        batch_bytes = 0;
      }
    }
  }
  if (!batch.empty()) co_await run_off_loop(pool, [&] { ranking.add(batch); });
  co_return ranking.best(limit);
}

}  // namespace kovra::knowledge
