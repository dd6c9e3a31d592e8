/*
 * Turns the timed transcript of one asset into ranked highlight candidates and shapes candidates,
 * source ranges and caption words as JSON. transcript_window_candidates first scores each segment
 * alone through the shared highlight scorer, then joins neighbouring segments into longer windows
 * that are scored here from text signals, length and a visual sample. Both kinds go into one list,
 * which is ranked before it is cut to its limit. The JSON functions write non-finite numbers as
 * null and keep one output entry per input element.
 */
#include "commands/capability_runtime/video_auto_edit/candidates.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/capability_runtime/video_auto_edit/hook_evidence.h"
#include "domain/shared_helpers/highlight_candidates.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

namespace bj = boost::json;

namespace {

// Markers are searched as substrings, so "but" also matches inside "button". The English ones must
// be lowercase because the text is lowercased before the search.
constexpr std::string_view kMarkers[] = {
    "但是", "其实", "关键", "核心",    "问题", "结果", "增长",      "节省",   "直接",
    "震撼", "高光", "观点", "结论",    "反差", "痛点", "机会",      "成本",   "效率",
    "品牌", "用户", "转化", "because", "but",  "why",  "important", "result", "growth"};

bool has(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

struct PromptTerm {
  std::string text;
  std::string lower;
};

// Splits the prompt at white space and the listed punctuation, drops pieces shorter than two
// characters and keeps the first 16. Text without such breaks stays one term, so "剪三条，关于成本。" gives
// two. Repeated words are not merged, and each copy scores again.
std::vector<PromptTerm> prompt_terms(std::string_view prompt) {
  std::vector<PromptTerm> terms;
  std::string piece;
  auto flush = [&] {
    std::string term(trim(piece));
    if (char_count(term) >= 2 && terms.size() < 16) {
      std::string lower = lowercase_unicode(term);
      terms.push_back({std::move(term), std::move(lower)});
    }
    piece.clear();
  };
  for (std::size_t i = 0; i < prompt.size();) {
    // next_utf8_scalar moves i past one whole character. Copying the bytes from the old place up
    // to i keeps multi-byte characters intact, and full-width punctuation can be compared as a
    // single character.
    const std::size_t from = i;
    const char32_t c = next_utf8_scalar(prompt, i);
    if (is_unicode_white_space(c) ||
        std::u32string_view(U"!,.:;?！，：；？。").find(c) != std::u32string_view::npos) {
      flush();
    } else {
      piece.append(prompt.substr(from, i - from));
    }
  }
  // The last term has no separator after it, so it needs its own flush.
  flush();
  return terms;
}

// The signals shared by single segments and windows, after the base score.
void add_text_signals(TranscriptCandidate& c, const std::vector<PromptTerm>& terms) {
  const std::string lower = lowercase_unicode(c.text);
  // Only ASCII digits count, and the 3 points are given once however many digits there are.
  if (std::any_of(c.text.begin(), c.text.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    c.signals.push_back("number");
    c.score += 3;
  }
  for (const PromptTerm& term : terms) {
    if (has(lower, term.lower)) {
      c.signals.push_back("prompt:" + term.text);
      c.score += 4;
    }
  }
  // When lowercasing changed nothing, a second search of the original text would only repeat the
  // first.
  const bool same = lower == c.text;
  for (std::string_view marker : kMarkers) {
    if (has(lower, marker) || (!same && has(c.text, marker))) {
      c.signals.push_back("marker:" + std::string(marker));
      c.score += 2;
    }
  }
}

bool emphasis(std::string_view text) {
  return has(text, "！") || has(text, "!") || has(text, "?") || has(text, "？");
}

// A sample score within 0..1 adds up to 5 points, and warnings cost 1.25 once, whatever their
// number. A sample of 0.5 with warnings thus adds 2.5 - 1.25 = 1.25.
void add_visual(TranscriptCandidate& c, const VisualAnalysisSample& sample) {
  if (sample.score > 0) {
    c.signals.push_back(fmt::format("visual:{:.1f}", sample.score));
    c.score += 5 * sample.score;
  }
  if (!sample.warnings.empty()) {
    c.signals.push_back("visual-warning");
    c.score -= 1.25;
  }
  c.visual_tags = sample.tags;
  c.visual_warnings = sample.warnings;
  c.visual_score = sample.score;
}

// JSON has no NaN or infinity, so those become null.
bj::value number_out(double n) { return std::isfinite(n) ? bj::value(n) : bj::value(nullptr); }

std::string shortened(std::string_view text, std::size_t limit) {
  return truncate_chars(text, limit);
}

double one_decimal(double v) { return std::round(v * 10) / 10; }

}  // namespace

namespace {

namespace sh = domain::shared_helpers;

// Copies the segments into the type the shared scorer takes. The 32-bit index serves only that
// scorer; candidate ids and indexes come from the original segment.
std::vector<sh::TranscriptSegment> scored_segments(const std::vector<TranscriptSegment>& segments) {
  std::vector<sh::TranscriptSegment> out;
  out.reserve(segments.size());
  for (const TranscriptSegment& s : segments) {
    out.push_back({s.text, static_cast<std::uint32_t>(s.index), s.start_ms, s.end_ms});
  }
  return out;
}

// A single segment is scored as every highlight candidate is; the window's record carries it.
TranscriptCandidate single_candidate(const std::vector<TranscriptSegment>& segments,
                                     const std::vector<sh::TranscriptSegment>& scored,
                                     std::size_t position, std::string_view asset_id,
                                     const bj::value& metadata, std::string_view prompt) {
  const TranscriptSegment& s = segments[position];
  VisualAnalysisSample sample;
  const sh::HighlightCandidate h =
      sh::score_highlight_candidate(asset_id, scored, position, prompt, [&](double seconds) {
        // The scorer receives just the score and a warning flag, while the captured sample keeps
        // the full tags and warnings for the candidate built below.
        sample = visual_analysis_at(metadata, seconds);
        return sh::VisualSample{sample.score, !sample.warnings.empty(), {}};
      });
  TranscriptCandidate c;
  c.candidate_id = fmt::format("{}:{}", asset_id, s.index);
  c.asset_id = std::string(asset_id);
  c.text = h.text;
  c.context_before = h.previous_context;
  c.context_after = h.next_context;
  c.topic_key = text_key(c.text);
  c.signals = h.tags;
  c.visual_tags = sample.tags;
  c.visual_warnings = sample.warnings;
  c.index = s.index;
  c.start = s.start_ms;
  c.end = s.end_ms;
  c.score = h.score;
  c.visual_score = h.visual_score;
  return c;
}

}  // namespace

// Copies the whole segment list on every call. A loop over many positions should share one copy,
// as transcript_window_candidates does.
TranscriptCandidate segment_candidate(const std::vector<TranscriptSegment>& segments,
                                      std::size_t position, std::string_view asset_id,
                                      const bj::value& metadata, std::string_view prompt) {
  return single_candidate(segments, scored_segments(segments), position, asset_id, metadata,
                          prompt);
}

void rank_transcript_candidates(std::vector<TranscriptCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const TranscriptCandidate& a, const TranscriptCandidate& b) {
                     // Scores that compare unordered keep their order rather than falling
                     // through to the duration and start.
                     if (std::isnan(a.score) || std::isnan(b.score)) return false;
                     if (a.score > b.score) return true;
                     if (a.score < b.score) return false;
                     // A segment that ends before it starts counts as zero long, and std::fmax
                     // also turns a NaN difference into 0.
                     const double da = std::fmax(0, a.end - a.start);
                     const double db = std::fmax(0, b.end - b.start);
                     if (da > db) return true;
                     if (da < db) return false;
                     return a.start < b.start;
                   });
}

