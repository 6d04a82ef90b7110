#include "gateway/http/http1_connection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/system_error.hpp>

#include "gateway/http/phases.h"
#include "telemetry/log.h"
#include "util/async.h"
#include "util/error.h"
#include "util/task.h"

namespace kovra::gateway::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constinit telemetry::LogTarget kLog{"kovra::gateway::http::http1"};

// One socket read, and so the largest body piece beyond what was already buffered. The read
// buffer holds a header, or an incomplete chunk line or trailer section, plus one read.
constexpr std::size_t kReadSize = 64 * 1024;
// Body pieces read ahead of the handler before the connection stops reading.
constexpr std::size_t kBodyPiecesAhead = 2;
// Response pieces a handler may queue before its sends wait for the socket.
constexpr std::size_t kOutputPieces = 8;
// Queued response pieces written together in one gathering write.
constexpr std::size_t kWriteBatch = 16;
// Request body left unread by a handler that is read and discarded to keep the connection;
// beyond this the connection is closed instead.
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;
// How long, and for how many bytes, a connection that closes after its response goes on reading
// what the client still sends.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerLimit = 1024 * 1024;

constexpr std::string_view kCrlf = "\r\n";

// Parses one request into a RequestHead as it arrives: fields in order with lower-case names,
// body bytes collected in `body` until taken, trailer fields of a chunked body in `trailers`.
class RequestParser final : public beast::http::basic_parser<true> {
 public:
  // `header_list_limit`: Limits::max_header_list_size, which bounds the head as sent too.
  explicit RequestParser(std::size_t header_list_limit) : header_size_(header_list_limit) {
    header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(header_list_limit, std::numeric_limits<std::uint32_t>::max())));
    // The body is streamed to the handler piece by piece; how much of it to accept is the
    // handler's decision.
    body_limit(boost::none);
  }

  RequestHead head;
  std::string body;
  Fields trailers;
  int version = 11;

 private:
  void on_request_impl(beast::http::verb, beast::string_view method, beast::string_view target,
                       int http_version, error_code&) override {
    head.version = HttpVersion::http1_1;
    head.method.assign(method.data(), method.size());
    head.path.assign(target.data(), target.size());
    version = http_version;
  }

  void on_response_impl(int, beast::string_view, int, error_code&) override {}

  void on_field_impl(beast::http::field name, beast::string_view name_text,
                     beast::string_view value, error_code& ec) override {
    if (!header_size_.add(name_text.size(), value.size())) {
      ec = beast::http::error::header_limit;
      return;
    }
    const std::string_view name_view(name_text.data(), name_text.size());
    std::string value_text(value.data(), value.size());
    // Past the head, the fields are the trailers of a chunked body.
    if (is_header_done()) {
      trailers.add(name_view, std::move(value_text));
      return;
    }
    if (name == beast::http::field::host && !has_host_) {
      has_host_ = true;
      head.authority = value_text;
    }
    if (name == beast::http::field::transfer_encoding) has_transfer_encoding_ = true;
    head.headers.add(name_view, std::move(value_text));
  }

  void on_header_impl(error_code& ec) override {
    header_size_.reset();  // the trailers count on their own
    // A transfer coding other than a final "chunked" leaves the body's length unknown; reading
    // on would take the body for the next request.
    if (has_transfer_encoding_ && !chunked()) ec = beast::http::error::bad_transfer_encoding;
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(beast::string_view data, error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }

  // Chunk extensions carry nothing for us and are ignored.
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }

  void on_finish_impl(error_code&) override {}

  HeaderListSize header_size_;
  bool has_host_ = false;
  bool has_transfer_encoding_ = false;
};

// What the connection read for a call, handed over through a bounded queue.
struct BodyPiece {
  std::string data;
  bool end = false;
  BodyLease lease;                 // `data` in the connection's buffer bound
  Fields trailers;                 // with `end`
  std::optional<BodyError> error;  // the body is malformed; nothing follows
};

// Bytes of a response as a call queues them: `framing` as is, then, when not empty, `payload`
// followed by CRLF (the data of one chunk).
struct OutPiece {
  std::string framing;
  std::string payload;
};

