#pragma once
// Tests of phones' files: a store whose limits a test may make small (so that files of a few
// bytes come in several chunks), and the steps of sending a whole file and recording an item.
// For the *_test.cpp files of this folder only.

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "core/src/hash.h"
#include "core/src/server/store/manifests.h"
#include "core/src/server/store/store_fixture.h"
#include "core/src/server/store/uploads.h"
#include "core/src/server/store/verification.h"

namespace glimmerbox_core::server::store {

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return hash::bytes_of(text);
}

// A fixed id for phones and uploads in tests: the same for the same number.
inline Uuid id(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(n);
  return uuid_v4_from_bytes(bytes);
}

// Limits small enough for files of a few bytes: chunks of 4 to 16 bytes.
inline ServerConfig small_limits(ServerConfig config) {
  config.chunk_size_min = 4;
  config.chunk_size_max = 16;
  config.max_upload_bytes = 1024;
  return config;
}

class FilesTest : public StoreTest {
 protected:
  // Reopens the store with the given limits.
  void use_config(ServerConfig config) {
    close();
    auto opened =
        Store::open(library_.layout(), std::move(config), glimmerbox_test::TestLibrary::mac_key(1));
    ASSERT_TRUE(opened) << opened.error().message();
    store_.emplace(*std::move(opened));
  }
  void use_small_limits() { use_config(small_limits(config())); }

  // Sends the whole file in chunks of `chunk_size`, seals it and runs its check to the end.
  // Gives the upload's final state.
  UploadState upload(const Uuid& phone, const Uuid& upload_id, std::string_view content,
                     std::uint64_t chunk_size = 4) {
    const Seal seal{content.size(), chunk_size, (content.size() + chunk_size - 1) / chunk_size,
                    hash::sha256_hex(content)};
    auto sealed = seal_upload(store(), phone, upload_id, seal);
    EXPECT_TRUE(sealed) << sealed.error().message();
    std::optional<UploadCheck> check = sealed ? sealed->check : std::nullopt;
    for (std::uint64_t i = 0; i * chunk_size < content.size(); ++i) {
      const auto piece = content.substr(i * chunk_size, chunk_size);
      auto chunk = receive_chunk(store(), phone, upload_id, i, chunk_size, hash::sha256_hex(piece),
                                 bytes_of(piece));
      EXPECT_TRUE(chunk) << chunk.error().message();
      if (chunk && chunk->check) {
        check = chunk->check;
      }
    }
    if (check) {
      const auto result = hash_staging_file(*check, nullptr);
      auto verified = verify_upload(store(), *check, result);
      EXPECT_TRUE(verified) << verified.error().message();
    }
    auto row = upload_row(store(), upload_id);
    return row && *row ? (*row)->state : UploadState::Failed;
  }

 public:
  static ManifestResource resource(std::string_view content, std::string_view filename,
                                   ResourceRole role = ResourceRole::Original) {
    return ManifestResource{role, hash::sha256_hex(content), content.size(), std::string(filename),
                            std::nullopt};
  }

  static Manifest manifest(const Uuid& phone, std::string_view local_id,
                           std::vector<ManifestResource> resources) {
    Manifest m;
    m.manifest_version = 1;
    m.device_id = phone;
    m.local_id = std::string(local_id);
    m.media_type = MediaType::Photo;
    m.captured_at = "2024-03-05T10:00:00Z";
    m.resources = std::move(resources);
    return m;
  }

 protected:
  ApiResult<ManifestAnswer> ingest(const Uuid& phone, const Manifest& m) {
    return ingest_manifest(store(), phone, asset_key(phone, m.local_id), m);
  }

  std::int64_t seq() { return count("SELECT value FROM counters WHERE name = 'seq'"); }

  // Turns folders by phone off, so that files go to dated folders at the top.
  void dated_folders_only() {
    run_sql("UPDATE counters SET value = 0 WHERE name = 'folders_by_phone'");
  }
};

}  // namespace glimmerbox_core::server::store
