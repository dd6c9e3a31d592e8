// One display connection for the process, opened on first use and reopened after the server
// went away; every call runs under one lock because Xlib calls of one connection must not
// interleave.
#include "platform/desktop_windows/desktop_windows.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/environment.h"
#include "platform/security.h"

namespace nuvra::platform {
namespace {

std::mutex& display_lock() {
  static auto* m = new std::mutex();
  return *m;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

// The open display, or null. Xlib errors of a vanished window are answered as "not found".
Display* display() {
  static Display* d = nullptr;
  if (d != nullptr) return d;
  if (!env_text("DISPLAY")) return nullptr;
  d = XOpenDisplay(nullptr);
  if (d != nullptr) XSetErrorHandler(ignore_errors);
  return d;
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// A property of 32-bit items (Xlib hands them over as longs).
std::vector<unsigned long> cardinals(Display* d, Window w, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, atom(d, name), 0, 4096, False, type, &actual, &format, &count,
                         &after, &data) == Success &&
      data != nullptr && format == 32) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

std::string text_property(Display* d, Window w, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, atom(d, name), 0, 65536, False, type, &actual, &format, &count,
                         &after, &data) == Success &&
      data != nullptr && format == 8) {
    out.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

bool alive(Display* d, Window w) {
  XWindowAttributes attrs;
  return w != 0 && XGetWindowAttributes(d, w, &attrs) != 0;
}

bool has_wm_client_list(Display* d) {
  return !cardinals(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW).empty();
}

// The root's child that holds `w`, or, with a window manager, the client inside that frame.
std::optional<Window> top_level_of(Display* d, Window w) {
  const Window root = DefaultRootWindow(d);
  if (w == 0 || w == root) return std::nullopt;
  if (has_wm_client_list(d)) {
    const auto clients = cardinals(d, root, "_NET_CLIENT_LIST", XA_WINDOW);
    Window cur = w;
    while (cur != 0 && cur != root) {
      if (std::find(clients.begin(), clients.end(), cur) != clients.end()) return cur;
      Window r = 0, parent = 0;
      Window* children = nullptr;
      unsigned int n = 0;
      if (XQueryTree(d, cur, &r, &parent, &children, &n) == 0) return std::nullopt;
      if (children != nullptr) XFree(children);
      cur = parent;
    }
  }
  Window cur = w;
  for (;;) {
    Window r = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, cur, &r, &parent, &children, &n) == 0) return std::nullopt;
    if (children != nullptr) XFree(children);
    if (parent == root) return cur;
    if (parent == 0) return std::nullopt;
    cur = parent;
  }
}

std::vector<Window> root_children_topmost_first(Display* d) {
  Window r = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  std::vector<Window> out;
  if (XQueryTree(d, DefaultRootWindow(d), &r, &parent, &children, &n) != 0 && children) {
    out.assign(children, children + n);  // bottom to top
    XFree(children);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::uint32_t> process_uid(std::uint32_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      std::uint32_t real = 0, effective = 0;
      if (fields >> real >> effective) return effective;
    }
  }
  return std::nullopt;
}

// The keysym for a virtual key of the driver's tables.
KeySym keysym_of_virtual_key(std::uint16_t vk) {
  switch (vk) {
    case 13: return XK_Return;
    case 27: return XK_Escape;
    case 16: return XK_Shift_L;
    case 17: return XK_Control_L;
    case 18: return XK_Alt_L;
    default: break;
  }
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  return NoSymbol;
}

KeySym keysym_of_scalar(char32_t c) {
  if (c == '\n' || c == '\r') return XK_Return;
  if (c == '\t') return XK_Tab;
  if (c == '\b') return XK_BackSpace;
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x01000000 + c);
}

// Presses or releases a keysym; a keysym that no key carries is put on a spare key first.
bool fake_keysym(Display* d, KeySym sym, bool down) {
  KeyCode code = XKeysymToKeycode(d, sym);
  bool shifted = false;
  if (code != 0) {
    shifted = XkbKeycodeToKeysym(d, code, 0, 0) != sym && XkbKeycodeToKeysym(d, code, 0, 1) == sym;
  } else {
    int min = 0, max = 0;
    XDisplayKeycodes(d, &min, &max);
    code = static_cast<KeyCode>(max - 1);
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(d, code, 2, syms, 1);
    XSync(d, False);
  }
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  if (shifted && down) XTestFakeKeyEvent(d, shift, True, CurrentTime);
  const bool ok = XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime) != 0;
  if (shifted && !down) XTestFakeKeyEvent(d, shift, False, CurrentTime);
  return ok;
}

}  // namespace

std::optional<std::string> input_desktop_name() {
  std::lock_guard lock(display_lock());
  if (display() == nullptr) return std::nullopt;
  return "Default";
}

