// tavrel from process entry to its end: start-up in its fixed order, the accept loop, and the
// watch on the desktop's owner pipe.
#pragma once

#include <span>
#include <string>

namespace nuvra::tavrel {

// Exit status 0 after the owner pipe closes, 1 after a start-up or accept failure (its text on
// standard error). Ends the process itself, so it never returns while serving.
[[noreturn]] void run_tavrel_service(std::span<const std::string> args);

}  // namespace nuvra::tavrel
