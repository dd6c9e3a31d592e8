// The media ingest of the video editor.
#include "commands/video_editor/video_ingest.h"

#include "commands/video_editor/render_encode_options.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <expected>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/connectors/connection_commands.h"
#include "commands/video_editor/cache/ingest_cache.h"
#include "commands/video_editor/cache/source_intelligence_store.h"
#include "commands/video_editor/export_content.h"
#include "commands/video_editor/ingest_jobs.h"
#include "commands/video_editor/remote_media_cache.h"
#include "commands/video_editor/render_sources.h"
#include "domain/company/company_service.h"
#include "domain/connectors/adapters/audio/local_runtime.h"
#include "domain/connectors/service/action_runner.h"
#include "domain/connectors/service/action_types.h"
#include "domain/dictation/transcription.h"
#include "platform/environment.h"
#include "platform/override.h"
#include "platform/process.h"
#include "storage/atomic_file.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::video_editor {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Long enough for a proxy of a feature-length source; a tool that hangs past it is ended
// with its process group.
constexpr std::chrono::minutes kToolTimeout{30};
constexpr std::chrono::minutes kMetadataTimeout{2};
constexpr double kSidecarSingleRequestSeconds = 120;
constexpr double kSidecarChunkSeconds = 60;

std::string ffmpeg_program() { return platform::media_tool_path("NUVRA_VIDEO_FFMPEG", "ffmpeg"); }
std::string ffprobe_program() {
  return platform::media_tool_path("NUVRA_VIDEO_FFPROBE", "ffprobe");
}

bool is_youtube_address(std::string_view reference) {
  const std::string lower = ascii_lowercase(reference);
  for (std::string_view pattern :
       {"youtube.com/watch", "youtu.be/", "youtube.com/shorts/", "youtube.com/embed/"}) {
    if (lower.find(pattern) != std::string::npos) return true;
  }
  return false;
}

std::string trimmed_output(std::string_view text) { return std::string(trim(text)); }

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A folder's entries by name, so that "the first" does not depend on the file system's order.
std::vector<fs::path> sorted_entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::uint64_t> file_size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

std::expected<platform::CapturedRun, platform::CaptureFailure> run_tool(
    std::string program, std::vector<std::string> args) {
  platform::SpawnRequest request;
  request.program = std::move(program);
  request.args = std::move(args);
  return run_ingest_tool(request, kToolTimeout);
}

std::string capture_failure_text(const platform::CaptureFailure& failure) {
  if (failure.kind == platform::CaptureFailure::Kind::kTimedOut) return "timed out";
  return failure.message;
}

std::string remote_label(const cache::ResolvedIngestSource& source) {
  return source.kind == "youtube" || is_youtube_address(source.locator) ? "YouTube"
                                                                        : "remote media";
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

vr::VideoEditorTranscript placeholder(std::string source, std::vector<std::string> notes,
                                      std::string closing, const std::string& generated_at,
                                      const std::optional<std::string>& language) {
  vr::VideoEditorTranscript transcript;
  transcript.status = "unavailable";
  transcript.source = std::move(source);
  transcript.language = language;
  transcript.generated_at = generated_at;
  transcript.diagnostics = std::move(notes);
  transcript.diagnostics.push_back(std::move(closing));
  return transcript;
}

// A transcript made from subtitle cues (a sidecar file, downloaded captions or Whisper's SRT).
vr::VideoEditorTranscript subtitle_transcript(
    std::string source, std::vector<vr::VideoEditorTranscriptSegment> segments,
    const std::string& generated_at, const std::optional<std::string>& language) {
  vr::VideoEditorTranscript transcript;
  transcript.status = "succeeded";
  transcript.source = std::move(source);
  transcript.language = language;
  transcript.segments = std::move(segments);
  transcript.generated_at = generated_at;
  return transcript;
}

// The sound of [start, start + length) as 16 kHz mono WAV for the recogniser.
Status extract_recogniser_audio(const fs::path& media, const fs::path& out, double start,
                                std::optional<double> length) {
  std::vector<std::string> args{"-y", "-hide_banner", "-loglevel", "error"};
  if (start > 0) args.insert(args.end(), {"-ss", fmt::format("{:.3f}", start)});
  args.insert(args.end(), {"-i", media.string()});
  if (length) args.insert(args.end(), {"-t", fmt::format("{:.3f}", *length)});
  args.insert(args.end(), {"-map", "0:a:0", "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le",
                           out.string()});
  auto run = run_tool(ffmpeg_program(), std::move(args));
  if (!run) return fail(capture_failure_text(run.error()));
  if (!run->status.success() || !file_exists(out)) {
    return fail("audio extraction failed: {}", trimmed_output(run->err));
  }
  return {};
}

// The Local Audio Runtime sidecar over the media's sound: one request for up to 120 s, else
// consecutive 60 s chunks whose times are moved to count from the start of the media.
Result<vr::VideoEditorTranscript> sidecar_transcript(const LocalTranscriptRequest& request,
                                                     const fs::path& work_dir) {
  namespace audio = domain::connectors::adapters::audio;
  NUVRA_TRY_LET(std::uint16_t port, audio::resolve_local_sidecar_port());
  bj::object options;
  if (request.transcript_language) options["language"] = *request.transcript_language;
  std::vector<std::pair<double, std::optional<double>>> chunks;
  const double duration = request.duration_seconds.value_or(0);
  if (duration <= kSidecarSingleRequestSeconds) {
    chunks.emplace_back(0.0, std::nullopt);
  } else {
    for (double start = 0; start < duration; start += kSidecarChunkSeconds) {
      chunks.emplace_back(start, kSidecarChunkSeconds);
    }
  }
  std::optional<vr::VideoEditorTranscript> joined;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const fs::path wav = work_dir / fmt::format("sidecar-{:03}.wav", i);
    NUVRA_TRY(extract_recogniser_audio(request.media, wav, chunks[i].first, chunks[i].second));
    auto reply = audio::call_local_sidecar_transcribe(port, wav.string(), bj::value(options));
    std::error_code ec;
    fs::remove(wav, ec);
    if (!reply) return fail(reply.error());
    NUVRA_TRY_LET(vr::VideoEditorTranscript part,
                  transcript_from_recogniser_reply(to_json_value(*reply), request.generated_at));
    const auto shift = static_cast<std::uint64_t>(std::llround(chunks[i].first * 1000));
    std::vector<vr::VideoEditorTranscriptSegment> segments = std::move(part.segments);
    if (!joined) {
      joined = std::move(part);
      joined->segments.clear();
    }
    for (auto& segment : segments) {
      segment.start_ms += shift;
      segment.end_ms += shift;
      if (segment.words) {
        for (auto& word : *segment.words) word.start_ms += shift, word.end_ms += shift;
      }
      joined->segments.push_back(std::move(segment));
    }
  }
  for (std::size_t k = 0; k < joined->segments.size(); ++k) {
    joined->segments[k].index = static_cast<std::uint32_t>(k + 1);
  }
  if (!joined->language) joined->language = request.transcript_language;
  return std::move(*joined);
}

