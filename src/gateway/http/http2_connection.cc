#include "gateway/http/http2_connection.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "gateway/http/answer_budget.h"
#include "gateway/http/phases.h"
#include "telemetry/log.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/task.h"
#include "util/wait_queue.h"

namespace kovra::gateway::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using telemetry::field;

constinit telemetry::LogTarget kLog{"kovra::gateway::http"};

// Response bytes a call may queue before send_data waits for the peer.
constexpr std::size_t kOutboundBuffer = 64 * 1024;
// Output gathered for one write at most; the rest goes in the next one.
constexpr std::size_t kWriteBatch = 256 * 1024;
// How long a shutting-down connection waits for the peer's PING answer before the final GOAWAY.
constexpr auto kShutdownPingGrace = std::chrono::seconds(1);
// How long a finished connection waits for the peer to close after our last byte.
constexpr auto kLinger = std::chrono::seconds(1);
// Rapid reset: a connection on which more than half of at least kResetWindow streams were reset
// by the peer within kPrematureReset of their start, or refused for coming past the stream
// bound, is closed (GOAWAY ENHANCE_YOUR_CALM). Each such stream costs the server a call started
// and aborted, and the peer next to nothing. Envoy's defaults.
constexpr std::uint64_t kResetWindow = 500;
constexpr auto kPrematureReset = std::chrono::seconds(1);
constexpr std::array<std::uint8_t, 8> kShutdownPing = {'k', 'o', 'v', 'r', 'a', 'b', 'y', 'e'};

using Waiter = util::detail::PendingHandler<>;

// Reads: a connection waits for its peer with a small buffer of its own, and a read that fills
// it is followed by reads into a large buffer of the loop's while the socket has more. feed()
// hands every byte of a read to the session before the loop runs anything else, so one large
// buffer serves every connection on the loop. (A large buffer of each connection's own was the
// largest part of an idle connection's memory, more than the session's.)
constexpr std::size_t kWaitingReadSize = 4 * 1024;
constexpr std::size_t kLoopReadSize = 64 * 1024;

std::span<std::uint8_t> loop_read_buffer() {
  thread_local const auto buffer = std::make_unique<std::uint8_t[]>(kLoopReadSize);
  return {buffer.get(), kLoopReadSize};
}

// Completes the wait in `waiter`, if there is one (by posting: it never resumes the waiter here).
void wake_waiter(std::optional<Waiter>& waiter) {
  if (waiter) std::move(*std::exchange(waiter, std::nullopt)).complete({});
}

// Suspends once, so that the abort of a call whose stream is gone reaches it even when the
// handler keeps calling without waiting for anything else.
asio::awaitable<void> yield_to_abort() {
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

class Connection;

// A deadline that moves on every request and seldom passes: a header block's, the idle time-out.
// Moving it costs no system call: the timer under it is armed only when none is pending, for the
// deadline of that moment, and armed again when it fires before a deadline that has moved since.
// (An Asio timer armed as its loop's earliest reprograms the loop's timerfd, one system call on
// every HEADERS frame when a timer is armed per block.) Set always `after` the same span, so a
// deadline only moves later.
struct Deadline {
  explicit Deadline(const asio::any_io_executor& executor) : timer(executor) {}

  asio::steady_timer timer;
  std::optional<std::chrono::steady_clock::time_point> due;  // none: not armed
  bool waiting = false;                                      // `timer` has a wait pending
};

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  // nghttp2 copies the fields when a frame is submitted; it never writes through these.
  return {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
          const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
          name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

// One stream and its call. Owned by the connection's loop: the connection (its read loop and
// nghttp2's callbacks) and the call's task, a child task on that same loop, both touch it, never
// at once, so it needs no lock. The call never runs inside a session callback: it starts once
// the session has taken the bytes that completed its head (start_calls), and what it changes is
// taken up after the feed returns or in a posted pass (wake).
//
// Its life is four states, each moved on only where the comment beside its value says:
//   call:     none -> running -> ended -> reaped, or none -> reaped for a head answered without
//             a call;
//   link:     open -> gone (the connection is torn down) or closed (nghttp2 closed the stream);
//             either way the call's output is dropped from then on;
//   request:  receiving -> ended, refused -> failed, or failed;
//   response: open -> ended -> sent.
struct Stream : std::enable_shared_from_this<Stream> {
  enum class Wait { read, room };
  enum class Call {
    none,     // the head is still coming
    running,  // start_call started the task
    ended,    // the task has ended (run_call)
    reaped,   // the connection has handled the end (reap_call, refuse_head)
  };
  enum class Link { open, gone, closed };  // see lose_peer
  enum class Request {
    receiving,
    ended,    // END_STREAM arrived (end_inbound)
    refused,  // data past the connection's buffer bound: dropped, and the stream reset
    failed,   // the link went before the request ended (lose_peer)
  };
  enum class Response {
    open,
    ended,  // the call queued the end of its response
    sent,   // our END_STREAM went out (on_frame_send)
  };

  Stream(std::shared_ptr<Connection> owner, std::shared_ptr<BufferBudget> connection_budget,
         std::int32_t stream_id)
      : connection(std::move(owner)), budget(std::move(connection_budget)), id(stream_id) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Request data nobody will read: its place in the connection's buffer bound is free again.
  void drop_inbound() {
    budget->give_back(inbound.size());
    inbound.clear();
  }

  // Per-operation cancellation of a read() or send_data() wait (see util::detail::CancelWait).
  void cancel_wait(std::uint64_t wait_id) {
    std::optional<Waiter> cancelled;
    if (reader && reader_id == wait_id) cancelled = std::exchange(reader, std::nullopt);
    if (writer && writer_id == wait_id) cancelled = std::exchange(writer, std::nullopt);
    if (cancelled) std::move(*cancelled).complete(asio::error::operation_aborted);
  }

  // Waits until the body has something for read() (Wait::read), or until the queued response
  // bytes are back under the bound (Wait::room); either way also when the stream is gone.
  // As an asynchronous operation; completes with operation_aborted when cancelled.
  template <typename Token>
  auto async_wait(Wait what, Token&& token) {
    auto initiation = [this, what](auto handler) {
      Waiter pending(std::move(handler));
      if (what == Wait::read ? readable() : has_room()) {
        std::move(pending).complete({});
        return;
      }
      const auto slot = pending.slot();
      const std::uint64_t wait_id = ++last_wait_id;
      if (what == Wait::read) {
        reader.emplace(std::move(pending));
        reader_id = wait_id;
      } else {
        writer.emplace(std::move(pending));
        writer_id = wait_id;
      }
      util::detail::install_cancel_wait(slot, weak_from_this(), wait_id);
    };
    return asio::async_initiate<Token, void(error_code)>(initiation, token);
  }

  asio::awaitable<void> wait(Wait what) { co_await async_wait(what, asio::use_awaitable); }

  // wait(Wait::read) until `deadline` at most; false when the time ran out first. A parallel group
  // of the two operations rather than awaitable operators, which would end the losing side with
  // an exception on every call that waits for its body.
  asio::awaitable<bool> wait_for_body(std::chrono::steady_clock::time_point deadline) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadline);
    // The group's handlers name no executor of their own: bound to the call's, the wake-up from
    // the connection stays on this loop.
    const auto [order, read_error, timer_error] =
        co_await asio::experimental::make_parallel_group(
            async_wait(Wait::read, asio::bind_executor(executor, asio::deferred)),
            timer.async_wait(asio::bind_executor(executor, asio::deferred)))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (read_error == asio::error::operation_aborted &&
        timer_error == asio::error::operation_aborted) {
      // Neither ended by itself: the call is being aborted.
      throw boost::system::system_error(asio::error::operation_aborted, "wait_for_body");
    }
    co_return order[0] == 0;
  }

  bool readable() const {
    return !inbound.empty() || request == Request::ended || request == Request::failed;
  }
  bool has_room() const { return out_bytes <= kOutboundBuffer || link != Link::open; }

  // Asks the connection to take up what the call changed (see Connection::wake).
  void wake();
  // Counts response bytes against the connection's bound (see Connection::take_answer_bytes).
  bool take_answer_bytes(std::size_t bytes);
  // Has the connection reset the stream: its request body made no progress.
  void time_out_body();

  const std::shared_ptr<Connection> connection;
  const std::shared_ptr<BufferBudget> budget;  // the connection's: `inbound` counts against it
  const std::int32_t id;
  // Written by the connection before the call starts, read-only afterwards but for the headers,
  // which the call may take (take_request_headers).
  RequestHead head;
  // Written by the connection before the request ends; read by the call after read() reported
  // the end.
  Fields trailers;

  Call call = Call::none;
  Link link = Link::open;
  Request request = Request::receiving;
  Response response = Response::open;

  // The connection's side.
  std::chrono::steady_clock::time_point opened =
      std::chrono::steady_clock::now();  // reset for passing the connection's buffer bound
  util::Task task;
  bool wake_queued = false;  // in the connection's list of woken streams

  // Shared between the connection and the call. The request body:
  std::string inbound;           // received, not read yet
  std::size_t held = 0;          // received bytes not yet acknowledged: the call has not read them
  std::size_t consume_owed = 0;  // read past the bound; for the connection to acknowledge
  std::optional<Waiter> reader;
  std::uint64_t reader_id = 0;
  // The response:
  std::optional<ResponseHead> head_out;
  bool head_end_stream = false;
  std::vector<std::string> out_chunks;  // from out_front on, the first one from out_offset on
  std::size_t out_front = 0;
  std::size_t out_offset = 0;
  std::size_t out_bytes = 0;  // queued and not yet taken into a frame
  std::optional<Fields> trailers_out;
  bool finish_out = false;
  bool data_deferred = false;   // the data provider answered NGHTTP2_ERR_DEFERRED
  bool answer_refused = false;  // reset for the connection's answer bound (refuse_answer)
  std::optional<Waiter> writer;
  std::uint64_t writer_id = 0;
  std::uint64_t last_wait_id = 0;
};

