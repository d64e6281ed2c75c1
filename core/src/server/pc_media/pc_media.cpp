#include "core/src/server/pc_media/pc_media.h"

extern "C" {
#include <libavutil/log.h>
}

#include <fmt/format.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "core/src/base/try.h"
#include "core/src/error.h"
#include "core/src/linux_texts.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"
#include "core/src/server/pc_media/vips_steps.h"

namespace glimmerbox_core::server::pc_media {
namespace {

constexpr std::string_view kLogTarget = "glimmerbox_core::server::pc_media";

std::atomic<bool> libraries_started{false};
// Why the start failed, for the PcMedia of every thread; written before any such thread starts.
std::string start_failure = "it wasn't started when the program began";

// The libraries' messages of the items being decoded. libvips reports from its worker threads,
// so what is kept is the process's, not a thread's: were two items decoded at once, their
// messages would be told together with whichever of them ended first.
struct Messages {
  std::mutex mutex;
  int items = 0;
  std::string first;
  std::uint64_t count = 0;
};
Messages& messages() {
  static Messages* const kept = new Messages;  // never destroyed: libraries may report at exit
  return *kept;
}

// One line, without trailing white space, within a length a log line can carry.
std::string one_line(std::string_view text) {
  constexpr std::size_t kLongest = 300;
  std::string line;
  for (const char c : text.substr(0, kLongest)) {
    line += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  }
  while (!line.empty() && line.back() == ' ') {
    line.pop_back();
  }
  return line;
}

// GLib's warnings, criticals and messages of the "VIPS" domain (its infos and debug lines stay
// as GLib leaves them: dropped).
void glib_message(const gchar* /*domain*/, GLogLevelFlags /*level*/, const gchar* text,
                  gpointer /*data*/) {
  library_message("libvips", text != nullptr ? text : "");
}

// FFmpeg's warnings and errors; its other levels are chatter.
void ffmpeg_message(void* context, int level, const char* format, va_list arguments) {
  if (level > AV_LOG_WARNING) {
    return;
  }
  std::array<char, 1024> line{};
  int print_prefix = 1;
  av_log_format_line2(context, level, format, arguments, line.data(), static_cast<int>(line.size()),
                      &print_prefix);
  library_message("FFmpeg", line.data());
}

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view text, std::size_t at = 0) {
  return bytes.size() >= at + text.size() &&
         std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

// The shrink that the JPEG decoder applies while it reads, for a picture that is to become
// `factor` times smaller: a block shrink to a bit above the target, leaving at least a factor of
// two for the final resize, as libvips's own thumbnailer chooses it.
int jpeg_shrink_for(double factor) {
  if (factor >= 16) {
    return 8;
  }
  if (factor >= 8) {
    return 4;
  }
  if (factor >= 4) {
    return 2;
  }
  return 1;
}

// Whether the picture's decoder holds all of it in memory at once: GIF, WebP and HEIF always, a
// JPEG of several scans (progressive) and an interlaced PNG too.
bool decoded_whole(PhotoFormat format, VipsImage* header) {
  const auto flag = [&](const char* name) {
    int value = 0;
    return vips_image_get_typeof(header, name) != 0 &&
           vips_image_get_int(header, name, &value) == 0 && value != 0;
  };
  switch (format) {
    case PhotoFormat::Gif:
    case PhotoFormat::Webp:
    case PhotoFormat::Heif:
      return true;
    case PhotoFormat::Jpeg:
      return flag("jpeg-multiscan");
    case PhotoFormat::Png:
      return flag("interlaced");
    case PhotoFormat::Tiff:
      return false;
  }
  return true;
}

// The photo's header (its pixels decoded on demand, sequentially) by the loader of its format,
// failing at the first error of the image, a file cut short included. `shrink` is the JPEG
// decoder's (1, 2, 4 or 8); the other formats are read at their size.
VipsImage* load_photo(PhotoFormat format, std::span<const std::uint8_t> bytes, int shrink) {
  void* data = const_cast<std::uint8_t*>(bytes.data());
  const std::size_t size = bytes.size();
  VipsImage* out = nullptr;
  int failed = -1;
  switch (format) {
    case PhotoFormat::Jpeg:
      failed = vips_jpegload_buffer(data, size, &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                    VIPS_FAIL_ON_ERROR, "shrink", shrink, nullptr);
      break;
    case PhotoFormat::Png:
      failed = vips_pngload_buffer(data, size, &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                   VIPS_FAIL_ON_ERROR, nullptr);
      break;
    case PhotoFormat::Heif:
      failed = vips_heifload_buffer(data, size, &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                    VIPS_FAIL_ON_ERROR, nullptr);
      break;
    case PhotoFormat::Webp:
      failed = vips_webpload_buffer(data, size, &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                    VIPS_FAIL_ON_ERROR, nullptr);
      break;
    case PhotoFormat::Gif:
      failed = vips_gifload_buffer(data, size, &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                   VIPS_FAIL_ON_ERROR, nullptr);
      break;
    case PhotoFormat::Tiff:
      failed = vips_tiffload_buffer(data, size, &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                    VIPS_FAIL_ON_ERROR, nullptr);
      break;
  }
  if (failed != 0 && out != nullptr) {
    g_object_unref(out);
    out = nullptr;
  }
  return out;
}

bool swaps_sides(int orientation) {
  return orientation >= 5 && orientation <= 8;
}

std::uint32_t side_of(double scale, double displayed) {
  const double rounded = std::round(scale * displayed);
  const double limited =
      std::clamp(rounded, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  return std::max<std::uint32_t>(static_cast<std::uint32_t>(limited), 1);
}

// The picture turned upright: the orientation's mirror and quarter turns (libvips turns
// clockwise), applied to a picture already in memory.
ReadResult<Image> turn_upright(Image scaled, int orientation) {
  struct Steps {
    VipsAngle angle;
    bool flip;
    VipsDirection direction;
  };
  Steps steps{VIPS_ANGLE_D0, false, VIPS_DIRECTION_HORIZONTAL};
  switch (orientation) {
    case 2:
      steps = {VIPS_ANGLE_D0, true, VIPS_DIRECTION_HORIZONTAL};
      break;
    case 3:
      steps = {VIPS_ANGLE_D180, false, VIPS_DIRECTION_HORIZONTAL};
      break;
    case 4:
      steps = {VIPS_ANGLE_D0, true, VIPS_DIRECTION_VERTICAL};
      break;
    case 5:
      steps = {VIPS_ANGLE_D90, true, VIPS_DIRECTION_HORIZONTAL};
      break;
    case 6:
      steps = {VIPS_ANGLE_D90, false, VIPS_DIRECTION_HORIZONTAL};
      break;
    case 7:
      steps = {VIPS_ANGLE_D270, true, VIPS_DIRECTION_HORIZONTAL};
      break;
    case 8:
      steps = {VIPS_ANGLE_D270, false, VIPS_DIRECTION_HORIZONTAL};
      break;
    default:
      return scaled;
  }
  Image image = std::move(scaled);
  if (steps.angle != VIPS_ANGLE_D0) {
    VipsImage* out = nullptr;
    if (vips_rot(image.get(), &out, steps.angle, nullptr) != 0) {
      return std::unexpected(step_error("turning"));
    }
    image.reset(out);
  }
  if (steps.flip) {
    VipsImage* out = nullptr;
    if (vips_flip(image.get(), &out, steps.direction, nullptr) != 0) {
      return std::unexpected(step_error("turning"));
    }
    image.reset(out);
  }
  return image;
}

// 8-bit sRGB, with its alpha band (the fourth) when it has one.
ReadResult<Image> srgb_uchar(Image image) {
  VipsImage* out = nullptr;
  if (vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
    return std::unexpected(step_error("converting"));
  }
  image.reset(out);
  if (image->Bands > 4) {
    if (vips_extract_band(image.get(), &out, 0, "n", 4, nullptr) != 0) {
      return std::unexpected(step_error("converting"));
    }
    image.reset(out);
  }
  if (image->BandFmt != VIPS_FORMAT_UCHAR) {
    if (vips_cast_uchar(image.get(), &out, nullptr) != 0) {
      return std::unexpected(step_error("converting"));
    }
    image.reset(out);
  }
  return image;
}

// The turned picture as opaque 8-bit sRGB in memory: a picture with alpha is premultiplied by
// it and flattened on white (flatten_on_white); an opaque one, which flattening would leave as
// it is, is only converted.
ReadResult<Image> opaque_preview(Image turned, const DerivedSizes& sizes) {
  Image image = GX_TRY(srgb_uchar(std::move(turned)));
  VipsImage* out = nullptr;
  if (image->Bands != 4) {
    out = vips_image_copy_memory(image.get());
    if (out == nullptr) {
      return std::unexpected(step_error("turning"));
    }
    return Image(out);
  }
  if (vips_premultiply(image.get(), &out, nullptr) != 0) {
    return std::unexpected(step_error("converting"));
  }
  image.reset(out);
  if (vips_cast_uchar(image.get(), &out, nullptr) != 0) {
    return std::unexpected(step_error("converting"));
  }
  image.reset(out);
  std::size_t length = 0;
  void* memory = vips_image_write_to_memory(image.get(), &length);
  if (memory == nullptr) {
    return std::unexpected(step_error("turning"));
  }
  const std::unique_ptr<void, decltype(&g_free)> owned(memory, g_free);
  const std::size_t expected = std::size_t{sizes.preview_width} * sizes.preview_height * 4;
  if (length != expected) {
    return std::unexpected(ReadError::text(fmt::format(
        "turning: the picture is {} bytes, not the {} its size says", length, expected)));
  }
  flatten_on_white(std::span(static_cast<std::uint8_t*>(memory), length));
  VipsImage* flat =
      vips_image_new_from_memory_copy(memory, length, static_cast<int>(sizes.preview_width),
                                      static_cast<int>(sizes.preview_height), 4, VIPS_FORMAT_UCHAR);
  if (flat == nullptr) {
    return std::unexpected(step_error("turning"));
  }
  const Image rgba(flat);
  if (vips_extract_band(rgba.get(), &out, 0, "n", 3, nullptr) != 0) {
    return std::unexpected(step_error("converting"));
  }
  return Image(out);
}

// The picture scaled to exactly width x height (libvips rounds each side of a scale).
ReadResult<Image> scale_exactly(Image image, std::uint32_t width, std::uint32_t height) {
  if (static_cast<std::uint32_t>(image->Xsize) == width &&
      static_cast<std::uint32_t>(image->Ysize) == height) {
    return image;
  }
  VipsImage* out = nullptr;
  const double hscale = static_cast<double>(width) / image->Xsize;
  const double vscale = static_cast<double>(height) / image->Ysize;
  if (vips_resize(image.get(), &out, hscale, "vscale", vscale, nullptr) != 0) {
    return std::unexpected(step_error("scaling"));
  }
  image.reset(out);
  if (static_cast<std::uint32_t>(image->Xsize) != width ||
      static_cast<std::uint32_t>(image->Ysize) != height) {
    return std::unexpected(ReadError::text(fmt::format("scaling: gave {}x{} instead of {}x{}",
                                                       image->Xsize, image->Ysize, width, height)));
  }
  return image;
}

ReadResult<JpegImage> encode_jpeg(const Image& image) {
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", kJpegQuality, "strip", TRUE,
                           nullptr) != 0) {
    return std::unexpected(step_error("encoding"));
  }
  const std::unique_ptr<void, decltype(&g_free)> owned(buffer, g_free);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  return JpegImage{std::vector<std::uint8_t>(bytes, bytes + length),
                   static_cast<std::uint32_t>(image->Xsize),
                   static_cast<std::uint32_t>(image->Ysize)};
}

}  // namespace