// Expects the segments in time order, since a window's length is taken from the start of its first
// segment to the end of its last.
std::vector<TranscriptCandidate> transcript_window_candidates(
    std::string_view asset_id, const bj::value& metadata,
    const std::vector<TranscriptSegment>& segments, std::string_view prompt) {
  std::vector<TranscriptCandidate> out;
  const auto terms = prompt_terms(prompt);
  const auto scored = scored_segments(segments);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    out.push_back(single_candidate(segments, scored, i, asset_id, metadata, prompt));
  }
  const std::size_t count = segments.size();
  if (count >= 3) {
    // Starting at every third segment lets windows overlap without trying each start. Twelve 5 s
    // segments give the windows 0-7, 3-10, 6-11 and 9-11.
    for (std::size_t e = 0; e < count; e += 3) {
      // The window grows until it spans at least 36 s, holds nine segments or runs out of
      // transcript. With 5 s segments from 0, segment 6 ends at 35 s, so segment 7 is added and
      // the span is 40 s.
      std::size_t i = e;
      while (segments[i].end_ms - segments[e].start_ms < 36000 && i < e + 8 && i + 1 < count) ++i;
      const double d = std::fmax(0, segments[i].end_ms - segments[e].start_ms);
      // The last segment added may carry the span well past 36 s; beyond 45 s the window is
      // discarded, not shortened. One that never grew is already in the list as a single segment.
      if (i == e || d < 12000 || d > 45000) continue;
      TranscriptCandidate c;
      for (std::size_t k = e; k <= i; ++k) {
        if (k > e) c.text += ' ';
        c.text += segments[k].text;
      }
      // One point per 24 characters, levelling off at 10 points from 240 characters on.
      c.score = static_cast<double>(std::min<std::size_t>(char_count(c.text), 240)) / 24;
      add_text_signals(c, terms);
      if (emphasis(c.text)) {
        c.signals.push_back("emphasis");
        c.score += 1;
      }
      // This has to come before the two signals below, which would leave the list never empty.
      // "density" therefore marks a window that scored on no text signal.
      if (c.signals.empty()) c.signals.push_back("density");
      c.signals.push_back("window");
      c.signals.push_back("continuous-context");
      c.score += 8;
      if (d >= 20000) {
        c.signals.push_back("short-duration-window-fit");
        c.score += 4;
      }
      // The visual sample is taken at the window's start alone, converted to seconds; later
      // pictures in the window do not affect its score.
      add_visual(c, visual_analysis_at(metadata, segments[e].start_ms / 1000));
      c.candidate_id = fmt::format("{}:{}-{}", asset_id, segments[e].index, segments[i].index);
      c.asset_id = std::string(asset_id);
      // The first window has no earlier segment and uses its own first one as context, whereas
      // context_after stays unset at the end of the transcript.
      c.context_before = truncate_chars(segments[e == 0 ? 0 : e - 1].text, 140);
      if (i + 1 < count) c.context_after = truncate_chars(segments[i + 1].text, 140);
      c.topic_key = text_key(c.text);
      c.index = segments[e].index;
      c.start = segments[e].start_ms;
      c.end = segments[i].end_ms;
      out.push_back(std::move(c));
    }
  }
  // Windows were appended after all single segments, so cutting before ranking could drop them
  // whatever their score.
  rank_transcript_candidates(out);
  if (out.size() > 60) out.resize(60);
  return out;
}