using BodyQueue = util::BoundedQueue<BodyPiece>;
using OutQueue = util::BoundedQueue<OutPiece>;

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A field that may go on the wire as it stands: a token for a name, and a value that cannot end
// the field early.
bool is_sendable_field(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!is_token_char(c)) return false;
  }
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Fields that frame the message; the connection writes its own.
bool is_framing_field(std::string_view name) {
  return beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding") ||
         beast::iequals(name, "connection");
}

void append_fields(std::string& out, const Fields& fields, std::string_view section) {
  for (const auto& [name, value] : fields) {
    if (is_framing_field(name)) continue;
    if (!is_sendable_field(name, value)) {
      KOVRA_WARN(kLog, "Dropped a response field that cannot be sent on HTTP/1.1",
                 telemetry::field("section", section), telemetry::field("name", name));
      continue;
    }
    out += name;
    out += ": ";
    out += value;
    out += kCrlf;
  }
}

std::string status_line(unsigned status) {
  const beast::http::status known = beast::http::int_to_status(status);
  const beast::string_view reason = known == beast::http::status::unknown
                                        ? beast::string_view()
                                        : beast::http::obsolete_reason(known);
  return fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(reason.data(), reason.size()));
}

// A response that has no body by definition.
bool is_bodiless_status(unsigned status) { return status == 204 || status == 304; }

// A response without a body made by the connection itself.
std::string plain_response(unsigned status, bool close) {
  std::string out = status_line(status);
  if (close) out += "connection: close\r\n";
  out += "content-length: 0\r\n\r\n";
  return out;
}

// The ServerCall of one HTTP/1.1 request. It runs on the call's own task and talks to the
// connection only through the two queues, so it may outlive the connection.
class Http1Call final : public ServerCall {
 public:
  // `mark`, when given, is the connection's entry among the port's connections.
  Http1Call(RequestHead head, bool expect_continue, bool close_requested,
            std::shared_ptr<BodyQueue> body, std::shared_ptr<OutQueue> out,
            util::CancellationToken shutdown, std::shared_ptr<IdleConnections::Entry> mark)
      : head_(std::move(head)),
        close_requested_(close_requested),
        body_queue_(std::move(body)),
        out_(std::move(out)),
        shutdown_(std::move(shutdown)),
        mark_(std::move(mark)),
        body_(expect_continue ? Body::awaiting_continue : Body::reading) {}

  const RequestHead& request() const noexcept override { return head_; }
  Fields take_request_headers() override { return std::move(head_.headers); }

  asio::awaitable<BodyChunk> read() override {
    if (body_.now() == Body::ended) co_return BodyChunk{{}, true, {}};
    if (failure_) throw *failure_;
    if (body_.now() == Body::awaiting_continue && !head_sent()) {
      // The client waits for this before it sends the body.
      body_.enter(Body::reading);
      OutPiece go_on{"HTTP/1.1 100 Continue\r\n\r\n", {}};
      co_await put(std::move(go_on));
    }
    std::optional<BodyPiece> piece = co_await body_queue_->pop();
    if (!piece) {
      failure_ = BodyError(BodyError::Reason::reset, "The HTTP/1.1 connection is closed");
      throw *failure_;
    }
    if (piece->error) {
      failure_ = std::move(piece->error);
      throw *failure_;
    }
    if (piece->end) {
      body_.enter(Body::ended);
      trailers_ = std::move(piece->trailers);
    }
    co_return BodyChunk{std::move(piece->data), piece->end, std::move(piece->lease)};
  }

  const Fields& request_trailers() const noexcept override { return trailers_; }

  void mark_authenticated() noexcept override {
    if (mark_) mark_->authenticate();
  }

  // For the connection, once the call's task has ended.
  bool announced_close() const noexcept { return announced_close_; }
  // The client still waits for "100 Continue" before it sends the body it announced.
  bool continue_pending() const noexcept { return body_.now() == Body::awaiting_continue; }

  // No more output: the connection's writer ends once it has written what is queued.
  void close_output() { out_->close(); }

