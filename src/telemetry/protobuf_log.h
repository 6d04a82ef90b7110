#pragma once

namespace kovra::telemetry {

// Routes libprotobuf's own log messages into the node's log, so that the library never writes
// to standard error by itself. Idempotent.
void install_protobuf_log_handler();

}  // namespace kovra::telemetry
