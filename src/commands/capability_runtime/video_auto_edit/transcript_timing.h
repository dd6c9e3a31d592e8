// Small timing operations of the auto-edit passes: a segment's span spread over its words, the
// strength of a cut after each word, source range totals and the best of several by score.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace nuvra::commands::capability_runtime::video_auto_edit {

// One transcript word; times in ms of the source asset. `strength` grades a cut right after
// the word: 3 sentence, 2 segment, 1 clause, 0 none.
struct TranscriptWord {
  std::string text;
  double start = 0;
  double end = 0;
  bool timed = false;
  bool connector = false;
  std::uint8_t strength = 0;
  friend bool operator==(const TranscriptWord&, const TranscriptWord&) = default;
};

struct SpreadWord {
  std::string text;
  double start = 0;
  double end = 0;
  friend bool operator==(const SpreadWord&, const SpreadWord&) = default;
};

// The text, closing quotes and brackets stripped from its end, ends with a sentence mark.
bool ends_with_sentence_mark(std::string_view text);

// A JSON number member, or a string member whose trimmed text is a decimal number; none for a
// value that is not an object.
std::optional<double> json_object_number(const boost::json::value& value, std::string_view key);

// A time in ms from the first of a ms member, its snake_case twin and a seconds member (× 1000).
std::optional<double> json_object_ms(const boost::json::value& value, std::string_view ms_key,
                                     std::string_view snake_key, std::string_view seconds_key);

// Letters and digits of the word; one when it has none.
std::size_t word_weight(std::string_view word);
std::vector<SpreadWord> distribute_span_over_words(const std::vector<std::string>& words,
                                                   const std::vector<std::size_t>& weights,
                                                   std::size_t total_weight, double start,
                                                   double end);

struct GradedWord {
  TranscriptWord word;
  bool segment_last = false;
  std::optional<double> next_start;
};
struct GradingParameters {
  double min_pause_ms = 500;
  double long_word_ms = 600;
  bool punctuated = false;
  std::vector<double> anchors;
};
std::vector<TranscriptWord> grade_word_boundaries(const std::vector<GradedWord>& words,
                                                  const GradingParameters& parameters);

// The initial total plus endMs - startMs of every valid source range (reversed ones subtract).
double sum_source_range_durations(double initial, const std::vector<boost::json::value>& ranges);

// Among equal scores the last one wins; an unordered pair counts as equal.
template <class T>
T best_by_score(T first, std::vector<T> rest, const std::function<double(const T&)>& score) {
  T best = std::move(first);
  for (T& candidate : rest) {
    if (!(score(best) > score(candidate))) best = std::move(candidate);
  }
  return best;
}

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
