// Configuration sidecars: app connections and provider runtime metadata.
#include "commands/config/config_sidecars.h"

#include <array>
#include <system_error>

#include "commands/config/config_files.h"
#include "commands/config/config_json.h"
#include "commands/config/config_paths.h"
#include "platform/environment.h"
#include "storage/atomic_file.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::config {

namespace fs = std::filesystem;

namespace {

std::optional<bj::object> read_sidecar(const fs::path& path, std::string_view tag) {
  Result<std::optional<std::string>> read = storage::read_file_if_exists(path);
  if (!read) {
    NUVRA_LOG_WARN(kConfigLogTarget, "[{}] sidecar read failed at {} ({}); falling back to empty",
                   tag, path.string(), read.error());
    return std::nullopt;
  }
  if (!*read || is_blank(**read)) return std::nullopt;
  Result<bj::value> parsed = json::parse(**read);
  if (!parsed) {
    NUVRA_LOG_WARN(kConfigLogTarget, "[{}] sidecar parse failed at {} ({}); ignoring", tag,
                   path.string(), parsed.error());
    return std::nullopt;
  }
  if (!parsed->is_object()) {
    NUVRA_LOG_WARN(kConfigLogTarget, "[{}] sidecar at {} is not a JSON object; ignoring", tag,
                   path.string());
    return std::nullopt;
  }
  return std::move(parsed->as_object());
}

void remove_sidecar(const fs::path& path, std::string_view tag) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  if (!fs::remove(path, ec) && ec) {
    NUVRA_LOG_WARN(kConfigLogTarget, "[{}] sidecar remove failed at {} ({}); ignoring", tag,
                   path.string(), ec.message());
  }
}

Status create_parent(const fs::path& path, std::string_view what) {
  if (Status created = storage::ensure_private_data_folder(path.parent_path()); !created) {
    return fail("创建 {} 目录失败: {}", what, created.error());
  }
  return ok();
}

// The media api type of a provider or model: `apiType` first, then `api`.
std::optional<std::string> media_api_type_of(const bj::object& entry) {
  for (std::string_view key : {"apiType", "api"}) {
    if (auto text = text_value(entry.if_contains(key)); text && is_media_api_type(*text)) {
      return std::string(*text);
    }
  }
  return std::nullopt;
}

bool remove_media_api_keys(bj::object& entry) {
  bool changed = false;
  for (std::string_view key : {"apiType", "api"}) {
    if (auto text = text_value(entry.if_contains(key)); text && is_media_api_type(*text)) {
      entry.erase(key);
      changed = true;
    }
  }
  return changed;
}

Status write_provider_runtime_metadata(const bj::object& metadata) {
  const fs::path path = provider_runtime_metadata_path();
  if (metadata.empty()) {
    remove_sidecar(path, "providerRuntimeMetadata");
    return ok();
  }
  if (path.parent_path().empty()) return fail("provider runtime metadata 路径缺少父目录");
  NUVRA_TRY(create_parent(path, "provider runtime metadata"));
  const std::string text = json::write(bj::value(metadata), json::Style::kPretty);
  if (Status written = storage::write_secret_file_atomic(path, text); !written) {
    return fail("写入 provider runtime metadata 失败: {}", written.error());
  }
  return ok();
}

}  // namespace

fs::path app_connections_sidecar_path() { return runtime_state_dir() / "app-connections.json"; }
fs::path provider_runtime_metadata_path() {
  return runtime_state_dir() / "provider-runtime-metadata.json";
}

std::optional<bj::object> read_app_connections_sidecar() {
  return read_sidecar(app_connections_sidecar_path(), "appConnections");
}

std::optional<bj::object> read_provider_runtime_metadata() {
  return read_sidecar(provider_runtime_metadata_path(), "providerRuntimeMetadata");
}

Status write_app_connections_sidecar(const bj::value& value) {
  const fs::path path = app_connections_sidecar_path();
  if (!value.is_object() || value.as_object().empty()) {
    remove_sidecar(path, "appConnections");
    return ok();
  }
  NUVRA_TRY(create_parent(path, "app-connections"));
  const std::string text = json::write(value, json::Style::kPretty);
  // Other programs read this file while the desktop writes it: replaced whole, never in place.
  if (Status written = storage::write_secret_file_atomic(path, text); !written) {
    return fail("写入 app-connections 失败: {}", written.error());
  }
  return ok();
}

Result<bool> move_app_connections_to_sidecar(bj::value& document) {
  if (!document.is_object()) return false;
  bj::object& object = document.as_object();
  auto it = object.find("appConnections");
  if (it == object.end()) return false;
  bj::value connections = std::move(it->value());
  object.erase(it);
  NUVRA_TRY(write_app_connections_sidecar(connections));
  return true;
}

void attach_app_connections(bj::value& document) {
  std::optional<bj::object> sidecar = read_app_connections_sidecar();
  if (!sidecar || !document.is_object()) return;
  document.as_object()["appConnections"] = std::move(*sidecar);
}

bool is_media_api_type(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kTypes = {
      "nuvra-mock-seedance", "openai-image-generations", "third-party-image-gateway",
      "volcengine-content-generation"};
  const std::string_view trimmed = trim(text);
  for (std::string_view type : kTypes) {
    if (trimmed == type) return true;
  }
  return false;
}

