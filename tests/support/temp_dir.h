#pragma once
// A fresh folder for one test, removed with everything in it when the test ends.

#include <filesystem>
#include <string_view>

namespace glimmerbox_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // A path inside the folder.
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

// Writes bytes to a file, creating its folders; for building fixtures.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a file; empty when it can't be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// The permission bits of a file or folder (a final link itself, not what it leads to);
// kNoMode when there is nothing to look at.
inline constexpr unsigned kNoMode = ~0u;
[[nodiscard]] unsigned mode_of(const std::filesystem::path& path);

}  // namespace glimmerbox_test
