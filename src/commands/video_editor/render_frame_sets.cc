// The assembly bundle written to a temporary file and committed whole, and the frame set
// folders of "Artifacts/code-components" measured, cleared and checked.
#include "commands/video_editor/render_frame_sets.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "commands/video_editor/render_jobs.h"
#include "domain/company/project_service.h"
#include "domain/company/writable_project.h"
#include "domain/live_artifacts/zip_archive.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::video_editor {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Packs a finished video's documents and media into one zip, and clears or checks the frame set
// folders of a video project. The bundle is built beside its target under a temporary name and
// renamed into place once complete. Both frame set operations validate the project id, find the
// project folder in the workspace, read its document and collect the render digests it refers to,
// each digest being the name of a folder. Clearing removes folders that are not referred to or
// that the caller can restore; the missing check reports digests whose folder has no
// manifest.json.
constexpr std::string_view kFrameSetsFolder = "Artifacts/code-components";

// Gives the extension without its dot and with its case kept, so "out.MP4" yields "MP4". A name
// with no extension, or one ending in a dot, yields "bin".
std::string media_extension(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return ext.empty() ? "bin" : ext;
}

// Accepts lower-case digits only, so callers lower-case the text first.
bool is_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The id becomes a folder name, so separators and dots are refused, which also rules out "..". The
// length limit of 160 applies after trimming, and callers must trim again because the trimmed text
// is not handed back.
Status check_video_project_id(std::string_view id) {
  const std::string_view t = trim(id);
  const bool ok = !t.empty() && t.size() <= 160 && std::all_of(t.begin(), t.end(), [](char c) {
    // isalnum is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the cast.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
  if (!ok) return fail("video_project_id_invalid");
  return {};
}

// Builds the path from the project's workspace, "Video" and the trimmed id. It does not check that
// the folder exists; reading the document does that.
Result<fs::path> video_project_folder(std::string_view nuvra_project_id, std::string_view video_project_id) {
  NUVRA_TRY_LET(auto db, storage::open_app_database());
  auto root = domain::company::project_workspace_dir(db, nuvra_project_id);
  if (!root) {
    // The case is recognised by the exact error text, so this comparison must change together with
    // the message in project_workspace_dir.
    if (root.error().text() == "Project has no workspace directory") {
      return fail("video_project_workspace_root_missing");
    }
    return std::unexpected(root.error());
  }
  return *root / "Video" / std::string(trim(video_project_id));
}

Result<bj::value> read_video_project_document(const fs::path& folder) {
  // A read failure and an absent file both end as "missing"; text that is there but does not parse
  // is "invalid".
  auto text = storage::read_file_if_exists(folder / "project.nuvra-video.json");
  if (!text || !*text) return fail("video_project_document_missing");
  boost::system::error_code ec;
  bj::value doc = bj::parse(**text, ec);
  if (ec) return fail("video_project_document_invalid");
  return doc;
}

std::uint64_t tree_size(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  // A folder that cannot be opened counts as 0, and a failed step ends the walk with the sum so
  // far. Linked directories are not entered, which is the iterator's default.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) {
      const std::uint64_t size = it->file_size(ec);
      // Stops at the largest value instead of wrapping round to a small one.
      total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    }
  }
  return total;
}

}  // namespace

