/*
 * Builds control planes from a configuration and environment variables and checks what comes out:
 * the kinds of store, broker and scheduler, the notices printed on the way, or the message of the
 * error that ends a refused build. AssemblyTest gives each test an emptied directory and a
 * runtime; its tests go through build(), directly or by way of failure() and build_printing(), and
 * TearDown closes the planes that build() recorded. The BuiltinNamespaceTest cases skip the
 * assembly and run ensure_builtin_namespaces against a fake store, where what was written can be
 * read back.
 */
#include "control/assembly.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "control/pubsub/gcp/fake_pubsub_server.h"
#include "control/pubsub/local_socket/socket.h"
#include "control/pubsub/topics.h"
#include "control/scheduler/local_sqlite.h"
#include "control/scheduler/noop.h"
#include "kovra/records/records.pb.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/fake_store.h"
#include "testing/postgres.h"
#include "testing/scoped_env.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::control {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using config::Secret;
using config::proto::ControlPlaneConfig;
using config::proto::DatabaseConfig;
using config::proto::KovraConfig;
using config::proto::MessageBrokerConfig;
using ::testing::HasSubstr;
using ::testing::Not;

// Leaves the scheduler section out, so these tests choose a scheduler through
// KOVRA_SCHEDULER_DRIVER. The driver texts go in as given, which lets the refusal test pass
// malformed ones.
KovraConfig configuration(std::string driver, std::string data_dir, std::string broker,
                          std::optional<Secret> url = std::nullopt) {
  KovraConfig config;
  config.control_plane =
      ControlPlaneConfig{.database = DatabaseConfig{.data_dir = std::move(data_dir),
                                                    .driver = std::move(driver),
                                                    .url = std::move(url)},
                         .message_broker = MessageBrokerConfig{.driver = std::move(broker)},
                         .scheduler = std::nullopt};
  return config;
}

