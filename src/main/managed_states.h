// The states the desktop program registers with the shell before its setup hook runs, shared
// by reference with every command and task for the rest of the process.
#pragma once

#include <memory>

namespace nuvra::shell {
class ShellBuilder;
}
namespace nuvra::domain::operations {
class OperationsState;
}

namespace nuvra::desktop {

struct DesktopManagedStates {
  std::shared_ptr<domain::operations::OperationsState> operations;
};

// Creates the states: OperationsState around the operations system mode file of the data
// directory.
DesktopManagedStates create_managed_states();

// Registers them with the builder, in their fixed order.
void register_managed_states(shell::ShellBuilder& builder, const DesktopManagedStates& states);

}  // namespace nuvra::desktop
