// The run workspace binding table, its lenient row reader, path normalisation and manifest.
#include "domain/execution_ledger/run_workspace_bindings.h"

#include <algorithm>
#include <array>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/migrations.h"
#include "storage/row_table.h"
#include "storage_plane/data_dir.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::execution_ledger {
namespace {

// Keeps one workspace binding per run in SQLite and, for managed workspaces, mirrors it as a JSON
// manifest in the workspace folder. A request is checked, written as an upsert keyed by run_id,
// read back, and the row that was read goes into the manifest. One shared column table drives
// selecting, reading, inserting and binding, so the loads and both write paths agree on the
// columns. Enum values travel as text through name arrays, and text that is not recognised falls
// back to a fixed value. The migrations must have been applied before the queries can work.
constexpr std::string_view kBindingsV1 = R"sql(
CREATE TABLE IF NOT EXISTS run_workspace_bindings (
  run_id TEXT PRIMARY KEY NOT NULL,
  project_id TEXT,
  workspace_kind TEXT NOT NULL,
  path TEXT NOT NULL,
  storage_mode TEXT NOT NULL,
  cleanup_policy TEXT NOT NULL,
  created_by TEXT NOT NULL,
  redaction TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_run_workspace_bindings_project_updated
  ON run_workspace_bindings(project_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_run_workspace_bindings_kind_updated
  ON run_workspace_bindings(workspace_kind, updated_at DESC);
)sql";

// SQLite accepts a new NOT NULL column only with a non-null default, so existing rows get '[]',
// which reads back as an empty list. ADD COLUMN has no IF NOT EXISTS guard, so a second run would
// fail on the duplicate column.
constexpr std::string_view kProfileLeaseV1 = R"sql(
ALTER TABLE run_workspace_bindings ADD COLUMN execution_workspace_profile_ref TEXT;
ALTER TABLE run_workspace_bindings ADD COLUMN execution_workspace_profile_digest TEXT;
ALTER TABLE run_workspace_bindings
  ADD COLUMN execution_workspace_policy_ids_json TEXT NOT NULL DEFAULT '[]';
)sql";

// The entry that creates the table has the lower position, since the other one alters that table.
constexpr std::array<storage::Migration, 2> kMigrations{{
    {.position = 470, .id = "0047_run_workspace_bindings_v1", .sql = kBindingsV1},
    {.position = 770, .id = "0077_run_workspace_profile_lease_v1", .sql = kProfileLeaseV1},
}};

// The index of the matching name becomes the enum value. In kCleanups "temporary" sits at index 2
// and gives the enumerator with value 2, while "Temporary" matches nothing and gives the fallback,
// as the comparison is exact.
template <class E, std::size_t N>
E enum_of(std::string_view text, const std::array<std::string_view, N>& names, E fallback) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return fallback;
}

// In this array and the three after it, the order must follow the enumerator values, because both
// enum_of and name_of convert by index. The texts are also what the rows store: renaming one makes
// older rows read as the fallback.
constexpr std::array<std::string_view, 4> kKinds{"project_root", "run_worktree", "artifact_staging",
                                                 "external_reference"};
constexpr std::array<std::string_view, 3> kModes{"nuvra_managed", "user_owned",
                                                 "external_reference"};
constexpr std::array<std::string_view, 4> kCleanups{"keep", "review_before_delete", "temporary",
                                                    "user_owned_do_not_delete"};
constexpr std::array<std::string_view, 4> kRedactions{"metadata_only", "redacted_summary",
                                                      "artifact_refs_only", "internal_no_export"};

// There is no range check, so the value must be a real enumerator below N. A new enumerator needs
// its name added to the array at the same time.
template <class E, std::size_t N>
std::string_view name_of(E value, const std::array<std::string_view, N>& names) {
  return names[static_cast<std::size_t>(value)];
}