std::optional<std::string> metadata_text(const bj::value& metadata, std::string_view key) {
  if (!metadata.is_object()) return std::nullopt;
  const bj::value* v = metadata.as_object().if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// The Whisper command-line tool of the local audio runtime (the runner and model that dictation
// uses) over the media's sound, its SubRip output kept in the cache directory as the
// transcript's source.
Result<vr::VideoEditorTranscript> whisper_transcript(const LocalTranscriptRequest& request,
                                                     const fs::path& work_dir) {
  auto setup = domain::dictation::resolve_dictation_whisper();
  if (!setup) {
    return fail(std::string(
        "the whisper-cli runner or a Whisper model of the Local Audio Runtime is not installed"));
  }
  const fs::path wav = work_dir / "whisper.wav";
  NUVRA_TRY(extract_recogniser_audio(request.media, wav, 0, std::nullopt));
  const fs::path base = request.cache_dir / "whisper-transcript";
  fs::path srt = base;
  srt += ".srt";
  std::error_code ec;
  // An earlier run's output must not pass for this run's.
  fs::remove(srt, ec);
  platform::SpawnRequest command;
  command.program = setup->runner_path.string();
  command.cwd = work_dir;
  command.args = {
      "-m",
      setup->model_path.string(),
      "-f",
      wav.string(),
      "-of",
      base.string(),
      "-osrt",
      "-l",
      domain::dictation::whisper_language_code(request.transcript_language.value_or(""))};
  auto run = run_ingest_tool(command, kToolTimeout);
  if (!run) return fail("whisper-cli could not run: {}", capture_failure_text(run.error()));
  if (!run->status.success()) {
    const std::string error = trimmed_output(run->err);
    return fail("whisper-cli failed: {}", error.empty() ? std::string("no error output") : error);
  }
  auto text = storage::read_file_if_exists(srt);
  if (!text || !*text) return fail("whisper-cli wrote no SRT file: {}", srt.string());
  std::vector<vr::VideoEditorTranscriptSegment> segments = parse_subtitle_segments(**text);
  if (segments.empty()) return fail("whisper-cli wrote no transcript segments: {}", srt.string());
  return subtitle_transcript("whisper-cli:" + srt.string(), std::move(segments),
                             request.generated_at, request.transcript_language);
}

class ConnectorTranscribeRoute final : public TranscribeRouteRunner {
 public:
  Result<domain::connectors::service::ConnectorActionResult> run(
      domain::connectors::service::ExecuteConnectionCapabilityInput input) override {
    return domain::connectors::service::run_pinned_connection_action(
        connectors::connection_action_services(), std::move(input));
  }
};
TranscribeRouteRunner& connector_transcribe_route() {
  static ConnectorTranscribeRoute route;
  return route;
}

// The connection capability "audio.transcribe" through the connector service, on the route
// that "instance:" or "target:" names, else on the one the service resolves for the capability.
// The service's own gates (grant, approval of an outside write) decide whether it runs.
Result<vr::VideoEditorTranscript> transcribe_route_transcript(const LocalTranscriptRequest& request,
                                                              const fs::path& work_dir) {
  namespace svc = domain::connectors::service;
  const fs::path wav = work_dir / "route.wav";
  NUVRA_TRY(extract_recogniser_audio(request.media, wav, 0, std::nullopt));
  svc::ExecuteConnectionCapabilityInput input;
  input.capability_id = "audio.transcribe";
  input.project_id = request.project_id;
  const std::string& runtime = request.speech_runtime;
  for (std::string_view prefix : {"instance:", "target:"}) {
    if (!runtime.starts_with(prefix)) continue;
    const std::string named(trim(std::string_view(runtime).substr(prefix.size())));
    if (named.empty()) break;
    if (prefix == "instance:") {
      input.target_instance_id = named;
    } else {
      input.target_connection_name = named;
    }
  }
  svc::ConnectionActionContext context;
  context.caller = svc::ConnectionActionCaller::kVideo;
  input.invocation_context = std::move(context);
  bj::object body{{"inputPath", wav.string()}};
  if (request.transcript_language) body["language"] = *request.transcript_language;
  input.input_json = bj::value(std::move(body));
  NUVRA_TRY_LET(svc::ConnectorActionResult reply,
                platform::current_or<TranscribeRouteRunner>(connector_transcribe_route())
                    .run(std::move(input)));
  NUVRA_TRY_LET(vr::VideoEditorTranscript transcript,
                transcript_from_recogniser_reply(reply.output_json, request.generated_at));
  std::optional<std::string> model = metadata_text(reply.output_json, "model_id");
  if (!model || is_blank(*model)) model = metadata_text(reply.output_json, "modelId");
  if (!model || is_blank(*model)) model = reply.route.connector_id;
  transcript.source = "audio-transcribe:" + reply.route.instance.id + ":" + *model;
  if (!transcript.language) transcript.language = request.transcript_language;
  return transcript;
}

vr::VideoEditorResolvedMedia local_resolved_media(const fs::path& path) {
  vr::VideoEditorResolvedMedia media;
  media.status = "local-file";
  media.path = path.string();
  const std::string name = path.filename().string();
  if (is_valid_utf8(name)) media.title = name;
  media.caption_status = "not-requested";
  return media;
}

std::uint32_t count_streams(const std::vector<vr::VideoEditorIngestStream>& streams,
                            std::string_view type) {
  return static_cast<std::uint32_t>(std::count_if(
      streams.begin(), streams.end(), [&](const auto& s) { return s.codec_type == type; }));
}

void fill_stream_summary(vr::VideoEditorIngestResult& result) {
  const auto& streams = result.streams;
  result.video_streams = count_streams(streams, "video");
  result.audio_streams = count_streams(streams, "audio");
  for (const auto& s : streams) {
    if (!result.width && s.width) result.width = s.width;
    if (!result.height && s.height) result.height = s.height;
  }
  auto first = [&](std::string_view type) -> std::optional<std::string> {
    auto it = std::find_if(streams.begin(), streams.end(),
                           [&](const auto& s) { return s.codec_type == type; });
    return it == streams.end() ? std::nullopt : it->codec_name;
  };
  result.codec_video = first("video");
  result.codec_audio = first("audio");
}

// The metadata tool: yt-dlp's JSON description of the address, read without downloading it;
// none when the tool is missing, fails or prints no object.
std::optional<bj::value> remote_metadata(const std::string& url) {
  const auto yt_dlp = resolve_yt_dlp_executable();
  if (!yt_dlp) return std::nullopt;
  std::vector<std::string> args;
  push_yt_dlp_request_headers(args, url, *yt_dlp);
  args.insert(args.end(), {"--dump-single-json", "--no-playlist", "--skip-download",
                           "--no-warnings", "--", url});
  platform::SpawnRequest request;
  request.program = yt_dlp->string();
  request.args = std::move(args);
  auto run = run_ingest_tool(request, kMetadataTimeout);
  if (!run || !run->status.success()) return std::nullopt;
  auto document = json::parse(trim(run->out));
  if (!document || !document->is_object()) return std::nullopt;
  return std::move(*document);
}

// The captions of a remote source as its transcript; the error is the note the ingest
// records ("YouTube captions unavailable: …" or "remote media captions …").
Result<vr::VideoEditorTranscript> remote_caption_transcript(
    const cache::ResolvedIngestSource& source, const fs::path& cache_dir,
    const std::optional<std::string>& language, const std::string& generated_at) {
  const std::string label = remote_label(source);
  auto caption = download_remote_captions(source.locator, cache_dir, language);
  if (!caption) return fail("{} captions unavailable: {}", label, caption.error().text());
  auto text = storage::read_file_if_exists(*caption);
  if (!text || !*text) {
    return fail("{} captions read failed: {} ({})", label, caption->string(),
                text ? std::string("file disappeared") : text.error().text());
  }
  std::vector<vr::VideoEditorTranscriptSegment> segments = parse_subtitle_segments(**text);
  if (segments.empty()) {
    return fail("{} captions had no parseable segments: {}", label, caption->string());
  }
  return subtitle_transcript(
      (label == "YouTube" ? "youtube-caption:" : "remote-caption:") + caption->string(),
      std::move(segments), generated_at, language);
}

// A recogniser's source as run on the local copy of remote media: "youtube-asr:" or
// "remote-asr:" in front. A subtitle file's source is not a recogniser's and stays as it is.
std::string remote_asr_source(const cache::ResolvedIngestSource& source, std::string recognised) {
  const bool recogniser = recognised.starts_with("local-audio-sidecar:") ||
                          recognised.starts_with("whisper") ||
                          recognised.starts_with("audio-transcribe:");
  if (!recogniser) return recognised;
  return (remote_label(source) == "YouTube" ? "youtube-asr:" : "remote-asr:") + recognised;
}

}  // namespace

