/*
 * Inspects and drives windows over its own Xlib connection, apart from the program under test. A
 * test first gets a window id from find() or wait_for() and passes it to the other methods. The
 * waiting methods repeat a query every kPollInterval until it holds or kWaitLimit has passed on
 * the steady clock, so changes to the system time don't matter. Without a display, the methods
 * return empty or false results after the constructor has reported the failure.
 */
#include "tests/support/desktop/x11_windows.h"

// Before Xlib, whose None macro would break it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <thread>
#include <vector>

namespace glimmerbox_test {
namespace {

// Asks for one 32-bit unit. Xlib hands format 32 data over as an array of long, even where long
// has 64 bits, hence the cast to long. A property of another type comes back with a count of 0 and
// gives none.
std::optional<long> cardinal_property(Display* display, Window window, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<long> value;
  if (format == 32 && count == 1)
    value = *reinterpret_cast<long*>(data);
  XFree(data);
  return value;
}

// Reads only _NET_WM_NAME, so a window that has just the older WM_NAME gives an empty title. The
// limit of 1024 counts 32-bit units, so titles are cut at 4096 bytes.
std::string title_of(Display* display, Window window) {
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr) {
    // For this 8-bit text the count is the number of bytes.
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

}  // namespace

X11Windows::X11Windows() : display_(XOpenDisplay(nullptr)) {
  if (display_ == nullptr)
    ADD_FAILURE() << "no display: run under tests/support/with-display";
}

X11Windows::~X11Windows() {
  if (display_ != nullptr)
    XCloseDisplay(display_);
}

// Searches the whole window tree, not just the root's children, because a window manager may put a
// program's window inside a frame of its own. Within this class Window is the alias from the
// header, so Xlib's type is written ::Window.
std::optional<X11Windows::Window> X11Windows::find(pid_t pid, std::string_view title) {
  if (display_ == nullptr)
    return std::nullopt;
  const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
  std::vector<::Window> pending{DefaultRootWindow(display_)};
  while (!pending.empty()) {
    const ::Window at = pending.back();
    pending.pop_back();
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    // A zero result means the query failed and there is no child list to free.
    if (XQueryTree(display_, at, &root, &parent, &children, &count) == 0)
      continue;
    for (unsigned int i = 0; i < count; ++i) {
      const ::Window child = children[i];
      // A window without the property has no value and so never equals a pid. The title is fetched
      // only after the pid matches, which saves a round trip for the other windows.
      if (cardinal_property(display_, child, pid_atom) == pid &&
          title_of(display_, child) == title) {
        // The early return skips the XFree after the loop, so the list is freed here too.
        XFree(children);
        return child;
      }
      pending.push_back(child);
    }
    if (children != nullptr)
      XFree(children);
  }
  return std::nullopt;
}

// Looks before it sleeps, so a window that already exists is returned without delay.
std::optional<X11Windows::Window> X11Windows::wait_for(pid_t pid, std::string_view title) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto found = find(pid, title))
      return found;
    std::this_thread::sleep_for(kPollInterval);
  }
  return std::nullopt;
}

// A window that is mapped under an unmapped ancestor (IsUnviewable) counts as mapped. A failed
// query reads as not mapped.
bool X11Windows::is_mapped(Window window) {
  XWindowAttributes attributes{};
  if (display_ == nullptr || XGetWindowAttributes(display_, window, &attributes) == 0) {
    return false;
  }
  return attributes.map_state != IsUnmapped;
}

bool X11Windows::wait_mapped(Window window, bool mapped) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (is_mapped(window) == mapped)
      return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

X11Windows::Hints X11Windows::size_hints(Window window) {
  XSizeHints hints{};
  long supplied = 0;
  Hints out;
  if (display_ != nullptr && XGetWMNormalHints(display_, window, &hints, &supplied) != 0) {
    // A hint's fields mean something only when its flag is set; otherwise the minimum stays 0 × 0.
    if ((hints.flags & PMinSize) != 0) {
      out.min_width = hints.min_width;
      out.min_height = hints.min_height;
    }
    out.has_max = (hints.flags & PMaxSize) != 0;
  }
  return out;
}

X11Windows::Size X11Windows::size(Window window) {
  XWindowAttributes attributes{};
  if (display_ == nullptr || XGetWindowAttributes(display_, window, &attributes) == 0)
    return {};
  return {attributes.width, attributes.height};
}

// Asks the program to close the window and leaves the decision to it; nothing here destroys the
// window.
void X11Windows::send_close_request(Window window) {
  if (display_ == nullptr)
    return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  // Format 32 makes the receiver read the data as longs, which is why the atom and the time go
  // into data.l.
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window. XSendEvent only
  // queues it, so the flush is needed to send it now.
  XSendEvent(display_, window, False, NoEventMask, &event);
  XFlush(display_);
}

// Needs enough light pixels as well as dark ones. Every second pixel of every second row is
// sampled, so 200 hits stand for about 800 pixels.
bool X11Windows::wait_for_painted(Window window) {
  constexpr unsigned long kDark = 0x50;
  constexpr unsigned long kLight = 0xe0;
  constexpr int kEnoughPixels = 200;
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (display_ != nullptr && std::chrono::steady_clock::now() < deadline) {
    // Read again in each round, as the window may have changed size since the last one.
    const Size at = size(window);
    if (XImage* image =
            XGetImage(display_, window, 0, 0, at.width, at.height, AllPlanes, ZPixmap)) {
      // Dark text on a light page: a window not painted yet is all one colour.
      int dark = 0;
      int light = 0;
      for (int y = 0; y < at.height; y += 2) {
        for (int x = 0; x < at.width; x += 2) {
          const unsigned long pixel = XGetPixel(image, x, y);
          // Takes the pixel as 0xRRGGBB: 0x202124 splits into 0x20, 0x21 and 0x24, all below
          // kDark, and counts as dark. Colours between the two limits count as neither.
          const unsigned long r = (pixel >> 16) & 0xff;
          const unsigned long g = (pixel >> 8) & 0xff;
          const unsigned long b = pixel & 0xff;
          if (r < kDark && g < kDark && b < kDark)
            ++dark;
          if (r > kLight && g > kLight && b > kLight)
            ++light;
        }
      }
      XDestroyImage(image);
      if (dark >= kEnoughPixels && light >= kEnoughPixels)
        return true;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

// Copies the root window's image pixel by pixel into an RGB pixbuf of three bytes per pixel and
// lets gdk-pixbuf write it.
bool X11Windows::save_screen_png(const std::filesystem::path& file) {
  if (display_ == nullptr)
    return false;
  const ::Window root = DefaultRootWindow(display_);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display_, root, &attributes);
  XImage* image =
      XGetImage(display_, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (image == nullptr)
    return false;
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, attributes.width, attributes.height);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  // Rows may be padded, so a row starts at y * stride, not at y * width * 3.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < attributes.height; ++y) {
    for (int x = 0; x < attributes.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      guchar* out = pixels + y * stride + x * 3;
      // The mask picks the channel and the shift moves it to the low byte: with red in the top of
      // 24 bits, 0x336699 gives 0x33, 0x66 and 0x99.
      out[0] = static_cast<guchar>((pixel & image->red_mask) >> 16);
      out[1] = static_cast<guchar>((pixel & image->green_mask) >> 8);
      out[2] = static_cast<guchar>(pixel & image->blue_mask);
    }
  }
  XDestroyImage(image);
  // The first null declines error details, so only success or failure is known; the second ends
  // the list of options.
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr) != FALSE;
  g_object_unref(pixbuf);
  return saved;
}

}  // namespace glimmerbox_test
