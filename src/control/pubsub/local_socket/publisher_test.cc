#include "control/pubsub/local_socket/publisher.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "control/pubsub/local_socket/publish_channel.h"
#include "control/pubsub/local_socket/test_support.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/child_process.h"
#include "testing/scoped_env.h"
#include "util/async.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::control::pubsub::local_socket {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::TempDir;

constexpr const char* kReconnectWarning = "local socket publish failed; reconnecting";

std::size_t count_lines(const testing::CapturedLog& log, std::string_view text) {
  std::size_t count = 0;
  for (const auto& line : log.lines()) count += line.find(text) != std::string::npos;
  return count;
}

std::string framed(const ServerFrame& frame) {
  std::string out;
  append_frame(out, frame);
  return out;
}

// The message of what `body` threw, or "" when it returned.
template <typename T>
std::string failure_of(util::Runtime& runtime, asio::awaitable<T> body) {
  try {
    testing::run_bounded(runtime, std::move(body));
    return "";
  } catch (const Error& e) {
    return e.message();
  }
}

TEST(SocketPathTest, Rule) {
  struct Case {
    std::optional<std::string> variable;
    std::optional<fs::path> data_dir;
    fs::path path;
  };
  const Case cases[] = {
      {"  /run/kovra/b.sock \t", std::nullopt, "/run/kovra/b.sock"},
      {"/run/x.sock", fs::path("/srv/data"), "/run/x.sock"},
      {" \t ", fs::path("/srv/data"), "/srv/data/kovra-broker.sock"},
      {std::nullopt, fs::path("/srv/data"), "/srv/data/kovra-broker.sock"},
      // A path that is set is taken as it is, in a shared folder too.
      {"/tmp/kovra-broker.sock", std::nullopt, "/tmp/kovra-broker.sock"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    env.set(kSocketPathVariable, c.variable);
    EXPECT_EQ(configured_local_socket_path(c.data_dir), c.path) << c.variable.value_or("<unset>");
  }
}

// Without a path or a data directory, the socket lies in a folder of this user's own, never in
// one that every user shares.
TEST(SocketPathTest, TheDefaultIsInAFolderOfTheUsersOwn) {
  struct Case {
    std::optional<std::string> path_variable;
    std::optional<std::string> runtime_dir;
    std::optional<std::string> home;
    std::optional<fs::path> path;  // nullopt: the user database's home folder
  };
  const Case cases[] = {
      {std::nullopt, "/run/user/1000", "/home/me", "/run/user/1000/kovra/kovra-broker.sock"},
      {" ", "/run/user/1000", std::nullopt, "/run/user/1000/kovra/kovra-broker.sock"},
      {std::nullopt, std::nullopt, "/home/me", "/home/me/.local/state/kovra/kovra-broker.sock"},
      {std::nullopt, "", "/home/me", "/home/me/.local/state/kovra/kovra-broker.sock"},
      {std::nullopt, "run/user", "/home/me", "/home/me/.local/state/kovra/kovra-broker.sock"},
      {std::nullopt, std::nullopt, "me", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime_dir.value_or("<unset>") + " / " + c.home.value_or("<unset>"));
    testing::ScopedEnv env;
    env.set(kSocketPathVariable, c.path_variable)
        .set("XDG_RUNTIME_DIR", c.runtime_dir)
        .set("HOME", c.home);
    const fs::path path = configured_local_socket_path(std::nullopt);
    if (c.path) {
      EXPECT_EQ(path, *c.path);
    } else {
      EXPECT_TRUE(path.is_absolute()) << path;
      EXPECT_EQ(path.filename(), "kovra-broker.sock");
      EXPECT_TRUE(path.parent_path().string().ends_with("/.local/state/kovra")) << path;
    }
    EXPECT_FALSE(path.string().starts_with("/tmp/")) << path;
  }
}

TEST(MaxOutstandingPublishesTest, Rule) {
  const std::pair<std::optional<std::string>, std::size_t> cases[] = {
      {std::nullopt, 256}, {"0", 256},       {"x", 256},         {"-3", 256}, {"5", 5},
      {"+64", 64},         {"65536", 65536}, {"1000000", 65536},
  };
  for (const auto& [value, expected] : cases) {
    testing::ScopedEnv env;
    env.set(kMaxOutstandingPublishesVariable, value);
    EXPECT_EQ(max_outstanding_publishes(), expected) << value.value_or("<unset>");
    EXPECT_EQ(LocalSocketOptions::from_env().max_outstanding_publishes, expected);
  }
  testing::ScopedEnv env;
  env.unset(kSubscriberBufferSizeVariable);
  EXPECT_EQ(LocalSocketOptions::from_env().subscriber_buffer_size, kDefaultSubscriberBufferSize);
  env.set(kSubscriberBufferSizeVariable, "+9");
  EXPECT_EQ(LocalSocketOptions::from_env().subscriber_buffer_size, 9u);
}

class PublisherTest : public ::testing::Test {
 protected:
  // Closed by TearDown.
  std::shared_ptr<LocalSocketMessagePublisher> create(const fs::path& path,
                                                      LocalSocketOptions options = {}) {
    auto publisher = testing::run_bounded(
        runtime_, LocalSocketMessagePublisher::create(runtime_, path, options));
    opened_.push_back(publisher);
    return publisher;
  }

  // A dropped publisher only aborts its broker and connections; their tasks end before the
  // runtime does only once close() has waited for them.
  void TearDown() override {
    for (const auto& publisher : opened_) testing::run_bounded(runtime_, publisher->close());
  }

  std::string create_failure(const fs::path& path) {
    return failure_of(runtime_, LocalSocketMessagePublisher::create(runtime_, path));
  }

  void publish(MessagePublisher& publisher, const std::string& topic, const std::string& payload) {
    testing::run_bounded(runtime_, publisher.publish(topic, payload));
  }

  std::string publish_failure(MessagePublisher& publisher, const std::string& topic,
                              const std::string& payload) {
    return failure_of(runtime_, publisher.publish(topic, payload));
  }

  MessageStreamPtr subscribe(MessagePublisher& publisher, const std::string& topic) {
    return testing::run_bounded(runtime_, publisher.subscribe(topic));
  }

  std::optional<std::string> next(MessageStream& stream) {
    return testing::run_bounded(runtime_, stream.next(), std::chrono::seconds(10));
  }

  util::Runtime runtime_{{.threads = 3}};
  TempDir dir_;
  fs::path path_ = dir_ / "broker.sock";
  std::vector<std::shared_ptr<LocalSocketMessagePublisher>> opened_;
};

TEST_F(PublisherTest, FirstPublisherHostsTheBrokerOthersJoinIt) {
  auto host = create(path_);
  EXPECT_TRUE(host->serves_broker());
  struct stat status {};
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  auto guest = create(path_);
  EXPECT_FALSE(guest->serves_broker());

  publish(*guest, "t", "early");  // before anyone subscribed: never delivered
  auto first = subscribe(*host, "t");
  auto second = subscribe(*guest, "t");
  publish(*guest, "t", std::string("\0bytes\xff", 7));
  publish(*host, "t", "");
  for (auto* stream : {first.get(), second.get()}) {
    EXPECT_EQ(next(*stream), std::string("\0bytes\xff", 7));
    EXPECT_EQ(next(*stream), "");
  }

  // Dropping a stream leaves publishing unaffected.
  first.reset();
  publish(*host, "t", "later");
  EXPECT_EQ(next(*second), "later");
}

// A host that is dropped without close() stops its broker all the same: its own streams end.
TEST_F(PublisherTest, OwnStreamsEndWhenTheHostIsDropped) {
  auto host = testing::run_bounded(runtime_, LocalSocketMessagePublisher::create(runtime_, path_));
  auto own = subscribe(*host, "t");
  publish(*host, "t", "m");
  host.reset();
  EXPECT_EQ(next(*own), "m");
  EXPECT_EQ(next(*own), std::nullopt);
}

// The host's own streams and those of its guests end when it closes, after what was queued.
TEST_F(PublisherTest, StreamsEndWhenTheHostCloses) {
  auto host = create(path_);
  auto guest = create(path_);
  auto own = subscribe(*host, "t");
  auto guests = subscribe(*guest, "t");
  publish(*host, "t", "m");
  EXPECT_EQ(next(*guests), "m");
  testing::run_bounded(runtime_, host->close());
  EXPECT_EQ(next(*own), "m");
  EXPECT_EQ(next(*own), std::nullopt);
  EXPECT_EQ(next(*guests), std::nullopt);
  EXPECT_EQ(publish_failure(*host, "t", "after"), kPublisherClosed);
  EXPECT_EQ(failure_of(runtime_, host->subscribe("t"))
                .rfind("failed to connect to local socket broker at " + path_.string(), 0),
            0u);
}

// The host's listeners hear, before each publish returns, what it publishes itself and what its
// guests publish over their connections; a guest cannot subscribe one (it answers null), and the
// host's close ends them.
TEST_F(PublisherTest, TheHostsListenersHearItsOwnAndItsGuestsPublishes) {
  auto host = create(path_);
  auto guest = create(path_);
  auto listener = std::make_shared<test::RecordingListener>();
  ListenerSubscriptionPtr subscription =
      testing::run_bounded(runtime_, host->subscribe_listener("t", listener));
  ASSERT_TRUE(subscription);
  EXPECT_EQ(testing::run_bounded(runtime_, guest->subscribe_listener("t", listener)), nullptr);

  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    for (auto* publisher : {host.get(), guest.get()}) {
      expected.push_back(fmt::format("{} {}", publisher == host.get() ? "host" : "guest", i));
      publish(*publisher, "t", expected.back());
      EXPECT_EQ(listener->payloads(), expected);
    }
  }
  testing::run_bounded(runtime_, host->close());
  EXPECT_EQ(listener->ends(), 1);
  EXPECT_EQ(testing::run_bounded(runtime_, host->subscribe_listener("t", listener)), nullptr);
}

