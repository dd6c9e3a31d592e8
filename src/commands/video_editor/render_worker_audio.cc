// The frozen project audio plan, the sidecar mix or silence, and the worker audio evidence.
#include "commands/video_editor/render_worker_audio.h"

#include <cmath>
#include <fstream>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/video_editor/render_jobs.h"
#include "commands/video_editor/render_lock.h"
#include "platform/process.h"
#include "storage/runtime_root.h"
#include "storage_plane/state_layout.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// The error code for any structural problem in the snapshot's audio plan: a wrong type, a missing
// required field or a repeated id. Missing assets and missing paths have codes of their own.
constexpr std::string_view kAudioInvalid = "video_render_snapshot_audio_invalid";

Error audio_invalid() { return Error(std::string(kAudioInvalid)); }

// A short name for the lookup, so that it can be nested without a check between the steps, as in
// asset, then "metadata", then "ingest".
const bj::value& at(const bj::value& v, std::string_view key) {
  return json_member_or_null(v, key);
}

// An infinite or not-a-number value counts as no number, so it cannot spread into the later
// divisions and comparisons.
std::optional<double> finite_of(const bj::value& v) {
  auto d = json_number(v);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

// A required finite number.
Result<double> required_number(const bj::value& v) {
  auto d = finite_of(v);
  if (!d) return std::unexpected(audio_invalid());
  return *d;
}
// An optional finite number: absent and null give the fallback, another type is invalid.
Result<double> optional_number(const bj::value& v, double fallback) {
  if (v.is_null()) return fallback;
  return required_number(v);
}
// An absent or null flag means false. Another type is refused rather than read as true or false,
// so a 0 or "false" makes the plan invalid.
Result<bool> optional_flag(const bj::value& v) {
  if (v.is_null()) return false;
  if (!v.is_bool()) return std::unexpected(audio_invalid());
  return v.get_bool();
}
// The trim is used just for the blank test. The text is returned as it stands, so ids that differ
// in their outer spaces stay different ids.
Result<std::string> required_text(const bj::value& v) {
  if (!v.is_string() || trim(v.get_string()).empty()) return std::unexpected(audio_invalid());
  return std::string(v.get_string());
}
// An optional text: absent and null give none, another type is invalid.
Result<std::optional<std::string>> optional_text(const bj::value& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return std::unexpected(audio_invalid());
  return std::optional<std::string>(std::string(v.get_string()));
}

// The value of one hexadecimal digit in either case, or -1 for another character, which lets the
// caller refuse a broken percent escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a number that may be written as JSON text, as ffprobe does with durations ("12.480000").
// The whole trimmed text must be used up, so "N/A" and "12.5s" give none. strtod also accepts
// "inf" and "nan", so the caller must still test the result with isfinite.
std::optional<double> numeric(const bj::value& v) {
  if (auto d = finite_of(v)) return d;
  if (!v.is_string()) return std::nullopt;
  const std::string text(trim(v.get_string()));
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return d;
}

std::string display(const fs::path& p) { return p.string(); }

}  // namespace

