/*
 * Scores one transcript segment as a possible highlight. The score starts from the text's length,
 * then each matching rule adds a tag together with its points, so the tags explain the score. The
 * optional visual lookup supplies the last points, and the neighbouring segments give only
 * context, not points.
 */
#include "domain/shared_helpers/highlight_candidates.h"

#include <algorithm>

#include <fmt/format.h>

#include "utils/text.h"

namespace nuvra::domain::shared_helpers {

namespace {

std::string lower(std::string_view text) { return lowercase_unicode(text); }

// The words of a text split at white space, the first `limit` of them.
std::vector<std::string> words_of(std::string_view text, std::size_t limit) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < text.size() && words.size() < limit;) {
    const std::size_t from = i;
    // Reading the scalar moves `i` past it, so `from` to `i` is its whole byte sequence and a
    // multi-byte character is never cut.
    if (is_unicode_white_space(next_utf8_scalar(text, i))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(from, i - from));
    }
  }
  // The last word has no white space after it, so the loop has not stored it.
  if (!word.empty() && words.size() < limit) words.push_back(std::move(word));
  return words;
}

std::string context_of(std::string_view text) {
  const std::string_view t = trim(text);
  // A cut text is 141 characters long: 140 and the ellipsis.
  if (char_count(t) <= 140) return std::string(t);
  return std::string(truncate_chars(t, 140)) + "\u2026";
}

}  // namespace

std::string short_candidate_title(std::string_view text) {
  return std::string(truncate_chars(trim(text), 18));
}

HighlightCandidate score_highlight_candidate(std::string_view source_id,
                                             const std::vector<TranscriptSegment>& segments,
                                             std::size_t position, std::string_view brief,
                                             const VisualSampleLookup& visual_sample_at) {
  // A position past the end throws here, which keeps the unchecked indexing of the neighbours
  // below in range.
  const TranscriptSegment& s = segments.at(position);
  HighlightCandidate c;
  c.id = fmt::format("{}:{}", source_id, s.index);
  c.source_id = std::string(source_id);
  c.text = std::string(trim(s.text));
  c.title = short_candidate_title(c.text);
  c.segment_index = s.index;
  c.start_ms = s.start_ms;
  c.end_ms = s.end_ms;
  // One point for each 18 characters, at most 10: 200 characters count as 180.
  double score = static_cast<double>(std::min<std::size_t>(char_count(c.text), 180)) / 18.0;
  const std::string lowered = lower(c.text);
  auto add = [&](std::string tag, double points) {
    c.tags.push_back(std::move(tag));
    score += points;
  };
  if (std::any_of(c.text.begin(), c.text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    add("number", 3);
  // Words match as substrings, so "art" is found in "start"; a word repeated in the brief scores
  // each time.
  for (const std::string& word : words_of(lower(brief), 16))
    if (lowered.find(word) != std::string::npos) add("prompt:" + word, 4);
  for (std::string_view marker :
       {"但是",    "其实", "关键", "核心",      "问题",   "结果",  "增长", "节省",
        "直接",    "震撼", "高光", "观点",      "结论",   "反差",  "痛点", "机会",
        "because", "but",  "why",  "important", "result", "growth"}) {
    if (c.text.find(marker) != std::string::npos || lowered.find(marker) != std::string::npos)
      add("marker:" + std::string(marker), 2);
  }
  // The floor of 1 ms covers segments that end at or before their start.
  const double duration = std::max(s.end_ms - s.start_ms, 1.0);
  if (duration >= 4000 && duration <= 20000) add("duration-fit", 1.5);
  for (std::string_view mark : {"\uFF01", "!", "?", "\uFF1F"})
    if (c.text.find(mark) != std::string::npos) {
      // One mark is enough; more of them add no points.
      add("emphasis", 1);
      break;
    }
  if (visual_sample_at) c.visual = visual_sample_at(s.start_ms / 1000.0);
  c.visual_score = c.visual.score;
  // A sample of 0.8 gives the tag "visual:0.8" and 4 points.
  if (c.visual.score > 0) add(fmt::format("visual:{:.1f}", c.visual.score), 5 * c.visual.score);
  if (c.visual.warning) add("visual-warning", -1.25);
  // This tag goes in without points, so the score is then the length share alone.
  if (c.tags.empty()) c.tags.emplace_back("density");
  // The first segment has no predecessor and takes its own text, while the last one gets no next
  // context.
  c.previous_context = context_of(position > 0 ? segments[position - 1].text : s.text);
  if (position + 1 < segments.size()) c.next_context = context_of(segments[position + 1].text);
  c.score = score;
  return c;
}

}  // namespace nuvra::domain::shared_helpers
