// Project manifest probes, role project choice and template writes.
#include "domain/company/project_resolution.h"

#include <system_error>

#include <boost/json.hpp>

#include "domain/company/project_manifest.h"
#include "domain/company/workspace_paths.h"
#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Reads a work directory's project manifest at two levels of strictness, picks the project a role
// works in and writes files where none exist. Both manifest readers start from
// read_manifest_object, which tells an absent file from an unusable one, and then apply
// is_project_manifest. The probe answers what is in a folder and feeds ensure_no_project_manifest,
// while the strict read returns the checked fields. The role choice works on the lists it is given
// and touches no files.
constexpr std::string_view kInvalid = "workspace_project_manifest_invalid";

// A missing key, a value that is not a string and a blank string all come back as no value, so
// callers have one case to handle.
std::optional<std::string> nonblank_text(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
  return std::string(trim(v->get_string()));
}

bool is_project_manifest(const bj::object& o) {
  const bj::value* version = o.if_contains("schemaVersion");
  // An integer may be held signed or unsigned, so both forms are accepted. A version written as
  // 1.0 is parsed as a double and refused.
  const bool version_one =
      version != nullptr && ((version->is_int64() && version->get_int64() == 1) ||
                             (version->is_uint64() && version->get_uint64() == 1));
  const bj::value* product = o.if_contains("product");
  const bj::value* kind = o.if_contains("kind");
  return version_one && product != nullptr && product->is_string() &&
         product->get_string() == "Nuvra" && kind != nullptr && kind->is_string() &&
         kind->get_string() == "project";
}

// The manifest object, none when there is no file, or an error for anything unusable.
Result<std::optional<bj::object>> read_manifest_object(const fs::path& work_dir) {
  const fs::path file = work_dir / kManifestFileName;
  if (check_workspace_directory_safe(work_dir, storage_plane::work_root())) return fail(kInvalid);
  Result<std::optional<std::string>> bytes = read_regular_file_capped(file);
  if (!bytes) return fail(kInvalid);
  // An empty inner value means there is no file; this is a success, so that the probe can report
  // it apart from an error.
  if (!*bytes) return std::optional<bj::object>();
  Result<bj::value> parsed = json::parse(**bytes);
  if (!parsed || !parsed->is_object()) return fail(kInvalid);
  return std::optional<bj::object>(std::move(parsed->get_object()));
}

bool project_named(const std::vector<Project>& projects, const std::optional<std::string>& id,
                   const Project** found) {
  if (!id || is_blank(*id)) return false;
  const std::string_view wanted = trim(*id);
  for (const Project& p : projects) {
    // The wanted id is trimmed, the stored one is not. Status plays no part, so an archived
    // project can be found by its id.
    if (p.id == wanted) {
      *found = &p;
      return true;
    }
  }
  return false;
}

}  // namespace

ManifestProbe probe_project_manifest(const fs::path& work_dir) {
  Result<std::optional<bj::object>> read = read_manifest_object(work_dir);
  if (!read) return {ManifestProbeState::kInvalid, std::nullopt};
  if (!*read) return {ManifestProbeState::kAbsent, std::nullopt};
  const bj::object& o = **read;
  std::optional<std::string> project = nonblank_text(o, "projectId");
  std::optional<std::string> company = nonblank_text(o, "companyId");
  // Both ids are needed, but any non-blank text will do: "p-1" passes here and fails the UUID
  // check in read_project_manifest_strict.
  if (!is_project_manifest(o) || !project || !company) {
    return {ManifestProbeState::kInvalid, std::nullopt};
  }
  return {ManifestProbeState::kManifest, ProbedManifest{std::move(*project), std::move(*company)}};
}

Status ensure_no_project_manifest(const fs::path& work_dir) {
  switch (probe_project_manifest(work_dir).state) {
    case ManifestProbeState::kAbsent:
      return ok();
    case ManifestProbeState::kManifest:
      return fail("workspace_project_manifest_conflict");
    case ManifestProbeState::kInvalid:
      // Leaves the switch for the shared failure below, so an unusable manifest blocks a new
      // project just as a valid one does, with a different error.
      break;
  }
  return fail(kInvalid);
}