// Takes the keys in the order given and returns the first text that is not blank, trimmed. A value
// of another type is passed over and is not an error.
std::optional<std::string> first_nonblank_string(const bj::value& object,
                                                 std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    const bj::value& v = at(object, k);
    if (!v.is_string()) continue;
    std::string_view t = trim(v.get_string());
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

std::optional<std::string> local_path_from_uri(std::string_view raw) {
  const std::string_view text = trim(raw);
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.size() >= 7 && ascii_lowercase(text.substr(0, 7)) == "file://") {
    std::string_view rest = text.substr(7);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view path = rest.substr(slash);
    // The query and fragment are cut before decoding. An escaped "%3F" therefore stays in the file
    // name as a question mark instead of ending it.
    if (const std::size_t cut = path.find_first_of("?#"); cut != std::string_view::npos) {
      path = path.substr(0, cut);
    }
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (path[i] != '%') {
        decoded += path[i];
        continue;
      }
      // An escape needs two more characters. For "%41" at the very end, i + 2 is the last index
      // and passes; "%4" there is refused.
      if (i + 2 >= path.size()) return std::nullopt;
      const int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // The test for NUL is repeated after decoding because "%00" can bring one in, and the escapes
    // can also form bytes that are not valid UTF-8.
    if (decoded.empty() || !is_valid_utf8(decoded) || decoded.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    return decoded;
  }
  // A drive path needs the separator after the colon: "C:/a.wav" and "C:\a.wav" pass, while
  // "C:a.wav" does not.
  const bool drive = text.size() >= 3 &&
                     ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')) &&
                     text[1] == ':' && (text[2] == '/' || text[2] == '\\');
  if (text.starts_with("/") || text.starts_with("./") || text.starts_with("../") || drive) {
    return std::string(text);
  }
  return std::nullopt;
}

// Looks for the asset's media file from the resolved ingest result down to the asset's own URI,
// and the first text found wins even if no such file exists; audio_source_digests finds that out
// later. Metadata paths are taken as written, and just the URI goes through local_path_from_uri.
std::optional<std::string> asset_local_path(const bj::value& asset) {
  const bj::value& metadata = at(asset, "metadata");
  const bj::value& ingest = at(metadata, "ingest");
  if (auto p =
          first_nonblank_string(at(ingest, "resolvedMedia"), {"path", "localPath", "sourcePath"}))
    return p;
  if (auto p = first_nonblank_string(at(ingest, "source"), {"path", "localPath", "sourcePath"}))
    return p;
  if (auto p = first_nonblank_string(at(metadata, "ingestJob"), {"sourcePath", "path"})) return p;
  if (auto p = first_nonblank_string(metadata, {"sourcePath", "localPath", "path"})) return p;
  if (const bj::value& uri = at(asset, "uri"); uri.is_string()) {
    if (auto p = local_path_from_uri(uri.get_string())) return p;
  }
  const bj::value& kind = at(asset, "kind");
  if (kind.is_string() && kind.get_string() == "video") {
    // A preview file is the last resort: better its sound than none.
    if (auto p = first_nonblank_string(at(ingest, "proxy"), {"path"})) return p;
    if (auto p = first_nonblank_string(metadata, {"nativePreviewPath"})) return p;
    if (auto p = first_nonblank_string(metadata, {"proxyPath"})) return p;
  }
  return std::nullopt;
}

// Builds the mix plan from the snapshot alone, with times turned from frames into seconds, and
// gives none when no clip is audible. It reads the snapshot and no media file, so the same
// snapshot gives the same plan and its digest can be built again for comparison.
Result<std::optional<VideoEditorAudioMixRequest>> build_frozen_audio_mix_request(
    const bj::value& snapshot) {
  using Out = std::optional<VideoEditorAudioMixRequest>;
  if (!snapshot.is_object()) return std::unexpected(audio_invalid());
  NUVRA_TRY_LET(std::string project_id, required_text(at(snapshot, "projectId")));
  const bj::value& timeline = at(snapshot, "timeline");
  if (!timeline.is_object()) return std::unexpected(audio_invalid());
  NUVRA_TRY_LET(double fps, required_number(at(timeline, "fps")));
  // A rate of 0 becomes 30 and other rates below 1 become 1, so the divisions by f below cannot be
  // by zero.
  const double f = fps == 0 ? 30 : std::max(fps, 1.0);
  NUVRA_TRY_LET(double duration_frames, required_number(at(timeline, "durationFrames")));
  const bj::array* tracks = at(timeline, "tracks").if_array();
  const bj::array* assets = at(snapshot, "assets").if_array();
  if (!tracks || !assets) return std::unexpected(audio_invalid());
  // The pointers lead into the snapshot's own asset array, which the caller keeps unchanged during
  // this call, so no asset is copied.
  std::unordered_map<std::string, const bj::value*> index;
  for (const bj::value& asset : *assets) {
    if (!asset.is_object()) return std::unexpected(audio_invalid());
    NUVRA_TRY_LET(std::string id, required_text(at(asset, "id")));
    // A repeated asset id is refused, because a clip's assetRef could then mean either of two
    // files.
    if (!index.emplace(std::move(id), &asset).second) return std::unexpected(audio_invalid());
  }
  struct TrackFlags {
    bool solo = false, hidden = false, muted = false;
  };
  // One entry per track in the order of the tracks array, so index i means the same track in both.
  // The flags need a pass of their own because a solo on the last track already silences the
  // first.
  std::vector<TrackFlags> flags;
  bool any_solo = false;
  for (const bj::value& track : *tracks) {
    if (!track.is_object()) return std::unexpected(audio_invalid());
    TrackFlags t;
    NUVRA_TRY_ASSIGN(t.solo, optional_flag(at(track, "solo")));
    NUVRA_TRY_ASSIGN(t.hidden, optional_flag(at(track, "hidden")));
    NUVRA_TRY_ASSIGN(t.muted, optional_flag(at(track, "muted")));
    any_solo = any_solo || t.solo;
    flags.push_back(t);
  }
  std::unordered_set<std::string> solo_ids;
  for (std::size_t i = 0; i < tracks->size(); ++i) {
    // Track ids are required just when some track is solo. This loop then checks every track's id,
    // and the as_string call in the next loop relies on that, since it throws on another type.
    if (!any_solo) break;
    NUVRA_TRY_LET(std::string id, required_text(at((*tracks)[i], "id")));
    if (flags[i].solo) solo_ids.insert(id);
  }
  VideoEditorAudioMixRequest request;
  std::unordered_set<std::string> clip_ids;
  for (std::size_t i = 0; i < tracks->size(); ++i) {
    const bj::value& track = (*tracks)[i];
    // The kind is read before the hidden and muted test, so a kind of the wrong type makes the
    // plan invalid even on a silent track.
    NUVRA_TRY_LET(auto kind, optional_text(at(track, "kind")));
    if (flags[i].hidden || flags[i].muted) continue;
    if (any_solo && !solo_ids.contains(std::string(at(track, "id").as_string()))) continue;
    if (kind != "audio" && kind != "video") continue;
    NUVRA_TRY_LET(auto role, optional_text(at(track, "audioRole")));
    const bj::array* clips = at(track, "clips").if_array();
    if (!clips) return std::unexpected(audio_invalid());
    for (const bj::value& clip : *clips) {
      if (!clip.is_object()) return std::unexpected(audio_invalid());
      NUVRA_TRY_LET(auto clip_kind, optional_text(at(clip, "kind")));
      if (clip_kind != "audio" && clip_kind != "video") continue;
      const bj::value& audio = at(clip, "audio");
      if (!audio.is_null() && !audio.is_object()) return std::unexpected(audio_invalid());
      NUVRA_TRY_LET(bool muted, optional_flag(at(audio, "muted")));
      // Muted clips and clips without length leave here, before their id, asset and start are
      // required. An incomplete clip that makes no sound therefore does not stop the render.
      if (muted) continue;
      NUVRA_TRY_LET(double frames, required_number(at(clip, "durationFrames")));
      if (frames <= 0) continue;
      NUVRA_TRY_LET(std::string clip_id, required_text(at(clip, "id")));
      // Clip ids must be unique across the audible tracks together, not just within one, because
      // the digests and measurements name their clip by this id.
      if (!clip_ids.insert(clip_id).second) return std::unexpected(audio_invalid());
      NUVRA_TRY_LET(std::string asset_ref, required_text(at(clip, "assetRef")));
      NUVRA_TRY_LET(double start, required_number(at(clip, "startFrame")));
      NUVRA_TRY_LET(double source_in, optional_number(at(clip, "sourceInFrame"), 0));
      NUVRA_TRY_LET(double volume, optional_number(at(audio, "volume"), 1));
      NUVRA_TRY_LET(double fade_in, optional_number(at(audio, "fadeInFrames"), 0));
      NUVRA_TRY_LET(double fade_out, optional_number(at(audio, "fadeOutFrames"), 0));
      // A clip whose asset or local path cannot be found ends the plan with an error. Leaving it
      // out would give a render that lacks a sound without saying so.
      auto found = index.find(asset_ref);
      if (found == index.end())
        return fail(std::string("video_render_snapshot_audio_asset_missing"));
      NUVRA_TRY_LET(auto asset_kind, optional_text(at(*found->second, "kind")));
      if (asset_kind != "audio" && asset_kind != "video") return std::unexpected(audio_invalid());
      auto path = asset_local_path(*found->second);
      if (!path) return fail(std::string("video_render_snapshot_audio_local_path_missing"));
      VideoEditorAudioMixClip c;
      c.audio_role = role;
      c.clip_id = clip_id;
      c.asset_id = asset_ref;
      c.path = *path;
      // Frames become seconds: at 30 fps a startFrame of 90 gives 3.0 and a length of 45 frames
      // gives 1.5. Negative starts and fades are raised to 0, and the volume is held between 0 and
      // 2, so 3.5 becomes 2.
      c.timeline_start_seconds = std::max(start, 0.0) / f;
      c.source_start_seconds = std::max(source_in, 0.0) / f;
      c.duration_seconds = frames / f;
      c.volume = std::clamp(volume, 0.0, 2.0);
      c.muted = false;
      c.fade_in_seconds = std::max(fade_in, 0.0) / f;
      c.fade_out_seconds = std::max(fade_out, 0.0) / f;
      request.clips.push_back(std::move(c));
    }
  }
  // None is a valid result and not a failure: run_frozen_project_audio_step then writes a silent
  // soundtrack.
  if (request.clips.empty()) return Out();
  request.project_id = project_id;
  request.duration_seconds = std::max(duration_frames / f, 0.05);
  request.sample_rate = 48000;
  request.channels = 2;
  return Out(std::move(request));
}

// Finds a tool in the render sidecar's folders, "bin" before the folder above it and the ".exe"
// name before the bare one. The system's search path is not used, so a missing sidecar is an error
// even where ffmpeg is installed.
Result<fs::path> resolve_managed_audio_tool(std::string_view name) {
  const fs::path sidecar =
      storage_plane::video_runtime_dir(storage::runtime_root()) / "render-sidecar";
  const std::string exe = std::string(name) + ".exe";
  // The bare name is this platform's form of the same executable.
  const fs::path candidates[] = {sidecar / "bin" / exe, sidecar / exe, sidecar / "bin" / name,
                                 sidecar / name};
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) return c;
  }
  return fail(std::string("video_render_managed_audio_runtime_missing"));
}

