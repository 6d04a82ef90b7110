#pragma once

// What a handler operation receives and returns.
//
//   asio::awaitable<Result<CallResponse<NamespaceResponse>>> create_namespace(
//       CallRequest<CreateNamespaceRequest> request);
//
// An operation answers with a CallResponse, or with a CallStatus when the call fails; a
// server-streaming operation's response carries an ItemStream instead of one message.

#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/grpc/status.h"

namespace kovra::gateway::grpc {

// Typed values that the server's layers attach to a call (the verified claims of a token, say);
// they never come from the wire. One value per type: the layer that defines the type is the only
// one that sets it, so this layer needs to know none of them.
class Extensions {
 public:
  // Attaches `value` as the call's T, replacing an earlier one.
  template <typename T>
  void insert(std::shared_ptr<const T> value) {
    for (Entry& entry : entries_) {
      if (entry.type == typeid(T)) {
        entry.value = std::move(value);
        return;
      }
    }
    entries_.push_back({typeid(T), std::move(value)});
  }

  // The call's T, or null when no layer attached one.
  template <typename T>
  std::shared_ptr<const T> get() const noexcept {
    for (const Entry& entry : entries_) {
      if (entry.type == typeid(T)) return std::static_pointer_cast<const T>(entry.value);
    }
    return nullptr;
  }

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<const void> value;
  };
  std::vector<Entry> entries_;
};

template <typename Message>
struct CallRequest {
  // Every request header as it arrived (lower-case names, reserved ones included), with the
  // request trailers merged in.
  Metadata metadata;
  Extensions extensions;
  Message message;
};

template <typename Message>
struct CallResponse {
  Metadata metadata;  // sent as response headers, less the reserved names
  Message message;
  Extensions extensions;  // not sent
};

// The answer message of a unary operation that writes its encoding itself: `bytes` are what the
// codec writes for a `Message`. A listing of many records writes its answer this way while it
// reads them, rather than build the message only to encode it and free it again.
template <typename Message>
struct Encoded {
  std::string bytes;
};

template <typename T>
inline constexpr bool kIsEncoded = false;
template <typename Message>
inline constexpr bool kIsEncoded<Encoded<Message>> = true;

// A value or the status of a failed call.
template <typename T>
class Result {
 public:
  // Taken by reference, so that a value is moved (or copied) once, into the result.
  Result(const T& value) : outcome_(std::in_place_index<0>, value) {}                 // NOLINT
  Result(T&& value) : outcome_(std::in_place_index<0>, std::move(value)) {}           // NOLINT
  Result(CallStatus status) : outcome_(std::in_place_index<1>, std::move(status)) {}  // NOLINT

  bool ok() const noexcept { return outcome_.index() == 0; }
  T& value() & { return std::get<0>(outcome_); }
  T&& value() && { return std::get<0>(std::move(outcome_)); }
  const T& value() const& { return std::get<0>(outcome_); }
  CallStatus& status() & { return std::get<1>(outcome_); }
  CallStatus&& status() && { return std::get<1>(std::move(outcome_)); }
  const CallStatus& status() const& { return std::get<1>(outcome_); }

 private:
  std::variant<T, CallStatus> outcome_;
};

// The items of a server-streaming call, produced by the handler and pulled by the dispatch.
// Dropping the stream releases what the handler subscribed for the call.
template <typename Item>
class ItemStream {
 public:
  virtual ~ItemStream() = default;
  // The next item, a status that ends the call, or nullopt once the stream has ended. Waits as
  // long as no item is ready. Not called again after a status or the end.
  virtual boost::asio::awaitable<std::optional<Result<Item>>> next() = 0;
};

template <typename Item>
using ItemStreamPtr = std::unique_ptr<ItemStream<Item>>;

}  // namespace kovra::gateway::grpc
