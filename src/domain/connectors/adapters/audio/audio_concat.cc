// Joining audio assets: the parts checked against the library before ffmpeg starts, the joined
// file written in the data folder's temp and then staged into the managed audio storage (a
// temporary name and a rename), then recorded as a new asset.
#include "domain/connectors/adapters/audio/audio_concat.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/audio_assets/audio_asset_store.h"
#include "domain/connectors/adapters/audio/cloud_shared.h"
#include "domain/connectors/adapters/audio/transcript_assets.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// A bound on one join, so a stuck ffmpeg never holds the blocking pool for ever.
constexpr std::chrono::minutes kConcatTimeLimit{10};

// The encoder name goes to ffmpeg's -c:a, the extension names the working file and becomes the
// "format" metadata, and the mime type is stored with the new asset. They must agree, since ffmpeg
// is given no -f and picks the container from the extension.
struct Codec {
  const char* codec;
  const char* extension;
  const char* mime;
};

// Decides by the first part's extension alone, in any letter case; the content is not looked at.
// An mp3, an unlisted extension or none at all falls through to AAC in m4a.
Codec codec_for(const fs::path& first_part) {
  std::string ext = first_part.extension().string();
  // extension() keeps its dot, so ".WAV" has to lose it, and then its capitals, before the
  // comparisons below.
  if (!ext.empty()) ext.erase(0, 1);
  ext = ascii_lowercase(ext);
  if (ext == "wav" || ext == "wave") return {"pcm_s16le", "wav", "audio/wav"};
  if (ext == "flac") return {"flac", "flac", "audio/flac"};
  if (ext == "ogg" || ext == "oga" || ext == "opus") return {"libopus", "ogg", "audio/ogg"};
  return {"aac", "m4a", "audio/mp4"};
}

// An unmeasured length stays unmeasured instead of turning into 0; 1.2346 s becomes 1235 ms.
std::optional<std::uint64_t> rounded_ms(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  return static_cast<std::uint64_t>(std::llround(*seconds * 1000.0));
}

// Trailing line ends go first, otherwise "first\nlast\n" would give an empty line instead of
// "last". The result is a view into `text` and must not outlive it.
std::string_view last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const std::size_t start = text.find_last_of('\n');
  return start == std::string_view::npos ? text : text.substr(start + 1);
}

}  // namespace

// An asked 0 is kept and means no silence, unlike an absent gap, which gives 150; 5000 is cut to
// 2000.
std::uint32_t concat_gap_ms(std::optional<std::uint32_t> gap_ms) {
  return gap_ms ? std::min<std::uint32_t>(*gap_ms, 2000) : 150;
}

// With a gap, `parts` must be at least 2, because parts - 1 is the number of silences and is
// unsigned; concat_audio_assets refuses shorter lists before it calls this.
std::string concat_filter_graph(std::size_t parts, std::uint32_t gap_ms) {
  // One silence, split into a copy per gap. atrim reads a duration of 0 as "no limit", which
  // would make the silence endless and ffmpeg never finish, so no gap means no silence.
  const bool gaps = gap_ms > 0;
  std::string graph;
  if (gaps) {
    // A filter output label can be consumed only once, so three parts need asplit=2 with the
    // labels [g0] and [g1]. 150 ms is written as 0.150.
    graph = fmt::format("anullsrc=r=44100:cl=mono,atrim=duration={:.3f},asplit={}", gap_ms / 1000.0,
                        parts - 1);
    for (std::size_t i = 0; i + 1 < parts; ++i) graph += fmt::format("[g{}]", i);
    graph += ";";
  }
  std::string joined;
  for (std::size_t i = 0; i < parts; ++i) {
    // concat needs the same sample rate and channel layout in all its segments, so each part is
    // brought to the 44100 Hz mono of the silence.
    graph += fmt::format(
        "[{}:a]aresample=44100,aformat=sample_rates=44100:channel_layouts=mono[p{}];", i, i);
    joined += fmt::format("[p{}]", i);
    if (gaps && i + 1 < parts) joined += fmt::format("[g{}]", i);
  }
  // n counts the silences too: three parts with gaps make 2 * 3 - 1 = 5 segments, without gaps 3.
  // It must match the number of labels in `joined`.
  return graph + joined + fmt::format("concat=n={}:v=0:a=1[out]", gaps ? 2 * parts - 1 : parts);
}

