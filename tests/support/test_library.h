#pragma once
// A real library folder for one test: made with create_library in a temporary folder (shown as a
// plain disk where the test folders lie on a file system no library may use), with a fixed index
// MAC key in place of one derived from an identity key, so that no per-user key is touched.

#include <cstdint>
#include <filesystem>

#include "core/src/identity.h"
#include "core/src/layout.h"
#include "tests/support/fake_mounts.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_test {

class TestLibrary {
 public:
  TestLibrary();

  [[nodiscard]] const glimmerbox_core::layout::LibraryLayout& layout() const { return layout_; }
  [[nodiscard]] const std::filesystem::path& root() const { return layout_.root; }
  [[nodiscard]] const TempDir& dir() const { return dir_; }
  // The same key every time for the same seed; another seed gives another key.
  [[nodiscard]] static glimmerbox_core::identity::IndexMacKey mac_key(std::uint8_t seed = 1);

 private:
  TempDir dir_;
  FakeMounts mounts_;
  glimmerbox_core::layout::LibraryLayout layout_;
};

}  // namespace glimmerbox_test
