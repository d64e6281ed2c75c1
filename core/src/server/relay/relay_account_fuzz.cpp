// account.key as anyone who can write the library's drive might leave it: loading it gives an
// account with a token of 64 lowercase hex characters, or none, whatever the bytes, and an
// account it gives is written back to the same account.
//
// Input: one byte, then the file. With the byte odd, the rest is protected for this user by the
// target first (as a sign-up saves it), so that the account's text inside is reached; with it
// even, the rest is the file as it stands.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "core/src/hash.h"
#include "core/src/json.h"
#include "core/src/key_protection.h"
#include "core/src/server/relay/relay_keys.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using glimmerbox_fuzz::check;

namespace fs = std::filesystem;
using namespace glimmerbox_core;
using namespace glimmerbox_core::server;

// A home of this process's own, whose user key protects the files; gone when the process ends
// normally.
struct TempHome {
  fs::path path;
  TempHome() {
    std::string name = (fs::temp_directory_path() / "glimmerbox-account-fuzz-XXXXXX").string();
    check(::mkdtemp(name.data()) != nullptr);
    path = name;
    check(::setenv("XDG_DATA_HOME", (path / "data").c_str(), 1) == 0);
    check(::setenv("XDG_CONFIG_HOME", (path / "config").c_str(), 1) == 0);
    check(::setenv("XDG_STATE_HOME", (path / "state").c_str(), 1) == 0);
    check(::setenv("XDG_CACHE_HOME", (path / "cache").c_str(), 1) == 0);
  }
  ~TempHome() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const fs::path& home() {
  static const TempHome made;
  return made.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const fs::path file = home() / "account.key";
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  if ((data[0] & 1) != 0) {
    auto protected_bytes = key_protection::protect(bytes);
    check(protected_bytes.has_value());
    bytes = *std::move(protected_bytes);
  }
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    check(out.good());
  }
  const std::optional<relay::Account> account = relay::load_account(file);
  if (!account) {
    return 0;
  }
  check(account->token.size() == relay::kAccountTokenChars);
  check(hash::decode_hex(account->token).has_value());
  const auto again = json::parse_as<relay::Account>(relay::account_json(*account));
  check(again.has_value() && *again == *account);
  return 0;
}
