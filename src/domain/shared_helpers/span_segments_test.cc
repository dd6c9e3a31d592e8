// The span partition over a table of cases.
#include "domain/shared_helpers/span_segments.h"

#include <gtest/gtest.h>

namespace nuvra::domain::shared_helpers {
namespace {

TEST(SpanSegments, Partition) {
  struct Case {
    const char* name;
    std::vector<TimeSpan> spans;
    std::int64_t offset, length;
    // Each entry reads start, end, covered, span index. Uncovered segments need index 0, because
    // equality compares that field as well.
    std::vector<SpanSegment> want;
  } cases[] = {
      {"no spans", {}, 100, 10, {{100, 110, false, 0}}},
      {"length 0 counts as 1", {}, 5, 0, {{5, 6, false, 0}}},
      {"negative length", {{0, 4}}, 0, -3, {}},
      {"back to back spans stay apart", {{0, 4}, {4, 10}}, 0, 10,
       {{0, 4, true, 0}, {4, 10, true, 1}}},
      {"a last span ends its cover", {{2, 5}}, 1000, 10,
       {{1000, 1002, false, 0}, {1002, 1005, true, 0}, {1005, 1010, false, 0}}},
      {"an earlier span covers up to the next", {{0, 2}, {6, 8}}, 0, 10,
       {{0, 6, true, 0}, {6, 8, true, 1}, {8, 10, false, 0}}},
      {"bounds outside are ignored, cover still holds", {{-5, 20}}, 0, 10, {{0, 10, true, 0}}},
  };
  // Spans are relative to the item while the wanted times include the offset: with offset 1000,
  // the span {2, 5} is expected as 1002 to 1005. The case name identifies a failing row.
  for (const Case& c : cases) {
    EXPECT_EQ(partition_span_segments(c.spans, c.offset, c.length), c.want) << c.name;
  }
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
