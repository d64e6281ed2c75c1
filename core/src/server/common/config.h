#pragma once
// The limits and folders of one served library, chosen by the desktop host before serving starts.
// The server state and the store each keep their own copy; neither changes it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace glimmerbox_core::server {

// The port phones reach the desktop on, on every IPv4 interface.
inline constexpr std::uint16_t kPhonePort = 47821;
// The program's version: the build's project version, which the package and the update check
// carry too.
extern const std::string_view kAppVersion;
inline constexpr std::uint64_t kChunkSizeMin = 8ull * 1024 * 1024;
inline constexpr std::uint64_t kChunkSizeMax = 48ull * 1024 * 1024;
inline constexpr std::uint64_t kChunkSizeDefault = 16ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxUploadBytes = 256ull * 1024 * 1024 * 1024;
inline constexpr std::uint64_t kMaxManifestBytes = 256ull * 1024;
inline constexpr std::uint64_t kMaxResourcesPerAsset = 32;
inline constexpr std::uint64_t kMaxLogBatchBytes = 1024ull * 1024;

// The relay used when GLIMMERBOX_RELAY is not set; "off" (any letter case) there turns it off.
// A relay endpoint is written in its HTTP form, from which the connection's wss:// address is
// made: this one is reached at wss://relay.glimmerbox.app.
inline constexpr std::string_view kRelayEndpointDefault = "https://relay.glimmerbox.app";
inline constexpr std::string_view kRelayEnvVar = "GLIMMERBOX_RELAY";
inline constexpr std::string_view kRelayOff = "off";

struct ServerConfig {
  // Where phones' debug logs go; pruned by maintenance when present.
  std::optional<std::filesystem::path> phone_logs_dir;
  // The relay service; without one the library is served, only the relay is not started.
  std::optional<std::string> relay_endpoint;
  // Where index backups are copied off the library's drive.
  std::optional<std::filesystem::path> index_backups_dir;
  std::string_view app_version = kAppVersion;
  std::uint64_t chunk_size_min = kChunkSizeMin;
  // Also sizes the request body limit, as do max_manifest_bytes and max_log_batch_bytes.
  std::uint64_t chunk_size_max = kChunkSizeMax;
  std::uint64_t chunk_size_default = kChunkSizeDefault;
  std::uint64_t max_upload_bytes = kMaxUploadBytes;
  std::uint64_t max_manifest_bytes = kMaxManifestBytes;
  std::uint64_t max_resources_per_asset = kMaxResourcesPerAsset;
  std::uint64_t max_log_batch_bytes = kMaxLogBatchBytes;
  // Reported to phones when present; text, like every other place the phone version appears.
  std::optional<std::string> min_phone_version;
  // When false, an extra copy on the library's own drive is refused.
  bool allow_copy_on_library_drive = false;

  [[nodiscard]] ServerConfig clone() const { return *this; }
};

// The configuration the desktop host serves a library with: the defaults above, the per-user
// phone-logs and index-backups folders, and the relay endpoint from GLIMMERBOX_RELAY.
[[nodiscard]] ServerConfig server_config_defaults();

// The relay endpoint for a value of GLIMMERBOX_RELAY (nothing when it is unset): exactly "off"
// in any letter case gives none; other valid UTF-8 text gives itself without the white space
// around it; anything else (unset, empty, only white space, not valid text) gives the built-in
// endpoint.
[[nodiscard]] std::optional<std::string> relay_endpoint_from(
    std::optional<std::string_view> variable);

}  // namespace glimmerbox_core::server
