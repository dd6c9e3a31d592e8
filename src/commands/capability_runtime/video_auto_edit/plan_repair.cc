/*
 * Turns the planner's raw transcript shorts into complete ones whose cuts fit the footage, the
 * speech and the length limits. A first step rebuilds each short with its fields filled in and
 * refuses only those without segments. A fixed series of passes then edits the survivors in place,
 * sharing the word timings, limits and notes through one context. The passes depend on their
 * order: footage is settled first, then cut points, then the hooks and titles that must match what
 * remains. Changes leave a warning on the short, and mostly also a numbered note for the caller.
 */
#include "commands/capability_runtime/video_auto_edit/plan_repair.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include <boost/json.hpp>

#include "commands/capability_runtime/video_auto_edit/adjacent_fill.h"
#include "commands/capability_runtime/video_auto_edit/asset_roles.h"
#include "commands/capability_runtime/video_auto_edit/planner_request.h"
#include "commands/capability_runtime/video_auto_edit/sentence_bounds.h"
#include "commands/capability_runtime/video_auto_edit/transcript_words.h"
#include "commands/capability_runtime/video_auto_edit/candidates.h"
#include "commands/capability_runtime/video_auto_edit/hook_evidence.h"
#include "commands/capability_runtime/video_auto_edit/transcript_timing.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

namespace bj = boost::json;

namespace {

// Caps how many assets are searched for candidate windows; later assets can still be used when a
// segment names them by id.
constexpr std::size_t kCandidateAssets = 12;
// check_hooks cuts a replacement title to 48 with its own literal, so the two limits have to be
// changed together.
constexpr std::size_t kTitleChars = 48;
constexpr std::size_t kCaptionFocusItems = 8;

// A time that is not finite is stored as null.
bj::value time_value(double ms) {
  if (!std::isfinite(ms)) return nullptr;
  return ms;
}

// Needs a short built by rebuild_transcript_shorts: the value must be an object, and as_array
// throws when "segments" is not an array. The reference points into the short, so the passes copy
// the list before they replace it.
bj::array& segments_of(bj::value& short_value) {
  return short_value.get_object()["segments"].as_array();
}

// Keeps one entry per segment, empty where no span can be read, so that index k here is still
// segment k. present_spans drops the unreadable ones and loses that match.
std::vector<std::optional<SegmentSpan>> spans_of(const bj::array& segments) {
  std::vector<std::optional<SegmentSpan>> out;
  for (const bj::value& segment : segments) out.push_back(read_segment_span(segment));
  return out;
}

std::vector<SegmentSpan> present_spans(const bj::array& segments) {
  std::vector<SegmentSpan> out;
  for (const bj::value& segment : segments) {
    if (auto span = read_segment_span(segment)) out.push_back(std::move(*span));
  }
  return out;
}

double length_sum(const bj::array& segments) {
  return segments_total_ms(std::vector<bj::value>(segments.begin(), segments.end()));
}

// Counts only segments with a readable span and does not clamp a length at zero, unlike the sums
// over loose_times below.
double span_sum(const bj::array& segments) {
  double total = 0;
  for (const SegmentSpan& span : present_spans(segments)) total += span.end - span.start;
  return total;
}

// Start and end as the overlap passes read them: "startMs" or 0, "endMs" or the start.
std::pair<double, double> loose_times(const bj::value& v) {
  const double start = json_object_number(v, "startMs").value_or(0);
  return {start, json_object_number(v, "endMs").value_or(start)};
}

// Shared by the passes and built once. The request and the notes are references, so both must
// outlive it. An asset missing from words has no timed speech, and the passes then leave its cuts
// alone or fall back to plain times.
struct RepairContext {
  const bj::value& request;
  SentenceBoundsMap words;
  std::map<std::string, double, std::less<>> durations;
  double min_ms = 0;
  double max_ms = 0;
  std::vector<std::string>& notes;

