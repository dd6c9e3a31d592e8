// The recordings of the built-in sound effects and music tracks, linked into the program.
#pragma once

#include <optional>
#include <string_view>

namespace nuvra::commands::video_editor::audio_library {

std::optional<std::string_view> sfx_recording(std::string_view sound_id);
std::optional<std::string_view> music_recording(std::string_view track_id);

}  // namespace nuvra::commands::video_editor::audio_library
