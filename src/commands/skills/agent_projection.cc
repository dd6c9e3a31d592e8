// Agent session skill projections: segments, roots, the registry revision, both modes and the
// answer with its environment and instruction.
#include "commands/skills/agent_projection.h"

#include <chrono>
#include <set>
#include <system_error>

#include "commands/skills/computer_use_tools.h"
#include "commands/skills/install_transactions.h"
#include "commands/skills/skill_discovery.h"
#include "commands/skills/skill_events.h"
#include "commands/skills/skill_files.h"
#include "commands/skills/skill_readers.h"
#include "commands/skills/skill_visibility.h"
#include "commands/skills/skills_registry.h"
#include "commands/skills/visibility_scope.h"
#include "runtime/nuvra_runtime_supervisor/supervisor.h"
#include "storage/atomic_file.h"
#include "storage/file_lock.h"
#include "storage/read_only_guard.h"
#include "storage_plane/state_layout.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifestFileName = "manifest.json";

// Accepts ASCII only, which is what makes the narrowing cast to char in projection_path_segment
// lossless. Path separators are not in the set, so they never reach a segment.
bool is_segment_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Writes `bytes` unless the file already holds exactly them; a file that cannot be read
// counts as different.
Status write_if_changed(const fs::path& path, std::string_view bytes) {
  // An identical file is left untouched, so projecting the same revision again does not replace
  // what other sessions may be reading.
  if (auto current = storage::read_file_if_exists(path);
      current && *current && **current == bytes) {
    return ok();
  }
  return storage::write_file_atomic(path, bytes);
}

// The folder is there, can be listed and holds at least one entry.
bool has_entries(const fs::path& folder) {
  std::error_code ec;
  // With the error_code overload a missing or unlistable folder answers false instead of throwing.
  fs::directory_iterator it(folder, ec);
  return !ec && it != fs::directory_iterator();
}

// Serialises the projections of one root, across the threads of this process and across
// processes: copy mode deletes and rebuilds the folder, so two at once would interleave.
Result<storage::FileLock> lock_projection_root(const fs::path& root) {
  // The lock name is built from a hash of the root, so its length is fixed however long the path
  // is, and the same displayed root leads to the same lock file. Callers keep the returned lock in
  // a local until they return.
  NUVRA_TRY_LET(fs::path lock_path,
                storage::lock_path_in_locks_dir(
                    "agent-skill-projection-" +
                    sha256_hex_of_bytes(path_display(root)).substr(0, 24) + ".lock"));
  return storage::wait_lock_file(lock_path);
}

// Whole milliseconds since `start`, saturating.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The entries a projection carries: enabled, and with a revision the resolution selected.
std::vector<const SkillEntry*> projected_entries(const SkillsRegistry& registry,
                                                 const SkillVisibilityResolution& resolution) {
  // Both sets hold views into the registry and the resolution, so they must not outlive this call.
  // The returned pointers aim into registry.skills, which therefore must stay alive and unchanged
  // while they are used.
  const std::set<std::string_view> selected(resolution.selected_revision_refs.begin(),
                                            resolution.selected_revision_refs.end());
  std::set<std::string_view> visible;
  // One selected revision is enough to make a skill visible, and several for the same skill
  // collapse in the set. The result follows the order of registry.skills, not that of the
  // revisions.
  for (const SkillGovernanceRevision& r : registry.governance_revisions) {
    if (selected.contains(r.revision_ref)) visible.insert(r.skill_id);
  }
  std::vector<const SkillEntry*> out;
  for (const SkillEntry& entry : registry.skills) {
    if (entry.enabled && visible.contains(entry.id)) out.push_back(&entry);
  }
  return out;
}

// Why an installed skill is left out. Both modes log the reason and go on with the next entry, so
// one broken skill does not fail the projection.
enum class Skip { kNone, kMissingFolder, kMissingSkillMd };

Skip check_installed_folder(const fs::path& folder) {
  std::error_code ec;
  // A status error also ends up here, because the returned type is then not a directory. Symbolic
  // links are followed, so a link to a directory passes.
  if (!fs::is_directory(fs::status(folder, ec))) return Skip::kMissingFolder;
  if (!has_skill_md(folder)) return Skip::kMissingSkillMd;
  return Skip::kNone;
}

