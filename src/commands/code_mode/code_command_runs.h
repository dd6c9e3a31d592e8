// Commands of a code session run only through the controlled command runner under a named
// policy, bound to the run whose workspace they use; the free command-line form is read and
// always refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "commands/code_mode/code_mode_values.h"
#include "commands/code_mode/code_patch.h"
#include "domain/workflow_capabilities/computer_use.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::invoke {
class AppHandle;
}  // namespace nuvra::invoke

namespace nuvra::commands::code_mode {

// The capability request of a named-policy run, decoded with all of the envelope's own rules
// and kept beside the JSON it came from, which is what it writes back.
struct CodeModeCommandRequest {
  domain::workflow_capabilities::ComputerUseRequestEnvelope envelope;
  boost::json::value json;
};

}  // namespace nuvra::commands::code_mode

namespace nuvra::record {

template <>
struct Codec<commands::code_mode::CodeModeCommandRequest> {
  using Request = commands::code_mode::CodeModeCommandRequest;
  static bool read(ValueReader& r, const boost::json::value& v, Request& out);
  static bool read(json::TextReader& r, Request& out) {
    boost::json::value v;
    if (!r.read_any(v)) return false;
    ValueReader inner;
    if (!read(inner, v, out)) return r.fail(std::move(inner.message));
    return true;
  }
  static void write(json::Writer& w, const Request& v) { w.value(v.json); }
  static void to_value(boost::json::value& out, const Request& v) { out = v.json; }
};

}  // namespace nuvra::record

namespace nuvra::commands::code_mode {

struct CodeModeNamedPolicyCommandInput {
  std::string run_id;
  CodeModeCommandRequest request;
};
NUVRA_RECORD(CodeModeNamedPolicyCommandInput, "CodeModeNamedPolicyCommandInput",
             field("runId", &T::run_id), field("request", &T::request))

struct CodeModeLegacyRunCommandInput {
  std::string session_id;
  std::string project_id;
  std::filesystem::path workspace_root;
  std::filesystem::path cwd;
  std::string program;
  std::vector<std::string> args;
  CodeModeCommandApprovalInput approval;
  std::optional<std::uint64_t> timeout_ms;
};
NUVRA_RECORD(CodeModeLegacyRunCommandInput, "CodeModeLegacyRunCommandInput",
             field("sessionId", &T::session_id), field("projectId", &T::project_id),
             field("workspaceRoot", &T::workspace_root), field("cwd", &T::cwd),
             field("program", &T::program), field("args", &T::args).defaulted(),
             field("approval", &T::approval), field("timeoutMs", &T::timeout_ms), optional_tail())

// The policy form first: a value that fits it is never read as the direct form.
using CodeModeRunCommandInput =
    std::variant<CodeModeNamedPolicyCommandInput, CodeModeLegacyRunCommandInput>;
NUVRA_ENUM(CodeModeRunCommandInput, "CodeModeRunCommandInput", untagged(),
           newtype_variant<CodeModeNamedPolicyCommandInput>("named"),
           newtype_variant<CodeModeLegacyRunCommandInput>("legacy"));

// The check made after a run: "passed", "failed" or "skipped"; a readable sentence, or the
// snake_case code a refusal gave; the ids of the evidence the check used.
struct CodeModeCommandVerification {
  std::string status;
  std::string summary;
  std::vector<std::string> evidence_refs;
};
NUVRA_RECORD(CodeModeCommandVerification, "CodeModeCommandVerification",
             field("status", &T::status), field("summary", &T::summary),
             field("evidenceRefs", &T::evidence_refs))

// The answer of a run: "completed", "failed", "timed_out" or "blocked" ("blocked" for the free
// command line) and its verification. The command's output is never part of it.
struct CodeModeRunCommandResult {
  std::string status;
  std::optional<std::int32_t> exit_code;
  std::vector<CodeModeOutputRef> output_refs;
  CodeModeCommandVerification verification;
  bool timed_out = false;
  bool cancel_supported = true;
  bool raw_output_included = false;
};
NUVRA_RECORD(CodeModeRunCommandResult, "CodeModeRunCommandResult", field("status", &T::status),
             field("exitCode", &T::exit_code), field("outputRefs", &T::output_refs),
             field("verification", &T::verification), field("timedOut", &T::timed_out),
             field("cancelSupported", &T::cancel_supported),
             field("rawOutputIncluded", &T::raw_output_included))

// The controlled command runner's result envelope for a request ("status", and "commandResult"
// when a command ran). Tests put another runner in place of the program's; null restores it.
using NuvraCommandRunner = std::function<Result<boost::json::object>(
    const domain::workflow_capabilities::ComputerUseRequestEnvelope& request)>;
void set_nuvra_command_runner(NuvraCommandRunner runner);

// The run binding check, then the runner, its result envelope translated. Progress of the run
// goes to `app` when there is one.
Result<CodeModeRunCommandResult> run_code_mode_command(
    const CodeModeRunCommandInput& input, std::shared_ptr<invoke::AppHandle> app = nullptr);

Status register_code_command_run_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::code_mode
