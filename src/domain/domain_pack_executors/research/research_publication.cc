/*
 * Composes a report from the brief and the dossier, saves it through the live artifact store and
 * writes two Markdown files into the manifest's folder. A target id in the brief picks the path:
 * with one, the record is loaded, snapshotted as a version and then updated; without one, a new
 * record is created. Lookup and composition come first, so a brief that does not compose returns
 * before a version or artifact is written. An error after the store write leaves the stored
 * artifact in place. The same JSON parts feed both the stored record and the two returned values.
 */
#include "domain/domain_pack_executors/research/research_publication.h"

#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include <boost/json.hpp>

#include "domain/knowledge/research/research_brief.h"
#include "domain/knowledge/research/research_text.h"
#include "domain/live_artifacts/refresh.h"
#include "domain/live_artifacts/store.h"
#include "domain/live_artifacts/versions.h"

namespace nuvra::domain::domain_pack_executors::research {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace kr = knowledge::research;
namespace la = live_artifacts;

using Failed = std::unexpected<ResearchExecutionError>;

// The result is already an unexpected value, so a caller can return it directly from a function
// whose expected type carries this error.
Failed failed(std::string code, std::string message) {
  return Failed(ResearchExecutionError{std::move(code), std::move(message)});
}

// Shared by the lookup, the version step and the update, because each is a separate store call
// that can report the artifact as absent.
constexpr std::string_view kNotFound = "Research revision requires an existing Live Artifact.";

// Falls back both when the value is not an object and when the key is absent. A key that is
// present with null yields that null, so "researchTasks": null does not turn into the empty array
// passed as fallback. The result is a copy, independent of the dossier.
bj::value member_or(const bj::value& value, std::string_view key, bj::value fallback) {
  const bj::object* o = value.if_object();
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  return v ? *v : fallback;
}

// An absent text becomes JSON null rather than a dropped key, so the objects below have the same
// keys for a new artifact and a revision.
bj::value optional_text(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

bj::array text_array(const std::vector<std::string>& texts) {
  bj::array out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

// Opened for writing, created when missing, truncated, then written.
std::optional<std::string> write_note(const fs::path& path, const std::string& text) {
  // Binary mode keeps the line endings of the text as composed, also on platforms that translate
  // newlines.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return "cannot open " + path.string() + " for writing";
  out << text;
  // The stream buffers, so a full disk may show up only when the bytes are pushed out. Without the
  // flush that would happen in the destructor, after the check below, and the error would be lost.
  out.flush();
  if (!out) return "cannot write " + path.string();
  return std::nullopt;
}

}  // namespace

// request.parameters is the brief. The first step that fails ends the call, and its code names
// that step, so callers can tell a lookup problem from a composition, store or file problem.
std::expected<ResearchPublication, ResearchExecutionError> compile_research_report(
    const workflow_expressions::DomainPackRequest& request, const bj::value& dossier,
    const bj::value& search_route) {
  const bj::value& brief = request.parameters;
  const std::optional<std::string> target =
      kr::json_first_string_field(brief, {"revisionOfArtifactId", "revision_of_artifact_id"});
  std::optional<la::LiveArtifactRecord> existing;
  if (target) {
    // The result has two layers: an error means the lookup itself failed, an empty value means it
    // worked but found no such artifact. They get different codes.
    auto loaded = la::load_live_artifact_record(*target);
    if (!loaded) return failed("research_revision_lookup_failed", loaded.error().text());
    if (!*loaded) return failed("research_revision_artifact_not_found", std::string(kNotFound));
    existing = std::move(**loaded);
  }
  // Works on a copy because the request is const and the title may have to be added.
  bj::value working = brief;
  // A revision keeps the stored title unless the brief brings its own. The object check has to
  // come first, since as_object is not valid on other kinds of value.
  if (existing && working.is_object() && !kr::json_first_string_field(working, {"title"}))
    working.as_object()["title"] = existing->title;
  auto composed = kr::compose_research_brief(working, dossier);
  if (!composed) return failed("research_report_compile_failed", composed.error().text());
  const kr::ResearchReport& report = *composed;

  std::optional<std::string> topic;
  {
    boost::system::error_code ec;
    // The error_code form returns null for a missing path instead of throwing. A topic that is
    // missing or not a string falls through to the brief's own fields.
    const bj::value* t = dossier.find_pointer("/researchPlan/topic", ec);
    if (t && t->is_string()) {
      topic = std::string(t->as_string());
    } else {
      topic = kr::json_first_string_field(working, {"topic", "query", "question"});
    }
  }
  // A target that could not be loaded has already returned, so from here target and existing are
  // both set or both empty. A new id comes from the invocation: invocation_ref "inv7" gives
  // "research-inv7".
  const std::string artifact_id = target ? *target : "research-" + request.invocation_ref;
  const std::string workspace = request.project_id.value_or("local");

  std::optional<std::string> previous_version;
  if (existing) {
    // This input carries an id and labels but no content, so the call has to precede the refresh
    // below for the earlier state to be the one kept.
    la::LiveArtifactCreateVersionInput version;
    version.artifact_id = artifact_id;
    version.created_by_run_id = request.run_ref;
    version.label = "Before Research revision";
    version.metadata_json = bj::object{{"source", "research_workflow"},
                                       {"workflowId", request.workflow_id},
                                       {"workflowRunId", request.run_ref},
                                       {"capabilityRunId", request.invocation_ref}};
    auto made = la::create_live_artifact_version(version);
    if (!made) return failed("research_revision_version_create_failed", made.error().text());
    if (!*made) return failed("research_revision_artifact_not_found", std::string(kNotFound));
    // Set on the revision path alone; for a new artifact each previousVersionId below is null.
    previous_version = (*made)->version_id;
  }

  const std::string mode(kr::research_mode_wire_name(report.mode));
  const bj::value handoff = report.handoff ? *report.handoff : bj::value(nullptr);
  // These parts are const and copied, because they go into the stored record and again into the
  // summary. Tasks fall back to an empty array so readers can loop over them; the others fall back
  // to null.
  const bj::value plan = member_or(dossier, "researchPlan", nullptr);
  const bj::value tasks = member_or(dossier, "researchTasks", bj::array{});
  const bj::value workspace_summary = member_or(dossier, "researchWorkspace", nullptr);
  const bj::value gate = member_or(dossier, "groundingGate", nullptr);
  const bj::value verifier = member_or(dossier, "verifier", nullptr);
  const bj::array evidence = text_array(report.evidence_refs);
  const bj::array graph = text_array(report.source_graph_refs);
  // The Markdown text is stored here as well as in research-notes.md, so the record can be read
  // without the file.
  bj::value data = bj::object{{"schemaVersion", 1},
                              {"kind", "research_report_v1"},
                              {"mode", mode},
                              {"researchTopic", optional_text(topic)},
                              {"dossierRef", report.dossier_ref},
                              {"evidenceRefs", evidence},
                              {"sourceGraphRefs", graph},
                              {"researchPlan", plan},
                              {"researchTasks", tasks},
                              {"researchWorkspace", workspace_summary},
                              {"markdownNotes", report.markdown},
                              {"sourceNotes", report.source_notes},
                              {"handoff", handoff}};
  bj::value sources = bj::object{
      {"dossierRef", report.dossier_ref}, {"evidenceRefs", evidence}, {"sourceGraphRefs", graph}};
  bj::value actions = bj::object{
      {"preview", true}, {"download", true}, {"reveal", true}, {"reuse", true}, {"deliver", true}};
  bj::value provenance = bj::object{{"source", "workflow"},
                                    {"workflowId", request.workflow_id},
                                    {"workflowRunId", request.run_ref},
                                    {"nodeId", request.caller_ref},
                                    {"capabilityId", request.capability_id},
                                    {"capabilityRunId", request.invocation_ref},
                                    {"searchCapabilityId", "web.search"},
                                    {"searchRoute", search_route},
                                    {"researchDossierRef", report.dossier_ref},
                                    {"previousVersionId", optional_text(previous_version)}};
  // Both flags are literals, not the result of a check. A change that puts raw provider payloads
  // or source bodies into the record has to change them here and in the summary's own redaction
  // object.
  const bj::value redaction =
      bj::object{{"rawProviderPayloadIncluded", false}, {"rawSourceBodiesIncluded", false}};
  bj::value metadata = bj::object{
      {"primaryPreview", report.primary_preview},
      {"exportDerivatives", text_array(report.export_formats)},
      {"researchMode", mode},
      {"groundingGate", gate},
      {"verifier", verifier},
      {"researchWorkspace", workspace_summary},
      {"revision", bj::object{{"previousVersionId", optional_text(previous_version)},
                              {"requested", target.has_value()}}},
      {"redaction", redaction}};

  // Filled from the store's reply on both paths, so the id, title and paths used below are the
  // stored ones rather than the ones requested.
  la::LiveArtifactRecord stored;
  if (!existing) {
    la::LiveArtifactCreateInput create;
    create.artifact_id = artifact_id;
    create.workspace_id = workspace;
    create.project_id = request.project_id;
    create.session_id = request.run_ref;
    create.run_id = request.run_ref;
    create.kind = "live_document";
    create.title = report.title;
    create.document_format = "html_template_v1";
    create.template_html = report.html;
    create.preview_html = report.html;
    create.origin = la::LiveArtifactOrigin{std::nullopt, "workflow-research-pack"};
    // The five JSON blocks are moved and must not be read after this. The returned values are
    // built from the separate const parts instead.
    create.data_json = std::move(data);
    create.sources_json = std::move(sources);
    create.actions_json = std::move(actions);
    create.provenance_json = std::move(provenance);
    create.metadata_json = std::move(metadata);
    auto created = la::create_live_artifact(create);
    if (!created) return failed("research_artifact_create_failed", created.error().text());
    stored = std::move(*created);
  } else {
    // Workspace, project, session, run and kind are set on creation and not here. The run behind a
    // revision is recorded through the provenance and the version's created_by_run_id.
    la::LiveArtifactUpdateInput update;
    update.artifact_id = artifact_id;
    update.title = report.title;
    update.status = "ready";
    update.template_html = report.html;
    update.preview_html = report.html;
    update.data_json = std::move(data);
    update.sources_json = std::move(sources);
    update.actions_json = std::move(actions);
    update.provenance_json = std::move(provenance);
    update.metadata_json = std::move(metadata);
    auto updated = la::refresh_live_artifact_revision(update);
    if (!updated) return failed("research_artifact_update_failed", updated.error().text());
    if (!*updated) return failed("research_revision_artifact_not_found", std::string(kNotFound));
    stored = std::move(**updated);
  }

  // The manifest path is the sole source of the folder for the notes, so without it there is
  // nowhere to write them.
  if (!stored.manifest_path)
    return failed("research_artifact_manifest_missing", "Research artifact manifest is missing.");
  const fs::path folder = fs::path(*stored.manifest_path).parent_path();
  // A bare file name such as "manifest.json" has an empty parent path. Going on would write the
  // notes into the process's working directory.
  if (folder.empty())
    return failed("research_artifact_directory_missing", "Research artifact directory is missing.");
  // The names are fixed and write_note truncates, so a revision stored in the same folder replaces
  // the notes of the earlier one.
  const fs::path notes = folder / "research-notes.md";
  const fs::path source_notes = folder / "source-notes.md";
  if (auto error = write_note(notes, report.markdown))
    return failed("research_markdown_write_failed", *error);
  if (auto error = write_note(source_notes, report.source_notes))
    return failed("research_source_notes_write_failed", *error);

  const std::string uri = "nuvra-live-artifact://" + stored.artifact_id;
  const bj::value preview_path = optional_text(stored.preview_path);
  const bj::value manifest_path = optional_text(stored.manifest_path);
  // The HTML entry points at the stored preview and is null when the store gave no preview path;
  // the other two name the files just written.
  const bj::array derivatives{
      bj::object{{"format", "html"}, {"path", preview_path}},
      bj::object{{"format", "markdown"}, {"path", notes.string()}},
      bj::object{{"format", "source_notes"}, {"path", source_notes.string()}}};
  const bj::value previous = optional_text(previous_version);
  ResearchPublication publication;
  // "id" and "artifactId" carry the same value. "kind" names the report format here, while the
  // stored record itself has the kind "live_document".
  publication.artifact = bj::object{{"id", stored.artifact_id},
                                    {"artifactId", stored.artifact_id},
                                    {"name", stored.title},
                                    {"kind", "research_report_v1"},
                                    {"uri", uri},
                                    {"previewPath", preview_path},
                                    {"manifestPath", manifest_path},
                                    {"primaryPreview", report.primary_preview},
                                    {"exportDerivatives", derivatives},
                                    {"dossierRef", report.dossier_ref},
                                    {"handoff", handoff},
                                    {"previousVersionId", previous}};
  // Refers to the report by id, URI and paths and leaves out its HTML and Markdown bodies, which
  // keeps them out of the run's output.
  publication.summary = bj::object{
      {"status", "succeeded"},
      {"artifactId", stored.artifact_id},
      {"title", stored.title},
      {"artifactUri", uri},
      {"primaryPreview", report.primary_preview},
      {"previewPath", preview_path},
      {"manifestPath", manifest_path},
      {"exportDerivatives", derivatives},
      {"researchMode", mode},
      {"researchTopic", optional_text(topic)},
      {"researchDossierRef", report.dossier_ref},
      {"evidenceRefs", evidence},
      {"sourceGraphRefs", graph},
      {"researchPlan", plan},
      {"researchTasks", tasks},
      {"researchWorkspace", workspace_summary},
      {"groundingGate", gate},
      {"verifier", verifier},
      {"handoff", handoff},
      {"previousVersionId", previous},
      {"searchRoute", search_route},
      {"redaction", bj::object{{"rawProviderPayloadIncluded", false},
                               {"rawSourceBodiesIncluded", false},
                               {"artifactContentStoredPrivately", true}}}};
  return publication;
}

}  // namespace nuvra::domain::domain_pack_executors::research
