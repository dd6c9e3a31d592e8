// One answer of the configured text model for a code session, outside any chat run: whole, or
// streamed to the interface as "code-mode://nuvra-model-turn-stream" events.
#pragma once

#include <optional>
#include <string>

#include "invoke/command_table.h"
#include "utils/record.h"

namespace nuvra::commands::code_mode {

struct CodeModeRunNuvraModelTurnProviderSelectionInput {
  std::string provider_id;
  std::string model;
};
NUVRA_RECORD(CodeModeRunNuvraModelTurnProviderSelectionInput,
             "CodeModeRunNuvraModelTurnProviderSelectionInput",
             field("providerId", &T::provider_id), field("model", &T::model))

struct CodeModeRunNuvraModelTurnInput {
  std::string session_id;
  std::string project_id;
  std::string prompt_text;
  std::optional<CodeModeRunNuvraModelTurnProviderSelectionInput> provider_selection;
};
NUVRA_RECORD(CodeModeRunNuvraModelTurnInput, "CodeModeRunNuvraModelTurnInput",
             field("sessionId", &T::session_id), field("projectId", &T::project_id),
             field("promptText", &T::prompt_text),
             field("providerSelection", &T::provider_selection), optional_tail())

Status register_code_model_turn_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::code_mode