// ---- Shared with the video path ----

ReadResult<PreviewPair> make_preview_and_thumb(Image scaled, int orientation,
                                               const DerivedSizes& sizes) {
  // Materialised first: turning reads the picture out of order, which a decoder reading
  // sequentially can't give, and from here on only preview-sized pixels are touched.
  VipsImage* out = vips_image_copy_memory(scaled.get());
  if (out == nullptr) {
    return std::unexpected(step_error("scaling"));
  }
  Image image(out);
  image = GX_TRY(turn_upright(std::move(image), orientation));
  image = GX_TRY(scale_exactly(std::move(image), sizes.preview_width, sizes.preview_height));
  Image preview = GX_TRY(opaque_preview(std::move(image), sizes));

  PreviewPair pair;
  pair.preview = GX_TRY(encode_jpeg(preview));
  Image thumb = GX_TRY(scale_exactly(std::move(preview), sizes.thumb_width, sizes.thumb_height));
  pair.thumb = GX_TRY(encode_jpeg(thumb));
  return pair;
}

std::string vips_error_text() {
  char* copied = vips_error_buffer_copy();
  std::string text = copied != nullptr ? copied : "";
  g_free(copied);
  // Several lines at times: one line for a log field and an index row.
  std::string joined;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string_view line(text.data() + start, end - start);
    while (!line.empty() && std::string_view(" \t\r\f\v").find(line.back()) != line.npos) {
      line.remove_suffix(1);
    }
    if (!line.empty()) {
      if (!joined.empty()) {
        joined += "; ";
      }
      joined += line;
    }
    start = end + 1;
  }
  return joined.empty() ? "unknown error" : joined;
}

