/*
 * Keeps a program's start-at-login entry as a .desktop file in the user's autostart folder.
 * Writing builds a complete new entry and replaces the file atomically, or deletes it when no
 * command is given. Reading scans the file line by line and sorts the outcome into absent,
 * disabled by the user, or present with its command. The escaping on one side and the unescaping
 * on the other must stay in step for a command to come back unchanged.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

#include "core/src/base/utf8.h"
#include "core/src/platform/files.h"
#include "core/src/platform/services.h"
#include "core/src/platform/services_internal.h"

namespace glimmerbox_core::platform {

namespace {

constexpr std::string_view kAutostartFolder = "autostart";
constexpr std::string_view kEntryGroup = "[Desktop Entry]";
constexpr std::string_view kEntryName = "Glimmerbox";
// Switch-offs made in a desktop session's startup settings.
constexpr std::string_view kEnabledKey = "X-GNOME-Autostart-enabled";
constexpr std::string_view kHiddenKey = "Hidden";
// Far beyond any entry of ours; anything bigger is not one.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

OsError os_error(const std::filesystem::path& path, int error = errno) {
  return OsError{path, std::error_code(error, std::generic_category())};
}

// A desktop entry's string value escapes its backslashes and control characters.
std::string escape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // Spaces at either end would be read as padding around the value.
        out += i == 0 || i + 1 == value.size() ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Works from left to right and consumes two characters per escape, so an escaped backslash
// followed by n gives a backslash and an n, not a line break. An unknown escape keeps both
// characters, and a lone backslash at the end stays.
std::string unescape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (const char next = value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += next;
    }
  }
  return out;
}

// Spaces and tabs around keys and values; a line's end may also carry the \r of a CRLF file.
std::string_view trim_blanks(std::string_view text) {
  const std::string_view started =
      utf8::trim_front(text, [](char32_t c) { return c == U' ' || c == U'\t'; });
  return utf8::trim_back(started, [](char32_t c) { return c == U' ' || c == U'\t' || c == U'\r'; });
}

}  // namespace

std::filesystem::path autostart_file_path(std::string_view value_name) {
  // The name is the program's own constant, never outside input.
  assert(!value_name.empty() && value_name.find('/') == std::string_view::npos &&
         value_name != "." && value_name != "..");
  // The suffix is added whatever the name ends in: gx gives autostart/gx.desktop under the
  // configuration folder.
  return config_dir() / kAutostartFolder / (std::string(value_name) + ".desktop");
}

OsResult<void> write_run_value(std::string_view value_name,
                               std::optional<std::string_view> command) {
  const std::filesystem::path path = autostart_file_path(value_name);
  if (!command) {
    // An entry that is already gone counts as deleted, so switching off twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(os_error(path));
    }
    return {};
  }
  // Desktop entries are UTF-8 text; escaping covers every other character that matters.
  if (!utf8::is_valid(*command) || command->find('\0') != std::string_view::npos) {
    return std::unexpected(os_error(path, EINVAL));
  }
  // Nothing is carried over from an existing file, so a user's Hidden or enabled=false line
  // disappears with the rewrite.
  std::string entry;
  entry += kEntryGroup;
  entry += "\nType=Application\nName=";
  entry += kEntryName;
  entry += "\nExec=";
  entry += escape_value(*command);
  entry += "\n";
  return write_file_atomically(path, entry);
}

// Reports no errors: a file that can't be read, isn't UTF-8 or has no command is Absent. When a
// key is repeated, the last one counts.
RunValue read_run_value(std::string_view value_name) {
  const std::filesystem::path path = autostart_file_path(value_name);
  const std::optional<std::string> content = internal::read_whole_file(path, kMaxEntryBytes);
  if (!content || !utf8::is_valid(*content)) {
    return {RunValue::Absent{}};
  }

  bool in_entry = false;
  std::optional<std::string> command;
  bool disabled = false;
  bool hidden = false;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trim_blanks(rest.substr(0, end));
    // Steps past the newline, or to the end when the last line has none; either way rest shrinks,
    // so the loop ends.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty() || line.front() == '#') {
      continue;
    }
    if (line.front() == '[') {
      // Set again at each header, so an Exec under another group, such as a desktop action, isn't
      // taken for the program's command.
      in_entry = line == kEntryGroup;
      continue;
    }
    // Splits at the first equals sign, so Exec=gx --a=b keeps --a=b in its value.
    const std::size_t equals = line.find('=');
    if (!in_entry || equals == std::string_view::npos) {
      continue;
    }
    const std::string_view key = trim_blanks(line.substr(0, equals));
    const std::string_view value = trim_blanks(line.substr(equals + 1));
    if (key == "Exec") {
      // Unescaped after trimming: the \s that stands for an outer space must not become a space
      // while blanks are still being cut.
      command = unescape_value(value);
    } else if (key == kEnabledKey) {
      // Only the exact word false disables; a missing key or another value leaves the entry on.
      disabled = value == "false";
    } else if (key == kHiddenKey) {
      hidden = value == "true";
    }
  }
  // Tested before the switches, so a hidden entry without a command is Absent, not DisabledByUser.
  if (!command || command->empty()) {
    return {RunValue::Absent{}};
  }
  if (disabled || hidden) {
    return {RunValue::DisabledByUser{}};
  }
  return {RunValue::Present{*std::move(command)}};
}

}  // namespace glimmerbox_core::platform
