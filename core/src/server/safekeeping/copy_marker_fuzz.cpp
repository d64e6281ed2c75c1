// An extra copy's extra-copy.json as anyone who can write the copy's drive might leave it:
// reading it gives a marker or none, whatever the bytes, and a marker it gives is written and
// read back as the same marker.
//
// Input: the file's bytes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include <unistd.h>

#include "core/src/json.h"
#include "core/src/layout.h"
#include "core/src/server/safekeeping/extra_copy.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using glimmerbox_fuzz::check;

namespace fs = std::filesystem;
using namespace glimmerbox_core;
using namespace glimmerbox_core::server;
using namespace glimmerbox_core::server::safekeeping;

// A copy's folder of this process's own, gone when the process ends normally.
struct TempCopy {
  fs::path path;
  TempCopy() {
    std::string name = (fs::temp_directory_path() / "glimmerbox-marker-fuzz-XXXXXX").string();
    check(::mkdtemp(name.data()) != nullptr);
    path = name;
    fs::create_directories(layout::metadata_dir(path));
  }
  ~TempCopy() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const fs::path& copy_folder() {
  static const TempCopy made;
  return made.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& folder = copy_folder();
  {
    std::ofstream out(copy_marker_path(folder), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    check(out.good());
  }
  check(has_copy_marker(folder));
  const std::optional<CopyMarker> marker = read_copy_marker(folder);
  if (!marker) {
    return 0;
  }
  check(size <= kCopyMarkerMaxBytes);
  // The marker's own text reads back as the same marker, through the same reader.
  const auto again = json::parse_as<CopyMarker>(copy_marker_text(*marker));
  check(again.has_value() && *again == *marker);
  return 0;
}
