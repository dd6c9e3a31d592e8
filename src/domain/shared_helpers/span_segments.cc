// Span segment partition.
#include "domain/shared_helpers/span_segments.h"

#include <algorithm>
#include <optional>

namespace nuvra::domain::shared_helpers {

// Cuts the range at every span edge, assigns each piece to the last span starting at or before it,
// then merges. Spans {0,2} and {6,8} over length 10 give cuts 0, 2, 6, 8, 10; the pieces 0-2 and
// 2-6 both belong to span 0 and become 0-6.
std::vector<SpanSegment> partition_span_segments(const std::vector<TimeSpan>& spans,
                                                 std::int64_t offset, std::int64_t length) {
  const std::int64_t limit = length == 0 ? 1 : length;
  std::vector<std::int64_t> bounds = {0, limit};
  for (const TimeSpan& s : spans) {
    bounds.push_back(s.start);
    bounds.push_back(s.end);
  }
  // A negative limit removes every bound, so no segment results.
  std::erase_if(bounds, [&](std::int64_t b) { return b < 0 || b > limit; });
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());

  std::vector<SpanSegment> out;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const std::int64_t a = bounds[i], b = bounds[i + 1];
    std::optional<std::size_t> found;
    // Tests before decrementing, so the unsigned index cannot wrap.
    for (std::size_t k = spans.size(); k-- > 0;) {
      if (spans[k].start <= a) {
        found = k;
        break;
      }
    }
    // The last span covers only up to its end; an earlier one until the next span begins.
    const bool covered = found && (*found + 1 < spans.size() || a < spans[*found].end);
    // A fixed index keeps uncovered segments comparable with ==.
    const std::size_t index = covered ? *found : 0;
    if (!out.empty() && out.back().end == a + offset && out.back().covered == covered &&
        (!covered || out.back().span_index == index)) {
      out.back().end = b + offset;
    } else {
      out.push_back(SpanSegment{a + offset, b + offset, covered, index});
    }
  }
  return out;
}

}  // namespace nuvra::domain::shared_helpers
