// The program as a household meets it: build/bin/glimmerbox started as a user starts it, with a
// home of its own and no stand-in anywhere, driven only from outside: through the accessibility
// tree as a screen reader drives it, through the real folder chooser typed into as a user types
// into it, and by a simulated phone that pairs with the QR code read off the screen and uploads
// over the real phone port. Each journey says, when it fails, which of its steps failed and what
// the window showed (its accessibility tree in the message, the screen in build/e2e/).

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/src/hash.h"
#include "core/src/json.h"
#include "core/src/server/pc_media/test_media.h"
#include "core/src/uuid.h"
#include "tests/e2e/program.h"
#include "tests/e2e/screen_reader.h"
#include "tests/support/desktop/tray_host_stand_in.h"
#include "tests/support/desktop/x11_windows.h"
#include "tests/support/recording_program.h"
#include "tests/support/simulated_phone.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_e2e {
namespace {

namespace fs = std::filesystem;
namespace json = glimmerbox_core::json;
namespace media = glimmerbox_test::media;
using namespace std::chrono_literals;

// How long one step may wait for what it expects: far beyond what it takes when it works.
constexpr auto kStepWait = 45s;
// The previews worker's rest between passes is a minute: a step that waits for it may need two.
constexpr auto kPreviewsWait = 150s;
// The red corner of the test clip's last frames: each frame is 4 levels brighter than the one
// before, 30 frames in all.
constexpr media::Rgb kLateFrameRed{255, 140, 140};
// How long a key's effect may take before the key is pressed again.
constexpr auto kReturnWait = 5s;
constexpr std::uint16_t kPhonePort = 47821;
constexpr std::uint64_t kChunkSize = 16 * 1024 * 1024;

// The screen's pixels, to see what a picture on it shows.
class Screenshot {
 public:
  static std::optional<Screenshot> read(const fs::path& png) {
    VipsImage* image = vips_image_new_from_file(png.c_str(), nullptr);
    if (image == nullptr) {
      return std::nullopt;
    }
    Screenshot out;
    out.width_ = vips_image_get_width(image);
    out.height_ = vips_image_get_height(image);
    out.bands_ = vips_image_get_bands(image);
    std::size_t size = 0;
    void* memory = vips_image_write_to_memory(image, &size);
    g_object_unref(image);
    if (memory == nullptr || out.bands_ < 3) {
      g_free(memory);
      return std::nullopt;
    }
    out.pixels_.assign(static_cast<const std::uint8_t*>(memory),
                       static_cast<const std::uint8_t*>(memory) + size);
    g_free(memory);
    return out;
  }

  // Whether the box shows the marked picture: its red corner in the top-left quarter and its
  // green corner in the top-right quarter.
  [[nodiscard]] bool shows_marks(const Node::Box& box) const {
    if (box.width <= 0 || box.height <= 0) {
      return false;
    }
    return has(box.x, box.y, box.width / 2, box.height / 2, media::kTopLeft) &&
           has(box.x + box.width / 2, box.y, box.width / 2, box.height / 2, media::kTopRight);
  }
  // Whether some pixels of the box are near this colour.
  [[nodiscard]] bool has(int x0, int y0, int w, int h, media::Rgb colour) const {
    int found = 0;
    for (int y = std::max(0, y0); y < std::min(height_, y0 + h); ++y) {
      for (int x = std::max(0, x0); x < std::min(width_, x0 + w); ++x) {
        const std::size_t at = (static_cast<std::size_t>(y) * width_ + x) * bands_;
        const media::Rgb pixel{pixels_[at], pixels_[at + 1], pixels_[at + 2]};
        found += media::near(pixel, colour) ? 1 : 0;
      }
    }
    return found >= 4;
  }

 private:
  int width_ = 0;
  int height_ = 0;
  int bands_ = 0;
  std::vector<std::uint8_t> pixels_;
};

// A phone's side of the journey: pairing from the QR payload, then uploads as a phone makes them.
class Phone {
 public:
  std::expected<void, std::string> pair(const std::string& payload, const std::string& name) {
    glimmerbox_test::PairOptions options;
    options.port = kPhonePort;
    options.name = name;
    auto answer = phone_.pair(payload, options);
    if (!answer) {
      return std::unexpected(answer.error());
    }
    if (!answer->reply) {
      return std::unexpected(
          fmt::format("pairing answered {}: {}", answer->http.status, answer->body));
    }
    return {};
  }

  // Sends a file (its one chunk, the seal) and waits until the desktop has checked it.
  std::expected<void, std::string> upload(const std::string& bytes) {
    const std::string id = glimmerbox_core::uuid_text(*glimmerbox_core::new_uuid());
    glimmerbox_test::RequestOptions options;
    options.chunk_size = kChunkSize;
    if (auto sent = send("PUT", fmt::format("/v2/uploads/{}/chunks/0", id), bytes, options);
        !sent) {
      return std::unexpected(sent.error());
    }
    const std::string seal =
        fmt::format(R"({{"size":{},"chunk_size":{},"chunk_count":1,"sha256":"{}"}})", bytes.size(),
                    kChunkSize, glimmerbox_core::hash::sha256_hex(bytes));
    if (auto sealed = send("PUT", fmt::format("/v2/uploads/{}/seal", id), seal); !sealed) {
      return std::unexpected(sealed.error());
    }
    std::string last;
    const bool verified = ScreenReader::wait_until(
        [&] {
          auto status = send("GET", fmt::format("/v2/uploads/{}", id));
          last = status ? status->dump() : status.error();
          return status && (*status)["state"] == "verified";
        },
        kStepWait);
    if (!verified) {
      return std::unexpected(fmt::format("upload {} was never verified: {}", id, last));
    }
    return {};
  }

