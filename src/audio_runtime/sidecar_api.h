// The audio sidecar's loopback HTTP records: the health, voices, transcribe and synthesize
// answers, the two request bodies and the model capability records (read with the record
// codec's rules; a sidecar may add keys freely).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::audio_runtime {

// Gives the sidecar's JSON bodies a typed form: plain structs hold the values, and the record
// declaration under each struct ties its fields to the wire keys. The capability records nest,
// from language lists and speed ranges up through the synthesize and transcribe sides to a model's
// entry in the health answer. An answer body goes through read_sidecar_record and comes out as one
// of these structs or as an error. Keys inside the capability records are camelCase while the
// surrounding answers and requests use snake_case, so a key must be changed here and in the
// sidecar together.
enum class AnyLanguage : std::uint8_t { kAny };
NUVRA_STRING_ENUM(AnyLanguage, "AnyLanguage", value(AnyLanguage::kAny, "any"));

// "any" or the language codes as the sidecar names them.
using AudioLanguages = std::variant<AnyLanguage, std::vector<std::string>>;
// The JSON carries no tag, so its shape picks the alternative: the plain string "any" becomes
// AnyLanguage, while an array such as ["en", "zh"] becomes the list. The two cannot be confused,
// since one is a string and the other an array.
NUVRA_ENUM(AudioLanguages, "AudioLanguages", untagged(), newtype_variant<AnyLanguage>("any"),
           newtype_variant<std::vector<std::string>>("list"));

enum class TranscribeTimestampLevel : std::uint8_t { kNone, kSegment, kWord };
NUVRA_STRING_ENUM(TranscribeTimestampLevel, "TranscribeTimestampLevel",
                  value(TranscribeTimestampLevel::kNone, "none"),
                  value(TranscribeTimestampLevel::kSegment, "segment"),
                  value(TranscribeTimestampLevel::kWord, "word"));

// The holder wraps this in an optional, so a model without a stated speed range is told by the
// missing range and not by a range of 0 to 0.
struct SpeedRange {
  float min = 0;
  float max = 0;
  friend bool operator==(const SpeedRange&, const SpeedRange&) = default;
};
NUVRA_RECORD(SpeedRange, "SpeedRange", field("min", &T::min), field("max", &T::max));

// The optionals keep "the model did not say" apart from a real value: an empty max_text_chars
// means no limit was stated, which differs from a limit of 0.
struct SynthesizeCapabilities {
  std::vector<std::string> output_formats;
  std::optional<AudioLanguages> languages;
  std::optional<SpeedRange> speed;
  std::optional<std::string> style;
  std::vector<std::string> style_settings;
  std::optional<std::string> pronunciation;
  std::optional<std::uint32_t> max_text_chars;
  std::optional<std::string> voice_clone;
  friend bool operator==(const SynthesizeCapabilities&, const SynthesizeCapabilities&) = default;
};
// styleSettings may be missing and is left out again when empty, so both forms mean the same.
// outputFormats has neither mark and stays in the record even as an empty list.
NUVRA_RECORD(SynthesizeCapabilities, "SynthesizeCapabilities",
             field("outputFormats", &T::output_formats),
             field("languages", &T::languages).omit_if_none(),
             field("speed", &T::speed).omit_if_none(), field("style", &T::style).omit_if_none(),
             field("styleSettings", &T::style_settings).defaulted().omit_if_empty(),
             field("pronunciation", &T::pronunciation).omit_if_none(),
             field("maxTextChars", &T::max_text_chars).omit_if_none(),
             field("voiceClone", &T::voice_clone).omit_if_none());

struct TranscribeCapabilities {
  TranscribeTimestampLevel timestamps = TranscribeTimestampLevel::kNone;
  bool language_hint = false;
  std::optional<AudioLanguages> languages;
  bool diarization = false;
  std::vector<std::string> subtitle_formats;
  std::optional<std::uint32_t> max_input_seconds;
  // Wider than the limit in seconds because file sizes pass 32 bits: 4294967295 bytes is just
  // under 4 GiB.
  std::optional<std::uint64_t> max_input_bytes;
  friend bool operator==(const TranscribeCapabilities&, const TranscribeCapabilities&) = default;
};
// subtitleFormats may be missing when read, but unlike styleSettings it has no omit mark, so an
// empty list is still written out.
NUVRA_RECORD(TranscribeCapabilities, "TranscribeCapabilities", field("timestamps", &T::timestamps),
             field("languageHint", &T::language_hint),
             field("languages", &T::languages).omit_if_none(),
             field("diarization", &T::diarization),
             field("subtitleFormats", &T::subtitle_formats).defaulted(),
             field("maxInputSeconds", &T::max_input_seconds).omit_if_none(),
             field("maxInputBytes", &T::max_input_bytes).omit_if_none());

// The two sides are independent, so a model that only speaks has no transcribe part, and one that
// only listens has no synthesize part.
struct AudioModelCapabilities {
  std::optional<SynthesizeCapabilities> synthesize;
  std::optional<TranscribeCapabilities> transcribe;
  friend bool operator==(const AudioModelCapabilities&, const AudioModelCapabilities&) = default;
};
NUVRA_RECORD(AudioModelCapabilities, "AudioModelCapabilities",
             field("synthesize", &T::synthesize).omit_if_none(),
             field("transcribe", &T::transcribe).omit_if_none());

