// ListSchedules of one namespace holding 500 schedules, whose records come with their listing:
//
//   List/sqlite      over SQLite, whose short reads run inline on the caller's loop
//   List/postgres    over PostgreSQL (pool of 32 connections), whose reads are awaited on their
//                    sockets; needs KOVRA_BENCH_POSTGRES_URL or KOVRA_TEST_POSTGRES_URL, skipped
//                    without
//
// items_per_second is schedules listed per second, from one call at a time on the node's runtime.

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "control/kv/identifiers.h"
#include "control/kv/postgres/connection.h"
#include "control/kv/postgres/postgres_store.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "control/kv/sqlite/test_support.h"
#include "gateway/gateway.h"
#include "gateway/handlers/schedules.h"
#include "kovra/records/records.pb.h"
#include "util/runtime.h"

namespace {

namespace gw = kovra::gateway;
using kovra::control::kv::KeyValueStorePtr;

constexpr int kSchedules = 500;
constexpr const char* kPostgresTable = "kovra_bench_schedules";

std::string postgres_url() {
  for (const char* name : {"KOVRA_BENCH_POSTGRES_URL", "KOVRA_TEST_POSTGRES_URL"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return {};
}

kovra::records::Schedule schedule_of(int i) {
  kovra::records::Schedule schedule;
  schedule.set_name(fmt::format("schedule-{:04}", i));
  schedule.set_ns("bench");
  schedule.mutable_spec()->set_kind("every");
  schedule.mutable_spec()->set_interval_seconds(3600);
  schedule.mutable_spec()->mutable_target()->set_agent("bot");
  schedule.mutable_spec()->set_input_message("report the numbers of the day");
  schedule.mutable_status()->set_revision(3);
  schedule.mutable_status()->set_backend_handle(fmt::format("job-{}", i));
  return schedule;
}

// The runtime and the two stores, filled once and shared by every benchmark of the run.
struct Fixture {
  kovra::util::Runtime runtime{kovra::util::RuntimeOptions{}};
  kovra::control::kv::sqlite::testing::TempDir dir;
  std::shared_ptr<const gw::Gateway> sqlite;
  std::shared_ptr<const gw::Gateway> postgres;  // null without a server

  Fixture() {
    sqlite = filled(runtime.block_on(kovra::control::kv::sqlite::SqliteKvStore::create(
        runtime, kovra::control::kv::sqlite_url_for_path(dir.path() / "kv.db"), "kovra_kv_store")));
    if (const std::string url = postgres_url(); !url.empty()) {
      kovra::control::kv::postgres::PgConnection(url).execute(std::string("DROP TABLE IF EXISTS ") +
                                                              kPostgresTable);
      postgres = filled(runtime.block_on(kovra::control::kv::postgres::PostgresKvStore::create(
          runtime, url, kPostgresTable, {.max_connections = 32})));
      warm_up(postgres);
    }
  }

  // One listing on each loop in turn (block_on starts each call on the next loop), so that
  // every loop's pool has opened its connection before the timing.
  void warm_up(const std::shared_ptr<const gw::Gateway>& gateway) {
    for (std::size_t loop = 0; loop < runtime.loop_count(); ++loop) {
      gw::grpc::CallRequest<gw::ListSchedulesRequest> request;
      request.message.set_ns("bench");
      runtime.block_on(gw::handlers::handle_list_schedules(gateway, request));
    }
  }

  std::shared_ptr<const gw::Gateway> filled(KeyValueStorePtr store) {
    runtime.block_on([](KeyValueStorePtr kv) -> boost::asio::awaitable<void> {
      for (int i = 0; i < kSchedules; ++i) {
        const kovra::records::Schedule schedule = schedule_of(i);
        co_await kv->set(kovra::control::keys::schedule(schedule.ns(), schedule.name()),
                         kovra::codec::encode_to_vec(schedule));
      }
    }(store));
    return std::make_shared<const gw::Gateway>(std::nullopt, std::move(store));
  }
};

Fixture& fixture() {
  static Fixture* shared = new Fixture();
  return *shared;
}

void list(benchmark::State& state, std::shared_ptr<const gw::Gateway> gateway) {
  if (!gateway) {
    state.SkipWithError("no PostgreSQL server (KOVRA_BENCH_POSTGRES_URL)");
    return;
  }
  for (auto _ : state) {
    gw::grpc::CallRequest<gw::ListSchedulesRequest> request;
    request.message.set_ns("bench");
    const auto answer =
        fixture().runtime.block_on(gw::handlers::handle_list_schedules(gateway, request));
    if (!answer.ok() || answer.value().message.schedules_size() != kSchedules) {
      state.SkipWithError("the listing failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kSchedules);
}

void BM_ListSqlite(benchmark::State& state) { list(state, fixture().sqlite); }
void BM_ListPostgres(benchmark::State& state) { list(state, fixture().postgres); }

BENCHMARK(BM_ListSqlite)->Name("List/sqlite")->UseRealTime();
BENCHMARK(BM_ListPostgres)->Name("List/postgres")->UseRealTime();

}  // namespace
