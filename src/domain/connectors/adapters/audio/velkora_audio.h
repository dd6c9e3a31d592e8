// Velkora Audio: speech, transcription, voices and generation through the product cloud's
// managed gateway with the signed-in account's gateway credential; every request is paid with
// the account's credits, so a synthesis says whether it may have been charged.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/audio_assets/audio_asset_store.h"
#include "domain/audio_assets/audio_voice_store.h"
#include "domain/connectors/adapters/audio/audio_provider_adapter.h"
#include "utils/http_client/http_client.h"

namespace nuvra::domain::connectors::adapters::audio {

const AudioProviderAdapter& velkora_audio_adapter();

struct VelkoraGatewayCredentials {
  std::string base_url;  // ends in "/v1"
  std::string token;
};

// The live device session's credential, else the stored account's, else "请先登录 Nuvra
// Cloud，以使用 Velkora 受管音频服务".
Result<VelkoraGatewayCredentials> resolve_velkora_credentials();
// Trimmed, trailing "/" removed, "/v1" appended unless it ends so.
std::string normalize_velkora_base_url(std::string_view text);
// The payer organisation, only for the product cloud's own gateway.
std::optional<std::string> velkora_company_id(std::string_view base_url);
// The gateway's error message of a reply body (at most 320 visible characters), or none.
std::optional<std::string> velkora_error_message(std::string_view body);
// "Velkora {operation}失败: HTTP {status}[: {message}]".
std::string velkora_http_failure_text(std::string_view operation,
                                      const utils::http_client::HttpReply& reply);
Result<utils::http_client::HttpRequest> build_velkora_speech_request(
    std::string_view base_url, std::string_view token, const boost::json::value& body,
    const std::optional<std::string>& invocation_id);
Result<audio_assets::AudioAssetRecord> register_velkora_output_audio(
    const std::filesystem::path& path, std::string_view voice_id, std::string_view model_id,
    std::string_view format, std::uint64_t duration_ms,
    const std::optional<std::string>& project_id);

Result<audio_assets::AudioVoiceRecord> ensure_velkora_narrator_voice(
    const AudioActionRequest& action);
boost::json::value stored_voice_summary_json(const audio_assets::AudioVoiceRecord& record);
const audio_assets::AudioVoiceRecord* find_voice_by_provider_voice_id(
    const std::vector<audio_assets::AudioVoiceRecord>& records, std::string_view reference);

// The instruction of "transcriptEditMode", none for "none" or absent.
Result<std::optional<std::string>> velkora_transcript_edit_prompt(const boost::json::value& input);
std::string normalize_transcript_for_compare(std::string_view text);
std::u32string drop_punctuation_outside_words(const std::u32string& chars);

// Tests: the wait before each dubbing poll (5 s unless set).
void set_velkora_dubbing_poll_interval_for_testing(std::optional<std::chrono::milliseconds> wait);

}  // namespace nuvra::domain::connectors::adapters::audio
