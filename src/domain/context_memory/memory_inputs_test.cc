// One ground of a memory reading: its three texts required, unknown members ignored.
#include "domain/context_memory/memory_inputs.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/record_cases.h"

namespace nuvra::domain::context_memory {
namespace {

TEST(MemoryInputRecords, ReadingGrounds) {
  auto ground = from_json_value<ReadingGround>(
      boost::json::parse(R"({"quote":"q","messageId":"m1","day":"2026-12-01"})"));
  ASSERT_TRUE(ground) << ground.error().text();
  EXPECT_EQ(ground->message_id, "m1");
  nuvra::testing::expect_record_cases<ReadingGround>({
      {R"({"quote":"q","messageId":"m1","day":"2026-12-01","extra":1})", ""},
      {R"({"quote":"q","messageId":"m1","day":20261201})",
       "invalid type: integer `20261201`, expected a string"},
      {R"({"quote":"q","day":"d"})", "missing field `messageId`"},
      {R"(["q","m1"])", "invalid length 2, expected struct ReadingGround with 3 elements"},
      {R"(["q","m1","d"])", ""},
  });
  EXPECT_EQ(to_json_text(*ground), R"({"quote":"q","messageId":"m1","day":"2026-12-01"})");
}

}  // namespace
}  // namespace nuvra::domain::context_memory