ReadError step_error(std::string_view step) {
  return ReadError::text(fmt::format("{}: {}", step, vips_error_text()));
}

// ---- Errors ----

std::string ReadError::display() const {
  if (const auto* io = std::get_if<Io>(&value_)) {
    return fmt::format("couldn't read {}: {}", path_text(io->path), io->error.message());
  }
  return std::get<Text>(value_).message;
}

// ---- Starting ----

std::expected<void, std::string> start_media_libraries(const char* program) {
  if (libraries_started.load()) {
    return {};
  }
  if (VIPS_INIT(program) != 0) {
    start_failure = vips_error_text();
    return std::unexpected(start_failure);
  }
  // The loaders and operations that libvips itself marks as not for untrusted input (PDF, SVG,
  // ImageMagick's, which runs scripts and opens other files, and the rest) can't run at all.
  vips_block_untrusted_set(TRUE);
  // The operation cache would keep pictures (and the file bytes they were decoded from) alive
  // between items; every item is decoded once, so it only costs memory.
  vips_cache_set_max(0);
  // Into our log, never the standard error stream; every failure is returned as well.
  g_log_set_handler(
      "VIPS",
      static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                  G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      glib_message, nullptr);
  av_log_set_callback(ffmpeg_message);
  libraries_started.store(true);
  return {};
}

