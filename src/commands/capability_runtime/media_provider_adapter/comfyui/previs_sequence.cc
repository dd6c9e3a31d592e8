// The ComfyUI previs sequence: planning, ffmpeg steps, segment graphs, start and poll.
#include "commands/capability_runtime/media_provider_adapter/comfyui/previs_sequence.h"

#include <cerrno>
#include <cmath>
#include <system_error>
#include <fstream>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_files.h"
#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_graphs.h"
#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_jobs.h"
#include "platform/environment.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/paths.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::capability_runtime::comfyui {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wc = domain::workflow_capabilities;
using config::MediaProviderRoute;

namespace {

// Renders a previs recording as a chain of short ComfyUI videos and joins them into one file.
// Submission checks the recording, copies it into the job's work folder and sends the first
// segment. A later poll that finds the current prompt completed retimes its video, then either
// sends the next segment or joins the files after the last. The state in the job's metadata and
// the files in the work folder carry the sequence between calls. That state is written before a
// prompt is sent, so a lost answer leads to a search and not to a second prompt.
constexpr std::string_view kSequenceFailed = "comfyui_previs_sequence_failed";
constexpr std::string_view kInvalidJobId = "无效的预演视频任务编号。";

// Leaves the HTTP status empty, so is_refusal() does not take such an error for an answer of the
// server.
ComfyUiError sequence_error(std::string_view message) {
  return comfyui_error(kSequenceFailed, message);
}

std::string two_digits(std::uint32_t i) { return fmt::format("{:02}", i); }

// A file ffmpeg left in the work or temporary folder; a failure carries the system's own text.
Result<std::string> read_ffmpeg_output(const fs::path& path) {
  // Cleared first because a failing stream need not set errno, and a stale value would name the
  // wrong cause. If it is still 0 after a failure, the text of EIO is used.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::generic_category().message(errno != 0 ? errno : EIO));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(std::generic_category().message(errno != 0 ? errno : EIO));
  return bytes;
}

// Guards ids that become a folder name or come back from stored state. ".." is refused anywhere in
// the id, so "a..b" fails as well.
bool valid_segment_id(std::string_view id) {
  return is_valid_path_segment(id) && id.find("..") == std::string_view::npos;
}

// Rounds a frame count up to the next 17 * k + 5, with 5 as the least. For n = 96: (91 + 16) / 17
// = 6, so 107 frames; n = 56 is 17 * 3 + 5 already and stays 56.
std::uint32_t padded_clip_frames(std::uint32_t n) {
  return 17 * ((n > 5 ? n - 5 + 16 : 0) / 17) + 5;
}

// Gives nullopt when the metadata is no object, lacks the key, does not parse or names a rate of
// 0. The poll treats these cases alike, as a damaged job.
std::optional<ComfyuiPrevisSequenceState> read_state(const wc::MediaJobRecord& job) {
  const bj::object* o = job.metadata.if_object();
  const bj::value* v = o != nullptr ? o->if_contains(kPrevisMetadataKey) : nullptr;
  if (v == nullptr) return std::nullopt;
  // A key the stored state names twice makes it unreadable, as any other fault of it.
  Result<ComfyuiPrevisSequenceState> state =
      wc::stored_metadata_record<ComfyuiPrevisSequenceState>(job, *v, kPrevisMetadataKey);
  if (!state || state->recording.fps == 0) return std::nullopt;
  return std::move(*state);
}

// True for statuses that mean the server turned the prompt down. With another status, or with none
// (a lost connection), the prompt may be queued, so callers keep awaiting_segment and look for it
// instead of ending the job.
bool is_refusal(const ComfyUiError& error) {
  return error.http_status &&
         (*error.http_status == 400 || *error.http_status == 401 || *error.http_status == 403 ||
          *error.http_status == 404 || *error.http_status == 422);
}

}  // namespace

// Converts a frame number at `fps` to the 24 fps output, rounded to the nearest frame: frame 52 at
// 30 fps gives (1248 + 15) / 30 = 42. The product is formed in 64 bits so that it cannot wrap, and
// the result is capped at the largest 32-bit value.
std::uint32_t previs_output_frame(std::uint32_t frame, std::uint32_t fps) {
  if (fps == 0) return 0;
  const std::uint64_t v = (std::uint64_t{frame} * 24 + fps / 2) / fps;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 4294967295ull));
}

