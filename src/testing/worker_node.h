#pragma once

// The worker side of one node for tests and benchmarks (library kovra_testing_worker): a SQLite
// store and the local broker in a folder of the caller's, and the worker's three subscriptions
// opened as node start-up opens them, with a handler whose one model provider ("local", an
// OpenAI-compatible service) is at `model_base_url`. Dispatches are counted for the caller to
// wait on. The destructor stops the consumers (bounded) and closes the broker and the store.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bin/node/subscriptions.h"
#include "control/control_plane.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "control/pubsub/local_socket/publisher.h"
#include "testing/counting_dispatcher.h"
#include "util/cancellation.h"
#include "util/runtime.h"
#include "util/task.h"
#include "worker/runtime.h"

namespace kovra::testing {

// The event-stream body of an OpenAI-compatible streamed reply of `tokens` text tokens, "tok0 ",
// "tok1 " and so on, ending in "[DONE]".
std::string streamed_token_reply(int tokens);

class WorkerNode {
 public:
  // `runtime` and `dir` must outlive the node; `concurrency` is the dispatch concurrency and
  // `fairness` how its slots are shared between namespaces (by default not at all); the turns'
  // runtimes are built with `runtime_settings`.
  WorkerNode(util::Runtime& runtime, const std::filesystem::path& dir, std::string model_base_url,
             std::size_t concurrency, node::DispatchFairness fairness = {},
             worker::RuntimeSettings runtime_settings = {});
  ~WorkerNode();
  WorkerNode(const WorkerNode&) = delete;
  WorkerNode& operator=(const WorkerNode&) = delete;

  const std::shared_ptr<control::kv::sqlite::SqliteKvStore>& store() const { return store_; }
  const std::shared_ptr<control::pubsub::local_socket::LocalSocketMessagePublisher>& broker()
      const {
    return broker_;
  }
  const CountingDispatcher& dispatcher() const { return *dispatcher_; }

  // What the node's stop does first: the consumers take no further payload and the running
  // turns end as stopped. The destructor does the rest.
  void begin_stop() const;

 private:
  util::Runtime& runtime_;
  std::shared_ptr<control::kv::sqlite::SqliteKvStore> store_;
  std::shared_ptr<control::pubsub::local_socket::LocalSocketMessagePublisher> broker_;
  std::shared_ptr<const CountingDispatcher> dispatcher_;
  const util::CancellationToken root_;
  std::vector<util::Task> consumers_;
};

}  // namespace kovra::testing
