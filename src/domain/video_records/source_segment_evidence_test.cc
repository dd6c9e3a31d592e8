// Source segment shards read in both record forms with the reader's texts, and written with
// their fixed keys.
#include "domain/video_records/source_segment_evidence.h"

#include <gtest/gtest.h>

namespace nuvra::domain::video_records {
namespace {

// Shards pass here through the reader and the writer in both directions. The first test reads one
// minimal object, checks what the missing keys become and writes it back, then sends a filled copy
// out and in again. The second runs a table of shard texts, with records given as objects by key
// or as arrays by position; a null error there means the read must succeed, and another string
// must open the error text.
constexpr char kMinimal[] =
    R"({"segmentId":"s1","sourceInFrame":0,"sourceOutFrame":48,"startSeconds":0,"endSeconds":2})";

TEST(SourceSegmentEvidence, MinimalRecordsReadAndWriteBack) {
  auto shard = read_source_segment_shard(std::string("[") + kMinimal + "]\n");
  ASSERT_TRUE(shard) << shard.error().text();
  ASSERT_EQ(shard->size(), 1u);
  const auto& s = shard->front();
  EXPECT_FALSE(s.shot_boundary_index);
  EXPECT_FALSE(s.shot_boundary_confidence);
  EXPECT_TRUE(s.transcript.empty() && s.visual_tags.empty() && s.scene_tags.empty() &&
              s.provenance_refs.empty());
  // Seconds read as 0 and 2 come back as 0.0 and 2.0. The two unset shot boundary values are
  // written as null, whereas the four empty lists leave no key at all.
  EXPECT_EQ(write_source_segment_shard(*shard),
            R"([{"segmentId":"s1","sourceInFrame":0,"sourceOutFrame":48,"startSeconds":0.0,)"
            R"("endSeconds":2.0,"shotBoundaryIndex":null,"shotBoundaryConfidence":null}])");

  VideoSourceSegmentEvidence full = s;
  full.shot_boundary_index = 3;
  full.shot_boundary_confidence = 0.75;
  full.transcript = {{0, 100, 900, "Hello", std::nullopt}, {1, 900, 1500, "there", "spk-1"}};
  full.visual_tags = {"beach"};
  full.provenance_refs = {"ingest-cache:abc", "capability-run:r1"};
  const std::string text = write_source_segment_shard({full});
  EXPECT_EQ(text,
            R"([{"segmentId":"s1","sourceInFrame":0,"sourceOutFrame":48,"startSeconds":0.0,)"
            R"("endSeconds":2.0,"shotBoundaryIndex":3,"shotBoundaryConfidence":0.75,)"
            R"("transcript":[{"index":0,"startMs":100,"endMs":900,"text":"Hello"},)"
            R"({"index":1,"startMs":900,"endMs":1500,"text":"there","speakerId":"spk-1"}],)"
            R"("visualTags":["beach"],"provenanceRefs":["ingest-cache:abc","capability-run:r1"]}])");
  auto back = read_source_segment_shard(text);
  ASSERT_TRUE(back) << back.error().text();
  // The scene tags stay empty in this record, so equality also needs their absent key to read back
  // as an empty list.
  EXPECT_EQ(back->front(), full);
}

TEST(SourceSegmentEvidence, FormsAndRefusals) {
  // Seven positions are the shortest segment array accepted, since only the four lists after them
  // have defaults; six or twelve are refused. 4294967296 is one past the largest 32-bit frame
  // number, and 12.0 is refused for its written form though its value is whole.
  const struct {
    std::string shard;
    const char* error;  // the start of the reader's text; nullptr: read
  } cases[] = {
      {"[]\n", nullptr},
      {R"([["s",0,1,3,4,null,null]])", nullptr},
      {R"([["s",0,1,3,4,null,null,[[0,1,2,"hi"]]]])", nullptr},
      {R"([{"segmentid":"x","segmentId":"s","sourceInFrame":0,"sourceOutFrame":1,)"
       R"("startSeconds":3,"endSeconds":4,"extra":{"deep":[1,{"x":null}]}}])",
       nullptr},
      {"[] x", "trailing characters"},
      {R"([["s",0,1,3,4,null]])",
       "invalid length 6, expected struct VideoSourceSegmentEvidence with 11 elements"},
      {R"([["s",0,1,3,4,null,null,[],[],[],[],1]])", ""},
      {R"([["s",0,1,3,4,null,null,[[0,1,2]]]])",
       "invalid length 3, expected struct VideoSourceSegmentTranscriptEvidence with 5 elements"},
      {R"([{"sourceInFrame":0}])", "missing field `segmentId`"},
      {R"([{"segmentId":"s","segmentId":"t"}])", "duplicate field `segmentId`"},
      {R"([{"segmentId":"s","sourceInFrame":4294967296,"sourceOutFrame":1,"startSeconds":3,"endSeconds":4}])",
       "invalid value"},
      {R"([{"segmentId":"s","sourceInFrame":-1,"sourceOutFrame":1,"startSeconds":3,"endSeconds":4}])",
       "invalid value"},
      {R"([{"segmentId":"s","sourceInFrame":12.0,"sourceOutFrame":1,"startSeconds":3,"endSeconds":4}])",
       "invalid type"},
      {std::string("[") + R"({"segmentId":"s","sourceInFrame":0,"sourceOutFrame":1,"startSeconds":3,"endSeconds":4,"transcript":null}])",
       "invalid type: null"},
      {"[7]", "invalid type: integer `7`, expected struct VideoSourceSegmentEvidence"},
  };
  for (const auto& c : cases) {
    auto r = read_source_segment_shard(c.shard);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.shard << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.shard;
      // A backward search from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
    }
  }
  auto three = read_source_segment_shard(R"([["s",0,1,3,4,null,null]])");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->front().start_seconds, 3.0);
  // A null speaker reads as none and is then left out, so null and absent give the same written
  // text.
  auto line = from_json_text<VideoSourceSegmentTranscriptEvidence>(R"({"index":0,"startMs":1,"endMs":2,"text":"a","speakerId":null})");
  ASSERT_TRUE(line);
  EXPECT_FALSE(line->speaker_id);
  EXPECT_EQ(to_json_text(*line), R"({"index":0,"startMs":1,"endMs":2,"text":"a"})");
}

}  // namespace
}  // namespace nuvra::domain::video_records
