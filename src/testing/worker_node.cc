/*
 * Starts the worker side inside the calling process and blocks through each asynchronous step, so
 * the constructor returns with the subscriptions spawned. The store and the broker come first
 * because the control plane shares them. The plane and a one-provider config go into the event
 * handler, the counting dispatcher wraps that handler, and the subscriptions feed the dispatcher.
 * One root token ties the parts together: the handler gets a child of it, the subscriptions the
 * root itself.
 */
#include "testing/worker_node.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bin/node/subscriptions.h"
#include "config/model.h"
#include "testing/async.h"
#include "testing/fake_scheduler.h"
#include "worker/event_handler.h"

namespace kovra::testing {
namespace {

constexpr auto kBound = std::chrono::seconds(30);

}  // namespace

std::string streamed_token_reply(int tokens) {
  std::string out;
  for (int i = 0; i < tokens; ++i) {
    // Each event is one `data:` line ended by a blank line; two tokens give tok0, tok1 and then
    // [DONE], and a count of zero or less gives [DONE] alone.
    const nlohmann::json chunk = {
        {"choices", {{{"delta", {{"content", fmt::format("tok{} ", i)}}}}}}};
    out += "data: " + chunk.dump() + "\n\n";
  }
  return out + "data: [DONE]\n\n";
}

WorkerNode::WorkerNode(util::Runtime& runtime, const std::filesystem::path& dir,
                       std::string model_base_url, std::size_t concurrency,
                       node::DispatchFairness fairness, worker::RuntimeSettings runtime_settings)
    : runtime_(runtime) {
  store_ = run_bounded(runtime_,
                       control::kv::sqlite::SqliteKvStore::create(
                           runtime_, "sqlite://" + (dir / "kv.db").string(), "kovra_kv_store"),
                       kBound);
  broker_ = run_bounded(runtime_,
                        control::pubsub::local_socket::LocalSocketMessagePublisher::create(
                            runtime_, dir / "broker.sock"),
                        kBound);
  auto plane = std::make_shared<const control::ControlPlane>(
      control::ControlPlane{store_, broker_, std::make_shared<FakeScheduler>()});
  config::proto::KovraConfig config;
  config.providers.emplace(
      "local", config::proto::LlmProviderConfig{config::proto::GenericConfig{
                   std::move(model_base_url), "model-a", config::Secret::literal("sk-test")}});
  config.provider_order.push_back("local");
  auto handler = std::make_shared<const worker::WorkerEventHandler>(
      std::move(plane), std::make_shared<const config::proto::KovraConfig>(std::move(config)),
      std::make_shared<const worker::SchedulerRequestAuthenticator>(),
      worker::WorkerServices{.shutdown = root_.child(), .runtime = std::move(runtime_settings)});
  dispatcher_ = std::make_shared<const CountingDispatcher>(std::move(handler));
  consumers_ = run_bounded(
      runtime_,
      node::spawn_worker_subscriptions(broker_, dispatcher_, root_, concurrency, fairness), kBound);
}

void WorkerNode::begin_stop() const { root_.cancel(); }

WorkerNode::~WorkerNode() {
  begin_stop();
  for (const util::Task& consumer : consumers_) {
    // The 30 s bound leaves room for the 5 s grace. The broker and the store close only after this
    // loop, since the consumers work through them until they are joined.
    run_bounded(runtime_, consumer.join_with_grace(std::chrono::seconds(5)), kBound);
  }
  run_bounded(runtime_, broker_->close(), kBound);
  run_bounded(runtime_, store_->close(), kBound);
}

}  // namespace kovra::testing
