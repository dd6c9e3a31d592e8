// The key grab of another X client, and the pointer's clicks.
#include "other_x_client.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <initializer_list>

namespace nuvra::desktop {

// Grabs Ctrl+Shift+Space on the root window. X matches modifiers exactly, so each mix of Caps Lock
// and Mod2 (usually Num Lock) needs its own grab. Without a display, display_ is not set here.
OtherXClient::OtherXClient() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
  const Window root = DefaultRootWindow(display);
  const KeyCode space = XKeysymToKeycode(display, XK_space);
  for (unsigned lock :
       {0u, unsigned{LockMask}, unsigned{Mod2Mask}, unsigned{LockMask | Mod2Mask}}) {
    XGrabKey(display, space, ControlMask | ShiftMask | lock, root, False, GrabModeAsync,
             GrabModeAsync);
  }
  // Waits until the server has processed the grabs, so they are in force before the constructor
  // returns.
  XSync(display, False);
  display_ = display;
}

// Closing the connection also releases its grabs.
OtherXClient::~OtherXClient() {
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

bool right_click_on_screen(int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  // Screen -1 means the one the pointer is on.
  XTestFakeMotionEvent(display, -1, x, y, 0);
  XTestFakeButtonEvent(display, 3, True, 0);
  XTestFakeButtonEvent(display, 3, False, 0);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

}  // namespace nuvra::desktop