void library_message(std::string_view source, std::string_view text) {
  const std::string line = one_line(text);
  if (line.empty()) {
    return;
  }
  Messages& kept = messages();
  {
    const std::lock_guard lock(kept.mutex);
    if (kept.items > 0) {
      if (kept.count == 0) {
        kept.first = fmt::format("{}: {}", source, line);
      }
      ++kept.count;
      return;
    }
  }
  log::warn(kLogTarget, "a media library reported trouble",
            {{"message", fmt::format("{}: {}", source, line)}});
}

ItemMessages::ItemMessages(std::filesystem::path path) : path_(std::move(path)) {
  Messages& kept = messages();
  const std::lock_guard lock(kept.mutex);
  ++kept.items;
}

ItemMessages::~ItemMessages() {
  std::string first;
  std::uint64_t count = 0;
  {
    Messages& kept = messages();
    const std::lock_guard lock(kept.mutex);
    --kept.items;
    std::swap(first, kept.first);
    std::swap(count, kept.count);
  }
  if (count > 0) {
    log::warn(kLogTarget, "the media libraries reported trouble with a file",
              {{"path", path_}, {"message", first}, {"messages", count}});
  }
}

ReadResult<PcMedia> PcMedia::start() {
  if (!libraries_started.load()) {
    return std::unexpected(
        ReadError::text(fmt::format(fmt::runtime(linux_texts::kImageLibraryStart), start_failure)));
  }
  return PcMedia();
}

PcMedia::PcMedia(PcMedia&& other) noexcept
    : video_decoding_available(other.video_decoding_available), owner_(other.owner_) {
  other.owner_ = false;
}

PcMedia::~PcMedia() {
  if (owner_) {
    vips_thread_shutdown();
  }
}

// ---- Decoding ----

