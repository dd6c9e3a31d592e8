// Dictation's desktop on the X display: the foreground window as the window manager names it
// (else the top level of the focused window), the element of its process that has the keyboard
// focus through AT-SPI (in the place of UI Automation's focused element and text pattern), the
// held keys and Unicode typing through XTest. There are no Win32 edit controls here.
#pragma once

#include "platform/dictation_desktop.h"

namespace nuvra::platform {

const DictationDesktop& display_dictation_desktop();

}  // namespace nuvra::platform
