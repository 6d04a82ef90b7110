/*
 * Forwards the namespace calls to their operations' coroutines without awaiting anything. The
 * methods are plain functions, not coroutines, so no frame of theirs keeps a reference to the
 * handler while an operation runs. Each moves the request on but passes gateway_ unmoved, because
 * the same handler must serve the next call.
 */
#include "gateway/handlers/grpc_gateway_handler.h"

#include <utility>

#include "gateway/handlers/namespaces.h"

namespace kovra::gateway::handlers {

GrpcGatewayHandler::GrpcGatewayHandler(std::shared_ptr<const Gateway> gateway)
    : gateway_(std::move(gateway)) {}

boost::asio::awaitable<Answer<NamespaceResponse>> GrpcGatewayHandler::create_namespace(
    rpc::CallRequest<CreateNamespaceRequest> request) const {
  return handle_create_namespace(gateway_, std::move(request));
}

boost::asio::awaitable<Answer<NamespaceResponse>> GrpcGatewayHandler::get_namespace(
    rpc::CallRequest<GetNamespaceRequest> request) const {
  return handle_get_namespace(gateway_, std::move(request));
}

boost::asio::awaitable<Answer<NamespaceResponse>> GrpcGatewayHandler::delete_namespace(
    rpc::CallRequest<DeleteNamespaceRequest> request) const {
  return handle_delete_namespace(gateway_, std::move(request));
}

boost::asio::awaitable<Answer<ListNamespacesResponse>> GrpcGatewayHandler::list_namespaces(
    rpc::CallRequest<ListNamespacesRequest> request) const {
  return handle_list_namespaces(gateway_, std::move(request));
}

}  // namespace kovra::gateway::handlers
