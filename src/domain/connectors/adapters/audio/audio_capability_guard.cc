// The audio capability guard.
#include "domain/connectors/adapters/audio/audio_capability_guard.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <fmt/core.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;

// Checks audio requests against what the chosen model can do, and derives format lists and
// summaries from the same capability records. Both guards follow one path: ask the provider which
// model it would use, look up its record, then run the checks on a copy of the input, stopping at
// the first refusal. Without a model or a matching record the input passes unchanged, so the
// guards refuse only on known limits. Options a model cannot use are removed from the copy and
// reported as diagnostics. The catalog functions at the end build one map of models by id and read
// formats and timestamp support from it.
bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

// Shortest decimal form ("2", "0.5").
std::string number_text(double value) {
  // A whole number may come back with a trailing ".0", which is cut so that 2.0 reads "2" in a
  // message while 0.5 stays as it is.
  std::string out;
  json::append_double(out, value);
  if (out.ends_with(".0")) out.resize(out.size() - 2);
  return out;
}

GuardOutcome pass(const bj::value& input) { return GuardOutcome{input, {}}; }

}  // namespace

const bj::value* find_request_option(const bj::value& input,
                                     std::initializer_list<std::string_view> aliases) {
  if (!input.is_object()) return nullptr;
  const bj::object& o = input.as_object();
  const bj::value* options = o.if_contains("options");
  for (std::string_view alias : aliases) {
    const bj::value* v = o.if_contains(alias);
    if (!v && options && options->is_object()) v = options->as_object().if_contains(alias);
    if (v && !v->is_null()) return v;
  }
  return nullptr;
}

// Erases every alias at both levels, so that a nested duplicate cannot take effect once the
// top-level one is gone. An "options" object emptied this way stays as {}. Pointers obtained from
// find_request_option for these entries are dead afterwards.
void remove_request_option(bj::value& input, std::initializer_list<std::string_view> aliases) {
  if (!input.is_object()) return;
  bj::object& o = input.as_object();
  for (std::string_view alias : aliases) o.erase(alias);
  if (bj::value* options = o.if_contains("options"); options && options->is_object()) {
    for (std::string_view alias : aliases) options->as_object().erase(alias);
  }
}

std::optional<AudioModelCapabilities> model_capabilities_for(const AudioProvider& provider,
                                                             std::string_view model_id) {
  // A provider with a local catalog is judged by that catalog alone; an id absent from it gives no
  // record, without falling back to model_capabilities.
  if (provider.has_local_model_catalog()) {
    for (const auto& [capabilities, id] : provider.local_runtime_model_catalog()) {
      if (id == model_id) return capabilities;
    }
    return std::nullopt;
  }
  return provider.model_capabilities(model_id);
}

Result<GuardOutcome> guard_synthesis_request(const AudioProvider& provider,
                                             const bj::value& input) {
  const std::optional<std::string> model = provider.synthesize_model_for(input);
  if (!model) return pass(input);
  const std::optional<AudioModelCapabilities> capabilities =
      model_capabilities_for(provider, *model);
  if (!capabilities || !capabilities->synthesize) return pass(input);
  // Refers into the local capabilities object, which therefore has to outlive all the checks
  // below.
  const SynthesizeCapabilities& s = *capabilities->synthesize;
  // The lookups below search this copy, because removals are made on it and the caller's input is
  // const.
  GuardOutcome out{input, {}};
  if (const bj::value* format = find_request_option(out.input, {"format"});
      format && format->is_string()) {
    // Normalised for the comparison only: " MP3 " passes for a model offering mp3 and stays " MP3
    // " in the outcome. A blank format becomes empty and is refused unless the model lists an
    // empty name.
    const std::string normal = ascii_lowercase(trim(format->as_string()));
    if (!contains(s.output_formats, normal)) {
      return fail(fmt::format("{} cannot produce {} audio; choose one of: {}", *model, normal,
                              join(s.output_formats)));
    }
  }
  if (const bj::value* speed_value = find_request_option(out.input, {"speed"})) {
    std::optional<double> speed;
    if (speed_value->is_number()) {
      speed = speed_value->to_number<double>();
    } else if (speed_value->is_string()) {
      // strtod needs a terminated string, hence the copy. The number counts only if the whole
      // trimmed text was consumed, so "1.0" is checked while "fast" or "1.5x" leaves speed unset
      // and the option goes through untouched.
      const std::string text(trim(speed_value->as_string()));
      char* end = nullptr;
      const double parsed = std::strtod(text.c_str(), &end);
      if (!text.empty() && end == text.c_str() + text.size()) speed = parsed;
    }
    if (speed) {
      if (s.speed) {
        // Both ends are allowed: with a range of 0.5 to 2, a speed of 2 passes and 2.5 is refused.
        if (*speed < static_cast<double>(s.speed->min) ||
            *speed > static_cast<double>(s.speed->max)) {
          return fail(fmt::format("{} speaks at {}\u2013{}\u00d7 speed, not {}\u00d7", *model,
                                  number_text(s.speed->min), number_text(s.speed->max),
                                  number_text(*speed)));
        }
      } else if (std::fabs(*speed - 1.0) < 1e-6) {
        // Speed 1 asks for nothing special, so it can be dropped without changing the result. The
        // erased entry is the one speed_value points to; only the parsed copy may be used from
        // here on.
        remove_request_option(out.input, {"speed"});
        out.diagnostics.push_back(bj::object{{"kind", "speedUnused"}, {"modelId", *model}});
      } else {
        return fail(fmt::format(
            "{} has no speed setting; remove the speed or choose another voice model", *model));
      }
    }
  }
  if (s.max_text_chars) {
    if (const bj::value* text = find_request_option(out.input, {"text", "input"});
        text && text->is_string()) {
      // Counts characters rather than bytes, so two Chinese characters fit a limit of 2 although
      // they take six bytes in UTF-8.
      const std::size_t count = char_count(text->as_string());
      if (count > *s.max_text_chars) {
        return fail(fmt::format(
            "{} reads at most {} characters at a time and this text has {}; split it into "
            "shorter parts",
            *model, *s.max_text_chars, count));
      }
    }
  }
  return out;
}

