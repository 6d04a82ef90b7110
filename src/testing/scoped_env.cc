/*
 * Saves a variable's previous value before each change, and undoes the changes on destruction.
 */
#include "testing/scoped_env.h"

#include <cstdlib>

namespace kovra::testing {
namespace {

void apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::~ScopedEnv() {
  // Newest first: if X was 1 and was set to 2, then 3, this restores 2, then 1.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->name, it->value);
}

ScopedEnv& ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
  const char* previous = std::getenv(name.c_str());
  saved_.push_back({name, previous ? std::optional<std::string>(previous) : std::nullopt});
  apply(name, value);
  return *this;
}

}  // namespace kovra::testing
