#pragma once

// The outer CORS layer: allowed origins, methods and request headers and the exposed response
// headers are all "*", without credentials and without max-age. A preflight (OPTIONS with
// "access-control-request-method") is answered here and goes no further; every other response
// gets the allow-origin and expose-headers fields.

#include "gateway/transport/server_call.h"

namespace kovra::gateway::web {

transport::CallHandler cors_layer(transport::CallHandler inner);

}  // namespace kovra::gateway::web
