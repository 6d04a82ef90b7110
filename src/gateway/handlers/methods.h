#pragma once

// The entries of the method table that the handler's operations serve, one family at a time.
// Each entry holds a share of the handler, so the table keeps it alive.

#include <memory>
#include <vector>

#include "gateway/handlers/grpc_gateway_handler.h"
#include "gateway/rpc/method_table.h"

namespace kovra::gateway::handlers {

// CreateNamespace, GetNamespace, DeleteNamespace and ListNamespaces, all unary, with their
// request and response types.
std::vector<rpc::Method> namespace_methods(std::shared_ptr<const GrpcGatewayHandler> handler);

// Adds namespace_methods(handler) to `table`; throws kovra::Error (from MethodTable::add) when
// one of their paths is taken already.
void add_namespace_methods(rpc::MethodTable& table,
                           std::shared_ptr<const GrpcGatewayHandler> handler);

}  // namespace kovra::gateway::handlers
