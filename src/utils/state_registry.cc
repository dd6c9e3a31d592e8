// The type-keyed state registry.
#include "utils/state_registry.h"

#include <utility>

namespace nuvra {

bool StateRegistry::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(mutex_);
  if (released_) return false;
  return states_.emplace(type, std::move(state)).second;
}

std::shared_ptr<void> StateRegistry::find_erased(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

void StateRegistry::release_all() {
  std::unordered_map<std::type_index, std::shared_ptr<void>> released;
  {
    std::lock_guard lock(mutex_);
    released_ = true;
    released.swap(states_);
  }
  // Outside the lock: a state's end may look another state up.
}

}  // namespace nuvra
