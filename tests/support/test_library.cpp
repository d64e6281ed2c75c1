/*
 * Creates a real library in a temporary folder, first faking an ext4 mount there when the drive
 * check refuses the folder.
 */
#include "tests/support/test_library.h"

#include <gtest/gtest.h>

#include <array>

#include "core/src/drives.h"

namespace glimmerbox_test {

namespace core = glimmerbox_core;

TestLibrary::TestLibrary() {
  if (auto drive = core::drives::check_drive(dir_.path());
      !drive && drive.error().is<core::CoreError::Refused>()) {
    mounts_.mount(dir_.path(), "ext4", std::nullopt);
  }
  auto created = core::layout::create_library(dir_ / "library");
  if (!created) {
    ADD_FAILURE() << "couldn't make a test library: " << created.error().display();
    // ADD_FAILURE doesn't stop the test, so layout_ stays as default-built and the test goes on.
    return;
  }
  layout_ = *std::move(created);
}

core::identity::IndexMacKey TestLibrary::mac_key(std::uint8_t seed) {
  std::array<std::uint8_t, core::crypto::kKeySize> bytes{};
  bytes.fill(seed);
  return core::identity::IndexMacKey(core::crypto::Key32(bytes));
}

}  // namespace glimmerbox_test