  // n is the short's number counted from one. With n = 2 the short gets "kept_to_one_topic" and
  // the notes get "short_2_kept_to_one_topic"; with note false only the short is marked.
  void report(bj::value& short_value, std::size_t n, std::string_view code, bool note = true) {
    add_short_warning(short_value, code);
    if (note) notes.push_back("short_" + std::to_string(n) + "_" + std::string(code));
  }
};

// Clips each segment to the topic window of its asset, then tries to move the short's start back
// to the topic's opening. The spans of all shorts are gathered before the first edit, so the
// collision test below sees the other shorts as they were on entry.
void keep_to_one_topic(std::vector<bj::value>& shorts, RepairContext& cx) {
  std::vector<std::pair<SegmentSpan, std::size_t>> all;
  for (std::size_t i = 0; i < shorts.size(); ++i) {
    for (SegmentSpan& span : present_spans(segments_of(shorts[i]))) all.emplace_back(span, i);
  }
  for (std::size_t i = 0; i < shorts.size(); ++i) {
    const std::size_t n = i + 1;
    const bj::array original = segments_of(shorts[i]);
    const TopicRegionMap windows = topic_region_map(cx.words, present_spans(original));
    if (windows.empty()) continue;
    bj::array kept;
    bool clipped = false, dropped = false;
    for (const bj::value& segment : original) {
      auto span = read_segment_span(segment);
      auto window = span ? windows.find(span->asset_id) : windows.end();
      // A segment without a readable span, or on an asset without a window, passes through
      // untouched.
      if (window == windows.end()) {
        kept.push_back(segment);
        continue;
      }
      const double start = std::fmax(span->start, window->second.first);
      const double end = std::fmin(span->end, window->second.second);
      // With a window of 10000 to 40000, a segment from 39500 to 45000 would shrink to 500 ms and
      // is dropped. A segment that was under one second before clipping is dropped as well.
      if (end - start < 1000) {
        dropped = true;
        continue;
      }
      bj::value copy = segment;
      if (start != span->start || end != span->end) {
        copy.get_object()["startMs"] = rounded_ms(start);
        copy.get_object()["endMs"] = rounded_ms(end);
        clipped = true;
      }
      kept.push_back(std::move(copy));
    }
    bool changed = false;
    // If nothing survives, the original list comes back without a warning, so a short is never
    // left without segments.
    if (kept.empty()) {
      kept = original;
    } else if (clipped || dropped) {
      cx.report(shorts[i], n, "kept_to_one_topic");
      changed = true;
    }
    // The topic opening: the earliest kept segment moves back to where its topic starts.
    std::optional<std::size_t> first;
    std::optional<SegmentSpan> first_span;
    for (std::size_t k = 0; k < kept.size(); ++k) {
      auto span = read_segment_span(kept[k]);
      if (span && (!first_span || span->start < first_span->start)) {
        first = k;
        first_span = span;
      }
    }
    if (first_span) {
      if (auto window = windows.find(first_span->asset_id); window != windows.end()) {
        const double w = window->second.first;
        const double lead = first_span->start - w;
        // True when another short uses footage of this asset between the topic's start and the
        // present start, which moving back would then show twice.
        const bool crosses_other = std::any_of(all.begin(), all.end(), [&](const auto& other) {
          return other.second != i && other.first.asset_id == first_span->asset_id &&
                 other.first.start < first_span->start && other.first.end > w;
        });
        // The move needs a lead over 400 ms and up to 10 s, a result within the maximum, and free
        // footage. A start at 15000 with the topic opening at 12000 adds 3000 ms, so a 30 s short
        // becomes 33 s if the maximum allows it.
        if (!(span_sum(kept) + lead > cx.max_ms || lead > 10000 || lead <= 400 ||
              !std::isfinite(w) || crosses_other)) {
          kept[*first].get_object()["startMs"] = rounded_ms(w);
          cx.report(shorts[i], n, "started_at_topic_opening");
          changed = true;
        }
      }
    }
    if (changed) attach_segments(shorts[i], kept);
  }
}

// Earlier shorts win: each one gives up segments that overlap footage already taken, then its
// final spans, extensions included, are added to the taken list for those after it.
void drop_reused_footage(std::vector<bj::value>& shorts, RepairContext& cx) {
  std::vector<SegmentSpan> taken;
  for (std::size_t i = 0; i < shorts.size(); ++i) {
    const std::size_t n = i + 1;
    const bj::array original = segments_of(shorts[i]);
    bj::array kept;
    for (const bj::value& segment : original) {
      auto asset = json_object_trimmed_string(segment, "assetId");
      const auto [start, end] = loose_times(segment);
      const bool reused = asset && std::any_of(taken.begin(), taken.end(), [&](const SegmentSpan& r) {
                            // Ranges that merely touch do not count as reuse: 5000 to 9000 beside
                            // 9000 to 12000 is kept.
                            return r.asset_id == *asset && start < r.end && end > r.start;
                          });
      if (!reused) kept.push_back(segment);
    }
    const bool dropped = kept.size() != original.size();
    // The first segment stays even when it is reused, because the short must not become empty. The
    // overlap that remains is left for flag_overlapping_pairs to measure.
    if (kept.empty()) kept.push_back(original.front());
    if (dropped) cx.report(shorts[i], n, "overlap_with_previous_repaired");
    const double before = length_sum(kept);
    if (before < cx.min_ms) {
      // The extension must avoid both the footage already taken and the footage that later shorts
      // still mean to use; otherwise it would only move the overlap to another pair.
      std::vector<std::optional<SegmentSpan>> avoid(taken.begin(), taken.end());
      for (std::size_t later = i + 1; later < shorts.size(); ++later) {
        for (auto& span : spans_of(segments_of(shorts[later]))) avoid.push_back(std::move(span));
      }
      fill_adjacent_material(kept, cx.min_ms, avoid, cx.durations, cx.words);
      // Compares lengths before and after, so a fill that found nothing leaves no mark; a gain is
      // marked on the short but not in the notes.
      if (length_sum(kept) > before) cx.report(shorts[i], n, "extended_with_adjacent_speech", false);
    }
    for (SegmentSpan& span : present_spans(kept)) taken.push_back(std::move(span));
    attach_segments(shorts[i], kept);
  }
}

// Only marks pairs and changes no footage. It measures "sourceRanges", not "segments", and a short
// without that array counts as having no ranges.
void flag_overlapping_pairs(std::vector<bj::value>& shorts, RepairContext& cx) {
  auto ranges_of = [](const bj::value& s) {
    const bj::value* r = s.get_object().if_contains("sourceRanges");
    return r && r->is_array() ? r->get_array() : bj::array();
  };
  auto range_sum = [](const bj::array& ranges) {
    double total = 0;
    for (const bj::value& r : ranges) {
      const auto [start, end] = loose_times(r);
      total += std::fmax(end - start, 0);
    }
    return total;
  };
  for (std::size_t i = 0; i < shorts.size(); ++i) {
    for (std::size_t j = i + 1; j < shorts.size(); ++j) {
      const bj::array a = ranges_of(shorts[i]), b = ranges_of(shorts[j]);
      double shared = 0;
      for (const bj::value& x : a) {
        for (const bj::value& y : b) {
          // Two ranges that both lack an asset id compare equal here and are treated as the same
          // asset.
          if (json_object_trimmed_string(x, "assetId") != json_object_trimmed_string(y, "assetId")) {
            continue;
          }
          const auto [xs, xe] = loose_times(x);
          const auto [ys, ye] = loose_times(y);
          shared += std::fmax(0, std::fmin(xe, ye) - std::fmax(xs, ys));
        }
      }
      const double smaller = std::fmin(range_sum(a), range_sum(b));
      // The share is taken of the shorter partner: 7 s shared between a 30 s and a 60 s short is
      // about 0.23 and is flagged, while 6 s is exactly 0.2 and is not. Testing for a positive
      // length first avoids a division by zero.
      if (smaller > 0 && shared / smaller > 0.2) {
        const std::string code = "short_" + std::to_string(i + 1) + "_" + std::to_string(j + 1) +
                                 "_overlap_over_20_percent";
        add_short_warning(shorts[i], code);
        add_short_warning(shorts[j], code);
        cx.notes.push_back(code);
      }
    }
  }
}

// Gives shorts still under the minimum another try after the overlap pass. The other shorts are
// read afresh for each one, so an extension made earlier in this loop is also avoided.
void lengthen_short_shorts(std::vector<bj::value>& shorts, RepairContext& cx) {
  for (std::size_t i = 0; i < shorts.size(); ++i) {
    bj::array segments = segments_of(shorts[i]);
    if (!(length_sum(segments) < cx.min_ms)) continue;
    std::vector<std::optional<SegmentSpan>> avoid;
    for (std::size_t other = 0; other < shorts.size(); ++other) {
      if (other == i) continue;
      for (auto& span : spans_of(segments_of(shorts[other]))) avoid.push_back(std::move(span));
    }
    // The list is edited in place and attached whether or not the minimum is reached, so a partial
    // gain is kept; the result only selects the warning.
    const bool reached = fill_adjacent_material(segments, cx.min_ms, avoid, cx.durations, cx.words);
    cx.report(shorts[i], i + 1,
              reached ? "duration_under_min_after_overlap_repaired"
                      : "duration_under_min_after_overlap_unresolved");
    attach_segments(shorts[i], segments);
  }
}

// Spends the maximum as a budget over the segments in order. With a maximum of 60 s and segments
// of 40 s and 30 s, the first is kept whole, the second is cut near 20 s, and whatever follows is
// dropped.
void trim_long_shorts(std::vector<bj::value>& shorts, RepairContext& cx) {
  for (std::size_t i = 0; i < shorts.size(); ++i) {
    const std::size_t n = i + 1;
    const bj::array original = segments_of(shorts[i]);
    if (!(length_sum(original) > cx.max_ms)) continue;
    double budget = cx.max_ms;
    bj::array kept;
    for (const bj::value& segment : original) {
      const auto [start, end] = loose_times(segment);
      const double length = std::fmax(end - start, 0);
      if (budget <= 0) break;
      if (length <= budget) {
        kept.push_back(segment);
        budget -= length;
        continue;
      }
      // Less than one second of budget is not worth a segment, so the short ends with the one
      // before it.
      if (budget < 1000) break;
      const double target = start + budget;
      double cut = target;
      auto asset = json_object_trimmed_string(segment, "assetId");
      auto words = asset ? cx.words.find(*asset) : cx.words.end();
      // Prefers the end of a spoken word at least one second into the segment and no later than
      // the budget allows. An asset without word timings is cut exactly at the budget, and no trim
      // label is noted.
      if (words != cx.words.end()) {
        std::vector<std::size_t> candidates;
        for (std::size_t k = 0; k < words->second.words.size(); ++k) {
          const double e = words->second.words[k].end;
          if (e >= start + 1000 && e <= target) candidates.push_back(k);
        }
        const CutEnd chosen = choose_trim_end(words->second.words, candidates, target);
        cut = chosen.end;
        cx.notes.push_back("short_" + std::to_string(n) + "_max_duration_trimmed_at_" + chosen.label);
      }
      bj::value copy = segment;
      copy.get_object()["endMs"] = rounded_ms(cut);
      const bj::value* text = copy.get_object().if_contains("text");
      // The text is not matched to the new end: it is only limited to 160 characters, and a
      // missing or non-string text becomes empty.
      copy.get_object()["text"] =
          truncate_chars(text && text->is_string() ? std::string_view(text->get_string()) : "", 160);
      kept.push_back(std::move(copy));
      break;
    }
    // Reached when the maximum itself is under one second, so that not even the first segment
    // could be cut to fit; the short then stays as it was.
    if (kept.empty()) continue;
    attach_segments(shorts[i], kept);
    cx.report(shorts[i], n, "duration_over_max_trimmed");
  }
}

// The codes run from weakest to strongest, which lets snap_to_sentences take a minimum over them.
// The index is not checked, so code must be 0 to 4.
const char* boundary_name(int code) {
  static const char* const kNames[] = {"unchanged", "word", "clause", "segment", "sentence"};
  return kNames[code];
}

// Back from word i - 1 to the start of the sentence or clause it belongs to, not before
// `lowest` nor more than 4 s before the segment start `o`.
std::optional<double> sentence_start_before(const std::vector<TranscriptWord>& words, std::size_t i,
                                            double o, double floor, std::uint8_t kind) {
  for (std::size_t j = i; j-- > 0;) {
    // Giving up returns nothing, so the caller can try a weaker boundary or keep the old start.
    if (words[j].start < o - 4000 || words[j].start < floor) return std::nullopt;
    if (j == 0) return std::fmax(words[0].start - 150, floor);
    // A word whose predecessor closes a unit of this strength opens the next one. It gets 150 ms
    // of lead, but not into the previous word: a word at 5000 after one ending at 4920 starts the
    // cut at 4920, not 4850.
    if (words[j - 1].strength >= kind) {
      return std::fmax(std::fmax(words[j].start - 150, words[j - 1].end), floor);
    }
  }
  return std::nullopt;
}

// Picks a new start for the segment from o to m. The first word ending after o decides; the extra
// millisecond skips a word that ends right at the cut.
double snapped_start(const std::vector<TranscriptWord>& words, double o, double m, double floor) {
  std::optional<std::size_t> found;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (words[k].end > o + 1) {
      found = k;
      break;
    }
  }
  if (!found || words[*found].start >= m) return o;
  const std::size_t i = *found;
  // Over 2.5 s of silence before the first word is cut down to 400 ms: with o at 10000 and the
  // word at 13000 the start becomes 12600.
  if (words[i].start > o + 2500) return std::fmax(words[i].start - 400, o);
  // The segment already opens a sentence or transcript segment, so it stays. Otherwise a start at
  // strength 2 is sought first; a clause opening is accepted where it is, and only a start in
  // mid-clause is moved back to a clause.
  if (i == 0 || words[i - 1].strength >= 2) return o;
  if (auto t = sentence_start_before(words, i, o, floor, 2)) return *t;
  if (words[i - 1].strength >= 1) return o;
  return sentence_start_before(words, i, o, floor, 1).value_or(o);
}

