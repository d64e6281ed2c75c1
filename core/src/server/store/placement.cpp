// Names, folders and the never-replacing move of a phone's files into the library.

#include "core/src/server/store/placement.h"

#include <locale.h>
#include <clocale>
#include <cwctype>

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/core.h>

#include "core/src/base/utf8.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"
#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::store {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPhoneFolderMaxChars = 60;
constexpr std::string_view kPhoneFolderFallback = "Phone";

bool is_forbidden(char32_t c) {
  constexpr std::string_view kForbidden = "\"*/:<>?\\|";
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) ||
         (c < 0x80 && kForbidden.find(static_cast<char>(c)) != std::string_view::npos);
}

// The first `count` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) {
    if (!utf8::next_scalar(text, pos)) {
      break;
    }
  }
  return text.substr(0, pos);
}

// The longest start of valid UTF-8 text of at most `count` bytes that ends at a character
// boundary.
std::string_view first_bytes(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!utf8::next_scalar(text, next) || next > count) {
      break;
    }
    pos = next;
  }
  return text.substr(0, pos);
}

std::size_t byte_count(std::string_view text) {
  return text.size();
}

// How a limit on a name's length is counted, and the longest start of a text within a count.
struct Measure {
  std::size_t (*size)(std::string_view text);
  std::string_view (*start)(std::string_view text, std::size_t count);
};
constexpr Measure kInChars{utf8::count_scalars, first_chars};
constexpr Measure kInBytes{byte_count, first_bytes};

// The most bytes one character takes in UTF-8.
constexpr std::size_t kMaxCharBytes = 4;

constexpr std::size_t decimal_digits(std::uint32_t n) {
  std::size_t digits = 1;
  for (; n >= 10; n /= 10) {
    ++digits;
  }
  return digits;
}

// The position of the last dot when it is not the first character; npos otherwise.
std::size_t extension_dot(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == 0 ? std::string_view::npos : dot;
}