// Reads in blocks of 64 KiB, so a large media file is never held in memory whole. An empty file is
// no error and gives the digest of no bytes.
Result<std::string> sha256_file_hex(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The directory test is separate because on some systems a stream opens on a directory and fails
  // just at the first read.
  std::error_code ec;
  if (!in || fs::is_directory(path, ec))
    return fail(std::string("video_render_audio_source_unreadable"));
  Sha256Hasher hasher;
  std::vector<char> block(65536);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (in.bad()) return fail(std::string("video_render_audio_hash_failed"));
    // The last read usually comes up short and sets the end and fail bits, yet its bytes still
    // count. Hence gcount decides what is hashed and not the stream's state.
    if (in.gcount() > 0)
      hasher.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
  }
  return hasher.hex_final();
}

// The length in seconds of the first audio stream, from the best source at hand: the stream's own
// duration, then its duration_ts times time_base, then the container's duration. The result is
// finite and above 0, or the call fails.
Result<double> probe_audio_duration(const fs::path& ffprobe, const fs::path& media) {
  platform::SpawnRequest request;
  request.program = ffprobe.string();
  request.args = {"-v", "error", "-show_streams", "-show_format", "-of", "json", media.string()};
  auto run = platform::run_captured(request, std::chrono::seconds(120));
  if (!run || !run->status.success()) return fail(std::string("video_render_audio_probe_failed"));
  auto parsed = json::parse(run->out);
  if (!parsed || !at(*parsed, "streams").is_array()) {
    return fail(std::string("video_render_audio_probe_invalid"));
  }
  const bj::array& streams = at(*parsed, "streams").get_array();
  const bj::value* audio = nullptr;
  bool has_video = false;
  for (const auto& s : streams) {
    const bj::value& type = at(s, "codec_type");
    if (type.is_string() && type.get_string() == "video") has_video = true;
    if (!audio && type.is_string() && type.get_string() == "audio") audio = &s;
  }
  if (!audio) return fail(std::string("video_render_audio_stream_missing"));
  std::optional<double> duration = numeric(at(*audio, "duration"));
  if (!duration) {
    const auto ts = numeric(at(*audio, "duration_ts"));
    const bj::value& base = at(*audio, "time_base");
    // With a duration_ts of 96000 and a time_base of "1/48000" this gives 96000 * 1 / 48000 = 2.0
    // seconds. A zero denominator gives no finite number and is refused by the last test.
    if (ts && base.is_string()) {
      const std::string_view b = base.get_string();
      if (const auto slash = b.find('/'); slash != std::string_view::npos) {
        const auto num = numeric(bj::value(b.substr(0, slash)));
        const auto den = numeric(bj::value(b.substr(slash + 1)));
        if (num && den) duration = *ts * *num / *den;
      }
    }
  }
  // The container's duration covers its longest stream. With a video stream present it could hide
  // a shorter sound, so it is used just for files without one.
  if (!duration && !has_video) duration = numeric(at(at(*parsed, "format"), "duration"));
  if (!duration || !std::isfinite(*duration) || *duration <= 0) {
    return fail(std::string("video_render_audio_duration_missing"));
  }
  return *duration;
}

