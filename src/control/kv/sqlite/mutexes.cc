#include "control/kv/sqlite/mutexes.h"

#include <pthread.h>
#include <sqlite3.h>

#include <array>
#include <new>

namespace kovra::control::kv::sqlite {
namespace {

// SQLite hands the pointer back to every method; its struct sqlite3_mutex is ours to define.
struct Mutex {
  pthread_mutex_t mutex;
};

sqlite3_mutex* as_sqlite(Mutex* m) noexcept { return reinterpret_cast<sqlite3_mutex*>(m); }
Mutex* as_ours(sqlite3_mutex* m) noexcept { return reinterpret_cast<Mutex*>(m); }

// SQLITE_MUTEX_STATIC_MAIN .. SQLITE_MUTEX_STATIC_VFS3, each non-recursive as SQLite's own are.
constexpr int kFirstStatic = SQLITE_MUTEX_STATIC_MAIN;
constexpr int kStaticCount = SQLITE_MUTEX_STATIC_VFS3 - SQLITE_MUTEX_STATIC_MAIN + 1;

std::array<Mutex, kStaticCount>& static_mutexes() noexcept {
  static std::array<Mutex, kStaticCount> mutexes = [] {
    std::array<Mutex, kStaticCount> all{};
    for (Mutex& m : all) m.mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
    return all;
  }();
  return mutexes;
}

int init() { return SQLITE_OK; }
int end() { return SQLITE_OK; }

sqlite3_mutex* alloc(int id) {
  if (id != SQLITE_MUTEX_FAST && id != SQLITE_MUTEX_RECURSIVE) {
    const int index = id - kFirstStatic;
    if (index < 0 || index >= kStaticCount) return nullptr;
    return as_sqlite(&static_mutexes()[index]);
  }
  auto* m = new (std::nothrow) Mutex;
  if (m == nullptr) return nullptr;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, id == SQLITE_MUTEX_RECURSIVE ? PTHREAD_MUTEX_RECURSIVE
                                                                      : PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&m->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return as_sqlite(m);
}

// SQLite frees only the mutexes it allocated dynamically.
void free_mutex(sqlite3_mutex* m) {
  Mutex* ours = as_ours(m);
  pthread_mutex_destroy(&ours->mutex);
  delete ours;
}

// How often enter() tries again before it sleeps: about the time a holder spends on the WAL
// index's file lock (one fcntl), which glibc's own adaptive spin is too short for.
constexpr int kTriesBeforeSleep = 200;

void pause_briefly() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void enter(sqlite3_mutex* m) {
  pthread_mutex_t& mutex = as_ours(m)->mutex;
  for (int i = 0; i < kTriesBeforeSleep; ++i) {
    if (pthread_mutex_trylock(&mutex) == 0) return;
    pause_briefly();
  }
  pthread_mutex_lock(&mutex);
}

int try_enter(sqlite3_mutex* m) {
  return pthread_mutex_trylock(&as_ours(m)->mutex) == 0 ? SQLITE_OK : SQLITE_BUSY;
}

void leave(sqlite3_mutex* m) { pthread_mutex_unlock(&as_ours(m)->mutex); }

// Only SQLite's debug builds ask, in assertions; "cannot tell" is answered with true.
int held(sqlite3_mutex*) { return 1; }
int not_held(sqlite3_mutex*) { return 1; }

constexpr sqlite3_mutex_methods kMethods = {
    init, end, alloc, free_mutex, enter, try_enter, leave, held, not_held,
};

}  // namespace

const sqlite3_mutex_methods& adaptive_mutex_methods() noexcept { return kMethods; }

}  // namespace kovra::control::kv::sqlite
