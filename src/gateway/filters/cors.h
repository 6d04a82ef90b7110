#pragma once

// The outer CORS layer.
//
// Open (calls are authenticated, or the layer was built without a BrowserAccess): allowed
// origins, methods and request headers and the exposed response headers are all "*", without
// credentials and without max-age. The allowed request headers also name "authorization",
// which the wildcard does not cover (Fetch standard): without it no browser could send a token.
// A preflight (OPTIONS with "access-control-request-method") is answered here with 200 and an
// empty body and goes no further, whatever its path; every other response gets the
// allow-origin and expose-headers fields (also a trailers-only one).
//
// Confined (BrowserAccess::confined: calls are not authenticated): a request that
// browser_refusal refuses is answered 403 here and goes no further (see CorsRefusal); a
// preflight of the request's own origin or of an allowed one is answered as above but with that
// origin as the allowed one (and "vary: origin"), and so is every other response to such a
// request; a request without an "origin" field gets no CORS fields at all.

#include "gateway/filters/browser_access.h"
#include "gateway/http/server_call.h"

namespace kovra::gateway::filters {

// How a confined layer answers a refused request, always with status 403 and the refusal text:
enum class CorsRefusal {
  // A gRPC or gRPC-web call (content type "application/grpc…"): headers only, with its content
  // type, "grpc-status" 7 (PERMISSION_DENIED) and the text as "grpc-message"; anything else: the
  // text as a text/plain body.
  grpc,
  // {"error": text} as application/json, the chat API's form of an error.
  json,
};

struct CorsPolicy {
  BrowserAccess access;
  CorsRefusal refusal = CorsRefusal::grpc;
};

// The layer around `inner`; the default policy is the open one.
http::CallHandler cors_layer(http::CallHandler inner, CorsPolicy policy = {});

// Whether `head` is a CORS preflight request.
bool is_cors_preflight(const http::RequestHead& head);

}  // namespace kovra::gateway::filters
