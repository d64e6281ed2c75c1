/*
 * Keeps the login entry in step with the saved setting in release builds, and reports its state to
 * the window and the health report. Both writers, the start-up sync and the window's switch, take
 * their command line from autostart_command. Both change the entry first and save the setting
 * afterwards, so a failed entry write leaves the setting as it was. The reports read the entry
 * anew on each call and pass it through entry_state and entry_word.
 */
#include "desktop/src/autostart.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/src/linux_texts.h"
#include "core/src/log.h"
#include "desktop/src/settings.h"

namespace glimmerbox_desktop::autostart {
namespace {

namespace platform = glimmerbox_core::platform;
namespace linux_texts = glimmerbox_core::linux_texts;
using glimmerbox_core::server::HealthCheck;
using glimmerbox_core::server::HealthLevel;

constexpr std::string_view kLogTarget = "glimmerbox_desktop::shell";

// The entry is named after the identifier, so that a dev build's entry (were it ever made) and
// the release's never share a file.
EntryState read_state(const BuildFacts& build, std::optional<std::string>* command = nullptr) {
  const platform::RunValue value = platform::read_run_value(build.identifier);
  if (command != nullptr) {
    // An entry that is switched off or absent leaves *command untouched, so the caller sees its
    // own initial value.
    if (const auto* present = std::get_if<platform::RunValue::Present>(&value.value)) {
      *command = present->command;
    }
  }
  return entry_state(value);
}

std::string os_text(const platform::OsError& error) {
  return error.error.message();
}

}  // namespace

bool is_release(std::string_view identifier) {
  return identifier == kReleaseIdentifier;
}

// Works byte by byte: 100% becomes "100%%" and cost $HOME becomes "cost \$HOME". The bytes of
// non-ASCII UTF-8 characters match none of the special ones and pass through unchanged.
std::string exec_quoted(std::string_view argument) {
  std::string out = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\')
      out += '\\';
    if (c == '%')
      out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<std::string> autostart_command(const std::optional<std::filesystem::path>& program) {
  // An empty path counts as unknown; quoting it would give an entry that runs "".
  if (!program || program->empty())
    return std::nullopt;
  return exec_quoted(program->string()) + " " + std::string(kAutostartArgument);
}

std::string_view entry_word(EntryState state) {
  switch (state) {
    case EntryState::on:
      return "on";
    case EntryState::off_in_windows:
      return "off_in_windows";
    case EntryState::off:
      break;
  }
  return "off";
}

EntryState entry_state(const platform::RunValue& value) {
  if (std::holds_alternative<platform::RunValue::Present>(value.value))
    return EntryState::on;
  if (std::holds_alternative<platform::RunValue::DisabledByUser>(value.value)) {
    return EntryState::off_in_windows;
  }
  return EntryState::off;
}

void sync_start_with_windows(const BuildFacts& build) {
  if (!is_release(build.identifier))
    return;
  const std::optional<std::string> command = autostart_command(build.program);
  // The command is required here even when the setting is off and the entry would just be removed.
  if (!build.settings_folder || !command)
    return;
  const settings::Settings current = settings::load_settings(*build.settings_folder);
  std::optional<std::string> entry_command;
  const EntryState state = read_state(build, &entry_command);

  auto warn = [](const std::string& error) {
    glimmerbox_core::log::warn(kLogTarget,
                               fmt::format(fmt::runtime(linux_texts::kLoginSetFailedLog), error));
  };
  // nullopt removes the entry. The result tells the caller whether to go on and save the setting.
  auto write = [&](std::optional<std::string_view> with) {
    auto written = platform::write_run_value(build.identifier, with);
    if (!written)
      warn(os_text(written.error()));
    return written.has_value();
  };

  // No choice is saved yet, so starting at login is turned on, whatever state the entry is in. If
  // the write fails the setting stays unset, and the next start comes through here again.
  if (!current.start_with_windows) {
    if (write(*command)) {
      if (auto saved = settings::turn_on_start_with_windows(*build.settings_folder); !saved) {
        warn(saved.error().display());
      }
    }
  } else if (*current.start_with_windows) {
    // The user's switch-off in the session's startup settings stands.
    if (state == EntryState::off || (state == EntryState::on && entry_command != *command)) {
      // Also reached when the program has moved: an entry that still names "/old/place/glimmerbox"
      // is replaced with the current path.
      write(*command);
    }
  } else if (state != EntryState::off) {
    // Removes an entry that the session has switched off as well as an enabled one.
    write(std::nullopt);
  }
}

// The entry is not rolled back when saving the setting fails: the caller gets an error, but the
// entry keeps its new state.
std::expected<void, std::string> set_start_with_windows(const BuildFacts& build, bool on) {
  if (!is_release(build.identifier)) {
    return std::unexpected(std::string(linux_texts::kDevBuildsNoLogin));
  }
  if (!build.settings_folder)
    return std::unexpected(std::string("No settings folder."));
  const std::optional<std::string> command = autostart_command(build.program);
  if (!command)
    return std::unexpected(std::string("Can't tell where this program is."));
  // The view points into command, which has to outlive this call.
  auto written = platform::write_run_value(
      build.identifier, on ? std::optional<std::string_view>(*command) : std::nullopt);
  if (!written) {
    return std::unexpected(
        fmt::format(fmt::runtime(linux_texts::kLoginChangeFailed), os_text(written.error())));
  }
  if (auto saved = settings::save_start_with_windows(*build.settings_folder, on); !saved) {
    return std::unexpected(fmt::format("Couldn't save the setting: {}", saved.error().display()));
  }
  return {};
}

std::optional<HealthCheck> autostart_check(const BuildFacts& build) {
  if (!is_release(build.identifier))
    return std::nullopt;
  const EntryState state = read_state(build);
  HealthCheck row;
  row.check = "autostart";
  // An entry switched off in the session is a note, just like a missing one; the detail tells them
  // apart.
  row.level = state == EntryState::on ? HealthLevel::good : HealthLevel::note;
  row.detail = std::string(entry_word(state));
  return row;
}

glimmerbox_core::json::OrderedJson AppInfo::to_json() const {
  glimmerbox_core::json::OrderedJson out;
  out["version"] = version;
  out["release"] = release;
  // The explicit OrderedJson gives both branches one type, so that nullptr becomes a JSON null.
  out["start_with_windows"] =
      start_with_windows ? glimmerbox_core::json::OrderedJson(*start_with_windows) : nullptr;
  return out;
}

AppInfo app_info(const BuildFacts& build) {
  AppInfo info{build.version, is_release(build.identifier), std::nullopt};
  if (info.release)
    info.start_with_windows = std::string(entry_word(read_state(build)));
  return info;
}

bool started_by_autostart(std::span<const std::string> arguments) {
  return std::ranges::any_of(arguments,
                             [](const std::string& a) { return a == kAutostartArgument; });
}

}  // namespace glimmerbox_desktop::autostart
