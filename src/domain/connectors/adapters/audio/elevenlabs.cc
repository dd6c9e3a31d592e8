// The ElevenLabs adapter.
#include "domain/connectors/adapters/audio/elevenlabs.h"

#include <unicode/uchar.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include <fmt/core.h>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "domain/audio_assets/audio_voice_store.h"
#include "domain/connectors/adapters/audio/audio_output.h"
#include "domain/connectors/adapters/audio/cloud_adapter_support.h"
#include "domain/connectors/adapters/audio/cloud_shared.h"
#include "domain/connectors/adapters/audio/transcript_assets.h"
#include "utils/http_client/http_client.h"
#include "utils/http_client/runtime_stop.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace http = utils::http_client;

// Turns audio actions into ElevenLabs HTTP calls and stores the results as assets or voice rows.
// Requests pass through send_elevenlabs, which adds key and timeout and turns transport errors and
// bad statuses into failures, leaving a body that broke off for its callers to check. Speech and
// generated audio are persisted, probed for their duration and recorded in that order. Transcripts
// are first regrouped from timed tokens into segments, from which the subtitles are written. The
// adapter itself keeps no state between calls.
constexpr std::string_view kProvider = "elevenlabs";
constexpr std::string_view kNoKey = "ElevenLabs API key 未配置";
// Upper bound for a generated sound or music body, which run_generation checks before anything is
// written to disk.
constexpr std::uint64_t k32MiB = 33554432;

// Stands in for the account's voices when these cannot be fetched. The first id is also the voice
// synthesize uses when the input names none.
constexpr BuiltinVoice kVoices[] = {{"JBFqnCBsd6RMkjVDRZzb", "George"},
                                    {"EXAVITQu4vr4xnSDxMaL", "Sarah"},
                                    {"FGY2WhTYpPnrIDTdsKH5", "Laura"},
                                    {"IKne3meq5aSn9XLyUdCD", "Charlie"}};
const BuiltinVoiceSet kVoiceSet{kVoices, "multilingual", "elevenlabs", "ElevenLabs"};

// Shared by two models; model_capabilities copies the list and adds three codes for
// eleven_flash_v2_5.
const std::vector<std::string> kMultilingual = {
    "en", "ja", "zh", "de", "hi", "fr", "ko", "pt", "it", "es", "id", "nl", "tr", "fil", "pl",
    "sv", "bg", "ro", "ar", "cs", "el", "fi", "hr", "ms", "sk", "da", "ta", "uk", "ru"};

// Decides both the endpoint and the shape of the body in synthesize, so a model added here is sent
// the "inputs" form.
bool is_dialogue_model(std::string_view model) {
  return model == "eleven_v4" || model == "eleven_v4_turbo";
}

// One request with the ElevenLabs texts of `operation`; the reply of a 2xx status.
Result<http::HttpReply> send_elevenlabs(http::HttpRequest request, const std::string& key,
                                        std::string_view operation, std::chrono::seconds timeout) {
  // A failure without a status means no answer arrived. A failure alongside a 2xx status means the
  // answer began but its body could not be read; that reply is returned as a success, so callers
  // must test reply.failure before they use the body. For other statuses an incomplete body is
  // left out of the message, and the excerpt then reads "<empty body>".
  request.timeout = timeout;
  request.headers.emplace_back("xi-api-key", key);
  end_with_the_runtimes_stop(request);
  http::HttpReply reply = http::fetch(request);
  if (reply.failure && reply.status == 0) {
    return fail("ElevenLabs {} 请求失败: {}", operation, reply.failure->message);
  }
  if (reply.status < 200 || reply.status > 299) {
    return fail("ElevenLabs {} 返回错误: HTTP {}: {}", operation,
                http::http_status_text(reply.status),
                elevenlabs_error_excerpt(reply.failure ? std::string_view() : reply.body));
  }
  return reply;
}

// Leaves the key and the timeout unset, because send_elevenlabs adds both.
http::HttpRequest json_post(std::string url, const bj::object& body) {
  http::HttpRequest post;
  post.method = "POST";
  post.url = std::move(url);
  post.headers = {{"Content-Type", "application/json"}};
  post.body = bj::serialize(body);
  return post;
}