// Enum columns read leniently: an unknown text is the fallback, never an error.
template <auto Member, const auto& Names, auto Fallback>
storage::ColumnSpec<RunWorkspaceBinding> enum_column(std::string_view name) {
  // Member, names and fallback are template arguments, so neither lambda captures anything and
  // each column gets its own reader and writer.
  return {
      name,
      [](const storage::Statement& s, int i, std::string_view, RunWorkspaceBinding& row) -> Status {
        // The original text is lost here: a row read with an unknown value and then written back
        // stores the fallback's name.
        row.*Member = enum_of(s.column_text(i), Names, Fallback);
        return ok();
      },
      [](storage::Statement& s, int i, const RunWorkspaceBinding& row) {
        // The name is a view into a constant array, so it outlives the statement it is bound to.
        return s.bind_text(i, name_of(row.*Member, Names));
      }};
}

// Wraps a binding with the details a reader of the JSON needs: the format version, the table the
// data was copied from, and the time of writing.
struct RunWorkspaceManifest {
  std::uint32_t schema_version = 1;
  std::string canonical_source = "run_workspace_bindings";
  std::string generated_at;
  RunWorkspaceBinding binding;
};
NUVRA_RECORD(RunWorkspaceManifest, "RunWorkspaceManifest",
             field("schemaVersion", &T::schema_version),
             field("canonicalSource", &T::canonical_source), field("generatedAt", &T::generated_at),
             field("binding", &T::binding));

// Malformed JSON, or JSON that is not an array, yields an empty list instead of an error, so a bad
// cell does not block loading the row.
std::vector<std::string> policy_ids_of(std::string_view text) {
  std::vector<std::string> out;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& v : parsed->get_array()) {
    // One element of another type discards the whole list: ["a", 1] gives no ids, not just "a".
    if (!v.is_string()) return {};
    out.emplace_back(v.get_string());
  }
  return out;
}

// Built once, on the first call, and shared from then on. A column added here must also exist in
// the migrations, and in the ON CONFLICT lists below if an update should change it.
const storage::RowTable<RunWorkspaceBinding>& binding_rows() {
  static const storage::RowTable<RunWorkspaceBinding> rows(
      "run_workspace_bindings",
      {
          storage::column<&RunWorkspaceBinding::run_id>("run_id"),
          storage::column<&RunWorkspaceBinding::project_id>("project_id"),
          enum_column<&RunWorkspaceBinding::workspace_kind, kKinds, RunWorkspaceKind::kRunWorktree>(
              "workspace_kind"),
          storage::column<&RunWorkspaceBinding::path>("path"),
          enum_column<&RunWorkspaceBinding::storage_mode, kModes,
                      RunWorkspaceStorageMode::kNuvraManaged>("storage_mode"),
          enum_column<&RunWorkspaceBinding::cleanup_policy, kCleanups,
                      RunWorkspaceCleanupPolicy::kReviewBeforeDelete>("cleanup_policy"),
          storage::column<&RunWorkspaceBinding::created_by>("created_by"),
          enum_column<&RunWorkspaceBinding::redaction, kRedactions,
                      RunWorkspaceRedaction::kMetadataOnly>("redaction"),
          storage::column<&RunWorkspaceBinding::execution_workspace_profile_ref>(
              "execution_workspace_profile_ref"),
          storage::column<&RunWorkspaceBinding::execution_workspace_profile_digest>(
              "execution_workspace_profile_digest"),
          storage::ColumnSpec<RunWorkspaceBinding>{
              "execution_workspace_policy_ids_json",
              [](const storage::Statement& s, int i, std::string_view,
                 RunWorkspaceBinding& row) -> Status {
                // NULL and unreadable text both end up as an empty list.
                row.execution_workspace_policy_ids = s.column_is_null(i)
                                                         ? std::vector<std::string>{}
                                                         : policy_ids_of(s.column_text(i));
                return ok();
              },
              [](storage::Statement& s, int i, const RunWorkspaceBinding& row) {
                // An empty list is written as "[]", which meets the column's NOT NULL rule.
                boost::json::array ids;
                for (const auto& id : row.execution_workspace_policy_ids) ids.emplace_back(id);
                return s.bind_text(i, json::write(ids));
              }},
          storage::column<&RunWorkspaceBinding::created_at>("created_at"),
          storage::column<&RunWorkspaceBinding::updated_at>("updated_at"),
      });
  return rows;
}