TEST_F(PublisherTest, SharedSubscriptionSplitsMessagesPlainOnesBroadcast) {
  auto publisher = create(path_);
  auto a = testing::run_bounded(runtime_, publisher->subscribe_shared("t", "workers"));
  auto b = testing::run_bounded(runtime_, publisher->subscribe_shared("t", "workers"));
  auto all = subscribe(*publisher, "t");
  for (int i = 0; i < 4; ++i) publish(*publisher, "t", "m" + std::to_string(i));
  EXPECT_EQ(next(*a), "m0");
  EXPECT_EQ(next(*b), "m1");
  EXPECT_EQ(next(*a), "m2");
  EXPECT_EQ(next(*b), "m3");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(next(*all), "m" + std::to_string(i));
}

TEST_F(PublisherTest, StartUpAtPathsThatHoldSomething) {
  // A socket file that nobody serves any more.
  const fs::path stale = dir_ / "stale.sock";
  bind_listener(runtime_.executor(), stale).close();
  ASSERT_TRUE(fs::exists(stale));
  EXPECT_TRUE(create(stale)->serves_broker());

  const fs::path file = dir_ / "file.sock";
  std::ofstream(file) << "keep me";
  EXPECT_EQ(create_failure(file), "refusing to remove non-socket path at " + file.string());
  std::ifstream kept(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");

  const fs::path folder = dir_ / "folder.sock";
  fs::create_directory(folder);
  EXPECT_EQ(create_failure(folder), "refusing to remove non-socket path at " + folder.string());
  EXPECT_TRUE(fs::is_directory(folder));

  const fs::path nested = dir_ / "a" / "b" / "broker.sock";
  EXPECT_TRUE(create(nested)->serves_broker());

  // Folders made for the socket are this user's alone.
  EXPECT_EQ(fs::status(dir_ / "a").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir_ / "a" / "b").permissions(), fs::perms::owner_all);

  // 108 bytes and more do not fit a socket address; the parent is created first all the same.
  const fs::path long_parent = dir_ / std::string(60, 'p');
  const fs::path too_long = long_parent / std::string(108, 's');
  EXPECT_EQ(create_failure(too_long), "failed to bind local socket broker at " + too_long.string());
  EXPECT_TRUE(fs::is_directory(long_parent));
}

