#pragma once

// A small RAII layer over libpq: one connection with its cache of prepared statements, statement
// parameters and results. libpq-fe.h and Asio's descriptor stay in the .cc file.
//
// Two ways to run a statement: the blocking calls (connecting, execute, execute_prepared), which
// hold the calling thread until the server answers, so coroutines make them through
// util::run_blocking on the blocking pool; and execute_prepared_async, which puts the connection
// in non-blocking mode, sends the statement and awaits the socket's readiness on the caller's
// loop, holding no thread while the server works, within a time-out. A connection is used by
// one caller at a time (the pool hands it to one); results may be read from any thread.
//
// Parameters always travel bound, in binary format with an explicit type, and results come back
// in binary format, so bytea values are the stored bytes without any text escaping. Failures
// throw kovra::Error with the server's or libpq's own message and no context; no message ever
// shows the password of the address the connection was opened with.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "control/kv/pool.h"

struct pg_conn;
struct pg_result;

namespace kovra::control::kv::postgres {

// The message of an asynchronous statement that outlasted its time-out ("... after {ms} ms").
inline constexpr std::string_view kStatementTimedOut = "the PostgreSQL statement timed out";

// One bound parameter. It refers to the caller's data (text and bytes), which must outlive the
// statement call; an int64 is kept by value.
class PgParam {
 public:
  // A text parameter. An empty text is an empty value, never NULL.
  static PgParam text(std::string_view value) noexcept;
  // A bytea parameter. An empty byte string is an empty value, never NULL.
  static PgParam bytes(std::string_view value) noexcept;
  // A bigint parameter.
  static PgParam int64(std::int64_t value) noexcept;
  // SQL NULL, typed as text.
  static PgParam null_text() noexcept;

  unsigned type_oid() const noexcept { return type_oid_; }
  bool is_null() const noexcept { return null_; }
  // The binary form's bytes; for int64 they point into `scratch` (8 bytes, big-endian). Never
  // null for a non-NULL parameter, even when the length is 0.
  const char* data(char* scratch) const noexcept;
  int length() const noexcept;

 private:
  PgParam(unsigned type_oid, std::string_view value, bool null) noexcept
      : type_oid_(type_oid), value_(value), null_(null) {}

  unsigned type_oid_ = 0;
  std::string_view value_;
  std::int64_t integer_ = 0;
  bool null_ = false;
};

// The rows of one successful statement. Move-only; frees the libpq result when it goes.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(pg_result* result) noexcept : result_(result) {}
  PgResult(PgResult&&) noexcept = default;
  PgResult& operator=(PgResult&&) noexcept = default;

  // The libpq result, for readers such as key_from_row; null for a default-constructed result.
  const pg_result* raw() const noexcept { return result_.get(); }

  int rows() const noexcept;
  // The number of rows the server reports as changed (INSERT, UPDATE, DELETE ...); 0 for other
  // statements.
  std::uint64_t rows_affected() const noexcept;

  // The index of the column called `name` (lower-case names as written). Throws
  // "no column found for name: {name}".
  int column(std::string_view name) const;

  // The value of (row, column) as text: a column of type text, varchar, char or name. Throws
  // when it is NULL or of another type. The view lives as long as this result.
  std::string_view text(int row, int column) const;
  // The value of (row, column) as bytes: a column of type bytea. Throws when it is NULL or of
  // another type. The view lives as long as this result.
  std::string_view bytes(int row, int column) const;
  // The value of (row, column) as an integer: a column of type smallint, integer or bigint.
  // Throws when it is NULL or of another type.
  std::int64_t integer(int row, int column) const;

 private:
  struct Clear {
    void operator()(pg_result* result) const noexcept;
  };
  // Checks that (row, column) holds a non-NULL value whose type is one of `types`.
  void check_cell(int row, int column, std::span<const unsigned> types,
                  std::string_view wanted) const;

  std::unique_ptr<pg_result, Clear> result_;
};

// One statement of a batch (PgConnection::execute_batch_async): the statement and its
// parameters, which must stay valid until the batch has been sent, and what came back.
struct PgBatchItem {
  const std::string* sql = nullptr;
  std::span<const PgParam> params;
  // Set once the batch is answered: the rows, or the server's message for this statement.
  PgResult result;
  std::optional<std::string> error;
};

