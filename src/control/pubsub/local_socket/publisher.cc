#include "control/pubsub/local_socket/publisher.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "control/pubsub/local_socket/broker.h"
#include "control/pubsub/local_socket/frame_io.h"
#include "control/pubsub/local_socket/publish_channel.h"
#include "control/pubsub/local_socket/socket.h"
#include "telemetry/log.h"
#include "util/async.h"
#include "util/cancellation.h"
#include "util/env.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/task.h"
#include "util/text.h"
#include "util/uuid.h"

namespace kovra::control::pubsub::local_socket {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using telemetry::field;

namespace {

constinit telemetry::LogTarget kLog{"kovra::control::pubsub::local_socket"};

// A subscribe request is the only request of its connection, and only an Ack with this id
// answers it.
constexpr std::uint64_t kSubscribeRequestId = 1;

std::string message_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::exception_ptr error_of(std::string message) {
  return std::make_exception_ptr(Error(std::move(message)));
}

// A publish request encoded once; each attempt frames it under a request id of its own. A
// request that cannot be encoded fails each attempt the same way.
struct PreparedPublish {
  std::optional<EncodedPublish> encoded;
  std::exception_ptr refused;
};

PreparedPublish prepare_publish(std::string_view topic, std::string_view payload) {
  PreparedPublish prepared;
  try {
    prepared.encoded.emplace(topic, payload);
  } catch (const Error&) {
    prepared.refused = std::current_exception();
  }
  return prepared;
}

// Whether a publish of `payload` on `topic` fits the frame it would travel in: what does not
// is refused the same way whether the broker is in this process or not.
bool fits_frame(std::string_view topic, std::string_view payload) {
  try {
    EncodedPublish::check(topic, payload.size());
    return true;
  } catch (const Error&) {
    return false;
  }
}

// How an attempt of a publish failed: its error, and the channel it failed on (null when it
// never reached one).
struct AttemptFailure {
  std::exception_ptr error;
  std::shared_ptr<PublishChannel> channel;
};

// Makes sure a broker serves `path`: the listener for a broker to start in this process, or
// nullopt when another one answers there.
asio::awaitable<std::optional<Acceptor>> start_or_connect_server(util::Runtime& runtime,
                                                                 const fs::path& path) {
  const asio::any_io_executor executor = runtime.executor();
  // Before the probe: a broker that answers in a folder of another user is not one to join.
  co_await runtime.run_blocking([path] { prepare_socket_folder(path); });
  try {
    Socket probe = co_await connect_stream(executor, path);
    co_return std::nullopt;  // closed without a frame
  } catch (const Error&) {
    // Nobody answers (or not as this user): start one.
  }

  co_await remove_stale_socket(runtime, path);

  std::optional<Acceptor> acceptor;
  std::optional<Error> bind_error;
  try {
    acceptor.emplace(bind_listener(executor, path));
  } catch (const Error& e) {
    bind_error = e;
  }
  if (bind_error) {
    try {
      // Another process may have bound the path since the probe, and serve it now.
      Socket again = co_await connect_stream(executor, path);
      co_return std::nullopt;
    } catch (const Error&) {
    }
    throw std::move(*bind_error)
        .with_context(fmt::format("failed to bind local socket broker at {}", path.string()));
  }
  co_return acceptor;
}

class SocketSubscriptionStream final : public MessageStream {
 public:
  explicit SocketSubscriptionStream(Socket socket) : socket_(std::move(socket)), reader_(socket_) {}

  asio::awaitable<std::optional<std::string>> next() override {
    while (!finished_) {
      std::optional<ServerFrame> frame;
      const auto cancellation = co_await asio::this_coro::cancellation_state;
      try {
        frame = co_await reader_.next<ServerFrame>();
      } catch (const boost::system::system_error& e) {
        finish();  // a read cut short leaves the stream out of step
        if (util::is_aborted(e, cancellation)) throw;
        KOVRA_ERROR(kLog, "local socket subscription stream failed", field("error", e));
        co_return std::nullopt;
      } catch (const std::exception& e) {
        KOVRA_ERROR(kLog, "local socket subscription stream failed", field("error", e));
        finish();
        co_return std::nullopt;
      }
      if (!frame) break;
      if (auto* delivery = std::get_if<ServerFrame::Delivery>(&frame->kind)) {
        try {
          co_return decode_payload(delivery->payload_b64);
        } catch (const Error& e) {
          KOVRA_ERROR(kLog, "failed to decode local socket delivery", field("error", e));
          break;
        }
      }
      if (const auto* error = std::get_if<ServerFrame::Error>(&frame->kind)) {
        KOVRA_ERROR(kLog, "local socket broker returned stream error",
                    field("message", error->message));
        break;
      }
      // An Ack on a subscribed connection carries nothing: skip it.
    }
    finish();
    co_return std::nullopt;
  }