// Stands in for a broker: every request frame gets `answer(request)` as raw bytes. An empty
// answer leaves the request unanswered; an answer that ends in kClose ends the connection once
// the bytes before it are written; one that starts with kHold is held back until
// release_held(). Its listener and connections are tasks that it aborts when it goes.
class ScriptedBroker {
 public:
  static inline const std::string kClose = "\x01<close>";
  static inline const std::string kHold = "\x02<hold>";

  struct Request {
    ClientFrame frame;
    int connection = 0;  // 1 for the first connection that sent a request, 2 for the next, ...
  };
  using Answer = std::function<std::string(const Request&)>;

  ScriptedBroker(util::Runtime& runtime, const fs::path& path, Answer answer)
      : runtime_(runtime), shared_(std::make_shared<Shared>(runtime.executor())) {
    shared_->answer = std::move(answer);
    shared_->tasks.spawn(serve(bind_listener(runtime.executor(), path), shared_),
                         "scripted-broker");
  }
  ScriptedBroker(util::Runtime& runtime, const fs::path& path,
                 std::function<std::string(const ClientFrame&)> answer)
      : ScriptedBroker(runtime, path,
                       [answer](const Request& request) { return answer(request.frame); }) {}
  // Returns once the listener and the connections have ended: a connection parked on its
  // outbox would otherwise outlive the runtime.
  ~ScriptedBroker() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stopped = true;
      shared_->tasks.abort_all();
    }
    testing::run_bounded(runtime_, shared_->tasks.join());
  }

  int connections() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->connections;
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->requests;
  }
  // The answers held back now, and the most that were at once.
  std::size_t held() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->held.size();
  }
  std::size_t most_held() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->most_held;
  }

  // Sends the answers held back, last held first when `reverse`; gives how many.
  std::size_t release_held(bool reverse = false) {
    std::vector<Held> released;
    {
      std::lock_guard lock(shared_->mutex);
      released.swap(shared_->held);
    }
    if (reverse) std::reverse(released.begin(), released.end());
    for (Held& held : released) held.outbox->try_push(std::move(held.bytes));
    return released.size();
  }

 private:
  using Outbox = util::BoundedQueue<std::string>;
  struct Held {
    std::shared_ptr<Outbox> outbox;
    std::string bytes;
  };
  struct Shared {
    explicit Shared(asio::any_io_executor executor) : tasks(std::move(executor)) {}
    Answer answer;
    util::TaskGroup tasks;
    mutable std::mutex mutex;
    bool stopped = false;           // guarded by mutex
    int connections = 0;            // guarded by mutex
    std::vector<Request> requests;  // guarded by mutex
    std::vector<Held> held;         // guarded by mutex
    std::size_t most_held = 0;      // guarded by mutex
  };

  // Answers go out through the outbox, in the order they are due.
  static asio::awaitable<void> connection(Socket socket, std::shared_ptr<Shared> shared) {
    using namespace asio::experimental::awaitable_operators;
    auto outbox = std::make_shared<Outbox>(4096);
    co_await (read_requests(socket, shared, outbox) && write_answers(socket, outbox));
  }

  static asio::awaitable<void> read_requests(Socket& socket, std::shared_ptr<Shared> shared,
                                             std::shared_ptr<Outbox> outbox) {
    int number = 0;
    for (;;) {
      std::optional<ClientFrame> frame;
      try {
        frame = co_await read_frame<ClientFrame>(socket);
      } catch (const Error&) {
        break;
      }
      if (!frame) break;
      Request request{std::move(*frame), 0};
      {
        std::lock_guard lock(shared->mutex);
        if (number == 0) number = ++shared->connections;
        request.connection = number;
        shared->requests.push_back(request);
      }
      std::string bytes = shared->answer(request);
      if (bytes.starts_with(kHold)) {
        std::lock_guard lock(shared->mutex);
        shared->held.push_back({outbox, bytes.substr(kHold.size())});
        shared->most_held = std::max(shared->most_held, shared->held.size());
      } else if (!bytes.empty()) {
        outbox->try_push(std::move(bytes));
      }
    }
    outbox->close();
  }

  static asio::awaitable<void> write_answers(Socket& socket, std::shared_ptr<Outbox> outbox) {
    while (std::optional<std::string> bytes = co_await outbox->pop()) {
      const bool close = bytes->ends_with(kClose);
      if (close) bytes->resize(bytes->size() - kClose.size());
      try {
        if (!bytes->empty()) co_await write_framed(socket, *bytes);
      } catch (const Error&) {
        co_return;
      }
      if (close) {
        boost::system::error_code ignored;
        socket.shutdown(Socket::shutdown_both, ignored);
        co_return;
      }
    }
  }

  static asio::awaitable<void> serve(Acceptor acceptor, std::shared_ptr<Shared> shared) {
    for (;;) {
      Socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      std::lock_guard lock(shared->mutex);
      if (shared->stopped) co_return;
      shared->tasks.spawn(connection(std::move(socket), shared), "scripted-connection");
    }
  }

  util::Runtime& runtime_;
  std::shared_ptr<Shared> shared_;
};

