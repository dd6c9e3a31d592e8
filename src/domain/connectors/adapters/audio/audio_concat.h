// Several audio assets of the library joined into one reading with short silences between
// them, saved as a new audio asset of the project.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/audio_assets/audio_asset_store.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::adapters::audio {

inline constexpr std::size_t kMaxConcatParts = 20;

struct AudioConcatInput {
  std::optional<std::string> project_id;
  std::vector<std::string> part_asset_ids;
  std::optional<std::string> text;
  std::optional<std::uint32_t> gap_ms;
  friend bool operator==(const AudioConcatInput&, const AudioConcatInput&) = default;
};
NUVRA_RECORD(AudioConcatInput, "AudioConcatInput", field("projectId", &T::project_id),
             field("partAssetIds", &T::part_asset_ids), field("text", &T::text),
             field("gapMs", &T::gap_ms))

struct AudioConcatResult {
  audio_assets::AudioAssetRecord asset;
  std::string output_path;
  // None when the joined file could not be measured.
  std::optional<std::uint64_t> duration_ms;
  std::vector<std::uint64_t> parts_ms;
};
NUVRA_RECORD(AudioConcatResult, "AudioConcatResult", field("asset", &T::asset),
             field("outputPath", &T::output_path), field("durationMs", &T::duration_ms),
             field("partsMs", &T::parts_ms))

// The silence between parts: the asked gap up to 2 s, 150 ms when none is asked.
std::uint32_t concat_gap_ms(std::optional<std::uint32_t> gap_ms);
// ffmpeg's -filter_complex for `parts` inputs joined with `gap_ms` of silence between them.
std::string concat_filter_graph(std::size_t parts, std::uint32_t gap_ms);

// 2 to 20 parts, each an audio asset with its file; ffmpeg writes
// "<data dir>/temp/audio-concat-<uuid>.<ext>" (the first part's kind of file), which is staged
// into the project's audio storage and recorded as a new asset whose metadata names the parts.
Result<AudioConcatResult> concat_audio_assets(const AudioConcatInput& input);

// One asset by id, or none; "读取 audio asset 失败: ..." for a database error.
Result<std::optional<audio_assets::AudioAssetRecord>> load_audio_asset(std::string_view id);

}  // namespace nuvra::domain::connectors::adapters::audio
