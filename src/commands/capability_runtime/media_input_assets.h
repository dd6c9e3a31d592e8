// The input entries of a media job's recorded request: its reference images and its media
// assets, as prepared for submission or as the request gave them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "commands/config/media_records.h"

namespace nuvra::commands::capability_runtime {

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

}  // namespace nuvra::commands::capability_runtime
