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

#include <cerrno>
#include <cmath>
#include <memory>

#include "core/src/base/try.h"
#include "core/src/linux_texts.h"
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
    // A packet the decoder finds no picture in (damaged, or without a slice) is one more packet
    // without a frame, as the players go on past it; any other failure ends the decoding.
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
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return std::unexpected(ReadError::Io{path, std::error_code(errno, std::system_category())});
  }
  if (!media.video_decoding_available) {
    return std::unexpected(ReadError::text(std::string(linux_texts::kNoVideoDecoding)));
  }
  AVFormatContext* opened = nullptr;
  if (const int code = avformat_open_input(&opened, path.c_str(), nullptr, nullptr); code < 0) {
    return std::unexpected(av_error("opening the video", code));
  }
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
  if (const int code = avcodec_open2(decoder.get(), codec, nullptr); code < 0) {
    return std::unexpected(av_error("no decoder for this video", code));
  }
  if (decoder->width <= 0 || decoder->height <= 0) {
    return std::unexpected(ReadError::text("the video has no picture size"));
  }
  const int orientation = orientation_of_clockwise_turn(clockwise_turn(stream));

  const auto frame = GX_TRY(first_frame(*format, *decoder, stream_index));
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
