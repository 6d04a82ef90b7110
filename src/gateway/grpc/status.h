#pragma once

// A gRPC status: how a call that did not succeed ends. Handler operations return one on failure;
// the dispatch builds its own for every request it refuses.

#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/http/fields.h"

namespace kovra::gateway::grpc {

// Call metadata: the request's or response's HTTP fields as gRPC sees them.
using Metadata = http::Fields;

// The 17 status codes of the gRPC standard.
enum class Code : std::uint8_t {
  ok = 0,
  cancelled = 1,
  unknown = 2,
  invalid_argument = 3,
  deadline_exceeded = 4,
  not_found = 5,
  already_exists = 6,
  permission_denied = 7,
  resource_exhausted = 8,
  failed_precondition = 9,
  aborted = 10,
  out_of_range = 11,
  unimplemented = 12,
  internal = 13,
  unavailable = 14,
  data_loss = 15,
  unauthenticated = 16,
};

// The standard upper-case name: "NOT_FOUND".
std::string_view code_name(Code code) noexcept;

struct CallStatus {
  Code code = Code::unknown;
  std::string message;
  std::string details;  // bytes; sent as "grpc-status-details-bin" when not empty
  Metadata metadata;    // extra headers sent with the status

  CallStatus() = default;
  CallStatus(Code code, std::string message) : code(code), message(std::move(message)) {}

  friend bool operator==(const CallStatus&, const CallStatus&) = default;
};

}  // namespace kovra::gateway::grpc