// One entry per clip in plan order, so two results can be compared as whole arrays. A file shared
// by several clips is hashed once per call; the map is local, so a second call reads the files
// anew.
Result<bj::array> audio_source_digests(const std::optional<VideoEditorAudioMixRequest>& request) {
  bj::array out;
  if (!request) return out;
  std::map<std::string, std::string> read;
  for (const auto& clip : request->clips) {
    auto it = read.find(clip.path);
    if (it == read.end()) {
      std::error_code ec;
      if (!fs::is_regular_file(clip.path, ec))
        return fail(std::string("video_render_audio_source_unreadable"));
      NUVRA_TRY_LET(std::string digest, sha256_file_hex(clip.path));
      it = read.emplace(clip.path, std::move(digest)).first;
    }
    out.push_back(bj::object{{"clipId", clip.clip_id},
                             {"assetId", clip.asset_id ? bj::value(*clip.asset_id) : bj::value()},
                             {"sha256", it->second}});
  }
  return out;
}

// The plan as JSON for its digest. Unset optional fields are written as null and not left out.
// Changing a key name or adding a field here changes the digest of every plan and breaks
// comparison with digests already recorded.
bj::value audio_mix_request_json(const VideoEditorAudioMixRequest& request) {
  auto opt = [](const auto& o) { return o ? bj::value(*o) : bj::value(); };
  bj::array clips;
  for (const auto& c : request.clips) {
    clips.push_back(bj::object{{"audioRole", opt(c.audio_role)},
                               {"clipId", c.clip_id},
                               {"assetId", opt(c.asset_id)},
                               {"path", c.path},
                               {"timelineStartSeconds", c.timeline_start_seconds},
                               {"sourceStartSeconds", c.source_start_seconds},
                               {"durationSeconds", c.duration_seconds},
                               {"volume", opt(c.volume)},
                               {"muted", c.muted},
                               {"fadeInSeconds", opt(c.fade_in_seconds)},
                               {"fadeOutSeconds", opt(c.fade_out_seconds)}});
  }
  return bj::object{
      {"projectId", request.project_id},
      {"timelineRevision", opt(request.timeline_revision)},
      {"outputPath", opt(request.output_path)},
      {"durationSeconds", request.duration_seconds},
      {"sampleRate", request.sample_rate ? bj::value(*request.sample_rate) : bj::value()},
      {"channels", request.channels ? bj::value(*request.channels) : bj::value()},
      {"clips", std::move(clips)}};
}