// Same sequence as the synthesis guard, with checks for subtitle formats, timestamps, file size
// and, last, the language hint. The hint is the only one that alters the input instead of refusing
// it.
Result<GuardOutcome> guard_transcription_request(const AudioProvider& provider,
                                                 const bj::value& input) {
  const std::optional<std::string> model = provider.transcribe_model_for(input);
  if (!model) return pass(input);
  const std::optional<AudioModelCapabilities> capabilities =
      model_capabilities_for(provider, *model);
  if (!capabilities || !capabilities->transcribe) return pass(input);
  const TranscribeCapabilities& t = *capabilities->transcribe;
  GuardOutcome out{input, {}};
  if (const bj::value* formats =
          find_request_option(out.input, {"outputFormats", "output_formats"});
      formats && formats->is_array()) {
    for (const bj::value& f : formats->as_array()) {
      if (!f.is_string()) continue;
      const std::string format = ascii_lowercase(trim(f.as_string()));
      // Only the two subtitle formats depend on the model here; other names such as txt or json
      // are let through, as are entries that are not strings.
      if ((format == "srt" || format == "vtt") && !contains(t.subtitle_formats, format)) {
        return fail(fmt::format(
            "{} gives no timestamps, so it cannot write {} subtitles; choose a model with "
            "timestamps",
            *model, format));
      }
    }
  }
  if (const bj::value* timestamps = find_request_option(out.input, {"timestamps"});
      timestamps && timestamps->is_string()) {
    const std::string_view wanted = timestamps->as_string();
    // Word level includes segment level: a segment request fails only for kNone, a word request
    // for anything below kWord. The comparison is exact, so "Word" matches neither and passes.
    if ((wanted == "segment" && t.timestamps == TranscribeTimestampLevel::kNone) ||
        (wanted == "word" && t.timestamps != TranscribeTimestampLevel::kWord)) {
      return fail(
          fmt::format("{} does not give {} timestamps; choose a model that does", *model, wanted));
    }
  }
  if (t.max_input_bytes) {
    if (const bj::value* path =
            find_request_option(out.input, {"inputPath", "input_path", "path", "assetPath"});
        path && path->is_string()) {
      std::error_code ec;
      // The error_code overload keeps a missing or unreadable file from throwing; the size check
      // is then skipped and the request passes on.
      const std::uintmax_t size = std::filesystem::file_size(std::string(path->as_string()), ec);
      if (!ec && size > *t.max_input_bytes) {
        constexpr std::uint64_t kMb = 1048576;
        // The limit is rounded down and the size up, so the two numbers differ even for one byte
        // too many: 26214401 bytes against 26214400 reads as 26 MB against 25 MB.
        return fail(fmt::format("{} accepts files up to {} MB and this one is {} MB", *model,
                                *t.max_input_bytes / kMb, (size + kMb - 1) / kMb));
      }
    }
  }
  if (!t.language_hint) {
    if (const bj::value* language =
            find_request_option(out.input, {"language", "languageCode", "language_code"});
        language && language->is_string()) {
      // Copied before the removal, because the diagnostic needs the text after its entry is
      // erased. Blank and "auto" hints express no choice, so they stay in the input without a
      // diagnostic.
      const std::string hint(trim(language->as_string()));
      if (!hint.empty() && hint != "auto") {
        remove_request_option(out.input, {"language", "languageCode", "language_code"});
        out.diagnostics.push_back(
            bj::object{{"kind", "languageHintUnused"}, {"modelId", *model}, {"language", hint}});
      }
    }
  }
  return out;
}