// The ServerCall that a handler sees; it lives on the call's task and calls from there only.
class Http2ServerCall final : public ServerCall {
 public:
  // The body must be in by `body_timeout` from now: the call starts once the head has ended.
  Http2ServerCall(std::shared_ptr<Stream> stream, std::chrono::milliseconds body_timeout)
      : stream_(std::move(stream)),
        body_deadline_(std::chrono::steady_clock::now() + body_timeout) {}

  const RequestHead& request() const noexcept override { return stream_->head; }
  Fields take_request_headers() override { return std::move(stream_->head.headers); }
  const Fields& request_trailers() const noexcept override { return stream_->trailers; }
  void mark_authenticated() noexcept override;
  AnswerBudget* answer_budget() noexcept override;

  // Past the end of the body every read hands out the end again: the stream's request stays
  // ended, and no data joins it.
  asio::awaitable<BodyChunk> read() override {
    Stream& stream = *stream_;
    for (;;) {
      if (stream.request == Stream::Request::failed) {
        co_await yield_to_abort();
        throw BodyError(BodyError::Reason::reset, "Request cancelled");
      }
      const bool end = stream.request == Stream::Request::ended;
      if (!stream.inbound.empty() || end) {
        BodyLease lease(stream.budget, stream.inbound.size());
        BodyChunk chunk{std::exchange(stream.inbound, {}), end, std::move(lease)};
        if (stream.held != 0) {
          // The window is handed back as the call reads.
          stream.consume_owed += std::exchange(stream.held, 0);
          stream.wake();
        }
        co_return chunk;
      }
      if (!co_await stream.wait_for_body(body_deadline_)) {
        stream.time_out_body();
        co_await yield_to_abort();
        throw BodyError(BodyError::Reason::reset, "The request body timed out");
      }
    }
  }

 private:
  asio::awaitable<void> write_head(ResponseHead head, bool end_stream) override {
    const bool queued = queue([&](Stream& stream) {
      stream.head_out = std::move(head);
      stream.head_end_stream = end_stream;
      if (end_stream) stream.response = Stream::Response::ended;
    });
    if (!queued) co_await yield_to_abort();
  }

  asio::awaitable<void> write_data(std::string bytes) override {
    return put_body(std::nullopt, std::move(bytes), std::nullopt);
  }

  asio::awaitable<void> write_trailers(Fields trailers) override {
    if (!queue_end(std::move(trailers))) co_await yield_to_abort();
  }

  asio::awaitable<void> write_finish() override {
    if (!queue_end(std::nullopt)) co_await yield_to_abort();
  }

  // The head, the data and the trailers as one coroutine step of the call rather than three.
  asio::awaitable<void> write_response(ResponseHead head, std::string bytes,
                                       Fields trailers) override {
    return put_body(std::move(head), std::move(bytes), std::move(trailers));
  }

  // Queues `bytes`, after the head when there is one, and waits while the stream holds more
  // response bytes than its bound; then ends the response with the trailers, when there are.
  asio::awaitable<void> put_body(std::optional<ResponseHead> head, std::string bytes,
                                 std::optional<Fields> trailers) {
    bool full = false;
    bool refused = false;
    const bool queued = queue([&](Stream& stream) {
      if ((refused = !stream.take_answer_bytes(bytes.size()))) return;
      if (head) {
        stream.head_out = std::move(head);
        stream.head_end_stream = false;
      }
      stream.out_bytes += bytes.size();
      stream.out_chunks.push_back(std::move(bytes));
      full = stream.out_bytes > kOutboundBuffer;
    });
    if (refused) refuse_answer();
    if (!queued) {
      co_await yield_to_abort();
      co_return;
    }
    if (full) co_await stream_->wait(Stream::Wait::room);
    if (trailers && !queue_end(std::move(*trailers))) co_await yield_to_abort();
  }

  // Queues the end of the response: with `trailers`, or a plain end without. False when the
  // stream is gone (see queue).
  bool queue_end(std::optional<Fields> trailers) {
    return queue([&](Stream& stream) {
      if (trailers) {
        stream.trailers_out = std::move(trailers);
      } else {
        stream.finish_out = true;
      }
      stream.response = Stream::Response::ended;
    });
  }

