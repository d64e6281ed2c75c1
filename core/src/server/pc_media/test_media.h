#pragma once
// Media that the tests and benchmarks of previews made on the PC make themselves: pictures with
// marked corners, stored as a camera stores them for each orientation, as JPEG, HEIC and PNG,
// short videos (H.264 or another encoder, in MP4 or QuickTime) and an audio-only MP4. For tests,
// benchmarks and the front end's fixture libraries only.
//
// The stored pixels of a turned picture come from the orientation's own definition (which side
// of the picture its first row and first column show), not from the decoder's turning steps, so
// that the tests check those steps against something independent.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/src/server/pc_media/pc_media.h"

// The HEVC encoder behind HEIC writing keeps one block for good; under the sanitizers that would
// fail every program that writes a HEIC.
extern "C" [[gnu::used]] inline const char* __lsan_default_suppressions() {
  return "leak:libx265\n";
}

namespace glimmerbox_test::media {

// Starts libvips for a test program, on its main thread, before its first test.
class MediaLibraries : public ::testing::Environment {
 public:
  void SetUp() override {
    auto started = glimmerbox_core::server::pc_media::start_media_libraries("tests");
    ASSERT_TRUE(started) << started.error();
  }
};

using Rgb = std::array<std::uint8_t, 3>;
inline constexpr Rgb kBackground{128, 128, 128};
inline constexpr Rgb kTopLeft{230, 30, 30};   // red
inline constexpr Rgb kTopRight{30, 200, 30};  // green

// Packed RGB rows, top-down.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  [[nodiscard]] Rgb at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
  void set(int x, int y, Rgb colour) {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    rgb[i] = colour[0];
    rgb[i + 1] = colour[1];
    rgb[i + 2] = colour[2];
  }
};

// An upright picture: grey, with a red block in the top-left corner and a green one in the
// top-right corner, each a quarter of the short side.
inline Picture marked_picture(int width, int height) {
  Picture picture{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3)};
  const int block = std::max(1, std::min(width, height) / 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      Rgb colour = kBackground;
      if (y < block && x < block) {
        colour = kTopLeft;
      } else if (y < block && x >= width - block) {
        colour = kTopRight;
      }
      picture.set(x, y, colour);
    }
  }
  return picture;
}

// The pixels as a camera stores the upright picture under an orientation tag: the EXIF
// definition of each value says which side of the upright picture the stored first row and first
// column show (2: row 0 is the top, column 0 the right side; 6: row 0 is the right side,
// column 0 the top; ...).
inline Picture stored_for(const Picture& upright, int orientation) {
  const int w = upright.width;
  const int h = upright.height;
  const bool swapped = orientation >= 5 && orientation <= 8;
  Picture stored{swapped ? h : w, swapped ? w : h, std::vector<std::uint8_t>(upright.rgb.size())};
  for (int r = 0; r < stored.height; ++r) {
    for (int c = 0; c < stored.width; ++c) {
      int x = c;
      int y = r;
      switch (orientation) {
        case 2:
          x = w - 1 - c;
          y = r;
          break;
        case 3:
          x = w - 1 - c;
          y = h - 1 - r;
          break;
        case 4:
          x = c;
          y = h - 1 - r;
          break;
        case 5:
          x = r;
          y = c;
          break;
        case 6:
          x = w - 1 - r;
          y = c;
          break;
        case 7:
          x = w - 1 - r;
          y = h - 1 - c;
          break;
        case 8:
          x = r;
          y = h - 1 - c;
          break;
        default:
          break;
      }
      stored.set(c, r, upright.at(x, y));
    }
  }
  return stored;
}

struct VipsImageUnref {
  void operator()(VipsImage* image) const {
    if (image != nullptr) {
      g_object_unref(image);
    }
  }
};
using VipsPointer = std::unique_ptr<VipsImage, VipsImageUnref>;

inline VipsPointer vips_of(const Picture& picture) {
  return VipsPointer(vips_image_new_from_memory_copy(
      picture.rgb.data(), picture.rgb.size(), picture.width, picture.height, 3, VIPS_FORMAT_UCHAR));
}

