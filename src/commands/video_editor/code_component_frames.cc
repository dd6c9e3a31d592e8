// Frame sets of code components on the host side.
#include "commands/video_editor/code_component_frames.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "commands/video_editor/code_component_cover.h"
#include "commands/video_editor/render_lock.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/installed_hooks.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Both limits are applied by validate_component_source_files, not by
// collect_component_source_files. The byte limit is for the contents of all files added together,
// not for each file.
constexpr std::size_t kMaxSourceFiles = 4;
constexpr std::size_t kMaxSourceBytes = 262'144;
constexpr std::string_view kLayoutSchema = "nuvra.video.code-component.layout.v1";
constexpr std::string_view kActivitySchema = "nuvra.video.code-component.activity.v1";
constexpr std::string_view kSceneError = "video_code_component_scene_error";
// same_request_keys compares these keys, both for the asset a renderer printed and for a manifest
// on disk, so a key added here must match in both places. A key missing on both sides counts as a
// match. librarySetDigest is not in the list: it is copied into the asset metadata without being
// compared.
constexpr const char* kRequestKeys[] = {"componentId", "renderer",   "rendererVersion",
                                        "rendererDigest", "sourceDigest", "renderDigest",
                                        "frameCount",  "fps",        "width",
                                        "height",      "transparent"};

Error code(std::string_view text) { return Error(std::string(text)); }