// No plan is hashed as JSON null, so a silent timeline has a digest too and can be compared like
// the others.
Result<std::string> audio_mix_request_digest(
    const std::optional<VideoEditorAudioMixRequest>& request) {
  return canonical_json_sha256(request ? audio_mix_request_json(*request) : bj::value());
}

// The clip's end within its source must lie inside the measured sound, give or take the tolerance.
// With a start of 2.0, a length of 3.0 and a tolerance of 0.034, a source of 4.97 seconds passes
// (5.004) and one of 4.96 fails (4.994).
Status check_audio_source_long_enough(const VideoEditorAudioMixClip& clip, double measured,
                                      double tolerance) {
  if (clip.source_start_seconds + clip.duration_seconds > measured + tolerance) {
    return fail(std::string("video_render_audio_source_too_short"));
  }
  return {};
}

// Writes the 44-byte header for 16-bit PCM; `length` is the number of sample bytes that the caller
// writes after it.
Status write_wav_header(std::ostream& out, std::uint64_t length, std::uint32_t sample_rate,
                        std::uint16_t channels) {
  // The bytes are written one by one, lowest first, because WAV is little-endian whatever the
  // order of the machine.
  auto u32 = [&](std::uint32_t v) {
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    out.write(b, 4);
  };
  auto u16 = [&](std::uint16_t v) {
    const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
    out.write(b, 2);
  };
  out.write("RIFF", 4);
  // The RIFF size leaves out its own 8 leading bytes, so it is the sample bytes plus 36: 192000
  // bytes of sound give 192036.
  u32(length + 36 > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<std::uint32_t>(length + 36));
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(channels);
  u32(sample_rate);
  // Bytes per second, then bytes per sample frame, at 2 bytes a sample: 48000 Hz in stereo gives
  // 192000 and 4.
  u32(sample_rate * channels * 2U);
  u16(static_cast<std::uint16_t>(channels * 2U));
  u16(16);
  out.write("data", 4);
  u32(static_cast<std::uint32_t>(length));
  if (!out) return fail("write WAV header failed");
  return {};
}

