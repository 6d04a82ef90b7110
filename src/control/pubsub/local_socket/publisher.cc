#include "control/pubsub/local_socket/publisher.h"

#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "control/pubsub/local_socket/broker.h"
#include "control/pubsub/local_socket/frame_io.h"
#include "control/pubsub/local_socket/socket.h"
#include "telemetry/log.h"
#include "util/async.h"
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

// Every request carries this id, and only an Ack with it answers: a connection never has two
// requests outstanding.
constexpr std::uint64_t kRequestId = 1;

bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

std::string message_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// A publish request framed once; every attempt writes the same bytes. A request too large to
// frame fails each attempt the same way.
struct PreparedPublish {
  std::string frame;
  std::optional<Error> refused;
};

PreparedPublish prepare_publish(std::string_view topic, std::string_view payload) {
  PreparedPublish prepared;
  try {
    const ClientFrame request{
        ClientFrame::Publish{kRequestId, std::string(topic), encode_payload(payload)}};
    append_frame(prepared.frame, request);
  } catch (const Error& e) {
    prepared.refused = e;
  }
  return prepared;
}

// One publish exchange: the request, then the broker's answer.
asio::awaitable<void> publish_with_stream(Socket& socket, const PreparedPublish& prepared) {
  if (prepared.refused) throw *prepared.refused;
  co_await write_framed(socket, prepared.frame);
  const std::optional<ServerFrame> answer = co_await read_frame<ServerFrame>(socket);
  if (!answer) throw Error("local socket broker closed before publish ack");
  if (const auto* ack = std::get_if<ServerFrame::Ack>(&answer->kind);
      ack && ack->request_id == kRequestId) {
    co_return;
  }
  if (const auto* error = std::get_if<ServerFrame::Error>(&answer->kind)) {
    throw Error("local socket publish failed: {}", error->message);
  }
  throw Error("unexpected local socket publish response: {}", debug_text(*answer));
}

// The exchange's failure, or null on success; cancellation is thrown.
asio::awaitable<std::exception_ptr> try_publish(Socket& socket, const PreparedPublish& prepared) {
  try {
    co_await publish_with_stream(socket, prepared);
    co_return nullptr;
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    co_return std::current_exception();
  } catch (...) {
    co_return std::current_exception();
  }
}

// try_publish bounded by `timeout`. A connection whose exchange timed out is closed, so that a
// late answer can never be taken for the answer of a later exchange.
asio::awaitable<std::exception_ptr> bounded_publish(Socket& socket, const PreparedPublish& prepared,
                                                    std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto exchange = try_publish(socket, prepared);
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto outcome = co_await (std::move(exchange) || std::move(expiry));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return std::make_exception_ptr(
      Error("local socket publish timed out after {} ms", timeout.count()));
}