// One open connection. Not copyable; closes the connection when it goes.
class PgConnection final : public PooledConnection {
 public:
  // Connects to `address` (a postgres:// or postgresql:// URL or a key/value connection
  // string) with nothing added to it, blocking until the connection is made or refused. Throws
  // kovra::Error with libpq's message, every secret of `address` removed.
  explicit PgConnection(const std::string& address);
  ~PgConnection() override;
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Runs one statement without keeping it prepared (start-up's DDL and one-off reads).
  PgResult execute(std::string_view sql, std::span<const PgParam> params = {});

  // Runs one statement as a prepared statement of this connection: prepared on first use with
  // the parameters' types, reused afterwards.
  PgResult execute_prepared(const std::string& sql, std::span<const PgParam> params);

  // execute_prepared without blocking: sends the statement and awaits the socket's readiness on
  // the calling task's loop (the socket is registered there, and moves if a later call comes
  // from another loop or libpq changed its socket). `sql` and the parameters' data must stay
  // valid until it completes. The runtime of the loops it ran on must outlive the connection.
  //
  // After `timeout` the wait ends and the call throws kovra::Error kStatementTimedOut. A
  // time-out, an abort of the awaiting task or a failure of the socket leaves the statement
  // unfinished: its results are never read, and is_usable() is false from then on, so the
  // connection must be closed, which first asks the server to cancel the statement (see close).
  // A statement the server answered with an error leaves the connection usable.
  //
  // Before the statement goes out, the call reads what the server sent while the session was
  // idle, when anything arrived (the loop's reactor tells, at no cost otherwise): a session the
  // server ended meanwhile fails the call with libpq's message before anything is sent, and
  // ended_before_sending() tells so, for the caller to try another connection.
  boost::asio::awaitable<PgResult> execute_prepared_async(const std::string& sql,
                                                          std::span<const PgParam> params,
                                                          std::chrono::milliseconds timeout);

  // Whether the connection can be handed out again, judged without a round trip: no statement
  // was left unfinished, libpq still counts it as open and idle outside a transaction, and the
  // server has sent nothing since the last statement (an idle session that received something
  // has been told it is being closed, or is already closed).
  bool is_usable() noexcept;

  // Several statements at once, each as execute_prepared_async runs one, sent together in one
  // write in libpq's pipeline mode (a statement new to the connection is prepared in the same
  // pipeline): the server answers them in order, and a statement it refuses sets that item's
  // `error` alone. The statements after a refused one, which the server then skips, go out
  // again in a pipeline of their own, so they are meant for reads, whose implicit transaction
  // may hold several. What ends the whole batch (a time-out, an abort, a failed socket, a
  // session that ended) throws as execute_prepared_async does, with the outcomes of the items
  // not yet answered left unset.
  boost::asio::awaitable<void> execute_batch_async(std::span<PgBatchItem* const> items,
                                                   std::chrono::milliseconds timeout);

  // Whether the last execute_prepared_async failed because the session had ended before its
  // statement was sent: nothing of it reached the server.
  bool ended_before_sending() const noexcept { return ended_before_sending_; }

  // The pool's check before it hands an idle connection out again, inline: is_usable(), except
  // that a connection whose socket a loop watches skips asking the socket, as its next
  // asynchronous statement reads whatever arrived first (see execute_prepared_async).
  bool ping() override;
  bool ping_blocks() const noexcept override { return false; }

  // Closes the connection now; the server ends the session, rolling back an open transaction
  // and releasing session locks. When a statement was left unfinished, the server is first asked
  // to cancel it (a blocking cancel request on a connection of its own), so that it stops now
  // rather than when it next writes to the closed session. Later statements throw. Idempotent.
  // Blocks: the pool closes connections on the blocking pool.
  void close() noexcept;

  // The number of prepared statements this connection keeps (for tests).
  std::size_t prepared_count() const noexcept { return prepared_.size(); }

 private:
  struct Socket;

  PgResult run(const char* statement_name, std::string_view sql, std::span<const PgParam> params,
               bool prepared);
  PgResult checked(PgResult result);
  // The server's primary message of a failed `result`, else libpq's last error.
  std::string error_message(const pg_result* result) const;
  // Open, idle outside a transaction, with no statement left unfinished.
  bool is_idle() const noexcept;
  // Reads what the server sent while the session was idle (ended_before_sending_ and throws
  // when the session is gone).
  void read_idle_input();
  void mark_unfinished() noexcept;
  [[noreturn]] void fail();
  // The statement name of `sql`, preparing it first (blocking) when it is new.
  const std::string& prepared_name(const std::string& sql, std::span<const PgParam> params);
  // Registers the socket with the loop under `task_executor`, the awaiting task's.
  void attach_socket(const boost::asio::any_io_executor& task_executor);
  // Takes the socket out of its loop's reactor, and libpq's notices away from it.
  void drop_socket() noexcept;
  // Sends the prepared statement `statement_name` with `params` and waits until libpq has read
  // its answer; false (with the wait ended at once) when part of the statement is still to be
  // written, which flush_async then sends.
  boost::asio::awaitable<bool> send_awaiting_answer(const std::string& statement_name,
                                                    std::span<const PgParam> params);
  // Asynchronous steps: send what libpq has buffered, and collect the one result of the
  // statement sent; the waits end with kStatementTimedOut once the socket's watchdog has fired.
  boost::asio::awaitable<void> flush_async();
  boost::asio::awaitable<PgResult> result_async();
  // Whether the answer of the statement sent is in whole (its first result then waits in the
  // socket's state), and the connection idle again; takes what libpq has read.
  bool answered();
  // Sends `items` as one pipeline and reads their answers: how many of them, from the first, got
  // one (those after a statement the server refused were skipped, and never ran).
  boost::asio::awaitable<std::size_t> pipeline_async(std::span<PgBatchItem* const> items);
  // The next result of a pipeline, once libpq has it.
  boost::asio::awaitable<pg_result*> next_result_async();
  boost::asio::awaitable<void> wait_for(bool writable);

  pg_conn* connection_ = nullptr;
  // The socket as the loop's reactor sees it; set on the first asynchronous statement. Shared
  // only with its own watchdog's pending wait, which holds it weakly.
  std::shared_ptr<Socket> socket_;
  std::unordered_map<std::string, std::string> prepared_;  // SQL text -> statement name
  // A statement was sent and its results not all read: the session is busy with it.
  bool unfinished_ = false;
  bool ended_before_sending_ = false;
};

}  // namespace kovra::control::kv::postgres
