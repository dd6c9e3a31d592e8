// A client of the display other than the program under test, holding a key combination as
// another program that took it would. Kept apart so no X11 macro reaches the cases.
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

}  // namespace nuvra::desktop
