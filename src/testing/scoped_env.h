#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kovra::testing {

// Sets or unsets environment variables for the life of the object and restores their previous
// values afterwards. Not thread-safe, like the environment itself: use it before starting
// threads that read the variables.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // `value` nullopt unsets the variable.
  ScopedEnv& set(const std::string& name, std::optional<std::string> value);
  ScopedEnv& unset(const std::string& name) { return set(name, std::nullopt); }

 private:
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved_;
};

}  // namespace kovra::testing