// Gives nullopt for null, for a non-string, for an unparsable address and for one that carries
// user info. Normalizing comes before the scheme test because it lowercases the scheme, so "HTTPS"
// is accepted as well.
std::optional<std::string> https_preview_url(const bj::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  auto parsed = boost::urls::parse_uri(value->as_string());
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  url.normalize();
  if (url.scheme() != "https" || url.host().empty() || url.has_userinfo()) return std::nullopt;
  return std::string(url.buffer());
}

// The fallback covers a missing path and a value of another type. An empty string that is present
// is returned as it is.
std::string string_at_or(const bj::value& v, std::string_view pointer, std::string fallback) {
  boost::system::error_code ec;
  const bj::value* found = v.find_pointer(pointer, ec);
  return found && found->is_string() ? std::string(found->as_string()) : fallback;
}

// Casting a double outside the target range is undefined behaviour, so both ends are cut off
// first. The negated test sends NaN to 0 together with zero and negative values, and anything from
// 2^64 up becomes the maximum. Halves round up: 0.0625 s is 62.5 ms and gives 63.
std::uint64_t seconds_to_ms_saturating(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  if (!(ms > 0)) return 0;
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// Separates words from bare punctuation in the transcript tokens. Number categories beyond plain
// digits are included, so "½" counts as a word while "—" and an empty token do not.
bool has_letter_or_digit(std::string_view token) {
  for (std::size_t i = 0; i < token.size();) {
    const char32_t c = next_utf8_scalar(token, i);
    const auto type = u_charType(static_cast<UChar32>(c));
    if (u_isUAlphabetic(static_cast<UChar32>(c)) || type == U_DECIMAL_DIGIT_NUMBER ||
        type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) {
      return true;
    }
  }
  return false;
}

// Compares the last bytes of the token, which works for the three-byte Chinese marks too. The test
// is purely textual: "Dr." also counts as the end of a sentence, and a comma does not.
bool ends_sentence(std::string_view token) {
  for (std::string_view end : {".", "!", "?", "。", "！", "？"}) {
    if (token.ends_with(end)) return true;
  }
  return false;
}

// Counts code points and not bytes, so the segment limit of 80 means the same for Chinese text at
// three bytes a character as for English.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) next_utf8_scalar(text, i);
  return n;
}

class ElevenLabsAdapter final : public BuiltinVoiceAdapter {
 public:
  ElevenLabsAdapter() : BuiltinVoiceAdapter(kVoiceSet) {}
  std::string_view provider_id() const override { return kProvider; }
  std::string_view display_name() const override { return "ElevenLabs"; }
  std::string_view description() const override {
    return "Realistic multilingual TTS with instant voice cloning.";
  }
  // Uses the same lookup as the calls themselves, so the reported state and the key they find
  // agree.
  bool is_configured(const bj::value& config) const override {
    return elevenlabs_api_key(config).has_value();
  }
  std::string_view auth_kind() const override { return "api-key"; }
  std::optional<std::string> default_transcribe_model_id() const override { return "scribe_v2"; }
  std::optional<std::string> default_synthesize_model_id() const override {
    return "eleven_multilingual_v2";
  }
  std::vector<std::string> available_synthesize_model_ids() const override {
    return {"eleven_v4", "eleven_v4_turbo", "eleven_multilingual_v2", "eleven_flash_v2_5"};
  }
  std::vector<std::string> available_transcribe_model_ids() const override {
    return {"scribe_v2", "scribe_v1"};
  }
  bool supports_segment_timestamps() const override { return true; }
  bool supports_subtitle_export() const override { return true; }
  std::vector<std::string> output_formats() const override { return {"mp3", "wav", "srt", "vtt"}; }
  std::vector<std::string> tags() const override { return {"audio", "tts", "elevenlabs", "cloud"}; }
  std::vector<std::string> setup_notes() const override {
    return {"Configure AIProvider/ models.providers.elevenlabs apiKey to enable synthesize.",
            "MVP 暂未开放 audio.clone_voice capability。"};
  }
  // The dialogue models state formats only, without languages or a text limit. Of the other two
  // speech models, flash allows 40000 characters and multilingual 10000. The sound and music
  // models are not described here and give nullopt; run_generation checks those ids itself.
  std::optional<AudioModelCapabilities> model_capabilities(std::string_view id) const override {
    AudioModelCapabilities c;
    if (is_dialogue_model(id)) {
      c.synthesize = SynthesizeCapabilities{.output_formats = {"mp3", "wav"}};
      return c;
    }
    if (id == "eleven_multilingual_v2" || id == "eleven_flash_v2_5") {
      std::vector<std::string> languages = kMultilingual;
      if (id == "eleven_flash_v2_5") languages.insert(languages.end(), {"hu", "no", "vi"});
      c.synthesize =
          SynthesizeCapabilities{.output_formats = {"mp3", "wav"},
                                 .languages = std::move(languages),
                                 .max_text_chars = id == "eleven_flash_v2_5" ? 40000u : 10000u};
      return c;
    }
    if (id == "scribe_v2" || id == "scribe_v1") {
      TranscribeCapabilities t;
      t.timestamps = TranscribeTimestampLevel::kWord;
      t.language_hint = true;
      t.languages = audio_runtime::AnyLanguage::kAny;
      t.diarization = true;
      t.subtitle_formats = {"srt", "vtt"};
      c.transcribe = t;
      return c;
    }
    return std::nullopt;
  }

