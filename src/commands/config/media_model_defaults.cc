// Default media models and model classification.
#include "commands/config/media_model_defaults.h"

#include "commands/config/provider_presets.h"

#include <array>
#include <mutex>

#include "commands/config/app_config.h"
#include "commands/config/config_json.h"
#include "commands/config/config_paths.h"
#include "commands/config/media_route_kinds.h"
#include "commands/config/provider_presets.h"
#include "storage/atomic_file.h"
#include "storage/file_lock.h"
#include "utils/json_writer.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::config {

namespace {

constexpr std::array<std::string_view, 3> kEmbeddingWords = {"embedding", "embeddings", "embed"};
constexpr std::array<std::string_view, 11> kVideoWords = {"video", "sora",     "veo",      "wan",
                                                          "kling", "hailuo",   "seedance", "runway",
                                                          "luma",  "pixverse", "pika"};
constexpr std::array<std::string_view, 14> kAudioWords = {
    "audio",  "speech",     "voice",  "tts",     "asr",    "transcribe", "transcription",
    "eleven", "elevenlabs", "scribe", "whisper", "kokoro", "sensevoice", "cosyvoice"};
constexpr std::array<std::string_view, 9> kImageWords = {
    "image", "images", "image2", "imagen", "dall", "flux", "midjourney", "sdxl", "banana"};

std::optional<std::string_view> declared_type(const bj::value& model) {
  const bj::value* declared = member(model, "capability_type");
  if (declared == nullptr) declared = member(model, "capabilityType");
  return text_value(declared);
}

// Words split at every code point that is not a letter or digit. Non-ASCII code points count
// as letters, so words of other scripts stay whole.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool word_char = i < text.size() && (static_cast<unsigned char>(text[i]) >= 0x80 ||
                                               (text[i] >= 'a' && text[i] <= 'z') ||
                                               (text[i] >= '0' && text[i] <= '9'));
    if (word_char && start == std::string_view::npos) start = i;
    if (!word_char && start != std::string_view::npos) {
      words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    }
  }
  return words;
}

template <std::size_t N>
bool has_word(const std::vector<std::string_view>& words,
              const std::array<std::string_view, N>& keys) {
  for (std::string_view w : words) {
    for (std::string_view k : keys) {
      if (w == k) return true;
    }
  }
  return false;
}

}  // namespace

std::filesystem::path media_model_defaults_path() {
  return runtime_state_dir() / "nuvra-media-model-defaults.json";
}

Result<std::map<std::string, std::string>> read_default_media_models() {
  Result<std::optional<std::string>> read =
      storage::read_file_if_exists(media_model_defaults_path());
  if (!read) return fail("读取默认媒体模型失败: {}", read.error());
  std::map<std::string, std::string> defaults;
  if (!*read) return defaults;
  if (!is_valid_utf8(**read))
    return fail("读取默认媒体模型失败: stream did not contain valid UTF-8");
  Result<bj::value> parsed = json::parse(**read);
  if (!parsed) return fail("读取默认媒体模型失败: {}", parsed.error());
  if (!parsed->is_object()) return fail("读取默认媒体模型失败: invalid type: expected a map");
  for (const auto& [key, value] : parsed->as_object()) {
    if (!value.is_string()) {
      return fail("读取默认媒体模型失败: invalid type: expected a string for key `{}`",
                  std::string_view(key));
    }
    defaults.emplace(std::string(key), std::string(value.as_string()));
  }
  return defaults;
}

std::string_view media_model_capability_type(const bj::value& model) {
  if (!model.is_object()) return "llm";
  if (auto declared = declared_type(model)) {
    static constexpr std::pair<std::string_view, std::string_view> kDeclared[] = {
        {"llm", "llm"},
        {"image", "image"},
        {"video", "video"},
        {"audio", "audio"},
        {"spatial", "spatial"},
        {"embedding", "embedding"},
        {"image.generate", "image"},
        {"video.generate", "video"},
        {"audio.synthesize", "audio"},
        {"audio.transcribe", "audio"}};
    for (auto [text, kind] : kDeclared) {
      if (*declared == text) return kind;
    }
  }
  if (const bj::value* output = member(model, "output"); output != nullptr && output->is_array()) {
    for (std::string_view kind : {"video", "audio", "image"}) {
      for (const bj::value& item : output->as_array()) {
        if (text_value(&item) == kind) return kind;
      }
    }
  }
  const std::string name =
      ascii_lowercase(std::string(text_member(model, "id").value_or("")) + " " +
                      std::string(text_member(model, "name").value_or("")) + " " +
                      std::string(text_member(model, "api").value_or("")));
  if (name.find("marble") != std::string::npos) return "spatial";
  const std::vector<std::string_view> words = words_of(name);
  if (has_word(words, kEmbeddingWords)) return "embedding";
  if (has_word(words, kVideoWords)) return "video";
  if (has_word(words, kAudioWords)) return "audio";
  if (has_word(words, kImageWords)) return "image";
  return "llm";
}

