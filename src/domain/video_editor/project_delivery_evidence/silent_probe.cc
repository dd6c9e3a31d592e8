// The silent candidate probe over the sidecar's ffmpeg.
#include "domain/video_editor/project_delivery_evidence/silent_probe.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <system_error>

#include <boost/json.hpp>

#include "storage/runtime_root.h"
#include "storage_plane/roots.h"
#include "storage_plane/state_layout.h"
#include "tool_launch/tool_runners.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// The lowest similarity accepted, with the limit itself included. It is also reported in the
// result, so stored evidence shows what the score was held to.
constexpr double kMinimumSsim = 0.99;

// Looks at the path without following a symbolic link, so a link to a regular file is refused. A
// missing path gives false and does not throw.
bool is_regular_file_itself(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// The first white-space-separated piece after `marker`, empty pieces skipped.
std::optional<std::string> piece_after(std::string_view text, std::string_view marker) {
  // Only the first marker counts. With "frame=", the text "frame=   10 fps=0.0" gives "10"; a
  // marker with nothing but white space after it gives nothing.
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = trim_start(text.substr(at + marker.size()));
  if (rest.empty()) return std::nullopt;
  std::size_t end = 0;
  while (end < rest.size() && !trim(rest.substr(end, 1)).empty()) ++end;
  return std::string(rest.substr(0, end));
}

// Removes the probe folder on every path out.
struct ProbeFolder {
  fs::path path;
  // Clean-up errors are dropped, as a destructor has no way to report them. An empty path means
  // there is no folder to remove.
  ~ProbeFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

std::optional<fs::path> locate_probe_ffmpeg() {
  const fs::path sidecar =
      storage_plane::video_runtime_dir(storage::runtime_root()) / "render-sidecar";
  for (const fs::path& candidate : {sidecar / "bin" / "ffmpeg.exe", sidecar / "ffmpeg.exe"}) {
    if (is_regular_file_itself(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<ProbeOutput> run_probe_ffmpeg(const fs::path& ffmpeg, const std::vector<std::string>& arguments) {
  const std::string program = ffmpeg.string();
  if (!is_valid_utf8(program)) return fail(std::string("video_silent_candidate_runtime_path_invalid"));
  auto run = tool_launch::run_command_with_node_path(program, arguments, std::chrono::seconds(60));
  // A failed launch and a non-zero exit give the same code, so a caller cannot tell them apart.
  if (!run || run->exit_code != 0) {
    return fail(std::string("video_silent_candidate_measurement_failed"));
  }
  return ProbeOutput{std::move(run->stdout_bytes), std::move(run->stderr_bytes)};
}

// Runs no program: it judges text and samples already collected, in the order sound, similarity,
// frame count. The first check that fails decides the code. An absent pcm means there was no audio
// stream, which counts as silent.
Result<bj::value> judge_silent_candidate_probe(const std::optional<std::string>& pcm,
                                               std::string_view ffmpeg_stderr,
                                               std::uint64_t expected_frames) {
  if (pcm) {
    // Samples are two bytes each, so an odd size cannot be whole samples. Silence means every byte
    // is zero; one sample of value 1 is already refused.
    const bool silent = pcm->size() % 2 == 0 &&
                        pcm->find_first_not_of('\0') == std::string::npos;
    if (!silent) return fail(std::string("video_silent_candidate_output_not_silent"));
  }
  const std::string visual = "video_silent_candidate_visual_mismatch";
  auto ssim_text = piece_after(ffmpeg_stderr, "All:");
  if (!ssim_text) return fail(visual);
  double ssim = 0;
  const auto [ssim_end, ssim_error] =
      std::from_chars(ssim_text->data(), ssim_text->data() + ssim_text->size(), ssim);
  // The whole piece must be a number, so "0.995x" is refused. The finite check is needed because
  // from_chars also reads "nan", which would slip past both range comparisons.
  if (ssim_error != std::errc() || ssim_end != ssim_text->data() + ssim_text->size() ||
      !std::isfinite(ssim) || ssim < kMinimumSsim || ssim > 1.0) {
    return fail(visual);
  }
  const std::string coverage = "video_silent_candidate_frame_coverage_mismatch";
  auto frames_text = piece_after(ffmpeg_stderr, "frame=");
  if (!frames_text) return fail(coverage);
  std::string_view digits = *frames_text;
  // from_chars does not accept a leading plus sign. "+10" is read as 10, and a lone "+" leaves
  // nothing and is refused.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t frames = 0;
  const auto [frames_end, frames_error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), frames);
  // The count must match exactly: with 10 frames expected, both 9 and 11 fail.
  if (digits.empty() || frames_error != std::errc() || frames_end != digits.data() + digits.size() ||
      frames != expected_frames) {
    return fail(coverage);
  }
  // Two bytes make one sample, so 16000 bytes are reported as 8000 samples.
  bj::value audio = pcm ? bj::value(bj::object{{"status", "decoded_silence"},
                                               {"sampleFormat", "s16le"},
                                               {"samples", pcm->size() / 2}})
                        : bj::value(bj::object{{"status", "no_audio_stream"}, {"audioStreams", 0}});
  return bj::value(bj::object{
      {"audio", std::move(audio)},
      {"asr", "not_applicable_no_speech"},
      {"visual", bj::object{{"ssim", ssim},
                            {"comparedFrames", expected_frames},
                            {"minimumSsim", kMinimumSsim}}}});
}

// Decodes the sound to a file if there is any, compares the pictures, and passes both results to
// judge_silent_candidate_probe(). The caller states the number of audio streams; it is not
// measured here.
Result<bj::value> probe_silent_candidate(const fs::path& reference, const fs::path& output,
                                         std::uint64_t expected_frames,
                                         std::uint32_t audio_streams) {
  auto ffmpeg = locate_probe_ffmpeg();
  if (!ffmpeg) return fail(std::string("video_silent_candidate_ffmpeg_missing"));
  const std::string invalid_path = "video_silent_candidate_path_invalid";
  if (!is_valid_utf8(output.string())) return fail(invalid_path);
  // Declared before the folder exists, so each later return also removes whatever was written into
  // it.
  ProbeFolder folder;
  std::error_code ec;
  const fs::path temp = storage_plane::temp_dir();
  fs::create_directories(temp, ec);
  folder.path = temp / ("video-delivery-probe-" + new_uuid_v4());
  // The first test of ec belongs to the temp folder above and must come before the next call
  // overwrites it. create_directory gives false for a folder that already exists, so one is never
  // shared.
  if (ec || !fs::create_directory(folder.path, ec) || ec) {
    // Clearing the path keeps the destructor from deleting a folder this call did not create.
    folder.path.clear();
    return fail(std::string("video_silent_candidate_probe_temp_failed"));
  }
  std::optional<std::string> pcm;
  if (audio_streams != 0) {
    const fs::path pcm_path = folder.path / "audio.pcm";
    if (!is_valid_utf8(pcm_path.string())) return fail(invalid_path);
    NUVRA_TRY(run_probe_ffmpeg(*ffmpeg, {"-hide_banner", "-nostdin", "-nostats", "-i", output.string(),
                                         "-map", "0:a:0", "-vn", "-c:a", "pcm_s16le", "-f", "s16le",
                                         pcm_path.string()}));
    const auto size = fs::file_size(pcm_path, ec);
    if (ec) return fail(std::string("video_silent_candidate_pcm_missing"));
    // The size is checked before the file is read into memory. An empty file is refused because no
    // samples prove no silence.
    if (size == 0 || size > kProbePcmLimit) {
      return fail(std::string("video_silent_candidate_pcm_size_invalid"));
    }
    std::ifstream in(pcm_path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return fail(std::string("video_silent_candidate_pcm_missing"));
    pcm = std::move(bytes);
  }
  const fs::path last = folder.path / "last.jpg";
  if (!is_valid_utf8(reference.string()) || !is_valid_utf8(last.string())) return fail(invalid_path);
  // Both streams are shifted to start at time zero, so a start offset cannot pair the wrong
  // frames. An output that is too short ends the comparison early, and the frame count then falls
  // below the expected one. Passthrough neither repeats nor drops frames, which keeps that count
  // true, and -update writes every picture over the same file.
  NUVRA_TRY_LET(ProbeOutput compared,
                run_probe_ffmpeg(*ffmpeg, {"-hide_banner", "-nostdin", "-nostats", "-i",
                                           reference.string(), "-i", output.string(),
                                           "-filter_complex",
                                           "[0:v]setpts=PTS-STARTPTS[a];[1:v]setpts=PTS-STARTPTS[b];"
                                           "[a][b]ssim=shortest=1",
                                           "-an", "-c:v", "mjpeg", "-fps_mode", "passthrough", "-f",
                                           "image2", "-update", "1", last.string()}));
  // The score and the frame count are in ffmpeg's stderr, which may hold bytes that are not valid
  // UTF-8.
  return judge_silent_candidate_probe(pcm, utf8_lossy(compared.stderr_bytes), expected_frames);
}

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
