// The key grab of another X client.
#include "other_x_client.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <initializer_list>

namespace nuvra::desktop {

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
  XSync(display, False);
  display_ = display;
}

OtherXClient::~OtherXClient() {
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

}  // namespace nuvra::desktop
