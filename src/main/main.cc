// The nuvra_desktop program: hands its arguments to the desktop entry.
#include <string>
#include <vector>

#include "main/desktop_main.h"
#include "platform/session_bus.h"

int main(int argc, char** argv) {
  // The window, the tray and the notifications look for a session bus; none of them may start one
  // that outlives the desktop.
  nuvra::platform::keep_from_starting_a_session_bus();
  return nuvra::desktop::desktop_main(std::vector<std::string>(argv, argv + argc));
}
