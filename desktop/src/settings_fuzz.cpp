// settings.json as anyone who can write the user's files might leave it, damaged, hand-edited or
// written by another version: loading it gives its settings or the defaults, whatever the bytes;
// what was read is written back as it was read; and a change of one field keeps every other
// field as the file held it.
//
// Input: the file's bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <unistd.h>

#include "core/src/log.h"
#include "desktop/src/settings.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using glimmerbox_fuzz::check;

namespace fs = std::filesystem;
using namespace glimmerbox_desktop::settings;

// A settings folder of this process's own, gone when the process ends normally.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string name = (fs::temp_directory_path() / "glimmerbox-settings-fuzz-XXXXXX").string();
    check(::mkdtemp(name.data()) != nullptr);
    path = name;
    // Every unreadable file is a WARN line: the fuzzer's output is no place for them.
    check(glimmerbox_core::log::install_file_writer("/dev/null").has_value());
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const fs::path& folder() {
  static const TempFolder made;
  return made.path;
}

void write_file(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  check(out.good());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& dir = folder();
  // Only the newest damaged copies are kept, but each run starts from the file alone.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    fs::remove(entry.path(), ignored);
  }
  write_file(settings_file(dir), data, size);

  const Settings read = load_settings(dir);
  const SettingsResult<std::string> text = settings_text(read);
  if (text) {
    // What was read is written back as read.
    check(save_settings(dir, read).has_value());
    check(load_settings(dir) == read);
    write_file(settings_file(dir), data, size);
  }

  // A change of one field, as the window makes one: the others stay as they were read.
  const bool on = read.auto_update != std::optional<bool>(true);
  const SettingsResult<void> changed = save_auto_update(dir, on);
  if (size > kMaxSettingsBytes) {
    // A file too large to read is a failed read, never taken for the defaults and replaced.
    check(!changed.has_value());
    check(fs::file_size(settings_file(dir)) == size);
    return 0;
  }
  if (!text) {
    check(!changed.has_value());
    return 0;
  }
  check(changed.has_value());
  Settings expected = read;
  expected.auto_update = on;
  check(load_settings(dir) == expected);
  return 0;
}
