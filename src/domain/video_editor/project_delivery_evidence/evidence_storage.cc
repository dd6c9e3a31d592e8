// Delivery evidence files and the trusted-file operations behind the registration platform.
#include "domain/video_editor/project_delivery_evidence/evidence_storage.h"

#include <array>

#include <boost/json.hpp>

#include "domain/video_editor/project_delivery_evidence/evidence_rules.h"
#include "domain/video_editor/project_delivery_evidence/registration_gate.h"
#include "platform/registration_platform.h"
#include "storage/app_database.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Locates, reads, digests and writes the evidence files kept under a project's workspace root.
// Paths start from the checked root, and registration paths also have their ids checked before
// joining. File operations pass the registration platform gate before they touch the disk, and
// JSON is then read or written through the platform layer. Lower-level failures are mostly
// replaced by fixed error codes. A baseline registration goes through to_json_value on its way out
// and read_baseline_registration on its way back, so both must agree on member names.
constexpr std::size_t kDigestChunk = 65536;
// Evidence and registration files are small records; anything larger is not one.
constexpr std::size_t kEvidenceFileLimit = 4 * 1024 * 1024;

// A missing member and one of the wrong type give the same empty result, so callers refuse both
// alike.
std::optional<std::string> text_member(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// Passes the underlying errors up; both callers replace them with their own code.
Result<bj::value> read_registered_json(const fs::path& path) {
  NUVRA_TRY_LET(auto file, open_registered_file(path));
  auto bytes = file.read_all(kEvidenceFileLimit);
  if (!bytes) return fail(bytes.error().display());
  return json::parse(*bytes);
}

}  // namespace

// The schema value written here is the one read_baseline_registration demands, so changing the
// constant makes existing files unreadable. pendingApproval is always written, although the reader
// accepts a file without it.
bj::value to_json_value(const BaselineRegistration& registration) {
  return bj::object{{"schemaVersion", kBaselineRegistrationSchema},
                    {"projectId", registration.project_id},
                    {"videoProjectId", registration.video_project_id},
                    {"revisionId", registration.revision_id},
                    {"renderRef", registration.render_ref},
                    {"deliverableRef", registration.deliverable_ref},
                    {"revision", registration.revision},
                    {"status", registration.status},
                    {"outputDigest", registration.output_digest},
                    {"pendingApproval", registration.pending_approval}};
}

Result<fs::path> resolve_workspace_root(const company::Project& project) {
  if (!project.workspace_root) return fail(std::string("video_project_workspace_root_missing"));
  const fs::path root(*project.workspace_root);
  // Only "/" and plain names: no relative root, no drive or share prefix, no "..".
  if (!root.is_absolute() || root.has_root_name() || root.root_directory() != "/") {
    return fail(std::string("video_project_baseline_workspace_invalid"));
  }
  // Parts are refused, not normalised: "/srv/a/../b" fails at "..". A colon anywhere in a folder
  // name also fails. A trailing slash yields an empty last part, which passes.
  for (const fs::path& part : root.relative_path()) {
    if (part == ".." || part == "." || part.string().find(':') != std::string::npos) {
      return fail(std::string("video_project_baseline_workspace_invalid"));
    }
  }
  return root;
}

// Joins the ids as they are given, so they need to be checked beforehand, as
// registration_file_path does.
Result<fs::path> revision_folder(const company::Project& project, std::string_view video_project_id,
                                 std::string_view revision_id) {
  NUVRA_TRY_LET(fs::path root, resolve_workspace_root(project));
  return root / "Video" / std::string(video_project_id) / "revisions" / std::string(revision_id);
}

Result<fs::path> registration_file_path(const company::Project& project,
                                        std::string_view video_project_id,
                                        std::string_view revision_id,
                                        std::string_view render_job_id) {
  // Runs before any joining, since an identifier cannot contain a slash and so cannot add a folder
  // step. The project id is checked too, although it does not appear in the path.
  for (std::string_view id : {std::string_view(project.id), video_project_id, revision_id,
                              render_job_id}) {
    NUVRA_TRY(check_delivery_identifier(id, "registration path"));
  }
  NUVRA_TRY_LET(fs::path folder, revision_folder(project, video_project_id, revision_id));
  // For video "v1", revision "r1" and job "job-1", the file is
  // Video/v1/revisions/r1/render/job-1.registration.json under the root.
  return folder / "render" / (std::string(render_job_id) + ".registration.json");
}

// Takes over the handle and hashes in pieces, so memory use does not grow with the file.
Result<std::string> file_sha256_digest(platform::FileHandle file) {
  Sha256Hasher hasher;
  std::array<char, kDigestChunk> buffer{};
  for (;;) {
    auto got = file.read_some(buffer.data(), buffer.size());
    if (!got) return fail(std::string("video_project_baseline_output_read_failed"));
    if (*got == 0) break;
    // Only the bytes just read are hashed, because a read may fill part of the buffer. A
    // 70000-byte file could arrive as 65536 and then 4464 bytes; hashing the whole buffer the
    // second time would mix in old data. An empty file gives the digest of no bytes.
    hasher.update(std::string_view(buffer.data(), *got));
  }
  return "sha256:" + hasher.hex_final();
}

Result<platform::FileHandle> open_registered_file(const fs::path& path) {
  NUVRA_TRY(require_registration_platform());
  auto file = platform::open_registered_file(path);
  if (!file) return fail(std::string(kRegistrationPlatformUnsupported));
  // Ownership of the open handle moves to the caller.
  return std::move(*file);
}

