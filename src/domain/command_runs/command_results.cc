// The outcome's verification, progress payloads, private evidence and the run results.
#include "domain/command_runs/command_results.h"

#include <filesystem>

#include <boost/json.hpp>

#include "domain/computer_use/process_identity.h"
#include "domain/workflow_capabilities/computer_use_catalog.h"
#include "domain/workflow_capabilities/computer_use_evaluation.h"
#include "invoke/app_handle.h"
#include "platform/private_files.h"
#include "storage_plane/roots.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/ordered_json.h"
#include "utils/record.h"
#include "utils/secret_patterns.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::command_runs {
using computer_use::sanitize_evidence_segment;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

std::optional<std::string> nonblank_text(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string() || trim(std::string_view(v->get_string())).empty()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<std::string> clone_directory_name(const bj::value& input) {
  const auto* o = input.if_object();
  if (!o) return std::nullopt;
  for (std::string_view key : {"directoryName", "directory_name"})
    if (auto name = nonblank_text(*o, key)) return name;
  for (std::string_view key : {"repoUrl", "url"}) {
    const auto* v = o->if_contains(key);
    if (!v || !v->is_string()) continue;
    std::string_view url = v->get_string();
    while (url.ends_with('/')) url.remove_suffix(1);
    if (const auto slash = url.rfind('/'); slash != std::string_view::npos)
      url = url.substr(slash + 1);
    if (url.ends_with(".git")) url.remove_suffix(4);
    if (!trim(url).empty()) return std::string(url);
    return std::nullopt;
  }
  return std::nullopt;
}

bj::value optional_code(const std::optional<std::int32_t>& code) {
  return code ? bj::value(*code) : bj::value(nullptr);
}

}  // namespace

OutputText output_text(std::string_view bytes, std::uint64_t budget) {
  if (bytes.size() > budget) bytes = bytes.substr(0, budget);
  auto redacted = redact_secret_patterns(utf8_lossy(bytes));
  OutputText out{std::move(redacted.text), std::nullopt, redacted.redactions, redacted.private_keys};
  const std::string trimmed(trim(out.text));
  if (!trimmed.empty()) out.preview = trimmed;
  return out;
}

bj::object redaction_report(const OutputText& out, const OutputText& err, bool truncated) {
  return bj::object{{"textRedactions", out.redactions + err.redactions},
                    {"blockedSecretHits", out.private_keys + err.private_keys},
                    {"outputTruncated", truncated}};
}

