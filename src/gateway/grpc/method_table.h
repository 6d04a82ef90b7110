#pragma once

// The method table: which path names which operation, and how its messages are typed. One
// table serves every method on both HTTP versions; the dispatch (dispatch.h) decodes into the
// entry's request type, calls `invoke` and writes what it yields.
//
//   MethodTable table;
//   table.add(unary_method<CreateNamespaceRequest, NamespaceResponse>(
//       "CreateNamespace", [handler](CallRequest<CreateNamespaceRequest> request) {
//         return handler->create_namespace(std::move(request));
//       }));

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <google/protobuf/message.h>
#include <boost/asio/awaitable.hpp>

#include "codec/codec.h"
#include "gateway/grpc/call.h"

namespace kovra::gateway::grpc {

inline constexpr std::string_view kServiceName = "kovra.gateway.GatewayService";
// Every method path begins with this: "/kovra.gateway.GatewayService/".
inline constexpr std::string_view kServicePrefix = "/kovra.gateway.GatewayService/";

using Message = google::protobuf::Message;
using MessagePtr = std::unique_ptr<Message>;

// A call before and after its entry's typing.
struct ErasedRequest {
  Metadata metadata;
  Extensions extensions;
  MessagePtr message;
};

struct ErasedResponse {
  Metadata metadata;
  MessagePtr message;                  // unary methods, unless:
  std::optional<std::string> encoded;  // unary methods that answer Encoded<...>: its bytes
  ItemStreamPtr<MessagePtr> items;     // server-streaming methods
};

enum class MethodKind { unary, server_streaming };

struct Method {
  std::string path;  // kServicePrefix + the method name
  MethodKind kind = MethodKind::unary;
  const Message* request_prototype = nullptr;  // the request type's default instance
  std::function<boost::asio::awaitable<Result<ErasedResponse>>(ErasedRequest)> invoke;
  // How a caller whose answer is past DispatchSettings::max_answer_size may read it instead
  // ("ask for fewer messages with ..."); empty: the refusal names no other way.
  std::string oversize_advice{};
};

class MethodTable {
 public:
  // Adds `method`; throws kovra::Error when its path is taken already, or when it lacks its
  // request type or its operation.
  void add(Method method);
  // The method whose path equals `path` byte for byte (no query, nothing decoded), or null.
  const Method* find(std::string_view path) const noexcept;
  std::size_t size() const noexcept { return methods_.size(); }

 private:
  // Lets find() look a path up without building a std::string from it.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const noexcept {
      return std::hash<std::string_view>()(path);
    }
  };

  std::unordered_map<std::string, Method, PathHash, std::equal_to<>> methods_;
};

