// A stock gRPC C++ async server that answers GetNamespace with one fixed message from memory:
// the reference the gateway benchmark runs side by side with the node's own server.
//
//   grpc_cpp_server [threads]   prints the bound port of 127.0.0.1 on one line, serves until
//                               standard input closes
//
// One completion queue and one polling thread per thread (default: the number of cores, as the
// node's runtime uses), the classic asynchronous pattern of one state object per call.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "kovra/gateway/gateway_service.grpc.pb.h"

namespace {

using kovra::gateway::GatewayService;
using kovra::gateway::GetNamespaceRequest;
using kovra::gateway::NamespaceResponse;

NamespaceResponse fixed_response() {
  NamespaceResponse response;
  response.set_name("bench");
  (*response.mutable_labels())["team"] = "perf";
  return response;
}

// One GetNamespace call from arrival to answer; it re-arms a fresh one for the next call.
class Call {
 public:
  Call(GatewayService::AsyncService& service, grpc::ServerCompletionQueue& queue,
       const NamespaceResponse& response)
      : service_(service), queue_(queue), response_(response), writer_(&context_) {
    service_.RequestGetNamespace(&context_, &request_, &writer_, &queue_, &queue_, this);
  }

  void proceed(bool ok) {
    if (answered_ || !ok) {
      delete this;
      return;
    }
    new Call(service_, queue_, response_);
    answered_ = true;
    writer_.Finish(response_, grpc::Status::OK, this);
  }

 private:
  GatewayService::AsyncService& service_;
  grpc::ServerCompletionQueue& queue_;
  const NamespaceResponse& response_;
  grpc::ServerContext context_;
  GetNamespaceRequest request_;
  grpc::ServerAsyncResponseWriter<NamespaceResponse> writer_;
  bool answered_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1]))
                              : std::max(1u, std::thread::hardware_concurrency());
  const NamespaceResponse response = fixed_response();

  GatewayService::AsyncService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues;
  for (unsigned i = 0; i < threads; ++i) queues.push_back(builder.AddCompletionQueue());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "cannot start the gRPC server\n");
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);

  std::vector<std::thread> pollers;
  for (auto& queue : queues) {
    pollers.emplace_back([&service, &response, queue = queue.get()] {
      new Call(service, *queue, response);
      void* tag = nullptr;
      bool ok = false;
      while (queue->Next(&tag, &ok)) static_cast<Call*>(tag)->proceed(ok);
    });
  }

  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  server->Shutdown();
  for (auto& queue : queues) queue->Shutdown();
  for (auto& poller : pollers) poller.join();
  return 0;
}
