#pragma once

// A stand-in for the Cloud Pub/Sub REST service on 127.0.0.1, for tests: topics, pull
// subscriptions with leases that run out and are delivered again, publish fan-out, and a
// record of every request in arrival order. Runs on a thread of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kovra::control::pubsub::gcp::testing {

struct RecordedRequest {
  std::string method;
  std::string target;    // as sent: "/v1/projects/p/topics/t:publish"
  std::string resource;  // decoded: "projects/p/topics/t"
  std::string verb;      // "publish", "pull", ...; empty for plain resource calls
  std::string body;
  std::string authorization;  // the Authorization header, empty when absent
  bool answered = false;      // its effect on the emulated state has been applied

  // "GET projects/p/topics/t" or "POST projects/p/subscriptions/s:pull".
  std::string line() const;
};

// An answer that replaces the emulation for one request.
struct FakeReply {
  int status = 200;
  std::string body = "{}";
  bool drop_connection = false;  // close without answering
};

class FakePubSubServer {
 public:
  using Hook = std::function<std::optional<FakeReply>(const RecordedRequest&)>;

  // One "second" of an acknowledgement deadline lasts `deadline_unit` here.
  explicit FakePubSubServer(std::chrono::milliseconds deadline_unit = std::chrono::seconds(1));
  ~FakePubSubServer();
  FakePubSubServer(const FakePubSubServer&) = delete;
  FakePubSubServer& operator=(const FakePubSubServer&) = delete;

  std::string base_url() const;

  // Consulted for every request before the emulation (from the server's thread, without its
  // lock held, so it may call the members below); nullopt lets the emulation answer.
  void set_hook(Hook hook);
  // How long a pull waits for a message before answering with none.
  void set_pull_wait(std::chrono::milliseconds wait);

  std::vector<RecordedRequest> requests() const;
  // requests() as lines, optionally without pulls and lease extensions (whose number
  // depends on timing).
  std::vector<std::string> lines(bool with_polling = true) const;
  // Waits at most `limit` until `predicate` holds for the requests so far.
  bool wait_until(const std::function<bool(const std::vector<RecordedRequest>&)>& predicate,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  void add_topic(const std::string& name);
  void add_subscription(const std::string& name, const std::string& topic);
  bool has_topic(const std::string& name) const;
  bool has_subscription(const std::string& name) const;
  std::vector<std::string> subscriptions() const;
  std::optional<std::string> subscription_topic(const std::string& name) const;
  // Messages of `subscription` handed out and neither acknowledged nor expired.
  std::size_t outstanding(const std::string& subscription) const;
  // Whether a message handed out on `subscription` has passed its deadline unacknowledged.
  bool has_expired_lease(const std::string& subscription) const;

 private:
  struct Message {
    std::string id;
    std::string data;
  };
  struct Lease {
    Message message;
    std::chrono::steady_clock::time_point deadline;
  };
  struct Subscription {
    std::string topic;
    int ack_deadline_seconds = 10;
    std::vector<Message> available;
    std::map<std::string, Lease> leased;  // by ack id
  };
  struct Reply {
    int status = 200;
    std::string body;
    bool drop = false;
  };

  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<Reply> handle(const RecordedRequest& request);
  Reply handle_topic(const RecordedRequest& request, const std::string& id);
  Reply handle_subscription(const RecordedRequest& request, const std::string& id);
  // One attempt of a pull under the lock: the answer, or nullopt when nothing is there yet.
  std::optional<Reply> try_pull(const std::string& name, std::size_t max_messages);
  void release_expired(Subscription& subscription);

  const std::chrono::milliseconds deadline_unit_;
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  Hook hook_;                                                      // guarded by mutex_
  std::chrono::milliseconds pull_wait_ = std::chrono::seconds(2);  // guarded by mutex_
  std::vector<RecordedRequest> requests_;                          // guarded by mutex_
  std::set<std::string> topics_;                                   // guarded by mutex_
  std::map<std::string, Subscription> subscriptions_;              // guarded by mutex_
  std::uint64_t next_id_ = 1;                                      // guarded by mutex_
};

}  // namespace kovra::control::pubsub::gcp::testing
