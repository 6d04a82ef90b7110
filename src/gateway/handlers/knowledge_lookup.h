#pragma once

// The knowledge lookup operations: GetKnowledge and SearchKnowledge, the view of namespace
// knowledge that agents have through the knowledge book: the request's namespace and its
// ancestors, nearest first, an artifact of a nearer namespace hiding one of the same path
// further up. Both only read; each row checks the caller's scope over the request's namespace
// and agent (the agent plays no other part).

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "control/kv/store.h"
#include "gateway/gateway.h"
#include "gateway/grpc/call.h"
#include "gateway/handlers/resource_frame.h"
#include "kovra/gateway/resources.pb.h"

namespace kovra::gateway::handlers {

// The most hits SearchKnowledge answers.
inline constexpr std::size_t kKnowledgeSearchLimit = 5;

// Every artifact visible from `ns`: for each namespace of its ancestry (trimmed; a blank `ns`
// has none), nearest first, its artifacts in key order, read with one listing per namespace, each
// name answered once, from the nearest namespace that lists it. Each answer's path is its key's
// name; the rest comes from the stored entry (a value that is not entry JSON reads as raw text).
// INTERNAL "Failed to list knowledge artifacts: {}" when a listing fails.
boost::asio::awaitable<grpc::Result<KnowledgeResponse>> list_visible_knowledge(
    control::kv::KeyValueStorePtr store, std::string ns);

// With a path (present and not empty): the book's artifact at it as `ns` sees it, answered with
// its effective path; NOT_FOUND "Knowledge artifact '{path}' not found" when there is none.
// Without one: list_visible_knowledge.
boost::asio::awaitable<Answer<KnowledgeResponse>> handle_get_knowledge(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<GetKnowledgeRequest> request);

// The book's search of `query` over `ns` and its ancestors, at most kKnowledgeSearchLimit hits in
// its order, each with the score 1.0 and the namespace it was found in.
boost::asio::awaitable<Answer<SearchKnowledgeResponse>> handle_search_knowledge(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<SearchKnowledgeRequest> request);

}  // namespace kovra::gateway::handlers
