// The chat catalog refresh, its fingerprint and its command.
#include "commands/skills/chat_catalog/catalog_refresh.h"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "commands/skills/builtin_sync.h"
#include "commands/skills/install_transactions.h"
#include "commands/skills/reconciliation.h"
#include "commands/skills/skill_discovery.h"
#include "commands/skills/skill_readers.h"
#include "commands/skills/skills_registry.h"
#include "invoke/handler_frame.h"
#include "storage/atomic_file.h"
#include "storage/read_only_guard.h"
#include "utils/hash.h"
#include "utils/logging.h"

namespace nuvra::commands::skills::chat_catalog {

namespace fs = std::filesystem;

namespace {

// Brings the skills folder and the registry up to date, then builds the chat catalog. A refresh
// first syncs the built-in skills once per process, then compares a fingerprint of folders and
// registry with the one kept in CatalogRefreshState, and reconciles when they differ. After a
// reconcile the fingerprint is read again and stored. The registry bytes that were hashed go on to
// the catalog build. Failures of the sync and the reconcile are logged and the build still runs,
// so the caller gets an error from the build alone.
void feed_text(SipHasher& h, std::string_view text) {
  // The length goes first so that neighbouring texts cannot run together: "ab" then "c" feeds
  // other bytes than "a" then "bc".
  h.update_u64(text.size());
  h.update(text);
}

// The last-write time as an optional value: tag 1 and the time, or tag 0.
void feed_mtime(SipHasher& h, const fs::path& path) {
  struct ::stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // The tag keeps a file that cannot be examined apart from one whose time is 0, so a SKILL.md
    // that appears or vanishes changes the fingerprint.
    h.update_u64(0);
    return;
  }
  h.update_u64(1);
  // Nanoseconds since the epoch: 1 s and 5 ns give 1000000005. The casts come before the product,
  // so a time before 1970 wraps as unsigned instead of overflowing a signed type.
  h.update_u64(static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000000000ULL +
               static_cast<std::uint64_t>(info.st_mtim.tv_nsec));
}

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  // The cast drops fractions: 499.9 ms counts as 499 and stays below the slow limit.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The fingerprint with the registry bytes it hashed, which the catalog build then parses
// instead of reading the file a second time.
struct FingerprintRead {
  std::optional<std::uint64_t> fingerprint;
  std::optional<std::string> registry_text;
};

FingerprintRead read_skills_fingerprint() {
  // Makes the folder if needed, which is one reason the caller skips this function in read-only
  // mode.
  auto dir = ensure_skills_dir();
  if (!dir) return {};
  SipHasher h = sip_hasher_1_3();
  feed_text(h, dir->native());
  feed_mtime(h, *dir);
  auto folders = list_installed_skill_dirs(*dir);
  if (!folders) return {};
  for (const fs::path& folder : *folders) {
    feed_text(h, folder.native());
    feed_mtime(h, folder);
    // Writing into SKILL.md in place does not change its folder's time, so the file's own time is
    // fed as well.
    feed_mtime(h, folder / std::string(kSkillMdFileName));
  }
  auto registry = storage::read_file_if_exists(*dir / std::string(kRegistryFileName));
  // A registry that is missing or unreadable gives no fingerprint, which the refresh treats as a
  // change.
  if (!registry || !*registry) return {};
  feed_text(h, **registry);
  // The text is moved out after it was hashed, so the fingerprint and the text describe the same
  // bytes.
  return {h.finish(), std::move(**registry)};
}

}  // namespace

std::optional<std::uint64_t> skills_fingerprint() { return read_skills_fingerprint().fingerprint; }

CatalogRefreshState& process_catalog_refresh_state() {
  // Allocated and not freed, so it stays usable while other static objects are destroyed at exit.
  static CatalogRefreshState* state = new CatalogRefreshState();
  return *state;
}

