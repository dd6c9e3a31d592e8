// What the API-key speech providers share: one request with the three failure texts of a step,
// a synthesized file read back and stored as an asset, and their built-in voices stored and
// looked up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/connectors/adapters/audio/audio_provider_adapter.h"
#include "domain/connectors/adapters/audio/transcript_assets.h"
#include "utils/http_client/http_client.h"

namespace nuvra::domain::connectors::adapters::audio {

inline constexpr std::chrono::seconds kCloudSpeechTimeout{90};

// `step` names the request in its texts ("OpenAI synthesize"): "{step} 请求失败: {error}"
// (nothing answered), "{step} 返回错误: {status and URL}" (400 to 599, body not read) and
// "读取 {step} 响应失败: {error}".
Result<utils::http_client::HttpReply> send_cloud_speech_request(
    const utils::http_client::HttpRequest& request, std::string_view step);

// The provider's file read back, hashed and stored as an "audio" asset; `label` names the
// provider in "读取 {label} 输出文件元数据失败" and "读取 {label} 输出音频失败".
Result<AudioAssetRecord> store_synthesized_audio(const std::filesystem::path& stored,
                                                 std::string_view label, std::string mime_type,
                                                 std::optional<std::uint64_t> duration_ms,
                                                 const boost::json::value& metadata,
                                                 const std::optional<std::string>& project_id);

// Seconds as whole milliseconds, halves away from zero, never below 0.
std::uint64_t seconds_to_ms(double seconds);

struct BuiltinVoice {
  std::string_view id;
  std::string_view name;
};
struct BuiltinVoiceSet {
  std::span<const BuiltinVoice> voices;
  std::string_view language;
  std::string_view provider;  // the metadata's "provider"
  std::string_view display_name;
};
Result<boost::json::value> list_builtin_voices(const BuiltinVoiceSet& set,
                                               const AudioActionRequest& action);
// A stored voice of the reference, else the built-in one of exactly that id (stored), else
// "{display name} 未找到 voice: {reference}".
Result<boost::json::value> get_builtin_voice(const BuiltinVoiceSet& set,
                                             const AudioActionRequest& action,
                                             const boost::json::value& input);

}  // namespace nuvra::domain::connectors::adapters::audio
