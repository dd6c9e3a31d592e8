// Hub share drafts: the package checks, the safe folder names, the staged folder and the
// portal address.
#include "domain/plugin_hub/hub_share_drafts.h"

#include <system_error>

#include <boost/json.hpp>

#include "domain/plugin_hub/hub_packages.h"
#include "platform/private_files.h"
#include "storage/read_only_guard.h"
#include "storage_plane/roots.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::plugin_hub {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Builds a local share draft: it checks a package against the kind it is offered as, stores the
// package with a record in a fresh folder, and returns a portal address carrying the draft's
// identifiers. One public function drives the rest, using the helpers for member lookup, the
// schema expected of a kind, folder names and the portal's base. The read-only guard runs before
// the checks, and the checks before the first folder is made, so refused input leaves no folder
// behind. Both files then go into a staging folder, which is renamed once they are complete.
const bj::string* string_member(const bj::object& object, std::string_view key) {
  const bj::value* v = object.if_contains(key);
  // if_string gives null for a member of another type, so an absent member and a mistyped one look
  // alike to the caller and share one error.
  return v == nullptr ? nullptr : v->if_string();
}

// An empty result marks a kind that cannot be shared; the caller must test for it before comparing
// schemas.
std::string_view schema_of_kind(std::string_view kind) {
  if (kind == "workflow_template") return "nuvra.workflow.package.v1";
  if (kind == "workpack_package") return "nuvra.workpack.package.v1";
  return {};
}

std::string portal_base(std::string_view configured) {
  std::string_view base = trim(configured);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) {
    std::string builtin = builtin_portal_base_url();
    while (!builtin.empty() && builtin.back() == '/') builtin.pop_back();
    return builtin;
  }
  return std::string(base);
}

}  // namespace

std::string builtin_portal_base_url() { return NUVRA_PORTAL_BASE_URL; }

Result<std::string> validate_hub_path_segment(std::string_view text, std::string_view label) {
  std::string_view t = trim(text);
  // The limit applies after trimming and counts bytes: 160 pass, 161 do not. "." and ".." need
  // their own test because the dot is an allowed character, yet as folder names they would mean
  // the folder itself or its parent.
  bool safe = !t.empty() && t.size() <= 160 && t != "." && t != "..";
  for (char c : t) {
    // The bytes of a non-ASCII letter match none of these ranges, so such text is refused whatever
    // the locale.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) safe = false;
  }
  if (!safe) return fail("{} 包含不安全字符", label);
  return std::string(t);
}

fs::path hub_share_drafts_dir() {
  return storage_plane::components_dir() / "hub" / "share-drafts";
}

