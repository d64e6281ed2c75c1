// Library markers as a drive might hold them, damaged or written by anyone: reading the marker
// file gives a marker or an error that says the file isn't one, whatever it holds.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <unistd.h>

#include "core/src/layout.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using glimmerbox_fuzz::check;

namespace fs = std::filesystem;

// A library folder of this process's own, gone when the process ends normally.
struct TempLibrary {
  fs::path root;
  TempLibrary() {
    std::string name = (fs::temp_directory_path() / "glimmerbox-marker-fuzz-XXXXXX").string();
    check(::mkdtemp(name.data()) != nullptr);
    root = name;
    fs::create_directories(glimmerbox_core::layout::metadata_dir(root));
  }
  ~TempLibrary() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

const fs::path& library_root() {
  static const TempLibrary library;
  return library.root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace glimmerbox_core;
  const fs::path& root = library_root();
  {
    std::ofstream out(layout::marker_path(root), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    check(out.good());
  }
  const auto marker = layout::read_marker(root);
  if (marker) {
    check(layout::read_marker(root) == marker);
  } else {
    check(marker.error().is<CoreError::Unavailable>());
  }
  return 0;
}
