#pragma once
// SHA-256 of byte strings and files, and the lowercase hex in which every hash, key and MAC is
// written on the wire and in files.

#include <openssl/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.h"

namespace glimmerbox_core::hash {

inline constexpr std::size_t kSha256Size = 32;
// Files are hashed through one buffer of this size, whatever their length, so a stop request
// waits for at most one read of it.
inline constexpr std::size_t kFileHashBufferSize = 1024 * 1024;

using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// The bytes of a text, for the functions here and in the crypto module that take bytes.
[[nodiscard]] inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

[[nodiscard]] Sha256Digest sha256(std::span<const std::uint8_t> bytes);
[[nodiscard]] Sha256Digest sha256(std::string_view bytes);

// The 64-character lowercase hex digest.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept;
};

// SHA-256 over bytes given piece by piece (upload chunks, files). Not for use after a move.
class Sha256 {
 public:
  Sha256();

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything given since construction or the last finish; the object then
  // starts over with empty input.
  [[nodiscard]] Sha256Digest finish();

 private:
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> ctx_;
};

// The hex digest of the file's content, or nullopt when `stop` was found set before one of the
// reads. Without a stop flag the answer is always a digest or an error. The file is opened
// without locking it, so other processes may go on writing or deleting it meanwhile.
[[nodiscard]] CoreResult<std::optional<std::string>> sha256_file_hex(
    const std::filesystem::path& path, const std::atomic<bool>* stop = nullptr);
// As above, stopping before a read when either flag is set: long file work that must give way
// both to its own thread's stop and to the stop of all file work.
[[nodiscard]] CoreResult<std::optional<std::string>> sha256_file_hex(
    const std::filesystem::path& path, const std::atomic<bool>& stop,
    const std::atomic<bool>& also_stop);

// Two lowercase hex characters per byte, high nibble first.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);

// The bytes of lowercase hex text; nothing for odd length or any character outside 0-9 a-f
// (upper case included). The empty text gives zero bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

}  // namespace glimmerbox_core::hash
