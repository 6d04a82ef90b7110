/*
 * Plays back a script of replies as a model service, so that a test chooses what each streamed
 * completion gives, failures and stalls included. push_reply queues a reply;
 * stream_chat_completion records the request, takes the oldest reply and then fails, stalls or
 * wraps its items in a stream read through next() and try_next(). The provider and its streams
 * share one State behind a mutex, which lives on while a stream still holds it, and one token that
 * tells the test a stall has begun.
 */
#include "testing/fake_llm_provider.h"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/error.h"

namespace kovra::testing {

namespace asio = boost::asio;

struct FakeLlmProvider::State {
  mutable std::mutex mutex;
  std::deque<Reply> script;                      // guarded by mutex
  std::vector<llm::ChatRequest> requests;        // guarded by mutex
  std::size_t open_streams = 0;                  // guarded by mutex
  std::vector<std::chrono::milliseconds> holds;  // guarded by mutex
};

namespace {

// Never cancelled: waiting on it stalls until the wait itself is cancelled.
const util::CancellationToken& never() {
  static const util::CancellationToken token;
  return token;
}

class FakeStream final : public llm::ChatStream {
 public:
  FakeStream(std::shared_ptr<FakeLlmProvider::State> state,
             std::vector<FakeLlmProvider::Item> items, util::CancellationToken stalled)
      : state_(std::move(state)), items_(std::move(items)), stalled_(std::move(stalled)) {}

  ~FakeStream() override {
    std::lock_guard lock(state_->mutex);
    --state_->open_streams;
  }

  // Reads one item per call. The position moves on before the item is handled, so an item is used
  // up even when the read throws. With items {token, Fail}, the first read gives the token, the
  // second throws, and a third gives nullopt because finished_ is set.
  asio::awaitable<std::optional<llm::ChatStreamEvent>> next() override {
    if (finished_ || next_ == items_.size()) {
      finished_ = true;
      co_return std::nullopt;
    }
    FakeLlmProvider::Item& item = items_[next_++];
    if (auto* event = std::get_if<llm::ChatStreamEvent>(&item)) co_return std::move(*event);
    if (auto* arrive = std::get_if<FakeLlmProvider::ArriveWithStop>(&item)) {
      arrive->stop.cancel();
      // Goes once through the executor after the stop is cancelled, so that handlers the stop has
      // queued there can run before this read hands its event back.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return std::move(arrive->event);
    }
    finished_ = true;
    if (auto* fail = std::get_if<FakeLlmProvider::Fail>(&item)) throw Error(fail->message);
    stalled_.cancel();
    co_await never().cancelled();
    co_return std::nullopt;  // not reached: only a cancelled wait ends the stall
  }

  // A hold is waited out before the read, as the network's would be; it counts as a stall for
  // stalled(), since the read has begun to wait.
  asio::awaitable<std::optional<llm::ChatStreamEvent>> next_after(
      std::chrono::milliseconds hold) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->holds.push_back(hold);
    }
    // A zero hold is recorded but neither waits nor counts as a stall: holds of 0 and 50 ms give
    // holds() == {0, 50}, and only the second cancels the token.
    if (hold.count() > 0) {
      stalled_.cancel();
      asio::steady_timer timer(co_await asio::this_coro::executor, hold);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return co_await next();
  }

  // The scripted events before a failure or a stall count as arrived.
  std::optional<llm::ChatStreamEvent> try_next() override {
    if (finished_ || next_ == items_.size()) return std::nullopt;
    // An item that is not a plain event stays in place for the following next(): a Fail throws
    // there, not here, and an ArriveWithStop still cancels its stop.
    auto* event = std::get_if<llm::ChatStreamEvent>(&items_[next_]);
    if (event == nullptr) return std::nullopt;
    ++next_;
    return std::move(*event);
  }

 private:
  std::shared_ptr<FakeLlmProvider::State> state_;
  std::vector<FakeLlmProvider::Item> items_;
  std::size_t next_ = 0;
  bool finished_ = false;
  util::CancellationToken stalled_;
};

}  // namespace

FakeLlmProvider::FakeLlmProvider() : state_(std::make_shared<State>()) {}

FakeLlmProvider::~FakeLlmProvider() = default;

FakeLlmProvider::Reply FakeLlmProvider::text(std::vector<std::string> tokens) {
  Reply reply;
  for (std::string& token : tokens) reply.items.emplace_back(llm::Token{std::move(token)});
  return reply;
}

FakeLlmProvider::Reply FakeLlmProvider::calls(std::vector<Call> calls) {
  Reply reply;
  std::uint64_t index = 0;
  for (Call& call : calls) {
    reply.items.emplace_back(llm::ToolCallDelta{.id = std::move(call.id),
                                                .name = std::move(call.name),
                                                .arguments = std::move(call.arguments),
                                                .index = index++});
  }
  return reply;
}

void FakeLlmProvider::push_reply(Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->script.push_back(std::move(reply));
}

std::vector<llm::ChatRequest> FakeLlmProvider::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeLlmProvider::call_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

std::vector<std::chrono::milliseconds> FakeLlmProvider::holds() const {
  std::lock_guard lock(state_->mutex);
  return state_->holds;
}

std::size_t FakeLlmProvider::open_streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->open_streams;
}

asio::awaitable<std::unique_ptr<llm::ChatStream>> FakeLlmProvider::stream_chat_completion(
    llm::ChatRequest request) {
  Reply reply;
  {
    std::lock_guard lock(state_->mutex);
    // Recorded before the script is checked, so a call that finds the script empty still counts in
    // call_count().
    state_->requests.push_back(std::move(request));
    if (state_->script.empty()) throw Error("FakeLlmProvider: no reply scripted");
    reply = std::move(state_->script.front());
    state_->script.pop_front();
  }
  if (reply.stall_call) {
    // Comes ahead of the error check, so a reply with both stall_call and call_error set waits
    // instead of throwing that error.
    stalled_.cancel();
    co_await never().cancelled();
  }
  if (reply.call_error) throw Error(*reply.call_error);
  {
    std::lock_guard lock(state_->mutex);
    ++state_->open_streams;
  }
  co_return std::make_unique<FakeStream>(state_, std::move(reply.items), stalled_);
}

asio::awaitable<std::vector<float>> FakeLlmProvider::generate_embedding(std::string) {
  // The co_return after the throw makes this function a coroutine, so the error comes when the
  // result is awaited, not when the function is called.
  throw Error("FakeLlmProvider: generate_embedding is not scripted");
  co_return std::vector<float>{};
}

asio::awaitable<llm::ChatResponse> FakeLlmProvider::chat_completion(llm::ChatRequest) {
  throw Error("FakeLlmProvider: chat_completion is not scripted");
  co_return llm::ChatResponse{};
}

}  // namespace kovra::testing