  Result<bj::value> synthesize(const bj::value& config, const AudioActionRequest& action,
                               const bj::value& input) const override {
    const std::optional<std::string> text = first_string_of_keys(input, {"text", "input"});
    if (!text) return fail("audio.synthesize 需要 text（或 input）字段");
    const std::string voice =
        first_string_of_keys(input, {"voiceId", "voice_id"}).value_or("JBFqnCBsd6RMkjVDRZzb");
    const std::string model = *synthesize_model_for(input);
    std::string requested = "mp3";
    // The format is passed on as written, without trimming. A blank or non-string value leaves the
    // default "mp3" in place.
    if (const bj::object* o = input.if_object()) {
      if (const bj::value* f = o->if_contains("format");
          f && f->is_string() && !is_blank(f->as_string())) {
        requested = std::string(f->as_string());
      }
    }
    NUVRA_TRY_LET(std::string format,
                  negotiate_output_format("ElevenLabs", requested, {"mp3", "wav"}));
    const std::optional<std::string> project =
        resolve_audio_project_id(input, action.scope_kind, action.scope_id);
    const std::optional<std::string> key = elevenlabs_api_key(config);
    if (!key) return fail("ElevenLabs API key 未配置 (appConnections.elevenlabs.apiKey)");
    // For wav the service is asked for bare 24 kHz samples, and the header is added afterwards.
    // wrap_pcm_as_wav writes that rate as a fixed number, so the two must change together.
    const std::string output = format == "wav" ? "pcm_24000" : "mp3_44100_128";
    const bool dialogue = is_dialogue_model(model);
    // The dialogue endpoint takes the voice inside each entry of "inputs", whereas plain speech
    // names it in the URL path and sends only text and model.
    const std::string path = dialogue ? "text-to-dialogue" : "text-to-speech/" + voice;
    const bj::object body =
        dialogue
            ? bj::object{{"model_id", model},
                         {"inputs", bj::array{bj::object{{"text", *text}, {"voice_id", voice}}}}}
            : bj::object{{"text", *text}, {"model_id", model}};
    NUVRA_TRY_LET(http::HttpReply reply,
                  send_elevenlabs(json_post(fmt::format("{}/{}?output_format={}",
                                                        elevenlabs_base_url(config), path, output),
                                            body),
                                  *key, "synthesize", kCloudSpeechTimeout));
    if (reply.failure)
      return fail("读取 ElevenLabs synthesize 响应失败: {}", reply.failure->message);
    std::string audio = std::move(reply.body);
    // Assigns to the outer audio, so the steps below handle both formats alike. It has to happen
    // before persisting, because the samples alone have no header to tell a player their rate.
    if (format == "wav") {
      NUVRA_TRY_LET(audio, wrap_pcm_as_wav(audio));
    }
    NUVRA_TRY_LET(fs::path stored, persist_audio_output(audio, project, format));
    NUVRA_TRY_LET(std::uint64_t duration, probe_audio_duration_ms(stored));
    NUVRA_TRY_LET(
        AudioAssetRecord asset,
        record_elevenlabs_output(stored, voice, model, format, duration, text->size(), project));
    return synthesis_answer(asset, voice, model, format, duration, action.connector_id);
  }

