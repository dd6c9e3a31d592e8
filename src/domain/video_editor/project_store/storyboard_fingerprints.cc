// Storyboard media fingerprints: the referenced assets in id order, each asset's media path by
// the first group of pointers that resolves, code-component frames after their manifest.
#include "domain/video_editor/project_store/storyboard_fingerprints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::domain::video_editor::project_store {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Computes one fingerprint for each asset that an image or video clip of the timeline refers to.
// The asset's metadata is turned into a local path, the file is hashed once it is known to lie
// inside the workspace, and the list of hashes is hashed again into the fingerprint. A code
// component adds the hash of each frame listed in its manifest. The canonical workspace root is
// worked out first and passed down, because the containment check compares resolved paths. The
// first asset that fails ends the whole computation with an error.
constexpr std::string_view kCodeComponentSchema = "nuvra.video.code-component.frames.v1";
// The highest index within this bound is 431999, so frame names keep to six digits.
constexpr std::size_t kMaxFrames = 432'000;

std::unexpected<Error> code(std::string_view text) { return fail(std::string(text)); }

// The separator after the colon is required: "C:/x" and "C:\x" count, "C:x" does not.
bool is_drive_path(std::string_view t) {
  if (t.size() < 3) return false;
  const char d = t[0];
  const bool letter = (d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z');
  return letter && t[1] == ':' && (t[2] == '/' || t[2] == '\\');
}

std::optional<fs::path> path_from_file_url(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return std::nullopt;
  if (ascii_lowercase(url->scheme()) != "file") return std::nullopt;
  const std::string path = url->path();
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  const std::string host = url->host();
  if (!host.empty() && ascii_lowercase(host) != "localhost") {
    if (host.find('/') != std::string::npos) return std::nullopt;
    // A host other than localhost is kept in front of the path: host "server" with path
    // "/share/x.mp4" becomes "//server/share/x.mp4".
    return fs::path("//" + host + (path.front() == '/' ? path : "/" + path));
  }
  if (path.front() != '/') return std::nullopt;
  // "/C:/x" is a drive path written as a URL path; here it stays the absolute path it reads as.
  return fs::path(path);
}

const bj::object* member_object(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v ? v->if_object() : nullptr;
}

// A code component takes its path from "uri" alone, and its file is read as a manifest of frames.
bool is_code_component(const bj::object& asset) {
  const bj::object* metadata = member_object(asset, "metadata");
  const bj::value* schema = metadata ? metadata->if_contains("schemaVersion") : nullptr;
  return schema && schema->is_string() && schema->get_string() == kCodeComponentSchema;
}

// Groups of pointers: within a group the first non-blank text is its one candidate.
constexpr std::string_view kGroups[][3] = {
    {"/metadata/ingest/resolvedMedia/path", "/metadata/ingest/resolvedMedia/localPath",
     "/metadata/ingest/resolvedMedia/sourcePath"},
    {"/metadata/ingest/source/path", "/metadata/ingest/source/localPath",
     "/metadata/ingest/source/sourcePath"},
    {"/metadata/ingestJob/sourcePath", "/metadata/ingestJob/path", {}},
    {"/metadata/sourcePath", "/metadata/localPath", "/metadata/path"},
    {"/uri", {}, {}},
    {"/metadata/ingest/proxy/path", {}, {}},
    {"/metadata/nativePreviewPath", "/metadata/proxyPath", {}},
};
// An index into kGroups: the groups from here on, with proxy and preview paths, are used for video
// assets only. It has to move along when a group is added or removed before it.
constexpr std::size_t kVideoOnlyFrom = 5;

// A non-blank text that does not resolve ends the group without a try of the later pointers, and
// media_path goes on to the next group. Missing, non-string and blank values are passed over.
std::optional<fs::path> group_path(const bj::value& asset, const std::string_view (&group)[3]) {
  for (std::string_view pointer : group) {
    // Unused slots are at the end of a group. The empty text must not be looked up, since as a
    // JSON pointer it stands for the whole document.
    if (pointer.empty()) break;
    const bj::value* v = json_at_pointer(asset, pointer);
    if (!v || !v->is_string() || is_blank(v->get_string())) continue;
    return resolve_storyboard_local_path(v->get_string());
  }
  return std::nullopt;
}

// Expects an object. Resolving judges the text, not the disk: a path whose file is missing still
// wins over later groups, and the digest then fails.
std::optional<fs::path> media_path(const bj::value& asset_value) {
  const bj::object& asset = asset_value.get_object();
  if (is_code_component(asset)) {
    const bj::value* uri = asset.if_contains("uri");
    if (!uri || !uri->is_string()) return std::nullopt;
    return resolve_storyboard_local_path(uri->get_string());
  }
  const bj::value* kind = asset.if_contains("kind");
  const bool video = kind && kind->is_string() && kind->get_string() == "video";
  for (std::size_t g = 0; g < std::size(kGroups); ++g) {
    if (g >= kVideoOnlyFrom && !video) break;
    if (auto path = group_path(asset_value, kGroups[g])) return path;
  }
  return std::nullopt;
}

// JSON integers can be held signed or unsigned, so both are accepted. Negative numbers and values
// held as floating point give no count.
std::optional<std::uint64_t> count_value(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// Adds one digest per frame, in frame order, after the manifest digest that the caller has already
// put in the list.
Status append_frame_digests(const fs::path& root, const fs::path& manifest,
                            std::vector<std::string>& digests) {
  auto text = storage::read_file_if_exists(manifest);
  if (!text || !*text) return code("storyboard_media_unavailable");
  auto parsed = json::parse(**text);
  if (!parsed || !parsed->is_object()) return code("storyboard_component_invalid");
  const bj::object& m = parsed->get_object();
  const bj::value* frames_value = m.if_contains("frames");
  const bj::array* frames = frames_value ? frames_value->if_array() : nullptr;
  if (!frames || frames->empty() || frames->size() > kMaxFrames) {
    return code("storyboard_component_invalid");
  }
  // The manifest states its length twice, and the two must agree: a frameCount of 3 with two
  // entries is invalid.
  const auto count = count_value(m.if_contains("frameCount"));
  if (!count || *count != frames->size()) return code("storyboard_component_invalid");
  if (!manifest.has_parent_path()) return code("storyboard_component_invalid");
  const fs::path folder = manifest.parent_path() / "frames";
  for (std::size_t i = 0; i < frames->size(); ++i) {
    const bj::object* entry = (*frames)[i].if_object();
    const bj::value* file = entry ? entry->if_contains("file") : nullptr;
    // Entry 0 must name "000000.png" and entry 12 "000012.png". The exact match fixes the order of
    // the frames and keeps an entry from pointing anywhere but the frames folder.
    const std::string want = fmt::format("{:06}.png", i);
    if (!file || !file->is_string() || file->get_string() != want) {
      return code("storyboard_component_invalid");
    }
    NUVRA_TRY_LET(std::string digest, storyboard_media_file_digest(root, folder / want));
    digests.push_back(std::move(digest));
  }
  return ok();
}

}  // namespace

// Accepts file URLs, absolute paths, drive paths and paths that start with "./" or "../". A bare
// "media/a.mp4" or a URL of another scheme gives nothing. Relative results stay relative, and the
// caller puts them under the workspace root.
std::optional<fs::path> resolve_storyboard_local_path(std::string_view reference) {
  const std::string_view t = trim(reference);
  if (t.empty()) return std::nullopt;
  if (t.size() > 6 && ascii_lowercase(t.substr(0, 7)) == "file://") return path_from_file_url(t);
  if (t == "/" || (t.size() > 1 && (t.starts_with("/") || t.starts_with("./") ||
                                    t.starts_with("../") || is_drive_path(t)))) {
    return fs::path(std::string(t));
  }
  return std::nullopt;
}

// The root must already be canonical. The path is resolved first, so a symbolic link is judged by
// its target: one that leads out of the workspace is refused, one that stays inside is accepted. A
// missing file reports unavailable, not outside.
Result<std::string> storyboard_media_file_digest(const fs::path& canonical_root,
                                                 const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return code("storyboard_media_unavailable");
  if (!path_is_under(canonical_root, real) || real == canonical_root ||
      !fs::is_regular_file(real, ec)) {
    return code("storyboard_media_outside_project");
  }
  // The resolved path is opened, so a link swapped in after the check is not followed.
  const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return code("storyboard_media_unavailable");
  struct stat st {};
  // The type is checked again on the open descriptor, because the name may have come to stand for
  // something else since the check above.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return code("storyboard_media_outside_project");
  }
  // The result is kept until the descriptor is closed, so a failed hash releases it too.
  Result<std::string> digest = sha256_hex_of_fd(fd);
  ::close(fd);
  if (!digest) return code("storyboard_media_unavailable");
  return digest;
}

