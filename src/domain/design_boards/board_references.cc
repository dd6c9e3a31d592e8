// Only files under the system temporary folder with the picker's prefix are taken, so a path
// from the interface can never copy an arbitrary file of the machine into a project.
#include "domain/design_boards/board_references.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "domain/design_boards/board_store.h"
#include "domain/design_boards/scene_asset_files.h"
#include "domain/design_boards/store_paths.h"
#include "domain/shared_helpers/video_media.h"
#include "storage/read_only_guard.h"
#include "tool_launch/tool_runners.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::domain::design_boards {

namespace fs = std::filesystem;

namespace {

// Copies a file staged in the system temporary folder into a project's reference folder, under the
// SHA-256 of its bytes, so the same content with the same extension is stored once. Both imports
// first pass the source through staged_file, which resolves links before it tests folder and
// prefix. The recording import puts ffmpeg in front: the take is re-encoded to a second temporary
// file, which then goes through the ordinary import. When ffmpeg gives no usable MP4, the staged
// file is imported instead.
constexpr std::string_view kStagedPrefix = "nuvra-design-reference-";
// Must keep kStagedPrefix as its beginning: a take that ffmpeg cannot convert goes through the
// ordinary import, which tests for that shorter prefix.
constexpr std::string_view kRecordingPrefix = "nuvra-design-reference-previs-";
constexpr std::string_view kRecordingLog =
    "nuvra::storage::sqlite::design_boards::previs_recording";
// Both limits are inclusive: a video of exactly 134217728 bytes is accepted, one byte more is
// refused.
constexpr std::uint64_t kVideoLimit = 128ull * 1024 * 1024;
constexpr std::uint64_t kOtherLimit = 32ull * 1024 * 1024;

// Expects the form extension_of gives, lower case and without the dot; "PNG" or ".png" would find
// no limit. No value means the format is unsupported.
std::optional<std::uint64_t> reference_limit(std::string_view ext) {
  if (ext == "mp4" || ext == "webm") return kVideoLimit;
  static constexpr std::string_view kOthers[] = {
      "png", "jpg", "jpeg",     "webp", "gif", "avif", "bmp", "tif",  "tiff", "svg",
      "pdf", "md",  "markdown", "wav",  "mp3", "m4a",  "aac", "flac", "ogg",  "opus"};
  for (auto e : kOthers) {
    if (e == ext) return kOtherLimit;
  }
  return std::nullopt;
}

// Takes the last extension only: "a.JPG" gives "jpg" and "a.tar.gz" gives "gz". A name without one
// gives an empty result, which reference_limit refuses.
std::string extension_of(const fs::path& p) {
  std::string ext = p.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return ascii_lowercase(ext);
}

struct Staged {
  fs::path path;
  std::string extension;
};

// Steps shared by both imports: the canonical staged file inside the temporary folder, with
// the prefix and a valid name.
Result<Staged> staged_file(std::string_view source_path, std::string_view prefix) {
  std::error_code ec;
  // Resolving links first means that the folder and prefix tests below judge the file a link leads
  // to, not the link. The call also fails for a path that does not exist.
  const fs::path source = fs::canonical(fs::path(std::string(source_path)), ec);
  if (ec) return fail("Design Board reference file is missing");
  // The temporary folder may itself be reached through a link, so it is resolved too; otherwise a
  // resolved source would not compare as inside it.
  const fs::path temp = fs::canonical(fs::temp_directory_path(ec), ec);
  if (ec) return fail(ec.message());
  const std::string name = source.filename().string();
  if (!is_valid_utf8(name)) return fail("Invalid reference name");
  if (!path_inside(temp, source) || source == temp || name.size() < prefix.size() ||
      !name.starts_with(prefix)) {
    return fail("Only files staged by the reference picker can be imported");
  }
  return Staged{source, extension_of(source)};
}

}  // namespace

