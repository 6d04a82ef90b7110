#include "testing/captured_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "telemetry/pipeline.h"

namespace kovra::testing {

CapturedLog::CapturedLog(std::string_view directives, bool colors) {
  std::string path_template = "/tmp/kovra-log-XXXXXX";
  fd_ = ::mkstemp(path_template.data());
  if (fd_ < 0) throw std::runtime_error("cannot create a temporary log file");
  path_ = path_template;

  auto filter = telemetry::LevelFilter::parse(directives);
  if (!filter) throw std::invalid_argument("bad log filter directives");
  telemetry::replace_pipeline_for_testing({*filter, colors, fd_});
}

CapturedLog::~CapturedLog() {
  telemetry::replace_pipeline_for_testing(
      {*telemetry::LevelFilter::parse("off"), false, STDOUT_FILENO});
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::string CapturedLog::text() const {
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> CapturedLog::lines() const {
  std::vector<std::string> lines;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace kovra::testing
