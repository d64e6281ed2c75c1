/*
 * Checks the folder functions by setting environment variables and comparing whole paths, first
 * with absolute values and then with values that force the fallbacks.
 */
#include <gtest/gtest.h>

#include "core/src/platform/files.h"
#include "tests/support/env.h"

namespace glimmerbox_core::platform {
namespace {

using Env = glimmerbox_test::ScopedEnv;

TEST(Folders, FollowXdgVariablesWhenAbsolute) {
  // HOME needs no value in this test: xdg_dir() returns an absolute variable before it would call
  // home_dir().
  Env env;
  env.set("XDG_STATE_HOME", "/s");
  env.set("XDG_CONFIG_HOME", "/c");
  env.set("XDG_DATA_HOME", "/d");
  env.set("XDG_RUNTIME_DIR", "/r");
  EXPECT_EQ(logs_dir(), "/s/Glimmerbox/logs");
  EXPECT_EQ(index_backups_dir(), "/s/Glimmerbox/index-backups");
  EXPECT_EQ(phone_logs_dir(), "/s/Glimmerbox/phone-logs");
  EXPECT_EQ(relay_invite_key_path(), "/s/Glimmerbox/relay-invite.key");
  EXPECT_EQ(settings_dir("com.velmorrow.glimmerbox.desktop"),
            "/c/com.velmorrow.glimmerbox.desktop");
  // The bare base folder, with no program folder added.
  EXPECT_EQ(config_dir(), "/c");
  // A dev build's identifier gives it a settings folder of its own.
  EXPECT_EQ(settings_dir("com.example.dev"), "/c/com.example.dev");
  EXPECT_EQ(user_data_dir(), "/d/Glimmerbox");
  EXPECT_EQ(user_runtime_dir(), "/r/Glimmerbox");
  env.set("XDG_CACHE_HOME", "/k");
  EXPECT_EQ(user_cache_dir(), "/k/Glimmerbox");
}

TEST(Folders, FallBackUnderHomeForMissingOrRelativeVariables) {
  Env env;
  // An absolute HOME keeps the password database out of it, so the expected paths don't depend on
  // the account running the test.
  env.set("HOME", "/home/anna");
  // Its first character isn't '/', so the value is dropped whole rather than resolved against the
  // current folder.
  env.set("XDG_STATE_HOME", "relative/state");
  env.set("XDG_CONFIG_HOME", nullptr);
  env.set("XDG_DATA_HOME", "");
  env.set("XDG_RUNTIME_DIR", nullptr);
  env.set("XDG_CACHE_HOME", nullptr);
  EXPECT_EQ(user_state_dir(), "/home/anna/.local/state/Glimmerbox");
  EXPECT_EQ(settings_dir("com.velmorrow.glimmerbox.desktop"),
            "/home/anna/.config/com.velmorrow.glimmerbox.desktop");
  EXPECT_EQ(user_data_dir(), "/home/anna/.local/share/Glimmerbox");
  // This takes two fallbacks: from the run-time variable to the cache one, then to .cache under
  // HOME, hence the same path as user_cache_dir() below.
  EXPECT_EQ(user_runtime_dir(), "/home/anna/.cache/Glimmerbox");
  EXPECT_EQ(user_cache_dir(), "/home/anna/.cache/Glimmerbox");
}

}  // namespace
}  // namespace glimmerbox_core::platform