// A value that is not an object gives null just like a missing key, so lookups need no type check
// first. The pointer refers into `v`, which must outlive it.
const bj::value* member(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

bool text_is(const bj::value* v, std::string_view text) {
  return v && v->is_string() && v->get_string() == text;
}

// Boost.JSON parses ordinary integers as int64 and turns to uint64 for those too large for it, so
// both kinds are accepted. A float gives nothing, even 30.0, and so does a negative number.
std::optional<std::uint64_t> unsigned_of(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::optional<double> number_of(const bj::value* v) {
  if (!v) return std::nullopt;
  return json_number(*v);
}

// Both absent, or both present and equal; an integer never equals a float.
bool same_member(const bj::value& a, const bj::value& b, std::string_view key) {
  const bj::value* x = member(a, key);
  const bj::value* y = member(b, key);
  // A key that holds null is present, so it does not match an absent one.
  if (!x || !y) return !x && !y;
  if (x->is_double() && y->is_double()) return x->get_double() == y->get_double();
  return json_equal(*x, *y);
}

bool same_request_keys(const bj::value& a, const bj::value& b) {
  for (const char* key : kRequestKeys) {
    if (!same_member(a, b, key)) return false;
  }
  return true;
}

// The "sha256:" prefix is part of the digest in manifests and requests.
// build_code_component_frame_asset relies on its seven characters when it cuts the short id.
std::string digest_of(std::string_view bytes) { return "sha256:" + sha256_hex_of_bytes(bytes); }

std::optional<std::string> read_bytes(const fs::path& path) {
  auto bytes = storage::read_file_if_exists(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The error_code overload keeps malformed JSON from throwing, so it ends as nothing, like a file
// that could not be read. Valid JSON of another type is returned, which is why callers still test
// is_object.
std::optional<bj::value> read_manifest(const fs::path& frame_set_folder) {
  auto text = read_bytes(frame_set_folder / "manifest.json");
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  bj::value v = bj::parse(*text, ec);
  if (ec) return std::nullopt;
  return v;
}

// Six digits and ".png": "000012.png" passes, "12.png" does not. With no separators or dots before
// the extension, the name cannot lead out of the frames folder when it is joined to it.
bool is_frame_file_name(std::string_view name) {
  if (name.size() != 10 || !name.ends_with(".png")) return false;
  return std::all_of(name.begin(), name.begin() + 6, [](char c) { return c >= '0' && c <= '9'; });
}

// Halves away from zero; nothing when the result is not finite.
std::optional<double> hundredths(double value) {
  // 2 / 3 becomes 66.67, rounds to 67 and gives 0.67. A division by zero in the caller arrives
  // here as infinity or NaN and becomes nothing.
  const double r = std::round(value * 100) / 100;
  if (!std::isfinite(r)) return std::nullopt;
  return r;
}

std::optional<double> non_negative_finite(const bj::value* v) {
  auto n = number_of(v);
  if (!n || !std::isfinite(*n) || *n < 0) return std::nullopt;
  return n;
}

// Long text is shortened, while a missing or non-string value gives nothing and makes the caller
// drop its whole entry.
std::optional<std::string> cut_text(const bj::value* v, std::size_t chars) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(truncate_chars(v->get_string(), chars));
}

// One missing or unusable field drops the entry. The result is built from the named fields alone,
// so extra keys in the manifest do not reach the asset.
std::optional<bj::object> sanitize_layout_issue(const bj::value& entry) {
  if (!entry.is_object()) return std::nullopt;
  const bj::value* kind = member(entry, "kind");
  if (!text_is(kind, "clipped") && !text_is(kind, "off_frame")) return std::nullopt;
  auto selector = cut_text(member(entry, "selector"), 80);
  auto text = cut_text(member(entry, "text"), 40);
  auto hidden = non_negative_finite(member(entry, "hidden"));
  auto start = non_negative_finite(member(entry, "startSeconds"));
  auto seconds = non_negative_finite(member(entry, "seconds"));
  if (!selector || !text || !hidden || !start || !seconds) return std::nullopt;
  return bj::object{{"kind", kind->get_string()}, {"selector", *selector}, {"text", *text},
                    {"hidden", std::min(*hidden, 1.0)}, {"startSeconds", *start},
                    {"seconds", *seconds}};
}

std::optional<bj::object> sanitize_small_text_entry(const bj::value& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto selector = cut_text(member(entry, "selector"), 80);
  auto text = cut_text(member(entry, "text"), 40);
  auto px = non_negative_finite(member(entry, "px"));
  auto start = non_negative_finite(member(entry, "startSeconds"));
  auto seconds = non_negative_finite(member(entry, "seconds"));
  if (!selector || !text || !px || !start || !seconds) return std::nullopt;
  return bj::object{{"selector", *selector}, {"text", *text},
                    {"px", std::round(std::min(*px, 1000.0))}, {"startSeconds", *start},
                    {"seconds", *seconds}};
}

bj::array sanitized_first_eight(const bj::value* list,
                                std::optional<bj::object> (*sanitize)(const bj::value&)) {
  // The limit counts entries read, not entries kept. With ten entries of which two among the first
  // eight are bad, six are returned and the ninth is not tried. A missing list or one that is not
  // an array gives an empty array.
  bj::array out;
  if (!list || !list->is_array()) return out;
  const bj::array& entries = list->get_array();
  for (std::size_t i = 0; i < entries.size() && i < 8; ++i) {
    if (auto kept = sanitize(entries[i])) out.push_back(std::move(*kept));
  }
  return out;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The lock guards motion_measure(), which must be read or replaced while it is held. Both are
// function-local statics, created on first use, so a hook may be installed during static
// initialization in another module.
std::mutex& motion_lock() {
  static std::mutex m;
  return m;
}
FrameMotionMeasure& motion_measure() {
  static FrameMotionMeasure measure;
  return measure;
}

}  // namespace

bool is_code_component_error_code(std::string_view word) {
  // 21 is the length of either prefix, so a bare prefix already counts as a code.
  return word.size() >= 21 && word.size() <= 128 &&
         (word.starts_with("video_code_component_") || word.starts_with("video_rvml_component_"));
}

// An empty function removes the measurement, and frame_activity_spans then returns nothing. A
// measurement already copied out by a running call is not affected.
void install_frame_motion_measure(FrameMotionMeasure measure) {
  std::lock_guard lock(motion_lock());
  if (measure) note_hook_installed("frame_motion_measure");
  motion_measure() = std::move(measure);
}

// The check works on the text alone and does not touch the disk, so the path need not exist and
// links are not resolved.
Result<fs::path> join_component_relative_path(const fs::path& base, std::string_view relative) {
  if (relative.empty()) return base;
  const auto invalid = [] { return std::unexpected(code("video_rvml_component_source_path_invalid")); };
  // Backslashes and drive letters are tested on the raw text because fs::path gives them no
  // special meaning on POSIX systems.
  if (relative.front() == '/' || relative.front() == '\\') return invalid();
  if (relative.size() >= 2 && relative[1] == ':') return invalid();  // a drive
  const fs::path rel(relative);
  if (rel.has_root_path()) return invalid();
  // A trailing slash yields an empty last part, so "a/" is refused, as are "a/../b" and any part
  // with a colon.
  for (const auto& part : rel) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == ".." || name.find(':') != std::string::npos) {
      return invalid();
    }
  }
  return base / rel;
}

// The request's own fields are checked before the files, so a bad plan is reported even when the
// file list is empty.
Status validate_component_source_files(const std::vector<VideoProjectComponentFileInput>& files,
                                       const bj::value& request) {
  if (files.size() > kMaxSourceFiles) return std::unexpected(code("video_rvml_component_source_files_invalid"));
  const bj::value* source_path = member(request, "sourcePath");
  const bj::value* source_digest = member(request, "sourceDigest");
  if (!source_path || !source_path->is_string() || !source_digest || !source_digest->is_string()) {
    return std::unexpected(code("video_rvml_component_plan_invalid"));
  }
  const std::string_view entry = source_path->get_string();
  const std::size_t slash = entry.rfind('/');
  if (slash == std::string_view::npos) return std::unexpected(code("video_rvml_component_source_path_invalid"));
  // An empty list is accepted once the request has a source path with a folder and a digest. The
  // digest is then compared with nothing.
  if (files.empty()) return {};
  // The slash stays in the prefix so that a sibling folder does not match: for "ui/card/main.js"
  // the prefix is "ui/card/", which "ui/cards/x.js" does not start with.
  const std::string prefix(entry.substr(0, slash + 1));
  std::set<std::string> seen;
  std::size_t total = 0;
  for (const auto& file : files) {
    const std::string digest = digest_of(file.content);
    total += file.content.size();
    const bool bad = total > kMaxSourceBytes || digest != file.sha256 ||
                     !seen.insert(file.relative_path).second ||
                     !join_component_relative_path(fs::path(), file.relative_path) ||
                     !file.relative_path.starts_with(prefix);
    if (bad) return std::unexpected(code("video_rvml_component_source_files_invalid"));
  }
  // Path and digest must match on the same file. An entry source missing from the list therefore
  // gives the digest mismatch error too.
  const bool has_entry = std::any_of(files.begin(), files.end(), [&](const auto& f) {
    return f.relative_path == entry && f.sha256 == source_digest->get_string();
  });
  if (!has_entry) return std::unexpected(code("video_rvml_component_source_digest_mismatch"));
  return {};
}

Result<std::vector<VideoProjectComponentFileInput>> collect_component_source_files(
    const fs::path& video_project_folder, std::string_view source_path) {
  const std::size_t slash = source_path.rfind('/');
  // With the slash at position 0 the folder part would be empty, which
  // join_component_relative_path takes as the base itself, and the whole project folder would be
  // listed.
  if (slash == std::string_view::npos || slash == 0) {
    return std::unexpected(code("video_rvml_component_source_path_invalid"));
  }
  NUVRA_TRY_LET(fs::path folder,
                join_component_relative_path(video_project_folder, source_path.substr(0, slash)));
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(code("video_rvml_component_source_missing"));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(code("video_rvml_component_source_missing"));
    entries.push_back(*it);
  }
  // A failed increment can leave the iterator at the end, which stops the loop before its own test
  // runs, so the error is tested once more here.
  if (ec) return std::unexpected(code("video_rvml_component_source_missing"));
  // Directory iteration has no defined order. Sorting by file name makes the result repeatable.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  const fs::path base = video_project_folder.lexically_normal();
  std::vector<VideoProjectComponentFileInput> out;
  for (const auto& entry : entries) {
    std::error_code sec;
    // symlink_status looks at the link itself instead of its target. A link or a subfolder fails
    // the whole collection; it is not skipped.
    const fs::file_status status = fs::symlink_status(entry.path(), sec);
    if (sec || fs::is_symlink(status) || fs::is_directory(status)) {
      return std::unexpected(code("video_rvml_component_source_path_invalid"));
    }
    auto bytes = read_bytes(entry.path());
    if (!bytes) return std::unexpected(code("video_rvml_component_source_missing"));
    if (!is_valid_utf8(*bytes)) return std::unexpected(code("video_rvml_component_source_files_invalid"));
    // Both sides are normalized because lexically_relative compares path parts as written. It
    // returns an empty path when the two cannot be related, for example one absolute and one
    // relative.
    const fs::path rel = entry.path().lexically_normal().lexically_relative(base);
    const std::string rel_text = rel.generic_string();
    if (rel.empty() || rel_text.starts_with("..")) {
      return std::unexpected(code("video_rvml_component_source_path_invalid"));
    }
    std::string relative = rel_text;
    // validate_component_source_files looks for '/' in its prefix, so the collected paths must use
    // the same separator.
    std::replace(relative.begin(), relative.end(), '\\', '/');
    out.push_back({relative, *bytes, digest_of(*bytes)});
  }
  return out;
}

