/*
 * Translates subtitle lines with the configured text models while keeping one output line for each
 * input line. translate_video_caption_lines checks the request, then tries the model routes in
 * order; for each chunk it builds a prompt, calls the model and checks the answer. A failed chunk
 * abandons that route and the next one starts again from the first line. The first route to finish
 * every chunk supplies the whole result; if none does, the error joins the reasons of all routes.
 */
#include "commands/capability_runtime/video_auto_edit/caption_translation.h"

#include <algorithm>

#include <boost/json.hpp>

#include "commands/capability_runtime/media_provider/text_model_candidates.h"
#include "commands/capability_runtime/media_provider/text_model_client.h"
#include "commands/capability_runtime/video_auto_edit/candidates.h"
#include "commands/capability_runtime/video_auto_edit/planning_run.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

namespace bj = boost::json;
namespace mp = media_provider;

namespace {

constexpr std::size_t kCaptionLineChars = 400;

}  // namespace

// The code must match a table entry in full after trimming and ASCII lowercasing: " PT-BR " gives
// Portuguese, while "en-us" is not listed and gives nothing.
std::optional<std::string> caption_language_name(std::string_view code) {
  const std::string key = ascii_lowercase(trim(code));
  struct Entry {
    std::string_view code, name;
  };
  static constexpr Entry kNames[] = {
      {"zh", "Simplified Chinese"}, {"zh-cn", "Simplified Chinese"},
      {"zh-hans", "Simplified Chinese"}, {"zh-tw", "Traditional Chinese"},
      {"zh-hant", "Traditional Chinese"}, {"en", "English"}, {"ja", "Japanese"},
      {"ko", "Korean"}, {"es", "Spanish"}, {"fr", "French"}, {"de", "German"},
      {"pt", "Portuguese"}, {"pt-br", "Portuguese"}, {"vi", "Vietnamese"}};
  for (const Entry& e : kNames) {
    if (e.code == key) return std::string(e.name);
  }
  return std::nullopt;
}

// Sending the lines as a JSON array keeps their borders clear even when a line holds quotes or
// line breaks. The shape and count asked for here are what parse_caption_translation_answer
// checks, so change the two together.
std::string build_caption_translation_prompt(const std::vector<std::string>& lines,
                                             std::string_view language_name) {
  bj::array list;
  for (const std::string& line : lines) list.emplace_back(line);
  const std::string name(language_name);
  return "Translate these video subtitle lines into " + name + ".\n" +
         "Rules: keep one translation per line, in the same order. Each line is shown on screen "
         "while exactly those words are spoken, so translate only that line's own words: never "
         "move words to a neighbouring line or finish a sentence early. Lines are often sentence "
         "fragments from automatic captions; translate a fragment as a fragment, using the "
         "surrounding lines only to understand it. Keep each line short enough to read on a "
         "phone; keep names, numbers and product terms accurate; if a line is already in " +
         name + ", return it unchanged; do not add notes.\n" +
         "Return only JSON: {\"lines\":[\"...\", ...]} with exactly " +
         std::to_string(lines.size()) + " strings.\n\nLines:\n" + bj::serialize(list);
}

PlanText<std::vector<std::string>> parse_caption_translation_answer(std::string_view answer,
                                                                    std::size_t expected) {
  const auto slice = media_provider::extract_json_object_text(answer);
  if (!slice) return std::unexpected("response has no JSON object");
  auto parsed = json::parse(*slice);
  if (!parsed) return std::unexpected("invalid JSON: " + std::string(parsed.error().text()));
  const bj::value* lines = parsed->is_object() ? parsed->get_object().if_contains("lines") : nullptr;
  if (!lines || !lines->is_array()) return std::unexpected("response has no lines array");
  const bj::array& list = lines->get_array();
  // Lines are matched to their timing by position, so a missing or extra one would shift those
  // after it. The whole answer is refused instead: two strings for a chunk of three fail with
  // "expected 3 lines, got 2".
  if (list.size() != expected) {
    return std::unexpected("expected " + std::to_string(expected) + " lines, got " +
                           std::to_string(list.size()));
  }
  return caption_line_texts(std::vector<bj::value>(list.begin(), list.end()));
}

// Allows three tokens per character plus 512, held between 1024 and 8192. For 100 characters 812
// is raised to 1024, 1000 give 3512, and 3000 would give 9512 and are held at 8192.
std::uint32_t caption_chunk_token_limit(const std::vector<std::string>& chunk) {
  std::size_t chars = 0;
  for (const std::string& line : chunk) chars += char_count(line);
  return static_cast<std::uint32_t>(std::clamp<std::size_t>(3 * chars + 512, 1024, 8192));
}

PlanText<VideoCaptionTranslateResult> translate_video_caption_lines(
    const VideoCaptionTranslateInput& input) {
  const std::optional<std::string> language = caption_language_name(input.target_language);
  if (!language) return std::unexpected("unsupported subtitle language: " + input.target_language);
  if (input.lines.size() > kMaxCaptionLines) {
    return std::unexpected("too many subtitle lines: " + std::to_string(input.lines.size()) +
                           " (max " + std::to_string(kMaxCaptionLines) + ")");
  }
  std::vector<std::string> lines;
  for (const std::string& line : input.lines) {
    // A line that is blank after trimming stays in the list, since dropping it would break the
    // match by position.
    lines.emplace_back(nuvra::truncate_chars(trim(line), kCaptionLineChars));
  }
  // With nothing to translate the call succeeds before routes are looked up, so it works even when
  // no model is configured.
  if (lines.empty()) return VideoCaptionTranslateResult{};
  auto routes = configured_text_model_routes(
      "尚未配置可用于翻译字幕的文本模型；请先在模型页面配置可用的 LLM。");
  if (!routes) return std::unexpected(routes.error());
  std::vector<std::string> failures;
  for (const mp::MediaPolishCandidate& route : *routes) {
    // Both variables start afresh for each route, so a result never mixes lines from two models.
    std::vector<std::string> translated;
    std::optional<std::string> failed;
    for (std::size_t at = 0; at < lines.size() && !failed; at += kCaptionChunkLines) {
      // std::min keeps the end of the last, possibly shorter, chunk within the list.
      const std::vector<std::string> chunk(
          lines.begin() + static_cast<std::ptrdiff_t>(at),
          lines.begin() + static_cast<std::ptrdiff_t>(std::min(at + kCaptionChunkLines, lines.size())));
      mp::PolishAnswer answer =
          mp::call_media_polish_model(route, build_caption_translation_prompt(chunk, *language),
                                      caption_chunk_token_limit(chunk));
      if (!answer) {
        failed = answer.error();
        break;
      }
      auto parsed = parse_caption_translation_answer(*answer, chunk.size());
      if (!parsed) {
        failed = parsed.error();
        break;
      }
      translated.insert(translated.end(), parsed->begin(), parsed->end());
    }
    // Names the route that produced all of the lines; errors from earlier routes are dropped once
    // one succeeds.
    if (!failed) return VideoCaptionTranslateResult{std::move(translated), route.provider_id, route.model_id};
    failures.push_back(route.provider_id + "/" + route.model_id + ": " + *failed);
  }
  std::string joined;
  for (std::size_t i = 0; i < failures.size(); ++i) joined += (i ? "；" : "") + failures[i];
  return std::unexpected("字幕翻译失败：" + joined);
}

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
