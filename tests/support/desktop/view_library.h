#pragma once
// A served library for the window's library view and media tests, filled through the store's own
// steps as a phone's uploads leave it (seal, chunk, check, manifest; a phone's thumbnail pack),
// with a phone paired through the real pairing route. SQL only for states the operations can't
// make.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/server/state.h"
#include "core/src/server/store/assets.h"
#include "tests/support/desktop/command_harness.h"
#include "tests/support/simulated_phone.h"
#include "tests/support/test_library.h"

namespace glimmerbox_test {

// A small real JPEG (8 × 6 pixels).
[[nodiscard]] std::string tiny_jpeg();

struct ItemFileSpec {
  glimmerbox_core::server::store::ResourceRole role =
      glimmerbox_core::server::store::ResourceRole::Original;
  std::string content;
  std::string filename;
  std::optional<std::string> mime;
};

struct ItemSpec {
  std::string local_id;
  std::vector<ItemFileSpec> files;
  std::optional<std::string> captured_at;
  glimmerbox_core::server::store::MediaType media_type =
      glimmerbox_core::server::store::MediaType::Photo;
  std::optional<double> width;
  std::optional<double> height;
  std::optional<double> duration_s;
  std::optional<std::string> platform;
};

class ViewLibrary {
 public:
  // Serves a fresh library through the harness and pairs one phone.
  explicit ViewLibrary(CommandHarness& harness);

  [[nodiscard]] glimmerbox_core::server::ServerState state();
  [[nodiscard]] const TestLibrary& library() const { return library_; }
  [[nodiscard]] const std::string& phone_id() const { return phone_id_; }
  // Pairs another phone; gives its device id.
  [[nodiscard]] std::string pair_phone();

  // Stores the item for the phone (the first one unless given); gives its asset key.
  std::string store_item(const ItemSpec& wanted, std::optional<std::string> phone = std::nullopt);
  // One file holding `content`, named `filename`.
  std::string store_simple(std::string_view local_id, std::string_view content,
                           std::string_view filename,
                           std::optional<std::string> captured_at = std::nullopt,
                           std::optional<std::string> mime = std::nullopt);
  // The phone's thumbnail ("thumb") or preview ("preview") of its item, from the item's first
  // file; gives the JPEG's version (the first 16 hex digits of its SHA-256).
  std::string add_derived(const std::string& asset_key, std::string_view kind,
                          const std::string& jpeg = tiny_jpeg(),
                          std::optional<std::string> phone = std::nullopt);

  // The absolute path of the item's n-th stored file.
  [[nodiscard]] std::filesystem::path file_path(const std::string& asset_key, std::uint64_t n = 0);

  void sql(std::string_view statement);
  [[nodiscard]] std::int64_t query_int(std::string_view statement);
  [[nodiscard]] std::optional<std::string> query_text(std::string_view statement);

 private:
  CommandHarness& harness_;
  TestLibrary library_;
  std::vector<SimulatedPhone> phones_;
  std::string phone_id_;
  std::vector<std::string> contents_;
};

}  // namespace glimmerbox_test
