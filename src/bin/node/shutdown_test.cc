/*
 * Exercises the node's stop path with small coroutine tasks in place of real servers: joining one
 * task within a grace period, merging two task errors into one, and running the whole wait and
 * shutdown. Tests spawn tasks that hold child tokens of one root token, hand them over in
 * NodeTasks with an awaitable that plays the interrupt, and compare the resulting error text,
 * where "" means success. A copy of a util::Task refers to the same task, so a test can still ask
 * done() after the original was moved away. The last suite raises real signals and so depends on
 * the signal handling of the whole test process.
 */
#include "bin/node/shutdown.h"

#include <signal.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bin/node/subscriptions.h"
#include "bin/node/test_support.h"
#include "control/pubsub/topics.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/sleep.h"

namespace kovra::node {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// The message of a result: "" for success.
std::string describe(const std::exception_ptr& result) {
  // Rethrowing a null exception_ptr is undefined, so success has to be told apart first.
  if (!result) return "";
  try {
    std::rethrow_exception(result);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Waits for a token that is never cancelled: a task that ignores its cancellation token.
asio::awaitable<void> forever() {
  // No copy of the token leaves this coroutine, so nothing can cancel it; a task waiting here ends
  // only by being aborted.
  const util::CancellationToken never;
  co_await never.cancelled();
}

// With a null new action, sigaction only queries: it fills in current and leaves the handling of
// the signal as it is.
bool has_default_action(int signal) {
  struct sigaction current {};
  ::sigaction(signal, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

// One signal with a handler still installed is enough for false, so true speaks for the whole of
// kStopSignals.
bool stop_signals_have_default_action() {
  for (const int signal : kStopSignals) {
    if (!has_default_action(signal)) return false;
  }
  return true;
}

// gtest builds a new fixture for each test, so a test starts with an uncancelled root and its own
// runtime. A test that loops over several shutdowns has to replace root_ itself.
class ShutdownTest : public ::testing::Test {
 protected:
  // Bridges the synchronous test and the coroutines: the value comes back as a plain T, so the
  // test goes on only once the body has finished.
  template <typename T>
  T run(asio::awaitable<T> body) {
    return kovra::testing::run_bounded(runtime_, std::move(body));
  }

  // Error texts and the logged stop reason quote the label, as in "task 'rpc' was aborted", so the
  // expected strings below depend on it.
  util::Task spawn(asio::awaitable<void> body, std::string label) {
    return runtime_.spawn(std::move(body), std::move(label));
  }

  // Runs wait_and_shutdown and gives the node's result.
  std::string shut_down(NodeTasks tasks, asio::awaitable<void> interrupted) {
    // The lambda captures nothing and takes its state as parameters, which are kept in the
    // coroutine frame. Captures would live in the closure object and could dangle while the
    // coroutine is suspended.
    auto body = [](NodeTasks tasks, util::CancellationToken root,
                   asio::awaitable<void> interrupted) -> asio::awaitable<std::exception_ptr> {
      // The exception is handed back as a value, so an expected failure reaches describe() the
      // same way as a success.
      try {
        co_await wait_and_shutdown(std::move(tasks), std::move(root), std::move(interrupted));
      } catch (...) {
        co_return std::current_exception();
      }
      co_return nullptr;
    };
    // root_ is copied, not moved. The copy shares its state with the member, so tests can see the
    // shutdown's cancel on root_ afterwards.
    return describe(run(body(std::move(tasks), root_, std::move(interrupted))));
  }

  // Declared before runtime_ and therefore destroyed after it: the root token still exists while
  // the runtime winds down.
  util::CancellationToken root_;
  util::Runtime runtime_{{.threads = 2, .blocking_threads = 2}};
};

// The grace of 30 s is far longer than these cases take, so the result must be the task's own. An
// Error keeps its text, another exception is wrapped with the task's label, and an earlier abort
// is reported as such.
TEST_F(ShutdownTest, ATaskThatEndsWithinTheGraceKeepsItsOwnResult) {
  const struct {
    const char* name;
    // A factory and not an awaitable, since an awaitable can be awaited only once; the second case
    // is started again after the loop.
    std::function<asio::awaitable<void>()> body;
    bool abort_first;  // aborted from outside before the join
    std::string result;
  } cases[] = {
      {"returns", []() -> asio::awaitable<void> { co_return; }, false, ""},
      {"fails",
       []() -> asio::awaitable<void> {
         // with_context puts a new message in front and keeps the old one as a cause: describe()
         // shows only "gRPC server failed to bind", while chain_text() joins both with a colon.
         Error error("address in use");
         error.with_context("gRPC server failed to bind");
         // The co_return after the throw is never reached, but it makes the lambda a coroutine.
         // Without it the exception would leave the call of body() before a task exists.
         throw error;
         co_return;
       },
       false, "gRPC server failed to bind"},
      {"fails after a while",
       []() -> asio::awaitable<void> {
         // Covers a join that has to wait for a running task; 20 ms is still far inside the grace.
         co_await util::sleep_for(20ms);
         throw Error("Gateway UI HTTP server failed: reset");
       },
       false, "Gateway UI HTTP server failed: reset"},
      {"throws something else",
       []() -> asio::awaitable<void> {
         throw std::runtime_error("bad_alloc-ish");
         co_return;
       },
       false, "task 'rpc' failed unexpectedly: bad_alloc-ish"},
      {"aborted from outside", forever, true, "task 'rpc' was aborted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const util::Task task = spawn(c.body(), "rpc");
    if (c.abort_first) {
      // The join makes sure the abort has taken effect before join_with_grace starts, and shows
      // that a task can be joined more than once.
      task.abort();
      (void)run(task.join());
    }
    const std::exception_ptr result = run(join_with_grace(task, 30s));
    EXPECT_EQ(describe(result), c.result);
    EXPECT_TRUE(task.done());
  }

  // The task's own error travels as it is, causes included.
  const util::Task failing = spawn(cases[1].body(), "rpc");
  try {
    std::rethrow_exception(run(join_with_grace(failing, 30s)));
  } catch (const Error& e) {
    EXPECT_EQ(e.chain_text(), "gRPC server failed to bind: address in use");
  }
}

// A single error must come back as the very same exception_ptr, not as a copy or a new error. Two
// errors give a new Error, in which the label names the task of the second argument.
TEST_F(ShutdownTest, CombineTaskResults) {
  Error rpc_failed("bind: address in use");
  rpc_failed.with_context("gRPC server failed");
  const std::exception_ptr rpc = std::make_exception_ptr(rpc_failed);
  const std::exception_ptr ui = std::make_exception_ptr(Error("Gateway UI HTTP server failed: x"));
  const std::exception_ptr other = std::make_exception_ptr(std::runtime_error("plain"));

  EXPECT_EQ(combine_task_results(nullptr, nullptr, "ui"), nullptr);
  EXPECT_EQ(combine_task_results(rpc, nullptr, "ui"), rpc);
  EXPECT_EQ(combine_task_results(nullptr, ui, "ui"), ui);

  // Only the outermost message of each error enters the text: "bind: address in use", the cause
  // inside rpc, appears in none of these strings, and the merged error carries no causes.
  const struct {
    std::exception_ptr first;
    std::exception_ptr second;
    const char* label;
    std::string message;
  } both[] = {
      {rpc, ui, "ui", "gRPC server failed; ui task also failed: Gateway UI HTTP server failed: x"},
      {ui, rpc, "rpc",
       "Gateway UI HTTP server failed: x; rpc task also failed: gRPC server failed"},
      {other, ui, "ui", "plain; ui task also failed: Gateway UI HTTP server failed: x"},
  };
  for (const auto& c : both) {
    SCOPED_TRACE(c.message);
    try {
      std::rethrow_exception(combine_task_results(c.first, c.second, c.label));
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_TRUE(e.causes().empty());
    }
  }
}

// A consumer whose handling hangs past its drain is aborted when its grace runs out; the join
// then waits for it to stop and reports success, and the aborted handling is not reported.
TEST_F(ShutdownTest, AHungConsumerIsAbortedAfterItsGrace) {
  kovra::testing::CapturedLog log("info");
  auto publisher = std::make_shared<fakes::FakePublisher>();
  // hold() makes the handling of "stuck" hang, so the consumer has work in flight that does not
  // end by itself.
  auto dispatcher = std::make_shared<fakes::ScriptedDispatcher>();
  (void)dispatcher->hold("stuck");
  const util::Task consumer = run(spawn_subscription(
      publisher,
      {control::topics::kSessionDispatchTopic, worker::kSessionDispatch, 2, std::nullopt},
      dispatcher, root_.child()));
  // Popping from started() proves that the handling is under way before the cancel. Otherwise the
  // cancel could come first and the consumer could stop with nothing to abort.
  ASSERT_TRUE(publisher->subscriptions().front()->queue.try_push("stuck"));
  EXPECT_EQ(run(dispatcher->started().pop()), "stuck");

  root_.cancel();
  // An abort made by join_with_grace itself counts as success, unlike the abort from outside in
  // the first test, which gives "task 'rpc' was aborted".
  EXPECT_EQ(describe(run(join_with_grace(consumer))), "");
  EXPECT_TRUE(consumer.done());
  // ElementsAre demands exactly these two events in this order, so a second start or a normal end
  // of the handling would fail the test.
  EXPECT_THAT(dispatcher->events(), ElementsAre("start stuck", "abort stuck"));
  EXPECT_THAT(log.text(), Not(HasSubstr("Colocated worker dispatch failed")));
  EXPECT_THAT(log.text(), Not(HasSubstr("ended unexpectedly")));
}

// The server holds no child of root_, so the shutdown's cancel cannot reach it and it has to be
// aborted. The expected "" shows that such an abort is no failure of the node.
TEST_F(ShutdownTest, AServerThatIgnoresTheCancelIsAbortedAndTheNodeStopsCleanly) {
  bool unwound = false;
  auto rpc = [](bool& flag) -> asio::awaitable<void> {
    // The destructor sets the flag when the coroutine is unwound, which shows that the abort
    // released the server's locals and did not leave it suspended.
    struct Unwind {
      bool& flag;
      ~Unwind() { flag = true; }
    } unwind{flag};
    co_await forever();
  };
  // Returns at once, so the shutdown begins as soon as the wait does.
  auto interrupt = []() -> asio::awaitable<void> { co_return; };
  const util::Task server = spawn(rpc(unwound), "rpc");
  EXPECT_EQ(shut_down({server, {}}, interrupt()), "");
  EXPECT_TRUE(server.done());
  EXPECT_TRUE(unwound);
}

// Why the wait ends, and what the node's result is then.
TEST_F(ShutdownTest, TheNodesResultFollowsWhatEndedTheWait) {
  // fails_on_stop throws only after the cancel, so its error can never be what ended the wait;
  // fails_at_once throws without waiting and ends the wait itself.
  enum class Rpc { stops, fails_on_stop, fails_at_once };
  enum class Reason { interrupt, listener_fails, none };
  // What ended the wait comes first in the result and the rpc server's stop error is appended. A
  // stop signal is no error, so after it "rpc stop failed" stands alone; after a stream that ended
  // by itself it follows as "; rpc task also failed: rpc stop failed".
  const struct {
    const char* name;
    Rpc rpc;
    Reason reason;
    bool stream_ends;  // the dispatch subscription's stream ends by itself
    std::string result;
    std::string logged_reason;  // of the line that says the stop begins
  } cases[] = {
      {"interrupt, clean stop", Rpc::stops, Reason::interrupt, false, "", "stop signal"},
      {"interrupt, failed stop", Rpc::fails_on_stop, Reason::interrupt, false, "rpc stop failed",
       "stop signal"},
      {"rpc fails first", Rpc::fails_at_once, Reason::none, false, "bind: address in use",
       "task 'rpc' ended"},
      {"subscription ends", Rpc::stops, Reason::none, true,
       "Worker subscription to kovra.session.dispatch ended unexpectedly",
       "task 'kovra.session.dispatch' ended"},
      {"subscription ends, rpc fails too", Rpc::fails_on_stop, Reason::none, true,
       "Worker subscription to kovra.session.dispatch ended unexpectedly; rpc task also failed: "
       "rpc stop failed",
       "task 'kovra.session.dispatch' ended"},
      {"no interrupt listener", Rpc::stops, Reason::listener_fails, false,
       "failed to listen for the stop signals: no signals",
       "failed to listen for the stop signals: no signals"},
      {"no interrupt listener, rpc fails too", Rpc::fails_on_stop, Reason::listener_fails, false,
       "failed to listen for the stop signals: no signals; rpc task also failed: "
       "rpc stop failed",
       "failed to listen for the stop signals: no signals"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One log per case, so the search for the stop line cannot match a line of an earlier case.
    kovra::testing::CapturedLog log("info");
    // The previous case left root_ cancelled; children of the old token would be cancelled from
    // their start.
    root_ = util::CancellationToken();
    auto publisher = std::make_shared<fakes::FakePublisher>();
    auto dispatcher = std::make_shared<fakes::ScriptedDispatcher>();

    auto rpc_body = [](Rpc rpc, util::CancellationToken token) -> asio::awaitable<void> {
      if (rpc == Rpc::fails_at_once) throw Error("bind: address in use");
      co_await token.cancelled();
      if (rpc == Rpc::fails_on_stop) throw Error("rpc stop failed");
    };
    NodeTasks tasks;
    for (const SubscriptionSpec& spec : worker_subscriptions(2)) {
      tasks.consumers.push_back(
          run(spawn_subscription(publisher, spec, dispatcher, root_.child())));
    }
    // With fails_at_once the task may be over before wait_and_shutdown looks at it, so the wait
    // must also notice a task that has already ended.
    tasks.rpc = spawn(rpc_body(c.rpc, root_.child()), "rpc");
    // The queue closes while root_ is not cancelled, which makes the end unexpected. The expected
    // texts take the first subscription to be the dispatch topic, so worker_subscriptions has to
    // keep that spec first.
    if (c.stream_ends) publisher->subscriptions().front()->queue.close();

    auto interrupted = [](Reason reason) -> asio::awaitable<void> {
      if (reason == Reason::listener_fails) {
        throw Error("failed to listen for the stop signals: no signals");
      }
      // Reason::interrupt passes both tests and returns at once, which plays the stop signal.
      if (reason == Reason::none) co_await forever();
    };
    // Taken before tasks is moved away, because the checks below need handles to the same tasks.
    const std::vector<util::Task> consumers = tasks.consumers;
    const util::Task rpc = tasks.rpc;
    EXPECT_EQ(shut_down(std::move(tasks), interrupted(c.reason)), c.result);
    EXPECT_THAT(log.text(), HasSubstr("Stopping the node reason=\"" + c.logged_reason + "\""));

    // These checks hold for every case, whatever ended the wait: the root is cancelled, no task is
    // left running and the subscriptions are released.
    EXPECT_TRUE(root_.is_cancelled());
    EXPECT_TRUE(rpc.done());
    for (const util::Task& consumer : consumers) EXPECT_TRUE(consumer.done()) << consumer.label();
    for (const auto& subscription : publisher->subscriptions()) {
      EXPECT_TRUE(subscription->released.is_cancelled()) << subscription->topic;
    }
  }
}

// The consumers' own errors never reach the node's result once the shutdown has begun.
TEST_F(ShutdownTest, ConsumerErrorsDuringTheShutdownAreDiscarded) {
  // Throws only after the cancel, so the error falls into the shutdown and cannot be what started
  // it.
  auto consumer_body = [](util::CancellationToken token) -> asio::awaitable<void> {
    co_await token.cancelled();
    throw Error("consumer failed while draining");
  };
  auto rpc_body = [](util::CancellationToken token) -> asio::awaitable<void> {
    co_await token.cancelled();
  };
  auto interrupt = []() -> asio::awaitable<void> { co_return; };
  const util::Task consumer = spawn(consumer_body(root_.child()), "kovra.session.control");
  // A server that fails at the same moment does set the node's result, as "rpc stop failed" above
  // shows; for a consumer the result stays "".
  EXPECT_EQ(shut_down({spawn(rpc_body(root_.child()), "rpc"), {consumer}}, interrupt()), "");
  EXPECT_TRUE(consumer.done());
}

// The chat server is the second server: its own end stops the node, and after a stop signal it
// is joined after the gRPC server, its error combined under its label.
TEST_F(ShutdownTest, TheChatServerStopsTheNodeAndIsJoinedSecond) {
  enum class Behaviour { stops, fails_on_stop, fails_at_once };
  // One coroutine plays both servers; the name in its messages tells which of them an expected
  // text comes from.
  auto server = [](Behaviour behaviour, std::string name,
                   util::CancellationToken token) -> asio::awaitable<void> {
    if (behaviour == Behaviour::fails_at_once) throw Error(name + ": address in use");
    co_await token.cancelled();
    if (behaviour == Behaviour::fails_on_stop) throw Error(name + " stop failed");
  };
  const struct {
    const char* name;
    Behaviour rpc;
    Behaviour chat;
    bool interrupt;
    std::string result;
  } cases[] = {
      {"chat fails at once", Behaviour::stops, Behaviour::fails_at_once, false,
       "chat: address in use"},
      {"both fail on stop", Behaviour::fails_on_stop, Behaviour::fails_on_stop, true,
       "rpc stop failed; chat task also failed: chat stop failed"},
      {"chat fails on stop", Behaviour::stops, Behaviour::fails_on_stop, true, "chat stop failed"},
      {"clean stop", Behaviour::stops, Behaviour::stops, true, ""},
  };
  // In "both fail on stop" the two tasks fail after the same cancel in no fixed order, yet the
  // text is fixed: rpc first, chat appended. The order of the joins decides, not which task failed
  // first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_ = util::CancellationToken();
    NodeTasks tasks;
    tasks.rpc = spawn(server(c.rpc, "rpc", root_.child()), "rpc");
    tasks.chat = spawn(server(c.chat, "chat", root_.child()), "chat");
    const util::Task chat = tasks.chat;
    // Without the interrupt this never returns, so only the end of a server can stop the node.
    auto interrupted = [](bool interrupt) -> asio::awaitable<void> {
      if (!interrupt) co_await forever();
    };
    EXPECT_EQ(shut_down(std::move(tasks), interrupted(c.interrupt)), c.result);
    EXPECT_TRUE(chat.done());
  }
}

// Adds the signal number as the parameter, so each stop signal is tested with its own runtime and
// root token.
class StopSignalTest : public ShutdownTest, public ::testing::WithParamInterface<int> {};

// Each stop signal ends the wait; any stop signal that arrives during the shutdown changes
// nothing (the process lives on); once the shutdown is over they have their default action again.
TEST_P(StopSignalTest, EndsTheWaitAndLaterOnesAreHeld) {
  const int stop_signal = GetParam();
  // With a handler left over from earlier, the polling below would end too soon and the last check
  // would prove nothing.
  ASSERT_TRUE(stop_signals_have_default_action());
  // These two tokens bracket the shutdown: the server cancels stopping once it sees its own
  // cancel, then stays until the test cancels proceed. In between, the shutdown is under way and
  // waits for this server.
  const util::CancellationToken stopping;
  const util::CancellationToken proceed;
  auto rpc_body = [](util::CancellationToken token, util::CancellationToken stopping,
                     util::CancellationToken proceed) -> asio::awaitable<void> {
    co_await token.cancelled();
    stopping.cancel();
    co_await proceed.cancelled();
  };
  const util::Task rpc = spawn(rpc_body(root_.child(), stopping, proceed), "rpc");
  // Cancelled once the listener exists. Signals are raised only after that: Asio's handler
  // reads what the listener's thread set up, and only through this token do the sanitizers see
  // that it came first (the handler's installation, which orders it too, is a system call they
  // do not follow).
  const util::CancellationToken listening;
  auto node = [](NodeTasks tasks, util::CancellationToken root,
                 util::CancellationToken listening) -> asio::awaitable<void> {
    // The listener is a local of this coroutine and lives until wait_and_shutdown has returned.
    // Joining the shutdown task therefore also waits for its destructor, before the default
    // actions are checked at the end.
    StopSignalListener listener(co_await asio::this_coro::executor);
    listening.cancel();
    co_await wait_and_shutdown(std::move(tasks), std::move(root), listener.wait());
  };
  const util::Task shutdown = spawn(node({rpc, {}}, root_, listening), "shutdown");

  auto signal_until_stopping = [](int stop_signal, util::CancellationToken stopping,
                                  util::CancellationToken listening) -> asio::awaitable<bool> {
    co_await listening.cancelled();
    // The wait holds the stop signals from its start, so a signal is safe once a handler is in
    // place; until the listener itself is in place, the held ones change nothing.
    for (int i = 0; i < 1000 && has_default_action(stop_signal); ++i) co_await util::sleep_for(5ms);
    // 1000 polls of 5 ms give the handler about 5 s to appear. Raising the signal under the
    // default action would kill the test process, so the helper gives up with false.
    if (has_default_action(stop_signal)) co_return false;
    // A signal raised too early has no effect, hence the repetition: up to 500 rounds of 10 ms,
    // about 5 s, ending as soon as the server reports the cancel.
    for (int i = 0; i < 500 && !stopping.is_cancelled(); ++i) {
      std::raise(stop_signal);
      co_await util::sleep_for(10ms);
    }
    co_return stopping.is_cancelled();
  };
  ASSERT_TRUE(run(signal_until_stopping(stop_signal, stopping, listening)));
  EXPECT_TRUE(root_.is_cancelled());
  // During the shutdown: the default action would end the process right here.
  for (const int signal : kStopSignals) {
    // Raised twice each, so a handler that served one signal and then gave way to the default
    // action would be caught too.
    std::raise(signal);
    std::raise(signal);
  }
  // Must come after the signals above: released earlier, the shutdown could finish and restore the
  // default actions, and the next signal would end the process.
  proceed.cancel();

  EXPECT_EQ(describe(run(shutdown.join())), "");
  EXPECT_TRUE(rpc.done());
  EXPECT_TRUE(stop_signals_have_default_action());
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::ValuesIn(kStopSignals),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Whatever is not SIGINT is named Sigterm. gtest needs unique names, so
                           // a third entry in kStopSignals would need a name of its own here.
                           return std::string(info.param == SIGINT ? "Sigint" : "Sigterm");
                         });

}  // namespace
}  // namespace kovra::node