// The request's fields, stored now; a run's first creation time is kept.
RunWorkspaceBinding binding_of(const RunWorkspaceBindingRequest& request, std::string_view run_id,
                               const std::optional<RunWorkspaceBinding>& existing,
                               std::string_view now) {
  // The profile fields are left at their defaults; a caller that has a profile fills them in
  // afterwards.
  RunWorkspaceBinding binding;
  binding.run_id = std::string(run_id);
  binding.project_id = request.project_id;
  binding.workspace_kind = request.workspace_kind;
  // Stored as the request spelled it, not in normalised form.
  binding.path = request.path.string();
  binding.storage_mode = request.storage_mode;
  binding.cleanup_policy = request.cleanup_policy;
  binding.created_by = request.created_by;
  binding.redaction = request.redaction;
  // Without an existing binding both times equal `now`. ensure_run_workspace_binding passes none
  // and sets created_at itself.
  binding.created_at = existing ? existing->created_at : std::string(now);
  binding.updated_at = std::string(now);
  return binding;
}

}  // namespace

// This parser and the three below use the same arrays and fallbacks as the column readers, so a
// text means the same from a caller as from a stored row.
RunWorkspaceKind parse_run_workspace_kind(std::string_view text) {
  return enum_of(text, kKinds, RunWorkspaceKind::kRunWorktree);
}
RunWorkspaceStorageMode parse_run_workspace_storage_mode(std::string_view text) {
  return enum_of(text, kModes, RunWorkspaceStorageMode::kNuvraManaged);
}
RunWorkspaceCleanupPolicy parse_run_workspace_cleanup_policy(std::string_view text) {
  return enum_of(text, kCleanups, RunWorkspaceCleanupPolicy::kReviewBeforeDelete);
}
RunWorkspaceRedaction parse_run_workspace_redaction(std::string_view text) {
  return enum_of(text, kRedactions, RunWorkspaceRedaction::kMetadataOnly);
}

Status register_run_workspace_binding_migrations() {
  return storage::register_app_migrations(kMigrations);
}

// Opens a connection for this one read; the overload below lets a caller read on a connection it
// already holds.
Result<std::optional<RunWorkspaceBinding>> load_run_workspace_binding(std::string_view run_id) {
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  return load_run_workspace_binding(c, run_id);
}

Result<std::optional<RunWorkspaceBinding>> load_run_workspace_binding(storage::Connection& c,
                                                                      std::string_view run_id) {
  const auto& rows = binding_rows();
  // The early returns of the macros leave just this lambda, so one place below can add the prefix
  // to whichever step failed.
  auto read = [&]() -> Result<std::optional<RunWorkspaceBinding>> {
    NUVRA_TRY_LET(auto st, c.prepare(fmt::format("SELECT {} FROM run_workspace_bindings WHERE "
                                                 "run_id = ?1",
                                                 rows.select_list())));
    NUVRA_TRY(st.bind_text(1, run_id));
    NUVRA_TRY_LET(auto step, st.step());
    // No row is a success with an empty optional, which callers must tell apart from an error.
    if (step != storage::StepResult::kRow) return std::optional<RunWorkspaceBinding>();
    NUVRA_TRY_LET(auto binding, rows.read(st));
    // The version is not a column, so it is set by hand after each read.
    binding.schema_version = 1;
    return std::optional<RunWorkspaceBinding>(std::move(binding));
  };
  auto found = read();
  if (!found) return fail(found.error().with_prefix("读取 run workspace binding 失败: "));
  return found;
}

// Returns the most recently updated bindings first. An error on one row fails the whole call, so
// no partial list is returned.
Result<std::vector<RunWorkspaceBinding>> query_run_workspace_bindings() {
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  const auto& rows = binding_rows();
  auto st = c.prepare(fmt::format(
      "SELECT {} FROM run_workspace_bindings ORDER BY updated_at DESC LIMIT ?", rows.select_list()));
  if (!st) return fail(st.error().with_prefix("准备 run workspace binding 查询失败: "));
  // Caps the result at 500 rows; with 501 stored, the one updated longest ago is left out.
  NUVRA_TRY(st->bind_int64(1, 500));
  std::vector<RunWorkspaceBinding> out;
  for (;;) {
    auto step = st->step();
    if (!step) return fail(step.error().with_prefix("查询 run workspace binding 失败: "));
    if (*step != storage::StepResult::kRow) break;
    auto binding = rows.read(*st);
    if (!binding) return fail(binding.error().with_prefix("读取 run workspace binding 失败: "));
    binding->schema_version = 1;
    out.push_back(std::move(*binding));
  }
  return out;
}