Result<StrictProjectManifest> read_project_manifest_strict(const fs::path& work_dir,
                                                           std::string_view expected_root) {
  NUVRA_TRY_LET(std::optional<bj::object> read, read_manifest_object(work_dir));
  // Unlike the probe, this read has no absent state: no file is reported as invalid too.
  if (!read || !is_project_manifest(*read)) return fail(kInvalid);
  const bj::object& o = *read;
  StrictProjectManifest out;
  for (auto [key, target] :
       {std::pair{"projectId", &out.project_id}, std::pair{"tenantId", &out.tenant_id},
        std::pair{"companyId", &out.company_id}}) {
    std::optional<std::string> id = nonblank_text(o, key);
    if (!id || !is_uuid(*id)) return fail(kInvalid);
    *target = std::move(*id);
  }
  // The root is optional: when it is missing, blank or not a string, the comparison is skipped.
  if (std::optional<std::string> root = nonblank_text(o, "workspaceRoot")) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(*root, ec);
    // expected_root must already be in canonical form, because just the manifest's side is
    // resolved: "/w/a/../b" in the file matches "/w/b" if that folder exists. A root that cannot
    // be resolved counts as a conflict.
    if (ec || canonical.string() != expected_root) {
      return fail("workspace_project_manifest_root_conflict");
    }
  }
  const bj::value* mode = o.if_contains("workspace_mode");
  out.workspace_mode = mode != nullptr && mode->is_string() &&
                               (mode->get_string() == "managed" || mode->get_string() == "external")
                           ? std::string(mode->get_string())
                           : "managed";
  std::optional<std::string> slug = nonblank_text(o, "slug");
  std::optional<std::string> name = nonblank_text(o, "name");
  if (!slug || !name) return fail(kInvalid);
  out.slug = std::move(*slug);
  out.name = std::move(*name);
  return out;
}

Result<RoleProjectChoice> resolve_role_project(const std::optional<std::string>& requested,
                                               const std::vector<Project>& projects,
                                               const std::vector<WorkflowBindingScope>& bindings,
                                               const std::vector<RoleAssignment>& assignments) {
  const Project* found = nullptr;
  if (requested && !is_blank(*requested)) {
    if (!project_named(projects, requested, &found)) {
      // An explicit request does not fall through to the later rules, so a mistyped id is reported
      // instead of another project being used.
      return fail("project 不存在: " + std::string(trim(*requested)));
    }
    return RoleProjectChoice{"requested_project", *found};
  }
  // Each of the next two rules looks at its first candidate only.
  for (const RoleAssignment& a : assignments) {
    if (a.kind != "workflow" || a.status != "active" || !a.project_id || is_blank(*a.project_id)) {
      continue;
    }
    if (project_named(projects, a.project_id, &found)) {
      return RoleProjectChoice{"assignment_project", *found};
    }
    // A first candidate naming an unknown project ends this rule. With active workflow assignments
    // for p-9 (unknown) and then p-1, p-1 is not tried and the bindings come next.
    break;
  }
  for (const WorkflowBindingScope& b : bindings) {
    // A binding counts in any status but "archived", whereas an assignment above must be "active".
    if (b.status == "archived" || !b.project_id || is_blank(*b.project_id)) continue;
    if (project_named(projects, b.project_id, &found)) {
      return RoleProjectChoice{"binding_project", *found};
    }
    break;
  }
  const Project* sole = nullptr;
  std::size_t live = 0;
  for (const Project& p : projects) {
    if (p.status == "archived") continue;
    ++live;
    // Ends up at the last live project, so it is used just when live is 1. With two live projects
    // the choice is "none" rather than a guess.
    sole = &p;
  }
  if (live == 1) return RoleProjectChoice{"sole_company_project", *sole};
  return RoleProjectChoice{"none", std::nullopt};
}

bool project_ids_compatible(const std::optional<std::string>& record_project,
                            const std::optional<std::string>& expected_project) {
  // With no expectation, or a record that has no project, there is nothing to contradict. A record
  // whose project is blank text is still compared, so " " against "p-1" is not compatible.
  if (!expected_project || is_blank(*expected_project) || !record_project) return true;
  return trim(*record_project) == trim(*expected_project);
}

Status write_file_if_absent(const fs::path& path, std::string_view content,
                            std::vector<fs::path>& written, std::vector<fs::path>& kept) {
  std::error_code ec;
  // symlink_status looks at the path itself, so a link to a plain file does not count as one and
  // goes on to the write.
  if (fs::is_regular_file(fs::symlink_status(path, ec))) {
    kept.push_back(path);
    return ok();
  }
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("创建目录失败({}): {}", path.parent_path().string(), ec.message());
  // Through a new file and a rename: a link left at the path is replaced, never written through.
  if (Status saved = storage::write_file_atomic(path, content); !saved) {
    return fail("写入文件失败({}): {}", path.string(), saved.error().text());
  }
  // Recorded once the write has succeeded, so after a failure the path is in neither list.
  written.push_back(path);
  return ok();
}

}  // namespace nuvra::domain::company
