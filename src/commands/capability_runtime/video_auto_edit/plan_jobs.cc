// Plan job record, request check, job store and registry.
#include "commands/capability_runtime/video_auto_edit/plan_jobs.h"

#include "commands/capability_runtime/video_auto_edit/asset_roles.h"
#include "commands/capability_runtime/video_auto_edit/planning_run.h"
#include "commands/capability_runtime/video_auto_edit/transcript_timing.h"
#include "domain/shared_helpers/video_editor_jobs.h"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "platform/override.h"
#include "storage/atomic_file.h"
#include "storage/job_history.h"
#include "storage_plane/state_layout.h"
#include "utils/ids.h"
#include "utils/json_helpers.h"
#include "utils/kept_threads.h"
#include "utils/runtime.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

namespace bj = boost::json;
using domain::shared_helpers::is_terminal_job_status;
namespace fs = std::filesystem;

namespace {

// Bounds finished jobs in memory alone; jobs still queued or running are not counted and stay
// whatever their number.
constexpr std::size_t kKeptFinishedJobs = 128;
// Applies to both the prompt and the error text of a history entry.
constexpr std::size_t kHistoryTextChars = 500;
constexpr std::size_t kSourceTitleChars = 120;

// Every access to `jobs` holds `mutex`. The transparent comparator lets a string_view id be looked
// up without building a string.
struct Registry {
  std::mutex mutex;
  std::map<std::string, VideoAutoEditPlanJobRecord, std::less<>> jobs;
};
Registry& registry() {
  static auto* r = new Registry();  // never destroyed: a worker may still end during exit
  return *r;
}

// The worker threads not yet joined; never destroyed: a worker may still end during exit.
KeptThreads& plan_workers() {
  static auto* w = new KeptThreads();
  return *w;
}

// A request that is no object, or a list that is absent or no array, holds nothing; items that are
// not strings are passed over.
bool list_holds(const bj::value& request, std::string_view list, std::string_view id) {
  const bj::object* o = request.if_object();
  const bj::value* ids = o ? o->if_contains(list) : nullptr;
  if (ids == nullptr || !ids->is_array()) return false;
  return std::any_of(ids->as_array().begin(), ids->as_array().end(), [&](const bj::value& item) {
    return item.is_string() && item.as_string() == id;
  });
}

// Picks one asset and reads its title: the first asset named in primaryAssetIds, else the first of
// kind "video". If the chosen asset has no usable title the answer is nothing, and no other asset
// is tried.
std::optional<std::string> source_title(const bj::value& request) {
  const bj::object* o = request.if_object();
  const bj::value* assets = o ? o->if_contains("assets") : nullptr;
  if (assets == nullptr || !assets->is_array()) return std::nullopt;
  const bj::value* chosen = nullptr;
  // Walks the assets in their own order, so with several primary ids the earliest asset wins, not
  // the earliest id.
  for (const bj::value& asset : assets->as_array()) {
    const bj::object* a = asset.if_object();
    const bj::value* id = a ? a->if_contains("id") : nullptr;
    if (id && id->is_string() && list_holds(request, "primaryAssetIds", id->as_string())) {
      chosen = &asset;
      break;
    }
  }
  // The break at the top serves twice: it skips this fallback when a primary asset was found, and
  // it ends the loop after the first video.
  for (const bj::value& asset : assets->as_array()) {
    if (chosen) break;
    const bj::object* a = asset.if_object();
    const bj::value* kind = a ? a->if_contains("kind") : nullptr;
    if (kind && kind->is_string() && kind->as_string() == "video") chosen = &asset;
  }
  if (chosen == nullptr) return std::nullopt;
  // as_object cannot fail here, because both loops choose an asset only after finding a key in it
  // as an object.
  const bj::value* metadata = chosen->as_object().if_contains("metadata");
  const bj::value* title =
      metadata && metadata->is_object() ? metadata->as_object().if_contains("title") : nullptr;
  if (title == nullptr || !title->is_string()) return std::nullopt;
  // Trimmed before the cut, so leading blanks do not use up the 120 characters. The result is a
  // view into the request and is copied on return.
  const std::string_view cut =
      truncate_chars(trim(std::string_view(title->as_string())), kSourceTitleChars);
  if (is_blank(cut)) return std::nullopt;
  return std::string(cut);
}

// Stores the record; the in-memory copy stays authoritative when the disk refuses.
void persist(const VideoAutoEditPlanJobRecord& record) {
  // An id that names no file is skipped silently, and such a job lives in the registry alone.
  if (auto path = auto_edit_plan_job_path(record.job_id)) {
    (void)write_plan_job_and_history(*path, record);
  }
}

// Works on a full copy, so the record passed in keeps its request, result and logs. Everything not
// touched below, such as status, times and attempt, goes into the history unchanged.
VideoAutoEditPlanJobRecord compact_record(const VideoAutoEditPlanJobRecord& record) {
  VideoAutoEditPlanJobRecord compact = record;
  const bj::object* request = record.request.if_object();
  const bj::value* prompt = request ? request->if_contains("prompt") : nullptr;
  // The prompt key is written even when the request has none, as an empty string; sourceTitle is
  // left out when no title was found.
  bj::object summary;
  summary["prompt"] = prompt && prompt->is_string()
                          ? std::string(truncate_chars(prompt->as_string(), kHistoryTextChars))
                          : std::string();
  if (auto title = source_title(record.request)) summary["sourceTitle"] = *title;
  compact.request = std::move(summary);
  compact.result.reset();
  compact.log.clear();
  compact.diagnostics.clear();
  if (compact.error) compact.error = std::string(truncate_chars(*compact.error, kHistoryTextChars));
  return compact;
}

// Drops the finished jobs with the earliest queue times from memory; their files stay, so a later
// read can load them again. The caller holds the registry lock and must have copied any entry it
// still needs, since this may erase it.
void trim_registry(Registry& r) {
  std::vector<std::pair<std::string, std::string>> finished;  // (queuedAt, jobId)
  for (const auto& [id, job] : r.jobs) {
    if (is_terminal_job_status(job.status)) finished.emplace_back(job.queued_at, id);
  }
  if (finished.size() <= kKeptFinishedJobs) return;
  // Pairs sort by the text of queuedAt, then by job id, which settles equal times.
  std::sort(finished.begin(), finished.end());
  // With 130 finished jobs this erases the first 2. The early return above keeps the unsigned
  // subtraction from wrapping.
  for (std::size_t i = 0; i < finished.size() - kKeptFinishedJobs; ++i) {
    r.jobs.erase(finished[i].second);
  }
}

// The registry's entry of the job, taken from its file by `load` when the registry lacks it;
// end() when neither has it. The caller holds the registry lock.
using JobMap = std::map<std::string, VideoAutoEditPlanJobRecord, std::less<>>;
// The choice of `load` decides how an unfinished stored job arrives: load_auto_edit_plan_job gives
// it as stored, load_auto_edit_plan_jobs_file turns it into an interrupted failure. Neither may
// take the registry lock, which is already held and not recursive.
JobMap::iterator find_or_load(JobMap& jobs, std::string_view job_id,
                              std::optional<VideoAutoEditPlanJobRecord> (*load)(std::string_view)) {
  auto it = jobs.find(job_id);
  if (it != jobs.end()) return it;
  auto loaded = load(job_id);
  if (!loaded) return jobs.end();
  return jobs.insert_or_assign(std::string(job_id), std::move(*loaded)).first;
}

// A failed end: finished now at `stage`, the message classified.
void end_failed(VideoAutoEditPlanJobRecord& j, const std::string& message, std::string_view stage,
                const std::string& time) {
  auto [code, retryable] = classify_planner_error(message);
  j.status = "failed";
  j.stage = std::string(stage);
  // A failure fills the progress just as a success does; a cancel leaves it where it stood.
  j.progress_percent = 100;
  j.finished_at = time;
  j.error = message;
  j.error_code = std::move(code);
  j.retryable = retryable;
}

}  // namespace

