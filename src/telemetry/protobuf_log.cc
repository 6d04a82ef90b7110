#include "telemetry/protobuf_log.h"

#include <mutex>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "telemetry/log.h"

namespace kovra::telemetry {
namespace {

constinit LogTarget kLog{"protobuf"};

void handle(google::protobuf::LogLevel level, const char* filename, int line,
            const std::string& message) {
  const Level ours = [&] {
    switch (level) {
      case google::protobuf::LOGLEVEL_INFO:
        return Level::info;
      case google::protobuf::LOGLEVEL_WARNING:
        return Level::warn;
      default:
        return Level::error;
    }
  }();
  KOVRA_EVENT(kLog, ours, message, field("file", filename), field("line", line));
}

}  // namespace

void install_protobuf_log_handler() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&handle); });
}

}  // namespace kovra::telemetry