// Moves the cuts onto speech boundaries. For each short it joins touching segments, then gives
// each segment a new start and end, held between neighbouring footage, the topic window and the
// length limits. Without word timings for the request nothing is changed, not even the joins.
void snap_to_sentences(std::vector<bj::value>& shorts, RepairContext& cx) {
  if (cx.words.empty()) return;
  for (std::size_t i = 0; i < shorts.size(); ++i) {
    const std::size_t n = i + 1;
    // Read inside the loop, so shorts handled earlier are seen with their new cuts.
    std::vector<SegmentSpan> others;
    for (std::size_t other = 0; other < shorts.size(); ++other) {
      if (other == i) continue;
      for (SegmentSpan& span : present_spans(segments_of(shorts[other]))) others.push_back(span);
    }
    // Segments that touch on one asset become one.
    bj::array merged;
    for (const bj::value& segment : segments_of(shorts[i])) {
      auto span = read_segment_span(segment);
      // The gap may run from 50 ms of overlap to one second: 20000 followed by 20600 is joined,
      // and the pause between them becomes part of the segment. Joining comes first so that no
      // boundary is sought in the middle of continuous speech.
      auto last = merged.empty() ? std::nullopt : read_segment_span(merged.back());
      if (span && last && span->asset_id == last->asset_id && last->end - 50 <= span->start &&
          span->start - last->end <= 1000) {
        bj::object& into = merged.back().get_object();
        into["endMs"] = std::fmax(last->end, span->end);
        into["startMs"] = last->start;
        auto text_of = [](const bj::value& v) {
          const bj::value* t = v.is_object() ? v.get_object().if_contains("text") : nullptr;
          return t && t->is_string() ? std::string(t->get_string()) : std::string();
        };
        into["text"] = std::string(trim(text_of(merged.back()) + " " + text_of(segment)));
        continue;
      }
      merged.push_back(segment);
    }
    const std::vector<std::optional<SegmentSpan>> spans = spans_of(merged);
    const std::vector<SegmentSpan> present = present_spans(merged);
    const TopicRegionMap windows = topic_region_map(cx.words, present);
    double total = 0;
    for (const SegmentSpan& span : present) total += std::fmax(span.end - span.start, 0);
    const bool under_min = total < cx.min_ms;
    // The length that can still be cut away before the short falls under its minimum; each
    // shortened segment uses up some of it.
    double excess = std::fmax(total - cx.min_ms, 0);
    double kept = 0;
    std::optional<int> weakest;
    for (std::size_t k = 0; k < merged.size(); ++k) {
      if (!spans[k]) continue;
      auto entry = cx.words.find(spans[k]->asset_id);
      if (entry == cx.words.end()) continue;
      const std::vector<TranscriptWord>& words = entry->second.words;
      const double o = spans[k]->start, m = spans[k]->end;
      double floor = 0, ceiling = std::numeric_limits<double>::infinity();
      // A neighbour that ends before this segment raises the floor, and one that starts after it
      // lowers the ceiling. One that overlaps the segment sets neither limit.
      auto bound_by = [&](const SegmentSpan& other) {
        if (other.asset_id != spans[k]->asset_id) return;
        if (other.end <= o) {
          floor = std::fmax(floor, other.end);
        } else if (other.start >= m) {
          ceiling = std::fmin(ceiling, other.start);
        }
      };
      for (std::size_t other = 0; other < spans.size(); ++other) {
        if (other != k && spans[other]) bound_by(*spans[other]);
      }
      for (const SegmentSpan& other : others) bound_by(other);
      if (auto w = windows.find(spans[k]->asset_id); w != windows.end()) {
        floor = std::fmax(floor, w->second.first);
        ceiling = std::fmin(ceiling, w->second.second);
      }
      const double t = snapped_start(words, o, m, floor);
      // The earliest end accepted when cutting back: 70 percent of the length must stay, and no
      // more than the excess may go. From 10000 to 30000 with 2000 ms of excess the limits are
      // 24000 and 28000, so 28000 holds. A short already under its minimum is held to the 70
      // percent alone.
      const double lower = under_min ? t + 0.7 * (m - t)
                                     : std::fmax(t + 0.7 * (m - t), std::fmin(m, m - excess));
      // The latest end accepted. With a maximum of 60 s, 35 s kept so far and 20 s in this
      // segment, 5 s remain, so the end may move 5 s later; 8 s is the limit in any case.
      const double upper = std::fmin(
          std::fmin(ceiling, m + std::fmax(cx.max_ms - kept - (m - t), 0)), m + 8000);
      std::vector<std::size_t> candidates;
      for (std::size_t w = 0; w < words.size(); ++w) {
        const double c = words[w].end;
        if (t + std::fmin((m - t) / 2, 1000) < c && c <= upper) candidates.push_back(w);
      }
      std::optional<std::size_t> chosen;
      int code = 0;
      // Tries sentence ends first, then transcript segment ends, then clause ends, pairing each
      // strength with its boundary code. A stronger end several seconds away therefore beats a
      // weaker one right at the cut.
      for (auto [kind, kind_code] : {std::pair<std::uint8_t, int>{3, 4}, {2, 3}, {1, 2}}) {
        // Looks from one second before the old end onwards and takes the earliest match, which
        // adds as little extra footage as possible.
        for (std::size_t w : candidates) {
          if (words[w].strength >= kind && words[w].end >= m - 1000) {
            chosen = w;
            break;
          }
        }
        if (!chosen) {
          // Nothing matched near or after the old end, so it searches backwards; candidates are in
          // word order, so the latest acceptable end is found first and the least is lost.
          for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
            if (words[*it].strength >= kind && words[*it].end >= lower) {
              chosen = *it;
              break;
            }
          }
        }
        if (chosen) {
          code = kind_code;
          break;
        }
      }
      if (!chosen) {
        // min() of the two limits, a NaN one ignored.
        double reach = m;
        if (!under_min && !std::isnan(m - excess)) reach = std::fmin(m - excess, m);
        for (std::size_t w : candidates) {
          // The fallback to a plain word end skips words marked as connectors and ends before
          // reach. Among the rest the one nearest the old end wins, the earlier one on a tie.
          if (words[w].connector || !(words[w].end >= reach)) continue;
          if (!chosen || std::abs(words[w].end - m) < std::abs(words[*chosen].end - m)) chosen = w;
        }
        if (chosen) code = 1;
      }
      const double b = chosen ? pad_cut_end(words, *chosen, upper) : m;
      // A result under one second is refused: the segment keeps its old times and affects neither
      // the running length nor the boundary label.
      if (b - t >= 1000) {
        merged[k].get_object()["startMs"] = rounded_ms(t);
        merged[k].get_object()["endMs"] = rounded_ms(b);
        kept += b - t;
        // Going from 20000 to 18500 ms uses up 1500 of the excess; a segment that grew gives
        // nothing back.
        excess = std::fmax(excess - std::fmax((m - o) - (b - t), 0), 0);
        // The short is labelled by its weakest cut, so one plain word end outweighs several
        // sentence ends.
        weakest = weakest ? std::min(*weakest, code) : code;
      }
    }
    attach_segments(shorts[i], merged);
    if (weakest) {
      shorts[i].get_object()["boundary"] = boundary_name(*weakest);
      // Only a cut at a plain word end is reported; an unchanged end shows up in the "boundary"
      // field alone.
      if (*weakest == 1) cx.report(shorts[i], n, "end_not_on_sentence");
    }
  }
}