  // Falls back to the built-in voices when there is no key, the request fails, the body breaks off
  // or the JSON does not parse. The user sees a list and no error in those cases. Each entry is
  // then stored as a voice row, and the answer is built from the stored records.
  Result<bj::value> list_voices(const bj::value& config, const AudioActionRequest& action,
                                const bj::value&) const override {
    std::optional<bj::array> remote;
    if (const std::optional<std::string> key = elevenlabs_api_key(config)) {
      http::HttpRequest get;
      get.url = elevenlabs_base_url(config) + "/voices";
      auto reply = send_elevenlabs(get, *key, "voices", kCloudSpeechTimeout);
      if (reply && !reply->failure) {
        if (auto parsed = json::parse(reply->body)) {
          // Set as soon as the JSON parses. A valid reply without a "voices" array therefore
          // counts as a remote list with no entries and does not bring in the built-in voices.
          remote.emplace();
          if (const bj::object* o = parsed->if_object()) {
            if (const bj::value* v = o->if_contains("voices"); v && v->is_array()) {
              *remote = v->as_array();
            }
          }
        }
      }
    }
    // Must be read before the fallback fills remote, or built-in voices would be stored with
    // "remote" set to true.
    const bool is_remote = remote.has_value();
    if (!remote) {
      remote.emplace();
      for (const BuiltinVoice& v : kVoices) {
        // Built with the same field names as the service's entries, so one loop can store both
        // kinds.
        remote->push_back(bj::object{{"voice_id", v.id},
                                     {"name", v.name},
                                     {"labels", bj::object{{"language", "multilingual"}}}});
      }
    }
    bj::array out;
    for (const bj::value& item : *remote) {
      const bj::object* voice = item.if_object();
      const bj::value* id = voice ? voice->if_contains("voice_id") : nullptr;
      // An entry without a non-empty string id is skipped, because the row is stored under that
      // id. The rest of the list still goes through.
      if (!id || !id->is_string() || id->as_string().empty()) continue;
      const std::string voice_id(id->as_string());
      const bj::value* name = voice->if_contains("name");
      audio_assets::AudioVoiceUpsert upsert = audio_assets::ready_voice_upsert(
          action.connector_id, action.connection_id, voice_id,
          name && name->is_string() ? std::string(name->as_string()) : voice_id, "cloud");
      upsert.language = string_at_or(item, "/labels/language", "multilingual");
      boost::system::error_code ec;
      if (const bj::value* g = item.find_pointer("/labels/gender", ec); g && g->is_string()) {
        upsert.gender_hint = std::string(g->as_string());
      }
      const std::optional<std::string> preview =
          https_preview_url(voice->if_contains("preview_url"));
      // Keeps the whole entry under "raw", while "previewUrl" holds only an address that passed
      // https_preview_url, or null.
      upsert.metadata =
          bj::value(bj::object{{"provider", kProvider},
                               {"remote", is_remote},
                               {"previewUrl", preview ? bj::value(*preview) : nullptr},
                               {"raw", item}});
      NUVRA_TRY_LET(audio_assets::AudioVoiceRecord stored,
                    audio_assets::upsert_audio_voice(upsert));
      out.push_back(audio_assets::audio_voice_to_json(stored));
    }
    return voice_list_answer(action, std::move(out));
  }

