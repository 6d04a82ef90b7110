/*
 * Turns a status code into text with a single switch, returning views of string literals, which
 * stay valid for the whole run and need no allocation.
 */
#include "gateway/grpc/status.h"

namespace kovra::gateway::grpc {

std::string_view code_name(Code code) noexcept {
  // Has no default label, so a compiler that warns about unhandled enumerators can point out a
  // code added to the enum but not here.
  switch (code) {
    case Code::ok:
      return "OK";
    case Code::cancelled:
      return "CANCELLED";
    case Code::unknown:
      return "UNKNOWN";
    case Code::invalid_argument:
      return "INVALID_ARGUMENT";
    case Code::deadline_exceeded:
      return "DEADLINE_EXCEEDED";
    case Code::not_found:
      return "NOT_FOUND";
    case Code::already_exists:
      return "ALREADY_EXISTS";
    case Code::permission_denied:
      return "PERMISSION_DENIED";
    case Code::resource_exhausted:
      return "RESOURCE_EXHAUSTED";
    case Code::failed_precondition:
      return "FAILED_PRECONDITION";
    case Code::aborted:
      return "ABORTED";
    case Code::out_of_range:
      return "OUT_OF_RANGE";
    case Code::unimplemented:
      return "UNIMPLEMENTED";
    case Code::internal:
      return "INTERNAL";
    case Code::unavailable:
      return "UNAVAILABLE";
    case Code::data_loss:
      return "DATA_LOSS";
    case Code::unauthenticated:
      return "UNAUTHENTICATED";
  }
  // Reached only by a value outside the enumerators, such as static_cast<Code>(17).
  return "UNKNOWN";
}

}  // namespace kovra::gateway::grpc
