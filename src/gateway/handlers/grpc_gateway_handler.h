#pragma once

// GrpcGatewayHandler: the operations of the gRPC service "kovra.gateway.GatewayService", one
// method per gRPC method. Built once when the gRPC server starts and shared by every call; it
// holds nothing but its own copy of the gateway state.
//
// Each method does no work itself: it hands the gateway handle and the whole call to the
// operation's coroutine (`handle_<method>` of the operation's family) and returns that at once.
// The coroutine's frame owns both, so the returned awaitable may outlive the handler's caller.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway.h"
#include "gateway/handlers/resource_frame.h"
#include "gateway/rpc/call.h"
#include "kovra/gateway/resources.pb.h"

namespace kovra::gateway::handlers {

class GrpcGatewayHandler {
 public:
  explicit GrpcGatewayHandler(std::shared_ptr<const Gateway> gateway);

  GrpcGatewayHandler(const GrpcGatewayHandler&) = delete;
  GrpcGatewayHandler& operator=(const GrpcGatewayHandler&) = delete;

  const std::shared_ptr<const Gateway>& gateway() const noexcept { return gateway_; }

  // Namespaces (namespaces.h).
  boost::asio::awaitable<Answer<NamespaceResponse>> create_namespace(
      rpc::CallRequest<CreateNamespaceRequest> request) const;
  boost::asio::awaitable<Answer<NamespaceResponse>> get_namespace(
      rpc::CallRequest<GetNamespaceRequest> request) const;
  boost::asio::awaitable<Answer<NamespaceResponse>> delete_namespace(
      rpc::CallRequest<DeleteNamespaceRequest> request) const;
  boost::asio::awaitable<Answer<ListNamespacesResponse>> list_namespaces(
      rpc::CallRequest<ListNamespacesRequest> request) const;

 private:
  std::shared_ptr<const Gateway> gateway_;
};

}  // namespace kovra::gateway::handlers