inline std::string saved(VipsImage* image, const char* suffix) {
  void* buffer = nullptr;
  std::size_t length = 0;
  const int failed = vips_image_write_to_buffer(image, suffix, &buffer, &length, nullptr);
  EXPECT_EQ(failed, 0) << vips_error_buffer();
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

// A JPEG of the upright picture as stored under the EXIF orientation tag, which is written here
// as it stands (0 and 9 included: libvips's own writer would correct them), in an APP1 segment
// of its own right after the start of the file. Values outside 1 to 8 store it upright.
inline std::string tagged_jpeg(const Picture& upright, int orientation) {
  const int stored_as = orientation >= 1 && orientation <= 8 ? orientation : 1;
  VipsPointer image = vips_of(stored_for(upright, stored_as));
  void* buffer = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(vips_jpegsave_buffer(image.get(), &buffer, &length, "strip", TRUE, nullptr), 0);
  const std::string plain(static_cast<const char*>(buffer), length);
  g_free(buffer);
  // "Exif\0\0", a big-endian TIFF header, one IFD entry: tag 0x0112, SHORT, 1 value.
  const std::string exif =
      std::string("Exif\0\0MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01", 24) +
      std::string{'\0', static_cast<char>(orientation), '\0', '\0'} + std::string(4, '\0');
  const std::size_t segment = exif.size() + 2;
  const std::string app1 = std::string{'\xff', '\xe1', static_cast<char>(segment >> 8),
                                       static_cast<char>(segment & 0xff)} +
                           exif;
  return plain.substr(0, 2) + app1 + plain.substr(2);
}

// The big-endian number of `size` bytes at `at`.
inline std::uint64_t read_be(const std::string& bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  }
  return value;
}
inline void write_be(std::string& bytes, std::size_t at, std::size_t size, std::uint64_t value) {
  for (std::size_t i = size; i-- > 0;) {
    bytes[at + i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

inline void write_le16(std::string& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xff);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

// A HEIC of the upright picture as a phone stores it under orientation 6: the pixels lie turned
// a quarter turn anticlockwise and the primary item carries an "irot" property that turns them
// back (angle 3: three quarter turns anticlockwise), the form in which HEIF files say how they
// are shown (libvips writes no such property itself, so it is added to the boxes it wrote: one
// property in "ipco", its association in "ipma", the sizes of the boxes around them and the
// offsets in "iloc" of the data behind them). Empty when the file isn't laid out as expected.
inline std::string heic_turned_by_irot(const Picture& upright) {
  VipsPointer image = vips_of(stored_for(upright, 6));
  void* buffer = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(vips_heifsave_buffer(image.get(), &buffer, &length, "compression",
                                 VIPS_FOREIGN_HEIF_COMPRESSION_HEVC, "strip", TRUE, nullptr),
            0)
      << vips_error_buffer();
  std::string heic(static_cast<const char*>(buffer), length);
  g_free(buffer);

  // The boxes on the way to ipco and ipma: (offset, size) of each.
  struct Box {
    std::size_t at = 0, size = 0;
  };
  const auto find = [&](std::size_t from, std::size_t end, std::string_view type) -> Box {
    for (std::size_t at = from; at + 8 <= end;) {
      const std::size_t size = read_be(heic, at, 4);
      if (size < 8 || at + size > end) {
        return {};
      }
      if (heic.compare(at + 4, 4, type) == 0) {
        return {at, size};
      }
      at += size;
    }
    return {};
  };
  const Box meta = find(0, heic.size(), "meta");
  if (meta.size == 0) {
    return {};
  }
  const Box iloc = find(meta.at + 12, meta.at + meta.size, "iloc");
  const Box iprp = find(meta.at + 12, meta.at + meta.size, "iprp");
  const Box ipco = find(iprp.at + 8, iprp.at + iprp.size, "ipco");
  const Box ipma = find(iprp.at + 8, iprp.at + iprp.size, "ipma");
  // Only the form libvips writes: iloc version 0 with 4-byte offsets and lengths and base
  // offsets of 0 or 4 bytes; ipma version 0, flags 0, one item.
  const std::size_t base_size =
      iloc.size == 0 ? 0 : static_cast<std::uint8_t>(heic[iloc.at + 13]) >> 4;
  if (iloc.size == 0 || ipco.size == 0 || ipma.size == 0 || heic[iloc.at + 8] != 0 ||
      static_cast<std::uint8_t>(heic[iloc.at + 12]) != 0x44 || (base_size != 0 && base_size != 4) ||
      read_be(heic, ipma.at + 8, 4) != 0 || read_be(heic, ipma.at + 12, 4) != 1 ||
      ipco.at > ipma.at || meta.at + meta.size > heic.size()) {
    return {};
  }
  std::size_t properties = 0;
  for (std::size_t at = ipco.at + 8; at < ipco.at + ipco.size; at += read_be(heic, at, 4)) {
    ++properties;
  }
  const std::string irot = std::string("\0\0\0\x09irot\x03", 9);
  constexpr std::size_t kAdded = 10;  // the property and its one-byte association
  // The item's association count, then its associations: one more, essential, for the new one.
  const std::size_t count_at = ipma.at + 18;
  const std::size_t associations = static_cast<std::uint8_t>(heic[count_at]);
  heic.insert(ipma.at + ipma.size, 1, static_cast<char>(0x80 | (properties + 1)));
  heic[count_at] = static_cast<char>(associations + 1);
  heic.insert(ipco.at + ipco.size, irot);
  write_be(heic, ipma.at + irot.size(), 4, ipma.size + 1);
  write_be(heic, ipco.at, 4, ipco.size + irot.size());
  write_be(heic, iprp.at, 4, iprp.size + kAdded);
  write_be(heic, meta.at, 4, meta.size + kAdded);
  // Every extent offset of iloc points behind meta, which grew.
  const std::size_t items = read_be(heic, iloc.at + 14, 2);
  std::size_t at = iloc.at + 16;
  for (std::size_t item = 0; item < items; ++item) {
    const std::size_t extents = read_be(heic, at + 4 + base_size, 2);
    at += 6 + base_size;
    for (std::size_t extent = 0; extent < extents; ++extent) {
      write_be(heic, at, 4, read_be(heic, at, 4) + kAdded);
      at += 8;
    }
  }
  return heic;
}

// A width x height PNG whose left half is transparent and right half opaque blue.
inline std::string half_transparent_png(int width, int height) {
  std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &rgba[(std::size_t(y) * width + x) * 4];
      if (x < width / 2) {
        p[0] = p[1] = p[2] = p[3] = 0;
      } else {
        p[0] = 20, p[1] = 40, p[2] = 220, p[3] = 255;
      }
    }
  }
  VipsPointer image(vips_image_new_from_memory_copy(rgba.data(), rgba.size(), width, height, 4,
                                                    VIPS_FORMAT_UCHAR));
  return saved(image.get(), ".png");
}

// The CRC-32 of PNG chunks (and zlib).
inline std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffU;
  for (const char c : bytes) {
    crc ^= static_cast<std::uint8_t>(c);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xedb88320U & (0U - (crc & 1U)));
    }
  }
  return ~crc;
}

