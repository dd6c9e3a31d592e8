// Video editor job cancel, history refresh and stream counts.
#include "domain/shared_helpers/video_editor_jobs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/override.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::shared_helpers {

namespace bj = boost::json;

namespace {

// Counts finished jobs only; queued and running ones are never dropped, however many there are.
constexpr std::size_t kKeptFinishedJobs = 128;

// The mutex guards the map and the records in it. Map entries keep their address when others are
// added, so a pointer to a job stays good until that job is erased, but it may be used only under
// the lock. std::less<> allows lookups by string_view without building a string.
struct Registry {
  std::mutex mutex;
  bool poisoned = false;
  std::map<std::string, VideoEditorIngestJobRecord, std::less<>> jobs;
};
Registry& registry() {
  static Registry r;
  return r;
}

// Finished jobs past the bound leave memory, oldest queue time first; their files stay.
void drop_old_finished_jobs(Registry& r) {
  std::vector<std::pair<std::string, std::string>> finished;  // (queuedAt, jobId)
  for (const auto& [id, record] : r.jobs) {
    if (is_terminal_job_status(record.status)) finished.emplace_back(record.queued_at, id);
  }
  if (finished.size() <= kKeptFinishedJobs) return;
  // Pairs sort by queue time as text and then by id, so ties fall in a fixed order. With 130
  // finished jobs the first 2 are erased.
  std::sort(finished.begin(), finished.end());
  for (std::size_t i = 0; i < finished.size() - kKeptFinishedJobs; ++i) {
    r.jobs.erase(finished[i].second);
  }
}

// A job read from its file joins memory; one left queued or running had its worker die with
// an earlier run of the program, so it is recovered as interrupted and stored so.
VideoEditorIngestJobRecord& hold_stored_job(Registry& r, VideoEditorIngestJobRecord stored) {
  if (stored.status == "queued" || stored.status == "running") {
    // A failed write is ignored below: memory has the recovered record, and a file still saying
    // queued or running is recovered again when it is next loaded.
    recover_interrupted_ingest_job(stored);
    (void)video_editor_job_store().write_ingest_job_file(stored);
  }
  // The key is copied out first because the record, its id included, is moved into the map.
  std::string id = stored.job_id;
  return r.jobs.insert_or_assign(std::move(id), std::move(stored)).first->second;
}

// The job from memory, else from its file; null when neither has it.
VideoEditorIngestJobRecord* lookup_locked(Registry& r, std::string_view job_id) {
  if (auto it = r.jobs.find(job_id); it != r.jobs.end()) return &it->second;
  std::optional<VideoEditorIngestJobRecord> loaded =
      video_editor_job_store().load_ingest_job_file(job_id);
  // A file whose record carries another id is treated as missing, or the job would be held under a
  // key nobody asked for.
  if (!loaded || loaded->job_id != job_id) return nullptr;
  return &hold_stored_job(r, std::move(*loaded));
}

// Every program installs both seams with its video editor commands, so a missing one is a
// wiring fault: answering anything would hide it.
template <class Service>
const Service& installed_or_abort(const Service* service, std::string_view name) {
  if (service == nullptr) {
    std::fprintf(stderr, "%.*s is used before the program installed it\n",
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return *service;
}

// An entry that is not an object, or has no text codec_type, simply does not match, so odd probe
// output is left out of the counts without an error.
bool is_codec(const bj::value& stream, std::string_view type) {
  const bj::object* o = stream.if_object();
  if (o == nullptr) return false;
  const bj::value* codec = o->if_contains("codec_type");
  return codec != nullptr && codec->is_string() && codec->as_string() == type;
}

}  // namespace

const VideoEditorJobStore& video_editor_job_store() {
  return installed_or_abort(platform::override_slot<const VideoEditorJobStore>().load(),
                            "the video editor job store");
}

// Any other status, an unknown one included, counts as still active.
bool is_terminal_job_status(std::string_view status) {
  return status == "failed" || status == "succeeded" || status == "cancelled";
}

const VideoIngestRunner& video_ingest_runner() {
  return installed_or_abort(platform::override_slot<const VideoIngestRunner>().load(),
                            "the video ingest runner");
}

Result<VideoEditorIngestJobRecord> read_ingest_job(std::string_view job_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const VideoEditorIngestJobRecord* job = lookup_locked(r, job_id);
  if (job == nullptr) return fail("Video editor ingest job not found: {}", job_id);
  // Copied before the trim, which may erase this very job: an old finished job just loaded from
  // its file can be the first to go.
  VideoEditorIngestJobRecord copy = *job;
  drop_old_finished_jobs(r);
  return copy;
}

std::vector<VideoEditorIngestJobRecord> list_ingest_jobs() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<VideoEditorIngestJobRecord> out;
  for (VideoEditorIngestJobRecord& stored : video_editor_job_store().load_ingest_job_files()) {
    // Memory wins over the file, as it may hold changes whose write failed.
    if (!r.jobs.contains(stored.job_id)) hold_stored_job(r, std::move(stored));
  }
  for (const auto& [id, job] : r.jobs) out.push_back(job);
  // Newest queue time first, with the higher id first on a tie.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.queued_at != b.queued_at) return a.queued_at > b.queued_at;
    return a.job_id > b.job_id;
  });
  // Trimming after the copy means the list can show more finished jobs than memory keeps.
  drop_old_finished_jobs(r);
  return out;
}

