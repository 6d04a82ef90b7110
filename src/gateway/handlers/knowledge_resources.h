#pragma once

// The namespace knowledge operations: CreateNamespaceKnowledge, GetNamespaceKnowledge,
// ListNamespaceKnowledge, DeleteNamespaceKnowledge.
//
// A knowledge resource is a manifest of kind "Knowledge" that claims one path of its namespace
// and writes the artifact there. Each is two values of the request's namespace:
//   - the manifest, at (ns, "KnowledgeResource", metadata.name), its content included;
//   - the artifact, at (ns, "Knowledge", spec.path): the knowledge book's entry JSON, whose
//     `name` is the resource that owns the path. Agents rewrite the artifact through the book
//     (their entries name the path itself as owner), so reads answer the artifact's current
//     path and content, or the manifest's own when the artifact is gone.
// A path is owned by the resource named in its artifact: creating another resource on it is
// refused with ALREADY_EXISTS. Moving a resource to a new path removes its old artifact.
//
// Every operation's row (policy.h) checks the caller's scope over the request's namespace; none
// validates or looks up the namespace, publishes or takes a lock. Store failures answer INTERNAL
// "<action>: <error>".

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "control/kv/store.h"
#include "gateway/gateway.h"
#include "gateway/grpc/call.h"
#include "gateway/handlers/resource_frame.h"
#include "kovra/gateway/resources.pb.h"
#include "kovra/manifests/manifests.pb.h"

namespace kovra::gateway::handlers {

// `manifest` with its spec's path and content taken from the artifact at its path in `ns`
// (the entry's path, or its name when that is empty); unchanged without a spec or an artifact.
// INTERNAL "Failed to read knowledge artifact: {}" when the artifact cannot be read.
boost::asio::awaitable<grpc::Result<manifests::Knowledge>> hydrate_knowledge_manifest(
    control::kv::KeyValueStorePtr store, std::string ns, manifests::Knowledge manifest);

// Refuses, in order: no manifest; no metadata; a blank metadata.name; a metadata.namespace other
// than "" (which becomes `ns`) or `ns`; no spec; a blank spec.path; a path whose artifact is
// owned by another resource. An empty kind becomes "Knowledge"; names and paths are used
// untrimmed. Removes the resource's previous artifact when its path changes, then writes the
// artifact (stamped with the current whole second) and the manifest, each replacing what was
// there, and answers the manifest as written.
boost::asio::awaitable<Answer<NamespaceKnowledgeResponse>> handle_create_namespace_knowledge(
    std::shared_ptr<const Gateway> gateway,
    grpc::CallRequest<CreateNamespaceKnowledgeRequest> request);

// The manifest, hydrated; NOT_FOUND "Knowledge not found" without one.
boost::asio::awaitable<Answer<NamespaceKnowledgeResponse>> handle_get_namespace_knowledge(
    std::shared_ptr<const Gateway> gateway,
    grpc::CallRequest<GetNamespaceKnowledgeRequest> request);

// Every manifest of the namespace in key order, read with their listing, each hydrated. A
// manifest that does not decode or an artifact that cannot be read fails the whole call.
boost::asio::awaitable<Answer<ListNamespaceKnowledgeResponse>> handle_list_namespace_knowledge(
    std::shared_ptr<const Gateway> gateway,
    grpc::CallRequest<ListNamespaceKnowledgeRequest> request);

// Deletes the artifact at the manifest's path (whoever owns it), then the manifest; NOT_FOUND
// "Knowledge not found" without one.
boost::asio::awaitable<Answer<DeleteNamespaceKnowledgeResponse>> handle_delete_namespace_knowledge(
    std::shared_ptr<const Gateway> gateway,
    grpc::CallRequest<DeleteNamespaceKnowledgeRequest> request);

}  // namespace kovra::gateway::handlers