vr::VideoEditorIngestLocalMediaInput ingest_request_with_defaults(
    const vr::VideoEditorIngestLocalMediaInput& request) {
  vr::VideoEditorIngestLocalMediaInput out = request;
  if (!trimmed_non_blank_owned(out.speech_runtime)) out.speech_runtime = "auto";
  if (!out.poster_time_seconds) out.poster_time_seconds = 0.75;
  for (auto* flag : {&out.generate_proxy, &out.generate_filmstrip, &out.generate_waveform,
                     &out.generate_transcript}) {
    if (!*flag) *flag = true;
  }
  for (auto* flag : {&out.allow_download_cache, &out.analysis_only, &out.user_confirmed_processable,
                     &out.force}) {
    if (!*flag) *flag = false;
  }
  return out;
}

Result<cache::ResolvedIngestSource> resolve_ingest_source(
    const vr::VideoEditorIngestLocalMediaInput& request) {
  const std::optional<std::string> url = trimmed_non_blank_owned(request.source_url);
  const std::optional<std::string> reference = url ? url : trimmed_non_blank_owned(request.path);
  if (!reference) return fail(std::string("Source path or sourceUrl is required."));
  cache::ResolvedIngestSource source;
  source.locator = *reference;
  if (auto given = trimmed_non_blank_owned(request.source_type)) {
    source.kind = *given;
  } else if (is_youtube_address(*reference)) {
    source.kind = "youtube";
  } else if (reference->starts_with("https://") || reference->starts_with("http://")) {
    source.kind = "remote-url";
  } else {
    source.kind = "local-file";
  }
  if (source.kind == "local-file") {
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::path(*reference), ec);
    if (ec || absolute.empty()) return fail("Source media does not exist: {}", *reference);
    source.local_path = std::move(absolute);
  } else if (!url) {
    return fail(std::string("remote ingest source missing sourceUrl."));
  }
  return source;
}