  // Uploads the file as a multipart form, asks for word timings and regroups the reply into
  // segments. Model, key and file contents are all checked before the upload, so an unknown model
  // or an empty file costs no request.
  Result<bj::value> transcribe(const bj::value& config, const AudioActionRequest& action,
                               const bj::value& input) const override {
    const std::optional<std::string> path =
        first_string_of_keys(input, {"inputPath", "input_path", "path", "assetPath"});
    if (!path) return fail("audio.transcribe 需要 inputPath");
    const std::string model = *transcribe_model_for(input);
    if (model != "scribe_v2" && model != "scribe_v1") return fail("所选 ElevenLabs 转写模型不可用");
    std::optional<std::string> language =
        first_string_of_keys(input, {"language", "languageCode", "language_code"});
    // "auto" is treated as no hint at all: the language_code field is then left out of the form.
    if (language == "auto") language.reset();
    bool diarize = false;
    if (const bj::object* o = input.if_object()) {
      // Only a top-level boolean "diarize" is read here; the other spelling and the "options"
      // object that the Deepgram adapter accepts have no effect.
      if (const bj::value* d = o->if_contains("diarize"); d && d->is_bool()) diarize = d->as_bool();
    }
    const std::optional<std::string> key = elevenlabs_api_key(config);
    if (!key) return fail("{}", kNoKey);
    Result<std::string> read = read_audio_file(*path);
    if (!read) return fail("读取输入音频失败: {}", read.error().text());
    const std::string audio = std::move(*read);
    if (audio.empty()) return fail("输入音频为空");
    MultipartForm form;
    form.text("model_id", model);
    form.text("timestamps_granularity", "word");
    form.text("tag_audio_events", "false");
    form.text("diarize", diarize ? "true" : "false");
    form.file("file", upload_file_name(*path, "audio.mp3"), audio);
    if (language) form.text("language_code", *language);
    http::HttpRequest post;
    post.method = "POST";
    post.url = elevenlabs_base_url(config) + "/speech-to-text";
    post.headers = {{"Content-Type", form.content_type()}};
    // Finishing comes after the last part has been added, including the optional language.
    post.body = form.finish();
    NUVRA_TRY_LET(http::HttpReply reply, send_elevenlabs(std::move(post), *key, "speech-to-text",
                                                         std::chrono::seconds(300)));
    if (reply.failure) {
      return fail("解析 ElevenLabs speech-to-text 响应失败: {}", reply.failure->message);
    }
    auto parsed = json::parse(reply.body);
    if (!parsed) return fail("解析 ElevenLabs speech-to-text 响应失败: {}", parsed.error().text());
    const bj::object* o = parsed->if_object();
    const bj::value* text_value = o ? o->if_contains("text") : nullptr;
    const std::string text =
        text_value && text_value->is_string() ? std::string(text_value->as_string()) : "";
    // The length stated in the reply is preferred. The local file is probed only when that number
    // is missing, and a failed probe then ends the call although the transcription itself
    // succeeded.
    std::uint64_t duration = 0;
    if (const bj::value* secs = o ? o->if_contains("audio_duration_secs") : nullptr;
        secs && secs->is_number()) {
      duration = seconds_to_ms_saturating(secs->to_number<double>());
    } else {
      NUVRA_TRY_LET(duration, probe_audio_duration_ms(*path));
    }
    ElevenLabsSegments grouped = elevenlabs_segments(*parsed, duration);
    const std::optional<std::string> project =
        resolve_audio_project_id(input, action.scope_kind, action.scope_id);
    // The segments are copied out for the subtitle writer because the answer below moves the
    // originals. as_object holds for each one, since elevenlabs_segments puts only objects in that
    // array.
    std::vector<bj::object> segments;
    for (const bj::value& s : grouped.segments) segments.push_back(s.as_object());
    NUVRA_TRY_LET(auto subtitles, write_subtitle_assets(kProvider, segments, model, project));
    NUVRA_TRY_LET(AudioAssetRecord transcript,
                  write_transcript_asset(text, kProvider, model, project));
    const bj::value* language_code = o ? o->if_contains("language_code") : nullptr;
    return bj::object{
        {"text", text},
        {"language", language_code ? *language_code : bj::value(nullptr)},
        {"durationMs", duration},
        {"segments", std::move(grouped.segments)},
        {"words", std::move(grouped.words)},
        {"modelId", model},
        {"provider", action.connector_id},
        {"inputPath", *path},
        {"subtitleAssets", bj::array{audio_assets::audio_asset_to_json(subtitles.first),
                                     audio_assets::audio_asset_to_json(subtitles.second)}},
        {"transcriptAsset", audio_assets::audio_asset_to_json(transcript)}};
  }

