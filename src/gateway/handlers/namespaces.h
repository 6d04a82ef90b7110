#pragma once

// The namespace operations: CreateNamespace, GetNamespace, ListNamespaces, DeleteNamespace.
//
// Namespaces form a tree of full names whose segments are joined by ":" ('sales:alpha:dev').
// Each one is kept as two values in the store:
//   - its metadata record, a records::Namespace at ("Sys", "Namespace", full name);
//   - its edge under the parent (under "Sys" for a root) at (parent, "NamespaceRef", last
//     segment), whose value is the full name as raw UTF-8 bytes. Listing a parent's edges lists
//     its children.
// Deletion is soft: the record stays, marked deleted; nothing is ever removed. Names are used
// as they stand (not trimmed or folded; empty segments count). Besides the empty name and a
// name past the gateway's bounds (HandlerLimits: a recursive creation writes two values per
// ancestor), the one name refused is a name whose first segment is "Sys": the children of such
// a namespace would keep their edges in "Sys", on the keys of the root edges. The bounds apply to
// creation only: stored namespaces of any length are read, listed and deleted.
//
// Every operation's row (policy.h) checks the caller's scope over the namespace "Sys" whatever the
// request names, so a token confined to another namespace cannot use them. None publishes, logs or
// takes a lock; writes are plain replaces, so of two concurrent changes of one namespace the later
// write wins.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "control/keys/resource_key.h"
#include "gateway/gateway.h"
#include "gateway/grpc/call.h"
#include "gateway/handlers/resource_frame.h"
#include "kovra/gateway/resources.pb.h"
#include "kovra/records/records.pb.h"

namespace kovra::gateway::handlers {

// --- Names ---

// The full name without its last segment, or nothing for a one-segment name (a root):
// 'a:b:c' gives 'a:b', 'a:' gives 'a', 'a' gives nothing.
std::optional<std::string> namespace_parent(std::string_view name);

// The last segment: 'a:b:c' gives 'c', a root gives itself, 'a:' gives ''.
std::string_view namespace_edge_name(std::string_view name);

// The ancestors of `name` one at a time, from the root down to its parent: the name cut before
// each ":" in turn. The first is next_namespace_ancestor(name, nullopt), the one after
// `ancestor` (a view an earlier call gave for the same name) next_namespace_ancestor(name,
// ancestor); nothing follows the parent. 'a:b:c' gives 'a', 'a:b'; 'a::b' gives 'a', 'a:';
// ':a:b' gives '', ':a'; a root gives nothing. The views point into `name`, so walking them
// takes no memory beyond the name.
std::optional<std::string_view> next_namespace_ancestor(std::string_view name,
                                                        std::optional<std::string_view> ancestor);

// Whether the first segment of `name` (the text before the first ":", or all of it) is "Sys".
bool is_reserved_namespace_name(std::string_view name);

// The key of the edge of `name`: keys::namespace_ref(its parent, or "Sys" for a root; its last
// segment).
control::keys::ResourceKey namespace_edge_key(std::string_view name);

// The record as the operations answer it: every field copied, an empty `parent` left absent.
NamespaceResponse namespace_response(const records::Namespace& record);

// --- Operations ---
//
// Each runs after its row's policy (a refusal is the answer, before the store is touched) and
// answers
// INTERNAL "<action>: <store error>" for the store failures it reports.

// Creates `name` (refusing with INVALID_ARGUMENT an empty name, a name past the gateway's
// HandlerLimits, "Namespace name must be at most {} bytes" or "Namespace name must have at most
// {} segments", and a name reserved above, before the store is touched), or,
// when it is live already, merges the request's labels into its stored ones and answers it
// (nothing else changes then). A deleted namespace is replaced by a new live record with the
// request's labels only. With `recursive`, every absent ancestor is first created without
// labels; an ancestor that exists (also a deleted one) or that cannot be read is left as it
// is, and failures while creating one are not reported. Then the edge, then the record; a
// missing parent is not an error. A failed read of the name's own record is reported.
boost::asio::awaitable<Answer<NamespaceResponse>> handle_create_namespace(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<CreateNamespaceRequest> request);

// The stored record of `name`, deleted ones included; NOT_FOUND "Namespace not found" when
// there is none (the empty name included).
boost::asio::awaitable<Answer<NamespaceResponse>> handle_get_namespace(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<GetNamespaceRequest> request);

// The live children of `parent` (of "Sys", i.e. the roots, when it is absent or empty), in the
// order of their edge names, the edges read with their listing. Edges whose value is not UTF-8,
// children without a readable record and deleted children are left out without a report. Not
// paged.
boost::asio::awaitable<Answer<ListNamespacesResponse>> handle_list_namespaces(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<ListNamespacesRequest> request);

// Marks `name` deleted, with `deleted_at` the current time in whole seconds since the Unix
// epoch, and answers the updated record. NOT_FOUND "Namespace not found" without a record,
// FAILED_PRECONDITION "Namespace is already deleted" for a deleted one. The edge, the children
// and the namespace's resources are not touched.
boost::asio::awaitable<Answer<NamespaceResponse>> handle_delete_namespace(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<DeleteNamespaceRequest> request);

// NOT_FOUND "Namespace not found": the answer to new work (a session, a message, a channel, a
// schedule) in a namespace that is deleted, which takes none (sessions/live_namespace.h).
grpc::CallStatus deleted_namespace_status();

// INTERNAL "Failed to read namespace metadata: {}" with the message of `error`, the failure to
// read a namespace's record.
grpc::CallStatus namespace_read_status(const Error& error);

// nullopt while `ns` takes new work (sessions::require_live_namespace); deleted_namespace_status()
// for a deleted one; INTERNAL "Failed to read namespace metadata: {}" when its record cannot be
// read.
boost::asio::awaitable<std::optional<grpc::CallStatus>> refuse_deleted_namespace(
    control::kv::KeyValueStore& store, std::string ns);

}  // namespace kovra::gateway::handlers
