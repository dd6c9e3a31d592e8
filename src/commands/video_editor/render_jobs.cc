// The render job registry, its job files and history, and the per-thread current job.
#include "commands/video_editor/render_jobs.h"

#include <atomic>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "commands/video_editor/job_processes.h"
#include "domain/video_editor/render_cancel/render_cancel.h"
#include "storage/atomic_file.h"
#include "storage/job_history.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/paths.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::video_editor {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace vr = domain::video_records;
namespace render_cancel = domain::video_editor::render_cancel;

namespace {

// Jobs held in memory, keyed by job id. The mutex is held not only for the map but also while a
// change is written to the job file, so writes of one job by updating threads keep the order of
// their changes. Pointers into the map are good only while the mutex is held and the entry is not
// erased.
struct Registry {
  std::mutex mutex;
  std::map<std::string, VideoEditorRenderJobRecord, std::less<>> jobs;
};
Registry& registry() {
  static Registry r;
  return r;
}

// Kept apart from the registry, so stopping a job's processes does not need the registry mutex.
JobProcessTable& process_table() {
  static JobProcessTable t;
  return t;
}

// Empty on each thread until bind_current_render_job sets it; without it, the progress and cancel
// checks do nothing.
thread_local std::optional<std::string> current_job;

std::atomic<bool>& exit_begun() {
  static std::atomic<bool> begun{false};
  return begun;
}

// Whether a live worker (of any process) holds the job's lock right now.
bool worker_alive(std::string_view job_id) {
  if (!is_valid_path_segment(job_id)) return false;
  auto lock = platform::LockedFile::try_open_exclusive(render_job_lock_path(job_id));
  // The probe tries to take the lock itself: a successful call with an empty optional means
  // someone else holds it. An error counts as no live worker.
  return lock && !lock->has_value();
}

// A missing, unreadable or malformed file and a bad id all come back as none, so callers treat a
// torn file as a job that does not exist.
std::optional<VideoEditorRenderJobRecord> read_job_file(std::string_view job_id) {
  // The id comes from the caller: only a plain name may pick a file of the jobs folder.
  if (!is_valid_path_segment(job_id)) return std::nullopt;
  auto text = storage::read_file_if_exists(render_job_file_path(job_id));
  if (!text || !*text) return std::nullopt;
  auto record = from_json_text<VideoEditorRenderJobRecord>(**text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// The job from memory, else from its file; `owned_elsewhere` tells a job another process is
// rendering, which stays out of this process's registry.
VideoEditorRenderJobRecord* lookup_locked(Registry& r, std::string_view job_id,
                                          std::optional<VideoEditorRenderJobRecord>& elsewhere) {
  // Memory wins over the file, which may lag behind when an earlier write failed.
  if (auto it = r.jobs.find(job_id); it != r.jobs.end()) return &it->second;
  auto loaded = read_job_file(job_id);
  if (!loaded) return nullptr;
  if ((loaded->status == "queued" || loaded->status == "running") && worker_alive(job_id)) {
    // The record is parked in the caller's optional so the returned pointer outlives this call. A
    // registry copy would go stale as the other process writes the file, so the next lookup reads
    // the file again.
    elsewhere = std::move(*loaded);
    return &*elsewhere;
  }
  if (vr::recover_interrupted_render_job(*loaded)) persist_render_job_record(*loaded);
  // The pointer leads into the map, so the caller must finish with it, or copy the record, before
  // evict_locked may erase the entry.
  auto [it, inserted] = r.jobs.insert_or_assign(std::string(job_id), std::move(*loaded));
  return &it->second;
}

// The registry as the cancel sees it; only built while `r.mutex` is held.
class LockedRegistryView final : public render_cancel::LockedRenderJobRegistry {
 public:
  explicit LockedRegistryView(Registry& r) : r_(r) {}
  VideoEditorRenderJobRecord* find(std::string_view job_id) override {
    // Looks in memory only, unlike lookup_locked; the file is reached through read_job_file below.
    auto it = r_.jobs.find(job_id);
    return it == r_.jobs.end() ? nullptr : &it->second;
  }
  // A job file as a load reads it: a queued or running job whose worker died reads interrupted.
  std::optional<VideoEditorRenderJobRecord> read_job_file(std::string_view job_id) override {
    // load_render_job_record takes no registry lock, which matters here: the mutex is already held
    // and is not recursive.
    return load_render_job_record(job_id);
  }
  void insert(VideoEditorRenderJobRecord record) override {
    // The key is copied first because the record that holds it is moved in the next call.
    const std::string id = record.job_id;
    r_.jobs.insert_or_assign(id, std::move(record));
  }
  Status persist(const VideoEditorRenderJobRecord& record) override {
    // Hands the write status back, where persist_render_job_record would drop it.
    return write_render_job_files(record);
  }
  std::vector<const VideoEditorRenderJobRecord*> records() const override {
    std::vector<const VideoEditorRenderJobRecord*> all;
    all.reserve(r_.jobs.size());
    // These point into the map and come in id order; removing one job leaves the pointers to the
    // others valid.
    for (const auto& [id, job] : r_.jobs) all.push_back(&job);
    return all;
  }
  void remove(std::string_view job_id) override {
    if (auto it = r_.jobs.find(job_id); it != r_.jobs.end()) r_.jobs.erase(it);
  }

 private:
  Registry& r_;
};

// Drops final jobs beyond the limit from memory only; their files stay and bring them back on
// demand. With 128 final jobs held, adding one with the same queue time but the smallest id evicts
// that new job at once, so callers must not touch a job pointer after this.
void evict_locked(Registry& r) {
  LockedRegistryView view(r);
  render_cancel::trim_final_render_jobs(view);
}

// Cuts by UTF-8 characters, not bytes, so no character is split. Text within the limit comes back
// whole.
std::string cut_chars(const std::string& text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. For "aéb" (61 C3 A9 62)
    // and a limit of 2, 61 and C3 count, A9 is skipped, and 62 triggers the cut at byte 3, giving
    // "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

// Gives JSON null for missing metadata, a missing key or a value that is no string, so the history
// key keeps its four places whatever the metadata holds.
bj::value metadata_text(const VideoEditorRenderJobRecord& record, std::string_view key) {
  if (!record.metadata_json || !record.metadata_json->is_object()) return nullptr;
  const bj::value* v = record.metadata_json->as_object().if_contains(key);
  return v && v->is_string() ? *v : bj::value(nullptr);
}

int open_log(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  // Truncating makes a reused log path hold just the latest run, so read_back sees no older
  // output. Close-on-exec keeps the descriptor out of programs other threads start meanwhile. A
  // folder that could not be made shows up here as a negative result.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

std::string read_back(const fs::path& path) {
  auto text = storage::read_file_if_exists(path);
  return text && *text ? std::move(**text) : std::string();
}

}  // namespace

fs::path video_render_root() { return storage_plane::temp_dir() / "video-render"; }
fs::path render_jobs_dir() { return video_render_root() / "jobs"; }
// The id goes into the path unchecked; read_job_file and worker_alive test it with
// is_valid_path_segment before they call this or the lock path.
fs::path render_job_file_path(std::string_view job_id) {
  return render_jobs_dir() / (std::string(job_id) + ".json");
}
fs::path render_job_working_dir(std::string_view job_id) { return video_render_root() / std::string(job_id); }
fs::path render_job_lock_path(std::string_view job_id) {
  return render_jobs_dir() / (std::string(job_id) + ".lock");
}

// The caller must keep the returned file open while the job runs. Once it is closed, the next load
// of a queued or running job from its file marks it interrupted.
Result<platform::LockedFile> lock_render_job(std::string_view job_id) {
  std::error_code ec;
  fs::create_directories(render_jobs_dir(), ec);
  if (ec) return fail("create render jobs directory failed: {}", ec.message());
  return platform::LockedFile::open_exclusive(render_job_lock_path(job_id));
}

std::string render_job_history_key(const VideoEditorRenderJobRecord& record) {
  // Written as a JSON array, for example ["p","vp",null,null], so quoting keeps the fields apart
  // and a missing id differs from an empty one.
  bj::array key{bj::value(record.project_id), metadata_text(record, "videoProjectId"),
                metadata_text(record, "videoProjectRevisionId"),
                metadata_text(record, "videoProjectContentHash")};
  return json::write(key);
}

bj::value render_job_history_form(const VideoEditorRenderJobRecord& record) {
  bj::value v = to_json_value(record);
  bj::object& o = v.as_object();
  // Replaces the whole metadata object with the three ids that also make up the history key; other
  // metadata stays only in the job file.
  o["metadataJson"] = bj::object{{"videoProjectId", metadata_text(record, "videoProjectId")},
                                 {"videoProjectRevisionId", metadata_text(record, "videoProjectRevisionId")},
                                 {"videoProjectContentHash", metadata_text(record, "videoProjectContentHash")}};
  o.erase("request");
  o.erase("workerAudioMix");
  o.erase("validation");
  o.erase("commandSummary");
  // Emptied rather than erased, so readers still find an array.
  o["diagnostics"] = bj::array();
  // Only the history entry is shortened: an 800-letter error keeps 500 here and all 800 in the job
  // file.
  if (record.error) o["error"] = cut_chars(*record.error, 500);
  return v;
}

// Jobs with the same project and video project ids share one folder, named by the hash of their
// key. The entry name comes from the queue time and job id, so changing either on an existing job
// would move its entry to another path.
fs::path render_job_history_entry_path(const VideoEditorRenderJobRecord& record) {
  return storage::job_history_root(render_jobs_dir()) /
         sha256_hex_of_bytes(render_job_history_key(record)) /
         storage::job_history_entry_name({record.queued_at, record.job_id});
}

Status write_render_job_files(const VideoEditorRenderJobRecord& record) {
  return storage::record_job_history(
      render_job_file_path(record.job_id), to_json_text(record, json::Style::kPretty),
      {render_job_history_form(record), {record.queued_at, record.job_id},
       render_job_history_key(record)});
}

void persist_render_job_record(const VideoEditorRenderJobRecord& record) {
  (void)write_render_job_files(record);
}

std::optional<VideoEditorRenderJobRecord> update_render_job(
    std::string_view job_id, const std::function<void(VideoEditorRenderJobRecord&)>& change) {
  // `change` runs with the mutex held, so it must not call back into a function that locks the
  // registry, such as find_render_job; that would deadlock. It also runs for final jobs, so a
  // change that must spare them has to check the status itself.
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::optional<VideoEditorRenderJobRecord> elsewhere;
  VideoEditorRenderJobRecord* job = lookup_locked(r, job_id, elsewhere);
  if (job == nullptr) return std::nullopt;
  change(*job);
  persist_render_job_record(*job);
  // Copied before the eviction, which may erase this very job, for example an old final one just
  // loaded from its file.
  VideoEditorRenderJobRecord copy = *job;
  evict_locked(r);
  return copy;
}

void with_render_job_locked(std::string_view job_id,
                            const std::function<void(const VideoEditorRenderJobRecord*)>& read) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::optional<VideoEditorRenderJobRecord> elsewhere;
  // `read` is called once, with null for an unknown job. The pointer may lead to the local
  // `elsewhere`, so it must not be kept after the callback, and the callback must not lock the
  // registry again.
  read(lookup_locked(r, job_id, elsewhere));
}

void register_render_job(VideoEditorRenderJobRecord record) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Written while the record is still whole, as it is moved into the map below. A job already held
  // under this id is replaced.
  persist_render_job_record(record);
  const std::string id = record.job_id;
  r.jobs.insert_or_assign(id, std::move(record));
  evict_locked(r);
}

std::optional<VideoEditorRenderJobRecord> cancel_render_job_in_registry(std::string_view job_id) {
  Registry& r = registry();
  // One lock spans the status check and the write, so a worker's update in this process falls
  // wholly before or after the cancel.
  std::lock_guard lock(r.mutex);
  LockedRegistryView view(r);
  return render_cancel::cancel_render_job(view, job_id);
}

std::optional<VideoEditorRenderJobRecord> find_render_job(std::string_view job_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::optional<VideoEditorRenderJobRecord> elsewhere;
  VideoEditorRenderJobRecord* job = lookup_locked(r, job_id, elsewhere);
  if (job == nullptr) return std::nullopt;
  VideoEditorRenderJobRecord copy = *job;
  // Even a lookup can add a job to memory, so it trims as an update does.
  evict_locked(r);
  return copy;
}

// Works on the file alone: it neither consults nor fills the registry and takes no registry lock,
// so it can be called with or without the mutex held.
std::optional<VideoEditorRenderJobRecord> load_render_job_record(std::string_view job_id) {
  auto loaded = read_job_file(job_id);
  if (!loaded) return std::nullopt;
  if ((loaded->status == "queued" || loaded->status == "running") && worker_alive(job_id)) {
    return loaded;
  }
  if (vr::recover_interrupted_render_job(*loaded)) persist_render_job_record(*loaded);
  return loaded;
}

std::vector<VideoEditorRenderJobRecord> list_render_jobs(const std::optional<std::string>& project_id) {
  Registry& r = registry();
  std::map<std::string, VideoEditorRenderJobRecord, std::less<>> working;
  {
    std::lock_guard lock(r.mutex);
    // A snapshot, so other threads can use the registry while the folder is read.
    working = r.jobs;
  }
  // Jobs a previous run left behind; the folder is read without the lock.
  std::error_code ec;
  // A missing folder sets `ec` and ends the loop at once, leaving the jobs from memory. An error
  // midway keeps what was gathered so far.
  for (fs::directory_iterator it(render_jobs_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    auto text = storage::read_file_if_exists(path);
    if (!text || !*text) continue;
    auto record = from_json_text<VideoEditorRenderJobRecord>(**text);
    // A file holds the job its name gives; any other would be written back elsewhere.
    if (!record || path.stem().string() != record->job_id) continue;
    if (working.contains(record->job_id)) continue;
    std::lock_guard lock(r.mutex);
    // The job may have entered the registry after the snapshot; its record there is then newer
    // than the text just read.
    if (auto held = r.jobs.find(record->job_id); held != r.jobs.end()) {
      working.insert_or_assign(held->first, held->second);
      continue;
    }
    const bool open = record->status == "queued" || record->status == "running";
    // Only open jobs need the lock probe. The recovery is written under the registry mutex so it
    // cannot overwrite an update made by another thread here.
    if (!(open && worker_alive(record->job_id)) && vr::recover_interrupted_render_job(*record)) {
      persist_render_job_record(*record);
    }
    const std::string id = record->job_id;
    // Goes into the result only, so listing a large folder does not fill the registry.
    working.insert_or_assign(id, std::move(*record));
  }
  std::vector<VideoEditorRenderJobRecord> out;
  for (auto& [id, job] : working) {
    if (project_id && job.project_id != *project_id) continue;
    out.push_back(std::move(job));
  }
  // Queue times are compared as text, which matches time order while they share one format and
  // zone. Equal times keep the map's order, smaller id first.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.queued_at > b.queued_at; });
  return out;
}

void append_render_job_diagnostic(std::string_view job_id, std::string level, std::string code,
                                  std::string message) {
  (void)update_render_job(job_id, [&](VideoEditorRenderJobRecord& job) {
    // Moving the captured strings is fine because update_render_job runs the change at most once.
    // For an unknown job the diagnostic is dropped.
    job.diagnostics.push_back({std::move(level), std::move(code), std::move(message)});
  });
}

std::size_t render_jobs_in_memory() {
  std::lock_guard lock(registry().mutex);
  return registry().jobs.size();
}

void clear_render_jobs_for_testing() {
  std::lock_guard lock(registry().mutex);
  // Empties the map only. The job files stay, so later lookups behave as after a restart.
  registry().jobs.clear();
}

// Passing none unbinds; a thread that goes on to other work must do so, or its later progress
// lands on the old job.
void bind_current_render_job(std::optional<std::string> job_id) { current_job = std::move(job_id); }
std::optional<std::string> current_render_job() { return current_job; }

Status check_render_job_not_cancelled() {
  if (!current_job) return {};
  // A job that can no longer be found counts as not cancelled, so only a recorded cancel stops the
  // worker.
  auto job = find_render_job(*current_job);
  if (job && job->status == "cancelled") return fail("Video render job was cancelled.");
  return {};
}

double render_stage_percent(std::string_view stage) {
  static const std::map<std::string, double, std::less<>> kPercent{
      {"queued", 0}, {"prepare", 8}, {"parse-render-xml", 16}, {"resolve-render-source", 22},
      {"render", 35}, {"validate", 88}, {"completed", 100}};
  auto it = kPercent.find(stage);
  // A stage outside the table reads 50; "render-timeline-audio" is one such.
  return it == kPercent.end() ? 50 : it->second;
}

void update_video_job_progress(std::string_view stage, double percent) {
  if (!current_job) return;
  (void)update_render_job(*current_job, [&](VideoEditorRenderJobRecord& job) {
    // Checked inside the update, under the registry lock, so late progress cannot overwrite a
    // cancel that came first.
    if (job.status == "cancelled") return;
    // NaN becomes 0 before it reaches the record. A percent of 135 is stored as 99, while the
    // event line below keeps the raw 135.
    vr::apply_render_job_progress(job, stage, std::isnan(percent) ? 0 : percent);
    if (!job.event_log_path) return;
    bj::object line{{"jobId", job.job_id},
                    {"percent", std::isfinite(percent) ? bj::value(percent) : bj::value(nullptr)},
                    {"stage", std::string(stage)},
                    {"status", job.status},
                    {"time", now_rfc3339()}};
    const fs::path path(*job.event_log_path);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // Appended while the registry lock is held, so lines from threads of this process do not mix.
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << json::write(line) << "\n";
  });
}

Result<StageProcessRun> run_render_stage_process(platform::SpawnRequest request,
                                                 std::string_view stage,
                                                 const std::optional<fs::path>& stdout_log,
                                                 const std::optional<fs::path>& stderr_log) {
  // Without a current job the tool still runs, but with no progress, no tracking and no refusal
  // during exit.
  const std::optional<std::string> job_id = current_job;
  if (job_id && render_exit_begun()) return fail("spawn {} failed: the program is exiting", stage);
  if (job_id) update_video_job_progress(stage, render_stage_percent(stage));
  const std::string unique = new_uuid_v4();
  // The unique name keeps stages running at the same time from sharing a temporary log.
  const fs::path out_path =
      stdout_log.value_or(fs::temp_directory_path() / fmt::format("nuvra-stage-{}.out", unique));
  const fs::path err_path =
      stderr_log.value_or(fs::temp_directory_path() / fmt::format("nuvra-stage-{}.err", unique));
  const int out_fd = open_log(out_path);
  const int err_fd = open_log(err_path);
  if (out_fd < 0 || err_fd < 0) {
    // Either open may have failed alone, so the one that succeeded is closed before returning.
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    return fail("spawn {} failed: cannot open the stage log", stage);
  }
  // Output goes straight to files, so the tool cannot block on a full pipe while this thread only
  // waits.
  request.capture_output = false;
  request.stdout_fd = out_fd;
  request.stderr_fd = err_fd;
  request.creation_flags = platform::kCreateNoWindow;
  auto child = platform::spawn_process(request);
  ::close(out_fd);
  ::close(err_fd);
  if (!child) return fail("spawn {} failed: {}", stage, child.error().text());
  const int pid = (*child)->pid();
  if (job_id) {
    process_table().track(*job_id, pid);
    (void)update_render_job(*job_id, [&](VideoEditorRenderJobRecord& job) {
      job.process_id = static_cast<std::uint32_t>(pid);
      job.diagnostics.push_back(
          {"info", "render-process-started", fmt::format("Render process started pid={}.", pid)});
    });
    // A cancel or the exit that came while the process was starting found nothing to stop;
    // once tracked it is either stopped here or found by any later stop.
    if (render_exit_begun() || !check_render_job_not_cancelled()) stop_render_job_processes(*job_id);
  }
  // Waits without the registry lock, so a cancel can get in and stop the process.
  auto status = (*child)->wait();
  if (job_id) {
    // After the wait the system may give this pid to an unrelated process, so it must leave the
    // table before a later stop could hit it.
    process_table().forget(*job_id, pid);
    (void)update_render_job(*job_id, [&](VideoEditorRenderJobRecord& job) {
      // Clears only its own pid; another stage of the job may have recorded a newer one.
      if (job.process_id == static_cast<std::uint32_t>(pid)) job.process_id.reset();
    });
  }
  StageProcessRun run;
  // Logs are read and temporary ones removed before the wait result is checked, so a failed wait
  // leaves no temporary files behind. Logs the caller named are kept.
  run.out = read_back(out_path);
  run.err = read_back(err_path);
  std::error_code ec;
  if (!stdout_log) fs::remove(out_path, ec);
  if (!stderr_log) fs::remove(err_path, ec);
  if (!status) return fail("wait for {} failed: {}", stage, status.error().text());
  // A nonzero exit code is not an error here; the caller has to check it.
  run.exit_code = status->code;
  return run;
}

void begin_render_exit() {
  // The flag must be set before the table is walked. A process tracked too late for the walk then
  // sees the flag in run_render_stage_process and is stopped there; the other order would leave a
  // gap.
  exit_begun().store(true);
  for (const auto& id : process_table().jobs()) stop_render_job_processes(id);
}

bool render_exit_begun() { return exit_begun().load(); }

void stop_render_job_processes(std::string_view job_id) { process_table().stop(job_id); }

}  // namespace nuvra::commands::video_editor