// Returns asset id to fingerprint. A timeline without image or video clips gives an empty map,
// though the document still needs an "assets" array.
Result<std::map<std::string, std::string>> compute_storyboard_media_fingerprints(
    const fs::path& workspace_root, const bj::value& document) {
  std::error_code ec;
  const fs::path root = fs::canonical(workspace_root, ec);
  if (ec) return code("storyboard_workspace_unavailable");
  const bj::value* tracks_value = json_at_pointer(document, "/timeline/tracks");
  const bj::array* tracks = tracks_value ? tracks_value->if_array() : nullptr;
  if (!tracks) return code("storyboard_timeline_invalid");
  // The set drops repeats and fixes the order: an asset used by five clips is hashed once.
  std::set<std::string> referenced;
  for (const bj::value& track : *tracks) {
    const bj::object* t = track.if_object();
    const bj::value* clips_value = t ? t->if_contains("clips") : nullptr;
    const bj::array* clips = clips_value ? clips_value->if_array() : nullptr;
    // A track without a clip array is skipped, whereas an image or video clip without a text
    // "assetRef" fails the whole computation.
    if (!clips) continue;
    for (const bj::value& clip : *clips) {
      const bj::object* c = clip.if_object();
      const bj::value* kind = c ? c->if_contains("kind") : nullptr;
      if (!kind || !kind->is_string() ||
          (kind->get_string() != "image" && kind->get_string() != "video")) {
        continue;
      }
      const bj::value* ref = c->if_contains("assetRef");
      if (!ref || !ref->is_string()) return code("storyboard_asset_missing");
      referenced.emplace(ref->get_string());
    }
  }
  const bj::object* doc = document.if_object();
  const bj::value* assets_value = doc ? doc->if_contains("assets") : nullptr;
  const bj::array* assets = assets_value ? assets_value->if_array() : nullptr;
  if (!assets) return code("storyboard_assets_invalid");

  std::map<std::string, std::string> out;
  for (const std::string& id : referenced) {
    const bj::value* asset = nullptr;
    for (const bj::value& a : *assets) {
      const bj::object* o = a.if_object();
      const bj::value* aid = o ? o->if_contains("id") : nullptr;
      if (aid && aid->is_string() && aid->get_string() == id) {
        // When several assets share an id, the first in the document is used.
        asset = &a;
        break;
      }
    }
    if (!asset) return code("storyboard_asset_missing");
    std::optional<fs::path> path = media_path(*asset);
    if (!path) return code("storyboard_media_unavailable");
    // Joined to the root so that the result does not depend on the process's working directory. A
    // "../" that climbs out of the workspace is still refused by the digest.
    if (path->is_relative()) *path = root / *path;
    std::vector<std::string> digests;
    NUVRA_TRY_LET(std::string first, storyboard_media_file_digest(root, *path));
    digests.push_back(std::move(first));
    if (is_code_component(asset->get_object())) {
      NUVRA_TRY(append_frame_digests(root, *path, digests));
    }
    // The JSON text of the list is hashed even when it has one entry, so a plain file's
    // fingerprint is not the file's own SHA-256. A component with three frames has four entries,
    // manifest first, and swapping two different frames changes the result.
    bj::array list;
    list.reserve(digests.size());
    for (std::string& d : digests) list.emplace_back(std::move(d));
    out.emplace(id, sha256_hex_of_bytes(json::write(bj::value(std::move(list)))));
  }
  return out;
}

}  // namespace nuvra::domain::video_editor::project_store
