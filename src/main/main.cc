// The nuvra_desktop program: hands its arguments to the desktop entry.
#include <string>
#include <vector>

#include "main/desktop_main.h"

int main(int argc, char** argv) {
  return nuvra::desktop::desktop_main(std::vector<std::string>(argv, argv + argc));
}
