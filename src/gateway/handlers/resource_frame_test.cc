// The shared steps of the resource operations: store failures as statuses, and what must not
// be taken for one.

#include "gateway/handlers/resource_frame.h"

#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "codec/codec.h"
#include "kovra/events/events.pb.h"
#include "kovra/records/records.pb.h"
#include "testing/async.h"
#include "testing/fake_publisher.h"
#include "testing/fake_store.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/time.h"

namespace kovra::gateway::handlers {
namespace {

using grpc::Code;

boost::asio::awaitable<int> yields(int value) { co_return value; }
// The co_return after the throw is never reached but makes this a coroutine. The error is
// therefore thrown when the result is awaited, inside attempt's try block, and not while attempt's
// argument is being built. The two helpers below rely on the same thing.
boost::asio::awaitable<int> throws_error() {
  throw Error("inner").with_context("outer");
  co_return 0;
}
boost::asio::awaitable<void> throws_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return;
}
boost::asio::awaitable<void> throws_other() {
  throw std::logic_error("bug");
  co_return;
}

// Each test gets its own runtime, and run drives one awaitable on it to its end, handing back the
// value or letting the exception out to the test.
class ResourceFrame : public ::testing::Test {
 protected:
  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return kovra::testing::run_bounded(runtime_, std::move(body));
  }
  util::Runtime runtime_{util::RuntimeOptions{.threads = 1, .blocking_threads = 1}};
};

TEST_F(ResourceFrame, AttemptKeepsValuesAndStoreErrors) {
  const StoreResult<int> value = run(attempt(yields(7)));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), 7);

  // The error has two layers, "inner" wrapped by "outer"; message() gives the outermost one.
  const StoreResult<int> failed = run(attempt(throws_error()));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "outer");
}

TEST_F(ResourceFrame, AttemptLetsCancellationAndOtherExceptionsThrough) {
  // Neither type is a kovra::Error, so attempt's handler does not match and the exception reaches
  // the test.
  EXPECT_THROW(run(attempt(throws_aborted())), boost::system::system_error);
  EXPECT_THROW(run(attempt(throws_other())), std::logic_error);
}

TEST_F(ResourceFrame, InternalStatusShowsTheOutermostMessageOnly) {
  const Error error = Error("root cause").with_context("database is locked");
  EXPECT_EQ(internal_status("Failed to list agents", error),
            grpc::CallStatus(Code::internal, "Failed to list agents: database is locked"));
  EXPECT_EQ(internal_status(error), grpc::CallStatus(Code::internal, "database is locked"));
}

TEST_F(ResourceFrame, TypedReadsTellAbsenceFromFailure) {
  auto store = std::make_shared<kovra::testing::FakeStore>();
  const control::keys::ResourceKey key = control::keys::namespace_metadata("a");
  records::Namespace record;
  record.set_name("a");

  // An absent key is a success holding an empty optional; a call that failed would have no value
  // to read here.
  EXPECT_FALSE(run(read_record<records::Namespace>(*store, key)).value().has_value());
  ASSERT_TRUE(run(write_record(*store, key, record)).ok());
  EXPECT_EQ(run(read_record<records::Namespace>(*store, key)).value()->name(), "a");

  // put stores raw bytes past the encoding. A lone 0xff cannot be decoded: its high bit announces
  // a further varint byte that never comes.
  store->put(key, "\xff");
  const auto undecodable = run(read_record<records::Namespace>(*store, key));
  ASSERT_FALSE(undecodable.ok());
  EXPECT_TRUE(undecodable.error().message().starts_with("failed to decode Protobuf message: "));

  // From here on the store's calls fail, and the write and the listing both report its message
  // unchanged.
  store->fail_with("gone");
  EXPECT_EQ(run(write_record(*store, key, record)).error().message(), "gone");
  EXPECT_EQ(run(list_resource_entries(*store, "Sys", "NamespaceRef")).error().message(), "gone");
}

TEST_F(ResourceFrame, AnnouncedChangesCarryTheirTypeNameNamespaceActionAndMicroseconds) {
  auto publisher = std::make_shared<kovra::testing::FakePublisher>();
  // The event takes its time inside announce_change, so the test can only bracket it between two
  // readings of the clock.
  const util::Micros before = util::now_micros();
  ASSERT_TRUE(run(announce_change(publisher, "Agent", "sales", "scout", 2)).ok());
  const util::Micros after = util::now_micros();

  const auto payloads = publisher->payloads("kovra.resource.lifecycle");
  ASSERT_EQ(payloads.size(), 1u);
  const auto event = codec::decode<events::LifecycleEvent>(payloads[0]);
  EXPECT_EQ(event.resource_type(), "Agent");
  EXPECT_EQ(event.name(), "scout");
  EXPECT_EQ(event.ns(), "sales");
  EXPECT_EQ(event.action(), 2);
  EXPECT_GE(event.timestamp(), before);
  EXPECT_LE(event.timestamp(), after);

  publisher->fail_with("broker down");
  EXPECT_EQ(run(announce_change(publisher, "Agent", "sales", "scout", 1)).error().message(),
            "broker down");
  // A null publisher is a reported failure like the broker's, not a crash.
  EXPECT_EQ(run(announce_change(nullptr, "Agent", "sales", "scout", 1)).error().message(),
            "no message publisher is configured");
}

}  // namespace
}  // namespace kovra::gateway::handlers