// Copies no skills: the manifest points at the installed folders, and only the tool files and
// manifests are written. The root depends on the source and the revision, not on the session, so
// sessions that agree on both share one folder.
Result<AgentSkillProjectionResult> project_runtime_mode(
    std::string_view source, std::string_view session_key, const SkillsRegistry& registry,
    const SkillVisibilityResolution& resolution) {
  const std::string revision = skills_registry_revision(registry, resolution);
  const fs::path root = agent_skill_projection_root(source, session_key, revision);
  NUVRA_TRY_LET(storage::FileLock lock, lock_projection_root(root));
  // Started after the lock is held, so time spent waiting for another projection is not part of
  // the recorded duration.
  const auto start = std::chrono::steady_clock::now();
  const fs::path tools_dir = root / "tools";
  std::error_code ec;
  // Creates the root as well, and reports no error when the folders already exist.
  fs::create_directories(tools_dir, ec);
  if (ec) return fail("创建 Nuvra Runtime tools 目录失败: {}", ec.message());
  const std::vector<AgentToolProjection>& tools = computer_use_tool_projections();
  const fs::path tool_manifest_path = tools_dir / std::string(kToolManifestFileName);
  const std::string tool_manifest = json::write(computer_use_tool_manifest(), json::Style::kPretty);
  if (Status w = write_if_changed(tool_manifest_path, tool_manifest); !w) {
    return fail("写入 Nuvra Runtime tools manifest 失败: {}", w.error());
  }
  if (Status w = write_if_changed(tools_dir / std::string(kToolInstructionFileName),
                                  computer_use_instruction_text());
      !w) {
    return fail("写入 Nuvra Runtime tools instruction 失败: {}", w.error());
  }
  const fs::path skills_dir = root / "skills";
  // This mode keeps the skills folder empty, so anything found in it is removed. When it is
  // already empty, the usual case on a repeat, nothing is deleted under the sessions sharing the
  // root.
  if (has_entries(skills_dir)) {
    fs::remove_all(skills_dir, ec);
    if (ec) return fail("清理 Nuvra Runtime session skills 缓存目录失败: {}", ec.message());
  }
  fs::create_directories(skills_dir, ec);
  if (ec) return fail("创建 session skills 目录失败: {}", ec.message());

  AgentSkillProjectionManifest manifest;
  manifest.source = std::string(source);
  // The manifest carries the revision instead of the caller's key. With the key in it, two
  // sessions sharing this root would produce different bytes and write_if_changed would rewrite
  // the file each time they alternate.
  manifest.session_key = revision;
  manifest.skills_dir = path_display(skills_dir);
  for (const SkillEntry* entry : projected_entries(registry, resolution)) {
    const fs::path folder = entry->path;
    switch (check_installed_folder(folder)) {
      case Skip::kMissingFolder:
        NUVRA_LOG_WARN(kSkillsLogTarget, "[Skills] 跳过不存在的 Nuvra Runtime session skill: {}",
                       path_display(folder));
        // Inside the switch, continue moves the loop to the next entry, while the break below only
        // leaves the switch and lets the skill be added.
        continue;
      case Skip::kMissingSkillMd:
        NUVRA_LOG_WARN(kSkillsLogTarget,
                       "[Skills] 跳过缺少 SKILL.md 的 Nuvra Runtime session skill: {}", entry->id);
        continue;
      case Skip::kNone:
        break;
    }
    manifest.skills.push_back({entry->id, entry->name, entry->description, path_display(folder)});
  }
  manifest.tools_dir = path_display(tools_dir);
  manifest.tools = tools;
  const fs::path manifest_path = root / std::string(kManifestFileName);
  if (Status w = write_if_changed(manifest_path, to_json_text(manifest, json::Style::kPretty));
      !w) {
    return fail("写入 session skills manifest 失败: {}", w.error());
  }
  // The skill count is taken from the manifest, so skipped entries are not included.
  AgentSkillProjectionResult result = build_agent_skill_projection_result(
      source, revision, root, skills_dir, manifest_path,
      static_cast<std::uint32_t>(manifest.skills.size()), tool_manifest_path,
      static_cast<std::uint32_t>(tools.size()));
  // The builder was given the revision as the key; the caller's own key is put back here. This can
  // happen after the build because neither the environment nor the instruction is derived from the
  // key.
  result.session_key = std::string(session_key);
  // Reached only on success; the earlier failure returns record no duration.
  runtime::supervisor::record_skill_manifest_projected(elapsed_ms(start));
  return result;
}