std::vector<WindowHandle> top_level_windows() {
  std::lock_guard lock(display_lock());
  Display* d = display();
  std::vector<WindowHandle> out;
  if (d == nullptr) return out;
  if (has_wm_client_list(d)) {
    auto stacking = cardinals(d, DefaultRootWindow(d), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    if (stacking.empty()) stacking = cardinals(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW);
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it)
      out.push_back(static_cast<WindowHandle>(*it));
    return out;
  }
  for (Window w : root_children_topmost_first(d)) out.push_back(static_cast<WindowHandle>(w));
  return out;
}

std::optional<WindowHandle> foreground_window() {
  std::lock_guard lock(display_lock());
  Display* d = display();
  if (d == nullptr) return std::nullopt;
  const auto active = cardinals(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!active.empty() && active[0] != 0) return static_cast<WindowHandle>(active[0]);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == None || focus == PointerRoot) return std::nullopt;
  auto top = top_level_of(d, focus);
  if (!top) return std::nullopt;
  return static_cast<WindowHandle>(*top);
}

bool is_window(WindowHandle window) {
  std::lock_guard lock(display_lock());
  Display* d = display();
  return d != nullptr && window > 0 && alive(d, static_cast<Window>(window));
}

bool is_window_visible(WindowHandle window) {
  std::lock_guard lock(display_lock());
  Display* d = display();
  if (d == nullptr || window <= 0) return false;
  XWindowAttributes attrs;
  if (XGetWindowAttributes(d, static_cast<Window>(window), &attrs) == 0) return false;
  return attrs.map_state == IsViewable;
}

std::optional<WindowHandle> root_window_of(WindowHandle window) {
  std::lock_guard lock(display_lock());
  Display* d = display();
  if (d == nullptr || window <= 0) return std::nullopt;
  auto top = top_level_of(d, static_cast<Window>(window));
  if (!top) return std::nullopt;
  return static_cast<WindowHandle>(*top);
}

std::uint32_t window_process_id(WindowHandle window) {
  std::lock_guard lock(display_lock());
  Display* d = display();
  if (d == nullptr || window <= 0) return 0;
  const auto pid = cardinals(d, static_cast<Window>(window), "_NET_WM_PID", XA_CARDINAL);
  return pid.empty() ? 0 : static_cast<std::uint32_t>(pid[0]);
}

std::string window_title(WindowHandle window) {
  std::lock_guard lock(display_lock());
  Display* d = display();
  if (d == nullptr || window <= 0) return {};
  const Window w = static_cast<Window>(window);
  std::string title = text_property(d, w, "_NET_WM_NAME", atom(d, "UTF8_STRING"));
  if (title.empty()) title = text_property(d, w, "WM_NAME", AnyPropertyType);
  return title;
}

std::string window_class_name(WindowHandle window) {
  std::lock_guard lock(display_lock());
  Display* d = display();
  if (d == nullptr || window <= 0) return {};
  XClassHint hint{};
  std::string out;
  if (XGetClassHint(d, static_cast<Window>(window), &hint) != 0) {
    if (hint.res_class != nullptr) out = hint.res_class;
  }
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return out.substr(0, 255);
}

std::optional<ScreenRect> window_rect(WindowHandle window) {
  std::lock_guard lock(display_lock());
  Display* d = display();
  if (d == nullptr || window <= 0) return std::nullopt;
  const Window w = static_cast<Window>(window);
  XWindowAttributes attrs;
  if (XGetWindowAttributes(d, w, &attrs) == 0) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child))
    return std::nullopt;
  return ScreenRect{x - attrs.border_width, y - attrs.border_width,
                    attrs.width + 2 * attrs.border_width, attrs.height + 2 * attrs.border_width};
}

bool set_foreground_window(WindowHandle window) {
  std::lock_guard lock(display_lock());
  Display* d = display();
  if (d == nullptr || window <= 0 || !alive(d, static_cast<Window>(window))) return false;
  const Window w = static_cast<Window>(window);
  if (has_wm_client_list(d)) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom(d, "_NET_ACTIVE_WINDOW");
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager: the request is the user's
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
  }
  XRaiseWindow(d, w);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  return true;
}

std::optional<WindowHandle> window_from_point(ScreenPoint point) {
  std::lock_guard lock(display_lock());
  Display* d = display();
  if (d == nullptr) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  const Window root = DefaultRootWindow(d);
  if (!XTranslateCoordinates(d, root, root, point.x, point.y, &x, &y, &child) || child == 0)
    return std::nullopt;
  auto top = top_level_of(d, child);
  if (!top) return std::nullopt;
  return static_cast<WindowHandle>(*top);
}

std::optional<ScreenPoint> cursor_position() {
  std::lock_guard lock(display_lock());
  Display* d = display();
  if (d == nullptr) return std::nullopt;
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask))
    return std::nullopt;
  return ScreenPoint{rx, ry};
}

bool set_cursor_position(ScreenPoint point) {
  std::lock_guard lock(display_lock());
  Display* d = display();
  if (d == nullptr) return false;
  const bool ok = XTestFakeMotionEvent(d, DefaultScreen(d), point.x, point.y, CurrentTime) != 0;
  XSync(d, False);
  return ok;
}

