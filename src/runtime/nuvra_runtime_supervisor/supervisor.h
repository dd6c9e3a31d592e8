// The runtime supervisor as the rest of the desktop sees it: warm start and status, the
// interface's protocol requests and answers, provider change notices, and shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "runtime/nuvra_runtime_supervisor/status_snapshot.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::invoke {
class AppHandle;
}

namespace nuvra::runtime::supervisor {

inline constexpr std::string_view kSupervisorLogTarget = "nuvra::runtime::nuvra_runtime_supervisor";
inline constexpr std::string_view kAcpEventName = "nuvra-runtime-supervisor://acp-event";
inline constexpr std::string_view kDesktopStartupReason = "desktop-startup";

// The initialize answer has no time limit of its own in the protocol; a worker that never
// answers would keep the status "warming" for good, so the read is bounded and a miss counts
// as an exit.
inline constexpr std::chrono::milliseconds kInitializeReadBound{30000};

// Canonical events are written to the run's ledgers behind the interface event, on a writer
// thread of their own. A prompt's answer, a time-out's turn end and shutdown wait at most this
// long for the writes before them.
inline constexpr std::chrono::milliseconds kCanonicalDrainBound{10000};

struct NuvraRuntimeAcpRequestInput {
  std::string method;
  std::optional<boost::json::value> params;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<bool> background;
};
NUVRA_RECORD(NuvraRuntimeAcpRequestInput, "NuvraRuntimeAcpRequestInput",
             field("method", &T::method), field("params", &T::params),
             field("timeoutMs", &T::timeout_ms), field("background", &T::background))

struct NuvraRuntimeAcpRespondInput {
  boost::json::value id;
  std::optional<boost::json::value> result;
  std::optional<boost::json::value> error;
};
NUVRA_RECORD(NuvraRuntimeAcpRespondInput, "NuvraRuntimeAcpRespondInput", field("id", &T::id),
             field("result", &T::result), field("error", &T::error), optional_tail())

// Tests start another program (the echo worker, a fake) in place of the fixed production
// command line, and may shorten the initialize bound. Production never sets it.
struct WorkerLaunchOverride {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::chrono::milliseconds initialize_bound = kInitializeReadBound;
};
void set_worker_launch_override(std::optional<WorkerLaunchOverride> launch);

// The first candidate whose metadata can be read; failing candidates are skipped.
std::optional<std::filesystem::path> first_existing_path_b(
    const std::vector<std::filesystem::path>& candidates);

// The places the worker may be, in order, below the folder of the desktop's executable.
std::vector<std::filesystem::path> runtime_worker_candidates(const std::filesystem::path& exe_dir);
// "runtime", "serve", "--protocol", "acp", "--stdio", "--mode", "model".
const std::vector<std::string>& runtime_worker_args();

// The first line a new worker gets.
boost::json::value initialize_request();
// An object whose `id` is the integer 1 and that has a `result` (null counts).
bool initialize_accepted(const boost::json::value& answer);

Status check_acp_bridge_method(std::string_view method);
std::chrono::milliseconds acp_request_timeout(std::string_view method,
                                              std::optional<std::uint64_t> timeout_ms);
// `sessionId`, else `session_id`: a text that is not blank, trimmed.
std::optional<std::string> session_id_of(const boost::json::value& params);
// The scrub of every text that leaves the supervisor.
std::string redact_runtime_text(std::string_view text);

// Warm start (reason "manual" when none): stores the handle, launches when needed, and answers
// the status snapshot.
RuntimeStatusSnapshot warm_start(std::shared_ptr<invoke::AppHandle> app,
                                 std::optional<std::string> reason);
RuntimeStatusSnapshot runtime_status_snapshot();

// The body of `nuvra_runtime_acp_request`: method check, owner keys stripped, the admission of
// prompts, then the request itself.
Result<boost::json::value> nuvra_runtime_acp_request(NuvraRuntimeAcpRequestInput input);
// The body of `nuvra_runtime_acp_respond`.
Status respond_runtime_acp(const NuvraRuntimeAcpRespondInput& input);

// One worker message with a text `method`, as the standard-output reader hands it on: first
// token, canonical events of the session's run handed to their writer, then the interface
// event.
void relay_worker_message(const boost::json::value& message);
// What a prompt's last written byte registers: the first-token clock and, with a thread and a
// run, the run context of the session.
struct PromptRunContext {
  std::string thread_id;
  std::string run_id;
  std::string source = "nuvra_runtime";
};
void register_prompt_session(const std::string& session_id,
                             const std::optional<PromptRunContext>& run);

// Where a new worker's text-model routes come from: one NUVRA_RUNTIME_TEXT_MODEL_* environment
// per available route of the AI configuration, in route order; the first is the worker's.
// `replan_at`: a route ahead of the first was left out for a stored cool-down that ends then;
// once it has ended, an idle worker is started again on a plan made anew.
// The configuration layer sits above the supervisor, so the program's wiring installs it once;
// without one no route is projected and the provider status is "missing".
struct ProjectedModelRoutes {
  std::vector<std::map<std::string, std::string>> environments;
  std::optional<Timestamp> replan_at;
};
using ModelRoutePlanLoader = std::function<Result<ProjectedModelRoutes>()>;
void install_model_route_plan_loader(ModelRoutePlanLoader loader);

// The step check of a "session/prompt": whether the step runs on the managed gateway
// (`explicit_step`), whether the cloud account was asked, and the owner it admitted. The model
// configuration sits above the supervisor, so the program's wiring installs the check; without
// one no step is a cloud model step and the account is not asked.
struct CloudModelStepCheck {
  bool explicit_step = false;
  bool attempted = false;
  std::optional<std::string> owner;
};
using CloudModelStepChecker =
    std::function<Result<CloudModelStepCheck>(const boost::json::value& params,
                                              bool direct_environment_route)>;
void install_cloud_model_step_check(CloudModelStepChecker check);

// Provider or account changes: refreshes the worker when a warm start has happened; without
// an application the worker's provider becomes "unknown". Either way the reason is kept as the
// last provider change.
void notify_provider_change(std::string_view reason);
std::optional<std::string> last_provider_change();
void record_skill_manifest_projected(std::uint64_t ms);

inline constexpr std::string_view kCloudOwnerChangedReason = "cloud-owner-changed";
// The refresh of a worker whose plan left out a route for a cool-down that has ended.
inline constexpr std::string_view kRouteCooldownEndedReason = "route-cooldown-ended";
// The managed gateway's models were published for the sign-in `owner_generation`. A worker that
// serves another sign-in (its last projection, else an owner pin of a run) is refreshed with
// "cloud-owner-changed" once the desktop has warm-started it, else that phase is only noted;
// otherwise the provider reads "projected" with `projection_ms`. True when a worker start was
// set off.
bool notify_managed_catalog_projected(std::string_view owner_generation,
                                      std::uint64_t projection_ms);

// At desktop exit: no further launches, every pending request failed, the worker killed and
// reaped. Idempotent.
void shutdown_runtime_supervisor();

// Tests: ends the current worker as shutdown does, then returns the state to a fresh one.
void reset_runtime_supervisor_for_testing();
// Tests: no request is pending and no prompt holds an admission context.
bool supervisor_tables_empty_for_testing();
// Tests: the current worker's process id, 0 when none is alive.
std::uint32_t current_worker_pid_for_testing();

}  // namespace nuvra::runtime::supervisor
