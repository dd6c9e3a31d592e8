// Creation and registration of the desktop program's managed states.
#include "main/managed_states.h"

#include "domain/operations/system_mode.h"
#include "main/shell/shell.h"

namespace nuvra::desktop {

DesktopManagedStates create_managed_states() {
  return DesktopManagedStates{
      .operations = std::make_shared<domain::operations::OperationsState>(
          domain::operations::operations_system_mode_path()),
  };
}

void register_managed_states(shell::ShellBuilder& builder, const DesktopManagedStates& states) {
  builder.manage(states.operations);
}

}  // namespace nuvra::desktop
