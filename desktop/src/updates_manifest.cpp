/*
 * Decides from an update manifest whether a newer release exists for a platform, and extracts its
 * download address and signature. read_manifest validates the JSON fields, parses the offered and
 * running versions with SemanticVersion, and looks up the platform's entry only when the offer
 * ranks higher. The answer is a Release, an empty optional for nothing newer, or an error text.
 * The signature is only carried along as text; nothing here verifies it.
 */
#include "desktop/src/updates_manifest.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/src/json.h"
#include "core/src/rfc3339.h"

namespace glimmerbox_desktop::updates {

namespace json = glimmerbox_core::json;

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric part: digits without a leading zero.
std::optional<std::uint64_t> number(std::string_view text) {
  if (!all_digits(text) || (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone don't guarantee a fit: 18446744073709551616 is one past the 64-bit range, so
  // from_chars reports an error and the version is rejected rather than wrapped.
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool numeric_rule) {
  // A trailing dot is caught too: for "rc." the second pass starts at the end of the text, where
  // substr is still valid and gives an empty part.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('.', start);
    const std::string_view part =
        text.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 c == '-';
        })) {
      return std::nullopt;
    }
    // Pre-release numbers may not have leading zeros, which the comparison by length in
    // operator<=> relies on. Build metadata passes false, so "+001" is accepted while "-001" is
    // not.
    if (numeric_rule && all_digits(part) && part.size() > 1 && part[0] == '0') {
      return std::nullopt;
    }
    out.emplace_back(part);
    if (end == std::string_view::npos) {
      return out;
    }
    start = end + 1;
  }
}

struct Platform {
  std::string url;
  std::string signature;

  static json::Read<Platform> from_json(const json::Json& value) {
    return Platform{GX_TRY(json::field<std::string>(value, "url")),
                    GX_TRY(json::field<std::string>(value, "signature"))};
  }
};

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  SemanticVersion out;
  // The build part is cut off before the search for a dash because it may contain dashes itself:
  // in "1.0.0+a-b" there is no pre-release. The first dash then ends the core, so later ones stay
  // within the pre-release, as in "1.0.0-a-b".
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!identifiers(text.substr(plus + 1), false)) {
      return std::nullopt;
    }
    out.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) {
      return std::nullopt;
    }
    out.pre_release = *std::move(pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&out.major, &out.minor, &out.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) {
      return std::nullopt;
    }
    const auto value = number(text.substr(0, dot));
    if (!value) {
      return std::nullopt;
    }
    *parts[i] = *value;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return out;
}

// Build metadata takes no part, so 1.0.0+a and 1.0.0+b rank as equal and neither counts as an
// update of the other.
std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
      c != 0) {
    return c;
  }
  if (pre_release.empty() || other.pre_release.empty()) {
    // True orders above false, so a version without a pre-release wins: 1.0.0 is greater than
    // 1.0.0-rc.1. Two plain versions are equal.
    return pre_release.empty() <=> other.pre_release.empty();
  }
  const std::size_t n = std::min(pre_release.size(), other.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& a = pre_release[i];
    const std::string& b = other.pre_release[i];
    const bool a_numeric = all_digits(a);
    const bool b_numeric = all_digits(b);
    if (a_numeric && b_numeric) {
      // Without leading zeros the longer number is the larger, so 9 sorts before 10 though its
      // text sorts after. Equal lengths fall through to the text comparison, and numbers too long
      // for 64 bits still compare correctly.
      if (auto c = a.size() <=> b.size(); c != 0) {
        return c;
      }
    } else if (a_numeric != b_numeric) {
      // Numeric identifiers come before alphanumeric ones.
      return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (auto c = a.compare(b) <=> 0; c != 0) {
      return c;
    }
  }
  // When all shared identifiers match, the longer list is greater: rc.1 follows rc.
  return pre_release.size() <=> other.pre_release.size();
}

std::expected<std::optional<Release>, std::string> read_manifest(std::string_view text,
                                                                 std::string_view running,
                                                                 std::string_view platform) {
  const auto invalid = [](const std::string& why) {
    return std::unexpected(fmt::format(fmt::runtime(kManifestInvalid), why));
  };
  auto parsed = json::parse(text);
  if (!parsed) {
    return invalid(parsed.error());
  }
  const json::Json& manifest = *parsed;
  auto version = json::field<std::string>(manifest, "version");
  if (!version) {
    return invalid(version.error());
  }
  auto notes = json::field<std::optional<std::string>>(manifest, "notes");
  if (!notes) {
    return invalid(notes.error());
  }
  auto pub_date = json::field<std::optional<std::string>>(manifest, "pub_date");
  if (!pub_date) {
    return invalid(pub_date.error());
  }
  if (*pub_date && !glimmerbox_core::parse_rfc3339(**pub_date)) {
    return invalid(fmt::format("`pub_date` isn't an RFC 3339 time: {}", **pub_date));
  }
  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end()) {
    return invalid("missing field `platforms`");
  }
  if (!platforms->is_object()) {
    return invalid(fmt::format("invalid type: {}, expected a map for field `platforms`",
                               json::describe(*platforms)));
  }
  const auto offered = SemanticVersion::parse(*version);
  if (!offered) {
    return std::unexpected(fmt::format(fmt::runtime(kNotAVersion), *version));
  }
  const auto current = SemanticVersion::parse(running);
  // Equal versions also end here, before the platform lookup, so a manifest with nothing newer
  // isn't an error when it lacks this platform. If the running version doesn't parse, any valid
  // offer counts as newer.
  if (current && *offered <= *current) {
    return std::optional<Release>();
  }
  const auto entry = platforms->find(platform);
  // A null entry is treated like an absent one: no download for this platform, not an invalid
  // manifest.
  if (entry == platforms->end() || entry->is_null()) {
    return std::unexpected(fmt::format(fmt::runtime(kNoDownload), *version, platform));
  }
  auto download = Platform::from_json(*entry);
  if (!download) {
    return invalid(fmt::format("{} for platform `{}`", download.error(), platform));
  }
  return Release{*std::move(version), *std::move(notes), *std::move(pub_date),
                 std::move(download->url), std::move(download->signature)};
}

}  // namespace glimmerbox_desktop::updates
