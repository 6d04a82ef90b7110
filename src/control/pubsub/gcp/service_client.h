#pragma once

// The Cloud Pub/Sub REST API (v1), as far as the node uses it: topics and subscriptions
// looked up, created (PUT) and deleted, messages published, and the pull, acknowledge and
// modifyAckDeadline calls that stand in for the gRPC-only streaming pull.
//
// Every call sends "Authorization: Bearer {token}" with a token from the provider (none when
// the provider is empty, as for an emulator). Names are full resource names
// ("projects/p/topics/t"); each path segment is percent-encoded into the URL, so a name can
// never add a path, query or verb of its own.
//
// Errors: a status outside 2xx throws ServiceError with the service's status and message
// ("Pub/Sub error NOT_FOUND (HTTP 404): Resource not found (resource=t)."); a success answer
// that cannot be read throws kovra::Error ("Malformed Pub/Sub response to publish: ...");
// transport failures come from the HTTP client unchanged (net::TimeoutError when a
// time-out ran out). A failure of the token provider is passed on unchanged.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/error.h"
#include "net/client.h"

namespace kovra::control::pubsub::gcp {

// Gives an OAuth access token for the Pub/Sub service, fetching or refreshing it as needed.
// Called once per request; expected to cache. Throws when no token can be obtained.
using AccessTokenProvider = std::function<boost::asio::awaitable<std::string>()>;

inline constexpr char kPubSubBaseUrl[] = "https://pubsub.googleapis.com";

// The acknowledgement deadline and the time-to-live of the subscriptions this node creates.
inline constexpr int kSubscriptionAckDeadlineSeconds = 60;
inline constexpr char kSubscriptionTtl[] = "86400s";

struct ServiceOptions {
  // Scheme, host and port of the service, without a trailing path.
  std::string base_url = kPubSubBaseUrl;
  AccessTokenProvider access_token{};
  // The node's shared HTTP client; null: one of its own.
  std::shared_ptr<net::Client> http{};
  // Time-out of every call except pull, until the response head has arrived.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  // Time-out of one long-polling pull; running out only means "pull again".
  std::chrono::milliseconds pull_timeout = std::chrono::seconds(90);
};

// A non-2xx answer of the service.
class ServiceError : public Error {
 public:
  ServiceError(int http_status, std::string status, std::string text);

  int http_status() const noexcept { return http_status_; }
  // The canonical status name from the error body ("NOT_FOUND"); empty when it had none.
  const std::string& status() const noexcept { return status_; }

 private:
  int http_status_;
  std::string status_;
};

// A message lent to this subscriber until acknowledged or its deadline passes.
struct PulledMessage {
  std::string ack_id;
  // nullopt when the service sent data that is not base64.
  std::optional<std::string> data;
};

// Safe to use from any number of coroutines at once.
class ServiceClient {
 public:
  // Throws kovra::Error when the HTTP client cannot be created.
  explicit ServiceClient(ServiceOptions options);
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  // One cheap request (GET projects/{project}/topics?pageSize=1): returns once the service has
  // answered at all, whatever the status; throws only when it could not be reached.
  boost::asio::awaitable<void> check_connection(std::string project);

  // false for a 404; other failures throw.
  boost::asio::awaitable<bool> topic_exists(std::string topic);
  // A topic without settings of its own.
  boost::asio::awaitable<void> create_topic(std::string topic);
  // One message with `data` and no attributes; returns the id the service assigned.
  boost::asio::awaitable<std::string> publish(std::string topic, std::string data);

  boost::asio::awaitable<bool> subscription_exists(std::string subscription);
  // Reads the subscription; throws ServiceError when it cannot (404 included).
  boost::asio::awaitable<void> get_subscription(std::string subscription);
  // A pull subscription on `topic`: ack deadline 60 s, expiring after 24 hours without
  // activity, no ordering, no exactly-once delivery, no filter, no dead-lettering.
  boost::asio::awaitable<void> create_subscription(std::string subscription, std::string topic);
  boost::asio::awaitable<void> delete_subscription(std::string subscription);

  // Waits (long poll) for up to `max_messages` messages; may return none.
  boost::asio::awaitable<std::vector<PulledMessage>> pull(std::string subscription,
                                                          std::size_t max_messages);
  boost::asio::awaitable<void> acknowledge(std::string subscription,
                                           std::vector<std::string> ack_ids);
  boost::asio::awaitable<void> modify_ack_deadline(std::string subscription,
                                                   std::vector<std::string> ack_ids,
                                                   int ack_deadline_seconds);

 private:
  boost::asio::awaitable<net::Response> call(std::string method, std::string path,
                                                    std::optional<std::string> body,
                                                    std::chrono::milliseconds timeout);
  // call() that throws ServiceError unless the answer is 2xx.
  boost::asio::awaitable<net::Response> call_ok(std::string method, std::string path,
                                                       std::optional<std::string> body,
                                                       std::chrono::milliseconds timeout);
  // Whether `name` exists: GET, 2xx true, 404 false.
  boost::asio::awaitable<bool> exists(std::string name);

  ServiceOptions options_;
  std::shared_ptr<net::Client> http_;
};

}  // namespace kovra::control::pubsub::gcp
