#pragma once
// The main window: a GTK window whose web view shows only the program's own page, served from a
// files table under the page scheme, with the command bridge and the media scheme installed
// before the page loads. The window is made hidden; its page loads all the same. Main thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/src/bridge.h"
#include "desktop/src/embedded_files.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace glimmerbox_desktop::window {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Glimmerbox";
inline constexpr int kDefaultWidth = 1320;
inline constexpr int kDefaultHeight = 860;
inline constexpr int kMinWidth = 960;
inline constexpr int kMinHeight = 620;

// The page's own scheme, registered as secure. It serves only the files table: the media
// scheme's answers never touch the page's files.
inline constexpr std::string_view kPageScheme = "glimmerbox-app";
inline constexpr std::string_view kPageOrigin = "glimmerbox-app://localhost/";
inline constexpr std::string_view kIndexPage = "index.html";
// The folder below the per-user data and cache folders that the web view keeps its data in.
inline constexpr std::string_view kWebViewFolder = "webview";

struct WindowOptions {
  // The program's embedded front end, or a test's own pages.
  embedded::FileTable files;
  // The web view's own data (local storage) and cache folders.
  std::filesystem::path data_folder;
  std::filesystem::path cache_folder;
  bridge::CommandInvoker invoker;
  // Installs the media scheme (install_window_media), before the page loads.
  std::function<void(WebKitWebContext*, WebKitWebView*)> install_media;
  // The page loaded first, below kPageOrigin.
  std::string page = std::string(kIndexPage);
};

struct MainWindow {
  GtkWindow* window = nullptr;  // owned by GTK: destroy it with gtk_widget_destroy
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
};

// The window, hidden, with its page loading. The close request only hides it.
[[nodiscard]] MainWindow make_main_window(WindowOptions options);

// Shows, unminimizes and presents the window, in that order. Main thread.
void show_window(GtkWindow* window);

// glimmerbox-app://localhost/<page>
[[nodiscard]] std::string page_address(std::string_view page);

}  // namespace glimmerbox_desktop::window
