// Removed-phones files as a drive might hold them, damaged or written by anyone: reading one
// gives its entries only when its MAC checks under the library's key, and otherwise a reason,
// whatever the file holds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <variant>

#include <unistd.h>

#include "core/src/identity.h"
#include "core/src/layout.h"
#include "core/src/removed_phones.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using glimmerbox_fuzz::check;

namespace fs = std::filesystem;
using namespace glimmerbox_core;

// A library folder of this process's own, gone when the process ends normally.
struct TempLibrary {
  layout::LibraryLayout layout;
  TempLibrary() {
    std::string name = (fs::temp_directory_path() / "glimmerbox-removed-fuzz-XXXXXX").string();
    check(::mkdtemp(name.data()) != nullptr);
    layout.root = name;
    fs::create_directories(layout::metadata_dir(layout.root));
  }
  ~TempLibrary() {
    std::error_code ignored;
    fs::remove_all(layout.root, ignored);
  }
};

const layout::LibraryLayout& library() {
  static const TempLibrary made;
  return made.layout;
}

// The key the seeds were signed with: 32 bytes of 0x3c.
const identity::IndexMacKey& mac_key() {
  static const identity::IndexMacKey key = [] {
    std::array<std::uint8_t, crypto::kKeySize> bytes{};
    bytes.fill(0x3c);
    return identity::IndexMacKey(crypto::Key32(bytes));
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const layout::LibraryLayout& layout = library();
  {
    std::ofstream out(index_backup::removed_phones_path(layout),
                      std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    check(out.good());
  }
  const index_backup::RemovedPhonesRead read = index_backup::read_removed_phones(layout, mac_key());
  check(!std::holds_alternative<index_backup::NoRemovedPhonesFile>(read));
  if (const auto* problem = std::get_if<index_backup::RemovedPhonesProblem>(&read)) {
    check(!problem->reason.empty());
  }
  return 0;
}
