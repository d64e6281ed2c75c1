#pragma once
// The update manifest that the update endpoint answers, and the semantic versions it compares.
//
//   {"version": "0.1.3", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64>"}}}
//
// Members it doesn't name are ignored; `notes` and `pub_date` may be left out.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmerbox_desktop::updates {

// This build's key in the manifest's `platforms`, from the compiler's target.
#if defined(__x86_64__)
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatformKey = "linux-aarch64";
#else
#error "no update platform key for this target"
#endif

inline constexpr std::string_view kManifestInvalid = "the update manifest isn't valid: {}";
inline constexpr std::string_view kNotAVersion = "the update's version isn't a version: {}";
inline constexpr std::string_view kNoDownload = "the update {} has no download for {}";

// A semantic version (2.0.0): MAJOR.MINOR.PATCH, an optional pre-release after "-" and build
// metadata after "+", which precedence ignores.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::string build;

  // None for text that isn't one.
  [[nodiscard]] static std::optional<SemanticVersion> parse(std::string_view text);
  // Precedence: build metadata never counts, a pre-release comes before its release.
  [[nodiscard]] std::strong_ordering operator<=>(const SemanticVersion& other) const;
  [[nodiscard]] bool operator==(const SemanticVersion& other) const {
    return (*this <=> other) == std::strong_ordering::equal;
  }
};

// A newer release, as the manifest offers it for this platform.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// The release the manifest text offers for `platform` when it is newer than `running`; none
// when it isn't newer. Errors: kManifestInvalid with the reader's text, kNotAVersion,
// kNoDownload.
[[nodiscard]] std::expected<std::optional<Release>, std::string> read_manifest(
    std::string_view text, std::string_view running, std::string_view platform = kPlatformKey);

}  // namespace glimmerbox_desktop::updates
