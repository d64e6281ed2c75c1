#include "core/src/server/relay/relay_tap.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include <fmt/core.h>

#include "core/src/error.h"
#include "core/src/log.h"
#include "core/src/server/relay/relay.h"

namespace glimmerbox_core::server::relay {

namespace {

std::string failure_text(const platform::OsError& error) {
  return fmt::format("{}: {}", path_text(error.path), error.error.message());
}

}  // namespace

std::optional<FrameTap> open_frame_tap() {
  const char* folder = std::getenv(std::string(kRelayTapEnvVar).c_str());
  if (folder == nullptr) {
    return std::nullopt;
  }
  const std::filesystem::path dir(folder);
  auto from_relay = platform::AppendingFile::open(dir / kFromRelayFile);
  auto to_relay = platform::AppendingFile::open(dir / kToRelayFile);
  if (!from_relay || !to_relay) {
    const platform::OsError& error = !from_relay ? from_relay.error() : to_relay.error();
    log::warn(kLogTarget, "can't record relay frames", {{"error", failure_text(error)}});
    return std::nullopt;
  }
  log::warn(kLogTarget, fmt::format("recording relay frames ({} is set)", kRelayTapEnvVar),
            {{"dir", path_text(dir)}});
  return FrameTap{*std::move(from_relay), *std::move(to_relay)};
}

void record_frame(const FrameTap& tap, FrameDirection direction, std::string_view frame) {
  const platform::AppendingFile& file =
      direction == FrameDirection::FromRelay ? tap.from_relay : tap.to_relay;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(frame.data()),
                                            frame.size());
  if (auto written = file.append(bytes); !written) {
    log::warn(kLogTarget, "recording a relay frame failed",
              {{"error", failure_text(written.error())}});
  }
}

}  // namespace glimmerbox_core::server::relay
