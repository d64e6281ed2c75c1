/*
 * Decides whether a file was signed with a given minisign key, and reads and writes the Base64
 * that keys and signatures come in. verify_minisign unwraps two layers: the outer Base64 holds a
 * small text file, and lines of that file hold Base64 again. Layout faults are found before any
 * cryptography and give kUnreadableSignature with a reason; what fails after that gives
 * kSignatureMismatch. Two Ed25519 checks with the same key then have to pass, one over the file's
 * hash and one over that signature joined with its trusted comment.
 */
#include "desktop/src/updates_minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace glimmerbox_desktop::updates {

namespace {

// A public-key file's second line: "Ed", the key id, the Ed25519 key.
constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kEd25519KeySize = 32;
constexpr std::size_t kEd25519SignatureSize = 64;
// 2 + 8 + 32 = 42 bytes for a key, and 2 + 8 + 64 = 74 for a signature. verify_minisign compares
// with these before it cuts the fields out by offset.
constexpr std::size_t kPublicKeyBytes = 2 + kKeyIdSize + kEd25519KeySize;
// A signature file's second line: the algorithm, the key id, the signature.
constexpr std::size_t kSignatureBytes = 2 + kKeyIdSize + kEd25519SignatureSize;
constexpr std::string_view kKeyAlgorithm = "Ed";
// Signatures over the file's BLAKE2b-512 hash; the legacy "Ed" signs the whole file.
constexpr std::string_view kPrehashedAlgorithm = "ED";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
// The space at the end counts: this length is cut off the comment line before the global signature
// is checked.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::unexpected<std::string> unreadable(std::string_view why) {
  return std::unexpected(fmt::format(fmt::runtime(kUnreadableSignature), why));
}

// The lines of a small text file: a final newline ends the last line and doesn't start another.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the decoded string has to outlive them; verify_minisign keeps
  // key_file and signature_file in locals for that.
  std::vector<std::string_view> lines;
  if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  // "a\nb\n" gives "a" and "b", "a\n\n" gives "a" and an empty line, and empty text gives one
  // empty line, so the result has at least one element.
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return lines;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// A key that OpenSSL won't load or a context it can't make also answers false, so a failure inside
// the library counts as a signature that doesn't match.
bool ed25519_verifies(std::span<const std::uint8_t> key, std::span<const std::uint8_t> signature,
                      std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so the digest argument stays null; OpenSSL refuses one here.
  if (!pkey || !ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // Compared with 1 because OpenSSL reports failure with 0 or with other values, which a plain
  // truth test could take for success.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

std::expected<std::array<std::uint8_t, EVP_MAX_MD_SIZE>, std::string> blake2b512(
    std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  // The size is pinned to 64 because verify_minisign takes exactly the first 64 bytes of the array
  // as the message.
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_blake2b512(), nullptr) != 1 ||
      size != 64) {
    return std::unexpected(std::string(kSignatureMismatch));
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::expected<std::string, std::string> decode_base64_strict(std::string_view text) {
  // Empty text passes this test, skips the loop and decodes to an empty string.
  if (text.size() % 4 != 0) {
    return std::unexpected("Base64 text of a length that isn't a multiple of 4");
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    std::uint32_t group = 0;
    int padding = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[at + i];
      // "=" counts as padding only in the third or fourth place of the last group. In "aG=k" the
      // padding is taken, and then the "k" after it is refused because `padding` is no longer 0.
      if (c == '=' && last && i >= 2) {
        ++padding;
        group <<= 6;
        continue;
      }
      const std::size_t value = kAlphabet.find(c);
      if (value == std::string_view::npos || c == '\0' || padding > 0) {
        return std::unexpected("a character that isn't Base64");
      }
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    // Bits below the last whole byte must be zero, so that each text has one meaning.
    if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) {
      // "aGl=" ends here: its group is 0x686940, and the low byte 0x40 belongs to no output byte.
      return std::unexpected("Base64 text with bits left over");
    }
    // "aGk=" has the values 26, 6 and 36 and one padding, which make the group 0x686900: the bytes
    // 0x68 and 0x69, "hi", are written and the third is left out.
    out.push_back(static_cast<char>(group >> 16));
    if (padding < 2) {
      out.push_back(static_cast<char>((group >> 8) & 0xff));
    }
    if (padding < 1) {
      out.push_back(static_cast<char>(group & 0xff));
    }
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      // Missing bytes count as zeros, which gives the zero bits that decode_base64_strict asks
      // for. The cast to an unsigned byte keeps a negative `char` from filling the higher bits
      // with ones.
      group = (group << 8) | (i < n ? static_cast<std::uint8_t>(bytes[at + i]) : 0u);
    }
    for (std::size_t i = 0; i < 4; ++i) {
      // n bytes need n + 1 characters: one byte gives two and "==", two bytes give three and "=".
      out.push_back(i <= n ? kAlphabet[(group >> (18 - 6 * i)) & 0x3f] : '=');
    }
  }
  return out;
}

