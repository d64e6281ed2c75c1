// Library files as a phone may upload them, damaged or made by anyone: each is decoded as a photo
// and as a video, and gives an upright pair of JPEGs within the preview's sizes or an error that
// says why, never a crash, a hang or memory beyond the limits of one item.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "core/src/log.h"
#include "core/src/server/pc_media/pc_media.h"
#include "tests/fuzz/fuzz_check.h"

// Blocks that libvips's worker threads keep in GLib's allocations for the life of the process
// (their pixel buffers), which the leak check would otherwise report now and then; and the few
// bytes of compressed data that libheif hands to the AV1 decoder (libdav1d) and doesn't free when
// the decoder refuses a damaged AVIF picture (about 40 bytes a picture, each tried once).
extern "C" [[gnu::used]] const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libdav1d.so\n";
}

namespace {

using glimmerbox_fuzz::check;

namespace fs = std::filesystem;
namespace pc_media = glimmerbox_core::server::pc_media;

// A folder of this process's own, gone when the process ends normally.
struct TempFolder {
  fs::path root;
  TempFolder() {
    std::string name = (fs::temp_directory_path() / "glimmerbox-media-fuzz-XXXXXX").string();
    check(::mkdtemp(name.data()) != nullptr);
    root = name;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

struct Decoder {
  TempFolder folder;
  std::optional<pc_media::PcMedia> media;
  Decoder() {
    // The libraries' messages would fill the fuzzer's own output: they go nowhere.
    check(glimmerbox_core::log::install_file_writer("/dev/null").has_value());
    check(pc_media::start_media_libraries("pc_media_fuzz").has_value());
    auto started = pc_media::PcMedia::start();
    check(started.has_value());
    media.emplace(*std::move(started));
  }
};

Decoder& decoder() {
  static Decoder kept;
  return kept;
}

void check_jpeg(const pc_media::JpegImage& jpeg) {
  check(jpeg.width >= 1 && jpeg.height >= 1);
  check(jpeg.width <= 1600 && jpeg.height <= 1600);
  check(jpeg.bytes.size() >= 3 && jpeg.bytes[0] == 0xff && jpeg.bytes[1] == 0xd8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Decoder& d = decoder();
  const fs::path path = d.folder.root / "item";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    check(out.good());
  }
  for (const bool is_video : {false, true}) {
    const auto decoded = pc_media::decode_item(*d.media, path, is_video);
    if (decoded) {
      check_jpeg(decoded->preview);
      check_jpeg(decoded->thumb);
      // The thumbnail is never larger than the preview.
      check(decoded->thumb.width <= decoded->preview.width &&
            decoded->thumb.height <= decoded->preview.height);
    } else {
      // The file is there: every failure is the decoder's, with its text.
      check(!decoded.error().is_io());
      check(!decoded.error().display().empty());
    }
  }
  return 0;
}
