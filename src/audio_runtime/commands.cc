// Handlers of the audio runtime commands: each runs its block on the blocking pool and answers
// the status record or the artifact report as JSON.
#include "audio_runtime/commands.h"

#include "audio_runtime/download_terminal.h"
#include "audio_runtime/sidecar.h"
#include "audio_runtime/state.h"
#include "invoke/handler_frame.h"

namespace nuvra::audio_runtime {

namespace {

// Registers the audio runtime commands and turns their results into JSON text. The status read is
// a sync command; the others are registered as blocking ones. Handlers that need the runtime take
// it from `local_audio_runtime()`, so start, stop and status calls all act on the same state.
// Statuses and artifact reports pass through the small helpers here, which hand on a serialization
// failure as the command's error.
Result<RawJson> status_json(AudioRuntimeStatus status) {
  NUVRA_TRY_LET(std::string text, serialize_audio_runtime_status(std::move(status)));
  return RawJson{std::move(text)};
}

// Takes the whole Result so a handler can wrap its call in one expression; the error is passed on
// before the report is dereferenced.
Result<RawJson> report_json(Result<AudioRuntimeArtifactReport> report) {
  if (!report) return fail(report.error());
  NUVRA_TRY_LET(std::string text, serialize_audio_runtime_artifact_report(std::move(*report)));
  return RawJson{std::move(text)};
}

// A call without `input` is valid and gets the default options, as when prepare is called with
// `{}`.
AudioRuntimePrepareOptions options_or_default(std::optional<AudioRuntimePrepareOptions> input) {
  return input ? std::move(*input) : AudioRuntimePrepareOptions{};
}

}  // namespace

// A registration that fails ends the function with its error, so the commands after it are not
// added.
Status register_audio_runtime_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_sync_command(table, "audio_runtime_get_status", [] {
    return status_json(audio_runtime_status(local_audio_runtime()));
  }));
  NUVRA_TRY(invoke::add_blocking_command(table, "audio_runtime_health_check",
                                         "audio_runtime.health_check", [] {
                                           // The refresh has to come before the status is read, or
                                           // the answer would show the state from before the
                                           // check.
                                           LocalAudioRuntime& runtime = local_audio_runtime();
                                           refresh_audio_runtime_health(runtime);
                                           return status_json(audio_runtime_status(runtime));
                                         }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "audio_runtime_inspect_artifacts", "audio_runtime.inspect",
      [](std::optional<AudioRuntimePrepareOptions> input) {
        // Unlike prepare, inspect is not handed the runtime, only the options.
        return report_json(run_audio_runtime_inspect(options_or_default(std::move(input))));
      },
      invoke::json_arg<std::optional<AudioRuntimePrepareOptions>>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "audio_runtime_prepare", "audio_runtime.prepare",
      [](std::optional<AudioRuntimePrepareOptions> input) {
        return report_json(
            run_audio_runtime_prepare(local_audio_runtime(), options_or_default(std::move(input))));
      },
      invoke::json_arg<std::optional<AudioRuntimePrepareOptions>>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "audio_runtime_start", "audio_runtime.start", []() -> Result<RawJson> {
        // The return type is spelled out because the lambda returns from two places: the early
        // error of a failed start and the serialized status.
        NUVRA_TRY_LET(AudioRuntimeStatus status, start_audio_sidecar(local_audio_runtime()));
        return status_json(std::move(status));
      }));
  NUVRA_TRY(invoke::add_blocking_command(table, "audio_runtime_stop", "audio_runtime.stop", [] {
    return status_json(stop_audio_sidecar(local_audio_runtime()));
  }));
  // A failed stop never keeps the sidecar from starting again; only the start is reported.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "audio_runtime_restart", "audio_runtime_restart", []() -> Result<RawJson> {
        LocalAudioRuntime& runtime = local_audio_runtime();
        (void)stop_audio_sidecar(runtime);
        NUVRA_TRY_LET(AudioRuntimeStatus status, start_audio_sidecar(runtime));
        return status_json(std::move(status));
      }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "audio_runtime_open_download_terminal", "audio_runtime.open_download_terminal",
      [](AudioRuntimeOpenDownloadTerminalInput input) {
        // The input is not optional here, since an artifact must be named; the result record is
        // returned as it is, without a JSON helper.
        return open_audio_download_terminal(input.artifact_id);
      },
      invoke::json_arg<AudioRuntimeOpenDownloadTerminalInput>("input")));
  return ok();
}

// Only hands over the function pointer; nothing is registered until the receiver calls it.
invoke::CommandFamily audio_runtime_command_family() {
  return invoke::CommandFamily{.name = "audio runtime",
                               .register_commands = register_audio_runtime_commands};
}

}  // namespace nuvra::audio_runtime
