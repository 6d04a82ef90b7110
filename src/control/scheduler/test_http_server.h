#pragma once

// A loopback HTTP/1.1 server for the scheduler's tests (test executables only): it stands in
// for the Cloud Tasks REST API and for the receiver of wake-ups. Every request is recorded and
// answered by the handler, on a thread of the server's own.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::control::scheduler::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header named `name` (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  // Never answer: the connection stays open until the client gives up or the server stops.
  bool hang = false;
};

class LoopbackHttpServer {
 public:
  // Called on the server's thread, one request at a time per connection.
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Listens on 127.0.0.1 on a free port. Without a handler every request gets 200 and "{}".
  explicit LoopbackHttpServer(Handler handler = {});
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // "http://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "") const;

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;

  // Connections held open now by a hanging reply (until their client closes them).
  std::size_t held_connections() const;

  // Whether at least `count` requests arrived within `limit`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovra::control::scheduler::testing