// Publishes `payload` on "t"; `failure` gets the error text, if any.
asio::awaitable<void> publish_recording(std::shared_ptr<MessagePublisher> publisher,
                                        std::string payload, std::shared_ptr<std::string> failure) {
  try {
    co_await publisher->publish("t", payload);
  } catch (const Error& e) {
    *failure = e.message();
  }
}

std::string ack_of(const ScriptedBroker::Request& request) {
  return framed({ServerFrame::Ack{std::get<ClientFrame::Publish>(request.frame.kind).request_id}});
}

TEST_F(PublisherTest, PublishAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"ack", framed({ServerFrame::Ack{1}}), ""},
      {"ack of another request", framed({ServerFrame::Ack{2}}),
       "unexpected local socket publish response: Ack { request_id: 2 }"},
      {"delivery", framed({ServerFrame::Delivery{"t", "AA=="}}),
       R"(unexpected local socket publish response: Delivery { topic: "t", payload_b64: "AA==" })"},
      {"error frame", framed({ServerFrame::Error{7, "nope"}}), "local socket publish failed: nope"},
      {"closed", ScriptedBroker::kClose, "local socket broker closed before publish ack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScriptedBroker broker(runtime_, dir / "b.sock", [&](const ClientFrame&) { return c.answer; });
    auto publisher = create(dir / "b.sock");
    EXPECT_FALSE(publisher->serves_broker());
    testing::CapturedLog log("warn");
    EXPECT_EQ(publish_failure(*publisher, "t", "x"), c.error);
    // A failure is retried once on a new connection and the second failure is returned.
    EXPECT_EQ(count_lines(log, kReconnectWarning), c.error.empty() ? 0u : 1u) << log.text();
    EXPECT_EQ(broker.connections(), c.error.empty() ? 1 : 2);
    if (!c.error.empty()) {
      EXPECT_NE(log.text().find("error=" + c.error + " topic=t"), std::string::npos) << log.text();
      // The slot was emptied: the next publish connects anew.
      EXPECT_EQ(publish_failure(*publisher, "t", "x"), c.error);
      EXPECT_EQ(broker.connections(), 4);
    }
  }
}

TEST_F(PublisherTest, ExchangeWithoutAnswerTimesOut) {
  ScriptedBroker broker(runtime_, path_, [](const ClientFrame&) { return std::string(); });
  auto publisher = create(path_, {.publish_timeout = std::chrono::milliseconds(200)});
  testing::CapturedLog log("warn");
  EXPECT_EQ(publish_failure(*publisher, "t", "x"), "local socket publish timed out after 200 ms");
  EXPECT_EQ(count_lines(log, kReconnectWarning), 1u) << log.text();
  EXPECT_EQ(broker.connections(), 2);
}

TEST_F(PublisherTest, LateAnswerOfATimedOutExchangeIsNeverTakenForTheNext) {
  // The first connection answers only when the test lets it, after the time-out; every later
  // one at once.
  ScriptedBroker broker(runtime_, path_, [](const ScriptedBroker::Request& request) {
    return (request.connection == 1 ? ScriptedBroker::kHold : "") + ack_of(request);
  });
  auto publisher = create(path_, {.publish_timeout = std::chrono::milliseconds(200)});
  EXPECT_EQ(publish_failure(*publisher, "t", "x"), "");  // the retry on a new connection
  EXPECT_EQ(broker.connections(), 2);
  EXPECT_EQ(broker.release_held(), 1u);  // too late: its connection is gone
  EXPECT_EQ(publish_failure(*publisher, "t", "y"), "");
  EXPECT_EQ(broker.connections(), 2);
}