// Splits the output timeline into adjoining segments, preferably at cuts. With its overlap a
// segment covers at most 96 frames. A total of 240 without cuts gives 0-96, 96-184 and 184-240.
// The poll plans again from the stored recording and relies on the same result, so changing these
// numbers shifts the segments of jobs already under way.
std::vector<PrevisSegment> plan_previs_segments(const PrevisRecording& recording) {
  std::uint32_t total = previs_output_frame(recording.duration_frames, recording.fps);
  // Keeps the list from being empty of frames: even a recording of length 0 gives one segment, and
  // callers read segments[0].
  if (total == 0) total = 1;
  std::vector<std::uint32_t> cuts;
  for (std::uint32_t cut : recording.cuts) cuts.push_back(previs_output_frame(cut, recording.fps));
  std::vector<PrevisSegment> out;
  std::uint32_t start = 0;
  while (true) {
    // The first segment has no overlap, so it may run 8 frames longer: 8 + 88 = 96, the same clip
    // length as 88 new frames plus 8 repeated ones.
    const std::uint64_t g = start == 0 ? 8 : start;
    std::uint32_t end = total;
    if (g + 88 < total) {
      // Stopping 40 frames before the end keeps the last segment from being a stub. With a total
      // of 97 the first segment ends at 57, not 96, and leaves 40. The subtraction cannot wrap,
      // since total is above 96 here, and the limit lies beyond start, so the loop advances.
      const std::uint64_t limit = std::min<std::uint64_t>(total - 40, g + 88);
      end = static_cast<std::uint32_t>(limit);
      // Searching from the back takes the latest fitting cut when the cuts are in ascending order.
      // A cut less than 40 frames after g is passed over to avoid short segments.
      for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
        if (*it >= g + 40 && *it <= limit) {
          end = *it;
          break;
        }
      }
    }
    out.push_back(PrevisSegment{start, end, start == 0 ? 0u : 8u});
    if (end >= total) break;
    start = end;
  }
  return out;
}

// Builds the ffmpeg filter that cuts a segment with its overlap and stretches it to the padded
// length. For segment 96-184 with overlap 8: first = 88, n = 96, frames = 107. The first fps=24
// makes a time base tick one frame, so setpts moves frame 95 to round(95 * 107 / 96) = 106, and
// the second fps=24 fills the gaps by repeating frames.
PrevisReferenceFilter previs_reference_clip_filter(const PrevisSegment& segment) {
  const std::uint32_t first = segment.start - segment.overlap;
  const std::uint32_t n = segment.end - first;
  const std::uint32_t frames = padded_clip_frames(n);
  return PrevisReferenceFilter{
      fmt::format("fps=24,trim=start_frame={}:end_frame={},setpts=round(N*{}/{}),fps=24:eof_"
                  "action=pass,scale=832:480:force_original_aspect_ratio=decrease:force_"
                  "divisible_by=32,setsar=1",
                  first, segment.end, frames, n),
      frames};
}

// The common start of the ffmpeg calls; callers append inputs and outputs. The working folder
// decides where relative output names land. "-v error" keeps stderr down to the text shown on
// failure, and "-y" lets a repeated poll overwrite files from an earlier try.
platform::SpawnRequest previs_ffmpeg_command(const fs::path& working_dir) {
  platform::SpawnRequest command;
  command.program = platform::media_tool_path("NUVRA_VIDEO_FFMPEG", "ffmpeg");
  command.cwd = working_dir;
  command.creation_flags = platform::kCreateNoWindow;
  command.args = {"-nostdin", "-hide_banner", "-v", "error", "-y"};
  return command;
}

// The names must match those normalize_previs_segment() writes: index 0 is segment-00.mp4. They
// are relative, as the join's "-safe 1" demands.
std::string previs_concat_list(std::uint32_t count) {
  std::string out;
  for (std::uint32_t i = 0; i < count; ++i) out += fmt::format("file segment-{:02}.mp4\n", i);
  return out;
}

// The same job id gives the same folder, which is how a poll finds the source copy and the
// segments of earlier calls. The folder is not created here.
Result<fs::path> previs_work_dir(std::string_view sequence_id) {
  if (!valid_segment_id(sequence_id)) return fail(std::string(kInvalidJobId));
  return storage_plane::temp_dir() / "comfyui-previs" / std::string(sequence_id);
}

std::string previs_segment_label(std::string_view label, std::uint32_t index) {
  // Labels count from 1. The index is widened before the addition so that the largest 32-bit value
  // does not wrap to 0.
  return fmt::format("{}-segment-{}", label, std::uint64_t{index} + 1);
}

// Rounds up to whole seconds: 100 frames at 30 fps give 129 / 30 = 4.
std::uint32_t previs_duration_seconds(const PrevisRecording& recording) {
  if (recording.fps == 0) return 0;
  return (recording.duration_frames + recording.fps - 1) / recording.fps;
}

// Returns the next cut strictly between the bounds, in output frames. `*next` moves past the cuts
// it looks at, including those outside the bounds, so calls that share it must go through the
// segments in order.
std::optional<std::uint32_t> next_cut_inside_segment(const PrevisRecording& recording,
                                                     std::size_t* next, std::uint32_t lower,
                                                     std::uint32_t upper) {
  while (*next < recording.cuts.size()) {
    const std::uint32_t c = previs_output_frame(recording.cuts[(*next)++], recording.fps);
    if (lower < c && c < upper) return c;
  }
  return std::nullopt;
}

// The key by which a prompt with a lost answer is found again. Submission and poll must build the
// same text for the same index, so a changed format would hide prompts already sent.
std::string previs_segment_client_id(std::string_view job_id, std::uint64_t index) {
  return fmt::format("{}-segment-{}", job_id, index + 1);
}

