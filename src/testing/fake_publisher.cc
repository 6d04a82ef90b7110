#include "testing/fake_publisher.h"

#include <utility>

#include "util/error.h"

namespace kovra::testing {

boost::asio::awaitable<void> FakePublisher::publish(std::string_view topic,
                                                    std::string_view payload) {
  std::optional<std::string> failure;
  Hook hook;
  {
    std::lock_guard lock(mutex_);
    failure = failure_;
    hook = hook_;
  }
  try {
    if (failure) throw Error(*failure);
    if (hook) hook(topic, payload);
  } catch (...) {
    std::lock_guard lock(mutex_);
    ++refused_;
    throw;
  }
  std::lock_guard lock(mutex_);
  published_.push_back({std::string(topic), std::string(payload)});
  co_return;
}

boost::asio::awaitable<control::pubsub::MessageStreamPtr> FakePublisher::subscribe(
    std::string_view) {
  throw Error("FakePublisher has no subscribers");
  co_return nullptr;
}

boost::asio::awaitable<control::pubsub::MessageStreamPtr> FakePublisher::subscribe_shared(
    std::string_view, std::string_view) {
  throw Error("FakePublisher has no subscribers");
  co_return nullptr;
}

boost::asio::awaitable<void> FakePublisher::close() { co_return; }

void FakePublisher::fail_with(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

void FakePublisher::on_publish(Hook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<FakePublisher::Published> FakePublisher::published() const {
  std::lock_guard lock(mutex_);
  return published_;
}

std::vector<std::string> FakePublisher::payloads(std::string_view topic) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& item : published_) {
    if (item.topic == topic) out.push_back(item.payload);
  }
  return out;
}

std::size_t FakePublisher::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

}  // namespace kovra::testing