 private:
  // The request body as the call reads it, moved on only where may_enter allows:
  // awaiting_continue -> reading once "100 Continue" has gone out (the first read sends it,
  // unless the response head went first), and either -> ended with the body's last piece.
  enum class Body {
    awaiting_continue,  // the client announced its body and waits for "100 Continue"
    reading,
    ended,  // read() has handed out the end
  };
  static constexpr bool may_enter(Body from, Body to) noexcept {
    switch (to) {
      case Body::awaiting_continue:
        return false;
      case Body::reading:
        return from == Body::awaiting_continue;
      case Body::ended:
        return from != Body::ended;
    }
    return false;
  }

  asio::awaitable<void> write_head(ResponseHead head, bool end_stream) override {
    const bool close = close_requested_ || shutdown_.is_cancelled();
    OutPiece piece{status_line(head.status), {}};
    append_fields(piece.framing, head.headers, "header");
    if (close) piece.framing += "connection: close\r\n";
    if (end_stream) {
      if (!is_bodiless_status(head.status)) piece.framing += "content-length: 0\r\n";
    } else {
      piece.framing += "transfer-encoding: chunked\r\n";
    }
    piece.framing += kCrlf;
    announced_close_ = close;
    co_await put(std::move(piece));
  }

  asio::awaitable<void> write_data(std::string bytes) override {
    // An empty chunk would end the body.
    if (bytes.empty()) co_return;
    OutPiece piece{fmt::format("{:x}\r\n", bytes.size()), std::move(bytes)};
    co_await put(std::move(piece));
  }

  asio::awaitable<void> write_trailers(Fields trailers) override {
    OutPiece piece{"0\r\n", {}};
    append_fields(piece.framing, trailers, "trailer");
    piece.framing += kCrlf;
    co_await put(std::move(piece));
  }

  asio::awaitable<void> write_finish() override {
    OutPiece piece{"0\r\n\r\n", {}};
    co_await put(std::move(piece));
  }

  asio::awaitable<void> put(OutPiece piece) {
    const bool taken = co_await out_->push(std::move(piece));
    if (!taken) {
      throw Error("The HTTP/1.1 connection no longer takes a response");
    }
  }

  const RequestHead head_;
  const bool close_requested_;
  const std::shared_ptr<BodyQueue> body_queue_;
  const std::shared_ptr<OutQueue> out_;
  const util::CancellationToken shutdown_;
  const std::shared_ptr<IdleConnections::Entry> mark_;

  Phases<Body, &Http1Call::may_enter> body_;
  Fields trailers_;
  std::optional<BodyError> failure_;  // read() throws it again
  bool announced_close_ = false;      // the head told the client the connection closes after it
};

// The body of a call's task.
asio::awaitable<void> run_call(std::shared_ptr<const CallHandler> handler,
                               std::shared_ptr<Http1Call> call) {
  // However the handler ends, even aborted, the connection's writer learns that nothing more
  // comes.
  struct CloseOutput {
    Http1Call& call;
    ~CloseOutput() { call.close_output(); }
  } close_output{*call};
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  try {
    co_await (*handler)(*call);
  } catch (const std::exception& error) {
    if (util::is_aborted(error, cancellation)) throw;
    KOVRA_WARN(kLog, "HTTP/1.1 call failed", telemetry::field("path", call->request().path),
               telemetry::field("error", error));
  }
}

