// Still pictures of local videos: one JPEG frame taken with ffmpeg and cached under a name made
// from the video's path, size and modification time. A board cover is the frame at 0.1 s, 640
// wide; a record cover, of media-job videos, the third frame fitted into 640 x 640 from local
// MOV, Matroska or WebM files only. Every failure is simply no poster.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::domain::design_boards {

enum class VideoPosterKind { kBoard, kRecord };

std::optional<std::filesystem::path> extract_video_poster(const std::filesystem::path& cache_folder,
                                                          std::string_view video_path,
                                                          std::string_view ffmpeg,
                                                          VideoPosterKind kind);
// "<cache>/board-covers", as display text.
std::optional<std::string> board_video_cover(std::string_view video_path);
// "<cache>/video-record-covers".
std::optional<std::filesystem::path> video_record_cover(std::string_view video_path);
// The body of `design_board_video_still`: a board cover for a WebM, MP4, MOV or M4V path, none
// for any other path without touching the file.
std::optional<std::string> design_board_video_still(std::string_view video_path);

// A media file's length in seconds by ffprobe (NUVRA_VIDEO_FFPROBE, else "ffprobe"): the first
// finite positive duration it prints; none for a missing file or any failure.
std::optional<double> probe_media_duration(std::string_view path);

}  // namespace nuvra::domain::design_boards