// Publishes from many tasks go out on one connection without waiting for each other's answers,
// and each gets the answer with its own id, whatever the order: an error answer fails only its
// own publish (which is retried on a new connection and fails again).
TEST_F(PublisherTest, PipelinedPublishesEachGetTheirOwnAnswerInAnyOrder) {
  constexpr int kPublishes = 8;
  ScriptedBroker broker(runtime_, path_, [](const ScriptedBroker::Request& request) {
    const auto& publish = std::get<ClientFrame::Publish>(request.frame.kind);
    const std::string payload = decode_payload(publish.payload_b64);
    const std::string answer =
        payload.starts_with("bad")
            ? framed({ServerFrame::Error{publish.request_id, "refused " + payload}})
            : ack_of(request);
    return (request.connection == 1 ? ScriptedBroker::kHold : "") + answer;
  });
  auto publisher = create(path_);
  std::vector<std::string> payloads;
  std::vector<std::shared_ptr<std::string>> failures;
  std::vector<util::Task> tasks;
  for (int i = 0; i < kPublishes; ++i) {
    payloads.push_back((i % 3 == 1 ? "bad-" : "good-") + std::to_string(i));
    failures.push_back(std::make_shared<std::string>());
    tasks.push_back(util::spawn(runtime_.loop_executor(0),
                                publish_recording(publisher, payloads.back(), failures.back())));
  }
  // All of them are outstanding on the first connection at once.
  ASSERT_TRUE(test::eventually([&] { return broker.held() == kPublishes; }));
  broker.release_held(/*reverse=*/true);
  for (const util::Task& task : tasks) testing::run_bounded(runtime_, task.join());

  for (int i = 0; i < kPublishes; ++i) {
    const std::string expected =
        payloads[i].starts_with("bad") ? "local socket publish failed: refused " + payloads[i] : "";
    EXPECT_EQ(*failures[i], expected) << payloads[i];
  }
  std::set<std::uint64_t> ids;
  for (const auto& request : broker.requests()) {
    if (request.connection == 1) {
      ids.insert(std::get<ClientFrame::Publish>(request.frame.kind).request_id);
    }
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kPublishes));
}

// Each loop publishes on a connection of its own, whose answers are read on that loop.
TEST_F(PublisherTest, EachLoopPublishesOnAConnectionOfItsOwn) {
  ScriptedBroker broker(runtime_, path_,
                        [](const ScriptedBroker::Request& request) { return ack_of(request); });
  auto publisher = create(path_);
  for (int round = 0; round < 2; ++round) {
    for (std::size_t loop = 0; loop < 2; ++loop) {
      auto failure = std::make_shared<std::string>();
      const util::Task task =
          util::spawn(runtime_.loop_executor(loop), publish_recording(publisher, "m", failure));
      testing::run_bounded(runtime_, task.join());
      EXPECT_EQ(*failure, "") << loop;
    }
  }
  EXPECT_EQ(broker.connections(), 2);
}

// A connection that ends fails every publish outstanding on it at once, not at its time-out.
TEST_F(PublisherTest, ALostConnectionFailsEveryPublishOutstandingOnIt) {
  constexpr std::size_t kPublishes = 4;
  std::atomic<std::size_t> seen{0};
  ScriptedBroker broker(runtime_, path_, [&](const ScriptedBroker::Request& request) {
    if (request.connection > 1) return ScriptedBroker::kClose;
    // The first connection holds every answer and ends with the last request.
    return ++seen < kPublishes ? ScriptedBroker::kHold + ack_of(request) : ScriptedBroker::kClose;
  });
  auto publisher = create(path_, {.publish_timeout = std::chrono::minutes(5)});
  testing::CapturedLog log("warn");
  std::vector<std::shared_ptr<std::string>> failures;
  std::vector<util::Task> tasks;
  for (std::size_t i = 0; i < kPublishes; ++i) {
    failures.push_back(std::make_shared<std::string>());
    tasks.push_back(
        util::spawn(runtime_.loop_executor(0), publish_recording(publisher, "m", failures.back())));
  }
  for (const util::Task& task : tasks) testing::run_bounded(runtime_, task.join());
  for (const auto& failure : failures) {
    EXPECT_EQ(*failure, "local socket broker closed before publish ack");
  }
  EXPECT_EQ(count_lines(log, "error=local socket broker closed before publish ack topic=t"),
            kPublishes);
}

