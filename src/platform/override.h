// Test injection for platform facilities: each facility's accessor returns the installed
// replacement when there is one, else the Linux stand-in.
#pragma once

#include <atomic>

namespace nuvra::platform {

template <class Interface>
std::atomic<Interface*>& override_slot() {
  static std::atomic<Interface*> slot{nullptr};
  return slot;
}

// Installs `replacement` for the facility `Interface` for its lifetime and restores the
// previous one after. The replacement must outlive this object.
template <class Interface>
class ScopedOverride {
 public:
  explicit ScopedOverride(Interface& replacement)
      : previous_(override_slot<Interface>().exchange(&replacement)) {}
  ~ScopedOverride() { override_slot<Interface>().store(previous_); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  Interface* previous_;
};

// The installed replacement, else `standin`.
template <class Interface>
Interface& current_or(Interface& standin) {
  Interface* replacement = override_slot<Interface>().load();
  return replacement ? *replacement : standin;
}

}  // namespace nuvra::platform
