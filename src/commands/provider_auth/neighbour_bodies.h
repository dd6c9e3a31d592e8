// Small blocking bodies that other features run on the blocking pool: cloud model step
// admission, the DeepSeek sandbox readiness report, the visual critic frame, page embed files, run
// dossier artifacts, skill files, the context memory tidy and the assistant browser hand-off. The
// services they call that live in features not built yet sit behind the small interfaces below;
// their defaults refuse plainly and never claim success.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/provider_auth/provider_auth_service.h"
#include "commands/skills/skill_file_reads.h"
#include "runtime/nuvra_runtime/model_route_health.h"
#include "runtime/nuvra_runtime_supervisor/supervisor.h"
#include "utils/error.h"

namespace nuvra::commands::provider_auth {

// ---- Services of features not built yet ----------------------------------------------------

// Video frames for the video editor's checks. The default extracts nothing.
class VideoFrameExtractor {
 public:
  virtual ~VideoFrameExtractor() = default;
  // One frame at `seconds`, `width` pixels wide, as a file under the temporary folder
  // "nuvra-video-director-frames".
  virtual Result<std::filesystem::path> extract_director_verification_frame(
      const std::filesystem::path& video, double seconds, std::uint32_t width) const;
};
const VideoFrameExtractor& video_frame_extractor();

struct RunDossier {
  std::string id;
  std::optional<std::filesystem::path> folder;
};
// Run dossiers of code mode. The default knows none.
class RunDossiers {
 public:
  virtual ~RunDossiers() = default;
  virtual Result<RunDossier> load_run_dossier(std::string_view dossier_id) const;
  // The dossier's folder, or nothing when it has none.
  virtual Result<std::optional<std::filesystem::path>> open_run_dossier_folder(
      const RunDossier& dossier) const;
};
const RunDossiers& run_dossiers();

struct ContextMemoryItem {
  std::string key;
  std::string content;
};
// One account's context memory.
class ContextMemoryStore {
 public:
  virtual ~ContextMemoryStore() = default;
  virtual Result<std::vector<ContextMemoryItem>> list_context_memory_items() = 0;
  // The item's status after the tidy pass ("pending" among them), or nothing.
  virtual Result<std::optional<std::string>> tidy_context_memory_item(
      const ContextMemoryItem& item) = 0;
  // Regenerates the role's MEMORY.md; failures are the store's to log.
  virtual void refresh_role_memory_file(std::string_view role) = 0;
  // The stored record of a direct write, and the stored candidate of a proposal waiting for the
  // user's review. Without the context memory subsystem both are refused.
  virtual Result<boost::json::value> put_context_memory_record(const boost::json::value& input);
  virtual Result<boost::json::value> propose_context_memory_candidate(
      const boost::json::value& proposal);
};
// The signed-in account's store. The default has no account to open one for.
class ContextMemoryAccounts {
 public:
  virtual ~ContextMemoryAccounts() = default;
  virtual Result<std::shared_ptr<ContextMemoryStore>> context_memory_for_account() const;
};
const ContextMemoryAccounts& context_memory_accounts();

struct AgentBrowserSessionRecord {
  std::string session_id;
  std::optional<std::string> owner_role_id;
  std::string page_title;
  std::string page_url;
};
// The assistant's browser hand-off. The default has no agent browser: no session to release
// and no page to show.
class AgentBrowserHandoff {
 public:
  virtual ~AgentBrowserHandoff() = default;
  // Nothing for an unknown session.
  virtual Result<std::optional<AgentBrowserSessionRecord>> release_agent_browser_instance(
      std::string_view session_id) const;
  virtual Result<AgentBrowserSessionRecord> show_agent_browser_instance(
      const boost::json::value& request) const;
  // "release" or "show"; a failure is only logged.
  virtual void queue_browser_handoff(const AgentBrowserSessionRecord& session,
                                     std::string_view overlay) const;
};
const AgentBrowserHandoff& agent_browser_handoff();

// ---- The bodies ------------------------------------------------------------------------------

struct CloudModelStepAdmission {
  std::string account_id;
  std::string owner_login_generation;
};
// `step` is the agent request's parameters. Nothing when the step needs no admission (or an
// optional one could not be checked); "cloud_model_step_admission_failed" counts as nothing.
Result<std::optional<CloudModelStepAdmission>> admit_cloud_model_step_blocking(
    const boost::json::value& step, bool optional_step);

// The supervisor's step check of a "session/prompt": explicit when the run envelope's route
// binding (or, without one and without a direct environment route, the default model) is the
// managed gateway; the account is asked for an explicit step or whenever a gateway route is
// configured. A configuration that cannot be read counts as no cloud step only with a direct
// environment route; else it is "cloud_model_step_admission_failed".
Result<runtime::supervisor::CloudModelStepCheck> check_cloud_model_step(
    const boost::json::value& params, bool direct_environment_route);

struct ReadinessCheck {
  std::string id;
  std::string status;
  std::string message;
  std::string code;
};
// The DeepSeek Official connection's check: connected with a managed API key, billing needed
// after an HTTP 402, no usable route, or ready.
ReadinessCheck deepseek_provider_auth_check(
    const ProviderAuthOverview& overview,
    const std::optional<runtime::nuvra_runtime::RouteHealthRecord>& route);
// Seven checks, always "blocked" on this platform.
Result<boost::json::value> build_deepseek_sandbox_readiness_report();

inline constexpr std::uint64_t kVisualCriticFrameBudget = 1'000'000;
struct VisualCriticFrame {
  std::filesystem::path path;
  std::string bytes;
  std::string digest;  // "sha256:<hex>"
};
Result<VisualCriticFrame> capture_visual_critic_frame(const std::filesystem::path& video,
                                                      double seconds);

struct PageEmbedFile {
  std::string requested;
  std::filesystem::path path;  // canonical
  std::string kind;            // "image" or "model"
  std::string mime_type;
  std::uint64_t bytes = 0;
};
// Every path resolved inside `root` and checked; the first failure's code is the result.
Result<std::vector<PageEmbedFile>> resolve_page_embed_paths(const std::filesystem::path& root,
                                                            const std::vector<std::string>& paths);
Result<std::vector<PageEmbedFile>> resolve_page_embed_files(std::string_view thread_id,
                                                            std::string_view run_id,
                                                            const std::vector<std::string>& paths);

Status open_run_dossier_artifacts(std::string_view dossier_id);

// The skill file reads belong to the skill store; these names stay for the callers here.
using skills::collect_skill_files;
using skills::list_skill_files;
using skills::read_skill_file;
inline Result<std::string> read_skill_file_text(const std::filesystem::path& skill_folder,
                                                std::string_view path) {
  return skills::read_skill_folder_file(skill_folder, path);
}

// The number of items still pending after the tidy.
Result<std::uint64_t> tidy_context_memory_items();
// One record into the current user's context memory. A write into a user scope the user has
// neither managed by hand nor confirmed or merged in a review becomes a "model_inferred"
// candidate for review; every other write is stored as given.
Result<boost::json::value> context_memory_put_step(const boost::json::value& input);

Result<bool> release_agent_browser_session(std::string_view session_id, bool notify);
Result<AgentBrowserSessionRecord> show_agent_browser_session(const boost::json::value& request);

}  // namespace nuvra::commands::provider_auth