  // The connection holds too many response bytes to take these: the call fails with
  // AnswerRefused, and its stream is reset as it ends (run_call).
  [[noreturn]] void refuse_answer();

  // Applies `change` to the stream's response state and wakes the connection. False, changing
  // nothing, when the stream is gone: the call is being aborted, and the caller yields to it.
  template <typename Change>
  bool queue(Change&& change) {
    Stream& stream = *stream_;
    if (stream.link != Stream::Link::open) return false;
    change(stream);
    stream.wake();
    return true;
  }

  std::shared_ptr<Stream> stream_;
  const std::chrono::steady_clock::time_point body_deadline_;
};

struct SessionSetup {
  SessionSetup();
  ~SessionSetup() {
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_option_del(option);
  }
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
};

const SessionSetup& session_setup() {
  static const SessionSetup setup;
  return setup;
}

// One HTTP/2 connection: the nghttp2 session, its streams and their calls. Owned by the loop that
// runs the connection's task; everything here runs on that loop's one thread (the calls' tasks
// are children of the connection's task and so run there too), so nothing takes a lock.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::tcp::socket socket, asio::any_io_executor executor, CallHandler handler,
             util::CancellationToken shutdown, Limits limits,
             std::shared_ptr<BufferBudget> port_budget)
      : socket_(std::move(socket)),
        executor_(std::move(executor)),
        handler_(std::move(handler)),
        shutdown_(std::move(shutdown)),
        limits_(limits),
        grace_timer_(executor_),
        linger_timer_(executor_),
        head_deadline_(executor_),
        idle_deadline_(executor_),
        budget_(
            std::make_shared<BufferBudget>(limits.max_connection_buffer, std::move(port_budget))),
        answers_(std::make_shared<AnswerBudget>(executor_, limits.max_connection_answer_buffer,
                                                limits.answer_wait_timeout)),
        block_size_(limits.max_header_list_size) {}

  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<void> run(std::string received, std::shared_ptr<IdleConnections> idle);

  const CallHandler& handler() const noexcept { return handler_; }
  const Limits& limits() const noexcept { return limits_; }

  // Called by a call that changed its stream (queued output, read past the bound, ended): the
  // stream is taken up with every other stream woken meanwhile, followed by one flush, so that
  // what the calls queue in one turn of the loop goes out in one write: when the feed that
  // started the calls returns, or else in one posted pass.
  void wake(Stream& stream);
  // Called by a call whose request body stalled: resets its stream (CANCEL), which aborts it.
  void time_out_body(Stream& stream);
  // Called by a call whose credentials passed the check.
  void mark_authenticated() noexcept {
    if (idle_) idle_->authenticate();
  }
  // Response bytes a call queues, against Limits::max_connection_answer_buffer (see
  // AnswerBudget::try_take): false, counting nothing, when they do not fit.
  bool take_answer_bytes(std::size_t bytes) noexcept { return answers_->try_take(bytes); }
  // Queued response bytes that went into a frame, or that a stream dropped.
  void give_answer_bytes(std::size_t bytes) noexcept { answers_->give_back(bytes); }
  AnswerBudget* answer_budget() const noexcept { return answers_.get(); }
  // Resets the stream of a call whose answer found no room (ENHANCE_YOUR_CALM).
  void refuse_answer(Stream& stream, const AnswerRefused& why);

  // nghttp2 callbacks; `user_data` is the Connection. They run inside nghttp2_session_mem_recv
  // or nghttp2_session_mem_send.
  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                              void* user_data);
  static int on_header(nghttp2_session* session, const nghttp2_frame* frame,
                       const std::uint8_t* name, std::size_t name_length, const std::uint8_t* value,
                       std::size_t value_length, std::uint8_t flags, void* user_data);
  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data);
  static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t flags,
                                std::int32_t stream_id, const std::uint8_t* data,
                                std::size_t length, void* user_data);
  static int on_stream_close(nghttp2_session* session, std::int32_t stream_id,
                             std::uint32_t error_code, void* user_data);
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data);
  static int on_frame_not_send(nghttp2_session* session, const nghttp2_frame* frame,
                               int lib_error_code, void* user_data);
  static ssize_t read_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf,
                           std::size_t length, std::uint32_t* data_flags,
                           nghttp2_data_source* source, void* user_data);

 private:
  Stream* find(std::int32_t stream_id) const {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, stream_id));
  }

  // The connection's life. It moves only forward, and only where may_enter allows:
  //   open -> draining -> ending -> lingering, the node's shutdown (the final GOAWAY follows the
  //   notice once the PING comes back); open -> ending when the peer abuses the connection;
  //   open, draining or ending -> refusing -> refused -> lingering after a header block past its
  //   bound; open -> lingering when the session ends by itself (a GOAWAY either way, a time-out);
  //   any phase -> closed.
  enum class Phase {
    open,
    draining,   // GOAWAY notice sent: streams already on their way are still served
    ending,     // final GOAWAY submitted (send_final_goaway, count_abuse)
    refusing,   // a header block passed its bound: nothing more is read (see refuse_block)
    refused,    // the refused block's answer is out and the GOAWAY naming it submitted
    lingering,  // our side is finished; waiting for the peer to close
    closed,     // the connection is being torn down
  };
  static constexpr bool may_enter(Phase from, Phase to) noexcept {
    switch (to) {
      case Phase::open:
        return false;
      case Phase::draining:
        return from == Phase::open;
      case Phase::ending:
        return from == Phase::open || from == Phase::draining;
      case Phase::refusing:
        return from == Phase::open || from == Phase::draining || from == Phase::ending;
      case Phase::refused:
        return from == Phase::refusing;
      case Phase::lingering:
        return from == Phase::open || from == Phase::ending || from == Phase::refused;
      case Phase::closed:
        return from != Phase::closed;
    }
    return false;
  }
  // After a refused header block the session stopped in the middle of it: it takes no more
  // bytes.
  bool reads_stopped() const noexcept { return phase_.now() >= Phase::refusing; }

  // The client's preface, apart from the phase above (a shutdown may come before it is done):
  // its SETTINGS frame must arrive within the head time-out (see arm_head_timer). It moves on
  // once.
  enum class Greeting {
    awaiting_settings,
    settled,  // the client's first SETTINGS frame arrived
  };
  static constexpr bool may_greet(Greeting from, Greeting to) noexcept {
    return from == Greeting::awaiting_settings && to == Greeting::settled;
  }

  asio::awaitable<std::span<const std::uint8_t>> read_some(error_code& error);
  bool feed(const std::uint8_t* data, std::size_t length);
  void flush();
  bool gather_output();
  void on_written(const error_code& error);
  void finish_if_done();
  void begin_shutdown();
  void send_final_goaway();
  void start_call(Stream& stream);
  void refuse_head(Stream& stream);
  void refuse_block(const nghttp2_frame& frame);
  void end_inbound(Stream& stream);
  void submit_head(Stream& stream, const ResponseHead& head, bool end_stream);
  void report_unsent_block(const Stream& stream, const char* block, int error);
  void service_woken();
  void take_up_woken();
  void service(Stream& stream);
  void reap_call(Stream& stream);
  void forget_if_finished(Stream& stream);
  static void lose_peer(Stream& stream, Stream::Link link);
  void set_deadline(Deadline& deadline, std::chrono::steady_clock::duration after,
                    void (Connection::*expired)());
  void wait_for(Deadline& deadline, void (Connection::*expired)());
  void arm_head_timer();
  void head_timed_out();
  void arm_idle_timer();
  void idle_timed_out();
  void start_calls();
  void close_if_idle();
  void count_abuse();
  asio::awaitable<void> tear_down();

  asio::ip::tcp::socket socket_;
  const asio::any_io_executor executor_;  // the connection task's
  const CallHandler handler_;
  const util::CancellationToken shutdown_;
  const Limits limits_;
  asio::steady_timer grace_timer_;
  asio::steady_timer linger_timer_;
  Deadline head_deadline_;  // armed until the client's SETTINGS, and while a header block is
                            // coming
  Deadline idle_deadline_;  // armed while there is no stream
  std::shared_ptr<IdleConnections::Entry> idle_;  // idle while idle_deadline_ is armed, when given
  const std::shared_ptr<BufferBudget> budget_;    // request bytes held for the calls
  const std::shared_ptr<AnswerBudget> answers_;   // response bytes of all streams not yet framed

  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  // The tasks of calls whose streams are forgotten while the task is still finishing: its body
  // has ended (run_call's last step wakes the connection), but the task ends a turn of the loop
  // later. Held until then, pruned as new ones come, and joined by tear_down.
  std::vector<util::Task> finishing_calls_;
  std::vector<std::shared_ptr<Stream>> woken_;  // streams to take up in the posted pass
  std::vector<std::shared_ptr<Stream>> servicing_;
  std::vector<std::shared_ptr<Stream>> starting_;  // heads complete in the bytes being fed
  bool service_posted_ = false;
  bool feeding_ = false;  // in feed(): woken streams are taken up when it returns, not posted
  std::string output_;    // the write in flight
  std::vector<nghttp2_nv> fields_;
  bool writing_ = false;
  std::array<std::uint8_t, kWaitingReadSize> waiting_read_;  // see read_some
  bool more_waiting_ = false;  // the last read filled its buffer: the socket may hold more
  Phases<Phase, &Connection::may_enter> phase_{Phase::open};
  Phases<Greeting, &Connection::may_greet> greeting_{Greeting::awaiting_settings};
  bool unsent_block_warned_ = false;  // see report_unsent_block
  // Of the header block being received (blocks never interleave), against
  // Limits::max_header_list_size.
  HeaderListSize block_size_;
  std::int32_t refused_last_id_ = 0;  // for the GOAWAY: the refused stream, when answered
  std::uint64_t streams_opened_ = 0;
  std::uint64_t premature_resets_ = 0;  // see kResetWindow
};

