/*
 * Turns a transcript in asset metadata into one time-ordered list of graded words, and does so for
 * each asset of a request. Each segment gives either its own word timings or, when none is valid,
 * its text shared out over its span by word weight. Words of all segments are then pooled and
 * sorted by start, and only after that are the gaps, punctuation and median duration measured that
 * set the grading thresholds. The per-asset map feeds the request's earlier sentence ends into
 * that grading and adds the topic starts afterwards.
 */
#include "commands/capability_runtime/video_auto_edit/transcript_words.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "utils/json_helpers.h"
#include "utils/text.h"
#include "utils/white_space.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

namespace bj = boost::json;

namespace {

// Searched in this order. The first place holding an array wins even if that array is empty; a
// place holding another type is passed over.
constexpr std::array<std::string_view, 4> kTranscriptLists = {
    "/ingest/transcript/segments", "/transcript/segments", "/transcriptSegments", "/captions"};

// Compared with the output of normalized_word, so entries must be lower-case and free of marks.
// The array size must equal the number of entries: a spare slot would be an empty string, and
// "..." also normalises to an empty string, so it would count as a function word. Entries of
// several CJK characters match only timed words, because split_words makes each such character its
// own word.
constexpr std::array<std::string_view, 80> kFunctionWords = {
    "and", "so", "but", "or", "because", "if", "then", "when", "the", "a", "an", "to", "of",
    "for", "with", "in", "on", "at", "that", "this", "like", "just", "my", "your", "gonna",
    "wanna", "is", "are", "was", "were", "i", "we", "you", "he", "she", "it", "they", "about",
    "from", "和", "跟", "与", "但", "但是", "可是", "所以", "因为", "然后", "而且", "如果",
    "就是", "那个", "这个", "的", "地", "得", "把", "被", "在", "对", "还有", "或者", "而",
    "は", "が", "を", "に", "で", "と", "の", "も", "から", "けど", "でも", "そして", "그리고",
    "그래서", "하지만", "그런데", "근데"};

// Works by code block, not by letter class, so a mark inside the kana block, such as U+30FB, also
// becomes a word. Ideographs above U+FFFF fall outside and are joined like Latin letters.
bool is_cjk_letter(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF);
}