  // Serves two capabilities that share everything after the body is built: request, size check,
  // storage and answer. Each branch sets body, path and model, and the rest relies on that when it
  // dereferences model. Any other capability is refused before the key is looked up.
  Result<bj::value> run_generation(const bj::value& config, const AudioActionRequest& action,
                                   const bj::value& input) const override {
    const std::optional<std::string> prompt = first_string_of_keys(input, {"prompt", "text"});
    if (!prompt) return fail("请输入声音描述");
    const bj::object* in = input.if_object();
    std::optional<double> seconds;
    if (const bj::value* d = in ? in->if_contains("durationSeconds") : nullptr;
        d && d->is_number()) {
      seconds = d->to_number<double>();
    }
    // A missing key, a non-object input and a non-boolean value all read as false.
    const auto flag = [&](std::string_view name) {
      const bj::value* v = in ? in->if_contains(name) : nullptr;
      return v && v->is_bool() && v->as_bool();
    };
    std::optional<std::string> model = first_string_of_keys(input, {"modelId", "model"});
    bj::object body;
    std::string path;
    if (action.capability_id == "audio.sound_effects") {
      const std::string chosen = model.value_or("eleven_text_to_sound_v2");
      if (chosen != "eleven_text_to_sound_v2" && chosen != "eleven_text_to_sound_v3") {
        return fail("所选 ElevenLabs 音效模型不可用");
      }
      model = chosen;
      body = bj::object{{"text", *prompt}, {"model_id", chosen}, {"loop", flag("loop")}};
      // The duration is optional for sound effects, and the field is left out when none is given.
      // The isfinite test is needed for NaN, which would pass both range comparisons because each
      // of them is false.
      if (seconds) {
        if (!std::isfinite(*seconds) || *seconds < 0.5 || *seconds > 30) {
          return fail("音效时长需在 0.5 到 30 秒之间");
        }
        body["duration_seconds"] = *seconds;
      }
      path = "sound-generation";
    } else if (action.capability_id == "audio.music") {
      const std::string chosen = model.value_or("music_v1");
      if (chosen != "music_v1" && chosen != "music_v2" && chosen != "music_v2_5") {
        return fail("所选 ElevenLabs 音乐模型不可用");
      }
      model = chosen;
      // Music has no default length, so a missing duration is an error here, unlike for sound
      // effects.
      if (!seconds) return fail("请指定生成时长");
      if (!std::isfinite(*seconds) || *seconds < 6 || *seconds > 600) {
        return fail("音乐时长需在 6 到 600 秒之间");
      }
      // The length goes out in whole milliseconds, not in seconds as for sound effects: 12.5
      // becomes 12500.
      body = bj::object{{"prompt", *prompt},
                        {"music_length_ms", seconds_to_ms_saturating(*seconds)},
                        {"model_id", chosen},
                        {"force_instrumental", flag("instrumental")}};
      path = "music";
    } else {
      return fail("ElevenLabs 不支持 {}", action.capability_id);
    }
    const std::optional<std::string> project =
        resolve_audio_project_id(input, action.scope_kind, action.scope_id);
    const std::optional<std::string> key = elevenlabs_api_key(config);
    if (!key) return fail("{}", kNoKey);
    // The path is also passed as the operation name, so error messages read "sound-generation" or
    // "music".
    NUVRA_TRY_LET(http::HttpReply reply,
                  send_elevenlabs(json_post(fmt::format("{}/{}?output_format=mp3_44100_128",
                                                        elevenlabs_base_url(config), path),
                                            body),
                                  *key, path, std::chrono::seconds(300)));
    if (reply.failure) return fail("读取 ElevenLabs {} 响应失败: {}", path, reply.failure->message);
    // A 2xx status with an empty body is treated as a failure, so no empty audio file is recorded
    // as an asset.
    if (reply.body.empty() || reply.body.size() > k32MiB)
      return fail("ElevenLabs 音频结果大小无效");
    NUVRA_TRY_LET(fs::path stored, persist_audio_output(reply.body, project, "mp3"));
    NUVRA_TRY_LET(std::uint64_t duration, probe_audio_duration_ms(stored));
    // There is no voice, so its id is stored as an empty string. The prompt's length in bytes
    // takes the place of the text length.
    NUVRA_TRY_LET(
        AudioAssetRecord asset,
        record_elevenlabs_output(stored, "", *model, "mp3", duration, prompt->size(), project));
    return bj::object{{"asset", audio_assets::audio_asset_to_json(asset)},
                      {"outputPath", asset.storage_path},
                      {"modelId", *model},
                      {"voiceId", ""},
                      {"durationMs", duration},
                      {"provider", action.connector_id}};
  }
};

}  // namespace

// One adapter is built on first use and returned from then on, so the reference stays valid for
// its holders.
const AudioProviderAdapter& elevenlabs_adapter() {
  // Never destroyed, as the registry is: lookups may still come during exit.
  static const auto& adapter = *new ElevenLabsAdapter();
  return adapter;
}

const bj::object* elevenlabs_settings(const bj::value& config) {
  return audio_provider_settings(config, kProvider, true);
}

