/*
 * Turns one store call into up to three debug spans by opening each with a full field list and
 * filling in the late values afterwards. The openers build that list from the backend's
 * StoreSpanNames and from per-operation tables, then emplace the span. The free functions below
 * record the pool, timing and row figures on the inner span first and on the operation span
 * second. A StoreSpan that was never opened ignores records, so a span must be opened before the
 * values meant for it arrive.
 */
#include "control/kv/store_spans.h"

#include <limits>
#include <span>
#include <vector>

#include <fmt/format.h>

namespace kovra::control::kv {
namespace {

using telemetry::declared;
using telemetry::Field;
using telemetry::field;
using telemetry::Level;

// The same constants serve the field tables and the record calls here, which keeps a declared name
// and a recorded name identical. "expected_present", "limit" and "pool_wait_us" are spelled out in
// both places and have to be changed together.
constexpr std::string_view kQueryElapsed = "query_elapsed_us";
constexpr std::string_view kRowsReturned = "rows_returned";
constexpr std::string_view kRowsAffected = "rows_affected";
constexpr std::string_view kValueBytes = "value_bytes";

// The fields an operation span declares after its backend's common ones, in order.
std::span<const std::string_view> operation_fields(StoreOperation operation) noexcept {
  // The tables are static because the returned span is just a view: it must still point at live
  // storage once this function has returned.
  static constexpr std::string_view kGet[] = {kQueryElapsed, kRowsReturned, kValueBytes};
  static constexpr std::string_view kSet[] = {kQueryElapsed, kRowsAffected, kValueBytes};
  static constexpr std::string_view kSwap[] = {kQueryElapsed, kRowsAffected, "expected_present",
                                               kValueBytes};
  static constexpr std::string_view kRemove[] = {kQueryElapsed, kRowsAffected};
  static constexpr std::string_view kKeys[] = {kQueryElapsed, kRowsReturned};
  static constexpr std::string_view kEntries[] = {kQueryElapsed, kRowsReturned, kValueBytes};
  static constexpr std::string_view kKeysPage[] = {kQueryElapsed, kRowsReturned, "limit"};
  static constexpr std::string_view kEntriesPage[] = {kQueryElapsed, kRowsReturned, kValueBytes,
                                                      "limit"};
  switch (operation) {
    case StoreOperation::get:
      return kGet;
    case StoreOperation::set:
      return kSet;
    case StoreOperation::compare_and_swap:
      return kSwap;
    case StoreOperation::remove:
      return kRemove;
    case StoreOperation::list_keys:
      return kKeys;
    case StoreOperation::list_keys_page:
      return kKeysPage;
    case StoreOperation::list_entries:
      return kEntries;
    case StoreOperation::list_entries_page:
      return kEntriesPage;
  }
  // Reached for a value outside the enumerators. The empty result leaves an operation span with
  // its common fields alone.
  return {};
}

// The fields of the query span inside `operation`, in order.
std::span<const std::string_view> query_fields(StoreOperation operation) noexcept {
  static constexpr std::string_view kRead[] = {kQueryElapsed, kRowsReturned, kValueBytes};
  // Writes leave out value_bytes here, although the set and swap operation spans declare it: there
  // the size comes from OperationStart, not from the statement.
  static constexpr std::string_view kWrite[] = {kQueryElapsed, kRowsAffected};
  static constexpr std::string_view kKeys[] = {kQueryElapsed, kRowsReturned};
  switch (operation) {
    case StoreOperation::get:
    case StoreOperation::list_entries:
    case StoreOperation::list_entries_page:
      return kRead;
    case StoreOperation::set:
    case StoreOperation::compare_and_swap:
    case StoreOperation::remove:
      return kWrite;
    case StoreOperation::list_keys:
    case StoreOperation::list_keys_page:
      return kKeys;
  }
  return {};
}

std::string span_name(const StoreSpanNames& names, std::string_view suffix) {
  return fmt::format("{}.{}", names.store_type, suffix);
}

}  // namespace

std::string_view operation_name(StoreOperation operation) noexcept {
  switch (operation) {
    case StoreOperation::get:
      return "get";
    case StoreOperation::set:
      return "set";
    case StoreOperation::compare_and_swap:
      return "compare_and_swap";
    // The text differs from the enumerator, since delete is a C++ keyword. It reaches both
    // db.operation and the span name, as in "SqliteKvStore.delete".
    case StoreOperation::remove:
      return "delete";
    case StoreOperation::list_keys:
      return "list_keys";
    case StoreOperation::list_keys_page:
      return "list_keys_page";
    case StoreOperation::list_entries:
      return "list_entries";
    case StoreOperation::list_entries_page:
      return "list_entries_page";
  }
  return "unknown";
}

void StoreSpan::open_operation(StoreOperation operation, const OperationStart& start) {
  // Leaving here comes before any vector or name is built, and span_ stays empty, which is what
  // turns later record calls into no-ops.
  if (!tracing()) return;
  const std::string_view name = operation_name(operation);
  std::vector<Field> fields = {field("db.system", names_.db_system), field("db.operation", name),
                               field("kovra.kv.table", start.table),
                               field("kovra.resource.kind", start.kind),
                               field(names_.max_connections, start.max_connections)};
  // An empty name drops the field altogether, so whatever start.busy_timeout_ms holds is ignored
  // for such a backend.
  if (!names_.busy_timeout_ms.empty()) {
    fields.push_back(field(names_.busy_timeout_ms, start.busy_timeout_ms));
  }
  // These are filled by begin_acquire (the two before counters) and end_acquire (the rest), in the
  // order open_acquire also declares them.
  for (const std::string_view later : {names_.size_before, names_.idle_before, names_.size_after,
                                       names_.idle_after, std::string_view("pool_wait_us")}) {
    fields.push_back(declared(later));
  }
  for (const std::string_view name_of_field : operation_fields(operation)) {
    fields.push_back(declared(name_of_field));
  }
  span_.emplace(names_.log, Level::debug, span_name(names_, name), std::span<const Field>(fields));
  // Values already known are still recorded after opening, so that their fields keep the place
  // operation_fields gives them. The tests ask whether the optional is set, not what it holds: an
  // expected_present of false and a limit of 0 are both recorded.
  if (start.expected_present) span_->record("expected_present", *start.expected_present);
  if (start.value_bytes) span_->record(kValueBytes, *start.value_bytes);
  if (start.limit) span_->record("limit", *start.limit);
}

void StoreSpan::open_query(StoreOperation operation) {
  if (!tracing()) return;
  std::vector<Field> fields;
  for (const std::string_view name : query_fields(operation)) fields.push_back(declared(name));
  span_.emplace(names_.log, Level::debug, span_name(names_, "query"),
                std::span<const Field>(fields));
}

void StoreSpan::open_acquire(std::uint32_t max_connections, PoolCounts before) {
  if (!tracing()) return;
  const Field fields[] = {field(names_.max_connections, max_connections),
                          field(names_.size_before, before.size),
                          field(names_.idle_before, before.idle),
                          declared(names_.size_after),
                          declared(names_.idle_after),
                          declared("pool_wait_us")};
  span_.emplace(names_.log, Level::debug, span_name(names_, "acquire_connection"),
                std::span<const Field>(fields));
}

std::uint64_t saturating_micros(SteadyClock::duration duration) noexcept {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  // The sign check comes before the cast because -5 converted to unsigned would become 2^64 - 5.
  // The cast above truncates, so 1999 ns gives 1.
  return micros > 0 ? static_cast<std::uint64_t>(micros) : 0;
}

void record_query_elapsed(StoreSpan& query, StoreSpan& operation, SteadyClock::time_point start) {
  // Reading the clock once here gives both spans the same elapsed time.
  record_query_elapsed(query, operation, start, SteadyClock::now());
}

void record_query_elapsed(StoreSpan& query, StoreSpan& operation, SteadyClock::time_point start,
                          SteadyClock::time_point end) {
  record_both(query, operation, kQueryElapsed, saturating_micros(end - start));
}

void begin_acquire(StoreSpan& acquire, StoreSpan& operation, std::uint32_t max_connections,
                   PoolCounts before) {
  const StoreSpanNames& names = operation.names();
  operation.record(names.size_before, before.size);
  operation.record(names.idle_before, before.idle);
  // The operation span is already open and gets the counters as records, while the acquire span
  // carries them as opening values.
  acquire.open_acquire(max_connections, before);
}

void end_acquire(StoreSpan& acquire, StoreSpan& operation, std::uint64_t waited_us,
                 PoolCounts after) {
  const StoreSpanNames& names = operation.names();
  // Field names come from the operation span for both, so `acquire` must have been built from the
  // same StoreSpanNames, as acquire_connection does.
  for (StoreSpan* span : {&acquire, &operation}) {
    span->record("pool_wait_us", waited_us);
    span->record(names.size_after, after.size);
    span->record(names.idle_after, after.idle);
  }
}

void record_rows(StoreSpan& query, StoreSpan& operation, std::uint64_t rows) {
  record_both(query, operation, kRowsReturned, rows);
}

}  // namespace kovra::control::kv