// Makes sure a broker serves `path`: the listener for a broker to start in this process, or
// nullopt when another one answers there.
asio::awaitable<std::optional<Acceptor>> start_or_connect_server(util::Runtime& runtime,
                                                                 const fs::path& path) {
  const asio::any_io_executor executor = runtime.executor();
  try {
    Socket probe = co_await connect_stream(executor, path);
    co_return std::nullopt;  // closed without a frame
  } catch (const Error&) {
    // Nobody answers (or not as this user): start one.
  }

  if (path.has_parent_path()) {
    auto make_parent = [parent = path.parent_path()] {
      try {
        fs::create_directories(parent);
      } catch (const fs::filesystem_error& e) {
        throw Error(e.what());
      }
    };
    co_await runtime.run_blocking(make_parent);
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
  explicit SocketSubscriptionStream(Socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<std::optional<std::string>> next() override {
    while (!finished_) {
      std::optional<ServerFrame> frame;
      try {
        frame = co_await read_frame<ServerFrame>(socket_);
      } catch (const boost::system::system_error& e) {
        finish();  // a read cut short leaves the stream out of step
        if (is_cancellation(e)) throw;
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
  bool finished_ = false;
};

}  // namespace

fs::path configured_local_socket_path(const std::optional<fs::path>& data_dir) {
  if (const auto value = util::env::var(kSocketPathVariable)) {
    const std::string_view trimmed = util::trim(*value);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  if (data_dir) return *data_dir / kSocketFileName;
  return fs::path(kDefaultSocketPath);
}

struct LocalSocketMessagePublisher::State {
  State(util::Runtime& r, fs::path path, LocalSocketOptions o)
      : runtime(r), socket_path(std::move(path)), options(o), background(r.executor()) {}

  util::Runtime& runtime;
  const fs::path socket_path;
  const LocalSocketOptions options;
  std::atomic<bool> server_ensured{false};
  std::atomic<bool> serves_broker{false};
  util::AsyncMutex publish_mutex;
  std::optional<Socket> publish_connection;  // guarded by publish_mutex
  // The broker hosted here, if any.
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
    state_->background.spawn(run_server(std::move(*listener), std::make_shared<BrokerState>()),
                             "local-socket-broker");
    state_->serves_broker.store(true);
  }
  state_->server_ensured.store(true);
}

asio::awaitable<void> LocalSocketMessagePublisher::close() {
  state_->background.abort_all();
  co_await state_->background.join();
}

asio::awaitable<void> LocalSocketMessagePublisher::publish(std::string_view topic,
                                                           std::string_view payload) {
  co_await ensure_server();
  State& state = *state_;
  std::optional<util::AsyncMutex::Guard> guard = state.publish_mutex.try_lock();
  if (!guard) guard.emplace(co_await state.publish_mutex.lock());

  const asio::any_io_executor executor = state.runtime.executor();
  if (!state.publish_connection) {
    state.publish_connection.emplace(co_await connect_stream(executor, state.socket_path));
  }
  const PreparedPublish prepared = prepare_publish(topic, payload);
  const auto timeout = state.options.publish_timeout;

  std::exception_ptr failure;
  try {
    failure = co_await bounded_publish(*state.publish_connection, prepared, timeout);
    if (!failure) co_return;
    // A failed connection is closed at once, even when it stays in the slot below: its state is
    // unknown, and the runtime may never report a dead socket writable again, so a later write
    // on it could wait forever. A closed one fails the next exchange at once.
    boost::system::error_code ignored;
    state.publish_connection->close(ignored);
    KOVRA_WARN(kLog, "local socket publish failed; reconnecting",
               field("error", message_of(failure)), field("topic", topic));
    // A failed reconnect throws here and leaves the old connection in the slot.
    Socket fresh = co_await connect_stream(executor, state.socket_path);
    state.publish_connection.emplace(std::move(fresh));
    failure = co_await bounded_publish(*state.publish_connection, prepared, timeout);
    if (!failure) co_return;
  } catch (const boost::system::system_error& e) {
    // Cancelled mid-exchange: the connection's state is unknown, so it is not kept.
    if (is_cancellation(e)) state.publish_connection.reset();
    throw;
  }
  state.publish_connection.reset();
  std::rethrow_exception(failure);
}

asio::awaitable<MessageStreamPtr> LocalSocketMessagePublisher::subscribe(std::string_view topic) {
  co_await ensure_server();
  const std::string name = "local-sub-" + util::new_uuid_v7();
  LocalSocketSubscriber subscriber(state_->runtime, state_->socket_path);
  co_return co_await subscriber.subscribe_named(topic, name);
}

asio::awaitable<MessageStreamPtr> LocalSocketMessagePublisher::subscribe_shared(
    std::string_view topic, std::string_view subscription) {
  co_await ensure_server();
  LocalSocketSubscriber subscriber(state_->runtime, state_->socket_path);
  co_return co_await subscriber.subscribe_named(topic, subscription);
}

LocalSocketSubscriber::LocalSocketSubscriber(util::Runtime& runtime, fs::path socket_path)
    : runtime_(runtime), socket_path_(std::move(socket_path)) {}

asio::awaitable<MessageStreamPtr> LocalSocketSubscriber::subscribe_named(
    std::string_view topic, std::string_view subscription) {
  Socket socket = co_await connect_stream(runtime_.executor(), socket_path_);
  const ClientFrame request{
      ClientFrame::Subscribe{kRequestId, std::string(topic), std::string(subscription)}};
  co_await write_frame(socket, request);
  const std::optional<ServerFrame> answer = co_await read_frame<ServerFrame>(socket);
  if (!answer) throw Error("local socket broker closed before subscribe ack");
  if (const auto* error = std::get_if<ServerFrame::Error>(&answer->kind)) {
    throw Error("local socket subscribe failed: {}", error->message);
  }
  const auto* ack = std::get_if<ServerFrame::Ack>(&answer->kind);
  if (ack == nullptr || ack->request_id != kRequestId) {
    throw Error("unexpected local socket subscribe response: {}", debug_text(*answer));
  }
  co_return std::make_unique<SocketSubscriptionStream>(std::move(socket));
}

}  // namespace kovra::control::pubsub::local_socket