bj::object previs_sequence_metadata(const ComfyuiPrevisSequenceState& state) {
  bj::object out;
  out[kPrevisMetadataKey] = to_json_value(state);
  return out;
}

// Records an accepted prompt: its id becomes the job's remote id, which the next poll checks when
// no segment is awaited. Callers clear awaiting_segment in `state` first; otherwise the poll would
// search by client id instead. Artifact, preview and storage are copied from the record given.
Result<wc::MediaJobRecord> mark_previs_job_running(
    storage::Connection& db, const std::optional<wc::MediaJobRecoveryLease>& lease,
    const wc::MediaJobRecord& job, const ComfyuiPrevisSequenceState& state, std::string_view prompt_id) {
  wc::MediaJobStateUpdate update;
  update.job_id = job.id;
  update.status = "running";
  update.display_state = "running";
  update.artifact_id = job.artifact_id;
  update.preview = job.preview;
  update.storage = job.storage;
  // Only the sequence's key is replaced: the request, checkpoint and the rest stay.
  update.metadata_patch = previs_sequence_metadata(state);
  update.remote_id = std::string(prompt_id);
  update.remote_status = "running";
  update.next_poll_at = wc::media_job_time_text(now() + std::chrono::seconds(10));
  return wc::update_media_job_state(db, lease, update);
}

// Blocks until ffmpeg ends, for up to 90 seconds. A timeout, a failed start and a nonzero exit
// become different messages.
Status run_previs_ffmpeg(const platform::SpawnRequest& command) {
  auto run = platform::run_captured(command, std::chrono::seconds(90));
  if (!run) {
    if (run.error().kind == platform::CaptureFailure::Kind::kTimedOut) {
      return fail("预演视频处理超时。");
    }
    return fail(run.error().message);
  }
  if (!run->status.success()) {
    // ffmpeg's text may hold invalid bytes, so it is made valid UTF-8 before it is cut to 450
    // characters for the message.
    const std::string err = utf8_lossy(run->err);
    return fail("预演视频处理失败：" + std::string(truncate_chars(err, 450)));
  }
  return ok();
}

// Cuts the segment out of the source into a temporary folder and returns the bytes of the MP4.
// ffmpeg runs in that folder, so a relative source path would be looked up there.
std::expected<std::string, ComfyUiError> encode_previs_reference_clip(
    const fs::path& source, const PrevisSegment& segment) {
  Result<StepTempDir> temp = StepTempDir::create();
  if (!temp) return std::unexpected(sequence_error(temp.error().text()));
  const std::string source_text = source.string();
  if (!is_valid_utf8(source_text)) return std::unexpected(sequence_error("无效的预演视频路径。"));
  const PrevisReferenceFilter filter = previs_reference_clip_filter(segment);
  platform::SpawnRequest command = previs_ffmpeg_command(temp->path());
  // The options before "-i" restrict the input: local files, the listed containers and at most
  // 33554432 pixels per picture. "-frames:v" holds the clip to exactly the padded count if the
  // filter yields more.
  for (std::string arg : {std::string("-protocol_whitelist"),
                          std::string("file"),
                          std::string("-format_whitelist"),
                          std::string("mov,matroska,webm"),
                          std::string("-max_pixels"),
                          std::string("33554432"),
                          std::string("-i"),
                          source_text,
                          std::string("-map"),
                          std::string("0:V:0"),
                          std::string("-an"),
                          std::string("-sn"),
                          std::string("-dn"),
                          std::string("-vf"),
                          filter.filter,
                          std::string("-frames:v"),
                          std::to_string(filter.frames),
                          std::string("-c:v"),
                          std::string("h264"),
                          std::string("-b:v"),
                          std::string("1800k"),
                          std::string("-pix_fmt"),
                          std::string("yuv420p"),
                          std::string("-movflags"),
                          std::string("+faststart"),
                          std::string("ref.mp4")}) {
    command.args.push_back(std::move(arg));
  }
  if (Status ran = run_previs_ffmpeg(command); !ran) {
    return std::unexpected(sequence_error(ran.error().text()));
  }
  // Read into memory here, while the temporary folder is still in scope.
  Result<std::string> bytes = read_ffmpeg_output(temp->path() / "ref.mp4");
  if (!bytes) return std::unexpected(sequence_error(bytes.error().text()));
  return std::move(*bytes);
}

