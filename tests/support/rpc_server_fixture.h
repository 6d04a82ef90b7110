#pragma once

// The node's gRPC port on 127.0.0.1 for the length of a test: the whole call path (CORS,
// gRPC-web, the interceptor, the dispatch) around a method table the test chooses.

#include <cstdint>
#include <memory>
#include <string>

#include "gateway/filters/auth.h"
#include "gateway/grpc/method_table.h"
#include "util/cancellation.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::testing {

class RpcServerFixture {
 public:
  RpcServerFixture(util::Runtime& runtime, std::shared_ptr<const gateway::grpc::MethodTable> table,
                   gateway::filters::AuthConfig config = {});
  // Shuts the server down and waits (bounded) for it to end.
  ~RpcServerFixture();
  RpcServerFixture(const RpcServerFixture&) = delete;
  RpcServerFixture& operator=(const RpcServerFixture&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Asks for the orderly shutdown without waiting for it.
  void shut_down() { shutdown_.cancel(); }
  // Waits (bounded) for the server task to end; its error, if any, as text.
  std::string wait();

 private:
  util::Runtime& runtime_;
  util::CancellationToken shutdown_;
  util::Task task_;
  std::uint16_t port_ = 0;
  bool waited_ = false;
};

}  // namespace kovra::testing