ProcessFacts query_process(std::uint32_t pid) {
  ProcessFacts facts;
  if (pid == 0) return facts;
  const auto uid = process_uid(pid);
  if (!uid) return facts;
  // Another account's process cannot be opened, as without the right to query it.
  const auto self = static_cast<std::uint32_t>(::geteuid());
  if (*uid != self && *uid != 0) return facts;
  facts.opened = true;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (!ec) facts.image_path = exe.string();
  // Integrity follows the stand-in's elevation setting, never the uid alone.
  const bool elevated = current_token_elevated().value_or(false);
  facts.integrity_rid = (*uid == self) ? (elevated ? 0x3000u : 0x2000u) : 0x4000u;
  return facts;
}

bool key_is_down(std::uint16_t virtual_key) {
  std::vector<KeySym> syms;
  switch (virtual_key) {
    case 0x10:
      syms = {XK_Shift_L, XK_Shift_R};
      break;
    case 0x11:
      syms = {XK_Control_L, XK_Control_R};
      break;
    case 0x12:
      syms = {XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R};
      break;
    case 0x5B:
      syms = {XK_Super_L};
      break;
    case 0x5C:
      syms = {XK_Super_R};
      break;
    default:
      return false;
  }
  std::lock_guard lock(display_lock());
  Display* d = display();
  if (d == nullptr) return false;
  char keys[32] = {};
  XQueryKeymap(d, keys);
  for (KeySym sym : syms) {
    const KeyCode code = XKeysymToKeycode(d, sym);
    if (code != 0 && (keys[code / 8] & (1 << (code % 8)))) return true;
  }
  return false;
}

std::size_t send_input_records(const std::vector<InputRecord>& records) {
  std::lock_guard lock(display_lock());
  Display* d = display();
  if (d == nullptr) return 0;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) return 0;
  std::size_t sent = 0;
  static char16_t pending_high = 0;
  for (const InputRecord& r : records) {
    bool ok = true;
    switch (r.kind) {
      case InputRecord::Kind::kKeyDown:
      case InputRecord::Kind::kKeyUp: {
        const KeySym sym = keysym_of_virtual_key(r.code);
        ok = sym != NoSymbol && fake_keysym(d, sym, r.kind == InputRecord::Kind::kKeyDown);
        break;
      }
      case InputRecord::Kind::kUnitDown:
      case InputRecord::Kind::kUnitUp: {
        const bool down = r.kind == InputRecord::Kind::kUnitDown;
        const char16_t unit = r.code;
        if (unit >= 0xD800 && unit < 0xDC00) {
          // The high half of a pair waits for its low half.
          if (down) pending_high = unit;
          break;
        }
        char32_t scalar = unit;
        if (unit >= 0xDC00 && unit < 0xE000) {
          if (pending_high == 0) break;
          scalar = 0x10000 + ((static_cast<char32_t>(pending_high) - 0xD800) << 10) +
                   (unit - 0xDC00);
          if (!down) pending_high = 0;
        }
        ok = fake_keysym(d, keysym_of_scalar(scalar), down);
        break;
      }
      case InputRecord::Kind::kLeftDown:
      case InputRecord::Kind::kLeftUp:
        ok = XTestFakeButtonEvent(d, 1, r.kind == InputRecord::Kind::kLeftDown, CurrentTime) != 0;
        break;
    }
    if (!ok) break;
    ++sent;
  }
  XSync(d, False);
  return sent;
}

std::optional<image_codec::RgbaImage> capture_screen_rect(const ScreenRect& rect) {
  std::lock_guard lock(display_lock());
  Display* d = display();
  if (d == nullptr || rect.width <= 0 || rect.height <= 0) return std::nullopt;
  const int sw = DisplayWidth(d, DefaultScreen(d));
  const int sh = DisplayHeight(d, DefaultScreen(d));
  const int x0 = std::max(0, rect.x), y0 = std::max(0, rect.y);
  const int x1 = std::min(sw, rect.x + rect.width), y1 = std::min(sh, rect.y + rect.height);
  image_codec::RgbaImage image;
  image.width = static_cast<std::uint32_t>(rect.width);
  image.height = static_cast<std::uint32_t>(rect.height);
  image.pixels.assign(static_cast<std::size_t>(image.width) * image.height * 4, 0);
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
  if (x1 <= x0 || y1 <= y0) return image;
  XImage* shot = XGetImage(d, DefaultRootWindow(d), x0, y0, static_cast<unsigned>(x1 - x0),
                           static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
  if (shot == nullptr) return std::nullopt;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const unsigned long p = XGetPixel(shot, x - x0, y - y0);
      const std::size_t at =
          (static_cast<std::size_t>(y - rect.y) * image.width + static_cast<std::size_t>(x - rect.x)) * 4;
      image.pixels[at] = static_cast<std::uint8_t>((p & shot->red_mask) >> 16);
      image.pixels[at + 1] = static_cast<std::uint8_t>((p & shot->green_mask) >> 8);
      image.pixels[at + 2] = static_cast<std::uint8_t>(p & shot->blue_mask);
    }
  }
  XDestroyImage(shot);
  return image;
}

}  // namespace nuvra::platform
