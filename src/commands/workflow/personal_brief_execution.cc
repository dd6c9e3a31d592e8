// Personal brief run preparation, node result and input-failure event.
#include "commands/workflow/personal_brief_execution.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

#include <boost/json.hpp>

#include "commands/workflow/personal_brief.h"
#include "domain/execution_ledger/ledger_service.h"
#include "domain/execution_ledger/run_events.h"
#include "domain/live_artifacts/artifact_refs.h"
#include "domain/live_artifacts/store.h"
#include "domain/workflow/workflow_execution_store.h"
#include "domain/workflow_expressions/node_parameters.h"
#include "storage/app_database.h"
#include "utils/hash.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/record.h"
#include "utils/record_reread.h"
#include "utils/text.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wf = domain::workflow;

// Nearly all refusals during preparation share this code, so the caller cannot tell from it which
// check failed.
Error scope_changed() { return Error(std::string(kBriefScopeChanged)); }

// Returns null both for a missing key and for a value that is no object, so callers can chain
// lookups without testing the type first. A key holding JSON null still gives a non-null pointer.
const bj::value* member(const bj::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// JSON equality where 5 and 5.0 differ.
bool strict_equal(const bj::value& a, const bj::value& b) {
  // A double equals only another double, so 5 and 5.0 differ. Signed and unsigned integers fall
  // through to the last comparison, where 5 equals 5 in either form.
  if (a.kind() == bj::kind::double_ || b.kind() == bj::kind::double_) {
    return a.kind() == b.kind() && a == b;
  }
  if (a.is_object() && b.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    // With equal sizes, finding each key of x in y proves that the key sets match, so key order
    // does not matter.
    if (x.size() != y.size()) return false;
    for (const auto& m : x) {
      const bj::value* other = y.if_contains(m.key());
      if (!other || !strict_equal(m.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!strict_equal(x[i], y[i])) return false;
    }
    return true;
  }
  return a == b;
}

// The method must equal one of two fixed objects that differ only in inputMode. An extra key, a
// missing one, or maxThreads written as 5.0 is refused.
bool is_brief_method(const bj::value& method) {
  for (std::string_view mode : {"transient_selected_threads", "inbox_triage"}) {
    const bj::value want = bj::object{{"schemaVersion", 1},
                                      {"goal", "gmail_morning_brief"},
                                      {"inputMode", mode},
                                      {"maxThreads", 5},
                                      {"lookbackDays", 7},
                                      {"maxMessages", 20},
                                      {"externalActions", bj::array()}};
    if (strict_equal(method, want)) return true;
  }
  return false;
}

// next_utf8_scalar moves i forward itself, so the loop has no step of its own. Lengths taken from
// the result count characters rather than bytes: "é" counts as 1, not 2.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) out.push_back(next_utf8_scalar(text, i));
  return out;
}

// A plain shape check, not full address syntax: 1 to 254 code points, no white space, and one @
// that is neither first nor last. "a@b" passes; "@b", "a@" and "a@b@c" do not. The empty case
// returns early, which keeps front() and back() valid.
bool account_email_ok(std::string_view email) {
  const std::u32string cps = code_points(email);
  if (cps.empty() || cps.size() > 254) return false;
  std::size_t ats = 0;
  for (char32_t c : cps) {
    if (is_unicode_white_space(c)) return false;
    if (c == '@') ++ats;
  }
  return ats == 1 && cps.front() != '@' && cps.back() != '@';
}

// A parsed integer may be held as signed or unsigned, so both are read. The sign is tested before
// the cast, since -1 would otherwise turn into a huge unsigned number. A double such as 7.0 is
// refused.
bool non_negative_integer(const bj::value* v, std::uint64_t want) {
  if (!v) return false;
  if (v->is_uint64()) return v->get_uint64() == want;
  if (v->is_int64())
    return v->get_int64() >= 0 && static_cast<std::uint64_t>(v->get_int64()) == want;
  return false;
}

// The size 71 is the 7 characters of "sha256:" plus 64 hex digits, in either case. The cast to
// unsigned char is needed because std::isxdigit is undefined for negative char values.
bool sha256_fingerprint(const std::optional<std::string>& f) {
  if (!f || f->size() != 71 || !f->starts_with("sha256:")) return false;
  for (char c : std::string_view(*f).substr(7)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Checks the frozen mail source against the limits of the brief method: the same 7 days and 20
// messages, and at most 5 threads. It also bounds the length of the preference version.
Status check_source(const BriefBinding& binding) {
  const bj::value& source = binding.source;
  const bj::value* email = member(source, "accountEmail");
  const bj::value* threads = member(source, "threadIds");
  if (!email || !email->is_string() || !threads || !threads->is_array())
    return std::unexpected(scope_changed());
  const auto mode = brief_scope_kind(source);
  if (!mode) return std::unexpected(scope_changed());
  // get_object is valid here because a member was already found in source, which only an object
  // can give.
  const std::size_t keys = source.get_object().size();
  const auto& list = threads->get_array();
  bool ids_ok = list.size() <= 5;
  for (const bj::value& t : list) ids_ok = ids_ok && is_gmail_hex_id(t);
  // The mode and the thread list must agree: selected threads need 1 to 5 ids, inbox triage needs
  // an empty list. Two ids under inbox_triage are refused even when both are well formed.
  const bool agree = (*mode == "transient_selected_threads" && !list.empty()) ||
                     (*mode == "inbox_triage" && list.empty());
  const std::size_t version_chars = code_points(binding.preference_version).size();
  // Four keys are required by name, so a count of 4 or 5 leaves room for at most one further key.
  const bool ok_all = (keys == 4 || keys == 5) &&
                      non_negative_integer(member(source, "lookbackDays"), 7) &&
                      non_negative_integer(member(source, "maxMessages"), 20) &&
                      account_email_ok(email->get_string()) && ids_ok && agree &&
                      version_chars >= 1 && version_chars <= 128;
  if (!ok_all) return std::unexpected(scope_changed());
  return ok();
}

// symlink_status does not follow links, so a link to a regular file is refused, as are a missing
// path and a folder.
bool regular_file(const std::optional<std::string>& path) {
  if (!path) return false;
  std::error_code ec;
  auto st = fs::symlink_status(*path, ec);
  return !ec && fs::is_regular_file(st);
}

}  // namespace

// This default always fails, and prepare_personal_brief_execution turns that into its scope
// refusal. With unwired services a brief is therefore never prepared.
Result<std::optional<BriefWorkPackInstance>> BriefWorkPackServices::work_pack_instance_for_run(
    storage::Connection&, std::string_view) const {
  return fail("work_pack_instances_unavailable: work pack instances are not part of this build");
}

// The function-local static lives until the program ends, so the default pointer in
// BriefExecutionServices stays valid.
const BriefWorkPackServices& unwired_brief_work_pack_services() {
  static const BriefWorkPackServices services;
  return services;
}

// Compares the node, the passed run, the stored run and the work pack instance with one another,
// and hands out the binding only when all agree. An empty optional means the node is no brief and
// can run as usual; an error means it must not run. Checks on the passed values come first, then
// those that need the database.
Result<std::optional<PreparedPersonalBriefRun>> prepare_personal_brief_execution(
    const wf::WorkflowNode& node, const wf::WorkflowRun& run,
    const BriefExecutionServices& services) {
  using Prepared = std::optional<PreparedPersonalBriefRun>;
  const bj::value* method = member(node.metadata, "personalBrief");
  if (!method) {
    const bj::value* snapshot = member(run.input, "workPackSnapshot");
    const bj::value* id = snapshot ? member(*snapshot, "id") : nullptr;
    // A run of the mail work pack whose node has lost its brief method is refused; returning
    // nothing would let it run as an ordinary node.
    if (id && id->is_string() && id->get_string() == kPersonalGmailWorkPack) {
      return std::unexpected(scope_changed());
    }
    return Prepared();
  }
  if (!is_brief_method(*method)) return std::unexpected(scope_changed());
  const auto& def = run.definition_snapshot;
  // The brief must be the only node of its workflow, with no edges, and equal to the snapshot's
  // node. The size test has to precede front(), which is undefined on an empty list.
  if (node.id != "private-brief" || node.type != "capability" ||
      node.capability_id != std::optional<std::string>("chat.generate") || def.nodes.size() != 1 ||
      !def.edges.empty() || to_json_value(def.nodes.front()) != to_json_value(node)) {
    return std::unexpected(scope_changed());
  }

  auto connection = storage::open_app_database();
  if (!connection) return std::unexpected(scope_changed());
  auto stored = wf::load_workflow_execution_run(*connection, run.id);
  if (!stored || !*stored) return std::unexpected(scope_changed());
  // A reference into `stored`, which must stay alive until the end. Project, role and status are
  // taken from this durable copy, not from the run passed in.
  const wf::WorkflowRun& durable = (*stored)->detail.run;
  const bj::value* scope = member(durable.context, "executionScope");
  const bj::value* project = scope ? member(*scope, "projectId") : nullptr;
  const bj::value* role = scope ? member(*scope, "roleId") : nullptr;
  if (!project || !project->is_string() || !role || !role->is_string()) {
    return std::unexpected(scope_changed());
  }
  const std::string project_id(project->get_string());
  const std::string role_id(role->get_string());
  // A cancel state that cannot be read refuses the run just as a requested cancel does.
  auto cancel = domain::execution_ledger::is_execution_cancel_requested(*connection, run.id);
  if (!cancel || *cancel || durable.status != "running") return std::unexpected(scope_changed());
  const bj::value* source = member(*scope, "source");
  if (!source || !source->is_string() || source->get_string() != "work_pack_instance") {
    return std::unexpected(scope_changed());
  }
  const bj::value* own_scope = member(run.context, "executionScope");
  // The caller's copy must match the stored run in scope, project, input and definition. A missing
  // scope is compared as null, which cannot equal the stored object.
  if (!strict_equal(own_scope ? *own_scope : bj::value(nullptr), *scope) ||
      run.project_id != std::optional<std::string>(project_id) ||
      !strict_equal(run.input, durable.input) ||
      wf::workflow_definition_to_json(durable.definition_snapshot) !=
          wf::workflow_definition_to_json(run.definition_snapshot)) {
    return std::unexpected(scope_changed());
  }

  auto instance = services.work_packs->work_pack_instance_for_run(*connection, run.id);
  if (!instance || !*instance) return std::unexpected(scope_changed());
  const BriefWorkPackInstance& wp = **instance;
  // A run that was already started still stops here once its instance is paused, blocked or
  // archived.
  const bool paused = wp.status == "paused" || wp.status == "blocked" || wp.status == "archived";
  const bj::value* instance_id = member(run.input, "workPackInstanceId");
  const bj::value* pack_snapshot = member(run.input, "workPackSnapshot");
  // Ties the instance to the run from both sides: its project, role and workflow must fit, and the
  // id and pack snapshot recorded in the run's input must equal the instance's current ones. An
  // edit to the pack that changes its snapshot therefore ends the run's permission.
  if (wp.work_pack_id != kPersonalGmailWorkPack || wp.project_id != project_id ||
      wp.role_id != role_id || wp.workflow_id != run.workflow_id || wp.archived_at || paused ||
      !instance_id || !instance_id->is_string() || instance_id->get_string() != wp.id ||
      !pack_snapshot || !strict_equal(*pack_snapshot, wp.work_pack_snapshot)) {
    return std::unexpected(scope_changed());
  }
  const bj::value* runtime = member(run.input, "runtimeSnapshot");
  const bj::value* run_brief = runtime ? member(*runtime, "personalBrief") : nullptr;
  const bj::value* instance_brief = member(wp.runtime_snapshot, "personalBrief");
  // Two missing briefs compare as null with null and count as equal, so the separate test of
  // run_brief is what refuses that case.
  if (!strict_equal(run_brief ? *run_brief : bj::value(nullptr),
                    instance_brief ? *instance_brief : bj::value(nullptr)) ||
      !run_brief) {
    return std::unexpected(scope_changed());
  }
  // The run's brief equals the instance's; a stored brief naming a key twice does not read.
  const std::optional<std::string_view> brief_text =
      json::member_text_at(wp.runtime_snapshot_text, {"personalBrief"});
  auto binding = from_json_value_or_doubled_text<BriefBinding>(*run_brief, brief_text);
  if (!binding || !binding->source.is_object()) return std::unexpected(scope_changed());
  // The model pin must carry a fingerprint, but only its form is checked here; it is not compared
  // with the configured destination.
  if (!sha256_fingerprint(binding->connections.model.model_destination_fingerprint)) {
    return std::unexpected(scope_changed());
  }
  // This is the one check whose own error may reach the caller in place of the scope code.
  NUVRA_TRY(parse_brief_preference(binding->preference));
  if (!domain::workflow_expressions::parse_personal_brief_locale(
          binding->locale ? std::optional<std::string_view>(*binding->locale) : std::nullopt)) {
    return std::unexpected(scope_changed());
  }
  NUVRA_TRY(check_source(*binding));
  // The role is checked again even though the stored run names it, because the agent's scope may
  // have changed since the start. The error text is replaced by the shared code.
  if (!services.personal_agents->check_personal_agent_role_scope(*connection, project_id, role_id,
                                                                 true)) {
    return std::unexpected(scope_changed());
  }
  return Prepared(PreparedPersonalBriefRun{project_id, role_id, std::move(*binding)});
}

// Turns a finished artifact into the node's log, artifact list and output. The artifact must
// belong to this project and run, be an unarchived live document, and have both files on disk.
Result<BriefNodeResult> build_personal_brief_node_result(
    const domain::live_artifacts::LiveArtifactRecord& artifact, std::string_view project_id,
    std::string_view role_id, std::string_view workflow_run_id) {
  const bool usable = artifact.project_id == std::optional<std::string>(std::string(project_id)) &&
                      artifact.run_id == std::optional<std::string>(std::string(workflow_run_id)) &&
                      !artifact.archived_at && artifact.kind == "live_document" &&
                      regular_file(artifact.manifest_path) && regular_file(artifact.preview_path);
  if (!usable) return fail("personal_brief_artifact_unavailable");
  const std::string& id = artifact.artifact_id;
  // verify_personal_brief_artifact compares several of these keys at the top level of the value it
  // is given, so renaming one here means changing it there too. localPath repeats the preview
  // path.
  bj::object ref{{"id", id},
                 {"artifactId", id},
                 {"kind", "live_artifact"},
                 {"name", artifact.title},
                 {"workspaceId", artifact.workspace_id},
                 {"projectId", project_id},
                 {"roleId", role_id},
                 {"workflowRunId", workflow_run_id},
                 {"uri", std::string(domain::live_artifacts::kLiveArtifactUriPrefix) + id},
                 {"manifestPath", *artifact.manifest_path},
                 {"previewPath", *artifact.preview_path},
                 {"localPath", *artifact.preview_path},
                 {"artifactContractId", "personal_morning_brief"},
                 {"primaryPreview", "markdown"},
                 {"exportDerivatives", bj::array()}};
  BriefNodeResult result;
  result.logs.push_back("Private brief artifact ready");
  result.artifacts.push_back(ref);
  result.output = bj::object{{"status", "success"}, {"artifactId", id}, {"artifactRef", ref}};
  return result;
}

Error record_personal_brief_input_failure(const wf::WorkflowRun& run, std::string_view phase,
                                          const Error& error) {
  // Only the public code derived from the error goes into the event, which keeps mail or model
  // text out of the ledger.
  const std::string code(
      domain::connectors::service::public_private_brief_error_code(error.text()));
  const bj::value payload = bj::object{
      {"schemaVersion", 1}, {"phase", phase}, {"failureCode", code}, {"rawSourceIncluded", false}};
  Status appended = domain::execution_ledger::append_execution_projection_event(
      run.id, "workflow.personal_brief.input_failed", "Personal brief input unavailable", payload);
  return Error(appended ? "personal_brief_execution_unavailable"
                        : "personal_brief_diagnostics_unavailable");
}

// The id depends on run and node alone, so it can be worked out again instead of being stored: run
// "r1" and node "n1" hash "r1:n1". Changing the format would leave existing briefs unfound.
std::string personal_brief_artifact_id(std::string_view run_id, std::string_view node_id) {
  return "personal-brief-" + sha256_hex_of_bytes(std::string(run_id) + ":" + std::string(node_id));
}

// Checks in growing cost: the index record, the node output, the JSON files and at last the
// preview. A mismatch gives false, while a file that cannot be read or parsed gives an error, so
// callers must treat the two apart.
Result<bool> verify_personal_brief_artifact(const wf::WorkflowRun& run, std::string_view node_id,
                                            const bj::value& node_output) {
  const std::string id = personal_brief_artifact_id(run.id, node_id);
  if (!run.project_id) return false;
  const std::string& project = *run.project_id;
  NUVRA_TRY_LET(auto record, domain::live_artifacts::load_live_artifact_record(id));
  if (!record) return false;
  const auto& r = *record;
  // The two paths are tested first because they are dereferenced further down.
  if (!r.manifest_path || !r.preview_path || r.run_id != std::optional<std::string>(run.id) ||
      r.project_id != run.project_id || r.kind != "live_document" || r.status != "ready" ||
      r.archived_at) {
    return false;
  }
  // A missing key or a value that is no string counts as a mismatch, not as an error.
  auto text_is = [](const bj::value& v, std::string_view key, std::string_view want) {
    const bj::value* m = member(v, key);
    return m && m->is_string() && m->get_string() == want;
  };
  if (!node_output.is_object() || !text_is(node_output, "artifactId", id) ||
      !text_is(node_output, "workflowRunId", run.id) ||
      !text_is(node_output, "projectId", project) ||
      !text_is(node_output, "manifestPath", *r.manifest_path) ||
      !text_is(node_output, "localPath", *r.preview_path) ||
      !text_is(node_output, "artifactContractId", "personal_morning_brief")) {
    return false;
  }
  // data.json and provenance.json are looked up beside the manifest. A bare name such as
  // "manifest.json" has an empty parent and is refused, so the lookup does not fall to the working
  // directory.
  const fs::path folder = fs::path(*r.manifest_path).parent_path();
  if (folder.empty()) return false;
  auto read_json = [](const fs::path& path) -> Result<bj::value> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("personal_brief_artifact_unavailable");
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = json::parse(text.str());
    if (!parsed) return fail("personal_brief_artifact_unavailable");
    return std::move(*parsed);
  };
  NUVRA_TRY_LET(bj::value manifest, read_json(*r.manifest_path));
  NUVRA_TRY_LET(bj::value data, read_json(folder / "data.json"));
  NUVRA_TRY_LET(bj::value provenance, read_json(folder / "provenance.json"));
  const bj::value* document = member(manifest, "document");
  const bj::value* metadata = member(manifest, "metadata");
  const bj::value* manifest_provenance = member(manifest, "provenance");
  // The manifest carries its own copy of the provenance, which must equal the separate file;
  // changing one without the other makes the brief fail.
  if (!text_is(manifest, "artifactId", id) || !text_is(manifest, "runId", run.id) ||
      !text_is(manifest, "projectId", project) || !text_is(manifest, "kind", "live_document") ||
      !document || !text_is(*document, "format", "markdown") || !metadata ||
      !text_is(*metadata, "artifactContractId", "personal_morning_brief") || !manifest_provenance ||
      *manifest_provenance != provenance) {
    return false;
  }
  const bj::value* versions = member(provenance, "sourceVersions");
  const bj::value* sources = member(manifest, "sources");
  const bj::value* raw = member(provenance, "rawSourceIncluded");
  const bj::value* actions = member(provenance, "externalActions");
  // Source versions may be absent from both places, but if either has them, both must and they
  // must be equal.
  if ((versions || sources) && (!versions || !sources || *versions != *sources)) return false;
  // The flag must be present and false, and the action list present and empty; leaving either out
  // does not pass.
  if (!text_is(provenance, "workflowRunId", run.id) || !text_is(provenance, "projectId", project) ||
      !raw || !raw->is_bool() || raw->get_bool() || !actions || !actions->is_array() ||
      !actions->get_array().empty()) {
    return false;
  }
  const bj::value* markdown = member(data, "markdown");
  if (!markdown || !markdown->is_string() || is_blank(markdown->get_string())) return false;
  std::error_code ec;
  const auto st = fs::symlink_status(*r.preview_path, ec);
  // On failure file_size returns the largest value, not 0, so the last test of ec is what catches
  // it. A link or an empty preview is refused as well.
  if (ec || !fs::is_regular_file(st) || fs::file_size(*r.preview_path, ec) == 0 || ec) {
    return false;
  }
  return true;
}

}  // namespace nuvra::commands::workflow
