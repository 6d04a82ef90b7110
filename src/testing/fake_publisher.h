#pragma once

// A MessagePublisher for the tests of other subsystems: it records what is published, in order,
// and can be told to refuse publishes. It has no subscribers: subscribe and subscribe_shared
// throw kovra::Error. Thread-safe; no operation suspends.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/pubsub/publisher.h"

namespace kovra::testing {

class FakePublisher : public control::pubsub::MessagePublisher {
 public:
  struct Published {
    std::string topic;
    std::string payload;
  };

  // Called with each publish before it is recorded, outside the publisher's lock; whatever it
  // throws fails that publish, which is then not recorded.
  using Hook = std::function<void(std::string_view topic, std::string_view payload)>;

  boost::asio::awaitable<void> publish(std::string_view topic, std::string_view payload) override;
  boost::asio::awaitable<control::pubsub::MessageStreamPtr> subscribe(
      std::string_view topic) override;
  boost::asio::awaitable<control::pubsub::MessageStreamPtr> subscribe_shared(
      std::string_view topic, std::string_view subscription) override;
  boost::asio::awaitable<void> close() override;

  // Every later publish throws kovra::Error(message) until called with nothing.
  void fail_with(std::optional<std::string> message);
  void on_publish(Hook hook);

  // The accepted publishes so far, in order; those on `topic` only.
  std::vector<Published> published() const;
  std::vector<std::string> payloads(std::string_view topic) const;
  // Publishes refused so far (by fail_with or the hook).
  std::size_t refused() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Published> published_;
  std::optional<std::string> failure_;
  Hook hook_;
  std::size_t refused_ = 0;
};

}  // namespace kovra::testing
