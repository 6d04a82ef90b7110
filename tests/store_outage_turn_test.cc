// A session turn whose store, a real PostgreSQL database, goes away under it: its connections are
// cut and new ones refused, as while the server restarts. The turn's end is tried while it is
// away and kept; once the database takes connections again the turn ends: its reply is stored
// and its session free, instead of "PROCESSING" with an empty reply.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "codec/codec.h"
#include "control/control_plane.h"
#include "control/keys/resource_key.h"
#include "control/kv/postgres/postgres_store.h"
#include "kovra/events/events.pb.h"
#include "kovra/records/records.pb.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/fake_publisher.h"
#include "testing/fake_scheduler.h"
#include "testing/postgres.h"
#include "util/retry.h"
#include "util/runtime.h"
#include "worker/event_handler.h"

namespace kovra {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNs = "default";
constexpr const char* kAgent = "helper";
constexpr const char* kSession = "s1";
constexpr util::Micros kStamp = 1'700'000'000'000'000;

// An administrator's connection to the test server, outside the database under test.
class ServerAdmin {
 public:
  explicit ServerAdmin(const std::string& url) : connection_(PQconnectdb(url.c_str())) {
    if (PQstatus(connection_) != CONNECTION_OK) {
      throw std::runtime_error(std::string("cannot connect: ") + PQerrorMessage(connection_));
    }
  }
  ~ServerAdmin() { PQfinish(connection_); }
  ServerAdmin(const ServerAdmin&) = delete;
  ServerAdmin& operator=(const ServerAdmin&) = delete;

  void execute(const std::string& sql) {
    PGresult* result = PQexec(connection_, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    PQclear(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error(sql + ": " + PQerrorMessage(connection_));
    }
  }

  // The database refuses new connections and loses those it has.
  void take_away(const std::string& database) {
    execute("ALTER DATABASE \"" + database + "\" ALLOW_CONNECTIONS false");
    execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + database +
            "' AND pid <> pg_backend_pid()");
  }
  void bring_back(const std::string& database) {
    execute("ALTER DATABASE \"" + database + "\" ALLOW_CONNECTIONS true");
  }

 private:
  PGconn* connection_;
};

TEST(StoreOutageTurnTest, ATurnEndsOnceItsPostgresDatabaseIsBack) {
  KOVRA_POSTGRES_URL_OR_SKIP(server_url);
  testing::CapturedLog log("info");
  util::Runtime runtime({.threads = 2, .blocking_threads = 1});
  testing::TestDatabase database(server_url);
  ServerAdmin admin(server_url);
  auto run = [&](auto body) { return testing::run_bounded(runtime, std::move(body), 60s); };

  const std::shared_ptr<control::kv::KeyValueStore> store =
      run(control::kv::postgres::PostgresKvStore::create(runtime, database.url(), "kv"));
  records::Session session;
  session.set_id(kSession);
  session.set_agent(kAgent);
  session.set_ns(kNs);
  session.set_status("PROCESSING");
  session.set_last_active(kStamp);
  const control::keys::ResourceKey session_key = control::keys::session(kNs, kAgent, kSession);
  run(control::kv::set_msg(*store, session_key, session));

  const auto plane = std::make_shared<const control::ControlPlane>(
      control::ControlPlane{store, std::make_shared<testing::FakePublisher>(),
                            std::make_shared<testing::FakeScheduler>()});
  const worker::WorkerEventHandler handler(
      plane, std::make_shared<const config::proto::KovraConfig>(),
      std::make_shared<const worker::SchedulerRequestAuthenticator>(),
      worker::WorkerServices{.store_retry = {.attempts = 3, .total = 30ms}});

  // The turn (of an agent the store cannot even read) runs while the database is away.
  events::SessionMessageEvent event;
  event.set_session_id(kSession);
  event.set_agent(kAgent);
  event.set_ns(kNs);
  event.set_message_id("m-user");
  event.set_timestamp(kStamp);
  event.set_message("hi");
  admin.take_away(database.name());
  run(handler.handle_session_message(event));
  EXPECT_THAT(log.text(), ::testing::HasSubstr("Failed to persist error message"));
  EXPECT_EQ(run(handler.end_postponed_turns()), 1u);

  admin.bring_back(database.name());
  // The pool may meet each connection it lost once more before it makes a new one.
  std::size_t waiting = 1;
  for (int round = 0; round < 20 && waiting > 0; ++round) {
    waiting = run(handler.end_postponed_turns());
  }
  EXPECT_EQ(waiting, 0u);

  EXPECT_EQ(run(control::kv::get_msg<records::Session>(*store, session_key))->status(), "IDLE");
  const std::vector<control::kv::Entry> replies =
      run(store->list_entries(control::keys::session_message_prefix(kNs, kAgent, kSession)));
  ASSERT_EQ(replies.size(), 1u);
  const auto reply = codec::decode<records::SessionMessage>(replies[0].value);
  ASSERT_GE(reply.parts_size(), 1);
  EXPECT_EQ(reply.parts(reply.parts_size() - 1).part_type(), 6);
  EXPECT_THAT(reply.parts(reply.parts_size() - 1).content(), ::testing::StartsWith("Error: "));
  run(store->close());
}

}  // namespace
}  // namespace kovra