Result<AudioConcatResult> concat_audio_assets(const AudioConcatInput& input) {
  if (input.part_asset_ids.size() < 2) return fail("audio_concat needs at least two parts");
  if (input.part_asset_ids.size() > kMaxConcatParts) {
    return fail("a reading is at most {} parts; split the text into chapters", kMaxConcatParts);
  }
  std::vector<audio_assets::AudioAssetRecord> parts;
  for (const std::string& id : input.part_asset_ids) {
    NUVRA_TRY_LET(auto part, load_audio_asset(id));
    if (!part) return fail("audio part {} is not in the library", id);
    std::error_code ec;
    // The error_code overload turns a failed file check into "not a regular file" instead of an
    // exception.
    if (part->kind != "audio" || !fs::is_regular_file(part->storage_path, ec)) {
      return fail("audio part {} has no audio file", id);
    }
    parts.push_back(std::move(*part));
  }
  const Codec codec = codec_for(parts[0].storage_path);
  const fs::path temp = storage_plane::data_dir() / "temp";
  // The clean-up calls further down reuse this code and ignore it, so a failed removal never hides
  // the error that is being reported.
  std::error_code ec;
  fs::create_directories(temp, ec);
  if (ec) return fail("audio_concat staging failed: {}", ec.message());
  // The fresh uuid keeps joins that run at the same time from writing to one file.
  const fs::path working = temp / fmt::format("audio-concat-{}.{}", new_uuid_v4(), codec.extension);

  platform::SpawnRequest request{
      .program = platform::media_tool_path("NUVRA_VIDEO_FFMPEG", "ffmpeg"),
      .args = {"-hide_banner", "-loglevel", "error", "-y"}};
  // The order of the -i arguments sets the [0:a], [1:a] numbers used in the filter graph, so it
  // must stay the order of `parts`.
  for (const auto& part : parts) {
    request.args.push_back("-i");
    request.args.push_back(part.storage_path);
  }
  request.args.emplace_back("-filter_complex");
  request.args.push_back(concat_filter_graph(parts.size(), concat_gap_ms(input.gap_ms)));
  // ffmpeg applies options to the file that follows them, so the output path has to come last.
  for (std::string arg : {std::string("-map"), std::string("[out]"), std::string("-c:a"),
                          std::string(codec.codec), working.string()}) {
    request.args.push_back(std::move(arg));
  }
  auto run = platform::run_captured(request, kConcatTimeLimit);
  if (!run) {
    fs::remove(working, ec);
    if (run.error().kind == platform::CaptureFailure::Kind::kStart) {
      return fail("audio_concat could not start ffmpeg: {}", run.error().message);
    }
    return fail("audio_concat failed: {}",
                run.error().message.empty() ? std::string("ffmpeg error") : run.error().message);
  }
  // A run that ended with a bad exit status still arrives as a value, and its cause is in the
  // captured stderr.
  if (!run->status.success()) {
    fs::remove(working, ec);
    const std::string cause(last_line(utf8_lossy(run->err)));
    return fail("audio_concat failed: {}", cause.empty() ? std::string("ffmpeg error") : cause);
  }

  // A blank project id counts as none, and the result then goes to the first part's project.
  const std::string project =
      input.project_id && !is_blank(*input.project_id) ? *input.project_id : parts[0].project_id;
  auto staged = stage_audio_output_file(working, project);
  if (!staged) {
    fs::remove(working, ec);
    return std::unexpected(staged.error());
  }
  // Hash and size are taken from the staged file, so the row describes the bytes that are really
  // stored.
  auto bytes = storage::read_file_if_exists(*staged);
  if (!bytes || !*bytes) {
    return fail("audio_concat readback failed: {}",
                bytes ? std::string("No such file or directory") : bytes.error().text());
  }

  AudioConcatResult out;
  out.duration_ms = rounded_ms(probe_media_duration(*staged));
  // One length per part in input order: the recorded one if there is one, else a probe, else 0.
  for (const auto& part : parts) {
    out.parts_ms.push_back(part.duration_ms
                               ? *part.duration_ms
                               : rounded_ms(probe_media_duration(part.storage_path)).value_or(0));
  }
  // The new asset inherits the first part's metadata, such as its voice, without the keys that
  // describe only that part. The erasing must come before "text" is set, or the new text would be
  // lost.
  bj::object metadata;
  if (const bj::object* first = parts[0].metadata.if_object()) metadata = *first;
  for (const char* key : {"text", "outputPath", "requestId", "idempotencyKey"}) {
    metadata.erase(key);
  }
  if (input.text && !is_blank(*input.text)) metadata["text"] = std::string(trim(*input.text));
  bj::array joined;
  for (const std::string& id : input.part_asset_ids) joined.emplace_back(id);
  metadata["joinedFrom"] = std::move(joined);
  metadata["format"] = codec.extension;
  // The row comes last, so an interrupted join can leave a file without a row but not a row
  // without its file.
  NUVRA_TRY_LET(auto asset,
                insert_project_file_asset(*staged, sha256_hex_of_bytes(**bytes), (*bytes)->size(),
                                          "audio", codec.mime, out.duration_ms,
                                          bj::value(std::move(metadata)), project));
  out.asset = std::move(asset);
  out.output_path = staged->string();
  return out;
}

Result<std::optional<audio_assets::AudioAssetRecord>> load_audio_asset(std::string_view id) {
  auto db = storage::open_app_database();
  if (!db) return fail("读取 audio asset 失败: {}", db.error().text());
  return audio_assets::load_audio_asset(*db, id);
}

}  // namespace nuvra::domain::connectors::adapters::audio
