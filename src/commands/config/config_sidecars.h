// The two files beside the configuration document that hold what the gateway must not see:
// the program's app connections and the media settings of model providers.
#pragma once

#include <filesystem>
#include <optional>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::commands::config {

inline constexpr std::string_view kConfigLogTarget = "nuvra::commands::config";

std::filesystem::path app_connections_sidecar_path();
std::filesystem::path provider_runtime_metadata_path();

// The sidecar's object; nothing (with a warning for a read error, bad JSON or a non-object)
// otherwise. A missing or blank file is nothing without a warning.
std::optional<boost::json::object> read_app_connections_sidecar();
std::optional<boost::json::object> read_provider_runtime_metadata();

// A non-empty object is written (through a temporary file); anything else removes the file.
Status write_app_connections_sidecar(const boost::json::value& value);

// Takes `appConnections` out of the document into the sidecar; true when the key was there.
Result<bool> move_app_connections_to_sidecar(boost::json::value& document);
// Puts the sidecar's object under `appConnections` of an object document.
void attach_app_connections(boost::json::value& document);

// Seeds the platform Google client id from NUVRA_PLATFORM_GOOGLE_CLIENT_ID into the app
// connections sidecar; true when it wrote the sidecar.
Result<bool> seed_platform_google_client();

// A trimmed text that names one of the media api types.
bool is_media_api_type(std::string_view text);
// A non-blank text, or a {"source", "id"} reference with both non-blank.
bool client_id_configured(const boost::json::value* value);

// Moves media api types and `media` blocks of the providers into the metadata sidecar. With
// `keep` false (saves) stale entries of providers no longer in the document are dropped.
Result<bool> extract_provider_runtime_metadata(boost::json::value& document, bool keep);
// Lays the sidecar's metadata back over the providers of the document.
void merge_provider_runtime_metadata(boost::json::value& document);

}  // namespace nuvra::commands::config