class AssemblyTest : public ::testing::Test {
 protected:
  // The process id keeps test programs running at the same time apart, but the tests within one
  // process share the path. Removing the directory before creating it makes sure that no database
  // or socket of an earlier test is found again.
  AssemblyTest()
      : dir_(fs::temp_directory_path() / ("kovra-assembly-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    env_.unset("KOVRA_LOCAL_SOCKET_PATH").unset("KOVRA_SCHEDULER_DRIVER").unset("GCP_PROJECT_ID");
  }
  // gtest calls TearDown before it destroys the fixture, so the planes are closed by the time
  // their files are removed.
  ~AssemblyTest() override { fs::remove_all(dir_); }

  // The planes built close here, as the node's shutdown closes its plane: the broker hosted here
  // and its connections then end before the runtime does.
  void TearDown() override {
    // A test may already have closed its plane, in which case this closes it again; that is
    // allowed and must stay so.
    for (const ControlPlane& plane : built_) {
      kovra::testing::run_bounded(runtime_, close_control_plane(plane));
    }
  }

  // An error of the build comes out of run_bounded, so push_back is reached only with a finished
  // plane. The copy in built_ shares the services of the one returned and keeps them alive until
  // the fixture goes, even if the test drops its own.
  ControlPlane build(const KovraConfig& config, ControlPlaneServices services = {}) {
    ControlPlane plane = kovra::testing::run_bounded(
        runtime_, build_control_plane(runtime_, config, std::move(services)));
    built_.push_back(plane);
    return plane;
  }

  // The message of the kovra::Error that building must end with.
  std::string failure(const KovraConfig& config, ControlPlaneServices services = {}) {
    // Only kovra::Error counts as a refusal. An exception of another type passes through and fails
    // the test instead of being taken for the expected message.
    try {
      build(config, std::move(services));
    } catch (const Error& error) {
      return error.message();
    }
    ADD_FAILURE() << "the control plane was built";
    return {};
  }

  // What building printed on standard output (the notices), with the plane it built.
  std::pair<ControlPlane, std::string> build_printing(const KovraConfig& config,
                                                      ControlPlaneServices services = {}) {
    ::testing::internal::CaptureStdout();
    ControlPlane plane;
    try {
      plane = build(config, std::move(services));
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      // The capture is ended before the error goes on: gtest allows one capture of standard output
      // at a time and would abort at the next CaptureStdout.
      throw;
    }
    return {std::move(plane), ::testing::internal::GetCapturedStdout()};
  }

  // A publish through `plane` reaches a subscriber of `plane`.
  void expect_round_trip(ControlPlane& plane) {
    // The coroutine reaches `plane` through the lambda's captures, which live in the lambda object
    // and not in the coroutine frame. Keeping the lambda in a named variable makes it outlast the
    // run below.
    auto round_trip = [&]() -> asio::awaitable<std::optional<std::string>> {
      auto stream = co_await plane.publisher->subscribe("kovra.session.control");
      co_await plane.publisher->publish("kovra.session.control", "ping");
      co_return co_await stream->next();
    };
    EXPECT_EQ(kovra::testing::run_bounded(runtime_, round_trip()), "ping");
  }

  fs::path dir_;
  kovra::testing::ScopedEnv env_;
  util::Runtime runtime_{{.threads = 2}};
  // Declared after runtime_ and therefore destroyed before it, so the handles kept here are
  // released while the runtime still exists.
  std::vector<ControlPlane> built_;
};

TEST_F(AssemblyTest, RefusesMissingSectionsAndUnknownDrivers) {
  KovraConfig no_section;
  EXPECT_EQ(failure(no_section), "control_plane configuration is missing");
  KovraConfig no_database;
  no_database.control_plane.emplace();
  EXPECT_EQ(failure(no_database), "control_plane.database configuration is missing");

  const std::string data_dir = dir_.string();
  struct Case {
    KovraConfig config;
    std::string error;
  };
  KovraConfig no_broker = configuration("sqlite", data_dir, "local_socket");
  no_broker.control_plane->message_broker.reset();
  // Driver names must match exactly: "SQLite" and " sqlite" are both refused, and the message
  // quotes the text untouched, which is why two blanks follow the colon for " sqlite". A data
  // directory of blanks counts as none, PostgreSQL needs a URL even when a directory is given, and
  // a secret that refers to an unset variable is reported by the variable's name.
  const Case cases[] = {
      {configuration("rocksdb", data_dir, "local_socket"),
       "RocksDB database driver is not enabled in this build"},
      {configuration("SQLite", data_dir, "local_socket"),
       "Unsupported database driver: SQLite (expected `sqlite` or `postgres`)"},
      {configuration(" sqlite", data_dir, "local_socket"),
       "Unsupported database driver:  sqlite (expected `sqlite` or `postgres`)"},
      {configuration("", data_dir, "local_socket"),
       "Unsupported database driver:  (expected `sqlite` or `postgres`)"},
      {configuration("postgres", data_dir, "local_socket"), "Database URL secret is missing"},
      {configuration("sqlite", " \t ", "local_socket"),
       "SQLite database requires either control_plane.database.url or "
       "control_plane.database.data_dir"},
      {configuration("postgres", "", "local_socket",
                     Secret::reference("KOVRA_TEST_UNSET_URL", config::SecretSource::env)),
       "Env var KOVRA_TEST_UNSET_URL not set"},
      {no_broker, "control_plane.message_broker configuration is missing"},
      {configuration("sqlite", data_dir, "Local_socket"),
       "Unsupported message broker driver: Local_socket (expected `local_socket` or `gcp_pubsub`)"},
      {configuration("sqlite", data_dir, ""),
       "Unsupported message broker driver:  (expected `local_socket` or `gcp_pubsub`)"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.config), c.error);
}

TEST_F(AssemblyTest, SqliteStoreAndLocalBrokerLieInTheTrimmedDataDirectory) {
  const fs::path data = dir_ / "nested" / "data";
  // Two blanks before the path and a tab after it are to be trimmed; the expected paths below are
  // made from the bare `data`.
  auto [plane, printed] =
      build_printing(configuration("sqlite", "  " + data.string() + "\t", "local_socket"));
  const std::string address = "sqlite://" + (data / "kovra-control-plane.db").string();
  // Compared as a whole, so the order counts too: the store is announced before the broker, with
  // nothing else on standard output.
  EXPECT_EQ(printed, "Connecting to SqliteKvStore at " + address + "...\n" +
                         "Initializing LocalSocketMessagePublisher at " +
                         (data / "kovra-broker.sock").string() + "...\n");
  EXPECT_TRUE(fs::exists(data / "kovra-control-plane.db"));
  EXPECT_TRUE(fs::is_socket(data / "kovra-broker.sock"));
  EXPECT_NE(std::dynamic_pointer_cast<scheduler::NoopSchedulerBackend>(plane.scheduler), nullptr);
  expect_round_trip(plane);

  // The built-in namespace is in the store.
  auto stored = kovra::testing::run_bounded(
      runtime_, plane.kv->get(keys::namespace_ref(std::nullopt, "default")));
  EXPECT_EQ(stored, "default");
}

// Closing the plane stops the broker it hosts (the socket no longer takes connections) and closes
// the store.
TEST_F(AssemblyTest, ClosingThePlaneStopsTheBrokerItHostsAndClosesTheStore) {
  // Picks the scheduler that works in the store's database, so the close is tried on a plane where
  // the store has a second user.
  env_.set("KOVRA_SCHEDULER_DRIVER", "local_sqlite");
  ControlPlane plane = build_printing(configuration("sqlite", dir_.string(), "local_socket")).first;
  const fs::path socket = dir_ / "kovra-broker.sock";
  auto connects = [this, &socket] {
    try {
      kovra::testing::run_bounded(
          runtime_, pubsub::local_socket::connect_stream(runtime_.executor(), socket));
      return true;
    } catch (const Error&) {
      return false;
    }
  };
  // Without this check, the one after the close would also pass if the broker had never listened.
  EXPECT_TRUE(connects());
  kovra::testing::run_bounded(runtime_, close_control_plane(plane));
  EXPECT_FALSE(connects());
  EXPECT_THROW(kovra::testing::run_bounded(
                   runtime_, plane.kv->get(keys::namespace_ref(std::nullopt, "default"))),
               Error);
  // A second close must not fail; TearDown closes this plane once more.
  kovra::testing::run_bounded(runtime_, close_control_plane(plane));
}

TEST_F(AssemblyTest, AStoreUrlWinsButTheSocketStaysInTheDataDirectory) {
  const fs::path other = dir_ / "elsewhere.db";
  // The configuration holds a reference to this variable and not the URL itself, so it must be set
  // before the build resolves it.
  env_.set("KOVRA_TEST_STORE_URL", "sqlite://" + other.string());
  auto [plane, printed] = build_printing(
      configuration("sqlite", dir_.string(), "local_socket",
                    Secret::reference("KOVRA_TEST_STORE_URL", config::SecretSource::env)));
  EXPECT_THAT(printed,
              HasSubstr("Connecting to SqliteKvStore at sqlite://" + other.string() + "...\n"));
  EXPECT_THAT(printed, HasSubstr("at " + (dir_ / "kovra-broker.sock").string() + "...\n"));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_FALSE(fs::exists(dir_ / "kovra-control-plane.db"));
}

// The store's pool settings and the session-part shard count are read when the plane is built.
TEST_F(AssemblyTest, TheStoreSettingsAndTheShardCountComeFromTheEnvironment) {
  env_.set(kv::sqlite::kMaxConnectionsVariable, "3")
      .set(kv::sqlite::kBusyTimeoutVariable, "1500")
      .set(topics::kSessionPartShardsVariable, "4");
  ControlPlane plane = build_printing(configuration("sqlite", dir_.string(), "local_socket")).first;
  const auto store = std::dynamic_pointer_cast<kv::sqlite::SqliteKvStore>(plane.kv);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->settings().max_connections, 3u);
  EXPECT_EQ(store->settings().busy_timeout.count(), 1500u);
  EXPECT_EQ(plane.session_part_shards, 4u);
}

