// Test support for work that must leave no thread behind: the threads this process has now.
#pragma once

#include <set>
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

// The ids of this process's threads, for a later look at which are new. The thread checker
// starts a thread of its own beside the first thread a program makes and keeps it to the end,
// so one thread is made and joined first: that one never shows as new.
std::set<std::string> thread_ids_for_baseline();

// The threads of this process whose ids are not in `baseline`, looked at again (as `eventually`
// does) until none is left: a joined thread can stay listed for a moment after its join
// returns, while the kernel finishes its exit. A thread still running stays listed.
std::vector<LiveThread> threads_left_beyond(const std::set<std::string>& baseline);

// True while a thread of this process carries `name`.
bool thread_alive(std::string_view name);

// True once no thread carries `name`, looked at again as `eventually` does (a joined thread can
// stay listed for a moment after its join returns); false if one is still there.
bool thread_gone(std::string_view name);

}  // namespace nuvra::testing