// Compares the metadata with the request and reads no frames; the files themselves are checked by
// verify_code_component_frames.
Status check_renderer_frame_asset(const bj::value& asset, const bj::value& request) {
  const bj::value* metadata = member(asset, "metadata");
  if (!metadata || !same_request_keys(*metadata, request) ||
      !text_is(member(*metadata, "schemaVersion"), kCodeComponentFramesSchema)) {
    return std::unexpected(code("video_rvml_component_asset_invalid"));
  }
  return {};
}

namespace {

// The checks of verify_code_component_frames over a manifest already read and parsed.
Status verify_frames_of_manifest(const fs::path& frame_set_folder, const bj::value& manifest) {
  const bj::value* frames = member(manifest, "frames");
  if (!frames || !frames->is_array()) return fail("frame set manifest has no frames");
  auto count = unsigned_of(member(manifest, "frameCount"));
  // Ties the stated count to the list, so later steps may use frameCount as the number of frame
  // entries.
  if (!count || *count != frames->get_array().size()) return fail("frame count differs from the frames");
  for (const bj::value& frame : frames->get_array()) {
    const bj::value* file = member(frame, "file");
    const bj::value* sha = member(frame, "sha256");
    if (!file || !file->is_string() || !is_frame_file_name(file->get_string()) || !sha ||
        !sha->is_string()) {
      return fail("frame entry is malformed");
    }
    auto bytes = read_bytes(frame_set_folder / "frames" / std::string(file->get_string()));
    if (!bytes || digest_of(*bytes) != sha->get_string()) {
      return fail("frame {} does not match its digest", std::string(file->get_string()));
    }
  }
  const bj::value* hash = member(manifest, "frameSetHash");
  // The hash covers the parsed list written out again by json::write, so whitespace in the
  // manifest does not matter but the order of frames does. A change to that writer's output would
  // make existing frame sets fail here.
  if (!hash || !hash->is_string() || digest_of(json::write(*frames)) != hash->get_string()) {
    return fail("frame set hash differs");
  }
  return {};
}

}  // namespace

