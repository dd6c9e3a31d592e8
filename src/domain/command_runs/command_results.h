// What a controlled command gives back: the executor's outcome, its verification, the progress
// records and their sink, the private evidence file, and the run and blocked results.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/workflow_capabilities/command_policy_commands.h"
#include "domain/workflow_capabilities/computer_use.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/json_helpers.h"

namespace nuvra::invoke {
class AppHandle;
}

namespace nuvra::domain::command_runs {

using workflow_capabilities::CommandPolicy;
using workflow_capabilities::ComputerUseRequestEnvelope;
using workflow_capabilities::PreparedCommand;

inline constexpr std::string_view kCommandProgressEvent = "nuvra-command-run-progress";

struct CommandRunOutcome {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::string cwd;
  std::optional<std::int32_t> exit_code;
  std::optional<boost::json::value> sandbox_evidence;
  std::uint64_t duration_ms = 0;
  bool timed_out = false;
  bool cancelled = false;
  bool output_truncated = false;
};

struct CommandVerification {
  std::string method;
  std::string message;
  bool verified = false;
};

// Only the action decides; never fails.
CommandVerification verify_command_outcome(const PreparedCommand& command,
                                           const CommandRunOutcome& outcome);

struct CommandProgress {
  std::string summary;
  std::string stage;
  std::optional<std::string> stream;
  std::optional<boost::json::value> metadata;
};

// Empty: records are dropped (the workflow road has no application to tell).
using CommandProgressSink = std::shared_ptr<const std::function<void(CommandProgress)>>;

// Stamps each record with the run's request id, policy id and a sequence from 1 and emits it
// as "nuvra-command-run-progress"; a failed emit is ignored.
CommandProgressSink make_command_progress_sink(std::shared_ptr<invoke::AppHandle> app,
                                               std::string request_id, std::string policy_id);
void send_command_progress(const CommandProgressSink& sink, CommandProgress progress);
// The payload one record becomes (the sequence given).
boost::json::object command_progress_payload(std::string_view request_id,
                                             std::string_view policy_id, std::uint64_t sequence,
                                             const CommandProgress& progress);
// The last readable line of a chunk, redacted, as an output event; nothing for blank chunks.
void report_output_chunk_progress(std::string_view stream, std::string_view bytes,
                                  const CommandProgressSink& sink);

// Whole milliseconds since `started`, never negative.
std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point started);

// "Some(<code>)" or "None".
std::string exit_code_text(const std::optional<std::int32_t>& code);

// Writes the private evidence file below observability/private-evidence/computer-use and
// returns its reference {"evidenceId", "kind", "sensitivity", "storage"}. A suffix sets apart
// records of one kind that a request writes more than once.
Result<boost::json::object> prepare_private_evidence_dir(const ComputerUseRequestEnvelope& envelope,
                                                         std::string_view kind,
                                                         std::string_view sensitivity,
                                                         const boost::json::value& payload,
                                                         std::string_view id_suffix = {});

// Budget first, then a lossy decode (a character cut at the limit becomes U+FFFD), then the
// redaction; the preview is the redacted text trimmed, or none.
struct OutputText {
  std::string text;
  std::optional<std::string> preview;
  std::size_t redactions = 0;
  std::size_t private_keys = 0;
};
OutputText output_text(std::string_view bytes, std::uint64_t budget);
// {"textRedactions", "blockedSecretHits", "outputTruncated"} of both streams.
boost::json::object redaction_report(const OutputText& out, const OutputText& err, bool truncated);
// "cancelled", "timed_out", "completed" (exit code 0) or "failed".
std::string command_status_text(const CommandRunOutcome& outcome);

// The receipt of a command run or a refusal, as the Computer Use results write it.
boost::json::object build_action_receipt(std::string_view action, std::string_view public_summary,
                                         const std::optional<std::string>& private_summary);

boost::json::object computer_use_blocked_result(const ComputerUseRequestEnvelope& envelope,
                                                std::string_view code, std::string_view message);

// A Computer Use action result as the interface receives it: the record keys in their own
// order, while the free-form values inside ("appState", "appInventory", and the command
// result's "redactionReport" and "sandboxEvidence") are written with their keys sorted.
OrderedJson serialize_computer_use_result(boost::json::object result);

// The finished run: redacted previews, evidence written, "command_finished" sent.
Result<boost::json::object> build_command_run_result(const ComputerUseRequestEnvelope& envelope,
                                                     const PreparedCommand& command,
                                                     const CommandRunOutcome& outcome,
                                                     const CommandVerification& verification,
                                                     const CommandProgressSink& sink);

}  // namespace nuvra::domain::command_runs