// An element that is not an object still yields an entry, with a null asset, zero times and empty
// text, so positions match the input.
bj::array source_range_entries(std::span<const bj::value> segments) {
  bj::array out;
  for (const bj::value& s : segments) {
    auto asset = json_object_trimmed_string(s, "assetId");
    auto text = json_object_trimmed_string(s, "text");
    out.push_back(bj::object{{"assetId", asset ? bj::value(*asset) : bj::value(nullptr)},
                             {"startMs", number_out(json_object_number(s, "startMs").value_or(0))},
                             {"endMs", number_out(json_object_number(s, "endMs").value_or(0))},
                             {"text", text ? shortened(*text, 120) : std::string()}});
  }
  return out;
}

// Replaces both keys if the entry already has them; an entry that is not an object is left
// unchanged.
void attach_segments(bj::value& entry, const bj::array& segments) {
  bj::object* o = entry.if_object();
  if (!o) return;
  (*o)["segments"] = segments;
  (*o)["sourceRanges"] = source_range_entries(segments);
}

bj::array candidate_entries(const std::vector<TranscriptCandidate>& candidates) {
  bj::array out;
  for (const TranscriptCandidate& c : candidates) {
    // A reversed span such as 10 to 5 is reported as 0. Scores are rounded only in this output, so
    // ranking has worked with the full values.
    const double span = c.end - c.start;
    out.push_back(bj::object{
        {"candidateId", c.candidate_id},
        {"assetId", c.asset_id},
        {"index", c.index},
        {"startMs", number_out(c.start)},
        {"endMs", number_out(c.end)},
        {"durationMs", number_out(std::isnan(span) ? 0 : std::fmax(0, span))},
        {"text", shortened(c.text, 260)},
        {"contextBefore", c.context_before ? bj::value(*c.context_before) : bj::value(nullptr)},
        {"contextAfter", c.context_after ? bj::value(*c.context_after) : bj::value(nullptr)},
        {"score", number_out(one_decimal(c.score))},
        {"topicKey", c.topic_key},
        {"signals", bj::array(c.signals.begin(), c.signals.end())},
        {"visualScore", number_out(one_decimal(c.visual_score))},
        {"visualTags", bj::array(c.visual_tags.begin(), c.visual_tags.end())},
        {"visualWarnings", bj::array(c.visual_warnings.begin(), c.visual_warnings.end())}});
  }
  return out;
}

