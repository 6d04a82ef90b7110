#include "control/assembly.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "cloud/google/credentials.h"
#include "config/secrets/resolve.h"
#include "control/keys/resource_key.h"
#include "control/kv/identifiers.h"
#include "control/kv/postgres/postgres_store.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "control/pubsub/topics.h"
#include "control/scheduler/factory.h"
#include "kovra/records/records.pb.h"
#include "net/client.h"
#include "telemetry/log.h"
#include "util/env.h"
#include "util/error.h"
#include "util/file.h"
#include "util/redaction.h"
#include "util/runtime.h"
#include "util/text.h"

namespace kovra::control {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using config::proto::ControlPlaneConfig;
using config::proto::DatabaseConfig;
using config::proto::KovraConfig;
using config::proto::MessageBrokerConfig;

// The Google credentials of this deployment, found by `settings` (read at start-up), loaded when
// a token is first asked for (the files are read on the blocking pool) and shared by every Google
// client of the node. A node that uses no Google service builds nothing here, not even the HTTP
// client of the token endpoint.
class GoogleTokens {
 public:
  // `http`: the client for the token endpoints; null: one of its own, made when first needed.
  GoogleTokens(util::Runtime& runtime, cloud::google::CredentialsSettings settings,
               std::shared_ptr<net::Client> http)
      : runtime_(runtime), settings_(std::move(settings)), http_(std::move(http)) {}

  asio::awaitable<std::string> token() {
    std::shared_ptr<cloud::google::CachedTokenSource> source = loaded();
    if (!source) {
      auto load = [this] { return load_credentials(); };
      source = keep(co_await util::run_blocking(runtime_.blocking_pool(), load));
    }
    co_return co_await source->token();
  }

  // The credentials loaded now, on the calling thread: for the synchronous factory of the
  // scheduler, which runs once during start-up. Throws when none can be found.
  std::shared_ptr<cloud::google::CachedTokenSource> load_now() {
    if (auto source = loaded()) return source;
    return keep(load_credentials());
  }

 private:
  // Reads the credentials files; blocks.
  std::shared_ptr<cloud::google::CachedTokenSource> load_credentials() {
    std::shared_ptr<net::Client> http;
    {
      std::lock_guard lock(mutex_);
      if (!http_) http_ = net::Client::create();
      http = http_;
    }
    return std::make_shared<cloud::google::CachedTokenSource>(
        cloud::google::load_default_credentials(settings_, std::move(http)));
  }

  std::shared_ptr<cloud::google::CachedTokenSource> loaded() {
    std::lock_guard lock(mutex_);
    return source_;
  }

  // The first source loaded wins, so that every client shares one token cache.
  std::shared_ptr<cloud::google::CachedTokenSource> keep(
      std::shared_ptr<cloud::google::CachedTokenSource> source) {
    std::lock_guard lock(mutex_);
    if (!source_) source_ = std::move(source);
    return source_;
  }

  util::Runtime& runtime_;
  const cloud::google::CredentialsSettings settings_;
  std::mutex mutex_;
  std::shared_ptr<net::Client> http_;  // guarded by mutex_
  std::shared_ptr<cloud::google::CachedTokenSource> source_;
};

// Fills every member of `services` that was left empty with the real one.
void complete(ControlPlaneServices& services, util::Runtime& runtime) {
  if (!services.resolve_secret) {
    services.resolve_secret = [](const config::Secret& secret) -> asio::awaitable<std::string> {
      co_return co_await config::secrets::resolve(secret);
    };
  }
  if (!services.google_token || !services.google_credentials) {
    auto tokens = std::make_shared<GoogleTokens>(
        runtime, cloud::google::CredentialsSettings::from_environment(),
        services.pubsub.service.http);
    if (!services.google_token) {
      services.google_token = [tokens]() { return tokens->token(); };
    }
    if (!services.google_credentials) {
      services.google_credentials = [tokens]() -> scheduler::AccessTokenSource {
        std::shared_ptr<cloud::google::CachedTokenSource> source = tokens->load_now();
        return [source]() { return source->token(); };
      };
    }
  }
  if (!services.pubsub.service.access_token) {
    services.pubsub.service.access_token = services.google_token;
  }
  if (!services.cloud_tasks.credentials) {
    services.cloud_tasks.credentials = services.google_credentials;
  }
  if (!services.cloud_tasks.resolve_secret) {
    services.cloud_tasks.resolve_secret = services.resolve_secret;
  }
}

// The trimmed data directory, or nothing when it is blank.
std::optional<std::string> data_directory(const DatabaseConfig& database) {
  return util::trimmed_non_empty(database.data_dir);
}

struct Store {
  kv::KeyValueStorePtr kv;
  std::string address;  // exactly what the store was opened with
};

asio::awaitable<Store> open_store(util::Runtime& runtime, const DatabaseConfig& database,
                                  const scheduler::SecretResolver& resolve) {
  Store store;
  if (database.driver == "postgres") {
    if (!database.url) throw Error("Database URL secret is missing");
    store.address = co_await resolve(*database.url);
    telemetry::print_notice("Connecting to PostgresKvStore at " +
                            util::display_address(store.address) + "...");
    store.kv = co_await kv::postgres::PostgresKvStore::create(
        runtime, store.address, kStoreTable,
        kv::postgres::PostgresPoolSettings::from_env(runtime.loop_count()));
  } else if (database.driver == "rocksdb") {
    throw Error("RocksDB database driver is not enabled in this build");
  } else if (database.driver == "sqlite") {
    store.address = co_await sqlite_database_url(database, resolve);
    telemetry::print_notice("Connecting to SqliteKvStore at " +
                            util::display_address(store.address) + "...");
    store.kv = co_await kv::sqlite::SqliteKvStore::create(
        runtime, store.address, kStoreTable, kv::sqlite::SqlitePoolSettings::from_env());
  } else {
    throw Error("Unsupported database driver: {} (expected {})", database.driver,
                util::expected_words({"sqlite", "postgres"}));
  }
  co_return store;
}

asio::awaitable<pubsub::MessagePublisherPtr> open_broker(util::Runtime& runtime,
                                                         const ControlPlaneConfig& section,
                                                         ControlPlaneServices& services) {
  const MessageBrokerConfig& broker = message_broker_config(section);
  if (broker.driver == "gcp_pubsub") {
    telemetry::print_notice("Initializing GcpPubSubPublisher...");
    co_return co_await pubsub::gcp::GcpPubSubPublisher::create(std::move(services.pubsub));
  }
  // local_socket: the socket lies in the SQLite store's data directory when there is one.
  std::optional<fs::path> data_dir;
  if (section.database->driver == "sqlite") {
    if (auto directory = data_directory(*section.database)) data_dir = fs::path(*directory);
  }
  const fs::path socket_path = pubsub::local_socket::configured_local_socket_path(data_dir);
  if (!data_dir && !util::env::non_blank(pubsub::local_socket::kSocketPathVariable)) {
    // Every node of this user that names no socket meets at this one: a node meant to stand
    // alone would join another's broker without a word.
    telemetry::print_notice(fmt::format(
        "No broker socket is configured ({} unset, no SQLite data_dir): using the default {}, "
        "shared by every node of this user that names none",
        pubsub::local_socket::kSocketPathVariable, socket_path.string()));
  }
  telemetry::print_notice("Initializing LocalSocketMessagePublisher at " + socket_path.string() +
                          "...");
  co_return co_await pubsub::local_socket::LocalSocketMessagePublisher::create(
      runtime, socket_path,
      services.local_socket ? *services.local_socket
                            : pubsub::local_socket::LocalSocketOptions::from_env());
}

}  // namespace