// Writes a finished binding as it stands, without path checks or a manifest. On conflict
// created_at is missing from the update list, so the stored creation time survives. The profile
// columns are overwritten even when the binding's own are empty, unlike in
// ensure_run_workspace_binding without a profile.
Status upsert_run_workspace_binding_row(storage::Connection& c,
                                        const RunWorkspaceBinding& binding) {
  const auto& rows = binding_rows();
  NUVRA_TRY_LET(
      auto st,
      c.prepare(rows.insert_sql(
          "ON CONFLICT(run_id) DO UPDATE SET project_id = excluded.project_id, "
          "workspace_kind = excluded.workspace_kind, path = excluded.path, "
          "storage_mode = excluded.storage_mode, cleanup_policy = excluded.cleanup_policy, "
          "created_by = excluded.created_by, redaction = excluded.redaction, "
          "execution_workspace_profile_ref = excluded.execution_workspace_profile_ref, "
          "execution_workspace_profile_digest = excluded.execution_workspace_profile_digest, "
          "execution_workspace_policy_ids_json = excluded.execution_workspace_policy_ids_json, "
          "updated_at = excluded.updated_at")));
  NUVRA_TRY(rows.bind(st, binding));
  return st.run();
}

// Ties the binding to a profile: it checks that both name the same project, condenses the profile
// and passes the result to ensure_run_workspace_binding.
Result<RunWorkspaceBinding> upsert_run_workspace_binding(const RunWorkspaceBindingRequest& request,
                                                         const ExecutionWorkspaceProfile& profile) {
  auto trimmed = [](const std::optional<std::string>& text) {
    return text ? std::optional<std::string>(std::string(trim(*text))) : std::nullopt;
  };
  // Surrounding space is ignored, so " p1 " matches "p1". Two absent ids match, but an absent id
  // and a blank one do not, since the blank one trims to an empty string that is still present.
  if (trimmed(request.project_id) != trimmed(profile.project_id)) {
    return fail("workspace_profile_policy_conflict:binding_mismatch");
  }
  // The digest covers the profile's complete JSON text, so a change to any serialised field
  // changes it, as would a change in how the profile is serialised.
  CompiledWorkspaceProfile compiled{profile.ref, sha256_hex_of_bytes(to_json_text(profile)),
                                    profile.allowed_command_policy_ids};
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  return ensure_run_workspace_binding(c, request, compiled);
}

// Compares whole components: "a/../b" is refused while "a..b" passes.
Status reject_parent_components(const std::filesystem::path& path) {
  for (const auto& part : path) {
    if (part == "..") return fail("run workspace path must not contain '..'");
  }
  return ok();
}

// Accepts an absolute path under one of two roots. The '..' check has to come before
// normalisation, which would resolve such components and hide them.
Status validate_managed_run_workspace_path(const std::filesystem::path& path) {
  NUVRA_TRY(reject_parent_components(path));
  if (!path.is_absolute()) return fail("Nuvra-managed run workspace path must be absolute");
  const std::filesystem::path normalized = normalize_run_workspace_path(path);
  // The components that follow `root`, or none when the path is not under it.
  auto below = [&](const std::filesystem::path& root) -> std::optional<std::vector<std::string>> {
    const std::filesystem::path base = normalize_run_workspace_path(root);
    // Compares component by component, so with the root /d/worktrees the path /d/worktrees2/x does
    // not count as below it. Reaching the end of `base` means every part of the root matched, and
    // `at` then points to what follows.
    auto [end, at] = std::mismatch(base.begin(), base.end(), normalized.begin(), normalized.end());
    if (end != base.end()) return std::nullopt;
    std::vector<std::string> rest;
    for (; at != normalized.end(); ++at) rest.push_back(at->string());
    return rest;
  };
  // An empty remainder still counts as a result, so the worktrees folder itself is accepted.
  if (below(storage_plane::data_dir() / "worktrees")) return ok();
  // Projects/p1/Code/x leaves p1, Code, x and passes. Projects/p1 is too short, and
  // Projects/p1/src has the wrong second component.
  if (auto rest = below(storage_plane::work_root() / "Projects");
      rest && rest->size() >= 2 && (*rest)[1] == "Code") {
    return ok();
  }
  return fail(
      "Nuvra-managed run workspace path must stay under ~/.Nuvra/worktrees or "
      "~/Nuvra/Projects/<project>/Code");
}