// Moves word times from the source to the timeline: subtract the cut's start, clamp to its length,
// add its position. With a cut at 1000 lasting 2000 and placed at 10000, a word from 800 to 1500
// becomes 10000 to 10500. A word wholly outside the cut is kept with zero length at the nearer
// edge.
bj::array caption_word_entries(const std::vector<TranscriptWord>& words, double s, double d,
                               double p) {
  bj::array out;
  // A negative or NaN length places every word at the cut's position instead of feeding
  // std::clamp a range whose top lies under its bottom.
  if (!(d > 0)) d = 0;
  for (const TranscriptWord& w : words) {
    out.push_back(
        bj::object{{"text", w.text},
                   {"startMs", number_out(std::round(std::clamp(w.start - s, 0.0, d) + p))},
                   {"endMs", number_out(std::round(std::clamp(w.end - s, 0.0, d) + p))}});
  }
  return out;
}

// Stops at the first line that is neither a string nor an object with a string "text". On success
// there is exactly one text per line, in order, which callers can match by position.
std::expected<std::vector<std::string>, std::string> caption_line_texts(
    const std::vector<bj::value>& lines) {
  std::vector<std::string> texts;
  for (const bj::value& line : lines) {
    if (line.is_string()) {
      texts.emplace_back(nuvra::truncate_chars(trim(line.get_string()), 400));
    } else if (const bj::object* o = line.if_object()) {
      const bj::value* text = o->if_contains("text");
      if (!text || !text->is_string()) return std::unexpected("line without text");
      texts.emplace_back(trim(text->get_string()));
    } else {
      return std::unexpected("line is not text");
    }
  }
  return texts;
}

// The trimmed type must match in full. An operation without a type compares as an empty optional
// and so does not match.
bool has_export_intent_op(const std::vector<bj::value>& operations) {
  return std::any_of(operations.begin(), operations.end(), [](const bj::value& op) {
    return json_object_trimmed_string(op, "type") == "set-export-intent";
  });
}

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
