// How fast the PC makes previews, against libvips's own thumbnailer doing the same job. Input: 40
// generated 12-megapixel JPEGs (4000 x 3000, smooth photo-like colour with noise, Q90), half of
// them tagged orientation 6. libvips runs on one thread on both sides. Each round times, one after
// the other:
//
//   - vipsthumbnail (Debian's libvips-tools), with VIPS_CONCURRENCY=1, making both pictures that
//     we make with our encoder settings (quality 85, metadata stripped): one invocation over all
//     the files for the upright 1600-pixel previews, then one over those previews for the
//     thumbnails (a 400-pixel short side, fitted as a 533-pixel box), since we too scale the
//     thumbnail from the finished preview. Being a program of its own, it decodes its previews
//     again for that; what that costs is measured in this process and printed beside it, with the
//     ratio it leaves, and so is the time of the previews alone. When it isn't installed, the
//     call it makes for each picture (vips_thumbnail, then the JPEG written) stands in for it, in
//     this process, said so in the output;
//   - our decode_item making the preview and the thumbnail of each file;
//
// and prints both times per file and their ratio (vipsthumbnail's time for both pictures over
// ours in the same round: 1 means as fast, above 1 faster) as the median of the rounds with their
// min and max, then the ratio's verdict against its target (at least 0.9; the exit status is 1
// when it is missed). Then, once: the bytes of our previews and thumbnails, the time of a
// 12-megapixel HEIC, of a 4K H.264 video's first frame, and the time and the peak resident memory
// for one photo of 100,000,000 pixels.
//
// Everything lies in a temporary folder that is removed afterwards.
//
//   pc_previews [--files N] [--rounds N (at least 3)]

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <vips/vips.h>

#include "bench/figures.h"
#include "core/src/server/pc_media/pc_media.h"
#include "core/src/server/pc_media/test_media.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace glimmerbox_bench {
namespace {

namespace fs = std::filesystem;
namespace pc_media = glimmerbox_core::server::pc_media;
namespace media = glimmerbox_test::media;

constexpr int kFilesDefault = 40;
constexpr int kRoundsDefault = 3;
constexpr int kMinimumRounds = 3;
// vipsthumbnail's time per file over ours.
constexpr double kRatioTarget = 0.9;
constexpr int kWidth = 4000;
constexpr int kHeight = 3000;
constexpr int kSourceQuality = 90;
constexpr int kPreviewBox = 1600;
constexpr int kRepeats = 3;
constexpr int kHugeSide = 10'000;  // 100,000,000 pixels
constexpr int kVideoWidth = 3840;
constexpr int kVideoHeight = 2160;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "pc_previews benchmark: %s: %s\n", what.c_str(), vips_error_buffer());
  std::exit(1);
}

// The image a libvips call makes, or the end of the benchmark with libvips's error.
template <typename Call>
media::VipsPointer made(const char* what, Call&& call) {
  VipsImage* out = nullptr;
  if (call(&out) != 0 || out == nullptr) {
    fail(what);
  }
  return media::VipsPointer(out);
}

// Smooth colour fields, one per band, as 8-bit RGB in memory; shared by every file.
media::VipsPointer photo_base(int width, int height) {
  std::vector<media::VipsPointer> bands;
  for (int band = 0; band < 3; ++band) {
    const media::VipsPointer perlin = made("perlin", [&](VipsImage** out) {
      return vips_perlin(out, width, height, "cell_size", 384 + 128 * band, "seed", band + 1,
                         nullptr);
    });
    // -1 .. 1 to 30 .. 225
    bands.push_back(made("linear", [&](VipsImage** out) {
      return vips_linear1(perlin.get(), out, 97.5, 127.5, nullptr);
    }));
  }
  VipsImage* in[3] = {bands[0].get(), bands[1].get(), bands[2].get()};
  const media::VipsPointer rgb =
      made("bandjoin", [&](VipsImage** out) { return vips_bandjoin(in, out, 3, nullptr); });
  const media::VipsPointer uchar =
      made("cast", [&](VipsImage** out) { return vips_cast_uchar(rgb.get(), out, nullptr); });
  return made("copy_memory", [&](VipsImage** out) {
    *out = vips_image_copy_memory(uchar.get());
    return *out == nullptr ? -1 : 0;
  });
}