// The transcript under a short's segments (or source ranges), each text once, in order.
std::string transcript_under(const bj::value& short_value, const bj::value& request) {
  const bj::object& o = short_value.get_object();
  const bj::value* list = o.if_contains("segments");
  if (!list || !list->is_array() || list->get_array().empty()) list = o.if_contains("sourceRanges");
  if (!list || !list->is_array()) return {};
  const bj::value* assets = request.get_object().if_contains("assets");
  const auto short_asset = json_object_trimmed_string(short_value, "assetId");
  std::vector<std::string> texts;
  for (const bj::value& segment : list->get_array()) {
    auto asset_id = json_object_trimmed_string(segment, "assetId");
    if (!asset_id) asset_id = short_asset;
    if (!asset_id || !assets || !assets->is_array()) continue;
    const bj::value* asset = find_asset_by_id(assets->get_array(), *asset_id);
    const bj::value* metadata = asset ? asset->get_object().if_contains("metadata") : nullptr;
    if (!metadata || !metadata->is_object()) continue;
    const auto [start, end] = loose_times(segment);
    for (const TranscriptSegment& t : asset_transcript_segments(*metadata)) {
      // A transcript segment that overlaps the range at all contributes its whole text, so the
      // result can include words just outside the cut.
      if (!(t.start_ms < end && t.end_ms > start)) continue;
      std::string text(trim(t.text));
      if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n" : "") + texts[i];
  return joined;
}

// Returns the reason for refusing the hook, or nothing when it is supported. The order of the
// tests decides which reason is given when several apply.
std::optional<std::string> hook_verdict(const std::string& hook,
                                        const std::optional<std::string>& evidence,
                                        const std::string& transcript) {
  const std::string wanted = evidence ? normalize_for_match(*evidence) : std::string();
  // Evidence of three characters or fewer after normalizing counts as missing, since so short a
  // text would match almost anywhere.
  if (char_count(wanted) <= 3) return "evidence_missing";
  if (normalize_for_match(transcript).find(wanted) == std::string::npos) return "evidence_not_found";
  // Shared words are compared only when hook and transcript use the same kind of script; a hook
  // written in another script would share hardly any.
  if (is_mostly_cjk(hook) == is_mostly_cjk(transcript)) {
    const std::set<std::string> hook_tokens = evidence_tokens(hook);
    const std::set<std::string> said = evidence_tokens(transcript);
    std::size_t shared = 0;
    for (const std::string& t : hook_tokens) shared += said.contains(t);
    // A quarter of the hook's words must occur in the transcript: with eight words, two are enough
    // and one is not. A hook that yields no words is refused too.
    if (hook_tokens.empty() || shared * 4 < hook_tokens.size()) return "unrelated";
  }
  if (!numbers_supported(hook, transcript)) return "unsupported_number";
  return std::nullopt;
}

// Compares each hook with the speech under the final cuts, which is why it runs after trimming. A
// refused hook is replaced by a line from the transcript, and the old one is kept with its reason.
void check_hooks(std::vector<bj::value>& shorts, RepairContext& cx) {
  for (std::size_t i = 0; i < shorts.size(); ++i) {
    bj::value& s = shorts[i];
    if (!s.is_object()) continue;
    const std::size_t n = i + 1;
    const std::string transcript = transcript_under(s, cx.request);
    // Without a transcript nothing can be compared, so hook and title both stay and the hook is
    // marked as unverified.
    if (is_blank(transcript)) {
      s.get_object()["hookSource"] = "unverified";
      add_short_warning(s, "hook_evidence_unavailable");
      continue;
    }
    const bj::value* hook_value = s.get_object().if_contains("hook");
    std::string hook = hook_value && hook_value->is_string() ? std::string(hook_value->get_string()) : "";
    const std::optional<std::string> evidence = json_object_trimmed_string(s, "hookEvidence");
    if (auto verdict = hook_verdict(hook, evidence, transcript)) {
      const std::vector<std::string> lines = hook_candidate_lines(transcript);
      // When no line qualifies as a candidate, the whole transcript serves as the source, and the
      // evidence is then the excerpt itself.
      std::string line = lines.empty() ? std::string(trim(transcript)) : best_hook_line(lines);
      std::string phrase = hook_excerpt(line);
      s.get_object()["rejectedHook"] = hook;
      s.get_object()["rejectedHookReason"] = *verdict;
      s.get_object()["hookEvidence"] = lines.empty() ? phrase : line;
      s.get_object()["hook"] = phrase;
      s.get_object()["hookSource"] = "transcript";
      // Carries the new hook on to the title check below, which may build a title from it.
      hook = phrase;
      add_short_warning(s, "hook_unsupported_replaced");
      cx.notes.push_back("short_" + std::to_string(n) + "_hook_unsupported_replaced:" + *verdict);
    } else {
      s.get_object()["hookSource"] = "model";
    }
    const bj::value* title_value = s.get_object().if_contains("title");
    const std::string title =
        title_value && title_value->is_string() ? std::string(title_value->get_string()) : "";
    // The title is tested for its numbers only; one that names an unspoken number gives way to the
    // start of the accepted hook.
    if (!numbers_supported(title, transcript)) {
      s.get_object()["rejectedTitle"] = title;
      s.get_object()["title"] = truncate_chars(hook, 48);
      cx.report(s, n, "title_unsupported_number_replaced");
    }
  }
}

// Runs after check_hooks because that pass can replace titles. Titles are compared by text_key,
// and those with an empty key are left out.
void flag_duplicate_topics(std::vector<bj::value>& shorts, RepairContext& cx) {
  std::map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < shorts.size(); ++i) {
    auto title = json_object_trimmed_string(shorts[i], "title");
    if (!title) continue;
    std::string key = text_key(*title);
    if (key.empty()) continue;
    if (auto it = seen.find(key); it != seen.end()) {
      const std::string code = "short_" + std::to_string(i + 1) + "_duplicates_topic_with_short_" +
                               std::to_string(it->second + 1);
      add_short_warning(shorts[i], code);
      add_short_warning(shorts[it->second], code);
      cx.notes.push_back(code);
    }
    // Stores the latest short with this title, so a third equal one is paired with the second: the
    // codes link 2 with 1, then 3 with 2.
    seen[key] = i;
  }
}

}  // namespace

