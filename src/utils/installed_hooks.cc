/*
 * Keeps one process-wide, sorted set of hook names without duplicates, added to and copied out
 * under one mutex.
 */
#include "utils/installed_hooks.h"

#include <mutex>
#include <set>

namespace nuvra {
namespace {

struct Hooks {
  std::mutex lock;
  std::set<std::string, std::less<>> names;
};

Hooks& hooks() {
  // Never deleted, so it remains usable while other static objects are destroyed at exit.
  static Hooks* held = new Hooks();
  return *held;
}

}  // namespace

void note_hook_installed(std::string_view hook) {
  Hooks& all = hooks();
  std::lock_guard hold(all.lock);
  all.names.emplace(hook);
}

std::vector<std::string> installed_hooks() {
  Hooks& all = hooks();
  std::lock_guard hold(all.lock);
  return {all.names.begin(), all.names.end()};
}

}  // namespace nuvra