// The base with noise of its own (sigma 6), saved as a JPEG at `path`, tagged when asked.
void write_photo(const VipsImage* base, const fs::path& path, int seed, int orientation,
                 const char* suffix = ".jpg") {
  const media::VipsPointer noise = made("gaussnoise", [&](VipsImage** out) {
    return vips_gaussnoise(out, base->Xsize, base->Ysize, "sigma", 6.0, "mean", 0.0, "seed", seed,
                           nullptr);
  });
  const media::VipsPointer sum = made("add", [&](VipsImage** out) {
    return vips_add(const_cast<VipsImage*>(base), noise.get(), out, nullptr);
  });
  const media::VipsPointer photo =
      made("cast", [&](VipsImage** out) { return vips_cast_uchar(sum.get(), out, nullptr); });
  if (orientation != 0) {
    vips_image_set_int(photo.get(), VIPS_META_ORIENTATION, orientation);
  }
  const std::string name = path.string() + fmt::format("[Q={}]", kSourceQuality);
  if (std::strcmp(suffix, ".heic") == 0) {
    if (vips_heifsave(photo.get(), path.c_str(), "compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC,
                      nullptr) != 0) {
      fail("heifsave");
    }
    return;
  }
  if (vips_image_write_to_file(photo.get(), name.c_str(), nullptr) != 0) {
    fail("jpegsave");
  }
}

std::optional<std::string> on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
    start = end + 1;
  }
  return std::nullopt;
}

// vipsthumbnail over every file in one invocation on one libvips thread, each picture fitted into
// a `box`-pixel square and written into `out_dir` with our encoder settings; its wall time in ms.
double time_vipsthumbnail(const std::string& program, const std::vector<fs::path>& files, int box,
                          const fs::path& out_dir) {
  std::vector<std::string> args = {
      program, "--size", std::to_string(box), "-o",
      (out_dir / fmt::format("%s.jpg[Q={},strip]", pc_media::kJpegQuality)).string()};
  for (const fs::path& file : files) {
    args.push_back(file.string());
  }
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"VIPS_CONCURRENCY=1"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "VIPS_CONCURRENCY=", 17) != 0) {
      env_text.emplace_back(*e);
    }
  }
  std::vector<char*> envp;
  for (std::string& e : env_text) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
    fail("starting vipsthumbnail");
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = ms_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("vipsthumbnail failed");
  }
  return ms;
}

// The call vipsthumbnail makes for each file, in this process.
double time_vips_thumbnail_calls(const std::vector<fs::path>& files, int box,
                                 const fs::path& out_dir) {
  const Clock::time_point start = Clock::now();
  for (const fs::path& file : files) {
    const media::VipsPointer thumb = made("thumbnail", [&](VipsImage** out) {
      return vips_thumbnail(file.c_str(), out, box, nullptr);
    });
    const std::string target =
        (out_dir / file.filename()).string() + fmt::format("[Q={},strip]", pc_media::kJpegQuality);
    if (vips_image_write_to_file(thumb.get(), target.c_str(), nullptr) != 0) {
      fail("writing a thumbnail");
    }
  }
  return ms_since(start);
}

// The files in `dir` that have the names of `files`.
std::vector<fs::path> same_names_in(const fs::path& dir, const std::vector<fs::path>& files) {
  std::vector<fs::path> named;
  for (const fs::path& file : files) {
    named.push_back(dir / file.filename());
  }
  return named;
}

// Decoding the pictures into memory, as a thumbnailer reading them does; in ms.
double time_decoding(const std::vector<fs::path>& files) {
  const Clock::time_point start = Clock::now();
  for (const fs::path& file : files) {
    const media::VipsPointer loaded = made("jpegload", [&](VipsImage** out) {
      return vips_jpegload(file.c_str(), out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    });
    (void)made("decoding", [&](VipsImage** out) {
      *out = vips_image_copy_memory(loaded.get());
      return *out == nullptr ? -1 : 0;
    });
  }
  return ms_since(start);
}

pc_media::PreviewPair decode_or_fail(pc_media::PcMedia& pc, const fs::path& path, bool video) {
  auto pair = pc_media::decode_item(pc, path, video);
  if (!pair) {
    std::fprintf(stderr, "pc_previews benchmark: %s: %s\n", path.c_str(),
                 pair.error().display().c_str());
    std::exit(1);
  }
  return *std::move(pair);
}

// The best of kRepeats decodes of one file, in ms.
double best_decode(pc_media::PcMedia& pc, const fs::path& path, bool video) {
  double best = 1e300;
  for (int n = 0; n < kRepeats; ++n) {
    const Clock::time_point start = Clock::now();
    (void)decode_or_fail(pc, path, video);
    best = std::min(best, ms_since(start));
  }
  return best;
}

std::uint64_t status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0) {
      return std::strtoull(line.c_str() + length + 1, nullptr, 10);
    }
  }
  return 0;
}