Result<VideoEditorIngestJobRecord> start_ingest_job(const bj::value& request) {
  NUVRA_TRY_LET(auto typed,
                from_json_value<video_records::VideoEditorIngestLocalMediaInput>(request));
  return start_ingest_job(typed);
}

// Stores and registers a queued job, then hands it to the runner. A request equal to that of a
// queued or running job in memory returns that job instead, and no second worker starts. The
// search and the insert share one lock, so two equal requests at the same moment cannot both
// create a job.
Result<VideoEditorIngestJobRecord> start_ingest_job(
    const video_records::VideoEditorIngestLocalMediaInput& request) {
  // The typed record's text: key order and a null against an absent key make no difference.
  const std::string request_text = to_json_text(request);
  VideoEditorIngestJobRecord job;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [id, existing] : r.jobs) {
      if ((existing.status == "queued" || existing.status == "running") && existing.request &&
          to_json_text(*existing.request) == request_text) {
        return existing;
      }
    }
    job.job_id = "video-ingest-" + new_uuid_v4();
    // The URL wins when both are given; with neither, source_path keeps its default.
    if (request.source_url) {
      job.source_path = std::string(trim(*request.source_url));
    } else if (request.path) {
      job.source_path = std::string(trim(*request.path));
    }
    job.status = "queued";
    job.stage = "queued";
    job.queued_at = now_rfc3339();
    job.request = request;
    job.log.push_back(job.queued_at + " queued");
    // The file comes first: if it cannot be written, the error returns before the job is in memory
    // or any worker knows of it.
    NUVRA_TRY(video_editor_job_store().write_ingest_job_file(job));
    r.jobs.insert_or_assign(job.job_id, job);
  }
  // The lock is released by now, since a runner that updates the job from within start() would
  // otherwise block on it. The job is already registered, so such an update finds it.
  if (Status started = video_ingest_runner().start(job); !started) {
    // Nothing runs it: a queued job left behind would be taken over and waited on in vain, and
    // its file would read as a job interrupted by a restart that never happened.
    std::lock_guard lock(registry().mutex);
    registry().jobs.erase(job.job_id);
    video_editor_job_store().remove_ingest_job_file(job.job_id);
    return std::unexpected(started.error());
  }
  return job;
}

// Changes memory only and replaces a job with the same id; no file is written.
void put_ingest_job(VideoEditorIngestJobRecord record) {
  std::lock_guard lock(registry().mutex);
  std::string id = record.job_id;
  registry().jobs.insert_or_assign(std::move(id), std::move(record));
}

// Looks in memory only, unlike read_ingest_job, so a finished job that was trimmed is not found
// here although its file remains.
std::optional<VideoEditorIngestJobRecord> find_ingest_job(std::string_view job_id) {
  std::lock_guard lock(registry().mutex);
  auto it = registry().jobs.find(job_id);
  if (it == registry().jobs.end()) return std::nullopt;
  return it->second;
}

std::optional<VideoEditorIngestJobRecord> update_ingest_job(
    std::string_view job_id, const std::function<void(VideoEditorIngestJobRecord&)>& change) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.jobs.find(job_id);
  if (it == r.jobs.end()) return std::nullopt;
  // Runs under the registry lock, which is not recursive: the callback must not call back into
  // functions here that take it, such as find_ingest_job. It is not run at all for a job that is
  // not in memory.
  change(it->second);
  VideoEditorIngestJobRecord copy = it->second;
  (void)video_editor_job_store().write_ingest_job_file(copy);
  drop_old_finished_jobs(r);
  return copy;
}

std::size_t ingest_job_count() {
  std::lock_guard lock(registry().mutex);
  return registry().jobs.size();
}

// The files stay, so a later read or list brings stored jobs back as a restart would.
void clear_ingest_jobs_for_testing() {
  std::lock_guard lock(registry().mutex);
  registry().jobs.clear();
}

// Takes no lock, because hold_stored_job calls it with the lock already held. Jobs in any other
// status are left alone.
void recover_interrupted_ingest_job(VideoEditorIngestJobRecord& job) {
  if (job.status != "queued" && job.status != "running") return;
  const std::string time = now_rfc3339();
  job.status = "failed";
  job.stage = "interrupted";
  job.progress_percent = 100;
  job.finished_at = time;
  job.error = "Video ingest was interrupted before the app restarted.";
  job.diagnostics.push_back(
      "Previous ingest worker did not survive app restart; retry the ingest job.");
  job.log.push_back(time + " recovered as interrupted after app restart");
}

