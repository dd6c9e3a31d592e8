// The API-key speech providers' shared steps.
#include "domain/connectors/adapters/audio/cloud_adapter_support.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/audio_assets/audio_voice_store.h"
#include "domain/connectors/adapters/audio/audio_output.h"
#include "utils/hash.h"
#include "utils/http_client/runtime_stop.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace http = utils::http_client;

// Sends a speech provider's request, words its failures by step, and shapes stored results into
// JSON answers. Built-in voices are upserted into the voice store whenever they are listed or
// first looked up, so the answers come from stored records and not from the table. A synthesized
// file must be complete before it is handed over, because its size and hash are taken from disk.
// An upload body grows in memory inside MultipartForm, and finish supplies the closing boundary
// that the receiver needs.
Result<audio_assets::AudioVoiceRecord> store_builtin(const BuiltinVoiceSet& set,
                                                     const AudioActionRequest& action,
                                                     const BuiltinVoice& voice) {
  audio_assets::AudioVoiceUpsert upsert =
      audio_assets::ready_voice_upsert(action.connector_id, action.connection_id,
                                       std::string(voice.id), std::string(voice.name), "cloud");
  upsert.language = std::string(voice.language.empty() ? set.language : voice.language);
  upsert.metadata = bj::value(bj::object{{"provider", set.provider}, {"kind", "builtin"}});
  return audio_assets::upsert_audio_voice(upsert);
}

}  // namespace

Result<http::HttpReply> send_cloud_speech_request(const http::HttpRequest& request,
                                                  std::string_view step, bool only_2xx) {
  // The request is const and belongs to the caller, so the runtime's stop is attached to a copy.
  http::HttpRequest sent = request;
  end_with_the_runtimes_stop(sent);
  http::HttpReply reply = http::fetch(sent);
  // Status 0 means that no status ever came. A failure that does carry a status waits until the
  // status is judged, so a 500 with a broken body is reported as a 500 and not as a read error.
  if (reply.failure && reply.status == 0) {
    return fail("{} 请求失败: {}", step, reply.failure->message);
  }
  // A 302 shows the difference: it is refused with only_2xx and handed back as a normal reply
  // without it.
  const bool refused = only_2xx ? reply.status < 200 || reply.status > 299
                                : reply.status >= 400 && reply.status <= 599;
  if (refused) {
    return fail("{} 返回错误: {}", step, audio_http_status_error(reply.status, request.url));
  }
  // The status was acceptable, so what failed came after it, while the body was being read.
  if (reply.failure) return fail("读取 {} 响应失败: {}", step, reply.failure->message);
  return reply;
}

Result<AudioAssetRecord> store_synthesized_audio(const fs::path& stored, std::string_view label,
                                                 std::string mime_type,
                                                 std::optional<std::uint64_t> duration_ms,
                                                 const bj::value& metadata,
                                                 const std::optional<std::string>& project_id) {
  std::error_code ec;
  // The error_code overload reports a missing file through ec, where the other overload would
  // throw.
  const std::uintmax_t size = fs::file_size(stored, ec);
  if (ec) return fail("读取 {} 输出文件元数据失败: {}", label, ec.message());
  // The whole file is held in memory for hashing. The size was read separately just before, so the
  // two agree only if nobody is still writing the file.
  Result<std::string> bytes = read_audio_file(stored);
  if (!bytes) return fail("读取 {} 输出音频失败: {}", label, bytes.error().text());
  return insert_project_file_asset(stored, sha256_hex_of_bytes(*bytes), size, "audio",
                                   std::move(mime_type), duration_ms, metadata, project_id);
}

