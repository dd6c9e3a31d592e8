// A client of the display other than the program under test, holding a key combination as
// another program that took it would, and the pointer's clicks. Kept apart so no X11 macro
// reaches the cases.
#pragma once

namespace nuvra::desktop {

class OtherXClient {
 public:
  // Ctrl+Shift+Space on the default display, whatever the lock keys; nothing is held when the
  // display cannot be opened (`holding()` then says so).
  OtherXClient();
  ~OtherXClient();
  OtherXClient(const OtherXClient&) = delete;
  OtherXClient& operator=(const OtherXClient&) = delete;

  bool holding() const { return display_ != nullptr; }

 private:
  void* display_ = nullptr;
};

// The pointer moved to (x, y) of the screen and its right button pressed and let go there, as
// the X server hands a person's click to the window under it; false without a display.
bool right_click_on_screen(int x, int y);

}  // namespace nuvra::desktop
