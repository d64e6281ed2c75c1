#pragma once
// Environment variables set for one test and put back when it ends.

#include <string>
#include <tuple>
#include <vector>

#include "tests/support/temp_dir.h"

namespace glimmerbox_test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets the variable, or removes it when value is null.
  void set(const char* name, const char* value);

 private:
  std::vector<std::tuple<std::string, std::string, bool>> saved_;
};

// The process's umask set for one test and put back when it ends.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  unsigned saved_;
};

// XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR and XDG_CACHE_HOME in a
// temporary folder of
// their own, so that nothing reaches the real home. `use_other_user` points them at a second
// set, as another user of the same machine would have.
class UserDirs {
 public:
  UserDirs();

  void use_other_user();
  void use_first_user();
  [[nodiscard]] const TempDir& folder() const { return folder_; }

 private:
  void point_at(const char* who);

  TempDir folder_;
  ScopedEnv env_;
};

}  // namespace glimmerbox_test