// Entries go into a temporary zip in a fixed order, and the target is touched only after the
// archive is finished. A failure before that point leaves an earlier bundle as it was.
Result<VideoEditorWriteAssemblyBundleResult> write_assembly_bundle(
    const VideoEditorWriteAssemblyBundleInput& input) {
  const std::string output_text(trim(input.output_path));
  if (output_text.empty()) return fail("Assembly bundle output path is empty.");
  const fs::path output(output_text);
  std::error_code ec;
  if (output.has_parent_path()) {
    fs::create_directories(output.parent_path(), ec);
    if (ec) return fail("create assembly bundle directory failed: {}", ec.message());
  }
  // Kept in the target's own folder so that the later rename stays within one file system. The
  // fresh uuid keeps two writers from sharing a temporary file.
  const fs::path temporary =
      output.parent_path() / fmt::format(".nuvra-video-package-{}.tmp", new_uuid_v4());
  auto zip = domain::live_artifacts::LiveArtifactZip::create(temporary, now());
  if (!zip) return fail("create assembly bundle failed: {}", zip.error().text());
  // Removes the temporary file on every early return below, until keep is set after the commit.
  struct Cleanup {
    fs::path p;
    bool keep = false;
    ~Cleanup() {
      std::error_code e;
      if (!keep) fs::remove(p, e);
    }
  } cleanup{temporary};
  VideoEditorWriteAssemblyBundleResult out;
  // The name is recorded after the entry is written, so the returned list follows the order in the
  // archive and holds no failed entry.
  auto add = [&](const std::string& name, std::string bytes) -> Status {
    if (Status s = (*zip)->entry(name, std::move(bytes)); !s) {
      return fail("write assembly entry {} failed: {}", name, s.error().text());
    }
    out.entries.push_back(name);
    return {};
  };
  auto add_json = [&](const std::string& name, const bj::value& v) {
    return add(name, json::write(v, json::Style::kPretty));
  };
  // Reads the whole source into memory. An absent file is an error here, with its own text because
  // the read itself did not fail.
  auto add_file = [&](const std::string& name, const std::string& path) -> Status {
    auto bytes = storage::read_file_if_exists(path);
    if (!bytes || !*bytes) {
      return fail("open assembly source {} failed: {}", path,
                  bytes ? std::string("No such file or directory") : bytes.error().text());
    }
    return add(name, std::move(**bytes));
  };
  auto given = [](const std::optional<std::string>& p) { return p && !trim(*p).empty(); };
  NUVRA_TRY(add_json("manifest.json", input.manifest_json));
  NUVRA_TRY(add_json("project.nuvra-video.json", input.project_json));
  // An optional that holds a JSON null still counts as given and is written as an entry.
  if (input.delivery_json) NUVRA_TRY(add_json("delivery.json", *input.delivery_json));
  if (input.subtitle_sidecar_json) NUVRA_TRY(add_json("subtitles.json", *input.subtitle_sidecar_json));
  if (input.brand_kit_json) NUVRA_TRY(add_json("brand-kit.json", *input.brand_kit_json));
  if (given(input.output_media_path)) {
    NUVRA_TRY(add_file("media/output." + media_extension(*input.output_media_path), *input.output_media_path));
  }
  // A preview that is not there is left out: the bundle stands without it.
  if (given(input.preview_media_path) && input.preview_media_path != input.output_media_path &&
      fs::exists(fs::path(*input.preview_media_path), ec)) {
    // Reached only when the preview path differs from the output path, so a video that serves as
    // its own preview is stored once.
    NUVRA_TRY(add_file("media/preview." + media_extension(*input.preview_media_path), *input.preview_media_path));
  }
  if (given(input.render_xml_path)) NUVRA_TRY(add_file("render/render.xml", *input.render_xml_path));
  if (given(input.event_log_path)) NUVRA_TRY(add_file("render/events.jsonl", *input.event_log_path));
  if (Status s = (*zip)->finish(); !s) return fail("create assembly bundle failed: {}", s.error().text());
  // Commit: an earlier bundle is set aside first and put back if the new one cannot take its place.
  if (fs::exists(output, ec)) {
    fs::path backup = output;
    // bundle.zip becomes bundle.<uuid>.bak in the same folder, so the rename cannot land on an
    // existing file.
    backup.replace_extension(new_uuid_v4() + ".bak");
    fs::rename(output, backup, ec);
    if (ec) return fail("stage existing assembly bundle failed: {}", ec.message());
    fs::rename(temporary, output, ec);
    if (ec) {
      // A separate code for putting the old bundle back, so the message below still tells why the
      // commit failed.
      std::error_code back;
      fs::rename(backup, output, back);
      return fail("commit assembly bundle failed: {}", ec.message());
    }
    // The new bundle is already in place, so a backup that cannot be deleted does not fail the
    // call.
    fs::remove(backup, ec);
  } else {
    fs::rename(temporary, output, ec);
    if (ec) return fail("commit assembly bundle failed: {}", ec.message());
  }
  cleanup.keep = true;
  out.path = output.string();
  out.bytes = fs::file_size(output, ec);
  return out;
}

std::optional<std::string> render_digest_of(std::string_view text) {
  std::string_view t = trim(text);
  // Seven is the length of "sha256:". The prefix is matched before lower-casing, so "SHA256:" is
  // not dropped and the text then fails the length check.
  if (t.starts_with("sha256:")) t.remove_prefix(7);
  std::string lower = ascii_lowercase(t);
  if (!is_hex64(lower)) return std::nullopt;
  return lower;
}

std::vector<std::string> code_component_render_digests(const bj::value& document) {
  // The set drops duplicates and sorts, and clear_render_frames relies on that order for its
  // binary search.
  std::set<std::string> out;
  const bj::object* doc = document.if_object();
  const bj::value* assets = doc ? doc->if_contains("assets") : nullptr;
  auto visit = [&](const bj::value& asset) {
    boost::system::error_code ec;
    // With an error code, find_pointer gives null for a path that does not exist, so assets
    // without metadata are passed over without throwing.
    const bj::value* schema = asset.find_pointer("/metadata/schemaVersion", ec);
    const bj::value* digest = asset.find_pointer("/metadata/renderDigest", ec);
    if (!schema || !schema->is_string() || schema->as_string() != "nuvra.video.code-component.frames.v1") return;
    if (digest && digest->is_string()) {
      if (auto d = render_digest_of(std::string_view(digest->as_string()))) out.insert(*d);
    }
  };
  // Assets may be a list or an object keyed by id; the keys are not used.
  if (assets && assets->is_array()) {
    for (const auto& a : assets->as_array()) visit(a);
  } else if (assets && assets->is_object()) {
    for (const auto& [k, a] : assets->as_object()) visit(a);
  }
  return {out.begin(), out.end()};
}