Stream::~Stream() {
  drop_inbound();
  connection->give_answer_bytes(out_bytes);
}
void Stream::wake() { connection->wake(*this); }
bool Stream::take_answer_bytes(std::size_t bytes) { return connection->take_answer_bytes(bytes); }
void Http2ServerCall::refuse_answer() {
  throw AnswerRefused("The connection holds too many response bytes");
}
void Http2ServerCall::mark_authenticated() noexcept { stream_->connection->mark_authenticated(); }
AnswerBudget* Http2ServerCall::answer_budget() noexcept {
  return stream_->connection->answer_budget();
}
void Stream::time_out_body() { connection->time_out_body(*this); }

asio::awaitable<void> run_call(std::shared_ptr<Stream> stream) {
  {
    Http2ServerCall call(stream, stream->connection->limits().body_timeout);
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    try {
      co_await stream->connection->handler()(call);
    } catch (const AnswerRefused& e) {
      stream->connection->refuse_answer(*stream, e);
    } catch (const std::exception& e) {
      // A stream the peer reset or a connection that went away ends its call by an abort, and
      // the body it was reading with a BodyError: a normal end however the layers report it,
      // and one a peer could repeat at will.
      if (stream->link != Stream::Link::open || util::is_aborted(e, cancellation)) {
        KOVRA_DEBUG(kLog, "HTTP/2 call ended by its peer", field("error", e));
      } else {
        KOVRA_WARN(kLog, "HTTP/2 call handler failed", field("error", e));
      }
    }
  }
  stream->call = Stream::Call::ended;
  stream->wake();
}

SessionSetup::SessionSetup() {
  if (nghttp2_session_callbacks_new(&callbacks) != 0 || nghttp2_option_new(&option) != 0) {
    throw Error("Cannot set up the HTTP/2 session callbacks");
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Connection::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                            &Connection::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Connection::on_frame_send);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks,
                                                           &Connection::on_frame_not_send);
  // Window updates follow the handlers' reads (see on_data_chunk_recv).
  nghttp2_option_set_no_auto_window_update(option, 1);
  // Priorities are not used, so closed streams need not be kept for the priority tree; kept, a
  // long-lived connection would hold on to every stream it ever closed.
  nghttp2_option_set_no_closed_streams(option, 1);
  // Rapid reset is this connection's to judge (see kResetWindow): nghttp2's own limit on
  // incoming RST_STREAM frames (a burst of 1000, then 33 a second) would close a connection
  // with INTERNAL_ERROR that the rule serves, and a peer that was not at fault would see a
  // failure of ours. A reset of a stream that is gone costs what any other ignored frame does.
  nghttp2_option_set_stream_reset_rate_limit(option, std::numeric_limits<std::uint64_t>::max(), 0);
}

asio::awaitable<void> Connection::run(std::string received, std::shared_ptr<IdleConnections> idle) {
  try {
    if (idle) {
      std::weak_ptr<Connection> weak = weak_from_this();
      idle_ = idle->add(executor_, [weak] {
        if (auto self = weak.lock()) self->close_if_idle();
      });
    }
    const SessionSetup& setup = session_setup();
    if (nghttp2_session_server_new2(&session_, setup.callbacks, this, setup.option) != 0) {
      throw Error("Cannot create an HTTP/2 session");
    }
    // The server preface: the bounds a client must keep to.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<std::uint32_t>(std::min<std::size_t>(
             limits_.max_header_list_size, std::numeric_limits<std::uint32_t>::max()))},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    socket_.non_blocking(true);  // see read_some: a read that follows a full one never waits
    // The client's preface is part of the connection's head: its SETTINGS frame must follow
    // within the head time-out, or a peer could hold the connection with a preface alone.
    arm_head_timer();
    arm_idle_timer();

    std::weak_ptr<Connection> weak = weak_from_this();
    shutdown_.async_wait(asio::bind_executor(executor_, [weak](error_code error) {
      if (error) return;
      if (auto self = weak.lock()) self->begin_shutdown();
    }));

    if (received.empty() ||
        feed(reinterpret_cast<const std::uint8_t*>(received.data()), received.size())) {
      flush();
      for (;;) {
        error_code error;
        const std::span<const std::uint8_t> bytes = co_await read_some(error);
        if (error) {
          if (phase_.now() != Phase::lingering && error != asio::error::eof) {
            KOVRA_DEBUG(kLog, "HTTP/2 connection lost", field("error", error.message()));
          }
          break;
        }
        if (phase_.now() == Phase::lingering) continue;  // only waiting for the peer to close
        if (!feed(bytes.data(), bytes.size())) break;
        flush();
      }
    }
  } catch (const std::exception& e) {
    KOVRA_DEBUG(kLog, "HTTP/2 connection failed", field("error", e));
  }
  co_await tear_down();
}