void apply_ingest_job_stage(VideoEditorIngestJobRecord& job, std::string_view stage,
                            double percent) {
  if (is_terminal_job_status(job.status)) return;
  job.stage = std::string(stage);
  // Keeps 100 for a finished job: 120 becomes 99, while -3 and NaN become 0 because neither passes
  // the comparison.
  job.progress_percent = percent >= 0 ? std::min(percent, 99.0) : 0.0;
  job.log.push_back(now_rfc3339() + " stage=" + std::string(stage));
}

void begin_ingest_job(VideoEditorIngestJobRecord& job) {
  // A job cancelled before its worker got going stays cancelled.
  if (job.status != "queued") return;
  job.status = "running";
  job.started_at = now_rfc3339();
  apply_ingest_job_stage(job, "analyze", 5);
}

void finish_ingest_job(VideoEditorIngestJobRecord& job,
                       const Result<video_records::VideoEditorIngestResult>& outcome) {
  // An outcome that arrives after a cancel is dropped, so the worker cannot turn a cancelled job
  // into a succeeded or failed one.
  if (is_terminal_job_status(job.status)) return;
  job.progress_percent = 100;
  job.finished_at = now_rfc3339();
  if (outcome) {
    job.status = "succeeded";
    job.stage = "completed";
    job.result = *outcome;
    // Success replaces the diagnostics with those of the result, whereas a failure adds its text
    // to what is there.
    job.diagnostics = outcome->diagnostics;
  } else {
    job.status = "failed";
    job.stage = "failed";
    job.error = outcome.error().text();
    job.diagnostics.push_back(outcome.error().text());
  }
}

// Finds the job in memory or in its file. A finished job comes back unchanged, and one loaded as
// queued or running has already become failed through recovery, so it is not marked cancelled.
std::optional<VideoEditorIngestJobRecord> cancel_ingest_job(std::string_view job_id) {
  Registry& r = registry();
  // Held throughout, file work included: cancels, worker updates and lookups are serialised.
  std::lock_guard lock(r.mutex);
  if (r.poisoned) return std::nullopt;
  VideoEditorIngestJobRecord* found = lookup_locked(r, job_id);
  if (found == nullptr) return std::nullopt;
  VideoEditorIngestJobRecord& job = *found;
  if (job.status == "running" || job.status == "queued") {
    const std::string time = now_rfc3339();
    job.status = "cancelled";
    job.stage = "cancelled";
    job.finished_at = time;
    // Written as a negated comparison because NaN fails every ordering test. A valid value is
    // kept, so a job cancelled at 40 percent still shows 40.
    if (!(job.progress_percent >= 0)) job.progress_percent = 0;  // NaN and negatives
    job.log.push_back(time + " cancelled by user");
  }
  VideoEditorIngestJobRecord copy = job;
  (void)video_editor_job_store().write_ingest_job_file(copy);
  drop_old_finished_jobs(r);
  return copy;
}

// Replaces each unfinished record with the store's current view and leaves finished ones
// untouched. It is all or nothing: one failed snapshot returns its error and the records refreshed
// so far are discarded.
Result<std::vector<bj::value>> refresh_active_render_history(std::vector<bj::value> records) {
  const VideoEditorJobStore& store = video_editor_job_store();
  for (bj::value& record : records) {
    const bj::object* o = record.if_object();
    const bj::value* status = o ? o->if_contains("status") : nullptr;
    if (status && status->is_string() && is_terminal_job_status(status->as_string())) continue;
    const bj::value* id = o ? o->if_contains("jobId") : nullptr;
    // A record without a text jobId is not skipped; the store is asked with an empty id and its
    // error, if any, ends the refresh.
    const std::string job_id = id && id->is_string() ? std::string(id->as_string()) : "";
    NUVRA_TRY_LET(bj::value live, store.get_render_job_snapshot(job_id));
    record = store.render_job_provenance_json(live);
  }
  return records;
}

std::size_t count_video_streams(const bj::array& streams) {
  return static_cast<std::size_t>(std::count_if(
      streams.begin(), streams.end(), [](const bj::value& s) { return is_codec(s, "video"); }));
}

std::size_t count_audio_streams(const bj::array& streams) {
  return static_cast<std::size_t>(std::count_if(
      streams.begin(), streams.end(), [](const bj::value& s) { return is_codec(s, "audio"); }));
}

// The pointer leads into the caller's array and holds only while that array lives unchanged; null
// means there is no video stream.
const bj::value* first_video_stream(const bj::array& streams) {
  for (const bj::value& s : streams) {
    if (is_codec(s, "video")) return &s;
  }
  return nullptr;
}

}  // namespace nuvra::domain::shared_helpers