 private:
  void finish() {
    finished_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  Socket socket_;
  BufferedFrameReader reader_;  // over socket_
  bool finished_ = false;
};

}  // namespace

fs::path configured_local_socket_path(const std::optional<fs::path>& data_dir) {
  if (const auto value = util::env::var(kSocketPathVariable)) {
    const std::string_view trimmed = util::trim(*value);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  if (data_dir) return *data_dir / kSocketFileName;
  return default_socket_folder() / kSocketFileName;
}

fs::path default_socket_folder() {
  // An absolute path from the variable `name`, when it holds one.
  const auto absolute_from = [](const char* name) -> std::optional<fs::path> {
    const std::optional<std::string> value = util::env::var(name);
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return fs::path(*value);
  };
  if (auto runtime_dir = absolute_from("XDG_RUNTIME_DIR")) return *runtime_dir / "kovra";
  std::optional<fs::path> home = absolute_from("HOME");
  if (!home) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      home = fs::path(found->pw_dir);
    }
  }
  if (!home) {
    throw Error(
        "no folder of this user for the local socket broker: set {}, XDG_RUNTIME_DIR or HOME",
        kSocketPathVariable);
  }
  return *home / ".local" / "state" / "kovra";
}

std::size_t max_outstanding_publishes() {
  return std::min(util::env::integer_or<std::size_t>(kMaxOutstandingPublishesVariable,
                                                     kDefaultMaxOutstandingPublishes),
                  kMaxMaxOutstandingPublishes);
}

LocalSocketOptions LocalSocketOptions::from_env() {
  return LocalSocketOptions{.max_outstanding_publishes = local_socket::max_outstanding_publishes(),
                            .subscriber_buffer_size = local_socket::subscriber_buffer_size()};
}

struct LocalSocketMessagePublisher::State {
  State(util::Runtime& r, fs::path path, LocalSocketOptions o)
      : runtime(r),
        socket_path(std::move(path)),
        options(o),
        permits(o.max_outstanding_publishes),
        channels(r.loop_count()),
        background(r.executor()) {}

  // A dropped publisher stops its broker (the background tasks are aborted with it): the
  // streams of this process end then, as those over its connections do.
  ~State() {
    if (hosted) hosted->close();
  }

