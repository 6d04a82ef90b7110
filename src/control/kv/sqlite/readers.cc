/*
 * Hands out read connections by calling thread. A loop thread gets its own connection without
 * locking; another thread takes a free shared one, opens one if there is room, or waits on freed_.
 * The Lease's destructor returns a shared connection through give_back, which wakes one waiter.
 */
#include "control/kv/sqlite/readers.h"

#include <utility>

#include "util/error.h"
#include "util/runtime.h"

namespace kovra::control::kv::sqlite {

// Emptying the source keeps its destructor from giving the same connection back a second time,
// which would let two reads share it.
Readers::Lease::Lease(Lease&& other) noexcept
    : shared_from_(std::exchange(other.shared_from_, nullptr)),
      connection_(std::exchange(other.connection_, nullptr)) {}

Readers::Lease::~Lease() {
  if (shared_from_ != nullptr) shared_from_->give_back(connection_);
}

Readers::Readers(util::Runtime& runtime, ConnectOptions options, std::uint32_t max_shared)
    : runtime_(runtime), options_(std::move(options)), max_shared_(max_shared) {
  // With zero, an acquire off the loops would wait forever, as nothing could be opened or freed.
  if (max_shared_ == 0) throw Error("the SQLite readers need at least one shared connection");
  loops_.reserve(runtime_.loop_count());
  for (std::size_t i = 0; i < runtime_.loop_count(); ++i) {
    loops_.push_back(std::make_unique<SqliteConnection>(options_));
  }
}

Readers::~Readers() = default;

bool Readers::on_loop() const noexcept { return runtime_.current_loop().has_value(); }

Readers::Counts Readers::counts() const {
  if (on_loop()) return {1, 1, 1};
  std::lock_guard lock(mutex_);
  return {shared_.size() + opening_, free_.size(), max_shared_};
}

Readers::Lease Readers::acquire() {
  if (const auto loop = runtime_.current_loop()) return Lease(nullptr, loops_[*loop].get());

  std::unique_lock lock(mutex_);
  // Connections still being opened count towards the limit: with a maximum of 4, 3 open and 1
  // opening leave no room.
  freed_.wait(lock, [this] { return !free_.empty() || shared_.size() + opening_ < max_shared_; });
  if (!free_.empty()) {
    SqliteConnection* connection = free_.back();
    free_.pop_back();
    return Lease(this, connection);
  }
  // Claims the room before unlocking, so that others can take and return connections during the
  // slow open without exceeding the limit.
  ++opening_;
  lock.unlock();
  std::unique_ptr<SqliteConnection> opened;
  try {
    opened = std::make_unique<SqliteConnection>(options_);
  } catch (...) {
    lock.lock();
    --opening_;
    lock.unlock();
    freed_.notify_one();  // the room it took is free again
    throw;
  }
  SqliteConnection* connection = opened.get();
  lock.lock();
  --opening_;
  free_.reserve(shared_.size() + 1);  // so that giving a connection back never allocates
  shared_.push_back(std::move(opened));
  // The new connection goes straight to the caller and first enters free_ when this lease ends.
  return Lease(this, connection);
}

void Readers::give_back(SqliteConnection* connection) noexcept {
  {
    std::lock_guard lock(mutex_);
    free_.push_back(connection);
  }
  // Notifying after the unlock spares the woken thread from blocking on mutex_ at once.
  freed_.notify_one();
}

}  // namespace kovra::control::kv::sqlite
