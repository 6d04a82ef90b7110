#include "gateway/handlers/methods.h"

#include <utility>

#include "kovra/gateway/resources.pb.h"

namespace kovra::gateway::handlers {

std::vector<rpc::Method> namespace_methods(std::shared_ptr<const GrpcGatewayHandler> handler) {
  std::vector<rpc::Method> methods;
  methods.push_back(rpc::unary_method<CreateNamespaceRequest, NamespaceResponse>(
      "CreateNamespace", [handler](rpc::CallRequest<CreateNamespaceRequest> request) {
        return handler->create_namespace(std::move(request));
      }));
  methods.push_back(rpc::unary_method<GetNamespaceRequest, NamespaceResponse>(
      "GetNamespace", [handler](rpc::CallRequest<GetNamespaceRequest> request) {
        return handler->get_namespace(std::move(request));
      }));
  methods.push_back(rpc::unary_method<DeleteNamespaceRequest, NamespaceResponse>(
      "DeleteNamespace", [handler](rpc::CallRequest<DeleteNamespaceRequest> request) {
        return handler->delete_namespace(std::move(request));
      }));
  methods.push_back(rpc::unary_method<ListNamespacesRequest, ListNamespacesResponse>(
      "ListNamespaces", [handler](rpc::CallRequest<ListNamespacesRequest> request) {
        return handler->list_namespaces(std::move(request));
      }));
  return methods;
}

void add_namespace_methods(rpc::MethodTable& table,
                           std::shared_ptr<const GrpcGatewayHandler> handler) {
  for (rpc::Method& method : namespace_methods(std::move(handler))) table.add(std::move(method));
}

}  // namespace kovra::gateway::handlers
