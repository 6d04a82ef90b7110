#pragma once

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace kovra::control::scheduler {

// Whether `error` is the abort of the running task (util::Task::abort), which must unwind the
// task rather than be handled as one more failure.
inline bool is_task_abort(const std::exception& error) noexcept {
  const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
  return system != nullptr && system->code() == boost::asio::error::operation_aborted;
}

}  // namespace kovra::control::scheduler
