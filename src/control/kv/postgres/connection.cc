#include "control/kv/postgres/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <libpq-fe.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "util/error.h"
#include "util/redaction.h"
#include "util/task.h"

namespace kovra::control::kv::postgres {
namespace {

namespace asio = boost::asio;

// Type OIDs of the built-in types we bind or read (pg_type.dat; stable across releases).
constexpr unsigned kNameOid = 19;
constexpr unsigned kByteaOid = 17;
constexpr unsigned kInt8Oid = 20;
constexpr unsigned kInt2Oid = 21;
constexpr unsigned kInt4Oid = 23;
constexpr unsigned kTextOid = 25;
constexpr unsigned kBpcharOid = 1042;
constexpr unsigned kUnknownOid = 705;
constexpr unsigned kVarcharOid = 1043;

constexpr unsigned kTextTypes[] = {kTextOid, kVarcharOid, kBpcharOid, kNameOid, kUnknownOid};
constexpr unsigned kByteaTypes[] = {kByteaOid};

constexpr int kBinaryFormat = 1;

constexpr const char* kClosed = "the PostgreSQL connection is closed";

// libpq's messages end in a line break and may span lines; callers see them without the
// trailing white space.
std::string trimmed(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

PgParam PgParam::text(std::string_view value) noexcept { return {kTextOid, value, false}; }

PgParam PgParam::bytes(std::string_view value) noexcept { return {kByteaOid, value, false}; }

PgParam PgParam::int64(std::int64_t value) noexcept {
  PgParam param(kInt8Oid, {}, false);
  param.integer_ = value;
  return param;
}

PgParam PgParam::null_text() noexcept { return {kTextOid, {}, true}; }

const char* PgParam::data(char* scratch) const noexcept {
  if (null_) return nullptr;
  if (type_oid_ == kInt8Oid) {
    auto bits = static_cast<std::uint64_t>(integer_);
    for (int i = 7; i >= 0; --i) {
      scratch[i] = static_cast<char>(bits & 0xFF);
      bits >>= 8;
    }
    return scratch;
  }
  // An empty std::string_view may carry a null pointer, which libpq would send as NULL.
  return value_.data() != nullptr ? value_.data() : "";
}

int PgParam::length() const noexcept {
  if (null_) return 0;
  if (type_oid_ == kInt8Oid) return 8;
  return static_cast<int>(value_.size());
}

void PgResult::Clear::operator()(pg_result* result) const noexcept { PQclear(result); }

int PgResult::rows() const noexcept { return result_ ? PQntuples(result_.get()) : 0; }

std::uint64_t PgResult::rows_affected() const noexcept {
  if (!result_) return 0;
  const char* text = PQcmdTuples(result_.get());
  std::uint64_t count = 0;
  std::from_chars(text, text + std::strlen(text), count);
  return count;
}

int PgResult::column(std::string_view name) const {
  const int columns = result_ ? PQnfields(result_.get()) : 0;
  for (int i = 0; i < columns; ++i) {
    if (name == PQfname(result_.get(), i)) return i;
  }
  throw Error("no column found for name: {}", name);
}

void PgResult::check_cell(int row, int column, std::span<const unsigned> types,
                          std::string_view wanted) const {
  // The wording of key_from_row's errors (statements.cc), so that both read alike.
  const char* name = PQfname(result_.get(), column);
  const unsigned type = PQftype(result_.get(), column);
  if (std::find(types.begin(), types.end(), type) == types.end()) {
    throw Error(
        "error occurred while decoding column \"{}\": mismatched types; PostgreSQL type with OID "
        "{} is not compatible with {}",
        name, type, wanted);
  }
  if (PQgetisnull(result_.get(), row, column)) {
    throw Error("error occurred while decoding column \"{}\": unexpected null", name);
  }
}

std::string_view PgResult::text(int row, int column) const {
  check_cell(row, column, kTextTypes, "TEXT");
  return {PQgetvalue(result_.get(), row, column),
          static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

std::string_view PgResult::bytes(int row, int column) const {
  check_cell(row, column, kByteaTypes, "BYTEA");
  return {PQgetvalue(result_.get(), row, column),
          static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

std::int64_t PgResult::integer(int row, int column) const {
  const pg_result* raw = result_.get();
  const char* name = PQfname(raw, column);
  if (PQgetisnull(raw, row, column)) {
    throw Error("error occurred while decoding column \"{}\": unexpected null", name);
  }
  const unsigned type = PQftype(raw, column);
  const int length = PQgetlength(raw, row, column);
  const int expected = type == kInt2Oid ? 2 : type == kInt4Oid ? 4 : type == kInt8Oid ? 8 : -1;
  if (expected < 0 || length != expected || PQfformat(raw, column) != kBinaryFormat) {
    throw Error(
        "error occurred while decoding column \"{}\": mismatched types; PostgreSQL type {} is "
        "not compatible with an integer",
        name, type);
  }
  // Big-endian two's complement of the column's width.
  const auto* bytes = reinterpret_cast<const unsigned char*>(PQgetvalue(raw, row, column));
  std::uint64_t bits = 0;
  for (int i = 0; i < length; ++i) bits = (bits << 8) | bytes[i];
  if (length == 8) return static_cast<std::int64_t>(bits);
  if (length == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(bits));
}

namespace {

// The parameters in the arrays libpq takes, all in binary format. The arrays of a statement's
// usual few parameters live inline, so that binding one allocates nothing.
struct BoundParams {
  static constexpr std::size_t kInline = 8;
  template <typename T, std::size_t N = kInline>
  using Array = boost::container::small_vector<T, N>;

  explicit BoundParams(std::span<const PgParam> params)
      : scratch(params.size() * 8),
        types(params.size()),
        values(params.size()),
        lengths(params.size()),
        formats(params.size(), kBinaryFormat) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      types[i] = params[i].type_oid();
      values[i] = params[i].data(scratch.data() + i * 8);
      lengths[i] = params[i].length();
    }
  }
  int count() const { return static_cast<int>(types.size()); }

  Array<char, kInline * 8> scratch;  // 8 bytes per parameter
  Array<Oid> types;
  Array<const char*> values;
  Array<int> lengths;
  Array<int> formats;
};

}  // namespace

namespace {

using Reactor = asio::detail::reactor;
using ReactorOp = asio::detail::reactor_op;

// What a wait on the connection's socket ends on.
enum class Awaited {
  // libpq has the whole answer of the statement sent; before a statement is sent, only a
  // failure (a session the server ended meanwhile) ends it.
  kAnswer,
  // libpq has sent everything it buffered.
  kSent,
};

// What the socket's waits read and write through: libpq's connection, and what they found.
struct SocketState {
  pg_conn* connection = nullptr;
  int fd = -1;
  // A statement is out and its answer not yet read whole.
  bool answer_due = false;
  // libpq failed to read or write: the session is gone (PQerrorMessage says why).
  bool failed = false;
  // The waits take the answer of one statement themselves, into `result` (its first result),
  // until the connection is idle again; a pipeline's caller takes its results one by one.
  bool collecting = false;
  PgResult result;
  std::size_t answer_bytes = 0;  // the memory of the results taken, an upper bound of their bytes
  // The server sent something while no statement ran (see note_idle_message).
  bool heard_while_idle = false;
};

// libpq's notice receiver while a loop watches the socket (`arg` the SocketState, else null).
// Notices that come with a statement ("relation already exists, skipping") are not errors, and
// are dropped. What comes while no statement runs, libpq hands over as a notice too: a session
// that the server ends says so first ("terminating connection due to administrator command",
// or a warning when another server process crashed), and the end of the stream follows.
void note_idle_message(void* arg, const PGresult*) {
  auto* state = static_cast<SocketState*>(arg);
  if (state != nullptr && PQtransactionStatus(state->connection) != PQTRANS_ACTIVE) {
    state->heard_while_idle = true;
  }
}

// An answer whose results take less memory than this came in one read of libpq's (which reads
// with room for at least 8 KiB, and its results hold more than their bytes on the wire): that
// read found the kernel holding nothing more of it.
constexpr std::size_t kAnswerReadAtOnce = 4096;

// Takes the results libpq has read into state.result (the first; the rest are dropped): true
// once the statement's last one is in, and the connection is idle again; false when libpq
// awaits more of the answer.
bool collect_results(SocketState& state) {
  while (!PQisBusy(state.connection)) {
    pg_result* next = PQgetResult(state.connection);
    if (next == nullptr) {
      state.answer_due = false;
      return true;
    }
    state.answer_bytes += PQresultMemorySize(next);
    // One statement gives one result; anything after it is dropped.
    if (state.result.raw() == nullptr) {
      state.result = PgResult(next);
    } else {
      PQclear(next);
    }
  }
  return false;
}

// Whether the kernel holds input that libpq has not read yet (or the end of the stream, or an
// error, which libpq's next read then reports).
bool has_unread_input(int fd) {
  char byte = 0;
  while (true) {
    const ssize_t peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked >= 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// One step of a wait, run by the reactor: at once when the socket may have news (it has never
// been read, or something arrived since the last read left it empty), then whenever the socket
// becomes readable (writable). libpq itself reads and writes, so a wait that finds its answer
// already there ends without a trip through the reactor, and a wait takes no epoll_ctl.
ReactorOp::status perform_wait(SocketState& state, Awaited awaited) {
  if (awaited == Awaited::kSent) {
    const int pending = PQflush(state.connection);
    if (pending < 0) state.failed = true;
    return pending == 1 ? ReactorOp::not_done : ReactorOp::done;
  }
  // Edge-triggered readiness: the readiness that ran this step is spent, so what the kernel
  // still holds would wake no wait. libpq stops reading once it got data, and so leaves the end
  // of the stream there when the server sent its last message and closed the session at once
  // (a session it ended under a statement, or right after answering one), and the rest of an
  // answer larger than its buffer. So a step that has not all it waits for asks the socket
  // whether more is there before it waits again.
  while (true) {
    if (!PQconsumeInput(state.connection)) {
      state.failed = true;
      return ReactorOp::done;
    }
    if (state.answer_due &&
        (state.collecting ? collect_results(state) : !PQisBusy(state.connection))) {
      // The answer (of a pipeline: its next result) is in. Only a socket known empty lets the
      // next wait skip reading first; else that wait reads at once what is left. A small answer
      // with nothing after it left nothing; after a message sent while idle, the end of the
      // stream may follow.
      if (state.collecting && !state.heard_while_idle && state.answer_bytes < kAnswerReadAtOnce) {
        return ReactorOp::done_and_exhausted;
      }
      return has_unread_input(state.fd) ? ReactorOp::done : ReactorOp::done_and_exhausted;
    }
    if (!has_unread_input(state.fd)) return ReactorOp::not_done;
  }
}

// A wait on the reactor for `Handler`, in the manner of Asio's own descriptor operations.
template <typename Handler>
class SocketWaitOp : public ReactorOp {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(SocketWaitOp);

  SocketWaitOp(Handler& handler, const asio::any_io_executor& io_executor, SocketState& state,
               Awaited awaited)
      : ReactorOp(boost::system::error_code(), &SocketWaitOp::do_perform,
                  &SocketWaitOp::do_complete),
        handler_(std::move(handler)),
        work_(handler_, io_executor),
        state_(state),
        awaited_(awaited) {}

  static status do_perform(ReactorOp* base) {
    auto* op = static_cast<SocketWaitOp*>(base);
    return perform_wait(op->state_, op->awaited_);
  }

  static void do_complete(void* owner, asio::detail::operation* base,
                          const boost::system::error_code&, std::size_t) {
    auto* op = static_cast<SocketWaitOp*>(base);
    ptr p = {asio::detail::addressof(op->handler_), op, op};
    asio::detail::handler_work<Handler, asio::any_io_executor> work(std::move(op->work_));
    // The memory goes back before the upcall, which may start the next wait.
    asio::detail::binder1<Handler, boost::system::error_code> handler(op->handler_, op->ec_);
    p.h = asio::detail::addressof(handler.handler_);
    p.reset();
    if (owner) work.complete(handler, handler.handler_);
  }

 private:
  Handler handler_;
  asio::detail::handler_work<Handler, asio::any_io_executor> work_;
  SocketState& state_;
  const Awaited awaited_;
};

// Ends one wait when its awaiting task is aborted.
class WaitCancellation {
 public:
  WaitCancellation(Reactor& reactor, Reactor::per_descriptor_data& data, int fd, int op_type)
      : reactor_(reactor), data_(data), fd_(fd), op_type_(op_type) {}

  void operator()(asio::cancellation_type_t type) {
    using asio::cancellation_type;
    if (!!(type &
           (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total))) {
      reactor_.cancel_ops_by_key(fd_, data_, op_type_, this);
    }
  }

 private:
  Reactor& reactor_;
  Reactor::per_descriptor_data& data_;
  const int fd_;
  const int op_type_;
};

}  // namespace

// The connection's socket, registered with its loop's reactor, and the watchdog that ends a
// statement awaiting it after its time-out. Used on that loop only: the statement's task, its
// waits' steps and the watchdog's handler all run there. libpq owns the descriptor: it leaves
// the reactor, and is never closed here.
//
// The waits are the reactor's own operations rather than Asio's async_wait, which never tries
// the socket first and so re-registers it with epoll on every wait: here a wait's first step
// runs at once only when the reactor saw the socket become readable since it was last read
// empty, and costs nothing otherwise.
//
// One timer wait serves many statements: a statement that starts while a wait is pending due
// no later than its own deadline leaves it alone, and a wait that fires before the deadline of
// the statement then running is re-armed for it. So a busy connection sets no timer per
// statement.
struct PgConnection::Socket : std::enable_shared_from_this<PgConnection::Socket> {
  using Clock = std::chrono::steady_clock;

  Socket(const asio::any_io_executor& executor, pg_conn* connection, int fd)
      : executor(executor),
        reactor(asio::use_service<Reactor>(asio::query(executor, asio::execution::context))),
        watchdog(executor) {
    state.connection = connection;
    state.fd = fd;
    if (const int error = reactor.register_descriptor(fd, reactor_data)) {
      reactor.cleanup_descriptor_data(reactor_data);
      throw Error("cannot watch the PostgreSQL socket: {}", std::strerror(error));
    }
  }
  ~Socket() { release(); }

  // Takes the socket out of the reactor (pending waits end with operation_aborted). Before libpq
  // closes the descriptor, or after it closed it itself on finding the session ended: the close
  // took it out of epoll already, and its number may belong to another socket of the process
  // by now, which a removal by number would take out instead.
  void release() noexcept {
    if (!registered) return;
    registered = false;
    const bool closed = PQsocket(state.connection) != state.fd;
    reactor.deregister_descriptor(state.fd, reactor_data, closed);
    reactor.cleanup_descriptor_data(reactor_data);
  }

  // Ends the pending waits with operation_aborted.
  void cancel() noexcept {
    if (registered) reactor.cancel_ops(state.fd, reactor_data);
  }

  // Starts a wait for `awaited` that completes `handler` (void(error_code)). Its first step may
  // run before this returns.
  template <typename Handler>
  void start_wait(Handler&& handler, Awaited awaited) {
    using Op = SocketWaitOp<std::decay_t<Handler>>;
    const int op_type = awaited == Awaited::kAnswer ? Reactor::read_op : Reactor::write_op;
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    typename Op::ptr p = {asio::detail::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(handler, executor, state, awaited);
    if (slot.is_connected()) {
      p.p->cancellation_key_ =
          &slot.template emplace<WaitCancellation>(reactor, reactor_data, state.fd, op_type);
    }
    reactor.start_op(op_type, state.fd, reactor_data, p.p, false, true);
    p.v = p.p = nullptr;
  }

  void watch(std::chrono::milliseconds limit) {
    timeout = limit;
    deadline = Clock::now() + limit;
    watching = true;
    timed_out = false;
    if (!armed || watchdog.expiry() > deadline) arm(deadline);
  }

  void arm(Clock::time_point due) {
    watchdog.expires_at(due);  // ends a pending wait, whose handler then does nothing
    armed = true;
    watchdog.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
      if (error) return;
      if (const auto self = weak.lock()) self->fire();
    });
  }

  void fire() {
    armed = false;
    if (!watching) return;
    if (Clock::now() < deadline) {
      arm(deadline);
      return;
    }
    timed_out = true;
    cancel();
  }

  // Watches the statement of one execute_prepared_async call while it lives.
  class Watch {
   public:
    Watch(std::shared_ptr<Socket> socket, std::chrono::milliseconds timeout)
        : socket_(std::move(socket)) {
      socket_->watch(timeout);
    }
    ~Watch() { socket_->watching = false; }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    std::shared_ptr<Socket> socket_;
  };

  const asio::any_io_executor executor;
  Reactor& reactor;
  Reactor::per_descriptor_data reactor_data = nullptr;
  bool registered = true;
  SocketState state;
  asio::steady_timer watchdog;
  Clock::time_point deadline;
  std::chrono::milliseconds timeout{0};
  bool watching = false;   // a statement awaits the socket
  bool armed = false;      // a watchdog wait is pending
  bool timed_out = false;  // the watchdog ended the current statement's wait
};

PgConnection::PgConnection(const std::string& address) : connection_(PQconnectdb(address.c_str())) {
  if (connection_ == nullptr) throw Error("out of memory while connecting to PostgreSQL");
  if (PQstatus(connection_) != CONNECTION_OK) {
    std::string message =
        util::scrub_address_secrets(trimmed(PQerrorMessage(connection_)), address);
    PQfinish(connection_);
    connection_ = nullptr;
    throw Error(std::move(message));
  }
  PQsetNoticeReceiver(connection_, note_idle_message, nullptr);
}

PgConnection::~PgConnection() { close(); }

void PgConnection::close() noexcept {
  // Out of the reactor before libpq closes the descriptor.
  drop_socket();
  if (connection_ == nullptr) return;
  if (unfinished_ && PQstatus(connection_) == CONNECTION_OK) {
    if (PGcancel* cancel = PQgetCancel(connection_)) {
      char error[256];
      PQcancel(cancel, error, sizeof error);  // best effort: the session ends below anyway
      PQfreeCancel(cancel);
    }
  }
  PQfinish(connection_);
  connection_ = nullptr;
}

PgResult PgConnection::execute(std::string_view sql, std::span<const PgParam> params) {
  return run(nullptr, sql, params, false);
}

const std::string& PgConnection::prepared_name(const std::string& sql,
                                               std::span<const PgParam> params) {
  auto found = prepared_.find(sql);
  if (found == prepared_.end()) {
    std::string name = fmt::format("kovra_{}", prepared_.size() + 1);
    const BoundParams bound(params);
    checked(PgResult(
        PQprepare(connection_, name.c_str(), sql.c_str(), bound.count(), bound.types.data())));
    found = prepared_.emplace(sql, std::move(name)).first;
  }
  return found->second;
}

PgResult PgConnection::execute_prepared(const std::string& sql, std::span<const PgParam> params) {
  if (connection_ == nullptr) throw Error(kClosed);
  return run(prepared_name(sql, params).c_str(), sql, params, true);
}

PgResult PgConnection::run(const char* statement_name, std::string_view sql,
                           std::span<const PgParam> params, bool prepared) {
  if (connection_ == nullptr) throw Error(kClosed);
  const BoundParams bound(params);
  if (prepared) {
    return checked(
        PgResult(PQexecPrepared(connection_, statement_name, bound.count(), bound.values.data(),
                                bound.lengths.data(), bound.formats.data(), kBinaryFormat)));
  }
  const std::string text(sql);
  return checked(PgResult(PQexecParams(connection_, text.c_str(), bound.count(), bound.types.data(),
                                       bound.values.data(), bound.lengths.data(),
                                       bound.formats.data(), kBinaryFormat)));
}

asio::awaitable<PgResult> PgConnection::execute_prepared_async(const std::string& sql,
                                                               std::span<const PgParam> params,
                                                               std::chrono::milliseconds timeout) {
  ended_before_sending_ = false;
  if (connection_ == nullptr) throw Error(kClosed);
  if (unfinished_) throw Error("the PostgreSQL connection is busy with an unfinished statement");
  attach_socket(co_await asio::this_coro::executor);
  const Socket::Watch watch(socket_, timeout);
  socket_->state.collecting = true;
  auto found = prepared_.find(sql);
  if (found == prepared_.end()) {
    // What the server sent while the session was idle comes first: a session it ended then
    // never sees the statement.
    read_idle_input();
    std::string name = fmt::format("kovra_{}", prepared_.size() + 1);
    const BoundParams bound(params);
    if (!PQsendPrepare(connection_, name.c_str(), sql.c_str(), bound.count(), bound.types.data())) {
      fail();
    }
    mark_unfinished();
    co_await flush_async();
    checked(co_await result_async());
    found = prepared_.emplace(sql, std::move(name)).first;
  }
  if (!co_await send_awaiting_answer(found->second, params)) co_await flush_async();
  // Mostly taken already, as the wait above ends once it has taken the answer whole: then
  // without a wait of its own.
  while (!answered()) co_await wait_for(false);
  co_return checked(std::move(socket_->state.result));
}

asio::awaitable<void> PgConnection::execute_batch_async(std::span<PgBatchItem* const> items,
                                                        std::chrono::milliseconds timeout) {
  ended_before_sending_ = false;
  if (connection_ == nullptr) throw Error(kClosed);
  if (unfinished_) throw Error("the PostgreSQL connection is busy with an unfinished statement");
  if (items.empty()) co_return;
  attach_socket(co_await asio::this_coro::executor);
  const Socket::Watch watch(socket_, timeout);
  socket_->state.collecting = false;
  mark_unfinished();
  // Each round answers at least the statement that ended the one before.
  for (std::size_t first = 0; first < items.size();) {
    const std::size_t answered = co_await pipeline_async(items.subspan(first));
    if (answered == 0) throw Error("the PostgreSQL server skipped every statement of a pipeline");
    first += answered;
  }
  unfinished_ = false;
  socket_->state.answer_due = false;
}

asio::awaitable<std::size_t> PgConnection::pipeline_async(std::span<PgBatchItem* const> items) {
  if (!PQenterPipelineMode(connection_)) fail();
  // Statements new to the connection, prepared in this pipeline: named now, kept once their
  // preparation succeeded. `preparation[i]` is the entry that item i's statement prepared.
  std::vector<std::pair<std::string, std::string>> preparing;  // SQL text, statement name
  std::vector<std::optional<std::size_t>> preparation(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const PgBatchItem& item = *items[i];
    const std::string* name = nullptr;
    if (const auto found = prepared_.find(*item.sql); found != prepared_.end()) {
      name = &found->second;
    } else if (const auto pending =
                   std::find_if(preparing.begin(), preparing.end(),
                                [&](const auto& entry) { return entry.first == *item.sql; });
               pending != preparing.end()) {
      name = &pending->second;
    } else {
      preparing.emplace_back(*item.sql,
                             fmt::format("kovra_{}", prepared_.size() + preparing.size() + 1));
      preparation[i] = preparing.size() - 1;
      name = &preparing.back().second;
      const BoundParams bound(item.params);
      if (!PQsendPrepare(connection_, name->c_str(), item.sql->c_str(), bound.count(),
                         bound.types.data())) {
        fail();
      }
    }
    const BoundParams bound(item.params);
    if (!PQsendQueryPrepared(connection_, name->c_str(), bound.count(), bound.values.data(),
                             bound.lengths.data(), bound.formats.data(), kBinaryFormat)) {
      fail();
    }
  }
  // One sync point for all, so that the pipeline goes out in one write.
  if (!PQpipelineSync(connection_)) fail();
  co_await flush_async();

  // Per item: the preparation's result when it had one, then the statement's. Once the server
  // refused one, it skips the rest up to the sync point.
  std::size_t answered = items.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    PgBatchItem& item = *items[i];
    const std::size_t steps = preparation[i] ? 2 : 1;
    bool skipped = false;
    for (std::size_t step = 0; step < steps; ++step) {
      PgResult result(co_await next_result_async());
      if (result.raw() == nullptr) fail();
      while (pg_result* extra = co_await next_result_async()) PQclear(extra);
      const ExecStatusType status = PQresultStatus(result.raw());
      const bool statement = step + 1 == steps;
      if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        if (statement) item.result = std::move(result);
        // Prepared: kept for the connection's later statements.
        if (!statement) prepared_.insert(preparing[*preparation[i]]);
      } else if (status == PGRES_PIPELINE_ABORTED) {
        skipped = skipped || !item.error;
      } else if (!item.error) {
        item.error = error_message(result.raw());
      }
    }
    if (skipped && answered == items.size()) answered = i;
  }
  const PgResult sync(co_await next_result_async());
  if (sync.raw() == nullptr || PQresultStatus(sync.raw()) != PGRES_PIPELINE_SYNC) fail();
  if (!PQexitPipelineMode(connection_)) fail();
  co_return answered;
}

asio::awaitable<pg_result*> PgConnection::next_result_async() {
  while (PQisBusy(connection_)) co_await wait_for(false);
  co_return PQgetResult(connection_);
}

void PgConnection::read_idle_input() {
  while (true) {
    if (!PQconsumeInput(connection_)) {
      ended_before_sending_ = true;
      fail();
    }
    if (!has_unread_input(PQsocket(connection_))) return;
  }
}

void PgConnection::mark_unfinished() noexcept {
  unfinished_ = true;
  if (!socket_) return;
  SocketState& state = socket_->state;
  state.answer_due = true;
  state.result = PgResult();
  state.answer_bytes = 0;
  state.heard_while_idle = false;
}

asio::awaitable<bool> PgConnection::send_awaiting_answer(const std::string& statement_name,
                                                         std::span<const PgParam> params) {
  // The wait starts before the statement goes out, so that the thread sleeps right after the
  // send: the server's process, woken by it, often runs on the same core and answers sooner
  // when nothing else runs there first. Its first step reads what the server sent while the
  // session was idle, when the reactor saw anything arrive: a session the server ended then is
  // found before the statement goes out.
  bool sent = false;
  bool failed = false;
  auto initiation = [&](auto handler) {
    socket_->start_wait(std::move(handler), Awaited::kAnswer);
    if (socket_->state.failed) {
      ended_before_sending_ = true;  // the wait has ended already
      return;
    }
    // libpq copies the parameters into its output buffer and, outside pipeline mode, sends them.
    const BoundParams bound(params);
    if (!PQsendQueryPrepared(connection_, statement_name.c_str(), bound.count(),
                             bound.values.data(), bound.lengths.data(), bound.formats.data(),
                             kBinaryFormat)) {
      failed = true;
    } else {
      mark_unfinished();
      const int pending = PQflush(connection_);
      failed = pending < 0;
      sent = pending == 0;
    }
    if (!sent) socket_->cancel();  // ends the wait at once
  };
  // The wait ends with an error only when cut short: by the cancel above, the watchdog, an
  // abort of the awaiting task or a failed socket.
  std::exception_ptr cut_short;
  try {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        initiation, asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    cut_short = std::current_exception();
  }
  if (socket_->timed_out) {
    throw Error("{} after {} ms", kStatementTimedOut, socket_->timeout.count());
  }
  if (ended_before_sending_ || failed) fail();
  // Part of the statement is still to be written: the caller flushes it first.
  if (!sent) co_return false;
  if (cut_short) std::rethrow_exception(cut_short);
  if (socket_->state.failed) fail();
  co_return true;
}

void PgConnection::attach_socket(const asio::any_io_executor& task_executor) {
  const int fd = PQsocket(connection_);
  if (fd < 0) fail();
  // The loop itself, not the caller's strand: later callers are others.
  const asio::any_io_executor executor = util::underlying_executor(task_executor);
  if (socket_ && socket_->state.fd == fd && socket_->executor == executor) {
    socket_->state.failed = false;
    return;
  }
  if (PQisnonblocking(connection_) == 0 && PQsetnonblocking(connection_, 1) != 0) fail();
  drop_socket();
  socket_ = std::make_shared<Socket>(executor, connection_, fd);
  PQsetNoticeReceiver(connection_, note_idle_message, &socket_->state);
}

void PgConnection::drop_socket() noexcept {
  if (!socket_) return;
  if (connection_ != nullptr) PQsetNoticeReceiver(connection_, note_idle_message, nullptr);
  // Out of the reactor at once, even if a watchdog handler still holds the socket for a moment.
  socket_->release();
  socket_.reset();
}

asio::awaitable<void> PgConnection::wait_for(bool writable) {
  auto initiation = [socket = socket_.get(), writable](auto handler) {
    socket->start_wait(std::move(handler), writable ? Awaited::kSent : Awaited::kAnswer);
  };
  try {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        initiation, asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    if (!socket_->timed_out) throw;
  }
  if (socket_->timed_out) {
    throw Error("{} after {} ms", kStatementTimedOut, socket_->timeout.count());
  }
  if (socket_->state.failed) fail();
}

asio::awaitable<void> PgConnection::flush_async() {
  // A statement is sent whole before the server answers it, so waiting for room to write
  // cannot deadlock against an unread answer; libpq reads in what arrives meanwhile.
  while (true) {
    const int pending = PQflush(connection_);
    if (pending == 0) co_return;
    if (pending < 0) fail();
    co_await wait_for(true);
  }
}

bool PgConnection::answered() {
  if (!collect_results(socket_->state)) return false;
  unfinished_ = false;
  return true;
}

asio::awaitable<PgResult> PgConnection::result_async() {
  // A wait for the answer ends once it has taken the answer whole.
  while (!answered()) co_await wait_for(false);
  co_return std::move(socket_->state.result);
}

void PgConnection::fail() { throw Error(trimmed(PQerrorMessage(connection_))); }

PgResult PgConnection::checked(PgResult result) {
  const pg_result* raw = result.raw();
  const ExecStatusType status = raw != nullptr ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  throw Error(error_message(raw));
}

std::string PgConnection::error_message(const pg_result* result) const {
  if (result != nullptr) {
    if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)) return primary;
  }
  return trimmed(PQerrorMessage(connection_));
}

bool PgConnection::is_idle() const noexcept {
  return connection_ != nullptr && !unfinished_ && PQstatus(connection_) == CONNECTION_OK &&
         PQtransactionStatus(connection_) == PQTRANS_IDLE;
}

bool PgConnection::ping() { return socket_ ? is_idle() : is_usable(); }

bool PgConnection::is_usable() noexcept {
  if (!is_idle()) return false;
  pollfd descriptor{};
  descriptor.fd = PQsocket(connection_);
  descriptor.events = POLLIN;
  if (descriptor.fd < 0) return false;
  // Readable, hung up or failed: whatever arrived while idle means the session is ending.
  return ::poll(&descriptor, 1, 0) == 0;
}

}  // namespace kovra::control::kv::postgres
