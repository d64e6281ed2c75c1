// An update's signature as the update manifest (or whoever answers in the endpoint's place) might
// carry it, checked against a public key and a downloaded file: the check passes or gives one of
// its two errors, whatever the bytes. Base64 is read strictly (what it takes is exactly what it
// would write), and a signature that passes no longer does once a byte of the file changes.
//
// Input: one byte of flags, then the public key's text, a NUL byte, the signature's text, a NUL
// byte, and the file. Flag 1: the signature's text is a signature file, which the target writes as
// Base64 first (as the manifest carries it), so that well-formed files are reached. Flag 2: the
// same for the key's text. An empty key stands for the key the seeds were signed with.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/src/updates_minisign.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using glimmerbox_fuzz::check;
using namespace glimmerbox_desktop::updates;

// The Base64 text of the public-key file the seeds were signed with.
constexpr std::string_view kSeedKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzgzNDdCMDhBOTMwMEEyRApSV1F0Q2pDcENIczBl"
    "QlZhSEtmVWNxRHNoZVA3ZnEvS1VWTWJDUEk2Y0wwVzZpa0RhZUwxR1JaUgo=";

// Strict Base64 takes exactly the texts that it writes.
void check_base64(std::string_view text) {
  const auto decoded = decode_base64_strict(text);
  if (decoded) {
    check(encode_base64(*decoded) == text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint8_t flags = data[0];
  const std::string_view text = glimmerbox_fuzz::text_of(data + 1, size - 1);
  const std::size_t first = text.find('\0');
  const std::size_t second =
      first == std::string_view::npos ? std::string_view::npos : text.find('\0', first + 1);
  if (second == std::string_view::npos) {
    return 0;
  }
  std::string key(text.substr(0, first));
  std::string signature(text.substr(first + 1, second - first - 1));
  const std::string_view file_text = text.substr(second + 1);
  std::vector<std::uint8_t> file(file_text.begin(), file_text.end());

  check_base64(key);
  check_base64(signature);
  if ((flags & 1) != 0) {
    std::string written = encode_base64(signature);
    check(decode_base64_strict(written) == signature);
    signature = std::move(written);
  }
  if (key.empty()) {
    key = std::string(kSeedKey);
  } else if ((flags & 2) != 0) {
    key = encode_base64(key);
  }

  const auto verified = verify_minisign(file, signature, key);
  if (!verified) {
    check(!verified.error().empty());
    return 0;
  }
  // What passed was this file, byte for byte.
  if (!file.empty()) {
    file[file.size() / 2] ^= 0x01;
    check(!verify_minisign(file, signature, key).has_value());
  }
  return 0;
}
