// Test support for work that must leave no thread behind: the threads this process has now.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nuvra::testing {

struct LiveThread {
  std::string id;
  // What the thread named itself (at most 15 characters), else the program's name.
  std::string name;
};

// The threads of this process at the moment of the call.
std::vector<LiveThread> live_threads();

// True while a thread of this process carries `name`.
bool thread_alive(std::string_view name);

}  // namespace nuvra::testing
