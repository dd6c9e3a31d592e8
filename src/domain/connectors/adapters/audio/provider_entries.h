// The seven built-in audio providers' constant descriptions, in registry order: identity,
// names, access kind, default models and size limits. A provider's descriptive operations
// answer from its entry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace nuvra::domain::connectors::adapters::audio {

struct AudioProviderEntry {
  std::string_view id;
  std::string_view display_name;
  std::string_view description;
  // "api-key", "local-runtime" or "managed-cloud".
  std::string_view access_kind;
  std::optional<std::string_view> default_transcription_model;
  // The local runtime's own key of its default transcription model.
  std::optional<std::string_view> runtime_transcription_model;
  std::optional<std::string_view> default_speech_model;
  std::optional<std::uint32_t> duration_limit;
  std::optional<std::uint64_t> upload_limit_bytes;
};

std::span<const AudioProviderEntry> audio_provider_entries();
const AudioProviderEntry* find_audio_provider_entry(std::string_view id);

}  // namespace nuvra::domain::connectors::adapters::audio