// A PNG of `rows` grey rows `width` wide whose header declares `declared_height` rows: a picture
// that lies about its size.
inline std::string png_with_fewer_rows(int width, int rows, std::uint32_t declared_height) {
  VipsImage* black = nullptr;
  EXPECT_EQ(vips_black(&black, width, rows, "bands", 3, nullptr), 0);
  VipsPointer image(black);
  std::string png = saved(image.get(), ".png");
  // The signature, then IHDR: length, type, width, height (at 16), ..., its CRC over type and data.
  write_be(png, 20, 4, declared_height);
  write_be(png, 29, 4, crc32_of(std::string_view(png).substr(12, 17)));
  return png;
}

// Files that a phone could upload as a photo or video but that aren't one: each would make a
// decoder that takes any format open other files, run a script or render a document. `outside`
// names files elsewhere on the PC that they point at.
struct HostileFile {
  std::string name;
  std::string bytes;
};
inline std::vector<HostileFile> hostile_videos(const std::filesystem::path& outside_video,
                                               const std::filesystem::path& outside_image) {
  return {
      {"playlist-video.m3u8",
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n"
       "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:10.0,\n" +
           outside_video.string() + "\n#EXT-X-ENDLIST\n"},
      {"playlist-image.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10.0,\n" +
                                  outside_image.string() + "\n#EXT-X-ENDLIST\n"},
      {"concat.ffconcat", "ffconcat version 1.0\nfile '" + outside_video.string() + "'\n"},
      // A sequence of pictures by a pattern, its first picture the file itself.
      {"frame%03d.jpg", tagged_jpeg(marked_picture(64, 32), 1)},
  };
}
inline std::vector<HostileFile> hostile_photos(const std::filesystem::path& outside_image) {
  std::string random(4096, '\0');
  std::uint32_t state = 12345;
  for (char& c : random) {
    state = state * 1103515245U + 12345U;
    c = static_cast<char>(state >> 24);
  }
  return {
      {"document.pdf",
       "%PDF-1.4\n1 0 obj <</Type /Catalog /Pages 2 0 R>> endobj\n"
       "2 0 obj <</Type /Pages /Kids [3 0 R] /Count 1>> endobj\n"
       "3 0 obj <</Type /Page /Parent 2 0 R /MediaBox [0 0 200 100]>> endobj\n"
       "trailer <</Root 1 0 R>>\n%%EOF\n"},
      {"drawing.svg",
       "<svg xmlns=\"http://www.w3.org/2000/svg\" "
       "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"200\" height=\"100\">"
       "<image xlink:href=\"file://" +
           outside_image.string() + "\" width=\"200\" height=\"100\"/></svg>\n"},
      {"drawing.mvg", "push graphic-context\nviewbox 0 0 200 100\nimage over 0,0 200,100 '" +
                          outside_image.string() + "'\npop graphic-context\n"},
      {"page.ps",
       "%!PS-Adobe-3.0\n/Helvetica findfont 12 scalefont setfont\n"
       "10 10 moveto (a page) show showpage\n"},
      {"notes.jpg", "these are words, not a picture\n"},
      {"empty.jpg", ""},
      {"noise.jpg", random},
  };
}
// Pictures of an allowed format that are damaged: cut at half, or fewer rows than declared.
inline std::vector<HostileFile> damaged_photos() {
  const std::string jpeg = tagged_jpeg(marked_picture(800, 600), 1);
  return {
      {"cut.jpg", jpeg.substr(0, jpeg.size() / 2)},
      {"short.png", png_with_fewer_rows(30000, 5, 30000)},
  };
}

