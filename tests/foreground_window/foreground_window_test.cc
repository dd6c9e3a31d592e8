// The focused window read through _NET_ACTIVE_WINDOW: title, process, executable and frame of a
// real X window, nothing when the window manager names none, nothing without a display.
#include "platform/foreground_window.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, ...) would clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace nuvra::platform {
namespace {

class ForegroundWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
      if (std::getenv("NUVRA_XVFB_MISSING") != nullptr && std::getenv("CI") == nullptr) {
        GTEST_SKIP() << "Xvfb is not installed";
      }
      FAIL() << "no display: run this test under scripts/with-xvfb";
    }
    d_ = XOpenDisplay(display);
    ASSERT_NE(d_, nullptr);
    root_ = DefaultRootWindow(d_);
  }
  void TearDown() override {
    if (d_) XCloseDisplay(d_);
  }
  // Plays the window manager: names the active window on the root.
  void set_active(Window w) {
    const Atom active = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    XChangeProperty(d_, root_, active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&w), 1);
    XSync(d_, False);
  }
  Window make_window(const std::string& title, int x, int y, unsigned w, unsigned h,
                     unsigned long pid = static_cast<unsigned long>(::getpid()),
                     bool mapped = true) {
    Window win = XCreateSimpleWindow(d_, root_, x, y, w, h, 0, 0, 0);
    const Atom name = XInternAtom(d_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
    XChangeProperty(d_, win, name, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XChangeProperty(d_, win, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    if (mapped) XMapWindow(d_, win);
    XSync(d_, False);
    return win;
  }
  Display* d_ = nullptr;
  Window root_ = 0;
};

TEST_F(ForegroundWindowTest, ReadsTheActiveWindowOfTheWindowManager) {
  EXPECT_FALSE(foreground_windows().foreground());
  const Window w = make_window("notes.txt – 编辑器", 40, 30, 320, 200);
  set_active(w);
  auto f = foreground_windows().foreground();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->title, "notes.txt – 编辑器");
  EXPECT_EQ(f->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(f->image_path, std::filesystem::read_symlink("/proc/self/exe").string());
  ASSERT_TRUE(f->rect);
  EXPECT_EQ(f->rect->x, 40);
  EXPECT_EQ(f->rect->y, 30);
  EXPECT_EQ(f->rect->width, 320);
  EXPECT_EQ(f->rect->height, 200);

  // A window that went away leaves nothing to read but does not end the program.
  XDestroyWindow(d_, w);
  XSync(d_, False);
  auto gone = foreground_windows().foreground();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->title);
  EXPECT_EQ(gone->pid, 0u);
  set_active(0);
  EXPECT_FALSE(foreground_windows().foreground());
}

// The frames in the order the list gives them, as (x, y, width, height).
std::vector<std::array<double, 4>> frames_of(std::uint32_t pid) {
  std::vector<std::array<double, 4>> out;
  for (const auto& r : foreground_windows().process_windows(pid)) {
    out.push_back({r.x, r.y, r.width, r.height});
  }
  return out;
}

TEST_F(ForegroundWindowTest, ListsTheShownWindowsOfOneProcess) {
  const auto own = static_cast<std::uint32_t>(::getpid());
  const std::uint32_t other = own + 1;
  const Window a = make_window("a", 10, 20, 300, 200);
  const Window b = make_window("b", 400, 50, 120, 90, other);
  const Window hidden = make_window("hidden", 5, 5, 50, 50, own, false);
  const Window c = make_window("c", 60, 70, 640, 480);
  // Without a window manager the root's children are the candidates.
  EXPECT_EQ(frames_of(own), (std::vector<std::array<double, 4>>{{10, 20, 300, 200},
                                                                {60, 70, 640, 480}}));
  EXPECT_EQ(frames_of(other), (std::vector<std::array<double, 4>>{{400, 50, 120, 90}}));
  EXPECT_TRUE(frames_of(0).empty());
  // With one, only what it manages, in its order.
  const Atom list = XInternAtom(d_, "_NET_CLIENT_LIST", False);
  unsigned long managed[] = {c, hidden, b};
  XChangeProperty(d_, root_, list, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(managed), 3);
  XSync(d_, False);
  EXPECT_EQ(frames_of(own), (std::vector<std::array<double, 4>>{{60, 70, 640, 480}}));
  EXPECT_EQ(frames_of(other), (std::vector<std::array<double, 4>>{{400, 50, 120, 90}}));
  XDeleteProperty(d_, root_, list);
  for (Window w : {a, b, hidden, c}) XDestroyWindow(d_, w);
  XSync(d_, False);
  EXPECT_TRUE(frames_of(own).empty());
}

TEST(ForegroundWindowWithoutDisplayTest, NothingWithoutADisplay) {
  const char* saved = std::getenv("DISPLAY");
  const std::string keep = saved ? saved : "";
  ::unsetenv("DISPLAY");
  EXPECT_FALSE(foreground_windows().foreground());
  EXPECT_TRUE(foreground_windows().process_windows(static_cast<std::uint32_t>(::getpid())).empty());
  if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
}

}  // namespace
}  // namespace nuvra::platform
