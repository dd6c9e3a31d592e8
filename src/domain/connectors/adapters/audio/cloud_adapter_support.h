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

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "domain/connectors/adapters/audio/audio_provider_adapter.h"
#include "domain/connectors/adapters/audio/transcript_assets.h"
#include "utils/http_client/http_client.h"

namespace nuvra::domain::connectors::adapters::audio {

inline constexpr std::chrono::seconds kCloudSpeechTimeout{90};

// `step` names the request in its texts ("OpenAI synthesize"): "{step} 请求失败: {error}"
// (nothing answered), "{step} 返回错误: {status and URL}" (400 to 599, or any status outside
// 2xx when `only_2xx`; the body is not read) and "读取 {step} 响应失败: {error}".
Result<utils::http_client::HttpReply> send_cloud_speech_request(
    const utils::http_client::HttpRequest& request, std::string_view step, bool only_2xx = false);

// The provider's file read back, hashed and stored as an "audio" asset; `label` names the
// provider in "读取 {label} 输出文件元数据失败" and "读取 {label} 输出音频失败".
Result<AudioAssetRecord> store_synthesized_audio(const std::filesystem::path& stored,
                                                 std::string_view label, std::string mime_type,
                                                 std::optional<std::uint64_t> duration_ms,
                                                 const boost::json::value& metadata,
                                                 const std::optional<std::string>& project_id);

// The settings' "baseUrl" (trimmed) when set, else the environment setting `env`, else
// `fallback`; without trailing "/".
std::string configured_base_url(const boost::json::object* settings, const char* env,
                                std::string_view fallback);

// A non-blank string at the pointer: what the providers' configured checks look at.
bool has_text_at(const boost::json::value& config, std::string_view pointer);

// The answer of a cloud synthesis: the stored asset, where it lies, the voice and model, and
// the format and playing time where the provider reports them.
boost::json::value synthesis_answer(const AudioAssetRecord& asset, std::string_view voice,
                                    std::string_view model,
                                    const std::optional<std::string>& format,
                                    std::optional<std::uint64_t> duration_ms,
                                    std::string_view provider);
struct TranscriptionAnswer {
  std::string text;
  boost::json::value language;
  std::uint64_t duration_ms = 0;
  boost::json::array segments;
  std::string model;
  std::string provider;
  std::string input_path;
  boost::json::array subtitles;
  boost::json::value transcript;
  boost::json::value raw;
};
boost::json::value transcription_answer(TranscriptionAnswer answer);

// Seconds as whole milliseconds, halves away from zero, never below 0.
std::uint64_t seconds_to_ms(double seconds);

struct BuiltinVoice {
  std::string_view id;
  std::string_view name;
  std::string_view language = {};  // the set's language when empty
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

// A multipart/form-data body, its parts in the order they are added.
class MultipartForm {
 public:
  MultipartForm();
  void text(std::string_view name, std::string_view value);
  void file(std::string_view name, std::string_view file_name, std::string_view bytes);
  // "multipart/form-data; boundary=..."
  std::string content_type() const;
  std::string finish();

 private:
  std::string boundary_;
  std::string body_;
};
// The file name of an upload: the path's own when it is valid text, else the fallback.
std::string upload_file_name(const std::filesystem::path& path, std::string_view fallback);

// A cloud provider whose voices are its built-in set.
class BuiltinVoiceAdapter : public AudioProviderAdapter {
 public:
  explicit BuiltinVoiceAdapter(const BuiltinVoiceSet& voices) : voices_(voices) {}
  Result<boost::json::value> list_voices(const boost::json::value&,
                                         const AudioActionRequest& action,
                                         const boost::json::value&) const override {
    return list_builtin_voices(voices_, action);
  }
  Result<boost::json::value> get_voice(const boost::json::value&, const AudioActionRequest& action,
                                       const boost::json::value& input) const override {
    return get_builtin_voice(voices_, action, input);
  }

 private:
  const BuiltinVoiceSet& voices_;
};

}  // namespace nuvra::domain::connectors::adapters::audio