Status verify_code_component_frames(const fs::path& frame_set_folder) {
  auto manifest = read_manifest(frame_set_folder);
  if (!manifest || !manifest->is_object()) return fail("frame set manifest is unreadable");
  return verify_frames_of_manifest(frame_set_folder, *manifest);
}

// Finds the longest run of neighbouring frames with equal digests. For digests A B B B C at 2 fps
// the run has 3 frames from index 1, giving a length of (3 - 1) / 2 = 1 second and a start of 0.5.
// Entries without a digest are left out and shift the indexes, so the times fit a manifest that
// has passed verification.
FrameStillness frame_stillness(const bj::value& manifest, double fps) {
  std::vector<std::string_view> digests;
  if (const bj::value* frames = member(manifest, "frames"); frames && frames->is_array()) {
    for (const bj::value& f : frames->get_array()) {
      if (const bj::value* sha = member(f, "sha256"); sha && sha->is_string()) {
        digests.push_back(sha->get_string());
      }
    }
  }
  std::size_t best = 0, best_start = 0, run_start = 0;
  // The index goes one past the last digest so that a run reaching the end is closed as well.
  for (std::size_t i = 1; i <= digests.size(); ++i) {
    if (i == digests.size() || digests[i] != digests[run_start]) {
      // The strict comparison keeps the earliest of several runs of equal length.
      if (i - run_start > best) {
        best = i - run_start;
        best_start = run_start;
      }
      run_start = i;
    }
  }
  // A run of n frames spans n - 1 steps, so a single frame counts as 0 seconds still.
  const double longest = best == 0 ? 0 : static_cast<double>(best - 1);
  return {hundredths(longest / fps), hundredths(static_cast<double>(best_start) / fps)};
}

