// The neighbouring features' records: required members, types and unknown members.
#include "domain/chat_store/neighbour_records.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::domain::chat_store {
namespace {

// Reads one ground from parsed JSON twice, first with a text day and then with a numeric one. The
// second must be refused rather than converted, and only a part of the error text is compared, so
// its other wording may change.
TEST(NeighbourRecordsTest, ReadingGrounds) {
  auto ground = read_reading_ground(
      boost::json::parse(R"({"quote":"q","messageId":"m1","day":"2026-12-01"})"));
  ASSERT_TRUE(ground) << ground.error().text();
  EXPECT_EQ(ground->message_id, "m1");
  auto numeric_day =
      read_reading_ground(boost::json::parse(R"({"quote":"q","messageId":"m1","day":20261201})"));
  ASSERT_FALSE(numeric_day);
  EXPECT_NE(numeric_day.error().text().find("expected a string"), std::string::npos)
      << numeric_day.error().text();
}

}  // namespace
}  // namespace nuvra::domain::chat_store