// The bytes that have arrived, waiting for some if none have (see kWaitingReadSize). The socket
// is non-blocking, so the reads that follow a full one never wait.
asio::awaitable<std::span<const std::uint8_t>> Connection::read_some(error_code& error) {
  if (more_waiting_) {
    const std::span<std::uint8_t> buffer = loop_read_buffer();
    const std::size_t length = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), error);
    if (error != asio::error::would_block) {
      more_waiting_ = !error && length == buffer.size();
      co_return buffer.first(error ? 0 : length);
    }
  }
  const auto [wait_error, length] = co_await socket_.async_read_some(
      asio::buffer(waiting_read_), asio::as_tuple(asio::use_awaitable));
  error = wait_error;
  more_waiting_ = !error && length == waiting_read_.size();
  co_return std::span<const std::uint8_t>(waiting_read_.data(), error ? 0 : length);
}

// Hands `data` to the session; false when the connection cannot go on. Protocol errors do not
// fail here: the session answers them with GOAWAY and then wants nothing more (see
// finish_if_done). What fails here (a bad preface, a flood, no memory) ends the connection.
bool Connection::feed(const std::uint8_t* data, std::size_t length) {
  if (reads_stopped()) return true;
  feeding_ = true;
  const ssize_t result = nghttp2_session_mem_recv(session_, data, length);
  if (result >= 0 || reads_stopped()) {
    start_calls();
    feeding_ = false;
    take_up_woken();
    return true;
  }
  feeding_ = false;
  starting_.clear();
  KOVRA_DEBUG(kLog, "HTTP/2 connection refused", field("error", nghttp2_strerror(result)));
  return false;
}

// The calls whose heads the last bytes completed start once the session has taken all of them,
// outside its callbacks: a request body in the same bytes is there when the call first reads,
// and a call that runs at once until its first wait does not run inside nghttp2.
void Connection::start_calls() {
  for (const std::shared_ptr<Stream>& stream : starting_) {
    // A stream reset in the same bytes is gone already (see on_stream_close).
    if (phase_.now() != Phase::closed && stream->call == Stream::Call::none &&
        stream->link == Stream::Link::open) {
      start_call(*stream);
    }
  }
  starting_.clear();
}

void Connection::flush() {
  while (!writing_ && phase_.now() < Phase::lingering) {
    if (!gather_output()) return;
    if (output_.empty()) {
      // An idle connection keeps no room for a batch it wrote.
      if (streams_.empty() && output_.capacity() > kWaitingReadSize) std::string().swap(output_);
      finish_if_done();
      return;
    }
    // The socket is non-blocking (see run): what it takes at once needs no wait and no
    // completion handler; only the rest is written asynchronously.
    error_code error;
    const std::size_t written = socket_.write_some(asio::buffer(output_), error);
    if (error && error != asio::error::would_block) {
      on_written(error);
      return;
    }
    if (written == output_.size()) continue;
    writing_ = true;
    asio::async_write(socket_, asio::buffer(output_.data() + written, output_.size() - written),
                      asio::bind_executor(executor_, [self = shared_from_this()](
                                                         const error_code& error, std::size_t) {
                        self->on_written(error);
                      }));
  }
}

// Takes the session's output, up to kWriteBatch, into output_; false when the session failed
// (the connection is being closed).
bool Connection::gather_output() {
  output_.clear();
  while (output_.size() < kWriteBatch) {
    const std::uint8_t* data = nullptr;
    const ssize_t length = nghttp2_session_mem_send(session_, &data);
    if (length < 0) {
      KOVRA_DEBUG(kLog, "HTTP/2 connection failed", field("error", nghttp2_strerror(length)));
      error_code ignored;
      socket_.close(ignored);  // ends the read loop
      return false;
    }
    if (length == 0) {
      // Submitted only once the refused block's answer has been taken: a session that is
      // terminating sends no more HEADERS.
      if (!phase_.enter(Phase::refused)) break;
      nghttp2_session_terminate_session2(session_, refused_last_id_, NGHTTP2_ENHANCE_YOUR_CALM);
      continue;
    }
    output_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  }
  return true;
}

void Connection::on_written(const error_code& error) {
  writing_ = false;
  if (phase_.now() == Phase::closed) return;
  if (error) {
    KOVRA_DEBUG(kLog, "HTTP/2 connection lost", field("error", error.message()));
    error_code ignored;
    socket_.close(ignored);  // ends the read loop
    return;
  }
  flush();
}

// Once the session has nothing more to do and its output is written, sends FIN and waits a
// little for the peer to close, so that our last frames are not lost to a reset.
void Connection::finish_if_done() {
  // While draining, streams may still be on their way.
  if (writing_ || !phase_.may_enter(Phase::lingering)) return;
  if (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_)) return;
  phase_.enter(Phase::lingering);
  error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  linger_timer_.expires_after(kLinger);
  linger_timer_.async_wait(
      asio::bind_executor(executor_, [self = shared_from_this()](const error_code& error) {
        if (error || self->phase_.now() == Phase::closed) return;
        error_code ignored;
        self->socket_.close(ignored);
      }));
}

void Connection::begin_shutdown() {
  if (!phase_.enter(Phase::draining)) return;
  // The notice tells the peer to open no more streams; the final GOAWAY follows once the PING
  // comes back, so that streams already on their way are still served.
  nghttp2_submit_shutdown_notice(session_);
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, kShutdownPing.data());
  grace_timer_.expires_after(kShutdownPingGrace);
  grace_timer_.async_wait(
      asio::bind_executor(executor_, [self = shared_from_this()](const error_code& error) {
        if (error || self->phase_.now() == Phase::closed) return;
        self->send_final_goaway();
        self->flush();
      }));
  flush();
}

// Submits only: the caller flushes (this may run inside a session callback).
void Connection::send_final_goaway() {
  if (phase_.now() != Phase::draining || !phase_.enter(Phase::ending)) return;
  grace_timer_.cancel();
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
}

void Connection::start_call(Stream& stream) {
  RequestHead& head = stream.head;
  if (head.authority.empty()) {
    if (auto host = head.headers.first("host")) head.authority = std::string(*host);
  }
  stream.call = Stream::Call::running;
  // From the connection task's executor: the call runs on this loop (see Connection).
  stream.task = util::spawn(executor_, run_call(stream.shared_from_this()), "http2 call");
}

// Answers 431 without a call; the rest of the request, if any, is not wanted (see
// on_frame_send).
void Connection::refuse_head(Stream& stream) {
  KOVRA_DEBUG(kLog, "HTTP/2 request head too large", field("stream", stream.id));
  stream.call = Stream::Call::reaped;  // request data is acknowledged and dropped
  stream.response = Stream::Response::ended;
  submit_head(stream, ResponseHead{431, {}}, true);
}