// Returns nullopt both when there are no settings and when they hold no credential; callers report
// the two alike.
std::optional<std::string> elevenlabs_api_key(const bj::value& config) {
  const bj::object* settings = elevenlabs_settings(config);
  if (settings == nullptr) return std::nullopt;
  return audio_provider_credential(*settings);
}

std::string elevenlabs_base_url(const bj::value& config) {
  return configured_base_url(elevenlabs_settings(config), "NUVRA_ENDPOINT_ELEVENLABS",
                             "https://api.elevenlabs.io/v1");
}

// Cuts after at most 500 code points and steps by whole characters, so a multi-byte character is
// never split. The dots appear only when something was left out: 500 characters come back
// unchanged, 501 come back as 500 plus "...".
std::string elevenlabs_error_excerpt(std::string_view body) {
  const std::string_view text = trim(body);
  if (text.empty()) return "<empty body>";
  std::size_t i = 0;
  for (std::size_t n = 0; n < 500 && i < text.size(); ++n) next_utf8_scalar(text, i);
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + "...";
}

// Puts a 44-byte header in front of the samples. The RIFF size field holds the data length plus 36
// in 32 bits, so the largest input is 4294967295 - 36 = 4294967259 bytes. One second of audio is
// 48000 bytes, which gives a RIFF size of 48036 and a file of 48044 bytes.
Result<std::string> wrap_pcm_as_wav(std::string_view pcm) {
  if (pcm.size() > 4294967259ull) return fail("ElevenLabs PCM 输出超过 WAV 文件大小限制");
  std::string out;
  out.reserve(44 + pcm.size());
  // WAV numbers are little-endian; shifting byte by byte gives that order whatever the machine's
  // own is.
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const auto u16 = [&](std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  };
  const auto length = static_cast<std::uint32_t>(pcm.size());
  out += "RIFF";
  u32(length + 36);
  out += "WAVEfmt ";
  // The format chunk in order: its length 16, type 1 for PCM, one channel, 24000 samples a second,
  // 48000 bytes a second, 2 bytes a frame and 16 bits a sample. The byte rate is 24000 * 1 * 2, so
  // a change of rate, channels or sample width has to be carried through all of these.
  u32(16);
  u16(1);
  u16(1);
  u32(24000);
  u32(48000);
  u16(2);
  u16(16);
  out += "data";
  u32(length);
  out += pcm;
  return out;
}

// Shared by speech and generation, so both leave the same metadata keys behind. Only a ".mp3"
// extension gives audio/mpeg; other files are recorded as WAV.
Result<AudioAssetRecord> record_elevenlabs_output(const fs::path& path, std::string_view voice_id,
                                                  std::string_view model_id,
                                                  std::string_view format,
                                                  std::uint64_t duration_ms,
                                                  std::uint64_t text_length,
                                                  const std::optional<std::string>& project_id) {
  return store_synthesized_audio(
      path, "ElevenLabs", path.extension() == ".mp3" ? "audio/mpeg" : "audio/wav", duration_ms,
      bj::object{{"provider", kProvider},
                 {"voiceId", voice_id},
                 {"modelId", model_id},
                 {"format", format},
                 {"textLength", text_length}},
      project_id);
}