// At the bound a publish waits until an outstanding one has its answer.
TEST_F(PublisherTest, AtMostTheBoundOfPublishesAreOutstanding) {
  constexpr std::size_t kPublishes = 5;
  ScriptedBroker broker(runtime_, path_, [](const ScriptedBroker::Request& request) {
    return ScriptedBroker::kHold + ack_of(request);
  });
  auto publisher = create(path_, {.max_outstanding_publishes = 2});
  std::vector<std::shared_ptr<std::string>> failures;
  std::vector<util::Task> tasks;
  for (std::size_t i = 0; i < kPublishes; ++i) {
    failures.push_back(std::make_shared<std::string>());
    tasks.push_back(
        util::spawn(runtime_.loop_executor(0), publish_recording(publisher, "m", failures.back())));
  }
  for (std::size_t answered = 0; answered < kPublishes;) {
    const std::size_t due = std::min<std::size_t>(2, kPublishes - answered);
    ASSERT_TRUE(test::eventually([&] { return broker.held() == due; })) << broker.held();
    answered += broker.release_held();
  }
  for (const util::Task& task : tasks) testing::run_bounded(runtime_, task.join());
  for (const auto& failure : failures) EXPECT_EQ(*failure, "");
  EXPECT_EQ(broker.most_held(), 2u);
  EXPECT_EQ(broker.connections(), 1);
}

// The publish the late answer belonged to has gone (its task was aborted): the answer is
// dropped, and the publish outstanding beside it gets its own on the same connection.
TEST_F(PublisherTest, TheAnswerOfAnAbortedPublishIsDroppedAndTheConnectionGoesOn) {
  ScriptedBroker broker(runtime_, path_, [](const ScriptedBroker::Request& request) {
    return ScriptedBroker::kHold + ack_of(request);
  });
  auto publisher = create(path_);
  auto aborted_failure = std::make_shared<std::string>();
  util::Task aborted =
      util::spawn(runtime_.loop_executor(0), publish_recording(publisher, "gone", aborted_failure));
  ASSERT_TRUE(test::eventually([&] { return broker.held() == 1; }));
  aborted.abort();
  EXPECT_TRUE(util::ended_by_abort(aborted, testing::run_bounded(runtime_, aborted.join())));

  auto failure = std::make_shared<std::string>();
  util::Task waiting =
      util::spawn(runtime_.loop_executor(0), publish_recording(publisher, "kept", failure));
  ASSERT_TRUE(test::eventually([&] { return broker.held() == 2; }));
  EXPECT_EQ(broker.release_held(), 2u);  // the late answer first
  testing::run_bounded(runtime_, waiting.join());
  EXPECT_EQ(*failure, "");
  EXPECT_EQ(broker.connections(), 1);
}

// close() ends the publish connection: what is outstanding on it fails, and so does every later
// publish.
TEST_F(PublisherTest, ClosingFailsOutstandingAndLaterPublishes) {
  ScriptedBroker broker(runtime_, path_, [](const ScriptedBroker::Request& request) {
    return ScriptedBroker::kHold + ack_of(request);
  });
  auto publisher = create(path_);
  auto failure = std::make_shared<std::string>();
  util::Task outstanding =
      util::spawn(runtime_.loop_executor(0), publish_recording(publisher, "m", failure));
  ASSERT_TRUE(test::eventually([&] { return broker.held() == 1; }));
  testing::run_bounded(runtime_, publisher->close());
  testing::run_bounded(runtime_, outstanding.join());
  EXPECT_EQ(*failure, kPublisherClosed);
  EXPECT_EQ(publish_failure(*publisher, "t", "after"), kPublisherClosed);
  testing::run_bounded(runtime_, publisher->close());
}

TEST_F(PublisherTest, OversizedPublishFailsBothAttempts) {
  auto publisher = create(path_);
  auto stream = subscribe(*publisher, "t");
  testing::CapturedLog log("warn");
  const std::string payload(25'165'824, 'x');
  EXPECT_EQ(publish_failure(*publisher, "t", payload).rfind("frame too large: ", 0), 0u);
  EXPECT_EQ(count_lines(log, kReconnectWarning), 1u);
  publish(*publisher, "t", "small");
  EXPECT_EQ(next(*stream), "small");
}

TEST_F(PublisherTest, SubscribeAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    std::string error;
  };
  const Case cases[] = {
      {"error frame", framed({ServerFrame::Error{1, "full"}}),
       "local socket subscribe failed: full"},
      {"ack of another request", framed({ServerFrame::Ack{3}}),
       "unexpected local socket subscribe response: Ack { request_id: 3 }"},
      {"delivery first", framed({ServerFrame::Delivery{"t", ""}}),
       R"(unexpected local socket subscribe response: Delivery { topic: "t", payload_b64: "" })"},
      {"closed", ScriptedBroker::kClose, "local socket broker closed before subscribe ack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScriptedBroker broker(runtime_, dir / "b.sock", [&](const ClientFrame&) { return c.answer; });
    LocalSocketSubscriber subscriber(runtime_, dir / "b.sock");
    EXPECT_EQ(failure_of(runtime_, subscriber.subscribe_named("t", "s")), c.error);
  }
  EXPECT_EQ(failure_of(runtime_, LocalSocketSubscriber(runtime_, path_).subscribe_named("t", "s"))
                .rfind("failed to connect to local socket broker at " + path_.string(), 0),
            0u);
}