ReadResult<PreviewPair> decode_item(PcMedia& media, const std::filesystem::path& path,
                                    bool is_video) {
  const ItemMessages told(path);
  if (is_video) {
    return decode_video(media, path);
  }
  const std::string bytes = GX_TRY(read_photo_capped(path));
  return decode_photo(media,
                      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

ReadResult<std::string> read_photo_capped(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) {
    return std::unexpected(ReadError::Io{path, error});
  }
  if (size > kMaxPhotoFileBytes) {
    return std::unexpected(ReadError::text(
        fmt::format("the file is {} bytes; photos over {} aren't read", size, kMaxPhotoFileBytes)));
  }
  auto bytes = platform::read_file(path, kMaxPhotoFileBytes);
  if (!bytes) {
    return std::unexpected(ReadError::Io{path, bytes.error().error});
  }
  return *std::move(bytes);
}

ReadResult<PreviewPair> decode_photo(PcMedia& /*media*/, std::span<const std::uint8_t> bytes) {
  const std::optional<PhotoFormat> format = photo_format_of(bytes);
  if (!format) {
    return std::unexpected(ReadError::text(
        "no decoder for this file: it isn't a JPEG, PNG, HEIF, WebP, GIF or TIFF picture"));
  }
  Image header(load_photo(*format, bytes, 1));
  if (!header) {
    return std::unexpected(step_error("decoding the photo"));
  }
  int value = 1;
  int orientation = 1;
  if (vips_image_get_typeof(header.get(), VIPS_META_ORIENTATION) != 0 &&
      vips_image_get_int(header.get(), VIPS_META_ORIENTATION, &value) == 0) {
    orientation = normalised_orientation(value);
  }
  if (header->Xsize <= 0 || header->Ysize <= 0) {
    return std::unexpected(ReadError::text("the photo's size: the decoder gave none"));
  }
  const auto width = static_cast<std::uint32_t>(header->Xsize);
  const auto height = static_cast<std::uint32_t>(header->Ysize);
  // A small file can declare a huge picture: one whose decoder holds it whole is refused above
  // the limit (a GIF's frames may even grow its canvas past what its header says).
  if (std::uint64_t{width} * height > kMaxWholePhotoPixels &&
      decoded_whole(*format, header.get())) {
    return std::unexpected(ReadError::text(
        fmt::format("decoding the photo: it is {} x {} pixels, and pictures of its kind over {} "
                    "pixels aren't read",
                    width, height, kMaxWholePhotoPixels)));
  }
  const DerivedSizes sizes = derived_sizes(width, height, orientation);
  // The preview's size in the source's own orientation.
  const std::uint32_t source_width =
      swaps_sides(orientation) ? sizes.preview_height : sizes.preview_width;
  const std::uint32_t source_height =
      swaps_sides(orientation) ? sizes.preview_width : sizes.preview_height;

  // A JPEG shrinks while it is decoded where that helps; the rest is a resize to the exact size.
  // The turn is ours, after scaling.
  Image scaled = std::move(header);
  if (*format == PhotoFormat::Jpeg) {
    const double factor = std::min(static_cast<double>(width) / source_width,
                                   static_cast<double>(height) / source_height);
    if (const int shrink = jpeg_shrink_for(factor); shrink > 1) {
      scaled.reset(load_photo(*format, bytes, shrink));
      if (!scaled) {
        return std::unexpected(step_error("decoding the photo"));
      }
    }
  }
  // Colours under transparent pixels carry no weight while scaling: premultiplied by alpha first.
  const bool alpha = vips_image_hasalpha(scaled.get()) != 0 &&
                     (static_cast<std::uint32_t>(scaled->Xsize) != source_width ||
                      static_cast<std::uint32_t>(scaled->Ysize) != source_height);
  if (alpha) {
    VipsImage* out = nullptr;
    if (vips_premultiply(scaled.get(), &out, nullptr) != 0) {
      return std::unexpected(step_error("scaling"));
    }
    scaled.reset(out);
  }
  scaled = GX_TRY(scale_exactly(std::move(scaled), source_width, source_height));
  if (alpha) {
    VipsImage* out = nullptr;
    if (vips_unpremultiply(scaled.get(), &out, nullptr) != 0) {
      return std::unexpected(step_error("scaling"));
    }
    scaled.reset(out);
  }
  // The pixels are decoded here, as they are scaled: an error of the image is the decoder's.
  VipsImage* decoded = vips_image_copy_memory(scaled.get());
  if (decoded == nullptr) {
    return std::unexpected(step_error("decoding the photo"));
  }
  scaled.reset(decoded);
  return make_preview_and_thumb(std::move(scaled), orientation, sizes);
}

// ---- Formats ----

std::optional<PhotoFormat> photo_format_of(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff) {
    return PhotoFormat::Jpeg;
  }
  if (bytes.size() >= kPngSignature.size() &&
      std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin())) {
    return PhotoFormat::Png;
  }
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) {
    return PhotoFormat::Gif;
  }
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) {
    return PhotoFormat::Webp;
  }
  if (starts_with(bytes, std::string_view("II*\0", 4)) ||
      starts_with(bytes, std::string_view("MM\0*", 4))) {
    return PhotoFormat::Tiff;
  }
  // An ISO media file whose major brand is one of HEIF's (HEIC and AVIF among them).
  if (starts_with(bytes, "ftyp", 4)) {
    static constexpr std::string_view kBrands[] = {"heic", "heix", "hevc", "hevx", "heim", "heis",
                                                   "hevm", "hevs", "mif1", "msf1", "avif", "avis"};
    for (const std::string_view brand : kBrands) {
      if (starts_with(bytes, brand, 8)) {
        return PhotoFormat::Heif;
      }
    }
  }
  return std::nullopt;
}