asio::awaitable<ControlPlane> build_control_plane(util::Runtime& runtime, const KovraConfig& config,
                                                  ControlPlaneServices services) {
  if (!config.control_plane) throw Error("control_plane configuration is missing");
  const ControlPlaneConfig& section = *config.control_plane;
  if (!section.database) throw Error("control_plane.database configuration is missing");
  complete(services, runtime);

  Store store = co_await open_store(runtime, *section.database, services.resolve_secret);
  co_await ensure_builtin_namespaces(*store.kv);
  pubsub::MessagePublisherPtr publisher = co_await open_broker(runtime, section, services);
  scheduler::SchedulerBackendPtr backend = co_await scheduler::build_scheduler_backend(
      runtime, std::move(store.address), section.scheduler, std::move(services.cloud_tasks),
      std::move(services.local_scheduler));
  co_return ControlPlane{.kv = std::move(store.kv),
                         .publisher = std::move(publisher),
                         .scheduler = std::move(backend),
                         .session_part_shards = topics::session_part_shard_count()};
}

asio::awaitable<void> close_control_plane(const ControlPlane& plane) {
  if (plane.scheduler) co_await plane.scheduler->close();
  if (plane.publisher) co_await plane.publisher->close();
  // Last: the scheduler and the broker's consumers write to the store until they have closed.
  if (plane.kv) co_await plane.kv->close();
}

const MessageBrokerConfig& message_broker_config(const ControlPlaneConfig& section) {
  if (!section.message_broker) throw Error("control_plane.message_broker configuration is missing");
  const MessageBrokerConfig& broker = *section.message_broker;
  if (broker.driver != "gcp_pubsub" && broker.driver != "local_socket") {
    throw Error("Unsupported message broker driver: {} (expected {})", broker.driver,
                util::expected_words({"local_socket", "gcp_pubsub"}));
  }
  return broker;
}

asio::awaitable<std::string> sqlite_database_url(const DatabaseConfig& database,
                                                 const scheduler::SecretResolver& resolve) {
  if (database.url) co_return co_await resolve(*database.url);
  const std::optional<std::string> directory = data_directory(database);
  if (!directory) {
    throw Error(
        "SQLite database requires either control_plane.database.url or "
        "control_plane.database.data_dir");
  }
  const fs::path file = fs::path(*directory) / kSqliteFileName;
  if (file.has_parent_path()) {
    // Only this user may list or enter the folders made here; one given that exists is kept
    // as it is, since the store's files are the user's alone whatever their folder.
    const std::error_code error = util::create_private_directories(file.parent_path());
    if (error) {
      throw Error("failed to create directory " + file.parent_path().string() + ": " +
                  error.message());
    }
  }
  co_return kv::sqlite_url_for_path(file);
}

asio::awaitable<void> ensure_builtin_namespaces(kv::KeyValueStore& store) {
  const std::optional<records::Namespace> existing =
      co_await kv::get_msg<records::Namespace>(store, keys::namespace_metadata(kBuiltinNamespace));
  if (!existing) {
    records::Namespace record;
    record.set_name(kBuiltinNamespace);
    co_await kv::set_msg(store, keys::namespace_metadata(kBuiltinNamespace), record);
  }
  co_await store.set(keys::namespace_ref(std::nullopt, kBuiltinNamespace), kBuiltinNamespace);
}

}  // namespace kovra::control
