/*
 * Changes process-wide settings, the environment and the umask, and puts them back in destructors.
 * UserDirs uses ScopedEnv to switch between two sets of folders.
 */
#include "tests/support/env.h"

#include <sys/stat.h>

#include <cstdlib>

namespace glimmerbox_test {

ScopedEnv::~ScopedEnv() {
  // Newest first: a variable set from A to B to C goes back to B, then to A.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    const auto& [name, value, had] = *it;
    if (had) {
      ::setenv(name.c_str(), value.c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::set(const char* name, const char* value) {
  if (const char* old = std::getenv(name)) {
    // Copied before the change, because setenv may invalidate the pointer from getenv.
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

ScopedUmask::ScopedUmask(unsigned mask) : saved_(::umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() {
  ::umask(static_cast<mode_t>(saved_));
}

UserDirs::UserDirs() {
  point_at("user");
}

void UserDirs::use_other_user() {
  point_at("other-user");
}

void UserDirs::use_first_user() {
  point_at("user");
}

// Only sets the variables; the folders aren't created here.
void UserDirs::point_at(const char* who) {
  const auto base = folder_.path() / who;
  env_.set("XDG_CONFIG_HOME", (base / "config").c_str());
  env_.set("XDG_DATA_HOME", (base / "data").c_str());
  env_.set("XDG_STATE_HOME", (base / "state").c_str());
  env_.set("XDG_RUNTIME_DIR", (base / "runtime").c_str());
  env_.set("XDG_CACHE_HOME", (base / "cache").c_str());
}

}  // namespace glimmerbox_test