// The rules are substring tests, so their order decides a message that fits several: "connection
// timed out" meets the timeout rule before the network rule and gives planner.timeout. A new rule
// has to be placed with the ones below it in mind.
std::pair<std::string, bool> classify_planner_error(std::string_view message) {
  const std::string lower = lowercase_unicode(message);
  // Searches the message as written, for wording whose case matters; `lower_has` searches the
  // lowercased copy and needs its words in lower case.
  auto has = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) {
      return message.find(w) != std::string_view::npos;
    });
  };
  auto lower_has = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return lower.find(w) != std::string::npos; });
  };
  if (has({"提示词不能为空", "至少一个视频或图片素材"})) return {"planner.invalid_request", false};
  if (has({"尚未配置", "Provider 页面"}) || lower_has({"no route", "not configured"})) {
    return {"planner.route_unavailable", false};
  }
  // These come before the transient causes, so a message with both "401" and "timeout" is not
  // offered for retry.
  if (lower_has({"oauth", "api key", "credential", "unauthorized", "401", "403"})) {
    return {"planner.auth_failed", false};
  }
  if (lower_has({"429", "rate limit", "rate_limit"})) return {"planner.rate_limited", true};
  if (lower_has({"timeout", "timed out"})) return {"planner.timeout", true};
  if (lower_has({"network", "dns", "connect", "connection", "temporarily unavailable"})) {
    return {"planner.network", true};
  }
  // "schemaVersion" has to be sought in the original message, as its capital V is gone from the
  // lowercased one.
  if (has({"schemaVersion", "缺少", "不是可用的剪辑方案"}) ||
      lower_has({"invalid videoassemblyplan", "invalid schema", "not valid json"})) {
    return {"planner.invalid_schema", true};
  }
  if (lower_has({"spawn"})) return {"planner.worker_spawn_failed", true};
  if (lower_has({"interrupted"})) return {"planner.interrupted", true};
  // A message no rule knows counts as retryable.
  return {"planner.failed", true};
}