std::optional<std::vector<std::pair<double, double>>> frame_activity_spans(
    const fs::path& frames_folder, double fps, std::uint64_t frame_count, std::uint64_t width,
    std::uint64_t height) {
  // Written as !(fps > 0) so that NaN is refused along with zero and negative rates.
  if (width == 0 || height == 0 || frame_count <= 1 || !(fps > 0)) return std::nullopt;
  FrameMotionMeasure measure;
  {
    // The function is copied under the lock and called after it is released, so a slow measurement
    // does not hold up install_frame_motion_measure.
    std::lock_guard lock(motion_lock());
    measure = motion_measure();
  }
  if (!measure) return std::nullopt;
  auto spans = measure(frames_folder, fps, frame_count, width, height);
  if (!spans) return std::nullopt;
  if (spans->size() > 40) spans->resize(40);
  return spans;
}

// Builds a new summary and does not pass the manifest's layout through. A missing or differently
// versioned layout gives nothing, and the asset then has no "layout" key.
std::optional<bj::value> summarize_frame_layout(const bj::value& manifest) {
  const bj::value* layout = member(manifest, "layout");
  if (!layout || !layout->is_object() || !text_is(member(*layout, "schemaVersion"), kLayoutSchema)) {
    return std::nullopt;
  }
  bj::object out;
  out["schemaVersion"] = kLayoutSchema;
  out["issues"] = sanitized_first_eight(member(*layout, "issues"), &sanitize_layout_issue);
  // Taken as the manifest states it, or 0 when it is absent or not a non-negative integer. Entries
  // dropped by the sanitizers are not added to it.
  out["more"] = unsigned_of(member(*layout, "more")).value_or(0);
  out["small"] = sanitized_first_eight(member(*layout, "small"), &sanitize_small_text_entry);
  return bj::value(std::move(out));
}