Result<std::string> import_design_board_reference(std::string_view project_id,
                                                  std::string_view source_path) {
  // Runs ahead of the file checks, so in read-only mode the caller gets that refusal even for a
  // missing file.
  NUVRA_TRY(storage::guard_read_only_write("design_board.import_reference"));
  NUVRA_TRY_LET(Staged staged, staged_file(source_path, kStagedPrefix));
  const auto limit = reference_limit(staged.extension);
  if (!limit) return fail("Unsupported Design Board reference format");
  struct stat st {};
  // lstat does not follow links, so a path that became a link after staged_file resolved it is
  // refused as not being a regular file.
  if (::lstat(staged.path.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > *limit) {
    return fail("Reference exceeds size limit");
  }
  NUVRA_TRY_LET(std::string checked, check_design_board_project(project_id));
  NUVRA_TRY_LET(DesignBoardProject project, resolve_design_board_project(checked));
  std::ifstream in(staged.path, std::ios::binary);
  if (!in) return fail(std::strerror(errno));
  std::ostringstream content;
  content << in.rdbuf();
  const std::string bytes = std::move(content).str();
  // The file can grow between lstat and the read, so the limit is applied again to the bytes
  // actually held.
  if (bytes.size() > *limit) return fail("Reference exceeds size limit");
  if (staged.extension == "webm" && !bytes.starts_with("\x1A\x45\xDF\xA3")) {
    return fail("Invalid video container");
  }
  // An MP4 starts with a four-byte box size followed by the type "ftyp". The length test comes
  // first, so substr never starts beyond the end.
  if (staged.extension == "mp4" && (bytes.size() < 12 || bytes.substr(4, 4) != "ftyp")) {
    return fail("Invalid video container");
  }
  const std::string digest = sha256_hex_of_bytes(bytes);
  const fs::path folder = project.workspace_root / "Artifacts" / "DesignBoard" / "References";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  // The extension is part of the name: equal bytes staged as "jpg" and "jpeg" become two files.
  const fs::path target = folder / (digest + "." + staged.extension);
  // A target that cannot be opened leaves the stream in a failed state and counts as not matching.
  const auto holds_content = [&] {
    std::ifstream found(target, std::ios::binary);
    std::ostringstream held;
    held << found.rdbuf();
    return found.good() && sha256_hex_of_bytes(std::move(held).str()) == digest;
  };
  // Same name, same content: a file that appeared meanwhile is kept rather than replaced.
  if (::lstat(target.c_str(), &st) != 0) {
    // A false result is no error: the flow goes on to compare the content of the file now under
    // that name.
    NUVRA_TRY_LET(
        bool published,
        publish_new_file(folder / ("." + digest + "-" + new_uuid_v4() + ".tmp"), target, bytes));
    if (published) return target.string();
  }
  if (holds_content()) return target.string();
  // A file under the content name with other bytes (one cut short by a crash of an earlier
  // writer) would be handed to every later import of this picture: it is replaced.
  log::log(log::Level::kWarn, "nuvra::design_boards::references",
           "replacing stored reference {} whose content does not match its name", target.string());
  // Written beside the target so that the rename stays within one file system and swaps the file
  // in one step; the fresh id keeps parallel imports apart.
  const fs::path temporary = folder / ("." + digest + "-" + new_uuid_v4() + ".tmp");
  NUVRA_TRY(write_new_scene_file(temporary, bytes));
  fs::rename(temporary, target, ec);
  if (ec) {
    // A separate code keeps the cause of the failed rename in ec for the message.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fail(ec.message());
  }
  return target.string();
}

Result<ImportDesignBoardPrevisRecordingResult> design_board_import_previs_recording(std::string_view project_id,
                                                                     std::string_view source_path,
                                                                     std::uint32_t fps) {
  NUVRA_TRY(storage::guard_read_only_write("design_board.import_previs_recording"));
  NUVRA_TRY_LET(Staged staged, staged_file(source_path, kRecordingPrefix));
  if (staged.extension != "webm" && staged.extension != "mp4") {
    return fail("Unsupported previs recording format");
  }
  // 0 becomes 24, 30 stays 30 and 120 becomes 60.
  const std::uint32_t rate = std::clamp<std::uint32_t>(fps, 24, 60);
  // The name has to begin with the staged prefix and lie in the temporary folder, because this
  // file is handed to import_design_board_reference below.
  const fs::path normalised =
      fs::temp_directory_path() / ("nuvra-design-reference-previs-cfr-" + new_uuid_v4() + ".mp4");
  // The rate also sets the longest key frame distance, 2 * rate: at 24 that is 48 frames, or two
  // seconds.
  const std::string n = std::to_string(rate);
  // Debian's ffmpeg has no OpenH264 encoder; libx264 writes the same H.264 yuv420p stream.
  const std::vector<std::string> args{"-hide_banner", "-nostats",
                                      "-loglevel",    "error",
                                      "-nostdin",     "-y",
                                      "-i",           staged.path.string(),
                                      "-vf",          "fps=" + n,
                                      "-fps_mode",    "cfr",
                                      "-r",           n,
                                      "-c:v",         "libx264",
                                      "-b:v",         "6000k",
                                      "-maxrate",     "8000k",
                                      "-bufsize",     "16000k",
                                      "-g",           std::to_string(2 * rate),
                                      "-pix_fmt",     "yuv420p",
                                      "-movflags",    "+faststart",
                                      "-an",          normalised.string()};
  // Stays empty only when the normalised file is usable; it later decides the imported path, the
  // MIME type and the reported frame rate together.
  std::optional<std::string> reason;
  auto run = tool_launch::run_command_with_node_path(
      shared_helpers::media_tool_path("NUVRA_VIDEO_FFMPEG", "ffmpeg"), args,
      std::chrono::seconds(180));
  if (!run) {
    reason = "ffmpeg could not run: " + run.error().message;
  } else if (run->exit_code != 0) {
    std::string err(trim(utf8_lossy(run->stderr_bytes)));
    if (char_count(err) > 400) {
      // The last 400 characters, counted as Unicode scalar values.
      std::size_t skip = char_count(err) - 400;
      // Steps over whole characters, so the cut cannot split a multi-byte one: with 450
      // characters, the first 50 are dropped.
      std::size_t at = 0;
      while (skip > 0 && at < err.size()) {
        next_utf8_scalar(err, at);
        --skip;
      }
      err.erase(0, at);
    }
    reason = "ffmpeg failed: " + err;
  } else {
    std::ifstream out(normalised, std::ios::binary);
    if (!out) {
      reason = std::strerror(errno);
    } else {
      // Exit code 0 alone is not enough. Checking the header here lets a bad output fall back to
      // the staged take instead of failing in the import.
      char head[12] = {};
      out.read(head, sizeof head);
      if (out.gcount() < 12 || std::string_view(head + 4, 4) != "ftyp") {
        reason = "ffmpeg wrote no MP4";
      }
    }
  }
  if (reason) {
    log::log(log::Level::kWarn, kRecordingLog,
             "Previs recording kept without frame-rate normalization: {}", *reason);
  }
  // The result is examined only after the temporary output is removed, so a failed import leaves
  // no normalised file behind either.
  auto imported = import_design_board_reference(
      project_id, reason ? staged.path.string() : normalised.string());
  std::error_code ignored;
  fs::remove(normalised, ignored);
  if (!imported) return fail(imported.error());
  std::error_code ec;
  const auto size = fs::file_size(*imported, ec);
  if (ec) return fail(ec.message());
  return ImportDesignBoardPrevisRecordingResult{*imported, size,
                                 reason ? "video/" + staged.extension : std::string("video/mp4"),
                                 reason ? std::nullopt : std::optional<std::uint32_t>(rate)};
}

}  // namespace nuvra::domain::design_boards
