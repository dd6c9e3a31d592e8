// Joining audio assets: the parts checked against the library before ffmpeg starts, the joined
// file written under a partial name and renamed in, then recorded like any project audio file.
#include "domain/connectors/adapters/audio/audio_concat.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/audio_assets/audio_asset_store.h"
#include "domain/company/project_workspace.h"
#include "domain/connectors/adapters/audio/cloud_shared.h"
#include "domain/connectors/adapters/audio/transcript_assets.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

struct Codec {
  const char* codec;
  const char* extension;
  const char* mime;
};

Codec codec_for(const fs::path& first_part) {
  std::string ext = first_part.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  ext = ascii_lowercase(ext);
  if (ext == "wav") return {"pcm_s16le", "wav", "audio/wav"};
  if (ext == "flac") return {"flac", "flac", "audio/flac"};
  if (ext == "opus" || ext == "ogg") return {"libopus", "ogg", "audio/ogg"};
  return {"aac", "m4a", "audio/mp4"};
}

Result<std::string> read_bytes(const fs::path& path) {
  auto text = storage::read_file_if_exists(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return fail("{} is gone", path.string());
  return std::move(**text);
}

}  // namespace

std::uint32_t concat_gap_ms(std::optional<std::uint32_t> gap_ms) {
  return gap_ms ? std::min<std::uint32_t>(*gap_ms, 2000) : 150;
}

std::string concat_filter_graph(std::size_t parts, std::uint32_t gap_ms) {
  std::string graph;
  std::string joined;
  for (std::size_t i = 0; i < parts; ++i) {
    graph += fmt::format(
        "[{}:a]aresample=44100,aformat=sample_rates=44100:channel_layouts=mono[p{}];", i, i);
    joined += fmt::format("[p{}]", i);
    if (i + 1 < parts) {
      graph +=
          fmt::format("anullsrc=r=44100:cl=mono,atrim=duration={:.3f}[g{}];", gap_ms / 1000.0, i);
      joined += fmt::format("[g{}]", i);
    }
  }
  return graph + joined + fmt::format("concat=n={}:v=0:a=1[out]", 2 * parts - 1);
}

Result<AudioConcatResult> concat_audio_parts(const AudioConcatInput& input) {
  if (input.part_asset_ids.size() < 2) return fail("audio_concat needs at least two parts");
  if (input.part_asset_ids.size() > kMaxConcatParts) {
    return fail("a reading is at most 20 parts; split the text into chapters");
  }
  std::vector<audio_assets::AudioAssetRecord> parts;
  {
    NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
    for (const std::string& id : input.part_asset_ids) {
      NUVRA_TRY_LET(auto part, audio_assets::load_audio_asset(db, id));
      if (!part) return fail("audio part {} is not in the library", id);
      std::error_code ec;
      if (is_blank(part->storage_path) || !fs::is_regular_file(part->storage_path, ec)) {
        return fail("audio part {} has no audio file", id);
      }
      parts.push_back(std::move(*part));
    }
  }
  const std::optional<std::string> project = input.project_id && !is_blank(*input.project_id)
                                                 ? input.project_id
                                                 : std::optional<std::string>(parts[0].project_id);
  auto root = company::resolve_project_workspace_root(
      project ? std::optional<std::string_view>(*project) : std::nullopt);
  if (!root) return fail("audio_concat staging failed: {}", root.error().text());
  const fs::path folder = root->workspace_root / "Artifacts" / "Audio";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("audio_concat staging failed: {}", ec.message());
  const Codec codec = codec_for(parts[0].storage_path);
  const std::string uuid = new_uuid_v4();
  const fs::path target = folder / fmt::format("audio-concat-{}.{}", uuid, codec.extension);
  const fs::path partial =
      folder / fmt::format(".audio-concat-{}.partial.{}", uuid, codec.extension);

  platform::SpawnRequest request{
      .program = platform::media_tool_path("NUVRA_VIDEO_FFMPEG", "ffmpeg"),
      .args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"}};
  for (const auto& part : parts) {
    request.args.push_back("-i");
    request.args.push_back(part.storage_path);
  }
  request.args.emplace_back("-filter_complex");
  request.args.push_back(concat_filter_graph(parts.size(), concat_gap_ms(input.gap_ms)));
  for (std::string arg : {std::string("-map"), std::string("[out]"), std::string("-c:a"),
                          std::string(codec.codec), partial.string()}) {
    request.args.push_back(std::move(arg));
  }
  auto run = platform::run_captured(request, std::chrono::minutes(10));
  if (!run) {
    fs::remove(partial, ec);
    if (run.error().kind == platform::CaptureFailure::Kind::kStart) {
      return fail("audio_concat could not start ffmpeg: {}", run.error().message);
    }
    return fail("audio_concat failed: {}",
                run.error().message.empty() ? std::string("ffmpeg error") : run.error().message);
  }
  if (!run->status.success()) {
    fs::remove(partial, ec);
    const std::string_view cause = trim(run->err);
    return fail("audio_concat failed: {}",
                cause.empty() ? std::string_view("ffmpeg error") : cause);
  }
  fs::rename(partial, target, ec);
  if (ec) {
    fs::remove(partial, ec);
    return fail("audio_concat staging failed: {}", ec.message());
  }

  AudioConcatResult out;
  for (const auto& part : parts) {
    std::uint64_t ms = part.duration_ms.value_or(0);
    if (ms == 0) ms = probe_audio_duration_ms(part.storage_path).value_or(0);
    out.parts_ms.push_back(ms);
  }
  if (const auto measured = probe_audio_duration_ms(target); measured && *measured > 0) {
    out.duration_ms = *measured;
  }
  bj::array joined;
  for (const std::string& id : input.part_asset_ids) joined.emplace_back(id);
  bj::object metadata{{"joinedFrom", std::move(joined)}, {"gapMs", concat_gap_ms(input.gap_ms)}};
  if (input.text) metadata["text"] = *input.text;
  auto bytes = read_bytes(target);
  if (!bytes) {
    fs::remove(target, ec);
    return fail("audio_concat staging failed: {}", bytes.error().text());
  }
  auto asset = insert_project_file_asset(target, sha256_hex_of_bytes(*bytes), bytes->size(),
                                         "audio", codec.mime, out.duration_ms,
                                         bj::value(std::move(metadata)), project);
  if (!asset) {
    fs::remove(target, ec);
    return std::unexpected(asset.error());
  }
  out.asset = audio_assets::audio_asset_to_json(*asset);
  out.output_path = target.string();
  return out;
}

}  // namespace nuvra::domain::connectors::adapters::audio