// The manifest is checked first, then matched to the request, then its frames are hashed, and
// facts are derived only after that. A manifest or folder that does not fit gives the conflict
// error; a request lacking usable fields gives the plan error.
Result<bj::value> build_code_component_frame_asset(const fs::path& video_project_folder,
                                                   const fs::path& frame_set_folder,
                                                   const bj::value& request) {
  const auto conflict = [] { return std::unexpected(code("video_rvml_component_asset_conflict")); };
  auto manifest = read_manifest(frame_set_folder);
  if (!manifest || !manifest->is_object()) return conflict();
  if (!text_is(member(*manifest, "schemaVersion"), kCodeComponentFramesSchema) ||
      !text_is(member(*manifest, "status"), "ready") ||
      !text_is(member(*manifest, "relativeFrameDirectory"), "frames") ||
      !text_is(member(*manifest, "framePattern"), "%06d.png")) {
    return conflict();
  }
  const bj::value none = bj::object();
  // This makes the request's frameCount equal the manifest's, and the next check makes that equal
  // the number of frames, so the request's value can be used below.
  if (!same_request_keys(*manifest, request.is_object() ? request : none)) return conflict();
  if (!verify_frames_of_manifest(frame_set_folder, *manifest)) return conflict();
  const bj::value* component_id = member(request, "componentId");
  const bj::value* render_digest = member(request, "renderDigest");
  const auto frame_count = unsigned_of(member(request, "frameCount"));
  const auto fps = number_of(member(request, "fps"));
  if (!component_id || !component_id->is_string() || !render_digest || !render_digest->is_string() ||
      !frame_count || !fps || !(*fps > 0)) {
    return std::unexpected(code("video_rvml_component_plan_invalid"));
  }
  const FrameStillness stillness = frame_stillness(*manifest, *fps);
  const fs::path frames_folder = frame_set_folder / "frames";
  const auto width = unsigned_of(member(request, "width")).value_or(0);
  const auto height = unsigned_of(member(request, "height")).value_or(0);
  const auto activity = frame_activity_spans(frames_folder, *fps, *frame_count, width, height);

  const fs::path manifest_path = frame_set_folder / "manifest.json";
  const fs::path rel = manifest_path.lexically_normal().lexically_relative(video_project_folder.lexically_normal());
  // The asset stores a path relative to the project, so the set must lie inside it. With the
  // project at /p, a set at /q gives "../q/manifest.json" and is refused.
  if (rel.empty() || rel.generic_string().starts_with("..") || rel.is_absolute()) return conflict();

  // A key the request lacks is written as null, so the record has the same keys for each request.
  auto copied = [&](std::string_view key) -> bj::value {
    const bj::value* v = member(request, key);
    return v ? *v : bj::value(nullptr);
  };
  bj::object metadata;
  metadata["schemaVersion"] = kCodeComponentFramesSchema;
  for (const char* key : {"componentId", "renderer", "rendererVersion", "rendererDigest",
                          "sourceDigest", "renderDigest", "frameCount", "fps", "width", "height",
                          "transparent", "librarySetDigest"}) {
    metadata[key] = copied(key);
  }
  metadata["relativeFrameDirectory"] = "frames";
  metadata["framePattern"] = "%06d.png";
  bj::object still;
  still["longestSeconds"] = stillness.longest_seconds ? bj::value(*stillness.longest_seconds) : nullptr;
  still["startSeconds"] = stillness.start_seconds ? bj::value(*stillness.start_seconds) : nullptr;
  metadata["stillness"] = std::move(still);
  // Without a measurement the key is left out. An empty span list is still written, which keeps
  // "measured, no motion" apart from "not measured".
  if (activity) {
    bj::array spans;
    for (const auto& [from, to] : *activity) spans.push_back(bj::array{from, to});
    metadata["activity"] = bj::object{{"schemaVersion", kActivitySchema}, {"spans", std::move(spans)}};
  }
  if (auto cover = code_component_cover(frames_folder, *fps, *frame_count)) {
    metadata["cover"] = std::move(*cover);
  }
  if (auto layout = summarize_frame_layout(*manifest)) metadata["layout"] = std::move(*layout);

  const std::string_view digest = render_digest->get_string();
  // Skips the seven characters of "sha256:" and takes the next 16, so "sha256:0123456789abcdef01"
  // gives "0123456789abcdef". A digest of seven characters or fewer leaves this part of the id
  // empty.
  const std::string short_id(digest.size() > 7 ? digest.substr(7, 16) : std::string_view());
  bj::object asset;
  asset["id"] = fmt::format("code-component:{}:{}", std::string(component_id->get_string()), short_id);
  asset["kind"] = "image";
  asset["source"] = "project-file";
  asset["uri"] = manifest_path.string();
  asset["projectRelativePath"] = rel.generic_string();
  asset["mimeType"] = "application/vnd.nuvra.video-code-component-frames+json";
  asset["width"] = copied("width");
  asset["height"] = copied("height");
  // Here each frame counts for its full duration, unlike the n - 1 steps of frame_stillness: 12
  // frames at 2 fps last 6000 ms.
  asset["durationMs"] = static_cast<std::uint64_t>(std::round(static_cast<double>(*frame_count) * 1000.0 / *fps));
  const bj::value* hash = member(*manifest, "frameSetHash");
  asset["hash"] = hash ? *hash : bj::value(nullptr);
  asset["metadata"] = std::move(metadata);
  return bj::value(std::move(asset));
}

// Two passes over the output: the first line that starts with the scene error wins, with its
// detail. Failing that, the last word that is an error code is returned, and failing that a
// general code.
std::string map_renderer_failure(std::string_view stderr_bytes) {
  const std::string text = utf8_lossy(stderr_bytes);
  std::size_t start = 0;
  // The <= lets empty output and a final line break pass through as an empty line. After the last
  // line `start` is size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.starts_with(kSceneError)) {
      // The line "video_code_component_scene_error x is not defined" becomes
      // "video_code_component_scene_error: x is not defined". The 300 character limit applies to
      // the detail, not to the code before it.
      const std::string detail(truncate_chars(trim(line.substr(kSceneError.size())), 300));
      return detail.empty() ? std::string(kSceneError) : std::string(kSceneError) + ": " + detail;
    }
    start = end + 1;
  }
  // Walks backwards word by word, so the code printed last is found first. Punctuation around it
  // is stepped over, as in "(video_code_component_timeout)".
  std::size_t end = text.size();
  while (end > 0) {
    while (end > 0 && !is_word_char(text[end - 1])) --end;
    std::size_t begin = end;
    while (begin > 0 && is_word_char(text[begin - 1])) --begin;
    // When nothing but separators is left, the word is empty, fails the length test, and `end`
    // becomes 0, which stops the loop.
    const std::string_view word(text.data() + begin, end - begin);
    if (is_code_component_error_code(word)) return std::string(word);
    end = begin;
  }
  return "video_code_component_render_failed";
}

}  // namespace nuvra::commands::video_editor