// The checks run in a fixed order, prompt, then assets, then a primary video, and the first one
// missed gives the message.
std::optional<std::string> validate_auto_edit_plan_request(const bj::value& request) {
  if (!json_object_trimmed_string(request, "prompt")) return "AI 自动剪辑提示词不能为空";
  // Used below without a null check: the prompt check above must already have turned away a
  // request that is not an object.
  const bj::object* o = request.if_object();
  const bj::value* assets = o->if_contains("assets");
  if (assets == nullptr || !assets->is_array() || assets->as_array().empty()) {
    return "AI 自动剪辑需要至少一个视频或图片素材";
  }
  // One asset in the primary video role is enough; a request with assets but none in that role
  // gets the last refusal.
  for (const auto& entry : auto_edit_asset_roles(request)) {
    if (entry.value() == "primary_video") return std::nullopt;
  }
  return "AI 自动剪辑需要一个主视频素材";
}

fs::path auto_edit_plan_jobs_dir() {
  return storage_plane::state_path("video-auto-edit") / "plan-jobs";
}

std::optional<fs::path> auto_edit_plan_job_path(std::string_view job_id) {
  // The id becomes part of a path, so one with a separator, such as "a/b", could name a file
  // outside the jobs folder.
  if (job_id.empty() || job_id == "." || job_id == ".." ||
      job_id.find_first_of("/\\:") != std::string_view::npos) {
    return std::nullopt;
  }
  return auto_edit_plan_jobs_dir() / (std::string(job_id) + ".json");
}

bj::value auto_edit_job_history_entry(const VideoAutoEditPlanJobRecord& record) {
  return to_json_value(compact_record(record));
}

namespace {

// Plan jobs file every entry under the empty stream key.
storage::JobHistorySummary plan_job_summary(const VideoAutoEditPlanJobRecord& record) {
  // Queue time and job id form the entry's place in the history, the same pair by which the
  // unpaged listing sorts.
  return {auto_edit_job_history_entry(record), {record.queued_at, record.job_id}, ""};
}

}  // namespace