// Gives each session key its own folder with full copies of the skills, rebuilt from nothing on
// each call, so skills that were disabled or hidden since the last call disappear. An error after
// the removal leaves the folder incomplete, and the next call starts by deleting it again.
Result<AgentSkillProjectionResult> project_copy_mode(std::string_view source,
                                                     std::string_view session_key,
                                                     const SkillsRegistry& registry,
                                                     const SkillVisibilityResolution& resolution) {
  const fs::path root = agent_skill_projection_root(source, session_key, std::nullopt);
  NUVRA_TRY_LET(storage::FileLock lock, lock_projection_root(root));
  std::error_code ec;
  if (path_entry_exists(root)) {
    fs::remove_all(root, ec);
    if (ec) return fail("清理 session skills 投影目录失败: {}", ec.message());
  }
  const fs::path skills_dir = root / "skills";
  fs::create_directories(skills_dir, ec);
  if (ec) return fail("创建 session skills 目录失败: {}", ec.message());

  AgentSkillProjectionManifest manifest;
  manifest.source = std::string(source);
  manifest.session_key = std::string(session_key);
  manifest.skills_dir = path_display(skills_dir);
  for (const SkillEntry* entry : projected_entries(registry, resolution)) {
    const fs::path folder = entry->path;
    switch (check_installed_folder(folder)) {
      case Skip::kMissingFolder:
        NUVRA_LOG_WARN(kSkillsLogTarget, "[Skills] 跳过不存在的 session skill: {}",
                       path_display(folder));
        continue;
      case Skip::kMissingSkillMd:
        NUVRA_LOG_WARN(kSkillsLogTarget, "[Skills] 跳过缺少 SKILL.md 的 session skill: {}",
                       entry->id);
        continue;
      case Skip::kNone:
        break;
    }
    // The id becomes a single folder name: "a/b" is copied to "a-b" directly under skills instead
    // of into a nested folder.
    const fs::path copy = skills_dir / projection_path_segment(entry->id, "skill");
    NUVRA_TRY(copy_dir_recursive(folder, copy));
    // Lists the path of the copy, not the installed folder as runtime mode does.
    manifest.skills.push_back({entry->id, entry->name, entry->description, path_display(copy)});
  }
  const fs::path manifest_path = root / std::string(kManifestFileName);
  // Written without comparing first, since the root was just rebuilt and holds no earlier
  // manifest.
  if (Status w =
          storage::write_file_atomic(manifest_path, to_json_text(manifest, json::Style::kPretty));
      !w) {
    return fail("写入 session skills manifest 失败: {}", w.error());
  }
  // Without a tool manifest the builder leaves the tool fields and the tool environment variables
  // unset.
  return build_agent_skill_projection_result(source, session_key, root, skills_dir, manifest_path,
                                             static_cast<std::uint32_t>(manifest.skills.size()),
                                             std::nullopt, 0);
}

}  // namespace

// Chooses between the two modes and also decides the folder key and the instruction, so those
// places must keep asking this same function. Surrounding whitespace is ignored, but case is not.
bool is_nuvra_runtime_source(std::string_view source) {
  const std::string_view trimmed = trim(source);
  return trimmed == "nuvra_native" || trimmed == "nuvra_runtime";
}

// Turns free text into one folder name by replacing each unsupported character with a dash and
// then stripping dashes. For example "a b/c" becomes "a-b-c", and "../x" becomes "..-x", which no
// longer climbs to a parent.
std::string projection_path_segment(std::string_view text, std::string_view fallback) {
  const std::string_view trimmed = trim(text);
  std::string out;
  out.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size();) {
    // Decodes whole characters and advances i past them, so a multi-byte character gives one dash,
    // not one per byte.
    const char32_t c = next_utf8_scalar(trimmed, i);
    out.push_back(is_segment_char(c) ? static_cast<char>(c) : '-');
  }
  std::string_view stripped = strip_char(out, '-');
  // Matches text that is empty after stripping as well as text made only of dots. The names "."
  // and ".." would otherwise point at the current or parent folder.
  if (stripped.find_first_not_of('.') == std::string_view::npos) return std::string(fallback);
  // The view points into the local string, so it has to be copied before returning.
  return std::string(stripped);
}

fs::path agent_skill_projection_root(std::string_view source, std::string_view session_key,
                                     const std::optional<std::string>& revision) {
  std::string key;
  if (is_nuvra_runtime_source(source)) {
    // For runtime sources the session key is ignored, and a missing revision maps to one fixed
    // folder name. Other sources ignore the revision instead.
    key = revision ? *revision : "registry-unknown";
  } else {
    key = projection_path_segment(session_key, "session");
  }
  // The source is its own path level, so the two runtime source names get separate folders even
  // for the same revision.
  return storage_plane::components_runtime_dir() / std::string(kProjectionsFolderName) /
         projection_path_segment(source, "agent") / key;
}

