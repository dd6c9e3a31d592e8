/*
 * Copies a Work Pack run's contract artifacts into the project workspace and records the run as a
 * company deliverable. The copying step takes JSON and Markdown workflow outputs from the
 * manifest, writes them under Deliverables/work-pack/<run id> with an index, and notes each new
 * path in the manifest. The recording step stores a manifest and a delivery path with references
 * to the instance, the run and the workflow run. Copying has to come first if the stored manifest
 * is to contain the project paths.
 */
#include "commands/opc_templates/work_pack_delivery.h"

#include <filesystem>
#include <system_error>

#include <boost/json.hpp>

#include "commands/opc_templates/command_helpers.h"
#include "domain/company/company_roles.h"
#include "domain/company/deliverables.h"
#include "domain/live_artifacts/display_titles.h"
#include "domain/workflow/node_workspace_files.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "utils/json_writer.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace company = domain::company;

// The id becomes one directory name, so only ASCII letters, digits and "-" pass. Dots and
// separators are refused because ".." or "a/b" would move the delivery out of its own folder:
// "run-1" passes, "run/1" and an empty id do not.
bool safe_run_folder(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

// The text after the last "." of the final component; none for "name" or ".name".
std::optional<std::string> extension_of(std::string_view path) {
  // Only the file name is searched, so a dot in a directory name does not count: "v1.2/report" has
  // no extension, "v1.2/report.md" has "md".
  const std::string name = fs::path(std::string(path)).filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Null when any step of the path is absent or the artifact is not an object. A source that is
// found therefore also proves that the artifact is an object, which the delivery loop relies on
// before calling as_object().
const bj::value* source_of(const bj::value& artifact) {
  boost::system::error_code ec;
  const bj::value* v = artifact.find_pointer("/provenance/source", ec);
  return ec ? nullptr : v;
}

// Both separators are cut on every platform, because a manifest path may be written in either
// style: "out\brief.md" and "out/brief.md" both give "brief.md".
std::string last_segment(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Looks for a readable name on the primary artifact: its own title or name, then the file name
// from its path. Placeholder titles are passed over at both steps. If the manifest is malformed or
// no name is usable, the instance's title is the answer.
std::string deliverable_title(const company::WorkPackInstance& instance, const bj::value& manifest) {
  if (!manifest.is_object()) return instance.title;
  const bj::object& m = manifest.as_object();
  const bj::value* primary = m.if_contains("primaryArtifactId");
  const bj::value* artifacts = m.if_contains("artifacts");
  if (!primary || !primary->is_string() || !artifacts || !artifacts->is_array()) {
    return instance.title;
  }
  const std::string id(primary->as_string());
  for (const bj::value& a : artifacts->as_array()) {
    const bj::value* aid = a.is_object() ? a.as_object().if_contains("artifactId") : nullptr;
    if (!aid || !aid->is_string() || aid->as_string() != id) continue;
    if (auto title = first_non_blank_text(a, {"title", "name"});
        title && !domain::live_artifacts::is_placeholder_title(*title, id)) {
      return *title;
    }
    if (auto path = first_non_blank_text(a, {"absolutePath", "uri", "path"})) {
      const std::string name = last_segment(*path);
      if (!domain::live_artifacts::is_placeholder_title(name, id)) return name;
    }
    // The first artifact with the primary id settles the search; a later one with the same id is
    // not tried.
    break;
  }
  return instance.title;
}

}  // namespace

// Changes the manifest in place and returns the primary artifact's project path, or nothing if
// that artifact was not copied. A manifest without an artifacts array is no error, there is just
// nothing to deliver. An error part way leaves the files already written and their projectPath
// entries in place.
Result<std::optional<std::string>> write_work_pack_project_delivery(
    const std::string& workspace_root, const company::WorkPackInstanceRun& run,
    bj::value& manifest) {
  if (!safe_run_folder(run.id)) return fail("Work Pack run ID is not a safe directory name");
  const fs::path folder = fs::path(workspace_root) / "Deliverables" / "work-pack" / run.id;
  if (!manifest.is_object()) return std::optional<std::string>();
  bj::value* artifacts = manifest.as_object().if_contains("artifacts");
  if (!artifacts || !artifacts->is_array()) return std::optional<std::string>();
  std::optional<std::string> primary;
  if (const bj::value* p = manifest.as_object().if_contains("primaryArtifactId");
      p && p->is_string()) {
    primary = std::string(p->as_string());
  }
  std::optional<std::string> primary_path;
  bj::array index;
  for (bj::value& element : artifacts->as_array()) {
    const bj::value* source = source_of(element);
    // Artifacts from other sources, and below those without a contract id, path or node, are
    // skipped. Once an output names a contract, an unusable contract id, file type or content
    // fails the whole delivery.
    if (!source || !source->is_string() || source->as_string() != "workflow_output") continue;
    bj::object& a = element.as_object();
    const bj::value* contract = a.if_contains("artifactContractId");
    if (!contract || !contract->is_string()) continue;
    const std::string contract_id(contract->as_string());
    if (!is_safe_name(contract_id)) {
      return fail("Work Pack artifact contract ID is not a safe file name");
    }
    const bj::value* path = a.if_contains("absolutePath");
    const bj::value* node = a.if_contains("nodeId");
    if (!path || !path->is_string() || !node || !node->is_string()) continue;
    const std::optional<std::string> ext = extension_of(path->as_string());
    // The comparison is case-sensitive, so "report.MD" is refused, as is a file without an
    // extension.
    if (!ext || (*ext != "json" && *ext != "md")) {
      return fail("Work Pack contract artifact has an unsupported file type");
    }
    // The file is read through the workflow store by run, node and path, not by opening the
    // manifest's path directly.
    auto bytes = domain::workflow::read_canonical_workflow_artifact(
        run.workflow_run_id, std::string(node->as_string()), std::string(path->as_string()));
    if (!bytes) return fail(bytes.error());
    if (bytes->empty()) return fail("Work Pack contract artifact is empty");
    std::error_code ec;
    // The folder is made only once there is content to write, so a run with nothing to deliver
    // leaves no empty folder. An existing folder is no error.
    fs::create_directories(folder, ec);
    if (ec) return fail("创建项目交付目录失败: {}", ec.message());
    // The copy is named after the contract, not after its source: contract "brief" with
    // "/tmp/out-7.md" becomes "brief.md".
    const std::string file = contract_id + "." + *ext;
    const fs::path target = folder / file;
    if (Status written = storage::write_file_atomic(target, *bytes); !written) {
      return fail("写入项目交付文件失败: {}", written.error());
    }
    std::optional<std::string> artifact_id;
    if (const bj::value* aid = a.if_contains("artifactId"); aid && aid->is_string()) {
      artifact_id = std::string(aid->as_string());
    }
    if (artifact_id == primary) primary_path = target.string();
    a["projectPath"] = target.string();
    index.push_back(bj::object{{"artifactId", contract_id}, {"file", file}});
  }
  // The index is written last, so it lists only files that are already in place, by name within
  // the same folder. No copies means no index.
  if (!index.empty()) {
    const bj::value* primary_value = manifest.as_object().if_contains("primaryArtifactId");
    bj::object doc{{"schemaVersion", "nuvra.workpack.project_delivery.v1"},
                   {"runId", run.id},
                   {"workflowRunId", run.workflow_run_id},
                   {"instanceId", run.instance_id},
                   {"primaryArtifactId",
                    primary_value && primary_value->is_string() ? *primary_value
                                                                : bj::value(nullptr)},
                   {"artifacts", std::move(index)}};
    if (Status written = storage::write_file_atomic(folder / std::string(kProjectDeliveryIndex),
                                                    json::write(doc, json::Style::kPretty));
        !written) {
      return fail("写入项目交付索引失败: {}", written.error());
    }
  }
  return primary_path;
}

Result<std::string> record_work_pack_deliverable(std::string_view tenant_id,
                                                 std::string_view user_id,
                                                 const company::WorkPackInstance& instance,
                                                 const company::WorkPackInstanceRun& run,
                                                 const bj::value& manifest,
                                                 const std::optional<std::string>& delivery_path) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  std::optional<std::string> role_title;
  if (instance.role_id) {
    // The role's title is only extra information. If the role cannot be read, the deliverable is
    // still recorded with the role id and no title.
    if (auto role = company::get_company_role(c, *instance.role_id)) role_title = role->title;
  }
  company::Deliverable fields;
  fields.company_id = instance.company_id;
  fields.project_id = instance.project_id;
  fields.role_id = instance.role_id;
  fields.role_title = role_title;
  fields.kind = "work_pack";
  fields.status = "completed";
  fields.title = deliverable_title(instance, manifest);
  fields.summary = instance.summary.value_or("Work Pack run artifacts");
  fields.source_path = delivery_path;
  fields.details_json = manifest;
  fields.source_event = "work_pack.run";
  fields.source_refs.push_back({"work_pack_instance", instance.id, instance.title});
  fields.source_refs.push_back({"work_pack_run", run.id, run.workflow_run_id});
  fields.source_refs.push_back({"workflow_run", run.workflow_run_id, run.workflow_run_id});
  if (instance.role_id) fields.source_refs.push_back({"role", *instance.role_id, role_title});
  if (manifest.is_object()) {
    // A revision id that is missing, not a string or only whitespace adds no reference.
    const bj::value* revision = manifest.as_object().if_contains("sourceReusableRevisionId");
    if (revision && revision->is_string() && !std::string_view(revision->as_string()).empty() &&
        std::string_view(revision->as_string()).find_first_not_of(" \t\r\n") !=
            std::string_view::npos) {
      fields.source_refs.push_back(
          {"work_pack_reusable_revision", std::string(revision->as_string()), std::nullopt});
    }
  }
  // The key is built from the instance and the workflow run, so recording the same pair again
  // presents the same key: instance "i1" with run "w1" gives
  // "work_pack_instance:i1:workflow_run:w1".
  const std::string key =
      "work_pack_instance:" + instance.id + ":workflow_run:" + run.workflow_run_id;
  // A run that already has a deliverable passes that id on; otherwise the id is derived from the
  // run id, so a repeat proposes the same one.
  NUVRA_TRY_LET(company::Deliverable recorded,
                company::record_deliverable(c, tenant_id, user_id, fields, key,
                                            run.deliverable_id.value_or(
                                                "work-pack-deliverable:" + run.id)));
  return recorded.id;
}

}  // namespace nuvra::commands::opc_templates