// Turns the 105 frames used of a rendered video into the segment's own length and writes
// segment-NN.mp4 to the work folder. Returns the path of the unchanged raw file, from which the
// poll takes the tail frame.
Result<fs::path> normalize_previs_segment(const std::optional<ComfyUiContent>& content,
                                          const fs::path& work_dir, std::uint32_t index,
                                          const PrevisSegment& segment, bool audio) {
  if (!content) return fail("ComfyUI 未返回预演分段的视频文件。");
  Result<std::string> bytes = base64_decode(content->base64);
  if (!bytes) return fail("ComfyUI 分段视频编码无效。");
  const fs::path raw = work_dir / fmt::format("raw-{}.mp4", two_digits(index));
  NUVRA_TRY(write_file_bytes(raw, *bytes));
  const std::uint32_t span = segment.end - segment.start;
  const std::uint32_t context = segment.overlap;
  // The frames at the start that repeat the overlap, scaled to 105 and rounded up so that no
  // repeated frame is left. Span 88 with context 8 gives (840 + 95) / 96 = 9.
  const std::uint32_t lead =
      span + context == 0 ? 0 : (105 * context + span + context - 1) / (span + context);
  // Maps the frames from lead to 104 onto 0 to span - 1. With lead 9 and span 88 the factor is 87
  // / 95, so the last kept frame, 95 after the trim, lands on 87. Planned segments with an overlap
  // span at least 40 frames, which keeps lead at 18 or less and the divisor well above 0.
  const double factor = static_cast<double>(span > 0 ? span - 1 : 0) / (104.0 - lead);
  const std::string video_filter = fmt::format(
      "trim=start_frame={}:end_frame=105,setpts=(PTS-STARTPTS)*{:.12f},fps=24:eof_"
      "action=pass,trim=end_frame={}",
      lead, factor, span);
  const std::string raw_text = raw.string();
  if (!is_valid_utf8(raw_text)) return fail("无效的分段路径。");
  platform::SpawnRequest command = previs_ffmpeg_command(work_dir);
  const std::vector<std::string> args = {"-protocol_whitelist",
                                         "file",
                                         "-format_whitelist",
                                         "mov",
                                         "-i",
                                         raw_text,
                                         "-map",
                                         "0:V:0",
                                         "-vf",
                                         video_filter,
                                         "-c:v",
                                         "h264",
                                         "-b:v",
                                         "3000k",
                                         "-pix_fmt",
                                         "yuv420p",
                                         "-t",
                                         fmt::format("{:.9f}", span / 24.0)};
  command.args.insert(command.args.end(), args.begin(), args.end());
  // The sound is cut at the same lead, 9 / 24 = 0.375 s in the example. apad adds silence without
  // end, so a short track still reaches the length and "-t" is what stops it. Fixed rate and
  // channels keep the segments alike for the join.
  if (audio) {
    const std::vector<std::string> a = {
        "-map", "0:a:0",
        "-af",  fmt::format("atrim=start={:.9f},asetpts=PTS-STARTPTS,apad", lead / 24.0),
        "-c:a", "aac",
        "-ar",  "48000",
        "-ac",  "2"};
    command.args.insert(command.args.end(), a.begin(), a.end());
  } else {
    command.args.push_back("-an");
  }
  command.args.push_back(fmt::format("segment-{}.mp4", two_digits(index)));
  NUVRA_TRY(run_previs_ffmpeg(command));
  return raw;
}

// Writes tail.png into the work folder, replacing that of the segment before.
Status extract_previs_tail_frame(const fs::path& work_dir, const fs::path& raw) {
  const std::string raw_text = raw.string();
  if (!is_valid_utf8(raw_text)) return fail("无效的分段路径。");
  platform::SpawnRequest command = previs_ffmpeg_command(work_dir);
  for (const char* arg : {"-i"}) command.args.push_back(arg);
  command.args.push_back(raw_text);
  // Counted from 0, frame 104 is the last one normalize_previs_segment() keeps. The comma is
  // escaped because it would otherwise separate two filters.
  for (const char* arg : {"-vf", "select=eq(n\\,104)", "-frames:v", "1", "tail.png"}) {
    command.args.push_back(arg);
  }
  return run_previs_ffmpeg(command);
}

// Joins segment-00.mp4 up to count - 1 without encoding again, so the segments must have matching
// streams; normalize_previs_segment() gives them the same codecs and formats.
Result<std::string> join_previs_segments(const fs::path& work_dir, std::uint32_t count) {
  NUVRA_TRY(write_file_bytes(work_dir / "sequence.ffconcat", previs_concat_list(count)));
  platform::SpawnRequest command = previs_ffmpeg_command(work_dir);
  // "-f concat" is needed because the list has no header line to be recognised by. The format
  // whitelist names both the list and the MP4 files it opens.
  for (const char* arg :
       {"-protocol_whitelist", "file", "-format_whitelist", "concat,mov", "-f", "concat", "-safe",
        "1", "-i", "sequence.ffconcat", "-c", "copy", "-movflags", "+faststart", "sequence.mp4"}) {
    command.args.push_back(arg);
  }
  NUVRA_TRY(run_previs_ffmpeg(command));
  std::error_code ec;
  const fs::path joined = work_dir / "sequence.mp4";
  const std::uintmax_t size = fs::file_size(joined, ec);
  if (ec) return fail(ec.message());
  // The upper limit is 64 MiB and is checked before the file is read into memory.
  if (size == 0 || size > 67108864) return fail("合成后的预演视频为空或超过大小限制。");
  return read_ffmpeg_output(joined);
}