// Makes the job's soundtrack from the frozen snapshot and records the evidence for it. Sources and
// ffmpeg are hashed before and after the mix, so the recorded digests belong to what was really
// used. The graph gets the soundtrack as the last step, so a failure on the way leaves it
// unchanged.
Status run_frozen_project_audio_step(std::string_view job_id, const fs::path& working_dir,
                                     const bj::value& snapshot, RenderGraph& graph) {
  NUVRA_TRY(check_render_job_not_cancelled());
  NUVRA_TRY_LET(auto request, build_frozen_audio_mix_request(snapshot));
  NUVRA_TRY_LET(bj::array first_sources, audio_source_digests(request));
  NUVRA_TRY_LET(fs::path ffmpeg, resolve_managed_audio_tool("ffmpeg"));
  NUVRA_TRY_LET(fs::path ffprobe, resolve_managed_audio_tool("ffprobe"));
  NUVRA_TRY_LET(std::string first_runtime, sha256_file_hex(ffmpeg));
  const bj::value& timeline = json_member_or_null(snapshot, "timeline");
  const auto timeline_invalid = [] {
    return fail(std::string("video_render_audio_timeline_invalid"));
  };
  auto fps = finite_of(at(timeline, "fps"));
  if (!at(timeline, "fps").is_number()) return timeline_invalid();
  // One frame and a millisecond, about 0.034 seconds at 30 fps, since a source may end a fraction
  // of a frame before the clip does.
  const double tolerance = 1.0 / *fps + 0.001;
  bj::array measurements;
  if (request) {
    // Clips cut from the same file share one probe, but the length check below still runs for each
    // clip with its own range.
    std::map<std::string, double> probed;
    for (const auto& clip : request->clips) {
      auto it = probed.find(clip.path);
      if (it == probed.end()) {
        NUVRA_TRY_LET(double measured, probe_audio_duration(ffprobe, clip.path));
        it = probed.emplace(clip.path, measured).first;
      }
      NUVRA_TRY(check_audio_source_long_enough(clip, it->second, tolerance));
      measurements.push_back(
          bj::object{{"clipId", clip.clip_id},
                     {"audioDurationSeconds",
                      std::isfinite(it->second) ? bj::value(it->second) : bj::value()}});
    }
  }
  const bj::value& frames_value = at(timeline, "durationFrames");
  if (!frames_value.is_number() || !at(timeline, "fps").is_number()) return timeline_invalid();
  const double expected = *finite_of(frames_value) / *fps;
  update_video_job_progress("mix-frozen-project-audio", 18);
  fs::path soundtrack;
  bj::array processing;
  std::size_t clip_count = 0;
  if (!request) {
    const fs::path pcm = working_dir / "snapshot-silence.pcm";
    soundtrack = working_dir / "snapshot-audio.wav";
    // 48000 sample frames a second, each with 2 channels of 2 bytes: 2 seconds of timeline need
    // 384000 bytes.
    const auto bytes = static_cast<std::uint64_t>(std::ceil(expected * 48000 * 4));
    {
      std::error_code ec;
      { std::ofstream create(pcm, std::ios::binary | std::ios::trunc); }
      fs::resize_file(pcm, bytes, ec);
      std::ofstream out(soundtrack, std::ios::binary | std::ios::trunc);
      std::ifstream in(pcm, std::ios::binary);
      if (ec || !out || !in || !write_wav_header(out, bytes, 48000, 2)) {
        return fail(std::string("video_render_audio_silence_failed"));
      }
      out << in.rdbuf();
      out.flush();
      // Copying from an empty buffer sets the fail bit although nothing went wrong, so the
      // stream's state counts just when there were bytes to copy.
      if (bytes > 0 && !out) return fail(std::string("video_render_audio_silence_failed"));
    }
    std::error_code ec;
    // Both streams were closed at the end of the block above, which Windows needs before it
    // deletes a file. A file that is already gone counts as a failure too, because remove then
    // returns false.
    if (!fs::remove(pcm, ec) || ec)
      return fail(std::string("video_render_audio_silence_cleanup_failed"));
    processing.push_back("empty or muted timeline; silent soundtrack preserved");
  } else {
    soundtrack = working_dir / "snapshot-audio.m4a";
    // The output file is the mix's own business: the plan's digest is of the plan as the
    // snapshot yields it, which the authority check rebuilds without an output path.
    VideoEditorAudioMixRequest mix = *request;
    mix.output_path = soundtrack.string();
    NUVRA_TRY_LET(NativeAudioMixResult mixed, mix_timeline_audio_native(mix, ffmpeg.string()));
    // The mixer's own report must name every planned clip and the timeline's length to within a
    // millisecond; otherwise a clip may have been dropped.
    if (mixed.clip_count != request->clips.size() ||
        std::fabs(mixed.duration_seconds - expected) > 0.001) {
      return fail(std::string("video_render_audio_mix_incomplete"));
    }
    for (const auto& n : mixed.notes) processing.push_back(bj::value(n));
    clip_count = request->clips.size();
  }
  // The mix can take long, so a cancel that came meanwhile is noticed here before the files are
  // hashed again.
  NUVRA_TRY(check_render_job_not_cancelled());
  NUVRA_TRY_LET(bj::array second_sources, audio_source_digests(request));
  // A source edited or replaced during the mix gives another digest. The soundtrack might then
  // hold either content, so the step fails.
  if (second_sources != first_sources)
    return fail(std::string("video_render_audio_source_changed"));
  NUVRA_TRY_LET(double measured, probe_audio_duration(ffprobe, soundtrack));
  // The finished file is measured as well, not just the mixer's report. The margin is at least
  // 0.05 seconds: 30 fps uses 0.05, while 10 fps uses its own 0.101.
  if (std::fabs(measured - expected) > std::max(tolerance, 0.05)) {
    return fail(std::string("video_render_audio_mix_duration_mismatch"));
  }
  NUVRA_TRY_LET(std::string second_runtime, sha256_file_hex(ffmpeg));
  if (second_runtime != first_runtime)
    return fail(std::string("video_render_audio_runtime_changed"));
  const bj::value& revision = at(snapshot, "revision");
  NUVRA_TRY_LET(std::string request_digest, audio_mix_request_digest(request));
  NUVRA_TRY_LET(std::string output_digest, sha256_file_hex(soundtrack));
  bj::object evidence;
  evidence["schemaVersion"] = 1;
  evidence["revisionId"] = at(revision, "revisionId");
  evidence["contentHash"] = at(revision, "contentHash");
  evidence["requestDigest"] = request_digest;
  evidence["sourceDigests"] = first_sources;
  evidence["outputDigest"] = output_digest;
  evidence["outputPath"] = display(soundtrack);
  evidence["clipCount"] = static_cast<std::uint64_t>(clip_count);
  // JSON has no form for infinity or not-a-number, so such a value is recorded as null.
  evidence["durationSeconds"] = std::isfinite(expected) ? bj::value(expected) : bj::value();
  evidence["measuredDurationSeconds"] = std::isfinite(measured) ? bj::value(measured) : bj::value();
  evidence["inputAudioMeasurements"] = std::move(measurements);
  evidence["processingDiagnostics"] = std::move(processing);
  evidence["engine"] = request ? "managed-ffmpeg" : "pcm-silence";
  evidence["binaryDigest"] = first_runtime;
  // The evidence and its diagnostic go into the job record in a single update, so a reader does
  // not find one without the other.
  auto recorded = update_render_job(job_id, [&](VideoEditorRenderJobRecord& job) {
    job.worker_audio_mix = bj::value(evidence);
    job.diagnostics.push_back({"info", "frozen-project-audio-mixed",
                               fmt::format("Frozen project audio mixed: {} clips, {:.3f} seconds.",
                                           clip_count, expected)});
  });
  if (!recorded) return fail(std::string("video_render_job_missing"));
  graph.single_audio_track_resource = soundtrack.string();
  return {};
}

// Hashes the soundtrack again and compares it with the digest in the job's evidence, so a file
// changed since the mix is refused. A record without evidence or without a path fails as missing,
// not as changed.
Status verify_worker_audio_evidence(const domain::video_records::VideoEditorRenderJobRecord& job) {
  if (!job.worker_audio_mix) return fail(std::string("video_render_worker_audio_missing"));
  const bj::value& path = at(*job.worker_audio_mix, "outputPath");
  if (!path.is_string()) return fail(std::string("video_render_worker_audio_missing"));
  NUVRA_TRY_LET(std::string digest, sha256_file_hex(std::string(path.get_string())));
  const bj::value& stated = at(*job.worker_audio_mix, "outputDigest");
  if (!stated.is_string() || stated.get_string() != digest) {
    return fail(std::string("video_render_worker_audio_changed"));
  }
  return {};
}

}  // namespace nuvra::commands::video_editor