  // A sealed GET of the phone API: its answer once it is 200.
  std::expected<json::Json, std::string> get(const std::string& path) { return send("GET", path); }

  struct Item {
    std::string local_id;
    std::string filename;
    std::string mime;
    std::string media_type;
    std::string captured_at;
    std::string bytes;
    // The phone's own thumbnail and preview, sent after the item is stored.
    std::optional<std::string> thumb;
  };

  // Uploads the item's file and stores it; its asset key.
  std::expected<std::string, std::string> store(const Item& item) {
    if (auto sent = upload(item.bytes); !sent) {
      return std::unexpected(sent.error());
    }
    const std::string key =
        glimmerbox_core::hash::sha256_hex(fmt::format("{}:{}", phone_.device_id(), item.local_id));
    const json::Json manifest = {
        {"manifest_version", 1},
        {"device_id", phone_.device_id()},
        {"local_id", item.local_id},
        {"media_type", item.media_type},
        {"captured_at", item.captured_at},
        {"modified_at", nullptr},
        {"resources", json::Json::array({{{"role", "original"},
                                          {"sha256", glimmerbox_core::hash::sha256_hex(item.bytes)},
                                          {"size", item.bytes.size()},
                                          {"filename", item.filename},
                                          {"mime", item.mime}}})}};
    auto stored = send("PUT", "/v2/assets/" + key, json::dump_compact(manifest));
    if (!stored) {
      return std::unexpected(stored.error());
    }
    if ((*stored)["state"] != "stored") {
      return std::unexpected(fmt::format("{} wasn't stored: {}", item.filename, stored->dump()));
    }
    if (item.thumb) {
      const std::string header =
          fmt::format(R"({{"height":48,"modified_at":null,"source_sha256":"{}","width":64}})",
                      glimmerbox_core::hash::sha256_hex(item.bytes));
      const auto n = static_cast<std::uint32_t>(header.size());
      std::string pack{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
      pack.append(header).append(*item.thumb);
      for (const char* kind : {"thumb", "preview"}) {
        if (auto sent = send("PUT", fmt::format("/v2/assets/{}/derived/{}", key, kind), pack);
            !sent) {
          return std::unexpected(sent.error());
        }
      }
    }
    return key;
  }

 private:
  std::expected<json::Json, std::string> send(std::string_view method, const std::string& path,
                                              std::string_view body = {},
                                              const glimmerbox_test::RequestOptions& options = {}) {
    auto answer = phone_.request(method, path, body, options);
    if (!answer) {
      return std::unexpected(answer.error());
    }
    if (answer->status() != 200) {
      return std::unexpected(
          fmt::format("{} {} answered {}: {}", method, path, answer->status(), answer->body));
    }
    auto parsed = json::parse(answer->body);
    if (!parsed) {
      return std::unexpected(fmt::format("{} {}: {}", method, path, parsed.error()));
    }
    return *std::move(parsed);
  }

  glimmerbox_test::SimulatedPhone phone_;
};

// The process and its children (the page's web process among them), each with its state, as
// /proc tells them: "1234 glimmerbox S".
std::string processes_of(pid_t program) {
  std::string out;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().native();
    if (pid.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string status = glimmerbox_test::read_file(entry.path() / "status");
    const auto field = [&](std::string_view name) -> std::string {
      const std::size_t at = status.find(fmt::format("\n{}:\t", name));
      if (at == std::string::npos) {
        return status.starts_with(fmt::format("{}:\t", name))
                   ? status.substr(name.size() + 2, status.find('\n') - name.size() - 2)
                   : "";
      }
      const std::size_t begin = at + name.size() + 3;
      return status.substr(begin, status.find('\n', begin) - begin);
    };
    if (pid == std::to_string(program) || field("PPid") == std::to_string(program)) {
      out += fmt::format("{} {} {}\n", pid, field("Name"), field("State"));
    }
  }
  return out;
}

// Where each descriptor of the process leads ("socket:[123]", a file's path), by its number.
std::map<int, std::string> descriptors_of(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code error;
  const fs::path folder = fs::path("/proc") / std::to_string(pid) / "fd";
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error) {
      out[std::stoi(entry.path().filename().native())] = target.native();
    }
  }
  return out;
}

// Runs a shell command; its output when it fails.
std::expected<void, std::string> run_command(const std::string& command, const fs::path& log) {
  const int status = std::system(fmt::format("{} >'{}' 2>&1", command, log.native()).c_str());
  if (status != 0) {
    return std::unexpected(
        fmt::format("`{}` failed ({}): {}", command, status, glimmerbox_test::read_file(log)));
  }
  return {};
}

// A second file system, as a USB drive is: an ext4 image of its own mounted on the folder. It
// needs root, and is made in the test's own mount namespace (tests/support/own-network), which
// takes it away with the test.
std::expected<void, std::string> mount_second_drive(const fs::path& image, const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path log = image.native() + ".log";
  if (auto made = run_command(
          fmt::format("truncate -s 64M '{0}' && mkfs.ext4 -q -F '{0}'", image.native()), log);
      !made) {
    return made;
  }
  // An empty drive, as a new USB drive is: the chooser completes a typed path with a drive's only
  // folder.
  return run_command(fmt::format("mount -o loop '{0}' '{1}' && rmdir '{1}/lost+found'",
                                 image.native(), folder.native()),
                     log);
}

// A photo as a phone sends it, with its own thumbnail and preview, taken at that hour.
Phone::Item photo(const std::string& local_id, int hour) {
  const std::string thumb = media::tagged_jpeg(media::marked_picture(64, 48), 1);
  return {local_id,
          local_id + ".JPG",
          "image/jpeg",
          "photo",
          fmt::format("2026-06-01T{:02}:00:00Z", hour),
          media::tagged_jpeg(media::marked_picture(320, 240), hour),
          thumb};
}

