#pragma once
// The update helper's work, run as root: it takes the package that the desktop program
// verified, copies it into a folder only root can reach, checks there that it is those bytes
// (their SHA-256, as the desktop took it when the signature checked), that it is Glimmerbox's
// package of the version offered and that this version is above the installed one, and only
// then has apt-get install that copy. Whatever doesn't match installs nothing and says why.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace glimmerbox_desktop::install_update {

inline constexpr std::string_view kPackageName = "glimmerbox";
// As large as the desktop program downloads.
inline constexpr std::uint64_t kMaxPackageBytes = 256ull * 1024 * 1024;
// What the helper writes as its last line when the package installed.
inline constexpr std::string_view kInstalled = "installed";

// The folders and programs the helper uses: the system's, except in its tests.
struct Places {
  // Made afresh for each install, owned by the helper's user (root) and closed to everyone else.
  std::filesystem::path folder = "/var/cache/glimmerbox/updates";
  std::filesystem::path apt_get = "/usr/bin/apt-get";
  std::filesystem::path dpkg_deb = "/usr/bin/dpkg-deb";
  std::filesystem::path dpkg_query = "/usr/bin/dpkg-query";
  std::filesystem::path dpkg = "/usr/bin/dpkg";
  // dpkg's database; the system's when none.
  std::optional<std::filesystem::path> admin_dir;
};

// Reads the package from `input` to its end and installs it as above; why not, when it didn't.
// `sha256` is the lowercase hex digest of the verified bytes, `version` the version they were
// offered as.
[[nodiscard]] std::expected<void, std::string> install_package(const Places& places,
                                                               std::string_view sha256,
                                                               std::string_view version, int input);

// The program: install-update SHA256 VERSION, the package on standard input. Writes one line to
// `output`, kInstalled or the reason, and answers the exit status: 0 installed, 1 not, 2 for
// wrong arguments.
[[nodiscard]] int run(const Places& places, std::span<const std::string> arguments, int input,
                      int output);

}  // namespace glimmerbox_desktop::install_update
