#include "bin/node/shutdown.h"

#include <csignal>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "telemetry/log.h"
#include "util/error.h"

namespace kovra::node {
namespace {

namespace asio = boost::asio;

constinit telemetry::LogTarget kLog{"kovra_node"};

// The message an error contributes to a combined one: its own, without causes.
std::string own_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Which of `tasks` ends first (its index); waits until one does.
asio::awaitable<std::size_t> first_to_end(const std::vector<util::Task>& tasks) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  using Join = decltype(asio::co_spawn(executor, tasks.front().join(), asio::deferred));
  std::vector<Join> joins;
  joins.reserve(tasks.size());
  for (const util::Task& task : tasks) {
    joins.push_back(asio::co_spawn(executor, task.join(), asio::deferred));
  }
  auto [order, errors, outcomes] =
      co_await asio::experimental::make_parallel_group(std::move(joins))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)outcomes;
  // A join fails only when it is cancelled, and then it is the loser of the wait below.
  if (errors[order.front()]) std::rethrow_exception(errors[order.front()]);
  co_return order.front();
}

// Awaits `interrupted`; gives what it threw (the listener could not be set up), or null.
asio::awaitable<std::exception_ptr> listen(asio::awaitable<void> interrupted) {
  try {
    co_await std::move(interrupted);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// Why the wait ended.
struct Wake {
  std::optional<std::size_t> task;  // index into the watched tasks when one of them ended
  std::exception_ptr listener_error;
};

asio::awaitable<Wake> wait_for_reason_to_stop(const std::vector<util::Task>& watched,
                                              asio::awaitable<void> interrupted) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto [order, ended_error, ended, listen_error, listener_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, first_to_end(watched), asio::deferred),
          asio::co_spawn(executor, listen(std::move(interrupted)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (ended_error) std::rethrow_exception(ended_error);
    Wake wake{ended, nullptr};
    co_return wake;
  }
  if (listen_error) std::rethrow_exception(listen_error);
  Wake wake{std::nullopt, listener_error};
  co_return wake;
}

}  // namespace

std::exception_ptr task_result(const util::Task& task, std::exception_ptr outcome) {
  if (!outcome) return nullptr;
  try {
    std::rethrow_exception(outcome);
  } catch (const Error&) {
    return outcome;
  } catch (const std::exception& e) {
    if (util::ended_by_abort(task, outcome)) {
      return std::make_exception_ptr(Error("task '{}' was aborted", task.label()));
    }
    return std::make_exception_ptr(
        Error("task '{}' failed unexpectedly: {}", task.label(), e.what()));
  } catch (...) {
    return std::make_exception_ptr(Error("task '{}' failed unexpectedly", task.label()));
  }
}

asio::awaitable<std::exception_ptr> join_with_grace(const util::Task& task,
                                                    std::chrono::milliseconds grace) {
  const util::JoinResult joined = co_await task.join_with_grace(grace);
  if (joined.timed_out()) {
    // join_with_grace has asked for the abort; the task may still be unwinding.
    co_await task.join();
    co_return nullptr;
  }
  co_return task_result(task, joined.outcome);
}

std::exception_ptr combine_task_results(std::exception_ptr first, std::exception_ptr second,
                                        std::string_view label) {
  if (!first) return second;
  if (!second) return first;
  return std::make_exception_ptr(
      Error("{}; {} task also failed: {}", own_message(first), label, own_message(second)));
}

StopSignalListener::StopSignalListener(const asio::any_io_executor& executor) : signals_(executor) {
  for (const int signal : kStopSignals) {
    if (!error_) signals_.add(signal, error_);
  }
}

asio::awaitable<void> StopSignalListener::wait() {
  if (error_) throw Error("failed to listen for the stop signals: {}", error_.message());
  co_await signals_.async_wait(asio::use_awaitable);
}

asio::awaitable<void> wait_and_shutdown(NodeTasks tasks, util::CancellationToken root,
                                        asio::awaitable<void> interrupted) {
  // Holds the stop signals from the start of the wait to the end of the shutdown, so that one
  // during the shutdown changes nothing rather than end the process half-way. Best effort: when
  // they cannot be held, `interrupted` fails too and says so.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::signal_set held(executor);
  for (const int signal : kStopSignals) {
    boost::system::error_code hold_error;
    held.add(signal, hold_error);
  }

  const std::vector<util::Task> servers = tasks.servers();
  std::vector<util::Task> watched = servers;
  watched.insert(watched.end(), tasks.consumers.begin(), tasks.consumers.end());

  const Wake wake = co_await wait_for_reason_to_stop(watched, std::move(interrupted));
  std::string reason = "stop signal";
  if (wake.task) {
    reason = fmt::format("task '{}' ended", watched[*wake.task].label());
  } else if (wake.listener_error) {
    reason = own_message(wake.listener_error);
  }
  KOVRA_INFO(kLog, "Stopping the node", telemetry::quoted("reason", reason));
  root.cancel();

  std::exception_ptr result;
  std::vector<util::Task> still_running;
  if (wake.task) {
    // A server stopped by itself, or a consumer whose subscription the node cannot run without
    // ended: its own result comes first.
    const util::Task& ended = watched[*wake.task];
    const std::exception_ptr outcome = co_await ended.join();
    result = task_result(ended, outcome);
    for (std::size_t i = 0; i < servers.size(); ++i) {
      if (i != *wake.task) still_running.push_back(servers[i]);
    }
  } else if (wake.listener_error) {
    result = wake.listener_error;
    still_running = servers;
  } else {
    result = co_await join_with_grace(servers.front());
    still_running.assign(servers.begin() + 1, servers.end());
  }
  for (const util::Task& server : still_running) {
    const std::exception_ptr joined = co_await join_with_grace(server);
    result = combine_task_results(result, joined, server.label());
  }

  for (const util::Task& consumer : tasks.consumers) {
    (void)co_await join_with_grace(consumer);
  }
  if (result) std::rethrow_exception(result);
}

asio::awaitable<void> stop_started_tasks(const NodeTasks& tasks, util::CancellationToken root) {
  root.cancel();
  for (const util::Task& server : {tasks.rpc, tasks.chat}) {
    if (server.valid()) (void)co_await join_with_grace(server);
  }
  for (const util::Task& consumer : tasks.consumers) {
    (void)co_await join_with_grace(consumer);
  }
}

}  // namespace kovra::node
