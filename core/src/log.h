#pragma once
// Structured logging: a message, named fields written as key=value after it, a level and a target
// named after the module ("glimmerbox_core::server::store"). Field values that are empty or
// hold spaces, quotes or '=' are quoted. One process-wide writer, synchronous,
// with a fixed maximum level of INFO: standard error until a program installs another, coloured
// only on a terminal and never when NO_COLOR is set.

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/src/error.h"

namespace glimmerbox_core::log {

enum class Level { Info, Warn, Error };

// One named field of an event; any value that fmt can format, paths and errors as their text.
struct Field {
  template <typename T>
  Field(std::string_view key, const T& value) : key(key), value(text_of(value)) {}

  std::string_view key;
  std::string value;

 private:
  template <typename T>
  static std::string text_of(const T& value) {
    if constexpr (std::is_same_v<T, std::filesystem::path>) {
      return path_text(value);
    } else if constexpr (std::is_same_v<T, CoreError>) {
      return value.display();
    } else {
      return fmt::format("{}", value);
    }
  }
};

using Fields = std::initializer_list<Field>;

void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Error, target, message, fields);
}

// Sends every later line to this file (appending, creating it when missing) instead of the
// standard error stream. The file never gets colour codes.
[[nodiscard]] CoreResult<void> install_file_writer(const std::filesystem::path& file);

// Sends every later line to the standard output stream, coloured unless the environment variable
// NO_COLOR holds a non-empty value.
void install_stdout_writer();

// Collects the lines written while it lives, for tests. Lines are still written to the writer.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Each captured line as "LEVEL target: message key=value ...", without the time stamp.
  [[nodiscard]] std::vector<std::string> lines() const;
  // True when a captured line contains the text.
  [[nodiscard]] bool contains(std::string_view text) const;

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace glimmerbox_core::log
