// The type-keyed state registry.
#include "utils/state_registry.h"

namespace nuvra {

bool StateRegistry::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(mutex_);
  return states_.emplace(type, std::move(state)).second;
}

std::shared_ptr<void> StateRegistry::find_erased(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

}  // namespace nuvra
