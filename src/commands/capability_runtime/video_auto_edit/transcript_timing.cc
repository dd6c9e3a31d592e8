/*
 * Turns loosely typed transcript data into word timings and grades how good a cut after each word
 * would be. Times are read from JSON in ms or seconds, and a span can be shared out among words in
 * proportion to their weights. Grading combines the punctuation, pauses and segment ends around a
 * word, then lets nearby anchors raise the result. The functions keep no state between calls.
 */
#include "commands/capability_runtime/video_auto_edit/transcript_timing.h"

#include "commands/capability_runtime/video_auto_edit/sentence_bounds.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <boost/json.hpp>

#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

namespace bj = boost::json;

namespace {

constexpr char32_t kSentenceEnds[] = {U'.', U'?', U'!', U'…', U'。', U'？', U'！', U'؟', U'।'};
constexpr char32_t kClauseMarks[] = {U',', U'，', U'、', U';', U'；', U':', U'：'};
constexpr char32_t kClosingMarks[] = {U'"', U'\'', U'”', U'’', U'」', U'』', U')', U'）', U'》'};

template <std::size_t N>
bool one_of(char32_t c, const char32_t (&set)[N]) {
  for (char32_t s : set) {
    if (s == c) return true;
  }
  return false;
}

// The last character once closing marks are stripped, none for an empty rest.
std::optional<char32_t> last_open_char(std::string_view text) {
  // Decodes from the front because the marks can be several bytes long; `next_utf8_scalar`
  // advances `i`. For `Done.”)` the bracket and the quote are dropped and the full stop remains.
  // Spaces are not closing marks, so a trailing space hides the mark before it.
  std::vector<char32_t> chars;
  for (std::size_t i = 0; i < text.size();) chars.push_back(next_utf8_scalar(text, i));
  while (!chars.empty() && one_of(chars.back(), kClosingMarks)) chars.pop_back();
  if (chars.empty()) return std::nullopt;
  return chars.back();
}

}  // namespace

bool ends_with_sentence_mark(std::string_view text) {
  const std::optional<char32_t> last = last_open_char(text);
  return last && one_of(*last, kSentenceEnds);
}

std::optional<double> json_object_number(const bj::value& value, std::string_view key) {
  const bj::object* o = value.if_object();
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  if (!v) return std::nullopt;
  if (v->is_number()) return v->to_number<double>();
  if (!v->is_string()) return std::nullopt;
  std::string_view text = trim(v->get_string());
  // `std::from_chars` does not accept a leading plus sign.
  if (text.starts_with('+')) text.remove_prefix(1);
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The whole text must be consumed, so "12.5" is a number and "12ms" is none.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return d;
}

std::optional<double> json_object_ms(const bj::value& value, std::string_view ms_key,
                                     std::string_view snake_key, std::string_view seconds_key) {
  // A member that is present but unreadable counts as absent, so the next spelling is tried.
  if (auto ms = json_object_number(value, ms_key)) return ms;
  if (auto ms = json_object_number(value, snake_key)) return ms;
  if (auto seconds = json_object_number(value, seconds_key)) return *seconds * 1000;
  return std::nullopt;
}

std::size_t word_weight(std::string_view word) {
  std::size_t weight = 0;
  for (std::size_t i = 0; i < word.size();) weight += is_unicode_alphanumeric(next_utf8_scalar(word, i));
  return weight == 0 ? 1 : weight;
}

// Works on cumulative weights, so each word starts exactly where the previous one ended. Weights 1
// and 3 of total 4 over 1000 to 3000 give 1000-1500 and 1500-3000. `total_weight` must be non-zero
// and equal the sum of the weights, a missing one counting as 1, or the last word misses `end`.
std::vector<SpreadWord> distribute_span_over_words(const std::vector<std::string>& words,
                                                   const std::vector<std::size_t>& weights,
                                                   std::size_t total_weight, double start,
                                                   double end) {
  std::vector<SpreadWord> out;
  double before = 0;
  const double total = static_cast<double>(total_weight);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const double after = before + static_cast<double>(i < weights.size() ? weights[i] : 1);
    out.push_back({words[i], start + (end - start) * before / total,
                   start + (end - start) * after / total});
    before = after;
  }
  return out;
}

std::vector<TranscriptWord> grade_word_boundaries(const std::vector<GradedWord>& words,
                                                  const GradingParameters& p) {
  std::vector<TranscriptWord> out;
  out.reserve(words.size());
  for (const GradedWord& graded : words) {
    TranscriptWord w = graded.word;
    // With no next word the gap is infinite, so a timed final word always counts as followed by a
    // pause.
    const double gap = graded.next_start ? *graded.next_start - w.end
                                         : std::numeric_limits<double>::infinity();
    const bool pause = w.timed && (gap >= p.min_pause_ms || (w.end - w.start) >= p.long_word_ms);
    const std::optional<char32_t> last = last_open_char(w.text);
    bool anchored = true;
    // The order of the branches is the precedence: a sentence mark beats the connector flag, and a
    // clause mark keeps strength 1 even before a long pause. In punctuated text a pause alone
    // gives only 1, since the marks already show the sentences.
    if (last && one_of(*last, kSentenceEnds)) {
      w.strength = 3;
    } else if (w.connector) {
      w.strength = 0;
      anchored = false;
    } else if (last && one_of(*last, kClauseMarks)) {
      w.strength = 1;
    } else if (pause && !p.punctuated) {
      w.strength = 3;
    } else if (graded.segment_last && gap >= 300) {
      w.strength = 2;
    } else {
      w.strength = pause ? 1 : 0;
    }
    if (anchored) {
      // An anchor at most 30 ms from the word's end makes it a full cut: for an end of 1000, 1030
      // counts and 1031 does not. Connectors are exempt and stay at 0.
      for (double anchor : p.anchors) {
        if (std::abs(anchor - w.end) <= 30) w.strength = 3;
      }
    }
    out.push_back(std::move(w));
  }
  return out;
}

double sum_source_range_durations(double initial, const std::vector<bj::value>& ranges) {
  double total = initial;
  for (const bj::value& range : ranges) {
    // A range without a readable span adds nothing.
    if (auto span = read_segment_span(range)) total += span->end - span->start;
  }
  return total;
}

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
