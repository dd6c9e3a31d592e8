/*
 * Picks the times at which cuts in spoken material may end or begin, so that they fall between
 * phrases. set_topic_starts raises the strength of words before a topic change, so it has to run
 * before the searches that read those strengths. The searches for cut and trim ends take candidate
 * word indexes, try the strongest boundary first and pass the chosen word to pad_cut_end.
 * topic_region_map measures used spans with region_coverage to find each asset's main topic. The
 * functions share no state beyond their arguments, and times are in milliseconds.
 */
#include "commands/capability_runtime/video_auto_edit/sentence_bounds.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/json.hpp>

#include "utils/json_helpers.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

namespace bj = boost::json;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

const char* label_of(std::uint8_t strength) {
  return strength == 3 ? "sentence" : strength == 2 ? "segment" : "clause";
}

}  // namespace

// The asset's own durationMs wins, then the one in its metadata, then durationSeconds times 1000.
// An own value of 0 counts as found, so metadata is not consulted and the asset is dropped unless
// any_known is set. A repeated id keeps its last accepted duration.
std::map<std::string, double, std::less<>> asset_durations(const bj::value& request,
                                                           bool any_known) {
  std::map<std::string, double, std::less<>> durations;
  const bj::object* o = request.if_object();
  const bj::value* assets = o ? o->if_contains("assets") : nullptr;
  if (!assets || !assets->is_array()) return durations;
  for (const bj::value& asset : assets->get_array()) {
    auto id = json_object_trimmed_string(asset, "id");
    if (!id) continue;
    std::optional<double> duration = json_object_number(asset, "durationMs");
    if (!duration) {
      const bj::value* metadata = asset.get_object().if_contains("metadata");
      if (metadata && metadata->is_object()) {
        duration = json_object_number(*metadata, "durationMs");
        if (!duration) {
          if (auto seconds = json_object_number(*metadata, "durationSeconds")) {
            duration = *seconds * 1000;
          }
        }
      }
    }
    if (duration && (any_known || *duration > 0)) durations[*id] = *duration;
  }
  return durations;
}

std::optional<SegmentSpan> read_segment_span(const bj::value& segment) {
  auto asset = json_object_trimmed_string(segment, "assetId");
  auto start = json_object_number(segment, "startMs");
  auto end = json_object_number(segment, "endMs");
  if (!asset || !start || !end) return std::nullopt;
  return SegmentSpan{std::move(*asset), *start, *end};
}

void set_topic_starts(AssetSentenceBounds& bounds, std::vector<double> starts) {
  // NaN compares equal to everything, so it keeps its place among its neighbours.
  std::stable_sort(starts.begin(), starts.end(), [](double a, double b) { return a < b; });
  std::vector<double> kept;
  for (double t : starts) {
    // The distance is taken from the last start kept, not the last one seen, so a run of close
    // values cannot be swallowed whole.
    if (!kept.empty() && std::abs(t - kept.back()) < 1) continue;
    kept.push_back(t);
  }
  for (double t : kept) {
    for (std::size_t i = 0; i < bounds.words.size(); ++i) {
      // Only the first word within 30 ms counts. The search then stops, even when there is no word
      // before it or that word is a connector. Written as a negation, the test also passes over
      // NaN.
      if (!(std::abs(bounds.words[i].start - t) <= 30)) continue;
      if (i > 0 && !bounds.words[i - 1].connector) bounds.words[i - 1].strength = 3;
      break;
    }
  }
  bounds.topic_starts = std::move(kept);
}

double segments_total_ms(const std::vector<bj::value>& segments) {
  // Negative zero is the sum of nothing: adding it to any value leaves that value's sign alone,
  // and an empty list returns -0.0.
  double total = -0.0;
  for (const bj::value& segment : segments) {
    if (!segment.is_object()) continue;
    const double start = json_object_number(segment, "startMs").value_or(0);
    const double end = json_object_number(segment, "endMs").value_or(start);
    // A missing start counts as 0 and a missing end as the start. A segment that runs backwards
    // adds 0 and does not shorten the total.
    total += std::fmax(0, end - start);
  }
  return total;
}

double spans_total_ms(const std::vector<std::optional<SegmentSpan>>& spans) {
  double total = -0.0;
  for (const auto& span : spans) {
    if (span) total += std::fmax(0, span->end - span->start);
  }
  return total;
}

// Keeps 50 ms clear of the next word and adds at most 300 ms. The limit is applied last, so it can
// also pull the end back into the word itself.
double pad_cut_end(const std::vector<TranscriptWord>& words, std::size_t i, double limit) {
  const double next = i + 1 < words.size() ? words[i + 1].start : kInf;
  const double pad = std::fmin(300, std::fmax(0, next - words[i].end - 50));
  return std::fmin(words[i].end + pad, limit);
}

