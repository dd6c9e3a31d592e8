// One answer of the configured text model for a code session, outside any chat run: whole, or
// streamed to the interface as "code-mode://nuvra-model-turn-stream" events.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/runtime.h"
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

// The turn's answer, or "<prefix>task <id> panicked ..." when the worker running it threw: the
// page is told which worker failed instead of the pool's generic label.
template <class Turn>
auto joined_model_worker(std::string_view prefix, Turn turn) -> decltype(turn()) {
  try {
    return turn();
  } catch (const std::exception& e) {
    return fail("{}{}", prefix, runtime::panicked_text(runtime::next_task_id(), e.what()));
  } catch (...) {
    return fail("{}{}", prefix, runtime::panicked_text(runtime::next_task_id(), std::nullopt));
  }
}
inline constexpr std::string_view kModelWorkerFailed = "Code Mode Nuvra model worker failed: ";
inline constexpr std::string_view kStreamingModelWorkerFailed =
    "Code Mode Nuvra streaming model worker failed: ";

Status register_code_model_turn_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::code_mode
