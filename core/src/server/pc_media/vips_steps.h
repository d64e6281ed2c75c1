#pragma once
// The steps that photos and video frames share once they are pictures in libvips. Internal to
// the PC media module.

#include <vips/vips.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/src/server/pc_media/pc_media.h"

namespace glimmerbox_core::server::pc_media {

struct ImageUnref {
  void operator()(VipsImage* image) const {
    if (image != nullptr) {
      g_object_unref(image);
    }
  }
};
using Image = std::unique_ptr<VipsImage, ImageUnref>;

// libvips's error text for this thread's last failures (taken out of its buffer), on one line.
[[nodiscard]] std::string vips_error_text();
// "{step}: {libvips's error text}".
[[nodiscard]] ReadError step_error(std::string_view step);

// While one lives, what libvips, GLib and FFmpeg say is kept for the item being decoded; when it
// goes, the first message and how many came are logged as one WARN line, none when they said
// nothing. Messages that come while no item is decoded are logged one by one.
class ItemMessages {
 public:
  explicit ItemMessages(std::filesystem::path path);
  ~ItemMessages();
  ItemMessages(const ItemMessages&) = delete;
  ItemMessages& operator=(const ItemMessages&) = delete;

 private:
  std::filesystem::path path_;
};

// One message of a library (`source`: "libvips", "FFmpeg"), from any thread.
void library_message(std::string_view source, std::string_view text);

// The picture already scaled to the preview's size in its own orientation, turned upright,
// flattened on white and encoded; the thumbnail scaled from that preview.
[[nodiscard]] ReadResult<PreviewPair> make_preview_and_thumb(Image scaled, int orientation,
                                                             const DerivedSizes& sizes);

}  // namespace glimmerbox_core::server::pc_media
