/*
 * Tests the window, the bridge and the page scheme from inside a running page: a script goes to
 * the view's run, and the JSON text of its result is compared. The fixture serves a small table of
 * its own and answers the bridge through TestCommands, which picks its reply by the command's
 * name. The front end tests use the program's real files instead and compare them with the source
 * tree. What a script can't see is read from outside: the captured log, the view's list of
 * requests, the data folder and the loopback listener.
 */
#include "desktop/src/main_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/src/log.h"
#include "tests/support/desktop/in_process_web_view.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_desktop::window {
namespace {

using bridge::Responder;
using glimmerbox_test::InProcessWebView;
using nlohmann::json;

// The paragraph shows whether this page is still the one loaded. The link has target=_blank, so
// clicking it asks for a new window and not for a navigation.
constexpr std::string_view kTestPage =
    "<!doctype html><html><head><meta charset=utf-8></head><body><p id=t>test page</p>"
    "<a id=away href='https://example.com/blank' target=_blank>away</a></body></html>";
const embedded::EmbeddedFile kTestFiles[] = {{"index.html", kTestPage},
                                             {"style/site.css", "p { color: red; }"}};

// What a script in the page read from one invoke: {"ok": answer} or {"error": text, "plain":
// whether the rejection was a plain string}.
std::string outcome_of(InProcessWebView& view, std::string_view call) {
  // The call is pasted into the script as source, so it has to be a single expression. A rejection
  // is turned into a value, which lets one comparison cover both outcomes.
  return view.run(std::string("try { return {ok: await ") + std::string(call) +
                  "}; } catch (e) { return {error: String(e), plain: typeof e === 'string'}; }");
}

json parsed(const std::string& text) {
  // With exceptions off, text that isn't JSON gives a discarded value, so the caller's comparison
  // fails instead of the test ending in a throw.
  return json::parse(text, nullptr, false);
}

// Answers by the command's name, as the program's commands would, and counts what reached it.
class TestCommands {
 public:
  // A thread that is still joinable when destroyed would end the whole test program.
  ~TestCommands() {
    for (std::thread& thread : threads_)
      thread.join();
  }

  void invoke(std::string name, std::optional<json> args, Responder responder) {
    // Counted before the name is looked at, so a count of zero means that no message came through
    // at all, known name or not.
    ++calls_;
    if (name == "now") {
      responder.succeed(R"({"on":"main"})");
    } else if (name == "later") {
      // The answer comes from another thread, possibly after invoke has returned. The lambda is
      // mutable because the moved responder is used up inside it.
      threads_.emplace_back([r = std::move(responder)]() mutable { r.succeed("[1,2,3]"); });
    } else if (name == "none") {
      // An empty answer reaches the page as null.
      responder.succeed("");
    } else if (name == "big") {
      // dump adds the two quotes that make the text a JSON string; the page sees 1048576
      // characters without them.
      responder.succeed(json(std::string(kBigBytes, 'x')).dump());
    } else if (name == "fails") {
      responder.fail(std::string(kFailure));
    } else if (name == "args") {
      // Tells a missing argument from an explicit null: invoke('args') gives given false,
      // invoke('args', null) gives given true with args null.
      json out = {{"given", args.has_value()}};
      if (args)
        out["args"] = *args;
      responder.succeed(out.dump());
    } else if (name == "drops") {
      // The responder goes out of scope unanswered.
    } else if (name == "echo") {
      // Held until all twenty are in, then answered from threads in the reverse order.
      held_.emplace_back(std::move(args), std::move(responder));
      // True once per object: held_ is never emptied, so a twenty-first call would be held without
      // an answer.
      if (held_.size() == kAtOnce) {
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
          threads_.emplace_back([a = std::move(it->first), r = std::move(it->second)]() mutable {
            // Reads the arguments unchecked, so "echo" must be called with some.
            r.succeed(json{{"echo", *a}}.dump());
          });
        }
      }
    }
  }

  static constexpr std::size_t kBigBytes = 1024 * 1024;
  static constexpr std::size_t kAtOnce = 20;
  // Holds both kinds of quotes and characters beyond ASCII, so a step that escapes or encodes the
  // text wrongly changes it.
  static constexpr std::string_view kFailure = "Can't open «Ça \"marche\"» — ñandú 写真 'x'";

  std::atomic<int> calls_{0};

 private:
  std::vector<std::thread> threads_;
  std::vector<std::pair<std::optional<json>, Responder>> held_;
};

class MainWindowTest : public ::testing::Test {
 protected:
  // Declared before view_, whose handler calls it: members are destroyed in reverse order, so the
  // view goes first.
  TestCommands commands_;
  InProcessWebView view_{kTestFiles,
                         [this](std::string name, std::optional<json> args, Responder responder) {
                           commands_.invoke(std::move(name), std::move(args), std::move(responder));
                         }};
};

