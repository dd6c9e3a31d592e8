// The final-cut integrity check: the report and speech checks cover the timeline beat by beat.
#include "domain/video_editor/project_delivery_evidence/final_cut_integrity.h"

#include <functional>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/video_editor/project_delivery_evidence/evidence_test_support.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {
namespace {

namespace bj = boost::json;

// 240 frames at 24 fps in three beats of 80 frames.
struct FinalCut {
  // The table of cases leaves this document as it is and changes only the report and the checks;
  // the 33-beat test also shortens its timeline.
  bj::value document = testing::with_revision(testing::base_document(), "rev-1", 1, nullptr);
  bj::value report;
  bj::value checks;

  FinalCut() {
    bj::array beats;
    bj::array frames;
    bj::array speech;
    // Beats start at 0, 80 and 160, and each start is the end of the beat before. The last one
    // ends at 160 + 80 = 240, the decodedFrames of the report.
    for (int i = 0; i < 3; ++i) {
      const std::string id = "beat-" + std::to_string(i + 1);
      beats.push_back(bj::object{{"beatId", id}, {"startFrame", i * 80}, {"durationFrames", 80}});
      // The sampled frame is the last of its beat: 79, 159 and 239. The digest is 64 upper-case
      // hex digits here and lower-case in the 33-beat test, and both forms are accepted.
      frames.push_back(bj::object{{"beatId", id},
                                  {"frame", i * 80 + 79},
                                  {"nearlyBlack", false},
                                  {"ocrRegionCount", 1},
                                  {"sha256", std::string(64, 'A')}});
      // The beat id behind the prefix ties a speech check to its beat, so a renamed beat needs the
      // same change here. The first check uses one verification mode and the other two the second,
      // so the unchanged fixture shows that both count.
      speech.push_back(bj::object{{"id", "postflight-asr:" + id},
                                  {"status", "pass"},
                                  {"scriptMatchRate", 0.95},
                                  {"verificationMode", i == 0 ? "exact" : "bounded_context_retry"}});
    }
    // The numbers have to agree with each other: 240 frames at 24 fps last 240 / 24 = 10.0
    // seconds.
    report = bj::object{{"decodedFrames", 240}, {"audioStreams", 1}, {"fullDecodePassed", true},
                        {"fps", 24.0},          {"durationSeconds", 10.0}, {"width", 1280},
                        {"height", 720},        {"beats", beats},          {"frames", frames}};
    checks = speech;
  }
};

TEST(FinalCutIntegrityTest, CoversTheTimelineOrRefuses) {
  // The change edits a fixture made for that case alone, and passes tells whether the check still
  // accepts it.
  struct Case {
    std::string name;
    std::function<void(FinalCut&)> change;
    bool passes;
  };
  // The explicit reference return type matters: with plain deduction the lambda would return a
  // copy and the edits of a case would be lost. The index counts from 0, so beat(f, 1) is
  // "beat-2".
  auto beat = [](FinalCut& f, int i) -> bj::object& {
    return f.report.at("beats").at(i).as_object();
  };
  auto frame = [](FinalCut& f, int i) -> bj::object& {
    return f.report.at("frames").at(i).as_object();
  };
  // Half a frame at 24 fps is 0.5 / 24, about 0.0208 seconds. A duration of 10.02 is 0.02 off and
  // passes, while 10.03 is 0.03 off and is refused.
  const Case cases[] = {
      {"as made", [](FinalCut&) {}, true},
      {"within half a frame", [](FinalCut& f) { f.report.as_object()["durationSeconds"] = 10.02; },
       true},
      {"beyond half a frame", [](FinalCut& f) { f.report.as_object()["durationSeconds"] = 10.03; },
       false},
      {"gap between beats",
       [&](FinalCut& f) {
         // The first beat ends at 80, so a start of 81 leaves frame 80 uncovered. The length stays
         // 80, which also moves this beat's end to 161, past the third beat's start at 160.
         beat(f, 1)["startFrame"] = 81;
       },
       false},
      {"overlapping beats", [&](FinalCut& f) { beat(f, 1)["startFrame"] = 79; }, false},
      {"beats short of the end",
       [&](FinalCut& f) {
         // The third beat now covers 160 to 229. Its sample moves along to 229 and stays the
         // beat's last frame, so the ten uncovered frames before 240 are what is left to refuse.
         beat(f, 2)["durationFrames"] = 70;
         frame(f, 2)["frame"] = 229;
       },
       false},
      {"first frame of a beat sampled", [&](FinalCut& f) { frame(f, 1)["frame"] = 80; }, false},
      {"nearly black frame", [&](FinalCut& f) { frame(f, 0)["nearlyBlack"] = true; }, false},
      {"no text region", [&](FinalCut& f) { frame(f, 0)["ocrRegionCount"] = 0; }, false},
      {"short digest",
       [&](FinalCut& f) { frame(f, 0)["sha256"] = std::string(63, 'a'); }, false},
      {"repeated beat id",
       [&](FinalCut& f) {
         // The id changes in the beat, its frame entry and its speech check together. The three
         // still agree with each other, which leaves the repetition as the only reason to refuse.
         beat(f, 1)["beatId"] = "beat-1";
         frame(f, 1)["beatId"] = "beat-1";
         f.checks.at(1).as_object()["id"] = "postflight-asr:beat-1";
       },
       false},
      {"speech match below 0.9",
       [](FinalCut& f) { f.checks.at(0).as_object()["scriptMatchRate"] = 0.89; }, false},
      {"speech check for another beat",
       [](FinalCut& f) { f.checks.at(0).as_object()["id"] = "postflight-asr:beat-2"; }, false},
      {"width as text", [](FinalCut& f) { f.report.as_object()["width"] = "1280"; }, false},
      {"decode failed", [](FinalCut& f) { f.report.as_object()["fullDecodePassed"] = false; },
       false},
      {"other frame count", [](FinalCut& f) { f.report.as_object()["decodedFrames"] = 239; },
       false},
      {"no audio", [](FinalCut& f) { f.report.as_object()["audioStreams"] = 0; }, false},
      {"fps off", [](FinalCut& f) { f.report.as_object()["fps"] = 24.01; }, false},
      {"one frame entry too many",
       [&](FinalCut& f) { f.report.at("frames").as_array().push_back(frame(f, 2)); }, false},
      {"one speech check too few", [](FinalCut& f) { f.checks.as_array().pop_back(); }, false},
  };
  // A new fixture for each case keeps one case's edit out of the next.
  for (const auto& c : cases) {
    FinalCut f;
    c.change(f);
    auto result = check_final_cut_integrity(f.document, f.report, f.checks);
    EXPECT_EQ(static_cast<bool>(result), c.passes) << c.name;
    if (!result) {
      // The refusals share one code, so the case name in the message is what tells them apart.
      EXPECT_EQ(result.error().text(), "video_final_cut_integrity_invalid") << c.name;
    }
  }
}

TEST(FinalCutIntegrityTest, ThirtyThreeBeatsAreTooMany) {
  FinalCut f;
  // The timeline shrinks with the beats, so 33 beats of one frame cover it exactly and only their
  // number stands against them.
  f.document.at("timeline").as_object()["durationFrames"] = 33;
  bj::array beats;
  bj::array frames;
  bj::array speech;
  for (int i = 0; i < 33; ++i) {
    const std::string id = "b" + std::to_string(i);
    // In a beat of one frame the first frame is also the last, so sampling frame i is valid here
    // although the first frame of a longer beat is refused.
    beats.push_back(bj::object{{"beatId", id}, {"startFrame", i}, {"durationFrames", 1}});
    frames.push_back(bj::object{{"beatId", id}, {"frame", i}, {"nearlyBlack", false},
                                {"ocrRegionCount", 2}, {"sha256", std::string(64, 'b')}});
    // The match rate is the integer 1, not a double; the passing run below shows that it is
    // accepted as well.
    speech.push_back(bj::object{{"id", "postflight-asr:" + id}, {"status", "pass"},
                                {"scriptMatchRate", 1}, {"verificationMode", "exact"}});
  }
  f.report.as_object()["decodedFrames"] = 33;
  f.report.as_object()["durationSeconds"] = 33.0 / 24.0;
  f.report.as_object()["beats"] = beats;
  f.report.as_object()["frames"] = frames;
  EXPECT_FALSE(check_final_cut_integrity(f.document, f.report, speech));
  // The same walk with 32 beats passes.
  f.document.at("timeline").as_object()["durationFrames"] = 32;
  // The timeline, decoded frames, duration, beats, frame entries and speech checks go down by one
  // together. If one of them stayed at 33, the refusal would no longer say anything about the
  // limit.
  f.report.as_object()["decodedFrames"] = 32;
  f.report.as_object()["durationSeconds"] = 32.0 / 24.0;
  f.report.at("beats").as_array().pop_back();
  f.report.at("frames").as_array().pop_back();
  speech.pop_back();
  EXPECT_TRUE(check_final_cut_integrity(f.document, f.report, speech));
}

// Equal values on both sides are not enough: 0, -4, 1920.0 and "1920" match their counterparts and
// still count as a mismatch. A missing member, or an array in place of an object, is a mismatch
// too and not an exception.
TEST(FinalCutDimensions, TheProbeMustGiveTheTimelinesOwnSize) {
  const struct {
    const char* document;
    const char* probe;
    bool mismatch;
  } cases[] = {
      {R"({"timeline":{"width":1920,"height":1080}})", R"({"width":1920,"height":1080})", false},
      {R"({"timeline":{"width":1920,"height":1080}})", R"({"width":1920.0,"height":1080})", true},
      {R"({"timeline":{"width":1920,"height":1080}})", R"({"width":1920,"height":1081})", true},
      {R"({"timeline":{"width":1920,"height":0}})", R"({"width":1920,"height":0})", true},
      {R"({"timeline":{"width":1920,"height":-4}})", R"({"width":1920,"height":-4})", true},
      {R"({"timeline":{"width":1920.0,"height":1080}})", R"({"width":1920.0,"height":1080})", true},
      {R"({"timeline":{"width":"1920","height":1080}})", R"({"width":"1920","height":1080})", true},
      {R"({"timeline":{"width":1920}})", R"({"width":1920,"height":null})", true},
      {R"({"timeline":[1920,1080]})", R"({"width":1920,"height":1080})", true},
      {R"({})", R"({"width":1920,"height":1080})", true},
      {R"({"timeline":{"width":1920,"height":1080}})", R"([1920,1080])", true},
      {R"({"timeline":{"width":1920,"height":1080}})", R"({"width":1920})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(final_cut_dimensions_mismatch(bj::parse(c.document), bj::parse(c.probe)), c.mismatch)
        << c.document << " " << c.probe;
  }
}

}  // namespace
}  // namespace nuvra::domain::video_editor::project_delivery_evidence
