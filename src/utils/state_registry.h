// Long-lived states registered once at start-up and looked up by type from any thread: the
// shell's managed states and the ones command handlers ask for are this one registry.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace nuvra {

class StateRegistry {
 public:
  // False when a state of that type is already registered (the first one stays).
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return manage_erased(std::type_index(typeid(T)), std::move(state));
  }
  template <class T>
  std::shared_ptr<T> find() const {
    return std::static_pointer_cast<T>(find_erased(std::type_index(typeid(T))));
  }

  bool manage_erased(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<void> find_erased(std::type_index type) const;
  // Lets go of every state (each ends once its last other holder lets go) and finds none from
  // here on: at the program's exit, so that what the states hold (listeners, timers on the
  // shared runtime) goes while the runtime still runs. States managed afterwards are refused.
  void release_all();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  bool released_ = false;
};

}  // namespace nuvra
