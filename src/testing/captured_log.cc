#include "testing/captured_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "telemetry/log.h"
#include "telemetry/pipeline.h"

namespace kovra::testing {

namespace {

// Descriptors of logs that have ended. A thread may still write through a replaced pipeline
// (they are never freed), so its descriptor is never closed, where the number could be reused
// by a database file: it is pointed at /dev/null and later reused for the next log.
std::mutex g_retired_mutex;
std::vector<int> g_retired;  // guarded by g_retired_mutex

// A descriptor for the log file `file`, which it takes over (closing `file`).
int adopt_descriptor(int file) {
  std::lock_guard lock(g_retired_mutex);
  if (g_retired.empty()) return file;
  const int fd = g_retired.back();
  g_retired.pop_back();
  if (::dup2(file, fd) < 0) throw std::runtime_error("cannot reuse a log descriptor");
  ::close(file);
  return fd;
}

void retire_descriptor(int fd) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, fd);
    ::close(null);
  }
  std::lock_guard lock(g_retired_mutex);
  g_retired.push_back(fd);
}

}  // namespace

struct CapturedLog::Spans {
  std::mutex mutex;
  std::vector<CapturedSpan> ended;
};

std::optional<std::string> CapturedSpan::value(std::string_view name) const {
  for (const auto& [field, value] : fields) {
    if (field == name) return value;
  }
  return std::nullopt;
}

std::vector<std::string> CapturedSpan::field_names() const {
  std::vector<std::string> names;
  for (const auto& field : fields) names.push_back(field.first);
  return names;
}

CapturedLog::CapturedLog(std::string_view directives, bool colors) {
  std::string path_template = "/tmp/kovra-log-XXXXXX";
  const int file = ::mkstemp(path_template.data());
  if (file < 0) throw std::runtime_error("cannot create a temporary log file");
  fd_ = adopt_descriptor(file);
  path_ = path_template;

  auto filter = telemetry::LevelFilter::parse(directives);
  if (!filter) throw std::invalid_argument("bad log filter directives");
  spans_ = std::make_shared<Spans>();
  auto keep = [spans = spans_](const telemetry::ClosedSpan& closed) {
    CapturedSpan span{std::string(closed.target), std::string(closed.name), closed.id,
                      closed.parent_id, {}};
    for (const auto& field : closed.fields) {
      span.fields.emplace_back(std::string(field.name),
                               field.recorded ? std::optional(field.value) : std::nullopt);
    }
    std::lock_guard lock(spans->mutex);
    spans->ended.push_back(std::move(span));
  };
  telemetry::replace_pipeline_for_testing({*filter, colors, fd_, std::move(keep)});
}

CapturedLog::~CapturedLog() {
  telemetry::replace_pipeline_for_testing(
      {*telemetry::LevelFilter::parse("off"), false, STDOUT_FILENO, {}});
  retire_descriptor(fd_);
  ::unlink(path_.c_str());
}

std::string CapturedLog::text() const {
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<CapturedSpan> CapturedLog::spans() const {
  std::lock_guard lock(spans_->mutex);
  return spans_->ended;
}

std::vector<std::string> CapturedLog::lines() const {
  std::vector<std::string> lines;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace kovra::testing