// Prepares one segment without queueing it: encodes and uploads the reference clip, writes the
// prompt text, then extends the basic graph. The guide frame is the user's first frame or the
// previous segment's tail. An error here therefore leaves no prompt behind.
std::expected<bj::object, ComfyUiError> prepare_previs_segment_prompt(
    const ComfyUiClient& client, const MediaProviderRoute& route, const ComfyuiPrevisSequenceState& state,
    const PrevisSegment& segment, const std::optional<std::string>& guide_frame,
    const fs::path& source) {
  auto clip = encode_previs_reference_clip(source, segment);
  if (!clip) return std::unexpected(clip.error());
  auto clip_name = upload_comfyui_input(client, route, *clip, "video/mp4", "h3-previs-ref", "mp4");
  if (!clip_name) return std::unexpected(clip_name.error());
  const std::uint32_t clip_start = segment.start - segment.overlap;
  const std::uint32_t clip_frames = segment.end - clip_start;
  std::vector<std::string> times;
  for (std::uint32_t cut : state.recording.cuts) {
    const std::uint32_t c = previs_output_frame(cut, state.recording.fps);
    // The range starts at the overlap, so a cut on which the segment begins is still named: for
    // segment 96-184 the cut at 96 lies 8 frames into the clip.
    if (c > clip_start && c < segment.end) {
      // Positions are scaled to the 105 rendered frames that are used, 105 / 24 = 4.375 s. In a
      // 96-frame clip a cut 48 frames in is named as 2.19s.
      times.push_back(
          fmt::format("{:.2f}s", (c - clip_start) * 4.375 / static_cast<double>(clip_frames)));
    }
  }
  std::string text =
      "Render just this part of the sequence in the finished visual style requested below. "
      "Follow the local action and camera order in <Video 1>. Its placeholder geometry provides "
      "blocking. Keep sets, characters and props fully rendered in every frame, including "
      "establishing wides. ";
  text += guide_frame
              ? "Start with the supplied guide frame and keep its lighting and production design."
              : "The first frame should already show finished sets, materials, lighting and "
                "contact shadows.";
  text += " ";
  if (times.empty()) {
    text += "Keep one unbroken camera shot throughout this part.";
  } else {
    text += "Follow the hard cuts shown in this part of the reference at about ";
    for (std::size_t i = 0; i < times.size(); ++i) text += (i ? ", " : "") + times[i];
    text += ".";
  }
  text += " ";
  text += state.cast_file ? "Use <Picture 1> for casting, wardrobe and vehicle or prop design. "
                            "Preserve those details across shots without copying the plate's "
                            "layout."
                          : "Preserve actor identity, wardrobe and vehicle or prop design across "
                            "shots.";
  text += "\n\n" + state.prompt;
  const std::string tagged = tag_reference_prompt(text, state.cast_file.has_value());
  if (!route.comfyui_model_spec) return std::unexpected(sequence_error("MiniMax H3 配方不可用。"));
  bj::object graph = build_minimax_h3_graph(*route.comfyui_model_spec, route, tagged, state.seed);
  // Fixed for every segment, whatever its span; normalize_previs_segment() reads frames up to 104
  // and retimes them. The ids 16 to 20 added below must stay unused by the basic graph.
  set_graph_node_input(graph, "5", "length", std::int64_t{107});
  graph["16"] = graph_node("LoadVideo", {{"file", *clip_name}});
  graph["17"] = graph_node("GetVideoComponents", {{"video", graph_link("16", 0)}});
  set_graph_node_input(graph, "5", "ref_videos.ref_video_0", graph_link("17", 0));
  if (state.cast_file) {
    graph["18"] = graph_node("LoadImage", {{"image", *state.cast_file}});
    set_graph_node_input(graph, "5", "ref_images.ref_image_0", graph_link("18", 0));
  }
  if (guide_frame) {
    graph["19"] = graph_node("LoadImage", {{"image", *guide_frame}});
    // Put between nodes 5 and 6: it takes the conditioning and latent of node 5, adds the image at
    // frame 0, and node 6 is then linked to its result. Without a guide, node 6 keeps its link
    // from the basic graph.
    graph["20"] = graph_node("MiniMaxH3AddGuide", {{"positive", graph_link("5", 0)},
                                                   {"latent", graph_link("5", 1)},
                                                   {"frame_idx", std::int64_t{0}},
                                                   {"vae", graph_link("3", 0)},
                                                   {"image", graph_link("19", 0)}});
    set_graph_node_input(graph, "6", "conditioning", graph_link("20", 0));
  }
  return graph;
}