// A decoded JPEG as RGB pixels, and whether it holds an orientation field.
struct DecodedJpeg {
  Picture picture;
  bool has_orientation = false;
};
inline std::optional<DecodedJpeg> decode_jpeg(const std::vector<std::uint8_t>& bytes) {
  VipsPointer image(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
  if (!image || image->Bands != 3 || image->BandFmt != VIPS_FORMAT_UCHAR) {
    return std::nullopt;
  }
  DecodedJpeg decoded;
  decoded.has_orientation = vips_image_get_typeof(image.get(), VIPS_META_ORIENTATION) != 0 ||
                            vips_image_get_typeof(image.get(), VIPS_META_EXIF_NAME) != 0;
  std::size_t length = 0;
  void* memory = vips_image_write_to_memory(image.get(), &length);
  if (memory == nullptr) {
    return std::nullopt;
  }
  decoded.picture.width = image->Xsize;
  decoded.picture.height = image->Ysize;
  const auto* first = static_cast<const std::uint8_t*>(memory);
  decoded.picture.rgb.assign(first, first + length);
  g_free(memory);
  return decoded;
}

// Whether two colours are alike after lossy compression.
inline bool near(Rgb a, Rgb b, int tolerance = 40) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(int(a[i]) - int(b[i])) > tolerance) {
      return false;
    }
  }
  return true;
}

// Whether the picture shows the marks upright: red near its top-left corner, green near its
// top-right corner, grey at the bottom corners.
inline bool upright_marks(const Picture& picture) {
  const int block = std::max(1, std::min(picture.width, picture.height) / 4);
  const int in = block / 2;
  const int right = picture.width - 1 - in;
  const int bottom = picture.height - 1 - in;
  return near(picture.at(in, in), kTopLeft) && near(picture.at(right, in), kTopRight) &&
         near(picture.at(in, bottom), kBackground) && near(picture.at(right, bottom), kBackground);
}

// ---- Video ----

// The QuickTime matrix a phone writes for a video recorded upright in portrait: its stored
// frames lie turned a quarter turn anticlockwise, and the matrix maps each stored point
// (x, y) to (height - y, x), a quarter turn clockwise. 16.16 fixed point, except the last
// column (2.30).
inline std::array<std::int32_t, 9> phone_portrait_matrix(int stored_height) {
  return {0, 0x10000, 0, -0x10000, 0, 0, stored_height * 0x10000, 0, 0x40000000};
}

// How a video file is made: the encoder's and the muxer's names, and the sample entry's tag when
// it should differ from the muxer's own choice (HEVC as "hvc1", the form phones write).
struct VideoFormat {
  std::string encoder = "libx264";
  std::string container = "mp4";
  std::optional<std::string> tag = std::nullopt;
  // The index (moov) before the media data, as phones write it.
  bool index_first = false;
};

