#include "control/kv/postgres/connection.h"

#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <libpq-fe.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// Notices ("relation already exists, skipping") are not errors; libpq would print them to
// standard error.
void ignore_notice(void*, const char*) {}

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

namespace {

// The parameters in the arrays libpq takes, all in binary format.
struct BoundParams {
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

  std::vector<char> scratch;
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

}  // namespace

// The connection's socket as the runtime's reactor sees it. libpq owns the descriptor: it is
// released, never closed, when this goes.
struct PgConnection::Socket {
  Socket(const asio::any_io_executor& executor, int fd) : descriptor(executor, fd) {}
  ~Socket() { descriptor.release(); }

  asio::posix::stream_descriptor descriptor;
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
  PQsetNoticeProcessor(connection_, ignore_notice, nullptr);
}

PgConnection::~PgConnection() { close(); }

void PgConnection::close() noexcept {
  socket_.reset();  // out of the reactor before libpq closes the descriptor
  if (connection_ != nullptr) PQfinish(connection_);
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
                                                               std::span<const PgParam> params) {
  if (connection_ == nullptr) throw Error(kClosed);
  co_await attach_socket();
  auto found = prepared_.find(sql);
  if (found == prepared_.end()) {
    std::string name = fmt::format("kovra_{}", prepared_.size() + 1);
    const BoundParams bound(params);
    if (!PQsendPrepare(connection_, name.c_str(), sql.c_str(), bound.count(), bound.types.data())) {
      fail();
    }
    co_await flush_async();
    checked(co_await result_async());
    found = prepared_.emplace(sql, std::move(name)).first;
  }
  {
    // libpq copies the parameters into its output buffer here.
    const BoundParams bound(params);
    if (!PQsendQueryPrepared(connection_, found->second.c_str(), bound.count(), bound.values.data(),
                             bound.lengths.data(), bound.formats.data(), kBinaryFormat)) {
      fail();
    }
  }
  co_await flush_async();
  co_return checked(co_await result_async());
}

asio::awaitable<void> PgConnection::attach_socket() {
  if (socket_) co_return;
  if (PQsetnonblocking(connection_, 1) != 0) fail();
  const int fd = PQsocket(connection_);
  if (fd < 0) fail();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The runtime's executor itself, not the first caller's strand: later callers are others.
  socket_ = std::make_unique<Socket>(util::underlying_executor(executor), fd);
}

asio::awaitable<void> PgConnection::flush_async() {
  // A statement is sent whole before the server answers it, so waiting for room to write
  // cannot deadlock against an unread answer; what arrives meanwhile is read in.
  while (true) {
    const int pending = PQflush(connection_);
    if (pending == 0) co_return;
    if (pending < 0) fail();
    co_await socket_->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                            asio::use_awaitable);
    if (!PQconsumeInput(connection_)) fail();
  }
}

asio::awaitable<PgResult> PgConnection::result_async() {
  PgResult first;
  while (true) {
    while (PQisBusy(connection_)) {
      co_await socket_->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                              asio::use_awaitable);
      if (!PQconsumeInput(connection_)) fail();
    }
    pg_result* next = PQgetResult(connection_);
    if (next == nullptr) break;
    // One statement gives one result; anything after it is dropped.
    if (first.raw() == nullptr) {
      first = PgResult(next);
    } else {
      PQclear(next);
    }
  }
  co_return first;
}

void PgConnection::fail() { throw Error(trimmed(PQerrorMessage(connection_))); }

PgResult PgConnection::checked(PgResult result) {
  const pg_result* raw = result.raw();
  const ExecStatusType status = raw != nullptr ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  if (raw != nullptr) {
    if (const char* primary = PQresultErrorField(raw, PG_DIAG_MESSAGE_PRIMARY)) {
      throw Error(std::string(primary));
    }
  }
  fail();
}

bool PgConnection::is_usable() noexcept {
  if (connection_ == nullptr) return false;
  if (PQstatus(connection_) != CONNECTION_OK) return false;
  if (PQtransactionStatus(connection_) != PQTRANS_IDLE) return false;
  pollfd descriptor{};
  descriptor.fd = PQsocket(connection_);
  descriptor.events = POLLIN;
  if (descriptor.fd < 0) return false;
  // Readable, hung up or failed: whatever arrived while idle means the session is ending.
  return ::poll(&descriptor, 1, 0) == 0;
}

}  // namespace kovra::control::kv::postgres
