// A video's first frame through the FFmpeg libraries, as a picture for the shared steps.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <memory>

#include "core/src/base/fd.h"
#include "core/src/base/try.h"
#include "core/src/linux_texts.h"
#include "core/src/platform/files.h"
#include "core/src/server/pc_media/pc_media.h"
#include "core/src/server/pc_media/vips_steps.h"

namespace glimmerbox_core::server::pc_media {
namespace {

struct FormatClose {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ScalerFree {
  void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};
struct PlaneFree {
  void operator()(std::uint8_t* plane) const { av_free(plane); }
};

// The file FFmpeg reads: the one descriptor we opened, read and sought through callbacks, so that
// FFmpeg opens nothing by name.
struct FileSource {
  UniqueFd fd;
};
int read_source(void* opaque, std::uint8_t* buffer, int size) {
  auto& source = *static_cast<FileSource*>(opaque);
  while (true) {
    const ssize_t got = ::read(source.fd.get(), buffer, static_cast<std::size_t>(size));
    if (got > 0) {
      return static_cast<int>(got);
    }
    if (got == 0) {
      return AVERROR_EOF;
    }
    if (errno != EINTR) {
      return AVERROR(errno);
    }
  }
}
std::int64_t seek_source(void* opaque, std::int64_t offset, int whence) {
  auto& source = *static_cast<FileSource*>(opaque);
  if ((whence & AVSEEK_SIZE) != 0) {
    struct stat status {};
    return ::fstat(source.fd.get(), &status) == 0 ? status.st_size : AVERROR(errno);
  }
  const off_t at = ::lseek(source.fd.get(), offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}
struct IoFree {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
constexpr int kSourceBuffer = 64 * 1024;

// Every further file or address a demuxer asks for (a playlist's entries, a concat script's
// files, a reference to media elsewhere) is refused: a video is its own file and nothing else.
int refuse_nested_open(AVFormatContext* /*format*/, AVIOContext** /*io*/, const char* /*url*/,
                       int /*flags*/, AVDictionary** /*options*/) {
  return AVERROR(EPERM);
}

// The decoders report an error in the stream instead of concealing it.
constexpr int kErrorDetection = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE;

std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

ReadError av_error(std::string_view step, int code) {
  return ReadError::text(fmt::format("{}: {}", step, av_text(code)));
}

// The clockwise turn that shows the stream upright, from its display matrix; 0 without one.
// The matrix gives the turn counter-clockwise.
double clockwise_turn(const AVStream& stream) {
  std::size_t size = 0;
  const std::uint8_t* matrix = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (matrix == nullptr || size < 9 * sizeof(std::int32_t)) {
    return 0;
  }
  const double counter_clockwise =
      av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
  return std::isnan(counter_clockwise) ? 0 : -counter_clockwise;
}

// The first frame the decoder gives: reading the stream's packets until one yields a frame, at
// most kMaxVideoPacketsWithoutFrame of them; at the end of the file what the decoder still holds.
ReadResult<std::unique_ptr<AVFrame, FrameFree>> first_frame(AVFormatContext& format,
                                                            AVCodecContext& decoder,
                                                            int stream_index) {
  const std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame) {
    return std::unexpected(av_error("decoding the video", AVERROR(ENOMEM)));
  }
  for (int packets = 0; packets < kMaxVideoPacketsWithoutFrame;) {
    const int read = av_read_frame(&format, packet.get());
    if (read == AVERROR_EOF) {
      avcodec_send_packet(&decoder, nullptr);
      if (avcodec_receive_frame(&decoder, frame.get()) == 0) {
        return frame;
      }
      break;
    }
    if (read < 0) {
      return std::unexpected(av_error("decoding the video", read));
    }
    if (packet->stream_index != stream_index) {
      av_packet_unref(packet.get());
      continue;
    }
    ++packets;
    // A packet cut short by the end of the file is a damaged video: its frame would be grey or
    // smeared.
    if ((packet->flags & AV_PKT_FLAG_CORRUPT) != 0) {
      return std::unexpected(ReadError::text("decoding the video: the file ends inside a frame"));
    }
    // A packet the decoder finds no picture in (one without a slice, or one it refuses) is one
    // more packet without a frame; a frame it does give after such a packet carries the damage
    // in its flags, which are looked at below. Any other failure ends the decoding.
    const int sent = avcodec_send_packet(&decoder, packet.get());
    av_packet_unref(packet.get());
    if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) {
      return std::unexpected(av_error("decoding the video", sent));
    }
    const int received = avcodec_receive_frame(&decoder, frame.get());
    if (received == 0) {
      return frame;
    }
    if (received != AVERROR(EAGAIN) && received != AVERROR_EOF && received != AVERROR_INVALIDDATA) {
      return std::unexpected(av_error("decoding the video", received));
    }
  }
  return std::unexpected(ReadError::text("the video has no frame to show"));
}

// The frame as packed 8-bit RGB rows, top-down.
ReadResult<std::vector<std::uint8_t>> rgb_rows(const AVFrame& frame) {
  const std::unique_ptr<SwsContext, ScalerFree> scaler(sws_getContext(
      frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), frame.width,
      frame.height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!scaler) {
    return std::unexpected(ReadError::text("the video frame: its pixel format can't be converted"));
  }
  std::uint8_t* planes[4] = {};
  int strides[4] = {};
  const int size = av_image_alloc(planes, strides, frame.width, frame.height, AV_PIX_FMT_RGB24, 32);
  if (size < 0) {
    return std::unexpected(av_error("the video frame", size));
  }
  const std::unique_ptr<std::uint8_t, PlaneFree> owned(planes[0]);
  sws_scale(scaler.get(), frame.data, frame.linesize, 0, frame.height, planes, strides);
  auto rows =
      copy_frame_rows(std::span<const std::uint8_t>(planes[0], static_cast<std::size_t>(size)),
                      static_cast<std::size_t>(frame.width) * 3,
                      static_cast<std::size_t>(frame.height), strides[0]);
  if (!rows) {
    return std::unexpected(ReadError::text("the video frame is smaller than its size says"));
  }
  return *std::move(rows);
}

}  // namespace

ReadResult<PreviewPair> decode_video(PcMedia& media, const std::filesystem::path& path) {
  auto opened_file = platform::open_for_reading(path);
  if (!opened_file) {
    return std::unexpected(ReadError::Io{path, opened_file.error().error});
  }
  if (!media.video_decoding_available) {
    return std::unexpected(ReadError::text(std::string(linux_texts::kNoVideoDecoding)));
  }
  FileSource source{*std::move(opened_file)};
  // The container by the file's first bytes, and only its demuxer: nothing else is probed.
  std::uint8_t first[12] = {};
  const ssize_t got = ::pread(source.fd.get(), first, sizeof first, 0);
  if (got < 0) {
    return std::unexpected(ReadError::Io{path, std::error_code(errno, std::system_category())});
  }
  const std::optional<VideoContainer> container =
      video_container_of(std::span<const std::uint8_t>(first, static_cast<std::size_t>(got)));
  if (!container) {
    return std::unexpected(ReadError::text(
        "no decoder for this video: it isn't an MP4, QuickTime, Matroska or WebM file"));
  }
  const AVInputFormat* demuxer =
      av_find_input_format(*container == VideoContainer::QuickTime ? "mov" : "matroska");
  if (demuxer == nullptr) {
    return std::unexpected(ReadError::text("no decoder for this video: FFmpeg lacks its reader"));
  }

  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kSourceBuffer));
  if (buffer == nullptr) {
    return std::unexpected(av_error("opening the video", AVERROR(ENOMEM)));
  }
  std::unique_ptr<AVIOContext, IoFree> io(
      avio_alloc_context(buffer, kSourceBuffer, 0, &source, read_source, nullptr, seek_source));
  if (!io) {
    av_free(buffer);
    return std::unexpected(av_error("opening the video", AVERROR(ENOMEM)));
  }
  AVFormatContext* opened = avformat_alloc_context();
  if (opened == nullptr) {
    return std::unexpected(av_error("opening the video", AVERROR(ENOMEM)));
  }
  opened->pb = io.get();
  opened->io_open = refuse_nested_open;
  opened->error_recognition = kErrorDetection;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", kVideoDemuxers, 0);
  av_dict_set(&options, "protocol_whitelist", kVideoProtocols, 0);
  // QuickTime's references to media in other files stay unread.
  av_dict_set(&options, "enable_drefs", "0", 0);
  // On failure avformat_open_input frees the context itself (never the source, which is ours).
  const int open_code = avformat_open_input(&opened, nullptr, demuxer, &options);
  av_dict_free(&options);
  if (open_code < 0) {
    return std::unexpected(av_error("opening the video", open_code));
  }
  // Closed before the source it reads (declared after it).
  const std::unique_ptr<AVFormatContext, FormatClose> format(opened);
  if (const int code = avformat_find_stream_info(format.get(), nullptr); code < 0) {
    return std::unexpected(av_error("opening the video", code));
  }
  const AVCodec* codec = nullptr;
  const int stream_index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (stream_index < 0 || codec == nullptr) {
    return std::unexpected(av_error("no decoder for this video", stream_index));
  }
  const AVStream& stream = *format->streams[stream_index];
  const std::unique_ptr<AVCodecContext, CodecFree> decoder(avcodec_alloc_context3(codec));
  if (!decoder) {
    return std::unexpected(av_error("no decoder for this video", AVERROR(ENOMEM)));
  }
  if (const int code = avcodec_parameters_to_context(decoder.get(), stream.codecpar); code < 0) {
    return std::unexpected(av_error("no decoder for this video", code));
  }
  // One thread: frame threads would hold the first frame back by as many packets as threads.
  decoder->thread_count = 1;
  decoder->err_recognition = kErrorDetection;
  if (const int code = avcodec_open2(decoder.get(), codec, nullptr); code < 0) {
    return std::unexpected(av_error("no decoder for this video", code));
  }
  if (decoder->width <= 0 || decoder->height <= 0) {
    return std::unexpected(ReadError::text("the video has no picture size"));
  }
  const int orientation = orientation_of_clockwise_turn(clockwise_turn(stream));

