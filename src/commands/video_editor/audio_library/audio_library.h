// The built-in sound-effect and music libraries: their recordings written into a video project
// as files named by their digest, the asset entries that describe them, the music choice, and
// the collection of a project's library files that may be previewed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::commands::video_editor::audio_library {

inline constexpr std::string_view kSfxSchema = "nuvra.video.sfx.v1";
inline constexpr std::string_view kMusicSchema = "nuvra.video.music.v1";

// A catalogue track of bars × 240 ÷ bpm + 0.001 seconds (bpm 1 when absent, no bars when
// "bars" is not a number) lasts at least `duration_seconds`; a NaN length never does.
bool music_track_covers_duration(const boost::json::value& track, double duration_seconds);
// The entry is an "audio" "project-file" asset whose metadata carries the library's schema.
bool is_library_project_audio(const boost::json::value& entry, std::string_view schema);

// The catalogues carried in the program.
std::string_view sfx_catalog_text();
std::string_view music_catalog_text();

// `target` is the project folder joined with "Artifacts/<kind>/<digest>.flac"; the folders on
// the way are made or must be their own canonical paths.
Status write_library_asset_file(const std::filesystem::path& project_folder, std::string_view kind,
                                const std::filesystem::path& target, std::string_view bytes);
// The project's library files of `kind` that still carry the digest they are named by.
std::vector<std::filesystem::path> collect_library_asset_files(
    const std::filesystem::path& workspace_root, const std::filesystem::path& project_folder,
    const boost::json::array& assets, std::string_view schema, std::string_view kind);
bool file_matches_sha256(const std::filesystem::path& path, std::string_view expected);

// The project's sound-effect and music files opened for the web view's preview; a refused file
// is logged as a warning and the next one tried. Never fails.
void allow_sfx_preview(const std::filesystem::path& workspace_root,
                       const std::filesystem::path& project_folder, const boost::json::array& assets);
void allow_music_preview(const std::filesystem::path& workspace_root,
                         const std::filesystem::path& project_folder,
                         const boost::json::array& assets);

using PlacedAsset = std::pair<boost::json::value, std::filesystem::path>;

Result<std::vector<PlacedAsset>> add_sfx_assets(const std::filesystem::path& workspace_root,
                                                const std::filesystem::path& project_folder,
                                                const std::vector<std::string>& sound_ids);

Result<boost::json::value> pick_music_track(std::string_view mood, double duration_seconds,
                                            std::optional<double> bpm);
Result<PlacedAsset> build_music_asset(const std::filesystem::path& workspace_root,
                                      const std::filesystem::path& project_folder,
                                      const boost::json::value& track);

}  // namespace nuvra::commands::video_editor::audio_library