// "median [min-max]" of the rounds' figures.
std::string rounds_text(std::vector<double> figures, int decimals) {
  std::sort(figures.begin(), figures.end());
  const std::size_t n = figures.size();
  const double median = n % 2 == 1 ? figures[n / 2] : (figures[n / 2 - 1] + figures[n / 2]) / 2.0;
  return fmt::format("{:7.{}f} [{:.{}f}-{:.{}f}]", median, decimals, figures.front(), decimals,
                     figures.back(), decimals);
}

double median_of(std::vector<double> figures) {
  std::sort(figures.begin(), figures.end());
  const std::size_t n = figures.size();
  return n % 2 == 1 ? figures[n / 2] : (figures[n / 2 - 1] + figures[n / 2]) / 2.0;
}

int run(int argc, char** argv) {
  int files_count = kFilesDefault;
  int rounds = kRoundsDefault;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--files") == 0) {
      files_count = std::max(1, std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--rounds") == 0) {
      rounds = std::atoi(argv[i + 1]);
    }
  }
  if (rounds < kMinimumRounds) {
    std::fprintf(stderr, "usage: pc_previews [--files N] [--rounds N (at least %d)]\n",
                 kMinimumRounds);
    return 1;
  }
  if (auto started = pc_media::start_media_libraries(argv[0]); !started) {
    std::fprintf(stderr, "pc_previews benchmark: %s\n", started.error().c_str());
    return 1;
  }
  vips_concurrency_set(1);
  auto pc = pc_media::PcMedia::start();
  if (!pc) {
    std::fprintf(stderr, "pc_previews benchmark: %s\n", pc.error().display().c_str());
    return 1;
  }
  glimmerbox_test::TempDir dir;
  const fs::path preview_dir = dir.path() / "vipsthumbnail-previews";
  const fs::path thumb_dir = dir.path() / "vipsthumbnail-thumbnails";
  fs::create_directories(preview_dir);
  fs::create_directories(thumb_dir);
  // Our thumbnail's long side for these files, both ways up: the box that gives it exactly.
  const pc_media::DerivedSizes sizes = pc_media::derived_sizes(kWidth, kHeight, 1);
  const int thumb_box = static_cast<int>(std::max(sizes.thumb_width, sizes.thumb_height));

  Clock::time_point start = Clock::now();
  const media::VipsPointer base = photo_base(kWidth, kHeight);
  std::vector<fs::path> files;
  std::uint64_t source_bytes = 0;
  for (int n = 0; n < files_count; ++n) {
    const fs::path path = dir.path() / fmt::format("photo-{:02}.jpg", n);
    write_photo(base.get(), path, n + 10, n % 2 == 0 ? 0 : 6);
    source_bytes += fs::file_size(path);
    files.push_back(path);
  }
  std::printf("%d JPEGs of %dx%d (half tagged orientation 6), %.1f MB each, made in %.1f s\n",
              files_count, kWidth, kHeight, source_bytes / 1e6 / files_count,
              ms_since(start) / 1000.0);
  const std::optional<std::string> tool = on_path("vipsthumbnail");
  if (!tool) {
    std::printf(
        "vipsthumbnail isn't installed (Debian's libvips-tools); in its place the calls it makes,\n"
        "vips_thumbnail to %d and to %d and the JPEGs written, in this process\n",
        kPreviewBox, thumb_box);
  }
  std::fflush(stdout);

  // Theirs, then ours, in every round, each over files the page cache already holds.
  const std::vector<fs::path> their_previews = same_names_in(preview_dir, files);
  std::vector<double> their_previews_ms, their_both_ms, redecoding_ms, ours, ratios, preview_ratios,
      strict_ratios;
  std::uint64_t preview_bytes = 0;
  std::uint64_t thumb_bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    const double preview_ms = tool ? time_vipsthumbnail(*tool, files, kPreviewBox, preview_dir)
                                   : time_vips_thumbnail_calls(files, kPreviewBox, preview_dir);
    const double thumb_ms = tool ? time_vipsthumbnail(*tool, their_previews, thumb_box, thumb_dir)
                                 : time_vips_thumbnail_calls(their_previews, thumb_box, thumb_dir);
    const double their_ms = preview_ms + thumb_ms;
    const double redecoding = time_decoding(their_previews);
    redecoding_ms.push_back(redecoding / files_count);
    preview_bytes = 0;
    thumb_bytes = 0;
    start = Clock::now();
    for (const fs::path& file : files) {
      const pc_media::PreviewPair pair = decode_or_fail(*pc, file, false);
      preview_bytes += pair.preview.bytes.size();
      thumb_bytes += pair.thumb.bytes.size();
    }
    const double our_ms = ms_since(start);
    their_previews_ms.push_back(preview_ms / files_count);
    their_both_ms.push_back(their_ms / files_count);
    ours.push_back(our_ms / files_count);
    ratios.push_back(their_ms / our_ms);
    preview_ratios.push_back(preview_ms / our_ms);
    strict_ratios.push_back((their_ms - redecoding) / our_ms);
  }
  const std::string theirs_name = tool ? "vipsthumbnail" : "vips_thumbnail in process";
  std::printf("%d rounds, each figure the median [min-max]\n", rounds);
  std::printf("%-46s %s ms per file\n",
              fmt::format("{}, previews ({})", theirs_name, kPreviewBox).c_str(),
              rounds_text(their_previews_ms, 1).c_str());
  std::printf("%-46s %s ms per file\n",
              fmt::format("{}, previews and thumbnails ({})", theirs_name, thumb_box).c_str(),
              rounds_text(their_both_ms, 1).c_str());
  std::printf("%-46s %s ms per file\n", "  of which decoding its previews again",
              rounds_text(redecoding_ms, 1).c_str());
  std::printf("%-46s %s ms per file\n", "decode_item, preview and thumbnail",
              rounds_text(ours, 1).c_str());
  std::printf("%-46s %s\n", "ratio (theirs, both pictures / ours)", rounds_text(ratios, 2).c_str());
  std::printf("%-46s %s\n", "ratio (theirs, previews alone / ours)",
              rounds_text(preview_ratios, 2).c_str());
  std::printf("%-46s %s\n", "ratio (theirs, both less decoding again / ours)",
              rounds_text(strict_ratios, 2).c_str());
  std::printf("our JPEGs at Q%d: preview %.0f bytes, thumbnail %.0f bytes (means)\n",
              pc_media::kJpegQuality, double(preview_bytes) / files_count,
              double(thumb_bytes) / files_count);
  Verdicts verdicts("pc_previews benchmark");
  verdicts.check("previews: vipsthumbnail's time over ours", median_of(ratios), "",
                 at_least(kRatioTarget));
  std::fflush(stdout);

  const fs::path heic = dir.path() / "photo.heic";
  write_photo(base.get(), heic, 99, 0, ".heic");
  std::printf("HEIC %dx%d                              %7.1f ms (best of %d)\n", kWidth, kHeight,
              best_decode(*pc, heic, false), kRepeats);
  std::fflush(stdout);

  {
    media::Picture frame{kVideoWidth, kVideoHeight, {}};
    const media::VipsPointer scaled = made("resize", [&](VipsImage** out) {
      return vips_resize(base.get(), out, double(kVideoWidth) / kWidth, "vscale",
                         double(kVideoHeight) / kHeight, nullptr);
    });
    std::size_t length = 0;
    void* memory = vips_image_write_to_memory(scaled.get(), &length);
    const auto* bytes = static_cast<const std::uint8_t*>(memory);
    frame.rgb.assign(bytes, bytes + length);
    g_free(memory);
    const fs::path video = dir.path() / "clip.mp4";
    if (auto written = media::write_h264_mp4(video, kVideoWidth, kVideoHeight, {frame, frame});
        !written) {
      std::fprintf(stderr, "pc_previews benchmark: the video: %s\n", written.error().c_str());
      return 1;
    }
    std::printf("4K H.264 first frame                      %7.1f ms (best of %d)\n",
                best_decode(*pc, video, true), kRepeats);
    std::fflush(stdout);
  }

  const fs::path huge = dir.path() / "huge.jpg";
  {
    const media::VipsPointer huge_base = photo_base(kHugeSide, kHugeSide);
    write_photo(huge_base.get(), huge, 7, 0);
  }
  const std::uint64_t before_kib = status_kib("VmRSS:");
  // Resets the peak to what is resident now (Linux 4.0 and later).
  std::ofstream("/proc/self/clear_refs") << "5";
  start = Clock::now();
  (void)decode_or_fail(*pc, huge, false);
  const double huge_ms = ms_since(start);
  std::printf(
      "%dx%d JPEG (%.0f MB)                %7.1f ms, peak resident %.0f MB (%.0f MB before)\n",
      kHugeSide, kHugeSide, fs::file_size(huge) / 1e6, huge_ms, status_kib("VmHWM:") / 1024.0,
      before_kib / 1024.0);
  return verdicts.exit_status();
}

}  // namespace
}  // namespace glimmerbox_bench

int main(int argc, char** argv) {
  return glimmerbox_bench::run(argc, argv);
}