// For each strength, the first candidate ending no earlier than 1000 ms before the target wins,
// then the last one at or above settle_floor. Both rules rely on candidates in time order.
CutEnd choose_cut_end(const std::vector<TranscriptWord>& words,
                      const std::vector<std::size_t>& c, double target, double settle_floor,
                      double fallback_floor, double limit) {
  for (std::uint8_t s : {3, 2, 1}) {
    for (std::size_t i : c) {
      // A stronger word would already have been taken in an earlier pass under the same limits, so
      // the label of this pass fits the word found.
      if (words[i].strength >= s && words[i].end >= target - 1000) {
        return {pad_cut_end(words, i, limit), label_of(s)};
      }
    }
    for (auto it = c.rbegin(); it != c.rend(); ++it) {
      if (words[*it].strength >= s && words[*it].end >= settle_floor) {
        return {pad_cut_end(words, *it, limit), label_of(s)};
      }
    }
  }
  // Capping the floor at the target keeps words that end at or after the target eligible.
  const double floor = std::fmin(fallback_floor, target);
  std::optional<std::size_t> best;
  for (std::size_t i : c) {
    if (words[i].connector || !(words[i].end >= floor)) continue;
    if (!best || std::abs(words[i].end - target) < std::abs(words[*best].end - target)) best = i;
  }
  if (best) return {pad_cut_end(words, *best, limit), "word"};
  return {target, "unchanged"};
}

// Strength outranks closeness to the budget: an early sentence end beats a later clause end.
// budget_end limits only the padded result, so the caller's candidates decide which words are
// considered.
CutEnd choose_trim_end(const std::vector<TranscriptWord>& words,
                       const std::vector<std::size_t>& c, double budget_end) {
  for (std::uint8_t s : {3, 2, 1}) {
    for (auto it = c.rbegin(); it != c.rend(); ++it) {
      if (words[*it].strength >= s) return {pad_cut_end(words, *it, budget_end), label_of(s)};
    }
  }
  for (auto it = c.rbegin(); it != c.rend(); ++it) {
    if (!words[*it].connector) return {pad_cut_end(words, *it, budget_end), "word"};
  }
  return {budget_end, "unchanged"};
}

std::optional<std::size_t> snap_fill_start(const std::vector<TranscriptWord>& words,
                                           double candidate, double floor) {
  for (std::size_t k = words.size(); k > 0; --k) {
    const std::size_t i = k - 1;
    if (candidate + 1 < words[i].start) continue;
    // Starts fall as the loop runs back, so once one lies below the floor no earlier word can
    // qualify.
    if (words[i].start < floor) return std::nullopt;
    if (i == 0 || words[i - 1].strength >= 2) return i;
  }
  return std::nullopt;
}

double region_coverage(const std::vector<SegmentSpan>& used, std::string_view asset, double lo,
                       double hi) {
  double total = -0.0;
  for (const SegmentSpan& span : used) {
    if (span.asset_id != asset) continue;
    total += std::fmax(0, std::fmin(span.end, hi) - std::fmax(span.start, lo));
  }
  return total;
}

TopicRegionMap topic_region_map(const SentenceBoundsMap& bounds,
                                const std::vector<SegmentSpan>& used) {
  TopicRegionMap regions;
  for (const SegmentSpan& span : used) {
    if (regions.contains(span.asset_id)) continue;
    auto found = bounds.find(span.asset_id);
    if (found == bounds.end() || found->second.topic_starts.empty()) continue;
    // Infinite outer edges make regions of the material before the first topic start and after the
    // last.
    std::vector<double> edges = {-kInf};
    edges.insert(edges.end(), found->second.topic_starts.begin(), found->second.topic_starts.end());
    edges.push_back(kInf);
    std::optional<std::pair<double, double>> best;
    double best_coverage = 0;
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
      const double coverage = region_coverage(used, span.asset_id, edges[i], edges[i + 1]);
      // The negated comparison lets a later region replace an equal one.
      if (!best || !(coverage < best_coverage)) {
        best = std::pair{edges[i], edges[i + 1]};
        best_coverage = coverage;
      }
    }
    if (best && best_coverage > 0) regions.emplace(span.asset_id, *best);
  }
  return regions;
}

std::optional<SegmentSpan> first_span_of_asset(const std::vector<SegmentSpan>& spans,
                                               std::string_view asset) {
  for (const SegmentSpan& span : spans) {
    if (span.asset_id == asset) return span;
  }
  return std::nullopt;
}

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
