// PostChannelMessage over SQLite, called as the gRPC dispatch calls it (the handler, without the
// wire), with 1, 10 and 50 enabled subscriptions whose trigger "all" every post matches. Each
// post stores the message, raises the channel's time stamp, announces it and routes it: per
// subscription a new labelled session, the prompt with the channel's recent history, the session
// lock and the queued message, and the routed event. The broker is a publisher that accepts and
// drops every payload, so the figures are the node's own work and the store's.
//
//   Post/subscriptions:N   one post with N matching subscriptions; Time is per post
//
// items_per_second is routed sessions per second, in wall-clock time (the store works on its
// own writer thread).

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "control/kv/identifiers.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "control/kv/sqlite/test_support.h"
#include "control/pubsub/publisher.h"
#include "gateway/gateway.h"
#include "gateway/handlers/channel_message_handlers.h"
#include "util/error.h"
#include "util/runtime.h"

namespace {

namespace keys = kovra::control::keys;
namespace pubsub = kovra::control::pubsub;

class DroppingPublisher final : public pubsub::MessagePublisher {
 public:
  boost::asio::awaitable<void> publish(std::string_view, std::string_view) override { co_return; }
  boost::asio::awaitable<pubsub::MessageStreamPtr> subscribe(std::string_view) override {
    throw kovra::Error("not subscribable");
  }
  boost::asio::awaitable<pubsub::MessageStreamPtr> subscribe_shared(std::string_view,
                                                                    std::string_view) override {
    throw kovra::Error("not subscribable");
  }
  boost::asio::awaitable<void> close() override { co_return; }
};

struct Fixture {
  kovra::util::Runtime runtime{kovra::util::RuntimeOptions{.threads = 1, .blocking_threads = 1}};
  kovra::control::kv::sqlite::testing::TempDir dir;
  std::shared_ptr<const kovra::gateway::Gateway> gateway;

  explicit Fixture(int subscriptions) {
    auto store = runtime.block_on(kovra::control::kv::sqlite::SqliteKvStore::create(
        runtime, kovra::control::kv::sqlite_url_for_path(dir.path() / "kv.db"), "kovra_kv_store"));
    gateway = std::make_shared<const kovra::gateway::Gateway>(
        std::nullopt, store, std::make_shared<DroppingPublisher>());
    runtime.block_on(
        [](kovra::control::kv::KeyValueStorePtr kv, int count) -> boost::asio::awaitable<void> {
          kovra::records::Channel channel;
          channel.set_name("alerts");
          channel.set_ns("bench");
          channel.set_status("open");
          co_await kovra::control::kv::set_msg(*kv, keys::channel("bench", "alerts"), channel);
          for (int i = 0; i < count; ++i) {
            const std::string agent = fmt::format("agent-{:02}", i);
            co_await kovra::control::kv::set_msg(*kv, keys::agent("bench", agent),
                                                 kovra::records::Agent());
            kovra::records::ChannelSubscription subscription;
            subscription.set_name(fmt::format("watch-{:02}", i));
            subscription.set_ns("bench");
            subscription.set_channel("alerts");
            subscription.set_agent(agent);
            subscription.set_enabled(true);
            subscription.set_trigger("all");
            subscription.set_reply_mode("tool");
            co_await kovra::control::kv::set_msg(
                *kv,
                keys::ResourceKey::make("bench", {{keys::kChannel, "alerts"}},
                                        keys::kChannelSubscription, subscription.name()),
                subscription);
          }
        }(store, subscriptions));
  }
};

void Post(benchmark::State& state) {
  const int subscriptions = static_cast<int>(state.range(0));
  Fixture fixture(subscriptions);
  int posted = 0;
  for (auto _ : state) {
    kovra::gateway::grpc::CallRequest<kovra::gateway::PostChannelMessageRequest> request;
    request.message.set_ns("bench");
    request.message.set_channel("alerts");
    request.message.set_author("bench");
    request.message.set_content(fmt::format("message {}: the disk of db-1 is 91% full", posted++));
    auto answer = fixture.runtime.block_on(
        kovra::gateway::handlers::handle_post_channel_message(fixture.gateway, std::move(request)));
    if (!answer.ok() || answer.value().message.routed_sessions_size() != subscriptions) {
      state.SkipWithError("the post was not routed to every subscription");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * subscriptions);
}
BENCHMARK(Post)
    ->ArgName("subscriptions")
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