TEST_F(AssemblyTest, TheSocketPathVariableWinsOverTheDataDirectory) {
  // The `sock` directory does not exist yet, and the variable gets a blank on each side: the build
  // must trim the text and make the directory.
  const fs::path socket = dir_ / "sock" / "broker.sock";
  env_.set("KOVRA_LOCAL_SOCKET_PATH", " " + socket.string() + " ");
  auto [plane, printed] = build_printing(configuration("sqlite", dir_.string(), "local_socket"));
  EXPECT_THAT(printed, HasSubstr("Initializing LocalSocketMessagePublisher at " + socket.string() +
                                 "...\n"));
  expect_round_trip(plane);
}

TEST_F(AssemblyTest, LocalSchedulerDriversUseTheStoresOwnDatabase) {
  // This driver needs an SQLite store. With the PostgreSQL store of the last test, the same value
  // ends in the noop backend and a warning.
  env_.set("KOVRA_SCHEDULER_DRIVER", "local_sqlite");
  ControlPlane plane = build_printing(configuration("sqlite", dir_.string(), "local_socket")).first;
  EXPECT_NE(std::dynamic_pointer_cast<scheduler::LocalSqliteSchedulerBackend>(plane.scheduler),
            nullptr);
}

TEST_F(AssemblyTest, GcpPubSubIsReachedWithTheGoogleToken) {
  pubsub::gcp::testing::FakePubSubServer server;
  ControlPlaneServices services;
  services.google_token = []() -> asio::awaitable<std::string> { co_return "ya29.test"; };
  services.pubsub.service.base_url = server.base_url();
  services.pubsub.project_id = "test-project";
  auto [plane, printed] =
      build_printing(configuration("sqlite", dir_.string(), "gcp_pubsub"), std::move(services));
  EXPECT_THAT(printed, HasSubstr("Initializing GcpPubSubPublisher...\n"));
  expect_round_trip(plane);
  // Checked after the round trip, when the requests that carried the message are in the list; each
  // has to bring the token as a bearer header.
  for (const auto& request : server.requests())
    EXPECT_EQ(request.authorization, "Bearer ya29.test");
}