std::optional<std::string_view> media_model_capability_id(const bj::value& model) {
  const std::string_view kind = media_model_capability_type(model);
  if (kind == "spatial") return "scene.image_to_world";
  if (kind == "image") return "image.generate";
  if (kind == "video") return "video.generate";
  if (kind != "audio") return std::nullopt;
  const std::string text = ascii_lowercase(std::string(text_member(model, "id").value_or("")) +
                                           " " + std::string(declared_type(model).value_or("")));
  for (std::string_view marker : {"scribe", "whisper", "asr", "transcrib", "sensevoice"}) {
    if (text.find(marker) != std::string::npos) return "audio.transcribe";
  }
  return "audio.synthesize";
}

Status apply_media_model_defaults(bj::value& document) {
  NUVRA_TRY_LET(auto defaults, read_default_media_models());
  bj::object map;
  for (const auto& [capability, model] : defaults) map[capability] = model;
  bj::object& root = make_object(document);
  child_object(root, "capabilities")["modelDefaults"] = std::move(map);
  return ok();
}

namespace {

// The configured entry of the model, with "api" filled from its "apiType" or its provider's.
std::optional<bj::value> configured_model_entry(const bj::value& config,
                                                std::string_view provider_id,
                                                std::string_view model_id) {
  const bj::value* providers = find_path(config, {"models", "providers"});
  const bj::value* provider = providers ? member(*providers, provider_id) : nullptr;
  const bj::value* models = provider ? member(*provider, "models") : nullptr;
  if (models == nullptr || !models->is_array()) return std::nullopt;
  for (const bj::value& entry : models->as_array()) {
    if (!entry.is_object() || text_member(entry, "id") != model_id) continue;
    bj::value copy = entry;
    bj::object& o = copy.as_object();
    if (!o.contains("api")) {
      if (const bj::value* api_type = o.if_contains("apiType")) {
        o["api"] = *api_type;
      } else if (const bj::value* api = member(*provider, "api")) {
        o["api"] = *api;
      } else {
        o["api"] = nullptr;
      }
    }
    return copy;
  }
  return std::nullopt;
}

}  // namespace

Status write_json_file_atomically(const std::filesystem::path& path, const bj::value& value) {
  if (!path.has_parent_path()) return fail("默认模型保存路径无效");
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("{}", ec.message());
  return storage::write_file_atomic(path, json::write(value, json::Style::kPretty));
}

Status set_media_default_model(std::string_view capability_id, std::string_view model_ref) {
  static std::mutex process_lock;
  std::lock_guard held(process_lock);
  Result<storage::FileLock> file_lock =
      storage::wait_lock_file(storage::lock_path_beside(media_model_defaults_path()));
  if (!file_lock) return fail("默认模型设置暂时不可用");
  NUVRA_TRY_LET(bj::value config, load_app_config(false));
  const std::size_t slash = model_ref.find('/');
  if (slash == std::string_view::npos) return fail("模型引用格式无效");
  const std::string_view provider_id = model_ref.substr(0, slash);
  const std::string_view model_id = model_ref.substr(slash + 1);
  std::optional<bj::value> entry = configured_model_entry(config, provider_id, model_id);
  if (!entry) return fail("模型不在可用列表");
  if (provider_id == "comfyui") {
    if (parse_upscale_profile_id(model_id)) {
      return fail("这个模型只用来放大或补帧，不能设为默认生成模型");
    }
    entry->as_object()["capability_type"] = media_kind_for_model_id(model_id);
  }
  const std::optional<std::string_view> served = media_model_capability_id(*entry);
  if (!served || *served != capability_id) return fail("模型不支持所选能力");
  NUVRA_TRY_LET(auto defaults, read_default_media_models());
  defaults[std::string(capability_id)] = std::string(model_ref);
  bj::object map;
  for (const auto& [capability, model] : defaults) map[capability] = model;
  return write_json_file_atomically(media_model_defaults_path(), map);
}

std::vector<ManagedGatewayCatalogEntry> managed_gateway_model_catalog() {
  std::vector<ManagedGatewayCatalogEntry> out;
  for (PresetModel& model : managed_service_default_models()) {
    std::optional<std::string> kind;
    if (model.capability_type == "image" || model.capability_type == "video") {
      kind = model.capability_type;
    }
    out.push_back({std::move(model.id), std::move(model.name),
                   std::move(model.description).value_or(""), std::move(kind)});
  }
  return out;
}

}  // namespace nuvra::commands::config
