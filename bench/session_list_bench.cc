// ListSessions of one agent holding 100,000 sessions, through the handler (no transport). The
// time runs from the call to the answer's encoded message, which is then dropped as the unary
// path drops it:
//
//   ListSessions/<backend>/one_query    the handler: one listing of the records, the answer
//                                       written as its encoding while they are read
//   ListSessions/<backend>/per_record   the handler's former way, kept here to compare: a
//                                       listing of the keys, then one read per key, the answer
//                                       built as a message and then encoded (encode_ms of
//                                       the time)
//
// <backend> is sqlite, or postgres (pool of 32 connections; needs KOVRA_BENCH_POSTGRES_URL or
// KOVRA_TEST_POSTGRES_URL, skipped without). Both ways answer the same records; the
// benchmark fails when they differ. Counters: answer_MiB, the encoded answer; rss_before_MiB,
// the process's resident memory before the first call (after the allocator gave back what it
// held free); rss_after_MiB, after the last answer was dropped, and given back as the unary path
// does after an answer past util::kReleaseAfterAnswerBytes (one_query) or not at all (as before,
// per_record).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>
#include <boost/asio/awaitable.hpp>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "control/kv/identifiers.h"
#include "control/kv/postgres/connection.h"
#include "control/kv/postgres/postgres_store.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "control/kv/sqlite/test_support.h"
#include "gateway/gateway.h"
#include "gateway/handlers/sessions.h"
#include "kovra/records/records.pb.h"
#include "util/memory.h"
#include "util/runtime.h"
#include "util/task.h"