bool client_id_configured(const bj::value* value) {
  if (auto text = text_value(value)) return !is_blank(*text);
  if (value == nullptr || !value->is_object()) return false;
  auto source = text_member(*value, "source");
  auto id = text_member(*value, "id");
  return source && id && !is_blank(*source) && !is_blank(*id);
}

Result<bool> seed_platform_google_client() {
  std::optional<std::string> client_id = platform::env_text("NUVRA_PLATFORM_GOOGLE_CLIENT_ID");
  if (!client_id) return false;
  bj::value sidecar = read_app_connections_sidecar().value_or(bj::object());
  bj::object& google = child_object(sidecar.as_object(), "google");
  if (!google.contains("enabled")) {
    google["enabled"] = true;
    if (!client_id_configured(google.if_contains("clientId"))) google["clientId"] = *client_id;
  } else {
    if (client_id_configured(google.if_contains("clientId"))) return false;
    google["clientId"] = *client_id;
  }
  NUVRA_TRY(write_app_connections_sidecar(sidecar));
  return true;
}

Result<bool> extract_provider_runtime_metadata(bj::value& document, bool keep) {
  bj::object* providers = object_at(document, {"models", "providers"});
  if (providers == nullptr) return false;
  bj::object metadata = read_provider_runtime_metadata().value_or(bj::object());
  bool document_changed = false;
  bool metadata_changed = false;
  for (auto& [id, provider_value] : *providers) {
    if (!provider_value.is_object()) continue;
    bj::object& provider = provider_value.as_object();
    bj::object entry;
    if (auto media = provider.find("media"); media != provider.end()) {
      if (!media->value().is_null()) entry["media"] = std::move(media->value());
      provider.erase(media);
      document_changed = true;
    }
    if (auto type = media_api_type_of(provider)) entry["apiType"] = *type;
    document_changed |= remove_media_api_keys(provider);
    bj::object models;
    if (bj::value* list = provider.if_contains("models"); list != nullptr && list->is_array()) {
      for (bj::value& model_value : list->as_array()) {
        if (!model_value.is_object()) continue;
        bj::object& model = model_value.as_object();
        auto model_id = text_value(model.if_contains("id"));
        if (!model_id || is_blank(*model_id)) continue;
        const std::string trimmed_id(trim(*model_id));
        std::optional<std::string> type = media_api_type_of(model);
        document_changed |= remove_media_api_keys(model);
        if (type) models[trimmed_id] = bj::object{{"apiType", *type}};
      }
    }
    if (!models.empty()) entry["models"] = std::move(models);
    if (!entry.empty()) {
      const bj::value* old = metadata.if_contains(id);
      if (old == nullptr || *old != bj::value(entry)) {
        metadata[id] = std::move(entry);
        metadata_changed = true;
      }
    } else if (!keep && metadata.erase(id) > 0) {
      metadata_changed = true;
    }
  }
  if (!keep) {
    for (auto it = metadata.begin(); it != metadata.end();) {
      if (!providers->contains(it->key())) {
        it = metadata.erase(it);
        metadata_changed = true;
      } else {
        ++it;
      }
    }
  }
  if (metadata_changed) NUVRA_TRY(write_provider_runtime_metadata(metadata));
  return document_changed || metadata_changed;
}

void merge_provider_runtime_metadata(bj::value& document) {
  std::optional<bj::object> metadata = read_provider_runtime_metadata();
  bj::object* providers = object_at(document, {"models", "providers"});
  if (!metadata || providers == nullptr) return;
  for (const auto& [id, entry_value] : *metadata) {
    if (!entry_value.is_object()) continue;
    bj::value* provider_value = providers->if_contains(id);
    if (provider_value == nullptr || !provider_value->is_object()) continue;
    bj::object& provider = provider_value->as_object();
    const bj::object& entry = entry_value.as_object();
    if (const bj::value* type = entry.if_contains("apiType")) {
      if (provider.if_contains("apiType") == nullptr || provider["apiType"] != *type) {
        provider["apiType"] = *type;
      }
    }
    if (const bj::value* media = entry.if_contains("media")) {
      if (provider.if_contains("media") == nullptr || provider["media"] != *media) {
        provider["media"] = *media;
      }
    }
    const bj::value* model_types = entry.if_contains("models");
    bj::value* models = provider.if_contains("models");
    if (model_types == nullptr || !model_types->is_object() || models == nullptr ||
        !models->is_array()) {
      continue;
    }
    for (bj::value& model_value : models->as_array()) {
      if (!model_value.is_object()) continue;
      bj::object& model = model_value.as_object();
      auto model_id = text_value(model.if_contains("id"));
      if (!model_id) continue;
      // Looked up by the trimmed id, as the extraction stored it: an untrimmed lookup would
      // lose a blank-padded model's type on the next save.
      const bj::value* found = model_types->as_object().if_contains(trim(*model_id));
      if (found == nullptr || !found->is_object()) continue;
      const bj::value* type = found->as_object().if_contains("apiType");
      if (type == nullptr) continue;
      if (model.if_contains("apiType") == nullptr || model["apiType"] != *type) {
        model["apiType"] = *type;
      }
    }
  }
}

}  // namespace nuvra::commands::config