// The journey's current step, and what the window showed when one failed.
class Journey : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = glimmerbox_core::server::pc_media::start_media_libraries("e2e");
    ASSERT_TRUE(started) << started.error();
  }

  void TearDown() override {
    if (!HasFailure()) {
      return;
    }
    const fs::path folder = fs::path(GLIMMERBOX_E2E_SHOTS);
    fs::create_directories(folder);
    // The process's number keeps the shots of journeys run side by side apart.
    const std::string name = fmt::format(
        "{}-{}.png", ::testing::UnitTest::GetInstance()->current_test_info()->name(), ::getpid());
    glimmerbox_test::X11Windows x11;
    if (x11.save_screen_png(folder / name)) {
      std::fprintf(stderr, "the screen when %s failed: %s\n", step_.c_str(),
                   (folder / name).c_str());
    }
    if (const auto app = program_app()) {
      std::fprintf(stderr, "the window's accessibility tree:\n%s\n", reader_.outline(*app).c_str());
    }
    if (program_) {
      std::fprintf(stderr, "the program's processes:\n%s", processes_of(program_->pid()).c_str());
      std::fprintf(stderr, "the program's log:\n%s\nits output:\n%s\n",
                   glimmerbox_test::read_file(household_.log_file()).c_str(),
                   glimmerbox_test::read_file(home_ / "program-output.txt").c_str());
    }
  }

  // Names the step that follows, for the failure's message.
  void step(std::string text) { step_ = std::move(text); }
  [[nodiscard]] std::string at() const { return "step: " + step_; }

  void start(std::vector<std::string> args = {}) {
    program_.emplace(household_, std::move(args), home_ / "program-output.txt");
  }
  // The program's application in the accessibility tree.
  [[nodiscard]] std::optional<Node> program_app() {
    if (!program_) {
      return std::nullopt;
    }
    return reader_.application(program_->pid(), 0s);
  }

  // The node, found by role and name among the program's, or the step fails.
  Node need(const Match& match, std::chrono::steady_clock::duration wait = kStepWait) {
    const auto app = reader_.application(program_->pid(), wait);
    EXPECT_TRUE(app) << at() << ": the program never showed up in the accessibility tree";
    if (!app) {
      return Node();
    }
    auto found = reader_.wait_for(*app, match, wait);
    EXPECT_TRUE(found) << at() << ": no " << match.role << " named “" << match.name << "”";
    return found ? *found : Node();
  }
  // Presses the control found by role and name. The page may draw the control anew between the
  // lookup and the press (a status poll redraws the sidebar), which leaves the node found without
  // its object: only then is the control looked up and pressed again, since a press that failed
  // otherwise may still have happened.
  bool press(const Match& match) {
    std::string why;
    bool pressed = false;
    (void)ScreenReader::wait_until(
        [&] {
          const Node node = need(match);
          if (!node) {
            return true;
          }
          why.clear();
          pressed = node.press(&why);
          return pressed || !object_gone(why);
        },
        kStepWait);
    EXPECT_TRUE(pressed) << at() << ": “" << match.name << "” couldn't be pressed: " << why;
    return pressed;
  }
  // Whether a failed call's error says its object no longer exists.
  static bool object_gone(const std::string& why) {
    for (const char* text : {"defunct", "nknown object", "does not exist", "No such"}) {
      if (why.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Types the text into the focused field and waits until the field holds it: the page takes
  // the keys in its own time.
  void type_into(const Node& field, const std::string& text) {
    ASSERT_TRUE(reader_.type(text)) << at();
    ASSERT_TRUE(ScreenReader::wait_until([&] { return field.text() == text; }, kStepWait))
        << at() << ": the field holds “" << field.text() << "”, not “" << text << "”";
  }

  // Answers the folder chooser with this title by typing the folder's path into its location
  // field, as a user does ("/" opens the field), and pressing Return.
  void choose_folder(const std::string& title, const fs::path& folder) {
    const Node chooser = need({"file chooser", title});
    ASSERT_TRUE(chooser) << at();
    // The keyboard's focus moves into the chooser, as a screen reader moves it (the test's
    // display has no window manager to give the new window the focus).
    const auto files = reader_.wait_for(chooser, {"table", "Files"}, kStepWait);
    ASSERT_TRUE(files && files->focus()) << at() << "\n" << reader_.outline(chooser);
    ASSERT_TRUE(ScreenReader::wait_until([&] { return chooser.active(); }, kStepWait))
        << at() << ": the chooser never had the keyboard";
    ASSERT_TRUE(reader_.type("/")) << at();
    const auto field = reader_.wait_for(chooser, {"text", "", true, true}, kStepWait);
    ASSERT_TRUE(field) << at() << ": the chooser's location field didn't open\n"
                       << reader_.outline(chooser);
    ASSERT_TRUE(ScreenReader::wait_until([&] { return field->text() == "/"; }, kStepWait))
        << at() << ": the location field holds “" << field->text() << "”";
    const std::string rest = folder.native().substr(1) + "/";
    ASSERT_TRUE(reader_.type(rest)) << at();
    ASSERT_TRUE(
        ScreenReader::wait_until([&] { return field->text() == folder.native() + "/"; }, kStepWait))
        << at() << ": the location field holds “" << field->text() << "”";
    // When the folder holds folders, the field's completion list may be open: Return then
    // closes the list, and a second Return opens the folder, as a user finds.
    ASSERT_TRUE(ScreenReader::wait_until(
        [&] {
          if (!chooser.showing()) {
            return true;
          }
          (void)reader_.key(kReturn);
          return ScreenReader::wait_until([&] { return !chooser.showing(); }, kReturnWait);
        },
        kStepWait))
        << at() << ": the chooser stayed open";
  }

  // The payload of the QR code on the screen, read as a phone's camera reads it.
  std::optional<std::string> read_qr_code() {
    const fs::path shot = home_ / "screen.png";
    std::optional<std::string> payload;
    (void)ScreenReader::wait_until(
        [&] {
          glimmerbox_test::X11Windows x11;
          if (!x11.save_screen_png(shot)) {
            return false;
          }
          const std::string command = fmt::format(
              "zbarimg --quiet --raw -Sdisable "
              "-Sqrcode.enable '{}' 2>/dev/null",
              shot.native());
          std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(command.c_str(), "r"), ::pclose);
          if (!out) {
            return false;
          }
          std::string text;
          std::array<char, 4096> buffer{};
          while (std::fgets(buffer.data(), buffer.size(), out.get()) != nullptr) {
            text += buffer.data();
          }
          // The desktop's payload is a JSON object; the setup card's code is the app's address.
          const std::size_t open = text.find("{\"");
          if (open == std::string::npos) {
            return false;
          }
          const std::size_t end = text.find('\n', open);
          payload = text.substr(open, end == std::string::npos ? std::string::npos : end - open);
          return true;
        },
        kStepWait);
    return payload;
  }

  // "New library…" on the first screen, answered in the real chooser with this empty folder: the
  // library is made and the settings keep it.
  void make_library(const fs::path& library) {
    step("the first screen offers “New library…”");
    ASSERT_TRUE(press({"push button", "New library…"})) << at();

    step("the chooser, answered with an empty folder");
    choose_folder("Choose an empty folder for the new library", library);
    ASSERT_FALSE(HasFatalFailure());

    step("the new library is open and the settings keep it");
    ASSERT_TRUE(ScreenReader::wait_until(
        [&] { return fs::exists(library / ".glimmerbox" / "library.json"); }, kStepWait))
        << at();
    EXPECT_TRUE(file_gets(household_.settings_file(), library.filename().native(), kStepWait))
        << at() << ": " << household_.settings_file();
  }

  // The setup card's "Pair your first phone", the phone named as the user types it, and the phone
  // pairing with the QR code read off the screen.
  void pair_first_phone(Phone& phone, const std::string& phone_name) {
    step("the setup card: “Pair your first phone”");
    need({"heading", "Pair your first phone"});
    ASSERT_TRUE(press({"push button", "Show the pairing code"})) << at();

    step("the phone's name");
    const Node name = need({"entry", "Whose phone is this?"});
    ASSERT_TRUE(name) << at();
    ASSERT_TRUE(name.focus()) << at();
    ASSERT_TRUE(ScreenReader::wait_until([&] { return name.focused(); }, kStepWait)) << at();
    type_into(name, phone_name);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(press({"push button", "Show the QR code"})) << at();

    step("the phone pairs with the QR code on the screen");
    need({"heading", "Scan this with the Glimmerbox app"});
    const auto payload = read_qr_code();
    ASSERT_TRUE(payload) << at() << ": no QR code with a pairing payload on the screen";
    auto paired = phone.pair(*payload, phone_name);
    ASSERT_TRUE(paired) << at() << ": " << paired.error();
    ASSERT_TRUE(press({"push button", "Done"})) << at();
  }

  // A first start that makes a library in the empty folder and pairs the phone as "Sam’s phone",
  // which then uploads `photos` photos, IMG-1 at 10:00, IMG-2 at 11:00 and so on.
  void first_start_with_photos(const fs::path& library, Phone& phone, int photos) {
    fs::create_directories(library);
    start();
    make_library(library);
    ASSERT_FALSE(HasFatalFailure());
    pair_first_phone(phone, "Sam’s phone");
    ASSERT_FALSE(HasFatalFailure());
    step(fmt::format("the phone uploads {} photo(s)", photos));
    for (int n = 1; n <= photos; ++n) {
      auto stored = phone.store(photo(fmt::format("IMG-{}", n), 9 + n));
      ASSERT_TRUE(stored) << at() << ": " << stored.error();
    }
  }

  // The timeline's tiles, photos then videos, once there are `count` of them.
  std::vector<Node> timeline_tiles(std::size_t count) {
    EXPECT_TRUE(press({"push button", "Timeline", false, true})) << at();
    std::vector<Node> tiles;
    EXPECT_TRUE(ScreenReader::wait_until(
        [&] {
          const auto app = program_app();
          if (!app) {
            return false;
          }
          tiles = reader_.find_all(*app, {"push button", "Photo, ", true, true});
          const auto videos = reader_.find_all(*app, {"push button", "Video, ", true, true});
          tiles.insert(tiles.end(), videos.begin(), videos.end());
          return tiles.size() == count;
        },
        kStepWait))
        << at() << ": " << tiles.size() << " tiles";
    return tiles;
  }

  // The screen as it is now, read as pixels.
  std::optional<Screenshot> screen() {
    const fs::path shot = home_ / "pixels.png";
    glimmerbox_test::X11Windows x11;
    if (!x11.save_screen_png(shot)) {
      return std::nullopt;
    }
    return Screenshot::read(shot);
  }

  glimmerbox_test::TempDir home_;
  Household household_{home_.path() / "home"};
  ScreenReader reader_;
  std::optional<Program> program_;
  std::string step_ = "the start";
};

// Moves an item's stored time back past the wait before the PC makes its previews, as ten
// minutes of waiting would.
std::expected<void, std::string> stored_long_ago(const fs::path& library, const std::string& key) {
  sqlite3* db = nullptr;
  const fs::path index = library / ".glimmerbox" / "library.db";
  if (sqlite3_open_v2(index.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    const std::string error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return std::unexpected(error);
  }
  sqlite3_busy_timeout(db, 10000);
  const std::string sql = fmt::format(
      "UPDATE assets SET stored_at = strftime('%Y-%m-%dT%H:%M:%SZ', stored_at, '-1 hour') "
      "WHERE asset_key = '{}'",
      key);
  char* error = nullptr;
  const int done = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  std::string text = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (done != SQLITE_OK) {
    return std::unexpected(text);
  }
  return {};
}

// Journey 1: the first start with no library, up to the first phone's photos on the timeline.
TEST_F(Journey, FirstStartMakesALibraryPairsAPhoneAndShowsItsPhotos) {
  const fs::path library = home_ / "Family photos";
  fs::create_directories(library);
  start();

  step("the first screen offers “Open a library…”, whose chooser is cancelled");
  need({"heading", "Where should the family library live?"});
  ASSERT_TRUE(press({"push button", "Open a library…"})) << at();
  {
    const Node chooser = need({"file chooser", "Choose the library folder"});
    ASSERT_TRUE(chooser) << at();
    const auto cancel = reader_.wait_for(chooser, {"push button", "Cancel"}, kStepWait);
    ASSERT_TRUE(cancel && cancel->press()) << at() << "\n" << reader_.outline(chooser);
    ASSERT_TRUE(ScreenReader::wait_until([&] { return !chooser.showing(); }, kStepWait))
        << at() << ": the chooser stayed open";
  }
  need({"heading", "Where should the family library live?"});
  EXPECT_FALSE(fs::exists(household_.settings_file()) &&
               glimmerbox_test::read_file(household_.settings_file()).find(library.native()) !=
                   std::string::npos)
      << at();

  make_library(library);
  ASSERT_FALSE(HasFatalFailure());
  Phone phone;
  pair_first_phone(phone, "Sam’s phone");
  ASSERT_FALSE(HasFatalFailure());

  step("the phone uploads two photos with its own pictures, one without, and a video");
  std::vector<media::Picture> frames;
  for (int n = 0; n < 30; ++n) {
    media::Picture frame = media::marked_picture(64, 48);
    for (std::uint8_t& value : frame.rgb) {
      value = static_cast<std::uint8_t>(std::min(255, value + 4 * n));
    }
    frames.push_back(std::move(frame));
  }
  const fs::path clip = home_ / "clip.mp4";
  auto written = media::write_h264_mp4(clip, 64, 48, frames, std::nullopt, 0, true);
  ASSERT_TRUE(written) << at() << ": " << written.error();
  const std::string thumb = media::tagged_jpeg(media::marked_picture(64, 48), 1);
  const std::vector<Phone::Item> items = {
      {"IMG-1", "IMG_0001.JPG", "image/jpeg", "photo", "2026-06-01T10:00:00Z",
       media::tagged_jpeg(media::marked_picture(320, 240), 1), thumb},
      {"IMG-2", "IMG_0002.JPG", "image/jpeg", "photo", "2026-06-01T11:00:00Z",
       media::tagged_jpeg(media::marked_picture(240, 320), 1), thumb},
      {"IMG-3", "IMG_0003.JPG", "image/jpeg", "photo", "2026-06-01T12:00:00Z",
       media::tagged_jpeg(media::marked_picture(300, 200), 1), std::nullopt},
      {"VID-1", "VID_0004.MP4", "video/mp4", "video", "2026-06-01T13:00:00Z",
       glimmerbox_test::read_file(clip), thumb},
  };
  std::vector<std::string> keys;
  for (const Phone::Item& item : items) {
    auto key = phone.store(item);
    ASSERT_TRUE(key) << at() << ": " << key.error();
    keys.push_back(*key);
  }

  step("the bare photo's pictures are made on the PC");
  ASSERT_TRUE(stored_long_ago(library, keys[2])) << at();
  (void)timeline_tiles(4);

  // The viewer's strip is drawn from the library as it is when the viewer opens, so it is
  // opened again until the PC has made the bare photo's pictures.
  step("the viewer's strip shows every item's picture, the bare photo's made on the PC");
  std::string seen;
  EXPECT_TRUE(ScreenReader::wait_until(
      [&] {
        const auto app = program_app();
        if (!app) {
          return false;
        }
        const auto photos = reader_.find_all(*app, {"push button", "Photo, ", true, true});
        if (photos.empty() || !photos.back().press()) {
          return false;
        }
        const auto viewer = reader_.wait_for(*app, {"dialog", "Viewer"}, kStepWait);
        if (!viewer) {
          return false;
        }
        // The strip's pictures load once the viewer is drawn.
        int marked = 0;
        (void)ScreenReader::wait_until(
            [&] {
              const auto shown = screen();
              if (!shown) {
                return false;
              }
              marked = 0;
              seen.clear();
              for (const Node& item :
                   reader_.find_all(*viewer, {"toggle button", "Item ", true, true})) {
                const Node::Box box = item.extents();
                const bool marks = shown->shows_marks(box);
                seen += fmt::format("{} at {},{} {}x{}: {}\n", item.name(), box.x, box.y, box.width,
                                    box.height, marks ? "marked" : "not marked");
                marked += marks ? 1 : 0;
              }
              return marked == 4;
            },
            5s);
        (void)reader_.key(kEscape);
        (void)ScreenReader::wait_until(
            [&] {
              return !reader_.find(*app, {"dialog", "Viewer"}).has_value();
            },
            kStepWait);
        return marked == 4;
      },
      kPreviewsWait))
      << at() << ": not every item of the strip shows its marked corners:\n"
      << seen;

  step("the viewer opens a photo and steps with the arrow keys");
  {
    const auto app = program_app();
    ASSERT_TRUE(app) << at();
    const auto photos = reader_.find_all(*app, {"push button", "Photo, ", true, true});
    ASSERT_EQ(photos.size(), 3u) << at();
    // Newest first: the last photo is the oldest, so the arrow to the left goes newer.
    ASSERT_TRUE(photos.back().press()) << at();
    const Node viewer = need({"dialog", "Viewer"});
    ASSERT_TRUE(viewer) << at();
    const auto current = [&]() -> std::string {
      for (const Node& item : reader_.find_all(viewer, {"toggle button", "Item ", true, true})) {
        if (item.pressed()) {
          return item.name();
        }
      }
      return "";
    };
    ASSERT_TRUE(ScreenReader::wait_until([&] { return current() == "Item 4 of 4"; }, kStepWait))
        << at() << ": the viewer is on “" << current() << "”\n"
        << reader_.outline(viewer);
    ASSERT_TRUE(reader_.key(kLeft)) << at();
    EXPECT_TRUE(ScreenReader::wait_until([&] { return current() == "Item 3 of 4"; }, kStepWait))
        << at() << ": the viewer is on “" << current() << "”";
    ASSERT_TRUE(reader_.key(kRight)) << at();
    EXPECT_TRUE(ScreenReader::wait_until([&] { return current() == "Item 4 of 4"; }, kStepWait))
        << at() << ": the viewer is on “" << current() << "”";

    step("the video plays to a decoded frame");
    {
      const auto strip = reader_.find_all(viewer, {"toggle button", "Item 1 of 4"});
      ASSERT_EQ(strip.size(), 1u) << at() << "\n" << reader_.outline(viewer);
      ASSERT_TRUE(strip.front().press()) << at();
      ASSERT_TRUE(ScreenReader::wait_until([&] { return current() == "Item 1 of 4"; }, kStepWait))
          << at() << ": the viewer is on “" << current() << "”";
      const auto play = reader_.wait_for(viewer, {"push button", "Play", true}, kStepWait);
      ASSERT_TRUE(play) << at() << ": no play button\n" << reader_.outline(viewer);
      ASSERT_TRUE(play->press()) << at();
      // The clip's frames brighten as it plays; its last frames' red corner is a pink that
      // neither its poster nor the page has.
      std::string seen;
      EXPECT_TRUE(ScreenReader::wait_until(
          [&] {
            const auto shown = screen();
            const Node::Box box = viewer.extents();
            return shown && shown->has(box.x, box.y, box.width, box.height, kLateFrameRed);
          },
          kStepWait))
          << at() << ": no late frame of the video on the screen";
    }

    step("the viewer closes with Escape");
    ASSERT_TRUE(reader_.key(kEscape)) << at();
    EXPECT_TRUE(ScreenReader::wait_until(
        [&] {
          return !reader_.find(*app, {"dialog", "Viewer"}).has_value();
        },
        kStepWait))
        << at() << ": the viewer stayed open";
  }
}

// Journey 4: the program's life. Closed, the window hides and backups go on; a second start shows
// it; "Quit" in the tray's menu ends the program and leaves nothing of it to a program it started;
// the next start serves the same library with everything in it.
TEST_F(Journey, ClosedItHidesAndBacksUpAndAfterQuitTheNextStartServesTheSameLibrary) {
  // The panel that shows tray icons, which the test's display has none of.
  glimmerbox_test::TrayHostStandIn tray;
  // The desktop's file opener, which stays open until the journey ends, as an app would.
  glimmerbox_test::RecordingProgram::Behaviour stays;
  stays.wait_for_release = true;
  glimmerbox_test::RecordingProgram opener("xdg-open", stays);
  const fs::path library = home_ / "Family photos";
  Phone phone;
  first_start_with_photos(library, phone, 1);
  ASSERT_FALSE(HasFatalFailure());

  step("the photo opened in another app from the viewer");
  {
    auto tiles = timeline_tiles(1);
    ASSERT_EQ(tiles.size(), 1u) << at();
    ASSERT_TRUE(tiles.front().press()) << at();
    need({"dialog", "Viewer"});
    ASSERT_TRUE(press({"push button", "Open in another app"})) << at();
    ASSERT_EQ(opener.wait_for_launches(1).size(), 1u) << at() << ": the opener never ran";
  }

  step("the opened program holds none of the desktop's descriptors");
  const std::vector<int> opened = opener.pids();
  ASSERT_EQ(opened.size(), 1u) << at();
  {
    const std::map<int, std::string> desktop = descriptors_of(program_->pid());
    ASSERT_FALSE(desktop.empty()) << at();
    std::set<std::string> held;
    for (const auto& [fd, target] : desktop) {
      if (fd > 2 && target != "/dev/null") {
        held.insert(target);
      }
    }
    for (const auto& [fd, target] : descriptors_of(opened.front())) {
      EXPECT_FALSE(fd > 2 && held.contains(target))
          << at() << ": descriptor " << fd << " leads to the desktop's " << target;
      EXPECT_FALSE(target.starts_with("socket:"))
          << at() << ": descriptor " << fd << " is " << target;
    }
  }
  ASSERT_TRUE(reader_.key(kEscape)) << at();

  step("closing the window hides it, and the program goes on");
  glimmerbox_test::X11Windows x11;
  const auto window = x11.wait_for(program_->pid(), "Glimmerbox");
  ASSERT_TRUE(window) << at();
  x11.send_close_request(*window);
  ASSERT_TRUE(x11.wait_mapped(*window, false)) << at() << ": the window stayed";
  EXPECT_TRUE(program_->running()) << at();

  step("the phone uploads while the window is hidden");
  {
    auto stored = phone.store(photo("IMG-2", 11));
    ASSERT_TRUE(stored) << at() << ": " << stored.error();
  }

  step("a second start shows the window and ends");
  {
    Program second(household_, {}, home_ / "second-output.txt");
    EXPECT_EQ(second.wait(kStepWait), 0) << at();
  }
  EXPECT_TRUE(x11.wait_mapped(*window, true)) << at() << ": the window stayed hidden";

  step("“Quit” in the tray's menu ends the program");
  {
    const auto item = tray.wait_for_item();
    ASSERT_TRUE(item) << at() << ": the program put no icon in the tray";
    int quit = -1;
    for (const auto& [id, label] : tray.menu(*item)) {
      quit = label == "Quit (stops backups)" ? id : quit;
    }
    ASSERT_GE(quit, 0) << at() << ": the tray's menu has no “Quit (stops backups)”";
    ASSERT_TRUE(tray.click(*item, quit)) << at();
    EXPECT_EQ(program_->wait(kStepWait), 0) << at();
  }

  step("the next start serves the same library while the opened program still runs");
  ASSERT_EQ(::kill(opened.front(), 0), 0) << at() << ": the opened program ended";
  start();
  {
    std::string last;
    EXPECT_TRUE(ScreenReader::wait_until(
        [&] {
          auto info = phone.get("/v2/info");
          last = info ? info->dump() : info.error();
          return info.has_value();
        },
        kStepWait))
        << at() << ": the phone isn't answered: " << last;
  }
  EXPECT_EQ(timeline_tiles(2).size(), 2u) << at();
  opener.release();
}

// Journey 2: curation. A photo added to a new album through the album chooser, whose card then
// shows it as its cover; another removed, found in Recently removed and restored.
TEST_F(Journey, AnAlbumMadeFromTheViewerAndARemovedPhotoRestored) {
  const fs::path library = home_ / "Family photos";
  Phone phone;
  first_start_with_photos(library, phone, 2);
  ASSERT_FALSE(HasFatalFailure());

  step("the newer photo added to a new album from the viewer");
  {
    auto tiles = timeline_tiles(2);
    ASSERT_EQ(tiles.size(), 2u) << at();
    ASSERT_TRUE(tiles.front().press()) << at();
    need({"dialog", "Viewer"});
    ASSERT_TRUE(press({"push button", "Add to album"})) << at();
    need({"dialog", "Add 1 item to an album"});
    const Node field = need({"entry", "New album name"});
    ASSERT_TRUE(field && field.focus()) << at();
    ASSERT_TRUE(ScreenReader::wait_until([&] { return field.focused(); }, kStepWait)) << at();
    type_into(field, "Summer at the lake");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(press({"push button", "Make album"})) << at();
    const auto app = program_app();
    ASSERT_TRUE(app) << at();
    EXPECT_TRUE(ScreenReader::wait_until(
        [&] {
          return !reader_.find(*app, {"dialog", "Add 1 item to an album"}).has_value();
        },
        kStepWait))
        << at() << ": the album chooser stayed open";
    ASSERT_TRUE(reader_.key(kEscape)) << at();
  }

  step("the album's card shows the photo as its cover");
  ASSERT_TRUE(press({"push button", "Albums", false, true})) << at();
  {
    const Node card = need({"push button", "Open Summer at the lake"});
    ASSERT_TRUE(card) << at();
    std::string seen;
    EXPECT_TRUE(ScreenReader::wait_until(
        [&] {
          const auto shown = screen();
          const Node::Box box = card.extents();
          seen = fmt::format("{},{} {}x{}", box.x, box.y, box.width, box.height);
          return shown && shown->shows_marks(box);
        },
        kStepWait))
        << at() << ": the card at " << seen << " doesn't show the photo";
  }

  step("the older photo removed from the viewer");
  {
    auto tiles = timeline_tiles(2);
    ASSERT_EQ(tiles.size(), 2u) << at();
    ASSERT_TRUE(tiles.back().press()) << at();
    need({"dialog", "Viewer"});
    ASSERT_TRUE(press({"push button", "Remove from library"})) << at();
    need({"dialog", "Remove 1 item from the library?"});
    ASSERT_TRUE(press({"push button", "Remove 1 item"})) << at();
    EXPECT_EQ(timeline_tiles(1).size(), 1u) << at();
  }

  step("the removed photo found in Recently removed and restored");
  ASSERT_TRUE(press({"push button", "Recently removed", false, true})) << at();
  {
    const Node removed = need({"toggle button", "Photo, ", true});
    ASSERT_TRUE(removed && removed.press()) << at();
    ASSERT_TRUE(press({"push button", "Restore", true})) << at();
  }
  EXPECT_EQ(timeline_tiles(2).size(), 2u) << at();
}

// Journey 5: opening a library that exists. The library of a first start found again through
// "Open a library…" after the settings were lost; then "Open another library…" on a folder that
// holds an extra copy asks first, and opens the copy as the library when told to.
TEST_F(Journey, OpenALibraryFindsItAgainAndAnExtraCopyIsOpenedOnlyWhenTheUserSaysSo) {
  const fs::path library = home_ / "Family photos";
  Phone phone;
  first_start_with_photos(library, phone, 1);
  ASSERT_FALSE(HasFatalFailure());

  step("the program ends and its settings are lost");
  program_->signal(SIGTERM);
  ASSERT_EQ(program_->wait(kStepWait), 0) << at();
  program_.reset();
  fs::remove_all(household_.config());
  fs::create_directories(household_.config());
  // An extra copy of the library as a copy round leaves one: its files, index and keys, and the
  // copy's marker naming the library.
  const fs::path copy = home_ / "USB" / "Glimmerbox extra copy";
  fs::create_directories(copy.parent_path());
  fs::copy(library, copy, fs::copy_options::recursive);
  {
    const auto marker =
        json::parse(glimmerbox_test::read_file(library / ".glimmerbox" / "library.json"));
    ASSERT_TRUE(marker && marker->contains("library_id")) << at();
    const json::Json copy_marker = {
        {"format_version", 1},
        {"copy_id", glimmerbox_core::uuid_text(*glimmerbox_core::new_uuid())},
        {"library_id", (*marker)["library_id"]},
        {"made_on", "this PC"},
        {"created_at", "2026-06-01T09:00:00Z"}};
    glimmerbox_test::write_file(copy / ".glimmerbox" / "extra-copy.json",
                                json::dump_compact(copy_marker));
  }

  step("“Open a library…” on the library, from a first screen again");
  start();
  need({"heading", "Where should the family library live?"});
  ASSERT_TRUE(press({"push button", "Open a library…"})) << at();
  choose_folder("Choose the library folder", library);
  ASSERT_FALSE(HasFatalFailure());

  step("the library runs with its photo and its phone, and the settings keep it");
  EXPECT_EQ(timeline_tiles(1).size(), 1u) << at();
  EXPECT_TRUE(
      ScreenReader::wait_until([&] { return phone.get("/v2/info").has_value(); }, kStepWait))
      << at() << ": the phone isn't answered";
  EXPECT_TRUE(file_gets(household_.settings_file(), library.filename().native(), kStepWait))
      << at();

  step("“Open another library…” on the extra copy asks first; Cancel keeps the library");
  ASSERT_TRUE(press({"push button", "Phones & library", false, true})) << at();
  ASSERT_TRUE(press({"push button", "Open another library…"})) << at();
  choose_folder("Choose the library folder", copy);
  ASSERT_FALSE(HasFatalFailure());
  need({"dialog", "Open the extra copy as your library?"});
  ASSERT_TRUE(press({"push button", "Cancel"})) << at();
  EXPECT_TRUE(fs::exists(copy / ".glimmerbox" / "extra-copy.json")) << at();
  EXPECT_TRUE(file_gets(household_.settings_file(), library.filename().native(), kStepWait))
      << at();

  step("asked again, “Open it as the library” makes the copy the library");
  ASSERT_TRUE(press({"push button", "Open another library…"})) << at();
  choose_folder("Choose the library folder", copy);
  ASSERT_FALSE(HasFatalFailure());
  need({"dialog", "Open the extra copy as your library?"});
  ASSERT_TRUE(press({"push button", "Open it as the library"})) << at();
  EXPECT_TRUE(ScreenReader::wait_until(
      [&] { return !fs::exists(copy / ".glimmerbox" / "extra-copy.json"); }, kStepWait))
      << at() << ": the copy's marker is still there";
  EXPECT_TRUE(file_gets(household_.settings_file(), "Glimmerbox extra copy", kStepWait)) << at();
  EXPECT_EQ(timeline_tiles(1).size(), 1u) << at();
}

// Journey 3: safekeeping. An extra copy kept on a second drive through "Keep an extra copy…" and
// the real chooser, up to date; the library's folder going away is told as an away drive (never
// as a library waiting for its first phone), and the library is served again once it is back.
TEST_F(Journey, AnExtraCopyOnASecondDriveAndALibraryFolderThatGoesAwayAndComesBack) {
  const fs::path usb = home_ / "usb";
  step("a second drive, as a USB drive is");
  {
    auto mounted = mount_second_drive(home_ / "usb.img", usb);
    ASSERT_TRUE(mounted) << at() << ": " << mounted.error();
  }
  const fs::path library = home_ / "Family photos";
  Phone phone;
  first_start_with_photos(library, phone, 1);
  ASSERT_FALSE(HasFatalFailure());

  step("“Keep an extra copy…” answered with the second drive in the chooser");
  ASSERT_TRUE(press({"push button", "Phones & library", false, true})) << at();
  // The card lies below the page's fold: the button is brought into view as Tab brings it.
  {
    const Node keep = need({"push button", "Keep an extra copy…", false, false});
    ASSERT_TRUE(keep && keep.focus()) << at();
  }
  ASSERT_TRUE(press({"push button", "Keep an extra copy…"})) << at();
  choose_folder("Choose a drive (or a folder on it) for the extra copy", usb);
  ASSERT_FALSE(HasFatalFailure());

  step("the copy's card says it is up to date");
  need({"", "Up to date · last brought up to date", true, false, true});
  EXPECT_TRUE(fs::exists(usb / "Glimmerbox extra copy" / ".glimmerbox" / "library.db")) << at();
  EXPECT_TRUE(fs::exists(usb / "Glimmerbox extra copy" / ".glimmerbox" / "extra-copy.json"))
      << at();

  step("the library's folder goes away: the window says so");
  const fs::path away = home_ / "Family photos (away)";
  fs::rename(library, away);
  need({"", "Drive not connected", false, true, true});
  need({"", "Phones wait and keep their photos", false, true, true});
  {
    const auto app = program_app();
    ASSERT_TRUE(app) << at();
    // The phone is still listed, and the first phone isn't asked for.
    EXPECT_TRUE(reader_.find(*app, {"push button", "Sam’s phone", true}).has_value()) << at();
    EXPECT_FALSE(reader_.find(*app, {"heading", "Pair your first phone"}).has_value()) << at();
  }

  step("the folder is back: the library is served again");
  fs::rename(away, library);
  EXPECT_TRUE(
      ScreenReader::wait_until([&] { return phone.get("/v2/info").has_value(); }, kStepWait))
      << at() << ": the phone isn't answered";
  EXPECT_EQ(timeline_tiles(1).size(), 1u) << at();
}

}  // namespace
}  // namespace glimmerbox_e2e
