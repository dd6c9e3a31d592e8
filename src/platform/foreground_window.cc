// The active window through EWMH properties; a display is opened per question, so no
// connection outlives the call or is shared between threads.
#include "platform/foreground_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/override.h"

namespace nuvra::platform {
namespace {

// Lets a unique_ptr own the connection, so every return after a successful XOpenDisplay closes it;
// the deleter is not called for a null pointer.
struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// Errors of a window that went away mid-question must not end the program.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Reads a property that holds exactly one 32-bit item, such as a window id or a pid. A property
// that is absent, of another type or holding another number of items gives nullopt, so callers
// need no further check of the format.
std::optional<unsigned long> window_property(Display* d, Window w, const char* name, Atom type) {
  // With True the atom is looked up but not created: a name the server has never seen cannot be
  // set on a window, so the question ends here.
  const Atom atom = XInternAtom(d, name, True);
  if (atom == None) return std::nullopt;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, atom, 0, 1, False, type, &actual, &format, &count, &after, &data) !=
          Success ||
      !data) {
    return std::nullopt;
  }
  std::optional<unsigned long> out;
  // Xlib delivers items of format 32 as C longs, which take 8 bytes on 64-bit Linux, so the data
  // is read as unsigned long and not as a 32-bit integer.
  if (count == 1 && format == 32) out = *reinterpret_cast<unsigned long*>(data);
  XFree(data);
  return out;
}

// Prefers the UTF-8 title and falls back to the older WM_NAME through XFetchName. An empty title
// counts as none.
std::optional<std::string> window_title(Display* d, Window w) {
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length counts 32-bit units, so at most 4096 * 4 = 16384 bytes are read. An absent property
  // also returns Success but leaves `data` null, which is why both are tested before the fallback
  // is skipped.
  if (XGetWindowProperty(d, w, net_name, 0, 4096, False, utf8, &actual, &format, &count, &after,
                         &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  } else {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      title = name;
      XFree(name);
    }
  }
  // The property is copied by its length and may contain NULs; the title ends at the first one, so
  // "ab\0cd" becomes "ab".
  if (const auto nul = title.find('\0'); nul != std::string::npos) title.resize(nul);
  if (title.empty()) return std::nullopt;
  return title;
}

}  // namespace

std::optional<ForegroundWindow> ForegroundWindows::foreground() const {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::nullopt;
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(name));
  if (!display) return std::nullopt;
  Display* d = display.get();
  // Xlib keeps one error handler for the whole process, and its default one exits the program. It
  // is replaced before the first request about a window, because that window can vanish at any
  // time.
  auto* previous = XSetErrorHandler(ignore_x_error);
  std::optional<ForegroundWindow> out;
  const Window root = DefaultRootWindow(d);
  // A value of 0 means that no window is active; `out` then stays empty, but control still reaches
  // the XSync and the restoring of the handler below.
  if (auto active = window_property(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
      active && *active != 0) {
    const Window w = static_cast<Window>(*active);
    ForegroundWindow f;
    f.title = window_title(d, w);
    if (auto pid = window_property(d, w, "_NET_WM_PID", XA_CARDINAL)) {
      f.pid = static_cast<std::uint32_t>(*pid);
      // The error_code form keeps a process that has ended, or whose link may not be read, from
      // throwing; the window is then reported with its pid but without an image path.
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink(
          std::filesystem::path("/proc") / std::to_string(f.pid) / "exe", ec);
      if (!ec && !exe.empty()) f.image_path = exe.string();
    }
    XWindowAttributes attrs{};
    Window child = 0;
    int x = 0, y = 0;
    // The position in `attrs` is relative to the parent, often a frame added by the window
    // manager, so the window's own corner (0, 0) is translated to root coordinates instead. Width
    // and height come from `attrs` unchanged.
    if (XGetWindowAttributes(d, w, &attrs) &&
        XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child)) {
      f.rect = ForegroundWindowRect{static_cast<double>(x), static_cast<double>(y),
                                    static_cast<double>(attrs.width),
                                    static_cast<double>(attrs.height)};
    }
    out = std::move(f);
  }
  // Waits until the server has answered every request, so that late errors still reach
  // ignore_x_error and not the restored handler.
  XSync(d, False);
  XSetErrorHandler(previous);
  return out;
}

// Collects candidate windows first, then keeps those that carry `pid` and are visible. A pid of 0
// returns nothing, as ForegroundWindow uses 0 for an unknown process.
std::vector<ForegroundWindowRect> ForegroundWindows::process_windows(std::uint32_t pid) const {
  std::vector<ForegroundWindowRect> out;
  const char* name = std::getenv("DISPLAY");
  if (pid == 0 || !name || !*name) return out;
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(name));
  if (!display) return out;
  Display* d = display.get();
  auto* previous = XSetErrorHandler(ignore_x_error);
  const Window root = DefaultRootWindow(d);
  // The window manager's list of managed windows; without one, the root's children.
  std::vector<Window> candidates;
  const Atom list = XInternAtom(d, "_NET_CLIENT_LIST", True);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (list != None &&
      XGetWindowProperty(d, root, list, 0, 4096, False, XA_WINDOW, &actual, &format, &count,
                         &after, &data) == Success &&
      data) {
    const auto* windows = reinterpret_cast<unsigned long*>(data);
    // The format is tested in the loop condition, so a list in an unexpected format yields no
    // candidates and its data is still freed below.
    for (unsigned long i = 0; format == 32 && i < count; ++i) {
      candidates.push_back(static_cast<Window>(windows[i]));
    }
    XFree(data);
  } else {
    Window root_back = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, root, &root_back, &parent, &children, &n) && children) {
      candidates.assign(children, children + n);
      XFree(children);
    }
  }
  for (const Window w : candidates) {
    const auto owner = window_property(d, w, "_NET_WM_PID", XA_CARDINAL);
    // A window without the pid property cannot be matched to a process and is passed over.
    if (!owner || static_cast<std::uint32_t>(*owner) != pid) continue;
    XWindowAttributes attrs{};
    Window child = 0;
    int x = 0, y = 0;
    // IsViewable requires the window and all its ancestors to be mapped, so hidden and unmapped
    // windows are left out.
    if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable &&
        XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child)) {
      out.push_back(ForegroundWindowRect{static_cast<double>(x), static_cast<double>(y),
                                         static_cast<double>(attrs.width),
                                         static_cast<double>(attrs.height)});
    }
  }
  XSync(d, False);
  XSetErrorHandler(previous);
  return out;
}

// The static object is built once, on first use, and lives until the process ends, so the returned
// reference stays valid while no override is in place.
const ForegroundWindows& foreground_windows() {
  static const ForegroundWindows standin;
  return current_or<const ForegroundWindows>(standin);
}

}  // namespace nuvra::platform
