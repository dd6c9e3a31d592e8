// The user's default model per media capability, and the classification of a configured
// model into its kind and the media capability it can serve.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::commands::config {

// runtime state + nuvra-media-model-defaults.json.
std::filesystem::path media_model_defaults_path();

// Capability id to model id; empty when the file is missing.
Result<std::map<std::string, std::string>> read_default_media_models();

// "llm", "image", "video", "audio", "spatial" or "embedding".
std::string_view media_model_capability_type(const boost::json::value& model);
// "image.generate", "video.generate", "audio.transcribe", "audio.synthesize",
// "scene.image_to_world", or nothing.
std::optional<std::string_view> media_model_capability_id(const boost::json::value& model);

// Sets capabilities/modelDefaults of the document to the defaults file's map.
Status apply_media_model_defaults(boost::json::value& document);

// The value as two-space indented JSON, replacing `path` through a temporary file and a
// rename; the parent folders are made first.
Status write_json_file_atomically(const std::filesystem::path& path, const boost::json::value& value);

// Chooses the configured model `model_ref` ("<provider>/<model>", split at the first "/") as
// the default of one media capability, after checking that it exists and serves that
// capability. Two programs share the data directory, so the read-modify-write of the defaults
// file runs under a lock file beside it as well as a lock of this process; the file is replaced
// by a synced temporary file of its own and a rename.
Status set_media_default_model(std::string_view capability_id, std::string_view model_ref);

// One entry of the managed gateway's built-in model list.
struct ManagedGatewayCatalogEntry {
  std::string id;
  std::string name;
  std::string description;
  std::optional<std::string> media_kind;  // "image" or "video"
};
// The managed gateway's built-in models, each image or video one with its media kind.
std::vector<ManagedGatewayCatalogEntry> managed_gateway_model_catalog();

}  // namespace nuvra::commands::config
