// Test media for render tests, made and read by the real ffmpeg: coloured clips with a tone,
// still pictures, the colour of one pixel at a time of a video, and render XML documents.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"

namespace nuvra::commands::video_editor::testing {

inline bool run_ffmpeg(std::vector<std::string> args) {
  platform::SpawnRequest request;
  request.program = "ffmpeg";
  // With -y ffmpeg overwrites an existing file instead of asking, which would stall or fail a test
  // run.
  request.args = {"-y", "-hide_banner", "-loglevel", "error"};
  request.args.insert(request.args.end(), args.begin(), args.end());
  auto run = platform::run_captured(request, std::chrono::seconds(120));
  // A process that could not be run and one that ended with an error both give false.
  return run && run->status.success();
}

// A clip of one colour, `seconds` long at 30 fps, with a 440 Hz tone when `tone`.
inline bool make_clip(const std::filesystem::path& path, const std::string& colour, double seconds,
                      int w, int h, bool tone = true) {
  // The lavfi input generates the picture, so no sample file is needed: red at 640x360 for one
  // second becomes "color=c=red:s=640x360:r=30:d=1".
  std::vector<std::string> args{"-f", "lavfi", "-i",
                                fmt::format("color=c={}:s={}x{}:r=30:d={}", colour, w, h, seconds)};
  if (tone) {
    args.insert(args.end(), {"-f", "lavfi", "-i", fmt::format("sine=frequency=440:duration={}", seconds)});
  }
  // Output options must follow both inputs, because ffmpeg applies options to the next file named.
  // The yuv420p format needs an even width and height with libx264.
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  // Ends the file with the shorter stream, so audio padding does not lengthen the clip.
  if (tone) args.insert(args.end(), {"-c:a", "aac", "-shortest"});
  args.push_back(path.string());
  return run_ffmpeg(args);
}

// Writes a single frame; ffmpeg picks the picture format from the path's extension.
inline bool make_picture(const std::filesystem::path& path, const std::string& colour, int w, int h) {
  return run_ffmpeg({"-f", "lavfi", "-i", fmt::format("color=c={}:s={}x{}:d=1", colour, w, h),
                     "-frames:v", "1", path.string()});
}

// The RGB colours of `width` pixels of row `y` from column `x`, at `seconds` into the video;
// empty when ffmpeg cannot say.
inline std::vector<std::array<int, 3>> pixels_at(const std::filesystem::path& video, double seconds,
                                                 int x, int y, int width) {
  platform::SpawnRequest request;
  request.program = "ffmpeg";
  // Converting to rgb24 before cropping matters: on subsampled video the crop would be moved to
  // the chroma grid, and an odd x or y would read a neighbouring pixel. Placing -ss before -i
  // seeks in the input before decoding.
  request.args = {"-hide_banner", "-loglevel", "error", "-ss", fmt::format("{:.3f}", seconds), "-i",
                  video.string(), "-frames:v", "1", "-vf",
                  fmt::format("format=rgb24,crop={}:1:{}:{}", width, x, y), "-f", "rawvideo",
                  "-pix_fmt", "rgb24", "-"};
  std::vector<std::array<int, 3>> out;
  auto run = platform::run_captured(request, std::chrono::seconds(60));
  if (!run || !run->status.success()) return out;
  // Each pixel is three bytes, and an incomplete group at the end is dropped.
  for (std::size_t i = 0; i + 2 < run->out.size(); i += 3) {
    // Plain char may be signed, so without the cast a full channel of 255 could come out as -1.
    out.push_back({static_cast<unsigned char>(run->out[i]), static_cast<unsigned char>(run->out[i + 1]),
                   static_cast<unsigned char>(run->out[i + 2])});
  }
  return out;
}

// Reads a row one pixel wide, so a failed ffmpeg run or a time past the end gives no value instead
// of a black pixel.
inline std::optional<std::array<int, 3>> pixel_at(const std::filesystem::path& video, double seconds,
                                                  int x, int y) {
  auto row = pixels_at(video, seconds, x, y, 1);
  if (row.empty()) return std::nullopt;
  return row.front();
}

inline std::vector<std::array<int, 3>> row_at(const std::filesystem::path& video, double seconds,
                                              int y, int width) {
  return pixels_at(video, seconds, 0, y, width);
}

// Lossy encoding and colour conversion shift values a little, so each channel may differ by up to
// the tolerance: for a wanted 255, 231 passes and 230 does not. A missing pixel never matches.
inline bool near_colour(const std::optional<std::array<int, 3>>& got, std::array<int, 3> want,
                        int tolerance = 24) {
  if (!got) return false;
  for (int i = 0; i < 3; ++i) {
    if (std::abs((*got)[i] - want[i]) > tolerance) return false;
  }
  return true;
}

// A stand-in yt-dlp at `script`: each download run adds a line to `runs`, then `body` runs
// with the output template in $OUT ("--help" answers at once, listing no options).
inline void write_fake_yt_dlp(const std::filesystem::path& script, const std::filesystem::path& runs,
                              const std::string& body) {
  std::filesystem::create_directories(script.parent_path());
  // The help check comes before the log line, so asking for options does not count as a run. In
  // the loop p holds the previous argument, so OUT becomes the one after "-o". The body runs last,
  // which makes its exit status the script's.
  std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = --help ] && exit 0\necho run >> \"" << runs.string()
                        << "\"\nfor a; do if [ \"$p\" = -o ]; then OUT=\"$a\"; fi; p=\"$a\"; done\n" << body
                        << "\n";
  // The file is created without execute permission and could not be started as a program without
  // this.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}
// Counts the log's lines. A log that was never created reads as no lines, so the answer is 0
// before the first run.
inline int fake_yt_dlp_runs(const std::filesystem::path& runs) {
  std::ifstream in(runs);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// A render XML document: one producer per source, one playlist per track, one tractor.
struct XmlClip {
  std::string producer;
  std::string clip_id;
  // Frame numbers are written as given. Nothing works out the duration from in and out, so the
  // test must keep them consistent, or may set them apart on purpose.
  std::uint64_t in = 0, out = 0, start = 0, duration = 0;
};
struct XmlTrack {
  std::string id;
  std::string kind = "video";
  std::vector<XmlClip> clips;
  // Written on the track element and repeated on each of the track's entries.
  std::uint64_t index = 0;
};
// The defaults give a valid small profile, so a test sets only what it is about.
struct XmlDocument {
  int width = 320, height = 240, fps = 30;
  std::vector<std::pair<std::string, std::string>> producers;  // id, resource
  std::vector<std::string> audio_required;                     // producer ids
  // producer id, property name, text
  std::vector<std::array<std::string, 3>> producer_properties;
  std::vector<XmlTrack> tracks;
  std::vector<std::pair<std::string, std::string>> tractor_properties;  // name, text

  // Writes producers, then playlists, then the tractor, so each element appears before the ones
  // that refer to it by id. The ids are not checked, and a clip may name a producer that is not
  // listed.
  std::string text() const {
    std::string x = fmt::format(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<mlt LC_NUMERIC=\"C\" version=\"7.39.0\" "
        "root=\"\">\n<profile frame_rate_num=\"{}\" frame_rate_den=\"1\" width=\"{}\" "
        "height=\"{}\" progressive=\"1\"/>\n",
        fps, width, height);
    for (const auto& [id, resource] : producers) {
      x += fmt::format("<producer id=\"{}\"><property name=\"resource\">{}</property>", id, resource);
      // Matched by id, so an id that belongs to no producer has no effect.
      for (const auto& a : audio_required) {
        if (a == id) x += "<property name=\"nuvra_audio_required\">true</property>";
      }
      // A producer's properties keep their order in the list, and a repeated name is written
      // twice.
      for (const auto& [producer, name, value] : producer_properties) {
        if (producer == id) {
          x += fmt::format("<property name=\"{}\">{}</property>", name, escape(value));
        }
      }
      x += "</producer>\n";
    }
    for (const auto& t : tracks) {
      x += fmt::format("<playlist id=\"{}\"><property name=\"nuvra_track_kind\">{}</property>", t.id,
                       t.kind);
      for (const auto& c : t.clips) {
        x += fmt::format(
            "<entry producer=\"{}\" in=\"{}\" out=\"{}\" nuvra_clip_id=\"{}\" "
            "nuvra_track_index=\"{}\" nuvra_start_frame=\"{}\" nuvra_duration_frames=\"{}\"/>",
            c.producer, c.in, c.out, c.clip_id, t.index, c.start, c.duration);
      }
      x += "</playlist>\n";
    }
    x += "<tractor id=\"nuvra_video_project\">";
    for (const auto& [name, value] : tractor_properties) {
      x += fmt::format("<property name=\"{}\">{}</property>", name, escape(value));
    }
    // Each track refers to its playlist by the same id used above.
    for (const auto& t : tracks) {
      x += fmt::format("<track producer=\"{}\" nuvra_index=\"{}\"/>", t.id, t.index);
    }
    x += "</tractor>\n</mlt>\n";
    return x;
  }

  // Works one character at a time, so the ampersands it adds are not escaped again: "a<b & c"
  // becomes "a&lt;b &amp; c". Quotes are left alone, which is enough for element text but not for
  // attribute values.
  static std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else if (c == '&') out += "&amp;";
      else out += c;
    }
    return out;
  }
};

}  // namespace nuvra::commands::video_editor::testing
