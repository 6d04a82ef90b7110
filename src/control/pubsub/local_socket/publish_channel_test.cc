#include "control/pubsub/local_socket/publish_channel.h"

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/local/connect_pair.hpp>

#include "testing/async.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::control::pubsub::local_socket {
namespace {

namespace asio = boost::asio;
using Publish = ClientFrame::Publish;

// A channel over one end of a socket pair; the test plays the broker on the other end.
class PublishChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override { stop(); }

  void open() {
    Socket ours(runtime_.executor());
    peer_.emplace(runtime_.executor());
    asio::local::connect_pair(ours, *peer_);
    channel_ = std::make_shared<PublishChannel>(std::move(ours));
    task_ = util::spawn(channel_->executor(), PublishChannel::run(channel_), "channel");
  }

  // Aborts the channel's task and waits for its end; gives how it ended.
  std::exception_ptr stop() {
    task_.abort();
    return run(task_.join());
  }

  template <typename T>
  T run(asio::awaitable<T> body) {
    return testing::run_bounded(runtime_, std::move(body));
  }

  // Starts publishing `payload` on "t", due within `limit`; gives the request id.
  std::uint64_t start(PendingPublish& pending, const std::string& payload,
                      std::chrono::milliseconds limit = std::chrono::hours(1)) {
    const auto started = channel_->start(EncodedPublish("t", payload), pending,
                                         PublishChannel::Clock::now() + limit);
    EXPECT_TRUE(std::holds_alternative<std::uint64_t>(started));
    return std::holds_alternative<std::uint64_t>(started) ? std::get<std::uint64_t>(started) : 0;
  }

  // Why the channel refuses a new publish ("" when it takes it).
  std::string refusal() {
    PendingPublish pending;
    const auto started = channel_->start(EncodedPublish("t", "late"), pending,
                                         PublishChannel::Clock::now() + std::chrono::hours(1));
    if (const auto* reason = std::get_if<std::string>(&started)) return *reason;
    channel_->abandon(std::get<std::uint64_t>(started));
    return "";
  }

  // The next `count` requests that reach the broker's end.
  std::vector<Publish> requests(std::size_t count) {
    auto body = [](Socket& peer, std::size_t wanted) -> asio::awaitable<std::vector<Publish>> {
      std::vector<Publish> read;
      while (read.size() < wanted) {
        std::optional<ClientFrame> frame = co_await read_frame<ClientFrame>(peer);
        if (!frame) break;
        read.push_back(std::get<Publish>(frame->kind));
      }
      co_return read;
    };
    return run(body(*peer_, count));
  }

  // Writes `bytes` from the broker's end.
  void send(std::string bytes) { run(write_framed_owned(*peer_, std::move(bytes))); }

  static asio::awaitable<void> write_framed_owned(Socket& socket, std::string bytes) {
    co_await write_framed(socket, bytes);
  }

  // How `pending` was settled: nullopt for an acknowledgement, else the failure.
  std::optional<std::string> outcome(PendingPublish& pending) {
    run(pending.answered.cancelled());
    return pending.failure;
  }

  static std::string raw_frame(const std::string& body) {
    std::string out(4, '\0');
    out[3] = static_cast<char>(body.size());
    return out + body;
  }

  static std::string framed(const ServerFrame& frame) {
    std::string out;
    append_frame(out, frame);
    return out;
  }

  util::Runtime runtime_{{.threads = 3}};
  std::optional<Socket> peer_;
  std::shared_ptr<PublishChannel> channel_;
  util::Task task_;
};

TEST_F(PublishChannelTest, RequestsGoOutTogetherAndAnswersMatchByIdInAnyOrder) {
  PendingPublish pending[4];
  std::uint64_t ids[4];
  for (int i = 0; i < 4; ++i) ids[i] = start(pending[i], "p" + std::to_string(i));

  // Every request reaches the broker before any answer.
  const std::vector<Publish> read = requests(4);
  ASSERT_EQ(read.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(read[i].request_id, ids[i]);
    EXPECT_EQ(read[i].topic, "t");
    EXPECT_EQ(decode_payload(read[i].payload_b64), "p" + std::to_string(i));
  }
  EXPECT_EQ(std::set<std::uint64_t>(std::begin(ids), std::end(ids)).size(), 4u);

  send(framed({ServerFrame::Ack{ids[3]}}) + framed({ServerFrame::Error{ids[2], "no"}}) +
       framed({ServerFrame::Ack{ids[0]}}));
  EXPECT_EQ(outcome(pending[3]), std::nullopt);
  EXPECT_EQ(outcome(pending[2]), "local socket publish failed: no");
  EXPECT_EQ(outcome(pending[0]), std::nullopt);
  send(framed({ServerFrame::Ack{ids[1]}}));
  EXPECT_EQ(outcome(pending[1]), std::nullopt);
  EXPECT_TRUE(channel_->usable());
}