// Does nothing for a value that is no object, or whose warnings are present but not an array.
// Equal codes are not merged.
void add_short_warning(bj::value& short_value, std::string_view code) {
  bj::object* o = short_value.if_object();
  if (!o) return;
  if (!o->contains("validationWarnings")) (*o)["validationWarnings"] = bj::array();
  if (bj::array* a = o->at("validationWarnings").if_array()) a->emplace_back(code);
}

// Builds a fresh object per short from the fields it can read, filling gaps with defaults and
// recording most repairs as warnings. It fails only when the request has no usable asset or no
// short is left.
PlanText<RepairedShorts> rebuild_transcript_shorts(const std::vector<bj::value>& shorts,
                                                   const bj::value& request) {
  auto found = request_asset_ids(request);
  if (!found) return std::unexpected(found.error());
  const bj::array& assets = *found->assets;
  const std::vector<std::string>& ids = found->ids;
  // The list has at least one id here, because request_asset_ids refuses a request without any.
  const std::string& fallback = ids.front();
  auto known = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  const auto durations = asset_durations(request, true);
  const std::string prompt = json_object_trimmed_string(request, "prompt").value_or("");
  std::map<std::string, TranscriptCandidate, std::less<>> candidates;
  for (std::size_t i = 0; i < std::min(assets.size(), kCandidateAssets); ++i) {
    auto id = json_object_trimmed_string(assets[i], "id");
    const bj::value* metadata = id ? assets[i].get_object().if_contains("metadata") : nullptr;
    if (!metadata || !metadata->is_object()) continue;
    for (TranscriptCandidate& c :
         transcript_window_candidates(*id, *metadata, asset_transcript_segments(*metadata), prompt)) {
      // The key is copied out first, since the candidate that owns it is moved in the same call.
      std::string key = c.candidate_id;
      candidates.insert_or_assign(std::move(key), std::move(c));
    }
  }

  RepairedShorts out;
  for (std::size_t index = 0; index < shorts.size(); ++index) {
    const bj::value& raw = shorts[index];
    const std::size_t n = index + 1;
    bj::array warnings;
    auto warn = [&](std::string code) { warnings.emplace_back(std::move(code)); };
    std::string title = json_object_trimmed_string(raw, "title").value_or("");
    if (title.empty()) {
      warn("missing_title_repaired");
      title = "AI 短视频 " + std::to_string(n);
    }
    std::string hook = json_object_trimmed_string(raw, "hook").value_or("");
    if (hook.empty()) {
      warn("missing_hook_repaired");
      // Takes the title before it is trimmed below, so this hook can be longer than 48 characters.
      hook = title;
    }
    std::string reason = json_object_trimmed_string(raw, "reason").value_or("");
    if (reason.empty()) {
      warn("missing_reason_repaired");
      reason = "模型未提供选择理由，Nuvra 按字幕高信息密度片段保留。";
    }
    if (char_count(title) > kTitleChars) {
      title = truncate_chars(title, kTitleChars);
      warn("title_trimmed");
    }
    std::string short_asset = json_object_trimmed_string(raw, "assetId").value_or(fallback);
    // A missing id falls back without a warning; only an id that is not in the request is reported
    // as repaired.
    if (!known(short_asset)) {
      warn("invalid_asset_repaired");
      short_asset = fallback;
    }
    const bj::value* segments = raw.is_object() ? raw.get_object().if_contains("segments") : nullptr;
    // Rejections use the number in the raw list, while later passes number the survivors. If the
    // second of three is rejected, the third is "short 3" here and "short_2" in their notes.
    if (!segments || !segments->is_array() || segments->get_array().empty()) {
      const char* why = !segments || !segments->is_array() ? "缺少 segments 数组" : "segments 不能为空";
      out.notes.push_back("short " + std::to_string(n) + " rejected: " + why);
      continue;
    }
    bj::array repaired_segments;
    std::size_t j = 0;
    for (const bj::value& element : segments->get_array()) {
      ++j;
      const std::string tag = "segment_" + std::to_string(j) + "_";
      const TranscriptCandidate* candidate = nullptr;
      std::optional<std::string> candidate_id = json_object_trimmed_string(element, "candidateId");
      if (candidate_id && !candidates.empty()) {
        if (auto it = candidates.find(*candidate_id); it != candidates.end()) candidate = &it->second;
      }
      // A recognized candidate supplies asset, start and end, and the element's own values are
      // ignored. An unknown candidate id is stored all the same, but the element's own fields are
      // used.
      std::string asset = candidate ? candidate->asset_id
                                    : json_object_trimmed_string(element, "assetId").value_or(short_asset);
      if (!known(asset)) {
        warn(tag + "asset_repaired");
        asset = short_asset;
      }
      double start = candidate ? candidate->start
                               : json_object_ms(element, "startMs", "start_ms", "startSeconds").value_or(0);
      if (start < 0) start = 0;
      double end = candidate ? candidate->end
                             : json_object_ms(element, "endMs", "end_ms", "endSeconds").value_or(start + 3000);
      // On a 60000 ms asset, 70000 to 73000 becomes 59000 to 60000. The lower bound of zero covers
      // assets shorter than one second.
      if (auto d = durations.find(asset); d != durations.end()) {
        if (start > d->second) {
          warn(tag + "start_clamped");
          start = std::max(d->second - 1000, 0.0);
        }
        if (end > d->second) {
          warn(tag + "end_clamped");
          end = d->second;
        }
      }
      // Also catches reversed spans: 4000 to 4300 becomes 4000 to 7000.
      if (end <= start + 500) {
        warn(tag + "duration_repaired");
        end = start + 3000;
      }
      // The element's own text comes first, then the candidate's, then the title.
      std::optional<std::string> text = json_object_first_string_of_keys(element, {"text", "caption"});
      if (!text && candidate) text = candidate->text;
      const std::string segment_text = text.value_or(title);
      repaired_segments.emplace_back(bj::object{
          {"candidateId", candidate_id ? bj::value(bj::string(*candidate_id)) : bj::value()},
          {"assetId", asset},
          {"startMs", time_value(start)},
          {"endMs", time_value(end)},
          {"text", segment_text}});
    }
    bj::array focus;
    // raw is known to be an object at this point, because anything else was skipped by the
    // segments check.
    if (const bj::value* f = raw.get_object().if_contains("captionFocus"); f && f->is_array()) {
      for (const bj::value& item : f->get_array()) {
        if (focus.size() == kCaptionFocusItems) break;
        if (item.is_string() && !is_blank(item.get_string())) {
          focus.emplace_back(std::string(trim(item.get_string())));
        }
      }
    }
    if (focus.empty()) {
      warn("caption_focus_repaired");
      focus.emplace_back(hook);
    }
    std::optional<std::string> evidence = json_object_trimmed_string(raw, "hookEvidence");
    // Must come before the object is built, since the segments are moved into it.
    bj::array ranges = source_range_entries(repaired_segments);
    out.shorts.emplace_back(bj::object{
        {"title", title},
        {"hook", hook},
        {"hookEvidence", evidence ? bj::value(bj::string(*evidence)) : bj::value()},
        {"reason", reason},
        {"assetId", short_asset},
        {"segments", std::move(repaired_segments)},
        {"captionFocus", std::move(focus)},
        {"sourceRanges", std::move(ranges)},
        {"validationWarnings", std::move(warnings)}});
  }
  // The rejection reasons would be lost with the result, so they are joined into the error.
  if (out.shorts.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < out.notes.size(); ++i) joined += (i ? "; " : "") + out.notes[i];
    return std::unexpected("transcriptPlan.shorts 全部未通过验证: " + joined);
  }
  return out;
}

PlanText<RepairedShorts> repair_transcript_plan_shorts(const std::vector<bj::value>& shorts,
                                                       const bj::value& request) {
  auto rebuilt = rebuild_transcript_shorts(shorts, request);
  if (!rebuilt) return rebuilt;
  RepairedShorts& out = *rebuilt;
  // The context writes straight into the result's notes, so the passes' notes follow the
  // rejections from the rebuild.
  RepairContext cx{request, sentence_bounds_map(request), asset_durations(request),
                   auto_edit_min_duration_ms(request), auto_edit_max_duration_ms(request),
                   out.notes};
  keep_to_one_topic(out.shorts, cx);
  drop_reused_footage(out.shorts, cx);
  flag_overlapping_pairs(out.shorts, cx);
  lengthen_short_shorts(out.shorts, cx);
  // Snapping can lengthen a short, so trimming to the maximum has to follow it. It also has to
  // follow the extension passes, whose new ends need aligning to speech.
  snap_to_sentences(out.shorts, cx);
  trim_long_shorts(out.shorts, cx);
  check_hooks(out.shorts, cx);
  flag_duplicate_topics(out.shorts, cx);
  return out;
}

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