// Walks the tokens in order, collecting text in buffer until a boundary closes the segment: the
// end of a sentence, a pause of more than 800 ms, a change of speaker or more than 80 characters.
// Words with times also go into a flat list. At least one segment is always returned; duration_ms
// is used only for the fallback segment, when the tokens yield none.
ElevenLabsSegments elevenlabs_segments(const bj::value& response, std::uint64_t duration_ms) {
  ElevenLabsSegments out;
  std::string buffer;
  // Empty while no timed word has been added since the last close, so it doubles as the "segment
  // is open" flag. Spacing and untimed text may already be in the buffer at that point.
  std::optional<std::uint64_t> open_start;
  std::optional<std::string> segment_speaker;
  std::optional<std::string> last_speaker;
  std::uint64_t last_end = 0;
  // Resets buffer, start and speaker even when the trimmed text is empty, in which case no segment
  // is added. Ids are the array index, so they run from 0 without gaps.
  const auto close = [&](std::uint64_t end) {
    const std::string text(trim(buffer));
    buffer.clear();
    if (!text.empty()) {
      bj::object s{{"id", out.segments.size()},
                   {"startMs", open_start.value_or(0)},
                   {"endMs", end},
                   {"text", text}};
      if (segment_speaker) s["speakerId"] = *segment_speaker;
      out.segments.push_back(std::move(s));
    }
    open_start.reset();
    segment_speaker.reset();
  };
  const bj::object* o = response.if_object();
  const bj::value* words = o ? o->if_contains("words") : nullptr;
  if (words && words->is_array()) {
    for (const bj::value& item : words->as_array()) {
      const bj::object* w = item.if_object();
      const bj::value* t = w ? w->if_contains("text") : nullptr;
      const bj::value* ty = w ? w->if_contains("type") : nullptr;
      const std::string token = t && t->is_string() ? std::string(t->as_string()) : "";
      const std::string type = ty && ty->is_string() ? std::string(ty->as_string()) : "word";
      // Spacing is kept for the joined text but neither opens nor closes a segment, so its times
      // are ignored.
      if (type == "spacing") {
        buffer += token;
        continue;
      }
      if (!has_letter_or_digit(token)) {
        // Punctuation that arrives just after a segment was closed belongs to that segment: after
        // "Done." a separate closing quote is appended to it and does not begin the next one. With
        // no segment yet, a mark such as "¿" waits in the buffer for the first word.
        if (!open_start && !out.segments.empty()) {
          bj::object& last = out.segments.back().as_object();
          const bj::value* lt = last.if_contains("text");
          last["text"] = (lt && lt->is_string() ? std::string(lt->as_string()) : "") + token;
        } else {
          buffer += token;
          // Closes at the end of the last word, because the mark's own times are not read. "Hello"
          // from 0 to 0.5 s followed by "." gives a segment from 0 to 500.
          if (open_start && ends_sentence(token)) close(last_end);
        }
        continue;
      }
      const bj::value* s = w ? w->if_contains("start") : nullptr;
      const bj::value* e = w ? w->if_contains("end") : nullptr;
      // A word without both times keeps its place in the text but gets no entry in the word list
      // and opens no segment.
      if (!s || !s->is_number() || !e || !e->is_number()) {
        buffer += token;
        continue;
      }
      const std::uint64_t start = seconds_to_ms_saturating(s->to_number<double>());
      const std::uint64_t end = seconds_to_ms_saturating(e->to_number<double>());
      const bj::value* sp = w->if_contains("speaker_id");
      const std::optional<std::string> speaker =
          sp && sp->is_string() ? std::optional<std::string>(std::string(sp->as_string()))
                                : std::nullopt;
      // The guard keeps the unsigned subtraction from wrapping when words overlap; an overlap
      // counts as no gap.
      const std::uint64_t gap = start > last_end ? start - last_end : 0;
      // Runs before the token is added, so the word that follows the pause starts the new segment.
      // With a last end of 1000, a start of 1900 is a gap of 900 and closes at 1000, while 1800
      // gives exactly 800 and stays in the segment.
      if (open_start && (gap > 800 || speaker != last_speaker)) close(last_end);
      // Timed tokens of another type still join the segment's text but are left out of the word
      // list. A token without a type counts as a word.
      if (type == "word") {
        out.words.push_back(bj::object{{"text", token}, {"startMs", start}, {"endMs", end}});
      }
      if (!open_start) open_start = start;
      segment_speaker = speaker;
      buffer += token;
      // Checked after adding, so a long segment ends with the word that takes it past 80
      // characters, spaces included, and no word is split.
      if (ends_sentence(token) || scalar_count(buffer) > 80) close(end);
      // Updated only after the comparison above; set any earlier, the speaker would always seem
      // unchanged and the gap would be measured from the word itself.
      last_speaker = speaker;
      last_end = end;
    }
  }
  // Flushes speech that ends without a sentence mark. If the last segment is already closed, the
  // buffer trims to nothing and no segment is added.
  close(last_end);
  // Without usable tokens the whole text becomes one segment from 0 to duration_ms, and an empty
  // one if the reply has no text, so the subtitle writer still receives a segment.
  if (out.segments.empty()) {
    const bj::value* text = o ? o->if_contains("text") : nullptr;
    out.segments.push_back(bj::object{{"id", 0},
                                      {"startMs", 0},
                                      {"endMs", duration_ms},
                                      {"text", text && text->is_string() ? *text : bj::value("")}});
  }
  return out;
}

}  // namespace nuvra::domain::connectors::adapters::audio