MediaProbe probe_media_file(const fs::path& file) {
  MediaProbe probe;
  auto run = run_tool(ffprobe_program(), {"-v", "error", "-print_format", "json", "-show_format",
                                          "-show_streams", file.string()});
  if (!run) {
    probe.note =
        (run.error().kind == platform::CaptureFailure::Kind::kStart ? "ffprobe unavailable: "
                                                                    : "ffprobe failed: ") +
        capture_failure_text(run.error());
    return probe;
  }
  if (!run->status.success()) {
    probe.note = "ffprobe failed: " + trimmed_output(run->err);
    return probe;
  }
  auto document = json::parse(run->out);
  if (!document) {
    probe.note = "ffprobe failed: " + document.error().text();
    return probe;
  }
  probe.facts = probed_facts_from_json(*document);
  return probe;
}

bool grab_video_frame(const fs::path& input, double seconds, int width, const fs::path& output) {
  auto run = run_tool(ffmpeg_program(),
                      {"-y", "-hide_banner", "-loglevel", "error", "-ss",
                       fmt::format("{:.3f}", seconds), "-i", input.string(), "-frames:v", "1",
                       "-vf", fmt::format("scale={}:-2:out_range=full,format=yuvj420p", width),
                       "-c:v", "mjpeg", "-q:v", "3", "-update", "1", output.string()});
  return run && run->status.success() && file_exists(output);
}

