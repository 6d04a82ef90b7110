#pragma once

// The node's wait for a reason to stop and its orderly shutdown: cancel everything through the
// root token, give each task a grace period to finish on its own, abort the ones that do not,
// and turn the servers' outcomes into the node's result.

#include <chrono>
#include <csignal>
#include <exception>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>

#include "util/cancellation.h"
#include "util/task.h"

namespace kovra::node {

inline constexpr std::chrono::milliseconds kShutdownGrace = std::chrono::seconds(1);

// The result of a task that has ended: null for success, its kovra::Error as it is, and for an
// abnormal end a kovra::Error that names the task's label and how it ended ("task 'rpc' was
// aborted" after an outside abort, "task 'rpc' failed unexpectedly: {what}" for any other
// exception).
std::exception_ptr task_result(const util::Task& task, std::exception_ptr outcome);

// Waits at most `grace` for `task` to end and gives its result (see task_result). When it has
// not ended by then, aborts it, waits without a limit until it has stopped, and gives success:
// the aborted task's outcome is discarded and not reported. A task that ended earlier gives its
// result at once.
boost::asio::awaitable<std::exception_ptr> join_with_grace(
    const util::Task& task, std::chrono::milliseconds grace = kShutdownGrace);

// Two results as one: `second` when `first` is a success, `first` when only it failed, and when
// both failed a new kovra::Error "{first}; {label} task also failed: {second}" made of the two
// errors' own messages (their causes are not carried over).
std::exception_ptr combine_task_results(std::exception_ptr first, std::exception_ptr second,
                                        std::string_view label);

// The signals that stop the node in order: SIGINT (Ctrl-C) and SIGTERM (how supervisors and
// container platforms stop a process).
inline constexpr int kStopSignals[] = {SIGINT, SIGTERM};

// Listens for the stop signals from its construction until it is destroyed; afterwards they have
// their default action again. Start-up makes one just before it starts the servers, so that a
// stop signal that reaches a node which has announced its port always takes the orderly way out.
class StopSignalListener {
 public:
  // Never throws: a listener that cannot be set up reports it from wait().
  explicit StopSignalListener(const boost::asio::any_io_executor& executor);

  // Completes when a stop signal arrives (at once for one that arrived earlier). Throws
  // kovra::Error "failed to listen for the stop signals: {}" when the listener could not be set
  // up.
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::signal_set signals_;
  boost::system::error_code error_;
};

// The tasks that start-up spawned and the shutdown joins: the servers, and the subscription
// consumers in the order they were opened.
struct NodeTasks {
  util::Task rpc;  // the gRPC server, label "rpc"
  std::vector<util::Task> consumers;
  util::Task chat{};  // the chat server, label "chat"; may be left empty

  // The servers in the order they are joined after a stop signal: the gRPC server, then the
  // chat server.
  std::vector<util::Task> servers() const {
    std::vector<util::Task> started{rpc};
    if (chat.valid()) started.push_back(chat);
    return started;
  }
};

// The node's wait and shutdown. Waits for the first of: a server task ends, a consumer task ends
// (a subscription the node cannot run without), `interrupted` completes or throws (the stop
// signal listener could not be set up). Then logs the INFO event "Stopping the node" with the
// field `reason` ("stop signal", "task '{label}' ended" or the listener's error), cancels `root`,
// settles the servers and joins the consumers in order, each with join_with_grace (the
// consumers' results are discarded). Stop signals are held from the start of the wait to the
// end of the shutdown: one that arrives meanwhile changes nothing.
//
// The node's result, rethrown here (a success returns normally), is built from the servers:
// - after a stop signal: the servers' joined results in order, combined under each later
//   server's label;
// - after a task ended: that task's own result first, then each server still running, joined
//   and combined under its label;
// - after a listener failure: its error first, then the servers as above.
boost::asio::awaitable<void> wait_and_shutdown(NodeTasks tasks, util::CancellationToken root,
                                               boost::asio::awaitable<void> interrupted);

// Stops whatever of `tasks` start-up spawned, as the shutdown does: cancels `root`, then joins
// the servers and the consumers in order, each with join_with_grace, and discards their results.
// Tasks that have ended already (after wait_and_shutdown) return at once; empty handles are
// skipped. For a start-up that failed part-way: what it started must not outlive it.
boost::asio::awaitable<void> stop_started_tasks(const NodeTasks& tasks,
                                                util::CancellationToken root);

}  // namespace kovra::node