Status write_plan_job_and_history(const fs::path& job_path,
                                  const VideoAutoEditPlanJobRecord& record) {
  // The job file receives the full record as indented JSON, while the history receives the compact
  // one; both are derived from the same record in one call.
  return storage::record_job_history(job_path, to_json_text(record, json::Style::kPretty),
                                     plan_job_summary(record));
}

std::optional<VideoAutoEditPlanJobRecord> load_auto_edit_plan_job(std::string_view job_id) {
  auto path = auto_edit_plan_job_path(job_id);
  if (!path) return std::nullopt;
  auto text = storage::read_file_if_exists(*path);
  // Two tests in one: the outer result is a failed read, the inner one a file that does not exist.
  // Both count as no record.
  if (!text || !*text) return std::nullopt;
  auto record = from_json_text<VideoAutoEditPlanJobRecord>(**text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// Storing and inserting happen under one hold of the lock, so no other registry change can fall
// between the file and the memory copy.
void register_auto_edit_plan_job(VideoAutoEditPlanJobRecord record) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  persist(record);
  // Copied out first, because the record is moved in the same call that needs its id as the key.
  std::string id = record.job_id;
  r.jobs.insert_or_assign(std::move(id), std::move(record));
  trim_registry(r);
}

std::optional<VideoAutoEditPlanJobRecord> read_auto_edit_plan_job(std::string_view job_id) {
  // Loaded and recovered under the lock: concurrent readers of a stale file see one recovery.
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = find_or_load(r.jobs, job_id, load_auto_edit_plan_jobs_file);
  if (it == r.jobs.end()) return std::nullopt;
  // Copied before trimming, which may erase this very entry: an old finished job loaded as the
  // 129th can be the earliest and leave the registry at once.
  VideoAutoEditPlanJobRecord copy = it->second;
  trim_registry(r);
  return copy;
}

namespace {

// One page of compact records, newest first, under the store's lock.
Result<std::vector<VideoAutoEditPlanJobRecord>> read_history_page(const JobHistoryPage& page) {
  // Each entry is read from its file's text: an entry naming a key twice fails the page, as any
  // entry that does not read does.
  return storage::list_job_history<VideoAutoEditPlanJobRecord>(
      auto_edit_plan_jobs_dir(), "", page,
      [](std::string_view text) -> std::optional<storage::JobHistorySummary> {
        auto record = from_json_text<VideoAutoEditPlanJobRecord>(text);
        if (!record) return std::nullopt;
        // Builds the summary from the full record exactly as a write does, so an entry made from a
        // file matches one made when the job was stored.
        return plan_job_summary(*record);
      });
}

}  // namespace

Result<std::vector<VideoAutoEditPlanJobRecord>> list_auto_edit_plan_jobs(
    const std::optional<JobHistoryPage>& page) {
  if (page) {
    NUVRA_TRY_LET(std::vector<VideoAutoEditPlanJobRecord> entries, read_history_page(*page));
    // An unfinished entry is stale by now: the live record, else the one in its file.
    for (VideoAutoEditPlanJobRecord& entry : entries) {
      // A finished entry is taken from the history as it is, with no look at the registry or the
      // job file.
      if (is_terminal_job_status(entry.status)) continue;
      std::optional<VideoAutoEditPlanJobRecord> current;
      {
        // The lock is taken anew for each entry, so a long page does not hold up the workers, and
        // two entries may reflect slightly different moments.
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        if (auto it = r.jobs.find(entry.job_id); it != r.jobs.end()) {
          current = it->second;
        } else {
          // Stays out of the registry, so listing a page does not push other jobs out of memory.
          current = load_auto_edit_plan_jobs_file(entry.job_id);
        }
      }
      if (!current) return fail("Video auto edit plan job not found: {}", entry.job_id);
      // Compacted again, so a refreshed entry has the same shape as its neighbours on the page.
      entry = compact_record(*current);
    }
    return entries;
  }
  std::map<std::string, VideoAutoEditPlanJobRecord, std::less<>> jobs;
  {
    // Stale files are recovered (and written back) under the lock, as every other write is.
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Stored jobs are added to this copy and not to the registry, so a full listing leaves the
    // registry's contents alone.
    jobs = r.jobs;
    std::error_code ec;
    // A folder that cannot be opened sets `ec`, and the loop does not run: the answer is then the
    // registry's jobs. An error midway ends the walk and keeps what was found.
    for (fs::directory_iterator it(auto_edit_plan_jobs_dir(), ec), end; !ec && it != end;
         it.increment(ec)) {
      const fs::path& path = it->path();
      if (path.extension() != ".json" || !it->is_regular_file(ec)) continue;
      const std::string id = path.stem().string();
      // Needed for more than speed: the loader below would mark a job that is running in this
      // process as interrupted and write that to its file.
      if (jobs.contains(id)) continue;
      if (auto job = load_auto_edit_plan_jobs_file(id)) jobs.emplace(id, std::move(*job));
    }
  }
  std::vector<VideoAutoEditPlanJobRecord> out;
  out.reserve(jobs.size());
  for (auto& [id, job] : jobs) out.push_back(std::move(job));
  // Compares with > for descending order; the job id gives jobs queued at the same time a fixed
  // order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.queued_at, a.job_id) > std::tie(b.queued_at, b.job_id);
  });
  return out;
}