std::string skills_registry_revision(const SkillsRegistry& registry,
                                     const SkillVisibilityResolution& resolution) {
  return skills_registry_version_id(registry, resolution);
}

// Runs the same load, scope and visibility steps as project_agent_session_skills does for a call
// without a scope. The two must stay in step for this value to match the folder such a runtime
// projection uses.
Result<std::string> unscoped_skills_registry_revision() {
  NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
  NUVRA_TRY_LET(SkillVisibilityScope resolved, resolve_skill_visibility_scope(SkillVisibilityScope{}));
  return skills_registry_revision(registry, resolve_skill_visibility(registry, resolved));
}

// Fills the plain fields first, because the environment and the instruction are then derived from
// them. The key is only stored in the result.
AgentSkillProjectionResult build_agent_skill_projection_result(
    std::string_view source, std::string_view session_key, const fs::path& root,
    const fs::path& skills_dir, const fs::path& manifest_path, std::uint32_t skill_count,
    const std::optional<fs::path>& tool_manifest_path, std::uint32_t tool_count) {
  AgentSkillProjectionResult r;
  r.source = std::string(source);
  r.session_key = std::string(session_key);
  r.projection_root = path_display(root);
  r.skills_dir = path_display(skills_dir);
  r.manifest_path = path_display(manifest_path);
  r.skill_count = skill_count;
  r.tool_count = tool_count;
  if (tool_manifest_path) {
    r.tool_manifest_path = path_display(*tool_manifest_path);
    if (tool_manifest_path->has_parent_path()) {
      // The tools folder is taken from the manifest's parent, so a manifest directly under
      // root/tools gives root/tools.
      r.tools_dir = path_display(tool_manifest_path->parent_path());
    }
  }
  r.env["NUVRA_SESSION_SKILLS_DIR"] = r.skills_dir;
  r.env["NUVRA_SKILLS_DIR"] = r.skills_dir;
  r.env["NUVRA_SKILL_PROJECTION_MANIFEST"] = r.manifest_path;
  r.env["NUVRA_SKILL_PROJECTION_ROOT"] = r.projection_root;
  // In copy mode these variables are absent, not set to empty strings.
  if (r.tool_manifest_path) {
    if (r.tools_dir) r.env["NUVRA_TOOLS_DIR"] = *r.tools_dir;
    r.env["NUVRA_TOOL_PROJECTION_MANIFEST"] = *r.tool_manifest_path;
  }
  r.instruction = is_nuvra_runtime_source(source)
                      ? runtime_mode_projection_instruction(r.manifest_path, r.tool_manifest_path)
                      : copy_mode_projection_instruction(r.skills_dir, r.manifest_path);
  return r;
}

// Validates the input, loads the registry and resolves visibility once, then hands that one
// snapshot to the mode chosen by the source.
Result<AgentSkillProjectionResult> project_agent_session_skills(
    std::string_view source, std::string_view session_key,
    const std::optional<SkillVisibilityScope>& scope) {
  // Trimming comes before the checks, so input of only whitespace is refused like empty input. The
  // trimmed views borrow from the caller's strings and are what the rest of the call uses.
  const std::string_view trimmed_source = trim(source);
  const std::string_view trimmed_key = trim(session_key);
  if (trimmed_source.empty()) return fail("agent skill projection source 不能为空");
  if (trimmed_key.empty()) return fail("agent skill projection sessionKey 不能为空");
  NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
  // A missing scope becomes a default one and still goes through the resolver.
  NUVRA_TRY_LET(SkillVisibilityScope resolved,
                resolve_skill_visibility_scope(scope.value_or(SkillVisibilityScope{})));
  const SkillVisibilityResolution resolution = resolve_skill_visibility(registry, resolved);
  if (is_nuvra_runtime_source(trimmed_source)) {
    return project_runtime_mode(trimmed_source, trimmed_key, registry, resolution);
  }
  return project_copy_mode(trimmed_source, trimmed_key, registry, resolution);
}

Result<AgentSkillProjectionResult> prepare_agent_skill_projection(
    std::string_view source, std::string_view session_key,
    const std::optional<SkillVisibilityScope>& scope) {
  // Runs before any lock, folder or file is touched, so a refusal leaves the disk as it was.
  // project_agent_session_skills does not make this check itself.
  NUVRA_TRY(storage::guard_read_only_write("skills.prepare_agent_projection"));
  return project_agent_session_skills(source, session_key, scope);
}

}  // namespace nuvra::commands::skills
