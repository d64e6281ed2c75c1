#pragma once
// Sets environment variables for one test and puts the old values back when it ends.

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

namespace glimmerbox_test {

class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // A null value unsets the variable.
  void set(const char* name, const char* value) {
    if (const char* old = std::getenv(name)) {
      saved_.emplace_back(name, std::string(old), true);
    } else {
      saved_.emplace_back(name, std::string(), false);
    }
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~Env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      const auto& [name, value, had] = *it;
      if (had) {
        ::setenv(name.c_str(), value.c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::tuple<std::string, std::string, bool>> saved_;
};

}  // namespace glimmerbox_test
