#pragma once

// A knowledge book over a fresh SQLite store in a temporary folder, for the knowledge tests
// (test executables only). The book's clock stands at kNow.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "control/keys/resource_key.h"
#include "control/kv/identifiers.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "control/kv/sqlite/test_support.h"
#include "knowledge/kv_knowledge_book.h"
#include "testing/async.h"
#include "testing/scripted_store.h"
#include "util/runtime.h"

namespace kovra::knowledge::testing {

// The clock of the book: 2023-11-14T22:13:20.654321Z.
inline constexpr util::Micros kNow = 1'700'000'000'654'321;
inline constexpr std::int64_t kNowSeconds = 1'700'000'000;

class SqliteKnowledge {
 public:
  SqliteKnowledge()
      : sqlite_(run(control::kv::sqlite::SqliteKvStore::create(
            runtime_, control::kv::sqlite_url_for_path(dir_.path() / "kv.db"), "kv_store"))),
        store_(std::make_shared<kovra::testing::ScriptedStore>(sqlite_)),
        book_(std::make_shared<KvKnowledgeBook>(store_, [] { return kNow; })) {}

  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return kovra::testing::run_bounded(runtime_, std::move(body));
  }

  // Writes through the book.
  void write(std::string ns, std::string path, std::string content) {
    run(book_->write(std::move(ns), std::move(path), std::move(content)));
  }

  struct Artifact {
    std::string ns;
    std::string path;
    std::string content;
  };

  // Writes each artifact through the book, in order.
  void write_all(std::initializer_list<Artifact> artifacts) {
    for (const Artifact& artifact : artifacts) write(artifact.ns, artifact.path, artifact.content);
  }

  // Stores `value` as it stands under the artifact key (ns, name).
  void put_raw(std::string ns, std::string name, std::string value) {
    run(sqlite_->set(artifact(std::move(ns), std::move(name)), std::move(value)));
  }

  std::optional<std::string> raw(std::string ns, std::string name) {
    return run(sqlite_->get(artifact(std::move(ns), std::move(name))));
  }

  void remove(std::string ns, std::string name) {
    run(sqlite_->remove(artifact(std::move(ns), std::move(name))));
  }

  static control::keys::ResourceKey artifact(std::string ns, std::string name) {
    return control::keys::ResourceKey(std::move(ns), "", std::string(control::keys::kKnowledge),
                                      std::move(name));
  }

  KvKnowledgeBook& book() { return *book_; }
  std::shared_ptr<KvKnowledgeBook> book_ptr() { return book_; }
  // Between the book and SQLite, to make chosen calls fail.
  kovra::testing::ScriptedStore& store() { return *store_; }

 private:
  util::Runtime runtime_{util::RuntimeOptions{.threads = 1, .blocking_threads = 1}};
  control::kv::sqlite::testing::TempDir dir_;
  control::kv::KeyValueStorePtr sqlite_;
  std::shared_ptr<kovra::testing::ScriptedStore> store_;
  std::shared_ptr<KvKnowledgeBook> book_;
};

}  // namespace kovra::knowledge::testing