std::expected<void, std::string> verify_minisign(std::span<const std::uint8_t> file,
                                                 std::string_view signature_base64,
                                                 std::string_view public_key_base64) {
  // The key.
  auto key_file = decode_base64_strict(public_key_base64);
  // The key is read before the signature, so when both are malformed the error is about the key.
  if (!key_file) {
    return unreadable(fmt::format("the public key: {}", key_file.error()));
  }
  const std::vector<std::string_view> key_lines = lines_of(*key_file);
  if (key_lines.size() != 2 || !key_lines[0].starts_with(kUntrustedPrefix)) {
    return unreadable("the public key isn't a minisign public key");
  }
  auto key = decode_base64_strict(key_lines[1]);
  if (!key) {
    return unreadable(fmt::format("the public key: {}", key.error()));
  }
  if (key->size() != kPublicKeyBytes || !key->starts_with(kKeyAlgorithm)) {
    return unreadable("the public key isn't a minisign public key");
  }

  // The signature file: untrusted comment, signature, trusted comment, global signature.
  auto signature_file = decode_base64_strict(signature_base64);
  if (!signature_file) {
    return unreadable(signature_file.error());
  }
  const std::vector<std::string_view> lines = lines_of(*signature_file);
  if (lines.size() != 4) {
    return unreadable(fmt::format("{} lines where a signature has 4", lines.size()));
  }
  if (!lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return unreadable("a comment line is missing");
  }
  auto signature = decode_base64_strict(lines[1]);
  if (!signature) {
    return unreadable(signature.error());
  }
  // With the length settled here and for the key above, the cuts by offset below can't run past
  // the end.
  if (signature->size() != kSignatureBytes) {
    return unreadable("the signature line has the wrong length");
  }
  auto global = decode_base64_strict(lines[3]);
  if (!global) {
    return unreadable(global.error());
  }
  if (global->size() != kEd25519SignatureSize) {
    return unreadable("the global signature has the wrong length");
  }

  const std::string_view sig = *signature;
  const std::string_view pk = *key;
  // A legacy "Ed" signature ends here as a mismatch. The key id only says which key was meant;
  // equal ids prove nothing, and the checks below still decide.
  if (sig.substr(0, 2) != kPrehashedAlgorithm ||
      sig.substr(2, kKeyIdSize) != pk.substr(2, kKeyIdSize)) {
    return std::unexpected(std::string(kSignatureMismatch));
  }
  const auto public_key = bytes_of(pk.substr(2 + kKeyIdSize));
  const auto hash = blake2b512(file);
  if (!hash) {
    return std::unexpected(hash.error());
  }
  if (!ed25519_verifies(public_key, bytes_of(sig.substr(2 + kKeyIdSize)),
                        std::span(hash->data(), 64))) {
    return std::unexpected(std::string(kSignatureMismatch));
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment without its
  // prefix, so an edited comment fails even when the file's own signature holds.
  std::string signed_text(sig.substr(2 + kKeyIdSize));
  signed_text += lines[2].substr(kTrustedPrefix.size());
  if (!ed25519_verifies(public_key, bytes_of(*global), bytes_of(signed_text))) {
    return std::unexpected(std::string(kSignatureMismatch));
  }
  return {};
}

}  // namespace glimmerbox_desktop::updates