Status verify_baseline_file(const fs::path& path) {
  NUVRA_TRY(require_registration_platform());
  // Looks at the entry itself and not at what it points to, so a link is refused even when its
  // target is a regular file. A missing entry, a directory and a link share one code.
  auto attributes = platform::entry_attributes_no_follow(path);
  if (!attributes || attributes->is_directory || attributes->is_reparse_point) {
    return fail(std::string("video_project_baseline_file_invalid"));
  }
  return ok();
}

Result<std::string> registered_file_digest(const fs::path& path) {
  NUVRA_TRY(require_registration_platform());
  // Opens through the platform directly, not through the wrapper above, so that a failed open
  // carries the read-failed code.
  auto file = platform::open_registered_file(path);
  if (!file) return fail(std::string("video_project_baseline_output_read_failed"));
  return file_sha256_digest(std::move(*file));
}

Result<bj::value> read_producer_evidence(const fs::path& path) {
  // The read below passes the gate again, but its error would be replaced by the untrusted code.
  // Checking here first lets the gate's own error reach the caller.
  NUVRA_TRY(require_registration_platform());
  auto value = read_registered_json(path);
  if (!value) return fail(std::string("video_project_delivery_producer_untrusted"));
  return std::move(*value);
}

Result<BaselineRegistration> read_baseline_registration(const company::Project& project,
                                                        std::string_view video_project_id,
                                                        std::string_view revision_id,
                                                        std::string_view render_job_ref) {
  // The reference and ids are checked before the disk is touched, so malformed arguments keep
  // their own codes and are not reported as a bad file.
  NUVRA_TRY_LET(std::string render_job_id, parse_prefixed_ref(render_job_ref, kRenderJobRefPrefix));
  NUVRA_TRY_LET(fs::path path,
                registration_file_path(project, video_project_id, revision_id, render_job_id));
  // Called ahead of the read for the same reason as in read_producer_evidence: later failures all
  // become the single file code.
  NUVRA_TRY(require_registration_platform());
  const std::string invalid = "video_project_baseline_registration_file_invalid";
  auto value = read_registered_json(path);
  if (!value || !value->is_object()) return fail(invalid);
  const bj::object& object = value->as_object();
  // A missing schemaVersion gives an empty optional, which compares unequal and is refused like a
  // wrong one.
  if (text_member(object, "schemaVersion") != kBaselineRegistrationSchema) return fail(invalid);
  BaselineRegistration registration;
  // Pairs each required text member with the field it fills. An empty string is accepted; a
  // missing or non-string member is not. A new text field needs a row here, a larger array size
  // and a matching entry in to_json_value.
  const std::array<std::pair<std::string_view, std::string*>, 7> texts{{
      {"projectId", &registration.project_id},
      {"videoProjectId", &registration.video_project_id},
      {"revisionId", &registration.revision_id},
      {"renderRef", &registration.render_ref},
      {"deliverableRef", &registration.deliverable_ref},
      {"status", &registration.status},
      {"outputDigest", &registration.output_digest},
  }};
  for (const auto& [key, target] : texts) {
    auto text = text_member(object, key);
    if (!text) return fail(invalid);
    *target = std::move(*text);
  }
  const bj::value* revision = object.if_contains("revision");
  const bj::value* pending = object.if_contains("pendingApproval");
  // The revision must be present, but its type is not checked here, so even null is kept as it
  // stands. pendingApproval may be absent, which means false, but a value that is not a bool is
  // refused.
  if (revision == nullptr || (pending != nullptr && !pending->is_bool())) return fail(invalid);
  registration.revision = *revision;
  registration.pending_approval = pending != nullptr && pending->get_bool();
  return registration;
}

Status write_delivery_evidence(const fs::path& path, const bj::value& value) {
  NUVRA_TRY(require_registration_platform());
  const std::string bytes = json::write(value, json::Style::kPretty);
  const std::string failed = "video_project_delivery_evidence_write_failed";
  // A bare file name has no folder in which to put the temporary file.
  if (!path.has_parent_path()) return fail(failed);
  std::error_code ec;
  // The error_code form reports failure without throwing, and a folder that already exists is not
  // an error.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(failed);
  // The temporary file shares the target's folder, so putting it in place need not cross file
  // systems. The new uuid keeps separate writes from using the same temporary name.
  const fs::path temporary = path.parent_path() / (".delivery-evidence-" + new_uuid_v4() + ".tmp");
  if (!platform::write_registered_file(temporary, path, bytes)) return fail(failed);
  return ok();
}

Status write_baseline_registration(const company::Project& project,
                                   const BaselineRegistration& registration) {
  // The path is derived from the registration's own ids and render reference, so
  // read_baseline_registration finds the file when given the same values.
  NUVRA_TRY_LET(std::string render_job_id,
                parse_prefixed_ref(registration.render_ref, kRenderJobRefPrefix));
  NUVRA_TRY_LET(fs::path path,
                registration_file_path(project, registration.video_project_id,
                                       registration.revision_id, render_job_id));
  return write_delivery_evidence(path, to_json_value(registration));
}

Result<std::vector<company::Deliverable>> load_project_deliverable(
    const company::Project& project, std::string_view deliverable_id) {
  NUVRA_TRY(check_delivery_identifier(deliverable_id, "deliverable id"));
  NUVRA_TRY_LET(auto db, storage::open_app_database());
  // The search is narrowed by tenant, company and project as well as by id.
  NUVRA_TRY_LET(auto found, company::find_project_deliverable(db, project.tenant_id,
                                                              project.company_id, project.id,
                                                              deliverable_id));
  std::vector<company::Deliverable> rows;
  // Not finding the deliverable gives an empty list, not an error; the list never holds more than
  // one row.
  if (found) rows.push_back(std::move(*found));
  return rows;
}

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