  const auto frame = GX_TRY(first_frame(*format, *decoder, stream_index));
  if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
    return std::unexpected(ReadError::text("decoding the video: its first frame is damaged"));
  }
  if (frame->width <= 0 || frame->height <= 0) {
    return std::unexpected(ReadError::text("the video has no picture size"));
  }
  const std::vector<std::uint8_t> rows = GX_TRY(rgb_rows(*frame));
  const auto width = static_cast<std::uint32_t>(frame->width);
  const auto height = static_cast<std::uint32_t>(frame->height);
  VipsImage* picture = vips_image_new_from_memory_copy(rows.data(), rows.size(), frame->width,
                                                       frame->height, 3, VIPS_FORMAT_UCHAR);
  if (picture == nullptr) {
    return std::unexpected(step_error("the video frame"));
  }
  Image image(picture);
  const DerivedSizes sizes = derived_sizes(width, height, orientation);
  const bool swap = orientation >= 5 && orientation <= 8;
  const std::uint32_t source_width = swap ? sizes.preview_height : sizes.preview_width;
  const std::uint32_t source_height = swap ? sizes.preview_width : sizes.preview_height;
  if (source_width != width || source_height != height) {
    VipsImage* out = nullptr;
    if (vips_resize(image.get(), &out, static_cast<double>(source_width) / width, "vscale",
                    static_cast<double>(source_height) / height, nullptr) != 0) {
      return std::unexpected(step_error("scaling"));
    }
    image.reset(out);
  }
  return make_preview_and_thumb(std::move(image), orientation, sizes);
}

}  // namespace glimmerbox_core::server::pc_media
