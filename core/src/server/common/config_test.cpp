/*
 * Checks how the serving configuration is put together and how a value of the relay variable
 * becomes an endpoint. The first test goes through the process environment: it sets the variables,
 * then reads the finished config, and the order matters because the relay variable is read anew on
 * each call. The second hands values straight to relay_endpoint_from and needs no environment.
 */
#include "core/src/server/common/config.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace glimmerbox_core::server {
namespace {

TEST(ServerConfig, DefaultsUseThePerUserFoldersAndTheRelayVariable) {
  glimmerbox_test::TempDir dir;
  ::setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
  ::setenv("GLIMMERBOX_RELAY", "OfF", 1);
  auto config = server_config_defaults();
  EXPECT_EQ(config.phone_logs_dir, dir / "Glimmerbox" / "phone-logs");
  EXPECT_EQ(config.index_backups_dir, dir / "Glimmerbox" / "index-backups");
  EXPECT_EQ(config.relay_endpoint, std::nullopt);
  // Written out as a literal, so this line has to change together with the project version in the
  // build.
  EXPECT_EQ(config.app_version, "0.1.2");
  EXPECT_EQ(config.chunk_size_min, 8'388'608u);
  EXPECT_EQ(config.chunk_size_max, 50'331'648u);
  EXPECT_EQ(config.chunk_size_default, 16'777'216u);
  EXPECT_EQ(config.max_upload_bytes, 274'877'906'944u);
  EXPECT_EQ(config.max_manifest_bytes, 262'144u);
  EXPECT_EQ(config.max_resources_per_asset, 32u);
  EXPECT_EQ(config.max_log_batch_bytes, 1'048'576u);
  EXPECT_EQ(config.min_phone_version, std::nullopt);
  EXPECT_FALSE(config.allow_copy_on_library_drive);

  ::setenv("GLIMMERBOX_RELAY", "ws://127.0.0.1:9/", 1);
  EXPECT_EQ(server_config_defaults().relay_endpoint, "ws://127.0.0.1:9/");
  ::setenv("GLIMMERBOX_RELAY", "off", 1);
}

TEST(ServerConfig, RelayEndpointFromTheVariable) {
  EXPECT_EQ(relay_endpoint_from(std::nullopt), "https://relay.glimmerbox.app");
  EXPECT_EQ(relay_endpoint_from("off"), std::nullopt);
  EXPECT_EQ(relay_endpoint_from("OFF"), std::nullopt);
  EXPECT_EQ(relay_endpoint_from("wss://relay.example.test"), "wss://relay.example.test");
  // The whole value is compared, so a word that merely begins with "off" is an address.
  EXPECT_EQ(relay_endpoint_from("offline"), "offline");
  // The byte 0xFF occurs in no valid UTF-8 text, so the whole value is dropped for the default.
  EXPECT_EQ(relay_endpoint_from("wss://\xff"), "https://relay.glimmerbox.app");

  // "off" is looked for before trimming; every other value loses the white space around it, and
  // one with nothing else is no value.
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> cases = {
      {"oFf", std::nullopt},
      {" off", "off"},
      {"off\n", "off"},
      {"  wss://relay.example.test\t", "wss://relay.example.test"},
      {"", "https://relay.glimmerbox.app"},
      {"  ", "https://relay.glimmerbox.app"},
      {"\t\n", "https://relay.glimmerbox.app"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(relay_endpoint_from(value), expected) << "value: \"" << value << "\"";
  }
}

}  // namespace
}  // namespace glimmerbox_core::server