Status write_run_workspace_binding_manifest(const RunWorkspaceBinding& binding) {
  // Folders in the other storage modes are left untouched, and the call still succeeds.
  if (binding.storage_mode != RunWorkspaceStorageMode::kNuvraManaged) return ok();
  const std::filesystem::path folder(binding.path);
  // Checked here as well because a caller can pass a binding that did not go through
  // ensure_run_workspace_binding.
  NUVRA_TRY(validate_managed_run_workspace_path(folder));
  std::error_code ec;
  // A folder that already exists is not an error, and the error code overload reports failure
  // without throwing.
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("创建 run workspace manifest 目录失败: {}", ec.message());
  // Through a temporary file: the manifest is rewritten on every ensure, and a crash in the
  // middle of a direct write would leave a cut one in the folder.
  auto written = storage::write_file_atomic(
      folder / "workspace.binding.json", write_run_workspace_manifest_json(binding, now_rfc3339()));
  if (!written) {
    return fail(written.error().with_prefix("写入 run workspace binding manifest 失败: "));
  }
  return ok();
}

// Validates first, so a rejected request changes nothing. Then it finds the creation time, upserts
// the row, reads it back and writes the manifest last. If the manifest fails, the error is
// returned after the row has been written.
Result<RunWorkspaceBinding> ensure_run_workspace_binding(
    storage::Connection& c, const RunWorkspaceBindingRequest& request,
    const std::optional<CompiledWorkspaceProfile>& profile) {
  if (is_blank(request.run_id)) return fail("run workspace binding requires run_id");
  if (is_blank(request.path.string())) return fail("run workspace binding requires path");
  NUVRA_TRY(reject_parent_components(request.path));
  // The limit to known roots applies to managed workspaces; other modes may point elsewhere but
  // still may not contain '..'.
  if (request.storage_mode == RunWorkspaceStorageMode::kNuvraManaged) {
    NUVRA_TRY(validate_managed_run_workspace_path(request.path));
  }
  const std::string now = now_rfc3339();
  std::string created = now;
  // Called on the spot, so that a failure in any of its steps gets the same prefix below.
  auto first = [&]() -> Status {
    NUVRA_TRY_LET(auto st,
                  c.prepare("SELECT created_at FROM run_workspace_bindings WHERE run_id = ?1"));
    NUVRA_TRY(st.bind_text(1, request.run_id));
    NUVRA_TRY_LET(auto step, st.step());
    // A run bound earlier keeps its first creation time. The conflict clause leaves created_at out
    // too, so the stored value stands either way.
    if (step == storage::StepResult::kRow) created = st.column_text(0);
    return ok();
  }();
  if (!first) return fail(first.error().with_prefix("查询 run workspace binding 失败: "));
  RunWorkspaceBinding binding = binding_of(request, request.run_id, std::nullopt, now);
  binding.created_at = created;
  if (profile) {
    binding.execution_workspace_profile_ref = profile->ref;
    binding.execution_workspace_profile_digest = profile->digest;
    binding.execution_workspace_policy_ids = profile->policy_ids;
  }
  // Without a profile the stored profile columns keep their values.
  std::string update =
      "ON CONFLICT(run_id) DO UPDATE SET project_id = excluded.project_id, "
      "workspace_kind = excluded.workspace_kind, path = excluded.path, "
      "storage_mode = excluded.storage_mode, cleanup_policy = excluded.cleanup_policy, "
      "created_by = excluded.created_by, redaction = excluded.redaction, ";
  // On a first insert without a profile the columns take the binding's empty values; the omission
  // matters when the row already exists.
  if (profile) {
    update +=
        "execution_workspace_profile_ref = excluded.execution_workspace_profile_ref, "
        "execution_workspace_profile_digest = excluded.execution_workspace_profile_digest, "
        "execution_workspace_policy_ids_json = excluded.execution_workspace_policy_ids_json, ";
  }
  // Each earlier piece ends with a comma, so this assignment has to come last to close the list.
  update += "updated_at = excluded.updated_at";
  auto written = [&]() -> Status {
    const auto& rows = binding_rows();
    NUVRA_TRY_LET(auto st, c.prepare(rows.insert_sql(update)));
    NUVRA_TRY(rows.bind(st, binding));
    return st.run();
  }();
  if (!written) return fail(written.error().with_prefix("写入 run workspace binding 失败: "));
  // The local binding may lack profile values that the row has kept, so the result and the
  // manifest are taken from the stored row.
  NUVRA_TRY_LET(auto stored, load_run_workspace_binding(c, request.run_id));
  if (!stored) return fail("run workspace binding 写入后无法读取: {}", request.run_id);
  NUVRA_TRY(write_run_workspace_binding_manifest(*stored));
  return std::move(*stored);
}