  // One attempt of a publish under its own time-out, which covers the wait for a permit, the
  // connect and the answer. `first`: the first attempt, which also takes a channel that is no
  // longer usable (and so fails at once, to be retried on a new connection); a second attempt
  // takes a usable channel other than `failed`, connecting one if there is none. nullopt when
  // the broker acknowledged the message. Throws the connect error, and operation_aborted when
  // the task is aborted.
  asio::awaitable<std::optional<AttemptFailure>> attempt(const PreparedPublish& prepared,
                                                         bool first,
                                                         std::shared_ptr<PublishChannel> failed) {
    const auto deadline = PublishChannel::Clock::now() + options.publish_timeout;
    std::optional<util::AsyncSemaphore::Permit> permit = permits.try_acquire();
    if (!permit) {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
      auto waited = co_await (permits.acquire() || timer.async_wait(asio::use_awaitable));
      if (waited.index() == 1) co_return AttemptFailure{timed_out(), nullptr};
      permit.emplace(std::move(std::get<0>(waited)));
    }
    std::shared_ptr<PublishChannel> channel = co_await channel_for(first, failed.get());
    if (prepared.refused) co_return AttemptFailure{prepared.refused, nullptr};

    PendingPublish pending;
    pending.loop = util::underlying_executor(co_await asio::this_coro::executor);
    std::variant<std::uint64_t, std::string> started;
    std::exception_ptr refused;
    try {
      started = channel->start(*prepared.encoded, pending, deadline);
    } catch (const Error&) {
      refused = std::current_exception();  // too large under this id; nothing was queued
    }
    if (refused) co_return AttemptFailure{refused, nullptr};
    if (const auto* reason = std::get_if<std::string>(&started)) {
      co_return AttemptFailure{error_of(*reason), channel};
    }
    boost::system::error_code waited;
    co_await pending.answered.async_wait(asio::redirect_error(asio::use_awaitable, waited));
    if (waited) {
      // The wait itself was cancelled: the task is being aborted.
      channel->abandon(std::get<std::uint64_t>(started));
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (pending.timed_out) co_return AttemptFailure{timed_out(), channel};
    if (!pending.failure) co_return std::nullopt;
    co_return AttemptFailure{error_of(std::move(*pending.failure)), channel};
  }

  // The channel for an attempt (see attempt): the one of the calling loop, whose task reads the
  // answers there, so that an answer wakes the publisher without a hop to another loop. Throws
  // "local socket publisher is closed" after close(), and the connect error.
  asio::awaitable<std::shared_ptr<PublishChannel>> channel_for(bool first,
                                                               const PublishChannel* failed) {
    // Off the loops (start-up, tests): the first loop's channel.
    const std::size_t slot = runtime.current_loop().value_or(0);
    if (auto current = suitable_channel(slot, first, failed, /*waited=*/false)) co_return current;
    // One connect at a time; those who waited take the channel it made.
    util::AsyncMutex::Guard guard = co_await connecting.lock();
    if (auto current = suitable_channel(slot, first, failed, /*waited=*/true)) co_return current;
    Socket socket = co_await connect_stream(runtime.loop_executor(slot), socket_path);
    auto fresh = std::make_shared<PublishChannel>(std::move(socket));
    {
      // Under the lock that close() takes: no channel task starts after close.
      std::lock_guard lock(mutex);
      if (closed) throw Error(kPublisherClosed);
      background.spawn(fresh->executor(), PublishChannel::run(fresh),
                       "local-socket-publish-connection");
      channels[slot] = fresh;
    }
    co_return fresh;
  }

  // The channel of loop `slot` when it suits the attempt, else null (connect a new one). Once a
  // reconnect has been waited for, a first attempt also takes an unusable channel: the reconnect
  // after its failure failed, as the next one may.
  std::shared_ptr<PublishChannel> suitable_channel(std::size_t slot, bool first,
                                                   const PublishChannel* failed, bool waited) {
    std::lock_guard lock(mutex);
    if (closed) throw Error(kPublisherClosed);
    const std::shared_ptr<PublishChannel>& channel = channels[slot];
    if (!channel || channel.get() == failed) return nullptr;
    if (channel->usable() || (first && waited)) return channel;
    return nullptr;
  }

  // Empties the slot that still holds `failed`: the next publish there connects anew.
  void forget(const std::shared_ptr<PublishChannel>& failed) {
    std::lock_guard lock(mutex);
    for (auto& channel : channels) {
      if (channel == failed) channel.reset();
    }
  }

  // The broker that ensure_server started in this process, while it runs; else null.
  std::shared_ptr<BrokerState> hosted_broker() {
    std::lock_guard lock(mutex);
    return hosted;
  }

  // A subscription named `subscription`: a member of the broker's own table when the broker
  // runs in this process, else over a connection of its own.
  asio::awaitable<MessageStreamPtr> subscribe_named(std::string_view topic,
                                                    std::string_view subscription) {
    if (std::shared_ptr<BrokerState> broker = hosted_broker()) {
      if (MessageStreamPtr stream = subscribe_in_process(std::move(broker), topic, subscription)) {
        co_return stream;
      }
      // Closed meanwhile: the connection fails as it does once the broker has gone.
    }
    LocalSocketSubscriber subscriber(runtime, socket_path);
    co_return co_await subscriber.subscribe_named(topic, subscription);
  }

  std::exception_ptr timed_out() const {
    return error_of(
        fmt::format("local socket publish timed out after {} ms", options.publish_timeout.count()));
  }

  util::Runtime& runtime;
  const fs::path socket_path;
  const LocalSocketOptions options;
  std::atomic<bool> server_ensured{false};
  std::atomic<bool> serves_broker{false};
  // One per outstanding publish.
  util::AsyncSemaphore permits;
  util::AsyncMutex connecting;
  std::mutex mutex;
  // Guarded by mutex: where the new publishes of each loop go.
  std::vector<std::shared_ptr<PublishChannel>> channels;
  bool closed = false;  // guarded by mutex
  // Guarded by mutex: the broker hosted here while it runs (see hosted_broker).
  std::shared_ptr<BrokerState> hosted;
  // The broker hosted here, if any, and the channels' tasks.
  util::TaskGroup background;
};

LocalSocketMessagePublisher::LocalSocketMessagePublisher(std::shared_ptr<State> state)
    : state_(std::move(state)) {}

LocalSocketMessagePublisher::~LocalSocketMessagePublisher() = default;

asio::awaitable<std::shared_ptr<LocalSocketMessagePublisher>> LocalSocketMessagePublisher::create(
    util::Runtime& runtime, fs::path socket_path, LocalSocketOptions options) {
  std::shared_ptr<LocalSocketMessagePublisher> publisher(new LocalSocketMessagePublisher(
      std::make_shared<State>(runtime, std::move(socket_path), options)));
  co_await publisher->ensure_server();
  co_return publisher;
}

const fs::path& LocalSocketMessagePublisher::socket_path() const noexcept {
  return state_->socket_path;
}

bool LocalSocketMessagePublisher::serves_broker() const noexcept {
  return state_->serves_broker.load();
}

asio::awaitable<void> LocalSocketMessagePublisher::ensure_server() {
  if (state_->server_ensured.load()) co_return;
  std::optional<Acceptor> listener =
      co_await start_or_connect_server(state_->runtime, state_->socket_path);
  if (listener) {
    auto broker = std::make_shared<BrokerState>(state_->options.subscriber_buffer_size);
    state_->background.spawn(run_server(std::move(*listener), broker), "local-socket-broker");
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->closed) state_->hosted = std::move(broker);
    }
    state_->serves_broker.store(true);
  }
  state_->server_ensured.store(true);
}