// Runs `change` on the registry's own record while the lock is held, so `change` must not call any
// function here that takes the lock. The copy returned is the state just after this change.
std::optional<VideoAutoEditPlanJobRecord> update_auto_edit_plan_job(
    std::string_view job_id, const std::function<void(VideoAutoEditPlanJobRecord&)>& change) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Uses the plain loader, so an unfinished job found only on disk is changed as stored and not
  // first turned into an interrupted one.
  auto it = find_or_load(r.jobs, job_id, load_auto_edit_plan_job);
  if (it == r.jobs.end()) return std::nullopt;
  // A cancel is never overwritten by a worker that had not seen it yet.
  if (it->second.status == "cancelled") return it->second;
  change(it->second);
  VideoAutoEditPlanJobRecord copy = it->second;
  persist(copy);
  trim_registry(r);
  return copy;
}

// Takes no lock itself; the callers here hold the registry lock, since a recovery writes the file.
std::optional<VideoAutoEditPlanJobRecord> load_auto_edit_plan_jobs_file(std::string_view job_id) {
  std::optional<VideoAutoEditPlanJobRecord> job = load_auto_edit_plan_job(job_id);
  if (!job || is_terminal_job_status(job->status)) return job;
  // The wording matters: "interrupted" is the word that classify_planner_error matches, and no
  // earlier rule fits, so the job gets planner.interrupted and may be retried.
  const std::string message = "Video auto edit plan job was interrupted before the app restarted.";
  const std::string time = now_rfc3339();
  end_failed(*job, message, "interrupted", time);
  job->diagnostics.push_back(
      "Previous video.auto_edit.plan worker did not survive app restart; create a new plan job.");
  job->log.push_back(time + " recovered as interrupted after app restart");
  // Written back, so the stored job and its history entry agree with what was read.
  persist(*job);
  return job;
}

std::optional<VideoAutoEditPlanJobRecord> cancel_auto_edit_plan_job(std::string_view job_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // With this loader, an unfinished job left by an earlier process arrives already failed as
  // interrupted, so the block below does not turn it into a cancelled one.
  auto it = find_or_load(r.jobs, job_id, load_auto_edit_plan_jobs_file);
  if (it == r.jobs.end()) return std::nullopt;
  VideoAutoEditPlanJobRecord& job = it->second;
  // This just records the cancel. A worker under way learns of it by asking is_plan_job_cancelled,
  // and its later updates are refused by update_auto_edit_plan_job.
  if (!is_terminal_job_status(job.status)) {
    job.status = "cancelled";
    job.stage = "cancelled";
    job.finished_at = now_rfc3339();
    // The line's own reading of the clock, as every log line of the job has.
    job.log.push_back(now_rfc3339() + " cancelled by user");
  }
  VideoAutoEditPlanJobRecord copy = job;
  persist(copy);
  trim_registry(r);
  return copy;
}

