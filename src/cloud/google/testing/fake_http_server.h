#pragma once

// A plain HTTP/1.1 server on 127.0.0.1 for tests of REST clients (test executables only): it
// stands in for a cloud API by answering each request with what a handler returns, and records
// the requests. It runs on a thread of its own and stops when destroyed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::cloud::google::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The first header named `name` (ASCII case ignored), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;   // the target before any "?"
  std::string query() const;  // the target after the first "?", or empty
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};

  static FakeResponse json(int status, std::string body) {
    return {status, {{"Content-Type", "application/json"}}, std::move(body)};
  }
};

class FakeHttpServer {
 public:
  // Called on the server's thread, one request at a time.
  using Handler = std::function<FakeResponse(const ReceivedRequest&)>;

  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const noexcept;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  std::vector<ReceivedRequest> requests() const;
  std::size_t request_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovra::cloud::google::testing