Result<HubShareDraftResult> create_hub_share_draft(const HubShareDraftInput& input,
                                                   std::string_view portal_base_url) {
  NUVRA_TRY(storage::guard_read_only_write("hub.share_draft.create"));
  // The requested kind is trimmed, but the package's own kind is compared as it stands, so "
  // workpack_package" inside the package is a mismatch.
  const std::string kind(trim(input.kind));
  const bj::object* package = input.package.if_object();
  if (package == nullptr) return fail("Hub share 包必须是 JSON 对象");
  const bj::string* schema = string_member(*package, "schemaVersion");
  if (schema == nullptr) return fail("Hub share 包缺少 schemaVersion");
  const bj::string* package_kind = string_member(*package, "kind");
  if (package_kind == nullptr) return fail("Hub share 包缺少 kind");
  // An unsupported kind is reported before any mismatch, so "plugin" gets the message listing the
  // supported kinds.
  const std::string_view required_schema = schema_of_kind(kind);
  if (required_schema.empty()) return fail("Hub share 仅支持 Work Pack 和 Workflow 模板包");
  if (*package_kind != kind || *schema != required_schema) {
    return fail("Hub share 包类型与目标类型不一致");
  }
  if (const bj::value* m = package->if_contains("manifest"); m == nullptr || !m->is_object()) {
    return fail("Hub share 包必须包含 manifest");
  }
  const bj::string* id = string_member(*package, "id");
  if (id == nullptr || is_blank(*id)) return fail("Hub share 包缺少 id");
  const bj::string* version = string_member(*package, "version");
  if (version == nullptr || is_blank(*version)) return fail("Hub share 包缺少 version");
  const bj::string* title = string_member(*package, "title");
  // A title that is missing, blank or not a string is replaced by the id.
  const std::string title_text(title != nullptr && !is_blank(*title) ? *title : *id);
  // The digest is taken from the JSON value, so the indentation of the stored file has no bearing
  // on it.
  const std::string digest = hub_package_digest(input.package);
  // The trimmed segments serve only as folder names. The result, the record and the address keep
  // id and version as given: version " 1.0 " lies in folder "1.0" but is reported with its spaces.
  NUVRA_TRY_LET(std::string kind_segment, validate_hub_path_segment(kind, "kind"));
  NUVRA_TRY_LET(std::string id_segment, validate_hub_path_segment(*id, "packageId"));
  NUVRA_TRY_LET(std::string version_segment, validate_hub_path_segment(*version, "version"));
  const std::string draft_id = new_uuid_v4();

  // Both files are written in a hidden sibling that is renamed into place once whole, so no
  // folder under the draft's name ever lacks its record.
  const fs::path parent = hub_share_drafts_dir() / kind_segment / id_segment / version_segment;
  const fs::path folder = parent / draft_id;
  // Sharing the parent with the final folder keeps the rename within one directory.
  const fs::path staging = parent / ("." + draft_id + ".partial");
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return fail("创建 Hub share draft 目录失败: {}", ec.message());
  // From here on, an early return, including those inside NUVRA_TRY, removes the staging folder.
  // The error_code overload keeps a failed removal from throwing out of the destructor. Parent
  // folders already created stay.
  struct Cleanup {
    fs::path path;
    bool keep = false;
    ~Cleanup() {
      std::error_code ignored;
      if (!keep) fs::remove_all(path, ignored);
    }
  } cleanup{staging};

  NUVRA_TRY(write_hub_file(staging / "package.json", json::write(input.package, json::Style::kPretty)));
  const std::string created_at = format_rfc3339(now());
  const std::string base = portal_base(portal_base_url);
  // The values are encoded one by one, so a space or "&" in an id or version cannot break up the
  // query.
  const std::string portal_url = base + "/hub/share?source=nuvra_desktop&kind=" +
                                 form_encode(kind) + "&packageId=" + form_encode(*id) +
                                 "&version=" + form_encode(*version) +
                                 "&draftId=" + form_encode(draft_id);
  bj::object record{{"schemaVersion", "nuvra.hub.share_draft.v1"},
                    {"draftId", draft_id},
                    {"kind", kind},
                    {"packageId", *id},
                    {"version", *version},
                    {"title", title_text},
                    {"digest", digest},
                    {"status", "local_draft"},
                    {"packageFile", "package.json"},
                    {"createdAt", created_at},
                    {"portalUrl", portal_url}};
  NUVRA_TRY(write_hub_file(staging / "share-draft.json",
                           json::write(bj::value(std::move(record)), json::Style::kPretty)));
  fs::rename(staging, folder, ec);
  if (ec) return fail("创建 Hub share draft 目录失败: {}", ec.message());
  // Set only after the rename has succeeded; set earlier, it would leave the staging folder behind
  // when the rename fails.
  cleanup.keep = true;
  (void)platform::sync_directory(parent);

  HubShareDraftResult result;
  result.draft_id = draft_id;
  result.kind = kind;
  result.package_id = std::string(*id);
  result.version = std::string(*version);
  result.title = title_text;
  result.digest = digest;
  // Both paths use the final folder, since the staging path is gone after the rename.
  result.package_path = (folder / "package.json").string();
  result.draft_path = (folder / "share-draft.json").string();
  result.portal_url = portal_url;
  result.status = "local_draft";
  return result;
}

}  // namespace nuvra::domain::plugin_hub