// A file being written with one encoded stream: the muxer, the encoder and the stream. What it
// holds is freed when it goes.
struct FormatCloser {
  void operator()(AVFormatContext* format) const {
    if (format->pb != nullptr) {
      avio_closep(&format->pb);
    }
    avformat_free_context(format);
  }
};
struct EncoderFreer {
  void operator()(AVCodecContext* encoder) const { avcodec_free_context(&encoder); }
};
struct Output {
  const AVCodec* codec = nullptr;
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  std::unique_ptr<AVCodecContext, EncoderFreer> encoder;
  AVStream* stream = nullptr;
};

// The muxer and the encoder for `path`, the encoder still to be set up and opened.
inline std::expected<Output, std::string> new_output(const std::filesystem::path& path,
                                                     const std::string& encoder,
                                                     const std::string& container) {
  Output out;
  out.codec = avcodec_find_encoder_by_name(encoder.c_str());
  if (out.codec == nullptr) {
    return std::unexpected("no " + encoder + " encoder");
  }
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, container.c_str(), path.c_str()) < 0) {
    return std::unexpected("no " + container + " muxer");
  }
  out.format.reset(raw);
  out.encoder.reset(avcodec_alloc_context3(out.codec));
  if ((out.format->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
    out.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  return out;
}

// Opens the set-up encoder and adds its stream, which the caller may mark further before
// start_file.
inline std::expected<void, std::string> open_stream(Output& out) {
  if (avcodec_open2(out.encoder.get(), out.codec, nullptr) < 0) {
    return std::unexpected("couldn't open the encoder");
  }
  out.stream = avformat_new_stream(out.format.get(), nullptr);
  out.stream->time_base = out.encoder->time_base;
  avcodec_parameters_from_context(out.stream->codecpar, out.encoder.get());
  return {};
}

// Creates the file and writes its header, with the muxer's options (none: nullptr).
inline std::expected<void, std::string> start_file(Output& out, const std::filesystem::path& path,
                                                   AVDictionary** options = nullptr) {
  if (avio_open(&out.format->pb, path.c_str(), AVIO_FLAG_WRITE) < 0 ||
      avformat_write_header(out.format.get(), options) < 0) {
    return std::unexpected("couldn't start the file");
  }
  return {};
}

// Writes a packet of the encoder's time base into the stream.
inline void write_packet(Output& out, AVPacket* packet) {
  av_packet_rescale_ts(packet, out.encoder->time_base, out.stream->time_base);
  packet->stream_index = out.stream->index;
  av_interleaved_write_frame(out.format.get(), packet);
}

// Writes every packet the encoder has ready.
inline void drain(Output& out, AVPacket* packet) {
  while (avcodec_receive_packet(out.encoder.get(), packet) == 0) {
    write_packet(out, packet);
  }
}

// Writes a video of the given frames (all of one size) at `path` in the given format, with the
// display matrix when given. Without frames, an H.264 stream holds `frameless_packets` packets
// that decode to no picture (each an access unit delimiter alone). An error text when it can't.
inline std::expected<void, std::string> write_video(
    const std::filesystem::path& path, const VideoFormat& made_as, int width, int height,
    const std::vector<Picture>& frames,
    std::optional<std::array<std::int32_t, 9>> matrix = std::nullopt, int frameless_packets = 0) {
  auto made = new_output(path, made_as.encoder, made_as.container);
  if (!made) {
    return std::unexpected(made.error());
  }
  Output& out = *made;
  AVCodecContext* encoder = out.encoder.get();
  encoder->width = width;
  encoder->height = height;
  encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  encoder->time_base = AVRational{1, 25};
  encoder->framerate = AVRational{25, 1};
  encoder->thread_count = 1;
  av_opt_set(encoder->priv_data, "preset", "ultrafast", 0);
  av_opt_set(encoder->priv_data, "tune", "zerolatency", 0);
  av_opt_set(encoder->priv_data, "x265-params", "log-level=error", 0);
  if (auto opened = open_stream(out); !opened) {
    return opened;
  }
  if (made_as.tag && made_as.tag->size() == 4) {
    const std::string& t = *made_as.tag;
    out.stream->codecpar->codec_tag = MKTAG(t[0], t[1], t[2], t[3]);
  }
  if (matrix) {
    auto* side = av_stream_new_side_data(out.stream, AV_PKT_DATA_DISPLAYMATRIX, sizeof(*matrix));
    std::memcpy(side, matrix->data(), sizeof(*matrix));
  }
  AVDictionary* options = nullptr;
  if (made_as.index_first) {
    av_dict_set(&options, "movflags", "+faststart", 0);
  }
  const auto started = start_file(out, path, &options);
  av_dict_free(&options);
  if (!started) {
    return started;
  }
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  frame->format = encoder->pix_fmt;
  frame->width = width;
  frame->height = height;
  av_frame_get_buffer(frame, 0);
  SwsContext* scaler = sws_getContext(width, height, AV_PIX_FMT_RGB24, width, height,
                                      AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
  for (std::size_t n = 0; n < frames.size(); ++n) {
    av_frame_make_writable(frame);
    const std::uint8_t* source[1] = {frames[n].rgb.data()};
    const int stride[1] = {width * 3};
    sws_scale(scaler, source, stride, 0, height, frame->data, frame->linesize);
    frame->pts = static_cast<std::int64_t>(n);
    avcodec_send_frame(encoder, frame);
    drain(out, packet);
  }
  if (!frames.empty()) {
    avcodec_send_frame(encoder, nullptr);
    drain(out, packet);
  }
  // A 4-byte length, then the delimiter's NAL unit (type 9) with its one payload byte.
  static constexpr std::uint8_t kDelimiter[] = {0, 0, 0, 2, 0x09, 0xf0};
  for (int n = 0; frames.empty() && n < frameless_packets; ++n) {
    av_new_packet(packet, sizeof kDelimiter);
    std::memcpy(packet->data, kDelimiter, sizeof kDelimiter);
    packet->pts = packet->dts = n;
    packet->duration = 1;
    write_packet(out, packet);
  }
  const bool finished = av_write_trailer(out.format.get()) == 0;
  sws_freeContext(scaler);
  av_packet_free(&packet);
  av_frame_free(&frame);
  if (!finished) {
    return std::unexpected("couldn't finish the file");
  }
  return {};
}

// An H.264 MP4, as write_video makes it; with `index_first`, the index (moov) comes before the
// media data.
inline std::expected<void, std::string> write_h264_mp4(
    const std::filesystem::path& path, int width, int height, const std::vector<Picture>& frames,
    std::optional<std::array<std::int32_t, 9>> matrix = std::nullopt, int frameless_packets = 0,
    bool index_first = false) {
  VideoFormat made_as;
  made_as.index_first = index_first;
  return write_video(path, made_as, width, height, frames, matrix, frameless_packets);
}

// An MP4 that holds only an AAC audio track: `seconds` of a quiet 440 Hz tone, mono. An error
// text when it can't be made.
inline std::expected<void, std::string> write_aac_mp4(const std::filesystem::path& path,
                                                      int seconds) {
  auto made = new_output(path, "aac", "mp4");
  if (!made) {
    return std::unexpected(made.error());
  }
  Output& out = *made;
  AVCodecContext* encoder = out.encoder.get();
  constexpr int kRate = 44100;
  encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
  encoder->sample_rate = kRate;
  encoder->bit_rate = 64000;
  av_channel_layout_default(&encoder->ch_layout, 1);
  encoder->time_base = AVRational{1, kRate};
  if (auto opened = open_stream(out); !opened) {
    return opened;
  }
  if (auto started = start_file(out, path); !started) {
    return started;
  }
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  frame->format = encoder->sample_fmt;
  frame->sample_rate = kRate;
  frame->nb_samples = encoder->frame_size;
  av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
  av_frame_get_buffer(frame, 0);
  const std::int64_t total = static_cast<std::int64_t>(seconds) * kRate;
  for (std::int64_t at = 0; at < total; at += frame->nb_samples) {
    av_frame_make_writable(frame);
    auto* samples = reinterpret_cast<float*>(frame->data[0]);
    for (int i = 0; i < frame->nb_samples; ++i) {
      samples[i] = 0.1F * static_cast<float>(std::sin(2 * 3.14159265358979 * 440 *
                                                      static_cast<double>(at + i) / kRate));
    }
    frame->pts = at;
    avcodec_send_frame(encoder, frame);
    drain(out, packet);
  }
  avcodec_send_frame(encoder, nullptr);
  drain(out, packet);
  const bool finished = av_write_trailer(out.format.get()) == 0;
  av_packet_free(&packet);
  av_frame_free(&frame);
  if (!finished) {
    return std::unexpected("couldn't finish the file");
  }
  return {};
}

}  // namespace glimmerbox_test::media
