// One process-wide cell behind a lock.
#include "domain/workflow_capabilities/desktop_handle.h"

#include "utils/installed_hooks.h"

#include <mutex>

namespace nuvra::domain::workflow_capabilities {
namespace {

// Holds one shared handle for the whole process. Storing and reading take the same mutex, and a
// reader gets its own shared_ptr, so its handle stays alive after a later replacement.
struct Cell {
  std::mutex mutex;
  std::shared_ptr<invoke::AppHandle> app;
};

Cell& cell() {
  static Cell c;
  return c;
}

}  // namespace

void register_workflow_desktop_handle(std::shared_ptr<invoke::AppHandle> app) {
  // Tested before the move below empties app; storing null clears the cell without a note.
  if (app) note_hook_installed("workflow_desktop_handle");
  std::lock_guard lock(cell().mutex);
  cell().app = std::move(app);
}

std::expected<std::shared_ptr<invoke::AppHandle>, CapabilityStepError> workflow_desktop_handle() {
  std::lock_guard lock(cell().mutex);
  if (!cell().app)
    return step_error("computer_gui_desktop_unavailable",
                      "Workflow Computer Use requires the Nuvra desktop app.");
  return cell().app;
}

}  // namespace nuvra::domain::workflow_capabilities
