// Knowledge search over SQLite: 1000 artifacts spread over three levels of namespaces
// ("bench", "bench:team", "bench:team:dev", a third each), searched from the deepest level so
// that every artifact of the ancestry is read and ranked.
//
//   Search/path_hit        a query that is the last path segment of one artifact
//   Search/content_hit     a query found only in the content of a tenth of the artifacts
//   Search/no_hit          a query that matches nothing (every artifact is still read)
//   Get/exact              one get of a path stored in the deepest namespace
//   Get/inherited_nocase   one get of a path in a different case, stored only at the top level
//                          (an exact read and a listing per level)
//   List/all               knowledge_list's default: the deepest namespace's 50 first artifacts,
//                          in all three levels
//
// Each artifact holds about 1 KiB of Markdown. items_per_second is calls per second from one
// task on one runtime loop, in wall-clock time; Time is per batch (1 search, 100 gets or 10
// lists).

#include <memory>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "control/kv/identifiers.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "control/kv/sqlite/test_support.h"
#include "knowledge/kv_knowledge_book.h"
#include "util/runtime.h"

namespace {

using kovra::knowledge::KvKnowledgeBook;

constexpr int kArtifacts = 1000;
constexpr const char* kLevels[] = {"bench", "bench:team", "bench:team:dev"};
constexpr const char* kDeepest = "bench:team:dev";

std::string content_of(int i) {
  std::string text = fmt::format("# Artifact {}\n\n", i);
  while (text.size() < 1024) text += "Notes on release planning, rollout steps and owners. ";
  if (i % 10 == 0) text += "The needle phrase lives here.\n";
  return text;
}

// One database with the artifacts, shared by every benchmark of the run.
struct Fixture {
  kovra::util::Runtime runtime{kovra::util::RuntimeOptions{.threads = 1, .blocking_threads = 1}};
  kovra::control::kv::sqlite::testing::TempDir dir;
  std::shared_ptr<KvKnowledgeBook> book;

  Fixture() {
    auto store = runtime.block_on(kovra::control::kv::sqlite::SqliteKvStore::create(
        runtime, kovra::control::kv::sqlite_url_for_path(dir.path() / "kv.db"), "kovra_kv_store"));
    book = std::make_shared<KvKnowledgeBook>(std::move(store));
    runtime.block_on([](std::shared_ptr<KvKnowledgeBook> b) -> boost::asio::awaitable<void> {
      for (int i = 0; i < kArtifacts; ++i) {
        co_await b->write(kLevels[i % 3], fmt::format("area-{}/topic-{}.md", i % 17, i),
                          content_of(i));
      }
    }(book));
  }
};

Fixture& fixture() {
  static Fixture* shared = new Fixture();
  return *shared;
}

// `call` `batch` times in one task (so that the hand-off of block_on is paid once per batch);
// the result count of the last call.
template <typename Call>
boost::asio::awaitable<std::size_t> repeat(std::shared_ptr<KvKnowledgeBook> book, int batch,
                                           Call call) {
  std::size_t found = 0;
  for (int i = 0; i < batch; ++i) found = co_await call(book);
  co_return found;
}

template <typename Call>
void run(benchmark::State& state, int batch, Call call) {
  Fixture& f = fixture();
  std::size_t found = 0;
  for (auto _ : state) {
    found = f.runtime.block_on(repeat(f.book, batch, call));
    benchmark::DoNotOptimize(found);
  }
  state.counters["results"] = static_cast<double>(found);
  state.SetItemsProcessed(state.iterations() * batch);
}

boost::asio::awaitable<std::size_t> search(std::shared_ptr<KvKnowledgeBook> book,
                                           std::string query) {
  co_return (co_await book->search(kDeepest, std::move(query), 5)).size();
}

void BM_SearchPathHit(benchmark::State& state) {
  run(state, 1, [](auto book) { return search(book, "topic-3.md"); });
}
void BM_SearchContentHit(benchmark::State& state) {
  run(state, 1, [](auto book) { return search(book, "NEEDLE phrase"); });
}
void BM_SearchNoHit(benchmark::State& state) {
  run(state, 1, [](auto book) { return search(book, "absent-word"); });
}

boost::asio::awaitable<std::size_t> get(std::shared_ptr<KvKnowledgeBook> book, std::string path) {
  co_return (co_await book->get(kDeepest, std::move(path))) ? 1 : 0;
}

void BM_GetExact(benchmark::State& state) {
  run(state, 100, [](auto book) { return get(book, "area-2/topic-2.md"); });
}
void BM_GetInheritedNoCase(benchmark::State& state) {
  run(state, 100, [](auto book) { return get(book, "AREA-0/TOPIC-0.MD"); });
}

void BM_ListAll(benchmark::State& state) {
  run(state, 10, [](auto book) -> boost::asio::awaitable<std::size_t> {
    co_return (co_await book->list(kDeepest, "", false, true, 50)).size();
  });
}

BENCHMARK(BM_SearchPathHit)->Name("Search/path_hit")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchContentHit)
    ->Name("Search/content_hit")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SearchNoHit)->Name("Search/no_hit")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetExact)->Name("Get/exact")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GetInheritedNoCase)
    ->Name("Get/inherited_nocase")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_ListAll)->Name("List/all")->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