Result<fs::path> encode_editing_proxy(const fs::path& input, const fs::path& cache_dir) {
  const fs::path output = cache_dir / "proxy.mp4";
  if (file_exists(output)) return output;
  // OpenH264 where the ffmpeg has it; else libx264, which writes the same H.264 stream.
  auto run = run_tool(
      ffmpeg_program(),
      {"-y",
       "-hide_banner",
       "-loglevel",
       "error",
       "-i",
       input.string(),
       "-map",
       "0:v:0",
       "-map",
       "0:a?",
       "-vf",
       "scale=w='min(1280,iw)':h='min(1280,ih)':force_original_aspect_ratio=decrease:force_"
       "divisible_by=2",
       "-c:v",
       default_render_encoder(),
       "-b:v",
       "2500k",
       "-maxrate",
       "4000k",
       "-pix_fmt",
       "yuv420p",
       "-g",
       "30",
       "-c:a",
       "aac",
       "-b:a",
       "96k",
       "-movflags",
       "+faststart",
       "-sn",
       output.string()});
  if (!run && run.error().kind == platform::CaptureFailure::Kind::kStart) {
    return fail("proxy generation unavailable: " + run.error().message);
  }
  if (!run || !run->status.success() || !file_exists(output)) {
    std::error_code ec;
    fs::remove(output, ec);
    const std::string cause = run ? trimmed_output(run->err) : capture_failure_text(run.error());
    return fail("proxy generation failed; editor will fall back to original media: " + cause);
  }
  return output;
}

std::optional<std::string> find_render_audio(const std::optional<fs::path>& local,
                                             const fs::path& cache_dir) {
  if (local) {
    const std::string name = local->filename().string();
    if (const std::size_t at = name.find(".f134."); at != std::string::npos) {
      std::string companion = name;
      companion.replace(at, 6, ".f140.");
      if (companion.ends_with(".mp4")) companion.replace(companion.size() - 4, 4, ".m4a");
      const fs::path candidate = local->parent_path() / companion;
      if (file_exists(candidate)) return candidate.string();
      for (const fs::path& entry : sorted_entries(local->parent_path())) {
        if (entry.extension() == ".m4a") return entry.string();
      }
    }
  }
  for (const fs::path& entry : sorted_entries(cache_dir / "transcript-audio")) {
    const std::string ext = entry.extension().string();
    for (std::string_view allowed : {".m4a", ".mp3", ".webm", ".ogg", ".opus", ".wav", ".mp4"}) {
      if (ext == allowed && file_exists(entry)) return entry.string();
    }
  }
  return std::nullopt;
}

vr::VideoEditorTranscript ingest_local_transcript(const LocalTranscriptRequest& request) {
  std::vector<std::string> notes;
  const std::string stem = request.media.stem().string();
  for (std::string_view ext : {".srt", ".vtt"}) {
    const fs::path subtitle = request.media.parent_path() / (stem + std::string(ext));
    if (!file_exists(subtitle)) continue;
    auto text = storage::read_file_if_exists(subtitle);
    if (!text || !*text) {
      const std::string cause = text ? "file disappeared" : text.error().text();
      notes.push_back(
          fmt::format("Transcript sidecar read failed: {} ({})", subtitle.string(), cause));
      continue;
    }
    auto segments = parse_subtitle_segments(**text);
    if (segments.empty()) {
      notes.push_back("Transcript sidecar had no parseable segments: " + subtitle.string());
      continue;
    }
    return subtitle_transcript("subtitle-sidecar:" + subtitle.string(), std::move(segments),
                               request.generated_at, request.transcript_language);
  }
  if (!request.generate_transcript) {
    return placeholder("disabled", std::move(notes),
                       "transcript generation disabled for this ingest request.",
                       request.generated_at, request.transcript_language);
  }
  if (!request.has_audio) {
    return placeholder("no-audio-stream", std::move(notes),
                       "transcript unavailable; source has no audio stream.", request.generated_at,
                       request.transcript_language);
  }
  const std::string& runtime = request.speech_runtime;
  const bool sidecar =
      runtime == "auto" || runtime == "local-audio-sidecar" || runtime == "local_audio_sidecar";
  const bool whisper = runtime == "auto" || runtime == "whisper" || runtime == "whisper-cli" ||
                       runtime == "whisper_cli";
  const bool route = speech_runtime_allows_transcribe_route(runtime);
  if (sidecar || whisper || route) {
    const fs::path work = request.cache_dir / fmt::format("transcript-work-{}", new_uuid_v4());
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) {
      notes.push_back("transcript cache directory unavailable: " + ec.message());
    } else {
      if (sidecar) {
        auto got = sidecar_transcript(request, work);
        if (got) {
          fs::remove_all(work, ec);
          return std::move(*got);
        }
        notes.push_back("local audio sidecar transcript unavailable: " + got.error().text());
      }
      if (whisper) {
        auto got = whisper_transcript(request, work);
        if (got) {
          fs::remove_all(work, ec);
          return std::move(*got);
        }
        notes.push_back("whisper transcript unavailable: " + got.error().text());
      }
      if (route) {
        auto got = transcribe_route_transcript(request, work);
        if (got) {
          fs::remove_all(work, ec);
          return std::move(*got);
        }
        notes.push_back("audio.transcribe App Connection unavailable: " + got.error().text());
      }
      fs::remove_all(work, ec);
    }
  }
  return placeholder("none", std::move(notes),
                     "transcript unavailable; attach .srt/.vtt sidecar, start Local Audio Runtime, "
                     "configure Whisper CLI, or connect an audio.transcribe provider.",
                     request.generated_at, request.transcript_language);
}