// A publish whose deadline passes is settled as timed out on its own: the others outstanding
// beside it keep waiting, its late answer is dropped, and the channel goes on.
TEST_F(PublishChannelTest, ATimedOutPublishDisturbsNoOther) {
  PendingPublish waiting;
  PendingPublish hasty;
  const std::uint64_t first = start(waiting, "a");
  const std::uint64_t second = start(hasty, "b", std::chrono::milliseconds(50));
  ASSERT_EQ(requests(2).size(), 2u);
  EXPECT_TRUE(outcome(hasty));
  EXPECT_TRUE(hasty.timed_out);
  EXPECT_FALSE(waiting.answered.is_cancelled());
  EXPECT_FALSE(channel_->abandon(second));  // settled already

  send(framed({ServerFrame::Ack{second}}) + framed({ServerFrame::Ack{first}}));
  EXPECT_EQ(outcome(waiting), std::nullopt);
  EXPECT_FALSE(waiting.timed_out);
  PendingPublish later;
  const std::uint64_t third = start(later, "c");
  ASSERT_EQ(requests(1).size(), 1u);
  send(framed({ServerFrame::Ack{third}}));
  EXPECT_EQ(outcome(later), std::nullopt);
  EXPECT_TRUE(channel_->usable());
}

TEST_F(PublishChannelTest, TheAnswerOfAnAbandonedPublishIsDroppedAndTheOthersGoOn) {
  PendingPublish timed_out;
  PendingPublish waiting;
  const std::uint64_t first = start(timed_out, "a");
  const std::uint64_t second = start(waiting, "b");
  ASSERT_EQ(requests(2).size(), 2u);
  EXPECT_TRUE(channel_->abandon(first));

  send(framed({ServerFrame::Ack{first}}) + framed({ServerFrame::Ack{second}}));
  EXPECT_EQ(outcome(waiting), std::nullopt);
  EXPECT_FALSE(channel_->abandon(second));  // settled already
  EXPECT_FALSE(timed_out.answered.is_cancelled());

  // The channel goes on: the late answer was not taken for anything else.
  PendingPublish later;
  const std::uint64_t third = start(later, "c");
  ASSERT_EQ(requests(1).size(), 1u);
  send(framed({ServerFrame::Ack{third}}));
  EXPECT_EQ(outcome(later), std::nullopt);
  EXPECT_TRUE(channel_->usable());
}

// How the connection ends or goes out of step: each fails every outstanding publish, and the
// channel refuses new ones, with the same text.
TEST_F(PublishChannelTest, AFailedConnectionFailsEveryOutstandingPublish) {
  struct Case {
    const char* name;
    std::string bytes;  // what the broker sends after reading both requests
    bool close;         // and whether it closes its end then
    std::string failure;
  };
  const Case cases[] = {
      {"closed", "", true, "local socket broker closed before publish ack"},
      {"cut short", std::string("\0\0\0\x10{}", 6), true,
       "unexpected frame length: expected 16 bytes, read 2"},
      {"not a server frame", raw_frame(R"({"type":"x"})"), false,
       "unknown variant `x`, expected one of `ack`, `error`, `delivery`"},
      {"an answer to no request", framed({ServerFrame::Ack{99}}), false,
       "unexpected local socket publish response: Ack { request_id: 99 }"},
      {"a delivery", framed({ServerFrame::Delivery{"t", "AA=="}}), false,
       R"(unexpected local socket publish response: Delivery { topic: "t", payload_b64: "AA==" })"},
      {"an error about no request", framed({ServerFrame::Error{0, "going down"}}), false,
       "local socket publish failed: going down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop();
    open();
    PendingPublish pending[2];
    start(pending[0], "a");
    start(pending[1], "b");
    ASSERT_EQ(requests(2).size(), 2u);
    if (!c.bytes.empty()) send(c.bytes);
    if (c.close) peer_->close();
    const std::optional<std::string> first = outcome(pending[0]);
    ASSERT_TRUE(first);
    if (!c.failure.empty()) EXPECT_EQ(*first, c.failure);
    EXPECT_EQ(outcome(pending[1]), first);
    EXPECT_FALSE(channel_->usable());
    EXPECT_EQ(refusal(), *first);
    EXPECT_EQ(run(task_.join()), nullptr);  // the channel's task ended by itself
  }
}

TEST_F(PublishChannelTest, ARetiredChannelSettlesWhatIsOutstandingThenCloses) {
  PendingPublish pending[2];
  const std::uint64_t first = start(pending[0], "a");
  const std::uint64_t second = start(pending[1], "b");
  ASSERT_EQ(requests(2).size(), 2u);
  channel_->retire("timed out elsewhere");
  EXPECT_EQ(refusal(), "timed out elsewhere");

  send(framed({ServerFrame::Ack{second}}));
  EXPECT_EQ(outcome(pending[1]), std::nullopt);
  send(framed({ServerFrame::Error{first, "full"}}));
  EXPECT_EQ(outcome(pending[0]), "local socket publish failed: full");
  EXPECT_EQ(requests(1).size(), 0u);  // the channel closed its end: nothing more comes
  EXPECT_EQ(run(task_.join()), nullptr);
}

TEST_F(PublishChannelTest, AnAbortedChannelFailsItsPublishesAsClosed) {
  PendingPublish pending;
  start(pending, "a");
  ASSERT_EQ(requests(1).size(), 1u);
  EXPECT_TRUE(util::ended_by_abort(task_, stop()));
  EXPECT_EQ(outcome(pending), kPublisherClosed);
  EXPECT_EQ(refusal(), kPublisherClosed);
  EXPECT_EQ(requests(1).size(), 0u);
}

}  // namespace
}  // namespace kovra::control::pubsub::local_socket
