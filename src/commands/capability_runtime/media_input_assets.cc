/*
 * Turns the input media of a job into two shapes: JSON entries for its record and
 * ProviderInputAsset values for submission. A local picture or a prepared video reference becomes
 * a ProviderInputAsset first; prepared_media_input then drops its uri, and
 * prepared_media_assets_json writes what is left. Both media asset lists go through one entry
 * builder, so they share their keys and key order. No state is kept between calls, and reading a
 * local picture is the one step that reports failure through a Result.
 */
#include "commands/capability_runtime/media_input_assets.h"

#include <filesystem>
#include <utility>

#include <boost/json.hpp>

#include "commands/config/video_references.h"
#include "utils/json_helpers.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The first four values arrive as ready JSON, so a caller can pass a literal or a null; the
// optional texts are turned into text or null here. Boost.JSON keeps insertion order, so the order
// below is the order in the record.
bj::object media_asset_entry(bj::value kind, bj::value role, bj::value source,
                             bj::value source_type, const std::optional<std::string>& media_type,
                             const std::optional<std::string>& name,
                             const std::optional<std::string>& source_job_id,
                             const std::optional<std::string>& source_artifact_id) {
  return bj::object{{"kind", std::move(kind)},
                    {"role", std::move(role)},
                    {"source", std::move(source)},
                    {"sourceType", std::move(source_type)},
                    {"mediaType", text_or_null(media_type)},
                    {"name", text_or_null(name)},
                    {"sourceJobId", text_or_null(source_job_id)},
                    {"sourceArtifactId", text_or_null(source_artifact_id)}};
}

}  // namespace

bj::array reference_images_json(const std::vector<PreparedReferenceImage>& images) {
  bj::array out;
  for (const PreparedReferenceImage& image : images) {
    out.push_back(bj::object{{"path", image.path}, {"mediaType", image.media_type}});
  }
  return out;
}

bj::array prepared_media_assets_json(const std::vector<PreparedMediaInput>& inputs) {
  bj::array out;
  for (const PreparedMediaInput& in : inputs) {
    out.push_back(media_asset_entry(bj::value(in.kind), text_or_null(in.role), bj::value(in.source),
                                    bj::value(in.source_type), in.media_type, in.name,
                                    in.source_job_id, in.source_artifact_id));
  }
  return out;
}

bj::array request_media_assets_json(const std::vector<config::MediaInputAsset>& assets) {
  bj::array out;
  for (const config::MediaInputAsset& a : assets) {
    // An asset without a path still gets an entry, with a null source beside source type "path",
    // so the list stays as long as the request's.
    out.push_back(media_asset_entry("image", "reference_image", text_or_null(a.path), "path",
                                    a.mime_type, a.label, a.source_job_id, a.source_artifact_id));
  }
  return out;
}

PreparedMediaInput prepared_media_input(const ProviderInputAsset& asset) {
  // Filled by position: the order must follow the fields of PreparedMediaInput. Neighbours share a
  // type, so two swapped values would still compile.
  return {asset.kind,       asset.role, asset.source,          asset.source_type,
          asset.media_type, asset.name, asset.source_job_id, asset.source_artifact_id};
}

Result<ProviderInputAsset> local_reference_image_asset(const config::MediaInputAsset& asset,
                                                       const std::optional<std::string>& role,
                                                       std::string_view path) {
  NUVRA_TRY_LET(config::InlineReferenceImage image, config::inline_reference_image(asset, path));
  // Both the source and the fallback name come from the path the read returned, not from the
  // `path` argument.
  const std::string canonical = image.canonical_path;
  std::optional<std::string> mime = std::move(image.mime_type);
  ProviderInputAsset out;
  out.kind = "image";
  out.uri = std::move(image.data_url);
  out.source = canonical;
  out.source_type = "path";
  out.role = role;
  out.media_type = std::move(mime);
  out.name = asset.label;
  // A label that is present wins, even an empty one. Without one, "/p/exact.png" gives the name
  // "exact.png".
  if (!out.name) {
    std::string file = fs::path(canonical).filename().string();
    if (!file.empty()) out.name = std::move(file);
  }
  out.source_job_id = asset.source_job_id;
  out.source_artifact_id = asset.source_artifact_id;
  return out;
}

ProviderInputAsset video_reference_input_asset(config::PreparedVideoReference reference) {
  ProviderInputAsset out;
  out.kind = std::move(reference.kind);
  // This copy must come before the next line moves `value` away, or a reference without a local
  // path would get a moved-from source.
  out.source = reference.local_path ? *reference.local_path : reference.value;
  out.uri = std::move(reference.value);
  out.source_type = std::move(reference.source_kind);
  out.role = std::move(reference.role);
  out.media_type = std::move(reference.mime_type);
  // An empty label leaves the name absent, so the record shows null and not "".
  if (!reference.label.empty()) out.name = std::move(reference.label);
  out.source_job_id = std::move(reference.source_job_id);
  out.source_artifact_id = std::move(reference.source_artifact_id);
  return out;
}

}  // namespace nuvra::commands::capability_runtime
