#pragma once

// The gRPC-web adapter: a call whose content type is "application/grpc-web" (binary, with an
// optional "+proto" suffix) or "application/grpc-web-text" (base64) is translated into a gRPC
// call for the layer inside and its answer back, on either HTTP version. Any other call passes
// through unchanged.

#include "gateway/transport/server_call.h"

namespace kovra::gateway::web {

transport::CallHandler grpc_web_layer(transport::CallHandler inner);

}  // namespace kovra::gateway::web
