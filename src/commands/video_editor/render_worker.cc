// The render worker's stages, job creation, retry and cancel, and the timeline encode.
#include "commands/video_editor/render_worker.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <system_error>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "commands/video_editor/caption_karaoke.h"
#include "commands/video_editor/ingest_jobs.h"
#include "commands/video_editor/job_processes.h"
#include "commands/video_editor/render_authority.h"
#include "commands/video_editor/render_lock.h"
#include "commands/video_editor/render_sources.h"
#include "commands/video_editor/render_transition_handles.h"
#include "commands/video_editor/render_worker_audio.h"
#include "commands/video_editor/timeline_filter_graph.h"
#include "domain/shared_helpers/video_editor_jobs.h"
#include "domain/shared_helpers/video_media.h"
#include "domain/video_records/render_output_validation.h"
#include "platform/override.h"
#include "utils/blocking.h"
#include "utils/ids.h"
#include "utils/installed_hooks.h"
#include "utils/record.h"
#include "utils/runtime.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::video_editor {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace vr = domain::video_records;
namespace sh = domain::shared_helpers;

namespace {

// Runs render jobs from request to validated file. start_render_job registers a job, takes its
// lock and hands both to a worker, where run_render_job goes through run_stages: write the XML,
// build the graph, encode to a partial file, move it into place, validate.
// render_timeline_with_ffmpeg does the encode, from prepared transition sources to the final
// argument list. The job record in the registry is the state that worker, cancel and retry share,
// so the worker tests for a cancel inside the update that changes the status. A stage error ends
// in fail_job, which settles the record.
void fail_job(const std::string& job_id, const std::string& error) {
  (void)update_render_job(job_id, [&](VideoEditorRenderJobRecord& job) {
    // A cancel that landed first wins: the stage error it causes must not overwrite the cancelled
    // status.
    if (job.status == "cancelled") return;
    // A job stopped by the program's exit failed through no fault of its own.
    if (render_exit_begun() && vr::recover_interrupted_render_job(job)) return;
    const std::string time = now_rfc3339();
    job.status = "failed";
    job.stage = "failed";
    job.progress_percent = 100;
    job.finished_at = time;
    job.last_progress_at = time;
    job.error = error;
    // Category and retryable are both derived from the error text alone, so rewording a stage's
    // message may change whether the job can be retried.
    job.failure_category = classify_render_failure(error);
    job.retryable = vr::render_failure_retryable(error);
    job.diagnostics.push_back({"error", "render-job-failed", error});
  });
}

std::string fixed(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

// Runs the stages; an error text ends the job through the failure path.
Status run_stages(const std::string& job_id, const VideoEditorStartRenderJobInput& request) {
  NUVRA_TRY(check_render_job_not_cancelled());
  // The result is dropped here: this call lets a refusal end the job before anything is written.
  // The snapshot used for sound comes from the second call below.
  NUVRA_TRY(derive_render_lock(request));
  const fs::path dir = render_job_working_dir(job_id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("create render working dir failed: {}", ec.message());
  const fs::path xml_path = dir / "render.mlt";
  {
    std::ofstream out(xml_path, std::ios::binary | std::ios::trunc);
    out << request.render_xml;
    // Closing before the test flushes the buffer, so a full disk is noticed here and not later as
    // a truncated XML file.
    out.close();
    if (!out) return fail("write render XML failed: {}", std::strerror(errno));
  }
  (void)update_render_job(job_id, [&](VideoEditorRenderJobRecord& job) {
    job.render_xml_path = xml_path.string();
    job.working_dir = dir.string();
  });
  update_video_job_progress("parse-render-xml", 16);
  NUVRA_TRY_LET(RenderGraph graph, build_render_graph_from_mlt(request.render_xml,
                                                               request.fps.value_or(30)));
  NUVRA_TRY_LET(auto snapshot, derive_render_lock(request));
  if (snapshot) {
    // A revision-bound render takes its sound from the frozen snapshot only.
    NUVRA_TRY(run_frozen_project_audio_step(job_id, dir, *snapshot, graph));
  } else {
    // The mix named in the metadata applies to requests without a snapshot. If the graph still has
    // no track after this, render_timeline_with_ffmpeg tries to compile one from the clips.
    if (auto path = render_audio_mix_path_from_metadata(request.metadata_json)) {
      graph.single_audio_track_resource = *path;
    }
    if (graph.single_audio_track_resource) {
      append_render_job_diagnostic(job_id, "info", "native-audio-mix-attached",
                                   "Render job will use native timeline audio mix: " +
                                       *graph.single_audio_track_resource);
    }
  }
  if (graph.clips.empty()) return fail("Render XML contains no video timeline segments.");
  resolve_render_sources(job_id, graph);
  NUVRA_TRY(check_render_video_segments(graph, true));
  const fs::path output(request.output_path);
  if (output.has_parent_path()) {
    fs::create_directories(output.parent_path(), ec);
    if (ec) return fail("create render output directory failed: {}", ec.message());
  }
  // ffmpeg writes inside the job's own directory, so a failed or cancelled encode leaves whatever
  // is at output_path as it was.
  const fs::path partial = dir / partial_output_name(request);
  const VideoEditorRenderEncodeOptions options = resolve_render_encode_options(request);
  (void)update_render_job(job_id, [&](VideoEditorRenderJobRecord& job) {
    job.partial_output_path = partial.string();
    job.diagnostics.push_back(
        {"info", "render-encode-options", render_encode_options_summary(options)});
  });
  NUVRA_TRY(render_timeline_with_ffmpeg(job_id, graph, partial, options));
  NUVRA_TRY(check_render_job_not_cancelled());
  NUVRA_TRY(move_into_place(partial, output));
  (void)update_render_job(job_id,
                          [&](VideoEditorRenderJobRecord& job) { job.output_path = output.string(); });
  update_video_job_progress("validate", 88);
  bool expects_audio = false;
  if (options.audio_enabled != false) {
    expects_audio = graph.single_audio_track_resource.has_value() ||
                    std::any_of(graph.clips.begin(), graph.clips.end(),
                                [](const RenderGraphClip& c) { return c.audio_required; });
  }
  NUVRA_TRY_LET(auto validation, vr::validate_render_output(output, request.container, expects_audio));
  // This check and the duration check write into the same validation, so passed is read after
  // both.
  vr::check_render_output_audio_disabled(validation, options.audio_enabled);
  if (request.fps && request.timeline_duration_frames) {
    vr::check_render_output_duration(validation, request.fps, request.timeline_duration_frames);
  }
  if (!validation.passed) {
    (void)update_render_job(job_id, [&](VideoEditorRenderJobRecord& job) {
      // The diagnostics are stored before returning, since fail_job receives just the message and
      // adds one entry of its own.
      job.validation = validation;
      for (const auto& d : validation.diagnostics) job.diagnostics.push_back(d);
    });
    return fail("{}", vr::render_output_failure_message(validation));
  }
  NUVRA_TRY(verify_render_authority(job_id, request, validation));
  NUVRA_TRY(check_render_job_not_cancelled());
  (void)update_render_job(job_id, [&](VideoEditorRenderJobRecord& job) {
    // A cancel can still arrive between the check above and this update, so the status is tested
    // again inside it.
    if (job.status == "cancelled") return;
    const std::string time = now_rfc3339();
    job.status = "succeeded";
    job.stage = "completed";
    job.progress_percent = 100;
    job.finished_at = time;
    job.last_progress_at = time;
    job.output_bytes = validation.size_bytes;
    for (const auto& d : validation.diagnostics) job.diagnostics.push_back(d);
    job.validation = validation;
    job.retryable = false;
    job.diagnostics.push_back(
        {"info", "render-job-succeeded", "Render job produced a validated MP4 deliverable."});
  });
  return {};
}

// Hands the job functions of this namespace to code that works through the sh::VideoEditorJobStore
// interface, with render jobs and start requests passed as JSON. It holds no state of its own, so
// one const instance is enough.
class RenderJobStore final : public sh::VideoEditorJobStore {
 public:
  std::optional<sh::VideoEditorIngestJobRecord> load_ingest_job_file(
      std::string_view job_id) const override {
    return read_ingest_job_file(job_id);
  }
  std::vector<sh::VideoEditorIngestJobRecord> load_ingest_job_files() const override {
    return read_ingest_job_files();
  }
  Status write_ingest_job_file(const sh::VideoEditorIngestJobRecord& job) const override {
    // The namespace has to be spelled out here and below: the bare name would find the member
    // function itself.
    return video_editor::write_ingest_job_file(job);
  }
  void remove_ingest_job_file(std::string_view job_id) const override {
    video_editor::remove_ingest_job_file(job_id);
  }
  Result<bj::value> get_render_job_snapshot(std::string_view job_id) const override {
    NUVRA_TRY_LET(auto job, read_render_job(job_id));
    return to_json_value(job);
  }
  Result<std::string> start_render_job(const bj::value& input) const override {
    NUVRA_TRY_LET(auto request, from_json_value<VideoEditorStartRenderJobInput>(input));
    NUVRA_TRY_LET(auto job, video_editor::start_render_job(request, 1, std::nullopt));
    return job.job_id;
  }
  bj::value render_job_provenance_json(const bj::value& job) const override {
    auto record = from_json_value<VideoEditorRenderJobRecord>(job);
    // A record that does not parse is returned as it came, so the caller loses nothing from an
    // unfamiliar shape.
    return record ? render_job_history_form(*record) : job;
  }
  Status check_render_authority(const domain::company::Project& project,
                                std::string_view video_project_id, const bj::value& current_revision,
                                std::string_view job_id, const std::string& output_path,
                                std::string_view output_sha256) const override {
    return video_editor::check_render_authority(project, video_project_id, current_revision, job_id,
                                                output_path, output_sha256);
  }
};

}  // namespace

std::string classify_render_failure(std::string_view error) {
  return vr::render_failure_category(error);
}

std::string render_job_container(const VideoEditorStartRenderJobInput& request) {
  if (request.container) return *request.container;
  std::string ext = fs::path(request.output_path).extension().string();
  while (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  while (!ext.empty() && ext.back() == '.') ext.pop_back();
  ext = ascii_lowercase(ext);
  return ext.empty() ? std::string("mp4") : ext;
}

// timeline_render_arguments adds no -f of its own for the output, so this extension is what tells
// ffmpeg the format.
std::string partial_output_name(const VideoEditorStartRenderJobInput& request) {
  return "partial." + render_job_container(request);
}

Status move_into_place(const fs::path& partial, const fs::path& output) {
  std::error_code ec;
  fs::rename(partial, output, ec);
  if (!ec) return {};
  // Another volume: copy beside the output first, so a crash never leaves a torn file there.
  const fs::path temporary = output.parent_path() /
                             fmt::format(".{}.{}.partial", output.filename().string(), new_uuid_v4());
  std::error_code copy_ec;
  fs::copy_file(partial, temporary, fs::copy_options::overwrite_existing, copy_ec);
  if (!copy_ec) fs::rename(temporary, output, copy_ec);
  if (copy_ec) {
    fs::remove(temporary, ec);
    return fail("move rendered MP4 into place failed: {}", copy_ec.message());
  }
  fs::remove(partial, ec);
  return {};
}

// A quote inside the quoted path closes it, adds an escaped quote and opens it again: it's.mp4 is
// written as 'it'\''s.mp4'.
std::string concat_list_line(const std::string& path) {
  std::string escaped;
  for (char c : path) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '\'') escaped += "'\\''";
    else escaped += c;
  }
  return fmt::format("file '{}'\n", escaped);
}

// Joins the sound of the audio clips on the lowest track into one AAC file. An empty optional is
// no error: it means that no clip needs audio, or that the track does not run from frame 0 without
// gaps or overlaps, as the concat list has no entry for silence. A failed ffmpeg run is an error.
Result<std::optional<fs::path>> compile_timeline_audio(std::string_view job_id,
                                                       const std::vector<RenderGraphClip>& clips,
                                                       double fps, const std::string& ffmpeg) {
  std::vector<const RenderGraphClip*> audio;
  for (const auto& c : clips) {
    if (c.audio_required) audio.push_back(&c);
  }
  if (audio.empty()) return std::optional<fs::path>();
  std::uint64_t track = audio.front()->track_index;
  for (const auto* c : audio) track = std::min(track, c->track_index);
  std::erase_if(audio, [&](const RenderGraphClip* c) { return c->track_index != track; });
  std::stable_sort(audio.begin(), audio.end(),
                   [](const auto* a, const auto* b) { return a->start_frame < b->start_frame; });
  std::uint64_t expected = 0;
  // Each clip has to start where the last one ended: 0..30 followed by 30..60 passes, a second
  // clip at 29 or 31 does not.
  for (const auto* c : audio) {
    if (c->start_frame != expected) return std::optional<fs::path>();
    expected = c->duration_frames > UINT64_MAX - c->start_frame ? UINT64_MAX
                                                                 : c->start_frame + c->duration_frames;
  }
  const fs::path dir = render_job_working_dir(job_id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("{}", ec.message());
  const double fps1 = std::max(fps, 1.0);
  std::string list = "ffconcat version 1.0\n";
  for (std::size_t k = 0; k < audio.size(); ++k) {
    const fs::path piece = dir / fmt::format("timeline-audio-segment-{}.mp4", k);
    platform::SpawnRequest request;
    request.program = ffmpeg;
    // Offsets and lengths go from frames to seconds: source frame 45 at 30 fps is -ss 1.500000.
    // The pieces are all encoded the same way, so the concat demuxer can join them.
    request.args = {"-y", "-hide_banner", "-loglevel", "error", "-ss",
                    fixed(static_cast<double>(audio[k]->source_in_frame) / fps1, 6), "-i",
                    audio[k]->resource, "-t",
                    fixed(static_cast<double>(audio[k]->duration_frames) / fps1, 6), "-vn", "-c:a",
                    "aac", "-f", "mp4", piece.string()};
    NUVRA_TRY_LET(auto run, run_render_stage_process(std::move(request),
                                                     "render-timeline-audio-segment", std::nullopt,
                                                     std::nullopt));
    if (run.exit_code != 0) return fail("ffmpeg timeline audio segment failed: {}", trim(run.err));
    list += concat_list_line(piece.string());
  }
  const fs::path list_path = dir / "timeline-audio.ffconcat";
  {
    std::ofstream out(list_path, std::ios::binary | std::ios::trunc);
    out << list;
    out.close();
    if (!out) return fail("{}", std::strerror(errno));
  }
  const fs::path joined = dir / "timeline-audio.mp4";
  platform::SpawnRequest request;
  request.program = ffmpeg;
  // -safe 0 is needed because the list may hold absolute paths, which the concat demuxer otherwise
  // refuses.
  request.args = {"-y", "-hide_banner", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i",
                  list_path.string(), "-map", "0:a:0", "-vn", "-c:a", "aac", "-f", "mp4",
                  joined.string()};
  NUVRA_TRY_LET(auto run, run_render_stage_process(std::move(request), "render-timeline-audio",
                                                   std::nullopt, std::nullopt));
  if (run.exit_code != 0) return fail("ffmpeg timeline audio compile failed: {}", trim(run.err));
  return std::optional<fs::path>(joined);
}

// Names the filters the encode will ask for, so that an ffmpeg build lacking one is reported
// before the run. add keeps the first mention of a name and skips repeats.
std::vector<std::string> timeline_required_filters(const RenderGraph& graph) {
  std::vector<std::string> names{"overlay"};
  auto add = [&](const char* n) {
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  };
  if (!graph.text_layers.empty()) add("drawtext");
  const auto layers = timeline_visual_layers(graph);
  for (const auto& l : layers) {
    if (!l.composition) continue;
    if (l.composition->rotation && std::fabs(*l.composition->rotation) >= 0.001) add("rotate");
  }
  for (const auto& l : layers) {
    if (l.composition && l.composition->color_adjustment) add("colorlevels");
  }
  for (const auto& l : layers) {
    if (l.composition && l.composition->color_adjustment &&
        std::fabs(l.composition->color_adjustment->hue) >= 0.001) {
      add("hue");
    }
  }
  for (const auto& l : layers) {
    if (l.composition && l.composition->lut) add("lut3d");
  }
  if (!graph.transitions.empty()) add("fade");
  for (const std::string& n : required_render_filters(graph)) add(n.c_str());
  return names;
}

// Kinds without an xfade mode add nothing here; timeline_required_filters asks for fade with any
// transition. A text layer that karaoke_caption_item accepts needs ass in addition to the drawtext
// that text layers bring.
std::vector<std::string> required_render_filters(const RenderGraph& graph) {
  std::vector<std::string> names;
  const bool crossfades = std::any_of(
      graph.transitions.begin(), graph.transitions.end(),
      [](const auto& t) { return xfade_mode_for_transition_kind(t.kind).has_value(); });
  if (crossfades) names.insert(names.end(), {"xfade", "split", "color"});
  const bool captions =
      std::any_of(graph.text_layers.begin(), graph.text_layers.end(),
                  [](const auto& t) { return karaoke_caption_item(t).has_value(); });
  if (captions) names.emplace_back("ass");
  return names;
}

// Builds the command line by ffmpeg's rule that options apply to the next file named. Input 0 is
// the generated canvas, inputs 1 to N are the visual layers in order, and the optional sound file
// is N + 1, so with three layers it is input 4. The -map options count on these positions.
std::vector<std::string> timeline_render_arguments(const RenderGraph& graph, const fs::path& partial,
                                                   const VideoEditorRenderEncodeOptions& options,
                                                   const std::optional<std::string>& audio) {
  const double fps1 = std::max(graph.fps, 1.0);
  const auto [seconds, frames] = render_duration(graph);
  std::vector<std::string> args{"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                fmt::format("color=c={}:s={}x{}:r={}:d={:.3f}", graph.canvas_background,
                                            graph.width, graph.height, graph.fps, seconds)};
  const auto layers = timeline_visual_layers(graph);
  for (const auto& layer : layers) {
    // A frame sequence is entered by file number and a video by time; a still has no position and
    // is looped instead. Handles made by prepare_transition_sources arrive here as sequences with
    // source_in_frame 0.
    if (is_code_component_sequence(layer)) {
      args.insert(args.end(), {"-framerate", fixed(fps1, 6), "-start_number",
                               std::to_string(layer.source_in_frame)});
    } else if (is_still_image_source(layer)) {
      args.insert(args.end(), {"-loop", "1", "-framerate", fixed(fps1, 6)});
    } else {
      args.insert(args.end(), {"-ss", fixed(static_cast<double>(layer.source_in_frame) / fps1, 12)});
    }
    // At least 0.05 seconds is read: one frame at 30 fps would be 0.033. Fifteen frames give
    // 0.500.
    args.insert(args.end(),
                {"-t", fixed(std::max(static_cast<double>(layer.duration_frames) / fps1, 0.05), 3),
                 "-i", layer.resource});
  }
  if (audio) args.insert(args.end(), {"-i", *audio});
  args.insert(args.end(), {"-filter_complex", build_timeline_filter_graph(graph), "-map", "[vout]"});
  if (audio) {
    args.insert(args.end(), {"-map", fmt::format("{}:a:0", layers.size() + 1)});
  } else {
    // The question mark makes the mapping optional, so a first layer without sound still renders,
    // just silent.
    args.insert(args.end(), {"-map", "1:a:0?"});
  }
  args.insert(args.end(), {"-t", fixed(seconds, 3), "-aspect",
                           fmt::format("{}:{}", graph.width, graph.height)});
  apply_video_encode_options(args, options);
  args.insert(args.end(), {"-c:a", "aac", "-shortest"});
  if (options.audio_bitrate_kbps) {
    args.insert(args.end(), {"-b:a", fmt::format("{}k", *options.audio_bitrate_kbps)});
  }
  // The output path comes last, since the options before it apply to it. faststart moves the index
  // to the front, so playback can begin before the whole file is loaded.
  args.insert(args.end(), {"-movflags", "+faststart", partial.string()});
  return args;
}

// Works on a copy of the graph whose clips prepare_transition_sources has replaced. The steps
// after that, from the filter list to the arguments, have to read working, because its clips and
// inputs can differ from those of graph.
Status render_timeline_with_ffmpeg(std::string_view job_id, const RenderGraph& graph,
                                   const fs::path& partial,
                                   const VideoEditorRenderEncodeOptions& options) {
  const std::string ffmpeg = sh::media_tool_path("NUVRA_VIDEO_FFMPEG", "ffmpeg");
  NUVRA_TRY_LET(TransitionSources prepared, prepare_transition_sources(job_id, graph, ffmpeg));
  RenderGraph working = graph;
  working.clips = std::move(prepared.clips);
  // Set when clips were cut and the graph had no track: this sound was built from the uncut clips
  // and must win over a compile from segments.
  if (prepared.timeline_audio) working.single_audio_track_resource = prepared.timeline_audio;
  if (working.clips.empty()) return fail("Render graph contains no visual layers.");
  NUVRA_TRY(ensure_ffmpeg_filters(ffmpeg, timeline_required_filters(working), "timeline render graph"));
  std::optional<std::string> audio = working.single_audio_track_resource;
  // Still no track: try the visual layers. If that gives nothing, the arguments fall back to the
  // first layer's own sound.
  if (!audio) {
    NUVRA_TRY_LET(auto compiled, compile_timeline_audio(job_id, timeline_visual_layers(working),
                                                        working.fps, ffmpeg));
    if (compiled) audio = compiled->string();
  }
  platform::SpawnRequest request;
  request.program = ffmpeg;
  request.args = timeline_render_arguments(working, partial, options, audio);
  const std::size_t layer_count = timeline_visual_layers(working).size();
  auto job = update_render_job(job_id, [&](VideoEditorRenderJobRecord& record) {
    record.executable_path = ffmpeg;
    record.command_summary =
        fmt::format("ffmpeg timeline graph {} visual layers, {} text layers ... {}", layer_count,
                    working.text_layers.size(), partial.string());
    record.diagnostics.push_back(
        {"info", "render-timeline-filter-graph",
         "Render job is using the shared timeline filter graph for visual layers and text tracks."});
  });
  std::optional<fs::path> out_log, err_log;
  if (job && job->stdout_log_path) out_log = fs::path(*job->stdout_log_path);
  if (job && job->stderr_log_path) err_log = fs::path(*job->stderr_log_path);
  NUVRA_TRY_LET(auto run, run_render_stage_process(std::move(request), "render", out_log, err_log));
  if (run.exit_code != 0) {
    std::string err(trim(run.err));
    // A run without an exit code was stopped, and an empty error would tell the user nothing.
    if (err.empty() && !run.exit_code) err = "ffmpeg was stopped";
    return fail("ffmpeg timeline render graph failed: {}", err);
  }
  return {};
}

// Owns the lock for the whole run and closes it as the last step, after the record has its final
// status and leftover processes are stopped. Stage errors do not leave this function; they end in
// the record.
void run_render_job(const std::string& job_id, const VideoEditorStartRenderJobInput& request,
                    platform::LockedFile lock) {
  // Must come before the stages: their cancel checks and progress updates pass no job id and
  // depend on this binding.
  bind_current_render_job(job_id);
  (void)update_render_job(job_id, [&](VideoEditorRenderJobRecord& job) {
    if (job.status == "cancelled") return;
    const std::string time = now_rfc3339();
    job.status = "running";
    job.started_at = time;
    job.stage = "prepare";
    job.progress_percent = 8;
    job.last_progress_at = time;
  });
  if (Status done = run_stages(job_id, request); !done) fail_job(job_id, done.error().text());
  stop_render_job_processes(job_id);
  bind_current_render_job(std::nullopt);
  lock.close();
}

namespace {

// Worker threads of this process that have not ended yet.
WorkerCount& worker_count() {
  static auto* count = new WorkerCount;  // never destroyed: workers may end during exit
  return *count;
}

}  // namespace

bool wait_for_render_workers(std::chrono::milliseconds timeout) {
  return worker_count().wait(timeout);
}

// The exit flag goes up first, since fail_job reads it to tell a job interrupted by the exit from
// one that failed.
bool finish_render_workers_for_exit(std::chrono::milliseconds timeout) {
  begin_render_exit();
  return wait_for_render_workers(timeout);
}

// Registers the job and returns it as queued while the render goes on in a worker. Errors before
// register_render_job leave no registered job behind. If the worker cannot be started, the answer
// is normally still a record, with the status failed.
Result<VideoEditorRenderJobRecord> start_render_job(const VideoEditorStartRenderJobInput& request,
                                                    std::uint32_t attempt,
                                                    std::optional<std::string> retry_of_job_id) {
  VideoEditorRenderJobRecord job;
  job.job_id = "video-render-" + new_uuid_v4();
  job.project_id = request.project_id;
  job.status = "queued";
  job.stage = "queued";
  job.attempt = attempt;
  job.output_path = request.output_path;
  job.container = render_job_container(request);
  job.export_preset_id = request.export_preset_id;
  job.queued_at = now_rfc3339();
  job.last_progress_at = job.queued_at;
  const fs::path dir = render_job_working_dir(job.job_id);
  job.render_xml_path = (dir / "render.mlt").string();
  job.event_log_path = (dir / "events.jsonl").string();
  job.stdout_log_path = (dir / "stdout.log").string();
  job.stderr_log_path = (dir / "stderr.log").string();
  job.retry_of_job_id = std::move(retry_of_job_id);
  job.metadata_json = request.metadata_json;
  job.request = request;
  job.diagnostics.push_back({"info", "render-job-queued", "Render sidecar job queued."});
  // XML that does not parse is let through: run_stages parses it again, and the job then fails
  // with that error in its record. A graph that parses but fails the segment check is refused
  // before a job exists.
  if (auto graph = build_render_graph_from_mlt(request.render_xml, request.fps.value_or(30))) {
    NUVRA_TRY(check_render_video_segments(*graph, false));
  }
  // The lock is taken before the job file exists, so no reader ever sees the job queued
  // with its lock free.
  NUVRA_TRY_LET(platform::LockedFile lock, lock_render_job(job.job_id));
  register_render_job(job);
  const std::string id = job.job_id;
  // The answer is the job as registered: read back, it could already show the worker's first step.
  const VideoEditorRenderJobRecord queued = job;
  // Blocking work of the shared runtime: the exit stops its tool processes and waits for it
  // (finish_render_workers_for_exit), and the runtime's stop awaits whatever is left, so no
  // worker runs on into the exit.
  auto ran = std::make_shared<bool>(false);
  try {
    // Counted before the hand-over, so an exit waiting on the count also sees a job that is
    // accepted but not yet running.
    worker_count().started();
    (void)run_blocking(
        runtime::Runtime::shared(), "video_render",
        [id, request, ran, lock = std::move(lock)]() mutable {
          *ran = true;
          run_render_job(id, request, std::move(lock));
        },
        [id, ran](Status) {
          // Refused because the program is stopping: the job reads interrupted, as at the next
          // start, and can be retried.
          if (!*ran) {
            (void)update_render_job(
                id, [](VideoEditorRenderJobRecord& job) { vr::recover_interrupted_render_job(job); });
          }
          // The count drops after the record is settled; the other way round an exit could stop
          // waiting too early.
          worker_count().ended();
        });
  } catch (const std::system_error& e) {
    worker_count().ended();
    const std::string cause = e.what();
    auto failed = update_render_job(id, [&](VideoEditorRenderJobRecord& record) {
      const std::string time = now_rfc3339();
      record.status = "failed";
      record.stage = "failed";
      record.progress_percent = 100;
      record.finished_at = time;
      record.retryable = true;
      record.failure_category = "worker_spawn_failed";
      record.error = "spawn render worker failed: " + cause;
      record.diagnostics.push_back(
          {"error", "render-worker-spawn-failed", "Render worker could not be started: " + cause});
    });
    if (failed) return std::move(*failed);
    return fail("Video editor render job not found: {}", id);
  }
  return queued;
}

Result<VideoEditorRenderJobRecord> read_render_job(std::string_view job_id) {
  auto job = find_render_job(job_id);
  if (!job) return fail("Video editor render job not found: {}", job_id);
  return std::move(*job);
}

// Starts a new job with the same request and the next attempt number, linked to the old one by its
// id. A missing job and a refusal by check_render_job_retry come back as errors.
Result<VideoEditorRenderJobRecord> retry_render_job(std::string_view job_id) {
  std::optional<Status> refused;
  std::optional<VideoEditorStartRenderJobInput> request;
  std::uint32_t attempt = 1;
  // Status and request read in one registry update, so a cancel or failure landing meanwhile
  // cannot be retried from a stale copy.
  auto job = update_render_job(job_id, [&](VideoEditorRenderJobRecord& record) {
    Status allowed = vr::check_render_job_retry(record);
    if (!allowed) {
      // The update callback cannot return an error to the caller, so the refusal is carried out in
      // refused; request stays empty in that case.
      refused = std::move(allowed);
      return;
    }
    request = record.request;
    attempt = vr::next_render_attempt(record.attempt);
  });
  if (!job) return fail("Video editor render job not found: {}", job_id);
  if (refused) return std::unexpected(refused->error());
  return start_render_job(*request, attempt, std::string(job_id));
}

// The registry is marked before the processes are stopped. In the other order, ffmpeg's death
// could reach fail_job first and the job would read failed instead of cancelled.
Result<VideoEditorRenderJobRecord> cancel_render_job(std::string_view job_id) {
  auto job = cancel_render_job_in_registry(job_id);
  if (!job) return fail("Video editor render job not found: {}", job_id);
  stop_render_job_processes(job_id);
  return std::move(*job);
}

void install_render_job_store() {
  note_hook_installed("render_job_store");
  // Function-local statics install the store once for the life of the process, however often this
  // is called. store comes first so that it outlives the override pointing to it.
  static const RenderJobStore store;
  static const platform::ScopedOverride<const sh::VideoEditorJobStore> installed(store);
}

}  // namespace nuvra::commands::video_editor