TEST_F(AssemblyTest, GcpPubSubThatCannotBeReachedEndsTheAssembly) {
  ControlPlaneServices services;
  services.google_token = []() -> asio::awaitable<std::string> { co_return "ya29.test"; };
  services.pubsub.service.base_url = "http://127.0.0.1:1";
  services.pubsub.project_id = "test-project";
  services.pubsub.connect_attempts = 3;
  services.pubsub.connect_retry_delay = std::chrono::milliseconds(10);
  kovra::testing::CapturedLog log("kovra::control=error");
  ::testing::internal::CaptureStdout();
  const std::string error =
      failure(configuration("sqlite", dir_.string(), "gcp_pubsub"), std::move(services));
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(error, ::testing::StartsWith("Failed to connect to PubSub after 3 retries: "));
  // Three attempts leave two log lines: the first and second failures are each followed by a
  // retry, while the third ends the build.
  EXPECT_EQ(
      std::ranges::count_if(log.lines(),
                            [](const std::string& line) {
                              return line.find("PubSub connection failed, retrying in 2 seconds") !=
                                     std::string::npos;
                            }),
      2);
}

// --- The built-in namespace ------------------------------------------------------------

class BuiltinNamespaceTest : public ::testing::Test {
 protected:
  void ensure() { kovra::testing::run_bounded(runtime_, ensure_builtin_namespaces(store_)); }

  const keys::ResourceKey record_key_ = keys::namespace_metadata("default");
  const keys::ResourceKey ref_key_ = keys::namespace_ref(std::nullopt, "default");
  kovra::testing::FakeStore store_;
  util::Runtime runtime_{{.threads = 1}};
};