// Turns free text into one folder name. "--my app/é" becomes "--my-app--" and, once the outer
// hyphens are cut, "my-app". Hyphens inside are not merged, so "a//b" gives "a--b".
std::string sanitize_path_segment(std::string_view text, std::string_view fallback) {
  std::string out;
  // One hyphen per character, so a non-ASCII character does not leave a run of them.
  for (std::size_t i = 0; i < text.size();) {
    // The call moves `i` past the character it decodes, which is why the loop header has no
    // increment.
    const char32_t ch = next_utf8_scalar(text, i);
    const bool kept = (ch >= U'a' && ch <= U'z') || (ch >= U'A' && ch <= U'Z') ||
                      (ch >= U'0' && ch <= U'9') || ch == U'-' || ch == U'.' || ch == U'_';
    // Kept characters are all ASCII, so the narrowing cast loses nothing.
    out.push_back(kept ? static_cast<char>(ch) : '-');
  }
  const auto first = out.find_first_not_of('-');
  // Reached for empty text and for text made up entirely of replaced characters or hyphens.
  if (first == std::string::npos) return std::string(fallback);
  // For "--my-app--" the first kept index is 2 and the last is 7, giving a length of 6.
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

// Places the folder below the worktrees root that validate_managed_run_workspace_path looks for:
// project "a b" and run "r1" give worktrees/a-b/r1.
std::filesystem::path default_run_workspace_path(std::string_view project_id,
                                                 std::string_view run_id) {
  return storage_plane::data_dir() / "worktrees" / sanitize_path_segment(project_id, "project") /
         sanitize_path_segment(run_id, "run");
}

// Works on the text of the path alone and never touches the disk, so the path need not exist and
// links are not followed. "/a/./b/../c/" becomes "/a/c".
std::filesystem::path normalize_run_workspace_path(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path.relative_path()) {
    if (part == ".") continue;
    if (part == "..") {
      // With nothing left to remove, '..' is dropped, so "/../a" becomes "/a" and the result
      // cannot climb above its start.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    // A trailing slash shows up as an empty last component; keeping it would make "/a/" differ
    // from "/a" when compared.
    if (part.empty()) continue;
    parts.push_back(part);
  }
  // The loop ran over the relative part, so the root is put back here; a relative path has none
  // and stays relative.
  std::filesystem::path out = path.root_path();
  for (const auto& part : parts) out /= part;
  return out;
}

// The time comes in as an argument, so the same binding and time give the same text.
std::string write_run_workspace_manifest_json(const RunWorkspaceBinding& binding,
                                              std::string_view generated_at) {
  RunWorkspaceManifest manifest;
  manifest.generated_at = std::string(generated_at);
  manifest.binding = binding;
  return to_json_text(manifest, json::Style::kPretty);
}

}  // namespace nuvra::domain::execution_ledger