TEST_F(PublisherTest, StreamEnds) {
  struct Case {
    const char* name;
    std::string after_ack;  // what the broker sends on the subscribed connection
    std::vector<std::string> payloads;
    std::string logged;  // "" for no log event
  };
  const std::string one = framed({ServerFrame::Delivery{"x", encode_payload("one")}});
  const Case cases[] = {
      {"acks are skipped, the end is quiet",
       one + framed({ServerFrame::Ack{5}}) + framed({ServerFrame::Delivery{"y", ""}}) +
           ScriptedBroker::kClose,
       {"one", ""},
       ""},
      {"a delivery that is not base64",
       one + framed({ServerFrame::Delivery{"x", "!!!"}}),
       {"one"},
       "ERROR kovra::control::pubsub::local_socket: failed to decode local socket delivery "
       "error=Invalid symbol 33, offset 0."},
      {"an error frame",
       one + framed({ServerFrame::Error{0, "gone"}}),
       {"one"},
       "local socket broker returned stream error message=gone"},
      {"a frame that is not a server frame",
       one + std::string("\0\0\0\x02{}", 6),
       {"one"},
       "local socket subscription stream failed error=missing field `type`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string script = framed({ServerFrame::Ack{1}}) + c.after_ack;
    ScriptedBroker broker(runtime_, dir / "b.sock", [&](const ClientFrame&) { return script; });
    testing::CapturedLog log("trace");
    auto stream = testing::run_bounded(
        runtime_, LocalSocketSubscriber(runtime_, dir / "b.sock").subscribe_named("t", "s"));
    std::vector<std::string> payloads;
    while (auto payload = next(*stream)) payloads.push_back(*payload);
    EXPECT_EQ(payloads, c.payloads);
    EXPECT_FALSE(next(*stream));  // finished for good
    if (c.logged.empty()) {
      EXPECT_EQ(count_lines(log, "local socket"), 0u) << log.text();
    } else {
      EXPECT_EQ(count_lines(log, c.logged), 1u) << log.text();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Across processes, with a second node process of the test peer program.

testing::ChildProcess start_peer(std::vector<std::string> args) {
  args.insert(args.begin(), KOVRA_LOCAL_SOCKET_TEST_PEER);
  return testing::ChildProcess({.argv = std::move(args)});
}

std::vector<std::string> received(const testing::ChildProcess& peer) {
  std::vector<std::string> payloads;
  std::istringstream lines(peer.stdout_text());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("got ", 0) == 0) payloads.push_back(line.substr(4));
  }
  return payloads;
}

constexpr auto kPeerWait = std::chrono::seconds(20);

TEST_F(PublisherTest, BrokerInAnotherProcessGoneAndBack) {
  auto host = start_peer({path_.string(), "serve"});
  ASSERT_TRUE(host.wait_for_stdout("ready serves_broker=1", kPeerWait)) << host.stderr_text();

  // A time-out far beyond the test's bound: no exchange on the dead connection may wait for it.
  auto publisher = create(path_, {.publish_timeout = std::chrono::minutes(5)});
  EXPECT_FALSE(publisher->serves_broker());
  auto stream = subscribe(*publisher, "t");
  publish(*publisher, "t", "over there");
  EXPECT_EQ(next(*stream), "over there");

  host.send_signal(SIGKILL);
  ASSERT_TRUE(host.wait(kPeerWait));
  EXPECT_FALSE(next(*stream));  // the stream ends with its broker
  {
    testing::CapturedLog log("warn");
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(publish_failure(*publisher, "t", "lost")
                    .rfind("failed to connect to local socket broker at " + path_.string(), 0),
                0u);
    }
    EXPECT_EQ(count_lines(log, kReconnectWarning), 2u) << log.text();
  }

  // A new node process would find the stale socket, remove it and serve the path; here this
  // process does. The old publisher then gets through on its reconnect.
  auto successor = create(path_);
  EXPECT_TRUE(successor->serves_broker());
  auto fresh = subscribe(*successor, "t");
  testing::CapturedLog log("warn");
  publish(*publisher, "t", "back");
  EXPECT_EQ(next(*fresh), "back");
  EXPECT_EQ(count_lines(log, kReconnectWarning), 1u);
}

TEST_F(PublisherTest, SharedNameAcrossProcessesGetsEachMessageOnce) {
  auto publisher = create(path_);  // the broker runs here
  auto first = start_peer({path_.string(), "subscribe", "jobs", "5", "workers"});
  ASSERT_TRUE(first.wait_for_stdout("subscribed", kPeerWait)) << first.stdout_text();
  auto second = start_peer({path_.string(), "subscribe", "jobs", "5", "workers"});
  ASSERT_TRUE(second.wait_for_stdout("subscribed", kPeerWait)) << second.stdout_text();
  auto everyone = start_peer({path_.string(), "subscribe", "jobs", "10"});
  ASSERT_TRUE(everyone.wait_for_stdout("subscribed", kPeerWait)) << everyone.stdout_text();

  std::vector<std::string> sent;
  for (int i = 0; i < 10; ++i) sent.push_back("job-" + std::to_string(i));
  for (const auto& job : sent) publish(*publisher, "jobs", job);
  for (auto* peer : {&first, &second, &everyone}) {
    ASSERT_EQ(peer->wait(kPeerWait), 0) << peer->stdout_text() << peer->stderr_text();
  }

  auto a = received(first);
  auto b = received(second);
  EXPECT_EQ(a.size(), 5u);
  EXPECT_EQ(b.size(), 5u);
  std::multiset<std::string> together(a.begin(), a.end());
  together.insert(b.begin(), b.end());
  EXPECT_EQ(together, std::multiset<std::string>(sent.begin(), sent.end()));
  EXPECT_EQ(received(everyone), sent);  // a plain subscription still sees every message
}

TEST_F(PublisherTest, PublishesFromAnotherProcessArriveInOrder) {
  auto publisher = create(path_);
  auto stream = subscribe(*publisher, "t");
  auto peer = start_peer({path_.string(), "publish", "t", "a", "b", "c"});
  ASSERT_EQ(peer.wait(kPeerWait), 0) << peer.stdout_text();
  EXPECT_NE(peer.stdout_text().find("published 3"), std::string::npos);
  for (const char* expected : {"a", "b", "c"}) EXPECT_EQ(next(*stream), expected);
}

// The checks on the peer's user need a second user, which only root can play.
class OtherUserTest : public PublisherTest {
 protected:
  static constexpr uid_t kOther = 65534;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  }
};

