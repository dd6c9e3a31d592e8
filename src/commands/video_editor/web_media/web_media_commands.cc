// The web media fetch command: project checks, the road chosen by the address, the stored
// file allowed for preview and the media item.
#include "commands/video_editor/web_media/web_media_commands.h"

#include <string>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "commands/video_editor/project_store/video_project_commands.h"
#include "commands/video_editor/web_media/site_download.h"
#include "commands/video_editor/web_media/web_media_sites.h"
#include "domain/shared_helpers/record_predicates.h"
#include "domain/video_editor/web_media/web_media_subject.h"
#include "domain/video_editor/project_store/project_store.h"
#include "invoke/asset_scope_grants.h"
#include "invoke/handler_frame.h"
#include "storage/read_only_guard.h"
#include "utils/hash.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::video_editor::web_media {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace store = domain::video_editor::project_store;
using invoke::json_arg;

namespace {

struct FetchWebMediaInput {
  std::string nuvra_project_id;
  std::string video_project_id;
  std::string expected_revision_id;
  std::string expected_content_hash;
  std::string url;
};
NUVRA_RECORD(FetchWebMediaInput, "FetchWebMediaInput",
             field("nuvraProjectId", &T::nuvra_project_id),
             field("videoProjectId", &T::video_project_id),
             field("expectedRevisionId", &T::expected_revision_id),
             field("expectedContentHash", &T::expected_content_hash), field("url", &T::url))

bj::value optional_text(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

Result<fs::path> project_root(const FetchWebMediaInput& input) {
  NUVRA_TRY_LET(auto checked,
                check_video_project_revision(input.nuvra_project_id, input.video_project_id,
                                             input.expected_revision_id,
                                             input.expected_content_hash));
  return resolve_video_music_asset_path(checked.workspace_root, checked.project_folder);
}

Result<bj::value> fetch_web_media(FetchWebMediaInput input) {
  NUVRA_TRY(storage::guard_read_only_write("video.web_media.fetch"));
  NUVRA_TRY_LET(auto root, project_root(input));
  NUVRA_TRY_LET(auto url, check_web_media_url(input.url));
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return fail(std::string("video_web_media_url_invalid"));
  const auto kind = classify_web_media_url(parsed->host(), parsed->path());
  FetchedWebMedia media;
  if (kind.kind != WebMediaUrlKind::Kind::kNotSite) {
    std::string host = parsed->host();
    const std::uint16_t port =
        parsed->has_port() ? parsed->port_number() : (parsed->scheme() == "http" ? 80 : 443);
    NUVRA_TRY(check_public_web_media_host(host, port));
    std::optional<std::string_view> site;
    if (kind.kind == WebMediaUrlKind::Kind::kKnownSite) site = kind.site_name;
    NUVRA_TRY_ASSIGN(media, import_site_media(root, url, site));
  } else {
    NUVRA_TRY_ASSIGN(media, fetch_web_media_to_artifacts(root, url, std::nullopt));
  }
  NUVRA_TRY(invoke::grant_asset_file(media.absolute_path));
  bj::value item = build_web_media_item(media, input.url);
  // Either road can bring a picture; only pictures get a subject box.
  if (media.media_type.kind == "image") {
    if (auto subject = domain::video_editor::web_media::detect_web_media_subject(media.absolute_path)) {
      item.at("metadata").at("web").as_object()["subject"] = std::move(*subject);
    }
  }
  return item;
}

}  // namespace

namespace {

struct ExpectedRevision {
  std::string_view revision_id;
  std::string_view content_hash;
};

Result<CheckedVideoProject> open_checked_video_project(std::string_view project_id,
                                                       std::string_view video_project_id,
                                                       std::optional<ExpectedRevision> expected) {
  NUVRA_TRY_LET(auto workspace, project_store::load_project_workspace(project_id));
  NUVRA_TRY_LET(auto current, store::load_video_project_document(workspace, video_project_id));
  if (expected && (current.revision.revision_id != expected->revision_id ||
                   current.revision.content_hash != expected->content_hash)) {
    return fail(std::string("video_project_revision_conflict"));
  }
  if (!workspace.workspace_root || is_blank(*workspace.workspace_root)) {
    return fail(std::string("video_project_workspace_root_missing"));
  }
  NUVRA_TRY_LET(auto folder, store::video_project_directory(current.document_path));
  return CheckedVideoProject{fs::path(std::string(trim(*workspace.workspace_root))), folder};
}

}  // namespace

Result<CheckedVideoProject> check_video_project_revision(std::string_view project_id,
                                                         std::string_view video_project_id,
                                                         std::string_view expected_revision_id,
                                                         std::string_view expected_content_hash) {
  return open_checked_video_project(project_id, video_project_id,
                                    ExpectedRevision{expected_revision_id, expected_content_hash});
}

Result<CheckedVideoProject> open_video_project(std::string_view project_id,
                                               std::string_view video_project_id) {
  return open_checked_video_project(project_id, video_project_id, std::nullopt);
}

Result<fs::path> resolve_video_music_asset_path(const fs::path& root, const fs::path& folder) {
  const fs::path relative = folder.lexically_relative(root);
  auto parts = std::vector<fs::path>(relative.begin(), relative.end());
  if (parts.size() != 2 || parts[0] != "Video" || parts[1] == "." || parts[1] == "..") {
    return fail(std::string("video_music_project_path_invalid"));
  }
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail(std::string("video_music_workspace_missing"));
  const fs::path canonical_folder = fs::canonical(folder, ec);
  if (ec) return fail(std::string("video_music_project_missing"));
  if (canonical_folder != canonical_root / "Video" / parts[1]) {
    return fail(std::string("video_music_project_path_invalid"));
  }
  return canonical_folder;
}

std::vector<fs::path> collect_web_media_paths(const fs::path& project_folder,
                                              const bj::array& assets) {
  std::vector<fs::path> paths;
  for (const auto& asset : assets) {
    const auto* object = asset.if_object();
    if (!object) continue;
    const auto* metadata = object->if_contains("metadata");
    const auto* schema = metadata && metadata->is_object()
                             ? metadata->get_object().if_contains("schemaVersion")
                             : nullptr;
    const auto* source = object->if_contains("source");
    if (!schema || *schema != "nuvra.video.web-media.v1" || !source || *source != "project-file") {
      continue;
    }
    if (auto path = domain::shared_helpers::resolve_web_media_file(project_folder, asset)) {
      paths.push_back(std::move(*path));
    }
  }
  return paths;
}

std::optional<fs::path> resolve_project_media_file(const fs::path& workspace_root,
                                                   std::string_view uri, std::string_view kind) {
  if (kind != "image" && kind != "audio" && kind != "video") return std::nullopt;
  const fs::path given{std::string(uri)};
  if (!given.is_absolute()) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::canonical(workspace_root, ec);
  if (ec) return std::nullopt;
  const fs::path file = fs::canonical(given, ec);
  if (ec || !fs::is_regular_file(file, ec) || ec) return std::nullopt;
  if (file == root || !path_is_under(root, file)) return std::nullopt;
  // A video project's artifacts are admitted only through their own digest checks, so an
  // edited download is not reopened here.
  const fs::path relative = file.lexically_relative(root);
  auto part = relative.begin();
  if (part != relative.end() && *part == "Video" && ++part != relative.end() &&
      ++part != relative.end() && *part == "Artifacts") {
    return std::nullopt;
  }
  return file;
}

Status allow_project_media_file(const fs::path& workspace_root, const bj::value& item) {
  const auto* object = item.if_object();
  const auto* uri = object ? object->if_contains("uri") : nullptr;
  const auto* kind = object ? object->if_contains("kind") : nullptr;
  if (!uri || !uri->is_string() || !kind || !kind->is_string()) return {};
  auto file = resolve_project_media_file(workspace_root, uri->get_string(), kind->get_string());
  if (file && !invoke::grant_asset_file(*file)) {
    return fail(std::string("video_project_media_preview_scope_failed"));
  }
  return {};
}

void allow_project_web_media_previews(const fs::path& workspace_root,
                                      const fs::path& project_folder, const bj::array& assets) {
  auto folder = resolve_video_music_asset_path(workspace_root, project_folder);
  if (!folder) return;
  for (const auto& path : collect_web_media_paths(*folder, assets)) {
    if (!invoke::grant_asset_file(path)) {
      log::log(log::Level::kWarn, "nuvra::commands::video_editor::music_library::web_media", "{}",
               "video_web_media_preview_scope_unavailable");
    }
  }
}

bj::value build_web_media_item(const FetchedWebMedia& media, std::string_view url) {
  bj::value site = nullptr;
  if (media.site) {
    site = bj::object{{"name", media.site->name},
                      {"title", optional_text(media.site->title)},
                      {"uploader", optional_text(media.site->uploader)},
                      {"license", optional_text(media.site->license)}};
  }
  bj::object web{{"url", std::string(trim(url))},
                 {"finalUrl", media.final_url},
                 {"bytes", media.bytes},
                 {"fetchedAt", format_rfc3339(now())},
                 {"site", std::move(site)}};
  return bj::object{
      {"id", "web:" + media.digest.substr(0, 16)},
      {"kind", std::string(media.media_type.kind)},
      {"source", "project-file"},
      {"uri", media.absolute_path.string()},
      {"projectRelativePath", media.project_relative_path},
      {"mimeType", std::string(media.media_type.mime_type)},
      {"hash", "sha256:" + media.digest},
      {"metadata", bj::object{{"schemaVersion", "nuvra.video.web-media.v1"}, {"web", std::move(web)}}}};
}

Status register_web_media_commands(invoke::CommandTable& table) {
  return invoke::add_blocking_command(table, "video_editor_fetch_web_media",
                                      "video_editor_fetch_web_media_root", &fetch_web_media,
                                      json_arg<FetchWebMediaInput>("input"));
}

invoke::CommandFamily web_media_command_family() {
  return invoke::CommandFamily{.name = "video_web_media",
                               .register_commands = register_web_media_commands};
}

}  // namespace nuvra::commands::video_editor::web_media
