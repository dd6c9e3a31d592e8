// Execution mode texts of the element actions.
#include "domain/computer_use/action_inputs.h"

namespace nuvra::domain::computer_use {

std::string_view execution_mode_text(ElementExecutionMode mode) {
  return mode == ElementExecutionMode::kBackground ? "background" : "foreground";
}

}  // namespace nuvra::domain::computer_use