TEST_F(OtherUserTest, BrokerOfAnotherUserIsNeitherTrustedNorRemoved) {
  const fs::path folder = dir_ / "theirs";
  fs::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
  ::chmod(dir_.path().c_str(), 0755);
  const fs::path path = folder / "broker.sock";
  auto other = start_peer({"--uid", std::to_string(kOther), path.string(), "serve"});
  ASSERT_TRUE(other.wait_for_stdout("ready serves_broker=1", kPeerWait)) << other.stdout_text();

  const std::string connect =
      failure_of(runtime_, LocalSocketSubscriber(runtime_, path).subscribe_named("t", "s"));
  EXPECT_EQ(connect, "failed to connect to local socket broker at " + path.string());
  // The cause names the uid.
  try {
    testing::run_bounded(runtime_, connect_stream(runtime_.executor(), path));
    ADD_FAILURE() << "connected to another user's broker";
  } catch (const Error& e) {
    ASSERT_FALSE(e.causes().empty());
    EXPECT_EQ(e.causes()[0], "local socket peer runs as uid 65534, not 0");
  }

  // Whoever owns the folder can swap the socket in it: refused before anything is tried there.
  EXPECT_EQ(create_failure(path), "refusing local socket broker at " + path.string() +
                                      ": its folder " + folder.string() + " belongs to uid 65534");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(create_failure(folder / "other.sock"),
            "refusing local socket broker at " + (folder / "other.sock").string() +
                ": its folder " + folder.string() + " belongs to uid 65534");
  EXPECT_FALSE(fs::exists(folder / "other.sock"));

  // In a folder of ours (or root's) that the other user may write to, their socket is kept.
  const fs::path open_folder = dir_ / "open";
  fs::create_directory(open_folder);
  ::chmod(open_folder.c_str(), 0777);
  const fs::path theirs = open_folder / "broker.sock";
  auto second = start_peer({"--uid", std::to_string(kOther), theirs.string(), "serve"});
  ASSERT_TRUE(second.wait_for_stdout("ready serves_broker=1", kPeerWait)) << second.stdout_text();
  EXPECT_EQ(create_failure(theirs),
            "refusing to remove local socket at " + theirs.string() + " owned by uid 65534");
  EXPECT_TRUE(fs::exists(theirs));
}

TEST_F(PublisherTest, TheDefaultSocketFolderIsMadeForThisUserAlone) {
  testing::ScopedEnv env;
  env.unset(kSocketPathVariable).set("XDG_RUNTIME_DIR", (dir_ / "run").string());
  fs::create_directory(dir_ / "run");
  const fs::path path = configured_local_socket_path(std::nullopt);
  ASSERT_EQ(path, dir_ / "run" / "kovra" / "kovra-broker.sock");
  EXPECT_TRUE(create(path)->serves_broker());
  EXPECT_EQ(fs::status(dir_ / "run" / "kovra").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::symlink_status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(OtherUserTest, BrokerRefusesPeersOfAnotherUser) {
  auto publisher = create(path_);
  auto stream = subscribe(*publisher, "t");
  // Open the path so that only the broker's own check stands in the way.
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(path_.c_str(), 0666);
  testing::CapturedLog log("error");
  auto intruder = start_peer(
      {"--uid", std::to_string(kOther), path_.string(), "raw-publish", "t", "intrusion"});
  ASSERT_EQ(intruder.wait(kPeerWait), 0) << intruder.stdout_text();
  EXPECT_NE(intruder.stdout_text().find("closed"), std::string::npos) << intruder.stdout_text();
  EXPECT_TRUE(test::eventually([&] {
    return count_lines(log, "error=local socket peer runs as uid 65534, not 0") == 1;
  })) << log.text();

  publish(*publisher, "t", "own");
  EXPECT_EQ(next(*stream), "own");  // the intruder's message never arrived
}

}  // namespace
}  // namespace kovra::control::pubsub::local_socket