std::string configured_base_url(const bj::object* settings, const char* env,
                                std::string_view fallback) {
  // The sources are applied from weakest to strongest, each overwriting the one before. An
  // environment value of only blanks counts as unset.
  std::string base(fallback);
  if (const char* set = std::getenv(env); set && !is_blank(set)) base = std::string(trim(set));
  if (settings != nullptr) {
    if (auto url = first_string_of_keys(bj::value(*settings), {"baseUrl"})) base = *url;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A base ending in "/v1//" now ends in "/v1", and one made only of slashes is empty.
  return base;
}

bool has_text_at(const bj::value& config, std::string_view pointer) {
  boost::system::error_code ec;
  // With the error code, a path that does not exist yields null instead of an exception, so an
  // unset setting simply reads as false.
  const bj::value* v = config.find_pointer(pointer, ec);
  return v && v->is_string() && !is_blank(v->as_string());
}

bj::value synthesis_answer(const AudioAssetRecord& asset, std::string_view voice,
                           std::string_view model, const std::optional<std::string>& format,
                           std::optional<std::uint64_t> duration_ms, std::string_view provider) {
  bj::object out{{"asset", audio_assets::audio_asset_to_json(asset)},
                 {"outputPath", asset.storage_path},
                 {"voiceId", voice},
                 {"modelId", model},
                 {"provider", provider}};
  // An unreported format or duration leaves its key out; it is not written as null or 0.
  if (format) out["format"] = *format;
  if (duration_ms) out["durationMs"] = *duration_ms;
  return out;
}

// Taking the answer by value lets its JSON members, raw included, be moved into the object. Unlike
// in synthesis_answer, durationMs is written even when it is 0.
bj::value transcription_answer(TranscriptionAnswer a) {
  return bj::object{{"text", std::move(a.text)},
                    {"language", std::move(a.language)},
                    {"durationMs", a.duration_ms},
                    {"segments", std::move(a.segments)},
                    {"modelId", std::move(a.model)},
                    {"provider", std::move(a.provider)},
                    {"inputPath", std::move(a.input_path)},
                    {"subtitleAssets", std::move(a.subtitles)},
                    {"transcriptAsset", std::move(a.transcript)},
                    {"raw", std::move(a.raw)}};
}

std::uint64_t seconds_to_ms(double seconds) {
  // 0.0625 s gives 62.5 and so 63 ms. Negative values must be caught before the cast, since
  // converting them to an unsigned type is undefined.
  const double rounded = std::round(seconds * 1000.0);
  return rounded < 0 ? 0 : static_cast<std::uint64_t>(rounded);
}

Result<bj::value> list_builtin_voices(const BuiltinVoiceSet& set,
                                      const AudioActionRequest& action) {
  bj::array voices;
  for (const BuiltinVoice& voice : set.voices) {
    // The first voice that cannot be stored ends the listing with its error; the voices before it
    // have already been upserted.
    NUVRA_TRY_LET(audio_assets::AudioVoiceRecord stored, store_builtin(set, action, voice));
    voices.push_back(audio_assets::audio_voice_to_json(stored));
  }
  return voice_list_answer(action, std::move(voices));
}

Result<bj::value> get_builtin_voice(const BuiltinVoiceSet& set, const AudioActionRequest& action,
                                    const bj::value& input) {
  const std::optional<std::string> reference =
      first_string_of_keys(input, {"voiceRef", "voiceId", "providerVoiceId"});
  if (!reference) return fail("audio.get_voice 需要 voiceRef / voiceId / providerVoiceId");
  NUVRA_TRY_LET(std::optional<audio_assets::AudioVoiceRecord> stored,
                audio_assets::get_audio_voice(*reference));
  // A stored record wins and is answered as it is, without another upsert. The table is searched
  // only for a reference the store does not know.
  if (stored) return audio_assets::audio_voice_to_json(*stored);
  for (const BuiltinVoice& voice : set.voices) {
    if (voice.id != *reference) continue;
    NUVRA_TRY_LET(audio_assets::AudioVoiceRecord record, store_builtin(set, action, voice));
    return audio_assets::audio_voice_to_json(record);
  }
  return fail("{} 未找到 voice: {}", set.display_name, *reference);
}

// The boundary must not occur inside a part. File bytes are not searched for it, so the random
// UUID is what keeps the two apart.
MultipartForm::MultipartForm() : boundary_("nuvra-" + new_uuid_v4()) {}

void MultipartForm::text(std::string_view name, std::string_view value) {
  body_ += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n",
                       boundary_, name, value);
}

// The file name is placed between quotes without escaping, so a name taken from a path should come
// through upload_file_name first.
void MultipartForm::file(std::string_view name, std::string_view file_name,
                         std::string_view bytes) {
  body_ +=
      fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n\r\n",
                  boundary_, name, file_name);
  body_ += bytes;
  // This line break belongs to the next boundary, not to the file, so the receiver gets the bytes
  // unchanged.
  body_ += "\r\n";
}

// The header must come from the same form as the body, as each form has its own boundary.
std::string MultipartForm::content_type() const {
  return "multipart/form-data; boundary=" + boundary_;
}

// The stored body is left as it was, so the closing line is only in the returned copy.
std::string MultipartForm::finish() { return body_ + fmt::format("--{}--\r\n", boundary_); }

std::string upload_file_name(const fs::path& path, std::string_view fallback) {
  // A path that ends in a slash has an empty file name and takes the fallback.
  std::string name = path.filename().string();
  // A quote or line break would end the part header early.
  if (name.empty() || !is_valid_utf8(name) || name.find_first_of("\"\r\n") != std::string::npos) {
    return std::string(fallback);
  }
  return name;
}

}  // namespace nuvra::domain::connectors::adapters::audio