std::optional<VideoContainer> video_container_of(std::span<const std::uint8_t> bytes) {
  // QuickTime and MP4 files begin with one of these boxes.
  static constexpr std::string_view kFirstBoxes[] = {"ftyp", "moov", "mdat", "wide",
                                                     "free", "skip", "pnot"};
  for (const std::string_view box : kFirstBoxes) {
    if (starts_with(bytes, box, 4)) {
      return VideoContainer::QuickTime;
    }
  }
  if (starts_with(bytes, "\x1a\x45\xdf\xa3")) {
    return VideoContainer::Matroska;
  }
  return std::nullopt;
}

// ---- Pure steps ----

DerivedSizes derived_sizes(std::uint32_t width, std::uint32_t height, int orientation) {
  const bool swap = swaps_sides(orientation);
  const double shown_width = swap ? height : width;
  const double shown_height = swap ? width : height;
  const double long_side = std::max(width, height);
  const double short_side = std::min(width, height);
  const double preview = std::min(kPreviewLongSide / long_side, 1.0);
  const double thumb = std::min(std::min(kThumbShortSide / short_side, 1.0),
                                std::max(kThumbShortSide / long_side, preview));
  return DerivedSizes{side_of(preview, shown_width), side_of(preview, shown_height),
                      side_of(thumb, shown_width), side_of(thumb, shown_height)};
}

int normalised_orientation(long long value) {
  return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
}

int orientation_of_clockwise_turn(double degrees) {
  if (!std::isfinite(degrees)) {
    return 1;
  }
  double angle = std::fmod(degrees, 360.0);
  if (angle < 0) {
    angle += 360.0;
  }
  switch (static_cast<int>(std::lround(angle / 90.0)) % 4) {
    case 1:
      return 6;
    case 2:
      return 3;
    case 3:
      return 8;
    default:
      return 1;
  }
}

std::optional<std::vector<std::uint8_t>> copy_frame_rows(std::span<const std::uint8_t> frame,
                                                         std::size_t row_length, std::size_t rows,
                                                         std::int64_t stride) {
  if (frame.data() == nullptr) {
    return std::nullopt;
  }
  const std::uint64_t step =
      stride < 0 ? 0 - static_cast<std::uint64_t>(stride) : static_cast<std::uint64_t>(stride);
  if (rows == 0) {
    return std::vector<std::uint8_t>();
  }
  if (row_length > step) {
    return std::nullopt;
  }
  // (rows - 1) x step + row_length within the frame, without overflowing.
  if (step != 0 && rows - 1 > (std::numeric_limits<std::uint64_t>::max() - row_length) / step) {
    return std::nullopt;
  }
  if ((rows - 1) * step + row_length > frame.size()) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> packed;
  packed.reserve(rows * row_length);
  for (std::size_t row = 0; row < rows; ++row) {
    const std::uint64_t offset = stride < 0 ? (rows - 1 - row) * step : row * step;
    if (offset + row_length > frame.size()) {
      return std::nullopt;
    }
    const auto first = frame.begin() + static_cast<std::ptrdiff_t>(offset);
    packed.insert(packed.end(), first, first + static_cast<std::ptrdiff_t>(row_length));
  }
  return packed;
}

void flatten_on_white(std::span<std::uint8_t> pixels) {
  for (std::size_t at = 0; at + 4 <= pixels.size(); at += 4) {
    const int cover = 255 - pixels[at + 3];
    for (std::size_t colour = 0; colour < 3; ++colour) {
      pixels[at + colour] = static_cast<std::uint8_t>(std::min(255, pixels[at + colour] + cover));
    }
    pixels[at + 3] = 255;
  }
}

}  // namespace glimmerbox_core::server::pc_media
