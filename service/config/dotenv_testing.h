#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace config::testing {

// Saves the named environment variables, unsets them, and puts every one back as it was
// (set, set but empty, or unset) when it goes out of scope, so a test that changes the process
// environment leaves nothing behind for the next one.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
      const char* v = std::getenv(key);
      saved_.emplace_back(key, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(key);
    }
  }
  ~ScopedEnv() {
    for (const auto& [key, value] : saved_) {
      if (value) {
        ::setenv(key.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(key.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const char* key, const char* value) { ::setenv(key, value, 1); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace config::testing