// One HTTP/1.1 connection, owned by the loop that runs its task. Its coroutines (the request
// loop with the response writer, and the body reader of the call in progress) run on that task's
// executor, the only place that touches the socket and the read buffer. Each call runs on a task
// of its own, a child on the same loop, and reaches the connection through a body queue and an
// output queue.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::string received, CallHandler handler,
             util::CancellationToken shutdown, Limits limits,
             std::shared_ptr<BufferBudget> port_budget)
      : socket_(std::move(socket)),
        buffer_(std::max(limits.max_header_list_size + kReadSize, received.size())),
        handler_(std::make_shared<const CallHandler>(std::move(handler))),
        shutdown_(std::move(shutdown)),
        limits_(limits),
        budget_(
            std::make_shared<BufferBudget>(limits.max_connection_buffer, std::move(port_budget))) {
    const std::size_t size = received.size();
    asio::buffer_copy(buffer_.prepare(size), asio::buffer(received));
    buffer_.commit(size);
  }

  // Registers the connection with `idle`: closed at the listener's request while it waits for its
  // next request. Call before run(), on the connection's executor.
  void watch_idle(IdleConnections& idle, asio::any_io_executor executor) {
    std::weak_ptr<Connection> weak = weak_from_this();
    idle_ = idle.add(std::move(executor), [weak] {
      auto self = weak.lock();
      if (!self || !self->idle_->is_idle()) return;
      KOVRA_DEBUG(kLog,
                  "HTTP/1.1 connection idle or still sending its head at the connection "
                  "bound, closing it");
      self->idle_->busy();
      self->shutdown_.cancel();  // the wait for the next request gives way at once
    });
  }

  static asio::awaitable<void> run(std::shared_ptr<Connection> self) {
    try {
      co_await self->serve();
      if (self->phase_.now() == Phase::lingering) co_await self->linger();
    } catch (const std::exception& error) {
      KOVRA_DEBUG(kLog, "HTTP/1.1 connection ended", telemetry::field("error", error));
    }
    self->close();
    // A call and its body reader left running (the connection was aborted or failed during the
    // call) were aborted by close(); the connection ends once they have.
    co_await asio::this_coro::reset_cancellation_state();
    try {
      co_await util::join_all_or_abort({self->call_task_, self->reader_task_});
    } catch (const util::Aborted&) {
      // Aborted again during the wait, which went on: they have ended all the same.
    }
  }

 private:
  enum class Arrival { request, closed, malformed, too_large };
  enum class ReadOutcome { data, closed, shutdown, timeout };

  // The connection's life, moved on only where may_enter allows: waiting -> calling -> answered
  // -> waiting for each request; waiting or answered -> lingering after the last response when
  // input may be left unread; any phase -> closed.
  enum class Phase {
    waiting,    // for the next request's head
    calling,    // a call runs, its body reader beside it
    answered,   // the call has ended and its body reader is told to stop
    lingering,  // the last response is out; see linger
    closed,     // see close
  };
  static constexpr bool may_enter(Phase from, Phase to) noexcept {
    switch (to) {
      case Phase::waiting:
        return from == Phase::answered;
      case Phase::calling:
        return from == Phase::waiting;
      case Phase::answered:
        return from == Phase::calling;
      case Phase::lingering:
        return from == Phase::waiting || from == Phase::answered;
      case Phase::closed:
        return from != Phase::closed;
    }
    return false;
  }
  bool reader_stopped() const noexcept { return phase_.now() != Phase::calling; }

  // How the request in progress fares. It only gets worse (see worsen).
  enum class Exchange {
    fine,
    body_failed,  // the request body was refused: the connection closes after the answer
    broken,       // the peer went away or its body timed out, or a write failed: nothing more
                  // is written, and the connection closes at once
  };
  void worsen(Exchange to) noexcept { exchange_ = std::max(exchange_, to); }

  asio::awaitable<void> serve() {
    for (bool first = true;; first = false) {
      if (!first) phase_.enter(Phase::waiting);
      if (shutdown_.is_cancelled()) co_return;
      parser_.emplace(limits_.max_header_list_size);
      const Arrival arrival = co_await read_header(first);
      if (arrival == Arrival::closed) co_return;
      if (arrival == Arrival::malformed || arrival == Arrival::too_large) {
        if (co_await write_plain(arrival == Arrival::too_large ? 431 : 400, true)) {
          phase_.enter(Phase::lingering);
        }
        co_return;
      }
      const bool keep_open = co_await serve_call();
      if (!keep_open) {
        // Only a request whose input may not have been read to its end needs the lingering
        // close.
        if (exchange_ == Exchange::body_failed ||
            (exchange_ == Exchange::fine && !parser_->is_done())) {
          phase_.enter(Phase::lingering);
        }
        co_return;
      }
    }
  }

  // Reads until the request's header is complete. Only here, between requests, does the
  // connection give way to shutdown at once. Waiting for a request's first byte is idle time,
  // closed after the idle time-out; the head must then be complete within the head time-out
  // (the first request's from the start of the connection).
  asio::awaitable<Arrival> read_header(bool first) {
    std::optional<Clock::time_point> head_deadline;
    if (first) head_deadline = Clock::now() + limits_.head_timeout;
    const Clock::time_point idle_deadline = Clock::now() + limits_.idle_timeout;
    if (idle_ && !head_deadline && buffer_.size() == 0) idle_->idle();
    for (;;) {
      if (buffer_.size() > 0) {
        // Until the head is whole no call has begun: at the connection bound it may go.
        if (idle_) idle_->heading();
        if (!head_deadline) head_deadline = Clock::now() + limits_.head_timeout;
        error_code ec;
        const std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (!ec && parser_->is_header_done()) {
          if (idle_) idle_->busy();
          co_return Arrival::request;
        }
        if (ec && ec != beast::http::error::need_more && idle_) idle_->busy();
        if (ec == beast::http::error::header_limit) {
          KOVRA_DEBUG(kLog, "HTTP/1.1 request head too large");
          co_return Arrival::too_large;
        }
        if (ec && ec != beast::http::error::need_more) {
          KOVRA_DEBUG(kLog, "Malformed HTTP/1.1 request", telemetry::field("error", ec.message()));
          co_return Arrival::malformed;
        }
      }
      const ReadOutcome outcome = co_await read_or_shutdown(head_deadline.value_or(idle_deadline));
      switch (outcome) {
        case ReadOutcome::data:
          break;
        case ReadOutcome::closed:
          if (idle_) idle_->busy();
          co_return buffer_.size() >= buffer_.max_size() ? Arrival::too_large : Arrival::closed;
        case ReadOutcome::shutdown:
          if (idle_) idle_->busy();
          co_return Arrival::closed;
        case ReadOutcome::timeout:
          if (idle_) idle_->busy();
          KOVRA_DEBUG(kLog, head_deadline ? "HTTP/1.1 request head timed out"
                                          : "HTTP/1.1 connection idle, closing it");
          co_return Arrival::closed;
      }
    }
  }

  // One read into the buffer, given up when shutdown or `deadline` comes first. `closed` also
  // stands for a full buffer.
  asio::awaitable<ReadOutcome> read_or_shutdown(std::chrono::steady_clock::time_point deadline) {
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) co_return ReadOutcome::closed;
    const auto [ended, ec, bytes] =
        co_await read_before(buffer_.prepare(std::min(kReadSize, room)), deadline, shutdown_);
    buffer_.commit(bytes);
    // Bytes that came in together with the shutdown or the deadline are not lost: the next read
    // sees the shutdown at once.
    if (bytes > 0 && !ec) co_return ReadOutcome::data;
    switch (ended) {
      case ReadEnd::read:
        co_return ReadOutcome::closed;
      case ReadEnd::stop:
        co_return ReadOutcome::shutdown;
      case ReadEnd::deadline:
        co_return ReadOutcome::timeout;
    }
    co_return ReadOutcome::closed;
  }

  enum class ReadEnd { read, stop, deadline };
  struct ReadResult {
    ReadEnd ended;
    error_code error;       // the read's
    std::size_t bytes = 0;  // what the read brought, even when it did not end the wait
  };

  // One read into `space`, given up when `stop` is cancelled or `deadline` passes first. A
  // parallel group of the three plain operations, every handler bound to the connection's
  // executor: the one that wins cancels the others on this loop (or strand), where the socket
  // lives, without a coroutine of its own for each side.
  asio::awaitable<ReadResult> read_before(asio::mutable_buffer space,
                                          std::chrono::steady_clock::time_point deadline,
                                          const util::CancellationToken& stop) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadline);
    const auto [order, read_error, bytes, stop_error, timer_error] =
        co_await asio::experimental::make_parallel_group(
            socket_.async_read_some(space, asio::bind_executor(executor, asio::deferred)),
            stop.async_wait(asio::bind_executor(executor, asio::deferred)),
            timer.async_wait(asio::bind_executor(executor, asio::deferred)))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)stop_error;
    (void)timer_error;
    if (read_error == asio::error::operation_aborted &&
        stop_error == asio::error::operation_aborted &&
        timer_error == asio::error::operation_aborted) {
      // Neither ended by itself: the connection's task is being aborted.
      throw boost::system::system_error(asio::error::operation_aborted, "HTTP/1.1 read");
    }
    const ReadEnd ended = order[0] == 0   ? ReadEnd::read
                          : order[0] == 1 ? ReadEnd::stop
                                          : ReadEnd::deadline;
    co_return ReadResult{ended, read_error, bytes};
  }

  // Serves the request whose header was just read. Returns whether the connection stays open
  // for another request.
  asio::awaitable<bool> serve_call() {
    RequestParser& parser = *parser_;
    parser.eager(true);
    const bool keep_alive = parser.keep_alive();
    const std::optional<std::string_view> expect = parser.head.headers.first("expect");
    const bool expect_continue =
        parser.version >= 11 && expect && beast::iequals(*expect, "100-continue");

    body_ = std::make_shared<BodyQueue>(kBodyPiecesAhead);
    out_ = std::make_shared<OutQueue>(kOutputPieces);
    auto call = std::make_shared<Http1Call>(std::move(parser.head), expect_continue, !keep_alive,
                                            body_, out_, shutdown_, idle_);
    phase_.enter(Phase::calling);
    exchange_ = Exchange::fine;

    const auto executor = co_await asio::this_coro::executor;
    // The reader shares the socket and the read buffer with this coroutine, so it runs beside it.
    reader_task_ = util::spawn_beside(executor, read_body(shared_from_this()), "http1 body reader");
    call_task_ = util::spawn(executor, run_call(handler_, call), "http1 call");

    co_await write_output();
    co_await call_task_.join();
    stop_reader();
    co_await reader_task_.join();
    call_task_ = util::Task();
    reader_task_ = util::Task();

    if (exchange_ == Exchange::broken) co_return false;
    bool close = !keep_alive || exchange_ == Exchange::body_failed || shutdown_.is_cancelled();
    if (!call->head_sent()) {
      // The handler gave no answer.
      const bool sent = co_await write_plain(500, close);
      if (!sent) co_return false;
    } else if (call->response_phase() != ResponsePhase::ended || call->announced_close()) {
      co_return false;
    }
    if (close) co_return false;
    if (!parser.is_done()) {
      // A client that waits for "100 Continue" may never send the body.
      if (call->continue_pending()) co_return false;
      const bool drained = co_await drain_body();
      co_return drained;
    }
    co_return true;
  }

  // Writes what the call queues, as it comes, until the call has ended. After a failed write the
  // rest is discarded.
  asio::awaitable<void> write_output() {
    std::vector<OutPiece> batch;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
      std::optional<OutPiece> first = co_await out_->pop();
      if (!first) co_return;
      batch.clear();
      batch.push_back(std::move(*first));
      while (batch.size() < kWriteBatch) {
        std::optional<OutPiece> next = out_->try_pop();
        if (!next) break;
        batch.push_back(std::move(*next));
      }
      if (exchange_ == Exchange::broken) continue;
      buffers.clear();
      for (const OutPiece& piece : batch) {
        if (!piece.framing.empty()) buffers.push_back(asio::buffer(piece.framing));
        if (!piece.payload.empty()) {
          buffers.push_back(asio::buffer(piece.payload));
          buffers.push_back(asio::buffer(kCrlf));
        }
      }
      const auto [ec, written] =
          co_await asio::async_write(socket_, buffers, asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (ec) {
        KOVRA_DEBUG(kLog, "HTTP/1.1 response write failed",
                    telemetry::field("error", ec.message()));
        worsen(Exchange::broken);
        call_task_.abort();
      }
    }
  }

  // The body reader of the call in progress: hands the body to the call piece by piece, reading
  // only as far as the call takes it, then watches the socket so that a peer who goes away
  // aborts the call. Bytes that arrive after the body (a pipelined request) stay buffered.
  asio::awaitable<void> read_body(std::shared_ptr<Connection> self) {
    (void)self;  // keeps the connection alive while this runs
    RequestParser& parser = *parser_;
    const Clock::time_point body_deadline = Clock::now() + limits_.body_timeout;
    for (;;) {
      const bool well_formed = parse_buffered();
      // What was well-formed before a fault still reaches the call, then the fault.
      const bool complete = well_formed && parser.is_done();
      bool over_bound = false;
      if (!parser.body.empty() || complete) {
        over_bound = !budget_->try_take(parser.body.size());
      }
      if (!over_bound && (!parser.body.empty() || complete)) {
        BodyPiece piece;
        piece.lease = BodyLease(budget_, parser.body.size());
        piece.data = std::move(parser.body);
        parser.body.clear();
        piece.end = complete;
        if (complete) piece.trailers = std::move(parser.trailers);
        const bool taken = co_await body_->push(std::move(piece));
        if (!taken) co_return;
        if (complete) break;
      }
      // A full buffer that the parser cannot use holds a chunk line or trailer section too large.
      if (over_bound || !well_formed || buffer_.size() >= buffer_.max_size()) {
        worsen(Exchange::body_failed);
        BodyPiece failure;
        failure.error = BodyError(BodyError::Reason::malformed,
                                  over_bound    ? "HTTP/1.1 request body over the buffer bound"
                                  : well_formed ? "HTTP/1.1 request body too large"
                                                : "Malformed HTTP/1.1 request body");
        co_await body_->push(std::move(failure));
        co_return;
      }
      const bool more = co_await watch_read(body_deadline);
      if (!more) co_return;
    }
    while (buffer_.size() < limits_.max_header_list_size) {
      const bool more = co_await watch_read(std::nullopt);
      if (!more) co_return;
    }
  }

  // Parses what is buffered of the body; false when it is malformed.
  bool parse_buffered() {
    RequestParser& parser = *parser_;
    while (buffer_.size() > 0 && !parser.is_done()) {
      error_code ec;
      const std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == beast::http::error::need_more) return true;
      if (ec) {
        KOVRA_DEBUG(kLog, "Malformed HTTP/1.1 request body",
                    telemetry::field("error", ec.message()));
        return false;
      }
      if (used == 0) return true;
    }
    return true;
  }

  // One read for the body reader. A peer that closed or failed, or whose body is not in by
  // `deadline`, aborts the call; false then, and when the reader was told to stop.
  asio::awaitable<bool> watch_read(std::optional<Clock::time_point> deadline) {
    if (reader_stopped()) co_return false;
    const std::size_t room = buffer_.max_size() - buffer_.size();
    const auto space = buffer_.prepare(std::min(kReadSize, room));
    // The read is cancelled through the reader's own slot (stop_reader), so the time-out uses
    // that slot too. The timer's handler runs on this coroutine's executor; it may come after
    // the read has completed, and then does nothing.
    struct Watch {
      bool reading = true;
      bool timed_out = false;
    };
    const auto watch = std::make_shared<Watch>();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (deadline) {
      timer.expires_at(*deadline);
      timer.async_wait([this, watch](const error_code& error) {
        if (error || !watch->reading) return;
        watch->timed_out = true;
        reader_cancel_.emit(asio::cancellation_type::terminal);
      });
    }
    const auto [ec, bytes] = co_await socket_.async_read_some(
        space,
        asio::bind_cancellation_slot(reader_cancel_.slot(), asio::as_tuple(asio::use_awaitable)));
    watch->reading = false;
    timer.cancel();
    buffer_.commit(bytes);
    if (watch->timed_out && !reader_stopped()) {
      KOVRA_DEBUG(kLog, "HTTP/1.1 request body timed out");
      worsen(Exchange::broken);  // the connection closes after the call
      call_task_.abort();
      co_return false;
    }
    if (reader_stopped()) co_return false;
    if (ec) {
      KOVRA_DEBUG(kLog, "HTTP/1.1 peer went away during a call",
                  telemetry::field("error", ec.message()));
      worsen(Exchange::broken);
      call_task_.abort();
      co_return false;
    }
    co_return true;
  }

  void stop_reader() {
    phase_.enter(Phase::answered);
    body_->close();
    reader_cancel_.emit(asio::cancellation_type::terminal);
  }

  // Reads and discards the rest of a body that the handler left unread. Returns whether the
  // connection can go on.
  asio::awaitable<bool> drain_body() {
    RequestParser& parser = *parser_;
    std::size_t drained = 0;
    const Clock::time_point deadline = Clock::now() + limits_.body_timeout;
    for (;;) {
      if (!parse_buffered()) co_return false;
      drained += parser.body.size();
      parser.body.clear();
      if (parser.is_done()) co_return true;
      if (drained > kDrainLimit) co_return false;
      const ReadOutcome outcome = co_await read_or_shutdown(deadline);
      if (outcome != ReadOutcome::data) co_return false;
    }
  }

  // Writes a response without a body of the connection's own. Returns whether it went out.
  asio::awaitable<bool> write_plain(unsigned status, bool close) {
    const std::string response = plain_response(status, close);
    const auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(response),
                                                          asio::as_tuple(asio::use_awaitable));
    (void)written;
    co_return !ec;
  }

  // Closing a socket with unread input resets the connection, which can destroy a response
  // that the client has not read yet. So after the last response the connection stops sending
  // and reads on until the client closes too, for a short while.
  asio::awaitable<void> linger() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    const auto until = std::chrono::steady_clock::now() + kLingerTime;
    const util::CancellationToken never;  // the node's shutdown does not cut this short
    std::array<char, 8192> sink;
    std::size_t discarded = 0;
    while (discarded < kLingerLimit) {
      const auto [ended, read_error, bytes] =
          co_await read_before(asio::buffer(sink), until, never);
      if (ended != ReadEnd::read || read_error) co_return;
      discarded += bytes;
    }
  }

  void close() {
    phase_.enter(Phase::closed);
    if (call_task_.valid()) call_task_.abort();
    if (reader_task_.valid()) reader_task_.abort();
    if (body_) body_->close();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  const std::shared_ptr<const CallHandler> handler_;
  // The node's shutdown, or the listener's request to close this idle connection.
  const util::CancellationToken shutdown_;
  const Limits limits_;
  // Request body bytes queued for the call or held by it; one call at a time.
  const std::shared_ptr<BufferBudget> budget_;

  // The request in progress.
  std::optional<RequestParser> parser_;
  std::shared_ptr<BodyQueue> body_;
  std::shared_ptr<OutQueue> out_;
  util::Task call_task_;
  util::Task reader_task_;
  asio::cancellation_signal reader_cancel_;
  Phases<Phase, &Connection::may_enter> phase_{Phase::waiting};
  Exchange exchange_ = Exchange::fine;            // of the request in progress
  std::shared_ptr<IdleConnections::Entry> idle_;  // idle while waiting for the next request
};

}  // namespace

asio::awaitable<void> serve_http1(tcp::socket socket, std::string received, CallHandler handler,
                                  util::CancellationToken shutdown, Limits limits,
                                  std::shared_ptr<BufferBudget> port_budget,
                                  std::shared_ptr<IdleConnections> idle) {
  // A child token, so that the listener can close this connection alone when it is idle.
  auto connection = std::make_shared<Connection>(
      std::move(socket), std::move(received), std::move(handler),
      idle ? shutdown.child() : std::move(shutdown), limits, std::move(port_budget));
  // A task of its own, a child on this loop: when this coroutine is aborted, the connection's
  // task is aborted and joined below, so the connection has unwound in order when this returns.
  const auto executor = co_await asio::this_coro::executor;
  if (idle) connection->watch_idle(*idle, executor);
  util::Task task = util::spawn(executor, Connection::run(connection), "http1");
  connection.reset();
  // When this coroutine is aborted, the connection goes down with it, and is gone by the time
  // this returns.
  (void)co_await task.join_or_abort();
}

}  // namespace kovra::gateway::http