// A header block past the bound ends the connection, not only its stream: the fields of a
// block are checked and handed over as they are decoded, and a block of one-byte references to
// a large table entry makes the node do a thousand times the work the peer does, over and over
// on one connection. The head is answered 431 first, and the GOAWAY (ENHANCE_YOUR_CALM) that
// follows names its stream, so a client that sent a head too large learns why and does not
// retry it elsewhere; trailers reset their stream with ENHANCE_YOUR_CALM, and their call ends.
// Submits only, inside a session callback.
void Connection::refuse_block(const nghttp2_frame& frame) {
  phase_.enter(Phase::refusing);
  head_deadline_.due.reset();
  refused_last_id_ = nghttp2_session_get_last_proc_stream_id(session_);
  Stream* stream = find(frame.hd.stream_id);
  KOVRA_DEBUG(kLog, "HTTP/2 header block past the bound, closing the connection",
              field("stream", frame.hd.stream_id));
  if (stream == nullptr) return;  // refused already
  if (frame.headers.cat == NGHTTP2_HCAT_REQUEST) {
    stream->head = RequestHead{.version = HttpVersion::http2};  // nothing of it is kept
    refuse_head(*stream);
    refused_last_id_ = std::max(refused_last_id_, stream->id);
  } else {
    stream->trailers = Fields();
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_ENHANCE_YOUR_CALM);
  }
}

void Connection::end_inbound(Stream& stream) {
  stream.request = Stream::Request::ended;
  wake_waiter(stream.reader);
}

void Connection::wake(Stream& stream) {
  if (phase_.now() == Phase::closed || stream.wake_queued)
    return;  // tear_down handles every stream
  stream.wake_queued = true;
  woken_.push_back(stream.shared_from_this());
  // A call that answers at once, while its head is being fed, is taken up right after; the post
  // serves the calls that answer later.
  if (feeding_ || std::exchange(service_posted_, true)) return;
  asio::post(executor_, [self = shared_from_this()] { self->service_woken(); });
}

void Connection::service_woken() {
  service_posted_ = false;
  take_up_woken();
  flush();
}

// Takes up every woken stream; the caller flushes.
void Connection::take_up_woken() {
  servicing_.swap(woken_);
  for (const std::shared_ptr<Stream>& stream : servicing_) {
    stream->wake_queued = false;
    if (phase_.now() != Phase::closed) service(*stream);
  }
  servicing_.clear();
}

// Takes up what the call queued; the caller flushes.
void Connection::service(Stream& stream) {
  const std::size_t consume = std::exchange(stream.consume_owed, 0);
  std::optional<ResponseHead> head = std::exchange(stream.head_out, std::nullopt);
  const bool resume =
      stream.data_deferred && (stream.out_bytes > 0 || stream.trailers_out || stream.finish_out);
  if (resume) stream.data_deferred = false;
  if (stream.link != Stream::Link::closed) {
    if (consume != 0) nghttp2_session_consume_stream(session_, stream.id, consume);
    if (head) submit_head(stream, *head, stream.head_end_stream);
    if (resume) nghttp2_session_resume_data(session_, stream.id);
  }
  if (stream.call == Stream::Call::ended) reap_call(stream);
}

void Connection::submit_head(Stream& stream, const ResponseHead& head, bool end_stream) {
  char status[16];
  const auto [end, error] = std::to_chars(status, status + sizeof status, head.status);
  (void)error;
  fields_.clear();
  fields_.push_back(make_nv(":status", std::string_view(status, end - status)));
  for (const auto& [name, value] : head.headers) fields_.push_back(make_nv(name, value));
  int result = 0;
  if (end_stream) {
    // No data provider: one HEADERS frame with END_STREAM.
    result = nghttp2_submit_response(session_, stream.id, fields_.data(), fields_.size(), nullptr);
  } else {
    nghttp2_data_provider body;
    body.source.ptr = &stream;
    body.read_callback = &Connection::read_body;
    result = nghttp2_submit_response(session_, stream.id, fields_.data(), fields_.size(), &body);
  }
  if (result != 0) {
    report_unsent_block(stream, "head", result);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
  }
}

// A header block of ours that nghttp2 would not take or send (one past the 64 KiB it sends at
// most, say). The caller resets the stream: its peer would otherwise wait for an answer that
// never comes. The first of a connection is a warning, the others go to debug, so that a peer
// that provokes one on every stream floods no log.
void Connection::report_unsent_block(const Stream& stream, const char* block, int error) {
  const telemetry::Level level =
      std::exchange(unsent_block_warned_, true) ? telemetry::Level::debug : telemetry::Level::warn;
  KOVRA_EVENT(kLog, level, "HTTP/2 response header block not sent, stream reset",
              field("stream", stream.id), field("block", block),
              field("error", nghttp2_strerror(error)));
}

// The call's task has ended: a response it left unfinished is reset; a finished one whose
// request is still coming ends the stream with NO_ERROR once the response is out; request data
// nobody will read is acknowledged and dropped.
void Connection::reap_call(Stream& stream) {
  stream.call = Stream::Call::reaped;
  if (stream.link != Stream::Link::closed) {
    if (stream.response == Stream::Response::open && !stream.answer_refused) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    } else if (stream.response == Stream::Response::sent &&
               nghttp2_session_get_stream_remote_close(session_, stream.id) == 0) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_NO_ERROR);
    }
    const std::size_t unread =
        std::exchange(stream.held, 0) + std::exchange(stream.consume_owed, 0);
    stream.drop_inbound();
    if (unread != 0) nghttp2_session_consume_stream(session_, stream.id, unread);
  }
  forget_if_finished(stream);
}

void Connection::forget_if_finished(Stream& stream) {
  if (stream.link == Stream::Link::closed &&
      (stream.call == Stream::Call::none || stream.call == Stream::Call::reaped)) {
    if (stream.task.valid() && !stream.task.done()) {
      std::erase_if(finishing_calls_, [](const util::Task& task) { return task.done(); });
      finishing_calls_.push_back(std::move(stream.task));
    }
    streams_.erase(stream.id);  // may destroy `stream`
    if (streams_.empty()) arm_idle_timer();
  }
}

void Connection::refuse_answer(Stream& stream, const AnswerRefused& why) {
  if (phase_.now() == Phase::closed || stream.link == Stream::Link::closed) return;
  stream.answer_refused = true;
  KOVRA_DEBUG(kLog, "HTTP/2 response refused for the connection's answer bound",
              field("stream", stream.id), field("reason", why), field("held", answers_->held()),
              field("bound", limits_.max_connection_answer_buffer));
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_ENHANCE_YOUR_CALM);
  flush();
}

void Connection::time_out_body(Stream& stream) {
  if (phase_.now() == Phase::closed || stream.link == Stream::Link::closed) return;
  KOVRA_DEBUG(kLog, "HTTP/2 request body timed out", field("stream", stream.id));
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_CANCEL);
  flush();
}

