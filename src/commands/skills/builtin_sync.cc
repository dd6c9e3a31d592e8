// Built-in skill sync, markers, provenance and the legacy id migration.
#include "commands/skills/builtin_sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "commands/skills/install_transactions.h"
#include "commands/skills/skill_discovery.h"
#include "commands/skills/skill_files.h"
#include "commands/skills/skill_readers.h"
#include "commands/skills/skills_registry.h"
#include "platform/executable.h"
#include "platform/override.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/sqlite.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::skills {

namespace fs = std::filesystem;

namespace {

// Exactly 40 hex digits in either case. A shorter revision, a branch name or a tag is refused.
bool is_hex40(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Only real tables count, because of the type filter; a view of that name gives false. Failures to
// prepare or step are passed on and not reported as a missing table.
Result<bool> table_exists(storage::Connection& db, std::string_view table) {
  NUVRA_TRY_LET(storage::Statement s,
                db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  NUVRA_TRY(s.bind_text(1, table));
  NUVRA_TRY_LET(storage::StepResult r, s.step());
  return r == storage::StepResult::kRow;
}

// Moves the role bindings of the legacy id to the current id, dropping those a role already
// has for the current id. A database without the bindings table has nothing to move.
Status move_role_bindings(std::string_view legacy_id, std::string_view current_id) {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(bool present, table_exists(db, "role_skill_bindings"));
  if (!present) return ok();
  // The immediate mode takes the write lock at the start, so no other writer can add a binding
  // between the delete and the update.
  NUVRA_TRY_LET(storage::Transaction tx, db.begin(storage::TransactionMode::kImmediate));
  // Has to run before the update. If role r1 holds both the legacy and the current id, its legacy
  // row is deleted here; the update alone would leave r1 bound twice to the current id. IS is used
  // for tenant_id and company_id because it treats two NULLs as equal, where = would not match
  // them.
  NUVRA_TRY_LET(storage::Statement drop,
                db.prepare("DELETE FROM role_skill_bindings WHERE skill_id = ?1 AND EXISTS ("
                           "SELECT 1 FROM role_skill_bindings b WHERE b.skill_id = ?2 AND "
                           "b.role_id = role_skill_bindings.role_id AND "
                           "b.tenant_id IS role_skill_bindings.tenant_id AND "
                           "b.company_id IS role_skill_bindings.company_id)"));
  NUVRA_TRY(drop.bind_text(1, legacy_id));
  NUVRA_TRY(drop.bind_text(2, current_id));
  NUVRA_TRY(drop.run());
  // The rows still under the legacy id now have no counterpart, so all of them can be renamed.
  NUVRA_TRY_LET(storage::Statement move,
                db.prepare("UPDATE role_skill_bindings SET skill_id = ?2 WHERE skill_id = ?1"));
  NUVRA_TRY(move.bind_text(1, legacy_id));
  NUVRA_TRY(move.bind_text(2, current_id));
  NUVRA_TRY(move.run());
  return tx.commit();
}

// One built-in skill copied to `target` with its marker: staged first, so the target is
// either the old copy or the new one with its marker.
Status copy_builtin_skill(const fs::path& skills_dir, const fs::path& source,
                          const fs::path& target, std::string_view id, std::string_view relative,
                          std::string_view signature,
                          const std::optional<NuvraBundledSourceProvenance>& provenance,
                          bool existed) {
  // Staging is created for skills_dir, the folder that also holds the target, and the finished
  // copy is put in place by a rename instead of a second copy.
  auto staging = create_staging_folder(skills_dir);
  if (!staging) return fail(staging.error());
  NUVRA_TRY(copy_dir_recursive(source, staging->path()));
  // The marker goes in before the rename. A copy without one would look like a user's skill to the
  // next sync and would not be updated again.
  NUVRA_TRY(write_bundled_skill_marker(staging->path(), relative, signature, provenance));
  std::error_code ec;
  std::optional<fs::path> aside;
  // rename cannot replace a folder that has files in it, so the old copy is moved aside first. It
  // is deleted only after the new one is in place.
  if (existed) {
    aside = skills_dir / (".tmp" + random_alnum(6) + "-replaced");
    fs::rename(target, *aside, ec);
    if (ec) return fail("更新内置技能失败({}): {}", id, ec.message());
  }
  fs::rename(staging->path(), target, ec);
  if (ec) {
    if (aside) {
      // A separate error code for putting the old copy back keeps ec, so the message still gives
      // the reason the install failed.
      std::error_code back;
      fs::rename(*aside, target, back);
    }
    return fail("安装内置技能失败({}): {}", id, ec.message());
  }
  // Called only after the rename, when the staged folder has become the target and must no longer
  // be cleaned up. The earlier returns leave it to its guard.
  staging->keep();
  if (aside) remove_tree_quietly(*aside);
  return ok();
}

}  // namespace

// Parsed once on first use. Callers may keep references and views into the list, since it is not
// changed afterwards.
const std::vector<SkillAlias>& bundled_skill_aliases() {
  static const std::vector<SkillAlias> aliases = [] {
    std::vector<SkillAlias> out;
    std::string_view text = kBundledSkillAliases;
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      // The line "old-doc new-doc" splits at its first space into legacy_id "old-doc" and
      // current_id "new-doc". A line without a space is skipped.
      if (const std::size_t space = line.find(' '); space != std::string_view::npos) {
        out.push_back({std::string(line.substr(0, space)), std::string(line.substr(space + 1))});
      }
      // The last line may lack a newline; without this exit, end + 1 would wrap round to 0 and the
      // loop would not finish.
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
    return out;
  }();
  return aliases;
}

// The reverse of current_bundled_skill_id. It gives a list because several legacy ids may lead to
// the same current one, and an empty list for an id without a past.
std::vector<std::string> office_skill_previous_ids(std::string_view skill_id) {
  std::vector<std::string> out;
  for (const SkillAlias& alias : bundled_skill_aliases()) {
    if (alias.current_id == skill_id) out.push_back(alias.legacy_id);
  }
  return out;
}

// An id that is not a legacy one comes back unchanged. The view then points into the caller's
// text, so it must not outlive that text. Only one step is followed: the result is not looked up
// again.
std::string_view current_bundled_skill_id(std::string_view id) {
  for (const SkillAlias& alias : bundled_skill_aliases()) {
    if (alias.legacy_id == id) return alias.current_id;
  }
  return id;
}

// Built from the size and change time of SKILL.md without reading its content. A size of 120 and a
// time of 5 s and 250000000 ns give 5 * 1000 + 250, so "skill-md:120:5250". Times before the epoch
// count as 0, and a file that stat cannot reach gives "missing".
std::string skill_md_signature(const fs::path& skill_md) {
  struct ::stat info {};
  if (::stat(skill_md.c_str(), &info) != 0) return "missing";
  const long long millis = static_cast<long long>(info.st_mtim.tv_sec) * 1000 +
                           static_cast<long long>(info.st_mtim.tv_nsec) / 1000000;
  return fmt::format("skill-md:{}:{}", static_cast<unsigned long long>(info.st_size),
                     millis < 0 ? 0 : millis);
}

// An unreadable file, an absent one and one that does not parse all give nullopt. The sync then
// treats the folder as not its own and leaves it alone.
std::optional<NuvraBundledSkillMarker> read_bundled_skill_marker(const fs::path& folder) {
  auto text = storage::read_file_if_exists(folder / std::string(kBundledMarkerName));
  if (!text || !*text) return std::nullopt;
  auto marker = from_json_text<NuvraBundledSkillMarker>(**text);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

// Decides whether a folder belongs to the sync and may be replaced. The marker must also name the
// same source path, so a copy that came from another built-in folder does not match.
std::optional<NuvraBundledSkillMarker> read_matching_bundled_marker(const fs::path& folder,
                                                                    std::string_view relative) {
  std::error_code ec;
  // symlink_status looks at the entry itself. With status, a user's link to a folder holding a
  // marker would pass for a managed copy and be replaced.
  const fs::file_status own = fs::symlink_status(folder, ec);
  if (ec || !fs::is_directory(own)) return std::nullopt;
  const fs::file_status marker_status =
      fs::symlink_status(folder / std::string(kBundledMarkerName), ec);
  if (ec || !fs::exists(marker_status) || fs::is_directory(marker_status) ||
      fs::is_symlink(marker_status)) {
    return std::nullopt;
  }
  auto marker = read_bundled_skill_marker(folder);
  if (!marker || marker->source_relative_path != relative) return std::nullopt;
  return marker;
}

Status write_bundled_skill_marker(const fs::path& folder, std::string_view relative,
                                  std::string_view signature,
                                  const std::optional<NuvraBundledSourceProvenance>& provenance) {
  NuvraBundledSkillMarker marker;
  marker.source_relative_path = std::string(relative);
  marker.source_signature = std::string(signature);
  marker.synced_at = now_rfc3339();
  // Without provenance these five fields stay unset, and bundled_marker_provenance later reads
  // such a marker as having none.
  if (provenance) {
    marker.schema_version = provenance->schema_version;
    marker.upstream_repo_url = provenance->upstream_repo_url;
    marker.upstream_subdir = provenance->upstream_subdir;
    marker.upstream_revision = provenance->upstream_revision;
    marker.license = provenance->license;
  }
  const fs::path path = folder / std::string(kBundledMarkerName);
  if (Status w = storage::write_file_atomic(path, to_json_text(marker, json::Style::kPretty)); !w) {
    return fail("写入内置技能标记失败({}): {}", path.string(), w.error());
  }
  return ok();
}

// One repository accepts any subfolder that starts with "skills/", the other exactly one
// subfolder. Both also need schema version 1, the MIT license and a full revision. Two dots in a
// row are refused anywhere in the subfolder, even inside a name such as "skills/a..b".
bool is_accepted_bundled_provenance(const NuvraBundledSourceProvenance& p) {
  bool repository = false;
  if (p.upstream_repo_url == kBundledCollectionRepoUrl) {
    repository = p.upstream_subdir.size() >= 7 && p.upstream_subdir.starts_with("skills/");
  } else if (p.upstream_repo_url == kBundledTasteSkillRepoUrl) {
    repository = p.upstream_subdir == kBundledTasteSkillSubdir;
  }
  return repository && p.schema_version == 1 && p.license == "MIT" &&
         p.upstream_subdir.find("..") == std::string::npos && is_hex40(p.upstream_revision);
}

std::optional<NuvraBundledSourceProvenance> bundled_marker_provenance(
    const NuvraBundledSkillMarker& marker) {
  // All five fields or none: a marker with only some of them counts as having no provenance.
  if (!marker.schema_version || !marker.upstream_repo_url || !marker.upstream_subdir ||
      !marker.upstream_revision || !marker.license) {
    return std::nullopt;
  }
  NuvraBundledSourceProvenance p{*marker.schema_version, *marker.upstream_repo_url,
                                 *marker.upstream_subdir, *marker.upstream_revision,
                                 *marker.license};
  // Stored values go through the same test as shipped ones, so an edited marker cannot equal an
  // accepted provenance by accident of its fields alone.
  if (!is_accepted_bundled_provenance(p)) return std::nullopt;
  return p;
}

// A file that is unreadable, malformed or not accepted is treated as absent. The skill is still
// synced, only without provenance in its marker.
std::optional<NuvraBundledSourceProvenance> read_bundled_provenance(const fs::path& folder) {
  auto text = storage::read_file_if_exists(folder / std::string(kBundledProvenanceName));
  if (!text || !*text) return std::nullopt;
  auto provenance = from_json_text<NuvraBundledSourceProvenance>(**text);
  if (!provenance || !is_accepted_bundled_provenance(*provenance)) return std::nullopt;
  return std::move(*provenance);
}

// The lock lasts as long as the returned object, so callers have to keep it in a variable for the
// whole of their work. Both callers here make sure of the skills folder first, since the lock file
// lives in it.
Result<storage::FileLock> take_bundled_sync_lock(const fs::path& skills_dir) {
  auto lock = storage::wait_lock_file(skills_dir / std::string(kBundledSyncLockName));
  if (!lock) return fail(lock.error());
  return std::move(*lock);
}

// A legacy folder that still exists wins over the current id. The switch happens only when the
// legacy entry is absent and the current folder has a SKILL.md; otherwise the id is returned as
// given.
std::string resolve_office_skill_alias(const fs::path& skills_dir, std::string_view skill_id) {
  for (const SkillAlias& alias : bundled_skill_aliases()) {
    if (alias.legacy_id != skill_id) continue;
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(skills_dir / alias.legacy_id, ec);
    // Tests the type and not ec, so a folder that cannot be examined does not pass for an absent
    // one. A dangling link also counts as present.
    const bool own_absent = own.type() == fs::file_type::not_found;
    if (own_absent && has_skill_md(skills_dir / alias.current_id)) return alias.current_id;
    break;
  }
  return std::string(skill_id);
}

std::string office_skill_for_extension(std::string_view skill_id) {
  return resolve_office_skill_alias(skills_component_dir(), skill_id);
}

// An empty optional means that no lock was needed, not that taking it failed. The same lock covers
// the whole of sync_builtin_skills, including its move of role bindings, so the two cannot overlap
// while the caller holds the result.
Result<std::optional<storage::FileLock>> lock_office_skill_sync_for_role(
    const std::vector<std::string>& skill_ids) {
  const auto& aliases = bundled_skill_aliases();
  const bool names_alias = std::any_of(skill_ids.begin(), skill_ids.end(), [&](const auto& id) {
    return std::any_of(aliases.begin(), aliases.end(),
                       [&](const SkillAlias& a) { return a.legacy_id == trim(id); });
  });
  if (!names_alias) return std::optional<storage::FileLock>();
  NUVRA_TRY_LET(fs::path skills_dir, ensure_skills_dir());
  NUVRA_TRY_LET(storage::FileLock lock, take_bundled_sync_lock(skills_dir));
  return std::optional<storage::FileLock>(std::move(lock));
}

// Returns how many skills were copied, counting new and updated ones but not those left alone. A
// failed copy ends the run with an error, while the skills copied before it stay installed.
Result<std::size_t> sync_builtin_skills(const fs::path& builtin_dir) {
  std::error_code ec;
  // Tested before the skills folder and the lock are touched, so an installation without built-in
  // skills creates nothing.
  if (!fs::is_directory(fs::status(builtin_dir, ec))) return std::size_t{0};
  NUVRA_TRY_LET(fs::path skills_dir, ensure_skills_dir());
  NUVRA_TRY_LET(storage::FileLock lock, take_bundled_sync_lock(skills_dir));
  fs::directory_iterator it(builtin_dir, ec);
  if (ec) return fail("读取内置 skills 目录失败({}): {}", builtin_dir.string(), ec.message());
  std::size_t copied = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail("读取内置 skills 目录项失败: {}", ec.message());
    const fs::path source = it->path();
    std::error_code probe;
    // status follows links, so a linked source folder is accepted here, unlike an installed target
    // in read_matching_bundled_marker.
    if (!fs::is_directory(fs::status(source, probe)) ||
        !fs::exists(fs::status(source / std::string(kSkillMdFileName), probe))) {
      continue;
    }
    const std::string name = utf8_lossy(source.filename().string());
    if (name.empty() || name.front() == '.') continue;
    const std::string id = skill_slug(name);
    if (id.empty()) continue;
    // A legacy skill is skipped when its successor ships too. Otherwise each sync would copy it
    // again and the migration at the end would take it away again.
    bool superseded = false;
    for (const SkillAlias& alias : bundled_skill_aliases()) {
      if (alias.legacy_id == id && is_skill_folder(builtin_dir / alias.current_id)) {
        superseded = true;
      }
    }
    if (superseded) continue;
    // The target is named by the slug, while the marker keeps the source folder's own name. The
    // same relative text must be used for writing and for matching, or the copy would no longer be
    // recognized.
    const fs::path target = skills_dir / id;
    const std::string relative = "skills/" + name;
    const std::string signature = skill_md_signature(source / std::string(kSkillMdFileName));
    const std::optional<NuvraBundledSourceProvenance> provenance = read_bundled_provenance(source);
    const bool existed = path_entry_exists(target);
    if (existed) {
      auto marker = read_matching_bundled_marker(target, relative);
      // An entry at the target without a matching marker is the user's. It is left as it is, and
      // the sync goes on with the next skill.
      if (!marker) {
        NUVRA_LOG_WARN(kSkillsLogTarget, "[Skills] 跳过同名用户技能，避免覆盖: id={}, target={}",
                       id, target.string());
        continue;
      }
      const std::optional<NuvraBundledSourceProvenance> stored = bundled_marker_provenance(*marker);
      // Skipped only if the signature is unchanged and the shipped provenance, when there is one,
      // equals the stored one. A marker from before the provenance was added therefore leads to a
      // new copy even though SKILL.md is the same.
      if (marker->source_signature == signature &&
          (!provenance || (stored && *stored == *provenance))) {
        continue;
      }
    }
    NUVRA_TRY(copy_builtin_skill(skills_dir, source, target, id, relative, signature, provenance,
                                 existed));
    ++copied;
  }
  // A failed increment can end the loop before the check at its top sees the error, so it is
  // tested once more; a partial listing must not pass for a full one.
  if (ec) return fail("读取内置 skills 目录项失败: {}", ec.message());
  // Runs after the copying, because it needs the current skill to be installed already, and while
  // the lock is still held.
  NUVRA_TRY(migrate_legacy_builtin_skills(builtin_dir, skills_dir));
  return copied;
}

Status migrate_legacy_builtin_skills(const fs::path& builtin_dir, const fs::path& skills_dir) {
  for (const SkillAlias& alias : bundled_skill_aliases()) {
    // The successor must be both shipped and installed, so no role is moved to a skill that is not
    // there.
    if (!is_skill_folder(builtin_dir / alias.current_id) ||
        !is_skill_folder(skills_dir / alias.current_id)) {
      continue;
    }
    // Both folders must carry their own markers. If the user made or replaced either of them, the
    // pair is left alone.
    if (!read_matching_bundled_marker(skills_dir / alias.current_id,
                                      "skills/" + alias.current_id) ||
        !read_matching_bundled_marker(skills_dir / alias.legacy_id, "skills/" + alias.legacy_id)) {
      continue;
    }
    // Bindings move before the folder. If this step fails, the legacy folder is still in place and
    // the next sync tries the pair again.
    NUVRA_TRY(move_role_bindings(alias.legacy_id, alias.current_id));
    auto staging = create_staging_folder(skills_dir);
    if (!staging) return fail(staging.error());
    std::error_code ec;
    // One rename takes the legacy folder out of its place, so it is not seen half deleted. keep()
    // is not called, which leaves the staging folder and its content to the guard.
    fs::rename(skills_dir / alias.legacy_id, staging->path() / alias.legacy_id, ec);
    if (ec) return fail(ec.message());
  }
  return ok();
}

// Finds the registry entry that a renamed skill had under its legacy id. It is returned only if it
// describes the built-in copy at the expected path and that folder is gone. Only the first alias
// of the current id is considered.
std::optional<SkillEntry> find_legacy_registry_entry(
    std::string_view current_id, const std::map<std::string, SkillEntry, std::less<>>& by_id,
    const fs::path& skills_dir) {
  for (const SkillAlias& alias : bundled_skill_aliases()) {
    if (alias.current_id != current_id) continue;
    auto found = by_id.find(alias.legacy_id);
    if (found == by_id.end()) return std::nullopt;
    const SkillEntry& entry = found->second;
    if (entry.source != "builtin" || entry.repo_subdir != "skills/" + alias.legacy_id) {
      return std::nullopt;
    }
    const fs::path legacy_folder = skills_dir / alias.legacy_id;
    if (fs::path(entry.path) != legacy_folder) return std::nullopt;
    std::error_code ec;
    (void)fs::symlink_status(legacy_folder, ec);
    // Absence may be reported as an error too, so that one is allowed. With any other error it is
    // unknown whether the folder is gone, and the entry is not used.
    if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
    if (path_entry_exists(legacy_folder)) return std::nullopt;
    return entry;
  }
  return std::nullopt;
}

// Lists the legacy ids that now stand for this skill. Each needs its own folder to be gone and the
// current folder to have a matching marker, so a user's skill under the current id gets none.
std::vector<std::string> builtin_skill_aliases(const fs::path& skills_dir,
                                               std::string_view skill_id) {
  std::vector<std::string> out;
  for (const SkillAlias& alias : bundled_skill_aliases()) {
    if (alias.current_id != skill_id) continue;
    std::error_code ec;
    const bool legacy_gone =
        fs::symlink_status(skills_dir / alias.legacy_id, ec).type() == fs::file_type::not_found;
    if (legacy_gone &&
        read_matching_bundled_marker(skills_dir / alias.current_id, "skills/" + alias.current_id)) {
      out.push_back(alias.legacy_id);
    }
  }
  return out;
}

namespace {

// The path is fixed when the program is built: without the macro there is no project folder, and
// the bases come from the executable alone.
class CompiledBuiltinProjectFolder final : public BuiltinProjectFolder {
 public:
  std::optional<fs::path> path() const override {
#ifdef NUVRA_BUILTIN_PROJECT_DIR
    return fs::path(NUVRA_BUILTIN_PROJECT_DIR);
#else
    return std::nullopt;
#endif
  }
};

}  // namespace

const BuiltinProjectFolder& builtin_project_folder() {
  // Created on first use and not deleted, so the returned reference stays valid even while other
  // static objects are being destroyed at exit.
  static auto& compiled = *new CompiledBuiltinProjectFolder();
  return platform::current_or<BuiltinProjectFolder>(compiled);
}

// The order is the order of preference: the executable's folder, its parent, the project folder,
// its parent. An executable at /opt/app/bin/tool gives /opt/app/bin, then /opt/app. The list is
// empty when neither starting point is known.
std::vector<fs::path> builtin_resource_fallback_bases() {
  std::vector<fs::path> bases;
  if (auto exe = platform::current_executable_path(); exe && exe->has_parent_path()) {
    bases.push_back(exe->parent_path());
    if (bases.back().has_parent_path()) bases.push_back(bases.back().parent_path());
  }
  if (std::optional<fs::path> project = builtin_project_folder().path()) {
    bases.push_back(*project);
    if (project->has_parent_path()) bases.push_back(project->parent_path());
  }
  return bases;
}

// The first base that holds the resource wins, so files shipped beside the executable come before
// those of the project folder.
std::optional<fs::path> find_builtin_resource(std::string_view relative) {
  for (const fs::path& base : builtin_resource_fallback_bases()) {
    if (auto hit = resolve_resource_subdir(base, relative)) return std::move(*hit);
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_builtin_skills_dir() { return find_builtin_resource("skills"); }

Result<std::size_t> sync_builtin_skills_from_resources() {
  std::optional<fs::path> dir = resolve_builtin_skills_dir();
  // Having no built-in skills folder is a normal case and counts as nothing copied, not as an
  // error.
  if (!dir) return std::size_t{0};
  return sync_builtin_skills(*dir);
}

}  // namespace nuvra::commands::skills