// Every refusal comes before the first deletion: a bad id, a queued or running export, a missing
// document or another revision. After that, a folder that cannot be removed is noted and the rest
// go on.
Result<VideoRenderFramesClearResult> clear_render_frames(
    std::string_view nuvra_project_id, std::string_view video_project_id,
    std::string_view expected_revision_id, const std::vector<std::string>& restorable) {
  NUVRA_TRY(check_video_project_id(video_project_id));
  const std::string vp(trim(video_project_id));
  for (const auto& job : list_render_jobs(vp)) {
    if (job.status == "queued" || job.status == "running") return fail("video_render_frames_export_running");
  }
  NUVRA_TRY_LET(fs::path folder, video_project_folder(nuvra_project_id, vp));
  NUVRA_TRY_LET(bj::value doc, read_video_project_document(folder));
  boost::system::error_code pec;
  const bj::value* revision = doc.find_pointer("/revision/revisionId", pec);
  // The caller chose what to clear from a certain revision; if the document has moved on, its
  // references may differ, so nothing is removed.
  if (!revision || !revision->is_string() || revision->as_string() != trim(expected_revision_id)) {
    return fail("video_project_revision_conflict");
  }
  const auto referenced = code_component_render_digests(doc);
  std::set<std::string> restore;
  for (const auto& r : restorable) {
    // Texts that are not digests are dropped, so they cannot release a frame set that is still
    // referred to.
    if (auto d = render_digest_of(r)) restore.insert(*d);
  }
  VideoRenderFramesClearResult out;
  out.video_project_id = vp;
  std::vector<fs::path> sets;
  std::error_code ec;
  // If the frame sets folder does not exist, the loop does not run and the result has zero counts.
  for (fs::directory_iterator it(folder / kFrameSetsFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Links and folders not named by a digest are left alone and not counted.
    if (it->is_symlink(ec) || !it->is_directory(ec) || !is_hex64(ascii_lowercase(name))) continue;
    sets.push_back(it->path());
  }
  // The paths are collected before anything is deleted, so the directory does not change under the
  // iterator, and sorting makes the order of errors repeatable.
  std::sort(sets.begin(), sets.end());
  for (const auto& set : sets) {
    const std::string name = ascii_lowercase(set.filename().string());
    const bool used = std::binary_search(referenced.begin(), referenced.end(), name);
    // A set in use stays unless the caller listed it as restorable. A set not in use goes either
    // way.
    if (used && !restore.contains(name)) {
      ++out.kept_frame_sets;
      continue;
    }
    // Has to be measured before removal, and is added to the total only if the removal succeeds.
    const std::uint64_t size = tree_size(set);
    std::error_code rm;
    fs::remove_all(set, rm);
    if (rm) {
      out.errors.push_back(fmt::format("{}: {}", name, rm.message()));
      continue;
    }
    ++out.removed_frame_sets;
    out.reclaimed_bytes = size > UINT64_MAX - out.reclaimed_bytes ? UINT64_MAX : out.reclaimed_bytes + size;
  }
  return out;
}

// Without a project id, the known projects are searched and the first one holding a document for
// this video is used; the result tells which one it was.
Result<VideoRenderFramesMissingResult> missing_render_frames(
    std::string_view video_project_id, const std::optional<std::string>& nuvra_project_id) {
  NUVRA_TRY(check_video_project_id(video_project_id));
  const std::string vp(trim(video_project_id));
  std::string project_id;
  fs::path folder;
  if (nuvra_project_id && !trim(*nuvra_project_id).empty()) {
    project_id = std::string(trim(*nuvra_project_id));
    NUVRA_TRY_ASSIGN(folder, video_project_folder(project_id, vp));
  } else {
    NUVRA_TRY_LET(auto projects, domain::company::recover_project_manifests(std::nullopt));
    // Bounds the search, as each project costs a folder lookup and a file check.
    if (projects.size() > 1000) projects.resize(1000);
    for (const auto& p : projects) {
      auto f = video_project_folder(p.id, vp);
      std::error_code ec;
      // A project whose folder cannot be resolved is skipped, so it does not end the search.
      if (f && fs::is_regular_file(*f / "project.nuvra-video.json", ec)) {
        project_id = p.id;
        folder = *f;
        break;
      }
    }
    if (project_id.empty()) return fail("video_project_document_missing");
  }
  NUVRA_TRY_LET(bj::value doc, read_video_project_document(folder));
  VideoRenderFramesMissingResult out;
  out.nuvra_project_id = project_id;
  out.video_project_id = vp;
  for (const auto& d : code_component_render_digests(doc)) {
    std::error_code ec;
    // The manifest stands for the whole set: a folder without it counts as missing, and the frames
    // themselves are not checked.
    if (!fs::exists(folder / kFrameSetsFolder / d / "manifest.json", ec)) out.missing_render_digests.push_back(d);
  }
  return out;
}

}  // namespace nuvra::commands::video_editor
