/*
 * Computes SHA-256 through OpenSSL and converts bytes to and from lowercase hex. The one-shot
 * functions and the file reader all go through a Sha256 object: update any number of times, then
 * finish, which also readies it for the next message. OpenSSL failures end the program, while file
 * failures come back as a CoreError with the path.
 */
#include "core/src/hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/src/base/fd.h"
#include "core/src/platform/files.h"

namespace glimmerbox_core::hash {

namespace {

// SHA-256 fails only when OpenSSL itself is broken (no memory, no default provider); nothing a
// caller could handle, so the program stops.
[[noreturn]] void sha256_broken() {
  std::fputs("SHA-256 through OpenSSL cannot fail\n", stderr);
  std::abort();
}

// Call it straight after the failing system call, before errno can change.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

}  // namespace

void EvpMdCtxFree::operator()(EVP_MD_CTX* ctx) const noexcept {
  EVP_MD_CTX_free(ctx);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    sha256_broken();
  }
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) {
    sha256_broken();
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest;
  unsigned int size = 0;
  // A finalised context takes no more input until it is initialised again, so the digest is taken
  // first and the restart follows. The size check confirms that the whole array was filled.
  if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size) != 1 || size != digest.size() ||
      EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    sha256_broken();
  }
  return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

Sha256Digest sha256(std::string_view bytes) {
  return sha256(bytes_of(bytes));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return to_hex(sha256(bytes));
}

std::string sha256_hex(std::string_view bytes) {
  return to_hex(sha256(bytes));
}

namespace {

// Has three outcomes: a hex digest, nullopt for a stop, or an error at the path. A null flag
// pointer is skipped.
CoreResult<std::optional<std::string>> hash_file_until(const std::filesystem::path& path,
                                                       const std::atomic<bool>* stop,
                                                       const std::atomic<bool>* also_stop) {
  auto opened = platform::open_for_reading(path);
  if (!opened) {
    return std::unexpected(io_error_at(path, opened.error().error));
  }
  const UniqueFd file = *std::move(opened);
  std::vector<std::uint8_t> buffer(kFileHashBufferSize);
  Sha256 hash;
  for (;;) {
    // Checked before each read, including a retry after EINTR and the read that finds the end of
    // the file. Relaxed order is enough because the flag's value is all that is needed; no other
    // data is published through it.
    if ((stop != nullptr && stop->load(std::memory_order_relaxed)) ||
        (also_stop != nullptr && also_stop->load(std::memory_order_relaxed))) {
      return std::nullopt;
    }
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the call before any data arrived, so nothing is lost by trying again.
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(io_error_at(path, last_error()));
    }
    if (got == 0) {
      break;
    }
    // A read may return less than the buffer holds. The rest still contains bytes of an earlier
    // read, which must stay out of the hash.
    hash.update(std::span(buffer).first(static_cast<std::size_t>(got)));
  }
  return to_hex(hash.finish());
}

}  // namespace

CoreResult<std::optional<std::string>> sha256_file_hex(const std::filesystem::path& path,
                                                       const std::atomic<bool>* stop) {
  return hash_file_until(path, stop, nullptr);
}

CoreResult<std::optional<std::string>> sha256_file_hex(const std::filesystem::path& path,
                                                       const std::atomic<bool>& stop,
                                                       const std::atomic<bool>& also_stop) {
  return hash_file_until(path, &stop, &also_stop);
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // For 0xab the high nibble 10 gives 'a', then the low nibble 11 gives 'b'.
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

namespace {

// Returns 0 to 15, or -1 for any other character, upper case included.
int nibble(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    // For "a9", high is 10 and low is 9: 10 << 4 is 160, and with 9 it makes 169, or 0xa9.
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

}  // namespace glimmerbox_core::hash