const CatalogRefreshSteps& default_catalog_refresh_steps() {
  static const CatalogRefreshSteps* steps =
      new CatalogRefreshSteps{[] { return sync_builtin_skills_from_resources(); },
                              []() -> Status {
                                // Passes an error on and drops the entries, since the build works
                                // from the registry text or file.
                                NUVRA_TRY(reconcile_skills_registry());
                                return ok();
                              }};
  return *steps;
}

Result<std::vector<ChatSkillCatalogEntry>> refresh_chat_skill_catalog(
    const SkillVisibilityScope& scope, CatalogRefreshState& state,
    const CatalogRefreshSteps& steps) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> registry_text;
  // Read-only mode writes nothing here: no sync, no reconcile, no folder made. The registry text
  // stays empty and the build loads it itself.
  if (!storage::system_mode_is_read_only()) {
    // The exchange lets one caller through. The flag is set before the sync runs, so others go on
    // without waiting for it, and a failed sync is not tried again in this process.
    if (!state.builtin_sync_started.exchange(true)) {
      if (auto synced = steps.sync_builtin_skills(); !synced) {
        NUVRA_LOG_WARN(kChatCatalogLogTarget, "[Skills] 同步 Nuvra 内置 skills 失败: {}",
                       synced.error());
      }
    }
    // Read after the sync, so that folders it has just copied show up as a change.
    FingerprintRead read = read_skills_fingerprint();
    bool unchanged = false;
    // Without this test a failed read would equal the empty initial state, and the reconcile would
    // be skipped.
    if (read.fingerprint) {
      std::lock_guard lock(state.mutex);
      unchanged = state.fingerprint == read.fingerprint;
    }
    // The mutex is already released here, so a long reconcile does not hold up another refresh's
    // comparison.
    if (!unchanged) {
      if (Status reconciled = steps.reconcile_registry(); !reconciled) {
        NUVRA_LOG_WARN(kChatCatalogLogTarget, "[Skills] 刷新聊天技能目录前更新注册表失败: {}",
                       reconciled.error());
        // A failed reconcile may have got part of the way: the build reads the file.
        read.registry_text.reset();
      } else {
        // A reconcile may rewrite the registry, whose bytes are part of the hash. Storing the
        // value from before it would make the next refresh see a change that is not there.
        read = read_skills_fingerprint();
        std::lock_guard lock(state.mutex);
        state.fingerprint = read.fingerprint;
      }
    }
    registry_text = std::move(read.registry_text);
  }
  const std::uint64_t refresh_ms = millis_since(start);
  NUVRA_TRY_LET(std::vector<ChatSkillCatalogEntry> catalog,
                build_chat_skill_catalog(scope, registry_text ? &*registry_text : nullptr));
  const std::uint64_t total_ms = millis_since(start);
  // The limit applies to the total time; the refresh share is logged beside it to show which half
  // was slow.
  if (total_ms >= kSlowRefreshMs) {
    NUVRA_LOG_INFO(kChatCatalogLogTarget, "[SkillsPerf] chat catalog refresh={}ms total={}ms",
                   refresh_ms, total_ms);
  }
  return catalog;
}

Result<std::vector<ChatSkillCatalogEntry>> refresh_chat_skill_catalog(
    const SkillVisibilityScope& scope) {
  return refresh_chat_skill_catalog(scope, process_catalog_refresh_state(),
                                    default_catalog_refresh_steps());
}

Status register_chat_catalog_commands(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "get_chat_skills_catalog", "get_chat_skills_catalog",
      [](const std::optional<SkillVisibilityScope>& scope) {
        // A call without a scope gets the default one.
        return refresh_chat_skill_catalog(scope.value_or(SkillVisibilityScope{}));
      },
      invoke::json_arg<std::optional<SkillVisibilityScope>>("scope"));
}

invoke::CommandFamily chat_catalog_command_family() {
  return invoke::CommandFamily{"skill chat catalog", &register_chat_catalog_commands, {}};
}

}  // namespace nuvra::commands::skills::chat_catalog
