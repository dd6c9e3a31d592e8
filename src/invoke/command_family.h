// A command family as the programs wire it in: its name, the function that registers its
// commands, and the managed states those commands read, so the wiring can check that every
// one of them is created.
#pragma once

#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::invoke {

// A managed state by its type (the key handlers look it up by) and a name for messages.
struct StateDeclaration {
  std::type_index type;
  std::string_view name;

  friend bool operator==(const StateDeclaration&, const StateDeclaration&) = default;
};

template <class T>
StateDeclaration declare_state(std::string_view name) {
  return StateDeclaration{std::type_index(typeid(T)), name};
}

struct CommandFamily {
  // As the desktop's log names it: "[Startup] <name> commands not registered: ...".
  std::string_view name;
  Status (*register_commands)(CommandTable& table) = nullptr;
  std::vector<StateDeclaration> states;
};

}  // namespace nuvra::invoke