// A stream reset at once or refused (see kResetWindow); submits only, inside a callback.
void Connection::count_abuse() {
  ++premature_resets_;
  if (streams_opened_ < kResetWindow || 2 * premature_resets_ <= streams_opened_) return;
  if (!phase_.enter(Phase::ending)) return;  // a GOAWAY ends the session already
  KOVRA_DEBUG(kLog, "HTTP/2 peer resets most of its streams at once, closing",
              field("streams", streams_opened_), field("resets", premature_resets_));
  nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
}

// Arms `deadline` for `after` from now; `expired` runs once it passes, unless it is disarmed
// (due reset) or set again before.
void Connection::set_deadline(Deadline& deadline, std::chrono::steady_clock::duration after,
                              void (Connection::*expired)()) {
  deadline.due = std::chrono::steady_clock::now() + after;
  if (!deadline.waiting) wait_for(deadline, expired);
}

void Connection::wait_for(Deadline& deadline, void (Connection::*expired)()) {
  deadline.waiting = true;
  deadline.timer.expires_at(*deadline.due);
  deadline.timer.async_wait(asio::bind_executor(
      executor_, [self = shared_from_this(), &deadline, expired](const error_code& error) {
        deadline.waiting = false;
        if (error || self->phase_.now() == Phase::closed || !deadline.due) return;
        if (std::chrono::steady_clock::now() < *deadline.due) {
          self->wait_for(deadline, expired);  // it moved meanwhile
          return;
        }
        deadline.due.reset();
        (self.get()->*expired)();
      }));
}

// The client's SETTINGS frame, and each header block, must arrive whole within the head
// time-out. Blocks never interleave (CONTINUATION frames follow their HEADERS at once) and none
// comes before the SETTINGS frame, so one deadline serves the connection.
void Connection::arm_head_timer() {
  set_deadline(head_deadline_, limits_.head_timeout, &Connection::head_timed_out);
}

void Connection::head_timed_out() {
  KOVRA_DEBUG(kLog, greeting_.now() == Greeting::settled ? "HTTP/2 header block timed out"
                                                         : "HTTP/2 client SETTINGS timed out");
  nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  flush();
}

// Only streams count as activity: frames such as PING or SETTINGS do not keep a connection.
void Connection::arm_idle_timer() {
  if (phase_.now() != Phase::open) return;
  if (idle_) idle_->idle();
  set_deadline(idle_deadline_, limits_.idle_timeout, &Connection::idle_timed_out);
}

void Connection::idle_timed_out() {
  if (phase_.now() != Phase::open || !streams_.empty()) return;
  KOVRA_DEBUG(kLog, "HTTP/2 connection idle, closing it");
  if (idle_) idle_->busy();
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  flush();
}

// The listener wants this connection's slot for a new one; a call may have begun since it chose
// this connection.
void Connection::close_if_idle() {
  const bool heads_only = std::all_of(streams_.begin(), streams_.end(), [](const auto& entry) {
    return entry.second->call == Stream::Call::none;
  });
  if (phase_.now() != Phase::open || !heads_only || !idle_->is_idle()) return;
  KOVRA_DEBUG(kLog,
              "HTTP/2 connection idle or still sending heads at the connection bound, "
              "closing it");
  idle_->busy();
  idle_deadline_.due.reset();
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  flush();
}

// The stream (Link::closed) or the connection (Link::gone) is gone: output is dropped, a request
// that had not ended fails, and a waiting call wakes up to see it.
void Connection::lose_peer(Stream& stream, Stream::Link link) {
  if (stream.link == Stream::Link::open) stream.link = link;
  if (stream.request != Stream::Request::ended) stream.request = Stream::Request::failed;
  wake_waiter(stream.reader);
  wake_waiter(stream.writer);
}

asio::awaitable<void> Connection::tear_down() {
  phase_.enter(Phase::closed);
  if (idle_) idle_->busy();
  error_code ignored;
  socket_.close(ignored);
  grace_timer_.cancel();
  linger_timer_.cancel();
  head_deadline_.timer.cancel();
  idle_deadline_.timer.cancel();

  // Every call still running has lost its peer, and is aborted; the connection goes only once
  // all of them, and those still finishing, have ended.
  std::vector<util::Task> calls = std::exchange(finishing_calls_, {});
  woken_.clear();
  for (auto& [id, stream] : streams_) {
    lose_peer(*stream, Stream::Link::gone);
    if (stream->task.valid()) calls.push_back(stream->task);
  }
  // The wait must work even when this connection's own task was aborted.
  co_await asio::this_coro::reset_cancellation_state();
  try {
    co_await util::abort_and_join(std::move(calls));
  } catch (const util::Aborted&) {
    // Aborted again during the wait, which went on: the calls have ended all the same.
  }
  streams_.clear();
}

int Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                                 void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto& self = *static_cast<Connection*>(user_data);
  const std::int32_t id = frame->hd.stream_id;
  self.arm_head_timer();
  self.block_size_.reset();
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
  ++self.streams_opened_;
  // Calls that still run after their stream closed count too, so that resetting streams at
  // once does not make room for more calls.
  if (self.streams_.size() >= self.limits_.max_concurrent_streams) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    self.count_abuse();
    return 0;  // the block is still decoded, and dropped: no stream data is attached
  }
  self.idle_deadline_.due.reset();
  // Until a head is whole no call has begun: a connection with nothing but heads arriving may go
  // at the connection bound.
  if (self.idle_ && self.streams_.empty()) self.idle_->heading();
  try {
    auto stream = std::make_shared<Stream>(self.shared_from_this(), self.budget_, id);
    stream->head.version = HttpVersion::http2;
    nghttp2_session_set_stream_user_data(session, id, stream.get());
    self.streams_[id] = std::move(stream);
    return 0;
  } catch (const std::exception&) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                          std::size_t name_length, const std::uint8_t* value,
                          std::size_t value_length, std::uint8_t, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto& self = *static_cast<Connection*>(user_data);
  if (!self.block_size_.add(name_length, value_length)) {
    self.refuse_block(*frame);
    return NGHTTP2_ERR_CALLBACK_FAILURE;  // nghttp2 decodes (and checks) not one field more
  }
  Stream* stream = self.find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  const bool request = frame->headers.cat == NGHTTP2_HCAT_REQUEST;
  const std::string_view key(reinterpret_cast<const char*>(name), name_length);
  try {
    std::string text(reinterpret_cast<const char*>(value), value_length);
    RequestHead& head = stream->head;
    if (!request) {
      stream->trailers.add_lower_case(key, std::move(text));  // nghttp2 refuses pseudo-headers here
    } else if (key.starts_with(':')) {
      if (key == ":method") {
        head.method = std::move(text);
      } else if (key == ":path") {
        head.path = std::move(text);
      } else if (key == ":authority") {
        head.authority = std::move(text);
      }
    } else {
      head.headers.add_lower_case(key, std::move(text));
    }
    return 0;
  } catch (const std::exception&) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& self = *static_cast<Connection*>(user_data);
  try {
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        self.head_deadline_.due.reset();
        Stream* stream = self.find(frame->hd.stream_id);
        if (stream == nullptr) break;
        const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          if (self.idle_) self.idle_->busy();
          if (end) stream->request = Stream::Request::ended;     // the call has not started yet
          self.starting_.push_back(stream->shared_from_this());  // see start_calls
        } else if (end) {
          self.end_inbound(*stream);
        }
        break;
      }
      case NGHTTP2_DATA:
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
          if (Stream* stream = self.find(frame->hd.stream_id)) self.end_inbound(*stream);
        }
        break;
      case NGHTTP2_RST_STREAM: {
        Stream* stream = self.find(frame->hd.stream_id);
        if (stream == nullptr || stream->call >= Stream::Call::ended) break;
        if (std::chrono::steady_clock::now() - stream->opened >= kPrematureReset) break;
        self.count_abuse();
        break;
      }
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && self.greeting_.enter(Greeting::settled)) {
          self.head_deadline_.due.reset();
        }
        break;
      case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0 && self.phase_.now() == Phase::draining &&
            std::memcmp(frame->ping.opaque_data, kShutdownPing.data(), kShutdownPing.size()) == 0) {
          self.send_final_goaway();
        }
        break;
      default:
        break;
    }
    return 0;
  } catch (const std::exception&) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int Connection::on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                   const std::uint8_t* data, std::size_t length, void* user_data) {
  auto& self = *static_cast<Connection*>(user_data);
  // The connection window is given back at once: only the stream's window holds a peer back,
  // so one stalled stream never stalls the others.
  nghttp2_session_consume_connection(session, length);
  Stream* stream = self.find(stream_id);
  if (stream == nullptr) return 0;
  std::size_t acknowledge = length;
  if (stream->request == Stream::Request::receiving && stream->call < Stream::Call::ended) {
    if (!stream->budget->try_take(length)) {
      stream->request = Stream::Request::refused;
      // The connection holds all it may for its calls: this stream gives way, and its call
      // ends. (The bytes are dropped; the stream window is settled as if they were read.)
      KOVRA_DEBUG(kLog, "HTTP/2 request data over the connection's buffer bound",
                  field("stream", stream_id), field("held", stream->budget->held()));
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_ENHANCE_YOUR_CALM);
    } else {
      try {
        stream->inbound.append(reinterpret_cast<const char*>(data), length);
      } catch (const std::exception&) {
        stream->budget->give_back(length);
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
      acknowledge = 0;
      stream->held += length;
      wake_waiter(stream->reader);
    }
  }
  if (acknowledge != 0) nghttp2_session_consume_stream(session, stream_id, acknowledge);
  return 0;
}

int Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                                void* user_data) {
  auto& self = *static_cast<Connection*>(user_data);
  Stream* stream = self.find(stream_id);
  if (stream == nullptr) return 0;
  lose_peer(*stream, Stream::Link::closed);
  // A call that has answered in full may end in its own time.
  const bool abort =
      stream->response == Stream::Response::open && stream->call < Stream::Call::ended;
  if (abort && stream->task.valid()) stream->task.abort();
  self.forget_if_finished(*stream);
  return 0;
}

int Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame,
                              void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  auto& self = *static_cast<Connection*>(user_data);
  Stream* stream = self.find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  stream->response = Stream::Response::sent;
  if (stream->call == Stream::Call::reaped &&
      nghttp2_session_get_stream_remote_close(session, stream->id) == 0) {
    // The call is over and has answered; the rest of its request is not wanted.
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

// A response head or trailer block that nghttp2 did not send, such as one past its bound: the
// stream is reset, unless it is already gone or going.
int Connection::on_frame_not_send(nghttp2_session* session, const nghttp2_frame* frame,
                                  int lib_error_code, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (lib_error_code == NGHTTP2_ERR_STREAM_CLOSED || lib_error_code == NGHTTP2_ERR_STREAM_CLOSING ||
      lib_error_code == NGHTTP2_ERR_SESSION_CLOSING) {
    return 0;
  }
  auto& self = *static_cast<Connection*>(user_data);
  Stream* stream = self.find(frame->hd.stream_id);
  if (stream == nullptr || stream->link == Stream::Link::closed) return 0;
  self.report_unsent_block(
      *stream, frame->headers.cat == NGHTTP2_HCAT_HEADERS ? "trailers" : "head", lib_error_code);
  nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
  return 0;
}

ssize_t Connection::read_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf,
                              std::size_t length, std::uint32_t* data_flags,
                              nghttp2_data_source* source, void* user_data) {
  Stream& stream = *static_cast<Stream*>(source->ptr);
  std::size_t copied = 0;
  std::optional<Fields> trailers;
  bool deferred = false;
  {
    auto& chunks = stream.out_chunks;
    while (copied < length && stream.out_front < chunks.size()) {
      std::string& chunk = chunks[stream.out_front];
      const std::size_t n = std::min(length - copied, chunk.size() - stream.out_offset);
      std::memcpy(buf + copied, chunk.data() + stream.out_offset, n);
      copied += n;
      stream.out_offset += n;
      if (stream.out_offset == chunk.size()) {
        std::string().swap(chunk);
        ++stream.out_front;
        stream.out_offset = 0;
      }
    }
    if (stream.out_front == chunks.size()) {
      chunks.clear();
      stream.out_front = 0;
    } else if (stream.out_front >= 32) {
      chunks.erase(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(stream.out_front));
      stream.out_front = 0;
    }
    stream.out_bytes -= copied;
    static_cast<Connection*>(user_data)->give_answer_bytes(copied);
    if (stream.out_bytes <= kOutboundBuffer) wake_waiter(stream.writer);
    if (stream.out_bytes == 0) {
      if (stream.trailers_out) {
        trailers = std::move(stream.trailers_out);
        stream.trailers_out.reset();
        *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      } else if (stream.finish_out) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (copied == 0) {
        stream.data_deferred = true;
        deferred = true;
      }
    }
  }
  if (trailers) {
    auto& self = *static_cast<Connection*>(user_data);
    self.fields_.clear();
    for (const auto& [name, value] : *trailers) self.fields_.push_back(make_nv(name, value));
    const int result =
        nghttp2_submit_trailer(session, stream_id, self.fields_.data(), self.fields_.size());
    if (result != 0) {
      self.report_unsent_block(stream, "trailers", result);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream (INTERNAL_ERROR)
    }
  }
  if (deferred) return NGHTTP2_ERR_DEFERRED;
  return static_cast<ssize_t>(copied);
}

}  // namespace

asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, std::string received,
                                  CallHandler handler, util::CancellationToken shutdown,
                                  Limits limits, std::shared_ptr<BufferBudget> port_budget,
                                  std::shared_ptr<IdleConnections> idle) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  const asio::any_io_executor base = util::underlying_executor(executor);
  const auto* loop = base.target<asio::io_context::executor_type>();
  if (loop == nullptr || !util::is_single_threaded_loop(*loop)) {
    // The calls' tasks would get strands of their own and race with the connection.
    throw Error("An HTTP/2 connection is served on a task on a runtime loop");
  }
  auto connection =
      std::make_shared<Connection>(std::move(socket), std::move(executor), std::move(handler),
                                   shutdown.child(), limits, std::move(port_budget));
  co_await connection->run(std::move(received), std::move(idle));
}

}  // namespace kovra::gateway::http
