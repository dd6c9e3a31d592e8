// The cut of one item's time range by the spans over it: each segment belongs to exactly one
// span or to none, and neighbours of the same kind are merged.
#pragma once

#include <cstdint>
#include <vector>

namespace nuvra::domain::shared_helpers {

struct TimeSpan {
  std::int64_t start = 0, end = 0;
};
struct SpanSegment {
  std::int64_t start = 0, end = 0;
  bool covered = false;
  std::size_t span_index = 0;  // meaningful only when covered
  friend bool operator==(const SpanSegment&, const SpanSegment&) = default;
};

// Spans relative to the item's start, in order; segments shifted by `offset`. A length of 0
// counts as 1; a negative one gives nothing.
std::vector<SpanSegment> partition_span_segments(const std::vector<TimeSpan>& spans,
                                                 std::int64_t offset, std::int64_t length);

}  // namespace nuvra::domain::shared_helpers