// Empties memory and leaves the files, so the next read goes to disk as it would after a restart.
void clear_auto_edit_plan_jobs_for_testing() {
  std::lock_guard lock(registry().mutex);
  registry().jobs.clear();
}

Result<bj::value> AutoEditPlanRunner::plan(const bj::value& request,
                                           const std::function<bool()>& cancelled) const {
  auto planned = run_auto_edit_plan(request, cancelled);
  // The error goes through "{}" so that braces in its text are not read as a format.
  if (!planned) return fail("{}", planned.error());
  return to_json_value(*planned);
}

std::optional<VideoAutoEditPlanJobRecord> mark_plan_job_running(std::string_view job_id) {
  return update_auto_edit_plan_job(job_id, [](VideoAutoEditPlanJobRecord& j) {
    const std::string time = now_rfc3339();
    j.status = "running";
    j.stage = "preparing";
    j.progress_percent = 12;
    j.started_at = time;
    // Clears what an earlier failure may have left, so a running job shows no stale error.
    j.error.reset();
    j.error_code.reset();
    j.retryable = false;
    j.log.push_back(time + " started");
  });
}

// Leaves the status alone, so it relies on mark_plan_job_running having set "running" before.
std::optional<VideoAutoEditPlanJobRecord> mark_plan_job_invoking_model(std::string_view job_id) {
  return update_auto_edit_plan_job(job_id, [](VideoAutoEditPlanJobRecord& j) {
    j.stage = "remote-model-planner";
    j.progress_percent = 42;
    j.log.push_back(now_rfc3339() + " invoking remote model planner");
  });
}

std::optional<VideoAutoEditPlanJobRecord> mark_plan_job_succeeded(
    std::string_view job_id, VideoAutoEditModelPlanResult result) {
  return update_auto_edit_plan_job(job_id, [&](VideoAutoEditPlanJobRecord& j) {
    const std::string time = now_rfc3339();
    j.status = "succeeded";
    j.stage = "succeeded";
    j.progress_percent = 100;
    j.finished_at = time;
    // Must come before the next line, which moves the result away.
    j.diagnostics = result.diagnostics;
    j.result = std::move(result);
    j.error.reset();
    j.error_code.reset();
    j.retryable = false;
    j.log.push_back(time + " succeeded");
  });
}

std::optional<VideoAutoEditPlanJobRecord> mark_plan_job_failed(std::string_view job_id,
                                                               const std::string& message,
                                                               std::string error_code,
                                                               bool retryable) {
  // The code and retry flag come from the caller and are not derived here; `run` gets them from
  // classify_planner_error.
  return update_auto_edit_plan_job(job_id, [&](VideoAutoEditPlanJobRecord& j) {
    const std::string time = now_rfc3339();
    j.status = "failed";
    j.stage = "failed";
    j.progress_percent = 100;
    j.finished_at = time;
    j.error = message;
    j.error_code = std::move(error_code);
    j.retryable = retryable;
    j.diagnostics.push_back(message);
    j.log.push_back(time + " failed");
  });
}

bool is_plan_job_cancelled(std::string_view job_id) {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // A registry record settles the question; the file is read only after the lock is released,
    // when the registry lacks the job.
    if (auto it = r.jobs.find(job_id); it != r.jobs.end()) return it->second.status == "cancelled";
  }
  // Read from its file without taking it into the registry.
  auto job = load_auto_edit_plan_job(job_id);
  // The plain loader keeps this a pure question: the recovering one would write the job back as
  // interrupted.
  return job && job->status == "cancelled";
}