Result<vr::VideoSourceIntelligenceIndexV1> build_source_intelligence_index(
    const fs::path& cache_dir, const std::string& cache_key,
    const vr::VideoEditorIngestLocalMediaInput& request,
    const vr::VideoEditorIngestResult& result) {
  SourceEvidenceInput in;
  in.cache_key = cache_key;
  in.asset_id = trimmed_non_blank_owned(request.asset_id);
  in.source_artifact_id = trimmed_non_blank_owned(request.source_artifact_id);
  in.source_run_id = trimmed_non_blank_owned(request.source_run_id);
  in.transcript = &result.transcript.segments;
  in.shots = &result.shot_boundaries;
  in.visual_shots = &result.visual_analysis.shots;
  in.scene_tags = &result.scene_tags;
  in.duration_seconds = result.duration_seconds;
  in.frame_rate = ingest_frame_rate(request.project_frame_rate, result.streams);
  const std::vector<vr::VideoSourceSegmentEvidence> segments = derive_source_segments(in);
  cache::SourceIntelligenceBuild build;
  build.cache_dir = cache_dir;
  build.cache_key = cache_key;
  build.asset_id = request.asset_id;
  build.source_artifact_id = request.source_artifact_id;
  build.source_run_id = request.source_run_id;
  build.has_shot_boundaries = !result.shot_boundaries.empty();
  build.has_transcript_segments = !result.transcript.segments.empty();
  build.has_visual_shots = !result.visual_analysis.shots.empty();
  return cache::write_source_intelligence_index(build, segments);
}

Result<vr::VideoEditorIngestResult> run_video_ingest(
    const vr::VideoEditorIngestLocalMediaInput& given) {
  vr::VideoEditorIngestResult result;
  result.generated_at = now_rfc3339();
  const vr::VideoEditorIngestLocalMediaInput request = ingest_request_with_defaults(given);
  NUVRA_TRY_LET(cache::ResolvedIngestSource source, resolve_ingest_source(request));
  const std::string project_id = request.project_id.value_or("");
  if (project_id.empty() || !domain::company::get_active_project(project_id)) {
    return fail(std::string("video ingest requires project scope"));
  }
  NUVRA_TRY_LET(std::string cache_key, cache::ingest_cache_key(source, request));
  const fs::path cache_dir = cache::project_bundle_dir(project_id) / cache_key;
  {
    std::error_code ec;
    fs::create_directories(cache_dir, ec);
    if (ec) return fail("{}", ec.message());
  }
  if (!*request.force) {
    if (auto restored = cache::restore_ingest_bundle_from_cache(project_id, cache_key, cache_dir)) {
      return std::move(*restored);
    }
  }

  NUVRA_TRY(enter_ingest_stage("resolve-source", 10));
  // The file the ingest reads: the user's own, or the local copy of a remote source.
  std::optional<fs::path> local = source.local_path;
  const std::optional<std::string> transcript_language =
      trimmed_non_blank_owned(request.transcript_language);
  // The captions of a remote source, when they gave a transcript.
  std::optional<vr::VideoEditorTranscript> caption_transcript;
  vr::VideoEditorIngestRightsPolicy rights{*request.user_confirmed_processable,
                                           *request.analysis_only, *request.allow_download_cache};
  result.source.source_type = source.kind;
  result.source.original = source.locator;
  result.source.rights_policy = rights;
  if (local) {
    result.source.local_path = local->string();
    result.source.resolver = "local-file";
    result.source.metadata = bj::object();
    result.resolved_media = local_resolved_media(*local);
    result.source_path = local->string();
  } else {
    result.source.source_url = source.locator;
    // Reading the address's description needs no rights decision; fetching the media does.
    NUVRA_TRY(enter_ingest_stage("metadata", 12));
    std::optional<bj::value> described = remote_metadata(source.locator);
    const bool titled = described && described->as_object().contains("title");
    result.source.resolver =
        (source.kind == "remote-url" ? std::string("remote-media") : source.kind) +
        (titled ? "-yt-dlp" : "-url-parser");
    result.source.metadata =
        described ? std::move(*described)
                  : bj::value(bj::object{{"url", source.locator}, {"sourceType", source.kind}});
    const std::string label = remote_label(source);
    std::vector<std::string> notes;
    // Captions are the site's own text, fetched without the media, so no rights decision
    // holds them back.
    std::vector<std::string> caption_notes;
    if (*request.generate_transcript) {
      NUVRA_TRY(enter_ingest_stage("caption", 14));
      auto fetched =
          remote_caption_transcript(source, cache_dir, transcript_language, result.generated_at);
      if (fetched) {
        caption_transcript = std::move(*fetched);
      } else {
        caption_notes.push_back(fetched.error().text());
      }
    }
    const bool fetch_allowed =
        rights.user_confirmed_processable && (rights.analysis_only || rights.allow_download_cache);
    if (fetch_allowed) {
      // A full copy only where caching is allowed; analysis alone gets a small sample.
      NUVRA_TRY(
          enter_ingest_stage(*request.allow_download_cache ? "cache-media" : "sample-media", 15));
      auto fetched = *request.allow_download_cache
                         ? download_remote_media_to_cache(source.locator, cache_dir, std::nullopt)
                         : download_remote_analysis_sample(source.locator, cache_dir);
      if (fetched) {
        local = std::move(*fetched);
      } else {
        notes.push_back(
            label + " media download failed; manifest is metadata-only: " + fetched.error().text());
      }
    } else {
      notes.push_back(label +
                      " media download/cache skipped by rights policy; manifest is metadata-only "
                      "unless captions were resolved.");
    }
    if (local) {
      result.resolved_media.status = *request.allow_download_cache ? "cached" : "analysis-sample";
      result.resolved_media.path = local->string();
    } else {
      result.resolved_media.status = "metadata-only";
    }
    result.resolved_media.url = source.locator;
    const bj::value& metadata = result.source.metadata;
    result.resolved_media.title = metadata_text(metadata, "title");
    result.resolved_media.thumbnail_url = metadata_text(metadata, "thumbnail");
    result.resolved_media.author = metadata_text(metadata, "uploader");
    if (!result.resolved_media.author)
      result.resolved_media.author = metadata_text(metadata, "channel");
    if (const bj::value* duration = metadata.as_object().if_contains("duration");
        duration && duration->is_number()) {
      result.resolved_media.duration_seconds = duration->to_number<double>();
    }
    result.resolved_media.caption_status = !*request.generate_transcript ? "not-requested"
                                           : caption_transcript          ? "resolved"
                                                                         : "unavailable";
    result.resolved_media.diagnostics = notes;
    append(result.resolved_media.diagnostics, caption_notes);
    result.source_path = local ? local->string() : source.locator;
    append(result.diagnostics, notes);
  }
  result.cache_key = cache_key;
  result.cache_dir = cache_dir.string();
  result.manifest_path = (cache_dir / "manifest.json").string();
  result.poster_time_seconds = request.poster_time_seconds;

  NUVRA_TRY(enter_ingest_stage("probe", 20));
  if (local) {
    MediaProbe probe = probe_media_file(*local);
    if (probe.note) result.diagnostics.push_back(*probe.note);
    result.format_name = probe.facts.format_name;
    result.duration_seconds = probe.facts.duration_seconds;
    result.size_bytes = probe.facts.size_bytes ? probe.facts.size_bytes : file_size_of(*local);
    result.streams = std::move(probe.facts.streams);
  } else {
    result.diagnostics.push_back(
        "media metadata-only ingest; ffprobe skipped until media is cached locally.");
    result.duration_seconds = result.resolved_media.duration_seconds;
  }
  fill_stream_summary(result);

  NUVRA_TRY(enter_ingest_stage("poster", 30));
  if (local && (given.poster_time_seconds || *request.generate_filmstrip)) {
    const fs::path poster = cache_dir / "poster.jpg";
    if (grab_video_frame(*local, *request.poster_time_seconds, 480, poster)) {
      result.poster_path = poster.string();
    } else {
      result.diagnostics.push_back(
          "poster generation unavailable; ffmpeg did not produce poster.jpg");
    }
  }

  NUVRA_TRY(enter_ingest_stage("proxy", 40));
  if (local && *request.generate_proxy) {
    auto proxy = encode_editing_proxy(*local, cache_dir);
    if (!proxy) {
      result.diagnostics.push_back(proxy.error().text());
    } else {
      vr::VideoEditorIngestProxy record;
      record.path = proxy->string();
      record.mode = "h264-aac-mp4-preview";
      const MediaProbe probed = probe_media_file(*proxy);
      for (const auto& s : probed.facts.streams) {
        if (!record.width && s.width) record.width = s.width;
        if (!record.height && s.height) record.height = s.height;
      }
      record.size_bytes = file_size_of(*proxy);
      record.generated_at = result.generated_at;
      result.proxy = std::move(record);
    }
  }

  NUVRA_TRY(enter_ingest_stage("filmstrip", 55));
  if (local && *request.generate_filmstrip) {
    vr::VideoEditorIngestFilmstrip filmstrip;
    filmstrip.generated_at = now_rfc3339();
    filmstrip.thumbnail_width = 240;
    const FilmstripPlan plan = plan_filmstrip(result.duration_seconds);
    filmstrip.interval_seconds = plan.interval_seconds;
    const fs::path folder = cache_dir / "filmstrip";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) result.diagnostics.push_back("filmstrip directory unavailable: " + ec.message());
    for (std::size_t i = 0; i < plan.times.size(); ++i) {
      const fs::path frame = folder / fmt::format("{:03}.jpg", i);
      if (!grab_video_frame(*local, plan.times[i], 240, frame)) continue;
      filmstrip.frames.push_back({static_cast<std::uint32_t>(i), plan.times[i], frame.string()});
    }
    filmstrip.frame_count = static_cast<std::uint32_t>(filmstrip.frames.size());
    if (filmstrip.frames.empty()) {
      result.diagnostics.push_back(
          "filmstrip generation unavailable; planner will use duration-based shot windows");
    }
    result.filmstrip = std::move(filmstrip);
  }
  result.shot_boundaries = build_shot_boundaries(result.filmstrip, result.duration_seconds);

  NUVRA_TRY(enter_ingest_stage("waveform", 72));
  if (local && *request.generate_waveform) {
    auto waveform =
        generate_audio_waveform(*local, cache_dir, result.duration_seconds, result.generated_at);
    if (waveform) {
      result.waveform = std::move(*waveform);
    } else {
      result.diagnostics.push_back("waveform generation unavailable: " + waveform.error().text());
    }
  }

  NUVRA_TRY(enter_ingest_stage("transcript", 80));
  const std::string runtime(trim(*request.speech_runtime));
  // What resolving a remote source noted about its transcript sources goes with a missing
  // transcript, ahead of the recognisers' own notes.
  std::vector<std::string> carried;
  for (const std::string& note : result.resolved_media.diagnostics) {
    if (cache::is_transcript_source_note(note)) carried.push_back(note);
  }
  if (caption_transcript) {
    result.transcript = std::move(*caption_transcript);
  } else if (local) {
    result.transcript = ingest_local_transcript({
        .media = *local,
        .cache_dir = cache_dir,
        .generated_at = result.generated_at,
        .generate_transcript = *request.generate_transcript,
        .transcript_language = transcript_language,
        .speech_runtime = runtime,
        .has_audio = result.audio_streams > 0,
        .duration_seconds = result.duration_seconds,
        .project_id = project_id,
    });
    if (!source.local_path) {
      // A local copy exists only where the rights allow fetching the media, which are the
      // same decisions that allow recognising its speech.
      if (result.transcript.status == "succeeded") {
        result.transcript.source = remote_asr_source(source, std::move(result.transcript.source));
      } else if (*request.generate_transcript) {
        if (runtime == "none" || runtime == "disabled") {
          carried.push_back(remote_label(source) + " ASR skipped because speechRuntime=none.");
        }
        auto& notes = result.transcript.diagnostics;
        notes.insert(notes.begin(), carried.begin(), carried.end());
      }
    }
  } else {
    const std::string label = remote_label(source);
    std::vector<std::string> notes = std::move(carried);
    if (!*request.generate_transcript) {
      result.transcript =
          placeholder("disabled", {}, "transcript generation disabled for this ingest request.",
                      result.generated_at, transcript_language);
    } else {
      if (runtime == "none" || runtime == "disabled") {
        notes.push_back(label + " ASR skipped because speechRuntime=none.");
      } else {
        if (!rights.user_confirmed_processable) {
          notes.push_back(label +
                          " ASR skipped; user has not confirmed the remote media is processable.");
        }
        if (!rights.analysis_only && !rights.allow_download_cache) {
          notes.push_back(label +
                          " ASR skipped by rights policy; audio sampling/cache is not allowed.");
        }
      }
      result.transcript = placeholder(
          "none", std::move(notes),
          "transcript unavailable; remote media has no cached local file and no caption "
          "transcript was resolved.",
          result.generated_at, transcript_language);
    }
  }
  append(result.diagnostics, result.transcript.diagnostics);
  result.scene_tags = build_scene_tags(local ? local->string() : source.locator, result.streams,
                                       result.transcript, result.shot_boundaries.size());

  NUVRA_TRY(enter_ingest_stage("frame-analysis", 88));
  result.visual_analysis = analyse_visuals(result.filmstrip, result.streams, result.transcript,
                                           result.shot_boundaries, now_rfc3339());

  NUVRA_TRY(enter_ingest_stage("source-intelligence-index", 92));
  if (auto index = build_source_intelligence_index(cache_dir, cache_key, request, result)) {
    result.source_intelligence = std::move(*index);
  } else {
    result.diagnostics.push_back("source intelligence index unavailable: " + index.error().text());
  }
  result.render_audio_path = find_render_audio(local, cache_dir);

  NUVRA_TRY(enter_ingest_stage("manifest", 96));
  result.schema_version = 1;
  NUVRA_TRY(
      storage::write_file_atomic(result.manifest_path, to_json_text(result, json::Style::kPretty)));
  cache::commit_ingest_bundle_to_cache(project_id, cache_key, cache_dir);
  return result;
}

}  // namespace nuvra::commands::video_editor
