#pragma once
// Drives that the test machine doesn't have: volumes "mounted" at folders of the test's own, on
// top of the machine's real mount table, for as long as the object lives. Everything else about
// those folders (files, folders, renames) stays real.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace glimmerbox_test {

class FakeMounts {
 public:
  FakeMounts();
  ~FakeMounts();
  FakeMounts(const FakeMounts&) = delete;
  FakeMounts& operator=(const FakeMounts&) = delete;

  // Shows a volume with this file system type and UUID (none: a file system without one)
  // mounted at the folder, which must exist. A later mount at the same folder hides an earlier.
  // `superblock_type` is the type that the volume itself names, when it differs from the
  // kernel's (fuseblk over ntfs), empty when it can't be read.
  void mount(const std::filesystem::path& folder, std::string fs_type,
             std::optional<std::string> uuid,
             std::optional<std::string> superblock_type = std::nullopt);
  // Takes away every fake mount at the folder, as if its drive had been unplugged.
  void unmount(const std::filesystem::path& folder);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace glimmerbox_test