// Takes the job from queued to its end and asks for a cancel before each costly step. Its calls
// take the registry lock briefly, so the planner itself runs without it and other jobs can move
// on.
void AutoEditPlanRunner::run(std::string job_id, bj::value request) const {
  if (is_plan_job_cancelled(job_id)) return;
  mark_plan_job_running(job_id);
  if (is_plan_job_cancelled(job_id)) return;
  mark_plan_job_invoking_model(job_id);
  // The planner's answer is kept as the job's typed result; one that does not read fails the job.
  Result<bj::value> answer = plan(request, [&job_id] { return is_plan_job_cancelled(job_id); });
  // A planner error and an answer of the wrong shape end up in the same `planned`, so both take
  // the one failure path below.
  Result<VideoAutoEditModelPlanResult> planned =
      answer ? from_json_value<VideoAutoEditModelPlanResult>(*answer)
             : Result<VideoAutoEditModelPlanResult>(std::unexpected(answer.error()));
  // A cancel while the planner ran wins: its outcome is dropped (the transitions leave a
  // cancelled job as it is, too).
  if (is_plan_job_cancelled(job_id)) return;
  if (planned) {
    mark_plan_job_succeeded(job_id, std::move(*planned));
    return;
  }
  // The program's stop ended the planner's call: the job stays as it is, unfinished, and the
  // next start reads it interrupted, as it does a worker that did not survive the exit.
  if (runtime::Runtime::shared().stopping()) return;
  const std::string message(planned.error().text());
  // Classified from the text alone, since the planner's error carries nothing else that is used
  // here.
  auto [code, retryable] = classify_planner_error(message);
  mark_plan_job_failed(job_id, message, std::move(code), retryable);
}

// Hands name and body to the new thread by value, as the caller's may be gone when it runs. The
// name is cut to "nuvra-video-aut" for plan jobs, so threads of different jobs look alike in
// system tools.
Status AutoEditPlanRunner::spawn(std::string name, std::function<void()> body) const {
  try {
    (void)plan_workers().start([name = std::move(name), body = std::move(body)] {
      // Linux keeps 15 bytes of a thread name.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      body();
    });
  } catch (const std::system_error& e) {
    // A thread the system refuses comes back as an error, so the caller can mark the job failed.
    return fail("{}", e.what());
  }
  return {};
}

void end_auto_edit_plan_workers(std::chrono::milliseconds limit) {
  (void)plan_workers().join_ended_within(limit);
}

const AutoEditPlanRunner& auto_edit_plan_runner() {
  static const AutoEditPlanRunner kNone;
  return platform::current_or<const AutoEditPlanRunner>(kNone);
}

Result<VideoAutoEditPlanJobRecord> create_auto_edit_plan_job(
    bj::value request, std::optional<std::string> retry_of_job_id, std::uint32_t attempt) {
  // Refused before anything is created, so a bad request leaves no job, file or thread.
  if (auto refused = validate_auto_edit_plan_request(request)) return fail("{}", *refused);
  const AutoEditPlanRunner& runner = auto_edit_plan_runner();
  VideoAutoEditPlanJobRecord job;
  job.attempt = attempt == 0 ? 1 : attempt;
  job.retry_of_job_id = std::move(retry_of_job_id);
  job.job_id = "video-auto-edit-plan-" + new_uuid_v4();
  job.status = "queued";
  job.stage = "queued";
  job.queued_at = now_rfc3339();
  // A copy, because the request itself is moved into the worker below.
  job.request = request;
  job.log.push_back(job.queued_at + " queued");
  // Has to precede the spawn: the worker's first update looks the job up by id and would find
  // nothing otherwise.
  register_auto_edit_plan_job(job);
  const std::string id = job.job_id;
  // The worker holds the runner by reference, so a runner put in place of the default must outlive
  // the threads it starts.
  Status spawned = runner.spawn("nuvra-video-auto-edit-plan-" + id,
                                [&runner, id, request = std::move(request)]() mutable {
                                  runner.run(id, std::move(request));
                                });
  if (!spawned) {
    const std::string message =
        "spawn video.auto_edit.plan worker failed: " + std::string(spawned.error().text());
    auto failed = update_auto_edit_plan_job(id, [&](VideoAutoEditPlanJobRecord& j) {
      const std::string time = now_rfc3339();
      end_failed(j, message, "failed", time);
      j.diagnostics.push_back("Video auto edit planner worker could not be started.");
      j.log.push_back(time + " failed to spawn worker");
    });
    // Without an updated record the code falls through and returns the queued copy.
    if (failed) return std::move(*failed);
  }
  // A snapshot from before the start: the worker may already have moved the job on, so current
  // state has to be read by job id.
  return job;
}

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