// Checks the request, stores what later polls need and sends segment 0. The checks and uploads
// come before the checkpoint, so a failure among them leaves no sequence state in the job.
std::expected<ComfyUiOutcome, ComfyUiError> submit_comfyui_previs_sequence(
    const PrevisSubmitInput& input) {
  const MediaProviderRoute& route = input.route;
  if (auto ok = check_comfyui_route(route); !ok) return std::unexpected(ok.error());
  // The sequence lives in the job's metadata; without a database no poll could go on after the
  // first segment.
  if (input.db == nullptr) {
    return std::unexpected(sequence_error("预演分段需要一个可恢复的画板生成任务。"));
  }
  if (!input.request.context) return std::unexpected(sequence_error("缺少预演时间线。"));
  const bj::object* context = input.request.context->if_object();
  const bj::value* recording_value =
      context != nullptr ? context->if_contains("recording") : nullptr;
  Result<PrevisRecording> recording =
      from_json_value<PrevisRecording>(recording_value ? *recording_value : bj::value(nullptr));
  // A rate of 0 has no timeline: every frame conversion divides by it.
  if (!recording || recording->fps == 0) {
    return std::unexpected(sequence_error("缺少有效的预演时间线。"));
  }
  auto plan = check_minimax_h3_request(route, input.request, input.media_assets);
  if (!plan) return std::unexpected(plan.error());
  if (plan->mode != H3Mode::kReference) {
    return std::unexpected(sequence_error("请选择 MiniMax H3 R2V 并连接导演台录制视频。"));
  }
  Result<fs::path> work = previs_work_dir(input.job_id);
  if (!work) return std::unexpected(sequence_error(work.error().text()));
  std::error_code ec;
  fs::create_directories(*work, ec);
  if (ec) return std::unexpected(sequence_error(ec.message()));
  const fs::path source = *work / "source";
  // Later segments are cut from this copy during polls, so the recording may be moved or deleted
  // after submission. Overwriting lets the same job be submitted again.
  fs::copy_file(input.media_assets[*plan->reference_video].path, source,
                fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(sequence_error(ec.message()));
  if (!is_valid_utf8(source.string()))
    return std::unexpected(sequence_error("无效的预演视频路径。"));
  const std::optional<double> duration = probe_reference_video_duration(source);
  if (!duration) return std::unexpected(sequence_error("无法读取导演台录制视频。"));
  const double timeline = static_cast<double>(recording->duration_frames) / recording->fps;
  if (timeline < 2.0) {
    return std::unexpected(sequence_error("MiniMax H3 需要至少 2 秒的导演台录制视频。"));
  }
  // Cuts are placed by the timeline but frames are taken from the file, so the two must agree
  // within 0.25 s. For 300 frames at 30 fps a file of 9.75 to 10.25 s passes.
  if (std::abs(*duration - timeline) > 0.25) {
    return std::unexpected(sequence_error("录制视频与导演台时间线时长不符。请重新录制。"));
  }
  const ComfyUiClient& client = input.client;
  ComfyuiPrevisSequenceState state;
  std::optional<std::string> guide;
  if (plan->reference_image) {
    auto cast = upload_h3_image_input(client, route, input.media_assets[*plan->reference_image]);
    if (!cast) return std::unexpected(cast.error());
    state.cast_file = std::move(*cast);
  }
  if (plan->first_frame) {
    // A copy, because the role is changed for the upload while the request's media stay as they
    // are.
    ComfyUiMediaInput frame = input.media_assets[*plan->first_frame];
    frame.role = "first_frame";
    auto name = upload_h3_image_input(client, route, frame);
    if (!name) return std::unexpected(name.error());
    guide = std::move(*name);
  }
  state.recording = *recording;
  // Stored once and used for the graph of each segment.
  state.seed = comfyui_seed(input.request, input.job_id);
  state.prompt = input.prompt;
  state.current = 0;
  // Marks segment 0 as sent but not confirmed; it stays in the stored state until an accepted
  // prompt id is recorded.
  state.awaiting_segment = 0;
  const std::vector<PrevisSegment> segments = plan_previs_segments(state.recording);
  const std::uint32_t count = static_cast<std::uint32_t>(segments.size());
  auto graph = prepare_previs_segment_prompt(client, route, state, segments[0], guide, source);
  if (!graph) return std::unexpected(graph.error());
  // Written before sending: a lost answer is then found again by the segment's client id.
  auto checkpoint = wc::update_media_job_metadata(*input.db, input.lease, input.job_id,
                                                  previs_sequence_metadata(state));
  if (!checkpoint) return std::unexpected(sequence_error(checkpoint.error().text()));
  const std::uint32_t seconds = previs_duration_seconds(state.recording);
  auto prompt_id =
      submit_comfyui_prompt(client, route, *graph, previs_segment_client_id(input.job_id, 0));
  if (!prompt_id) {
    // After a refusal nothing was queued and the submission fails. Otherwise the job counts as
    // running without a remote id, and the stored awaiting_segment 0 makes the poll search by
    // client id.
    if (is_refusal(prompt_id.error())) return std::unexpected(prompt_id.error());
    ComfyUiOutcome unconfirmed;
    unconfirmed.outcome_class = ComfyUiOutcomeClass::kRunning;
    unconfirmed.remote_status = "submission_unconfirmed";
    unconfirmed.message = "ComfyUI 首段提交回执未确认。请先核对 ComfyUI 队列，避免重复生成。";
    unconfirmed.provider_response =
        bj::object{{"adapter", "comfyui"}, {"durationSeconds", seconds}};
    return unconfirmed;
  }
  state.awaiting_segment.reset();
  // Read again because the update below writes artifact, preview and storage back from the record,
  // while the input gives just the job id.
  auto job = wc::get_media_job(*input.db, input.job_id);
  if (!job) return std::unexpected(sequence_error(job.error().text()));
  if (!*job) return std::unexpected(sequence_error("画板视频任务不可用。"));
  auto running = mark_previs_job_running(*input.db, input.lease, **job, state, *prompt_id);
  if (!running) return std::unexpected(sequence_error(running.error().text()));
  ComfyUiOutcome out;
  out.outcome_class = ComfyUiOutcomeClass::kRunning;
  out.remote_id = *prompt_id;
  out.remote_status = "running";
  out.message = fmt::format("ComfyUI 正在生成第 1 / {} 段。", count);
  out.provider_response = bj::object{{"adapter", "comfyui"},
                                     {"promptId", *prompt_id},
                                     {"segment", 1},
                                     {"segmentCount", count},
                                     {"durationSeconds", seconds}};
  return out;
}

// Moves the sequence on by at most one step: find an unconfirmed prompt, wait for the current one,
// send the next segment, or join the result. Steps before the checkpoint can be repeated, as they
// overwrite their files, so an error there leaves the stored state usable for another poll.
std::expected<ComfyUiOutcome, std::string> poll_comfyui_previs_sequence(
    storage::Connection& db, const std::optional<wc::MediaJobRecoveryLease>& lease,
    const wc::MediaJobRecord& job, const MediaProviderRoute& route, const ComfyUiClient& client) {
  if (auto ok = check_comfyui_route(route); !ok) return std::unexpected(ok.error().message);
  if (!route.comfyui_model_spec || route.comfyui_model_spec->kind != kMiniMaxH3R2vRecipe) {
    return std::unexpected(std::string("原任务的 MiniMax H3 R2V 路线不可用。"));
  }
  std::optional<ComfyuiPrevisSequenceState> read = read_state(job);
  // Segment numbers are 32-bit; a stored state beyond them was not written by this program.
  constexpr std::uint64_t kSegmentLimit = std::numeric_limits<std::uint32_t>::max();
  // Checked before the numbers are narrowed to 32 bits below, where a larger one would turn into
  // the index of another segment.
  if (!read || read->current > kSegmentLimit || read->awaiting_segment.value_or(0) > kSegmentLimit) {
    return std::unexpected(std::string("预演分段任务损坏。"));
  }
  ComfyuiPrevisSequenceState state = std::move(*read);
  wc::MediaJobRecord current_job = job;
  std::string prompt;
  if (state.awaiting_segment) {
    const auto awaited = static_cast<std::uint32_t>(*state.awaiting_segment);
    auto found =
        find_previs_segment_prompt(client, route, previs_segment_client_id(job.id, awaited));
    if (!found) return std::unexpected(found.error());
    // Not found does not mean not accepted, so the prompt is not sent again; the job goes on
    // running and the next poll searches once more.
    if (!*found) {
      ComfyUiOutcome waiting = comfyui_poll_outcome(
          ComfyUiOutcomeClass::kRunning, job.remote_id.value_or(""), "submission_unconfirmed",
          comfyui_endpoint_url(route, "queue"), "ComfyUI 分段提交回执未确认，正在查询原任务。");
      waiting.error_code = "submission_receipt_unconfirmed";
      return waiting;
    }
    // The state takes the step that the lost answer prevented. The prompt of the segment before is
    // already in completed_prompts, as it was added before the checkpoint.
    state.current = awaited;
    state.awaiting_segment.reset();
    auto running = mark_previs_job_running(db, lease, job, state, **found);
    if (!running) return std::unexpected(running.error().text());
    current_job = std::move(*running);
    prompt = **found;
  } else {
    if (!job.remote_id || job.remote_id->empty()) {
      return std::unexpected(std::string("缺少 ComfyUI 分段任务编号。"));
    }
    prompt = *job.remote_id;
  }
  const std::vector<PrevisSegment> segments = plan_previs_segments(state.recording);
  const std::uint32_t count = static_cast<std::uint32_t>(segments.size());
  // Protects the indexing below against a stored number beyond the plan.
  if (state.current >= count) return std::unexpected(std::string("无法恢复预演分段。"));
  auto checked = check_comfyui_prompt(client, route, prompt);
  if (!checked) return std::unexpected(checked.error());
  // A prompt that still runs, failed or was cancelled is passed on as it is; files are touched
  // after completion alone.
  if (checked->outcome_class != ComfyUiOutcomeClass::kCompleted) return std::move(*checked);

  Result<fs::path> work = previs_work_dir(job.id);
  if (!work) return std::unexpected(work.error().text());
  std::error_code ec;
  // Created again in case the temporary folder was cleared between polls.
  fs::create_directories(*work, ec);
  if (ec) return std::unexpected(ec.message());
  // One setting for all segments of this poll: the join copies streams, so segments with and
  // without sound must not be mixed.
  const bool audio = route.generate_audio.value_or(false);
  Result<fs::path> raw = normalize_previs_segment(checked->content, *work,
                                                  static_cast<std::uint32_t>(state.current),
                                                  segments[state.current], audio);
  if (!raw) return std::unexpected(raw.error().text());

  if (state.current + 1 < count) {
    const auto next = static_cast<std::uint32_t>(state.current + 1);
    const bj::object* metadata = current_job.metadata.if_object();
    const bj::value* cancel = metadata ? metadata->if_contains("cancelRequested") : nullptr;
    // A cancel request is honoured between segments, before more work is queued. After the last
    // segment it is not looked at here, and the finished video is joined.
    if (cancel != nullptr && cancel->is_bool() && cancel->as_bool()) {
      return comfyui_poll_outcome(ComfyUiOutcomeClass::kCancelled, prompt, "cancelled",
                                  comfyui_endpoint_url(route, "history"), "已停止预演分段生成。");
    }
    std::optional<std::string> guide;
    // Planned segments after the first have an overlap, so they start from the last used frame of
    // the segment before. It is taken from the raw file, before retiming and the second encoding.
    if (segments[next].overlap != 0) {
      if (Status tail = extract_previs_tail_frame(*work, *raw); !tail) {
        return std::unexpected(tail.error().text());
      }
      std::optional<std::string> png = read_file_bytes(*work / "tail.png");
      if (!png) return std::unexpected(std::string("无法读取预演分段的末帧。"));
      auto name = upload_comfyui_input(client, route, *png, "image/png", "h3-previs-tail", "png");
      if (!name) return std::unexpected(name.error().message);
      guide = std::move(*name);
    }
    auto graph = prepare_previs_segment_prompt(client, route, state, segments[next], guide,
                                               *work / "source");
    if (!graph) return std::unexpected(graph.error().message);
    // The order of additions matters: entry i must be the prompt of segment i, since the final
    // step fetches lost segments by that index.
    state.completed_prompts.push_back(prompt);
    state.awaiting_segment = next;
    // Written before sending, as for the first segment. If the answer is lost, the next poll finds
    // awaiting_segment and searches for the prompt under its client id.
    auto checkpoint =
        wc::update_media_job_metadata(db, lease, job.id, previs_sequence_metadata(state));
    if (!checkpoint) return std::unexpected(checkpoint.error().text());
    auto sent =
        submit_comfyui_prompt(client, route, *graph, previs_segment_client_id(job.id, next));
    if (!sent) {
      // A refused segment ends the sequence as failed, under the id of the last accepted prompt.
      // Without a clear answer an error is returned and the checkpoint stays, so a later poll can
      // find the prompt.
      if (is_refusal(sent.error())) {
        return comfyui_poll_outcome(ComfyUiOutcomeClass::kFailed, prompt, "failed",
                                    comfyui_endpoint_url(route, "prompt"), sent.error().message);
      }
      return std::unexpected(std::string("下一段的 ComfyUI 回执未确认。请先核对 ComfyUI 队列。"));
    }
    state.current = next;
    state.awaiting_segment.reset();
    // Uses the record returned by the checkpoint, which is newer than the one this poll began
    // with.
    auto running = mark_previs_job_running(db, lease, *checkpoint, state, *sent);
    if (!running) return std::unexpected(running.error().text());
    ComfyUiOutcome out = comfyui_poll_outcome(
        ComfyUiOutcomeClass::kRunning, *sent, "running", comfyui_endpoint_url(route, "prompt"),
        fmt::format("ComfyUI 正在生成第 {} / {} 段。", next + 1, count));
    out.provider_response.as_object()["segment"] = next + 1;
    out.provider_response.as_object()["segmentCount"] = count;
    return out;
  }

  // The last segment is done: every earlier segment file must be there, fetched again if lost.
  for (std::uint32_t i = 0; i + 1 < count; ++i) {
    // A missing file is no error and leaves `ec` clear, so it goes on to be fetched again; a
    // failed lookup stops the poll.
    if (fs::exists(*work / fmt::format("segment-{}.mp4", two_digits(i)), ec)) continue;
    if (ec) return std::unexpected(ec.message());
    // The stored id is checked before it is used in a request to the server.
    if (i >= state.completed_prompts.size() || !valid_segment_id(state.completed_prompts[i])) {
      return std::unexpected(std::string("缺少已完成的 ComfyUI 分段回执。"));
    }
    auto again = check_comfyui_prompt(client, route, state.completed_prompts[i]);
    if (!again) return std::unexpected(again.error());
    if (again->outcome_class != ComfyUiOutcomeClass::kCompleted) {
      return std::unexpected(fmt::format("ComfyUI 无法取回已完成的第 {} 段。", i + 1));
    }
    // Uses the same plan entry and sound setting as the first time, so the file fits between its
    // neighbours.
    Result<fs::path> redone =
        normalize_previs_segment(again->content, *work, i, segments[i], audio);
    if (!redone) return std::unexpected(redone.error().text());
  }
  Result<std::string> joined = join_previs_segments(*work, count);
  if (!joined) return std::unexpected(joined.error().text());
  // The last segment's outcome becomes the result of the whole sequence, with its content replaced
  // by the joined video. `content` is set here, because normalize_previs_segment() fails without
  // it.
  ComfyUiOutcome done = std::move(*checked);
  done.content->base64 = base64_encode(*joined);
  done.provider_response.as_object()["segmentCount"] = count;
  return done;
}

}  // namespace nuvra::commands::capability_runtime::comfyui
