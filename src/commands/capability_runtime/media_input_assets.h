// The input entries of a media job's recorded request: its reference images and its media
// assets, as prepared for submission or as the request gave them; and the provider-facing form
// of one input medium, with a local reference image read inline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "commands/config/media_records.h"
#include "commands/config/video_references.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::capability_runtime {

// One input medium as a provider adapter receives it. `uri` is what the provider gets (an
// http(s) URL or a data URL); `source` is where it came from, for display and records.
struct ProviderInputAsset {
  std::string kind;
  std::string uri;
  std::string source;
  std::string source_type;
  std::optional<std::string> role;
  std::optional<std::string> media_type;
  std::optional<std::string> name;
  std::optional<std::string> source_job_id;
  std::optional<std::string> source_artifact_id;
  friend bool operator==(const ProviderInputAsset&, const ProviderInputAsset&) = default;
};
NUVRA_RECORD(ProviderInputAsset, "ProviderInputAsset", field("kind", &T::kind),
             field("uri", &T::uri), field("source", &T::source),
             field("sourceType", &T::source_type), field("role", &T::role),
             field("mediaType", &T::media_type), field("name", &T::name),
             field("sourceJobId", &T::source_job_id),
             field("sourceArtifactId", &T::source_artifact_id))

// One local image file named by a request asset, as an inline "data:" asset of kind "image"
// and source type "path". `path` is the caller's trimmed, non-blank path.
Result<ProviderInputAsset> local_reference_image_asset(const config::MediaInputAsset& asset,
                                                       const std::optional<std::string>& role,
                                                       std::string_view path);

// One prepared reference of a video request as its provider gets it: a local file's data URL
// with the file's path as its source; a URL, asset id or draft task id as both.
ProviderInputAsset video_reference_input_asset(config::PreparedVideoReference reference);

// One of the request's reference images as prepared for submission.
struct PreparedReferenceImage {
  std::string path;
  std::string media_type;
};

// One media input as prepared for the chosen route.
struct PreparedMediaInput {
  std::string kind;
  std::optional<std::string> role;
  std::string source;
  std::string source_type;
  std::optional<std::string> media_type;
  std::optional<std::string> name;
  std::optional<std::string> source_job_id;
  std::optional<std::string> source_artifact_id;
};

// {"path", "mediaType"} each.
boost::json::array reference_images_json(const std::vector<PreparedReferenceImage>& images);
// {"kind", "role", "source", "sourceType", "mediaType", "name", "sourceJobId",
// "sourceArtifactId"} each, absent values as null.
boost::json::array prepared_media_assets_json(const std::vector<PreparedMediaInput>& inputs);
// Image generation records every asset of its request as a reference image given by path,
// whatever its own kind and role; its url and id are not recorded.
boost::json::array request_media_assets_json(const std::vector<config::MediaInputAsset>& assets);
// The recorded entry of a provider asset: its fields without the uri, which may be a whole
// picture as a data URL.
PreparedMediaInput prepared_media_input(const ProviderInputAsset& asset);

}  // namespace nuvra::commands::capability_runtime