namespace detail {

template <typename Item>
class ErasedItems final : public ItemStream<MessagePtr> {
 public:
  explicit ErasedItems(ItemStreamPtr<Item> inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<std::optional<Result<MessagePtr>>> next() override {
    std::optional<Result<Item>> item = co_await inner_->next();
    if (!item) co_return std::nullopt;
    if (!item->ok()) co_return Result<MessagePtr>(std::move(*item).status());
    MessagePtr message = std::make_unique<Item>(std::move(*item).value());
    co_return Result<MessagePtr>(std::move(message));
  }

 private:
  ItemStreamPtr<Item> inner_;
};

template <typename Request>
CallRequest<Request> typed(ErasedRequest request) {
  CallRequest<Request> typed_request;
  typed_request.metadata = std::move(request.metadata);
  typed_request.extensions = std::move(request.extensions);
  typed_request.message = std::move(static_cast<Request&>(*request.message));
  return typed_request;
}

}  // namespace detail

// An entry for a unary operation: `operation(CallRequest<Request>)` gives
// awaitable<Result<CallResponse<Response>>>, Response a message or Encoded<a message>.
template <typename Request, typename Response, typename Operation>
Method unary_method(std::string_view name, Operation operation) {
  Method method;
  method.path = std::string(kServicePrefix) + std::string(name);
  method.kind = MethodKind::unary;
  method.request_prototype = &Request::default_instance();
  method.invoke = [operation = std::move(operation)](
                      ErasedRequest request) -> boost::asio::awaitable<Result<ErasedResponse>> {
    Result<CallResponse<Response>> outcome =
        co_await operation(detail::typed<Request>(std::move(request)));
    if (!outcome.ok()) co_return Result<ErasedResponse>(std::move(outcome).status());
    CallResponse<Response>& response = outcome.value();
    ErasedResponse erased;
    erased.metadata = std::move(response.metadata);
    if constexpr (kIsEncoded<Response>) {
      erased.encoded = std::move(response.message.bytes);
    } else {
      erased.message = std::make_unique<Response>(std::move(response.message));
    }
    co_return Result<ErasedResponse>(std::move(erased));
  };
  return method;
}

// An entry for a server-streaming operation: `operation(CallRequest<Request>)` gives
// awaitable<Result<CallResponse<ItemStreamPtr<Item>>>>.
template <typename Request, typename Item, typename Operation>
Method streaming_method(std::string_view name, Operation operation) {
  Method method;
  method.path = std::string(kServicePrefix) + std::string(name);
  method.kind = MethodKind::server_streaming;
  method.request_prototype = &Request::default_instance();
  method.invoke = [operation = std::move(operation)](
                      ErasedRequest request) -> boost::asio::awaitable<Result<ErasedResponse>> {
    Result<CallResponse<ItemStreamPtr<Item>>> outcome =
        co_await operation(detail::typed<Request>(std::move(request)));
    if (!outcome.ok()) co_return Result<ErasedResponse>(std::move(outcome).status());
    CallResponse<ItemStreamPtr<Item>>& response = outcome.value();
    ErasedResponse erased;
    erased.metadata = std::move(response.metadata);
    erased.items = std::make_unique<detail::ErasedItems<Item>>(std::move(response.message));
    co_return Result<ErasedResponse>(std::move(erased));
  };
  return method;
}

namespace detail {

// Throws kovra::Error unless `method` is of `kind` and takes the type of `request_prototype`.
void check_entry(const Method& method, MethodKind kind, const Message& request_prototype);
// Throws kovra::Error unless `message` is of the type of `prototype`.
void check_type(const Message& message, const Message& prototype);

// The items of an entry's stream as `Item`, which the entry's operation yields.
template <typename Item>
class TypedItems final : public ItemStream<Item> {
 public:
  explicit TypedItems(ItemStreamPtr<MessagePtr> inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<std::optional<Result<Item>>> next() override {
    std::optional<Result<MessagePtr>> item = co_await inner_->next();
    if (!item) co_return std::nullopt;
    if (!item->ok()) co_return Result<Item>(std::move(*item).status());
    check_type(*item->value(), Item::default_instance());
    co_return Result<Item>(std::move(static_cast<Item&>(*item->value())));
  }

 private:
  ItemStreamPtr<MessagePtr> inner_;
};

template <typename Request>
ErasedRequest erased(CallRequest<Request> request) {
  ErasedRequest erased;
  erased.metadata = std::move(request.metadata);
  erased.extensions = std::move(request.extensions);
  erased.message = std::make_unique<Request>(std::move(request.message));
  return erased;
}

}  // namespace detail

// Runs the unary entry `method` on a typed request, as the dispatch runs it once the request is
// decoded, and answers its typed response. Throws kovra::Error when the entry is not unary or
// takes another request type; `Response` must be the entry's response type (the message of an
// entry that answers Encoded<Response>, decoded here). `method` must outlive the call.
template <typename Response, typename Request>
boost::asio::awaitable<Result<CallResponse<Response>>> invoke_unary(const Method& method,
                                                                    CallRequest<Request> request) {
  detail::check_entry(method, MethodKind::unary, Request::default_instance());
  Result<ErasedResponse> outcome = co_await method.invoke(detail::erased(std::move(request)));
  if (!outcome.ok()) co_return Result<CallResponse<Response>>(std::move(outcome).status());
  CallResponse<Response> response;
  response.metadata = std::move(outcome.value().metadata);
  if (std::optional<std::string>& encoded = outcome.value().encoded) {
    codec::decode(*encoded, response.message);
  } else {
    detail::check_type(*outcome.value().message, Response::default_instance());
    response.message = std::move(static_cast<Response&>(*outcome.value().message));
  }
  co_return Result<CallResponse<Response>>(std::move(response));
}

// The same for a server-streaming entry whose items are `Item`.
template <typename Item, typename Request>
boost::asio::awaitable<Result<CallResponse<ItemStreamPtr<Item>>>> invoke_streaming(
    const Method& method, CallRequest<Request> request) {
  detail::check_entry(method, MethodKind::server_streaming, Request::default_instance());
  Result<ErasedResponse> outcome = co_await method.invoke(detail::erased(std::move(request)));
  if (!outcome.ok())
    co_return Result<CallResponse<ItemStreamPtr<Item>>>(std::move(outcome).status());
  CallResponse<ItemStreamPtr<Item>> response;
  response.metadata = std::move(outcome.value().metadata);
  response.message = std::make_unique<detail::TypedItems<Item>>(std::move(outcome.value().items));
  co_return Result<CallResponse<ItemStreamPtr<Item>>>(std::move(response));
}

}  // namespace kovra::gateway::grpc
