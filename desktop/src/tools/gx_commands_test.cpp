// gx-commands over its standard input and output, as the browser tests' shell drives it: one
// child process per run, requests written as lines, answers read as they come.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/src/hash.h"
#include "desktop/src/server_host.h"
#include "tests/support/env.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tool as a child: requests to its standard input, answers from its standard output.
class Tool {
 public:
  explicit Tool(std::vector<std::string> extra_env = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      for (const std::string& assignment : extra_env)
        ::putenv(const_cast<char*>(assignment.c_str()));
      ::execl(GLIMMERBOX_GX_COMMANDS, GLIMMERBOX_GX_COMMANDS, "--port", "0", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Tool() {
    if (to_ != nullptr)
      std::fclose(to_);
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (from_ != nullptr)
      std::fclose(from_);
  }

  void send(const json& request) {
    const std::string line = request.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), to_);
    std::fflush(to_);
  }

  // The next answer line, and for a media answer the body that follows it.
  json next(std::string* body = nullptr) {
    std::string line;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';)
      line.push_back(static_cast<char>(c));
    json answer = json::parse(line, nullptr, false);
    if (answer.is_object() && answer.contains("length")) {
      std::string bytes(answer["length"].get<std::size_t>(), '\0');
      EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), from_), bytes.size());
      if (body != nullptr)
        *body = std::move(bytes);
    }
    return answer;
  }

  json ask(const json& request, std::string* body = nullptr) {
    send(request);
    return next(body);
  }

  // Ends the input; the exit code.
  int finish() {
    std::fclose(to_);
    to_ = nullptr;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    // Nothing follows the last answer.
    EXPECT_EQ(std::fgetc(from_), EOF);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// A folder of the test's own on the build's disk, where libraries can be made.
fs::path fresh_folder(const std::string& name) {
  const fs::path folder = fs::path(GLIMMERBOX_UI_FIXTURE).parent_path() / "ui-test-tmp" /
                          fmt::format("gx-commands-{}-{}", name, ::getpid());
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

TEST(GxCommandsTest, AnswersTheShellsRequestsOverItsStandardInputAndOutput) {
  glimmerbox_test::UserDirs dirs;
  glimmerbox_test::ScopedEnv env;
  env.set("GLIMMERBOX_LIBRARY", nullptr);
  const fs::path folder = fresh_folder("new");
  Tool tool;

  struct Case {
    json request;
    json answer;
  };
  const std::vector<Case> cases = {
      {{{"command", "nope"}}, {{"error", "Command nope not found"}}},
      {{{"command", "timeline"}, {"args", json::object()}},
       {{"error",
         "invalid args `since` for command `timeline`: command timeline missing required key "
         "since"}}},
      {{{"command", "disconnect_library"}}, {{"error", "No library is being served."}}},
      // Nothing queued for the folder dialog: it counts as cancelled.
      {{{"command", "choose_library"}, {"args", {{"create", false}}}}, {{"ok", nullptr}}},
      {{{"dialog", folder.string()}}, {{"ok", nullptr}}},
  };
  int id = 0;
  for (const Case& c : cases) {
    json request = c.request;
    request["id"] = ++id;
    json expected = c.answer;
    expected["id"] = id;
    EXPECT_EQ(tool.ask(request), expected) << request;
  }

  // The queued folder reaches choose_library, which makes the library there; the inline
  // command sent after it answers first, and each answer carries its own id.
  tool.send({{"id", "make"}, {"command", "choose_library"}, {"args", {{"create", true}}}});
  tool.send({{"id", "code"}, {"command", "install_code"}});
  const json first = tool.next();
  const json second = tool.next();
  EXPECT_EQ(first["id"], "code");
  EXPECT_TRUE(first["ok"].contains("qr_svg")) << first;
  EXPECT_EQ(second, json({{"id", "make"}, {"ok", nullptr}}));
  const json status = tool.ask({{"id", 9}, {"command", "status"}});
  EXPECT_EQ(status["ok"]["state"], "running") << status;
  EXPECT_EQ(status["ok"]["library_path"], folder.string()) << status;

  // The end of input stops it as Quit does: the library is let go, so it opens again here.
  EXPECT_EQ(tool.finish(), 0);
  glimmerbox_desktop::host::ServerHostOptions options;
  options.port = 0;
  auto again = glimmerbox_desktop::host::start_server(folder, false, options);
  EXPECT_TRUE(again) << (again ? "" : again.error());
  if (again)
    again->stop();
  fs::remove_all(folder);
}

TEST(GxCommandsTest, MediaAnswersCarryTheirStatusHeadersAndExactlyTheirBytes) {
  const fs::path fixture = fs::path(GLIMMERBOX_UI_FIXTURE) / "family";
  std::ifstream manifest_file(fixture / "manifest.json");
  const json manifest = json::parse(manifest_file, nullptr, false);
  ASSERT_TRUE(manifest.is_object()) << "the family fixture has no manifest";
  const fs::path copy = fresh_folder("family") / "library";
  fs::copy(manifest["root"].get<std::string>(), copy, fs::copy_options::recursive);
  glimmerbox_test::UserDirs dirs;
  glimmerbox_test::ScopedEnv env;
  // The copy's keys belong to the fixture's per-user data folder.
  env.set("XDG_DATA_HOME", (fixture / "xdg-data").c_str());
  env.set("GLIMMERBOX_LIBRARY", copy.c_str());
  Tool tool;
  EXPECT_EQ(tool.ask({{"id", 1}, {"command", "status"}})["ok"]["state"], "running");

  const std::string key = manifest["items"]["photo_1"]["asset_key"];
  std::string body;
  const json whole =
      tool.ask({{"id", 2}, {"media", fmt::format("/file/{}/0", key)}, {"range", nullptr}}, &body);
  ASSERT_EQ(whole["status"], 200) << whole << body;
  const std::size_t size = body.size();
  const auto header = [](const json& answer, std::string_view name) -> std::string {
    for (const json& pair : answer["headers"]) {
      if (pair[0] == name)
        return pair[1];
    }
    return "";
  };
  const json first = tool.ask(
      {{"id", 3}, {"media", fmt::format("/file/{}/0", key)}, {"range", "bytes=0-99"}}, &body);
  EXPECT_EQ(first["status"], 206);
  EXPECT_EQ(header(first, "Content-Range"), fmt::format("bytes 0-99/{}", size));
  EXPECT_EQ(first["length"], 100);
  EXPECT_EQ(body.size(), 100u);
  const json backwards = tool.ask(
      {{"id", 4}, {"media", fmt::format("/file/{}/0", key)}, {"range", "bytes=5-4"}}, &body);
  EXPECT_EQ(backwards["status"], 416);
  EXPECT_EQ(header(backwards, "Content-Range"), fmt::format("bytes */{}", size));
  EXPECT_EQ(tool.finish(), 0);
  fs::remove_all(copy.parent_path());
}

}  // namespace
