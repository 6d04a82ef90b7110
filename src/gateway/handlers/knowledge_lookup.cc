/*
 * Answers reads of knowledge artifacts: all those visible from a namespace, one by its path, or
 * the hits of a query. A get without a path walks the namespace's ancestry here and lists the
 * store directly, while a get with a path and a search go through a KvKnowledgeBook built for that
 * call. Errors from the store or the book turn into statuses, and entries that were found are
 * moved into the response messages.
 */
#include "gateway/handlers/knowledge_lookup.h"

#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "control/keys/ancestry.h"
#include "control/keys/resource_key.h"
#include "gateway/grpc/status.h"
#include "knowledge/kv_knowledge_book.h"
#include "kovra/records/records.pb.h"

namespace kovra::gateway::handlers {
namespace {

namespace keys = control::keys;
using grpc::Code;
using knowledge::KnowledgeEntry;
using knowledge::KvKnowledgeBook;

constexpr std::string_view kListFailed = "Failed to list knowledge artifacts";
constexpr std::string_view kFetchFailed = "Failed to fetch knowledge artifact";
constexpr std::string_view kSearchFailed = "Failed to search knowledge";

// The path comes separately from the entry because the callers differ: the listing passes the name
// from the key, the get passes the entry's effective path.
records::Knowledge knowledge_item(std::string path, KnowledgeEntry entry) {
  records::Knowledge item;
  item.set_path(std::move(path));
  item.set_content(std::move(entry.content));
  item.set_updated_at(entry.updated_at);
  item.set_namespace_(std::move(entry.ns));
  item.set_name(std::move(entry.name));
  return item;
}

}  // namespace

boost::asio::awaitable<grpc::Result<KnowledgeResponse>> list_visible_knowledge(
    control::kv::KeyValueStorePtr store, std::string ns) {
  KnowledgeResponse response;
  // Names answered so far, shared by all levels. Levels run nearest first, so if a namespace and
  // its parent both list "setup", the parent's insert returns false and its artifact is skipped.
  std::set<std::string, std::less<>> seen;
  for (const std::string& level : keys::ancestry(ns)) {
    const keys::ResourceList list = keys::direct_child_prefix(level, {}, keys::kKnowledge);
    auto listed = co_await attempt(store->list_entries(list));
    if (!listed.ok()) co_return internal_status(kListFailed, listed.error());
    for (const control::kv::Entry& artifact : listed.value()) {
      // The key's own name stands in when direct_child_name yields none.
      std::string name = keys::direct_child_name(list, artifact.key).value_or(artifact.key.name);
      if (!seen.insert(name).second) continue;
      // The entry is built before name is moved into the item on the next statement.
      KnowledgeEntry entry = KvKnowledgeBook::normalize_entry(level, name, artifact.value);
      *response.add_artifacts() = knowledge_item(std::move(name), std::move(entry));
    }
  }
  co_return std::move(response);
}

boost::asio::awaitable<Answer<KnowledgeResponse>> handle_get_knowledge(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<GetKnowledgeRequest> request) {
  GetKnowledgeRequest message = take_message(std::move(request));
  if (!message.has_path() || message.path().empty()) {
    auto listed = co_await list_visible_knowledge(gateway->kv, message.ns());
    if (!listed.ok()) co_return std::move(listed.status());
    co_return respond(std::move(listed.value()));
  }

  KvKnowledgeBook book(gateway->kv);
  auto found = co_await attempt(book.get(message.ns(), message.path()));
  if (!found.ok()) co_return internal_status(kFetchFailed, found.error());
  if (!found.value()) {
    co_return fixed_status(Code::not_found,
                           fmt::format("Knowledge artifact '{}' not found", message.path()));
  }
  // Taken in a statement of its own: as arguments of one call, the entry could be moved from
  // before its path was read.
  std::string path = found.value()->effective_path();
  KnowledgeResponse response;
  *response.add_artifacts() = knowledge_item(std::move(path), std::move(*found.value()));
  co_return respond(std::move(response));
}

boost::asio::awaitable<Answer<SearchKnowledgeResponse>> handle_search_knowledge(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<SearchKnowledgeRequest> request) {
  SearchKnowledgeRequest message = take_message(std::move(request));
  // The search book also gets the clock and the configured knowledge limits; the get above builds
  // its book from the store alone.
  KvKnowledgeBook book(gateway->kv, util::now_micros, gateway->limits.knowledge);
  std::vector<knowledge::KnowledgeResult> hits;
  try {
    hits = co_await book.search(message.ns(), message.query(), kKnowledgeSearchLimit);
  } catch (const knowledge::KnowledgeSearchTimeout& late) {
    // A timeout keeps its own message and DEADLINE_EXCEEDED, so a client can tell it from the
    // INTERNAL answer for other errors.
    co_return fixed_status(Code::deadline_exceeded, late.message());
  } catch (const Error& error) {
    co_return internal_status(kSearchFailed, error);
  }
  SearchKnowledgeResponse response;
  for (knowledge::KnowledgeResult& hit : hits) {
    KnowledgeSearchHit* out = response.add_hits();
    out->set_path(std::move(hit.path));
    out->set_snippet(std::move(hit.snippet));
    // The score is constant, so only the order of the hits carries any ranking.
    out->set_score(1.0f);
    out->set_updated_at(hit.updated_at);
    out->set_namespace_(std::move(hit.ns));
  }
  co_return respond(std::move(response));
}

}  // namespace kovra::gateway::handlers
