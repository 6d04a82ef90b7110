#include "gateway/handlers/methods.h"

#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "gateway/handlers/namespaces.h"
#include "kovra/gateway/resources.pb.h"

namespace kovra::gateway::handlers {

namespace {

// A unary entry for `operation`, which gets the gateway state with every call.
template <typename Request, typename Response>
grpc::Method unary(std::string_view name, std::shared_ptr<const Gateway> gateway,
                   boost::asio::awaitable<Answer<Response>> (*operation)(
                       std::shared_ptr<const Gateway>, grpc::CallRequest<Request>)) {
  return grpc::unary_method<Request, Response>(
      name, [gateway = std::move(gateway), operation](grpc::CallRequest<Request> request) {
        return operation(gateway, std::move(request));
      });
}

}  // namespace

std::vector<grpc::Method> namespace_methods(std::shared_ptr<const Gateway> gateway) {
  std::vector<grpc::Method> methods;
  methods.push_back(unary("CreateNamespace", gateway, handle_create_namespace));
  methods.push_back(unary("GetNamespace", gateway, handle_get_namespace));
  methods.push_back(unary("DeleteNamespace", gateway, handle_delete_namespace));
  methods.push_back(unary("ListNamespaces", gateway, handle_list_namespaces));
  return methods;
}

void add_namespace_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway) {
  for (grpc::Method& method : namespace_methods(std::move(gateway))) table.add(std::move(method));
}

}  // namespace kovra::gateway::handlers