TEST_F(BuiltinNamespaceTest, AFirstStartWritesTheRecordAndItsReference) {
  ensure();
  // Exactly two entries, so nothing else is written. Being an ASSERT, it also stops the test
  // before the dereference below on an empty store.
  ASSERT_EQ(store_.size(), 2u);
  const auto record = codec::decode<records::Namespace>(*store_.peek(record_key_));
  EXPECT_EQ(record.name(), "default");
  EXPECT_EQ(record.parent(), "");
  EXPECT_FALSE(record.is_deleted());
  EXPECT_EQ(record.deleted_at(), 0);
  EXPECT_TRUE(record.labels().empty());
  EXPECT_EQ(store_.peek(ref_key_), "default");
}

TEST_F(BuiltinNamespaceTest, ALaterStartKeepsTheRecordEvenDeletedAndRewritesTheReference) {
  // Differs from a fresh record in the deletion flag, the deletion time and a label, so a start
  // that rewrote the record would change the bytes compared below.
  records::Namespace deleted;
  deleted.set_name("default");
  deleted.set_is_deleted(true);
  deleted.set_deleted_at(42);
  (*deleted.mutable_labels())["team"] = "ops";
  const std::string stored = codec::encode_to_vec(deleted);
  store_.put(record_key_, stored);
  store_.put(ref_key_, "stale");
  ensure();
  EXPECT_EQ(store_.peek(record_key_), stored);
  EXPECT_EQ(store_.peek(ref_key_), "default");
}

TEST_F(BuiltinNamespaceTest, ARecordThatDoesNotDecodeEndsTheStart) {
  // In protobuf's variable-length numbers 0xff says that another byte follows, so three of them
  // and then the end leave the first field tag unfinished, and decoding fails.
  store_.put(record_key_, std::string("\xff\xff\xff", 3));
  EXPECT_THROW(ensure(), Error);
  // The record is decoded before the reference is written, so a failed start leaves no reference
  // behind.
  EXPECT_EQ(store_.peek(ref_key_), std::nullopt);
}

TEST_F(BuiltinNamespaceTest, StoreErrorsPassUnchanged) {
  store_.fail_with("database is locked");
  try {
    ensure();
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "database is locked");
  }
}

// --- PostgreSQL -------------------------------------------------------------------------

TEST_F(AssemblyTest, PostgresStoreHidesItsPasswordAndLeavesTheSocketOutOfTheDataDirectory) {
  KOVRA_POSTGRES_URL_OR_SKIP(server);
  kovra::testing::TestDatabase database(server);
  // A password the trusting test server ignores, to see it kept out of the notice.
  const std::string url = database.url() +
                          (database.url().find('?') == std::string::npos ? "?" : "&") +
                          "password=hunter2";
  env_.set("KOVRA_TEST_STORE_URL", url);
  const fs::path socket = dir_ / "pg-broker.sock";
  env_.set("KOVRA_LOCAL_SOCKET_PATH", socket.string());
  // A job table of the other dialect cannot be built: the noop backend, with a warning.
  env_.set("KOVRA_SCHEDULER_DRIVER", "local_sqlite");
  kovra::testing::CapturedLog log("kovra::control=warn");
  auto [plane, printed] = build_printing(
      configuration("postgres", dir_.string(), "local_socket",
                    Secret::reference("KOVRA_TEST_STORE_URL", config::SecretSource::env)));
  // Only the start of the notice is compared, since the rest of the address depends on the test
  // server.
  EXPECT_THAT(printed, HasSubstr("Connecting to PostgresKvStore at "));
  EXPECT_THAT(printed, Not(HasSubstr("hunter2")));
  EXPECT_THAT(printed, HasSubstr("Initializing LocalSocketMessagePublisher at " + socket.string()));
  EXPECT_FALSE(fs::exists(dir_ / "kovra-control-plane.db"));
  EXPECT_NE(std::dynamic_pointer_cast<scheduler::NoopSchedulerBackend>(plane.scheduler), nullptr);
  EXPECT_THAT(log.text(), HasSubstr("Failed to initialize local_sqlite scheduler; using noop"));
  expect_round_trip(plane);
}

}  // namespace
}  // namespace kovra::control
