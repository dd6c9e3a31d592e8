/*
 * Lengthens the segments of a plan that is shorter than wanted, working on copies of their spans
 * and writing the result back into the JSON at the end. One shortfall value runs through two
 * passes: the first moves ends later, the second moves starts earlier with what is left. The
 * growth of a segment stops at other spans of its asset, at its topic region and at the asset's
 * duration where known.
 */
#include "commands/capability_runtime/video_auto_edit/adjacent_fill.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/json.hpp>

namespace nuvra::commands::capability_runtime::video_auto_edit {

namespace bj = boost::json;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// min(shortfall, room) with a NaN room giving the shortfall, never below 0.
double growth(double shortfall, double room) {
  // A negative room, as when a segment already runs past its limit, gives 0, so a segment is not
  // shrunk here.
  const double grow = std::isnan(room) ? shortfall : std::min(shortfall, room);
  return std::fmax(grow, 0);
}

}  // namespace

bj::value rounded_ms(double ms) {
  if (!std::isfinite(ms)) return nullptr;
  return std::round(ms);
}

bool segment_index_order(const std::vector<std::optional<SegmentSpan>>& spans, std::size_t i,
                         std::size_t j) {
  // Both optionals are dereferenced unchecked, so callers must pass only indices that hold a span.
  const SegmentSpan& a = *spans[i];
  const SegmentSpan& b = *spans[j];
  if (a.asset_id != b.asset_id) return a.asset_id < b.asset_id;
  return a.start < b.start;
}

bool fill_adjacent_material(bj::array& segments, double wanted_ms,
                            const std::vector<std::optional<SegmentSpan>>& reserved,
                            const std::map<std::string, double, std::less<>>& durations,
                            const SentenceBoundsMap& bounds) {
  double shortfall =
      wanted_ms - segments_total_ms(std::vector<bj::value>(segments.begin(), segments.end()));
  if (shortfall <= 0) return true;

  std::vector<std::optional<SegmentSpan>> spans;
  std::vector<SegmentSpan> present;
  for (const bj::value& segment : segments) {
    spans.push_back(read_segment_span(segment));
    if (spans.back()) present.push_back(*spans.back());
  }
  // Regions come from the spans as they were before any growth, so they stay fixed through both
  // passes.
  const TopicRegionMap regions = topic_region_map(bounds, present);
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (spans[i]) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return segment_index_order(spans, a, b); });

  // The spans of the same asset other than segment `self`, as changed so far, then the
  // reserved ones.
  auto others = [&](std::size_t self, const std::string& asset) {
    // Rebuilt for each segment because the passes change spans: the second pass must see the ends
    // moved by the first, or two neighbours could claim the same gap.
    std::vector<SegmentSpan> out;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      if (i != self && spans[i] && spans[i]->asset_id == asset) out.push_back(*spans[i]);
    }
    for (const auto& r : reserved) {
      if (r && r->asset_id == asset) out.push_back(*r);
    }
    return out;
  };

  // Goes from the last segment back. With a shortfall of 3000, segments 0-4000 and 5000-8000 of
  // one asset, a duration of 9000 and no region or reserved span, the second grows to 9000, the
  // first to 5000, and 1000 remains.
  for (auto it = order.rbegin(); it != order.rend() && shortfall > 0; ++it) {
    SegmentSpan& s = *spans[*it];
    double limit = kInf;
    if (auto d = durations.find(s.asset_id); d != durations.end()) limit = d->second;
    if (auto r = regions.find(s.asset_id); r != regions.end()) limit = std::fmin(limit, r->second.second);
    for (const SegmentSpan& o : others(*it, s.asset_id)) {
      if (o.start >= s.end) limit = std::fmin(limit, o.start);
    }
    const double grow = growth(shortfall, limit - s.end);
    // With no known limit the room is infinite and growth equals the shortfall; the finite check
    // keeps an infinite shortfall out of the end time.
    if (std::isfinite(grow) && grow > 0) {
      s.end += grow;
      shortfall -= grow;
    }
  }

  for (auto it = order.begin(); it != order.end() && shortfall > 0; ++it) {
    SegmentSpan& s = *spans[*it];
    double lower = 0;
    if (auto r = regions.find(s.asset_id); r != regions.end()) lower = std::fmax(r->second.first, 0);
    for (const SegmentSpan& o : others(*it, s.asset_id)) {
      if (o.end <= s.start) lower = std::fmax(lower, o.end);
    }
    const double grow = growth(shortfall, s.start - lower);
    if (!(grow > 0)) continue;
    const double candidate = s.start - grow;
    double new_start = candidate;
    if (auto b = bounds.find(s.asset_id); b != bounds.end()) {
      // The search for a word start may reach 8000 ms before the candidate, but its floor is not
      // below the lower limit.
      const double floor = std::fmax(lower, candidate - 8000);
      if (auto i = snap_fill_start(b->second.words, candidate, floor)) {
        new_start = b->second.words[*i].start;
      }
    }
    // Subtracts the real move, which snapping can make larger than needed; the shortfall then
    // drops below 0 and the loop ends.
    shortfall -= s.start - new_start;
    s.start = new_start;
  }

  for (std::size_t i = 0; i < segments.size(); ++i) {
    bj::object* object = segments[i].if_object();
    // Segments without a readable span keep their JSON unchanged.
    if (!object || !spans[i]) continue;
    (*object)["startMs"] = rounded_ms(spans[i]->start);
    (*object)["endMs"] = rounded_ms(spans[i]->end);
  }
  // A false result does not undo anything: the partial growth is already in the segments.
  return shortfall <= 0.5;
}

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
