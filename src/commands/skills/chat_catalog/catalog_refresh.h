// The refresh before the chat is given its skill catalog: the built-in skills are synced once
// per process, and the registry is reconciled with the skill folders only when a fingerprint
// of the skills folder changed since the last reconcile; slow refreshes are logged. Also the
// invoke command get_chat_skills_catalog.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "commands/skills/chat_catalog/chat_catalog.h"
#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::skills::chat_catalog {

inline constexpr std::uint64_t kSlowRefreshMs = 500;

// SipHash-1-3 under the zero key over the skills folder path and last-write time, every skill
// folder with its own and its SKILL.md's last-write time, and the registry file's bytes. None
// when the folder cannot be made or listed or the registry file cannot be read.
std::optional<std::uint64_t> skills_fingerprint();

// What one process remembers between refreshes.
struct CatalogRefreshState {
  std::atomic<bool> builtin_sync_started{false};
  std::mutex mutex;
  std::optional<std::uint64_t> fingerprint;  // after the last successful reconcile
};
CatalogRefreshState& process_catalog_refresh_state();

// The work a refresh starts, replaceable in tests.
struct CatalogRefreshSteps {
  std::function<Result<std::size_t>()> sync_builtin_skills;
  std::function<Status()> reconcile_registry;
};
const CatalogRefreshSteps& default_catalog_refresh_steps();

Result<std::vector<ChatSkillCatalogEntry>> refresh_chat_skill_catalog(
    const SkillVisibilityScope& scope, CatalogRefreshState& state,
    const CatalogRefreshSteps& steps);
// With the process's state and the real steps: the body of get_chat_skills_catalog.
Result<std::vector<ChatSkillCatalogEntry>> refresh_chat_skill_catalog(
    const SkillVisibilityScope& scope);

Status register_chat_catalog_commands(invoke::CommandTable& table);
invoke::CommandFamily chat_catalog_command_family();

}  // namespace nuvra::commands::skills::chat_catalog