std::string command_status_text(const CommandRunOutcome& outcome) {
  if (outcome.cancelled) return "cancelled";
  if (outcome.timed_out) return "timed_out";
  return outcome.exit_code && *outcome.exit_code == 0 ? "completed" : "failed";
}

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point started) {
  const auto d = std::chrono::steady_clock::now() - started;
  return d.count() < 0 ? 0
                       : static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

CommandVerification verify_command_outcome(const PreparedCommand& command,
                                           const CommandRunOutcome& outcome) {
  CommandVerification v{
      std::string(workflow_capabilities::command_verification_method(command.action)), "", false};
  if (outcome.timed_out) {
    v.message = "Command timed out before verification.";
  } else if (!outcome.exit_code || *outcome.exit_code != 0) {
    v.message = "Command exited with " + exit_code_text(outcome.exit_code) + ".";
  } else if (command.action == 13) {
    std::error_code ec;
    const auto name = clone_directory_name(command.input);
    if (name &&
        fs::symlink_status(command.cwd / *name / ".git", ec).type() != fs::file_type::not_found &&
        !ec) {
      v.message = "Cloned repository metadata was found.";
      v.verified = true;
    } else {
      v.message = "Clone completed but repository metadata was not found.";
    }
  } else if (command.action == 58) {
    v.message = "Homebrew command succeeded; package listing was not confirmed.";
  } else if (command.action == 64) {
    auto report = json::parse(outcome.stdout_bytes);
    const bj::object* o = report ? report->if_object() : nullptr;
    const bj::value* status = o ? o->if_contains("status") : nullptr;
    if (status && status->is_string() && status->get_string() == "completed") {
      v.message = "Cleanup execution returned a completed candidate-digest report.";
      v.verified = true;
    } else {
      v.message = "Cleanup execution did not return a completed report.";
    }
  } else {
    v.message = "Command exit status satisfied the policy verification.";
    v.verified = true;
  }
  return v;
}

bj::object command_progress_payload(std::string_view request_id, std::string_view policy_id,
                                    std::uint64_t sequence, const CommandProgress& progress) {
  bj::object p{{"schemaVersion", 1},
               {"requestId", request_id},
               {"policyId", policy_id},
               {"sequence", sequence},
               {"stage", progress.stage},
               {"stream", progress.stream ? bj::value(*progress.stream) : bj::value(nullptr)},
               {"summary", truncate_chars(progress.summary, 800)}};
  if (progress.metadata) {
    if (const auto* m = progress.metadata->if_object())
      for (std::string_view key : {"status", "exitCode", "durationMs"})
        if (const auto* v = m->if_contains(key)) p[key] = *v;
    p["metadata"] = *progress.metadata;
  }
  return p;
}

CommandProgressSink make_command_progress_sink(std::shared_ptr<invoke::AppHandle> app,
                                               std::string request_id, std::string policy_id) {
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(1);
  return std::make_shared<const std::function<void(CommandProgress)>>(
      [app = std::move(app), request_id = std::move(request_id), policy_id = std::move(policy_id),
       counter](CommandProgress progress) {
        if (!app) return;
        const auto sequence = counter->fetch_add(1);
        (void)app->emit(kCommandProgressEvent, json::write(command_progress_payload(
                                                   request_id, policy_id, sequence, progress)));
      });
}

void send_command_progress(const CommandProgressSink& sink, CommandProgress progress) {
  if (sink && *sink) (*sink)(std::move(progress));
}

void report_output_chunk_progress(std::string_view stream, std::string_view bytes,
                                  const CommandProgressSink& sink) {
  if (!sink) return;
  const std::string text = redact_secret_patterns(utf8_lossy(bytes)).text;
  std::string_view last;
  std::string_view rest = text;
  while (true) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (!trim(line).empty()) last = line;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (last.empty()) return;
  send_command_progress(
      sink, CommandProgress{std::string(truncate_chars(last, 500)), std::string(stream),
                            std::string(stream), bj::value(bj::object{{"bytes", bytes.size()}})});
}

std::string exit_code_text(const std::optional<std::int32_t>& code) {
  return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}

Result<bj::object> prepare_private_evidence_dir(const ComputerUseRequestEnvelope& envelope,
                                                std::string_view kind, std::string_view sensitivity,
                                                const bj::value& payload,
                                                std::string_view id_suffix) {
  const fs::path base = storage_plane::observability_dir() / "private-evidence" / "computer-use";
  if (const auto capability =
          workflow_capabilities::find_computer_use_capability(trim(envelope.capability_id));
      capability &&
      (capability->cloud_sync_policy != workflow_capabilities::ComputerUseCloudSyncPolicy::kNever ||
       capability->share_policy != workflow_capabilities::ComputerUseSharePolicy::kNever))
    return fail("private evidence must not be cloud-synced or shared by default");
  const std::string scope =
      envelope.run_id && !trim(*envelope.run_id).empty() ? *envelope.run_id : envelope.request_id;
  const fs::path folder = base / sanitize_evidence_segment(scope);
  std::string evidence_id = "evidence-" + sanitize_evidence_segment(envelope.request_id) + "-" +
                            sanitize_evidence_segment(kind);
  if (!id_suffix.empty()) evidence_id += "-" + sanitize_evidence_segment(id_suffix);
  if (auto made = platform::ensure_private_directory(folder); !made)
    return fail("Failed to create Computer Use private evidence directory '{}': {}",
                folder.string(), made.error().text());
  bj::object document{{"schemaVersion", 1},
                      {"evidenceId", evidence_id},
                      {"requestId", envelope.request_id},
                      {"capabilityId", envelope.capability_id},
                      {"kind", kind},
                      {"sensitivity", sensitivity},
                      {"storage", "local_run_private"},
                      {"cloudSyncPolicy", "never"},
                      {"sharePolicy", "never"},
                      {"createdAt", "unix-ms:" + std::to_string(now_epoch_millis())},
                      {"payload", to_ordered_json(payload)}};
  const fs::path file = folder / (evidence_id + ".json");
  // A temporary file renamed over the old one: a kill never leaves a cut document. The file
  // keeps its members' order; only the payload is a free value, sorted.
  if (auto written = platform::write_private_file_atomic(
          file, to_json_text(OrderedJson(std::move(document)), json::Style::kPretty));
      !written)
    return fail("Failed to write Computer Use private evidence '{}': {}", file.string(),
                written.error().text());
  return bj::object{{"evidenceId", evidence_id},
                    {"kind", kind},
                    {"sensitivity", sensitivity},
                    {"storage", "local_run_private"}};
}

bj::object build_action_receipt(std::string_view action, std::string_view public_summary,
                                const std::optional<std::string>& private_summary) {
  const bool blocked = action == "blocked" || action.ends_with("_failed");
  return bj::object{
      {"action", action},
      {"publicSummary", public_summary},
      {"privateSummary", text_or_null(private_summary)},
      {"targetMatched", !blocked},
      {"hitTestPassed", nullptr},
      {"actionPerformed", !blocked},
      {"verified", !blocked},
      {"blockerCode", blocked ? bj::value(action) : bj::value(nullptr)},
      {"admissionCategory", nullptr},
      {"preObservationRef", nullptr},
      {"postObservationRef", nullptr},
      {"strategy", nullptr},
      {"targetSummary", nullptr},
      {"createdAt", "unix-ms:" + std::to_string(now_epoch_millis())},
      {"policy", bj::object{{"sensitivity", "command_output"},
                            {"artifactPolicy", "private_run_evidence"},
                            {"cloudSyncPolicy", "never"},
                            {"sharePolicy", "never"}}},
      // A refused action delivered nothing, so the same request may be sent again.
      {"delivery", blocked ? "not_delivered" : "delivered_unverified"},
      {"retrySafe", blocked},
  };
}

namespace {

bj::value approval_record_id_of(const ComputerUseRequestEnvelope& envelope) {
  if (envelope.confirmation && envelope.confirmation->approval_record_id)
    return bj::value(*envelope.confirmation->approval_record_id);
  return nullptr;
}

bj::value target_json(const std::optional<workflow_capabilities::CommandRunTarget>& t) {
  if (!t) return nullptr;
  return bj::object{{"appName", text_or_null(t->app_name)},
                    {"bundleId", text_or_null(t->bundle_id)},
                    {"windowTitle", text_or_null(t->window_title)},
                    {"url", text_or_null(t->url)},
                    {"filePathLabel", text_or_null(t->file_path_label)}};
}

}  // namespace

bj::object computer_use_blocked_result(const ComputerUseRequestEnvelope& envelope,
                                       std::string_view code, std::string_view message) {
  bj::object receipt = build_action_receipt("blocked", "Computer Use action was blocked.", {});
  receipt["policy"] =
      workflow_capabilities::computer_use_capability_policy_json(envelope.capability_id);
  return bj::object{
      {"requestId", envelope.request_id},
      {"capabilityId", envelope.capability_id},
      {"status", "blocked"},
      {"target", nullptr},
      {"receipt", std::move(receipt)},
      {"evidenceRefs", bj::array{}},
      {"artifactRefs", bj::array{}},
      {"approvalRecordId", approval_record_id_of(envelope)},
      {"error", bj::object{{"code", code}, {"message", message}, {"recoverable", true}}},
  };
}

namespace {

// The same value with every object's keys in sorted order, all the way down.
bj::value sorted_copy(const bj::value& value) {
  if (const auto* a = value.if_array()) {
    bj::array out;
    for (const bj::value& v : *a) out.push_back(sorted_copy(v));
    return out;
  }
  const auto* o = value.if_object();
  if (!o) return value;
  bj::object out;
  for (const auto* kv : record::sorted_entries(*o)) out[kv->key()] = sorted_copy(kv->value());
  return out;
}

}  // namespace

OrderedJson serialize_computer_use_result(bj::object result) {
  for (std::string_view key : {"appState", "appInventory"}) {
    if (bj::value* v = result.if_contains(key)) *v = sorted_copy(*v);
  }
  if (bj::value* c = result.if_contains("commandResult"); c && c->is_object()) {
    for (std::string_view key : {"redactionReport", "sandboxEvidence"}) {
      if (bj::value* v = c->get_object().if_contains(key)) *v = sorted_copy(*v);
    }
  }
  return OrderedJson(bj::value(std::move(result)));
}

Result<bj::object> build_command_run_result(const ComputerUseRequestEnvelope& envelope,
                                            const PreparedCommand& command,
                                            const CommandRunOutcome& outcome,
                                            const CommandVerification& verification,
                                            const CommandProgressSink& sink) {
  const auto out = output_text(outcome.stdout_bytes, command.max_output_bytes);
  const auto err = output_text(outcome.stderr_bytes, command.max_output_bytes);
  const bj::object redaction = redaction_report(out, err, outcome.output_truncated);
  const bool exit_zero = outcome.exit_code && *outcome.exit_code == 0;
  const std::string status = command_status_text(outcome);
  const std::string_view risk = workflow_capabilities::command_risk_tier(command.action);
  const std::string_view profile =
      workflow_capabilities::command_sandbox_profile(command.policy_id, command.action);

  bj::object payload{{"schemaVersion", 1},
                     {"policyId", command.policy_id},
                     {"policyLabel", command.label},
                     {"riskTier", risk},
                     {"requiresConfirmation", command.requires_confirmation},
                     {"verificationMethod", verification.method},
                     {"verified", verification.verified},
                     {"verificationSummary", verification.message},
                     {"preview", command.preview},
                     {"sandboxProfile", profile},
                     {"exitCode", optional_code(outcome.exit_code)},
                     {"timedOut", outcome.timed_out},
                     {"durationMs", outcome.duration_ms},
                     {"outputTruncated", outcome.output_truncated},
                     {"stdoutPreview", text_or_null(out.preview)},
                     {"stderrPreview", text_or_null(err.preview)},
                     {"redactionReport", redaction}};
  if (outcome.sandbox_evidence)
    payload["sandboxVm"] = *outcome.sandbox_evidence;
  else
    payload["cwd"] = outcome.cwd;
  NUVRA_TRY_LET(auto evidence, prepare_private_evidence_dir(envelope, "command_result",
                                                            "command_output", payload));

  const bool failure = outcome.cancelled || outcome.timed_out || !exit_zero;
  const std::string message =
      outcome.cancelled   ? "Command cancellation completed for the process tree."
      : outcome.timed_out ? "Command finished with a recoverable failure."
      : exit_zero         ? (verification.verified ? "Command completed and verification passed."
                                                   : "Command completed but verification needs review.")
                          : "Command finished with a recoverable failure.";
  send_command_progress(
      sink,
      CommandProgress{message, "command_finished", std::nullopt,
                      bj::value(bj::object{{"status", status},
                                           {"exitCode", optional_code(outcome.exit_code)},
                                           {"durationMs", outcome.duration_ms},
                                           {"riskTier", risk},
                                           {"requiresConfirmation", command.requires_confirmation},
                                           {"verificationMethod", verification.method},
                                           {"verified", verification.verified},
                                           {"verificationSummary", verification.message},
                                           {"sandboxProfile", profile}})});
  const std::string private_summary = "policyId=" + command.policy_id + "; status=" + status +
                                      "; exitCode=" + exit_code_text(outcome.exit_code) +
                                      "; durationMs=" + std::to_string(outcome.duration_ms);
  auto receipt = build_action_receipt("command_run",
                                      failure ? "Nuvra command finished with a recoverable failure."
                                              : "Nuvra command completed under policy.",
                                      private_summary);
  bj::value error = nullptr;
  if (failure)
    error = bj::object{{"code", outcome.cancelled   ? "command_cancelled"
                                : outcome.timed_out ? "command_timeout"
                                                    : "command_failed"},
                       {"message", "Nuvra command policy " + command.policy_id +
                                       " finished with status " + status + "."},
                       {"recoverable", true}};
  bj::object command_result{{"policyId", command.policy_id},
                            {"riskTier", risk},
                            {"requiresConfirmation", command.requires_confirmation},
                            {"verificationMethod", verification.method},
                            {"verified", verification.verified},
                            {"verificationSummary", verification.message},
                            {"status", status},
                            {"exitCode", optional_code(outcome.exit_code)},
                            {"timedOut", outcome.timed_out},
                            {"durationMs", outcome.duration_ms},
                            {"stdoutPreview", text_or_null(out.preview)},
                            {"stderrPreview", text_or_null(err.preview)},
                            {"redactionReport", redaction}};
  bj::array evidence_refs;
  evidence_refs.emplace_back(std::move(evidence));
  const std::string_view result_status = outcome.cancelled ? "cancelled"
                                         : failure         ? "failed"
                                                           : "completed";
  return bj::object{
      {"requestId", envelope.request_id},
      {"capabilityId", envelope.capability_id},
      {"status", result_status},
      {"target", target_json(command.target)},
      {"receipt", std::move(receipt)},
      {"evidenceRefs", std::move(evidence_refs)},
      {"artifactRefs", bj::array{}},
      {"commandResult", std::move(command_result)},
      {"approvalRecordId", approval_record_id_of(envelope)},
      {"error", std::move(error)},
  };
}

}  // namespace nuvra::domain::command_runs