std::pair<std::uint64_t, std::optional<bj::object>> correct_reported_duration(
    std::uint64_t reported, std::uint64_t measured) {
  // Zero means there is no measurement to compare with, and it would be the divisor below.
  if (measured == 0) return {reported, std::nullopt};
  // The values become doubles before subtracting, since the unsigned difference would wrap when
  // the report is the smaller one. Drift is relative to the measured length: 1000 against 1050 is
  // about 0.048 and is kept, 1000 against 1060 is about 0.057 and is replaced by 1060.
  const double drift = std::fabs(static_cast<double>(reported) - static_cast<double>(measured)) /
                       static_cast<double>(measured);
  if (drift <= 0.05) return {reported, std::nullopt};
  return {measured,
          bj::object{
              {"kind", "durationCorrected"}, {"reportedMs", reported}, {"measuredMs", measured}}};
}

std::vector<std::string> output_formats_or_defaults(
    const std::optional<AudioModelCapabilities>& capabilities,
    const std::vector<std::string>& defaults) {
  // The defaults apply only without a synthesis record; a record with an empty format list returns
  // that empty list.
  if (capabilities && capabilities->synthesize) return capabilities->synthesize->output_formats;
  return defaults;
}

std::map<std::string, AudioModelCapabilities> provider_model_capability_map(
    const AudioProvider& provider) {
  // The map orders by id; of one id the last candidate wins.
  std::map<std::string, AudioModelCapabilities> map;
  if (provider.has_local_model_catalog()) {
    for (auto& [capabilities, id] : provider.local_runtime_model_catalog()) map[id] = capabilities;
    return map;
  }
  // The default ids are added to the listed ones so that a default missing from the lists still
  // gets an entry. Duplicates collapse in the map, and ids without a record are left out.
  std::vector<std::string> candidates = provider.available_synthesize_model_ids();
  for (std::string& id : provider.available_transcribe_model_ids()) candidates.push_back(id);
  if (auto id = provider.default_synthesize_model_id()) candidates.push_back(*id);
  if (auto id = provider.default_transcribe_model_id()) candidates.push_back(*id);
  for (const std::string& id : candidates) {
    if (auto c = provider.model_capabilities(id)) map[id] = *c;
  }
  return map;
}

bool audio_format_offered(const std::map<std::string, AudioModelCapabilities>& models,
                          std::string_view format) {
  for (const auto& [id, c] : models) {
    if (c.synthesize && contains(c.synthesize->output_formats, format)) return true;
    if (c.transcribe && contains(c.transcribe->subtitle_formats, format)) return true;
  }
  return false;
}

std::optional<CapabilitySummary> summarize_model_capabilities(
    const std::map<std::string, AudioModelCapabilities>& map) {
  if (map.empty()) return std::nullopt;
  CapabilitySummary summary;
  bool any_transcribe = false;
  const auto named = [&](std::string_view format) { return audio_format_offered(map, format); };
  for (const auto& [id, c] : map) {
    if (!c.transcribe) continue;
    any_transcribe = true;
    // Both flags follow from the timestamp level, not from the listed subtitle formats, and one
    // such model is enough to set them.
    if (c.transcribe->timestamps != TranscribeTimestampLevel::kNone) {
      summary.supports_segment_timestamps = true;
      summary.supports_subtitle_export = true;
    }
  }
  // The fixed order decides the output, not the order in the records, and a format outside these
  // lists is not shown. Models offering mp3, wav and vtt, one of them transcribing, give wav, mp3,
  // json, vtt.
  for (std::string_view format : {"wav", "mp3", "ogg", "flac", "opus", "aac"}) {
    if (named(format)) summary.output_formats.emplace_back(format);
  }
  if (any_transcribe) summary.output_formats.emplace_back("json");
  for (std::string_view format : {"srt", "vtt"}) {
    if (named(format)) summary.output_formats.emplace_back(format);
  }
  return summary;
}

bj::object summarize_audio_models(const AudioProvider& provider) {
  bj::object models;
  for (const auto& [id, capabilities] : provider_model_capability_map(provider)) {
    models[id] = to_json_value(capabilities);
  }
  return models;
}

}  // namespace nuvra::domain::connectors::adapters::audio
