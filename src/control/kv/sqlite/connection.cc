#include "control/kv/sqlite/connection.h"

#include "util/error.h"
#include "util/redaction.h"

namespace kovra::control::kv::sqlite {

ConnectOptions parse_url(std::string_view url) {
  std::string_view rest = url;
  if (rest.starts_with("sqlite://")) {
    rest.remove_prefix(9);
  } else if (rest.starts_with("sqlite:")) {
    rest.remove_prefix(7);
  } else {
    throw Error("invalid SQLite URL '{}': expected it to start with sqlite: or sqlite://",
                util::display_address(url));
  }

  ConnectOptions options;
  const std::size_t query = rest.find('?');
  options.filename = std::string(rest.substr(0, query));
  if (options.filename.empty()) {
    throw Error("invalid SQLite URL '{}': no database file", util::display_address(url));
  }
  if (options.filename == ":memory:") {
    throw Error("invalid SQLite URL '{}': in-memory databases are not supported by the store",
                util::display_address(url));
  }
  if (query == std::string_view::npos) return options;

  std::string_view parameters = rest.substr(query + 1);
  while (!parameters.empty()) {
    const std::size_t end = parameters.find('&');
    const std::string_view parameter = parameters.substr(0, end);
    parameters = end == std::string_view::npos ? std::string_view() : parameters.substr(end + 1);
    // A doubled & leaves an empty parameter, which is passed over; a trailing one simply ends the
    // loop.
    if (parameter.empty()) continue;
    const std::size_t equals = parameter.find('=');
    const std::string_view name = parameter.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : parameter.substr(equals + 1);
    if (name != "mode") {
      throw Error("invalid SQLite URL '{}': unknown query parameter `{}`",
                  util::display_address(url), name);
    }
    // When `mode` is repeated the last one wins; `mode` without a value reads as empty and is
    // refused below.
    if (value == "rwc") {
      options.mode = Database::Mode::kReadWriteCreate;
    } else if (value == "rw") {
      options.mode = Database::Mode::kReadWrite;
    } else if (value == "ro") {
      options.mode = Database::Mode::kReadOnly;
    } else {
      throw Error("invalid SQLite URL '{}': unknown value `{}` of query parameter `mode`",
                  util::display_address(url), value);
    }
  }
  return options;
}

SqliteConnection::SqliteConnection(const ConnectOptions& options)
    : database_(options.filename, options.mode) {
  // The busy timeout first: switching the journal mode may meet another connection's lock.
  database_.set_busy_timeout(options.busy_timeout_ms);
  database_.execute("PRAGMA journal_mode = WAL");
  database_.execute("PRAGMA synchronous = NORMAL");
  database_.execute("PRAGMA foreign_keys = ON");
}

Statement& SqliteConnection::cached(std::size_t slot, std::string_view sql) {
  if (slot >= cache_.size()) cache_.resize(slot + 1);
  Statement& statement = cache_[slot];
  // Once the slot is filled `sql` is ignored. If prepare throws, the slot stays empty and the next
  // call tries again.
  if (!statement) statement = database_.prepare(sql, /*persistent=*/true);
  return statement;
}

}  // namespace kovra::control::kv::sqlite
