#pragma once

// The outer CORS layer: allowed origins, methods and request headers and the exposed response
// headers are all "*", without credentials and without max-age. The allowed request headers
// also name "authorization", which the wildcard does not cover (Fetch standard): without it no
// browser could send a token. A preflight (OPTIONS with "access-control-request-method") is
// answered here with 200 and an empty body and goes no further, whatever its path; every other
// response gets the allow-origin and expose-headers fields (also a trailers-only one).

#include "gateway/http/server_call.h"

namespace kovra::gateway::filters {

http::CallHandler cors_layer(http::CallHandler inner);

// Whether `head` is a CORS preflight request.
bool is_cors_preflight(const http::RequestHead& head);

}  // namespace kovra::gateway::filters