struct SidecarModelCapabilities {
  std::string model_id;
  AudioModelCapabilities capabilities;
  friend bool operator==(const SidecarModelCapabilities&,
                         const SidecarModelCapabilities&) = default;
};
// The outer key is model_id in snake_case although the keys inside capabilities are camelCase;
// both spellings belong to the wire format.
NUVRA_RECORD(SidecarModelCapabilities, "SidecarModelCapabilities", field("model_id", &T::model_id),
             field("capabilities", &T::capabilities));

struct SidecarHealthResponse {
  std::string status;
  bool asr_model_loaded = false;
  bool tts_model_loaded = false;
  std::optional<boost::json::value> asr_providers;
  std::optional<std::string> asr_backend_mode;
  std::optional<std::string> tts_backend_mode;
  std::optional<std::string> message;
  std::vector<SidecarModelCapabilities> model_capabilities;
};
// Only model_capabilities is marked as defaulted, so an answer without that key still reads and
// gives an empty list.
NUVRA_RECORD(SidecarHealthResponse, "SidecarHealthResponse", field("status", &T::status),
             field("asr_model_loaded", &T::asr_model_loaded),
             field("tts_model_loaded", &T::tts_model_loaded),
             field("asr_providers", &T::asr_providers),
             field("asr_backend_mode", &T::asr_backend_mode),
             field("tts_backend_mode", &T::tts_backend_mode), field("message", &T::message),
             field("model_capabilities", &T::model_capabilities).defaulted());

struct SidecarVoice {
  std::string voice_id;
  std::string display_name;
  std::optional<std::string> language;
  std::string provider_voice_id;
  bool supports_clone_source = false;
  bool supports_emotion_style = false;
  std::optional<std::string> gender_hint;
  // Kept as raw JSON because its shape is left to the sidecar; a default-constructed value is JSON
  // null, which is what a voice without metadata holds.
  boost::json::value metadata;
};
NUVRA_RECORD(SidecarVoice, "SidecarVoice", field("voice_id", &T::voice_id),
             field("display_name", &T::display_name), field("language", &T::language),
             field("provider_voice_id", &T::provider_voice_id),
             field("supports_clone_source", &T::supports_clone_source).defaulted(),
             field("supports_emotion_style", &T::supports_emotion_style).defaulted(),
             field("gender_hint", &T::gender_hint), field("metadata", &T::metadata).defaulted());

struct SidecarVoicesResponse {
  std::vector<SidecarVoice> voices;
};
NUVRA_RECORD(SidecarVoicesResponse, "SidecarVoicesResponse", field("voices", &T::voices));

struct SidecarTranscribeResponse {
  std::string text;
  std::optional<std::string> language;
  // A plain number here, whereas the synthesize answer has an optional length: a transcription has
  // to state how long its input was.
  std::uint64_t duration_ms = 0;
  boost::json::value segments;
  std::optional<std::string> srt_path;
  std::optional<std::string> vtt_path;
  std::optional<std::string> transcript_path;
  std::optional<std::string> provider_id;
  std::string model_id;
  boost::json::value engine_diagnostics;
};
NUVRA_RECORD(SidecarTranscribeResponse, "SidecarTranscribeResponse", field("text", &T::text),
             field("language", &T::language), field("duration_ms", &T::duration_ms),
             field("segments", &T::segments).defaulted(), field("srt_path", &T::srt_path),
             field("vtt_path", &T::vtt_path), field("transcript_path", &T::transcript_path),
             field("provider_id", &T::provider_id), field("model_id", &T::model_id),
             field("engine_diagnostics", &T::engine_diagnostics).defaulted());

struct SidecarSynthesizeResponse {
  std::string output_path;
  // Some engines leave the length of the audio they wrote unsaid.
  std::optional<std::uint64_t> duration_ms;
  std::string format;
  std::string model_id;
};
NUVRA_RECORD(SidecarSynthesizeResponse, "SidecarSynthesizeResponse",
             field("output_path", &T::output_path), field("duration_ms", &T::duration_ms),
             field("format", &T::format), field("model_id", &T::model_id));

struct SidecarTranscribeRequest {
  // The request names a file instead of carrying audio bytes, which works because the sidecar runs
  // on the same machine; the path must be one that the sidecar process can open.
  std::string input_path;
  boost::json::value options;
};
NUVRA_RECORD(SidecarTranscribeRequest, "SidecarTranscribeRequest",
             field("input_path", &T::input_path), field("options", &T::options));

struct SidecarSynthesizeRequest {
  std::string text;
  std::string voice_id;
  boost::json::value options;
};
NUVRA_RECORD(SidecarSynthesizeRequest, "SidecarSynthesizeRequest", field("text", &T::text),
             field("voice_id", &T::voice_id), field("options", &T::options));

// "http://127.0.0.1:{port}": the sidecar listens on loopback only.
std::string sidecar_base_url(std::uint16_t port);

// A whole answer body read as one record.
template <class T>
Result<T> read_sidecar_record(std::string_view body) {
  // T needs one of the record declarations above. The HTTP status is not known here, so the caller
  // decides first whether the body is a record at all; a body that does not fit comes back as the
  // error of the Result.
  return from_json_text<T>(body);
}

}  // namespace nuvra::audio_runtime