asio::awaitable<void> LocalSocketMessagePublisher::close() {
  std::shared_ptr<BrokerState> hosted;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (auto& channel : state_->channels) channel.reset();
    hosted = std::move(state_->hosted);
  }
  // The subscriptions of this process end as those over connections do.
  if (hosted) hosted->close();
  state_->background.abort_all();
  co_await state_->background.join();
}

asio::awaitable<void> LocalSocketMessagePublisher::publish(std::string_view topic,
                                                           std::string_view payload) {
  co_await ensure_server();
  State& state = *state_;
  if (std::shared_ptr<BrokerState> broker = state.hosted_broker();
      broker && fits_frame(topic, payload)) {
    // A close that overtook this publish has emptied the table: the message reached nobody.
    if (!distribute_message(*broker, topic, payload)) {
      throw Error(kPublisherClosed);
    }
    co_return;
  }
  const PreparedPublish prepared = prepare_publish(topic, payload);
  std::optional<AttemptFailure> failed = co_await state.attempt(prepared, true, nullptr);
  if (!failed) co_return;
  if (failed->channel) failed->channel->retire(message_of(failed->error));
  KOVRA_WARN(kLog, "local socket publish failed; reconnecting",
             field("error", message_of(failed->error)), field("topic", topic));
  // A failed reconnect throws here, and leaves the failed channel in the slot.
  failed = co_await state.attempt(prepared, false, std::move(failed->channel));
  if (!failed) co_return;
  if (failed->channel) {
    failed->channel->retire(message_of(failed->error));
    state.forget(failed->channel);
  }
  std::rethrow_exception(failed->error);
}

asio::awaitable<MessageStreamPtr> LocalSocketMessagePublisher::subscribe(std::string_view topic) {
  co_await ensure_server();
  const std::string name = "local-sub-" + util::new_uuid_v7();
  co_return co_await state_->subscribe_named(topic, name);
}

asio::awaitable<MessageStreamPtr> LocalSocketMessagePublisher::subscribe_shared(
    std::string_view topic, std::string_view subscription) {
  co_await ensure_server();
  co_return co_await state_->subscribe_named(topic, subscription);
}

asio::awaitable<ListenerSubscriptionPtr> LocalSocketMessagePublisher::subscribe_listener(
    std::string_view topic, std::shared_ptr<MessageListener> listener) {
  co_await ensure_server();
  // A broker closed meanwhile takes no listener: the caller subscribes the other way, and
  // fails as a subscription fails once the broker has gone.
  if (std::shared_ptr<BrokerState> broker = state_->hosted_broker()) {
    co_return local_socket::subscribe_listener(std::move(broker), topic, std::move(listener));
  }
  co_return nullptr;
}

LocalSocketSubscriber::LocalSocketSubscriber(util::Runtime& runtime, fs::path socket_path)
    : runtime_(runtime), socket_path_(std::move(socket_path)) {}

asio::awaitable<MessageStreamPtr> LocalSocketSubscriber::subscribe_named(
    std::string_view topic, std::string_view subscription) {
  Socket socket = co_await connect_stream(runtime_.executor(), socket_path_);
  const ClientFrame request{
      ClientFrame::Subscribe{kSubscribeRequestId, std::string(topic), std::string(subscription)}};
  co_await write_frame(socket, request);
  const std::optional<ServerFrame> answer = co_await read_frame<ServerFrame>(socket);
  if (!answer) throw Error("local socket broker closed before subscribe ack");
  if (const auto* error = std::get_if<ServerFrame::Error>(&answer->kind)) {
    throw Error("local socket subscribe failed: {}", error->message);
  }
  const auto* ack = std::get_if<ServerFrame::Ack>(&answer->kind);
  if (ack == nullptr || ack->request_id != kSubscribeRequestId) {
    throw Error("unexpected local socket subscribe response: {}", debug_text(*answer));
  }
  co_return std::make_unique<SocketSubscriptionStream>(std::move(socket));
}

}  // namespace kovra::control::pubsub::local_socket