namespace {

namespace gw = kovra::gateway;
namespace keys = kovra::control::keys;
using kovra::control::kv::KeyValueStorePtr;

constexpr int kSessions = 100'000;
constexpr int kFillers = 32;
constexpr const char* kNs = "bench";
constexpr const char* kAgent = "bot";
constexpr const char* kPostgresTable = "kovra_bench_sessions";

std::string postgres_url() {
  for (const char* name : {"KOVRA_BENCH_POSTGRES_URL", "KOVRA_TEST_POSTGRES_URL"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return {};
}

// The process's resident memory in MiB (VmRSS of /proc/self/status).
double rss_mib() {
  std::FILE* file = std::fopen("/proc/self/status", "r");
  if (file == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(file);
  return static_cast<double>(kib) / 1024.0;
}

// A session as channel routing and the send path leave it: a version 7 id, times, two labels.
kovra::records::Session session_of(int i) {
  kovra::records::Session session;
  session.set_id(fmt::format("0194b7de-5a7e-7e83-9c1f-{:012}", i));
  session.set_agent(kAgent);
  session.set_ns(kNs);
  session.set_status("IDLE");
  session.set_created_at(1'700'000'000'000'000 + i);
  session.set_last_active(1'700'000'000'000'000 + (i * 7919) % kSessions);
  (*session.mutable_labels())["team"] = fmt::format("team-{}", i % 17);
  (*session.mutable_labels())["user"] = fmt::format("user-{}", i);
  return session;
}

// ListSessions as the handler answered it before it listed the records: the keys, then one
// read per key, in key order.
boost::asio::awaitable<gw::ListSessionsResponse> list_per_record(KeyValueStorePtr store) {
  const keys::KindName parent{keys::kAgent, kAgent};
  const keys::ResourceList listing = keys::direct_child_prefix(kNs, {parent}, keys::kSession);
  gw::ListSessionsResponse response;
  std::vector<gw::SessionListItem> items;
  for (const keys::ResourceKey& key : co_await store->list_keys(listing)) {
    std::optional<std::string> name = keys::direct_child_name(listing, key);
    if (!name) continue;
    response.add_session_ids(*name);
    auto record = co_await kovra::control::kv::get_msg<kovra::records::Session>(*store, key);
    if (!record) continue;
    gw::SessionListItem& item = items.emplace_back();
    item.set_session_id(std::move(*name));
    item.set_last_active(record->last_active());
    *item.mutable_labels() = record->labels();
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.last_active() > b.last_active(); });
  for (gw::SessionListItem& item : items) *response.add_sessions() = std::move(item);
  co_return response;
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
    }
  }

  // kFillers writers at once, each its share of the sessions.
  std::shared_ptr<const gw::Gateway> filled(KeyValueStorePtr store) {
    auto fill = [](KeyValueStorePtr kv, int first) -> boost::asio::awaitable<void> {
      for (int i = first; i < kSessions; i += kFillers) {
        const kovra::records::Session session = session_of(i);
        co_await kv->set(keys::session(kNs, kAgent, session.id()),
                         kovra::codec::encode_to_vec(session));
      }
    };
    std::vector<kovra::util::Task> fillers;
    for (int i = 0; i < kFillers; ++i) {
      fillers.push_back(kovra::util::spawn(runtime.loop_executor(i % runtime.loop_count()),
                                           fill(store, i), "fill"));
    }
    for (const kovra::util::Task& task : fillers) {
      if (const std::exception_ptr failure = runtime.block_on(task.join())) {
        std::rethrow_exception(failure);
      }
    }
    auto gateway = std::make_shared<gw::Gateway>(std::nullopt, std::move(store));
    gateway->work_pool = &runtime.blocking_pool();  // as the node has it
    return gateway;
  }
};

Fixture& fixture() {
  static Fixture* shared = new Fixture();
  return *shared;
}

// The handler's answer: the encoding of its message.
std::string list_one_query(const std::shared_ptr<const gw::Gateway>& gateway) {
  gw::grpc::CallRequest<gw::ListSessionsRequest> request;
  request.message.set_ns(kNs);
  request.message.set_agent(kAgent);
  auto answer = fixture().runtime.block_on(gw::handlers::handle_list_sessions(gateway, request));
  if (!answer.ok()) throw std::runtime_error(answer.status().message);
  return std::move(answer.value().message.bytes);
}

void list(benchmark::State& state, const std::shared_ptr<const gw::Gateway>& gateway,
          bool one_query) {
  if (!gateway) {
    state.SkipWithError("no PostgreSQL server (KOVRA_BENCH_POSTGRES_URL)");
    return;
  }
  // Both ways must answer the same (labels are maps: their encoded order may differ).
  const gw::ListSessionsResponse former = fixture().runtime.block_on(list_per_record(gateway->kv));
  gw::ListSessionsResponse listed;
  kovra::codec::decode(list_one_query(gateway), listed);
  if (!google::protobuf::util::MessageDifferencer::Equals(listed, former)) {
    state.SkipWithError("the two ways answer differently");
    return;
  }
  listed = {};
  const std::string expected = kovra::codec::encode_to_vec(former);
  kovra::util::release_free_memory();
  const double before = rss_mib();
  double encode_seconds = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    std::string encoded;
    if (one_query) {
      encoded = list_one_query(gateway);
    } else {
      gw::ListSessionsResponse response = fixture().runtime.block_on(list_per_record(gateway->kv));
      const auto answered = std::chrono::steady_clock::now();
      encoded = kovra::codec::encode_to_vec(response);
      encode_seconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - answered).count();
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    if (encoded.size() != expected.size()) {
      state.SkipWithError("the listing changed");
      return;
    }
    const bool large = encoded.size() >= kovra::util::kReleaseAfterAnswerBytes;
    std::string().swap(encoded);
    if (one_query && large) kovra::util::release_free_memory();
  }
  state.counters["answer_MiB"] = static_cast<double>(expected.size()) / (1 << 20);
  state.counters["encode_ms"] =
      encode_seconds * 1e3 / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["rss_before_MiB"] = before;
  state.counters["rss_after_MiB"] = rss_mib();
  state.SetItemsProcessed(state.iterations() * kSessions);
}

void BM_SqliteOneQuery(benchmark::State& state) { list(state, fixture().sqlite, true); }
void BM_SqlitePerRecord(benchmark::State& state) { list(state, fixture().sqlite, false); }
void BM_PostgresOneQuery(benchmark::State& state) { list(state, fixture().postgres, true); }
void BM_PostgresPerRecord(benchmark::State& state) { list(state, fixture().postgres, false); }

BENCHMARK(BM_SqliteOneQuery)
    ->Name("ListSessions/sqlite/one_query")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK(BM_SqlitePerRecord)
    ->Name("ListSessions/sqlite/per_record")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK(BM_PostgresOneQuery)
    ->Name("ListSessions/postgres/one_query")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK(BM_PostgresPerRecord)
    ->Name("ListSessions/postgres/per_record")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace
