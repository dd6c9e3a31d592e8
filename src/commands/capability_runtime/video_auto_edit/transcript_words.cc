#include "commands/capability_runtime/video_auto_edit/transcript_words.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

namespace bj = boost::json;

namespace {

constexpr std::array<std::string_view, 4> kTranscriptLists = {
    "/ingest/transcript/segments", "/transcript/segments", "/transcriptSegments", "/captions"};

constexpr std::array<std::string_view, 80> kFunctionWords = {
    "and", "so", "but", "or", "because", "if", "then", "when", "the", "a", "an", "to", "of",
    "for", "with", "in", "on", "at", "that", "this", "like", "just", "my", "your", "gonna",
    "wanna", "is", "are", "was", "were", "i", "we", "you", "he", "she", "it", "they", "about",
    "from", "和", "跟", "与", "但", "但是", "可是", "所以", "因为", "然后", "而且", "如果",
    "就是", "那个", "这个", "的", "地", "得", "把", "被", "在", "对", "还有", "或者", "而",
    "は", "が", "を", "に", "で", "と", "の", "も", "から", "けど", "でも", "そして", "그리고",
    "그래서", "하지만", "그런데", "근데"};

bool is_cjk_letter(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

// Words of an untimed text: runs between blanks, each CJK character (kana, ideographs) its own
// word; marks stay with the word before them, so punctuation still grades its boundary. Hangul
// is written with spaces and stays in runs.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) words.push_back(std::move(current));
    current.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_utf8_scalar(text, i);
    if (is_unicode_white_space(c)) {
      flush();
    } else if (is_cjk_letter(c)) {
      flush();
      append_utf8(current, c);
    } else if (!is_unicode_alphanumeric(c)) {
      if (current.empty() && !words.empty()) {
        append_utf8(words.back(), c);
      } else {
        append_utf8(current, c);
      }
    } else {
      // A letter after a CJK character starts a new word.
      if (!current.empty()) {
        std::size_t j = 0;
        char32_t first = next_utf8_scalar(current, j);
        if (is_cjk_letter(first)) flush();
      }
      append_utf8(current, c);
    }
  }
  flush();
  return words;
}

std::string normalized_word(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_utf8_scalar(text, i);
    if (is_unicode_alphanumeric(c)) append_lowercase(out, c);
  }
  return out;
}

bool has_sentence_mark(std::string_view text) {
  for (std::string_view mark : {".", "?", "!", "。", "？", "！"}) {
    if (text.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<double> numbers_at(const bj::value& request, std::string_view member,
                               std::string_view id) {
  std::vector<double> out;
  const bj::object* o = request.if_object();
  const bj::value* map = o ? o->if_contains(member) : nullptr;
  const bj::value* list = map && map->is_object() ? map->get_object().if_contains(id) : nullptr;
  if (!list || !list->is_array()) return out;
  for (const bj::value& v : list->get_array()) {
    if (v.is_number()) out.push_back(v.to_number<double>());
  }
  return out;
}

}  // namespace

bool is_function_word(std::string_view text) {
  const std::string key = normalized_word(text);
  return std::find(kFunctionWords.begin(), kFunctionWords.end(), key) != kFunctionWords.end();
}

std::vector<TranscriptWord> build_transcript_words(const bj::value& metadata,
                                                   const std::vector<double>& anchors) {
  const bj::array* segments = nullptr;
  for (std::string_view pointer : kTranscriptLists) {
    const bj::value* v = json_at_pointer(metadata, pointer);
    if (v && v->is_array()) {
      segments = &v->get_array();
      break;
    }
  }
  if (!segments) return {};
  std::vector<GradedWord> graded;
  bool punctuated = false;
  for (const bj::value& segment : *segments) {
    if (!segment.is_object()) continue;
    const double start = json_object_ms(segment, "startMs", "start_ms", "startSeconds").value_or(0);
    const double end = json_object_ms(segment, "endMs", "end_ms", "endSeconds").value_or(start);
    std::vector<TranscriptWord> words;
    // The segment's own word timings, used only when every word has them.
    if (const bj::value* list = segment.get_object().if_contains("words");
        list && list->is_array() && !list->get_array().empty()) {
      for (const bj::value& w : list->get_array()) {
        auto text = json_object_first_string_of_keys(w, {"text", "word"});
        auto ws = json_object_ms(w, "startMs", "start_ms", "startSeconds");
        auto we = json_object_ms(w, "endMs", "end_ms", "endSeconds");
        if (!text || !ws || !we) {
          words.clear();
          break;
        }
        words.push_back({std::string(trim(*text)), *ws, *we, true});
      }
    }
    if (words.empty()) {
      const std::string text = json_object_first_string_of_keys(segment, {"text", "content", "caption"})
                                   .value_or(std::string());
      const std::vector<std::string> split = split_words(text);
      std::vector<std::size_t> weights;
      std::size_t total = 0;
      for (const std::string& w : split) total += weights.emplace_back(word_weight(w));
      for (SpreadWord& s : distribute_span_over_words(split, weights, total, start, end)) {
        words.push_back({std::move(s.text), s.start, s.end, false});
      }
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
      punctuated = punctuated || has_sentence_mark(words[i].text);
      words[i].connector = is_function_word(words[i].text);
      graded.push_back({std::move(words[i]), i + 1 == words.size(), std::nullopt});
    }
  }
  std::stable_sort(graded.begin(), graded.end(), [](const GradedWord& a, const GradedWord& b) {
    return a.word.start < b.word.start;
  });
  for (std::size_t i = 0; i + 1 < graded.size(); ++i) graded[i].next_start = graded[i + 1].word.start;
  GradingParameters parameters;
  parameters.punctuated = punctuated;
  parameters.anchors = anchors;
  return grade_word_boundaries(graded, parameters);
}

SentenceBoundsMap sentence_bounds_map(const bj::value& request) {
  SentenceBoundsMap map;
  const bj::object* o = request.if_object();
  const bj::value* assets = o ? o->if_contains("assets") : nullptr;
  if (!assets || !assets->is_array()) return map;
  for (const bj::value& asset : assets->get_array()) {
    auto id = json_object_trimmed_string(asset, "id");
    const bj::value* metadata = id ? asset.get_object().if_contains("metadata") : nullptr;
    if (!metadata || !metadata->is_object()) continue;
    AssetSentenceBounds bounds;
    bounds.words = build_transcript_words(*metadata, numbers_at(request, "sentenceEnds", *id));
    set_topic_starts(bounds, numbers_at(request, "topicStarts", *id));
    // An asset without words enters nothing, so an earlier one of that id stays.
    if (!bounds.words.empty()) map.insert_or_assign(*id, std::move(bounds));
  }
  return map;
}

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
