#pragma once

// The gRPC service "kovra.gateway.GatewayService" as the HTTP layer serves it: routing by path,
// the interceptor every call of the service passes first, the method table, the dispatch.

#include <functional>
#include <memory>
#include <optional>

#include "gateway/grpc/call.h"
#include "gateway/grpc/dispatch.h"
#include "gateway/grpc/method_table.h"
#include "gateway/http/server_call.h"

namespace kovra::gateway::grpc {

// Checks a call of the service before routing: nullopt lets it through (it may attach
// extensions), a status is the call's answer. It sees the request headers only (no path, no
// body) and runs on the call's task, so it must not block.
using Interceptor =
    std::function<std::optional<CallStatus>(const Metadata& metadata, Extensions& extensions)>;

// The handler that serves each call in this order: the path (the request target up to any
// '?') must begin with kServicePrefix, else the unknown-method reply; the interceptor's refusal
// is answered as a trailers-only status, also on a path that names no method; a path that names
// no method gets the unknown-method reply; else the method's dispatch runs under `settings`
// with the extensions the interceptor attached. An empty interceptor lets every call through.
//
// The handler shares `table` and the interceptor with every call it runs, so a call may outlive
// the handler. Throws kovra::Error when `table` is null.
http::CallHandler service_handler(std::shared_ptr<const MethodTable> table, Interceptor interceptor,
                                  DispatchSettings settings = {});

}  // namespace kovra::gateway::grpc