// Words of an untimed text: runs between blanks, each CJK character (kana, ideographs, Hangul
// syllables) its own word; marks stay with the word before them, so punctuation still grades
// its boundary.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) words.push_back(std::move(current));
    // A moved-from string has no specified content, so the clear is what makes current empty for
    // the next word.
    current.clear();
  };
  // The loop has no increment: next_utf8_scalar moves i past the bytes it reads.
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_utf8_scalar(text, i);
    if (is_unicode_white_space(c)) {
      flush();
    } else if (is_cjk_letter(c)) {
      // The character stays open in current after this, so that a mark behind it can still join:
      // "好。" becomes one word.
      flush();
      append_utf8(current, c);
    } else if (!is_unicode_alphanumeric(c)) {
      // A mark after a blank joins the word already stored, so "a - b" gives "a-" and "b". Before
      // the first word there is nothing to join, and the mark opens current instead.
      if (current.empty() && !words.empty()) {
        append_utf8(words.back(), c);
      } else {
        append_utf8(current, c);
      }
    } else {
      // A letter after a CJK character starts a new word.
      if (!current.empty()) {
        // Testing the first scalar is enough: a CJK character is appended only to an empty
        // current, so nothing but marks can follow it there.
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

// A time in ms raised to 0 and cut to whole ms; beyond 64 bits it saturates.
std::uint64_t whole_ms(double ms) {
  // Written as a negated test so that NaN gives 0 too.
  if (!(ms > 0)) return 0;
  // As a double this literal is 2^64, the first value that no longer fits; casting it or anything
  // larger would be undefined.
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// The segment's text over its span in whole ms, each word by its weight, rounded down.
std::vector<TranscriptWord> words_from_segment_text(std::uint64_t start, std::uint64_t end,
                                                    std::string_view text) {
  const std::vector<std::string> split = split_words(text);
  std::vector<TranscriptWord> out;
  if (split.empty()) return out;
  // 128 bits, because the span can fill 64 bits and is multiplied by a weight below. The total is
  // a divisor, so the words together must weigh more than 0.
  unsigned __int128 total = 0;
  for (const std::string& w : split) total += word_weight(w);
  const unsigned __int128 span = end > start ? end - start : 0;
  unsigned __int128 before = 0;
  for (const std::string& w : split) {
    const unsigned __int128 after = before + word_weight(w);
    // Both edges come from running weights, not from summed lengths, so rounding never adds up and
    // a word ends where the next starts. Three equal words over 0 to 100 give 33, 66 and 100.
    const std::uint64_t s = start + static_cast<std::uint64_t>(span * before / total);
    const std::uint64_t e =
        std::max(s, start + static_cast<std::uint64_t>(span * after / total));
    out.push_back({w, static_cast<double>(s), static_cast<double>(e), false});
    before = after;
  }
  return out;
}

// A "words" element with a non-blank text and numeric times in order, split at white space
// with the span shared by letter count.
void append_timed_word(const bj::value& element, std::vector<TranscriptWord>& out) {
  const auto text = json_object_trimmed_string(element, "text");
  const auto start = json_object_number(element, "startMs");
  const auto end = json_object_number(element, "endMs");
  // The negated comparison also rejects NaN. Equal times pass, giving a word of no length.
  if (!text || !start || !end || !(*end >= *start)) return;
  std::vector<std::string> pieces;
  for (std::string_view piece : split_white_space_words(*text)) pieces.emplace_back(piece);
  if (pieces.size() < 2) {
    out.push_back({*text, *start, *end, true});
    return;
  }
  std::vector<std::size_t> weights;
  std::size_t total = 0;
  // emplace_back returns the stored weight, so one pass fills the list and sums it. For "ab  cdef"
  // from 100 to 400 the weights 2 and 4 put the border at 200.
  for (const std::string& piece : pieces) total += weights.emplace_back(word_weight(piece));
  for (SpreadWord& w : distribute_span_over_words(pieces, weights, total, *start, *end)) {
    out.push_back({std::move(w.text), w.start, w.end, true});
  }
}

// Letters, digits and the apostrophe, lower-cased.
std::string normalized_word(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_utf8_scalar(text, i);
    // Keeping the apostrophe means "I'" becomes "i'" and does not match "i", while "so," loses its
    // comma and matches "so".
    if (is_unicode_alphanumeric(c) || c == U'\'') append_lowercase(out, c);
  }
  return out;
}

// Reads the list at request[member][id]. A missing or wrongly typed level gives an empty list, and
// items that are not JSON numbers are skipped, numeric strings included.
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

std::vector<TranscriptWord> read_transcript_segments(const bj::value& metadata,
                                                     const std::vector<double>& known_ends) {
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
  for (const bj::value& segment : *segments) {
    const std::string text = json_object_trimmed_string(segment, "text").value_or(std::string());
    std::vector<TranscriptWord> words;
    if (const bj::object* o = segment.if_object()) {
      if (const bj::value* list = o->if_contains("words"); list && list->is_array()) {
        for (const bj::value& w : list->get_array()) append_timed_word(w, words);
      }
    }
    // One valid timed word is enough to set the text aside; invalid elements next to it are
    // dropped and not filled in from the text.
    if (words.empty()) {
      const std::optional<double> start_ms = json_object_number(segment, "startMs");
      const std::optional<double> end_ms = json_object_number(segment, "endMs");
      const double start = start_ms.value_or(0);
      // A start that is not a number takes no part in the comparison.
      const double end = end_ms ? (start_ms && *start_ms > *end_ms ? *start_ms : *end_ms) : start;
      words = words_from_segment_text(whole_ms(start), whole_ms(end), text);
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
      words[i].connector = is_function_word(words[i].text);
      // The segment-end flag is set before the sort, so it stays with its word when segments
      // overlap in time. The connector is worked out first because the word is moved away here.
      graded.push_back({std::move(words[i]), i + 1 == words.size(), std::nullopt});
    }
  }
  // Stable, so words with equal starts, such as those of a segment with no span, keep their spoken
  // order.
  std::stable_sort(graded.begin(), graded.end(), [](const GradedWord& a, const GradedWord& b) {
    return a.word.start < b.word.start;
  });
  std::size_t marked = 0;
  std::vector<double> durations;
  for (const GradedWord& g : graded) {
    marked += ends_with_sentence_mark(g.word.text);
    // Spread words are left out, since their lengths are only shares of a span and would distort
    // the median.
    if (g.word.timed) durations.push_back(g.word.end - g.word.start);
  }
  // Needs the sorted order. The last word keeps no next start, and writing i + 1 avoids wrapping
  // below zero on an empty list.
  for (std::size_t i = 0; i + 1 < graded.size(); ++i) graded[i].next_start = graded[i + 1].word.start;
  GradingParameters parameters;
  // Up to 239 words two marks suffice; 240 words need three, as 240 / 80 is 3.
  parameters.punctuated = marked >= std::max<std::size_t>(2, graded.size() / 80);
  parameters.min_pause_ms = parameters.punctuated ? 600 : 500;
  if (!durations.empty()) {
    std::sort(durations.begin(), durations.end());
    // Takes the upper median: 100, 200, 590 gives 200, and 2.5 times that is 500, raised to 600.
    // With no timed word the default threshold stays.
    parameters.long_word_ms = std::max(600.0, 2.5 * durations[durations.size() / 2]);
  }
  parameters.anchors = known_ends;
  return grade_word_boundaries(graded, parameters);
}

SentenceBoundsMap sentence_bounds_map(const bj::value& request) {
  SentenceBoundsMap map;
  const bj::object* o = request.if_object();
  const bj::value* assets = o ? o->if_contains("assets") : nullptr;
  if (!assets || !assets->is_array()) return map;
  for (const bj::value& asset : assets->get_array()) {
    auto id = json_object_trimmed_string(asset, "id");
    // The id is tested first because get_object needs an object, and an id can only have been read
    // from one.
    const bj::value* metadata = id ? asset.get_object().if_contains("metadata") : nullptr;
    if (!metadata || !metadata->is_object()) continue;
    AssetSentenceBounds bounds;
    // The lookup uses the trimmed id, so the keys in sentenceEnds and topicStarts must carry no
    // outer blanks.
    bounds.words = read_transcript_segments(*metadata, numbers_at(request, "sentenceEnds", *id));
    set_topic_starts(bounds, numbers_at(request, "topicStarts", *id));
    // An asset without words enters nothing, so an earlier one of that id stays.
    if (!bounds.words.empty()) map.insert_or_assign(*id, std::move(bounds));
  }
  return map;
}

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