std::string_view extension_of(std::string_view name) {
  const auto dot = extension_dot(name);
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

std::string_view stem_of(std::string_view name) {
  const auto dot = extension_dot(name);
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

// Drops trailing Unicode white space from valid UTF-8 text.
std::string_view trim_end_white_space(std::string_view text) {
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = utf8::next_scalar(text, pos);
    if (!c) {
      return text;
    }
    if (!utf8::is_white_space(*c)) {
      end = pos;
    }
  }
  return text.substr(0, end);
}

std::string_view before_first_dot(std::string_view name) {
  return name.substr(0, name.find('.'));
}

// The name within `limit` as `measure` counts: an extension shorter than `max_extension` is kept
// and the part before it cut, with dots and spaces trimmed from the end of the cut ("unnamed"
// when nothing is left); a longer extension is cut with the rest, with no trimming.
std::string fit_name(std::string name, std::size_t limit, std::size_t max_extension,
                     const Measure& measure) {
  if (measure.size(name) <= limit) {
    return name;
  }
  const auto extension = extension_of(name);
  const auto extension_size = measure.size(extension);
  if (extension_size >= max_extension) {
    return std::string(measure.start(name, limit));
  }
  const auto stem = std::string_view(name).substr(0, name.size() - extension.size());
  std::string cut(measure.start(stem, limit - extension_size));
  // Only the end of the cut is trimmed.
  while (!cut.empty() && (cut.back() == '.' || cut.back() == ' ')) {
    cut.pop_back();
  }
  if (cut.empty()) {
    cut = kUnnamed;
  }
  return cut + std::string(extension);
}

// A locale object for character classes, never the process's own (which stays "C", where only
// ASCII letters have cases).
locale_t utf8_ctype() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::string sanitise_file_name(std::string_view text) {
  const auto valid = utf8::to_valid(text);
  std::string out;
  out.reserve(valid.size());
  std::size_t pos = 0;
  while (pos < valid.size()) {
    const std::size_t start = pos;
    const auto c = utf8::next_scalar(valid, pos);
    if (!c) {
      break;
    }
    if (is_forbidden(*c)) {
      out.push_back('_');
    } else {
      out.append(valid, start, pos - start);
    }
  }
  return out;
}

std::string_view trim_pair(std::string_view text, char a, char b) {
  const auto is_trimmed = [&](char c) { return c == a || c == b; };
  while (!text.empty() && is_trimmed(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_trimmed(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

bool is_reserved_device_name(std::string_view stem) {
  const auto name = trim_end_white_space(stem);
  for (const std::string_view reserved : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (ascii_iequals(name, reserved)) {
      return true;
    }
  }
  if (name.size() == 4 && name[3] >= '1' && name[3] <= '9') {
    const auto prefix = name.substr(0, 3);
    return ascii_iequals(prefix, "COM") || ascii_iequals(prefix, "LPT");
  }
  return false;
}

std::string safe_file_name(std::string_view name) {
  const auto sanitised = sanitise_file_name(name);
  std::string safe(trim_pair(sanitised, '.', ' '));
  if (safe.empty()) {
    return std::string(kUnnamed);
  }
  if (is_reserved_device_name(before_first_dot(safe))) {
    safe.insert(0, "_");
  }
  // Characters first, then bytes: an ASCII name is within 255 bytes once it is within 150
  // characters, so only the first cut ever changes it.
  return fit_name(fit_name(std::move(safe), kMaxNameChars, kMaxExtensionChars, kInChars),
                  kMaxNameBytes, kMaxExtensionBytes, kInBytes);
}

std::string numbered_name(std::string_view safe_name, std::uint32_t n) {
  if (n <= 1) {
    return std::string(safe_name);
  }
  const auto number = fmt::format(" ({})", n);
  auto stem = stem_of(safe_name);
  auto extension = extension_of(safe_name);
  if (stem.size() + number.size() + extension.size() > kMaxNameBytes) {
    if (extension.size() < kMaxExtensionBytes) {
      stem = first_bytes(stem, kMaxNameBytes - number.size() - extension.size());
    } else {
      // An extension this long was cut with the rest of the name, and the stem before it may be
      // too short to give up room for the number: the extension loses its end instead.
      extension = first_bytes(extension, kMaxNameBytes - number.size() - stem.size());
    }
  }
  return fmt::format("{}{}{}", stem, number, extension);
}

std::string edited_file_name(std::string_view asset_name, std::string_view own_name) {
  const auto safe_asset = safe_file_name(asset_name);
  return safe_file_name(fmt::format("{}_edited{}", stem_of(safe_asset), extension_of(own_name)));
}

std::string sidecar_file_name(std::string_view asset_name, std::string_view role_word,
                              std::string_view own_name) {
  const auto safe_asset = safe_file_name(asset_name);
  return safe_file_name(
      fmt::format("{}.{}{}", stem_of(safe_asset), role_word, extension_of(own_name)));
}

std::string phone_folder_name(std::string_view shown_name) {
  const auto sanitised = sanitise_file_name(shown_name);
  const auto trimmed = trim_pair(sanitised, '.', ' ');
  auto cut = first_chars(trimmed, kPhoneFolderMaxChars);
  while (!cut.empty() && (cut.back() == '.' || cut.back() == ' ')) {
    cut.remove_suffix(1);
  }
  std::string name = cut.empty() ? std::string(kPhoneFolderFallback) : std::string(cut);
  if (is_reserved_device_name(before_first_dot(name))) {
    name.insert(0, "_");
  }
  // A phone named like a year must not look like a year folder of the dated layout.
  if (name.size() == 4 &&
      std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    name += " phone";
  }
  return name;
}

std::string numbered_folder_name(std::string_view base, std::uint32_t k) {
  // The longest base name is a "_" and kPhoneFolderMaxChars characters of four bytes, so every
  // candidate fits in one name on disk without a cut.
  static_assert(1 + kPhoneFolderMaxChars * kMaxCharBytes + std::string_view(" ()").size() +
                    decimal_digits(kMaxNumberedNames) <=
                kMaxNameBytes);
  return k <= 1 ? std::string(base) : fmt::format("{} ({})", base, k);
}

std::string lowercase(std::string_view text) {
  const auto valid = utf8::to_valid(text);
  const auto locale = utf8_ctype();
  std::string out;
  out.reserve(valid.size());
  std::size_t pos = 0;
  while (pos < valid.size()) {
    const auto c = utf8::next_scalar(valid, pos);
    if (!c) {
      break;
    }
    char32_t lower = *c;
    if (locale != static_cast<locale_t>(0)) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(*c), locale));
    } else if (*c >= U'A' && *c <= U'Z') {
      lower = *c - U'A' + U'a';
    }
    utf8::append_scalar(out, lower);
  }
  return out;
}

fs::path dated_folder(std::optional<std::string_view> first_choice, std::string_view fallback) {
  namespace chr = std::chrono;
  // The calendar date as written, in the time's own offset.
  const auto local_date = [](const Rfc3339Time& time) {
    const auto local = time.seconds + chr::minutes(time.offset_minutes);
    return chr::year_month_day{chr::floor<chr::days>(local)};
  };
  std::optional<chr::year_month_day> date;
  if (first_choice) {
    if (const auto parsed = parse_rfc3339(*first_choice)) {
      const auto candidate = local_date(*parsed);
      const int year = static_cast<int>(candidate.year());
      if (year >= 1 && year <= 9999) {
        date = candidate;
      }
    }
  }
  if (!date) {
    if (const auto parsed = parse_rfc3339(fallback)) {
      date = local_date(*parsed);
    } else {
      date = chr::year_month_day{chr::floor<chr::days>(chr::system_clock::now())};
    }
  }
  const int year = static_cast<int>(date->year());
  const auto month = static_cast<unsigned>(date->month());
  return fs::path(fmt::format("{:04}", year)) / fmt::format("{:04}-{:02}", year, month);
}

fs::path asset_dated_folder(const AssetRow& asset) {
  std::optional<std::string_view> captured;
  if (asset.captured_at) {
    captured = *asset.captured_at;
  }
  return dated_folder(captured, asset.created_at);
}

std::string index_path_text(const fs::path& relative) {
  std::string text;
  for (const auto& component : relative) {
    if (!text.empty()) {
      text.push_back('/');
    }
    text += utf8::to_valid(component.native());
  }
  return text;
}

bool is_plain_relative_path(const fs::path& path) {
  if (path.empty() || path.has_root_name() || path.has_root_directory()) {
    return false;
  }
  for (const auto& component : path) {
    const auto& name = component.native();
    // A backslash or a colon would be a separator or a drive where the library's drive is also
    // read by another system.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("\\:") != std::string::npos) {
      return false;
    }
  }
  return true;
}

bool is_item_folder(const fs::path& path) {
  return is_plain_relative_path(path) &&
         std::none_of(path.begin(), path.end(), [](const fs::path& component) {
           return component.native().starts_with('.');
         });
}

fs::path sidecars_folder() {
  return fs::path(layout::kMetadataFolder) / kSidecarsFolder;
}

bool is_placement_folder(const fs::path& path) {
  if (is_item_folder(path)) {
    return true;
  }
  const auto prefix = sidecars_folder();
  auto component = path.begin();
  for (const auto& part : prefix) {
    if (component == path.end() || *component != part) {
      return false;
    }
    ++component;
  }
  fs::path rest;
  for (; component != path.end(); ++component) {
    rest /= *component;
  }
  return is_item_folder(rest);
}

CoreResult<void> check_item_folder(const fs::path& folder) {
  if (!is_item_folder(folder)) {
    return std::unexpected(
        CoreError::invalid_input(fmt::format("unsafe library folder: {}", path_text(folder))));
  }
  return {};
}

std::string asset_name(std::span<const ResourceRow> resources) {
  for (const auto& resource : resources) {
    if (resource.role == ResourceRole::Original) {
      return resource.filename;
    }
  }
  return std::string(kUnnamed);
}

std::pair<fs::path, std::string> resource_place(ResourceRole role, std::string_view own_name,
                                                std::string_view asset_name,
                                                const fs::path& item_folder,
                                                const fs::path& dated_folder) {
  const auto sidecars = sidecars_folder() / dated_folder;
  switch (role) {
    case ResourceRole::Original:
    case ResourceRole::Alternate:
    case ResourceRole::LiveVideo:
      return {item_folder, std::string(own_name)};
    case ResourceRole::Edited:
    case ResourceRole::EditedLiveVideo:
      return {item_folder, edited_file_name(asset_name, own_name)};
    case ResourceRole::AdjustmentData:
    case ResourceRole::Other:
      return {sidecars, sidecar_file_name(asset_name, resource_role_word(role), own_name)};
  }
  return {item_folder, std::string(own_name)};
}

CoreResult<fs::path> move_into_library(const layout::LibraryLayout& layout, const fs::path& source,
                                       const fs::path& folder, std::string_view name) {
  GX_TRY(layout::check_library_identity(layout));
  if (!is_placement_folder(folder)) {
    return std::unexpected(
        CoreError::invalid_input(fmt::format("unsafe library folder: {}", path_text(folder))));
  }
  const auto safe = safe_file_name(name);
  const auto full_folder = layout.root / folder;
  // Each new folder's name is on the disk before a row can say that a file lies in it. The
  // sidecars' folders lie in the metadata folder, which is this user's alone.
  const auto access = is_item_folder(folder) ? platform::FolderAccess::FollowUmask
                                             : platform::FolderAccess::Private;
  if (auto made = platform::make_folders_flushed(full_folder, access); !made) {
    return std::unexpected(io_error_at(full_folder, made.error().error));
  }
  for (std::uint32_t n = 1; n <= kMaxNumberedNames; ++n) {
    const auto file_name = numbered_name(safe, n);
    const auto target = full_folder / file_name;
    auto moved = platform::move_file(source, target);
    if (moved) {
      return folder / file_name;
    }
    if (moved.error().moved) {
      // The file lies at the target: it is recorded there, since placing it again would give
      // it a second, numbered name.
      log::warn(
          kLogTarget, "file moved into the library, but finishing the move failed",
          {{"path", target}, {"error", io_error_at(moved.error().path, moved.error().error)}});
      return folder / file_name;
    }
    if (moved.error().error != std::errc::file_exists) {
      return std::unexpected(io_error_at(target, moved.error().error));
    }
  }
  return std::unexpected(CoreError::invalid_input(fmt::format(
      "more than {} files named like {} in {}", kMaxNumberedNames, safe, path_text(folder))));
}

}  // namespace glimmerbox_core::server::store