TEST_F(MainWindowTest, TheBridgeCarriesEveryKindOfAnswer) {
  struct Case {
    const char* call;
    json expected;
  };
  // In these lists a group made only of pairs that begin with a text becomes a JSON object, any
  // other an array: {{"ok", {1, 2, 3}}} is {"ok":[1,2,3]}. The "drops" row shows that a responder
  // destroyed unanswered still settles the page's promise, as a rejection.
  const Case cases[] = {
      {"glimmerbox.invoke('now')", {{"ok", {{"on", "main"}}}}},
      {"glimmerbox.invoke('later', {x: 1})", {{"ok", {1, 2, 3}}}},
      {"glimmerbox.invoke('none')", {{"ok", nullptr}}},
      {"glimmerbox.invoke('fails')", {{"error", TestCommands::kFailure}, {"plain", true}}},
      {"glimmerbox.invoke('args')", {{"ok", {{"given", false}}}}},
      {"glimmerbox.invoke('args', {a: [1, 'b']})",
       {{"ok", {{"given", true}, {"args", {{"a", {1, "b"}}}}}}}},
      {"glimmerbox.invoke('args', null)", {{"ok", {{"given", true}, {"args", nullptr}}}}},
      {"glimmerbox.invoke('drops')", {{"error", "the command gave no answer"}, {"plain", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(parsed(outcome_of(view_, c.call)), c.expected);
  }
}

TEST_F(MainWindowTest, AMegabyteAnswerArrivesWhole) {
  // The content is compared inside the page, so only the length and a flag travel back. 1024 *
  // 1024 is 1048576.
  EXPECT_EQ(view_.run("const v = await glimmerbox.invoke('big'); "
                      "return [v.length, v === 'x'.repeat(v.length)];"),
            "[1048576,true]");
}

TEST_F(MainWindowTest, AMessageWithoutATextNameNeverReachesTheCommands) {
  for (const char* call :
       {"glimmerbox.invoke(5)", "glimmerbox.invoke()", "glimmerbox.invoke({command: 'now'})"}) {
    SCOPED_TRACE(call);
    EXPECT_EQ(parsed(outcome_of(view_, call)), (json{{"error", "not a command"}, {"plain", true}}));
  }
  // Posted past the page's function, as a page's own script could.
  EXPECT_EQ(view_.run("return await window.webkit.messageHandlers.glimmerbox.postMessage("
                      "{name: 'now'});"),
            "\"0not a command\"");
  // The refusals came before the commands. The raw answer above starts with a 0 that is absent
  // from the text glimmerbox.invoke rejects with.
  EXPECT_EQ(commands_.calls_, 0);
}

TEST_F(MainWindowTest, TwentyCallsAtOnceEachGetTheirOwnAnswer) {
  // All the calls start before any is awaited: "echo" answers nothing until twenty are held, so
  // awaiting them one by one would never finish. Promise.all returns results in call order,
  // whatever order they arrived in.
  const std::string answers = view_.run(
      "const calls = []; for (let n = 0; n < 20; n++) calls.push(glimmerbox.invoke('echo', {n}));"
      "return await Promise.all(calls);");
  json expected = json::array();
  for (int n = 0; n < 20; ++n)
    expected.push_back({{"echo", {{"n", n}}}});
  EXPECT_EQ(parsed(answers), expected);
}

TEST_F(MainWindowTest, TheBridgeCantBeReplacedByThePage) {
  // The assignment may throw or be ignored; the catch accepts both, and only what is there
  // afterwards counts.
  EXPECT_EQ(view_.run("try { window.glimmerbox = null; } catch (e) {} "
                      "return typeof window.glimmerbox.invoke;"),
            "\"function\"");
}

TEST_F(MainWindowTest, ThePageSchemeServesTheTableOnly) {
  EXPECT_EQ(view_.run("return document.getElementById('t').textContent;"), "\"test page\"");
  EXPECT_EQ(view_.run("const r = await fetch('style/site.css'); "
                      "return [r.status, r.headers.get('content-type'), await r.text()];"),
            R"([200,"text/css; charset=utf-8","p { color: red; }"])");
  // The refusal is a real answer with a status: fetch resolves and doesn't reject.
  EXPECT_EQ(view_.run("const r = await fetch('/no/such/page.html'); return r.status;"), "404");
}

TEST_F(MainWindowTest, NavigationsAwayAndNewWindowsAreRefusedBeforeAnyRequest) {
  // Must exist before the navigations, since the refusals are recognized by their log lines.
  glimmerbox_core::log::Capture capture;
  const std::string here = view_.run("return location.href;");
  view_.run("location.href = 'https://example.com/elsewhere';");
  // The script can return before the navigation is decided, so the test waits for the log line
  // before it goes on.
  ASSERT_TRUE(
      view_.wait_until([&] { return capture.contains("address=https://example.com/elsewhere"); }));
  view_.run("document.getElementById('away').click();");
  ASSERT_TRUE(
      view_.wait_until([&] { return capture.contains("address=https://example.com/blank"); }));
  EXPECT_EQ(view_.run("return location.href;"), here);
  EXPECT_EQ(view_.run("return document.getElementById('t').textContent;"), "\"test page\"");
  // Neither refused address may appear here: a refusal after the request had started would leave
  // one.
  for (const std::string& request : view_.requests()) {
    EXPECT_TRUE(request.starts_with("glimmerbox-app://localhost/")) << request;
  }
  // No second toplevel window was made.
  GList* toplevels = gtk_window_list_toplevels();
  // The one window is the view's own.
  EXPECT_EQ(g_list_length(toplevels), 1u);
  // Frees only the list; the windows in it aren't owned by the caller.
  g_list_free(toplevels);
}

TEST_F(MainWindowTest, AMediaAddressFailsToLoadAndThePageStays) {
  // The promise resolves on either event, so a load that wrongly succeeds shows up as "load" and
  // doesn't leave the script waiting.
  EXPECT_EQ(view_.run("return await new Promise((resolve) => { const img = new Image();"
                      "img.onload = () => resolve('load'); img.onerror = () => resolve('error');"
                      "img.src = 'glimmerbox://localhost/thumb/x'; });"),
            "\"error\"");
  EXPECT_EQ(view_.run("return document.getElementById('t').textContent;"), "\"test page\"");
}

// Media come from http://glimmerbox.localhost/ through a loopback listener set as the view's
// proxy: a page of the secure page scheme loads them, not blocked as mixed content.
TEST_F(MainWindowTest, MediaThroughTheLoopbackProxyLoadIntoThePage) {
  // The picture's width, 32, is what the page must report in the end: it proves that the image was
  // decoded and not merely fetched.
  const embedded::EmbeddedFile* picture =
      embedded::find_file(embedded::icon_files(), "glimmerbox-32.png");
  ASSERT_NE(picture, nullptr);
  // Answers every request with the same picture, whatever its target, so the try number in the
  // address doesn't matter to it.
  glimmerbox_test::LoopbackHttpServer media([&](const glimmerbox_test::ReceivedRequest&) {
    return glimmerbox_test::LoopbackHttpServer::Reply{
        glimmerbox_test::http_reply(200, {{"Content-Type", "image/png"}}, picture->bytes), false};
  });
  const std::string proxy = fmt::format("http://127.0.0.1:{}", media.port());
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
  // Set on the view's existing data manager, after the view was made.
  webkit_website_data_manager_set_network_proxy_settings(
      webkit_web_context_get_website_data_manager(view_.window().context),
      WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  // The data manager has its own copy by now.
  webkit_network_proxy_settings_free(settings);

  // The settings reach the network process in their own time: a load made before they arrive
  // goes out directly and fails, so the page tries again a few times.
  EXPECT_EQ(view_.run(R"(
    for (let attempt = 0; attempt < 50; ++attempt) {
      const width = await new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve(img.naturalWidth);
        img.onerror = () => resolve(0);
        img.src = 'http://glimmerbox.localhost/thumb/x?try=' + attempt;
      });
      if (width > 0) return width;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    return 'error';)"),
            "32");
  // Up to 50 tries with pauses of 100 ms give the settings about five seconds to arrive. Each try
  // has its own address, so an earlier failure can't be reused for it.
  const auto requests = media.requests();
  ASSERT_FALSE(requests.empty());
  // A client sends a proxy the full address and not just the path, so this target shows that the
  // request came by way of the proxy. Only the start is compared because the number of the try
  // that gets through varies.
  EXPECT_THAT(requests.front().target,
              ::testing::StartsWith("http://glimmerbox.localhost/thumb/x?try="));
}

TEST(WebViewDataTest, ThePagesLocalStorageOutlivesTheView) {
  glimmerbox_test::TempDir folder;
  const auto no_commands = [](std::string, std::optional<json>, Responder) {};
  {
    // The inner scope destroys the first view before the second opens the same folder, so the
    // value can't come from a view that is still alive.
    InProcessWebView first(kTestFiles, no_commands, "index.html", folder.path());
    EXPECT_EQ(first.run("localStorage.setItem('choice', 'kept'); return 1;"), "1");
  }
  // Kept on disk in the view's own data folder.
  EXPECT_FALSE(std::filesystem::is_empty(folder / "data"));
  // The same page and folder as before: local storage belongs to an origin, and both views load
  // theirs from the same one.
  InProcessWebView second(kTestFiles, no_commands, "index.html", folder.path());
  EXPECT_EQ(second.run("return localStorage.getItem('choice');"), "\"kept\"");
}

// The files the window's front end lists, read from the source tree.
std::vector<std::string> listed_keys() {
  // A list that can't be opened gives no keys, which the caller's count check reports.
  std::ifstream list(std::filesystem::path(GLIMMERBOX_UI_DIR) / "files.txt");
  std::vector<std::string> keys;
  for (std::string line; std::getline(list, line);) {
    // Blank lines are skipped. The keys keep their leading slash, as in "/index.html".
    if (!line.empty())
      keys.push_back(line);
  }
  return keys;
}

std::string read_whole(const std::filesystem::path& file) {
  // Binary mode keeps the bytes as they are on disk. A file that can't be opened reads as empty.
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedFrontEndTest, TheTableHoldsExactlyTheListedFilesByteForByte) {
  const std::vector<std::string> keys = listed_keys();
  // A fixed count, so adding or removing a front end file means changing this number too.
  ASSERT_EQ(keys.size(), 20u);
  std::vector<std::string> table;
  for (const embedded::EmbeddedFile& file : embedded::ui_files())
    table.push_back("/" + std::string(file.path));
  // Compared as sets because the order doesn't matter. Sets hide duplicates, so the sizes are
  // compared as well: a file listed once but held twice would pass here and fail there.
  EXPECT_EQ(std::set<std::string>(table.begin(), table.end()),
            std::set<std::string>(keys.begin(), keys.end()));
  EXPECT_EQ(table.size(), keys.size());
  for (const std::string& key : keys) {
    // Table paths have no leading slash: "/main.js" is looked up as "main.js".
    const embedded::EmbeddedFile* file = embedded::find_file(embedded::ui_files(), key.substr(1));
    ASSERT_NE(file, nullptr) << key;
    // EXPECT_TRUE keeps two whole files out of the message when they differ; the key names the
    // file instead.
    EXPECT_TRUE(file->bytes == read_whole(std::filesystem::path(GLIMMERBOX_UI_DIR) / key.substr(1)))
        << key;
  }
  // The tests and the drawings are never part of the program.
  for (const embedded::EmbeddedFile& file : embedded::ui_files()) {
    EXPECT_FALSE(file.path.starts_with("test/") || file.path.starts_with("art/")) << file.path;
  }
}

TEST(EmbeddedFrontEndTest, ThePolicyIsTheListedOneByteForByte) {
  const std::string listed = read_whole(std::filesystem::path(GLIMMERBOX_UI_DIR) / "csp.txt");
  // Pins the listed text itself: the comparison below would still pass if both sides changed
  // together. A line end in the file would count as well.
  EXPECT_EQ(listed.size(), 185u);
  EXPECT_EQ(embedded::content_security_policy(), listed);
}

TEST(EmbeddedFrontEndTest, EveryAnswerOfThePageSchemeCarriesThePolicy) {
  InProcessWebView view(embedded::ui_files(), [](std::string, std::optional<json>, Responder) {});
  EXPECT_EQ(view.run("return location.href;"), "\"glimmerbox-app://localhost/index.html\"");
  // Made a JSON string so that it compares with the parsed result of the script.
  const json policy = std::string(embedded::content_security_policy());
  // The last address isn't in the table, so the 404 answer is checked for the policy too.
  for (const std::string_view address : {"index.html", "style.css", "main.js", "no/such.js"}) {
    EXPECT_EQ(parsed(view.run(fmt::format("const r = await fetch('{}'); "
                                          "return r.headers.get('content-security-policy');",
                                          address))),
              policy)
        << address;
  }
  EXPECT_EQ(view.run("const r = await fetch('fonts/Figtree-Variable.ttf'); "
                     "return [r.status, r.headers.get('content-type')];"),
            R"([200,"font/ttf"])");
}

TEST(EmbeddedFilesTest, ContentTypesFollowTheExtension) {
  EXPECT_EQ(embedded::content_type_for("index.html"), "text/html; charset=utf-8");
  // The extension is matched whatever its case.
  EXPECT_EQ(embedded::content_type_for("js/app.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(embedded::content_type_for("icons/a.png"), "image/png");
  // A dot in a folder's name doesn't count as an extension, and a file without one gets the
  // general binary type.
  EXPECT_EQ(embedded::content_type_for("dir.d/noext"), "application/octet-stream");
  ASSERT_EQ(embedded::icon_files().size(), 3u);
  EXPECT_NE(embedded::find_file(embedded::icon_files(), "glimmerbox-256.png"), nullptr);
}

}  // namespace
}  // namespace glimmerbox_desktop::window
