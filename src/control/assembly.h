#pragma once

// The control plane's assembly at start-up: the store, the broker and the scheduler built from
// the configuration's control_plane section. A notice goes to standard output before the store
// and before the broker is set up:
//   "Connecting to SqliteKvStore at {address}..." / "Connecting to PostgresKvStore at {address}..."
//   "Initializing LocalSocketMessagePublisher at {path}..." / "Initializing GcpPubSubPublisher..."
// (a password in the address is shown as "***").

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/model.h"
#include "control/control_plane.h"
#include "control/pubsub/gcp/publisher.h"
#include "control/pubsub/local_socket/publisher.h"
#include "control/scheduler/cloud_tasks.h"
#include "control/scheduler/local_job_table.h"

namespace kovra::util {
class Runtime;
}  // namespace kovra::util

namespace kovra::control {

// The table of the key/value store and the SQLite file inside the data directory.
inline constexpr const char* kStoreTable = "kovra_kv_store";
inline constexpr const char* kSqliteFileName = "kovra-control-plane.db";
// The namespace every store has.
inline constexpr const char* kBuiltinNamespace = "default";

// What the assembly takes from outside the configuration. Every member left empty is the real
// one: the configuration's secret resolution, Google's application default credentials (read
// when first needed, tokens cached), the public Google endpoints. Tests point them at loopback.
struct ControlPlaneServices {
  scheduler::SecretResolver resolve_secret{};
  pubsub::gcp::AccessTokenProvider google_token{};
  scheduler::CredentialsFactory google_credentials{};
  // The Pub/Sub publisher's options; its access token is `google_token` when not set here.
  pubsub::gcp::GcpPubSubPublisherOptions pubsub{};
  // nullopt: LocalSocketOptions::from_env().
  std::optional<pubsub::local_socket::LocalSocketOptions> local_socket{};
  // Its credentials and secret resolution are the two above when not set here.
  scheduler::CloudTasksServices cloud_tasks{};
  scheduler::LocalSchedulerOptions local_scheduler{};
};

// Builds the node's control plane from `config.control_plane`, in this order: the store (and the
// built-in namespace), the broker, the scheduler; its session-part shard count is
// topics::session_part_shard_count(). The first failure of the store or broker steps
// is thrown unchanged: "control_plane configuration is missing", "control_plane.database
// configuration is missing", "Database URL secret is missing", "RocksDB database driver is not
// enabled in this build", "Unsupported database driver: {}", the SQLite location error of
// sqlite_database_url, "control_plane.message_broker configuration is missing", "Unsupported
// message broker driver: {}", or the error of the secret, the file system, the store or the
// broker. A scheduler that cannot be built is replaced by the noop one with a warning.
// `runtime` runs everything built here and must outlive it.
boost::asio::awaitable<ControlPlane> build_control_plane(util::Runtime& runtime,
                                                         const config::proto::KovraConfig& config,
                                                         ControlPlaneServices services);

// The control plane's part of the node's shutdown: closes the scheduler, then the broker (see
// SchedulerBackend::close and MessagePublisher::close), then the store (KeyValueStore::close),
// and returns once what they ran in the background has ended and the store's writes in hand are
// settled.
boost::asio::awaitable<void> close_control_plane(const ControlPlane& plane);

// The broker section of `section`, checked: throws "control_plane.message_broker configuration
// is missing" or "Unsupported message broker driver: {}" (driver exactly "gcp_pubsub" or
// "local_socket").
const config::proto::MessageBrokerConfig& message_broker_config(
    const config::proto::ControlPlaneConfig& section);

// The SQLite store address of `database`: its `url` resolved, as it comes; else
// "sqlite://{data_dir trimmed}/kovra-control-plane.db" after creating the directory. Throws
// "SQLite database requires either control_plane.database.url or control_plane.database.data_dir"
// when neither is there, or the resolver's or file system's error.
boost::asio::awaitable<std::string> sqlite_database_url(
    const config::proto::DatabaseConfig& database, const scheduler::SecretResolver& resolve);

// Makes sure the namespace "default" has a record (an existing one is left as it is, deleted or
// not) and rewrites its root reference. Throws the store's or the decoder's error.
boost::asio::awaitable<void> ensure_builtin_namespaces(kv::KeyValueStore& store);

}  // namespace kovra::control
