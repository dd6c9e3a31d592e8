// One ground of a memory reading: its three texts required, unknown members ignored.
#include "domain/context_memory/memory_inputs.h"
#include "domain/context_memory/memory_records.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/record_cases.h"

namespace nuvra::domain::context_memory {
namespace {

// Checks how a ReadingGround is read from JSON and written back, and how two predicates sort
// memory records by metadata and kind. Both tests are table-driven, so a new case is a new row.
// The first test also reads one ground by hand, to check a member and the text it is written back
// as.
TEST(MemoryInputRecords, ReadingGrounds) {
  auto ground = from_json_value<ReadingGround>(
      boost::json::parse(R"({"quote":"q","messageId":"m1","day":"2026-12-01"})"));
  ASSERT_TRUE(ground) << ground.error().text();
  EXPECT_EQ(ground->message_id, "m1");
  // An array is read by position, so two elements fail on length, while an object lacking
  // messageId fails by field name. A number is not turned into text for day.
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

TEST(MemoryRecordSelection, LessonsAndDigestCandidates) {
  struct Case {
    const char* metadata;
    const char* kind;
    bool lesson, candidate;
  };
  // Either the source or the kind makes a lesson, so array metadata still passes with
  // "tool-reliability". A digest candidate needs both: the last two rows each lack one half and
  // fail.
  const Case cases[] = {
      {R"({"source":"chat_runtime_lesson"})", "user_fact", true, false},
      {R"({"source":"other"})", "ToolReliability", true, false},
      {"[1]", "tool-reliability", true, false},
      {"null", "user_fact", false, false},
      {R"({"source":"memory_digest"})", "memory_candidate", false, true},
      {R"({"source":"memory_digest"})", "Memory Candidate", false, true},
      {R"({"source":"memory_digest"})", "user_fact", false, false},
      {R"({"source":"other"})", "memory_candidate", false, false},
  };
  for (const Case& c : cases) {
    NuvraContextMemoryRecord r;
    r.metadata = boost::json::parse(c.metadata);
    r.record_kind = c.kind;
    EXPECT_EQ(is_tool_reliability_lesson(r), c.lesson) << c.metadata << " " << c.kind;
    EXPECT_EQ(is_memory_digest_candidate(r), c.candidate) << c.metadata << " " << c.kind;
  }
}

}  // namespace
}  // namespace nuvra::domain::context_memory
