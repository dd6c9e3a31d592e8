/*
 * Runs a single text model turn for a code session, either whole or streamed. Both handlers follow
 * the same path: the read-only guard, then check_turn to trim and validate the input, then the
 * chat model call inside joined_model_worker, which turns an exception into an error answer. The
 * streaming handler also builds a sink that forwards events to the app handle.
 */
#include "commands/code_mode/code_model_turns.h"

#include "commands/chat/runtime_text_prompt.h"
#include "invoke/handler_frame.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"

namespace nuvra::commands::code_mode {
namespace {

// The answer of a turn, as every text model turn answers: no raw payload, no key.
using CodeModeRunNuvraModelTurnResult = chat::TextModelTurnResult;

using Selection = std::optional<std::pair<std::string, std::string>>;

// Holds trimmed values with non-empty ids and prompt once check_turn succeeds. An empty selection
// leaves the choice of model to the default routing.
struct CheckedTurn {
  std::string session_id;
  std::string project_id;
  std::string prompt;
  Selection selection;
};

Result<CheckedTurn> check_turn(const CodeModeRunNuvraModelTurnInput& input) {
  CheckedTurn out{std::string(trim(input.session_id)), std::string(trim(input.project_id)),
                  std::string(trim(input.prompt_text)), std::nullopt};
  // Ids are checked before the prompt, so input lacking both gets the error about the ids.
  if (out.session_id.empty() || out.project_id.empty()) {
    return fail("Code Mode Nuvra model turn requires sessionId and projectId.");
  }
  if (out.prompt.empty()) return fail("Code Mode Nuvra model turn requires promptText.");
  // A half-filled choice is no choice: the default routing answers.
  if (const auto& s = input.provider_selection) {
    std::string provider(trim(s->provider_id));
    std::string model(trim(s->model));
    // Both halves are needed: provider "fake" with model " " trims to an empty model and leaves
    // the selection unset, without an error.
    if (!provider.empty() && !model.empty()) out.selection.emplace(provider, model);
  }
  return out;
}

}  // namespace

Status register_code_model_turn_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "code_mode_run_nuvra_model_turn", "code_mode_run_nuvra_model_turn",
      [](CodeModeRunNuvraModelTurnInput input) -> Result<CodeModeRunNuvraModelTurnResult> {
        NUVRA_TRY(storage::guard_read_only_write("code_mode.run_nuvra_model_turn"));
        NUVRA_TRY_LET(CheckedTurn turn, check_turn(input));
        // Capturing turn by reference works because joined_model_worker calls the lambda in place
        // and returns only after it has finished.
        return joined_model_worker(kModelWorkerFailed, [&] {
          return chat::run_text_model_turn(turn.prompt, turn.selection);
        });
      },
      invoke::json_arg<CodeModeRunNuvraModelTurnInput>("input")));
  return invoke::add_blocking_command(
      table, "code_mode_run_nuvra_model_turn_stream", "code_mode_run_nuvra_model_turn_stream",
      [](invoke::AppHandle& app,
         CodeModeRunNuvraModelTurnInput input) -> Result<CodeModeRunNuvraModelTurnResult> {
        NUVRA_TRY(storage::guard_read_only_write("code_mode.run_nuvra_model_turn_stream"));
        NUVRA_TRY_LET(CheckedTurn turn, check_turn(input));
        invoke::AppHandle* handle = &app;
        // The sink receives the trimmed ids, so a request for " s1 " emits events for "s1". It
        // holds a plain pointer to app, which must stay valid for as long as the sink is used.
        const runtime::nuvra_runtime::CodeModeStreamSink sink{
            turn.session_id, turn.project_id,
            [handle](std::string_view event, std::string_view payload) {
              return handle->emit(event, payload);
            }};
        return joined_model_worker(kStreamingModelWorkerFailed, [&] {
          return chat::run_text_model_turn_streaming(turn.prompt, turn.selection, sink);
        });
      },
      invoke::app_arg(), invoke::json_arg<CodeModeRunNuvraModelTurnInput>("input"));
}

}  // namespace nuvra::commands::code_mode
